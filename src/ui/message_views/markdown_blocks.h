#pragma once

// The views of the blocks a chat text is parsed into: paragraphs, headings, quotes,
// lists, code, tables, action options, details, HTML cards, form-control look-alikes and
// pictures. Each view is a node of the message's painted tree (message_view_nodes.h).

#include "message_views/message_view_nodes.h"

#include "markdown/inline_markdown.h"
#include "markdown/message_document.h"

#include <array>

namespace korvel::msgview {

// The default link colour where no palette gives one.
inline const QColor defaultLinkColor{0x40, 0x68, 0xA5};

// Colours every view reads from the message's theme.
struct ViewColors {
    bool minimal = false;
    bool dark = false;
    QColor accent;
    QColor divider;      // the palette's bubble border
    QColor themeDivider; // the theme's own divider colour
    QColor muted;
    QColor linkColor;
    QColor shadow;
    QColor surface;
    double secondaryCardOpacity = 0.45;
    static ViewColors of(const RenderEnv& env);
};

// ----- inline spans -----

// The spans of one line or paragraph of inline Markdown (code, links, bold, italic); a
// text that holds an HTML tag takes the inline HTML path instead.
InlineSpans parseInlineMarkdown(const QString& text, const RichStyle& style, std::optional<QColor> linkColor);
// The spans of HTML inline nodes. Links to http(s) addresses carry their address.
InlineSpans inlineNodesToSpans(const HtmlInlineNodes& nodes, const RichStyle& style, std::optional<QColor> linkColor);
// The style of an element: "small" shrinks, then each set CSS field replaces the style's.
RichStyle applyHtmlInlineStyle(const RichStyle& style, const HtmlStyleData& css, const QString& tag);
// The reduced style of narrow tables and details bodies (never below 11 px).
RichStyle mobileMarkdownTextStyle(const RichStyle& style, double lineHeight, double sizeReduction = 2);
Qt::Alignment tableTextAlign(MarkdownTableAlignment alignment);

// A rich text node of spans; inline pictures and controls become inline objects.
std::unique_ptr<RichTextNode> richText(RenderEnv& env, const InlineSpans& spans, const RichStyle& style,
                                       Qt::Alignment align = Qt::AlignLeft,
                                       const QString& kind = QStringLiteral("richText"));

// ----- Markdown blocks -----

struct MarkdownBlockView {
    // The view of one block by its type. `depth` counts the details and quotes around it.
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style,
                                           int depth = 0);
};

// Gives the view of a long paragraph (built by MarkdownBlockView::build) the grown block
// of a streaming reply: the view keeps the pieces of its text the new block leaves
// unchanged. False when the view or the block is another kind, or the text is short (a
// short paragraph is built again).
bool extendParagraphView(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const RichStyle& style);
// The spans of a long paragraph or quote of Markdown text a streaming reply grows: each
// step scans the text on as GrowingInlineScan does, makes the spans of the runs it made
// again, and gives the text's view the grown spans with how many it gave last that stay.
// Its views are those MarkdownBlockView::build makes of the block.
class GrowingParagraphSpans {
public:
    // The block's view built from spans made here, so that the next step goes on from this
    // text (a view built mid-stream); null when the block is not a long paragraph or quote
    // of Markdown text, nor a list whose last item is long (see extendListItem).
    std::unique_ptr<ViewNode> build(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style);
    // False when the view or the block is another kind, or the text is short.
    bool extend(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const RichStyle& style);
    // The same for the text of a list's item that grows (the list's last, in the row
    // `row` built for it): false when the row is another kind, or the text is short or
    // holds an HTML tag. `style` is the list's.
    bool extendListItem(RenderEnv& env, ViewNode* row, const QString& item, const RichStyle& style);
    // Forgets the scan and the spans (the next step makes them all).
    void clear();

private:
    // The spans of the block's text in the style of its kind; false when the text is short
    // or holds an HTML tag (a quote's text is then drawn from HTML).
    bool makeSpans(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style);
    // The spans of a text in the style s; false when it is short, or when tagsAsHtml and it
    // holds an HTML tag. A long run is given in spans of about chunkLength characters cut
    // after spaces or line ends, so that a run that grows keeps the spans before its last
    // (a text view walks only the spans after those it kept).
    bool makeTextSpans(RenderEnv& env, const QString& text, const RichStyle& s, bool tagsAsHtml);
    // Gives the text view the spans made last, with those it kept from the step before
    // when it is the view that took them then.
    bool extendText(RichTextNode* text);
    static constexpr qsizetype chunkLength = 512;
    // Whether the text holds an HTML tag, read on from the last text when it goes on from it.
    bool holdsTag(const QString& text);

