/*
 * Gives strings without JSON quotes or escapes, so "5" and 5 read alike.
 */
#include "utils/json_text.h"

namespace korvel {

QString jsonText(const Json& value)
{
    if (value.is_string())
        return fromStd(value.get<std::string>());
    if (value.is_null())
        return {};
    return dumpJson(value);
}

} // namespace korvel
