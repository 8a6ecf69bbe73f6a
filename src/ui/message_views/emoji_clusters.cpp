#include "message_views/emoji_clusters.h"

#include "theme/app_font.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <optional>

namespace korvel::msgview {

namespace {

constexpr char16_t joiningFiller = 0x200C; // zero-width non-joiner: attaches to what is before it
constexpr char16_t wordJoiner = 0x2060;    // no line break on either side
constexpr char16_t zeroWidthSpace = 0x200B;
// Graphemes at most an emoji object takes along from what follows the emoji.
constexpr int heldGraphemes = 4;

constexpr char16_t presentationSelector = 0xFE0F; // asks for the emoji (colour) form

// Whether a pictograph of the emoji blocks (U+1F000..U+1FAFF) starts at `at`, or a
// character the emoji presentation selector follows (⚠️, ☀️, ❤️).
bool emojiStartsAt(QStringView text, qsizetype at)
{
    if (at + 1 >= text.size())
        return false;
    if (text.at(at + 1) == QChar(presentationSelector) && !text.at(at).isSurrogate())
        return true;
    if (!text.at(at).isHighSurrogate() || !text.at(at + 1).isLowSurrogate())
        return false;
    const char32_t c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
    return c >= 0x1F000 && c <= 0x1FAFF;
}

bool isLineEnd(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

} // namespace

const QStringList& colourEmojiFamilies()
{
    static const QStringList families{QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                                      QStringLiteral("Apple Color Emoji")};
    return families;
}

bool asksForEmojiPresentation(QStringView cluster)
{
    return cluster.size() >= 2 && !cluster.front().isSurrogate() && cluster.at(1) == QChar(presentationSelector);
}

std::vector<EmojiCluster> standInEmojiClusters(QStringView text, qsizetype from)
{
    std::vector<EmojiCluster> out;
    // Most texts hold no emoji: one pass over the code units finds that out.
    const auto isEmojiHigh = [](QChar c) {
        return (c.unicode() >= 0xD83C && c.unicode() <= 0xD83E) || c.unicode() == presentationSelector;
    };
    const auto first = std::find_if(text.begin() + std::clamp<qsizetype>(from, 0, text.size()), text.end(), isEmojiHigh);
    if (first == text.end())
        return out;
    const auto last = std::find_if(text.rbegin(), text.rend(), isEmojiHigh);
    // The boundaries are read from a place where both kinds start afresh before the first
    // emoji (a line end, or an emoji that is no flag half or skin tone after another
    // character of the supplementary planes) to a little past the last one.
    qsizetype begin = first - text.begin();
    const auto freshStart = [&](qsizetype at) {
        if (!text.at(at - 1).isLowSurrogate() || !emojiStartsAt(text, at))
            return false;
        if (!text.at(at).isHighSurrogate())
            return true;
        const char32_t c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
        return !(c >= 0x1F1E6 && c <= 0x1F1FF) && !(c >= 0x1F3FB && c <= 0x1F3FF);
    };
    while (begin > 0 && !isLineEnd(text.at(begin - 1)) && !freshStart(begin))
        --begin;
    const qsizetype end = std::min(text.size(), qsizetype(text.rend() - last) + 64);
    const QStringView window = text.sliced(begin, end - begin);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, window.data(), window.size());
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, window.data(), window.size());
    const auto breakAt = [&](qsizetype at) {
        if (at == 0 || at == text.size())
            return true;
        lines.setPosition(at - begin);
        return lines.isAtBoundary();
    };
    // From the start of the cluster the first emoji is in (it may follow a joiner).
    graphemes.setPosition(first - text.begin() - begin);
    if (!graphemes.isAtBoundary())
        graphemes.toPreviousBoundary();
    qsizetype start = graphemes.position();
    for (qsizetype next = graphemes.toNextBoundary(); next > 0; start = next, next = graphemes.toNextBoundary()) {
        if (!emojiStartsAt(window, start))
            continue;
        EmojiCluster cluster{begin + start, next - start, breakAt(begin + start), breakAt(begin + next)};
        // Spaces after the cluster up to a place a line may end, or up to a line end, never
        // make a line overflow: a line ends after an object there only where the text's
        // line would, so the emoji before a space or at the end of a line stands as one.
        if (!cluster.breakAfter) {
            qsizetype after = next;
            while (after < window.size() && window.at(after) == u' ')
                ++after;
            if (after == window.size())
                cluster.breakAfter = begin + after == text.size();
            else
                cluster.breakAfter = isLineEnd(window.at(after)) || (after > next && breakAt(begin + after));
        }
        // A line may always end after an inline object: a cluster the text holds on to
        // what follows it (a closing mark, an ellipsis, a percent sign) takes that along,
        // up to the next place a line may end, when it is a few characters without
        // spaces or other emoji; else it stays text.
        if (!cluster.breakAfter) {
            qsizetype to = next;
            for (int count = 0; count < heldGraphemes && !cluster.breakAfter; ++count) {
                if (to >= window.size() || emojiStartsAt(window, to) || window.at(to).isSpace())
                    break;
                to = graphemes.toNextBoundary();
                if (to < 0)
                    break;
                cluster.breakAfter = breakAt(begin + to);
            }
            if (cluster.breakAfter) {
                cluster.length = to - start;
                next = to; // the characters taken along are passed over
            } else {
                graphemes.setPosition(next);
            }
        }
        // The object takes a filler after it (which gives the line the text's height)
        // and, where the text allows no break before it, a word joiner.
        if (cluster.breakAfter && cluster.length >= 2 + !cluster.breakBefore)
            out.push_back(cluster);
    }
    return out;
}

