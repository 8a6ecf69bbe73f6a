#pragma once

// Settings that stay on this device and never go to the service: display colours
// and opacities, the app background, the launch PIN and the route choice. Each is
// stored as one JSON object; a default-constructed record is its default value.

#include "utils/json.h"

#include <QString>

#include <optional>

namespace korvel {

struct LocalDisplaySettings {
    // Colour texts; "" means the theme's own colour.
    QString appFontColor;
    QString chatFontColor;
    double cardOpacity = 0.45;
    double buttonOpacity = 0.7;
    double secondaryCardOpacity = 0.45;
    bool showChatAvatar = false;

    struct Changes {
        std::optional<QString> appFontColor = {};
        std::optional<QString> chatFontColor = {};
        std::optional<double> cardOpacity = {};
        std::optional<double> buttonOpacity = {};
        std::optional<double> secondaryCardOpacity = {};
        std::optional<bool> showChatAvatar = {};
    };

    bool operator==(const LocalDisplaySettings&) const = default;

    // Texts trimmed; opacities clamped to 0..1, falling back to their defaults.
    static LocalDisplaySettings fromJson(const Json& json);
    Json toJson() const;
    // Given values are taken as they are, without trimming or clamping.
    LocalDisplaySettings copyWith(const Changes& changes) const;

    static const LocalDisplaySettings& defaultValue();
};

struct LocalBackgroundSettings {
    // "default", "color" or "custom_image".
    QString mode = QStringLiteral("default");
    QString color;
    QString imageBase64;
    bool showInChat = true;

    struct Changes {
        std::optional<QString> mode = {};
        std::optional<QString> color = {};
        std::optional<QString> imageBase64 = {};
        std::optional<bool> showInChat = {};
    };

    bool operator==(const LocalBackgroundSettings&) const = default;

    // An unknown mode reads as "default" and never fails.
    static LocalBackgroundSettings fromJson(const Json& json);
    Json toJson() const;
    LocalBackgroundSettings copyWith(const Changes& changes) const;

    // True when the mode has the colour or image it needs.
    bool hasVisualBackground() const;

    static const LocalBackgroundSettings& defaultValue();
};

struct LocalPrivacySettings {
    bool launchPinEnabled = false;
    // Hash of the launch PIN; the PIN itself is never stored.
    QString launchPinHash;

    bool operator==(const LocalPrivacySettings&) const = default;

    static LocalPrivacySettings fromJson(const Json& json);
    Json toJson() const;

    // Enabled and with a non-blank hash.
    bool hasLaunchPin() const;

    static const LocalPrivacySettings& defaultValue();
};

struct ApiConnectionSettings {
    // Probe the routes and switch to a reachable one.
    bool autoConnect = true;
    // Base address of the chosen route; "" for none.
    QString preferredEndpoint;

    struct Changes {
        std::optional<bool> autoConnect = {};
        std::optional<QString> preferredEndpoint = {};
    };

    bool operator==(const ApiConnectionSettings&) const = default;

    static ApiConnectionSettings fromJson(const Json& json);
    Json toJson() const;
    ApiConnectionSettings copyWith(const Changes& changes) const;

    static const ApiConnectionSettings& defaultValue();
};

} // namespace korvel
