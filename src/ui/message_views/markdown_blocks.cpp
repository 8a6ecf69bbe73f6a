/*
 * Turns parsed Markdown and HTML blocks into trees of view nodes, and grows those trees in place
 * while a reply is still streaming in. MarkdownBlockView::build picks a view by block type; inline
 * content first becomes a list of spans, from scanned Markdown runs or from HTML inline nodes, and
 * richText wraps those spans in a text view. HTML blocks recurse through HtmlBlockNodeView with a
 * depth that bounds the nesting. The extend functions recognise a view by its kind string and its
 * child layout, keep the parts that did not change, and return false when the caller has to build
 * the block afresh. Kinds, child order and text styles must therefore stay the same between a
 * build function and its extend counterpart. Tables also draw on a cell budget that can be shared
 * through RenderEnv, so cells taken out of a tree have to be given back.
 */
#include "message_views/markdown_blocks.h"

#include "markdown/html_blocks.h"
#include "markdown/html_tokenizer.h"
#include "markdown/inline_css.h"
#include "markdown/inline_markdown.h"
#include "markdown/markdown_block_parser.h"
#include "theme/app_font.h"
#include "theme/app_theme.h"
#include "utils/external_link.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace korvel::msgview {

namespace {

// The gaps between the blocks inside an opened details body: 10 in the wide layout, 8 in the
// narrow one (see HtmlDetailsBlockView::buildBody).
constexpr qreal blockGapWide = 10;
constexpr qreal blockGapNarrow = 8;

// Containers nested deeper than the parser's own cap draw as plain text.
constexpr int maxViewDepth = maxHtmlNestingDepth;

// A span of text without an inline object. The span makers fall back on it when they have produced
// nothing, so their callers receive at least one span that carries a format.
InlineSpan plainSpan(const QString& text, const RichStyle& style)
{
    return {text, style.charFormat(), nullptr, {}};
}

// Without an address the format stays as it is, so text outside a link, or in a link whose target
// was refused, gets no anchor.
void markLink(QTextCharFormat& format, const std::optional<QString>& href)
{
    if (!href)
        return;
    format.setAnchor(true);
    format.setAnchorHref(*href);
}

// The spans of an inline tree as they are made. Text that follows text of the same style
// and link goes into the same span (a paragraph of lines joined by <br> is one span, not
// two a line: a streaming tick that takes it again compares one span). The formats of the
// styles met last are kept: making one (its font resolved) is most of a span's cost, and
// the spans of a paragraph parsed again (a streaming tick) then share their formats with
// the view's, which compares them at once.
class SpanMaker {
public:
    // The maker appends to the caller's list through a reference, so that list has to outlive it.
    explicit SpanMaker(InlineSpans& out) : out(out)
    {
        Formats& kept = formats();
        // A kept format has its font resolved already, and its key (style and link) says nothing
        // of the interface font in force when it was made. A change of that font therefore empties
        // the cache, or old fonts would go on being handed out. The test runs once per maker, not
        // once per push.
        if (const QString family = AppFont::uiFamily(); family != kept.family) {
            kept.family = family;
            kept.made.clear();
        }
    }
    InlineSpans& out;

    // Joins the text to the last span when that span is open and has the same style and link, else
    // appends a new span. Pushing "a", a line separator and "b" in one style leaves one span of
    // three characters. Callers that append to the list directly, or change the last span's
    // format, must call close(), because the comparison looks at the remembered style and not at
    // the span itself.
    void push(const QString& text, const RichStyle& style, const std::optional<QString>& href)
    {
        if (open_ && !out.isEmpty() && style == style_ && href == href_) {
            out.back().text += text;
            return;
        }
        out.append({text, formatOf(style, href), nullptr, {}});
        open_ = true;
        style_ = style;
        href_ = href;
    }
    // The next text starts a span of its own (the last one is changed or is an object).
    void close() { open_ = false; }

    // Where the maker stands: whether and how the next text may join the last span.
    struct State {
        // Saved by GrowingRunSpans together with its mark, so that a later step can cut the spans
        // back and go on joining text exactly as if it had not stopped there.
        bool open = false;
        RichStyle style;
        std::optional<QString> href;
    };
    State state() const { return {open_, style_, href_}; }
    void restore(const State& state)
    {
        open_ = state.open;
        style_ = state.style;
        href_ = state.href;
    }

private:
    struct Made {
        RichStyle style;
        std::optional<QString> href;
        QTextCharFormat format;
    };
    struct Formats {
        QString family; // the interface font family the formats were made with
        std::vector<Made> made;
    };
    static Formats& formats()
    {
        // One cache per thread, shared by the makers that run on it, which is why no lock is
        // needed and why formats outlive a single maker.
        static thread_local Formats kept;
        return kept;
    }
    // Looks for a kept format with the same style and link and makes one if there is none. It
    // returns a copy, so a caller may change the format of its span (superscripts do) without
    // touching the kept one.
    static QTextCharFormat formatOf(const RichStyle& style, const std::optional<QString>& href)
    {
        std::vector<Made>& made = formats().made;
        for (const Made& m : made)
            if (m.style == style && m.href == href)
                return m.format;
        QTextCharFormat format = style.charFormat();
        markLink(format, href);
        // The list is short enough for a linear search. When it is full, the entry made first
        // goes, however recently it was used: the 17th distinct pair of style and link pushes out
        // the first.
        constexpr size_t kept = 16;
        if (made.size() >= kept)
            made.erase(made.begin());
        made.push_back({style, href, format});
        return format;
    }

    bool open_ = false;
    RichStyle style_;
    std::optional<QString> href_;
};

// Declared ahead because the two overloads call each other: the one that takes a node list
// forwards to this range, and the range version calls the list version for a node's children. The
// range form lets GrowingRunSpans convert just a part of a paragraph's nodes.
void appendNodeSpans(SpanMaker& spans, const HtmlInlineNode* begin, const HtmlInlineNode* end, const RichStyle& style,
                     const std::optional<QColor>& linkColor, const std::optional<QString>& href, int depth);

void appendNodeSpans(SpanMaker& spans, const HtmlInlineNodes& nodes, const RichStyle& style,
                     const std::optional<QColor>& linkColor, const std::optional<QString>& href, int depth)
{
    appendNodeSpans(spans, nodes.constData(), nodes.constData() + nodes.size(), style, linkColor, href, depth);
}

// Walks sibling nodes in order and pushes their text with the style and link inherited from the
// nodes around them. Each nested element derives its own style and recurses with depth + 1; href
// is the link the nodes stand in, or nullopt outside one.
void appendNodeSpans(SpanMaker& spans, const HtmlInlineNode* begin, const HtmlInlineNode* end, const RichStyle& style,
                     const std::optional<QColor>& linkColor, const std::optional<QString>& href, int depth)
{
    InlineSpans& out = spans.out;
    static const QString lineSeparator(QChar::LineSeparator);
    for (const HtmlInlineNode* at = begin; at != end; ++at) {
        const HtmlInlineNode& node = *at;
        // Text and line breaks (most nodes of a reply of short lines) take the style around
        // them, without working out a style of their own.
        if (node.type == HtmlInlineNodeType::text || node.type == HtmlInlineNodeType::lineBreak) {
            spans.push(node.type == HtmlInlineNodeType::text ? node.text : lineSeparator, style, href);
            continue;
        }
        // The element's tag and CSS are applied first; the cases below then set what the element
        // itself stands for. Strong text is thus 800 heavy even when its CSS names another weight.
        const RichStyle nodeStyle = applyHtmlInlineStyle(style, node.style, node.tag);
        auto push = [&](const QString& text, const RichStyle& s) { spans.push(text, s, href); };
        // Handles the node's children in style s. Without an address of its own a child keeps the
        // link around it, so bold text inside a link stays clickable. At the nesting bound the
        // whole subtree is pushed as one piece of plain text and the recursion ends.
        auto children = [&](const RichStyle& s, const std::optional<QString>& h = std::nullopt) {
            if (depth >= maxViewDepth) {
                push(inlineNodesToPlainText(node.children), s);
                return;
            }
            appendNodeSpans(spans, node.children, s, linkColor, h ? h : href, depth + 1);
        };
        switch (node.type) {
        case HtmlInlineNodeType::text:
            push(node.text, style);
            break;
        case HtmlInlineNodeType::strong:
            children(nodeStyle.withWeight(800));
            break;
        case HtmlInlineNodeType::emphasis: {
            RichStyle s = nodeStyle;
            s.italic = true;
            children(s);
            break;
        }
        case HtmlInlineNodeType::code: {
            RichStyle s = nodeStyle;
            s.monospace = true;
            // Inline code without a CSS background gets black at alpha 0x1A, 26 of 255 or about a
            // tenth, which tints whatever surface lies below it. The text comes from node.text,
            // not from child nodes.
            s.background = node.style->backgroundColor.value_or(QColor(0, 0, 0, 0x1A));
            push(node.text, s);
            break;
        }
        case HtmlInlineNodeType::link: {
            RichStyle s = nodeStyle;
            // The colour is chosen in this order: the element's CSS, the caller's link colour, the
            // default. The underline takes the same colour.
            const QColor c = node.style->color.value_or(linkColor.value_or(defaultLinkColor));
            s.color = c;
            s.decorationColor = c;
            // A CSS decoration replaces the usual underline of a link: line-through gives a strike
            // without an underline, underline gives an underline without a strike.
            if (node.style->decoration) {
                s.underline = *node.style->decoration != HtmlTextDecoration::lineThrough;
                s.strike = *node.style->decoration != HtmlTextDecoration::underline;
            } else {
                s.underline = true;
            }
            // Only an http(s) address becomes a live link; anything else is drawn but inert.
            std::optional<QString> target;
            if (node.href && externalLinkTarget(*node.href))
                target = node.href->trimmed();
            children(s, target);
            break;
        }
        case HtmlInlineNodeType::lineBreak:
            push(QString(QChar::LineSeparator), style);
            break;
        case HtmlInlineNodeType::underline: {
            RichStyle s = nodeStyle;
            s.underline = true;
            children(s);
            break;
        }
        case HtmlInlineNodeType::strike: {
            RichStyle s = nodeStyle;
            s.strike = true;
            children(s);
            break;
        }
        case HtmlInlineNodeType::mark: {
            RichStyle s = nodeStyle;
            s.background = node.style->backgroundColor.value_or(QColor(0xFF, 0xD5, 0x4F, 0x33));
            children(s);
            break;
        }
        case HtmlInlineNodeType::superscript:
        case HtmlInlineNodeType::subscript: {
            // The maker is closed first so that the text starts a span of its own; joined to the
            // span before it, that span would be raised as well. For "x" followed by a superscript
            // "2", first is 1 and only span 1 has its alignment changed.
            spans.close();
            const qsizetype first = out.size();
            children(nodeStyle.withLineHeight(1.0));
            for (qsizetype i = first; i < out.size(); ++i)
                out[i].format.setVerticalAlignment(node.type == HtmlInlineNodeType::superscript
                                                       ? QTextCharFormat::AlignSuperScript
                                                       : QTextCharFormat::AlignSubScript);
            // Closed again because the vertical alignment is not part of RichStyle: following text
            // of an equal style would otherwise be joined to the raised span.
            spans.close();
            break;
        }
        case HtmlInlineNodeType::styled:
            children(nodeStyle);
            break;
        case HtmlInlineNodeType::image:
        case HtmlInlineNodeType::control: {
            // An image or control takes one object replacement character in the text. The span
            // owns a copy of the node and the style to draw it in, so the widget can be built
            // later, from the span alone, by the callback in richText.
            InlineSpan span{QString(QChar::ObjectReplacementCharacter), nodeStyle.charFormat(),
                            std::make_shared<HtmlInlineNode>(node), nodeStyle};
            out.append(span);
            // The object was appended past push(), so the remembered style may still match the
            // next text. Left open, the maker would add that text to the object's span.
            spans.close();
            break;
        }
        }
    }
}

std::unique_ptr<BoxNode> box(const QString& kind = QStringLiteral("box"))
{
    return std::make_unique<BoxNode>(kind);
}

std::unique_ptr<ViewNode> plainText(const QString& text, const RichStyle& style,
                                    const QString& kind = QStringLiteral("text"))
{
    return std::make_unique<PlainTextNode>(text, style, kind);
}

// Themes may leave the muted colour unset; the text then keeps the colour it has.
RichStyle mutedStyle(const RichStyle& style, const ViewColors& colors)
{
    return colors.muted.isValid() ? style.withColor(colors.muted) : style;
}

// The parser leaves inlineNodes empty for a paragraph of plain Markdown, and its raw text is
// scanned here; otherwise the nodes are converted. The two counters are optional and add up the
// work done: characters scanned in the first case, top-level nodes converted in the second.
InlineSpans blockSpans(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style)
{
    const ViewColors colors = ViewColors::of(env);
    if (block.inlineNodes.isEmpty()) {
        if (env.inlineScanCounter)
            *env.inlineScanCounter += block.text.size();
        return parseInlineMarkdown(block.text, style, colors.linkColor);
    }
    if (env.spanNodeCounter)
        *env.spanNodeCounter += block.inlineNodes.size();
    return inlineNodesToSpans(block.inlineNodes, style, colors.linkColor);
}

std::unique_ptr<ViewNode> blockSpansText(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style,
                                         const QString& kind)
{
    return richText(env, blockSpans(env, block, style), style, Qt::AlignLeft, kind);
}

// Fills in a line height of 1.6 when the style sets none. Building and extending a paragraph both
// go through this, which keeps their formats equal so that the text view can recognise its old
// spans.
RichStyle paragraphStyle(const RichStyle& style)
{
    return style.withLineHeight(style.lineHeightOr(1.6));
}

} // namespace

ViewColors ViewColors::of(const RenderEnv& env)
{
    ViewColors c;
    const AppTheme& theme = *env.theme;
    const AppPalette& p = theme.palette;
    c.minimal = p.isMinimal;
    c.dark = theme.brightness == Brightness::dark;
    // Palette entries may be unset, and an invalid colour means "not given": accent, divider, link
    // and shadow then take a value from the colour scheme, the theme or a constant.
    c.accent = p.accent.isValid() ? p.accent : theme.scheme.primary;
    c.divider = p.assistantBubbleBorder.isValid() ? p.assistantBubbleBorder : theme.dividerColor;
    c.themeDivider = theme.dividerColor;
    // Unlike the colours around it, this one has no fallback here. Code that uses muted has to
    // test isValid() and choose its own substitute, as mutedStyle does.
    c.muted = p.mutedText;
    c.linkColor = p.accentText.isValid() ? p.accentText : defaultLinkColor;
    c.shadow = p.shadow.isValid() ? p.shadow : QColor(0, 0, 0);
    c.surface = theme.scheme.surface;
    c.secondaryCardOpacity = p.secondaryCardOpacity;
    return c;
}

