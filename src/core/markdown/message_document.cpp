/*
 * Gives the document types their behaviour: attribute lookup, text gathering, deep comparison,
 * counted copies of inline nodes, shared constant nodes and readable dumps. The equality operators
 * go down through nested children, so comparing two blocks compares all that they hold. Each
 * public dump of nodes or blocks starts at the top level and passes its nodes to helpers that call
 * themselves for nested content. In the block and tree dumps a depth argument sets the
 * indentation, two spaces for each level.
 */
#include "markdown/message_document.h"

namespace korvel {

// Looks for the Chinese word for "custom" anywhere in the label, so a longer label that contains
// it counts too; the key plays no part.
bool ActionOption::isCustom() const
{
    return label.contains(u"自定义");
}

// A name already present keeps its place and takes the new value. Names are compared and stored
// exactly as given, while value() searches in lower case, so a name must arrive in lower case to
// be found again.
void HtmlAttributeMap::insert(const QString& name, const QString& value)
{
    for (Entry& entry : entries_) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    entries_.append({name, value});
}

// Takes the entries over without the search insert() makes for each one. The caller must see to it
// that the names are distinct and in lower case; of two equal names value() would find only the
// first.
HtmlAttributeMap HtmlAttributeMap::fromDistinctEntries(QList<Entry> entries)
{
    HtmlAttributeMap map;
    map.entries_ = std::move(entries);
    return map;
}

// Lowers the asked name and scans the entries in order. A missing attribute gives nullopt, which
// keeps it apart from one that is present with an empty value.
std::optional<QString> HtmlAttributeMap::value(const QString& name) const
{
    const QString key = name.toLower();
    for (const Entry& entry : entries_) {
        if (entry.first == key)
            return entry.second;
    }
    return std::nullopt;
}

bool HtmlAttributeMap::contains(const QString& name) const
{
    return value(name).has_value();
}

std::optional<QString> HtmlElementNode::getAttribute(const QString& name) const
{
    return attributes.value(name);
}

bool HtmlElementNode::hasAttribute(const QString& name) const
{
    return attributes.contains(name);
}

QString HtmlElementNode::textContent() const
{
    // Iterative walk: trees may be deep.
    QString out;
    // Each entry pairs an element with the index of its next child, so the walk resumes a parent
    // where it left off. Children "a", an element holding "b", and "c" give "abc".
    QList<QPair<const HtmlElementNode*, qsizetype>> stack{{this, 0}};
    while (!stack.isEmpty()) {
        auto& [element, index] = stack.last();
        if (index >= element->children.size()) {
            stack.removeLast();
            continue;
        }
        // The index moves on before an inner element is appended, because the append may
        // reallocate the stack and leave the element and index references dangling. The child
        // reference points into the element's own list and is not affected.
        const HtmlNodePtr& child = element->children.at(index++);
        if (const HtmlTextNode* text = asText(child))
            out += text->text;
        else if (const HtmlElementNode* inner = asElement(child))
            stack.append({inner, 0});
    }
    return out;
}

// Two handles to the same node, or two nulls, are equal at once, so shared subtrees are not
// walked. The kinds are matched before the casts, which lets b be read as the same kind as a.
bool sameHtmlTree(const HtmlNodePtr& a, const HtmlNodePtr& b)
{
    if (a == b)
        return true;
    if (!a || !b || a->kind != b->kind)
        return false;
    if (const HtmlTextNode* ta = asText(a))
        return ta->text == asText(b)->text;
    const HtmlElementNode* ea = asElement(a);
    const HtmlElementNode* eb = asElement(b);
    return ea->tag == eb->tag && ea->attributes == eb->attributes
        && sameHtmlTrees(ea->children, eb->children);
}

// Order counts: the lists must have the same length and match pair by pair. This and sameHtmlTree
// call each other down the tree.
bool sameHtmlTrees(const QList<HtmlNodePtr>& a, const QList<HtmlNodePtr>& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!sameHtmlTree(a.at(i), b.at(i)))
            return false;
    }
    return true;
}

