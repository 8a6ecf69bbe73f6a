/*
 * Reads the catalogue of AI providers and models, checking more than it keeps. The catalogue
 * reader hands each list entry to the matching option reader, then takes the default ids from a
 * nested object. Nothing here writes JSON, as the records are only received.
 */
#include "models/ai_catalog.h"

#include "models/json_reader.h"

namespace korvel {

// The results are dropped on purpose; the calls run for their checks. The returned value has no
// fields, so a provider list carries only its length, and two catalogues with equally many
// providers compare equal in that part.
AiProviderOption AiProviderOption::fromJson(const Json& json)
{
    const JsonReader r(json, "AiProviderOption");
    r.requiredInt("id");
    r.requiredText("provider_key");
    r.requiredText("name");
    r.requiredText("endpoint_style");
    r.requiredText("base_url");
    r.flag("is_active", false);
    r.flag("is_default", false);
    return {};
}

AiModelOption AiModelOption::fromJson(const Json& json)
{
    const JsonReader r(json, "AiModelOption");
    AiModelOption m;
    m.id = r.requiredInt("id");
    m.providerId = r.requiredInt("provider_id");
    m.providerKey = r.text("provider_key");
    m.providerName = r.text("provider_name");
    m.name = r.requiredText("name");
    m.isDefault = r.flag("is_default", false);
    // Checked for their form only; the client does not keep them.
    r.requiredText("model_key");
    r.numberAsRealOrAbsent("context_window");
    r.numberAsRealOrAbsent("max_output_tokens");
    r.numberAsRealOrAbsent("points_per_m_tokens");
    r.flag("supports_stream", false);
    r.flag("is_active", false);
    r.textList("capabilities");
    return m;
}

AiMetaCatalog AiMetaCatalog::fromJson(const Json& json)
{
    const JsonReader r(json, "AiMetaCatalog");
    // A null "defaults" is accepted and leaves both default ids unset, but a value of another
    // type, such as an array, fails the catalogue.
    const Json& defaults = r.value("defaults");
    if (!defaults.is_null() && !defaults.is_object())
        r.fail("defaults", "expected an object");

    AiMetaCatalog c;
    c.providers = r.objectList<AiProviderOption>("providers", QList<AiProviderOption>{});
    c.models = r.objectList<AiModelOption>("models", QList<AiModelOption>{});
    if (defaults.is_object()) {
        const JsonReader d(defaults, "AiMetaCatalog.defaults");
        c.defaultProviderId = d.intOrAbsent("provider_id");
        c.defaultModelId = d.intOrAbsent("model_id");
    }
    return c;
}

} // namespace korvel
