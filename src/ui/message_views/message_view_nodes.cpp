#include "message_views/message_view_nodes.h"

#include "message_views/emoji_clusters.h"
#include "message_views/inline_object_handler.h"
#include "theme/app_font.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/external_link.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QTextBlock>
#include <QtMath>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextObjectInterface>
#include <QPalette>
#include <QStyle>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <typeinfo>

namespace korvel::msgview {

namespace {


InlineObjectHandler& inlineObjectHandler()
{
    static InlineObjectHandler handler;
    return handler;
}

qreal proportionalLineHeight(const QFont& font, double size, double lineHeight)
{
    const qreal natural = QFontMetricsF(font).lineSpacing();
    if (natural <= 0)
        return 100;
    return std::clamp(lineHeight * size / natural * 100.0, 50.0, 400.0);
}

// A length in the text engine's fixed-point steps (1/64 px), cut as it cuts.
qreal fixedStep(qreal v)
{
    return std::trunc(v * 64) / 64;
}

// A run without a break opportunity longer than this may break inside. The line breaker
// reads each line on to the next break opportunity, so a run that fills many lines would
// be read again for every one of them; shorter runs wrap as words do.
constexpr qsizetype longRunLength = 160;
// Characters between the break opportunities added to a long run: lines end at most this
// many characters short of the column, and the fonts lay out far fewer pieces than with
// a break after every character.
constexpr int longRunBreakStride = 4;
constexpr char16_t addedBreak = 0x200B; // zero-width space
// A paragraph longer than this is laid out as blocks of at most about this many characters:
// the text engine of one block then works on memory of a bounded size instead of arrays for
// the whole paragraph, which grow slower per character the longer they are. A block stays
// shorter than the 4,096 characters after which the text engine starts a new run of
// shaping (with the added breaks, which are at most a quarter of a run's characters): such
// a run start, inside a word or between a letter and its marks, moves glyphs, and a
// streaming paragraph, whose blocks are shorter, has none there.
constexpr qsizetype longParagraphPiece = 3072;
// A block is cut at the first line end of the text after this many characters, where the
// line ends either way and the cut cannot be seen. Only a block that reaches
// longParagraphPiece characters without such a line end (a line longer than the rest, or
// lines whose line ends add to their height) is cut at the next break opportunity, which
// ends its line early.
constexpr qsizetype shortestParagraphPiece = 2048;

// A place the added breaks of a text can be found again from (a grown text that keeps
// the text before it): a run start, or an added break inside a long run.
using BreakRestart = std::pair<qsizetype, bool>; // (position, inside a long run)
// Characters at least between the restart places noted.
constexpr qsizetype breakRestartSpacing = 256;

// Whether the character at `at` has a script of its own (not one it takes from the text
// before it, as digits, punctuation and marks do).
bool ownScript(QStringView text, qsizetype at)
{
    char32_t c = text.at(at).unicode();
    if (QChar::isHighSurrogate(c) && at + 1 < text.size())
        c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
    const QChar::Script script = QChar::script(c);
    return script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Unknown;
}

// Whether the line breaker reads text of the script with rules of its own (a dictionary or
// syllables over the whole run of the script) instead of from the characters' classes:
// such a run's breaks depend on where the run starts.
bool tailoredLineBreaks(QChar::Script script)
{
    switch (script) {
    case QChar::Script_Thai: case QChar::Script_Lao: case QChar::Script_Khmer: case QChar::Script_Myanmar:
    case QChar::Script_Tibetan: case QChar::Script_Devanagari: case QChar::Script_Bengali:
    case QChar::Script_Gurmukhi: case QChar::Script_Gujarati: case QChar::Script_Oriya: case QChar::Script_Tamil:
    case QChar::Script_Telugu: case QChar::Script_Kannada: case QChar::Script_Malayalam: case QChar::Script_Sinhala:
    case QChar::Script_Unknown:
        return true;
    default:
        return false;
    }
}

// Whether the characters on either side of `at` are of a script whose line breaks the
// breaker reads from the whole run of the script: started inside such a run, it finds
// other breaks (and other character boundaries) than reading the run from its start.
bool tailoredAround(QStringView text, qsizetype at)
{
    const auto scriptAt = [&text](qsizetype i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isLowSurrogate(c) && i > 0 && text.at(i - 1).isHighSurrogate())
            c = QChar::surrogateToUcs4(text.at(i - 1), text.at(i));
        else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
        return QChar::script(c);
    };
    const auto tailored = [](QChar::Script script) {
        return script != QChar::Script_Unknown && tailoredLineBreaks(script);
    };
    return (at > 0 && tailored(scriptAt(at - 1))) || (at < text.size() && tailored(scriptAt(at)));
}

// Whether the line breaker, started afresh at `at` (a break opportunity), finds the breaks
// after it that it finds reading the text from before it. It leaves the character at a
// break opportunity in a state of that character alone when it is a letter or a pictograph
// (not a space, mark, joiner, digit, punctuation or regional indicator, whose handling
// looks back), so the text before can matter only through the script run it starts or
// continues: a letter of its own script starts one (after a space only a script without
// tailored breaks, whose run start matters not), and a pictograph, of no script, must
// continue a run of such a script (`runScript`, the script of the last letter before it).
bool restartsLines(QStringView text, qsizetype at, QChar::Script runScript)
{
    char32_t c = text.at(at).unicode();
    if (QChar::isHighSurrogate(c) && at + 1 < text.size() && text.at(at + 1).isLowSurrogate())
        c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
    const QChar before = text.at(at - 1);
    const QChar::Script script = QChar::script(c);
    if (script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Unknown)
        return !before.isSpace() || before == QChar::LineSeparator || !tailoredLineBreaks(script);
    const bool regionalIndicator = c >= 0x1F1E6 && c <= 0x1F1FF;
    return c >= 0x1F000 && !regionalIndicator && QChar::category(c) == QChar::Symbol_Other
        && !tailoredLineBreaks(runScript);
}

// The end (in the text) and the format of each span of a text, in order.
using SpanEnds = std::vector<std::pair<qsizetype, QTextCharFormat>>;

// Whether text of the format draws something behind or over a space (a background, a line
// under, over or through it): a space a line wraps at is not drawn, one that ends a block
// is (a cut a fresh build makes too draws it in both).
bool drawsOverSpaces(const QTextCharFormat& format)
{
    return format.background().style() != Qt::NoBrush || format.underlineStyle() != QTextCharFormat::NoUnderline
        || format.fontOverline() || format.fontStrikeOut();
}

// Whether a line end of `lineEndFormat` after `c`, a character of `charFormat`, adds
// nothing to its line's height, and draws nothing (defined with the glyph boxes below).
// `owner` is the character `c` takes its script from (itself when it has one of its own).
bool lineEndAddsNothing(QChar c, QChar owner, const QTextCharFormat& charFormat, const QTextCharFormat& lineEndFormat);

// The character whose script the character at `at` takes (it, when it has a script of its
// own; else the nearest one before it on its line with one), or nothing when none is near.
std::optional<QChar> scriptOwner(QStringView text, qsizetype at)
{
    for (qsizetype i = at; i >= 0 && at - i < 32; --i) {
        const QChar c = text.at(i);
        if (c == QChar::LineSeparator || c.isSurrogate())
            return std::nullopt;
        if (c.script() > QChar::Script_Common)
            return c;
    }
    return std::nullopt;
}

// What the bidirectional algorithm reads before a place in a block (see bidiCutFits): the
// last character of a strong direction or a number (`last`), whether characters that draw
// something stand between it and the place (`marksAfter`), and the last one of a strong
// direction (`strong`: a number reads as that). A block start reads as left to right, the
// direction of every paragraph here; explicit direction controls are not followed.
struct BidiBefore {
    enum Kind { none, leftToRight, rightToLeft, europeanNumber, arabicNumber, control };
    Kind last = none;
    Kind strong = none;
    bool marksAfter = false;
    // Whether the text before reads as right to left where the place is (or cannot be told).
    bool readsRightToLeft() const
    {
        switch (last) {
        case rightToLeft: case arabicNumber: case control:
            return true;
        case europeanNumber:
            return strong == rightToLeft || strong == control;
        default:
            return false;
        }
    }
};

// What the bidirectional algorithm reads before `at` in the block that starts at
// `blockStart`. `known` holds the answer for an earlier place of the same block (taken
// where the scan back reaches it), so places in ascending order cost one pass.
BidiBefore bidiBefore(QStringView text, qsizetype blockStart, qsizetype at, const std::pair<qsizetype, BidiBefore>& known)
{
    BidiBefore out;
    for (qsizetype i = at; i > blockStart;) {
        if (i == known.first) {
            if (out.last == BidiBefore::none) {
                out.last = known.second.last;
                out.marksAfter = out.marksAfter || known.second.marksAfter;
            }
            out.strong = known.second.strong;
            return out;
        }
        --i;
        char32_t c = text.at(i).unicode();
        if (QChar::isLowSurrogate(c) && i > blockStart && text.at(i - 1).isHighSurrogate())
            c = QChar::surrogateToUcs4(text.at(--i), QChar(char16_t(c)));
        BidiBefore::Kind kind = BidiBefore::none;
        switch (QChar::direction(c)) {
        case QChar::DirL:
            kind = BidiBefore::leftToRight;
            break;
        case QChar::DirR:
        case QChar::DirAL:
            kind = BidiBefore::rightToLeft;
            break;
        case QChar::DirEN:
            kind = BidiBefore::europeanNumber;
            break;
        case QChar::DirAN:
            kind = BidiBefore::arabicNumber;
            break;
        case QChar::DirLRE: case QChar::DirRLE: case QChar::DirLRO: case QChar::DirRLO: case QChar::DirPDF:
        case QChar::DirLRI: case QChar::DirRLI: case QChar::DirFSI: case QChar::DirPDI:
            kind = BidiBefore::control;
            break;
        case QChar::DirBN:
            break;
        default:
            if (out.last == BidiBefore::none && c != QChar::LineSeparator)
                out.marksAfter = true;
            break;
        }
        if (kind == BidiBefore::none)
            continue;
        if (out.last == BidiBefore::none)
            out.last = kind;
        if (kind != BidiBefore::europeanNumber && kind != BidiBefore::arabicNumber) {
            out.strong = kind;
            return out;
        }
    }
    return out;
}

// Whether cutting a block at `at` leaves every character in the direction the block
// resolves it to whole. The bidirectional algorithm gives the marks and spaces between two
// right-to-left runs their direction, and a number after right-to-left text its reading;
// a block end reads as left to right instead. So the text before the cut must end left to
// right, or the cut must start with a left-to-right letter (the marks before it then read
// as left to right either way), or with a right-to-left one right after the right-to-left
// text (no marks between them).
bool bidiCutFits(QStringView text, qsizetype blockStart, qsizetype at, std::pair<qsizetype, BidiBefore>& known)
{
    const BidiBefore before = bidiBefore(text, blockStart, at, known);
    known = {at, before};
    if (!before.readsRightToLeft())
        return true;
    if (before.last == BidiBefore::control || before.strong == BidiBefore::control || at >= text.size())
        return false;
    char32_t c = text.at(at).unicode();
    if (QChar::isHighSurrogate(c)) {
        if (at + 1 >= text.size())
            return false;
        c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
    }
    const QChar::Direction direction = QChar::direction(c);
    return direction == QChar::DirL || ((direction == QChar::DirR || direction == QChar::DirAL) && !before.marksAfter);
}

// Whether a paragraph may be cut into blocks at `at`, a break opportunity. A cut right after
// a line end takes the line end's place (kept, the block before would end in an empty
// line); that needs a line before with more than its line end, in the line end's format
// (the line's height is then that of its other characters), or one whose height the line
// end does not add to.
bool paragraphCutFits(const QString& text, qsizetype at, const SpanEnds* spans)
{
    if (text.at(at - 1) != QChar::LineSeparator)
        return true;
    if (at < 2 || text.at(at - 2) == QChar::LineSeparator || text.at(at - 2) == QChar::ParagraphSeparator)
        return false;
    if (!spans)
        return true;
    const auto spanOf = [&](qsizetype i) {
        return std::upper_bound(spans->begin(), spans->end(), i,
                                [](qsizetype v, const auto& span) { return v < span.first; });
    };
    const auto before = spanOf(at - 2);
    const auto lineEnd = spanOf(at - 1);
    if (before == lineEnd || (lineEnd != spans->end() && before->second == lineEnd->second))
        return true;
    const std::optional<QChar> owner = scriptOwner(text, at - 2);
    return lineEnd != spans->end() && owner && lineEndAddsNothing(text.at(at - 2), *owner, before->second, lineEnd->second);
}

// Appends the break opportunities of `text` from `from` on (see longRunBreaks): `from` is
// a run start, or an added break inside a long run when `inLongRun`. Notes in `restarts`
// the places a later call may start from: run starts that depend on nothing before them
// (a character of its own script after one that is no space, or after a line end, after
// which lines break afresh) and added breaks. With
// `pieces`, appends the cuts after `from` too (those up to `from` are in it already): a
// cut depends only on the cut before it, on the break opportunities up to it and on the
// characters just before it (paragraphCutFits, with the formats of `spans` when given).
void appendLongRunBreaks(const QString& text, qsizetype from, bool inLongRun, std::vector<qsizetype>& out,
                         std::vector<BreakRestart>* restarts, std::vector<qsizetype>* pieces = nullptr,
                         const SpanEnds* spans = nullptr)
{
    const QStringView rest = QStringView(text).mid(from);
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, rest.data(), rest.size());
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, rest.data(), rest.size());
    qsizetype noted = restarts && !restarts->empty() ? restarts->back().first - from : -breakRestartSpacing;
    qsizetype pieceStart = pieces && !pieces->empty() ? pieces->back() : 0;
    std::pair<qsizetype, BidiBefore> bidiKnown{-1, {}};
    // A break opportunity at `at` (in `rest`): the cut when far enough from the last one, a
    // line end sooner than any other (where the cut leaves the directions of the text as
    // they are).
    const auto opportunity = [&](qsizetype at) {
        const qsizetype length = from + at - pieceStart;
        const bool lineEnd = rest.at(at - 1) == QChar::LineSeparator;
        if (!pieces || length < (lineEnd ? shortestParagraphPiece : longParagraphPiece) || from + at >= text.size()
            || !paragraphCutFits(text, from + at, spans))
            return;
        if (length < longParagraphPiece && !bidiCutFits(text, pieceStart, from + at, bidiKnown))
            return;
        pieces->push_back(from + at);
        pieceStart = from + at;
        bidiKnown = {-1, {}};
    };
    // The script of the last letter read (see restartsLines), read on to `scriptRead`: a
    // text starts in none; a restart inside a long run does not know it until a letter.
    QChar::Script runScript = inLongRun ? QChar::Script_Unknown : QChar::Script_Common;
    qsizetype scriptRead = 0;
    qsizetype start = 0;
    qsizetype boundary = lines.toNextBoundary();
    // The place after a line end is a break opportunity the finder does not give (it notes
    // such breaks as mandatory only): taken in order with those it gives.
    qsizetype lineEnd = rest.indexOf(QChar::LineSeparator);
    while (boundary > 0) {
        qsizetype end = boundary;
        if (lineEnd >= 0 && lineEnd + 1 < boundary)
            end = lineEnd + 1;
        else
            boundary = lines.toNextBoundary();
        if (lineEnd >= 0 && lineEnd < end)
            lineEnd = rest.indexOf(QChar::LineSeparator, end);
        if (end - start > longRunLength || (start == 0 && inLongRun)) {
            graphemes.setPosition(start);
            int count = 0;
            for (qsizetype at = graphemes.toNextBoundary(); at > 0 && at < end; at = graphemes.toNextBoundary()) {
                if (++count % longRunBreakStride != 0)
                    continue;
                out.push_back(from + at);
                opportunity(at);
                if (restarts && at - noted >= breakRestartSpacing && !tailoredAround(rest, at)) {
                    restarts->push_back({from + at, true});
                    noted = at;
                }
            }
        }
        opportunity(end);
        start = end;
        if (restarts && start < rest.size() && start - noted >= breakRestartSpacing) {
            for (; scriptRead < start; ++scriptRead) {
                char32_t c = rest.at(scriptRead).unicode();
                if (QChar::isHighSurrogate(c) && scriptRead + 1 < rest.size() && rest.at(scriptRead + 1).isLowSurrogate()) {
                    c = QChar::surrogateToUcs4(rest.at(scriptRead), rest.at(scriptRead + 1));
                    ++scriptRead;
                }
                const QChar::Script script = QChar::script(c);
                if (script != QChar::Script_Common && script != QChar::Script_Inherited && script != QChar::Script_Unknown)
                    runScript = script;
            }
            if (restartsLines(rest, start, runScript)) {
                restarts->push_back({from + start, false});
                noted = start;
            }
        }
    }
}

// Where break opportunities go in `text` (before the given indices, ascending): after
// every longRunBreakStride-th character (grapheme) of each run longer than longRunLength.
// With `pieces`, also where a paragraph longer than longParagraphPiece is cut into blocks
// of its document (see shortestParagraphPiece).
std::vector<qsizetype> longRunBreaks(const QString& text, std::vector<qsizetype>* pieces = nullptr,
                                     const SpanEnds* spans = nullptr)
{
    std::vector<qsizetype> out;
    if (text.size() > longRunLength)
        appendLongRunBreaks(text, 0, false, out, nullptr, pieces, spans);
    return out;
}

// The text with a zero-width space before each of `breaks`.
QString withBreaks(const QString& text, const std::vector<qsizetype>& breaks, qsizetype offset = 0)
{
    if (breaks.empty())
        return text;
    QString out;
    out.reserve(text.size() + qsizetype(breaks.size()));
    qsizetype from = 0;
    for (qsizetype at : breaks) {
        out += QStringView(text).mid(from, at - offset - from);
        out += QChar(addedBreak);
        from = at - offset;
    }
    out += QStringView(text).mid(from);
    return out;
}

// A serial for the spans a text took (never the same twice in the process).
quint64 nextShownSerial()
{
    static std::atomic<quint64> last{0};
    return ++last;
}

// How many leading code units two texts share: compared a block at a time, then by unit.
qsizetype commonPrefixLength(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    constexpr qsizetype block = 256;
    qsizetype at = 0;
    while (at + block <= n && std::memcmp(a.data() + at, b.data() + at, block * sizeof(QChar)) == 0)
        at += block;
    while (at < n && a[at] == b[at])
        ++at;
    return at;
}

