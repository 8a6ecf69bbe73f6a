#pragma once

#include "temp_app_data.h"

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

    // Drops the loaded store, as a restart of the process would.
    void restart() const;

private:
    TempAppData appData_;
};

} // namespace korvel::testing