// A field added to the node belongs here as well as in the copy constructor and the assignment, or
// nodes that differ only in it would compare equal.
bool HtmlInlineNode::operator==(const HtmlInlineNode& o) const
{
    return text == o.text && type == o.type && href == o.href && children == o.children
        && style == o.style && attributes == o.attributes && tag == o.tag
        && options == o.options;
}

namespace {
// Each thread counts its own copies, so the counter needs no lock and a reading covers only the
// calling thread's work.
thread_local qsizetype inlineNodesCopied = 0;
} // namespace

// Written out by hand so that the copy can be counted. A field left out of the list would silently
// hold its default value in every copy.
HtmlInlineNode::HtmlInlineNode(const HtmlInlineNode& o)
    : text(o.text), type(o.type), href(o.href), children(o.children), style(o.style), attributes(o.attributes),
      tag(o.tag), options(o.options)
{
    ++inlineNodesCopied;
}

// Assigning a node to itself changes nothing and is not counted; any other assignment counts as
// one copy, like the constructor.
HtmlInlineNode& HtmlInlineNode::operator=(const HtmlInlineNode& o)
{
    if (this != &o) {
        text = o.text;
        type = o.type;
        href = o.href;
        children = o.children;
        style = o.style;
        attributes = o.attributes;
        tag = o.tag;
        options = o.options;
        ++inlineNodesCopied;
    }
    return *this;
}

qsizetype htmlInlineNodesCopied()
{
    return inlineNodesCopied;
}

HtmlInlineNode HtmlInlineNode::textNode(const QString& text)
{
    HtmlInlineNode node;
    node.text = text;
    return node;
}

// Built on the first call and kept from then on, so the reference can be held without owning a
// style.
const HtmlStyleData& HtmlStyleRef::defaultStyle()
{
    static const HtmlStyleData style;
    return style;
}

// The lambda sets the type before the node becomes const, so one shared node can be handed out by
// reference.
const HtmlInlineNode& htmlLineBreakNode()
{
    static const HtmlInlineNode node = [] {
        HtmlInlineNode n;
        n.type = HtmlInlineNodeType::lineBreak;
        return n;
    }();
    return node;
}

// A single text node with the Chinese word for "details", made once and shared by reference.
const HtmlInlineNodes& defaultDetailsSummary()
{
    static const HtmlInlineNodes nodes{HtmlInlineNode::textNode(u"详情"_qs)};
    return nodes;
}

// Children compare through this same operator, so a difference at any depth makes the nodes
// unequal.
bool HtmlBlockNode::operator==(const HtmlBlockNode& o) const
{
    return table == o.table && type == o.type && inlineNodes == o.inlineNodes
        && level == o.level && children == o.children && listKind == o.listKind
        && text == o.text && tag == o.tag && attributes == o.attributes && style == o.style
        && options == o.options && descriptionItems == o.descriptionItems;
}

// Covers both kinds of nested content, Markdown children and HTML nodes. A new field must be added
// here, or a change in it alone would go unnoticed by a comparison.
bool MarkdownBlock::operator==(const MarkdownBlock& o) const
{
    return options == o.options && type == o.type && text == o.text && level == o.level
        && items == o.items && headers == o.headers && rows == o.rows
        && alignments == o.alignments && children == o.children
        && initiallyExpanded == o.initiallyExpanded && inlineNodes == o.inlineNodes
        && htmlNodes == o.htmlNodes && htmlTable == o.htmlTable;
}

const MarkdownBlock& horizontalRuleBlock()
{
    static const MarkdownBlock block = [] {
        MarkdownBlock b;
        b.type = MarkdownBlockType::horizontalRule;
        return b;
    }();
    return block;
}

// ---- dumps ----------------------------------------------------------------------------