// The text as a document gives it back (no added breaks, plain spaces and line ends).
QString documentPlainText(QString text)
{
    for (QChar& c : text) {
        if (c == QChar::Nbsp)
            c = u' ';
        else if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    return text;
}

// Sets the width a document lays its lines out in. A document without a page height is
// laid out on pages 8,388,607 px tall (the text layout's largest page), and a text taller
// than that (half a megabyte of short lines) is paged with a cost that grows far faster
// than the text; a page this tall, below the 33,554,431 px the layout can hold, keeps any
// message's text on one page. The document still measures only as tall as its text.
constexpr qreal documentPageHeight = 32'000'000;

void setDocumentWidth(QTextDocument& doc, qreal width)
{
    doc.setPageSize(QSizeF(width, documentPageHeight));
}

// Whether a document would start a new block at `c`.
bool isBlockEnd(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator;
}

// The spans with each character a document would start a new block at turned into a line
// separator: inside one text they end a line alike, and a paragraph of many short lines
// stays a few blocks (each of bounded length) instead of one block, with its own layout,
// per line. The spans are copied only where they hold such a character.
InlineSpans withLineSeparators(const InlineSpans& spans)
{
    InlineSpans out = spans;
    for (qsizetype i = 0; i < spans.size(); ++i) {
        const QString& text = spans.at(i).text;
        if (std::none_of(text.cbegin(), text.cend(), isBlockEnd))
            continue;
        QString& mine = out[i].text;
        std::replace_if(mine.begin(), mine.end(), isBlockEnd, QChar(QChar::LineSeparator));
    }
    return out;
}

} // namespace

QPainterPath roundedPath(const QRectF& r, const Radii& radii)
{
    QPainterPath path;
    const qreal limit = std::min(r.width(), r.height()) / 2;
    const qreal tl = std::clamp(radii.tl, 0.0, limit);
    const qreal tr = std::clamp(radii.tr, 0.0, limit);
    const qreal br = std::clamp(radii.br, 0.0, limit);
    const qreal bl = std::clamp(radii.bl, 0.0, limit);
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    if (tr > 0)
        path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r.right(), r.bottom() - br);
    if (br > 0)
        path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(r.left() + bl, r.bottom());
    if (bl > 0)
        path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(r.left(), r.top() + tl);
    if (tl > 0)
        path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

// The part of a rounded rectangle within `width` of its left side: a box's bar. (One shape
// rather than a rectangle clipped by the box's outline, so the bar's edges are smoothed
// once, and alike whether or not the outline's corners are cut off.)
QPainterPath leftBarPath(const QRectF& r, const Radii& radii, qreal width)
{
    const qreal w = std::min(width, r.width());
    const qreal limit = std::min(r.width(), r.height()) / 2;
    const qreal tl = std::clamp(radii.tl, 0.0, limit);
    const qreal bl = std::clamp(radii.bl, 0.0, limit);
    QPainterPath path;
    if (tl == 0 && bl == 0) {
        path.addRect(QRectF(r.left(), r.top(), w, r.height()));
        return path;
    }
    // Where the vertical line at the bar's right side meets a corner's circle of radius
    // `c` (degrees from the circle's right, 90 at its top); 90 when the bar is wider.
    const auto meets = [w](qreal c) { return qRadiansToDegrees(std::acos(std::clamp((w - c) / c, -1.0, 0.0))); };
    if (tl > 0) {
        const qreal a = meets(tl);
        if (w > tl) {
            path.moveTo(r.left() + w, r.top());
            path.lineTo(r.left() + tl, r.top());
        } else {
            path.arcMoveTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), a);
        }
        path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), a, 180 - a);
    } else {
        path.moveTo(r.left() + w, r.top());
        path.lineTo(r.left(), r.top());
    }
    if (bl > 0) {
        const qreal a = meets(bl);
        path.lineTo(r.left(), r.bottom() - bl);
        path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 180, 180 - a);
        if (w > bl)
            path.lineTo(r.left() + w, r.bottom());
    } else {
        path.lineTo(r.left(), r.bottom());
        path.lineTo(r.left() + w, r.bottom());
    }
    path.closeSubpath();
    return path;
}

// ----- ViewNode -----

ViewNode::~ViewNode() = default;

QSizeF ViewNode::layout(qreal maxWidth)
{
    maxWidth = std::max<qreal>(0, maxWidth);
    if (layoutWidth_ >= 0 && maxWidth == layoutWidth_)
        return size_;
    size_ = doLayout(maxWidth);
    layoutWidth_ = maxWidth;
    if (env_ && env_->blockLayoutCounter && parent_ && !parent_->parent_)
        ++*env_->blockLayoutCounter;
    return size_;
}

void ViewNode::invalidateLayout()
{
    invalidateThrough(nullptr);
}

void ViewNode::invalidateForChildren()
{
    layoutWidth_ = -1;
    if (parent_)
        parent_->invalidateThrough(this);
    else if (env_)
        ++env_->layoutEpoch;
}

void ViewNode::invalidateThrough(const ViewNode* through)
{
    for (ViewNode* n = this; n; through = n, n = n->parent_) {
        n->layoutWidth_ = -1;
        n->layoutInvalidated(through);
        if (!n->parent_ && n->env_)
            ++n->env_->layoutEpoch;
    }
}

void ViewNode::paint(QPainter& painter) const
{
    paintChildren(painter);
}

void ViewNode::paintChildren(QPainter& painter) const
{
    // Children the clip does not reach are skipped; the margin covers what a node draws
    // outside its own rectangle (shadows).
    const bool clipped = painter.hasClipping();
    const QRectF clip = clipped ? painter.clipBoundingRect().adjusted(-paintOverhang, -paintOverhang,
                                                                      paintOverhang, paintOverhang)
                                : QRectF();
    for (const auto& child : children_) {
        if (clipped && !clip.intersects(QRectF(child->pos(), child->size())))
            continue;
        painter.save();
        painter.translate(child->pos());
        child->paint(painter);
        painter.restore();
    }
}

Hit ViewNode::hitTest(QPointF point)
{
    return hitChildren(point);
}

Hit ViewNode::hitChildren(QPointF point)
{
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ViewNode* child = it->get();
        const QPointF local = point - child->pos();
        if (QRectF(QPointF(), child->size()).contains(local)) {
            Hit hit = child->hitTest(local);
            if (hit.action != HitAction::none)
                return hit;
        }
    }
    return {};
}

bool ViewNode::wheel(QPointF point, qreal dx)
{
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ViewNode* child = it->get();
        const QPointF local = point - child->pos();
        if (QRectF(QPointF(), child->size()).contains(local) && child->wheel(local, dx))
            return true;
    }
    return false;
}

QRectF ViewNode::rectIn(const ViewNode* ancestor) const
{
    QPointF at;
    for (const ViewNode* n = this; n && n != ancestor; n = n->parent_) {
        at += n->pos_;
        if (auto* scroll = dynamic_cast<const HScrollNode*>(n->parent_))
            at.rx() -= scroll->offset();
    }
    return {at, size_};
}

ViewNode* ViewNode::add(std::unique_ptr<ViewNode> child)
{
    child->parent_ = this;
    child->env_ = env_;
    children_.push_back(std::move(child));
    ViewNode* added = children_.back().get();
    childrenChanged(children_.size() - 1);
    if (layoutWidth_ >= 0)
        invalidateForChildren();
    return added;
}

std::vector<std::unique_ptr<ViewNode>> ViewNode::takeChildrenFrom(size_t index)
{
    std::vector<std::unique_ptr<ViewNode>> taken;
    for (size_t i = index; i < children_.size(); ++i) {
        children_[i]->parent_ = nullptr;
        taken.push_back(std::move(children_[i]));
    }
    children_.resize(std::min(index, children_.size()));
    childrenChanged(children_.size());
    invalidateForChildren();
    return taken;
}

std::vector<ViewNode*> ViewNode::findAll(const QString& kind)
{
    std::vector<ViewNode*> out;
    std::vector<ViewNode*> stack{this};
    while (!stack.empty()) {
        ViewNode* n = stack.back();
        stack.pop_back();
        if (n->kind_ == kind)
            out.push_back(n);
        for (auto it = n->children_.rbegin(); it != n->children_.rend(); ++it)
            stack.push_back(it->get());
    }
    return out;
}

ViewNode* ViewNode::find(const QString& kind)
{
    const auto all = findAll(kind);
    return all.empty() ? nullptr : all.front();
}

// ----- RichStyle -----

namespace {

// The interface font at a size and weight, made once per pair: every span of every message
// asks for one, and making it anew (families, fallbacks) is a large share of a build.
QFont interfaceFont(double size, int weight)
{
    struct Entry {
        double size;
        int weight;
        QFont font;
    };
    static QString family;
    static std::vector<Entry> made;
    if (const QString current = AppFont::uiFamily(); current != family) {
        family = current;
        made.clear();
    }
    for (const Entry& e : made)
        if (e.size == size && e.weight == weight)
            return e.font;
    TextStyle base;
    base.size = size;
    base.weight = weight;
    if (made.size() >= 64)
        made.erase(made.begin());
    made.push_back({size, weight, base.font()});
    return made.back().font;
}

} // namespace

QFont RichStyle::font() const
{
    QFont f = interfaceFont(size, weight);
    if (monospace) {
        f.setFamilies({QStringLiteral("monospace")});
        f.setStyleHint(QFont::Monospace);
    } else if (!family.isEmpty()) {
        f.setFamilies({family});
    }
    // Left as made when it already is: the copy then shares the made font's data instead
    // of holding its own (every text of a message keeps its font).
    if (f.italic() != italic)
        f.setItalic(italic);
    return f;
}

QTextCharFormat RichStyle::charFormat() const
{
    QTextCharFormat format;
    format.setFont(font(), QTextCharFormat::FontPropertiesAll);
    if (color.isValid())
        format.setForeground(color);
    if (background)
        format.setBackground(*background);
    format.setFontUnderline(underline);
    format.setFontStrikeOut(strike);
    if (decorationColor)
        format.setUnderlineColor(*decorationColor);
    return format;
}

// ----- RichTextNode -----

struct RichTextNode::Short {
    QString text; // with the added break opportunities
    // The formats of the text's ranges; a text in one format (most short texts) keeps only
    // that format, not a list of one range.
    QList<QTextLayout::FormatRange> formats;
    QTextCharFormat whole;
    bool inOneFormat = false;
    QList<QTextLayout::FormatRange> ranges() const
    {
        return inOneFormat ? QList<QTextLayout::FormatRange>{{0, int(text.size()), whole}} : formats;
    }
    QFont font;
    QTextOption option;
    qreal lineHeight = 100; // percent of each line's own height
    qreal width = 1;        // the text width of the last layout
    std::unique_ptr<QTextLayout> lines; // laid out at `width` while held
    HeldLines held;
};

void HeldLines::hold(const ViewNode* node, const RenderEnv* env)
{
    if (!env || !env->shortTextLayouts)
        return;
    const std::shared_ptr<ShortTextLayouts>& list = env->shortTextLayouts;
    if (in == list) {
        list->held.splice(list->held.end(), list->held, place);
        return;
    }
    leave();
    in = list;
    place = list->held.insert(list->held.end(), node);
    while (list->held.size() > ShortTextLayouts::capacity)
        list->held.front()->releaseLineLayout();
}

void HeldLines::leave()
{
    if (!in)
        return;
    in->held.erase(place);
    in.reset();
}

RichTextNode::RichTextNode(RenderEnv* env, const InlineSpans& given, const RichStyle& style,
                           Qt::Alignment align, const ObjectFactory& makeObject, QString kind)
    : ViewNode(std::move(kind))
{
    env_ = env;
    qsizetype length = 0;
    bool objects = false;
    for (const InlineSpan& span : given) {
        length += span.text.size();
        objects = objects || (span.object && makeObject);
    }
    if (!objects && length <= shortTextLength) {
        buildShort(given, style, align);
        return;
    }
    const InlineSpans spans = withLineSeparators(given);
    long_ = std::make_unique<Long>();
    doc_ = std::make_unique<QTextDocument>();
    doc_->setUndoRedoEnabled(false);
    doc_->setDocumentMargin(0);
    const QFont font = style.font();
    doc_->setDefaultFont(font);
    QTextOption option(align);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc_->setDefaultTextOption(option);
    // The document's layout is created at the first layout, once the text is in and the
    // width is known: a layout that exists while the spans go in would lay the text out
    // again after every insertion.

    // The spans go in as one edit: the document handles the block once at its end
    // instead of after every span (which made a line of many spans quadratic).
    QString all;
    SpanEnds spanEnds;
    spanEnds.reserve(size_t(spans.size()));
    for (const InlineSpan& span : spans) {
        all += span.object && makeObject ? QString(QChar::ObjectReplacementCharacter) : span.text;
        spanEnds.emplace_back(all.size(), span.format);
    }
    std::vector<qsizetype> pieces;
    std::vector<BreakRestart> restarts;
    std::vector<qsizetype> breaks;
    if (all.size() > longRunLength) {
        countBreakScan(all.size());
        appendLongRunBreaks(all, 0, false, breaks, &restarts, &pieces, &spanEnds);
    }
    // Colour emoji clusters go in as objects shaped once per distinct cluster.
    const std::vector<EmojiCluster> emoji = standInEmojiClusters(all);
    auto nextEmoji = emoji.cbegin();
    QTextCursor cursor(doc_.get());
    cursor.beginEditBlock();
    QTextBlockFormat block;
    block.setAlignment(align);
    block.setLineHeight(proportionalLineHeight(font, style.size, style.lineHeightOr(1.0)),
                        QTextBlockFormat::ProportionalHeight);
    const QTextCharFormat blockChars = style.charFormat();
    cursor.setBlockFormat(block);
    cursor.setBlockCharFormat(blockChars);
    qsizetype offset = 0;
    auto nextBreak = breaks.begin();
    auto nextPiece = pieces.begin();
    // The next block of the paragraph starts at `at`; a break opportunity there is the cut,
    // and a line end before it is the cut's place.
    const auto cut = [&](qsizetype at) {
        if (all.at(at - 1) == QChar::LineSeparator)
            cursor.deletePreviousChar();
        cursor.insertBlock(block, blockChars);
        ++nextPiece;
        while (nextBreak != breaks.end() && *nextBreak <= at)
            ++nextBreak;
    };
    for (const InlineSpan& span : spans) {
        if (nextPiece != pieces.end() && *nextPiece == offset)
            cut(offset);
        if (span.object && makeObject) {
            ViewNode* node = add(makeObject(span));
            QTextCharFormat format = span.format;
            format.setObjectType(inlineObjectType);
            format.setProperty(inlineObjectProperty, QVariant::fromValue(reinterpret_cast<quintptr>(node)));
            format.setVerticalAlignment(QTextCharFormat::AlignMiddle);
            cursor.insertText(QString(QChar::ObjectReplacementCharacter), format);
            offset += 1;
            continue;
        }
        // The span in pieces between the cuts inside it, each with the added break
        // opportunities that fall inside it.
        const qsizetype end = offset + span.text.size();
        for (qsizetype from = offset;;) {
            const qsizetype to = nextPiece != pieces.end() && *nextPiece < end ? *nextPiece : end;
            while (nextBreak != breaks.end() && *nextBreak < from)
                ++nextBreak;
            auto last = nextBreak;
            while (last != breaks.end() && *last < to)
                ++last;
            insertWithEmojiObjects(cursor, QStringView(span.text).sliced(from - offset, to - from), from, span.format,
                                   std::vector<qsizetype>(nextBreak, last), emoji, nextEmoji);
            nextBreak = last;
            if (to == end)
                break;
            cut(to);
            from = to;
        }
        offset = end;
    }
    cursor.endEditBlock();
    countBuilt(all.size() + qsizetype(breaks.size()));
    // The text as the document would give it without the added breaks, cuts and the
    // characters emoji objects stand in place of.
    if (!breaks.empty() || !pieces.empty() || !emoji.empty())
        long_->plainText = documentPlainText(all);
    label = plainText();
    // A text long enough to be extended (a streaming paragraph whose view was built on a
    // text still arriving) keeps what it shows and where it is cut into blocks, so its next
    // extension builds only its last block again, as after a streamed tick.
    if (!objects && all.size() >= pieceLength) {
        long_->shown = std::make_unique<Shown>();
        long_->serial = nextShownSerial();
        Shown& shown = *long_->shown;
        for (qsizetype p : pieces) {
            // The cut in the shown text: the added breaks before it, but for those a cut
            // took the place of.
            qsizetype at = p + (std::lower_bound(breaks.begin(), breaks.end(), p) - breaks.begin());
            for (qsizetype q : pieces) {
                if (q >= p)
                    break;
                at -= std::binary_search(breaks.begin(), breaks.end(), q);
            }
            Cut made{at, at, true};
            if (all.at(p - 1) == QChar::LineSeparator) {
                made.lineEnd = true;
                made.lineEndFormat = std::upper_bound(spanEnds.begin(), spanEnds.end(), p - 1,
                                                      [](qsizetype v, const auto& span) { return v < span.first; })
                                         ->second;
            }
            long_->cuts.push_back(std::move(made));
        }
        shown.text = std::move(all);
        shown.breaks = std::move(breaks);
        shown.restarts = std::move(restarts);
        shown.pieces = std::move(pieces);
        shown.spans = std::move(spanEnds);
    }
}

RichTextNode::~RichTextNode() = default;

void RichTextNode::countBuilt(qsizetype characters) const
{
    if (env_ && env_->textBuildCounter)
        *env_->textBuildCounter += characters;
}

void RichTextNode::countBreakScan(qsizetype characters) const
{
    if (env_ && env_->breakScanCounter)
        *env_->breakScanCounter += characters;
}

int RichTextNode::pieceCount() const
{
    return short_ ? 1 : doc_->blockCount();
}

int RichTextNode::laidOutPieceCount() const
{
    if (short_)
        return short_->lines ? 1 : 0;
    int count = 0;
    for (QTextBlock b = doc_->begin(); b.isValid(); b = b.next())
        count += b.layout() && b.layout()->lineCount() > 0;
    return count;
}

