#pragma once

// The value types a chat text is parsed into and the views draw from. Every value is
// immutable once built: parse results are cached for the life of the process and drawn by
// several views at once, so no consumer changes one in place. Lists are never absent: a
// field a block or node does not use holds an empty list, strings hold "" and numbers 0.

#include <QColor>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace korvel {

enum class MarkdownBlockType {
    heading,
    paragraph,
    blockquote,
    unorderedList,
    orderedList,
    actionOptions,
    table,
    code,
    horizontalRule,
    htmlDetails,
    htmlBlock,
};

enum class MarkdownTableAlignment { left, center, right };

enum class HtmlNodeKind { element, text };

enum class HtmlListKind { unordered, ordered };

enum class HtmlInlineNodeType {
    text,
    strong,
    emphasis,
    code,
    link,
    lineBreak,
    underline,
    strike,
    mark,
    superscript,
    subscript,
    styled,
    image,
    control,
};

enum class HtmlBlockNodeType {
    paragraph,
    heading,
    blockquote,
    list,
    codeBlock,
    horizontalRule,
    table,
    container,
    image,
    control,
    descriptionList,
};

// One lettered or numbered choice found in a reply.
struct ActionOption {
    QString key;   // "A".."E" or "1".."5"
    QString label; // the text after the marker, trimmed; may be empty

    // A choice whose label holds "自定义" asks the user to write the answer.
    bool isCustom() const;

    bool operator==(const ActionOption&) const = default;
};

// Attribute names of an HTML element (lower case) with their values, in the order in which
// the names first appeared. Setting a name again replaces the value in its first place.
class HtmlAttributeMap {
public:
    using Entry = QPair<QString, QString>;

    // Stores value under name (expected in lower case); a known name keeps its place.
    void insert(const QString& name, const QString& value);
    // A map of entries whose names are already lower case and distinct (no lookups).
    static HtmlAttributeMap fromDistinctEntries(QList<Entry> entries);
    // The value under the lower-cased name, or absent.
    std::optional<QString> value(const QString& name) const;
    bool contains(const QString& name) const;
    bool isEmpty() const { return entries_.isEmpty(); }
    qsizetype size() const { return entries_.size(); }
    const QList<Entry>& entries() const { return entries_; }
    QList<Entry>::const_iterator begin() const { return entries_.cbegin(); }
    QList<Entry>::const_iterator end() const { return entries_.cend(); }

    bool operator==(const HtmlAttributeMap&) const = default;

private:
    QList<Entry> entries_;
};

// Where a node came from in the text the tokenizer read: start and end offsets, and
// whether writing the node back as markup gives exactly that part of the text (a start tag
// as it would be written, its own end tag, nothing dropped or implied in between). Nodes
// built elsewhere have no span.
struct HtmlSourceSpan {
    qsizetype start = -1;
    qsizetype end = -1;
    bool verbatim = false;
};

// HTML tree made by the tokenizer. Nodes are shared and never changed after building.
struct HtmlNode {
    const HtmlNodeKind kind;
    HtmlSourceSpan source;

    virtual ~HtmlNode() = default;

protected:
    explicit HtmlNode(HtmlNodeKind k) : kind(k) {}
};

using HtmlNodePtr = std::shared_ptr<const HtmlNode>;

struct HtmlElementNode final : HtmlNode {
    QString tag;                  // lower case
    HtmlAttributeMap attributes;  // values with their entities decoded
    QList<HtmlNodePtr> children;  // empty for void and self-closing tags

    HtmlElementNode(QString tagName, HtmlAttributeMap attrs, QList<HtmlNodePtr> kids)
        : HtmlNode(HtmlNodeKind::element), tag(std::move(tagName)),
          attributes(std::move(attrs)), children(std::move(kids)) {}

    std::optional<QString> getAttribute(const QString& name) const;
    bool hasAttribute(const QString& name) const;
    // The texts of all text nodes below, in document order, exactly as written.
    QString textContent() const;
};

struct HtmlTextNode final : HtmlNode {
    QString text; // the source run exactly as written, never empty

    explicit HtmlTextNode(QString t) : HtmlNode(HtmlNodeKind::text), text(std::move(t)) {}
};