namespace {

// Escaping line breaks keeps a text on one line of the dump. The backslash is escaped as well, so
// a real line break prints as \n and a typed backslash followed by n prints as \\n, and the two
// stay distinct.
QString quoted(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'\n': out += u"\\n"; break;
        case u'\r': out += u"\\r"; break;
        case u'\t': out += u"\\t"; break;
        case u'"': out += u"\\\""; break;
        case u'\\': out += u"\\\\"; break;
        default: out += c;
        }
    }
    out += u'"';
    return out;
}

QString number(double value)
{
    return QString::number(value, 'g', 10);
}

// With no default label, a compiler that warns about switches can point out an enumerator without
// a name here. A value outside the enum gives an empty string.
QString blockTypeName(MarkdownBlockType type)
{
    switch (type) {
    case MarkdownBlockType::heading: return u"heading"_qs;
    case MarkdownBlockType::paragraph: return u"paragraph"_qs;
    case MarkdownBlockType::blockquote: return u"blockquote"_qs;
    case MarkdownBlockType::unorderedList: return u"unorderedList"_qs;
    case MarkdownBlockType::orderedList: return u"orderedList"_qs;
    case MarkdownBlockType::actionOptions: return u"actionOptions"_qs;
    case MarkdownBlockType::table: return u"table"_qs;
    case MarkdownBlockType::code: return u"code"_qs;
    case MarkdownBlockType::horizontalRule: return u"horizontalRule"_qs;
    case MarkdownBlockType::htmlDetails: return u"htmlDetails"_qs;
    case MarkdownBlockType::htmlBlock: return u"htmlBlock"_qs;
    }
    return {};
}

QString inlineTypeName(HtmlInlineNodeType type)
{
    switch (type) {
    case HtmlInlineNodeType::text: return u"text"_qs;
    case HtmlInlineNodeType::strong: return u"strong"_qs;
    case HtmlInlineNodeType::emphasis: return u"emphasis"_qs;
    case HtmlInlineNodeType::code: return u"code"_qs;
    case HtmlInlineNodeType::link: return u"link"_qs;
    case HtmlInlineNodeType::lineBreak: return u"br"_qs;
    case HtmlInlineNodeType::underline: return u"underline"_qs;
    case HtmlInlineNodeType::strike: return u"strike"_qs;
    case HtmlInlineNodeType::mark: return u"mark"_qs;
    case HtmlInlineNodeType::superscript: return u"superscript"_qs;
    case HtmlInlineNodeType::subscript: return u"subscript"_qs;
    case HtmlInlineNodeType::styled: return u"styled"_qs;
    case HtmlInlineNodeType::image: return u"image"_qs;
    case HtmlInlineNodeType::control: return u"control"_qs;
    }
    return {};
}

QString blockNodeTypeName(HtmlBlockNodeType type)
{
    switch (type) {
    case HtmlBlockNodeType::paragraph: return u"paragraph"_qs;
    case HtmlBlockNodeType::heading: return u"heading"_qs;
    case HtmlBlockNodeType::blockquote: return u"blockquote"_qs;
    case HtmlBlockNodeType::list: return u"list"_qs;
    case HtmlBlockNodeType::codeBlock: return u"codeBlock"_qs;
    case HtmlBlockNodeType::horizontalRule: return u"horizontalRule"_qs;
    case HtmlBlockNodeType::table: return u"table"_qs;
    case HtmlBlockNodeType::container: return u"container"_qs;
    case HtmlBlockNodeType::image: return u"image"_qs;
    case HtmlBlockNodeType::control: return u"control"_qs;
    case HtmlBlockNodeType::descriptionList: return u"descriptionList"_qs;
    }
    return {};
}

QString alignmentName(MarkdownTableAlignment alignment)
{
    switch (alignment) {
    case MarkdownTableAlignment::left: return u"left"_qs;
    case MarkdownTableAlignment::center: return u"center"_qs;
    case MarkdownTableAlignment::right: return u"right"_qs;
    }
    return {};
}

