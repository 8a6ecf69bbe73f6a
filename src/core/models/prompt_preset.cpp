/*
 * Builds a prompt preset from one JSON object, requiring an id and folding unknown modes into
 * defaults.
 */
#include "models/prompt_preset.h"

#include "models/json_reader.h"
#include "models/record_helpers.h"

namespace korvel {

PromptPreset PromptPreset::fromJson(const Json& json)
{
    const JsonReader r(json, "PromptPreset");
    PromptPreset p;
    const auto id = r.numberAsIntOrAbsent("id");
    if (!id)
        r.fail("id", "is required");
    // Dereferencing is valid only because fail must not return when the id is absent.
    p.id = *id;
    p.name = r.trimmedText("name");
    p.content = r.trimmedText("content");
    p.isActive = isTrueOrOne(r.value("is_active"));
    // The comparison is case-sensitive, so "Prepend" becomes "append".
    p.position = r.trimmedText("position") == u"prepend" ? QStringLiteral("prepend") : QStringLiteral("append");
    p.selectionMode = r.trimmedText("selection_mode") == u"single" ? QStringLiteral("single") : QStringLiteral("multi");
    return p;
}

} // namespace korvel