// The element behind a node, or nullptr for a text node.
inline const HtmlElementNode* asElement(const HtmlNodePtr& node)
{
    return node && node->kind == HtmlNodeKind::element
        ? static_cast<const HtmlElementNode*>(node.get()) : nullptr;
}
inline const HtmlTextNode* asText(const HtmlNodePtr& node)
{
    return node && node->kind == HtmlNodeKind::text
        ? static_cast<const HtmlTextNode*>(node.get()) : nullptr;
}

// Deep comparison of two trees.
bool sameHtmlTree(const HtmlNodePtr& a, const HtmlNodePtr& b);
bool sameHtmlTrees(const QList<HtmlNodePtr>& a, const QList<HtmlNodePtr>& b);

enum class HtmlFontStyle { normal, italic };
enum class HtmlTextDecoration { underline, lineThrough, underlineAndLineThrough };
enum class HtmlTextAlign { left, center, right, justify };

// Top, right, bottom, left in logical pixels.
struct HtmlEdgeInsets {
    double top = 0;
    double right = 0;
    double bottom = 0;
    double left = 0;
    bool operator==(const HtmlEdgeInsets&) const = default;
};

// One circular radius per corner.
struct HtmlCornerRadii {
    double topLeft = 0;
    double topRight = 0;
    double bottomRight = 0;
    double bottomLeft = 0;
    bool operator==(const HtmlCornerRadii&) const = default;
};

// The inline CSS subset of one element; everything absent by default.
struct HtmlStyleData {
    std::optional<QColor> color;
    std::optional<QColor> backgroundColor;
    std::optional<int> fontWeight; // 100..900 in steps of 100
    std::optional<HtmlFontStyle> fontStyle;
    std::optional<HtmlTextDecoration> decoration;
    std::optional<HtmlTextAlign> textAlign;
    std::optional<QColor> borderColor;
    std::optional<double> borderWidth;
    std::optional<HtmlCornerRadii> borderRadius;
    std::optional<HtmlEdgeInsets> padding;
    std::optional<HtmlEdgeInsets> margin;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> maxWidth;
    bool fullWidth = false; // the style's width is exactly "100%"

    bool isDefault() const { return *this == HtmlStyleData{}; }
    bool operator==(const HtmlStyleData&) const = default;
};

// The inline CSS of an inline node, shared by the node's copies. Most inline nodes (text,
// line breaks, plain emphasis) have none and hold a null pointer, not a whole style: a
// reply of many short lines then costs a small node a line. Reads see the style (the
// default one when there is none); a write through -> copies a shared style first.
class HtmlStyleRef {
public:
    HtmlStyleRef() = default;
    HtmlStyleRef(const HtmlStyleData& style) { *this = style; }
    HtmlStyleRef& operator=(const HtmlStyleData& style)
    {
        data_ = style.isDefault() ? nullptr : std::make_shared<HtmlStyleData>(style);
        return *this;
    }

    const HtmlStyleData& get() const { return data_ ? *data_ : defaultStyle(); }
    operator const HtmlStyleData&() const { return get(); }
    const HtmlStyleData* operator->() const { return &get(); }
    HtmlStyleData* operator->()
    {
        if (!data_)
            data_ = std::make_shared<HtmlStyleData>();
        else if (data_.use_count() > 1)
            data_ = std::make_shared<HtmlStyleData>(*data_);
        return data_.get();
    }
    bool isDefault() const { return !data_ || data_->isDefault(); }
    bool operator==(const HtmlStyleRef& other) const { return get() == other.get(); }

private:
    static const HtmlStyleData& defaultStyle();
    std::shared_ptr<HtmlStyleData> data_;
};

// One option of a select.
struct HtmlControlOption {
    QString label;
    QString value;
    bool selected = false;
    bool operator==(const HtmlControlOption&) const = default;
};

// One piece of rich inline content.
struct HtmlInlineNode {
    QString text;
    HtmlInlineNodeType type = HtmlInlineNodeType::text;
    std::optional<QString> href;
    QList<HtmlInlineNode> children;
    HtmlStyleRef style;
    HtmlAttributeMap attributes;
    QString tag;
    QList<HtmlControlOption> options;

    static HtmlInlineNode textNode(const QString& text);

