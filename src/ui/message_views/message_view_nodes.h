#pragma once

// The painted layout tree of a chat message. A message is one widget; its blocks, cards,
// tables and texts are light nodes that lay themselves out for a width and paint with one
// painter, so a message costs one widget however rich it is, and its height for a width
// can be computed without any widget at all.

#include "markdown/message_document.h"
#include "services/image_loader.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTextCharFormat>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QTextDocument;
class QTextBlock;
class QTextLayout;

namespace korvel {

struct AppTheme;

namespace msgview {

class ViewNode;
class HtmlImageNode;
class RichTextNode;
struct RenderEnv;

// The table cells one message may build over all its tables.
inline constexpr int messageTableCellBudget = 4096;

// Decoded picture bytes one message may hold at once. Pictures are decoded no larger than
// they are shown and held only while near the view; a picture that does not fit what is
// left waits (as a placeholder) until pictures further away give theirs back.
inline constexpr qint64 messagePictureBudget = 32 * 1024 * 1024;

// The pictures of one message and the decoded bytes they hold.
struct PictureLedger {
    qint64 bytesLeft = messagePictureBudget;
    // Advances whenever a picture gives its bytes back (waiting pictures try again).
    quint64 releases = 0;
    // Every picture node of the message, in the order built (the text's order, so from the
    // top down).
    std::vector<HtmlImageNode*> nodes;
    // The pictures asked for or holding a decoded image (few: those near the view).
    std::vector<HtmlImageNode*> active;
    // How many pictures hold each decoded image (a picture shown twice is charged once).
    QHash<qint64, int> holds;
    qint64 held() const { return messagePictureBudget - bytesLeft; }
};

// The short texts of one message that hold their line layout, the last painted at the end.
// A short text lays its lines out again when painted after it left this list, so a message
// holds the lines of at most `capacity` short texts however many it has.
struct ShortTextLayouts {
    static constexpr size_t capacity = 192;
    std::list<const ViewNode*> held;
};

// A text node's place in its message's ShortTextLayouts while it holds its lines.
struct HeldLines {
    std::shared_ptr<ShortTextLayouts> in;
    std::list<const ViewNode*>::iterator place;
    // The node holds its lines now: it moves to the end of its message's list (or enters
    // it), and the nodes that fall past the capacity let theirs go. Without a message the
    // node keeps its lines.
    void hold(const ViewNode* node, const RenderEnv* env);
    // The node leaves the list (its lines are gone).
    void leave();
    ~HeldLines() { leave(); }
};

// What every node of one message shares: the theme, the two resolved block colours, the
// narrow flag and the message's ports (links, options, pictures, relayout).
struct RenderEnv {
    std::shared_ptr<const AppTheme> theme;
    bool narrow = false;
    QColor blockSurface;
    QColor blockAccent;
    // Opens an http(s) address; only called with addresses that pass the scheme check.
    std::function<void(const QString&)> openLink;
    // Absent: option cards are drawn disabled.
    std::function<void(const ActionOption&)> onActionOption;
    // Starts loading a picture; absent while only measuring. The callback runs later, and
    // never once the returned handle is dropped.
    std::function<ImageRequest(const QUrl&, QSize maxSize, std::function<void(const QImage&, const QString&)>)>
        requestImage;
    // A node changed its size (a picture arrived, a details element toggled).
    std::function<void()> relayout;
    // A picture arrived or failed: the same, told to the host once for the pictures that
    // arrive close together (a screenful failing at once re-measures the message once).
    std::function<void()> pictureRelayout;
    // A node changed only its look.
    std::function<void()> repaint;
    // Lays out count (benchmarks prove that only the streaming message is laid out again).
    int* layoutCounter = nullptr;
    // Counts the block views (the root's children) laid out again: a streaming tick lays
    // out only the blocks it replaced.
    int* blockLayoutCounter = nullptr;
    // Counts the characters put into rich text documents (a streaming tick that extends a
    // long paragraph puts in only its last piece).
    qint64* textBuildCounter = nullptr;
    // Counts the inline nodes and Markdown runs of block text turned into spans (a
    // streaming tick that extends a paragraph turns only those it changed or added).
    qint64* spanNodeCounter = nullptr;
    // Counts the characters of Markdown block text scanned for inline markers (a streaming
    // tick that extends a paragraph scans only its end that can still change).
    qint64* inlineScanCounter = nullptr;
    // Counts the characters of long texts read for their break opportunities (a streaming
    // tick that extends a paragraph reads them from the last place they can be found again
    // from).
    qint64* breakScanCounter = nullptr;
    // Counts the characters of the spans a long text takes in when it grows (a streaming
    // tick that extends a paragraph takes in only the spans after those it kept).
    qint64* spanTextCounter = nullptr;
    // Advances whenever a node of the tree gives up its layout (content or size changed),
    // so heights remembered for earlier content are never used again.
    quint64 layoutEpoch = 0;
    // Table cells the message's tables may still build; a table gives its cells back when
    // it goes (shared, so a table that outlives a swap of environments still can).
    std::shared_ptr<int> tableCellsLeft = std::make_shared<int>(messageTableCellBudget);
    // The message's pictures and their decoded bytes.
    std::shared_ptr<PictureLedger> pictures = std::make_shared<PictureLedger>();
    // Device pixels per logical pixel of the message (pictures decode for it).
    qreal devicePixelRatio = 1;
    // The line layouts of short texts kept for painting: the texts painted last (shared, so
    // a text moved to another tree can still leave it).
    std::shared_ptr<ShortTextLayouts> shortTextLayouts = std::make_shared<ShortTextLayouts>();
    // Where the loading spinners are turned to (degrees), and, while the message paints,
    // where it drew them (widget coordinates), so it can keep them turning.
    qreal spinnerTurn = 0;
    std::vector<QRectF>* paintedSpinners = nullptr;
};

// Insets in logical pixels.
struct Insets {
    qreal left = 0, top = 0, right = 0, bottom = 0;
    static Insets all(qreal v) { return {v, v, v, v}; }
    static Insets sym(qreal h, qreal v) { return {h, v, h, v}; }
    static Insets of(const HtmlEdgeInsets& e) { return {e.left, e.top, e.right, e.bottom}; }
    qreal h() const { return left + right; }
    qreal v() const { return top + bottom; }
};

// What a click on a node does.
enum class HitAction { none, link, option, toggle, openFrame };

struct Hit {
    ViewNode* node = nullptr;
    HitAction action = HitAction::none;
    QString href;
};

class ViewNode {
public:
    explicit ViewNode(QString kind) : kind_(std::move(kind)) {}
    virtual ~ViewNode();
    ViewNode(const ViewNode&) = delete;
    ViewNode& operator=(const ViewNode&) = delete;

