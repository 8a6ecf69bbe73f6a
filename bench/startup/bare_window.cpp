// The references of the start-up benchmark, built with the same Qt and the same probe:
// a bare Qt Widgets window of the client's size, and with `--text --https` the same
// window doing the two things every start of the client does that a bare window does
// not: it shows Chinese text in the regular and the bold face, and asks the service
// for a page over HTTPS (which loads Qt Network, the proxy look-up and the TLS library).

#include "startup_probe.h"

#include <QApplication>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVBoxLayout>
#include <QWidget>

namespace {

void addText(QVBoxLayout* layout)
{
    // About as many different characters as the client's first screen shows.
    const char16_t* regular[] = {u"请输入邮箱地址和密码登录您的账号", u"还没有账号？立即注册，忘记密码可以通过邮件找回",
                                 u"登录即表示同意用户协议与隐私政策", u"网络连接失败，请检查设置后重试"};
    auto* title = new QLabel(QStringLiteral("欢迎回来，开始新的故事"));
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPixelSize(24);
    title->setFont(bold);
    layout->addWidget(title);
    for (const char16_t* line : regular)
        layout->addWidget(new QLabel(QString::fromUtf16(line)));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    korvel::bench::installStartupProbe();
    const QStringList args = QApplication::arguments();
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1280, 800);
    if (args.contains(QStringLiteral("--text")))
        addText(new QVBoxLayout(&window));
    QNetworkAccessManager* network = nullptr;
    if (args.contains(QStringLiteral("--https"))) {
        network = new QNetworkAccessManager(&app);
        // A fixed address on this machine, whatever service address the build was made
        // with: the request loads what an HTTPS request loads, and no name is looked up.
        network->get(QNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:9/api"))));
    }
    window.show();
    return QApplication::exec();
}
