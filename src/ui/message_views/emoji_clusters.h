#pragma once

// Colour emoji in long rich texts, shaped once per distinct cluster. The FreeType engine
// decodes a colour emoji's bitmap each time it is asked for the glyph's advance, so a long
// run of emoji costs tens of microseconds per emoji to lay out. In a document, each such
// cluster (a joined sequence, a flag, an emoji with its modifiers) is put in as an inline
// object standing for it: its width, ascent and glyphs are those of the cluster shaped on
// its own, once per font, and it paints those glyphs (with the pen of the text's colour,
// for the characters taken along). The object keeps the cluster's length
// in the document with zero-width characters after it (non-joiners, a line-breaking class
// that attaches to what comes before), so document positions stay those of the text, and
// where the text allows no line break before the cluster a word joiner keeps it so; they
// take the object's format, so each object with them is one fragment of the document.

#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextFormat>
#include <QTextObjectInterface>

#include <utility>
#include <vector>

class QPaintDevice;
class QTextCursor;

namespace korvel::msgview {

inline constexpr int emojiObjectType = QTextFormat::UserObject + 2;
inline constexpr int emojiClusterProperty = QTextFormat::UserProperty + 2;
// The vertical alignment (superscript or subscript) of an emoji object and its fillers,
// kept apart from the format's own: see insertWithEmojiObjects.
inline constexpr int emojiScriptProperty = QTextFormat::UserProperty + 4;

// A colour emoji cluster of a text that can stand as an object, with the few characters
// after it the text holds on to it: where it is, and whether the text allows a line break
// before and after it (it always does after).
struct EmojiCluster {
    qsizetype at = 0;
    qsizetype length = 0;
    bool breakBefore = true;
    bool breakAfter = true;
};

// The colour emoji font families, in the order they are looked for.
const QStringList& colourEmojiFamilies();

// Whether a cluster is a character that has a text form too followed by the emoji
// presentation selector U+FE0F (⚠️, ☀️): drawn in colour only by a font asked for it.
bool asksForEmojiPresentation(QStringView cluster);

// The emoji clusters of `text` (ascending) that can stand as objects, from the one `from`
// is in on: grapheme clusters that start with a pictograph of the supplementary planes'
// emoji blocks or with a character the emoji presentation selector follows (with what follows up to where a line may end, when that is a few
// characters without spaces or emoji) and are long enough for the characters that keep
// the text's line breaks.
std::vector<EmojiCluster> standInEmojiClusters(QStringView text, qsizetype from = 0);

// The length of the colour emoji cluster (a grapheme cluster that starts as
// standInEmojiClusters' do) that starts at `at`, when one starts there and `at` starts a
// grapheme cluster; 0 otherwise, or when it reaches too far to be told.
qsizetype emojiClusterLength(QStringView text, qsizetype at);

// Whether a character format lets its emoji stand as objects (on the baseline, raised or
// lowered as a superscript or subscript, without lines drawn through or under the text,
// which only text items draw).
bool formatTakesEmojiObjects(const QTextCharFormat& format);

// Inserts `text` with `format`, a zero-width space before each of `breaks` (ascending,
// inside it): `text` is the part of a text whose clusters are `clusters` that starts at
// `offset` there. The clusters from `next` on that lie wholly inside it go in as objects
// when the format takes them. Advances `next` past the clusters that start before its end.
// A character followed by the emoji presentation selector that stays text goes in with
// the colour emoji fonts first. The document gets as many characters as `text` and
// `breaks` hold.
void insertWithEmojiObjects(QTextCursor& cursor, QStringView text, qsizetype offset, const QTextCharFormat& format,
                            const std::vector<qsizetype>& breaks, const std::vector<EmojiCluster>& clusters,
                            std::vector<EmojiCluster>::const_iterator& next);

// Sizes and paints the emoji objects of message documents from a bounded cache of their
// clusters shaped once per font.
class EmojiObjectHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    QSizeF intrinsicSize(QTextDocument* doc, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int position,
                    const QTextFormat& format) override;

    static EmojiObjectHandler& shared();
    // Clusters kept at most per font, and fonts at most; past either the cache starts again.
    static constexpr qsizetype cacheLimit = 4096;
    static constexpr size_t fontLimit = 16;

private:
    struct Shape {
        qreal width = 0;
        qreal ascent = 0;
        QList<QGlyphRun> glyphs;
        qreal rise = 0; // how far a superscript's glyphs are raised (a subscript's lowered: negative)
    };
    struct FontShapes {
        QFont font;
        QTextCharFormat::VerticalAlignment align;
        QHash<QString, Shape> shapes;
    };
    struct Recent {
        QTextFormat format;
        const QPaintDevice* device = nullptr;
        Shape shape;
    };
    static constexpr size_t recentLimit = 8;
    Shape shapeOf(QTextDocument* doc, const QTextFormat& format);
    const Shape& shapeFor(QTextDocument* doc, const QTextFormat& format);
    std::vector<FontShapes> fonts_;
    std::vector<Recent> recent_;
    QString recentFamily_;
};

} // namespace korvel::msgview