bool RichTextNode::extend(const InlineSpans& given, qsizetype knownSame, qsizetype keptSpans)
{
    if (short_ || !children_.empty())
        return false;
    // Spans the caller says it gave last time held no object then and are not looked at.
    if (!long_->shown || keptSpans > qsizetype(long_->shown->spans.size()) || keptSpans > given.size())
        keptSpans = 0;
    if (std::any_of(given.begin() + keptSpans, given.end(), [](const InlineSpan& s) { return bool(s.object); }))
        return false;
    auto now = std::make_unique<Shown>();
    // The last text after the kept spans, and its spans, for the comparison below; the kept
    // part moves over to the new text.
    const qsizetype keptEnd = keptSpans > 0 ? long_->shown->spans[size_t(keptSpans - 1)].first : 0;
    const qsizetype wasSize = long_->shown ? long_->shown->text.size() : 0;
    QString wasTail;
    std::vector<std::pair<qsizetype, QTextCharFormat>> wasTailSpans;
    if (keptSpans > 0) {
        wasTail = long_->shown->text.sliced(keptEnd);
        wasTailSpans.assign(long_->shown->spans.begin() + keptSpans, long_->shown->spans.end());
        now->text = std::move(long_->shown->text);
        now->text.truncate(keptEnd);
        now->spans = std::move(long_->shown->spans);
        now->spans.resize(size_t(keptSpans));
    }
    // The last text from the kept end on, and its spans from the first not kept.
    const QStringView wasText = keptSpans > 0 ? QStringView(wasTail) : long_->shown ? QStringView(long_->shown->text) : QStringView();
    const auto& wasSpans = keptSpans > 0 || !long_->shown ? wasTailSpans : long_->shown->spans;
    // A text built whole is reserved at once; one that goes on grows as appends grow it
    // (a reserve of its exact size would copy it on every step).
    if (keptSpans == 0) {
        qsizetype total = 0;
        for (const InlineSpan& span : given)
            total += span.text.size();
        now->text.reserve(total);
        now->spans.reserve(size_t(given.size()));
    }
    // The spans from the kept ones on, each line end a line separator as in a fresh build
    // (converted where appended: the text is not copied again for it).
    if (env_ && env_->spanTextCounter)
        *env_->spanTextCounter += std::accumulate(given.begin() + keptSpans, given.end(), qsizetype(0),
                                                  [](qsizetype n, const InlineSpan& s) { return n + s.text.size(); });
    for (qsizetype i = keptSpans; i < given.size(); ++i) {
        const qsizetype start = now->text.size();
        now->text += given.at(i).text;
        std::replace_if(now->text.begin() + start, now->text.end(), isBlockEnd, QChar(QChar::LineSeparator));
        now->spans.emplace_back(now->text.size(), given.at(i).format);
    }

    // How much of the text (without the added breaks) stays as it was, formats included.
    // The two texts may be cut into spans at other places (a streamed paragraph's chunks,
    // the finished one's runs): they are compared in the parts between the ends of both.
    qsizetype same = keptEnd;
    if (long_->shown) {
        const qsizetype known = std::min({knownSame, wasSize, now->text.size()});
        for (size_t i = size_t(keptSpans), w = 0; i < now->spans.size() && w < wasSpans.size();) {
            const qsizetype wasEnd = wasSpans[w].first;
            const qsizetype nowEnd = now->spans[i].first;
            if (now->spans[i].second != wasSpans[w].second)
                break;
            const qsizetype end = std::min(nowEnd, wasEnd);
            // The characters the caller knows are the same are not compared.
            const qsizetype skip = std::clamp<qsizetype>(known - same, 0, end - same);
            const QStringView a = QStringView(now->text).mid(same + skip, end - same - skip);
            const QStringView b = QStringView(wasText).mid(same + skip - keptEnd, end - same - skip);
            if (a != b) {
                const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
                same += skip + (diff.first - a.begin());
                break;
            }
            same = end;
            i += nowEnd == end;
            w += wasEnd == end;
        }
    }
    const qsizetype textSame = same;
    // The added breaks and the cuts into blocks: those before the last restart place in the
    // unchanged text stay.
    if (long_->shown && !long_->shown->restarts.empty() && long_->shown->restarts.front().first < same) {
        const auto& restarts = long_->shown->restarts;
        auto restart = std::lower_bound(restarts.begin(), restarts.end(), same,
                                        [](const auto& r, qsizetype at) { return r.first < at; });
        --restart;
        now->restarts.assign(restarts.begin(), restart);
        // A restart inside a long run is an added break itself, kept with those before it.
        const auto kept = restart->second
            ? std::upper_bound(long_->shown->breaks.begin(), long_->shown->breaks.end(), restart->first)
            : std::lower_bound(long_->shown->breaks.begin(), long_->shown->breaks.end(), restart->first);
        now->breaks.assign(long_->shown->breaks.begin(), kept);
        // The cut at the restart place itself, if any, was decided with the text before it.
        now->pieces.assign(long_->shown->pieces.begin(),
                           std::upper_bound(long_->shown->pieces.begin(), long_->shown->pieces.end(), restart->first));
        countBreakScan(now->text.size() - restart->first);
        appendLongRunBreaks(now->text, restart->first, restart->second, now->breaks, &now->restarts, &now->pieces,
                            &now->spans);
    } else {
        countBreakScan(now->text.size());
        appendLongRunBreaks(now->text, 0, false, now->breaks, &now->restarts, &now->pieces, &now->spans);
    }
    if (long_->shown) {
        const Shown& was = *long_->shown;
        // An added break or a cut that moved changes the text from just before it.
        qsizetype at = same + 1;
        const auto firstMoved = [&at](const std::vector<qsizetype>& a, const std::vector<qsizetype>& b) {
            const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
            if (diff.first != a.end())
                at = std::min(at, *diff.first);
            if (diff.second != b.end())
                at = std::min(at, *diff.second);
        };
        firstMoved(now->breaks, was.breaks);
        firstMoved(now->pieces, was.pieces);
        same = std::min(same, std::max<qsizetype>(0, at - 1));
    }
    // A cut into blocks takes the place of the added break at it, if any.
    const auto shownBreaksBefore = [&](qsizetype at) {
        qsizetype n = std::lower_bound(now->breaks.begin(), now->breaks.end(), at) - now->breaks.begin();
        for (auto p = now->pieces.begin(); p != now->pieces.end() && *p < at; ++p)
            n -= std::binary_search(now->breaks.begin(), now->breaks.end(), *p);
        return n;
    };
    // The same in the shown text (with the added breaks).
    const qsizetype sameShown = same + shownBreaksBefore(same);
    while (!long_->cuts.empty() && long_->cuts.back().stableTo > sameShown)
        long_->cuts.pop_back();
    // A cut that took the place of a line end where the grown paragraph is cut is that
    // paragraph's cut (it stays at every width).
    const auto paragraphCutAt = [&](qsizetype shownAt) {
        return std::any_of(now->pieces.begin(), now->pieces.end(),
                           [&](qsizetype p) { return p + shownBreaksBefore(p) == shownAt; });
    };
    for (auto c = long_->cuts.rbegin(); c != long_->cuts.rend() && c->lineEnd && !c->paragraph && paragraphCutAt(c->at); ++c)
        c->paragraph = true;
    // The pieces before the last kept cut stay; the last piece is built again.
    const qsizetype from = long_->cuts.empty() ? 0 : long_->cuts.back().at;
    // The emoji clusters of the text built again (found from no later than where it starts
    // in the text, which is before `from` less the added breaks).
    const std::vector<EmojiCluster> emoji =
        standInEmojiClusters(now->text, std::max<qsizetype>(0, from - qsizetype(now->breaks.size())));
    auto nextEmoji = emoji.cbegin();
    const QTextBlockFormat blockFormat = doc_->firstBlock().blockFormat();
    const QTextCharFormat blockChars = doc_->firstBlock().charFormat();
    QTextCursor cursor(doc_.get());
    cursor.beginEditBlock();
    cursor.setPosition(int(documentPosition(from)));
    // The blocks from the one the text changes in on are measured again.
    const int changedBlock = doc_->findBlock(std::max(0, cursor.position() - 1)).blockNumber();
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // The spans whose shown text ends before `from` stay as they are: the walk below starts
    // at the first that does not (found by its end, with the added breaks before it).
    const auto shownEnd = [&](size_t i) {
        const qsizetype end = now->spans[i].first;
        return end + shownBreaksBefore(end);
    };
    size_t first = 0;
    for (size_t count = size_t(keptSpans); count > 0;) { // the first of the kept spans that ends at or after from
        const size_t half = count / 2;
        if (shownEnd(first + half) < from) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    qsizetype offset = first > 0 ? now->spans[first - 1].first : 0;
    // Added breaks where a cut stands are not in the shown text.
    qsizetype shownAt = offset + shownBreaksBefore(offset);
    qsizetype inserted = 0;
    auto nextBreak = std::lower_bound(now->breaks.begin(), now->breaks.end(), offset);
    auto nextPiece = std::lower_bound(now->pieces.begin(), now->pieces.end(), offset);
    // The paragraph's next block starts at `at` (shownAt in the shown text), as in a fresh
    // build: a break opportunity there is the cut.
    const auto cut = [&](qsizetype at) {
        ++nextPiece;
        while (nextBreak != now->breaks.end() && *nextBreak <= at)
            ++nextBreak;
        if (shownAt > from) {
            // A line end before the cut is its place (see paragraphCutFits).
            Cut made{shownAt, shownAt, true};
            if (now->text.at(at - 1) == QChar::LineSeparator) {
                made.lineEnd = true;
                made.lineEndFormat = cursor.charFormat();
                cursor.deletePreviousChar();
            }
            cursor.insertBlock(blockFormat, blockChars);
            long_->cuts.push_back(std::move(made));
        } else if (shownAt == from && !long_->cuts.empty() && long_->cuts.back().at == from) {
            long_->cuts.back().paragraph = true;
        }
    };
    // Walks the span that ends at `end` in the text.
    const auto walk = [&](qsizetype end, const QTextCharFormat& format) {
        if (nextPiece != now->pieces.end() && *nextPiece == offset)
            cut(offset);
        // The span in parts between the cuts inside it.
        for (qsizetype part = offset;;) {
            const qsizetype to = nextPiece != now->pieces.end() && *nextPiece < end ? *nextPiece : end;
            while (nextBreak != now->breaks.end() && *nextBreak < part)
                ++nextBreak;
            auto last = nextBreak;
            while (last != now->breaks.end() && *last < to)
                ++last;
            const qsizetype shownLength = to - part + (last - nextBreak);
            if (shownAt + shownLength > from) {
                // The part from the place the document is built again from: the added
                // breaks before it go with the characters they stand before.
                const qsizetype skip = std::max<qsizetype>(0, from - shownAt);
                qsizetype start = part + skip;
                auto firstBreak = nextBreak;
                for (; firstBreak != last && *firstBreak - part + (firstBreak - nextBreak) < skip; ++firstBreak)
                    --start;
                insertWithEmojiObjects(cursor, QStringView(now->text).sliced(start, to - start), start, format,
                                       std::vector<qsizetype>(firstBreak, last), emoji, nextEmoji);
                inserted += shownLength - skip;
            }
            shownAt += shownLength;
            nextBreak = last;
            if (to == end)
                break;
            cut(to);
            part = to;
        }
        offset = end;
    };
    for (size_t i = first; i < now->spans.size(); ++i)
        walk(now->spans[i].first, now->spans[i].second);
    cursor.endEditBlock();
    forgetBlocksFrom(changedBlock);
    countBuilt(inserted);
    if (QTextLayout* layout = doc_->lastBlock().layout())
        layout->setCacheEnabled(true);
    if (long_->plainText && long_->shown && long_->plainText->size() == wasSize) {
        // The plain text of the unchanged part stays; the label lets go of it first, so
        // it is cut and extended in place.
        label = QString();
        long_->plainText->truncate(textSame);
        long_->plainText->append(documentPlainText(now->text.sliced(textSame)));
    } else {
        long_->plainText = documentPlainText(now->text);
    }
    label = *long_->plainText;
    long_->shown = std::move(now);
    long_->serial = nextShownSerial();
    long_->grew = true;
    invalidateLayout();
    return true;
}

qsizetype RichTextNode::separatorPosition(size_t index) const
{
    qsizetype separators = 0; // block separators the cuts before this one added
    for (size_t i = 0; i < index; ++i)
        separators += long_->cuts[i].lineEnd ? 0 : 1;
    const Cut& cut = long_->cuts[index];
    return cut.lineEnd ? cut.at - 1 + separators : cut.at + separators;
}

bool RichTextNode::startsWrappingAtWords(const QTextBlock& block) const
{
    // Every block but the first starts at a cut.
    const int number = block.blockNumber();
    return number > 0 && size_t(number) <= long_->cuts.size() && long_->cuts[size_t(number - 1)].wordsOnly;
}

qsizetype RichTextNode::documentPosition(qsizetype shownAt) const
{
    // A cut in place of a line separator adds nothing; the others add their separator.
    return shownAt + std::count_if(long_->cuts.begin(), long_->cuts.end(), [](const Cut& c) { return !c.lineEnd; });
}

void RichTextNode::cutPieces()
{
    // A cut goes at the start of the first line at least pieceLength characters into the
    // last piece that has a line after it: the lines before it then break as they would
    // in one piece, and so do the lines of the new piece, which starts a line there. The
    // line must start after a space with a character of its own script, where the text
    // shaper starts a new run in one piece too: digits or punctuation take the script (and
    // so the font) of the text before them, and a run without spaces is shaped in chunks
    // counted from its start, which a cut inside it would move. A line that starts after a
    // line end of the text (<br>) is cut at by putting the block separator in place of the
    // line end: kept, it would end the piece before with an empty line. That needs a line
    // before with more than its line end, in the line end's format (the line's height is
    // then that of its other characters). The spaces that would end a piece must draw
    // nothing (a wrap leaves their background and lines out, the end of a block does not).
    // After a line laid out wider than the column (a run or a tab that did not fit) the
    // block's later lines wrap at word boundaries only (see setLineWidthAsDocument): a cut
    // after one says so, and the own layout starts the block after it so. The document's
    // layout starts every block wrapping anywhere: laid out by it, no cut goes there.
    const QTextBlock last = doc_->lastBlock();
    const QTextLayout* layout = last.layout();
    if (!layout || last.length() < pieceLength)
        return;
    const QString text = last.text();
    const qsizetype base = last.position() - documentPosition(0); // the piece's start in the shown text
    QTextCursor reader(doc_.get());
    const auto formatAt = [&](int at) { // the format of the block's character at `at`
        reader.setPosition(last.position() + at + 1);
        return reader.charFormat();
    };
    std::vector<Cut> found;
    int start = 0;
    std::pair<qsizetype, BidiBefore> bidiKnown{-1, {}};
    const qreal column = fixedStep(long_->ownLayout ? long_->ownWidth : doc_->textWidth());
    bool wordsOnly = startsWrappingAtWords(last);
    for (int i = 1; i + 1 < layout->lineCount(); ++i) {
        wordsOnly = wordsOnly || layout->lineAt(i - 1).width() > column;
        if (wordsOnly && !long_->ownLayout)
            break;
        const QTextLine line = layout->lineAt(i);
        const int at = line.textStart();
        const QChar before = text.at(at - 1);
        if (at - start < pieceLength || !before.isSpace() || before == QChar::ParagraphSeparator
            || !ownScript(text, at))
            continue;
        Cut cut{base + at, 0};
        bool drawnSpace = false;
        for (int k = at - 1; !drawnSpace && k >= layout->lineAt(i - 1).textStart() && text.at(k).isSpace()
             && text.at(k) != QChar::LineSeparator;
             --k)
            drawnSpace = drawsOverSpaces(formatAt(k));
        if (drawnSpace)
            continue;
        if (before == QChar::LineSeparator) {
            if (layout->lineAt(i - 1).textStart() >= at - 1 || text.at(at - 2) == QChar::LineSeparator)
                continue;
            cut.lineEnd = true;
            cut.lineEndFormat = formatAt(at - 1);
            const QTextCharFormat before = formatAt(at - 2);
            const std::optional<QChar> owner = scriptOwner(text, at - 2);
            if (cut.lineEndFormat != before
                && !(owner && lineEndAddsNothing(text.at(at - 2), *owner, before, cut.lineEndFormat)))
                continue;
        }
        if (!bidiCutFits(text, start, at, bidiKnown))
            continue;
        const QTextLine next = layout->lineAt(i + 1);
        cut.stableTo = base + next.textStart() + next.textLength();
        cut.wordsOnly = wordsOnly;
        found.push_back(std::move(cut));
        start = at;
        bidiKnown = {-1, {}};
    }
    if (found.empty())
        return;
    const qsizetype firstNew = qsizetype(long_->cuts.size());
    long_->cuts.insert(long_->cuts.end(), found.begin(), found.end());
    QTextCursor cursor(doc_.get());
    cursor.beginEditBlock();
    // From the first: the place of each counts the separators of the cuts before it, which
    // are in by then.
    for (size_t i = size_t(firstNew); i < long_->cuts.size(); ++i) {
        cursor.setPosition(int(separatorPosition(i)));
        if (long_->cuts[i].lineEnd)
            cursor.deleteChar();
        cursor.insertBlock();
    }
    cursor.endEditBlock();
    for (QTextBlock b = doc_->findBlock(int(separatorPosition(size_t(firstNew)))); b.isValid(); b = b.next())
        b.layout()->setCacheEnabled(true);
}

void RichTextNode::joinPieces()
{
    if (std::all_of(long_->cuts.begin(), long_->cuts.end(), [](const Cut& c) { return c.paragraph; }))
        return;
    QTextCursor cursor(doc_.get());
    cursor.beginEditBlock();
    for (size_t i = long_->cuts.size(); i-- > 0;) {
        const Cut& cut = long_->cuts[i];
        if (cut.paragraph)
            continue;
        cursor.setPosition(int(separatorPosition(i)));
        cursor.deleteChar();
        if (cut.lineEnd)
            cursor.insertText(QString(QChar::LineSeparator), cut.lineEndFormat);
    }
    cursor.endEditBlock();
    std::erase_if(long_->cuts, [](const Cut& c) { return !c.paragraph; });
}

QString RichTextNode::plainText() const
{
    if (short_)
        return label;
    return long_->plainText ? *long_->plainText : doc_->toPlainText();
}

QSizeF RichTextNode::doLayout(qreal maxWidth)
{
    if (short_) {
        const QSizeF size = layoutShort(maxWidth);
        // A document asked for (see document()) follows the width the lines are laid out
        // at, as a longer text's does.
        if (doc_ && doc_->textWidth() != short_->width)
            setDocumentWidth(*doc_, short_->width);
        return size;
    }
    if (long_->objects.empty() && !children_.empty()) {
        // Collect the objects once: each child stands for the object format that names it.
        for (QTextBlock b = doc_->begin(); b.isValid(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextFragment f = it.fragment();
                const QTextCharFormat cf = f.charFormat();
                if (cf.objectType() == inlineObjectType)
                    if (ViewNode* n = InlineObjectHandler::nodeOf(cf))
                        long_->objects.push_back({f.position(), n});
            }
        }
    }
    for (const auto& child : children_)
        child->layout(maxWidth);
    const qreal textWidth = std::max<qreal>(1, maxWidth);
    if (!long_->hasLayout) {
        // Created on a null page, the layout lays nothing out until the handler that sizes
        // the inline objects is in and the width is set: then once.
        doc_->setPageSize(QSizeF(0, 0));
        doc_->documentLayout()->registerHandler(inlineObjectType, &inlineObjectHandler());
        doc_->documentLayout()->registerHandler(emojiObjectType, &EmojiObjectHandler::shared());
        // The shaped glyphs stay with each line until the next layout, so a paint draws
        // them instead of shaping the text again.
        for (QTextBlock b = doc_->begin(); b.isValid(); b = b.next())
            b.layout()->setCacheEnabled(true);
        // A text without inline object nodes keeps the page null and lays its blocks out
        // itself (a text of many short lines is then measured without shaping them).
        long_->ownLayout = children_.empty() && !shrink_ && !long_->documentShown;
        if (!long_->ownLayout)
            setDocumentWidth(*doc_, textWidth);
        long_->hasLayout = true;
    } else if (long_->ownLayout && shrink_) {
        long_->ownWidth = textWidth;
        useDocumentLayout();
    } else if (!long_->ownLayout) {
        // Inline objects may have changed their size: their lines are measured again.
        if (!children_.empty())
            doc_->markContentsDirty(0, doc_->characterCount());
        if (doc_->textWidth() != textWidth) {
            // Pieces end at line starts of one width: at another the text is one again.
            joinPieces();
            setDocumentWidth(*doc_, textWidth);
        }
    }
    if (long_->ownLayout) {
        if (long_->ownWidth != textWidth) {
            // Pieces end at line starts of one width: at another the text is one again.
            if (long_->ownWidth >= 0)
                joinPieces();
            long_->ownWidth = textWidth;
            forgetBlocksFrom(0);
        }
        if (long_->grew) {
            // The last piece is cut where its lines start.
            const QTextBlock last = doc_->lastBlock();
            const int number = last.blockNumber();
            ownLines(last, number);
            cutPieces();
            forgetBlocksFrom(number);
            long_->grew = false;
        }
        measureOwnBlocks(textWidth);
        return {maxWidth, std::ceil(long_->tops.back())};
    }
    qreal width = maxWidth;
    if (shrink_) {
        joinPieces();
        width = std::min(maxWidth, std::ceil(doc_->idealWidth()));
        setDocumentWidth(*doc_, std::max<qreal>(1, width));
    } else if (long_->grew) {
        cutPieces();
    }
    long_->grew = false;
    for (const Object& o : long_->objects)
        o.node->setPos(objectRect(o).topLeft());
    return {width, std::ceil(doc_->size().height())};
}

QRectF RichTextNode::objectRect(const Object& object) const
{
    const QTextBlock block = doc_->findBlock(object.position);
    const QTextLayout* layout = block.layout();
    if (!layout)
        return {};
    const int rel = object.position - block.position();
    const QTextLine line = layout->lineForTextPosition(rel);
    if (!line.isValid())
        return {};
    const qreal x = line.cursorToX(rel);
    const QSizeF s = object.node->size();
    const QPointF origin = layout->position();
    return {origin + QPointF(x, line.y() + std::max<qreal>(0, (line.height() - s.height()) / 2)), s};
}

void RichTextNode::paint(QPainter& painter) const
{
    if (short_) {
        QRectF clip(QPointF(), size());
        if (painter.hasClipping())
            clip &= painter.clipBoundingRect().adjusted(-2, -2, 2, 2);
        if (clip.isEmpty())
            return;
        // The pen a document paints text without a colour of its own in.
        painter.setPen(QPalette().color(QPalette::Text));
        shortLines().draw(&painter, QPointF(), {}, clip);
        return;
    }
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = QRectF(QPointF(), size());
    if (painter.hasClipping())
        context.clip &= painter.clipBoundingRect().adjusted(-2, -2, 2, 2);
    if (context.clip.isEmpty())
        return;
    if (long_->ownLayout) {
        // Only the blocks the clip reaches, each as the document's layout draws a block.
        const int first = ownBlockAt(context.clip.top());
        if (first < 0)
            return;
        painter.setPen(context.palette.color(QPalette::Text));
        int number = first;
        for (QTextBlock b = doc_->findBlockByNumber(first); b.isValid() && long_->tops[size_t(number)] < context.clip.bottom();
             b = b.next(), ++number)
            ownLines(b, number)->draw(&painter, QPointF(), {}, context.clip);
        return;
    }
    doc_->documentLayout()->draw(&painter, context);
}

Hit RichTextNode::hitTest(QPointF point)
{
    Hit inner = hitChildren(point);
    if (inner.action != HitAction::none)
        return inner;
    const QString href = short_            ? shortAnchorAt(point)
                         : long_->ownLayout ? ownAnchorAt(point)
                                            : doc_->documentLayout()->anchorAt(point);
    if (!href.isEmpty() && externalLinkTarget(href))
        return {this, HitAction::link, href};
    return {};
}

// ----- short texts -----


namespace {

// The height a line of a block with a proportional line height takes in a document: its
// ascent, descent and leading rounded up, times the proportion.
qreal proportionalLine(qreal ascent, qreal descent, qreal leading, qreal percent)
{
    return fixedStep(std::ceil(ascent + descent + leading) * percent / 100);
}

// Sets the width of a line of `layout` as the document's layout does: a line whose text
// is wider than the column (a run or a tab that does not fit) is laid out again wrapping
// anywhere, as wide as its text, and the block's later lines then wrap at word boundaries
// only (the layout's option is left so: the caller sets it again before a new layout).
// `wordOrAnywhere` is whether the block started out wrapping at word boundaries or
// anywhere: every overflowing line of such a block wraps anywhere, the ones after the
// first too (whose option then says word boundaries only).
void setLineWidthAsDocument(QTextLayout& layout, QTextLine& line, qreal width, bool wordOrAnywhere)
{
    line.setLineWidth(width);
    if (fixedStep(line.naturalTextWidth()) <= fixedStep(width))
        return;
    // Laid out again at the same width first, as the document's layout does: the second
    // layout of a line can end it elsewhere than the first.
    line.setLineWidth(width);
    if (fixedStep(line.naturalTextWidth()) <= fixedStep(width))
        return;
    QTextOption option = layout.textOption();
    if (wordOrAnywhere) {
        option.setWrapMode(QTextOption::WrapAnywhere);
        layout.setTextOption(option);
    }
    line.setLineWidth(std::max(line.naturalTextWidth(), width));
    if (wordOrAnywhere) {
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
    }
}

// Lays `layout` out in lines of `width`, one below the other as a document block places
// them. Returns the height.
qreal layLines(QTextLayout& layout, qreal width, qreal percent)
{
    const QTextOption option = layout.textOption();
    const bool wordOrAnywhere = option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere;
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        setLineWidthAsDocument(layout, line, width, wordOrAnywhere);
        line.setPosition(QPointF(0, y));
        y += proportionalLine(line.ascent(), line.descent(), line.leading(), percent);
    }
    layout.endLayout();
    layout.setTextOption(option);
    return y;
}

// The character of `layout` a click at `point` (in the layout's coordinates) falls on, as
// the document's layout finds a link: the point lies in the natural rectangle of a line
// (its text up to the last character that is no trailing space, as tall as its ascent,
// descent and leading, from its top) and takes the character the line puts there. -1 for
// a point beside every line.
int characterAt(const QTextLayout& layout, QPointF point)
{
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        const qreal bottom = line.y() + line.ascent() + line.descent() + std::max<qreal>(0, line.leading());
        if (point.y() < line.y() || point.y() >= bottom)
            continue;
        const QRectF natural = line.naturalTextRect();
        if (point.x() < natural.left() || point.x() > natural.right())
            return -1;
        return line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
    }
    return -1;
}