    // Lays the node out for at most `maxWidth`; sets and returns its size. A node laid out
    // for the same width before and not invalidated since keeps its layout.
    QSizeF layout(qreal maxWidth);
    // The node's own content changed its size: it and its ancestors lay out again.
    void invalidateLayout();
    // Paints at the node's origin (the painter is translated there).
    virtual void paint(QPainter& painter) const;
    // What a click at `point` (node coordinates) reaches; the deepest interactive node.
    virtual Hit hitTest(QPointF point);
    // A wheel turn at `point`; true when a node scrolled.
    virtual bool wheel(QPointF point, qreal dx);
    // Lets go of the line layout a text keeps for painting; it is laid out again when
    // painted (see ShortTextLayouts).
    virtual void releaseLineLayout() const {}
    // Shows a press on the node, or no longer; false when the node shows none (only cards
    // that react to a click do).
    virtual bool showPressed(bool on)
    {
        Q_UNUSED(on);
        return false;
    }

    // Name of the view this node stands for ("paragraph", "ActionOptionCard", ...).
    const QString& kind() const { return kind_; }
    QSizeF size() const { return size_; }
    QPointF pos() const { return pos_; }
    void setPos(QPointF p) { pos_ = p; }
    // The node's rectangle in the coordinates of `ancestor` (or of the root).
    QRectF rectIn(const ViewNode* ancestor = nullptr) const;
    ViewNode* parent() const { return parent_; }
    const std::vector<std::unique_ptr<ViewNode>>& children() const { return children_; }
    ViewNode* add(std::unique_ptr<ViewNode> child);
    // Removes and returns the children from `index` on.
    std::vector<std::unique_ptr<ViewNode>> takeChildrenFrom(size_t index);
    template <typename T>
    T* addNew(std::unique_ptr<T> child) { return static_cast<T*>(add(std::move(child))); }
    // Every node below (and including) this one, depth first, that has the kind.
    std::vector<ViewNode*> findAll(const QString& kind);
    ViewNode* find(const QString& kind);
    // A name tests can look for, e.g. the text a label shows.
    QString label;

    // How far a node may draw outside its rectangle (shadows below cards).
    static constexpr qreal paintOverhang = 32;

protected:
    virtual QSizeF doLayout(qreal maxWidth) = 0;
    // This node gives up its layout: through the child `through` (whose layout went), or,
    // when through is null, for a change of its own.
    virtual void layoutInvalidated(const ViewNode* through) { Q_UNUSED(through); }
    // The children from `index` on were added or taken away.
    virtual void childrenChanged(size_t index) { Q_UNUSED(index); }
    // Paints the children the painter's clip reaches.
    void paintChildren(QPainter& painter) const;
    Hit hitChildren(QPointF point);

