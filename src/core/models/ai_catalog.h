#pragma once

// The AI configuration answer: the providers and the models the user can choose,
// and the service's default provider and model. Read-only records.

#include "utils/json.h"

#include <QList>
#include <QString>

#include <optional>

namespace korvel {

// One AI provider. The client keeps nothing of it, but its entry is checked so that
// a malformed provider fails the whole catalogue.
struct AiProviderOption {
    bool operator==(const AiProviderOption&) const = default;
    static AiProviderOption fromJson(const Json& json);
};

// One selectable model.
struct AiModelOption {
    qint64 id = 0;
    qint64 providerId = 0;
    QString providerKey;
    QString providerName;
    QString name;
    bool isDefault = false;

    bool operator==(const AiModelOption&) const = default;
    static AiModelOption fromJson(const Json& json);
};

// A default-constructed catalogue is the empty one: no providers, no models, no defaults.
struct AiMetaCatalog {
    QList<AiProviderOption> providers;
    QList<AiModelOption> models; // in the service's order
    std::optional<qint64> defaultProviderId;
    std::optional<qint64> defaultModelId;

    bool operator==(const AiMetaCatalog&) const = default;
    static AiMetaCatalog fromJson(const Json& json);
};

} // namespace korvel
