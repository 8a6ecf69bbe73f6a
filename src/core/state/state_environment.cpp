/*
 * Fills the environment's hooks with their real versions: the device clock, an event-loop timer,
 * the font loader and the version built in through macros. Both font hooks build a download source
 * afresh on each call, so the service origin is read when a load starts. They share one cache
 * object and one guarded network pointer.
 */
#include "state/state_environment.h"

#include "services/api_client.h"
#include "services/font_cache_io.h"
#include "theme/app_font.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTimer>

// Release builds pass their build number; a developer build reports 0.
#ifndef KORVEL_APP_BUILD_NUMBER
#define KORVEL_APP_BUILD_NUMBER "0"
#endif

namespace korvel {

namespace {

// Downloaded fonts live in the store's font folder.
StoreFontFileCache& storeFontFileCache()
{
    static StoreFontFileCache cache;
    return cache;
}

QCoro::Task<void> realDelay(std::chrono::milliseconds pause)
{
    // The timer sits in the coroutine frame, so it lives until the wait ends.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(pause);
    co_await timer;
}

} // namespace

AppStateEnvironment AppStateEnvironment::system(QNetworkAccessManager* network)
{
    AppStateEnvironment environment;
    environment.nowMicros = [] { return MicroDateTime::currentLocal().microsecondsSinceEpoch(); };
    environment.delay = &realDelay;
    // If the manager is deleted before a load, the guard turns null and the download fails with an
    // ApiError instead of using a dangling pointer.
    QPointer<QNetworkAccessManager> guarded(network);
    environment.loadFont = [guarded](QString key) -> QCoro::Task<void> {
        // The capture belongs to the lambda, not to the coroutine frame, so it is copied into
        // source before the first suspension.
        FontDownloadSource source;
        source.network = guarded;
        source.serviceOrigin = ApiClient::configuredOrigin();
        source.cache = &storeFontFileCache();
        auto loading = AppFont::ensureLoaded(key, source);
        co_await loading;
    };
    environment.loadFontWithProgress = [guarded](QString key,
                                                 std::function<void(double)> onProgress) -> QCoro::Task<void> {
        FontDownloadSource source;
        source.network = guarded;
        source.serviceOrigin = ApiClient::configuredOrigin();
        source.cache = &storeFontFileCache();
        auto loading = AppFont::ensureLoaded(key, source, std::move(onProgress));
        co_await loading;
    };
    environment.runningVersion = []() -> QCoro::Task<RunningVersion> {
        co_return RunningVersion{QStringLiteral(KORVEL_APP_VERSION), QStringLiteral(KORVEL_APP_BUILD_NUMBER)};
    };
    return environment;
}

} // namespace korvel