// ----- inline spans -----

namespace {

// The format of a kind of Markdown run. One format per kind is made when first needed: a
// line of many spans has few kinds, and making a format (its font resolved) is most of a
// span's cost. The formats of the last style are kept: the spans of a paragraph parsed
// again (a streaming tick) then share their formats with the view's, which compares them
// at once.
const QTextCharFormat& markdownRunFormat(InlineMarkdownKind kind, const RichStyle& style,
                                         const std::optional<QColor>& linkColor)
{
    // The kept style and link colour with one slot per run kind; a slot stays empty until that
    // kind is first asked for.
    struct Formats {
        RichStyle style;
        std::optional<QColor> linkColor;
        std::array<std::optional<QTextCharFormat>, 5> made;
    };
    static thread_local Formats last;
    const auto same = [](const RichStyle& a, const RichStyle& b) {
        return a.size == b.size && a.weight == b.weight && a.italic == b.italic && a.color == b.color
            && a.background == b.background && a.underline == b.underline && a.strike == b.strike
            && a.decorationColor == b.decorationColor && a.lineHeight == b.lineHeight
            && a.monospace == b.monospace && a.family == b.family;
    };
    // Another style or link colour replaces the whole set. A reference returned earlier points
    // into one of these slots, so it can be used only until the next call on this thread with a
    // different style or link colour.
    if (!(same(last.style, style) && last.linkColor == linkColor))
        last = {style, linkColor, {}};
    std::optional<QTextCharFormat>& made = last.made[size_t(kind)];
    if (made)
        return *made;
    RichStyle s = style;
    switch (kind) {
    case InlineMarkdownKind::plain:
        break;
    case InlineMarkdownKind::code:
        s.monospace = true;
        s.background = QColor(0, 0, 0, 0x1A);
        break;
    case InlineMarkdownKind::link: {
        const QColor c = linkColor.value_or(defaultLinkColor);
        s.color = c;
        s.underline = true;
        s.decorationColor = c;
        break;
    }
    case InlineMarkdownKind::bold:
        s.weight = 800;
        break;
    case InlineMarkdownKind::italic:
        s.italic = true;
        break;
    }
    return made.emplace(s.charFormat());
}

} // namespace

// Converts a line of inline text to spans. Text that holds an HTML tag goes through the inline
// node parser; other text gives one span per Markdown run. When the scan yields no run, for
// example because there is no text, a single plain span is returned instead.
InlineSpans parseInlineMarkdown(const QString& text, const RichStyle& style, std::optional<QColor> linkColor)
{
    if (containsHtmlTag(text))
        return inlineNodesToSpans(parseInlineNodes(text), style, linkColor);
    const QList<InlineMarkdownRun> runs = scanInlineMarkdown(text);
    InlineSpans out;
    out.reserve(runs.size());
    // Remembers the format for each kind met in this text, which saves comparing the style again
    // for every run. The pointers stay good through the loop because style and linkColor do not
    // change in it.
    std::array<const QTextCharFormat*, 5> formats{};
    for (const InlineMarkdownRun& run : runs) {
        const QTextCharFormat*& format = formats[size_t(run.kind)];
        if (!format)
            format = &markdownRunFormat(run.kind, style, linkColor);
        out.append(InlineSpan{run.text, *format, nullptr, {}});
    }
    if (out.isEmpty())
        out.append(plainSpan(text, style));
    return out;
}

// The conversion starts outside any link and at depth 0. An empty node list still gives one empty
// span that carries the style's format.
InlineSpans inlineNodesToSpans(const HtmlInlineNodes& nodes, const RichStyle& style, std::optional<QColor> linkColor)
{
    InlineSpans out;
    SpanMaker spans(out);
    appendNodeSpans(spans, nodes, style, linkColor, std::nullopt, 0);
    if (out.isEmpty())
        out.append(plainSpan(QString(), style));
    return out;
}

// Lays an element's tag and CSS over the inherited style; properties the CSS does not name keep
// their inherited value. The same rules serve inline elements and, through htmlBlockStyle, whole
// blocks.
RichStyle applyHtmlInlineStyle(const RichStyle& style, const HtmlStyleData& css, const QString& tag)
{
    RichStyle s = style;
    // Relative to the inherited size, so it adds up when nested: 15 becomes 13.2, and a small
    // inside that small about 11.6.
    if (tag == u"small")
        s.size = style.size * 0.88;
    if (css.color)
        s.color = *css.color;
    if (css.backgroundColor)
        s.background = *css.backgroundColor;
    // Numeric CSS weights are held between 100 and 900, so a weight of 1200 draws as 900.
    if (css.fontWeight)
        s.weight = std::clamp(*css.fontWeight, 100, 900);
    if (css.fontStyle)
        s.italic = *css.fontStyle == HtmlFontStyle::italic;
    // Sets both flags, so a decoration given here also removes an inherited one: line-through
    // inside underlined text clears the underline.
    if (css.decoration) {
        s.underline = *css.decoration != HtmlTextDecoration::lineThrough;
        s.strike = *css.decoration != HtmlTextDecoration::underline;
    }
    return s;
}

// Shrinks text by sizeReduction but not below 11: with a reduction of 4, 16 becomes 12, while 13
// would become 9 and is held at 11. A style that was already smaller than 11 is raised to it.
RichStyle mobileMarkdownTextStyle(const RichStyle& style, double lineHeight, double sizeReduction)
{
    RichStyle s = style;
    s.size = std::max(11.0, style.size - sizeReduction);
    s.lineHeight = lineHeight;
    return s;
}

Qt::Alignment tableTextAlign(MarkdownTableAlignment alignment)
{
    switch (alignment) {
    case MarkdownTableAlignment::center:
        return Qt::AlignHCenter;
    case MarkdownTableAlignment::right:
        return Qt::AlignRight;
    case MarkdownTableAlignment::left:
        break;
    }
    return Qt::AlignLeft;
}

// Creates the text view together with the callback that builds a widget for an object span when
// the view asks for one. The callback keeps the address of env, so env must outlive the node, and
// it dereferences span.object, so it may be called just for spans that have one.
std::unique_ptr<RichTextNode> richText(RenderEnv& env, const InlineSpans& spans, const RichStyle& style,
                                       Qt::Alignment align, const QString& kind)
{
    const std::optional<QColor> link = ViewColors::of(env).linkColor;
    RenderEnv* envp = &env;
    return std::make_unique<RichTextNode>(
        &env, spans, style, align,
        [envp, link](const InlineSpan& span) { return HtmlInlineWidget::build(*envp, *span.object, span.objectStyle, link); },
        kind);
}

// ----- block views -----
namespace {

// The style of a list item's text.
RichStyle listItemStyle(const RichStyle& style)
{
    // GrowingParagraphSpans uses this style for a growing item too. If the two differed, the
    // item's text would find none of its old formats when it is extended.
    return style.withLineHeight(style.lineHeightOr(1.6));
}

// The row of a list's item `index`: its marker and its text (its view given, or made).
std::unique_ptr<ViewNode> listItemRow(RenderEnv& env, const MarkdownBlock& block, qsizetype index,
                                      const RichStyle& style, std::unique_ptr<RichTextNode> text = nullptr)
{
    // The marker comes from the item's place alone: index 0 of an ordered list shows "1.". Rows
    // kept at the front of a growing list therefore keep the right number. A text view passed in
    // must already be in listItemStyle; without one the item's Markdown is parsed here.
    const RichStyle s = listItemStyle(style);
    const bool ordered = block.type == MarkdownBlockType::orderedList;
    if (!text)
        text = richText(env, parseInlineMarkdown(block.items[index], s, ViewColors::of(env).linkColor), s);
    // The marker stands 2 px lower than the text's top, drawn by the item itself (a long
    // list has many).
    return std::make_unique<ListItemNode>(ordered ? QStringLiteral("%1.").arg(index + 1) : QStringLiteral("•"),
                                          s.withWeight(700), std::move(text));
}

// The box of a quote, without its content.
std::unique_ptr<BoxNode> quoteBox(const RenderEnv& env)
{
    auto quote = box(QStringLiteral("blockquote"));
    // The left padding is the 3 px accent bar plus 12 px of air before the text.
    quote->padding = {12 + 3, 8, 0, 8};
    quote->leftAccent = env.blockAccent;
    quote->leftAccentWidth = 3;
    quote->fullWidth = true;
    return quote;
}

// The style of a quote's text.
RichStyle quoteTextStyle(const RenderEnv& env, const RichStyle& style)
{
    // Shared by the first build and by the functions that extend a Markdown quote, so the formats
    // of old and new spans can match.
    return mutedStyle(style, ViewColors::of(env)).withLineHeight(style.lineHeightOr(1.6));
}

bool isList(const MarkdownBlock& block)
{
    return block.type == MarkdownBlockType::unorderedList || block.type == MarkdownBlockType::orderedList;
}

} // namespace


// Builds the view of one block; the result is not null for any type. depth counts the containers
// around the block and is raised on the way into HTML quotes, details and HTML blocks, which is
// what bounds the recursion.
std::unique_ptr<ViewNode> MarkdownBlockView::build(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style,
                                                   int depth)
{
    const ViewColors colors = ViewColors::of(env);
    switch (block.type) {
    case MarkdownBlockType::heading: {
        static constexpr double extra[] = {6, 4, 2};
        RichStyle s = style;
        // Levels 1 to 3 add 6, 4 and 2 to the message's size: with 15 px text they are 21, 19 and
        // 17. Deeper levels, and values outside the table, keep the body size and differ by weight
        // alone.
        s.size = style.size + (block.level >= 1 && block.level <= 3 ? extra[block.level - 1] : 0);
        s.weight = 800;
        s.lineHeight = style.lineHeightOr(1.35);
        return blockSpansText(env, block, s, QStringLiteral("heading"));
    }
    case MarkdownBlockType::paragraph:
        return blockSpansText(env, block, paragraphStyle(style), QStringLiteral("paragraph"));
    case MarkdownBlockType::blockquote: {
        const RichStyle s = quoteTextStyle(env, style);
        auto quote = quoteBox(env);
        // A quote parsed from HTML holds block nodes and gets a column of their views. A Markdown
        // quote, or an HTML quote at the nesting bound, is drawn as one text from block.text.
        if (!block.htmlNodes.isEmpty() && depth < maxViewDepth) {
            auto column = std::make_unique<ColumnNode>(8);
            for (const HtmlBlockNode& node : block.htmlNodes)
                column->add(HtmlBlockNodeView::build(env, node, s, depth + 1));
            quote->add(std::move(column));
        } else {
            quote->add(richText(env, parseInlineMarkdown(block.text, s, colors.linkColor), s));
        }
        return quote;
    }
    case MarkdownBlockType::unorderedList:
    case MarkdownBlockType::orderedList: {
        auto column = std::make_unique<ColumnNode>(6, QStringLiteral("list"));
        for (qsizetype i = 0; i < block.items.size(); ++i)
            column->add(listItemRow(env, block, i, style));
        return column;
    }
    case MarkdownBlockType::actionOptions:
        // The options are drawn as live cards only when the environment has a callback to receive
        // the choice.
        return ActionOptionsBlockView::build(env, block.options, style, bool(env.onActionOption));
    case MarkdownBlockType::table:
        return std::make_unique<MarkdownTableBlockView>(env, block, style);
    case MarkdownBlockType::code: {
        auto card = box(QStringLiteral("code"));
        card->fullWidth = true;
        card->padding = Insets::all(12);
        card->background = env.blockSurface;
        card->radius = Radii::all(12);
        RichStyle s = style;
        s.monospace = true;
        s.lineHeight = 1.5;
        auto text = std::make_unique<PlainTextNode>(block.text, s, QStringLiteral("codeText"));
        text->setWrap(false);
        // The width function ignores the viewport and offers 1e7, far wider than a line of code.
        // Together with wrapping turned off this keeps lines whole, and long ones are reached by
        // scrolling sideways.
        auto scroll = std::make_unique<HScrollNode>([](qreal) { return 1e7; }, QStringLiteral("codeScroll"));
        scroll->add(std::move(text));
        card->add(std::move(scroll));
        return card;
    }
    case MarkdownBlockType::horizontalRule:
        return std::make_unique<FillNode>(std::nullopt, 1, env.theme->dividerColor, QStringLiteral("rule"));
    case MarkdownBlockType::htmlDetails:
        // At the nesting bound a details element is reduced to its title text, with no header to
        // open, so nothing further down is built.
        if (depth >= maxViewDepth)
            return richText(env, {plainSpan(block.text, style)}, style);
        return std::make_unique<HtmlDetailsBlockView>(env, block, style, depth + 1);
    case MarkdownBlockType::htmlBlock:
        return HtmlContentSurface::build(env, HtmlBlockGroupView::build(env, block.htmlNodes, style, depth + 1));
    }
    // Reached for a type value outside the enumeration: an empty view of no height, so callers
    // need not test for null.
    return std::make_unique<FillNode>(std::nullopt, 0);
}

// Gives a paragraph view its grown text instead of replacing the view; false tells the caller to
// build the block again. Plain Markdown shorter than pieceLength is turned away before the costly
// parse. The length of the spans is then tested too, since it can be smaller than the source: the
// markers of **bold** are not shown. A null view is refused by the cast.
bool extendParagraphView(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const RichStyle& style)
{
    auto* text = dynamic_cast<RichTextNode*>(view);
    if (!text || text->kind() != u"paragraph" || block.type != MarkdownBlockType::paragraph
        || (block.inlineNodes.isEmpty() && block.text.size() < RichTextNode::pieceLength))
        return false;
    const InlineSpans spans = blockSpans(env, block, paragraphStyle(style));
    qsizetype length = 0;
    for (const InlineSpan& span : spans)
        length += span.text.size();
    return length >= RichTextNode::pieceLength && text->extend(spans);
}

namespace {

// Tells which blocks GrowingParagraphSpans can handle as one long Markdown text: paragraphs and
// quotes without HTML nodes. Below pieceLength parsing the text afresh is the way taken.
bool growsAsMarkdown(const MarkdownBlock& block)
{
    return ((block.type == MarkdownBlockType::paragraph && block.inlineNodes.isEmpty())
            || (block.type == MarkdownBlockType::blockquote && block.htmlNodes.isEmpty()))
        && block.text.size() >= RichTextNode::pieceLength;
}

} // namespace

