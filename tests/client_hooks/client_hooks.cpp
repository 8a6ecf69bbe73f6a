// Hooks the tests that run the client itself preload into it (LD_PRELOAD): a slow file
// layer and the user's quit, driven through files in a control folder. The core library
// is shared, so they act on the very store the client owns. Nothing here runs unless
// KORVEL_TEST_CONTROL names the control folder.
//
//   KORVEL_TEST_CONTROL  the control folder; a file "close" there closes the window (the
//                        user's quit), after the file layer turned slow and one value was
//                        queued for the store
//   KORVEL_TEST_SYNC_MS  how long each flush of a file takes once the layer is slow
//   KORVEL_TEST_END_MS   the drain time of the client's store (its end's deadline)
//   KORVEL_TEST_API_BASE_URL  the service the client talks to in place of its built-in
//                        one (a fake service on loopback)
//
// Says "hooks: window shown" and "hooks: closing" on the standard error.

#include "async/spawn.h"
#include "services/api_client.h"
#include "services/storage_store_io.h"
#include "services/store_files.h"
#include "services/store_owner.h"

#include <QApplication>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <memory>

#include <dlfcn.h>

namespace {

std::atomic<bool> slowFiles{false};
std::atomic<int> syncMs{0};

void say(const char* line)
{
    std::fprintf(stderr, "hooks: %s\n", line);
    std::fflush(stderr);
}

QWidget* shownMainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->inherits("korvel::KorvelApp"))
            return widget;
    }
    return nullptr;
}

void installHooks()
{
    const QString control = qEnvironmentVariable("KORVEL_TEST_CONTROL");
    if (control.isEmpty())
        return;
    syncMs = qEnvironmentVariableIntValue("KORVEL_TEST_SYNC_MS");
    if (const int endMs = qEnvironmentVariableIntValue("KORVEL_TEST_END_MS"); endMs > 0)
        korvel::testing::setDefaultDrainTime(std::chrono::milliseconds(endMs));
    korvel::store::testing::setFileCallLog([](const QString& call, const QString&, const QString&) {
        if (slowFiles && call == QLatin1String("sync-file"))
            QThread::msleep(static_cast<unsigned long>(syncMs.load()));
    });
    auto* poll = new QTimer(QCoreApplication::instance());
    auto shown = std::make_shared<bool>(false);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, control, shown] {
        QWidget* window = shownMainWindow();
        if (!*shown && window) {
            *shown = true;
            say("window shown");
        }
        if (!window || !QFile::exists(control + QStringLiteral("/close")))
            return;
        poll->stop();
        slowFiles = true;
        korvel::spawnDetached(korvel::writeStorageValue(QStringLiteral("hooks_probe"), QStringLiteral("1")),
                              "the hooks' value");
        say("closing");
        window->close();
    });
    poll->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installHooks)

// Comes before the core library's own definition (the hooks are preloaded), so every
// caller in the client takes the test's service; without it set, the built-in one.
QString korvel::ApiClient::configuredBaseUrl()
{
    static const QString chosen = qEnvironmentVariable("KORVEL_TEST_API_BASE_URL");
    if (!chosen.isEmpty())
        return chosen;
    using Original = QString (*)();
    static const auto original =
        reinterpret_cast<Original>(::dlsym(RTLD_NEXT, "_ZN6korvel9ApiClient17configuredBaseUrlEv"));
    return original ? original() : QString();
}
