#pragma once

// The signed-in account as the session reports it, and the account's settings kept
// by the service.

#include "utils/json.h"

#include <QString>

#include <optional>

namespace korvel {

struct AppUser {
    qint64 id = 0;
    QString displayName;
    QString email;
    std::optional<qint64> age;
    QString gender;
    QString orientation;
    QString bio;
    QString avatarPreset;
    QString avatarUrl;
    QString avatarBase64;
    QString membershipTier;
    QString membershipTierLabel;
    bool isSupportManager = false;
    qint64 points = 0;
    qint64 totalLikes = 0;
    QString joinedAt;

    bool operator==(const AppUser&) const = default;
    static AppUser fromJson(const Json& json);
    Json toJson() const;
};

// A default-constructed UserSettings holds the values an empty object reads as.
struct UserSettings {
    bool notifySystem = false;
    bool notifyUpdates = false;
    bool notifyMarketing = false;
    bool soundEnabled = false;
    bool streamSuggestions = true;
    bool showQuickInput = true;
    bool novelModeEnabled = false;
    bool memoryEnabled = true;
    bool showBackgroundGrid = true;
    QString backgroundMode = QStringLiteral("default");
    QString backgroundColor;
    QString backgroundImageUrl;
    QString backgroundImageBase64;
    QString appFontColor;
    QString chatFontColor;
    double chatFontSize = 16.0;
    double cardOpacity = 0.45;
    QString themeMode = QStringLiteral("pink");
    QString languageCode = QStringLiteral("zh-CN");
    int sessionTokenLifetimeMinutes = 0; // 0 means no limit
    std::optional<qint64> aiModelId;     // absent: the service's default model

    // Fields left out keep their value; nothing is clamped or checked. The
    // notification switches, the sound switch and the background grid are always kept.
    struct Changes {
        std::optional<qint64> aiModelId = std::nullopt;
        std::optional<QString> appFontColor = std::nullopt;
        std::optional<QString> backgroundColor = std::nullopt;
        std::optional<QString> backgroundImageBase64 = std::nullopt;
        std::optional<QString> backgroundImageUrl = std::nullopt;
        std::optional<QString> backgroundMode = std::nullopt;
        std::optional<double> cardOpacity = std::nullopt;
        std::optional<QString> chatFontColor = std::nullopt;
        std::optional<double> chatFontSize = std::nullopt;
        bool clearAiModelId = false; // wins over aiModelId
        std::optional<QString> languageCode = std::nullopt;
        std::optional<bool> memoryEnabled = std::nullopt;
        std::optional<bool> novelModeEnabled = std::nullopt;
        std::optional<int> sessionTokenLifetimeMinutes = std::nullopt;
        std::optional<bool> showQuickInput = std::nullopt;
        std::optional<bool> streamSuggestions = std::nullopt;
        std::optional<QString> themeMode = std::nullopt;
    };

    bool operator==(const UserSettings&) const = default;
    static UserSettings fromJson(const Json& json);
    // The body of the settings save and the "settings" entry of the cached session.
    Json toJson() const;
    UserSettings copyWith(const Changes& changes) const;
};

} // namespace korvel
