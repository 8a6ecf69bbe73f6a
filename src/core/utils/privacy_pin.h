#pragma once

#include <QString>

namespace korvel {

// The stored form of the launch PIN: 32-bit FNV-1a over the UTF-16 code units,
// written as eight lower-case hexadecimal digits.
QString hashPrivacyPin(const QString& pin);

} // namespace korvel
