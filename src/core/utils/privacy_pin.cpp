/*
 * Hashes a PIN one code unit at a time; an empty PIN yields 811c9dc5.
 */
#include "utils/privacy_pin.h"

namespace korvel {

QString hashPrivacyPin(const QString& pin)
{
    quint32 hash = 0x811C9DC5u;
    for (QChar unit : pin) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

} // namespace korvel
