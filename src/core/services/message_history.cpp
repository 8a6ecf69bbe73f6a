#include "services/message_history.h"

#include "utils/json.h"

#include <QtEndian>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <bit>
#include <vector>

namespace korvel {

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The bytes that end the plain run inside a string: the closing quote, an escape and the
// control characters JSON does not allow there. Most of a history is string content, so
// the scan skips plain runs with one table look-up per byte.
struct StringStops {
    bool stop[256] = {};
    constexpr StringStops()
    {
        for (int c = 0; c < 0x20; ++c)
            stop[c] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StringStops kStringStops;

// The bytes of `word` (read little-endian) that end a plain run inside a string: a quote,
// a backslash or a control character, each marked by its top bit. Borrows can mark a
// byte above a marked one, never below it, so the lowest mark is always exact.
inline quint64 stringStops(quint64 word)
{
    constexpr quint64 kOnes = 0x0101010101010101ULL;
    constexpr quint64 kHighs = 0x8080808080808080ULL;
    const quint64 quote = word ^ (kOnes * '"');
    const quint64 backslash = word ^ (kOnes * '\\');
    const quint64 zeroQuote = (quote - kOnes) & ~quote;
    const quint64 zeroBackslash = (backslash - kOnes) & ~backslash;
    const quint64 control = (word - kOnes * 0x20) & ~word;
    return (zeroQuote | zeroBackslash | control) & kHighs;
}

// The index of the first byte from `at` on that ends a plain run inside a string, or
// `size` when there is none. Plain text is skipped sixteen bytes at a time where the
// processor has SSE2 (every x86-64 one), else eight.
inline qsizetype skipPlainRun(const char* data, qsizetype at, qsizetype size)
{
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    while (at + 16 <= size) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes);
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
        if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops)); mask != 0)
            return at + std::countr_zero(mask);
        at += 16;
    }
#endif
    while (at + 8 <= size) {
        const quint64 stops = stringStops(qFromLittleEndian<quint64>(data + at));
        if (stops != 0)
            return at + std::countr_zero(stops) / 8;
        at += 8;
    }
    while (at < size && !kStringStops.stop[static_cast<unsigned char>(data[at])])
        ++at;
    return at;
}

// Walks a stored history's shape. `starts` receives the offset of each element and
// `closing` the offset of the array's "]".
bool scanHistory(QByteArrayView bytes, std::vector<qsizetype>* starts, qsizetype* closing)
{
    const char* data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    const auto skipSpace = [&] {
        while (at < size && isJsonSpace(data[at]))
            ++at;
    };
    skipSpace();
    if (at >= size || data[at] != '[')
        return false;
    ++at;
    skipSpace();
    bool first = true;
    std::vector<char> open;
    while (true) {
        if (at >= size)
            return false;
        if (data[at] == ']' && first)
            break;
        if (data[at] != '{')
            return false;
        if (starts)
            starts->push_back(at);
        open.assign(1, '}');
        ++at;
        while (!open.empty()) {
            if (at >= size)
                return false;
            const char c = data[at++];
            switch (c) {
            case '"':
                // A string: up to its closing quote, escapes skipped, no raw control bytes.
                while (true) {
                    at = skipPlainRun(data, at, size);
                    if (at >= size)
                        return false;
                    const unsigned char s = static_cast<unsigned char>(data[at++]);
                    if (s == '"')
                        break;
                    if (s == '\\') {
                        if (at >= size)
                            return false;
                        ++at;
                    } else if (s < 0x20) {
                        return false;
                    }
                }
                break;
            case '{':
                open.push_back('}');
                break;
            case '[':
                open.push_back(']');
                break;
            case '}':
            case ']':
                if (open.back() != c)
                    return false;
                open.pop_back();
                break;
            default:
                // Outside strings JSON has only ASCII tokens and white space.
                if (static_cast<unsigned char>(c) < 0x20 ? !isJsonSpace(c) : static_cast<unsigned char>(c) >= 0x80)
                    return false;
                break;
            }
        }
        first = false;
        skipSpace();
        if (at >= size)
            return false;
        if (data[at] == ']')
            break;
        if (data[at] != ',')
            return false;
        ++at;
        skipSpace();
    }
    if (closing)
        *closing = at;
    ++at;
    skipSpace();
    return at == size;
}

} // namespace

qsizetype skipJsonStringRun(const char* data, qsizetype at, qsizetype size)
{
    return skipPlainRun(data, at, size);
}

bool isWellFormedHistory(QByteArrayView bytes)
{
    return scanHistory(bytes, nullptr, nullptr);
}

std::optional<QList<ChatMessage>> decodeMessageHistory(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QList<ChatMessage>();
    const std::optional<Json> json = parseJson(bytes);
    if (!json || !json->is_array())
        return std::nullopt;
    QList<ChatMessage> messages;
    messages.reserve(static_cast<qsizetype>(json->size()));
    try {
        for (const Json& element : *json) {
            if (!element.is_object())
                return std::nullopt;
            messages.append(ChatMessage::fromJson(element));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return messages;
}

std::optional<QList<ChatMessage>> decodeMessageHistory(const QString& text)
{
    return decodeMessageHistory(text.toUtf8());
}

QByteArray encodeMessageHistory(const QList<ChatMessage>& messages)
{
    QByteArray bytes;
    bytes.reserve(messages.size() * 256 + 2);
    bytes.append('[');
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (i > 0)
            bytes.append(',');
        bytes.append(dumpJsonBytes(messages[i].toJson()));
    }
    bytes.append(']');
    return bytes;
}

std::optional<QByteArray> appendToStoredHistory(QByteArrayView stored, qsizetype dropped,
                                                const QList<ChatMessage>& appended)
{
    std::vector<qsizetype> starts;
    qsizetype closing = 0;
    if (!scanHistory(stored, &starts, &closing) || dropped < 0 || dropped > qsizetype(starts.size()))
        return std::nullopt;
    const QByteArray tail = encodeMessageHistory(appended);
    QByteArray bytes;
    bytes.reserve(stored.size() + tail.size());
    bytes.append('[');
    if (dropped < qsizetype(starts.size())) {
        // The kept elements as they are stored, up to the last one's end.
        qsizetype end = closing;
        while (end > starts[dropped] && isJsonSpace(stored[end - 1]))
            --end;
        bytes.append(stored.sliced(starts[dropped], end - starts[dropped]));
        if (!appended.isEmpty())
            bytes.append(',');
    }
    bytes.append(QByteArrayView(tail).sliced(1, tail.size() - 2));
    bytes.append(']');
    return bytes;
}

} // namespace korvel