    GrowingInlineScan scan_;
    InlineSpans spans_;                // the message's own: extended in place
    std::vector<qsizetype> ends_;      // where each span ends in the text
    std::vector<qsizetype> runSpans_;  // per run of the scan, the spans up to its end
    qsizetype keptSpans_ = 0;          // the spans the last step kept
    RichStyle style_;
    std::optional<QColor> link_;
    std::array<std::optional<QTextCharFormat>, 5> formats_; // by run kind, for the style
    const RichTextNode* node_ = nullptr; // the view given the spans last, and its serial then
    quint64 serial_ = 0;
    // The text read for a tag, the first "<" since the last ">" in it, and whether it held one.
    QString tagText_;
    qsizetype tagOpen_ = -1;
    bool tagged_ = false;
};
// The same for a quote of Markdown lines: its text keeps the pieces the grown quote leaves
// unchanged. False when the view or the block is another kind, or the text is short.
bool extendQuoteView(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const RichStyle& style);
// The same for a list: the view (built from `was`) keeps the rows of the leading items the
// grown block leaves unchanged and builds the others; with `growing`, a last item that only
// grew keeps its row and takes the grown text as a paragraph does. A caller that knows the
// first `kept` items are those the rows show says so (was's items may then be given up),
// and nothing is compared. False when the view or the block is another kind.
bool extendListView(RenderEnv& env, ViewNode* view, const MarkdownBlock& was, const MarkdownBlock& block,
                    const RichStyle& style, GrowingParagraphSpans* growing = nullptr, qsizetype kept = -1);
// The same for a code block: its text view keeps the pieces the grown text leaves unchanged.
bool extendCodeView(ViewNode* view, const MarkdownBlock& block);
// The same for an HTML list or quote still open at a streaming text's end (an htmlBlock of
// one list node, or a quote of HTML nodes): per level of the open element, outermost
// first, the views of the first kept[level] children stay (see
// MarkdownBlockCache::BlocksChange::openKept) and the rest are built again. The views taken
// out go to `retired` when given. False when the view or the block is another kind.
bool extendHtmlOpenView(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, const QList<qsizetype>& kept,
                        const RichStyle& style, std::vector<std::unique_ptr<ViewNode>>* retired = nullptr);

// The spans of the paragraph a streaming reply grows as one run of inline nodes (lines
// joined by <br>): a step turns into spans only the nodes after those it is told stay, and
// keeps the spans of the rest, with where the span maker stood after the nodes the next
// step may keep. The views it builds and extends are those MarkdownBlockView::build and
// extendParagraphView make of the block.
class GrowingRunSpans {
public:
    // Whether the block is one this makes spans of: a paragraph of inline nodes.
    static bool fits(const MarkdownBlock& block);
    // For the block at `index` of the message's blocks, of which the first `keptNodes`
    // inline nodes are those of the block at `index` of the last step (0: none known), and
    // of which the next step may keep the first `settledNodes`.
    std::unique_ptr<ViewNode> build(RenderEnv& env, const MarkdownBlock& block, qsizetype index,
                                    const RichStyle& style, qsizetype keptNodes, qsizetype settledNodes);
    bool extend(RenderEnv& env, ViewNode* view, const MarkdownBlock& block, qsizetype index, const RichStyle& style,
                qsizetype keptNodes, qsizetype settledNodes);
    // Forgets the spans (the next step makes them all).
    void clear();

private:
    const InlineSpans& spans(RenderEnv& env, const MarkdownBlock& block, qsizetype index, const RichStyle& style,
                             qsizetype keptNodes, qsizetype settledNodes);
    // The characters of the spans before the mark, and those the last call kept.
    qsizetype markChars_ = 0;
    qsizetype keptChars_ = 0;

