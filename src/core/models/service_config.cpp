/*
 * Reads the platform's names and sign-up switches, and the answer to an app version check, from
 * JSON. AppVersionUpdate carries the newest release as an AppVersionInfo, and some keys in both
 * are read for their type check alone. SystemMetaConfig also offers a built-in value, created once
 * and shared by reference.
 */
#include "models/service_config.h"

#include "models/json_reader.h"

namespace korvel {

SystemMetaConfig SystemMetaConfig::fromJson(const Json& json)
{
    const JsonReader r(json, "SystemMetaConfig");
    return {
        .platformName = r.trimmedText("platform_name"),
        .platformShortName = r.trimmedText("platform_short_name"),
        .loginTitle = r.trimmedText("login_title"),
        .supportContact = r.trimmedText("support_contact"),
        .copyrightText = r.trimmedText("copyright_text"),
        .registerEmailVerificationEnabled = r.exactTrue("register_email_verification_enabled"),
        .smtpEnabled = r.exactTrue("smtp_enabled"),
    };
}

const SystemMetaConfig& SystemMetaConfig::defaultValue()
{
    // The built-in value requires email verification although smtpEnabled is false; the two
    // switches are independent here.
    static const SystemMetaConfig value{
        .platformName = QStringLiteral("SorvaneAI"),
        .platformShortName = QStringLiteral("SorvaneAI"),
        .loginTitle = {},
        .supportContact = {},
        .copyrightText = {},
        .registerEmailVerificationEnabled = true,
        .smtpEnabled = false,
    };
    return value;
}

AppVersionInfo AppVersionInfo::fromJson(const Json& json)
{
    const JsonReader r(json, "AppVersionInfo");
    // Read in the answer's order; the keys not kept are only checked for their type.
    r.numberAsIntOrAbsent("id");
    r.trimmedText("platform");
    // Kept texts go into locals because the reads follow the answer's order, which decides the key
    // that fails first when several are malformed.
    QString versionName = r.trimmedText("version_name");
    r.numberAsIntOrAbsent("build_number");
    QString title = r.trimmedText("title");
    QString updateContent = r.trimmedText("update_content");
    QString downloadUrl = r.trimmedText("download_url");
    const bool isForceUpdate = r.exactTrue("is_force_update");
    r.numberAsIntOrAbsent("sort_order");
    r.trimmedText("created_at");
    r.trimmedText("updated_at");
    return {
        .versionName = std::move(versionName),
        .title = std::move(title),
        .updateContent = std::move(updateContent),
        .downloadUrl = std::move(downloadUrl),
        .isForceUpdate = isForceUpdate,
    };
}

AppVersionUpdate AppVersionUpdate::fromJson(const Json& json)
{
    const JsonReader r(json, "AppVersionUpdate");
    const Json& current = r.value("current");
    // A null "current" is accepted, but any other non-object fails the whole answer. Its contents
    // are checked and then dropped.
    if (!current.is_null()) {
        if (!current.is_object())
            r.fail("current", "expected an object");
        const JsonReader c(current, "AppVersionUpdate.current");
        c.trimmedText("platform");
        c.trimmedText("current_version");
        c.numberAsIntOrAbsent("current_build_number");
    }
    r.numberAsIntOrAbsent("compare_result");
    // The force flag here and the one inside latest come from separate objects and are not
    // reconciled, so they may differ. The braces evaluate left to right, so "latest" is read last.
    return {
        .hasUpdate = r.exactTrue("has_update"),
        .isForceUpdate = r.exactTrue("is_force_update"),
        .latest = r.tolerantNested<AppVersionInfo>("latest"),
    };
}

} // namespace korvel