// The alpha comes first and is written even for opaque colors, so opaque red is #ffff0000.
QString colorText(const QColor& color)
{
    return color.name(QColor::HexArgb);
}

QString alignments(const QList<MarkdownTableAlignment>& list)
{
    QStringList names;
    for (MarkdownTableAlignment a : list)
        names << alignmentName(a);
    return u"align["_qs + names.join(u' ') + u']';
}

QString stringList(const QStringList& list)
{
    QStringList parts;
    for (const QString& s : list)
        parts << quoted(s);
    return u'[' + parts.join(u", "_qs) + u']';
}

// Attributes appear in the order the map holds them, with the name bare and the value quoted, as
// in [href="x" id="y"].
QString attributesText(const HtmlAttributeMap& attributes)
{
    QStringList parts;
    for (const auto& [name, value] : attributes)
        parts << name + u'=' + quoted(value);
    return u'[' + parts.join(u' ') + u']';
}

QString optionsText(const QList<HtmlControlOption>& options)
{
    QStringList parts;
    for (const HtmlControlOption& o : options) {
        QString part = quoted(o.label) + u'=' + quoted(o.value);
        if (o.selected)
            part += u" selected"_qs;
        parts << part;
    }
    return u"options["_qs + parts.join(u", "_qs) + u']';
}

// Declared ahead because inlineList and appendInline call each other for nested nodes.
void appendInline(QString& out, const HtmlInlineNode& node);

QString inlineList(const HtmlInlineNodes& nodes)
{
    QString out;
    for (const HtmlInlineNode& node : nodes) {
        if (!out.isEmpty())
            out += u' ';
        appendInline(out, node);
    }
    return out;
}

void appendInline(QString& out, const HtmlInlineNode& node)
{
    // A text node with nothing but text prints as a bare quoted string. Any extra brings the full
    // form: "hi" with a red color becomes text{color:#ffff0000}"hi".
    const bool plainText = node.type == HtmlInlineNodeType::text && node.tag.isEmpty()
        && node.attributes.isEmpty() && node.style.isDefault() && node.children.isEmpty()
        && !node.href && node.options.isEmpty();
    if (plainText) {
        out += quoted(node.text);
        return;
    }
    out += inlineTypeName(node.type);
    if (!node.tag.isEmpty())
        out += u'<' + node.tag + u'>';
    // Tests whether a target is present, not whether it has characters, so an empty one still
    // prints as ->"".
    if (node.href)
        out += u"->"_qs + quoted(*node.href);
    if (!node.attributes.isEmpty())
        out += attributesText(node.attributes);
    if (!node.style.isDefault())
        out += dumpHtmlStyle(node.style);
    // A text node that reaches this point shows its text even when empty, as ""; for other types
    // an empty text is left out.
    if (!node.text.isEmpty() || node.type == HtmlInlineNodeType::text)
        out += quoted(node.text);
    if (!node.options.isEmpty())
        out += optionsText(node.options);
    if (!node.children.isEmpty())
        out += u'(' + inlineList(node.children) + u')';
}

QString cells(const QList<HtmlInlineNodes>& row)
{
    QStringList parts;
    for (const HtmlInlineNodes& cell : row)
        parts << inlineList(cell);
    return u'(' + parts.join(u" | "_qs) + u')';
}

// Writes the whole table on one line, for example headers("a" | "b") align[left right] row("1" |
// "2").
QString tableText(const HtmlTableData& table)
{
    QString out = u"headers"_qs + cells(table.headers) + u' ' + alignments(table.alignments);
    for (const auto& row : table.rows)
        out += u" row"_qs + cells(row);
    return out;
}

void appendBlockNodes(QString& out, const QList<HtmlBlockNode>& nodes, int depth);

