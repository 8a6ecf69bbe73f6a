/*
 * Converts the account record and its settings between JSON and C++ structs. The readers fill a
 * struct field by field through a JsonReader, and toJson writes the fields back under the same
 * keys, so renaming a key means changing both directions. Settings are read more leniently than
 * the user record, with fallbacks and limits for their values. copyWith produces an edited copy of
 * the settings without passing through JSON, so the limits applied while reading have no part in
 * it.
 */
#include "models/account.h"

#include "models/json_reader.h"
#include "models/record_helpers.h"
#include "utils/model_utils.h"

namespace korvel {

// Fields read with a required call have no fallback, so a record lacking one is rejected as a
// whole. Email, gender, orientation and the two avatar picture texts may be missing and then
// become empty strings.
AppUser AppUser::fromJson(const Json& json)
{
    const JsonReader r(json, "AppUser");
    AppUser u;
    u.id = r.requiredInt("id");
    u.displayName = r.requiredText("display_name");
    u.email = r.trimmedText("email");
    u.age = anyNumberOrNone(r.value("age"));
    u.gender = r.trimmedText("gender");
    u.orientation = r.trimmedText("orientation");
    u.bio = r.requiredText("bio");
    u.avatarPreset = r.requiredText("avatar_preset");
    u.avatarUrl = r.trimmedText("avatar_url");
    u.avatarBase64 = r.text("avatar_base64");
    u.membershipTier = r.requiredText("membership_tier");
    u.membershipTierLabel = r.requiredText("membership_tier_label");
    u.isSupportManager = r.exactTrue("is_support_manager");
    u.points = r.requiredInt("points");
    u.totalLikes = r.requiredInt("total_likes");
    u.joinedAt = r.requiredText("joined_at");
    return u;
}

Json AppUser::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["display_name"] = displayName;
    j["email"] = email;
    j["age"] = age;
    j["gender"] = gender;
    j["orientation"] = orientation;
    j["bio"] = bio;
    j["avatar_preset"] = avatarPreset;
    j["avatar_url"] = avatarUrl;
    j["avatar_base64"] = avatarBase64;
    j["membership_tier"] = membershipTier;
    j["membership_tier_label"] = membershipTierLabel;
    j["is_support_manager"] = isSupportManager;
    j["points"] = points;
    j["total_likes"] = totalLikes;
    j["joined_at"] = joinedAt;
    return j;
}

// The fallbacks here repeat the member initialisers of the struct. Change both together, or an
// empty object no longer reads as a default-constructed UserSettings.
UserSettings UserSettings::fromJson(const Json& json)
{
    const JsonReader r(json, "UserSettings");
    UserSettings s;
    s.notifySystem = r.flag("notify_system", false);
    s.notifyUpdates = r.flag("notify_updates", false);
    s.notifyMarketing = r.flag("notify_marketing", false);
    s.soundEnabled = r.flag("sound_enabled", false);
    s.streamSuggestions = r.flag("stream_suggestions", true);
    s.showQuickInput = r.flag("show_quick_input", true);
    s.novelModeEnabled = r.flag("novel_mode_enabled", false);
    s.memoryEnabled = r.flag("memory_enabled", true);
    s.showBackgroundGrid = r.flag("show_background_grid", true);
    // The validity check must run before get_ref, which throws when the value is not a string. A
    // mode that fails the check becomes "default" instead of failing the whole settings object.
    const Json& mode = r.value("background_mode");
    s.backgroundMode = validBackgroundMode(mode) ? fromStd(mode.get_ref<const std::string&>())
                                                 : QStringLiteral("default");
    s.backgroundColor = r.trimmedText("background_color");
    s.backgroundImageUrl = r.trimmedText("background_image_url");
    s.backgroundImageBase64 = r.trimmedText("background_image_base64");
    s.appFontColor = r.trimmedText("app_font_color");
    s.chatFontColor = r.trimmedText("chat_font_color");
    // The arguments are lower limit, upper limit and fallback: a size of 30 reads as 22, and a
    // missing one as 16.
    s.chatFontSize = r.clampedReal("chat_font_size", 12, 22, 16);
    s.cardOpacity = r.clampedReal("card_opacity", 0, 1, 0.45);
    s.themeMode = r.text("theme_mode", QStringLiteral("pink"));
    s.languageCode = r.text("language_code", QStringLiteral("zh-CN"));
    // The upper limit is 30 days in minutes (30 * 24 * 60 = 43200), which also keeps the narrowing
    // cast to int free of overflow.
    s.sessionTokenLifetimeMinutes = static_cast<int>(r.clampedInt("session_token_lifetime_minutes", 0, 43200, 0));
    s.aiModelId = r.numberAsIntOrAbsent("ai_model_id");
    return s;
}