    std::vector<std::unique_ptr<ViewNode>> children_;
    RenderEnv* env_ = nullptr;

private:
    friend class NodeTree;
    // Gives up the layout of this node, which changed through `through` (one of its children,
    // or null), and of its ancestors.
    void invalidateThrough(const ViewNode* through);
    // The children changed (childrenChanged told which): this node and its ancestors lay
    // out again.
    void invalidateForChildren();

    QString kind_;
    QSizeF size_;
    QPointF pos_;
    ViewNode* parent_ = nullptr;
    qreal layoutWidth_ = -1; // the width of the current layout; -1: none
};

// A text style of the renderer: the base style of a message and every style derived
// from it by blocks, spans and inline CSS.
struct RichStyle {
    double size = 16;
    int weight = 400;
    bool italic = false;
    QColor color;
    std::optional<QColor> background;
    bool underline = false;
    bool strike = false;
    std::optional<QColor> decorationColor;
    std::optional<double> lineHeight; // multiple of the size
    bool monospace = false;
    QString family;

    QFont font() const;
    QTextCharFormat charFormat() const;
    bool operator==(const RichStyle&) const = default;
    RichStyle withSize(double s) const { RichStyle r = *this; r.size = s; return r; }
    RichStyle withWeight(int w) const { RichStyle r = *this; r.weight = w; return r; }
    RichStyle withColor(const QColor& c) const { RichStyle r = *this; r.color = c; return r; }
    RichStyle withLineHeight(double h) const { RichStyle r = *this; r.lineHeight = h; return r; }
    double lineHeightOr(double fallback) const { return lineHeight.value_or(fallback); }
};

// One piece of rich text with its full format. An inline picture or control carries its
// node; its text is the object replacement character.
struct InlineSpan {
    QString text;
    QTextCharFormat format;
    std::shared_ptr<const HtmlInlineNode> object;
    RichStyle objectStyle; // the node style an inline object is drawn with
};
using InlineSpans = QList<InlineSpan>;

// Rich text built from spans, no markup interpreted. A run without a break opportunity
// longer than a line could hold may break every few characters. Links carry their address
// in the format (anchor href); inline objects are drawn by nodes.
// A short text without inline objects (the common paragraph, heading or list item) is held
// as its text and formats only: it is measured without a document, from the advances of
// its characters when it surely fits one line, else by laying its lines out, and it keeps
// its line layout only while it is among the message's texts painted last
// (ShortTextLayouts). Longer texts and texts with inline objects are one document built
// with a cursor in one edit.
class RichTextNode final : public ViewNode {
public:
    // Builds the node that draws an inline picture or control.
    using ObjectFactory = std::function<std::unique_ptr<ViewNode>(const InlineSpan&)>;

    RichTextNode(RenderEnv* env, const InlineSpans& spans, const RichStyle& style, Qt::Alignment align,
                 const ObjectFactory& makeObject = {}, QString kind = QStringLiteral("richText"));
    ~RichTextNode() override;