// Answers whether the text holds an HTML tag by reading just what was added since the last call.
// tagOpen_ is the place of the "<" still waiting for its ">", or -1. Once a tag was found the
// answer stays true for as long as the text only grows.
bool GrowingParagraphSpans::holdsTag(const QString& text)
{
    // As containsHtmlTag reads: the first "<" since the last ">" opens, a ">" at least two
    // places after it closes a tag.
    qsizetype from = tagText_.size();
    // The text is not a continuation of the last one, so the positions remembered for it mean
    // nothing and the reading starts over.
    if (!text.startsWith(tagText_)) {
        from = 0;
        tagOpen_ = -1;
        tagged_ = false;
    }
    const QStringView t(text);
    for (qsizetype i = from; i < t.size() && !tagged_; ++i) {
        if (t[i] == u'<' && tagOpen_ < 0)
            tagOpen_ = i;
        else if (t[i] == u'>' && tagOpen_ >= 0) {
            // In "a<b>" the "<" is at 1 and the ">" at 3, and 3 > 2 makes it a tag. In "<>" they
            // are at 0 and 1, and 1 > 1 fails: the pair is dropped and the search goes on.
            tagged_ = i > tagOpen_ + 1;
            tagOpen_ = -1;
        }
    }
    tagText_ = text;
    return tagged_;
}

bool GrowingParagraphSpans::makeSpans(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style)
{
    // A paragraph of Markdown text holds no HTML tag (the parser made inline nodes of one).
    return block.type == MarkdownBlockType::blockquote
        ? makeTextSpans(env, block.text, quoteTextStyle(env, style), true)
        : makeTextSpans(env, block.text, paragraphStyle(style), false);
}

// Brings spans_ up to date with a text that has usually just grown at its end. It reuses the runs
// the scanner kept and the full chunks of the run that grew, and makes the rest. The result is
// false when the text must be drawn from HTML or its visible length is below pieceLength; spans_
// is then not to be shown through this object.
bool GrowingParagraphSpans::makeTextSpans(RenderEnv& env, const QString& text, const RichStyle& s, bool tagsAsHtml)
{
    const std::optional<QColor> link = ViewColors::of(env).linkColor;
    // Spans made in another style or link colour cannot be reused, so the whole state is dropped.
    // The formats are copied into formats_ because the set behind markdownRunFormat is replaced as
    // soon as other text asks for another style.
    if (!(s == style_ && link == link_) || !formats_[0]) {
        clear();
        style_ = s;
        link_ = link;
        for (size_t kind = 0; kind < formats_.size(); ++kind)
            formats_[kind] = markdownRunFormat(InlineMarkdownKind(kind), s, link);
    }
    if (tagsAsHtml && holdsTag(text))
        return false;
    const std::deque<InlineMarkdownRun>& scanned = scan_.scan(text);
    const qsizetype runCount = qsizetype(scanned.size());
    if (env.inlineScanCounter)
        *env.inlineScanCounter += scan_.lastScanned();
    // The spans of the runs the scan kept stay; those of the others are made.
    const qsizetype keptRuns = std::min(scan_.keptRuns(), qsizetype(runSpans_.size()));
    // runSpans_ holds, for each run, the number of spans up to and including it. With {1, 4} and
    // one run kept, span 0 stays; run 1 owns spans 1 to 3.
    keptSpans_ = keptRuns > 0 ? runSpans_[size_t(keptRuns - 1)] : 0;
    // The first run made again keeps the full chunks of the run the last step had at its
    // place that it still begins with (a run that grew).
    qsizetype from = 0;
    if (keptRuns < runCount && keptRuns < qsizetype(runSpans_.size())) {
        const InlineMarkdownRun& run = scanned[size_t(keptRuns)];
        const QStringView rest(run.text);
        // The last chunk of the old run is left out of the comparison, since it was cut at the old
        // end of the text and not at a chunk border. With spans 1 to 3 belonging to the run, spans
        // 1 and 2 may stay and span 3 is made again. A chunk stays only while its format and its
        // text still match, and from moves on by its length.
        for (qsizetype i = keptSpans_; i + 1 < runSpans_[size_t(keptRuns)]; ++i) {
            const InlineSpan& chunk = spans_.at(i);
            if (chunk.format != *formats_[size_t(run.kind)] || !rest.sliced(from).startsWith(chunk.text))
                break;
            from += chunk.text.size();
            ++keptSpans_;
        }
    }
    const qsizetype made = runCount - keptRuns;
    // The three lists are cut together. They describe the same spans, and runSpans_ and ends_
    // continue from their last entries below.
    spans_.resize(keptSpans_);
    ends_.resize(size_t(keptSpans_));
    runSpans_.resize(size_t(keptRuns));
    // from starts behind the kept chunks for the first run made and is set back to 0 for the runs
    // after it.
    for (qsizetype i = keptRuns; i < runCount; ++i, from = 0) {
        const InlineMarkdownRun& run = scanned[size_t(i)];
        // The second condition gives an empty run one empty span, so runSpans_ still has an entry
        // that matches the run. The break at the end of the body is needed for that case: from
        // stays 0 there and the condition would hold forever.
        while (from < run.text.size() || (from == 0 && run.text.isEmpty())) {
            // A chunk ends after the first space or line end at least chunkLength into it,
            // when more than two chunks' length follows: a chunk is made once, the last one
            // again as it grows.
            qsizetype to = run.text.size();
            // Exactly two chunk lengths or less are left in one piece. If no space or line end
            // follows the first chunkLength characters, to stays at the end of the run and the
            // whole rest becomes one span.
            if (to - from > 2 * chunkLength) {
                for (qsizetype at = from + chunkLength; at < to; ++at) {
                    if (run.text.at(at) == u' ' || run.text.at(at) == u'\n') {
                        to = at + 1;
                        break;
                    }
                }
            }
            spans_.append(InlineSpan{from == 0 && to == run.text.size() ? run.text : run.text.sliced(from, to - from),
                                     *formats_[size_t(run.kind)], nullptr, {}});
            // ends_ adds up characters: its last entry is the length of the text as shown, which
            // the return value is tested against.
            ends_.push_back((ends_.empty() ? 0 : ends_.back()) + (to - from));
            from = to;
            if (to == run.text.size())
                break;
        }
        runSpans_.push_back(spans_.size());
    }
    if (env.spanNodeCounter)
        *env.spanNodeCounter += made;
    return !ends_.empty() && ends_.back() >= RichTextNode::pieceLength;
}

// Builds the view of a long growing block from spans kept here, so that the next step can extend
// it cheaply. It returns null for blocks it does not handle, and the caller then uses the ordinary
// build. The text's address and serial are noted before ownership moves into the row or box;
// extendText recognises the text by them.
std::unique_ptr<ViewNode> GrowingParagraphSpans::build(RenderEnv& env, const MarkdownBlock& block,
                                                       const RichStyle& style)
{
    // A list whose last item is long: that item's text from spans made here, as
    // extendListItem gives them.
    if (isList(block) && !block.items.isEmpty() && block.items.back().size() >= RichTextNode::pieceLength) {
        if (!makeTextSpans(env, block.items.back(), listItemStyle(style), true))
            return nullptr;
        auto column = std::make_unique<ColumnNode>(6, QStringLiteral("list"));
        // The items before the last one are built as ordinary rows; only the last one is expected
        // to go on growing.
        for (qsizetype i = 0; i + 1 < block.items.size(); ++i)
            column->add(listItemRow(env, block, i, style));
        auto text = richText(env, spans_, style_);
        node_ = text.get();
        serial_ = text->shownSerial();
        column->add(listItemRow(env, block, block.items.size() - 1, style, std::move(text)));
        return column;
    }
    if (!growsAsMarkdown(block) || !makeSpans(env, block, style))
        return nullptr;
    const bool quote = block.type == MarkdownBlockType::blockquote;
    // The kind matters: extend() accepts a paragraph's view by the name "paragraph", while a
    // quote's text is found through its box.
    auto text = richText(env, spans_, style_, Qt::AlignLeft,
                         quote ? QStringLiteral("richText") : QStringLiteral("paragraph"));
    node_ = text.get();
    serial_ = text->shownSerial();
    if (!quote)
        return text;
    auto box = quoteBox(env);
    box->add(std::move(text));
    return box;
}

// Extends a view with the grown block, or returns false and leaves it to be built again. The cheap
// tests on the view come first, since makeSpans moves the scanner's state forward. A text still
// laid out in its short form cannot be extended.
bool GrowingParagraphSpans::extend(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const RichStyle& style)
{
    RichTextNode* text = nullptr;
    if (block.type == MarkdownBlockType::paragraph && view->kind() == u"paragraph")
        text = dynamic_cast<RichTextNode*>(view);
    else if (block.type == MarkdownBlockType::blockquote && view->kind() == u"blockquote"
             && view->children().size() == 1)
        text = dynamic_cast<RichTextNode*>(view->children().front().get());
    if (!text || text->isShortText() || !growsAsMarkdown(block) || !makeSpans(env, block, style))
        return false;
    return extendText(text);
}

// The number of kept spans may be passed on only if this is the same text and its serial shows
// that nothing else has changed it since. Otherwise 0 is passed and the text compares its spans
// from the start. On failure the noted node and serial stay as they were.
bool GrowingParagraphSpans::extendText(RichTextNode* text)
{
    // The text took the spans this gave it last: those kept are not walked again.
    const qsizetype keptSpans = text == node_ && text->shownSerial() == serial_ ? keptSpans_ : 0;
    if (!text->extend(spans_, 0, keptSpans))
        return false;
    node_ = text;
    serial_ = text->shownSerial();
    return true;
}

// Grows the text of a list's last row without touching its marker. False, for a short item, one
// with an HTML tag or a row of another shape, makes extendListView build the row again.
bool GrowingParagraphSpans::extendListItem(RenderEnv& env, ViewNode* row, const QString& item, const RichStyle& style)
{
    auto* listItem = dynamic_cast<ListItemNode*>(row);
    auto* text = listItem ? dynamic_cast<RichTextNode*>(listItem->text()) : nullptr;
    // An item with an HTML tag is drawn from HTML, as its row is built.
    if (!text || text->isShortText() || item.size() < RichTextNode::pieceLength
        || !makeTextSpans(env, item, listItemStyle(style), true))
        return false;
    return extendText(text);
}

// Forgets the text and everything derived from it. style_, link_ and formats_ stay, because they
// depend on the style alone and the next text in that style can use them at once.
void GrowingParagraphSpans::clear()
{
    scan_.clear();
    spans_.clear();
    ends_.clear();
    runSpans_.clear();
    keptSpans_ = 0;
    node_ = nullptr;
    serial_ = 0;
    tagText_.clear();
    tagOpen_ = -1;
    tagged_ = false;
}

// Updates a list's view to the new block. A kept of 0 or more is the caller's word that this many
// leading items are unchanged, and the items of was are not read; a negative kept means unknown,
// and the items are compared here. False is returned before anything changes, when the view, the
// block types or the row count do not fit.
bool extendListView(RenderEnv& env, ViewNode* view, const MarkdownBlock& was, const MarkdownBlock& block,
                    const RichStyle& style, GrowingParagraphSpans* growing, qsizetype kept)
{
    const qsizetype rows = qsizetype(view->children().size());
    if (view->kind() != u"list" || !isList(block) || block.type != was.type
        || (kept < 0 ? rows != was.items.size() : kept > std::min(rows, block.items.size())))
        return false;
    // The rows of the leading items that stay keep their views; the rest are built again.
    qsizetype same = kept;
    if (kept < 0) {
        const qsizetype common = std::min(was.items.size(), block.items.size());
        same = 0;
        while (same < common && was.items.at(same) == block.items.at(same))
            ++same;
        // Counts the items looked at: the equal ones and the first that differs, if there is one.
        // With 5 old and 6 new items and all 5 equal this is min(6, 5), so 5.
        countMarkdownListItemsTouched(std::min(same + 1, common));
    }
    if (same == block.items.size() && same == rows)
        return true;
    // Only the last item grew (a line still arriving): its text view takes the grown text.
    if (growing && same + 1 == block.items.size() && same + 1 == rows
        && growing->extendListItem(env, view->children().back().get(), block.items.back(), style))
        return true;
    // Reached when growing the last text was not possible. The rows from the first changed item on
    // are dropped, and their replacements are attached one at a time because the list already
    // belongs to a tree with an environment and a parent.
    view->takeChildrenFrom(size_t(same));
    for (qsizetype i = same; i < block.items.size(); ++i)
        NodeTree::attach(view->add(listItemRow(env, block, i, style)), &env, view);
    return true;
}

// The way for quotes without kept spans: the whole text is parsed again, and the text view works
// out what is new by comparing.
bool extendQuoteView(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const RichStyle& style)
{
    // A quote of Markdown lines is a box around one text (HTML quotes hold block views).
    if (view->kind() != u"blockquote" || block.type != MarkdownBlockType::blockquote || !block.htmlNodes.isEmpty()
        || block.text.size() < RichTextNode::pieceLength || view->children().size() != 1)
        return false;
    auto* text = dynamic_cast<RichTextNode*>(view->children().front().get());
    if (!text || text->isShortText())
        return false;
    if (env.inlineScanCounter)
        *env.inlineScanCounter += block.text.size();
    return text->extend(parseInlineMarkdown(block.text, quoteTextStyle(env, style), ViewColors::of(env).linkColor));
}

// Finds the text by its place, a "code" box holding a "codeScroll", and passes it the grown code.
// Code blocks from HTML use the kind "htmlCode" and are refused here.
bool extendCodeView(ViewNode* view, const MarkdownBlock& block)
{
    if (view->kind() != u"code" || block.type != MarkdownBlockType::code || view->children().size() != 1
        || view->children().front()->kind() != u"codeScroll")
        return false;
    auto* text = dynamic_cast<PlainTextNode*>(view->children().front()->find(QStringLiteral("codeText")));
    return text && text->extend(block.text);
}

// Paragraphs the parser gave inline nodes. Those without nodes are the business of
// GrowingParagraphSpans.
bool GrowingRunSpans::fits(const MarkdownBlock& block)
{
    return block.type == MarkdownBlockType::paragraph && !block.inlineNodes.isEmpty();
}