    InlineSpans spans_; // the message's own: extended in place
    InlineSpans empty_;
    qsizetype block_ = -1;
    RichStyle style_;
    std::optional<QColor> linkColor_;
    // Where the spans stood after the first markNodes_ nodes (-1: nowhere known).
    qsizetype markNodes_ = -1;
    qsizetype markSpans_ = 0;
    qsizetype markLength_ = 0;
    bool markOpen_ = false;
    RichStyle markStyle_;
    std::optional<QString> markHref_;
};

// What one message's tables may build. A table lays out at most `maxTableColumns` columns
// (an extra "…" column stands for the rest) and `maxTableRows` body rows; the cells of all
// tables of a message come out of one budget of `messageTableCellBudget` cells (in
// RenderEnv). Rows past a limit are shown as one "…" row. Only the cells a row has are
// built; the missing ones at its end are empty grid.
inline constexpr int maxTableColumns = 32;
inline constexpr int maxTableRows = 1000;

// A table: a rounded, bordered card whose grid scrolls sideways when wider than the space.
class MarkdownTableBlockView final : public ViewNode {
public:
    MarkdownTableBlockView(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style);
    ~MarkdownTableBlockView() override;
    // The number of header cells and body rows of the block.
    int columnCount() const { return columns_; }
    int rowCount() const { return rows_; }
    // The columns laid out: at most maxTableColumns, plus the "…" column when cut.
    int shownColumnCount() const { return shownColumns_; }
    // The body rows built (a row cut by a limit is not counted) and the cells built.
    int builtRowCount() const { return builtRows_; }
    int builtCellCount() const { return builtCells_; }
    // True when rows were left out and a "…" row stands for them.
    bool rowsCut() const { return rowsCut_; }
    // The grid (header first, then the body rows) as a node.
    ViewNode* grid() const;
    // The width of the grid (at least the space, or columns x the per-column width).
    qreal tableWidth() const;
    qreal columnWidth() const { return shownColumns_ > 0 ? tableWidth() / shownColumns_ : 0; }
    QColor borderColor() const { return border_; }
    qreal cornerRadius() const { return radius_; }
    // Takes a grown version of the same table (a streaming reply): the rows it leaves
    // unchanged keep their cells, changed and new rows are built. False when the new block
    // is another table (other header or kind); the view is then left as it was.
    bool extend(const MarkdownBlock& block);
    // The view leaves the message (a streaming step replaced it): its cells go back to
    // the message's budget at once, so the views built in its place may use them.
    void releaseCells();
    void paint(QPainter& painter) const override;

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    qsizetype bodyRowSize(qsizetype row) const;
    bool sameBodyRow(const MarkdownBlock& other, qsizetype row) const;
    std::unique_ptr<ViewNode> cell(int row, int column, const RichStyle& style) const;
    // Builds body rows from `first` on within the limits; the "…" row when they end early.
    void buildRowsFrom(qsizetype first);
    // Lets go of the HTML rows of the block past those built.
    void keepBuiltRowsOnly();
    void refund(int cells);

    MarkdownBlock block_;
    int columns_ = 0;
    int rows_ = 0;
    int shownColumns_ = 0;
    bool columnsCut_ = false;
    int builtRows_ = 0;
    int builtCells_ = 0;
    bool rowsCut_ = false;
    bool narrow_ = false;
    RichStyle body_;
    RichStyle head_;
    QColor link_;
    std::shared_ptr<int> budget_;
    bool released_ = false;
    QColor border_;
    qreal radius_ = 12;
};