qsizetype emojiClusterLength(QStringView text, qsizetype at)
{
    if (!emojiStartsAt(text, at) || (at > 0 && text.at(at - 1).unicode() == 0x200D))
        return 0;
    // A skin tone extends the character before it.
    if (text.at(at).isHighSurrogate()) {
        const char32_t c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
        if (c >= 0x1F3FB && c <= 0x1F3FF)
            return 0;
    }
    // A cluster goes on only through surrogate pairs, joiners, selectors and the keycap
    // mark: the boundary is found within them and the character after.
    const auto inCluster = [](QChar c) {
        return c.isSurrogate() || c.unicode() == 0x200D || c.unicode() == presentationSelector
            || c.unicode() == 0x20E3 || (c.unicode() >= 0xFE00 && c.unicode() <= 0xFE0F);
    };
    qsizetype end = at + 1;
    while (end < text.size() && end - at < 64 && inCluster(text.at(end)))
        ++end;
    if (end - at >= 64)
        return 0;
    const qsizetype span = std::min(text.size(), end + 1) - at;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.data() + at, span);
    const qsizetype next = graphemes.toNextBoundary();
    return next > 0 && next <= end - at ? next : 0;
}

bool formatTakesEmojiObjects(const QTextCharFormat& format)
{
    const auto align = format.verticalAlignment();
    return format.objectType() == QTextFormat::NoObject
        && (align == QTextCharFormat::AlignNormal || align == QTextCharFormat::AlignBaseline
            || align == QTextCharFormat::AlignSuperScript || align == QTextCharFormat::AlignSubScript)
        && format.underlineStyle() == QTextCharFormat::NoUnderline && !format.fontOverline()
        && !format.fontStrikeOut();
}

