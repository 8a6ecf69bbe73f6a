// The reference of the start-up benchmark: a bare Qt Widgets window of the client's
// size, with the same probe, built with the same Qt.

#include "startup_probe.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    korvel::bench::installStartupProbe();
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1280, 800);
    window.show();
    return QApplication::exec();
}