    void paint(QPainter& painter) const override;
    Hit hitTest(QPointF point) override;
    // The document's plain text (inline objects as U+FFFC).
    QString plainText() const;
    // The text as a document (a short text builds one on demand, for inspection, laid out
    // at the width it was measured at and then at that of each later layout: it is painted
    // without one).
    QTextDocument* document() const;
    // Whether the text is held as a short text (no document) and whether it holds its
    // line layout now.
    bool isShortText() const { return bool(short_); }
    bool holdsLineLayout() const;
    void releaseLineLayout() const override;
    // Texts no longer than this without inline objects are held as short texts.
    static constexpr qsizetype shortTextLength = 512;
    // Shrinks to the widest line instead of taking the full width.
    void setShrinkWrap(bool on) { shrink_ = on; }
    // Takes the spans of a grown version of the text (a streaming paragraph): the document
    // keeps what the new spans leave unchanged and rebuilds only from the last piece that
    // changed. False (nothing changed) when either text holds inline objects. A caller that
    // knows the first knownSame characters of the spans (formats included) are those of the
    // spans it gave last says so, and they are not compared again. A caller that knows the
    // first keptSpans spans are those it gave last (see shownSerial) says so, and a step
    // then walks only the spans after them and those of the piece it builds again.
    bool extend(const InlineSpans& spans, qsizetype knownSame = 0, qsizetype keptSpans = 0);
    // Changes whenever the text takes other spans: a caller that gave the spans last has
    // the serial it read after that call.
    quint64 shownSerial() const { return long_ ? long_->serial : 0; }
    // The pieces the text is laid out in (a paragraph extended while streaming is cut, at
    // line starts, into pieces of about pieceLength characters: only the last one is laid
    // out again when text arrives).
    int pieceCount() const;
    static constexpr qsizetype pieceLength = 1024;
    // How many of those pieces hold their lines laid out now.
    int laidOutPieceCount() const;

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    struct Object {
        int position;
        ViewNode* node;
    };
    // A piece boundary: a line start `at` in the shown text (with the added breaks but for
    // those a block starts at, without the block separators); the lines before it stay as long as the text before
    // `stableTo` does. A cut of a long paragraph (`paragraph`, made by a fresh build too)
    // stays at every width; the others are joined again when the width changes. A cut after
    // a line end of the text (`lineEnd`) takes the place of that line separator (with
    // `lineEndFormat`): a piece that ended in it would show an empty line after it.
    struct Cut {
        qsizetype at;
        qsizetype stableTo;
        bool paragraph = false;
        bool lineEnd = false;
        QTextCharFormat lineEndFormat = {};
        // The block after the cut starts wrapping at word boundaries only: a line of the
        // uncut block before it did not fit (see setLineWidthAsDocument).
        bool wordsOnly = false;
    };
    // Where a grown text shows what it did before, for extend: the text, the added breaks
    // and the end (in the text) and format of each span.
    struct Shown {
        QString text;
        std::vector<qsizetype> breaks;
        // Where the added breaks can be found again from: (position, inside a long run).
        std::vector<std::pair<qsizetype, bool>> restarts;
        // Where the paragraph is cut into blocks (in the text), as a fresh build cuts it.
        std::vector<qsizetype> pieces;
        std::vector<std::pair<qsizetype, QTextCharFormat>> spans;
    };
    void cutPieces();
    void joinPieces();
    // Where the block separator of cuts_[index] stands in the document.
    qsizetype separatorPosition(size_t index) const;
    // The document position of `shownAt`, a place in the shown text at or after every cut.
    qsizetype documentPosition(qsizetype shownAt) const;
    // Whether the block starts at a cut after which lines wrap at word boundaries only.
    bool startsWrappingAtWords(const QTextBlock& block) const;
    void countBuilt(qsizetype characters) const;
    void countBreakScan(qsizetype characters) const;
    // A text without inline object nodes lays its blocks out itself instead of through the
    // document's layout: a block whose lines surely each fit the width is measured from its
    // characters' advances and heights without being shaped, and only the blocks a paint or
    // a click reaches lay out their lines (see measureOwnBlocks).
    void measureOwnBlocks(qreal width) const;
    // The blocks from `number` on changed: their lines go and they are measured again.
    void forgetBlocksFrom(int number) const;
    qreal ownBlockHeight(const QTextBlock& block, qreal width) const;
    qreal layOwnBlock(const QTextBlock& block, qreal width) const;
    // The block's lines at the width the text was measured at (laid out if they are not),
    // placed at the block's top.
    QTextLayout* ownLines(const QTextBlock& block, int number) const;
    // The block at `y` (its number), or -1.
    int ownBlockAt(qreal y) const;
    QString ownAnchorAt(QPointF point) const;
    // Hands the layout over to the document's layout (laid out at once).
    void useDocumentLayout() const;
    // A short text: its text (with the added breaks), formats, the lines laid out while it is
    // held in the message's ShortTextLayouts.
    struct Short;
    std::unique_ptr<Short> short_;
    void buildShort(const InlineSpans& spans, const RichStyle& style, Qt::Alignment align);
    QSizeF layoutShort(qreal maxWidth);
    QString shortAnchorAt(QPointF point) const;
    // The short text's line layout at the width it was last measured at (laid out again if
    // it was let go), and moved to the end of the message's list of held layouts.
    const QTextLayout& shortLines() const;
    qreal layShortLines() const;
    mutable std::unique_ptr<QTextDocument> doc_;
    // What only a text held as a document uses, made with the document: a short text (most
    // paragraphs of a reply) goes without it.
    struct Long {
        std::unique_ptr<Shown> shown;
        quint64 serial = 0;
        std::vector<Cut> cuts;
        // The text without the break opportunities added to long runs (set when any were).
        std::optional<QString> plainText;
        std::vector<Object> objects;
        bool grew = false; // extended since the last layout: its last piece may be cut
        bool hasLayout = false; // the document's layout exists (created at the first layout)
        // The node lays the blocks out itself; the document's layout stays on a null page
        // and lays out nothing.
        bool ownLayout = false;
        bool documentShown = false; // document() was asked for: the document lays out
        qreal ownWidth = -1;
        // The top of each block and the end of the last, right for the first validBlocks.
        std::vector<qreal> tops{0};
        int validBlocks = 0;
    };
    std::unique_ptr<Long> long_;
    bool shrink_ = false;
    QRectF objectRect(const Object& object) const;
};

// Plain text in one font and colour, laid out by hand: wrapping or not, at most some
// lines, the last one cut with an ellipsis. A text without a line limit is laid out in
// pieces of about pieceLength characters cut after a line end: a paint draws only the
// lines its clip reaches (of a long unwrapped line, only the stretches it reaches), and a
// text that grows (a streaming code block) lays out only its last piece and what follows.
class PlainTextNode final : public ViewNode {
public:
    static constexpr qsizetype pieceLength = 4096;
    // An unwrapped line longer than this is laid out (and painted) in stretches of about
    // this many characters side by side.
    static constexpr qsizetype unwrappedStretch = 1024;
    PlainTextNode(const QString& text, const RichStyle& style, QString kind = QStringLiteral("text"));
    ~PlainTextNode() override;
    void setWrap(bool on)
    {
        wrap_ = on;
        recutPieces();
    }
    void setMaxLines(int lines) { maxLines_ = lines; }
    void setAlignment(Qt::Alignment a)
    {
        align_ = a;
        recutPieces();
    }
    void setShrinkWrap(bool on) { shrink_ = on; }
    const QString& text() const { return text_; }
    const RichStyle& style() const { return style_; }
    // The text as drawn (cut where lines ran out).
    QString shownText() const { return shown_; }
    void paint(QPainter& painter) const override;
    // Takes a grown version of the text (no line limit): the pieces before the last one
    // the new text leaves unchanged keep their layout. False when the node has a line limit.
    bool extend(const QString& text);
    // How many pieces the text is laid out in, and how many pieces and characters were
    // laid out by the last layout (tests).
    int pieceCount() const { return int(pieces_.size()); }
    int lastLaidOutPieces() const { return lastLaidOut_; }
    qsizetype lastLaidOutCharacters() const { return lastLaidOutCharacters_; }
    // Whether a text of one piece holds its line layout now.
    bool holdsLineLayout() const { return !pieces_.empty() && pieces_.front().layout; }
    void releaseLineLayout() const override;

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    QString text_;
    RichStyle style_;
    QFont font_;
    bool wrap_ = true;
    bool shrink_ = true;
    int maxLines_ = 0;
    Qt::Alignment align_ = Qt::AlignLeft;
    QString shown_;
    std::unique_ptr<QTextLayout> layout_; // a text with a line limit
    qreal lineHeight_ = 0;
    struct Piece {
        qsizetype start = 0;
        qsizetype end = 0; // after its line end, if it has one
        std::unique_ptr<QTextLayout> layout;
        int firstLine = 0;
        int lines = 0;
        qreal widest = 0;
        bool stretched = false; // a long unwrapped line is laid out in stretches side by side
        // A piece that ends inside a long unwrapped line: the next piece goes on along the
        // same row, from endX (where this piece's last stretch ends); startX is where this
        // piece's first stretch stands.
        bool continues = false;
        qreal startX = 0;
        qreal endX = 0;
    };
    // Whether long lines are laid out in stretches side by side (unwrapped, left aligned).
    bool stretchesLines() const { return !wrap_ && align_ == Qt::AlignLeft; }
    // Where the stretch that starts at `from` in the text ends.
    qsizetype stretchEnd(qsizetype from) const;
    // Cuts the text from the end of the pieces kept on.
    void cutPieces();
    // Cuts the whole text again (the wrap or alignment changed).
    void recutPieces();
    void layoutPiece(Piece& piece, qreal maxWidth, int firstLine, qreal startX) const;
    // Places the laid-out lines for the alignment in `width` (left: as laid out).
    void alignLines(QTextLayout& layout, qreal width) const;
    // A text of one piece keeps its layout only while among its message's texts painted
    // last (ShortTextLayouts); it is laid out again for a paint.
    mutable std::vector<Piece> pieces_;
    mutable HeldLines held_;
    size_t laidOut_ = 0;     // leading pieces laid out at piecesWidth_
    qreal piecesWidth_ = -1;
    int lastLaidOut_ = 0;
    qsizetype lastLaidOutCharacters_ = 0;
};

// A linear gradient between two colours.
struct Gradient {
    QColor from;
    QColor to;
    bool diagonal = false; // top-left to bottom-right; else left to right
};

struct Shadow {
    QColor color;
    qreal offsetY = 0;
    qreal blur = 0;
};

// Per-corner radii.
struct Radii {
    qreal tl = 0, tr = 0, br = 0, bl = 0;
    static Radii all(qreal r) { return {r, r, r, r}; }
    static Radii of(const HtmlCornerRadii& c) { return {c.topLeft, c.topRight, c.bottomRight, c.bottomLeft}; }
    bool isZero() const { return tl == 0 && tr == 0 && br == 0 && bl == 0; }
};

// A box around one child: size rules, inset, decoration and outer margin.
class BoxNode : public ViewNode {
public:
    explicit BoxNode(QString kind = QStringLiteral("box")) : ViewNode(std::move(kind)) {}