void insertWithEmojiObjects(QTextCursor& cursor, QStringView text, qsizetype offset, const QTextCharFormat& format,
                            const std::vector<qsizetype>& breaks, const std::vector<EmojiCluster>& clusters,
                            std::vector<EmojiCluster>::const_iterator& next)
{
    const qsizetype end = offset + text.size();
    while (next != clusters.end() && next->at < offset)
        ++next;
    // What goes in next, in `pendingFormat`: consecutive parts of one format go in as one.
    QString pending;
    const QTextCharFormat* pendingFormat = &format;
    const auto flush = [&] {
        if (!pending.isEmpty())
            cursor.insertText(pending, *pendingFormat);
        pending.clear();
    };
    const auto put = [&](QStringView part, const QTextCharFormat& in) {
        if (&in != pendingFormat)
            flush();
        pendingFormat = &in;
        pending += part;
    };
    // A character followed by the emoji presentation selector that stays text takes the
    // colour emoji fonts first, in a format of its own (made at the first one).
    std::optional<QTextCharFormat> emojiText;
    const auto putRun = [&](QStringView run) {
        qsizetype done = 0;
        for (qsizetype at = run.indexOf(QChar(presentationSelector), 1); at > 0;
             at = run.indexOf(QChar(presentationSelector), at + 1)) {
            if (!asksForEmojiPresentation(run.sliced(at - 1)))
                continue;
            if (!emojiText) {
                emojiText = format;
                QStringList families = colourEmojiFamilies();
                families += format.hasProperty(QTextFormat::FontFamilies) ? format.fontFamilies().toStringList()
                                                                           : format.font().families();
                emojiText->setFontFamilies(families);
            }
            put(run.sliced(done, at - 1 - done), format);
            put(run.sliced(at - 1, 2), *emojiText);
            done = at + 1;
        }
        put(run.sliced(done), format);
    };
    auto nextBreak = breaks.begin();
    // The text from `from` to `to` with its breaks (one at `to` too when `to` starts a
    // cluster: it stands before the cluster's object).
    const auto putText = [&](qsizetype from, qsizetype to, bool breakAtEnd) {
        for (; nextBreak != breaks.end() && (*nextBreak < to || (breakAtEnd && *nextBreak == to)); ++nextBreak) {
            putRun(text.mid(from - offset, *nextBreak - from));
            put(QStringView(&zeroWidthSpace, 1), format);
            from = *nextBreak;
        }
        putRun(text.mid(from - offset, to - from));
    };
    // Made at the first cluster (most texts have none): the format of the objects, which
    // the characters that keep a cluster's length and breaks take too (one fragment per
    // object: the document inserts each format change as a fragment of its own), so the
    // text after them is shaped as a run that starts there, as after the emoji.
    std::optional<bool> objects;
    QTextCharFormat object;
    QHash<QString, QTextCharFormat> objectFormats;
    qsizetype from = offset;
    for (; next != clusters.end() && next->at < end; ++next) {
        if (!objects) {
            objects = formatTakesEmojiObjects(format);
            object = format;
            object.setObjectType(emojiObjectType);
            // In a superscript or subscript the object and its fillers stand on the
            // baseline: the text engine looks a script's scaled font up anew for every
            // item of it it draws, and an object (drawn raised by its own shape) and its
            // zero-width fillers (whose line height is the unscaled font's either way)
            // would each cost such a look-up on every paint.
            const auto align = format.verticalAlignment();
            if (align == QTextCharFormat::AlignSuperScript || align == QTextCharFormat::AlignSubScript) {
                object.setVerticalAlignment(QTextCharFormat::AlignNormal);
                object.setProperty(emojiScriptProperty, int(align));
            }
        }
        // A cluster cut by the end of the text or by an added break (the characters taken
        // along may lie in a long run without breaks) stays text.
        const auto inside = std::upper_bound(nextBreak, breaks.end(), next->at);
        if (!*objects || next->at + next->length > end
            || (inside != breaks.end() && *inside < next->at + next->length))
            continue;
        putText(from, next->at, true);
        flush();
        // One format per distinct cluster: the document finds it again by its identity,
        // without comparing its properties.
        const QString cluster = text.mid(next->at - offset, next->length).toString();
        auto made = objectFormats.find(cluster);
        if (made == objectFormats.end()) {
            QTextCharFormat format = object;
            format.setProperty(emojiClusterProperty, cluster);
            // A comparison works out the format's hash and keeps it: the copy the document
            // makes of the format at every insertion then takes it instead of hashing anew.
            [[maybe_unused]] const bool same = format == object;
            made = objectFormats.insert(cluster, format);
        }
        QString piece;
        piece.reserve(next->length);
        if (!next->breakBefore)
            piece += QChar(wordJoiner);
        piece += QChar(QChar::ObjectReplacementCharacter);
        piece += QString(next->length - 1 - !next->breakBefore, QChar(joiningFiller));
        cursor.insertText(piece, *made);
        from = next->at + next->length;
    }
    putText(from, end, false);
    flush();
}

EmojiObjectHandler& EmojiObjectHandler::shared()
{
    static EmojiObjectHandler handler;
    // The shaped glyphs hold font engines: they go with the application, not after it.
    static const bool cleared = (qAddPostRoutine([] {
                                     shared().fonts_.clear();
                                     shared().recent_.clear();
                                 }),
                                 true);
    Q_UNUSED(cleared);
    return handler;
}

EmojiObjectHandler::Shape EmojiObjectHandler::shapeOf(QTextDocument* doc, const QTextFormat& format)
{
    // The formats asked for last, found by identity first: a document holds one format for
    // all the objects of a cluster, and its layout asks for each object's size.
    const QPaintDevice* device = doc && doc->documentLayout() ? doc->documentLayout()->paintDevice() : nullptr;
    // A new interface font may resolve a format to other faces.
    if (const QString family = AppFont::uiFamily(); family != recentFamily_) {
        recentFamily_ = family;
        recent_.clear();
    }
    for (size_t i = 0; i < recent_.size(); ++i) {
        if (recent_[i].device == device && recent_[i].format == format) {
            if (i > 0)
                std::swap(recent_[i], recent_[i - 1]);
            return recent_[i > 0 ? i - 1 : 0].shape;
        }
    }
    Shape shape = shapeFor(doc, format);
    if (recent_.size() >= recentLimit)
        recent_.pop_back();
    recent_.push_back({format, device, shape});
    return shape;
}