    HtmlInlineNode() = default;
    // Copies are counted (htmlInlineNodesCopied); moves are not.
    HtmlInlineNode(const HtmlInlineNode& other);
    HtmlInlineNode(HtmlInlineNode&&) noexcept = default;
    HtmlInlineNode& operator=(const HtmlInlineNode& other);
    HtmlInlineNode& operator=(HtmlInlineNode&&) noexcept = default;
    ~HtmlInlineNode() = default;

    bool operator==(const HtmlInlineNode&) const; // member-wise, defined out of line
};

using HtmlInlineNodes = QList<HtmlInlineNode>;

// Inline nodes copied on this thread so far (a list shared and then changed copies all
// its nodes): for tests and benchmarks of the work a streaming step costs.
qsizetype htmlInlineNodesCopied();

// The one shared line-break node.
const HtmlInlineNode& htmlLineBreakNode();
// The summary used where a details element has none: one text node "详情".
const HtmlInlineNodes& defaultDetailsSummary();

// A parsed HTML table: the header and the alignments have the column count (>= 1); a body
// row holds at most that many cells, and the cells missing at its end are empty. Rows are
// not padded so that the result stays in proportion to the markup.
struct HtmlTableData {
    QList<HtmlInlineNodes> headers;
    QList<QList<HtmlInlineNodes>> rows;
    QList<MarkdownTableAlignment> alignments;

    qsizetype columnCount() const { return headers.size(); }
    // The cell of a body row, empty beyond the row's end.
    HtmlInlineNodes cell(qsizetype row, qsizetype column) const { return rows.at(row).value(column); }
    bool operator==(const HtmlTableData&) const = default;
};

// One term with its descriptions in a description list.
struct HtmlDescriptionItem {
    HtmlInlineNodes term;
    QList<HtmlInlineNodes> descriptions;
    bool operator==(const HtmlDescriptionItem&) const = default;
};

// One block of HTML content.
struct HtmlBlockNode {
    std::optional<HtmlTableData> table;
    HtmlBlockNodeType type = HtmlBlockNodeType::paragraph;
    HtmlInlineNodes inlineNodes;
    int level = 0;
    QList<HtmlBlockNode> children;
    HtmlListKind listKind = HtmlListKind::unordered;
    QString text;
    QString tag;
    HtmlAttributeMap attributes;
    HtmlStyleData style;
    QList<HtmlControlOption> options;
    QList<HtmlDescriptionItem> descriptionItems;

    bool operator==(const HtmlBlockNode&) const; // member-wise, defined out of line
};

// A field most blocks leave empty (the options of an action list, the cells of a table, the
// HTML of an HTML block), held behind a pointer made only when a value is set: a reply of
// many short paragraphs then pays a pointer per field, not a whole list or table. Reads see
// the empty value when none is set; a copy copies the value (implicitly shared, so cheaply).
template <typename T>
class RareField {
public:
    RareField() = default;
    RareField(const RareField& other) : data_(other.data_ ? std::make_unique<T>(*other.data_) : nullptr) {}
    RareField(RareField&&) noexcept = default;
    explicit RareField(T value) { *this = std::move(value); }
    RareField& operator=(const RareField& other)
    {
        if (this != &other)
            data_ = other.data_ ? std::make_unique<T>(*other.data_) : nullptr;
        return *this;
    }
    RareField& operator=(RareField&&) noexcept = default;
    RareField& operator=(T value)
    {
        if (value.isEmpty())
            data_.reset();
        else
            data_ = std::make_unique<T>(std::move(value));
        return *this;
    }
    ~RareField() = default;

    const T& get() const { return data_ ? *data_ : empty(); }
    operator const T&() const { return get(); }
    // The value to change in place (made empty first when none is set).
    T& edit()
    {
        if (!data_)
            data_ = std::make_unique<T>();
        return *data_;
    }

    bool isEmpty() const { return !data_ || data_->isEmpty(); }
    qsizetype size() const { return data_ ? data_->size() : 0; }
    auto begin() const { return get().begin(); }
    auto end() const { return get().end(); }
    decltype(auto) operator[](qsizetype i) const { return get()[i]; }
    decltype(auto) at(qsizetype i) const { return get().at(i); }
    decltype(auto) constFirst() const { return get().constFirst(); }
    auto value(qsizetype i) const { return get().value(i); }
    template <typename V>
    void append(V&& v)
    {
        edit().append(std::forward<V>(v));
    }
    void resize(qsizetype size)
    {
        if (size != this->size())
            edit().resize(size);
    }
    bool operator==(const RareField& other) const { return get() == other.get(); }
    bool operator==(const T& other) const { return get() == other; }

private:
    static const T& empty()
    {
        static const T none;
        return none;
    }
    std::unique_ptr<T> data_;
};