    std::optional<qreal> width;
    std::optional<qreal> height;
    std::optional<qreal> maxWidth;
    std::optional<qreal> minWidth;
    qreal minHeight = 0;
    bool fullWidth = false;
    Insets padding;
    Insets margin;
    std::optional<QColor> background;
    std::optional<Gradient> gradient;
    std::optional<QColor> borderColor;
    qreal borderWidth = 0;
    std::optional<QColor> leftAccent; // a left bar of its own colour
    qreal leftAccentWidth = 0;
    Radii radius;
    std::optional<Shadow> shadow;
    bool clip = false;
    Qt::Alignment childAlign = Qt::AlignLeft | Qt::AlignTop;

    ViewNode* child() const { return children_.empty() ? nullptr : children_.front().get(); }
    // The box's decorated rectangle (inside the margin) in its own coordinates.
    QRectF frameRect() const;
    void paint(QPainter& painter) const override;

    // The least width insets leave to the content before they shrink.
    static constexpr qreal minContentWidth = 120;

protected:
    QSizeF doLayout(qreal maxWidth) override;
    void paintDecoration(QPainter& painter) const;

private:
    // Draws a shadowed or gradient decoration from a pixmap in the process's pixmap cache
    // (shared by alike boxes), when the painter only moves by whole device pixels and the
    // pixmap stays small; false when the decoration must be painted directly.
    bool paintCachedDecoration(QPainter& painter) const;
    // Paints the decorations of a nest of plain boxes (quotes in quotes, at least
    // nestDepth deep) that the painted band reaches, with few drawing operations however
    // deep the nest: where the lines of the outer boxes' decorations are all alike (between
    // their corners) one line of them is drawn and laid over those rows; only the boxes
    // whose corners lie in a run of rows are drawn box by box there, in short runs. Lists
    // the boxes drawn in `drawn` (sorted); false (nothing painted) when there is no such
    // nest.
    bool paintNestDecorations(QPainter& painter, std::vector<const BoxNode*>& drawn) const;
    // Sets the painter as the decoration leaves it for what the box holds.
    void leaveDecorationState(QPainter& painter) const;
    static constexpr int nestDepth = 4;
    // The most boxes of a nest drawn together; deeper ones draw themselves.
    static constexpr size_t maxNestLinks = 128;