// Gives the cells of every table in a subtree back to the message's budget (the subtree
// is no longer shown).
void releaseTableCells(ViewNode* subtree);

struct MarkdownTableCell {
    // A cell: Markdown text or HTML inline nodes, aligned, with the narrow or wide inset.
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const std::optional<QString>& text,
                                           const std::optional<HtmlInlineNodes>& nodes, const RichStyle& style,
                                           std::optional<QColor> linkColor, Qt::Alignment textAlign, bool compact);
};

struct ActionOptionsBlockView {
    // One card per option; without a handler every card is disabled.
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const QList<ActionOption>& options,
                                           const RichStyle& style, bool enabled);
};

// ----- HTML content -----

struct HtmlContentSurface {
    static std::unique_ptr<ViewNode> build(RenderEnv& env, std::unique_ptr<ViewNode> child);
};

struct HtmlBlockGroupView {
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const QList<HtmlBlockNode>& nodes,
                                           const RichStyle& style, int depth);
};

struct HtmlBlockNodeView {
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const HtmlBlockNode& node, const RichStyle& style,
                                           int depth);
};

// The expandable details element: a title row and, while open, its body blocks.
class HtmlDetailsBlockView final : public ViewNode {
public:
    HtmlDetailsBlockView(RenderEnv& env, const MarkdownBlock& block, const RichStyle& style, int depth);
    bool isExpanded() const { return expanded_; }
    void setExpanded(bool on);
    void toggle() { setExpanded(!expanded_); }
    QString title() const { return title_; }
    ViewNode* header() const { return header_; }
    // The body's views; null until the element is first opened (a closed element builds
    // only its header, so its tables and pictures cost nothing while nobody sees them).
    ViewNode* body() const { return body_; }
    void paint(QPainter& painter) const override;
    Hit hitTest(QPointF point) override;
    // Takes the grown block of a streaming reply: with the same header, the body keeps the
    // views of the blocks that stay and extends a grown table, paragraph or code block in
    // place (a closed element only takes the blocks). False when the header changed.
    // kept: how many leading body blocks are those of the block taken last (-1: unknown);
    // those are not compared, and the view keeps only the blocks after them for the next
    // step's comparison, so it holds no reference to a growing body list.
    bool extend(const MarkdownBlock& block, qsizetype kept = -1);

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    void buildBody();

    QString titleSource_;
    HtmlInlineNodes titleNodes_;
    bool initiallyExpanded_ = false;
    QString title_;
    bool expanded_ = false;
    TappableBoxNode* header_ = nullptr;
    IconNode* chevron_ = nullptr;
    ViewNode* body_ = nullptr;
    QList<MarkdownBlock> bodyBlocks_; // the body's blocks from bodyFrom_ on
    qsizetype bodyFrom_ = 0;
    qsizetype bodyCount_ = 0;         // how many blocks the body shows
    RichStyle bodyStyle_;
    int depth_ = 0;
    QColor background_;
    QColor border_;
    QColor expandedIcon_;
    QColor collapsedIcon_;
};

struct HtmlDescriptionListView {
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const HtmlBlockNode& node, const RichStyle& style);
    // The view build made, given the list grown: the views of its first `keep` items stay,
    // those after are built again (the old ones go to retired). False when the view does not
    // hold those items.
    static bool extend(RenderEnv& env, ViewNode* view, const HtmlBlockNode& node, const RichStyle& style,
                       qsizetype keep, std::vector<std::unique_ptr<ViewNode>>* retired);
};

struct HtmlInlineWidget {
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const HtmlInlineNode& node, const RichStyle& style,
                                           std::optional<QColor> linkColor);
};

struct HtmlFallbackChip {
    static std::unique_ptr<ViewNode> build(RenderEnv& env, const QString& label);
};

