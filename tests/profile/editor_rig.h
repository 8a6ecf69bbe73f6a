#pragma once

// What the character editor tests share: a picker that answers with a real file, real
// image files in a temporary folder, and the service routes a save touches.

#include "support/picture_bytes.h"
#include "support/screen_harness.h"

#include "app/image_picker.h"
#include "models/character.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

namespace korvel::testing {

// Answers the file dialog with the path set last, or as cancelled.
class ScriptedPicker : public ImageFilePicker {
public:
    std::optional<QString> answer;
    QCoro::Task<std::optional<QString>> chooseImagePath() override { co_return std::optional<QString>(answer); }
};

inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

inline QString text(const Json& json, const char* key)
{
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

inline QStringList texts(const Json& json, const char* key)
{
    QStringList out;
    const auto it = json.find(key);
    if (it != json.end() && it->is_array())
        for (const Json& item : *it)
            out.append(QString::fromStdString(item.get<std::string>()));
    return out;
}

// The service's side of a save: uploads answer with `uploadUrl` (none: an empty
// "data"), saves echo the record with the id.
inline void serveSaves(FakeService& service, const std::optional<QString>& uploadUrl, qint64 newId = 77)
{
    service.on("POST", QStringLiteral("/uploads/images"), [uploadUrl](const FakeRequest&) {
        return FakeResponse::json(uploadUrl ? Json{{"data", {{"url", uploadUrl->toStdString()}}}}
                                            : Json{{"data", Json::object()}});
    });
    const auto echo = [](qint64 id) {
        return [id](const FakeRequest& request) {
            Json record = request.json();
            record["id"] = id;
            return FakeResponse::json(Json{{"data", record}});
        };
    };
    service.on("POST", QStringLiteral("/profile/characters"), echo(newId));
    for (qint64 id : {5, 6, 7})
        service.on("POST", QStringLiteral("/profile/characters/%1").arg(id), echo(id));
    service.on("GET", QStringLiteral("/community/filters"), FakeResponse::json({{"data", Json::array()}}));
    service.on("GET", QStringLiteral("/community/characters"), FakeResponse::json({{"data", Json::array()}}));
}

inline Json presetJson(qint64 id, const QString& name, const QString& content, const QString& mode,
                       const QString& position = QStringLiteral("append"))
{
    return Json{{"id", id},
                {"name", name.toStdString()},
                {"content", content.toStdString()},
                {"is_active", true},
                {"position", position.toStdString()},
                {"selection_mode", mode.toStdString()}};
}

inline void servePresets(FakeService& service, const Json& presets)
{
    service.on("GET", QStringLiteral("/meta/prompt-presets"), FakeResponse::json(Json{{"data", presets}}));
}

} // namespace korvel::testing
