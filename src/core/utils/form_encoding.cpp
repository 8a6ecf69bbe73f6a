/*
 * Builds and reads form-encoded queries. Raw "&" and "=" act as separators outside the
 * per-component encoding, so inside a name or value they survive only as %26 and %3D.
 */
#include "utils/form_encoding.h"

#include <QByteArray>
#include <QStringList>

namespace korvel {

QString formEncode(const QString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    // Worst case: every input byte becomes a three-character escape.
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~') {
            out.append(static_cast<char>(c));
        } else if (c == ' ') {
            out.append('+');
        } else {
            out.append('%');
            // High nibble first: "é" is the bytes C3 A9 and becomes %C3%A9.
            out.append(hex[c >> 4]);
            out.append(hex[c & 0x0F]);
        }
    }
    return QString::fromLatin1(out);
}

QString formDecode(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    // Plus signs must become spaces before the escapes are decoded; the other order would also
    // turn a literal plus, sent as %2B, into a space.
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

QString buildFormQuery(const QList<QPair<QString, QString>>& items)
{
    QStringList pieces;
    pieces.reserve(items.size());
    for (const auto& [name, value] : items)
        pieces.append(formEncode(name) + u'=' + formEncode(value));
    return pieces.join(u'&');
}

QList<QPair<QString, QString>> parseFormQuery(const QString& query)
{
    QList<QPair<QString, QString>> items;
    for (const QString& piece : query.split(u'&', Qt::SkipEmptyParts)) {
        // Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c".
        const qsizetype eq = piece.indexOf(u'=');
        if (eq < 0)
            items.append({formDecode(piece), QString()});
        else
            items.append({formDecode(piece.left(eq)), formDecode(piece.mid(eq + 1))});
    }
    return items;
}

} // namespace korvel