// Makes a paragraph's spans, going on from the mark of the last call where possible. keptNodes is
// how many leading nodes are unchanged since that call, settledNodes how many will stay unchanged,
// and the new mark is set after the latter. With 10 nodes and 9 settled the mark is 9; if 12 nodes
// come next with 9 kept and 11 settled, nodes 9 and 10 are converted, the mark moves to 11, and
// the last node follows. The returned list belongs to this object and changes with the next call.
const InlineSpans& GrowingRunSpans::spans(RenderEnv& env, const MarkdownBlock& block, qsizetype index,
                                          const RichStyle& style, qsizetype keptNodes, qsizetype settledNodes)
{
    const std::optional<QColor> linkColor = ViewColors::of(env).linkColor;
    const HtmlInlineNodes& nodes = block.inlineNodes;
    SpanMaker maker(spans_);
    qsizetype from = 0;
    // The characters of the spans before the first one that may still grow.
    qsizetype charsBefore = 0;
    keptChars_ = 0;
    // The mark is usable only if the nodes before it are unchanged and the block, style and link
    // colour are the same. Otherwise the spans are made from the first node.
    if (markNodes_ >= 0 && markNodes_ <= keptNodes && markNodes_ <= nodes.size() && index == block_
        && style == style_ && linkColor == linkColor_) {
        // Cut back to the mark in place (the list and its last text are this object's own).
        from = markNodes_;
        // Two cuts are needed: spans added after the mark go, and the last one left loses the text
        // that later nodes joined to it. Restoring the maker's state then lets the next text join
        // that span under the same conditions as before.
        spans_.resize(markSpans_);
        if (markSpans_ > 0)
            spans_.last().text.truncate(markLength_);
        maker.restore({markOpen_, markStyle_, markHref_});
        keptChars_ = markChars_;
        charsBefore = markChars_ - markLength_;
    } else {
        spans_.clear();
    }
    // The last span kept may take more text, so characters are counted again from it while those
    // before it are already in charsBefore. With spans of 40 and 10 characters at the mark,
    // charsBefore is 40; if the second grows to 25 and one of 5 follows, the new count is 40 + 25
    // + 5 = 70.
    const qsizetype firstOpen = std::max<qsizetype>(0, spans_.size() - 1);
    if (env.spanNodeCounter)
        *env.spanNodeCounter += nodes.size() - from;
    block_ = index;
    style_ = style;
    linkColor_ = linkColor;
    // There is no mark unless one is set below. If settledNodes lies before from, the next call
    // starts from the beginning.
    markNodes_ = -1;
    const HtmlInlineNode* begin = nodes.constData();
    if (settledNodes >= from && settledNodes <= nodes.size()) {
        appendNodeSpans(maker, begin + from, begin + settledNodes, style, linkColor, std::nullopt, 0);
        // The mark is recorded between the two conversions, before nodes that may still change add
        // text to the last span.
        markNodes_ = settledNodes;
        markSpans_ = spans_.size();
        markLength_ = spans_.isEmpty() ? 0 : spans_.constLast().text.size();
        markChars_ = charsBefore;
        for (qsizetype i = firstOpen; i < spans_.size(); ++i)
            markChars_ += spans_.at(i).text.size();
        const SpanMaker::State state = maker.state();
        markOpen_ = state.open;
        markStyle_ = state.style;
        markHref_ = state.href;
        from = settledNodes;
    }
    appendNodeSpans(maker, begin + from, begin + nodes.size(), style, linkColor, std::nullopt, 0);
    if (spans_.isEmpty()) {
        // spans_ itself stays empty so that the mark's numbers go on matching it; the placeholder
        // span lives in a list of its own.
        empty_ = {plainSpan(QString(), style)};
        return empty_;
    }
    return spans_;
}

// Uses the same paragraph style and the same kind as extend() expects, so the first step after the
// build can already go on from the mark.
std::unique_ptr<ViewNode> GrowingRunSpans::build(RenderEnv& env, const MarkdownBlock& block, qsizetype index,
                                                 const RichStyle& style, qsizetype keptNodes, qsizetype settledNodes)
{
    const RichStyle s = paragraphStyle(style);
    return richText(env, spans(env, block, index, s, keptNodes, settledNodes), s, Qt::AlignLeft,
                    QStringLiteral("paragraph"));
}

// keptChars_ tells the text how many leading characters need no comparison. That holds only for a
// view made from this object's last spans, so one object must not serve two views in turn.
bool GrowingRunSpans::extend(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, qsizetype index,
                             const RichStyle& style, qsizetype keptNodes, qsizetype settledNodes)
{
    auto* text = dynamic_cast<RichTextNode*>(view);
    if (!text || text->kind() != u"paragraph" || !fits(block))
        return false;
    const InlineSpans& made = spans(env, block, index, paragraphStyle(style), keptNodes, settledNodes);
    qsizetype length = 0;
    for (const InlineSpan& span : made)
        length += span.text.size();
    // The view shows the spans this made last (it was built or extended from them).
    return length >= RichTextNode::pieceLength && text->extend(made, keptChars_);
}

// Setting markNodes_ to -1 is what makes the next call start afresh; the other lines let go of the
// spans and the strings they share.
void GrowingRunSpans::clear()
{
    spans_ = InlineSpans();
    empty_ = InlineSpans();
    block_ = -1;
    markNodes_ = -1;
    markStyle_ = RichStyle();
    markHref_.reset();
}

// ----- tables -----

namespace {

// The rows of a table in equal columns, with header and zebra backgrounds and inner lines.
// A row holds only the cells it has (from its first column on); the rest of it is empty
// grid, as high as an empty cell.
class TableGridNode final : public ViewNode {
public:
    // The empty cell is held apart from the children, so the cell indexes in rows_ and the cell
    // counts given back to the budget do not include it.
    TableGridNode(int columns, QColor header, QColor zebra, QColor line, std::unique_ptr<ViewNode> emptyCell)
        : ViewNode(QStringLiteral("tableGrid")), columns_(columns), header_(header), zebra_(zebra), line_(line),
          emptyCell_(std::move(emptyCell))
    {
    }

    size_t rowCount() const { return rows_.size(); }
    // Row 0 is the header, so body row r of the block is row r + 1 here.
    int cellsIn(size_t row) const { return int(rows_[row].count); }

    void appendRow(std::vector<std::unique_ptr<ViewNode>> cells)
    {
        // A row's cells are consecutive children, and the rows follow one another in the child
        // list. first is therefore the number of children before any of the new cells is added. A
        // row without cells adds no child, which is why the layout is invalidated by hand below.
        rows_.push_back({children_.size(), cells.size(), 0, 0});
        for (auto& c : cells)
            add(std::move(c));
        if (cells.empty())
            invalidateLayout();
    }

    // Keeps the first `keep` cells of the last row; gives back how many cells went.
    int truncateLastRow(size_t keep)
    {
        // Needs at least one row. The last row's cells are the last children, so cutting the child
        // list at first + keep removes exactly its tail.
        Row& last = rows_.back();
        if (keep >= last.count)
            return 0;
        const int cells = int(last.count - keep);
        takeChildrenFrom(last.first + keep);
        last.count = keep;
        return cells;
    }

    // Adds cells at the end of the last row.
    void appendToLastRow(std::vector<std::unique_ptr<ViewNode>> cells)
    {
        rows_.back().count += cells.size();
        for (auto& c : cells)
            add(std::move(c));
    }

    // Removes the rows from `row` on; gives back how many cells went.
    int removeRowsFrom(size_t row)
    {
        // Cutting the child list at the row's first cell takes the later rows with it. With rows
        // of 3, 3 and 1 cells, removing from row 1 on gives 7 - 3 = 4 cells. A "…" cell is
        // included in the count, and the caller has to allow for it.
        if (row >= rows_.size())
            return 0;
        const size_t first = rows_[row].first;
        const int cells = int(children_.size() - first);
        takeChildrenFrom(first);
        rows_.resize(row);
        invalidateLayout();
        return cells;
    }

    void paint(QPainter& painter) const override
    {
        // Painting relies on the tops and heights the last layout stored in the rows. Backgrounds
        // come first, then the lines, then the cells on top.
        const qreal w = size().width();
        // Only the rows the painter's clip reaches.
        qreal clipTop = 0;
        qreal clipBottom = size().height();
        if (painter.hasClipping()) {
            const QRectF clip = painter.clipBoundingRect();
            clipTop = clip.top();
            clipBottom = clip.bottom();
        }
        // Rows are ordered by their place, so a binary search finds the first one whose lower edge
        // lies below the clip's top. With rows 30 high and a clip from 45, row 0 ends at 30 and is
        // skipped, and row 1, ending at 60, is the first painted.
        const auto firstRow = std::upper_bound(rows_.begin(), rows_.end(), clipTop,
                                               [](qreal y, const Row& r) { return y < r.top + r.height; });
        for (auto it = firstRow; it != rows_.end() && it->top <= clipBottom; ++it) {
            const size_t r = size_t(it - rows_.begin());
            const QRectF band(0, it->top, w, it->height);
            if (r == 0)
                painter.fillRect(band, header_);
            else if (r % 2 == 0) // the second, fourth, ... body rows
                painter.fillRect(band, zebra_);
        }
        // Without smoothing the one pixel lines stay sharp instead of being spread over two pixel
        // rows.
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(line_, 1));
        for (auto it = firstRow; it != rows_.end() && it->top <= clipBottom; ++it)
            if (it != rows_.begin())
                painter.drawLine(QLineF(0, it->top, w, it->top));
        const qreal cw = columns_ > 0 ? w / columns_ : w;
        for (int c = 1; c < columns_; ++c)
            painter.drawLine(QLineF(c * cw, std::max<qreal>(0, clipTop), c * cw, std::min(size().height(), clipBottom)));
        // The cells' boxes paint with smoothing on. Turned on once here: each change of it
        // under the table's rounded clip makes the painter rasterize that clip again, and a
        // box turning it on for every cell did so once a cell.
        painter.setRenderHint(QPainter::Antialiasing, true);
        for (auto it = firstRow; it != rows_.end() && it->top <= clipBottom; ++it) {
            for (size_t i = it->first; i < it->first + it->count; ++i) {
                const ViewNode* child = children_[i].get();
                painter.save();
                painter.translate(child->pos());
                child->paint(painter);
                painter.restore();
            }
        }
    }

protected:
    // The columns share the width equally, and a row is as high as its tallest cell: at 400 wide,
    // 4 columns get 100 each. The cells are placed in a second pass at the row's top. A row short
    // of cells is at least as high as the empty cell: cells of 30 and 48 beside an empty one of 36
    // give 48.
    QSizeF doLayout(qreal width) override
    {
        const qreal cw = columns_ > 0 ? width / columns_ : width;
        qreal empty = -1;
        qreal y = 0;
        for (Row& row : rows_) {
            qreal height = 0;
            for (size_t c = 0; c < row.count; ++c)
                height = std::max(height, children_[row.first + c]->layout(cw).height());
            // The empty cell is laid out the first time a row needs it, and its height then serves
            // for the other short rows, since the column width is the same for all of them.
            if (row.count < size_t(columns_)) {
                if (empty < 0)
                    empty = emptyCell_->layout(cw).height();
                height = std::max(height, empty);
            }
            for (size_t c = 0; c < row.count; ++c)
                children_[row.first + c]->setPos({qreal(c) * cw, y});
            row.top = y;
            row.height = height;
            y += height;
        }
        return {width, y};
    }

private:
    struct Row {
        size_t first; // index of its first cell among the children
        size_t count;
        qreal top;
        qreal height;
    };
    int columns_;
    QColor header_, zebra_, line_;
    // Measures the height of the empty part of a row; never painted.
    std::unique_ptr<ViewNode> emptyCell_;
    std::vector<Row> rows_;
};

} // namespace

MarkdownTableBlockView::MarkdownTableBlockView(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style)
    : ViewNode(QStringLiteral("table")), block_(block)
{
    env_ = &env;
    const ViewColors colors = ViewColors::of(env);
    narrow_ = env.narrow;
    link_ = colors.linkColor;
    // The budget is a shared counter: tables built with the same one in the environment spend from
    // it together, and a table without one gets its own. Holding the shared pointer lets the
    // destructor give cells back whatever has become of the environment's copy.
    budget_ = env.tableCellsLeft ? env.tableCellsLeft : std::make_shared<int>(messageTableCellBudget);
    const bool html = block.htmlTable.has_value();
    columns_ = int(html ? block.htmlTable->headers.size() : block.headers.size());
    rows_ = int(html ? block.htmlTable->rows.size() : block.rows.size());
    columnsCut_ = columns_ > maxTableColumns;
    // A table with too many columns shows the first maxTableColumns and one more that holds "…".
    // With two columns over the limit, the grid still has just maxTableColumns + 1.
    shownColumns_ = std::min(columns_, maxTableColumns) + (columnsCut_ ? 1 : 0);

    border_ = colorAt(colors.divider, colors.minimal ? 0.88 : 0.8);
    const QColor header = colorAt(env.blockSurface, colors.minimal ? 0.34 : colors.dark ? 0.64 : 0.78);
    const QColor zebra = colorAt(env.blockSurface, colors.minimal ? 0.16 : colors.dark ? 0.22 : 0.28);
    body_ = narrow_ ? mobileMarkdownTextStyle(style, 1.38) : style.withLineHeight(1.45);
    head_ = body_.withWeight(800);

    // Measured for rows with missing cells. It is built in the body style with the same padding,
    // so that a gap is as high as a cell without text, and it is not charged to the budget.
    auto emptyCell = MarkdownTableCell::build(env, QString(), std::nullopt, body_, link_, Qt::AlignLeft, narrow_);
    auto gridNode = std::make_unique<TableGridNode>(std::max(1, shownColumns_), header, zebra, border_, std::move(emptyCell));
    const qreal perColumn = narrow_ ? 128 : 156;
    const int shown = shownColumns_;
    auto scroll = std::make_unique<HScrollNode>(
        [shown, perColumn](qreal viewport) { return std::max(viewport, shown * perColumn); },
        QStringLiteral("tableScroll"));
    scroll->add(std::move(gridNode));
    add(std::move(scroll));

    // The header row, as far as the budget reaches.
    std::vector<std::unique_ptr<ViewNode>> head;
    const int wanted = shownColumns_;
    // A header may be built in part. Its row is appended even when it is empty, because the grid
    // treats row 0 as the header and the body rows are counted from 1.
    const int affordable = std::clamp(*budget_, 0, wanted);
    for (int c = 0; c < affordable; ++c)
        head.push_back(cell(-1, c, head_));
    *budget_ -= affordable;
    builtCells_ += affordable;
    static_cast<TableGridNode*>(grid())->appendRow(std::move(head));
    if (affordable < wanted) {
        rowsCut_ = true;
        buildRowsFrom(rows_); // only the "…" row
    } else {
        buildRowsFrom(0);
    }
    keepBuiltRowsOnly();
}

