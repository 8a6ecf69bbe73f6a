#pragma once

// What the application state reaches outside itself for time and fonts, gathered so
// that tests can drive the clock and the pauses without waiting for real.

#include "utils/micro_date_time.h"

#include <QCoro/QCoroTask>

#include <QString>

#include <chrono>
#include <functional>

class QNetworkAccessManager;

namespace korvel {

// The running application's version text and build number (as text).
struct RunningVersion {
    QString version;
    QString buildNumber;
};

struct AppStateEnvironment {
    // Microseconds since the Unix epoch on the device clock: message ids, creation
    // times and the publication throttle all read it.
    std::function<qint64()> nowMicros;
    // Completes after the pause; the humanized reply waits through it.
    std::function<QCoro::Task<void>(std::chrono::milliseconds)> delay;
    // Makes the interface font of the key usable; fails when it cannot.
    std::function<QCoro::Task<void>(QString)> loadFont;
    // Like loadFont, reporting the download's progress (0 to 1) on the way. When unset,
    // loadFont is used and the font counts as complete once it has loaded.
    std::function<QCoro::Task<void>(QString, std::function<void(double)>)> loadFontWithProgress;
    // The version of the running application, for the update check.
    std::function<QCoro::Task<RunningVersion>()> runningVersion;
    // Between two ticks of the support conversation poll. Tests stretch it so that only
    // the ticks they fire themselves run.
    std::chrono::milliseconds supportPollInterval{5000};

    // The system clock, real timers and AppFont's loader (downloads through `network`,
    // cached in the store's font folder).
    static AppStateEnvironment system(QNetworkAccessManager* network);

    // The device's local time now.
    MicroDateTime localNow() const { return MicroDateTime::fromMicrosecondsSinceEpoch(nowMicros(), false); }
};

} // namespace korvel
