#pragma once

#include "temp_app_data.h"

#include "utils/json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvel::testing {

// A fresh storage folder in a temporary APPDATA and a key-value store that has not been
// loaded yet, as at process start. The store is reset again when the sandbox ends.
class StoreSandbox {
public:
    StoreSandbox();
    ~StoreSandbox();
    StoreSandbox(const StoreSandbox&) = delete;
    StoreSandbox& operator=(const StoreSandbox&) = delete;

    // The storage folder ("<APPDATA>/Korvel").
    QString folder() const { return appData_.korvelPath(); }
    QString filePath(const QString& relative) const;

    // Writes a file below the storage folder, creating its folders.
    void putFile(const QString& relative, const QByteArray& bytes) const;
    // The bytes of a file below the storage folder; absent when it does not exist.
    std::optional<QByteArray> fileBytes(const QString& relative) const;
    // Names of the files in a folder below the storage folder ("" for the folder itself).
    QStringList fileNames(const QString& relativeFolder = {}) const;

    // The plain entries as the files on disk hold them: an older version's
    // "storage.json" when there is one, then each key's own file in "values" (which wins).
    Json storedEntries() const;
    // The entries as one compact JSON text with the keys in sorted order, for comparing
    // entries whatever order they were gathered in.
    static QString entriesText(const Json& entries);
    // The bytes of the own file in "values" of a key written in lower-case letters, digits
    // and "_"; absent when there is none.
    std::optional<QByteArray> valueFileBytes(const QString& key) const;

    // Drops the loaded store, as a restart of the process would.
    void restart() const;

private:
    TempAppData appData_;
};

} // namespace korvel::testing
