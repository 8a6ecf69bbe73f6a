/*
 * Converts JSON values to text and back. Both parse overloads end in the byte version, which scans
 * the nesting depth before the recursive structure is built, so neither can skip that check.
 */
#include "utils/json.h"

namespace korvel {

QByteArray dumpJsonBytes(const Json& json)
{
    const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString dumpJson(const Json& json)
{
    return QString::fromUtf8(dumpJsonBytes(json));
}

bool exceedsJsonNesting(const QByteArray& bytes)
{
    int depth = 0;
    bool inString = false;
    // Set by a backslash so that the next character is passed over: an escaped quote does not end
    // the string, and a bracket after it stays uncounted.
    bool escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // Depth 512 still passes; the 513th open level ends the scan.
            if (++depth > maxJsonNesting)
                return true;
            break;
        case ']':
        case '}':
            // Closing more than was opened is no JSON; the parser refuses it at that
            // point, before it could go deeper.
            if (--depth < 0)
                return false;
            break;
        default:
            break;
        }
    }
    // Unclosed brackets or strings also end here, as judging the syntax is left to the parser.
    return false;
}

std::optional<Json> parseJson(const QByteArray& bytes)
{
    if (exceedsJsonNesting(bytes))
        return std::nullopt;
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    Json value = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> parseJson(const QString& text)
{
    return parseJson(text.toUtf8());
}

} // namespace korvel
