#include "theme/colour_emoji_text.h"

#include <QEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr char16_t presentationSelector = 0xFE0F;

// Whether the character at `at` is followed by the selector and has an emoji form a colour
// font draws on its own: not a digit, '#' or '*' (the start of a keycap, which the text
// face keeps), a space or half of a surrogate pair.
bool asksAt(QStringView text, qsizetype at)
{
    if (at + 1 >= text.size() || text.at(at + 1) != QChar(presentationSelector))
        return false;
    const QChar c = text.at(at);
    return c.unicode() > 0x7F && !c.isSurrogate() && !c.isSpace() && c != QChar(presentationSelector);
}

// The font that draws `c` from the colour emoji fonts at no more than `advance`, its
// advance in the widget's font; the rest of that advance is spacing after it.
QFont colourFontFor(const QFont& font, QChar c, qreal advance)
{
    QFont emoji = font;
    QStringList families = colourEmojiFontFamilies();
    families += font.families().isEmpty() ? QStringList{font.family()} : font.families();
    emoji.setFamilies(families);
    emoji.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    const int full = std::max(1, QFontInfo(font).pixelSize());
    emoji.setPixelSize(full);
    qreal own = QFontMetricsF(emoji).horizontalAdvance(c);
    if (own > advance && own > 0) {
        // An emoji font is drawn from bitmaps scaled to the size asked for: its advance
        // follows the size, give or take the rounding the steps below take up.
        int size = std::clamp(int(std::floor(full * advance / own)), 1, full);
        emoji.setPixelSize(size);
        own = QFontMetricsF(emoji).horizontalAdvance(c);
        while (own > advance && size > 1) {
            emoji.setPixelSize(--size);
            own = QFontMetricsF(emoji).horizontalAdvance(c);
        }
    }
    emoji.setLetterSpacing(QFont::AbsoluteSpacing, std::max<qreal>(0, advance - own));
    return emoji;
}

// Follows the document a label draws its text through (made by the label when its text
// is rich or selectable, and made again when the text changes): before a paint after a
// change, the document's emoji characters take their colour formats. Their advance is
// the one the text face gives, so the label's size hint, line breaks and elision are
// those computed before.
class LabelDocumentEmoji : public QObject {
public:
    explicit LabelDocumentEmoji(QLabel* label) : QObject(label), label_(label) { label->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label_) {
            if (event->type() == QEvent::FontChange)
                dirty_ = true;
            else if (event->type() == QEvent::Paint)
                refresh();
        }
        return false;
    }

private:
    void refresh()
    {
        QTextDocument* document = labelDocument();
        if (!document)
            return;
        if (document != document_) {
            if (document_)
                disconnect(document_, nullptr, this, nullptr);
            document_ = document;
            connect(document, &QTextDocument::contentsChange, this, [this] {
                if (!applying_)
                    dirty_ = true;
            });
            dirty_ = true;
        }
        if (!dirty_)
            return;
        dirty_ = false;
        applying_ = true;
        applyColourEmojiFormats(document);
        applying_ = false;
    }

    // The label's own document: held by its text control, never one of a child widget.
    QTextDocument* labelDocument() const
    {
        for (QObject* child : label_->children())
            if (!child->isWidgetType())
                if (auto* document = child->findChild<QTextDocument*>(QString(), Qt::FindDirectChildrenOnly))
                    return document;
        return nullptr;
    }

    QLabel* label_;
    QPointer<QTextDocument> document_;
    bool dirty_ = true;
    bool applying_ = false;
};

constexpr char followedProperty[] = "korvelColourEmojiDocument";

} // namespace

const QStringList& colourEmojiFontFamilies()
{
    static const QStringList families{QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji"),
                                      QStringLiteral("Apple Color Emoji")};
    return families;
}

bool asksForColourEmoji(QStringView text)
{
    for (qsizetype at = text.indexOf(QChar(presentationSelector), 1); at > 0;
         at = text.indexOf(QChar(presentationSelector), at + 1)) {
        if (asksAt(text, at - 1))
            return true;
    }
    return false;
}

QList<QTextLayout::FormatRange> colourEmojiFormats(QStringView text, const QFont& font)
{
    QList<QTextLayout::FormatRange> out;
    if (!asksForColourEmoji(text))
        return out;
    const QFontMetricsF metrics(font);
    // Each distinct character is measured once: a long text holds few of them.
    QHash<char16_t, QTextCharFormat> formats;
    // Only the character takes the colour fonts: the selector stays in the text's fonts,
    // which draw it as nothing, as they did.
    for (qsizetype at = text.indexOf(QChar(presentationSelector), 1); at > 0;
         at = text.indexOf(QChar(presentationSelector), at + 1)) {
        const qsizetype start = at - 1;
        if (!asksAt(text, start))
            continue;
        const QChar c = text.at(start);
        auto format = formats.find(c.unicode());
        if (format == formats.end()) {
            QTextCharFormat made;
            made.setFont(colourFontFor(font, c, metrics.horizontalAdvance(c)), QTextCharFormat::FontPropertiesAll);
            format = formats.insert(c.unicode(), made);
        }
        out.append({int(start), 1, *format});
    }
    return out;
}

void applyColourEmojiFormats(QTextDocument* document)
{
    if (!document)
        return;
    if (!asksForColourEmoji(document->toRawText()))
        return;
    const QFont font = document->defaultFont();
    QTextCursor cursor(document);
    // One edit: the document reports one change and lays itself out once, however many
    // characters take a format.
    cursor.beginEditBlock();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        for (const QTextLayout::FormatRange& range : colourEmojiFormats(text, font)) {
            cursor.setPosition(block.position() + range.start);
            cursor.setPosition(block.position() + range.start + range.length, QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(range.format);
        }
    }
    cursor.endEditBlock();
}