// Whether a character takes its own advance wherever it stands in a line: characters of
// scripts whose letters the shaper neither joins nor reorders, without marks, joiners,
// controls, line ends or surrogate pairs (whose advances depend on their neighbours).
bool standsAlone(char16_t c)
{
    if (c < 0x20 || QChar::isSurrogate(c) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F)
        || (c >= 0xD7B0 && c <= 0xD7FF))
        return false;
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Other_Control:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        break;
    }
    switch (QChar::script(c)) {
    case QChar::Script_Common:
    case QChar::Script_Latin:
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
        return true;
    default:
        return false;
    }
}

// A character's advance and the height it gives its line, in one format (the fallback
// font that draws it included).
struct GlyphBox {
    qreal advance = 0;
    qreal ascent = 0;
    qreal descent = 0;
    qreal leading = 0;
};

struct GlyphTable {
    QTextCharFormat format;
    QFont base;
    QHash<char16_t, GlyphBox> glyphs;
    // Characters of no script of their own inside text of another script (key: the script
    // in the high half), which the fonts of that script draw.
    QHash<quint32, GlyphBox> inScript;
    // What a line end of the format gives its line.
    std::optional<GlyphBox> lineEnd;
    // Colour emoji clusters (key: the script they take, then the cluster): the colour
    // font decodes a glyph's bitmap each time it is shaped, so each is measured once.
    QHash<QString, GlyphBox> clusters;
};

// The glyph boxes of the formats measured last on this thread.
GlyphTable& glyphTable(const QTextCharFormat& format, const QFont& base)
{
    thread_local std::vector<std::unique_ptr<GlyphTable>> tables;
    // A new interface font may draw the same family names with other faces.
    thread_local QString family;
    if (const QString current = AppFont::uiFamily(); current != family) {
        family = current;
        tables.clear();
    }
    for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i]->format == format && tables[i]->base == base) {
            if (i > 0)
                std::swap(tables[i], tables[i - 1]); // often used ones move to the front
            return *tables[i > 0 ? i - 1 : 0];
        }
    }
    if (tables.size() >= 32)
        tables.pop_back();
    tables.push_back(std::make_unique<GlyphTable>(GlyphTable{format, base, {}}));
    return *tables.back();
}

const GlyphBox& glyphBox(GlyphTable& table, char16_t c)
{
    auto it = table.glyphs.find(c);
    if (it != table.glyphs.end())
        return *it;
    QTextLayout layout(QString(QChar(c)), table.base);
    layout.setFormats({{0, 1, table.format}});
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    return *table.glyphs.insert(c, {line.naturalTextWidth(), line.ascent(), line.descent(), line.leading()});
}

// The box of `c`, a character of no script of its own, where it takes `script` from the
// text around it (`from`, a character of that script): laid out before a line end and
// `from`, which give it that script and stay out of its line (a line end of the same
// format adds nothing a character does not).
const GlyphBox& glyphBoxInScript(GlyphTable& table, char16_t c, QChar::Script script, QChar from)
{
    const quint32 key = quint32(c) | quint32(script) << 16;
    auto it = table.inScript.find(key);
    if (it != table.inScript.end())
        return *it;
    if (table.inScript.size() >= 4096)
        table.inScript.clear();
    QTextLayout layout(QString(QChar(c)) + QChar(QChar::LineSeparator) + from, table.base);
    layout.setFormats({{0, 3, table.format}});
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    return *table.inScript.insert(key, {line.naturalTextWidth(), line.ascent(), line.descent(), line.leading()});
}

// The box of a colour emoji cluster, taking `script` from the text around it (`from`, a
// character of that script) as glyphBoxInScript does, or on its own in the common and
// Latin scripts.
const GlyphBox& clusterBox(GlyphTable& table, QStringView cluster, QChar::Script script, QChar from)
{
    const bool inScript = script > QChar::Script_Latin;
    QString key;
    key.reserve(cluster.size() + 1);
    key += QChar(char16_t(inScript ? script : QChar::Script_Common));
    key += cluster;
    auto it = table.clusters.find(key);
    if (it != table.clusters.end())
        return *it;
    if (table.clusters.size() >= 4096)
        table.clusters.clear();
    QString text = cluster.toString();
    if (inScript) {
        text += QChar(QChar::LineSeparator);
        text += from;
    }
    QTextLayout layout(text, table.base);
    layout.setFormats({{0, int(text.size()), table.format}});
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6);
    layout.endLayout();
    return *table.clusters.insert(key, {line.naturalTextWidth(), line.ascent(), line.descent(), line.leading()});
}

// What a line end of the table's format gives its line when it takes the common script:
// the first font of the format, laid out in that font alone (so an empty line's default
// height is of the same font).
const GlyphBox& lineEndBox(GlyphTable& table)
{
    if (!table.lineEnd) {
        QTextLayout layout(QString(QChar(QChar::LineSeparator)), table.format.font());
        layout.setFormats({{0, 1, table.format}});
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(1e6);
        layout.endLayout();
        table.lineEnd = GlyphBox{0, line.ascent(), line.descent(), line.leading()};
    }
    return *table.lineEnd;
}

bool lineEndAddsNothing(QChar c, QChar owner, const QTextCharFormat& charFormat, const QTextCharFormat& lineEndFormat)
{
    // The line end takes the script of the character before it: a Latin one is drawn by
    // the first font of its format, another by the font its format draws that script in.
    // The character's box holds at least that of the font that draws it.
    if (!standsAlone(c.unicode()) || !standsAlone(owner.unicode())
        || (owner.script() == QChar::Script_Latin && c != owner) || drawsOverSpaces(lineEndFormat)
        || lineEndFormat.verticalAlignment() != QTextCharFormat::AlignNormal
        || charFormat.verticalAlignment() != QTextCharFormat::AlignNormal)
        return false;
    const QChar::Script script = owner.script();
    GlyphTable& chars = glyphTable(charFormat, charFormat.font());
    GlyphTable& lineEnds = glyphTable(lineEndFormat, lineEndFormat.font());
    const bool latin = script <= QChar::Script_Latin;
    const GlyphBox letter = latin || c == owner ? glyphBox(chars, c.unicode()) : glyphBoxInScript(chars, c.unicode(), script, owner);
    const GlyphBox end = latin ? lineEndBox(lineEnds) : glyphBoxInScript(lineEnds, QChar::LineSeparator, script, owner);
    return end.ascent <= letter.ascent && end.descent <= letter.descent
        && end.ascent + end.leading <= letter.ascent + letter.leading;
}

// The boxes of what an emoji object's fragment holds, by its format: the object's (the
// cluster's advance and ascent, on the baseline) and those of the zero-width characters
// that keep its cluster's length and breaks, drawn by the object's font. A block holds
// few formats: each is measured once a block.
struct EmojiBoxes {
    GlyphBox object;
    GlyphBox joiner;     // U+200C
    GlyphBox wordJoiner; // U+2060
};

class EmojiBoxCache {
public:
    EmojiBoxes of(const QTextCharFormat& format, const QFont& base, const QTextDocument* doc)
    {
        for (const auto& [known, boxes] : known_)
            if (known == format)
                return boxes;
        if (known_.size() >= 64)
            known_.clear();
        const QSizeF size = EmojiObjectHandler::shared().intrinsicSize(const_cast<QTextDocument*>(doc), 0, format);
        QTextCharFormat text = format;
        text.clearProperty(QTextFormat::ObjectType);
        text.clearProperty(emojiClusterProperty);
        GlyphTable& table = glyphTable(text, base);
        const EmojiBoxes boxes{{size.width(), size.height(), 0, 0}, glyphBox(table, 0x200C), glyphBox(table, 0x2060)};
        known_.emplace_back(format, boxes);
        return boxes;
    }

private:
    std::vector<std::pair<QTextCharFormat, EmojiBoxes>> known_;
};

