#include "services/font_cache_io.h"

#include "services/store_files.h"


namespace korvel {

namespace {

QString fontCacheFile(const QString& fontKey)
{
    const QString folder = store::joinPath(store::storageDirectoryPath(), QStringLiteral("fonts"));
    return store::joinPath(folder, fontKey + QStringLiteral(".bin"));
}

} // namespace

QCoro::Task<std::optional<QByteArray>> readCachedFontBytes(QString fontKey)
{
    const QString path = fontCacheFile(fontKey);
    // Only a regular file is read, never through a link; a FIFO or device is not opened.
    QFuture<std::optional<QByteArray>> work =
        store::runFileWork([path]() -> std::optional<QByteArray> { return store::readWholeFile(path).bytes; });
    co_return co_await work;
}

QCoro::Task<void> writeCachedFontBytes(QString fontKey, QByteArray bytes)
{
    store::Completion written =
        store::submitFileOp(fontCacheFile(fontKey), [bytes] { return store::FileOp{false, bytes}; });
    co_await written;
}

} // namespace korvel
