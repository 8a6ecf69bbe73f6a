/*
 * Works on a test's own storage folder: files are planted and read back there directly, so what
 * these methods return is what has reached the disk, not what the loaded store holds in memory.
 * The store itself is global to the process, which is why it is reset at both ends and by
 * restart().
 */
#include "store_sandbox.h"

#include "services/storage_store_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>

namespace korvel::testing {

StoreSandbox::StoreSandbox()
{
    // The temporary APPDATA is a member and so already in place here; a store loaded after this
    // reset finds the fresh folder.
    korvel::testing::resetStorageStore();
}

StoreSandbox::~StoreSandbox()
{
    // Runs before the member restores APPDATA, so the reset still happens under the temporary
    // folder.
    korvel::testing::resetStorageStore();
}

QString StoreSandbox::filePath(const QString& relative) const
{
    return QDir(folder()).filePath(relative);
}

void StoreSandbox::putFile(const QString& relative, const QByteArray& bytes) const
{
    const QString path = filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write the fixture file %s", qPrintable(path));
}

std::optional<QByteArray> StoreSandbox::fileBytes(const QString& relative) const
{
    QFile file(filePath(relative));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

QStringList StoreSandbox::fileNames(const QString& relativeFolder) const
{
    return QDir(relativeFolder.isEmpty() ? folder() : filePath(relativeFolder))
        .entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

Json StoreSandbox::storedEntries() const
{
    Json entries = Json::object();
    // A file that is missing, does not parse or holds no JSON object adds nothing; otherwise its
    // entries replace those of the same key.
    const auto add = [&entries](const std::optional<QByteArray>& bytes) {
        const std::optional<Json> json = bytes ? parseJson(*bytes) : std::nullopt;
        if (json && json->is_object())
            entries.update(*json);
    };
    // Has to come before the loop, as later files overwrite earlier ones.
    add(fileBytes(QStringLiteral("storage.json")));
    for (const QString& name : fileNames(QStringLiteral("values"))) {
        if (name.endsWith(QStringLiteral(".json")))
            add(fileBytes(QStringLiteral("values/") + name));
    }
    return entries;
}

QString StoreSandbox::entriesText(const Json& entries)
{
    std::map<std::string, Json> sorted;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        sorted.emplace(it.key(), it.value());
    Json out = Json::object();
    for (auto& [key, value] : sorted)
        out[key] = std::move(value);
    return dumpJson(out);
}

std::optional<QByteArray> StoreSandbox::valueFileBytes(const QString& key) const
{
    const QString name = QStringLiteral("values/") + key + QStringLiteral(".json");
    return fileBytes(name);
}

void StoreSandbox::restart() const
{
    korvel::testing::resetStorageStore();
}

} // namespace korvel::testing