void MarkdownTableBlockView::keepBuiltRowsOnly()
{
    // Rows past those built are never read again (a grown block brings its own), and a
    // streaming reply's parse appends to the list of an open table's rows in place while
    // no one else holds it.
    if (block_.htmlTable && block_.htmlTable->rows.size() > builtRows_)
        block_.htmlTable->rows = block_.htmlTable->rows.first(builtRows_);
    if (block_.rows.size() > builtRows_)
        block_.rows.resize(builtRows_);
}

MarkdownTableBlockView::~MarkdownTableBlockView()
{
    refund(builtCells_);
}

// Once the cells have been released the budget is left alone, so the destructor does not give back
// the same cells a second time.
void MarkdownTableBlockView::refund(int cells)
{
    if (!released_)
        *budget_ += cells;
}

// For a view that leaves the tree but may live on for a while: its share of the budget is free at
// once and not at its destruction. The refund has to come before the flag, which would block it.
void MarkdownTableBlockView::releaseCells()
{
    refund(builtCells_);
    released_ = true;
}

// Covers tables at any level inside the subtree, and is called on old views before their
// replacements are built, so that the new tables can spend the cells.
void releaseTableCells(ViewNode* subtree)
{
    for (ViewNode* node : subtree->findAll(QStringLiteral("table")))
        if (auto* table = dynamic_cast<MarkdownTableBlockView*>(node))
            table->releaseCells();
}

// The constructor puts one scroll view in the table and the grid inside it. The unchecked casts
// here and in the callers depend on that structure.
ViewNode* MarkdownTableBlockView::grid() const
{
    return static_cast<const HScrollNode*>(children_.front().get())->child();
}

// Cells beyond the header's columns are ignored, and missing ones are not made up: under 3 headers
// a row of 5 cells counts as 3 and a row of 2 as 2.
qsizetype MarkdownTableBlockView::bodyRowSize(qsizetype row) const
{
    const qsizetype have = block_.htmlTable ? block_.htmlTable->rows[row].size() : block_.rows[row].size();
    return std::min<qsizetype>(have, columns_);
}

// Expects the row to exist in both blocks and both to be of the same sort, HTML or Markdown;
// extend() has checked that before it calls.
bool MarkdownTableBlockView::sameBodyRow(const MarkdownBlock& other, qsizetype row) const
{
    if (block_.htmlTable)
        return block_.htmlTable->rows[row] == other.htmlTable->rows[row];
    return block_.rows[row] == other.rows[row];
}

// Builds one cell; row -1 stands for the header. The column behind the last one shown holds "…",
// and a column without an alignment of its own is set to the left.
std::unique_ptr<ViewNode> MarkdownTableBlockView::cell(int row, int column, const RichStyle& style) const
{
    if (columnsCut_ && column == maxTableColumns)
        return MarkdownTableCell::build(*env_, QStringLiteral("…"), std::nullopt, style, link_, Qt::AlignLeft, narrow_);
    const QList<MarkdownTableAlignment>& alignments =
        block_.htmlTable ? block_.htmlTable->alignments : block_.alignments.get();
    const Qt::Alignment align =
        tableTextAlign(column < alignments.size() ? alignments[column] : MarkdownTableAlignment::left);
    if (block_.htmlTable) {
        const HtmlTableData& t = *block_.htmlTable;
        const HtmlInlineNodes& nodes = row < 0 ? t.headers[column] : t.rows[row][column];
        return MarkdownTableCell::build(*env_, std::nullopt, nodes, style, link_, align, narrow_);
    }
    const QString& text = row < 0 ? block_.headers[column] : block_.rows[row][column];
    return MarkdownTableCell::build(*env_, text, std::nullopt, style, link_, align, narrow_);
}

// Appends the body rows from first on until the rows, the row limit or the budget run out. The
// grid must end with row first - 1 at this point, since rows can be added just at its end. If
// rowsCut_ is already set, nothing but the "…" row is added.
void MarkdownTableBlockView::buildRowsFrom(qsizetype first)
{
    auto* grid = static_cast<TableGridNode*>(this->grid());
    for (qsizetype r = first; r < rows_ && !rowsCut_; ++r) {
        // This test has to stand before the row is read: extend() copies no more than maxTableRows
        // rows into block_, while rows_ counts the ones the new block has.
        if (builtRows_ >= maxTableRows) {
            rowsCut_ = true;
            break;
        }
        const qsizetype have = bodyRowSize(r);
        const int shown = int(std::min<qsizetype>(have, maxTableColumns)) + (have > maxTableColumns ? 1 : 0);
        // A row is built whole or not at all. With 3 cells left in the budget a row of 4 is not
        // begun, and the "…" row takes its place.
        if (*budget_ < shown) {
            rowsCut_ = true;
            break;
        }
        std::vector<std::unique_ptr<ViewNode>> cells;
        cells.reserve(size_t(shown));
        for (int c = 0; c < shown; ++c)
            cells.push_back(cell(int(r), c, body_));
        *budget_ -= shown;
        builtCells_ += shown;
        ++builtRows_;
        grid->appendRow(std::move(cells));
    }
    if (rowsCut_) {
        // One "…" cell stands for every row left out; it is not charged to the budget.
        std::vector<std::unique_ptr<ViewNode>> more;
        more.push_back(MarkdownTableCell::build(*env_, QStringLiteral("…"), std::nullopt, body_, link_,
                                                Qt::AlignLeft, narrow_));
        grid->appendRow(std::move(more));
    }
}

// Takes the grown table and builds again only from the first changed row on. False means that the
// sort of table, its headers or its alignments differ; nothing has been changed by then, and the
// caller builds a new view.
bool MarkdownTableBlockView::extend(const MarkdownBlock& block)
{
    if (block.type != MarkdownBlockType::table || block.htmlTable.has_value() != block_.htmlTable.has_value())
        return false;
    if (block_.htmlTable) {
        if (block.htmlTable->headers != block_.htmlTable->headers
            || block.htmlTable->alignments != block_.htmlTable->alignments)
            return false;
    } else if (block.headers != block_.headers || block.alignments != block_.alignments) {
        return false;
    }
    // The first built row the new block changes (or drops); rows before it stay.
    const qsizetype newRows = block.htmlTable ? block.htmlTable->rows.size() : block.rows.size();
    qsizetype same = 0;
    const qsizetype comparable = std::min<qsizetype>(builtRows_, newRows);
    while (same < comparable && sameBodyRow(block, same))
        ++same;
    auto* grid = static_cast<TableGridNode*>(this->grid());
    // A header cut short by the budget can be told by its cell count, since an uncut one has
    // shownColumns_ cells.
    const bool headerCut = grid->cellsIn(0) < shownColumns_;
    // The first changed row keeps its leading cells that stay the same (a streamed row
    // grows at its end): only its changed and new cells are built.
    qsizetype keepCells = 0;
    if (!block_.htmlTable && same < builtRows_ && same < newRows) {
        const QStringList& before = block_.rows[same];
        const QStringList& after = block.rows[same];
        // The + 1 skips the header row of the grid. The limit also stays below the "…" column,
        // whose cell shows no text of the row and so cannot be compared.
        const qsizetype limit = std::min<qsizetype>({grid->cellsIn(size_t(same) + 1), after.size(), maxTableColumns});
        while (keepCells < limit && before.at(keepCells) == after.at(keepCells))
            ++keepCells;
    }
    if (block_.htmlTable) {
        block_ = block;
    } else {
        // The view keeps a list of rows of its own: the rows that stay, then the new block's
        // rows that may be built. Holding the block's list would make the parse of a
        // streaming reply copy every row of the open table before it adds one.
        QList<QStringList> rows = std::move(block_.rows.edit());
        block_ = block;
        rows.resize(same);
        const qsizetype buildable = std::min<qsizetype>(newRows, maxTableRows);
        if (buildable > same)
            rows.append(block.rows.get().sliced(same, buildable - same));
        block_.rows = std::move(rows);
    }
    rows_ = int(newRows);
    if (headerCut) {
        keepBuiltRowsOnly();
        return true; // the budget ended in the header: nothing below it is shown
    }
    // Rows from `same` on (and the "…" row) go and are built again from the new block.
    const int moreCell = rowsCut_ ? 1 : 0;
    const int dropped = grid->removeRowsFrom(size_t(same) + (keepCells > 0 ? 2 : 1))
        + (keepCells > 0 ? grid->truncateLastRow(size_t(keepCells)) : 0);
    refund(dropped - moreCell);
    builtCells_ -= dropped - moreCell;
    // A changed row whose first cells stay is not counted yet, though its cells are in the grid.
    // It is counted again below once its remaining cells are built.
    builtRows_ = int(same);
    rowsCut_ = false;
    if (keepCells > 0) {
        const qsizetype have = bodyRowSize(same);
        const int shown = int(std::min<qsizetype>(have, maxTableColumns)) + (have > maxTableColumns ? 1 : 0);
        // Only the missing cells are charged; the kept ones have been paid for already.
        if (*budget_ >= shown - keepCells) {
            std::vector<std::unique_ptr<ViewNode>> cells;
            for (int c = int(keepCells); c < shown; ++c)
                cells.push_back(cell(int(same), c, body_));
            *budget_ -= shown - int(keepCells);
            builtCells_ += shown - int(keepCells);
            grid->appendToLastRow(std::move(cells));
            ++builtRows_;
            ++same;
        } else { // the rest of the row is over budget: the row goes, as any row would
            // The kept cells were charged, so they go back to the budget. The row still does not
            // fit afterwards: with 5 cells, 2 kept and 2 left in the budget, 2 < 3 leads here and
            // the refund makes 4, still less than 5. buildRowsFrom then stops at this row and adds
            // the "…" row.
            const int kept = grid->removeRowsFrom(size_t(same) + 1);
            refund(kept);
            builtCells_ -= kept;
        }
    }
    buildRowsFrom(same);
    keepBuiltRowsOnly();
    invalidateLayout();
    return true;
}

// The width of the grid inside the scroll view, which can be larger than the width of the table's
// own view.
qreal MarkdownTableBlockView::tableWidth() const
{
    const auto* scroll = static_cast<const HScrollNode*>(children_.front().get());
    return scroll->contentWidth();
}

QSizeF MarkdownTableBlockView::doLayout(qreal maxWidth)
{
    ViewNode* scroll = children_.front().get();
    scroll->setPos({0, 0});
    return scroll->layout(maxWidth);
}

void MarkdownTableBlockView::paint(QPainter& painter) const
{
    const QRectF frame(QPointF(), size());
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A rounded clip costs far more than a rectangle: every fill, line and glyph under it
    // is blended through the clip's spans, and each change of smoothing rasterizes it
    // again. Only the rows of the rounded corners are painted under it; the rows between
    // them under the frame's rectangle, which clips the same pixels there. The bands meet
    // at whole device pixels, so every pixel is painted in one band only. Where the
    // painter turns, or the frame's sides fall between device pixels, the whole table is
    // painted under the rounded clip when a corner is in view, else under the rectangle.
    const QRectF view = painter.hasClipping() ? painter.clipBoundingRect() & frame : frame;
    // Paints the table's children clipped to one horizontal band, and does nothing for a band out
    // of view. Several bands paint the same children, each with its own part visible; the save and
    // restore keep one band's clip from narrowing the next.
    const auto paintBand = [&](qreal top, qreal bottom, bool rounded) {
        if (bottom <= top || bottom <= view.top() || top >= view.bottom())
            return;
        painter.save();
        if (rounded) {
            // A band's rows; its sides as wide as the rounded clip's, which cuts them.
            if (top > frame.top() || bottom < frame.bottom())
                painter.setClipRect(QRectF(frame.left() - 1, top, frame.width() + 2, bottom - top), Qt::IntersectClip);
            painter.setClipPath(roundedPath(frame, Radii::all(radius_)), Qt::IntersectClip);
        } else {
            painter.setClipRect(QRectF(frame.left(), top, frame.width(), bottom - top), Qt::IntersectClip);
        }
        paintChildren(painter);
        painter.restore();
    };
    // The bands need a painter that at most moves and scales: anything beyond TxScale turns or
    // shears the rows, and sy <= 0 turns them upside down. The frame's left and right sides must
    // also fall on whole device pixels, or the plain rectangle would not cut where the rounded
    // path does.
    const QTransform& transform = painter.transform();
    const auto whole = [](qreal v) { return v == std::round(v); };
    const qreal sx = transform.m11();
    const qreal sy = transform.m22();
    if (transform.type() > QTransform::TxScale || sy <= 0 || !whole(frame.left() * sx + transform.dx())
        || !whole(frame.right() * sx + transform.dx())) {
        const bool corner = view.top() < frame.top() + radius_ || view.bottom() > frame.bottom() - radius_;
        paintBand(frame.top(), frame.bottom(), corner);
    } else {
        // Where the rows of the top corners end and those of the bottom ones start, on
        // whole device rows.
        const qreal cornersEnd = (std::ceil((frame.top() + radius_) * sy + transform.dy()) - transform.dy()) / sy;
        const qreal cornersStart = (std::floor((frame.bottom() - radius_) * sy + transform.dy()) - transform.dy()) / sy;
        // In a low table the top and bottom corners meet or overlap, leaving no straight part
        // between them.
        if (cornersEnd >= cornersStart) {
            paintBand(frame.top(), frame.bottom(), true);
        } else {
            // The outer bands reach one unit past the frame, so their straight clip cuts at the
            // inner edge alone and the rounded path shapes the outer one.
            paintBand(frame.top() - 1, cornersEnd, true);
            paintBand(cornersEnd, cornersStart, false);
            paintBand(cornersStart, frame.bottom() + 1, true);
        }
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(border_, 1));
    painter.setBrush(Qt::NoBrush);
    // The path runs half a pixel inside the frame, and its radius is smaller by the same half, so
    // the one pixel line lies wholly within the table.
    painter.drawPath(roundedPath(frame.adjusted(0.5, 0.5, -0.5, -0.5), Radii::all(radius_ - 0.5)));
}