// The height of a block of a document laid out at `width`, when every line of it (ended by
// line separators) surely fits the width: the sum of its lines' heights, each from the boxes
// of its characters as the text engine puts them together (ascent, descent, and leading over
// the ascent). A character of no script of its own takes the script of the text before it
// (at the block's start, after it), whose fonts may draw it otherwise. Nothing when a line
// may not fit, is empty, or holds a character whose advance or height depends on its
// neighbours; the block is then laid out.
std::optional<qreal> measuredBlockHeight(const QTextBlock& block, const QFont& base, qreal width, qreal percent)
{
    const QString text = block.text();
    if (text.isEmpty() || text.front() == QChar::LineSeparator || text.back() == QChar::LineSeparator)
        return std::nullopt;
    // The script each character is shaped in, as the text engine resolves it.
    std::vector<std::pair<QChar::Script, char16_t>> scripts(size_t(text.size()), {QChar::Script_Common, 0});
    {
        qsizetype start = 0;
        QChar::Script script = QChar::Script_Common;
        char16_t owner = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar::Script own = text.at(i).script();
            if (own == script || own <= QChar::Script_Common)
                continue;
            if (script > QChar::Script_Common) {
                std::fill(scripts.begin() + start, scripts.begin() + i, std::pair{script, owner});
                start = i;
            }
            script = own;
            owner = text.at(i).unicode();
        }
        std::fill(scripts.begin() + start, scripts.end(), std::pair{script, owner});
    }
    struct Line {
        qreal advance = 0, ascent = 0, descent = 0, over = 0; // over: ascent plus leading
        void take(const GlyphBox& g)
        {
            advance += g.advance;
            ascent = std::max(ascent, g.ascent);
            descent = std::max(descent, g.descent);
            over = std::max(over, g.ascent + g.leading);
        }
    };
    Line line;
    bool empty = true;
    qreal height = 0;
    const auto endLine = [&] {
        if (empty || line.advance * 1.02 + 1 > width)
            return false;
        height += proportionalLine(line.ascent, line.descent, line.over - line.ascent, percent);
        line = {};
        empty = true;
        return true;
    };
    std::optional<QTextCharFormat> previous; // the format of the character before
    EmojiBoxCache emoji;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const QTextCharFormat format = fragment.charFormat();
        if (format.objectType() == emojiObjectType) {
            // An emoji object with the zero-width characters beside it.
            const EmojiBoxes boxes = emoji.of(format, base, block.document());
            const qsizetype from = fragment.position() - block.position();
            for (qsizetype i = from; i < from + fragment.length(); ++i) {
                const char16_t c = text.at(i).unicode();
                if (c == QChar::ObjectReplacementCharacter)
                    line.take(boxes.object);
                else if (c == 0x200C)
                    line.take(boxes.joiner);
                else if (c == 0x2060)
                    line.take(boxes.wordJoiner);
                else
                    return std::nullopt;
            }
            empty = false;
            previous = format;
            if (line.advance * 1.02 + 1 > width)
                return std::nullopt;
            continue;
        }
        if (format.verticalAlignment() != QTextCharFormat::AlignNormal || format.isImageFormat()
            || format.objectType() != QTextFormat::NoObject)
            return std::nullopt;
        GlyphTable& table = glyphTable(format, base);
        // Whether the character before is of this format.
        bool sameBefore = previous && *previous == format;
        const qsizetype from = fragment.position() - block.position();
        for (qsizetype i = from; i < from + fragment.length(); ++i) {
            const char16_t c = text.at(i).unicode();
            const auto [script, owner] = scripts[size_t(i)];
            if (c == QChar::LineSeparator) {
                // A line end in the format of the character before it, in the same script,
                // adds nothing to that character's box; one of another format adds its
                // first font's in the common script, and in another script the box of
                // the fonts of that script, as a character of no script of its own takes.
                if (!sameBefore)
                    line.take(script > QChar::Script_Latin ? glyphBoxInScript(table, c, script, QChar(owner))
                                                           : lineEndBox(table));
                if (!endLine())
                    return std::nullopt;
                continue;
            }
            if (const qsizetype length = emojiClusterLength(text, i);
                length > 0 && i + length <= from + fragment.length()) {
                line.take(clusterBox(table, QStringView(text).sliced(i, length), script, QChar(owner)));
                empty = false;
                sameBefore = true;
                i += length - 1;
                continue;
            }
            if (c == QChar::ObjectReplacementCharacter || !standsAlone(c))
                return std::nullopt;
            const QChar::Script own = QChar::script(c);
            line.take(own <= QChar::Script_Common && script > QChar::Script_Latin
                          ? glyphBoxInScript(table, c, script, QChar(owner))
                          : glyphBox(table, c));
            empty = false;
            sameBefore = true;
        }
        previous = format;
        if (line.advance * 1.02 + 1 > width)
            return std::nullopt;
    }
    if (!endLine())
        return std::nullopt;
    return height;
}

// The height of a block of colour emoji objects alone (with the zero-width characters that
// keep their clusters' length and breaks) laid out at `width`, its lines broken as the text
// engine breaks them, in its fixed-point steps: an object adds its own advance, and a line
// that holds something ends before an object that would pass the column; the zero-width
// characters join the line before them at a break opportunity after them, else they go
// with the object after them. Each line is as tall as the boxes it holds. Nothing when the
// block holds anything else, or an object wider than the column (whose line the document's
// layout lays out again wrapping anywhere).
std::optional<qreal> wrappedEmojiBlockHeight(const QTextBlock& block, const QFont& base, qreal width, qreal percent)
{
    const QString text = block.text();
    if (text.isEmpty())
        return std::nullopt;
    const auto fixed = [](qreal v) { return qint64(v * 64); };
    const qint64 column = fixed(width);
    struct Part {
        qint64 advance = 0;
        qsizetype length = 0;
        qreal ascent = 0, descent = 0, over = 0; // over: ascent plus leading
        void take(const GlyphBox& g)
        {
            ascent = std::max(ascent, g.ascent);
            descent = std::max(descent, g.descent);
            over = std::max(over, g.ascent + g.leading);
        }
        void add(const Part& p)
        {
            take({0, p.ascent, p.descent, p.over - p.ascent});
            advance += p.advance;
            length += p.length;
        }
    };
    Part line;
    Part pending; // what goes on the line at the next break opportunity or object that fits
    qreal height = 0;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    EmojiBoxCache emoji;
    // The fragments follow each other: their places are counted (asking a fragment for its
    // place walks the document's tree).
    qsizetype from = -1;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (from < 0)
            from = fragment.position() - block.position();
        const QTextCharFormat format = fragment.charFormat();
        if (format.objectType() != emojiObjectType)
            return std::nullopt;
        const EmojiBoxes boxes = emoji.of(format, base, block.document());
        const qint64 advance = fixed(boxes.object.advance);
        if (advance > column || boxes.joiner.advance != 0 || boxes.wordJoiner.advance != 0)
            return std::nullopt;
        const qsizetype end = from + fragment.length();
        for (qsizetype i = from; i < end; ++i) {
            const char16_t c = text.at(i).unicode();
            ++pending.length;
            if (c == QChar::ObjectReplacementCharacter) {
                pending.take(boxes.object);
                pending.advance += advance;
                if (line.length > 0 && line.advance + pending.advance > column) {
                    height += proportionalLine(line.ascent, line.descent, line.over - line.ascent, percent);
                    line = pending;
                } else {
                    line.add(pending);
                }
                pending = {};
                continue;
            }
            if (c != 0x200C && c != 0x2060)
                return std::nullopt;
            pending.take(c == 0x200C ? boxes.joiner : boxes.wordJoiner);
            breaks.setPosition(i + 1);
            if (i + 1 == text.size() || breaks.isAtBoundary()) {
                line.add(pending);
                pending = {};
            }
        }
        from = end;
    }
    line.add(pending);
    if (line.length == 0)
        return std::nullopt;
    return height + proportionalLine(line.ascent, line.descent, line.over - line.ascent, percent);
}

// The height of a short text when it surely fits one line of `width`: the sum of its
// characters' own advances leaves room for what shaping may add (kerning moves a pair
// by a fraction of a pixel). Nothing when it may not fit or when a character's advance
// depends on its neighbours; the lines are then laid out.
std::optional<qreal> oneLineHeight(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                                   const QFont& base, qreal width, qreal percent)
{
    if (text.isEmpty())
        return std::nullopt;
    qreal advance = 0;
    qreal ascent = 0;
    qreal descent = 0;
    qreal leading = 0;
    qsizetype covered = 0;
    for (const QTextLayout::FormatRange& range : formats) {
        if (range.start != covered || range.format.verticalAlignment() != QTextCharFormat::AlignNormal)
            return std::nullopt;
        GlyphTable& table = glyphTable(range.format, base);
        for (qsizetype i = range.start; i < range.start + range.length; ++i) {
            const char16_t c = text.at(i).unicode();
            const qsizetype cluster = emojiClusterLength(text, i);
            if (cluster == 0 && !standsAlone(c))
                return std::nullopt;
            if (i + cluster > range.start + range.length)
                return std::nullopt;
            const GlyphBox& g = cluster > 0
                ? clusterBox(table, QStringView(text).sliced(i, cluster), QChar::Script_Common, QChar())
                : glyphBox(table, c);
            i += std::max<qsizetype>(cluster, 1) - 1;
            advance += g.advance;
            ascent = std::max(ascent, g.ascent);
            descent = std::max(descent, g.descent);
            leading = std::max(leading, g.leading);
        }
        if (advance * 1.02 + 1 > width)
            return std::nullopt;
        covered = range.start + range.length;
    }
    if (covered != text.size())
        return std::nullopt;
    return proportionalLine(ascent, descent, leading, percent);
}

// The formats of short texts, shared between texts of one format (a message of many short
// paragraphs holds few formats).
QTextCharFormat sharedFormat(const QTextCharFormat& format)
{
    thread_local std::vector<QTextCharFormat> recent;
    for (size_t i = 0; i < recent.size(); ++i) {
        if (recent[i] == format) {
            if (i > 0)
                std::swap(recent[i], recent[i - 1]);
            return recent[i > 0 ? i - 1 : 0];
        }
    }
    if (recent.size() >= 16)
        recent.pop_back();
    recent.push_back(format);
    return format;
}

// The text as a document gives it back, without copying a text that needs no change.
QString documentPlainTextOf(const QString& text)
{
    const bool same = std::none_of(text.begin(), text.end(), [](QChar c) {
        return c == QChar::Nbsp || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
    });
    return same ? text : documentPlainText(text);
}

} // namespace

void RichTextNode::buildShort(const InlineSpans& spans, const RichStyle& style, Qt::Alignment align)
{
    short_ = std::make_unique<Short>();
    Short& s = *short_;
    s.font = style.font();
    s.lineHeight = proportionalLineHeight(s.font, style.size, style.lineHeightOr(1.0));
    s.option = QTextOption(align);
    s.option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QString all;
    if (spans.size() == 1) {
        all = spans.front().text;
    } else {
        for (const InlineSpan& span : spans)
            all += span.text;
    }
    const std::vector<qsizetype> breaks = longRunBreaks(all);
    s.text = withBreaks(all, breaks);
    // A document starts a new block at each of these; the lines of one block break there
    // alike.
    const auto blockEnd = [](QChar c) { return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator; };
    if (std::any_of(s.text.cbegin(), s.text.cend(), blockEnd))
        std::replace_if(s.text.begin(), s.text.end(), blockEnd, QChar(QChar::LineSeparator));
    s.formats.reserve(spans.size());
    qsizetype offset = 0;
    qsizetype added = 0; // breaks before `offset`
    auto nextBreak = breaks.begin();
    for (const InlineSpan& span : spans) {
        const qsizetype end = offset + span.text.size();
        qsizetype inside = 0;
        while (nextBreak != breaks.end() && *nextBreak < end) {
            ++nextBreak;
            ++inside;
        }
        const qsizetype length = span.text.size() + inside;
        if (length > 0)
            s.formats.append({int(offset + added), int(length), sharedFormat(span.format)});
        added += inside;
        offset = end;
    }
    // A character followed by the emoji presentation selector takes the colour emoji
    // fonts first (the text's own fonts may have a plain form of it): its two characters
    // become a range of their own, cut out of the span's.
    for (qsizetype at = s.text.indexOf(QChar(0xFE0F), 1); at > 0; at = s.text.indexOf(QChar(0xFE0F), at + 1)) {
        const int start = int(at - 1);
        if (!asksForEmojiPresentation(QStringView(s.text).sliced(start)))
            continue;
        const auto range = std::find_if(s.formats.begin(), s.formats.end(), [&](const auto& r) {
            return start >= r.start && start + 2 <= r.start + r.length;
        });
        if (range == s.formats.end())
            continue;
        const QTextLayout::FormatRange whole = *range;
        QTextCharFormat emoji = whole.format;
        QStringList families = colourEmojiFamilies();
        families += emoji.hasProperty(QTextFormat::FontFamilies) ? emoji.fontFamilies().toStringList()
                                                                 : s.font.families();
        emoji.setFontFamilies(families);
        QList<QTextLayout::FormatRange> parts;
        if (start > whole.start)
            parts.append({whole.start, start - whole.start, whole.format});
        parts.append({start, 2, emoji});
        if (start + 2 < whole.start + whole.length)
            parts.append({start + 2, whole.start + whole.length - start - 2, whole.format});
        const qsizetype index = range - s.formats.begin();
        s.formats.remove(index);
        for (qsizetype i = 0; i < parts.size(); ++i)
            s.formats.insert(index + i, parts[i]);
    }
    if (s.formats.size() == 1 && s.formats.front().start == 0 && s.formats.front().length == s.text.size()) {
        s.whole = s.formats.front().format;
        s.formats = {};
        s.inOneFormat = true;
    }
    countBuilt(all.size() + qsizetype(breaks.size()));
    label = documentPlainTextOf(all);
}

QSizeF RichTextNode::layoutShort(qreal maxWidth)
{
    Short& s = *short_;
    s.width = std::max<qreal>(1, maxWidth);
    if (!shrink_) {
        if (const std::optional<qreal> height = oneLineHeight(s.text, s.ranges(), s.font, s.width, s.lineHeight)) {
            releaseLineLayout();
            return {maxWidth, std::ceil(*height)};
        }
    }
    qreal height = layShortLines();
    qreal width = maxWidth;
    if (shrink_) {
        qreal widest = 0;
        for (int i = 0; i < s.lines->lineCount(); ++i)
            widest = std::max(widest, s.lines->lineAt(i).naturalTextWidth());
        width = std::min(maxWidth, std::ceil(widest));
        if (std::max<qreal>(1, width) != s.width) {
            s.width = std::max<qreal>(1, width);
            height = layShortLines();
        }
    }
    return {width, std::ceil(height)};
}

qreal RichTextNode::layShortLines() const
{
    Short& s = *short_;
    if (!s.lines) {
        s.lines = std::make_unique<QTextLayout>(s.text, s.font);
        s.lines->setTextOption(s.option);
        s.lines->setFormats(s.ranges());
        // The shaped glyphs stay with the lines, so a paint draws them instead of shaping
        // the text again.
        s.lines->setCacheEnabled(true);
    }
    const qreal height = layLines(*s.lines, s.width, s.lineHeight);
    s.held.hold(this, env_);
    return height;
}

const QTextLayout& RichTextNode::shortLines() const
{
    if (!short_->lines)
        layShortLines();
    else
        short_->held.hold(this, env_);
    return *short_->lines;
}

void RichTextNode::releaseLineLayout() const
{
    if (!short_)
        return;
    short_->held.leave();
    short_->lines.reset();
}

bool RichTextNode::holdsLineLayout() const
{
    return short_ && short_->lines;
}

QString RichTextNode::shortAnchorAt(QPointF point) const
{
    const Short& s = *short_;
    const int at = characterAt(shortLines(), point);
    if (at < 0)
        return {};
    for (const QTextLayout::FormatRange& range : s.ranges())
        if (at >= range.start && at < range.start + range.length)
            return range.format.anchorHref();
    return {};
}

QTextDocument* RichTextNode::document() const
{
    if (!doc_ && short_) {
        // The document a longer text would have been built as.
        const Short& s = *short_;
        doc_ = std::make_unique<QTextDocument>();
        doc_->setUndoRedoEnabled(false);
        doc_->setDocumentMargin(0);
        doc_->setDefaultFont(s.font);
        doc_->setDefaultTextOption(s.option);
        QTextCursor cursor(doc_.get());
        cursor.beginEditBlock();
        QTextBlockFormat block;
        block.setAlignment(s.option.alignment());
        block.setLineHeight(s.lineHeight, QTextBlockFormat::ProportionalHeight);
        cursor.setBlockFormat(block);
        for (const QTextLayout::FormatRange& range : s.ranges())
            cursor.insertText(s.text.mid(range.start, range.length), range.format);
        cursor.endEditBlock();
    }
    if (long_) {
        // Inspected through the document, the text is laid out by the document's layout
        // from now on (the same lines).
        long_->documentShown = true;
        if (long_->ownLayout) {
            // The document's layout starts every block wrapping anywhere.
            if (std::any_of(long_->cuts.begin(), long_->cuts.end(), [](const Cut& c) { return c.wordsOnly; }))
                const_cast<RichTextNode*>(this)->joinPieces();
            useDocumentLayout();
        }
    }
    // Laid out at the width the text was last measured at, so its lines are those shown.
    if (short_ && doc_->textWidth() != short_->width) {
        setDocumentWidth(*doc_, short_->width);
        doc_->size(); // lays the lines out now
    }
    return doc_.get();
}

void RichTextNode::forgetBlocksFrom(int number) const
{
    if (!long_->ownLayout)
        return;
    long_->validBlocks = std::min(long_->validBlocks, number);
    for (QTextBlock b = doc_->findBlockByNumber(number); b.isValid(); b = b.next())
        b.clearLayout();
}

void RichTextNode::measureOwnBlocks(qreal width) const
{
    Long& l = *long_;
    const int count = doc_->blockCount();
    l.validBlocks = std::clamp(l.validBlocks, 0, count);
    l.tops.resize(size_t(l.validBlocks) + 1);
    for (QTextBlock b = doc_->findBlockByNumber(l.validBlocks); b.isValid(); b = b.next())
        l.tops.push_back(l.tops.back() + ownBlockHeight(b, width));
    l.validBlocks = count;
}

namespace {

qreal blockLineHeightPercent(const QTextBlock& block)
{
    const QTextBlockFormat format = block.blockFormat();
    return format.lineHeightType() == QTextBlockFormat::ProportionalHeight ? format.lineHeight() : 100;
}

// The lines of a laid-out block, one below the other, as the document's layout places them.
qreal linesHeight(const QTextLayout& layout, qreal percent)
{
    qreal height = 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        height += proportionalLine(line.ascent(), line.descent(), line.leading(), percent);
    }
    return height;
}

// Whether the block holds lines laid out at `width`.
bool laidOutAt(const QTextLayout* layout, qreal width)
{
    if (!layout || layout->lineCount() == 0)
        return false;
    // A line whose text does not fit is wider than the column (see setLineWidthAsDocument):
    // the lines were laid out at `width` when one line is as wide, or every line overflows it.
    const qreal column = fixedStep(width);
    bool overflowing = true;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        if (line.width() == column)
            return true;
        overflowing = overflowing && line.width() > column && line.naturalTextWidth() > column;
    }
    return overflowing;
}

} // namespace

qreal RichTextNode::ownBlockHeight(const QTextBlock& block, qreal width) const
{
    const qreal percent = blockLineHeightPercent(block);
    if (const QTextLayout* layout = block.layout(); laidOutAt(layout, width))
        return linesHeight(*layout, percent);
    if (const std::optional<qreal> height = measuredBlockHeight(block, doc_->defaultFont(), width, percent))
        return *height;
    if (const std::optional<qreal> height = wrappedEmojiBlockHeight(block, doc_->defaultFont(), width, percent))
        return *height;
    return layOwnBlock(block, width);
}

qreal RichTextNode::layOwnBlock(const QTextBlock& block, qreal width) const
{
    // The options, line widths and places the document's layout gives a block's lines.
    QTextLayout* layout = block.layout();
    const QTextBlockFormat format = block.blockFormat();
    QTextOption option = doc_->defaultTextOption();
    const Qt::LayoutDirection direction = block.textDirection();
    option.setTextDirection(direction);
    option.setTabs(format.tabPositions());
    const Qt::Alignment align = format.hasProperty(QTextFormat::BlockAlignment) ? format.alignment() : option.alignment();
    option.setAlignment(QStyle::visualAlignment(direction, align));
    const bool wordOrAnywhere = option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere;
    if (wordOrAnywhere && startsWrappingAtWords(block))
        option.setWrapMode(QTextOption::WordWrap);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    const qreal percent = blockLineHeightPercent(block);
    qreal y = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLeadingIncluded(true);
        setLineWidthAsDocument(*layout, line, width, wordOrAnywhere);
        line.setPosition(QPointF(0, y));
        y += proportionalLine(line.ascent(), line.descent(), line.leading(), percent);
    }
    layout->endLayout();
    return y;
}