const EmojiObjectHandler::Shape& EmojiObjectHandler::shapeFor(QTextDocument* doc, const QTextFormat& format)
{
    const QTextCharFormat chars = format.toCharFormat();
    QFont font = chars.font();
    if (doc && doc->documentLayout() && doc->documentLayout()->paintDevice())
        font = QFont(font, doc->documentLayout()->paintDevice());
    const QString cluster = format.property(emojiClusterProperty).toString();
    const auto align = chars.hasProperty(emojiScriptProperty)
        ? QTextCharFormat::VerticalAlignment(chars.intProperty(emojiScriptProperty))
        : chars.verticalAlignment();
    // The fonts in use are few: found by comparison, each with its clusters.
    auto fonts = std::find_if(fonts_.begin(), fonts_.end(),
                              [&](const FontShapes& f) { return f.font == font && f.align == align; });
    if (fonts == fonts_.end()) {
        if (fonts_.size() >= fontLimit)
            fonts_.clear();
        fonts_.push_back({font, align, {}});
        fonts = std::prev(fonts_.end());
    }
    QHash<QString, Shape>& shapes = fonts->shapes;
    if (const auto found = shapes.constFind(cluster); found != shapes.constEnd())
        return *found;
    if (shapes.size() >= cacheLimit)
        shapes.clear();
    // A character that has a text form too (⚠, ☀) takes it from the first font that has
    // it: one that asks for the emoji form is shaped with the colour emoji fonts first.
    if (asksForEmojiPresentation(cluster)) {
        QStringList families = colourEmojiFamilies();
        families += font.families();
        font.setFamilies(families);
    }
    QTextLayout layout(cluster, font);
    const bool script = align == QTextCharFormat::AlignSuperScript || align == QTextCharFormat::AlignSubScript;
    if (script) {
        // A superscript or subscript is laid out as the text engine lays it out (its line
        // has another height).
        QTextCharFormat aligned;
        aligned.setVerticalAlignment(align);
        layout.setFormats({{0, int(cluster.size()), aligned}});
    }
    layout.setCacheEnabled(true);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setNumColumns(int(cluster.size()));
    layout.endLayout();
    Shape shape;
    shape.width = line.horizontalAdvance();
    shape.ascent = line.ascent();
    shape.glyphs = layout.glyphRuns();
    if (script) {
        // Its glyphs are raised (lowered) as the engine moves a script's baseline: by a
        // share of the height of the font at two thirds of its whole size, in the engine's
        // fixed-point steps (1/64 px).
        QFont scaled = font;
        if (scaled.pointSize() != -1)
            scaled.setPointSize(scaled.pointSize() * 2 / 3);
        else
            scaled.setPixelSize(scaled.pixelSize() * 2 / 3);
        const QFontMetricsF metrics(scaled);
        const auto fixed = [](qreal v) { return qint64(v * 64); };
        const qint64 height = fixed(metrics.ascent()) + fixed(metrics.descent());
        const bool raised = align == QTextCharFormat::AlignSuperScript;
        const qreal share = raised ? chars.superScriptBaseline() : chars.subScriptBaseline();
        const qreal shift = qreal((height * fixed(share / 100) + 32) >> 6) / 64;
        shape.rise = raised ? shift : -shift;
    }
    return *shapes.insert(cluster, std::move(shape));
}

QSizeF EmojiObjectHandler::intrinsicSize(QTextDocument* doc, int, const QTextFormat& format)
{
    const Shape shape = shapeOf(doc, format);
    return {shape.width, shape.ascent};
}

void EmojiObjectHandler::drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int,
                                    const QTextFormat& format)
{
    // The object's top is its baseline less the cluster's ascent: the glyphs, placed as in
    // a line at the origin, land where the text would have drawn them.
    const Shape shape = shapeOf(doc, format);
    for (const QGlyphRun& run : shape.glyphs)
        painter->drawGlyphRun(rect.topLeft() - QPointF(0, shape.rise), run);
}

} // namespace korvel::msgview
