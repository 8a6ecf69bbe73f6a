/*
 * Turns loosely written preset descriptions into avatar presets that can be drawn, and supplies
 * the built-in ones. Colour texts are parsed to ARGB values and icon names are normalised, then
 * looked up in a fixed glyph table. Bad colours and unknown icons end in defaults, so a preset
 * always has at least two colours and a glyph. The built-in list uses the same icon lookup but
 * gives its colours directly.
 */
#include "models/avatar_preset.h"

#include "models/json_reader.h"
#include "utils/text_utils.h"

#include <array>
#include <optional>
#include <string_view>

namespace korvel {
namespace {

// This pair matches the gradient of the built-in default preset; keep the two in step when
// changing either.
constexpr QRgb defaultColorFrom = 0xFFFFE5F0;
constexpr QRgb defaultColorTo = 0xFFF6C7DB;
// The table below has no "sparkles" entry, so that name, which is also the default one, gets its
// glyph through the fallback in iconFromName.
constexpr char32_t sparklesGlyph = 0xE412;

// Names must be in the form normalizeIconName produces, lower case with "-" between words, because
// the lookup compares them exactly. Two names may share a glyph, as "circle-user" and
// "user-circle" do.
struct GlyphEntry {
    std::u16string_view name;
    char32_t glyph;
};

// Icon names and their code points in the shipped icon font.
constexpr std::array<GlyphEntry, 50> glyphTable{{
    {u"angry", 0xE2FC},
    {u"annoyed", 0xE2FD},
    {u"badge", 0xE474},
    {u"badge-check", 0xE241},
    {u"badge-percent", 0xE479},
    {u"bot", 0xE1BB},
    {u"cat", 0xE38C},
    {u"circle-user", 0xE461},
    {u"user-circle", 0xE461},
    {u"circle-user-round", 0xE462},
    {u"user-round-circle", 0xE462},
    {u"crown", 0xE1D6},
    {u"drama", 0xE521},
    {u"fingerprint", 0xE2CB},
    {u"flower", 0xE2D3},
    {u"flower-2", 0xE2D4},
    {u"frown", 0xE0DB},
    {u"gem", 0xE242},
    {u"hand-heart", 0xE5B9},
    {u"heart", 0xE0F2},
    {u"heart-handshake", 0xE2D7},
    {u"heart-plus", 0xE652},
    {u"heart-pulse", 0xE36E},
    {u"laugh", 0xE300},
    {u"stars", 0xE412},
    {u"star", 0xE176},
    {u"leaf", 0xE2DE},
    {u"moon-star", 0xE410},
    {u"moon", 0xE11E},
    {u"sun-medium", 0xE2B1},
    {u"sun", 0xE178},
    {u"party-popper", 0xE343},
    {u"rabbit", 0xE4F6},
    {u"shield", 0xE158},
    {u"shield-check", 0xE1FF},
    {u"shield-user", 0xE647},
    {u"smile", 0xE164},
    {u"smile-plus", 0xE301},
    {u"sparkle", 0xE47E},
    {u"user", 0xE19F},
    {u"user-round", 0xE468},
    {u"user-round-check", 0xE469},
    {u"user-round-plus", 0xE46C},
    {u"user-star", 0xE687},
    {u"users", 0xE1A4},
    {u"users-round", 0xE46E},
    {u"venetian-mask", 0xE2AA},
    {u"wand", 0xE246},
    {u"wand-sparkles", 0xE357},
    {u"zap", 0xE1B4},
}};

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// Accepts #RGB, #RRGGBB and #AARRGGBB, with or without "#" (every "#" is ignored).
std::optional<QRgb> tryColorFromHex(const QString& text)
{
    // The trim comes before the "#" is removed, and the length is judged only after both.
    QString hex = trimText(text);
    hex.remove(u'#');
    // The short form doubles each digit: "#f0a" becomes "ff00aa" and finally 0xFFFF00AA.
    if (hex.size() == 3) {
        QString doubled;
        for (QChar c : hex)
            doubled.append(c).append(c);
        hex = doubled;
    }
    if (hex.size() != 6 && hex.size() != 8)
        return std::nullopt;
    // Needed because toUInt returns 0 for text it cannot parse: without this check "zzzzzz" would
    // pass as opaque black instead of being refused.
    for (QChar c : hex) {
        if (!isHexDigit(c))
            return std::nullopt;
    }
    const uint value = hex.toUInt(nullptr, 16);
    // Six digits carry no alpha, so the top byte is set to opaque. Eight digits are taken as they
    // are with alpha first, so "80FF0000" is a half-transparent red.
    return hex.size() == 6 ? (0xFF000000u | value) : value;
}

bool isAsciiLower(QChar c) { return c.unicode() >= u'a' && c.unicode() <= u'z'; }
bool isAsciiUpper(QChar c) { return c.unicode() >= u'A' && c.unicode() <= u'Z'; }
bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// "MoonStar", "moon_star" and "Moon Star" all become "moon-star"; empty becomes "sparkles".
QString normalizeIconName(const QString& text)
{
    const QString trimmed = trimText(text);
    QString split;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        split.append(trimmed[i]);
        // A word starts where an upper-case letter follows a lower-case letter or a digit. Runs of
        // capitals stay together: "AIBot" becomes "aibot", not "ai-bot".
        if (i + 1 < trimmed.size() && (isAsciiLower(trimmed[i]) || isAsciiDigit(trimmed[i]))
            && isAsciiUpper(trimmed[i + 1]))
            split.append(u'-');
    }
    QString joined;
    // Tracks a run of underscores and spaces so that it yields a single "-": "moon _ star" becomes
    // "moon-star".
    bool inRun = false;
    for (QChar c : split) {
        if (c == u'_' || isTrimSpace(c.unicode())) {
            if (!inRun)
                joined.append(u'-');
            inRun = true;
        } else {
            joined.append(c);
            inRun = false;
        }
    }
    // Lower-casing has to come last, since the word split above depends on the capitals.
    const QString lower = joined.toLower();
    return lower.isEmpty() ? QStringLiteral("sparkles") : lower;
}

char32_t iconFromName(const QString& name)
{
    const QString normalized = normalizeIconName(name);
    // The view borrows the buffer of normalized, which therefore has to stay alive and unchanged
    // until the loop ends.
    const std::u16string_view key(reinterpret_cast<const char16_t*>(normalized.utf16()),
                                  static_cast<size_t>(normalized.size()));
    for (const GlyphEntry& entry : glyphTable) {
        if (entry.name == key)
            return entry.glyph;
    }
    return sparklesGlyph;
}

// A string trimmed, or the fallback when it is missing or blank; another type fails.
QString textOrFallback(const JsonReader& r, const char* key, const QString& fallback)
{
    const QString value = r.trimmedText(key);
    return value.isEmpty() ? fallback : value;
}

// The text form of a colour item: a string as it is, anything else as its JSON text.
QString colorText(const Json& item)
{
    // Lets a number serve as a colour: 123456 becomes the text "123456" and parses as 0xFF123456.
    // A null item becomes "null", which has four characters and is refused.
    return item.is_string() ? fromStd(item.get_ref<const std::string&>()) : dumpJson(item);
}

} // namespace

