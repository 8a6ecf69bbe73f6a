#include "services/font_cache_io.h"

#include "services/store_files.h"

#include <QFile>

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
    QFuture<std::optional<QByteArray>> work = store::runFileWork([path]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.exists() || !file.open(QIODevice::ReadOnly))
            return std::nullopt;
        QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return std::nullopt;
        return bytes;
    });
    co_return co_await work;
}

QCoro::Task<void> writeCachedFontBytes(QString fontKey, QByteArray bytes)
{
    store::Completion written =
        store::submitFileOp(fontCacheFile(fontKey), [bytes] { return store::FileOp{false, bytes}; });
    co_await written;
}

} // namespace korvel
