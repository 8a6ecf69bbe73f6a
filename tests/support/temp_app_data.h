#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace korvel::testing {

// Points APPDATA at a fresh temporary folder for the life of the object and
// restores the previous value afterwards.
class TempAppData {
public:
    TempAppData();
    ~TempAppData();
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    QString path() const { return dir_.path(); }
    // The application's own folder inside it.
    QString korvelPath() const;

private:
    QTemporaryDir dir_;
    std::optional<QByteArray> previous_;
};

} // namespace korvel::testing
