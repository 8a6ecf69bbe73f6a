#pragma once

// Records that describe the service rather than the user's data: the platform texts
// and switches, the answer of the version check, and the service routes with the
// results of probing them.

#include "utils/json.h"

#include <QString>

#include <optional>

namespace korvel {

// Platform texts and switches published by the service.
struct SystemMetaConfig {
    QString platformName;
    QString platformShortName;
    QString loginTitle;
    QString supportContact;
    QString copyrightText;
    bool registerEmailVerificationEnabled = false;
    bool smtpEnabled = false;

    bool operator==(const SystemMetaConfig&) const = default;

    // Every text trimmed (default ""), both switches true only for a JSON true.
    static SystemMetaConfig fromJson(const Json& json);

    // The value used before the service has answered and when its answer cannot be
    // had. Unlike an empty answer, it asks for e-mail verification at registration.
    static const SystemMetaConfig& defaultValue();
};

// One released version of the client.
struct AppVersionInfo {
    QString versionName;
    QString title;
    QString updateContent;
    QString downloadUrl;
    bool isForceUpdate = false;

    bool operator==(const AppVersionInfo&) const = default;

    // Also checks the types of the keys it does not keep.
    static AppVersionInfo fromJson(const Json& json);
};

// The answer of the version check.
struct AppVersionUpdate {
    bool hasUpdate = false;
    bool isForceUpdate = false;
    std::optional<AppVersionInfo> latest;

    bool operator==(const AppVersionUpdate&) const = default;

    // Checks the types of "current" and "compare_result" without keeping them; a
    // "latest" that is no object, or does not read, is absent.
    static AppVersionUpdate fromJson(const Json& json);
};

// A service route: the name shown to the user and its API base URL.
struct ApiRouteDefinition {
    QString label;
    QString baseUrl;

    bool operator==(const ApiRouteDefinition&) const = default;
};

// The result of probing one route.
struct ApiRouteStatus {
    QString baseUrl;
    // Whole milliseconds the probe took; absent when it failed.
    std::optional<qint64> latencyMs;
    bool reachable = false;
    // This base URL is the one in use.
    bool isCurrent = false;

    bool operator==(const ApiRouteStatus&) const = default;
};

} // namespace korvel