    Insets usedMargin_;
    Insets usedPadding_;
};

// A column of children with a gap between consecutive ones.
// The children stand one below the other. A layout at the width of the last one keeps the
// leading children whose layout stayed, with their places, and lays out only those after
// them (a streaming message adds and replaces blocks at its end); a paint looks only at the
// children the clip reaches.
class ColumnNode : public ViewNode {
public:
    explicit ColumnNode(qreal gap, QString kind = QStringLiteral("column"))
        : ViewNode(std::move(kind)), gap_(gap) {}
    bool fullWidth = true;
    qreal gap() const { return gap_; }
    void paint(QPainter& painter) const override;
    // How many children the last layout laid out (for tests).
    size_t lastLaidOutChildren() const { return lastLaidOut_; }

protected:
    QSizeF doLayout(qreal maxWidth) override;
    void layoutInvalidated(const ViewNode* through) override;
    void childrenChanged(size_t index) override { placed_ = std::min(placed_, index); }

private:
    qreal gap_;
    // The leading children laid out and placed at placedWidth_, and the widest of the
    // children up to each one.
    size_t placed_ = 0;
    qreal placedWidth_ = -1;
    std::vector<qreal> widestUpTo_;
    size_t lastLaidOut_ = 0;
};

// A row: fixed children keep their size, at most one flexible child takes the rest.
class RowNode : public ViewNode {
public:
    explicit RowNode(QString kind = QStringLiteral("row")) : ViewNode(std::move(kind)) {}
    // Adds a child with the gap before it; `flex` marks the child that takes the rest
    // (`expand`: its slot is the whole rest, else at most the rest); `top` moves it down
    // (the row grows with it).
    ViewNode* addItem(std::unique_ptr<ViewNode> child, qreal gapBefore = 0, bool flex = false, bool expand = true,
                      qreal top = 0);
    bool fullWidth = false;
    bool centerVertically = false;
    void paint(QPainter& painter) const override { paintChildren(painter); }

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    struct Item {
        qreal gap;
        bool flex;
        bool expand;
        qreal top;
    };
    std::vector<Item> items_;
};

// A list item: its marker ("•", "3.") drawn by the node itself in the marker's style,
// `markerTop` lower than the text's top, and its text `gap` after the marker taking the
// rest of the width. A long list has an item per line: one node with the text as its only
// child costs a fraction of a row holding a text node for the marker, and the marker's
// shaped glyphs are shared by every item that shows the same marker in the same font.
class ListItemNode final : public ViewNode {
public:
    ListItemNode(QString marker, const RichStyle& markerStyle, std::unique_ptr<ViewNode> text,
                 QString kind = QStringLiteral("listItem"));
    const QString& marker() const { return label; }
    ViewNode* text() const { return children_.empty() ? nullptr : children_.front().get(); }
    void paint(QPainter& painter) const override;
    static constexpr qreal markerTop = 2;
    static constexpr qreal gap = 8;

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    QFont font_;
    QColor color_;
    qreal lineHeight_ = 0;
    qreal markerWidth_ = 0;
};

// A horizontal scroll view: the child keeps its own width and is moved sideways.
class HScrollNode final : public ViewNode {
public:
    // `contentWidth` decides the child's layout width from the viewport width.
    explicit HScrollNode(std::function<qreal(qreal viewport)> contentWidth,
                         QString kind = QStringLiteral("hscroll"))
        : ViewNode(std::move(kind)), contentWidth_(std::move(contentWidth)) {}
    qreal offset() const { return offset_; }
    qreal contentWidth() const { return child() ? child()->size().width() : 0; }
    bool canScroll() const { return contentWidth() > size().width() + 0.5; }
    // Scrolls by dx, kept within the content; true when it moved.
    bool scrollBy(qreal dx);
    // Scrolls to an offset, kept within the content; true when it moved.
    bool scrollTo(qreal offset);
    // The scroll bar's thumb as painted; empty when the content fits.
    QRectF thumbRect() const;
    // Where a press takes the thumb: its span across the whole room under the content.
    QRectF thumbHitRect() const;
    // How far the content moves for each pixel the thumb is dragged.
    qreal offsetPerThumbPixel() const;
    ViewNode* child() const { return children_.empty() ? nullptr : children_.front().get(); }
    void paint(QPainter& painter) const override;
    Hit hitTest(QPointF point) override;
    bool wheel(QPointF point, qreal dx) override;
    static constexpr qreal barSpace = 8; // room under the content for the scroll bar

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    std::function<qreal(qreal)> contentWidth_;
    qreal offset_ = 0;
};

// A glyph of the icon font or a standard glyph drawn as a path, in a square.
class IconNode final : public ViewNode {
public:
    IconNode(QString lucideName, qreal size, QColor color);
    static std::unique_ptr<IconNode> standard(int glyph, qreal size, QColor color);
    QColor color() const { return color_; }
    void setIcon(const QString& lucideName, const QColor& color)
    {
        name_ = lucideName;
        label = lucideName;
        color_ = color;
    }
    void paint(QPainter& painter) const override;

protected:
    QSizeF doLayout(qreal) override { return {side_, side_}; }

private:
    IconNode(qreal size, QColor color) : ViewNode(QStringLiteral("icon")), side_(size), color_(color) {}
    QString name_;
    int standardGlyph_ = -1;
    qreal side_;
    QColor color_;
};

// A fully rounded bar filled to a fraction.
class BarNode final : public ViewNode {
public:
    BarNode(double fraction, qreal height, QColor fill, QColor track)
        : ViewNode(QStringLiteral("bar")), fraction_(fraction), height_(height), fill_(fill), track_(track) {}
    double fraction() const { return fraction_; }
    void paint(QPainter& painter) const override;

protected:
    QSizeF doLayout(qreal maxWidth) override { return {maxWidth, height_}; }

private:
    double fraction_;
    qreal height_;
    QColor fill_;
    QColor track_;
};

// A fixed-size empty node, a rule or a space.
class FillNode final : public ViewNode {
public:
    FillNode(std::optional<qreal> width, qreal height, QColor color = {}, QString kind = QStringLiteral("fill"))
        : ViewNode(std::move(kind)), width_(width), height_(height), color_(color) {}
    void paint(QPainter& painter) const override;

protected:
    QSizeF doLayout(qreal maxWidth) override { return {width_.value_or(maxWidth), height_}; }

private:
    std::optional<qreal> width_;
    qreal height_;
    QColor color_;
};

// A circular progress indicator: an open arc turned to `turn` degrees.
class SpinnerNode final : public ViewNode {
public:
    SpinnerNode(qreal side, qreal stroke, QColor color, qreal turn = 0)
        : ViewNode(QStringLiteral("spinner")), side_(side), stroke_(stroke), color_(color), turn_(turn) {}
    void paint(QPainter& painter) const override;

protected:
    QSizeF doLayout(qreal) override { return {side_, side_}; }

private:
    qreal side_, stroke_;
    QColor color_;
    qreal turn_;
};

// A box that reacts to a click: an option card, a details header, a frame card.
class TappableBoxNode : public BoxNode {
public:
    TappableBoxNode(QString kind, HitAction action, bool enabled)
        : BoxNode(std::move(kind)), action_(action), enabled_(enabled) {}
    bool enabled() const { return enabled_; }
    HitAction action() const { return action_; }
    QString href;
    bool pressed = false;
    Hit hitTest(QPointF point) override;
    void paint(QPainter& painter) const override;
    bool showPressed(bool on) override
    {
        pressed = on;
        return true;
    }

private:
    HitAction action_;
    bool enabled_;
};

// One choice of a reply: a full-width card, its key in a badge and its label beside it.
// A reply can offer a choice per line, so a card is one node holding only its label's text:
// it lays out and draws its frame, badge and key itself, as a box holding a row of the badge
// and the label would, and the key's glyphs are shaped once per key and font and shared by
// every card that shows them.
class OptionCardNode final : public ViewNode {
public:
    // How every card of one block looks.
    struct Look {
        QColor background;
        QColor border;
        QColor badge;
        QColor key;
        QFont keyFont;
        qreal keyLineHeight = 0;
    };
    static constexpr qreal radius = 10;
    static constexpr Insets padding = {10, 9, 10, 9};
    static constexpr qreal badgeSide = 26;
    static constexpr qreal badgeRadius = 7;
    static constexpr qreal labelGap = 10;