std::unique_ptr<ViewNode> MarkdownTableCell::build(RenderEnv& env, const std::optional<QString>& text,
                                                   const std::optional<HtmlInlineNodes>& nodes, const RichStyle& style,
                                                   std::optional<QColor> linkColor, Qt::Alignment textAlign, bool compact)
{
    // Builds a cell from inline nodes when they are given, else from Markdown text. Both ways end
    // in one child of the kind "cellText" inside the padded box.
    auto cell = box(QStringLiteral("tableCell"));
    cell->fullWidth = true;
    cell->padding = compact ? Insets::sym(8, 7) : Insets::sym(10, 9);
    const InlineSpans spans = nodes ? inlineNodesToSpans(*nodes, style, linkColor)
                                    : parseInlineMarkdown(text.value_or(QString()), style, linkColor);
    // Most cells are one run of plain text: laid out by hand, without a text document each
    // (a streamed table adds a row of cells every step).
    const bool plain = spans.isEmpty()
        || (spans.size() == 1 && !spans[0].object && spans[0].format == style.charFormat());
    if (plain) {
        RichStyle lined = style;
        lined.lineHeight = style.lineHeightOr(1.0);
        auto label = std::make_unique<PlainTextNode>(spans.isEmpty() ? QString() : spans[0].text, lined,
                                                     QStringLiteral("cellText"));
        // The label keeps the width it is offered instead of shrinking to its text, which gives
        // the alignment room to act.
        label->setShrinkWrap(false);
        label->setAlignment(textAlign);
        cell->add(std::move(label));
    } else {
        cell->add(richText(env, spans, style, textAlign, QStringLiteral("cellText")));
    }
    return cell;
}

// ----- action options -----

std::unique_ptr<ViewNode> ActionOptionsBlockView::build(RenderEnv& env, const QList<ActionOption>& options,
                                                        const RichStyle& style, bool enabled)
{
    const ViewColors colors = ViewColors::of(env);
    const QColor accent = colors.accent;
    // The colours and the key's font are the same for all options of the block, so they are worked
    // out once and shared by the cards, which see them as const.
    auto look = std::make_shared<OptionCardNode::Look>();
    look->background = enabled ? colorAt(accent, colors.minimal ? 0.12 : 0.08) : QColor(Qt::transparent);
    look->border = enabled ? colorAt(accent, colors.minimal ? 0.52 : 0.24) : colorAt(colors.divider, 0.7);
    look->badge = enabled ? colorAt(accent, colors.minimal ? 0.18 : 0.12) : colorAt(colors.divider, 0.18);
    const RichStyle keyStyle = style.withWeight(900).withLineHeight(1.0);
    // A disabled card draws its key in the muted colour, or in the text's own colour when the
    // theme has no muted one.
    look->key = enabled ? accent : (colors.muted.isValid() ? colors.muted : style.color);
    look->keyFont = keyStyle.font();
    look->keyLineHeight = keyStyle.size;
    const std::shared_ptr<const OptionCardNode::Look> shared = std::move(look);
    const RichStyle labelStyle = style.withLineHeight(1.45);
    auto column = std::make_unique<ColumnNode>(8, QStringLiteral("ActionOptionsBlockView"));
    for (const ActionOption& option : options) {
        column->add(std::make_unique<OptionCardNode>(
            option, shared, enabled,
            richText(env, parseInlineMarkdown(option.label, labelStyle, colors.linkColor), labelStyle, Qt::AlignLeft,
                     QStringLiteral("optionLabel"))));
    }
    return column;
}

// ----- HTML surfaces and groups -----

std::unique_ptr<ViewNode> HtmlContentSurface::build(RenderEnv& env, std::unique_ptr<ViewNode> child)
{
    const ViewColors colors = ViewColors::of(env);
    // The card around an HTML block. extendHtmlOpenView looks for this kind with a single child,
    // the group, so a second child here would keep the block from being extended.
    auto card = box(QStringLiteral("HtmlContentSurface"));
    card->fullWidth = true;
    card->padding = {14, 14, 14, 12};
    card->radius = Radii::all(18);
    card->gradient = Gradient{colorAt(env.blockSurface, colors.minimal ? 0.84 : 0.45),
                              colorAt(colors.accent, colors.minimal ? 0.08 : 0.04), true};
    card->borderColor = colorAt(colors.divider, colors.minimal ? 0.82 : 0.94);
    card->borderWidth = 1;
    card->shadow = Shadow{colorAt(colors.accent, colors.minimal ? 0.08 : 0.05), 8, 18};
    card->add(std::move(child));
    return card;
}

std::unique_ptr<ViewNode> HtmlBlockGroupView::build(RenderEnv& env, const QList<HtmlBlockNode>& nodes,
                                                    const RichStyle& style, int depth)
{
    // One view per node and in the same order. extendChildViews counts on this when it treats the
    // number of kept nodes as the number of views to keep.
    auto column = std::make_unique<ColumnNode>(8, QStringLiteral("HtmlBlockGroupView"));
    for (const HtmlBlockNode& node : nodes)
        column->add(HtmlBlockNodeView::build(env, node, style, depth));
    return column;
}

namespace {

// Joins a node's text and that of its descendants with line breaks, leaving out empty parts: "a"
// with the children "b" and "" gives two lines, "a" and "b". It stands in for the views of a
// subtree beyond the nesting bound.
QString blockNodePlainText(const HtmlBlockNode& node)
{
    QString text = node.text.isEmpty() ? inlineNodesToPlainText(node.inlineNodes) : node.text;
    for (const HtmlBlockNode& child : node.children) {
        const QString inner = blockNodePlainText(child);
        if (!inner.isEmpty())
            text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + inner;
    }
    return text;
}

// The CSS alignment wins; without one the caller's choice holds, which for a figcaption is
// centred.
Qt::Alignment htmlTextAlign(const HtmlStyleData& css, Qt::Alignment fallback)
{
    if (!css.textAlign)
        return fallback;
    switch (*css.textAlign) {
    case HtmlTextAlign::center:
        return Qt::AlignHCenter;
    case HtmlTextAlign::right:
        return Qt::AlignRight;
    case HtmlTextAlign::justify:
        return Qt::AlignJustify;
    case HtmlTextAlign::left:
        break;
    }
    return Qt::AlignLeft;
}

std::unique_ptr<ViewNode> nodeRichText(RenderEnv& env, const HtmlBlockNode& node, const RichStyle& style,
                                       Qt::Alignment fallbackAlign, const QString& kind)
{
    const ViewColors colors = ViewColors::of(env);
    return richText(env, inlineNodesToSpans(node.inlineNodes, style, colors.linkColor), style,
                    htmlTextAlign(node.style, fallbackAlign), kind);
}

// The theme's text colour, unless a block paints its own mostly opaque background without
// naming a text colour and the theme's colour would be hard to read on it (e.g. a light
// card from a reply in the dark style): then a dark or light text that reads on it.
QColor readableTextOn(const HtmlStyleData& css, const QColor& inherited)
{
    // Alpha below 0x80, about half, lets much of the surface behind show through, so the inherited
    // colour is left alone. On a white card (luminance 1.0) with text of 0.93 the difference is
    // 0.07, under 0.4, and the dark text is chosen; with text of 0.2 it is 0.8 and the text stays.
    if (!css.backgroundColor || css.color || css.backgroundColor->alpha() < 0x80)
        return inherited;
    const auto luminance = [](const QColor& c) { return 0.299 * c.redF() + 0.587 * c.greenF() + 0.114 * c.blueF(); };
    const double background = luminance(*css.backgroundColor);
    if (std::abs(background - luminance(inherited)) >= 0.4)
        return inherited;
    return background > 0.5 ? QColor(0x2B, 0x22, 0x30) : QColor(0xF5, 0xF1, 0xF7);
}

// The style a block node's content is drawn in.
RichStyle htmlBlockStyle(const HtmlBlockNode& node, const RichStyle& style)
{
    // Used when a block is built and again when it is extended, so that children added later get
    // the same style as those already there.
    RichStyle blockStyle = applyHtmlInlineStyle(style.withLineHeight(style.lineHeightOr(1.6)), node.style, node.tag);
    blockStyle.color = readableTextOn(node.style, blockStyle.color);
    // A block's own background is painted once, by its card; its text does not repeat it.
    if (node.style.backgroundColor)
        blockStyle.background = style.background;
    return blockStyle;
}

// The row of a list node's item `index`: its badge and the item's view.
std::unique_ptr<ViewNode> htmlListRow(RenderEnv& env, const HtmlBlockNode& node, qsizetype index,
                                      const RichStyle& blockStyle, int depth)
{
    const ViewColors colors = ViewColors::of(env);
    const bool ordered = node.listKind == HtmlListKind::ordered;
    // The badge is 24 px wide for a number and 22 for a dash. Its text is held to that less 8, so
    // 16 or 14: a message size of 18 is cut to 16 in an ordered list.
    const qreal side = ordered ? 24 : 22;
    const HtmlListItemNode::Look look{side, colorAt(colors.accent, colors.minimal ? 0.18 : 0.1),
                                      colorAt(colors.accent, colors.minimal ? 0.44 : 0.22)};
    RichStyle badgeStyle = blockStyle.withWeight(800).withLineHeight(1.0).withColor(colors.accent);
    badgeStyle.size = std::min(badgeStyle.size, side - 8);
    // The badge is the first child and the item's view the second. extendHtmlNodeView reaches into
    // the row by these places.
    return std::make_unique<HtmlListItemNode>(
        plainText(ordered ? QString::number(index + 1) : QStringLiteral("-"), badgeStyle, QStringLiteral("badgeText")),
        HtmlBlockNodeView::build(env, node.children[index], blockStyle, depth + 1), look);
}

// Builds what a node shows, without the boxes its CSS asks for; wrapHtmlBlockPresentation puts
// those around it afterwards.
std::unique_ptr<ViewNode> blockNodeContent(RenderEnv& env, const HtmlBlockNode& node, const RichStyle& style,
                                           int depth)
{
    const ViewColors colors = ViewColors::of(env);
    const RichStyle blockStyle = htmlBlockStyle(node, style);
    switch (node.type) {
    case HtmlBlockNodeType::paragraph:
        return nodeRichText(env, node, blockStyle, node.tag == u"figcaption" ? Qt::AlignHCenter : Qt::AlignLeft,
                            QStringLiteral("htmlParagraph"));
    case HtmlBlockNodeType::heading: {
        static constexpr double extra[] = {8, 5, 2};
        // Starts from the inherited style and not from blockStyle, which has the node's CSS in it
        // already. The heading's own size, weight and colour go in first and the CSS over them, so
        // a colour named in the CSS wins over the accent.
        RichStyle s = style;
        // With 15 px text, levels 1 to 3 come out at 23, 20 and 17; deeper ones stay at 15.
        s.size = style.size + (node.level >= 1 && node.level <= 3 ? extra[node.level - 1] : 0);
        s.weight = 800;
        s.lineHeight = 1.28;
        if (node.level <= 2)
            s.color = colors.accent;
        s = applyHtmlInlineStyle(s, node.style, node.tag);
        s.color = readableTextOn(node.style, s.color);
        if (node.style.backgroundColor)
            s.background = style.background;
        auto frame = box(QStringLiteral("htmlHeading"));
        frame->fullWidth = true;
        if (node.level <= 2) {
            frame->margin = {0, 2, 0, 4};
            frame->padding = {12 + 3, 8, 0, 8};
            frame->gradient = Gradient{colorAt(colors.accent, colors.minimal ? 0.12 : 0.1),
                                       colorAt(colors.accent, colors.minimal ? 0.03 : 0.02), false};
            frame->leftAccent = colorAt(colors.accent, colors.minimal ? 0.72 : 0.5);
            frame->leftAccentWidth = 3;
            frame->radius = Radii::all(14);
        }
        frame->add(nodeRichText(env, node, s, Qt::AlignLeft, QStringLiteral("htmlHeadingText")));
        return frame;
    }
    case HtmlBlockNodeType::blockquote: {
        auto quote = box(QStringLiteral("htmlBlockquote"));
        quote->fullWidth = true;
        // The sums keep the content clear of the lines drawn: 3 for the accent bar on the left, 1
        // for the border on the right and below.
        quote->padding = {14 + 3, 12, 14 + 1, 12 + 1};
        quote->background = colorAt(env.blockSurface, colors.minimal ? 0.22 : 0.52);
        quote->radius = Radii::all(14);
        quote->borderColor = colorAt(env.blockAccent, 0.12);
        quote->borderWidth = 1;
        quote->leftAccent = env.blockAccent;
        quote->leftAccentWidth = 3;
        quote->add(HtmlBlockGroupView::build(env, node.children, blockStyle, depth + 1));
        return quote;
    }
    case HtmlBlockNodeType::list: {
        auto column = std::make_unique<ColumnNode>(6, QStringLiteral("htmlList"));
        for (qsizetype i = 0; i < node.children.size(); ++i)
            column->add(htmlListRow(env, node, i, blockStyle, depth));
        return column;
    }
    case HtmlBlockNodeType::codeBlock: {
        auto card = box(QStringLiteral("htmlCode"));
        card->fullWidth = true;
        card->background = env.blockSurface;
        card->borderColor = colorAt(colors.accent, colors.minimal ? 0.28 : 0.16);
        card->borderWidth = 1;
        card->radius = Radii::all(14);
        card->clip = true;
        auto column = std::make_unique<ColumnNode>(0);
        auto bar = box(QStringLiteral("codeHeader"));
        bar->fullWidth = true;
        bar->padding = Insets::sym(12, 8);
        bar->background = colorAt(colors.accent, colors.minimal ? 0.12 : 0.08);
        // The card has a radius of 14 and a border of 1, so the header bar inside it is rounded by
        // 13 at the top. Its lower corners are square, where the code follows.
        bar->radius = {13, 13, 0, 0};
        auto row = std::make_unique<RowNode>();
        row->centerVertically = true;
        auto dot = box(QStringLiteral("codeDot"));
        dot->width = 8;
        dot->height = 8;
        dot->radius = Radii::all(4);
        dot->background = colorAt(colors.accent, 0.7);
        row->addItem(std::move(dot));
        RichStyle labelStyle = style.withSize(style.size - 1).withWeight(700).withLineHeight(1.1);
        labelStyle.color = colors.muted.isValid() ? colors.muted : env.theme->scheme.onSurfaceVariant;
        row->addItem(plainText(QStringLiteral("Code"), labelStyle), 8);
        bar->add(std::move(row));
        column->add(std::move(bar));
        auto body = box();
        body->fullWidth = true;
        body->padding = Insets::all(12);
        RichStyle mono = style;
        mono.monospace = true;
        mono.lineHeight = 1.5;
        auto text = std::make_unique<PlainTextNode>(node.text, mono, QStringLiteral("codeText"));
        text->setWrap(false);
        auto scroll = std::make_unique<HScrollNode>([](qreal) { return 1e7; }, QStringLiteral("codeScroll"));
        scroll->add(std::move(text));
        body->add(std::move(scroll));
        column->add(std::move(body));
        card->add(std::move(column));
        return card;
    }
    case HtmlBlockNodeType::horizontalRule: {
        auto rule = box(QStringLiteral("htmlRule"));
        rule->fullWidth = true;
        rule->padding = {0, 4, 0, 4};
        rule->add(std::make_unique<FillNode>(std::nullopt, 1, colorAt(colors.accent, colors.minimal ? 0.2 : 0.14)));
        return rule;
    }
    case HtmlBlockNodeType::table: {
        // HTML tables use the same view as Markdown ones, so their data is put in a block of the
        // table type. Missing data becomes an empty HTML table, which keeps the view on its HTML
        // path.
        MarkdownBlock table;
        table.type = MarkdownBlockType::table;
        table.htmlTable = node.table;
        if (!table.htmlTable)
            table.htmlTable = HtmlTableData{};
        return std::make_unique<MarkdownTableBlockView>(env, table, style);
    }
    case HtmlBlockNodeType::container:
        // A container with child blocks is a group; one without is a text made from its inline
        // nodes. extendHtmlNodeView tells the two apart by the same test and extends just the
        // group.
        if (!node.children.isEmpty())
            return HtmlBlockGroupView::build(env, node.children, blockStyle, depth + 1);
        return nodeRichText(env, node, blockStyle, Qt::AlignLeft, QStringLiteral("htmlText"));
    case HtmlBlockNodeType::image:
        return buildHtmlImageWidget(env, node.attributes, false, node.style);
    case HtmlBlockNodeType::control:
        return buildHtmlControlWidget(env, node.attributes, style, false, node.inlineNodes, node.options, node.style,
                                      node.tag);
    case HtmlBlockNodeType::descriptionList:
        return HtmlDescriptionListView::build(env, node, style);
    }
    return std::make_unique<FillNode>(std::nullopt, 0);
}

} // namespace