// Writes the node's own data on one line, leaving out what is empty and a level of 0. Description
// items follow on their own lines, one step further in, and then the children at that same
// indentation.
void appendBlockNode(QString& out, const HtmlBlockNode& node, int depth)
{
    out += QString(depth * 2, u' ') + u"node "_qs + blockNodeTypeName(node.type);
    if (!node.tag.isEmpty())
        out += u'<' + node.tag + u'>';
    if (node.level != 0)
        out += u" level="_qs + QString::number(node.level);
    if (node.type == HtmlBlockNodeType::list)
        out += node.listKind == HtmlListKind::ordered ? u" ordered"_qs : u" unordered"_qs;
    if (!node.attributes.isEmpty())
        out += u' ' + attributesText(node.attributes);
    if (!node.style.isDefault())
        out += u' ' + dumpHtmlStyle(node.style);
    if (!node.text.isEmpty())
        out += u' ' + quoted(node.text);
    if (!node.options.isEmpty())
        out += u' ' + optionsText(node.options);
    if (node.table)
        out += u' ' + tableText(*node.table);
    if (!node.inlineNodes.isEmpty())
        out += u": "_qs + inlineList(node.inlineNodes);
    out += u'\n';
    for (const HtmlDescriptionItem& item : node.descriptionItems) {
        out += QString(depth * 2 + 2, u' ') + u"term("_qs + inlineList(item.term) + u')';
        for (const HtmlInlineNodes& d : item.descriptions)
            out += u" desc("_qs + inlineList(d) + u')';
        out += u'\n';
    }
    appendBlockNodes(out, node.children, depth + 1);
}

void appendBlockNodes(QString& out, const QList<HtmlBlockNode>& nodes, int depth)
{
    for (const HtmlBlockNode& node : nodes)
        appendBlockNode(out, node, depth);
}

void appendBlocks(QString& out, const MarkdownBlocks& blocks, int depth)
{
    for (const MarkdownBlock& block : blocks) {
        out += QString(depth * 2, u' ') + blockTypeName(block.type);
        if (block.level != 0)
            out += u' ' + QString::number(block.level);
        if (block.initiallyExpanded)
            out += u" open"_qs;
        // Code and paragraphs without inline nodes carry their content in the text, so it is
        // printed even when empty: an empty code block reads code "". Other blocks show a text
        // only when they have one.
        const bool textBlock = block.type == MarkdownBlockType::code
            || (block.type == MarkdownBlockType::paragraph && block.inlineNodes.isEmpty());
        if (!block.text.isEmpty() || textBlock)
            out += u' ' + quoted(block.text);
        if (!block.items.isEmpty())
            out += u' ' + stringList(block.items);
        if (!block.options.isEmpty()) {
            QStringList parts;
            for (const ActionOption& o : block.options)
                parts << o.key + u' ' + quoted(o.label);
            out += u" ["_qs + parts.join(u", "_qs) + u']';
        }
        if (!block.headers.isEmpty())
            out += u" headers"_qs + stringList(block.headers);
        if (!block.alignments.isEmpty())
            out += u' ' + alignments(block.alignments);
        for (const QStringList& row : block.rows)
            out += u" row"_qs + stringList(row);
        if (block.htmlTable)
            out += u" html "_qs + tableText(*block.htmlTable);
        if (!block.inlineNodes.isEmpty())
            out += u": "_qs + inlineList(block.inlineNodes);
        out += u'\n';
        // Nested Markdown blocks come before the HTML nodes, both one level deeper; the word
        // "node" at the start of an HTML line tells the two apart.
        appendBlocks(out, block.children, depth + 1);
        appendBlockNodes(out, block.htmlNodes, depth + 1);
    }
}

// A text node takes one quoted line. An element takes a line with its tag and attributes, and its
// children follow one level deeper with no closing line.
void appendTree(QString& out, const QList<HtmlNodePtr>& nodes, int depth)
{
    for (const HtmlNodePtr& node : nodes) {
        out += QString(depth * 2, u' ');
        if (const HtmlTextNode* text = asText(node)) {
            out += quoted(text->text) + u'\n';
        } else if (const HtmlElementNode* element = asElement(node)) {
            out += u'<' + element->tag + u'>';
            if (!element->attributes.isEmpty())
                out += u' ' + attributesText(element->attributes);
            out += u'\n';
            appendTree(out, element->children, depth + 1);
        }
    }
}

} // namespace