QTextLayout* RichTextNode::ownLines(const QTextBlock& block, int number) const
{
    QTextLayout* layout = block.layout();
    if (!laidOutAt(layout, long_->ownWidth))
        layOwnBlock(block, long_->ownWidth);
    if (size_t(number) < long_->tops.size())
        layout->setPosition(QPointF(0, long_->tops[size_t(number)]));
    return layout;
}

int RichTextNode::ownBlockAt(qreal y) const
{
    // Text that changed since the last layout is measured first.
    if (long_->validBlocks != doc_->blockCount() && long_->ownWidth >= 0)
        measureOwnBlocks(long_->ownWidth);
    const std::vector<qreal>& tops = long_->tops;
    if (long_->validBlocks != doc_->blockCount() || tops.size() < 2 || y >= tops.back())
        return -1;
    const auto after = std::upper_bound(tops.begin(), tops.end(), y);
    return std::max(0, int(after - tops.begin()) - 1);
}

QString RichTextNode::ownAnchorAt(QPointF point) const
{
    const int number = ownBlockAt(point.y());
    if (number < 0 || point.y() < 0)
        return {};
    const QTextBlock block = doc_->findBlockByNumber(number);
    const QTextLayout* lines = ownLines(block, number);
    const int pos = characterAt(*lines, point - lines->position());
    if (pos < 0)
        return {};
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const int start = fragment.position() - block.position();
        if (pos >= start && pos < start + fragment.length())
            return fragment.charFormat().anchorHref();
    }
    return {};
}

void RichTextNode::useDocumentLayout() const
{
    long_->ownLayout = false;
    if (!long_->hasLayout)
        return;
    setDocumentWidth(*doc_, std::max<qreal>(1, long_->ownWidth));
    doc_->size(); // lays the lines out now
}

// ----- PlainTextNode -----

PlainTextNode::PlainTextNode(const QString& text, const RichStyle& style, QString kind)
    : ViewNode(std::move(kind)), text_(text), style_(style), font_(style.font())
{
    label = text;
    cutPieces();
}

PlainTextNode::~PlainTextNode() = default;

qsizetype PlainTextNode::stretchEnd(qsizetype from) const
{
    // A stretch ends after its line end, else at a space near its length, else between
    // graphemes at or after its length. What decides it lies before its end or is the
    // character at it, so a stretch that ends before the text does stays where it is as
    // the text grows.
    const qsizetype size = text_.size();
    const qsizetype end = from + unwrappedStretch;
    if (end >= size)
        return size;
    if (const qsizetype newline = QStringView(text_).sliced(from, end - from).indexOf(u'\n'); newline >= 0)
        return from + newline + 1;
    for (qsizetype at = end; at > std::max(from + 1, end - 256); --at)
        if (text_.at(at - 1) == u' ')
            return at;
    // The graphemes of a window from the stretch's start that reaches past the boundary
    // (a boundary is known once the character after it is).
    for (qsizetype reach = 64;; reach *= 2) {
        const qsizetype to = std::min(size, end + reach);
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text_.constData() + from, to - from);
        graphemes.setPosition(end - from);
        if (graphemes.isAtBoundary())
            return end;
        const qsizetype next = graphemes.toNextBoundary();
        if (next >= 0 && from + next < to)
            return from + next;
        if (to == size)
            return size;
    }
}

void PlainTextNode::cutPieces()
{
    qsizetype from = pieces_.empty() ? 0 : pieces_.back().end;
    const bool stretches = stretchesLines();
    do {
        qsizetype end = text_.size();
        if (text_.size() - from > pieceLength) {
            if (stretches) {
                // After the first stretch that ends at least pieceLength in: after a line
                // end, or inside a long line, where the next piece goes on along the row.
                qsizetype at = from;
                while (at - from < pieceLength && at < text_.size())
                    at = stretchEnd(at);
                if (at < text_.size())
                    end = at;
            } else {
                const qsizetype newline = text_.indexOf(u'\n', from + pieceLength);
                if (newline >= 0 && newline + 1 < text_.size())
                    end = newline + 1;
            }
        }
        Piece piece;
        piece.start = from;
        piece.end = end;
        piece.continues = end < text_.size() && text_.at(end - 1) != u'\n';
        pieces_.push_back(std::move(piece));
        from = end;
    } while (from < text_.size());
}

void PlainTextNode::recutPieces()
{
    held_.leave();
    pieces_.clear();
    laidOut_ = 0;
    cutPieces();
}

bool PlainTextNode::extend(const QString& text)
{
    if (maxLines_ > 0)
        return false;
    // The pieces before the last that end inside the unchanged text (the character after
    // them too) stay; the rest is cut anew.
    const qsizetype same = commonPrefixLength(text, text_);
    size_t keep = 0;
    while (keep + 1 < pieces_.size() && pieces_[keep].end < same)
        ++keep;
    pieces_.resize(keep);
    laidOut_ = std::min(laidOut_, keep);
    text_ = text;
    label = text;
    cutPieces();
    invalidateLayout();
    return true;
}