// Wraps a node's view in the size, maximum width, card, alignment and margin its inline
// CSS and tag ask for.
std::unique_ptr<ViewNode> wrapHtmlBlockPresentation(RenderEnv& env, const HtmlBlockNode& node,
                                                    std::unique_ptr<ViewNode> view);

// ----- form-control look-alikes and pictures -----

std::unique_ptr<ViewNode> buildHtmlControlWidget(RenderEnv& env, const HtmlAttributeMap& attributes,
                                                 const RichStyle& style, bool isInline,
                                                 const HtmlInlineNodes& content,
                                                 const QList<HtmlControlOption>& options, const HtmlStyleData& css,
                                                 const QString& tag);
// The first non-empty of the content's text, "value", "placeholder" and the fallback.
QString resolveControlLabel(const HtmlAttributeMap& attributes, const HtmlInlineNodes& content,
                            const QString& fallback);
// Places a control's text in its row: inline at most the rest of the row, else all of it.
void controlTextSlot(RowNode& row, std::unique_ptr<ViewNode> text, bool isInline, qreal gapBefore);

// A picture: reserved box while loading, the picture, or a chip when it cannot load.
class HtmlImageNode final : public ViewNode {
public:
    // loading: asked for (or not yet, while far from the view); waiting: arrived when the
    // message's picture budget had no room, asked for again once pictures give theirs back.
    enum class State { loading, loaded, failed, waiting };
    HtmlImageNode(RenderEnv& env, const HtmlAttributeMap& attributes, bool isInline, const HtmlStyleData& css);
    ~HtmlImageNode() override;
    State state() const { return state_; }
    QString address() const { return address_; }
    QString caption() const { return caption_; }
    QRectF pictureRect() const { return pictureRect_; }
    // The decoded picture held (null when none).
    QImage image() const { return image_; }
    // Whether a load is asked for and not answered yet.
    bool isRequested() const { return pending_.isPending(); }
    // Starts the load (once) through the environment's picture port, decoded for the box
    // the picture is shown in.
    void request(qreal width);
    // Lets the decoded picture (or the pending load) go; the box keeps its size, and the
    // picture is asked for again when it comes near the view.
    void release();
    // Where a load is decoded to for a shown width: the width in device pixels rounded up
    // to a power of two (so the caches hold few copies of a picture), and at most the
    // tallest a picture is shown.
    static QSize decodeBox(qreal width, qreal devicePixelRatio);
    void paint(QPainter& painter) const override;

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    void arrived(const QImage& image, const QString& error);
    void holdImage(const QImage& image);
    // The picture's box: the placeholder while loading, then the picture.
    void paintPicture(QPainter& painter) const;

    RenderEnv* envRef_;
    std::shared_ptr<PictureLedger> ledger_;
    QString address_;
    QString caption_;
    bool inline_;
    std::optional<qreal> width_;
    std::optional<qreal> height_;
    qreal radius_;
    qreal blockRadius_;
    State state_ = State::loading;
    bool requested_ = false;
    quint64 waitingSince_ = 0; // the ledger's releases when the picture found no room
    QImage image_;
    QSize natural_; // the picture's own size, once known
    QRectF pictureRect_;
    QColor placeholder_;
    QColor shadow_;
    // The pending load; dropped with the node, which withdraws it.
    ImageRequest pending_;
};

// Asks for the pictures of a tree near `visible` (root coordinates) and releases those far
// from it or inside closed details.
void updatePictures(RenderEnv& env, ViewNode* root, const QRectF& visible);
// The pictures from `from` on in the ledger were built late, inside `anchor` (a details
// body first opened): they move to where `anchor` stands in the text's order, so the list
// stays in that order.
void placeLatePictures(PictureLedger& ledger, size_t from, const ViewNode* anchor);

std::unique_ptr<ViewNode> buildHtmlImageWidget(RenderEnv& env, const HtmlAttributeMap& attributes, bool isInline,
                                               const HtmlStyleData& css);

} // namespace korvel::msgview