// The way into the HTML tree for one node: its content is built first and then wrapped in the
// boxes its CSS and tag call for.
std::unique_ptr<ViewNode> HtmlBlockNodeView::build(RenderEnv& env, const HtmlBlockNode& node, const RichStyle& style,
                                                   int depth)
{
    if (depth >= maxViewDepth) {
        // Past the nesting bound: the rest of the subtree as plain text, no further recursion.
        auto text = std::make_unique<PlainTextNode>(blockNodePlainText(node), style, QStringLiteral("flattened"));
        return text;
    }
    return wrapHtmlBlockPresentation(env, node, blockNodeContent(env, node, style, depth));
}

namespace {

// Gives the children views of a list or quote (container, built one view per child node)
// the grown children: the first kept[level] views stay; with a further level, the view
// at that count is extended as the next level's element; the rest are built again.
bool extendChildViews(RenderEnv& env, ViewNode* container, const QList<HtmlBlockNode>& children,
                      const QList<qsizetype>& kept, qsizetype level,
                      const std::function<std::unique_ptr<ViewNode>(qsizetype)>& buildChild,
                      const std::function<bool(ViewNode*, const HtmlBlockNode&)>& extendChild,
                      std::vector<std::unique_ptr<ViewNode>>* retired)
{
    // kept is a path into the tree: one count of unchanged children for each level going down.
    // With {2, 1}, three views and four child nodes, views 0 and 1 stay, view 2 is extended with
    // the count 1 for its own children, and node 3 gets a new view.
    const qsizetype keep = kept.at(level);
    const qsizetype had = qsizetype(container->children().size());
    // Refused before anything is changed, so the caller can still replace the whole view.
    if (keep > had || keep > children.size())
        return false;
    qsizetype from = keep;
    // The first child that is not kept can be extended only if the path goes on and both a view
    // and a node exist at that place. If it cannot, it falls among the views built again.
    if (level + 1 < kept.size() && keep < had && keep < children.size()
        && extendChild(container->children()[size_t(keep)].get(), children.at(keep)))
        from = keep + 1;
    // Table cells are released before the new views are built, even when the old view lives on in
    // retired. Without that list the old views are destroyed at the end of this loop.
    for (auto& old : container->takeChildrenFrom(size_t(from))) {
        releaseTableCells(old.get());
        if (retired)
            retired->push_back(std::move(old));
    }
    for (qsizetype i = from; i < children.size(); ++i)
        NodeTree::attach(container->add(buildChild(i)), &env, container);
    return true;
}

// The view HtmlBlockNodeView built of a list, quote or container node at `depth`, given
// the node grown: the views of the children kept stay.
bool extendHtmlNodeView(RenderEnv& env, ViewNode* view, const HtmlBlockNode& node, const RichStyle& style, int depth,
                        const QList<qsizetype>& kept, qsizetype level,
                        std::vector<std::unique_ptr<ViewNode>>* retired)
{
    // A view at the nesting bound is flattened text without children to keep, and a path that has
    // ended has no count for this level.
    if (depth >= maxViewDepth || level >= kept.size())
        return false;
    // The items of a description list have no block views of their own to go down into, so the
    // path must end here.
    if (node.type == HtmlBlockNodeType::descriptionList)
        return level + 1 == kept.size()
            && HtmlDescriptionListView::extend(env, view, node, style, kept.at(level), retired);
    const bool list = node.type == HtmlBlockNodeType::list;
    const bool container = node.type == HtmlBlockNodeType::container;
    if (!list && !container && node.type != HtmlBlockNodeType::blockquote)
        return false;
    if (container && node.children.isEmpty())
        return false; // drawn as its inline content
    // Inside the boxes the node's CSS wraps it in (the same for the grown node: its element
    // and so its start tag are the same). A container's view is the column of its blocks.
    const QString kind = list ? QStringLiteral("htmlList")
        : container           ? QStringLiteral("HtmlBlockGroupView")
                              : QStringLiteral("htmlBlockquote");
    // The wrapping boxes hold one child each, which makes the way down unambiguous. A view with no
    // child or with several ends the search, and the kind test after it decides.
    while (view->kind() != kind && view->children().size() == 1)
        view = view->children().front().get();
    if (view->kind() != kind)
        return false;
    const RichStyle blockStyle = htmlBlockStyle(node, style);
    if (list)
        return extendChildViews(
            env, view, node.children, kept, level,
            [&](qsizetype i) { return htmlListRow(env, node, i, blockStyle, depth); },
            [&](ViewNode* row, const HtmlBlockNode& grown) {
                // The row's badge depends on the item's place only; its view follows it.
                if (row->kind() != u"htmlListItem" || row->children().size() != 2)
                    return false;
                return extendHtmlNodeView(env, row->children()[1].get(), grown, blockStyle, depth + 1, kept,
                                          level + 1, retired);
            },
            retired);
    // A container's view is the column itself; a quote's is a box with that column inside, so one
    // more step down is needed.
    ViewNode* group = view;
    if (!container) {
        if (view->children().size() != 1 || view->children().front()->kind() != u"HtmlBlockGroupView")
            return false;
        group = view->children().front().get();
    }
    return extendChildViews(
        env, group, node.children, kept, level,
        [&](qsizetype i) { return HtmlBlockNodeView::build(env, node.children.at(i), blockStyle, depth + 1); },
        [&](ViewNode* child, const HtmlBlockNode& grown) {
            return extendHtmlNodeView(env, child, grown, blockStyle, depth + 1, kept, level + 1, retired);
        },
        retired);
}

} // namespace

// Extends the view of an HTML block or HTML quote that is still open, along the path in kept.
// Views taken out go to retired when the caller gives it. The style must be the one the block was
// built with.
bool extendHtmlOpenView(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const QList<qsizetype>& kept,
                        const RichStyle& style, std::vector<std::unique_ptr<ViewNode>>* retired)
{
    if (kept.isEmpty())
        return false;
    if (block.type == MarkdownBlockType::htmlBlock) {
        // A surface around a group of the one list node.
        if (block.htmlNodes.size() != 1 || view->kind() != u"HtmlContentSurface" || view->children().size() != 1)
            return false;
        ViewNode* group = view->children().front().get();
        if (group->kind() != u"HtmlBlockGroupView" || group->children().size() != 1)
            return false;
        // The depth of 1 is what MarkdownBlockView::build gives these nodes for a block at depth
        // 0, so the nesting bound falls at the same place. Here kept[0] counts the children of the
        // one node; for a quote below it counts the quote's own nodes, and their children begin at
        // level 1.
        return extendHtmlNodeView(env, group->children().front().get(), block.htmlNodes.constFirst(), style, 1, kept,
                                  0, retired);
    }
    // A quote of HTML: a box around a column of its nodes' views.
    if (block.type != MarkdownBlockType::blockquote || block.htmlNodes.isEmpty() || view->kind() != u"blockquote"
        || view->children().size() != 1)
        return false;
    const ViewColors colors = ViewColors::of(env);
    const RichStyle s = mutedStyle(style, colors).withLineHeight(style.lineHeightOr(1.6));
    return extendChildViews(
        env, view->children().front().get(), block.htmlNodes, kept, 0,
        [&](qsizetype i) { return HtmlBlockNodeView::build(env, block.htmlNodes.at(i), s, 1); },
        [&](ViewNode* child, const HtmlBlockNode& grown) {
            return extendHtmlNodeView(env, child, grown, s, 1, kept, 1, retired);
        },
        retired);
}

// Puts boxes around a view for what the node's CSS and tag ask, from the inside out: size,
// greatest width, card, alignment, margin. Each box takes over the view so far as its single
// child, which the extend functions rely on to find their way in. A node that asks for nothing
// gets its view back as it was.
std::unique_ptr<ViewNode> wrapHtmlBlockPresentation(RenderEnv& env, const HtmlBlockNode& node,
                                                    std::unique_ptr<ViewNode> view)
{
    const HtmlStyleData& css = node.style;
    const ViewColors colors = ViewColors::of(env);
    if (css.width || css.height || css.fullWidth) {
        auto sized = box(QStringLiteral("sized"));
        sized->fullWidth = css.fullWidth;
        // Full width wins over a width in the CSS. Lengths are held between 0 and maxCssLength, so
        // a negative one becomes 0.
        if (!css.fullWidth && css.width)
            sized->width = std::clamp(*css.width, 0.0, maxCssLength);
        if (css.height)
            sized->height = std::clamp(*css.height, 0.0, maxCssLength);
        sized->add(std::move(view));
        view = std::move(sized);
    }
    if (css.maxWidth) {
        auto capped = box(QStringLiteral("maxWidth"));
        capped->maxWidth = std::clamp(*css.maxWidth, 0.0, maxCssLength);
        capped->add(std::move(view));
        view = std::move(capped);
    }
    const QString& tag = node.tag;
    const bool figure = tag == u"figure";
    const bool fieldset = tag == u"fieldset";
    // These tags get a card even when their CSS names nothing; other tags get one only for a
    // background, border colour, radius or padding.
    const bool framed = figure || fieldset || tag == u"nav" || tag == u"form";
    if (css.backgroundColor || css.borderColor || css.borderRadius || css.padding || framed) {
        auto card = box(QStringLiteral("htmlCard"));
        card->fullWidth = true;
        if (css.padding)
            card->padding = Insets::of(*css.padding);
        else if (figure)
            card->padding = Insets::all(12);
        else if (fieldset)
            card->padding = {12, 14, 12, 12};
        if (css.backgroundColor)
            card->background = *css.backgroundColor;
        else if (figure || tag == u"nav" || tag == u"form")
            card->gradient = Gradient{colorAt(env.blockSurface, figure ? 0.48 : 0.28),
                                      colorAt(colors.surface, colors.secondaryCardOpacity), false};
        card->radius = css.borderRadius ? Radii::of(*css.borderRadius) : Radii::all(12);
        if (css.borderColor || framed) {
            card->borderColor = css.borderColor.value_or(colorAt(colors.divider, figure ? 0.8 : 0.68));
            card->borderWidth = std::clamp(css.borderWidth.value_or(1.0), 0.0, 64.0);
            // The border takes up room inside the box, so it is added to the padding: 12 with a
            // border of 1 keeps the content 13 from the edge. The width itself is held between 0
            // and 64.
            card->padding.left += card->borderWidth;
            card->padding.top += card->borderWidth;
            card->padding.right += card->borderWidth;
            card->padding.bottom += card->borderWidth;
        }
        if (figure)
            card->shadow = Shadow{colorAt(colors.shadow, 0.04), 6, 14};
        card->add(std::move(view));
        view = std::move(card);
    }
    if (css.textAlign) {
        auto aligned = box(QStringLiteral("aligned"));
        aligned->fullWidth = true;
        // Places the whole child view in the full width, beside the alignment of the lines that
        // nodeRichText sets inside a text. Justify has no meaning for a box and is treated as
        // left.
        switch (*css.textAlign) {
        case HtmlTextAlign::center:
            aligned->childAlign = Qt::AlignCenter;
            break;
        case HtmlTextAlign::right:
            aligned->childAlign = Qt::AlignRight | Qt::AlignVCenter;
            break;
        default:
            aligned->childAlign = Qt::AlignLeft | Qt::AlignVCenter;
            break;
        }
        aligned->add(std::move(view));
        view = std::move(aligned);
    }
    // Comes last so that the margin lies outside the card's background and border.
    if (css.margin) {
        auto spaced = box(QStringLiteral("margin"));
        spaced->margin = Insets::of(*css.margin);
        spaced->add(std::move(view));
        view = std::move(spaced);
    }
    return view;
}

// ----- details -----