void showColourEmojiInDocumentOf(QLabel* label)
{
    if (!label || label->property(followedProperty).toBool())
        return;
    label->setProperty(followedProperty, true);
    new LabelDocumentEmoji(label);
}

void drawTextWithColourEmoji(QPainter* painter, const QRectF& rect, int flags, const QString& original)
{
    if (!painter)
        return;
    if (!asksForColourEmoji(original)) {
        painter->drawText(rect, flags, original);
        return;
    }
    const QFont font = painter->font();
    const QFontMetricsF metrics(font, painter->device());
    const bool singleLine = flags & Qt::TextSingleLine;
    const bool showMnemonic = flags & Qt::TextShowMnemonic;
    const bool hideMnemonic = flags & Qt::TextHideMnemonic;
    const bool wordWrap = flags & Qt::TextWordWrap;

    // The characters as the painter shows them: line ends, tabs and mnemonics.
    QString text = original;
    if (const qsizetype variants = text.indexOf(QChar(0x9C)); variants >= 0)
        text.truncate(variants);
    for (QChar& c : text) {
        if (c == u'\r' || (singleLine && c == u'\n'))
            c = u' ';
        else if (c == u'\n')
            c = QChar::LineSeparator;
        else if (c == u'\t' && !(flags & Qt::TextExpandTabs))
            c = u' ';
    }
    qsizetype underline = -1;
    if (showMnemonic || hideMnemonic) {
        QString shown;
        shown.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text.at(i) == u'&' && i + 1 < text.size()) {
                ++i;
                if (text.at(i) != u'&' && showMnemonic && underline < 0)
                    underline = shown.size();
            } else if (text.at(i) == u'&') {
                continue;
            }
            shown.append(text.at(i));
        }
        text = shown;
    }

    QList<QTextLayout::FormatRange> formats = colourEmojiFormats(text, font);
    if (underline >= 0 && std::none_of(formats.cbegin(), formats.cend(), [&](const QTextLayout::FormatRange& r) {
            return underline >= r.start && underline < r.start + r.length;
        })) {
        QTextCharFormat underlined;
        underlined.setFontUnderline(true);
        formats.append({int(underline), 1, underlined});
    }

    const Qt::LayoutDirection direction = flags & Qt::TextForceLeftToRight ? Qt::LeftToRight
        : flags & Qt::TextForceRightToLeft                                   ? Qt::RightToLeft
                                                                             : painter->layoutDirection();
    const Qt::Alignment align = QStyle::visualAlignment(direction, Qt::Alignment(flags & Qt::AlignmentFlag::AlignHorizontal_Mask))
        | Qt::Alignment(flags & Qt::AlignVertical_Mask);

    QTextLayout layout(text, font, painter->device());
    QTextOption option;
    option.setTextDirection(direction);
    option.setAlignment(flags & Qt::AlignJustify ? Qt::AlignJustify : Qt::AlignLeft);
    if (flags & Qt::TextWrapAnywhere)
        option.setWrapMode(QTextOption::WrapAnywhere);
    if (!wordWrap)
        option.setFlags(QTextOption::IncludeTrailingSpaces);
    if (flags & Qt::TextExpandTabs)
        option.setTabStopDistance(std::round(metrics.horizontalAdvance(u'x') * 8));
    layout.setTextOption(option);
    layout.setFormats(formats);

    // Lines placed as the painter places them: on whole pixels, a leading apart.
    const bool dontClip = flags & Qt::TextDontClip;
    const qreal lineWidth = wordWrap ? std::max<qreal>(0, rect.width()) : qreal(0x01000000);
    const qreal leading = metrics.leading();
    qreal height = -leading;
    qreal width = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(lineWidth);
        height = std::ceil(height + leading);
        line.setPosition(QPointF(0, height));
        height += line.ascent() + line.descent();
        width = std::max(width, line.naturalTextWidth());
        if (!dontClip && height >= rect.height())
            break;
    }
    layout.endLayout();

    qreal yOffset = 0;
    if (align & Qt::AlignBottom)
        yOffset = rect.height() - height;
    else if (align & Qt::AlignVCenter)
        yOffset = (rect.height() - height) / 2;
    qreal boundsX = 0;
    if (align & Qt::AlignRight)
        boundsX = rect.width() - width;
    else if (align & Qt::AlignHCenter)
        boundsX = (rect.width() - width) / 2;
    const QRectF bounds(rect.x() + boundsX, rect.y() + yOffset, width, height);
    const bool clip = !dontClip && !rect.contains(bounds);
    painter->save();
    if (clip)
        painter->setClipRect(rect, Qt::IntersectClip);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        qreal xOffset = 0;
        if (align & Qt::AlignRight)
            xOffset = rect.width() - line.horizontalAdvance();
        else if (align & Qt::AlignHCenter)
            xOffset = (rect.width() - line.horizontalAdvance()) / 2;
        line.draw(painter, QPointF(rect.x() + xOffset, rect.y() + yOffset));
    }
    painter->restore();
}

void drawTextWithColourEmoji(QPainter* painter, const QPointF& baseline, const QString& text)
{
    if (!painter)
        return;
    if (!asksForColourEmoji(text)) {
        painter->drawText(baseline, text);
        return;
    }
    QTextLayout layout(text, painter->font(), painter->device());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(painter->layoutDirection());
    option.setFlags(QTextOption::IncludeTrailingSpaces);
    layout.setTextOption(option);
    layout.setFormats(colourEmojiFormats(text, painter->font()));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid())
        return;
    line.draw(painter, QPointF(baseline.x(), baseline.y() - line.ascent()));
}

} // namespace korvel
