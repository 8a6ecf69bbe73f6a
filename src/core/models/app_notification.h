#pragma once

// One account notification.

#include "utils/json.h"

#include <QString>

namespace korvel {

struct AppNotification {
    qint64 id = 0;
    QString title = {};
    QString body = {};
    // The service's time text, shown unchanged.
    QString createdAt = {};
    // Shown as a chip.
    QString type = {};
    // A positive value is shown as a points gain.
    qint64 pointsDelta = 0;

    bool operator==(const AppNotification&) const = default;

    static AppNotification fromJson(const Json& json);
    Json toJson() const;
};

} // namespace korvel
