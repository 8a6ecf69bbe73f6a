// Showing a dialog over a page of 400 labels at 1280 x 800 and 2560 x 1600: the dialog
// takes a blurred picture of the page beneath when it opens and again when a new theme is
// shown while it is open. Prints, per window size, the processor time of opening one
// dialog, of the frame the user sees (opening it and the window's repaint with it), and of
// one refresh of its picture (p50, p90, max), beside the time of one full repaint of the
// same page (the reference: what any frame of that window costs), and the 60 Hz frame
// budget (16.7 ms) the opening must stay within. Each closed dialog is deleted before the
// next opens, as the client's event loop deletes it; the run fails when one is left.
//
//   QT_QPA_PLATFORM=offscreen bench_dialog_blur

#include "percentile.h"
#include "thread_cpu_clock.h"

#include "app/navigator.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace korvel;

namespace {

constexpr int labelCount = 400;
constexpr int rounds = 15;

double millisecondsSince(ThreadCpuClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(ThreadCpuClock::now() - start).count();
}

QWidget* pageOfLabels()
{
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    for (int i = 0; i < labelCount; ++i)
        grid->addWidget(new QLabel(QStringLiteral("第 %1 行 Label text 文本").arg(i + 1)), i / 10, i % 10);
    return page;
}

QWidget* formDialog()
{
    auto* card = new QFrame;
    card->setProperty("korvelRole", QStringLiteral("dialog"));
    auto* column = new QVBoxLayout(card);
    column->addWidget(new QLabel(QStringLiteral("确认操作")));
    column->addWidget(new QPushButton(QStringLiteral("确定")));
    return card;
}

void report(const char* what, QSize size, std::vector<double> samples, double reference)
{
    const double p50 = percentile(samples, 0.5);
    std::printf("%-28s %4dx%-4d p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%.2fx a full repaint)\n", what,
                size.width(), size.height(), p50, percentile(samples, 0.9), percentile(samples, 1.0),
                reference > 0 ? p50 / reference : 0.0);
}

// Closes the dialog and deletes it, as the client's event loop does once the fade is over
// (with no fade, at once): false when a dialog is left behind.
bool closeAndDelete(QWidget& window, Navigator* navigator, DialogRoute* dialog)
{
    navigator->closeDialog(dialog);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return window.findChildren<DialogRoute*>().isEmpty();
}

bool measure(QSize size)
{
    QWidget window;
    window.resize(size);
    auto* navigator = new Navigator(&window);
    navigator->setTransitionMs(0);
    navigator->resetTo(pageOfLabels());
    window.show();
    QCoreApplication::processEvents();

    std::vector<double> repaint, open, frame, refresh;
    QImage target(size, QImage::Format_ARGB32_Premultiplied);
    for (int i = 0; i < rounds; ++i) {
        auto start = ThreadCpuClock::now();
        {
            QPainter painter(&target);
            window.render(&painter);
        }
        repaint.push_back(millisecondsSince(start));

        start = ThreadCpuClock::now();
        DialogRoute* dialog = navigator->showDialog(formDialog());
        open.push_back(millisecondsSince(start));
        // The frame: the window drawn with the dialog over its page, as on the screen.
        window.repaint();
        frame.push_back(millisecondsSince(start));

        start = ThreadCpuClock::now();
        const QImage again = navigator->blurredPictureBelow(dialog);
        refresh.push_back(millisecondsSince(start));
        if (again.isNull()) {
            std::fprintf(stderr, "no blurred picture was taken\n");
            return false;
        }
        if (!closeAndDelete(window, navigator, dialog)) {
            std::fprintf(stderr, "a closed dialog was not deleted\n");
            return false;
        }
        // The frame after it: the page drawn again where the dialog was, before the user
        // can open the next one.
        window.repaint();
    }
    const double reference = percentile(repaint, 0.5);
    report("full repaint (reference)", size, repaint, reference);
    report("open a dialog", size, open, reference);
    report("open and draw (the frame)", size, frame, reference);
    report("refresh the blurred page", size, refresh, reference);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    AppTheme::setApplicationTheme(AppTheme::pink());
    std::printf("frame budget at 60 Hz: 16.7 ms\n");
    for (const QSize size : {QSize(1280, 800), QSize(2560, 1600)})
        if (!measure(size))
            return 1;
    return 0;
}