// An optional value most blocks leave unset, held behind a pointer (see RareField).
template <typename T>
class RareOptional {
public:
    RareOptional() = default;
    RareOptional(const RareOptional& other) : data_(other.data_ ? std::make_unique<T>(*other.data_) : nullptr) {}
    RareOptional(RareOptional&&) noexcept = default;
    RareOptional& operator=(const RareOptional& other)
    {
        if (this != &other)
            data_ = other.data_ ? std::make_unique<T>(*other.data_) : nullptr;
        return *this;
    }
    RareOptional& operator=(RareOptional&&) noexcept = default;
    RareOptional& operator=(T value)
    {
        data_ = std::make_unique<T>(std::move(value));
        return *this;
    }
    RareOptional& operator=(const std::optional<T>& value)
    {
        data_ = value ? std::make_unique<T>(*value) : nullptr;
        return *this;
    }
    RareOptional& operator=(std::optional<T>&& value)
    {
        data_ = value ? std::make_unique<T>(std::move(*value)) : nullptr;
        return *this;
    }
    ~RareOptional() = default;

    bool has_value() const { return bool(data_); }
    explicit operator bool() const { return bool(data_); }
    const T& operator*() const { return *data_; }
    const T* operator->() const { return data_.get(); }
    T* operator->() { return data_.get(); }
    operator std::optional<T>() const { return data_ ? std::optional<T>(*data_) : std::nullopt; }
    bool operator==(const RareOptional& other) const
    {
        return has_value() == other.has_value() && (!data_ || *data_ == *other.data_);
    }

private:
    std::unique_ptr<T> data_;
};

// One block of a parsed chat text. The fields only some kinds of block use are held
// behind pointers (RareField), so the common paragraph stays small.
struct MarkdownBlock {
    RareField<QList<ActionOption>> options;
    MarkdownBlockType type = MarkdownBlockType::paragraph;
    int level = 0;
    QString text;
    QStringList items;
    RareField<QStringList> headers;
    RareField<QList<QStringList>> rows;
    RareField<QList<MarkdownTableAlignment>> alignments;
    QList<MarkdownBlock> children;
    HtmlInlineNodes inlineNodes;
    RareField<QList<HtmlBlockNode>> htmlNodes;
    RareOptional<HtmlTableData> htmlTable;
    bool initiallyExpanded = false;

    // A Markdown table: the header and the alignments have the column count; a body row
    // holds at most that many cells, and the cells missing at its end are empty. Rows are
    // not padded so that the result stays in proportion to the text.
    QString tableCell(qsizetype row, qsizetype column) const { return rows.at(row).value(column); }

    bool operator==(const MarkdownBlock&) const; // member-wise, defined out of line
};

using MarkdownBlocks = QList<MarkdownBlock>;

// The one shared horizontal-rule block.
const MarkdownBlock& horizontalRuleBlock();

// Compact, line-based text forms of parse results, for tests and diagnostics. One line per
// block (nested blocks indented by two blanks); strings quoted with \n, \" and \\ escaped.
QString dumpMarkdownBlocks(const MarkdownBlocks& blocks);
QString dumpHtmlBlockNodes(const QList<HtmlBlockNode>& nodes);
QString dumpHtmlInlineNodes(const HtmlInlineNodes& nodes);
QString dumpHtmlStyle(const HtmlStyleData& style);
QString dumpHtmlTree(const QList<HtmlNodePtr>& nodes);

} // namespace korvel

// Every member is an implicitly shared Qt value, an optional of one or a smart pointer: the
// values can be moved in memory as bytes, which keeps large block lists cheap to grow.
Q_DECLARE_TYPEINFO(korvel::ActionOption, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(korvel::HtmlInlineNode, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(korvel::HtmlBlockNode, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(korvel::MarkdownBlock, Q_RELOCATABLE_TYPE);
