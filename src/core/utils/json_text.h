#pragma once

#include "utils/json.h"

#include <QString>

namespace korvel {

// The text form of a JSON value: a string as it is, null as "", anything else its JSON text.
QString jsonText(const Json& value);

} // namespace korvel