    OptionCardNode(const ActionOption& option, std::shared_ptr<const Look> look, bool enabled,
                   std::unique_ptr<ViewNode> label);
    const ActionOption& option() const { return option_; }
    bool enabled() const { return enabled_; }
    const Look& look() const { return *look_; }
    bool pressed() const { return pressed_; }
    ViewNode* labelNode() const { return children_.empty() ? nullptr : children_.front().get(); }
    // The badge in the card's coordinates.
    QRectF badgeRect() const { return QRectF(badgeAt_, QSizeF(badgeWidth_, badgeSide)); }
    Hit hitTest(QPointF point) override;
    void paint(QPainter& painter) const override;
    bool showPressed(bool on) override
    {
        pressed_ = on;
        return true;
    }

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    ActionOption option_;
    std::shared_ptr<const Look> look_;
    QPointF badgeAt_;
    qreal badgeWidth_ = badgeSide;
    bool enabled_;
    bool pressed_ = false;
};

// An item of an HTML list: a round badge (`margin` below the item's top) holding its number
// or dash, and the item's view `gap` after it taking the rest of the width. A list can have
// an item per line, so the item is one node that lays out and draws the badge itself, as a
// row of a badge box and the view would; its children are the badge's text and the view.
class HtmlListItemNode final : public ViewNode {
public:
    // How the item's badge looks.
    struct Look {
        qreal side = 22;
        QColor background;
        QColor border;
    };
    static constexpr qreal margin = 1;
    static constexpr qreal gap = 8;
    HtmlListItemNode(std::unique_ptr<ViewNode> badgeText, std::unique_ptr<ViewNode> item, const Look& look);
    const Look& look() const { return look_; }
    ViewNode* badgeText() const { return children_.empty() ? nullptr : children_.front().get(); }
    ViewNode* item() const { return children_.size() < 2 ? nullptr : children_[1].get(); }
    // The badge in the item's coordinates.
    QRectF badgeRect() const { return QRectF(0, margin, badgeWidth_, look_.side); }
    void paint(QPainter& painter) const override;

protected:
    QSizeF doLayout(qreal maxWidth) override;

private:
    Look look_;
    qreal badgeWidth_ = 0;
};

// Lays out a tree and remembers the width, so the same width costs nothing the second time.
class NodeTree {
public:
    NodeTree(std::unique_ptr<RenderEnv> env, std::unique_ptr<ViewNode> root);
    ~NodeTree();
    // Lays the tree out at the width and gives its height.
    qreal heightForWidth(qreal width);
    // The height at a width found by an earlier layout of the same content, if any.
    std::optional<qreal> rememberedHeight(qreal width) const;
    // Remembers the height of a layout that started at `epoch` (nothing when the content
    // changed meanwhile). A few widths are kept: a host often asks for two in turn.
    void rememberHeight(qreal width, qreal height, quint64 epoch);
    void invalidate()
    {
        laidOutWidth_ = -1;
        ++env_->layoutEpoch;
    }
    ViewNode* root() const { return root_.get(); }
    RenderEnv& env() const { return *env_; }
    // How many message trees were laid out for a new width or content in this process
    // (measured for a list or shown).
    static int layoutsEverywhere();
    // Gives every node the environment and its parent.
    static void attach(ViewNode* node, RenderEnv* env, ViewNode* parent);

private:
    std::unique_ptr<RenderEnv> env_;
    std::unique_ptr<ViewNode> root_;
    qreal laidOutWidth_ = -1;
    struct RememberedHeight {
        qreal width;
        qreal height;
        quint64 epoch;
    };
    std::vector<RememberedHeight> heights_;
};

// Paints a rounded rectangle path with per-corner radii.
QPainterPath roundedPath(const QRectF& rect, const Radii& radii);

} // namespace msgview
} // namespace korvel
