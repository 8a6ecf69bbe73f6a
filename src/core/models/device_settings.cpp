/*
 * Turns stored JSON into settings records and back, with toJson writing the same keys that
 * fromJson reads. A missing or null key gives a default, while a text or flag of the wrong type
 * throws from JsonReader and loses the whole record; the background mode alone is read more
 * leniently. The fallbacks in the fromJson methods repeat the member initialisers in the header,
 * and both must change together, or an empty object would no longer read as defaultValue().
 * copyWith builds a changed copy and leaves its source as it was.
 */
#include "models/device_settings.h"

#include "models/json_reader.h"
#include "utils/text_utils.h"

namespace korvel {
namespace {

// The device background knows no "cover" mode, unlike the cloud and conversation settings.
bool isValidMode(const Json& value)
{
    // The type test must come first, because get_ref throws on a value that holds no string, and a
    // missing key arrives here as null.
    if (!value.is_string())
        return false;
    const std::string& mode = value.get_ref<const std::string&>();
    // The match is exact, with no trimming or case folding: "Color" and "color " are both
    // rejected.
    return mode == "default" || mode == "color" || mode == "custom_image";
}

} // namespace

LocalDisplaySettings LocalDisplaySettings::fromJson(const Json& json)
{
    const JsonReader r(json, "LocalDisplaySettings");
    // Designated initialisers must follow the order in which the header declares the members, so
    // reordering the struct means reordering this list too.
    return {
        .appFontColor = r.trimmedText("app_font_color"),
        .chatFontColor = r.trimmedText("chat_font_color"),
        .cardOpacity = r.clampedReal("card_opacity", 0.0, 1.0, 0.45),
        .buttonOpacity = r.clampedReal("button_opacity", 0.0, 1.0, 0.7),
        .secondaryCardOpacity = r.clampedReal("secondary_card_opacity", 0.0, 1.0, 0.45),
        .showChatAvatar = r.flag("show_chat_avatar", false),
    };
}

Json LocalDisplaySettings::toJson() const
{
    Json out = Json::object();
    out["app_font_color"] = appFontColor;
    out["chat_font_color"] = chatFontColor;
    out["card_opacity"] = cardOpacity;
    out["button_opacity"] = buttonOpacity;
    out["secondary_card_opacity"] = secondaryCardOpacity;
    out["show_chat_avatar"] = showChatAvatar;
    return out;
}

// An empty optional keeps the current value, while an optional that holds "" replaces it. Setting
// only appFontColor to "" therefore clears that colour and keeps the other five fields.
LocalDisplaySettings LocalDisplaySettings::copyWith(const Changes& changes) const
{
    return {
        .appFontColor = changes.appFontColor.value_or(appFontColor),
        .chatFontColor = changes.chatFontColor.value_or(chatFontColor),
        .cardOpacity = changes.cardOpacity.value_or(cardOpacity),
        .buttonOpacity = changes.buttonOpacity.value_or(buttonOpacity),
        .secondaryCardOpacity = changes.secondaryCardOpacity.value_or(secondaryCardOpacity),
        .showChatAvatar = changes.showChatAvatar.value_or(showChatAvatar),
    };
}

const LocalDisplaySettings& LocalDisplaySettings::defaultValue()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const LocalDisplaySettings value;
    return value;
}

LocalBackgroundSettings LocalBackgroundSettings::fromJson(const Json& json)
{
    const JsonReader r(json, "LocalBackgroundSettings");
    // Fetched raw, not through trimmedText, which would throw for a mode such as 3; here that
    // value ends up as "default". The reference points into json or to the reader's shared null.
    const Json& mode = r.value("mode");
    // get_ref runs only after isValidMode has confirmed a string.
    return {
        .mode = isValidMode(mode) ? fromStd(mode.get_ref<const std::string&>()) : QStringLiteral("default"),
        .color = r.trimmedText("color"),
        .imageBase64 = r.trimmedText("image_base64"),
        .showInChat = r.flag("show_in_chat", true),
    };
}

Json LocalBackgroundSettings::toJson() const
{
    Json out = Json::object();
    out["mode"] = mode;
    out["color"] = color;
    out["image_base64"] = imageBase64;
    out["show_in_chat"] = showInChat;
    return out;
}

LocalBackgroundSettings LocalBackgroundSettings::copyWith(const Changes& changes) const
{
    return {
        .mode = changes.mode.value_or(mode),
        .color = changes.color.value_or(color),
        .imageBase64 = changes.imageBase64.value_or(imageBase64),
        .showInChat = changes.showInChat.value_or(showInChat),
    };
}

// Only the field that belongs to the mode counts: with mode "color", a blank colour gives false
// even when an image is set. "default" and unknown modes give false.
bool LocalBackgroundSettings::hasVisualBackground() const
{
    if (mode == u"color")
        return !isBlank(color);
    if (mode == u"custom_image")
        return !isBlank(imageBase64);
    return false;
}

const LocalBackgroundSettings& LocalBackgroundSettings::defaultValue()
{
    static const LocalBackgroundSettings value;
    return value;
}

LocalPrivacySettings LocalPrivacySettings::fromJson(const Json& json)
{
    const JsonReader r(json, "LocalPrivacySettings");
    return {
        .launchPinEnabled = r.flag("launch_pin_enabled", false),
        .launchPinHash = r.trimmedText("launch_pin_hash"),
    };
}

Json LocalPrivacySettings::toJson() const
{
    Json out = Json::object();
    out["launch_pin_enabled"] = launchPinEnabled;
    out["launch_pin_hash"] = launchPinHash;
    return out;
}

bool LocalPrivacySettings::hasLaunchPin() const
{
    // Both parts are needed: the flag with an empty hash gives false, and so does a stored hash
    // with the flag off.
    return launchPinEnabled && !isBlank(launchPinHash);
}

const LocalPrivacySettings& LocalPrivacySettings::defaultValue()
{
    static const LocalPrivacySettings value;
    return value;
}

ApiConnectionSettings ApiConnectionSettings::fromJson(const Json& json)
{
    const JsonReader r(json, "ApiConnectionSettings");
    return {
        .autoConnect = r.flag("auto_connect", true),
        .preferredEndpoint = r.trimmedText("preferred_endpoint"),
    };
}

Json ApiConnectionSettings::toJson() const
{
    Json out = Json::object();
    out["auto_connect"] = autoConnect;
    out["preferred_endpoint"] = preferredEndpoint;
    return out;
}

ApiConnectionSettings ApiConnectionSettings::copyWith(const Changes& changes) const
{
    return {
        .autoConnect = changes.autoConnect.value_or(autoConnect),
        .preferredEndpoint = changes.preferredEndpoint.value_or(preferredEndpoint),
    };
}

const ApiConnectionSettings& ApiConnectionSettings::defaultValue()
{
    static const ApiConnectionSettings value;
    return value;
}

} // namespace korvel