AvatarPresetOption AvatarPresetOption::fromJson(const Json& json)
{
    const JsonReader r(json, "AvatarPresetOption");

    QList<QRgb> colors;
    const Json& rawColors = r.value("colors");
    if (rawColors.is_null()) {
        colors = {defaultColorFrom, defaultColorTo};
    } else {
        if (!rawColors.is_array())
            r.fail("colors", "expected an array");
        for (const Json& item : rawColors) {
            // An unreadable colour is skipped rather than failing the preset: "#FFF", "oops",
            // "#000" leaves two colours. The count is therefore checked after this loop.
            if (const auto color = tryColorFromHex(colorText(item)))
                colors.append(*color);
        }
    }

    // The normalised name is kept even when the table lacks it, so "Rocket" gives iconName
    // "rocket" with the sparkles glyph.
    const QString iconName = normalizeIconName(r.text("icon"));
    const QString key = textOrFallback(r, "key", defaultAvatarPresetKey.toString());
    const QString label = textOrFallback(r, "label", QStringLiteral("默认头像"));

    // A single valid colour makes no gradient: use the default pair instead.
    if (colors.size() < 2)
        colors = {defaultColorFrom, defaultColorTo};

    return {
        .key = key,
        .label = label,
        .colors = colors,
        .icon = iconFromName(iconName),
        .iconName = iconName,
    };
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Initialisation of the local static is thread-safe.
const QList<AvatarPresetOption>& defaultAvatarPresets()
{
    static const QList<AvatarPresetOption> presets = [] {
        const auto preset = [](QStringView key, const char* label, QRgb from, QRgb to, const char* icon) {
            // The icon name is stored as given, without normalising, so the entries below must
            // already use the normalised form.
            const QString iconName = QString::fromLatin1(icon);
            return AvatarPresetOption{
                .key = key.toString(),
                .label = QString::fromUtf8(label),
                .colors = {from, to},
                .icon = iconFromName(iconName),
                .iconName = iconName,
            };
        };
        return QList<AvatarPresetOption>{
            preset(defaultAvatarPresetKey, "柔粉", 0xFFFFE5F0, 0xFFF6C7DB, "sparkles"),
            preset(u"rose-gold", "玫瑰金", 0xFFFFEBDD, 0xFFF2C9B4, "crown"),
            preset(u"pearl-blue", "珠光蓝", 0xFFEAF3FF, 0xFFC9DDF8, "stars"),
            preset(u"mint-cream", "薄荷奶霜", 0xFFE7FBF6, 0xFFC8EDE3, "leaf"),
            preset(u"violet-haze", "雾紫", 0xFFF2EDFF, 0xFFD7CEF7, "moon-star"),
            preset(u"sunset", "落日", 0xFFFFF0E5, 0xFFF5CEBD, "sun-medium"),
        };
    }();
    return presets;
}

} // namespace korvel
