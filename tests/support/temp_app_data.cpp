/*
 * Saves APPDATA before pointing it at the temporary folder, and at the end puts the saved value
 * back, or unsets the variable when there was none.
 */
#include "temp_app_data.h"

#include <QDir>

namespace korvel::testing {

TempAppData::TempAppData()
{
    if (qEnvironmentVariableIsSet("APPDATA"))
        previous_ = qgetenv("APPDATA");
    qputenv("APPDATA", QDir::toNativeSeparators(dir_.path()).toUtf8());
}

TempAppData::~TempAppData()
{
    if (previous_)
        qputenv("APPDATA", *previous_);
    else
        qunsetenv("APPDATA");
}

QString TempAppData::korvelPath() const
{
    return QDir(dir_.path()).filePath(QStringLiteral("Korvel"));
}

} // namespace korvel::testing