Json UserSettings::toJson() const
{
    Json j = Json::object();
    j["notify_system"] = notifySystem;
    j["notify_updates"] = notifyUpdates;
    j["notify_marketing"] = notifyMarketing;
    j["sound_enabled"] = soundEnabled;
    j["stream_suggestions"] = streamSuggestions;
    j["show_quick_input"] = showQuickInput;
    j["novel_mode_enabled"] = novelModeEnabled;
    j["memory_enabled"] = memoryEnabled;
    j["show_background_grid"] = showBackgroundGrid;
    j["background_mode"] = backgroundMode;
    j["background_color"] = backgroundColor;
    j["background_image_url"] = backgroundImageUrl;
    j["background_image_base64"] = backgroundImageBase64;
    j["app_font_color"] = appFontColor;
    j["chat_font_color"] = chatFontColor;
    j["chat_font_size"] = chatFontSize;
    j["card_opacity"] = cardOpacity;
    // A constant with no field behind it: fromJson does not read this key, so another value
    // received for it is not kept.
    j["storage_mode"] = "cloud";
    j["theme_mode"] = themeMode;
    j["language_code"] = languageCode;
    j["session_token_lifetime_minutes"] = sessionTokenLifetimeMinutes;
    j["ai_model_id"] = aiModelId;
    return j;
}

// Callers must keep values in range themselves. A chatFontSize of 40 passed here is stored and
// written by toJson as 40, yet comes back from fromJson as 22.
UserSettings UserSettings::copyWith(const Changes& c) const
{
    UserSettings s = *this;
    // An empty optional already means "keep", so removing the model needs its own flag. With the
    // flag set and aiModelId 7, the result has no model.
    if (c.clearAiModelId)
        s.aiModelId.reset();
    else if (c.aiModelId)
        s.aiModelId = c.aiModelId;
    s.appFontColor = c.appFontColor.value_or(appFontColor);
    s.backgroundColor = c.backgroundColor.value_or(backgroundColor);
    // An optional that holds an empty string still counts as a change, so passing "" removes the
    // stored picture, while leaving the optional unset keeps it.
    s.backgroundImageBase64 = c.backgroundImageBase64.value_or(backgroundImageBase64);
    s.backgroundImageUrl = c.backgroundImageUrl.value_or(backgroundImageUrl);
    s.backgroundMode = c.backgroundMode.value_or(backgroundMode);
    s.cardOpacity = c.cardOpacity.value_or(cardOpacity);
    s.chatFontColor = c.chatFontColor.value_or(chatFontColor);
    s.chatFontSize = c.chatFontSize.value_or(chatFontSize);
    s.languageCode = c.languageCode.value_or(languageCode);
    s.memoryEnabled = c.memoryEnabled.value_or(memoryEnabled);
    s.novelModeEnabled = c.novelModeEnabled.value_or(novelModeEnabled);
    s.sessionTokenLifetimeMinutes = c.sessionTokenLifetimeMinutes.value_or(sessionTokenLifetimeMinutes);
    s.showQuickInput = c.showQuickInput.value_or(showQuickInput);
    s.streamSuggestions = c.streamSuggestions.value_or(streamSuggestions);
    s.themeMode = c.themeMode.value_or(themeMode);
    return s;
}

} // namespace korvel
