#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace korvel {

// Form encoding of one query component: letters, digits and "-", ".", "_", "~"
// kept, space as "+", everything else percent-encoded from UTF-8.
QString formEncode(const QString& text);

// Decodes one form-encoded component ("+" is a space; "%" escapes are UTF-8 bytes).
QString formDecode(const QString& text);

// "name=value&..." with every name and value form-encoded, in the given order.
QString buildFormQuery(const QList<QPair<QString, QString>>& items);

// Splits an encoded query into decoded name/value pairs, in order. A name without
// "=" has the value "".
QList<QPair<QString, QString>> parseFormQuery(const QString& query);

} // namespace korvel
