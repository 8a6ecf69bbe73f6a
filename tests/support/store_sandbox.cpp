#include "store_sandbox.h"

#include "services/storage_store_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace korvel::testing {

StoreSandbox::StoreSandbox()
{
    korvel::testing::resetStorageStore();
}

StoreSandbox::~StoreSandbox()
{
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

void StoreSandbox::restart() const
{
    korvel::testing::resetStorageStore();
}

} // namespace korvel::testing