// Only fields that are set are written, in a fixed order, so equal styles give equal text and a
// style with nothing set gives {}.
QString dumpHtmlStyle(const HtmlStyleData& s)
{
    QStringList parts;
    // The sides go clockwise from the top, as in CSS: top, right, bottom, left.
    auto insets = [](const HtmlEdgeInsets& e) {
        return number(e.top) + u',' + number(e.right) + u',' + number(e.bottom) + u','
            + number(e.left);
    };
    if (s.color) parts << u"color:"_qs + colorText(*s.color);
    if (s.backgroundColor) parts << u"background:"_qs + colorText(*s.backgroundColor);
    if (s.fontWeight) parts << u"weight:"_qs + QString::number(*s.fontWeight);
    // A style explicitly set to normal is printed, which keeps it apart from one that was left
    // unset.
    if (s.fontStyle)
        parts << (*s.fontStyle == HtmlFontStyle::italic ? u"italic"_qs : u"normal"_qs);
    if (s.decoration) {
        switch (*s.decoration) {
        case HtmlTextDecoration::underline: parts << u"underline"_qs; break;
        case HtmlTextDecoration::lineThrough: parts << u"line-through"_qs; break;
        case HtmlTextDecoration::underlineAndLineThrough:
            parts << u"underline+line-through"_qs;
            break;
        }
    }
    if (s.textAlign) {
        // The enum value is used as the index, so the names must stay in the order of the
        // enumerators, and a new alignment needs its name added here.
        static const char* const names[] = {"left", "center", "right", "justify"};
        parts << u"align:"_qs + QString::fromLatin1(names[int(*s.textAlign)]);
    }
    if (s.borderColor) parts << u"borderColor:"_qs + colorText(*s.borderColor);
    if (s.borderWidth) parts << u"borderWidth:"_qs + number(*s.borderWidth);
    if (s.borderRadius) {
        // The corners go clockwise from the top left, the order of the CSS shorthand.
        const HtmlCornerRadii& r = *s.borderRadius;
        parts << u"radius:"_qs + number(r.topLeft) + u',' + number(r.topRight) + u','
                + number(r.bottomRight) + u',' + number(r.bottomLeft);
    }
    if (s.padding) parts << u"padding:"_qs + insets(*s.padding);
    if (s.margin) parts << u"margin:"_qs + insets(*s.margin);
    if (s.width) parts << u"width:"_qs + number(*s.width);
    if (s.height) parts << u"height:"_qs + number(*s.height);
    if (s.maxWidth) parts << u"maxWidth:"_qs + number(*s.maxWidth);
    if (s.fullWidth) parts << u"fullWidth"_qs;
    return u'{' + parts.join(u"; "_qs) + u'}';
}

// Gives the nodes on one line, separated by spaces and without a final line break, unlike the
// block and tree dumps, which end each entry with one.
QString dumpHtmlInlineNodes(const HtmlInlineNodes& nodes)
{
    return inlineList(nodes);
}

QString dumpHtmlBlockNodes(const QList<HtmlBlockNode>& nodes)
{
    QString out;
    appendBlockNodes(out, nodes, 0);
    return out;
}

// A level 2 heading with the text Title gives the line heading 2 "Title", and nested blocks follow
// their parent with two more spaces of indentation. No blocks give an empty string.
QString dumpMarkdownBlocks(const MarkdownBlocks& blocks)
{
    QString out;
    appendBlocks(out, blocks, 0);
    return out;
}

QString dumpHtmlTree(const QList<HtmlNodePtr>& nodes)
{
    QString out;
    appendTree(out, nodes, 0);
    return out;
}

} // namespace korvel