void PlainTextNode::layoutPiece(Piece& piece, qreal maxWidth, int firstLine, qreal startX) const
{
    const QFontMetricsF metrics(font_);
    qsizetype length = piece.end - piece.start;
    // A piece's own line end stands between it and the next piece.
    if (piece.end < text_.size() && length > 0 && text_.at(piece.end - 1) == u'\n')
        --length;
    QString prepared = text_.mid(piece.start, length);
    prepared.replace(u'\n', QChar::LineSeparator);
    if (wrap_)
        prepared = withBreaks(prepared, longRunBreaks(prepared));
    piece.layout = std::make_unique<QTextLayout>(prepared, font_);
    piece.layout->setCacheEnabled(true); // painted from the shaped glyphs, not shaped again
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(wrap_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    // A line that does not wrap and is longer than a stretch is laid out as stretches side
    // by side (each a line of the layout, ended at a space where one is near, else between
    // graphemes): a paint draws only the stretches its clip reaches, whatever the line's
    // length. A piece of such a line (which starts or ends inside it) is laid out so too.
    const bool insideLine = piece.continues || (piece.start > 0 && text_.at(piece.start - 1) != u'\n');
    const bool stretches = stretchesLines() && (prepared.size() > unwrappedStretch || insideLine);
    if (stretches)
        option.setWrapMode(QTextOption::WrapAnywhere); // the text engine ends a line at its column count only then
    piece.layout->setTextOption(option);
    piece.layout->beginLayout();
    int count = 0;
    qreal widest = 0;
    qreal x = startX; // where the next stretch of the row stands
    bool rowOpen = startX > 0;
    piece.stretched = false;
    for (;;) {
        QTextLine line = piece.layout->createLine();
        if (!line.isValid())
            break;
        if (stretches) {
            const qsizetype end = std::min(stretchEnd(piece.start + line.textStart()), piece.start + length);
            line.setNumColumns(int(end - piece.start) - line.textStart());
            piece.stretched = true;
        } else {
            line.setLineWidth(wrap_ ? std::max<qreal>(1, maxWidth) : 1e7);
        }
        line.setPosition(QPointF(x, count * lineHeight_ + (lineHeight_ - metrics.height()) / 2));
        widest = std::max(widest, x + line.naturalTextWidth());
        const int end = line.textStart() + line.textLength();
        const bool rowGoesOn = end < prepared.size() ? prepared.at(end - 1) != QChar::LineSeparator : piece.continues;
        if (stretches && rowGoesOn) {
            x += line.cursorToX(end) - line.x(); // the row goes on after the stretch's trailing spaces
            rowOpen = true;
        } else {
            x = 0;
            rowOpen = false;
            ++count;
        }
    }
    piece.layout->endLayout();
    piece.firstLine = firstLine;
    piece.lines = std::max(1, count + (rowOpen ? 1 : 0));
    piece.widest = widest;
    piece.startX = startX;
    piece.endX = x;
}

QSizeF PlainTextNode::doLayout(qreal maxWidth)
{
    const QFontMetricsF metrics(font_);
    lineHeight_ = style_.lineHeight ? *style_.lineHeight * style_.size : metrics.lineSpacing();
    if (maxLines_ <= 0) {
        shown_ = text_;
        layout_.reset();
        if (maxWidth != piecesWidth_ || (laidOut_ > 0 && !pieces_.front().layout)) {
            laidOut_ = 0;
            piecesWidth_ = maxWidth;
        }
        lastLaidOut_ = int(pieces_.size() - laidOut_);
        lastLaidOutCharacters_ = 0;
        for (size_t i = laidOut_; i < pieces_.size(); ++i) {
            // A piece after one that ends inside a line goes on along that line's row.
            int firstLine = 0;
            qreal startX = 0;
            if (i > 0) {
                const Piece& before = pieces_[i - 1];
                firstLine = before.firstLine + before.lines - (before.continues ? 1 : 0);
                startX = before.continues ? before.endX : 0;
            }
            layoutPiece(pieces_[i], maxWidth, firstLine, startX);
            lastLaidOutCharacters_ += pieces_[i].end - pieces_[i].start;
        }
        laidOut_ = pieces_.size();
        qreal widest = 0;
        for (const Piece& piece : pieces_)
            widest = std::max(widest, piece.widest);
        const qreal width = shrink_ ? (wrap_ ? std::min(maxWidth, std::ceil(widest)) : std::ceil(widest)) : maxWidth;
        for (Piece& piece : pieces_)
            if (piece.layout)
                alignLines(*piece.layout, width);
        if (pieces_.size() == 1)
            held_.hold(this, env_);
        const Piece& last = pieces_.back();
        return {width, (last.firstLine + last.lines) * lineHeight_};
    }
    auto run = [&](const QString& text, int lineCap, QString* rest) {
        QString prepared = text;
        prepared.replace(u'\n', QChar::LineSeparator);
        if (wrap_)
            prepared = withBreaks(prepared, longRunBreaks(prepared));
        layout_ = std::make_unique<QTextLayout>(prepared, font_);
        layout_->setCacheEnabled(true); // painted from the shaped glyphs, not shaped again
        // Lines are placed by hand below; an aligned option would move them a second time.
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(wrap_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
        layout_->setTextOption(option);
        layout_->beginLayout();
        int count = 0;
        qreal widest = 0;
        for (;;) {
            QTextLine line = layout_->createLine();
            if (!line.isValid())
                break;
            if (lineCap > 0 && count == lineCap) {
                if (rest)
                    *rest = prepared.mid(line.textStart());
                break;
            }
            line.setLineWidth(wrap_ ? std::max<qreal>(1, maxWidth) : 1e7);
            line.setPosition(QPointF(0, count * lineHeight_ + (lineHeight_ - metrics.height()) / 2));
            widest = std::max(widest, line.naturalTextWidth());
            ++count;
        }
        layout_->endLayout();
        return std::pair{count, widest};
    };
    QString rest;
    auto [lines, widest] = run(text_, maxLines_, &rest);
    shown_ = text_;
    if (!rest.isEmpty() && lines > 0) {
        // Cut the last line that fits with an ellipsis.
        const QTextLine last = layout_->lineAt(lines - 1);
        QString prefix = layout_->text().left(last.textStart());
        QString tail = layout_->text().mid(last.textStart());
        tail.replace(QChar::LineSeparator, u' ');
        if (!text_.contains(QChar(addedBreak))) {
            prefix.remove(QChar(addedBreak));
            tail.remove(QChar(addedBreak));
        }
        shown_ = prefix + metrics.elidedText(tail, Qt::ElideRight, std::max<qreal>(1, maxWidth));
        std::tie(lines, widest) = run(shown_, maxLines_, nullptr);
        shown_.replace(QChar::LineSeparator, u'\n');
    } else if (!wrap_ && maxLines_ == 1 && widest > maxWidth) {
        shown_ = metrics.elidedText(QString(text_).replace(u'\n', u' '), Qt::ElideRight, std::max<qreal>(1, maxWidth));
        std::tie(lines, widest) = run(shown_, 1, nullptr);
    }
    const qreal width = shrink_ ? (wrap_ ? std::min(maxWidth, std::ceil(widest)) : std::ceil(widest)) : maxWidth;
    alignLines(*layout_, width);
    return {width, std::max(1, lines) * lineHeight_};
}

void PlainTextNode::paint(QPainter& painter) const
{
    painter.setPen(style_.color.isValid() ? style_.color : painter.pen().color());
    if (layout_) {
        layout_->draw(&painter, QPointF());
        return;
    }
    if (pieces_.size() == 1 && piecesWidth_ >= 0) {
        Piece& only = pieces_.front();
        if (!only.layout) {
            layoutPiece(only, piecesWidth_, 0, 0);
            alignLines(*only.layout, size().width());
        }
        held_.hold(this, env_);
    }
    if (pieces_.empty() || !pieces_.front().layout)
        return;
    // Lines stand lineHeight_ apart: only the pieces and lines the clip reaches are drawn.
    int first = 0;
    int last = std::numeric_limits<int>::max();
    if (painter.hasClipping() && lineHeight_ > 0) {
        const QRectF clip = painter.clipBoundingRect();
        first = int(std::max(0.0, std::floor(clip.top() / lineHeight_) - 1));
        last = int(std::clamp(std::ceil(clip.bottom() / lineHeight_) + 1, 0.0, 1e9));
    }
    // The first piece whose last row is at or after the first line (the pieces of a long
    // line share its row).
    auto piece = std::partition_point(pieces_.begin(), pieces_.end(),
                                      [first](const Piece& p) { return p.firstLine + p.lines <= first; });
    for (; piece != pieces_.end() && piece->firstLine < last; ++piece) {
        if (!piece->layout)
            break;
        const QPointF origin(0, piece->firstLine * lineHeight_);
        if (piece->stretched) {
            // Stretches of long lines side by side: those the clip reaches.
            QRectF clip(-1e9, -1e9, 2e9, 2e9);
            if (painter.hasClipping())
                clip = painter.clipBoundingRect().translated(-origin).adjusted(-lineHeight_, -lineHeight_, lineHeight_,
                                                                               lineHeight_);
            for (int i = 0; i < piece->layout->lineCount(); ++i) {
                const QTextLine line = piece->layout->lineAt(i);
                if (line.y() > clip.bottom() || line.y() + line.height() < clip.top() || line.x() > clip.right()
                    || line.x() + line.horizontalAdvance() < clip.left())
                    continue;
                line.draw(&painter, origin);
            }
            continue;
        }
        const int from = std::max(0, first - piece->firstLine);
        const int to = std::min(piece->layout->lineCount(), last - piece->firstLine);
        for (int i = from; i < to; ++i)
            piece->layout->lineAt(i).draw(&painter, origin);
    }
}

void PlainTextNode::alignLines(QTextLayout& layout, qreal width) const
{
    if (align_ == Qt::AlignLeft)
        return;
    for (int i = 0; i < layout.lineCount(); ++i) {
        QTextLine line = layout.lineAt(i);
        qreal x = 0;
        if (align_ & Qt::AlignHCenter)
            x = (width - line.naturalTextWidth()) / 2;
        else if (align_ & Qt::AlignRight)
            x = width - line.naturalTextWidth();
        line.setPosition(QPointF(std::max<qreal>(0, x), line.position().y()));
    }
}

void PlainTextNode::releaseLineLayout() const
{
    held_.leave();
    if (pieces_.size() == 1)
        pieces_.front().layout.reset();
}

// ----- BoxNode -----

QSizeF BoxNode::doLayout(qreal maxWidthIn)
{
    // Insets that would leave the content almost no width shrink in proportion, so deeply
    // nested padded boxes cannot squeeze text into a one-character column of huge height.
    usedMargin_ = margin;
    usedPadding_ = padding;
    const qreal insets = margin.h() + padding.h();
    const qreal minContent = std::min<qreal>(maxWidthIn, minContentWidth);
    if (insets > 0 && maxWidthIn - insets < minContent) {
        const qreal scale = std::max<qreal>(0, maxWidthIn - minContent) / insets;
        for (Insets* in : {&usedMargin_, &usedPadding_}) {
            in->left *= scale;
            in->right *= scale;
            in->top *= scale;
            in->bottom *= scale;
        }
    }
    const Insets& m = usedMargin_;
    const Insets& p = usedPadding_;
    const qreal outer = std::max<qreal>(0, maxWidthIn - m.h());
    qreal cap = outer;
    if (maxWidth)
        cap = std::min(cap, std::max<qreal>(0, *maxWidth));
    const bool fixedWidth = fullWidth || width.has_value();
    qreal w = cap;
    if (!fullWidth && width)
        w = std::min(cap, std::max<qreal>(0, *width));
    ViewNode* c = child();
    QSizeF childSize;
    if (c)
        childSize = c->layout(std::max<qreal>(0, w - p.h()));
    if (!fixedWidth) {
        w = std::min(cap, childSize.width() + p.h());
        if (minWidth)
            w = std::max(w, std::min(cap, *minWidth));
    }
    qreal h = height ? std::max<qreal>(0, *height) : childSize.height() + p.v();
    h = std::max(h, minHeight);
    if (c) {
        const qreal free = std::max<qreal>(0, w - p.h() - childSize.width());
        qreal x = m.left + p.left;
        if (childAlign & Qt::AlignHCenter)
            x += free / 2;
        else if (childAlign & Qt::AlignRight)
            x += free;
        qreal y = m.top + p.top;
        if (childAlign & Qt::AlignVCenter)
            y += std::max<qreal>(0, (h - p.v() - childSize.height()) / 2);
        c->setPos({x, y});
    }
    if (height)
        clip = true;
    return {w + m.h(), h + m.v()};
}

QRectF BoxNode::frameRect() const
{
    const Insets& m = usedMargin_;
    return QRectF(m.left, m.top, size().width() - m.h(), size().height() - m.v());
}

void BoxNode::paintDecoration(QPainter& painter) const
{
    const QRectF frame = frameRect();
    if (frame.isEmpty())
        return;
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A tall box (a quote around a long reply) is drawn only as far as the clip reaches: its
    // decoration cut a little past the clip, where neither its border, its shadow nor the
    // smoothing of its edges shows, with square corners where it is cut (its rounded ones
    // lie beyond). Filling or stroking the whole box would cost its whole height on every
    // paint.
    QRectF drawn = frame;
    Radii radii = radius;
    if (painter.hasClipping()) {
        // The radii as the whole frame's path takes them.
        Radii cutRadii = radius;
        const qreal limit = std::min(frame.width(), frame.height()) / 2;
        for (qreal* r : {&cutRadii.tl, &cutRadii.tr, &cutRadii.br, &cutRadii.bl})
            *r = std::clamp(*r, 0.0, limit);
        const qreal corner = std::max({cutRadii.tl, cutRadii.tr, cutRadii.br, cutRadii.bl});
        const qreal beyond = borderWidth + 2 + (shadow ? shadow->blur + std::abs(shadow->offsetY) : 0);
        const QRectF clip = painter.clipBoundingRect().adjusted(0, -beyond, 0, beyond);
        // A cut stays past the corners it keeps by their size, so they keep their shape.
        const qreal least = 2 * corner + 2;
        QRectF cut = frame;
        if (frame.top() + corner < clip.top()) {
            cut.setTop(std::min(clip.top(), frame.bottom() - least));
            cutRadii.tl = cutRadii.tr = 0;
        }
        if (frame.bottom() - corner > std::max(clip.bottom(), cut.top() + least)) {
            cut.setBottom(std::max(clip.bottom(), cut.top() + least));
            cutRadii.bl = cutRadii.br = 0;
        }
        if (cut != frame && cut.top() >= frame.top() && cut.height() >= least) {
            drawn = cut;
            radii = cutRadii;
        }
    }
    const QPainterPath path = roundedPath(drawn, radii);
    if (shadow && shadow->color.alpha() > 0) {
        // A soft shadow: a few widening translucent layers under the box.
        const int layers = 4;
        QColor c = shadow->color;
        const qreal spread = shadow->blur / 2;
        for (int i = layers; i >= 1; --i) {
            const qreal grow = spread * i / layers;
            QColor layer = c;
            layer.setAlphaF(c.alphaF() * (1.0 - (i - 1) / qreal(layers)) / 2);
            Radii r = radii;
            if (drawn.top() == frame.top())
                r.tl += grow, r.tr += grow;
            if (drawn.bottom() == frame.bottom())
                r.br += grow, r.bl += grow;
            painter.fillPath(roundedPath(drawn.adjusted(-grow / 2, shadow->offsetY - grow / 2 + grow,
                                                        grow / 2, shadow->offsetY + grow / 2), r),
                             layer);
        }
    }
    if (gradient) {
        QLinearGradient g(frame.topLeft(), gradient->diagonal ? frame.bottomRight() : frame.topRight());
        g.setColorAt(0, gradient->from);
        g.setColorAt(1, gradient->to);
        painter.fillPath(path, g);
    } else if (background) {
        painter.fillPath(path, *background);
    }
    if (leftAccent && leftAccentWidth > 0)
        painter.fillPath(leftBarPath(drawn, radii, leftAccentWidth), *leftAccent);
    if (borderColor && borderWidth > 0) {
        const qreal half = borderWidth / 2;
        Radii r = radii;
        r.tl = std::max<qreal>(0, r.tl - half); r.tr = std::max<qreal>(0, r.tr - half);
        r.br = std::max<qreal>(0, r.br - half); r.bl = std::max<qreal>(0, r.bl - half);
        painter.setPen(QPen(*borderColor, borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedPath(drawn.adjusted(half, half, -half, -half), r));
    }
}

bool BoxNode::paintCachedDecoration(QPainter& painter) const
{
    if (!shadow && !gradient)
        return false; // a plain fill and border cost less to draw than to cache
    const QTransform& t = painter.transform();
    if (t.type() > QTransform::TxTranslate || t.dx() != std::round(t.dx()) || t.dy() != std::round(t.dy()))
        return false;
    const QRectF frame = frameRect();
    if (frame.isEmpty())
        return true;
    const qreal spread = shadow ? shadow->blur / 2 + 1 : 0;
    const QRectF bounds =
        frame.adjusted(-spread, -spread, spread, (shadow ? std::max<qreal>(0, shadow->offsetY) : 0) + spread)
            .toAlignedRect();
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Small enough that the cache keeps it (larger cards are painted directly).
    constexpr qreal maxPixels = 256 * 1024;
    if (bounds.width() * bounds.height() * dpr * dpr > maxPixels)
        return false;
    // Everything the decoration depends on, with the frame relative to the pixmap.
    QByteArray key("msgbox");
    const auto put = [&key](qreal v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
    const auto putColor = [&key](const std::optional<QColor>& c) {
        const QRgba64 v = c ? c->rgba64() : QRgba64();
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
    };
    for (qreal v : {bounds.width(), bounds.height(), dpr, frame.x() - bounds.x(), frame.y() - bounds.y(),
                    frame.width(), frame.height(), radius.tl, radius.tr, radius.br, radius.bl, borderWidth,
                    leftAccentWidth})
        put(v);
    putColor(background);
    putColor(borderColor);
    putColor(leftAccent);
    if (gradient) {
        putColor(gradient->from);
        putColor(gradient->to);
        put(gradient->diagonal ? 1 : 0);
    }
    if (shadow) {
        putColor(shadow->color);
        put(shadow->offsetY);
        put(shadow->blur);
    }
    const QString name = QString::fromLatin1(key.toBase64());
    QPixmap pixmap;
    if (!QPixmapCache::find(name, &pixmap)) {
        pixmap = QPixmap(QSize(int(std::ceil(bounds.width() * dpr)), int(std::ceil(bounds.height() * dpr))));
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.translate(-bounds.topLeft());
        paintDecoration(p);
        p.end();
        QPixmapCache::insert(name, pixmap);
    }
    painter.drawPixmap(bounds.topLeft(), pixmap);
    return true;
}

namespace {

// While a nest of boxes paints what it holds: the boxes whose decorations it drew already
// (sorted). Painting happens on the UI thread only.
const std::vector<const BoxNode*>* decoratedNest = nullptr;

// A box whose decoration is plain: a solid background, a border and a bar at most, and
// that does not clip what it holds.
bool isPlainBox(const ViewNode* node)
{
    if (typeid(*node) != typeid(BoxNode))
        return false;
    const auto* box = static_cast<const BoxNode*>(node);
    return !box->shadow && !box->gradient && !box->clip && box->child();
}

} // namespace

void BoxNode::leaveDecorationState(QPainter& painter) const
{
    if (frameRect().isEmpty())
        return;
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (borderColor && borderWidth > 0) {
        painter.setPen(QPen(*borderColor, borderWidth));
        painter.setBrush(Qt::NoBrush);
    }
}

bool BoxNode::paintNestDecorations(QPainter& painter, std::vector<const BoxNode*>& drawn) const
{
    // Most boxes are short, or hold something else: they are passed over before the clip
    // is looked at.
    if (!isPlainBox(this) || frameRect().height() < 4 * paintOverhang || !painter.hasClipping())
        return false;
    const QTransform device = painter.deviceTransform();
    if (device.type() > QTransform::TxScale || device.m11() <= 0 || device.m22() <= 0)
        return false;
    const QRectF band = painter.clipBoundingRect();
    const QRectF reach = band.adjusted(-paintOverhang, -paintOverhang, paintOverhang, paintOverhang);
    const QRect deviceBand = device.mapRect(band).toAlignedRect();
    const QRect outer = device.mapRect(frameRect()).toAlignedRect() & deviceBand;
    if (outer.isEmpty())
        return false;

    // The boxes nested one in another down from this one that the band reaches (through
    // columns in which only one plain box reaches it), with the device rows each spans and
    // the rows between its corners, where every line of its decoration is the same.
    struct Link {
        const BoxNode* box;
        QPointF at;
        int top, bottom;             // the rows it draws on
        int straightTop, straightEnd; // the rows where its lines are all alike
    };
    std::vector<Link> chain;
    const ViewNode* node = this;
    QPointF at;
    while (node && chain.size() < maxNestLinks) {
        if (isPlainBox(node)) {
            const auto* box = static_cast<const BoxNode*>(node);
            const QRectF frame = device.mapRect(box->frameRect().translated(at));
            if (frame.isEmpty())
                break;
            const Radii& r = box->radius;
            const qreal edge = box->borderColor ? box->borderWidth : 0;
            const qreal capTop = std::max({r.tl, r.tr, edge}) * device.m22();
            const qreal capBottom = std::max({r.bl, r.br, edge}) * device.m22();
            chain.push_back({box, at, int(std::floor(frame.top())) - 1, int(std::ceil(frame.bottom())) + 1,
                             int(std::ceil(frame.top() + capTop)) + 1, int(std::floor(frame.bottom() - capBottom)) - 1});
            const ViewNode* inner = box->child();
            if (!reach.intersects(QRectF(at + inner->pos(), inner->size())))
                break;
            at += inner->pos();
            node = inner;
        } else if (typeid(*node) == typeid(ColumnNode)) {
            const auto& children = node->children();
            auto it = std::partition_point(children.begin(), children.end(), [&](const auto& child) {
                return at.y() + child->pos().y() + child->size().height() < reach.top();
            });
            const ViewNode* next = nullptr;
            bool several = false;
            for (; it != children.end() && at.y() + (*it)->pos().y() <= reach.bottom(); ++it) {
                if (!isPlainBox(it->get()) || !reach.intersects(QRectF(at + (*it)->pos(), (*it)->size())))
                    continue;
                several = next != nullptr;
                next = it->get();
                if (several)
                    break;
            }
            if (!next || several)
                break;
            at += next->pos();
            node = next;
        } else {
            break;
        }
    }
    if (chain.size() < size_t(nestDepth))
        return false;

    // The band cut into runs of rows at the rows where a box starts, ends or has its
    // corners. In a run, the boxes from the outermost in whose lines are all alike there
    // (a leading part of the chain) are drawn as one line of their decorations laid over
    // the run's rows; the others are drawn box by box, in runs short enough that the
    // raster engine blends them on this thread rather than handing them to its pool.
    const int bandTop = deviceBand.top();
    const int bandEnd = deviceBand.bottom() + 1;
    std::vector<int> cuts{bandTop, bandEnd};
    for (const Link& link : chain)
        for (int row : {link.top, link.bottom, link.straightTop, link.straightEnd})
            if (row > bandTop && row < bandEnd)
                cuts.push_back(row);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    struct Run {
        int top, end;
        size_t alike;  // the leading boxes drawn from one line
        size_t others; // from the boxes after them, the first not reaching the run
    };
    std::vector<Run> runs;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const int top = cuts[i];
        const int end = cuts[i + 1];
        size_t alike = 0;
        while (alike < chain.size() && chain[alike].straightTop <= top && end <= chain[alike].straightEnd)
            ++alike;
        // The boxes lie one in another, so those reaching the run come first.
        size_t others = alike;
        while (others < chain.size() && chain[others].top < end && top < chain[others].bottom)
            ++others;
        if (!runs.empty() && runs.back().end == top && runs.back().alike == alike && runs.back().others == others
            && others == alike)
            runs.back().end = end;
        else
            runs.push_back({top, end, alike, others});
    }

    // One device line of the decorations of the first n boxes, for each n a run needs.
    size_t mostAlike = 0;
    for (const Run& run : runs)
        mostAlike = std::max(mostAlike, run.alike);
    std::vector<QImage> lines(mostAlike);
    if (mostAlike > 0) {
        QImage line(outer.width(), 1, QImage::Format_ARGB32_Premultiplied);
        line.fill(Qt::transparent);
        for (size_t k = 0; k < mostAlike; ++k) {
            {
                QPainter into(&line);
                into.setClipRect(QRect(0, 0, line.width(), 1));
                const int row = (chain[k].straightTop + chain[k].straightEnd) / 2;
                into.setTransform(QTransform::fromTranslate(chain[k].at.x(), chain[k].at.y()) * device
                                  * QTransform::fromTranslate(-outer.left(), -row));
                chain[k].box->paintDecoration(into);
            }
            lines[k] = line.copy();
        }
    }

    const QTransform world = painter.worldTransform();
    const QTransform inDevicePixels = device.inverted() * world;
    // Rows drawn box by box at a time: a few boxes' edges at most, well under the number of
    // spans at which a fill is split between threads.
    constexpr int rowsByBox = 16;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (const Run& run : runs) {
        const int step = run.others > run.alike ? rowsByBox : run.end - run.top;
        for (int top = run.top; top < run.end; top += step) {
            const QRect rows(outer.left(), top, outer.width(), std::min(step, run.end - top));
            painter.save();
            painter.setWorldTransform(inDevicePixels);
            painter.setClipRect(rows, Qt::IntersectClip);
            if (run.alike > 0)
                painter.drawImage(rows, lines[run.alike - 1]);
            for (size_t k = run.alike; k < run.others; ++k) {
                painter.setWorldTransform(world);
                painter.translate(chain[k].at);
                chain[k].box->paintDecoration(painter);
            }
            painter.restore();
        }
    }
    painter.restore();
    drawn.clear();
    drawn.reserve(chain.size());
    for (const Link& link : chain)
        drawn.push_back(link.box);
    std::sort(drawn.begin(), drawn.end());
    return true;
}

void BoxNode::paint(QPainter& painter) const
{
    // The nest this box's paint is in, restored for the boxes painted after it.
    struct NestScope {
        const std::vector<const BoxNode*>* outer = decoratedNest;
        ~NestScope() { decoratedNest = outer; }
    } scope;
    std::vector<const BoxNode*> nest;
    if (decoratedNest && std::binary_search(decoratedNest->begin(), decoratedNest->end(), this)) {
        leaveDecorationState(painter);
    } else if (paintNestDecorations(painter, nest)) {
        decoratedNest = &nest;
        leaveDecorationState(painter);
    } else if (!paintCachedDecoration(painter)) {
        paintDecoration(painter);
    }
    if (clip || !radius.isZero()) {
        painter.save();
        if (clip)
            painter.setClipPath(roundedPath(frameRect(), radius), Qt::IntersectClip);
        paintChildren(painter);
        painter.restore();
    } else {
        paintChildren(painter);
    }
}

// ----- TappableBoxNode -----

Hit TappableBoxNode::hitTest(QPointF point)
{
    Hit inner = hitChildren(point);
    if (inner.action != HitAction::none)
        return inner;
    if (!enabled_ || !frameRect().contains(point))
        return {};
    return {this, action_, href};
}

void TappableBoxNode::paint(QPainter& painter) const
{
    BoxNode::paint(painter);
    if (pressed && enabled_) {
        QColor ink = borderColor.value_or(QColor(0, 0, 0));
        ink.setAlphaF(0.12);
        painter.fillPath(roundedPath(frameRect(), radius), ink);
    }
}

// ----- ColumnNode -----

QSizeF ColumnNode::doLayout(qreal maxWidth)
{
    if (maxWidth != placedWidth_)
        placed_ = 0;
    placed_ = std::min(placed_, children_.size());
    widestUpTo_.resize(children_.size());
    qreal y = 0;
    qreal widest = 0;
    if (placed_ > 0) {
        const ViewNode* last = children_[placed_ - 1].get();
        y = last->pos().y() + last->size().height();
        widest = widestUpTo_[placed_ - 1];
    }
    for (size_t i = placed_; i < children_.size(); ++i) {
        if (i > 0)
            y += gap_;
        ViewNode* child = children_[i].get();
        const QSizeF s = child->layout(maxWidth);
        child->setPos({0, y});
        y += s.height();
        widest = std::max(widest, s.width());
        widestUpTo_[i] = widest;
    }
    lastLaidOut_ = children_.size() - placed_;
    placed_ = children_.size();
    placedWidth_ = maxWidth;
    return {fullWidth ? maxWidth : std::min(maxWidth, widest), y};
}

void ColumnNode::layoutInvalidated(const ViewNode* through)
{
    if (!through) {
        placed_ = 0;
        return;
    }
    // Usually a child near the end: looked for from there.
    for (size_t i = children_.size(); i-- > 0;) {
        if (children_[i].get() == through) {
            placed_ = std::min(placed_, i);
            return;
        }
    }
}

void ColumnNode::paint(QPainter& painter) const
{
    if (!painter.hasClipping()) {
        paintChildren(painter);
        return;
    }
    const QRectF clip = painter.clipBoundingRect().adjusted(-paintOverhang, -paintOverhang, paintOverhang,
                                                            paintOverhang);
    // The children stand in order from the top: the first one the clip reaches is found by
    // halving, and the walk ends at the first one below it.
    auto it = std::partition_point(children_.begin(), children_.end(), [&](const auto& child) {
        return child->pos().y() + child->size().height() < clip.top();
    });
    for (; it != children_.end() && (*it)->pos().y() <= clip.bottom(); ++it) {
        const ViewNode* child = it->get();
        if (!clip.intersects(QRectF(child->pos(), child->size())))
            continue;
        painter.save();
        painter.translate(child->pos());
        child->paint(painter);
        painter.restore();
    }
}

// ----- RowNode -----

ViewNode* RowNode::addItem(std::unique_ptr<ViewNode> child, qreal gapBefore, bool flex, bool expand, qreal top)
{
    items_.push_back({gapBefore, flex, expand, top});
    return add(std::move(child));
}

QSizeF RowNode::doLayout(qreal maxWidth)
{
    qreal used = 0;
    int flexIndex = -1;
    for (size_t i = 0; i < children_.size(); ++i) {
        used += items_[i].gap;
        if (items_[i].flex && flexIndex < 0) {
            flexIndex = int(i);
            continue;
        }
        used += children_[i]->layout(std::max<qreal>(0, maxWidth - used)).width();
    }
    qreal flexSlot = 0;
    if (flexIndex >= 0) {
        const qreal rest = std::max<qreal>(0, maxWidth - used);
        const qreal w = children_[size_t(flexIndex)]->layout(rest).width();
        flexSlot = items_[size_t(flexIndex)].expand ? rest : std::min(rest, w);
        used += flexSlot;
    }
    qreal height = 0;
    for (size_t i = 0; i < children_.size(); ++i)
        height = std::max(height, items_[i].top + children_[i]->size().height());
    qreal x = 0;
    for (size_t i = 0; i < children_.size(); ++i) {
        x += items_[i].gap;
        ViewNode* c = children_[i].get();
        const qreal y = centerVertically ? (height - c->size().height()) / 2 : items_[i].top;
        c->setPos({x, y});
        x += int(i) == flexIndex ? flexSlot : c->size().width();
    }
    return {fullWidth ? maxWidth : std::min(maxWidth, used), height};
}

// ----- ListItemNode -----

namespace {

// A marker's glyphs shaped once per marker and font, placed as the first line of a text
// laid out at the origin.
struct ShapedMarker {
    QList<QGlyphRun> glyphs;
    qreal width = 0;
};

const ShapedMarker& shapedMarker(const QString& marker, const QFont& font)
{
    struct Entry {
        QString marker;
        QFont font;
        ShapedMarker shaped;
    };
    // Few markers show at once; an ordered list shows its numbers in turn. The shaped
    // glyphs hold font engines: they go with the application, not after it.
    static std::list<Entry> recent;
    static const bool cleared = (qAddPostRoutine([] { recent.clear(); }), true);
    Q_UNUSED(cleared);
    constexpr size_t limit = 256;
    for (auto it = recent.begin(); it != recent.end(); ++it) {
        if (it->marker == marker && it->font == font) {
            recent.splice(recent.begin(), recent, it);
            return recent.front().shaped;
        }
    }
    QTextLayout layout(marker, font);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e7);
    line.setPosition(QPointF());
    layout.endLayout();
    recent.push_front({marker, font, {layout.glyphRuns(), line.naturalTextWidth()}});
    if (recent.size() > limit)
        recent.pop_back();
    return recent.front().shaped;
}

// The width shapedMarker gives a marker, without shaping it where that is sure to give the
// sum of its characters' own widths: printable ASCII characters (digits, letters and
// punctuation take their own advance wherever they stand), every pair of neighbours of
// which, shaped together, is as wide as the two shaped alone (no kerning or ligature between
// them). A list numbers its items one by one, so nearly every marker of a long list is new;
// its digits are measured once.
qreal markerWidth(const QString& marker, const QFont& font)
{
    constexpr char16_t first = 0x21;
    constexpr char16_t last = 0x7E;
    constexpr int count = last - first + 1;
    struct Widths {
        QFont font;
        std::array<qreal, count> alone; // negative: not measured yet
        std::array<qint8, count * count> sideBySide; // a pair's widths add up: 1, or not: 0; -1: not known
    };
    thread_local std::vector<std::unique_ptr<Widths>> fonts;
    // A new interface font may draw the same family names with other faces.
    thread_local QString family;
    if (const QString current = AppFont::uiFamily(); current != family) {
        family = current;
        fonts.clear();
    }
    if (marker.size() < 2 || marker.size() > 32
        || std::any_of(marker.cbegin(), marker.cend(), [](QChar c) { return c.unicode() < first || c.unicode() > last; }))
        return shapedMarker(marker, font).width;
    auto found = std::find_if(fonts.begin(), fonts.end(), [&](const auto& w) { return w->font == font; });
    if (found == fonts.end()) {
        if (fonts.size() >= 16)
            fonts.erase(fonts.begin());
        auto made = std::make_unique<Widths>();
        made->font = font;
        made->alone.fill(-1);
        made->sideBySide.fill(-1);
        fonts.push_back(std::move(made));
        found = fonts.end() - 1;
    }
    Widths& widths = **found;
    const auto shapedWidth = [&](const QString& text) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setLineWidth(1e7);
        layout.endLayout();
        return line.naturalTextWidth();
    };
    const auto alone = [&](int c) {
        qreal& width = widths.alone[size_t(c)];
        if (width < 0)
            width = shapedWidth(QString(QChar(char16_t(first + c))));
        return width;
    };
    qreal width = 0;
    int before = -1;
    for (const QChar ch : marker) {
        const int c = ch.unicode() - first;
        width += alone(c);
        if (before >= 0) {
            qint8& pair = widths.sideBySide[size_t(before * count + c)];
            if (pair < 0) {
                const QString two = QString(QChar(char16_t(first + before))) + QChar(char16_t(first + c));
                pair = shapedWidth(two) == alone(before) + alone(c) ? 1 : 0;
            }
            if (pair == 0)
                return shapedMarker(marker, font).width;
        }
        before = c;
    }
    return width;
}

} // namespace

ListItemNode::ListItemNode(QString marker, const RichStyle& markerStyle, std::unique_ptr<ViewNode> text, QString kind)
    : ViewNode(std::move(kind)), font_(markerStyle.font()), color_(markerStyle.color)
{
    label = std::move(marker);
    lineHeight_ = markerStyle.lineHeight ? *markerStyle.lineHeight * markerStyle.size : QFontMetricsF(font_).lineSpacing();
    add(std::move(text));
}

QSizeF ListItemNode::doLayout(qreal maxWidth)
{
    // The marker takes its width (no more than the row); the text the rest after the gap.
    markerWidth_ = std::min(maxWidth, std::ceil(markerWidth(label, font_)));
    const qreal rest = std::max<qreal>(0, maxWidth - markerWidth_ - gap);
    qreal height = markerTop + lineHeight_;
    if (ViewNode* t = text()) {
        height = std::max(height, t->layout(rest).height());
        t->setPos({markerWidth_ + gap, 0});
    }
    return {maxWidth, height};
}

void ListItemNode::paint(QPainter& painter) const
{
    painter.save();
    painter.setPen(color_.isValid() ? color_ : painter.pen().color());
    // The marker's line stands centred in its line height, as a text node places it.
    const QPointF at(0, markerTop + (lineHeight_ - QFontMetricsF(font_).height()) / 2);
    for (const QGlyphRun& run : shapedMarker(label, font_).glyphs)
        painter.drawGlyphRun(at, run);
    painter.restore();
    paintChildren(painter);
}

// ----- OptionCardNode -----

OptionCardNode::OptionCardNode(const ActionOption& option, std::shared_ptr<const Look> look, bool enabled,
                               std::unique_ptr<ViewNode> label)
    : ViewNode(QStringLiteral("ActionOptionCard")), option_(option), look_(std::move(look)), enabled_(enabled)
{
    this->label = option.key;
    add(std::move(label));
}

QSizeF OptionCardNode::doLayout(qreal maxWidth)
{
    // Insets that would leave the row less than a box's least content width shrink in
    // proportion, as a box's do.
    Insets p = padding;
    const qreal least = std::min<qreal>(maxWidth, BoxNode::minContentWidth);
    if (maxWidth - p.h() < least) {
        const qreal scale = std::max<qreal>(0, maxWidth - least) / p.h();
        p = {p.left * scale, p.top * scale, p.right * scale, p.bottom * scale};
    }
    const qreal width = std::max<qreal>(0, maxWidth);
    const qreal row = std::max<qreal>(0, width - p.h());
    // The badge keeps its side unless the row is narrower; the label takes the rest.
    badgeWidth_ = std::min(row, badgeSide);
    badgeAt_ = QPointF(p.left, p.top);
    qreal height = badgeSide;
    if (ViewNode* text = labelNode()) {
        height = std::max(height, text->layout(std::max<qreal>(0, row - badgeWidth_ - labelGap)).height());
        text->setPos({p.left + badgeWidth_ + labelGap, p.top});
    }
    return {width, height + p.v()};
}

Hit OptionCardNode::hitTest(QPointF point)
{
    // A link in the label answers for itself.
    Hit inner = hitChildren(point);
    if (inner.action != HitAction::none)
        return inner;
    if (!enabled_ || !QRectF(QPointF(), size()).contains(point))
        return {};
    return {this, HitAction::option, {}};
}

void OptionCardNode::paint(QPainter& painter) const
{
    const Look& look = *look_;
    const QRectF frame(QPointF(), size());
    if (!frame.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillPath(roundedPath(frame, Radii::all(radius)), look.background);
        // The 1-pixel border runs inside the frame, its corners half a pixel tighter.
        painter.setPen(QPen(look.border, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedPath(frame.adjusted(0.5, 0.5, -0.5, -0.5), Radii::all(radius - 0.5)));
    }
    painter.save();
    const QRectF badge = badgeRect();
    if (!badge.isEmpty()) {
        painter.save();
        painter.translate(badge.topLeft());
        const QRectF square(QPointF(), badge.size());
        painter.fillPath(roundedPath(square, Radii::all(badgeRadius)), look.badge);
        painter.setClipPath(roundedPath(square, Radii::all(badgeRadius)), Qt::IntersectClip);
        // The key stands centred in the badge on a line of its own line height, its glyphs
        // centred in that line.
        const ShapedMarker& key = shapedMarker(option_.key, look.keyFont);
        const qreal keyWidth = std::min(badge.width(), std::ceil(key.width));
        const qreal lineTop = std::max<qreal>(0, (badgeSide - look.keyLineHeight) / 2);
        const QPointF at(std::max<qreal>(0, badge.width() - keyWidth) / 2,
                         lineTop + (look.keyLineHeight - QFontMetricsF(look.keyFont).height()) / 2);
        painter.setPen(look.key.isValid() ? look.key : painter.pen().color());
        for (const QGlyphRun& run : key.glyphs)
            painter.drawGlyphRun(at, run);
        painter.restore();
    }
    paintChildren(painter);
    painter.restore();
    if (pressed_ && enabled_) {
        QColor ink = look.border;
        ink.setAlphaF(0.12);
        painter.fillPath(roundedPath(frame, Radii::all(radius)), ink);
    }
}

// ----- HtmlListItemNode -----

HtmlListItemNode::HtmlListItemNode(std::unique_ptr<ViewNode> badgeText, std::unique_ptr<ViewNode> item,
                                   const Look& look)
    : ViewNode(QStringLiteral("htmlListItem")), look_(look)
{
    add(std::move(badgeText));
    add(std::move(item));
}

QSizeF HtmlListItemNode::doLayout(qreal maxWidth)
{
    // The badge keeps its side unless the row is narrower; its text stands centred in it.
    const qreal side = look_.side;
    badgeWidth_ = std::min(std::max<qreal>(0, maxWidth), side);
    qreal height = side + margin;
    if (ViewNode* text = badgeText()) {
        const QSizeF s = text->layout(badgeWidth_);
        text->setPos({std::max<qreal>(0, badgeWidth_ - s.width()) / 2,
                      margin + std::max<qreal>(0, (side - s.height()) / 2)});
    }
    if (ViewNode* view = item()) {
        const qreal used = badgeWidth_ + gap;
        height = std::max(height, view->layout(std::max<qreal>(0, maxWidth - used)).height());
        view->setPos({used, 0});
    }
    return {maxWidth, height};
}

void HtmlListItemNode::paint(QPainter& painter) const
{
    const Look& look = look_;
    const QRectF frame = badgeRect();
    const Radii round = Radii::all(999);
    if (!frame.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillPath(roundedPath(frame, round), look.background);
        // The 1-pixel border runs inside the badge.
        painter.setPen(QPen(look.border, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(roundedPath(frame.adjusted(0.5, 0.5, -0.5, -0.5), Radii::all(999 - 0.5)));
    }
    const QRectF clip = painter.hasClipping()
        ? painter.clipBoundingRect().adjusted(-paintOverhang, -paintOverhang, paintOverhang, paintOverhang)
        : QRectF();
    if (ViewNode* text = badgeText(); text && (clip.isNull() || clip.intersects(QRectF(text->pos(), text->size())))) {
        painter.save();
        painter.setClipPath(roundedPath(frame, round), Qt::IntersectClip);
        painter.translate(text->pos());
        text->paint(painter);
        painter.restore();
    }
    if (ViewNode* view = item(); view && (clip.isNull() || clip.intersects(QRectF(view->pos(), view->size())))) {
        painter.save();
        painter.translate(view->pos());
        view->paint(painter);
        painter.restore();
    }
}

// ----- HScrollNode -----

QSizeF HScrollNode::doLayout(qreal maxWidth)
{
    ViewNode* c = child();
    if (!c)
        return {maxWidth, 0};
    const QSizeF s = c->layout(std::max(maxWidth, contentWidth_(maxWidth)));
    c->setPos({0, 0});
    offset_ = std::clamp(offset_, 0.0, std::max<qreal>(0, s.width() - maxWidth));
    const bool overflow = s.width() > maxWidth + 0.5;
    return {maxWidth, s.height() + (overflow ? barSpace : 0)};
}

bool HScrollNode::scrollBy(qreal dx)
{
    return scrollTo(offset_ + dx);
}

bool HScrollNode::scrollTo(qreal offset)
{
    const qreal before = offset_;
    offset_ = std::clamp(offset, 0.0, std::max<qreal>(0, contentWidth() - size().width()));
    return offset_ != before;
}

QRectF HScrollNode::thumbRect() const
{
    if (!canScroll())
        return {};
    const qreal viewport = size().width();
    const qreal content = contentWidth();
    const qreal barWidth = std::max<qreal>(24, viewport * viewport / content);
    const qreal x = (viewport - barWidth) * (offset_ / (content - viewport));
    return {x, size().height() - 6, barWidth, 4};
}

QRectF HScrollNode::thumbHitRect() const
{
    const QRectF thumb = thumbRect();
    if (thumb.isEmpty())
        return {};
    return {thumb.x(), size().height() - barSpace, thumb.width(), barSpace};
}

qreal HScrollNode::offsetPerThumbPixel() const
{
    const QRectF thumb = thumbRect();
    const qreal track = size().width() - thumb.width();
    return track > 0 ? (contentWidth() - size().width()) / track : 0;
}

void HScrollNode::paint(QPainter& painter) const
{
    ViewNode* c = child();
    if (!c)
        return;
    painter.save();
    painter.setClipRect(QRectF(QPointF(), size()), Qt::IntersectClip);
    painter.translate(-offset_, 0);
    c->paint(painter);
    painter.restore();
    if (canScroll()) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        QColor bar = painter.pen().color();
        bar.setAlphaF(0.3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(bar);
        painter.drawRoundedRect(thumbRect(), 2, 2);
    }
}

Hit HScrollNode::hitTest(QPointF point)
{
    ViewNode* c = child();
    if (!c)
        return {};
    const QPointF local = point + QPointF(offset_, 0);
    if (!QRectF(QPointF(), c->size()).contains(local))
        return {};
    return c->hitTest(local);
}

bool HScrollNode::wheel(QPointF point, qreal dx)
{
    if (ViewNode* c = child()) {
        const QPointF local = point + QPointF(offset_, 0);
        if (QRectF(QPointF(), c->size()).contains(local) && c->wheel(local, dx))
            return true;
    }
    return scrollBy(dx);
}

// ----- small nodes -----

IconNode::IconNode(QString lucideName, qreal size, QColor color)
    : ViewNode(QStringLiteral("icon")), name_(std::move(lucideName)), side_(size), color_(color)
{
    label = name_;
}

std::unique_ptr<IconNode> IconNode::standard(int glyph, qreal size, QColor color)
{
    auto node = std::unique_ptr<IconNode>(new IconNode(size, color));
    node->standardGlyph_ = glyph;
    node->label = QStringLiteral("standard:%1").arg(glyph);
    return node;
}

void IconNode::paint(QPainter& painter) const
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (standardGlyph_ >= 0) {
        QPainterPath path = AppIcons::standardGlyphPath(static_cast<StandardGlyph>(standardGlyph_));
        path.setFillRule(Qt::OddEvenFill);
        painter.save();
        painter.scale(side_ / 24.0, side_ / 24.0);
        painter.fillPath(path, color_);
        painter.restore();
        return;
    }
    const auto code = AppIcons::codePoint(name_);
    if (!code)
        return;
    painter.setFont(AppIcons::font(int(std::lround(side_))));
    painter.setPen(color_);
    painter.drawText(QRectF(0, 0, side_, side_), Qt::AlignCenter, AppIcons::glyph(*code));
}

void BarNode::paint(QPainter& painter) const
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QRectF track(QPointF(), size());
    const qreal r = height_ / 2;
    painter.setBrush(track_);
    painter.drawRoundedRect(track, r, r);
    const qreal filled = track.width() * std::clamp(fraction_, 0.0, 1.0);
    if (filled > 0) {
        painter.setBrush(fill_);
        painter.drawRoundedRect(QRectF(0, 0, filled, height_), r, r);
    }
}

void FillNode::paint(QPainter& painter) const
{
    if (color_.isValid() && color_.alpha() > 0)
        painter.fillRect(QRectF(QPointF(), size()), color_);
}

void SpinnerNode::paint(QPainter& painter) const
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(color_, stroke_, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    const qreal inset = stroke_ / 2;
    painter.drawArc(QRectF(inset, inset, side_ - stroke_, side_ - stroke_), int(std::lround((90 - turn_) * 16)),
                    -270 * 16);
}

// ----- NodeTree -----

NodeTree::NodeTree(std::unique_ptr<RenderEnv> env, std::unique_ptr<ViewNode> root)
    : env_(std::move(env)), root_(std::move(root))
{
    if (root_)
        attach(root_.get(), env_.get(), nullptr);
}

NodeTree::~NodeTree() = default;

void NodeTree::attach(ViewNode* node, RenderEnv* env, ViewNode* parent)
{
    node->env_ = env;
    node->parent_ = parent;
    for (const auto& child : node->children_)
        attach(child.get(), env, node);
}

namespace {
std::atomic<int> treeLayoutsEverywhere{0};
} // namespace

int NodeTree::layoutsEverywhere()
{
    return treeLayoutsEverywhere.load();
}

qreal NodeTree::heightForWidth(qreal width)
{
    if (!root_)
        return 0;
    if (width != laidOutWidth_) {
        root_->layout(width);
        laidOutWidth_ = width;
        ++treeLayoutsEverywhere;
        if (env_->layoutCounter)
            ++*env_->layoutCounter;
    }
    return root_->size().height();
}

std::optional<qreal> NodeTree::rememberedHeight(qreal width) const
{
    for (const RememberedHeight& h : heights_)
        if (h.width == width && h.epoch == env_->layoutEpoch)
            return h.height;
    return std::nullopt;
}

void NodeTree::rememberHeight(qreal width, qreal height, quint64 epoch)
{
    if (epoch != env_->layoutEpoch)
        return;
    std::erase_if(heights_, [&](const RememberedHeight& h) { return h.epoch != epoch || h.width == width; });
    constexpr size_t kept = 6;
    if (heights_.size() >= kept)
        heights_.erase(heights_.begin());
    heights_.push_back({width, height, epoch});
}

} // namespace korvel::msgview