HtmlDetailsBlockView::HtmlDetailsBlockView(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style,
                                           int depth)
    : ViewNode(QStringLiteral("HtmlDetailsBlockView"))
{
    env_ = &env;
    const ViewColors colors = ViewColors::of(env);
    const bool narrow = env.narrow;
    // The title, its nodes and the initial state are kept as the parser gave them, because title_
    // is trimmed and may be replaced by the fallback. extend() compares these raw values to tell
    // whether it has the same element before it.
    titleSource_ = block.text;
    titleNodes_ = block.inlineNodes;
    initiallyExpanded_ = block.initiallyExpanded;
    title_ = block.text.trimmed();
    if (title_.isEmpty())
        title_ = QStringLiteral("详情");
    expanded_ = block.initiallyExpanded;
    // The body is set smaller than the message: 16 px becomes 12 in the narrow layout and 14 in
    // the wide one, but nothing goes below 11.
    const RichStyle body = narrow ? mobileMarkdownTextStyle(style, 1.2, 4) : mobileMarkdownTextStyle(style, 1.25, 2);
    background_ = colorAt(env.blockSurface, colors.minimal ? 0.22 : colors.dark ? 0.42 : 0.64);
    border_ = colorAt(colors.divider, 0.72);
    expandedIcon_ = colors.linkColor;
    collapsedIcon_ = colors.muted.isValid() ? colors.muted : env.theme->iconColor;

    auto header = std::make_unique<TappableBoxNode>(QStringLiteral("detailsHeader"), HitAction::toggle, true);
    header->fullWidth = true;
    header->padding = Insets::sym(12, 12);
    header->radius = Radii::all(12);
    auto row = std::make_unique<RowNode>();
    row->fullWidth = true;
    row->centerVertically = true;
    const RichStyle titleStyle = style.withWeight(800).withLineHeight(1.35);
    const InlineSpans titleSpans = block.inlineNodes.isEmpty()
        ? parseInlineMarkdown(title_, titleStyle, colors.linkColor)
        : inlineNodesToSpans(block.inlineNodes, titleStyle, colors.linkColor);
    // Most titles are one run of plain text: laid out by hand, without a text document
    // (a reply may hold thousands of details elements).
    if (titleSpans.size() == 1 && !titleSpans[0].object && titleSpans[0].format == titleStyle.charFormat()) {
        auto title = std::make_unique<PlainTextNode>(titleSpans[0].text, titleStyle, QStringLiteral("detailsTitle"));
        title->setShrinkWrap(false);
        row->addItem(std::move(title), 0, true);
    } else {
        row->addItem(richText(env, titleSpans, titleStyle, Qt::AlignLeft, QStringLiteral("detailsTitle")), 0, true);
    }
    auto chevron = std::make_unique<IconNode>(QStringLiteral("chevron-down"), 20, collapsedIcon_);
    // Plain pointers to the chevron and the header are kept for later use while the row and this
    // view own them, so neither may be taken out of the tree.
    chevron_ = chevron.get();
    chevron->setIcon(expanded_ ? QStringLiteral("chevron-up") : QStringLiteral("chevron-down"),
                     expanded_ ? expandedIcon_ : collapsedIcon_);
    row->addItem(std::move(chevron), 8);
    header->add(std::move(row));
    header_ = static_cast<TappableBoxNode*>(add(std::move(header)));

    // The blocks are stored and their views made when the body is first opened, so a closed
    // element costs just its header. One that starts open builds its body at once.
    bodyBlocks_ = block.children;
    bodyCount_ = bodyBlocks_.size();
    bodyStyle_ = body;
    depth_ = depth;
    if (expanded_)
        buildBody();
}

// Runs once; later calls return at the test. It needs env_ and the stored blocks, and attaches the
// body itself because it may run long after this view has joined a tree.
void HtmlDetailsBlockView::buildBody()
{
    if (body_)
        return;
    RenderEnv& env = *env_;
    const bool narrow = env.narrow;
    auto content = box(QStringLiteral("detailsBody"));
    content->fullWidth = true;
    content->padding = Insets::sym(narrow ? 10 : 12, 6);
    content->padding.bottom += 6;
    // An element without blocks shows a muted note. Its body then has no column, and for that
    // reason extend() asks for a rebuild once blocks arrive.
    if (bodyBlocks_.isEmpty()) {
        content->add(plainText(QStringLiteral("暂无内容"), mutedStyle(bodyStyle_, ViewColors::of(env)),
                               QStringLiteral("detailsEmpty")));
    } else {
        auto column = std::make_unique<ColumnNode>(narrow ? blockGapNarrow : blockGapWide);
        for (const MarkdownBlock& child : std::as_const(bodyBlocks_))
            column->add(MarkdownBlockView::build(env, child, bodyStyle_, depth_));
        content->add(std::move(column));
    }
    body_ = add(std::move(content));
    NodeTree::attach(body_, env_, this);
}

// Takes the grown element when its title and initial state are the same. A kept of 0 or more
// counts the leading body blocks known to be unchanged; a negative one means that they have to be
// compared. False is returned before the body's views are touched.
bool HtmlDetailsBlockView::extend(const MarkdownBlock& block, qsizetype kept)
{
    if (block.type != MarkdownBlockType::htmlDetails || block.text != titleSource_ || block.inlineNodes != titleNodes_
        || block.initiallyExpanded != initiallyExpanded_)
        return false;
    // Nothing has been drawn from the blocks yet, so they are simply replaced, and a later opening
    // builds from the new ones.
    if (!body_) {
        bodyBlocks_ = block.children;
        bodyFrom_ = 0;
        bodyCount_ = bodyBlocks_.size();
        return true;
    }
    // Blocks before bodyFrom_ are known only through kept.
    if (kept > bodyCount_ || (kept < bodyFrom_ && bodyFrom_ > 0))
        return false;
    if (bodyCount_ == 0 || block.children.isEmpty() || body_->children().empty())
        return false;
    ViewNode* column = body_->children().front().get();
    const MarkdownBlocks& now = block.children;
    const qsizetype common = std::min(now.size(), bodyCount_);
    // Starts after the blocks known to be unchanged and moves on while the stored ones match.
    // bodyBlocks_ begins at block bodyFrom_, hence the shifted index: with bodyFrom_ at 3, block 5
    // is found at 2.
    qsizetype keep = std::max<qsizetype>(kept, 0);
    while (keep < common && now.at(keep) == bodyBlocks_.at(keep - bodyFrom_))
        ++keep;
    // The first changed block is often the one still arriving. A table, a long paragraph, a code
    // block or nested details may take the growth in place, and then counts as kept; a block of
    // another type is built again with those after it.
    if (keep < common && size_t(keep) < column->children().size()) {
        ViewNode* view = column->children()[size_t(keep)].get();
        auto* table = dynamic_cast<MarkdownTableBlockView*>(view);
        auto* details = dynamic_cast<HtmlDetailsBlockView*>(view);
        if ((table && table->extend(now.at(keep))) || extendParagraphView(*env_, view, now.at(keep), bodyStyle_)
            || extendCodeView(view, now.at(keep)) || (details && details->extend(now.at(keep))))
            ++keep;
    }
    // Old tables give their cells back before the new views are built below and ask for some.
    for (auto& old : column->takeChildrenFrom(size_t(keep)))
        releaseTableCells(old.get());
    // Views built here add their pictures at the end of the environment's list. The count taken
    // before tells placeLatePictures which ones are new, so it can move them to their place in the
    // text's order.
    const size_t picturesBefore = env_->pictures ? env_->pictures->nodes.size() : 0;
    for (qsizetype i = keep; i < now.size(); ++i)
        NodeTree::attach(column->add(MarkdownBlockView::build(*env_, now.at(i), bodyStyle_, depth_)), env_, column);
    if (env_->pictures)
        placeLatePictures(*env_->pictures, picturesBefore, this);
    // When the caller vouches for the first blocks, only the rest are stored, as the views of the
    // others will not be compared again. bodyFrom_ records how many were left out.
    if (kept >= 0) {
        bodyBlocks_ = now.sliced(kept);
        bodyFrom_ = kept;
    } else {
        bodyBlocks_ = now;
        bodyFrom_ = 0;
    }
    bodyCount_ = now.size();
    return true;
}

// Opens or closes the element. The body is built on the first opening and kept when the element
// closes, so opening it again costs a layout and no more. The layout is invalidated before
// relayout is called, so that the call finds it out of date.
void HtmlDetailsBlockView::setExpanded(bool on)
{
    if (on && !body_) {
        // The body's pictures are built after those below it: they take their place in
        // the text's order.
        const size_t before = env_ && env_->pictures ? env_->pictures->nodes.size() : 0;
        buildBody();
        if (env_ && env_->pictures)
            placeLatePictures(*env_->pictures, before, this);
    }
    expanded_ = on;
    chevron_->setIcon(on ? QStringLiteral("chevron-up") : QStringLiteral("chevron-down"), on ? expandedIcon_ : collapsedIcon_);
    invalidateLayout();
    if (env_ && env_->relayout)
        env_->relayout();
}

// The body is laid out only while the element is open. body_ is set whenever expanded_ is, because
// the constructor and setExpanded both build it before a layout can see the flag.
QSizeF HtmlDetailsBlockView::doLayout(qreal maxWidth)
{
    const QSizeF h = header_->layout(maxWidth);
    header_->setPos({0, 0});
    qreal height = h.height();
    if (expanded_) {
        const QSizeF b = body_->layout(maxWidth);
        body_->setPos({0, height});
        height += b.height();
    }
    return {maxWidth, height};
}

void HtmlDetailsBlockView::paint(QPainter& painter) const
{
    const QRectF frame(QPointF(), size());
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QPainterPath path = roundedPath(frame, Radii::all(12));
    painter.fillPath(path, background_);
    painter.save();
    // Header and body are painted under the rounded frame. The inner save and restore undo the
    // header's offset before the body is moved to its own place; the outer pair ends the clip, so
    // that the border is drawn over the content uncut.
    painter.setClipPath(path, Qt::IntersectClip);
    painter.save();
    painter.translate(header_->pos());
    header_->paint(painter);
    painter.restore();
    if (expanded_) {
        painter.translate(body_->pos());
        body_->paint(painter);
    }
    painter.restore();
    painter.setPen(QPen(border_, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(roundedPath(frame.adjusted(0.5, 0.5, -0.5, -0.5), Radii::all(11.5)));
}

// The point is tested in the body first, if it is open, in the body's own coordinates. A tap on
// the header comes back as a toggle of this view, not of the header box; other hits there, such as
// a link in the title, pass through unchanged.
Hit HtmlDetailsBlockView::hitTest(QPointF point)
{
    if (expanded_ && QRectF(body_->pos(), body_->size()).contains(point))
        return body_->hitTest(point - body_->pos());
    if (QRectF(header_->pos(), header_->size()).contains(point)) {
        Hit hit = header_->hitTest(point - header_->pos());
        if (hit.action != HitAction::none)
            return hit.action == HitAction::toggle ? Hit{this, HitAction::toggle, {}} : hit;
    }
    return {};
}

// ----- description lists, inline widgets, chips -----

namespace {

// The view of one item of a definition list: its term, then its descriptions inset.
std::unique_ptr<ViewNode> descriptionItemView(RenderEnv& env, const HtmlDescriptionItem& item, const RichStyle& style)
{
    const ViewColors colors = ViewColors::of(env);
    const RichStyle term = style.withWeight(800).withLineHeight(1.4);
    const RichStyle description = mutedStyle(style, colors).withLineHeight(1.5);
    auto entry = std::make_unique<ColumnNode>(0, QStringLiteral("descriptionItem"));
    const bool hasTerm = !item.term.isEmpty();
    if (hasTerm)
        entry->add(richText(env, inlineNodesToSpans(item.term, term, colors.linkColor), term, Qt::AlignLeft,
                            QStringLiteral("term")));
    for (const HtmlInlineNodes& d : item.descriptions) {
        auto inset = box();
        inset->fullWidth = true;
        // The first gap of 4 sets a description off from its term. Without a term it is dropped,
        // so the entry starts flush with its top.
        inset->padding = {0, hasTerm ? 4.0 : 0.0, 0, 4};
        inset->add(richText(env, inlineNodesToSpans(d, description, colors.linkColor), description,
                            Qt::AlignLeft, QStringLiteral("description")));
        entry->add(std::move(inset));
    }
    return entry;
}

} // namespace

// The card holds one column with an entry per item, in the items' order, which is the structure
// extend() looks for.
std::unique_ptr<ViewNode> HtmlDescriptionListView::build(RenderEnv& env, const HtmlBlockNode& node,
                                                         const RichStyle& style)
{
    auto card = box(QStringLiteral("HtmlDescriptionListView"));
    card->fullWidth = true;
    card->padding = Insets::all(12);
    card->background = colorAt(env.blockSurface, 0.18);
    card->radius = Radii::all(12);
    auto column = std::make_unique<ColumnNode>(8);
    for (const HtmlDescriptionItem& item : node.descriptionItems)
        column->add(descriptionItemView(env, item, style));
    card->add(std::move(column));
    return card;
}

// Keeps the first keep entries and builds the rest again. The view and the count are checked
// before any entry is removed, so false leaves the list as it was. Removed entries go to retired,
// if given, and are destroyed otherwise.
bool HtmlDescriptionListView::extend(RenderEnv& env, ViewNode* view, const HtmlBlockNode& node,
                                     const RichStyle& style, qsizetype keep,
                                     std::vector<std::unique_ptr<ViewNode>>* retired)
{
    // Inside the boxes the node's CSS wraps it in.
    while (view->kind() != u"HtmlDescriptionListView" && view->children().size() == 1)
        view = view->children().front().get();
    if (view->kind() != u"HtmlDescriptionListView" || view->children().size() != 1)
        return false;
    ViewNode* column = view->children().front().get();
    if (keep < 0 || keep > qsizetype(column->children().size()) || keep > node.descriptionItems.size())
        return false;
    for (auto& old : column->takeChildrenFrom(size_t(keep))) {
        if (retired)
            retired->push_back(std::move(old));
    }
    for (qsizetype i = keep; i < node.descriptionItems.size(); ++i)
        NodeTree::attach(column->add(descriptionItemView(env, node.descriptionItems.at(i), style)), &env, column);
    return true;
}

// Called by the callback in richText for object spans. appendNodeSpans makes those from images and
// controls alone, so whatever is not an image is built as a control. The argument true asks for
// the inline form, where the block builders above pass false.
std::unique_ptr<ViewNode> HtmlInlineWidget::build(RenderEnv& env, const HtmlInlineNode& node, const RichStyle& style,
                                                  std::optional<QColor>)
{
    auto inset = box(QStringLiteral("HtmlInlineWidget"));
    inset->padding = Insets::all(2);
    if (node.type == HtmlInlineNodeType::image)
        inset->add(buildHtmlImageWidget(env, node.attributes, true, node.style));
    else
        inset->add(buildHtmlControlWidget(env, node.attributes, style, true, node.children, node.options, node.style,
                                          node.tag));
    return inset;
}

std::unique_ptr<ViewNode> HtmlFallbackChip::build(RenderEnv& env, const QString& label)
{
    const AppTheme& theme = *env.theme;
    auto chip = box(QStringLiteral("HtmlFallbackChip"));
    chip->label = label;
    // The extra 1 in each direction is the width of the border, which lies inside the box.
    chip->padding = Insets::sym(10 + 1, 8 + 1);
    chip->background = colorAt(theme.dividerColor, 0.08);
    chip->borderColor = colorAt(theme.dividerColor, 0.4);
    chip->borderWidth = 1;
    chip->radius = Radii::all(10);
    const TextStyle& small = theme.textTheme.bodySmall;
    // The chip takes its text from the theme's small style and not from the message around it, so
    // it looks the same wherever it stands. The palette's text colour is used when the theme gives
    // that style none.
    RichStyle s;
    s.size = small.size;
    s.weight = small.weight;
    s.color = small.color.isValid() ? small.color : theme.palette.text;
    s.lineHeight = small.lineHeight;
    auto text = std::make_unique<PlainTextNode>(label, s, QStringLiteral("chipText"));
    chip->add(std::move(text));
    return chip;
}

} // namespace korvel::msgview
