#include "markdown/html_blocks.h"

#include "markdown/inline_css.h"
#include "markdown/markdown_block_parser.h"
#include "utils/text_utils.h"

#include <QSet>
#include <QVarLengthArray>

// Documents come from the tokenizer, whose nesting is capped, so the walks below may
// recurse. An element is named by its index in its document.

namespace korvel {

using namespace Qt::StringLiterals;

namespace {

using Node = HtmlDocument::Node;

const QString detailsFallbackText = u"详情"_qs;

bool isControlTag(const QString& tag)
{
    return tag == "button"_L1 || tag == "input"_L1 || tag == "textarea"_L1 || tag == "select"_L1
        || tag == "progress"_L1 || tag == "meter"_L1 || tag == "iframe"_L1;
}

bool isContainerTag(const QString& tag)
{
    static const QSet<QString> tags{u"div"_qs,    u"section"_qs, u"article"_qs, u"header"_qs,
                                    u"footer"_qs, u"main"_qs,    u"aside"_qs,   u"nav"_qs,
                                    u"form"_qs,   u"fieldset"_qs};
    return tags.contains(tag);
}

// "h" followed by exactly one decimal digit; the digit, or -1.
int headingLevel(const QString& tag)
{
    if (tag.size() == 2 && tag.at(0) == u'h' && tag.at(1) >= u'0' && tag.at(1) <= u'9')
        return tag.at(1).unicode() - u'0';
    return -1;
}

// Calls f with each child element of an element whose tag is the given one.
template <typename F>
void forEachChildElement(const HtmlDocument& d, qint32 element, QStringView tag, F&& f)
{
    for (qint32 c = d[element].firstChild; c >= 0; c = d[c].next) {
        if (d[c].element && d[c].tag == tag)
            f(c);
    }
}

qint32 firstChildElement(const HtmlDocument& d, qint32 element, QStringView tag)
{
    for (qint32 c = d[element].firstChild; c >= 0; c = d[c].next) {
        if (d[c].element && d[c].tag == tag)
            return c;
    }
    return -1;
}

// The text of the text nodes below an element with its character references decoded.
QString decodedTextContent(const HtmlDocument& d, qint32 element)
{
    QString text = d.textContent(element);
    countHtmlTextUnitsCopied(text.size());
    return decodeHtmlEntities(text);
}

// The attributes of a control, with a textarea's text as its value unless it has one.
HtmlAttributeMap controlAttributes(const HtmlDocument& d, qint32 element)
{
    HtmlAttributeMap attributes = d[element].attributes;
    if (d[element].tag == "textarea"_L1 && !attributes.contains(u"value"_qs))
        attributes.insert(u"value"_qs, decodedTextContent(d, element));
    return attributes;
}

bool anyRenderableNode(const HtmlInlineNodes& nodes)
{
    for (const HtmlInlineNode& node : nodes) {
        if (node.type == HtmlInlineNodeType::image || node.type == HtmlInlineNodeType::control)
            return true;
        if (node.type == HtmlInlineNodeType::text && !isBlank(node.text))
            return true;
        if (anyRenderableNode(node.children))
            return true;
    }
    return false;
}

QString rawPlainText(const HtmlInlineNodes& nodes)
{
    QString out;
    for (const HtmlInlineNode& node : nodes) {
        switch (node.type) {
        case HtmlInlineNodeType::text:
        case HtmlInlineNodeType::code:
            out += node.text;
            break;
        case HtmlInlineNodeType::lineBreak:
            out += u'\n';
            break;
        case HtmlInlineNodeType::image:
            out += trimText(node.attributes.value(u"alt"_qs).value_or(QString()));
            break;
        case HtmlInlineNodeType::control: {
            QString value = trimText(node.attributes.value(u"value"_qs).value_or(QString()));
            if (value.isEmpty())
                value = trimText(node.attributes.value(u"placeholder"_qs).value_or(QString()));
            out += value;
            break;
        }
        default:
            out += inlineNodesToPlainText(node.children);
        }
    }
    return out;
}

HtmlInlineNode elementNode(HtmlInlineNodeType type, const Node& element, HtmlStyleData style,
                           HtmlInlineNodes children = {})
{
    HtmlInlineNode node;
    node.type = type;
    node.children = std::move(children);
    node.style = std::move(style);
    node.attributes = element.attributes;
    node.tag = element.tag;
    return node;
}

void appendInlineNode(HtmlInlineNodes& out, const HtmlDocument& d, qint32 index);
void mergeTextRuns(HtmlInlineNodes& nodes);

// The inline content of a chain of siblings; runs of text nodes come out joined.
HtmlInlineNodes inlineChain(const HtmlDocument& d, qint32 first)
{
    // Nearly every node gives one inline node: one allocation for the list, not one per
    // doubling (the nodes are large).
    qsizetype count = 0;
    for (qint32 i = first; i >= 0; i = d[i].next)
        ++count;
    HtmlInlineNodes out;
    out.reserve(count);
    for (qint32 i = first; i >= 0; i = d[i].next)
        appendInlineNode(out, d, i);
    mergeTextRuns(out);
    return out;
}

QList<HtmlBlockNode> blockChain(const HtmlDocument& d, qint32 first, qint32 stop = -1);

void appendInlineElement(HtmlInlineNodes& out, const HtmlDocument& d, qint32 index)
{
    const Node& element = d[index];
    const QString& tag = element.tag;
    if (tag == "br"_L1) {
        out.append(htmlLineBreakNode());
        return;
    }
    if (tag == "style"_L1 || tag == "script"_L1)
        return;
    const HtmlStyleData style = parseHtmlStyle(element.attributes);
    if (tag == "code"_L1 || tag == "kbd"_L1 || tag == "samp"_L1 || tag == "tt"_L1) {
        const QString text = decodedTextContent(d, index);
        if (!text.isEmpty()) {
            HtmlInlineNode node = elementNode(HtmlInlineNodeType::code, element, style);
            node.text = text;
            out.append(std::move(node));
        }
        return;
    }
    HtmlInlineNodes content = inlineChain(d, element.firstChild);
    auto wrap = [&](HtmlInlineNodeType type) {
        if (!content.isEmpty())
            out.append(elementNode(type, element, style, std::move(content)));
    };
    if (tag == "strong"_L1 || tag == "b"_L1)
        return wrap(HtmlInlineNodeType::strong);
    if (tag == "em"_L1 || tag == "i"_L1)
        return wrap(HtmlInlineNodeType::emphasis);
    if (tag == "a"_L1) {
        const QString href = trimText(element.attributes.value(u"href"_qs).value_or(QString()));
        if (href.isEmpty()) {
            out.append(content);
        } else {
            HtmlInlineNode node =
                elementNode(HtmlInlineNodeType::link, element, style, std::move(content));
            node.href = href;
            out.append(std::move(node));
        }
        return;
    }
    if (tag == "u"_L1 || tag == "ins"_L1)
        return wrap(HtmlInlineNodeType::underline);
    if (tag == "s"_L1 || tag == "del"_L1 || tag == "strike"_L1)
        return wrap(HtmlInlineNodeType::strike);
    if (tag == "mark"_L1)
        return wrap(HtmlInlineNodeType::mark);
    if (tag == "sup"_L1)
        return wrap(HtmlInlineNodeType::superscript);
    if (tag == "sub"_L1)
        return wrap(HtmlInlineNodeType::subscript);
    if (tag == "img"_L1) {
        out.append(elementNode(HtmlInlineNodeType::image, element, style));
        return;
    }
    if (isControlTag(tag)) {
        HtmlInlineNode node =
            elementNode(HtmlInlineNodeType::control, element, style, std::move(content));
        node.attributes = controlAttributes(d, index);
        if (tag == "select"_L1)
            node.options = parseSelectOptions(d, index);
        out.append(std::move(node));
        return;
    }
    if (tag == "span"_L1 || tag == "small"_L1 || tag == "label"_L1 || tag == "abbr"_L1
        || tag == "cite"_L1 || tag == "q"_L1)
        return wrap(HtmlInlineNodeType::styled);
    if (isBlockHtmlTag(tag)) {
        const QString text = inlineNodesToPlainText(content);
        if (!text.isEmpty())
            out.append(HtmlInlineNode::textNode(text));
        return;
    }
    out.append(content);
}

void appendInlineNode(HtmlInlineNodes& out, const HtmlDocument& d, qint32 index)
{
    const Node& node = d[index];
    if (node.element) {
        appendInlineElement(out, d, index);
        return;
    }
    if (node.text.isEmpty())
        return;
    countHtmlTextUnitsCopied(node.text.size());
    out.emplaceBack().text = decodeHtmlEntities(node.text);
}

HtmlBlockNode blockNode(HtmlBlockNodeType type, const Node& element, const HtmlStyleData& style)
{
    HtmlBlockNode node;
    node.type = type;
    node.tag = element.tag;
    node.attributes = element.attributes;
    node.style = style;
    return node;
}

HtmlBlockNode paragraphNode(HtmlInlineNodes inlineNodes, const QString& tag,
                            const HtmlAttributeMap& attributes, const HtmlStyleData& style)
{
    HtmlBlockNode node;
    node.type = HtmlBlockNodeType::paragraph;
    node.inlineNodes = std::move(inlineNodes);
    node.tag = tag;
    node.attributes = attributes;
    node.style = style;
    return node;
}

// The item of a list element's li child, appended to items when it draws anything.
void appendListItem(QList<HtmlBlockNode>& items, const HtmlDocument& d, qint32 index)
{
    const Node& li = d[index];
    QList<HtmlBlockNode> blocks = blockChain(d, li.firstChild);
    const HtmlStyleData liStyle = parseHtmlStyle(li.attributes);
    if (blocks.size() == 1) {
        items.append(std::move(blocks.first()));
    } else if (blocks.size() > 1) {
        HtmlBlockNode container = blockNode(HtmlBlockNodeType::container, li, liStyle);
        container.children = std::move(blocks);
        items.append(std::move(container));
    } else {
        HtmlInlineNodes content = inlineChain(d, li.firstChild);
        if (hasRenderableInlineNodes(content))
            items.append(paragraphNode(std::move(content), li.tag, li.attributes, liStyle));
    }
}

std::optional<HtmlBlockNode> listNode(const HtmlDocument& d, qint32 list, const HtmlStyleData& style)
{
    QList<HtmlBlockNode> items;
    forEachChildElement(d, list, u"li", [&](qint32 index) { appendListItem(items, d, index); });
    if (items.isEmpty())
        return std::nullopt;
    HtmlBlockNode node = blockNode(HtmlBlockNodeType::list, d[list], style);
    node.children = std::move(items);
    node.listKind = d[list].tag == "ol"_L1 ? HtmlListKind::ordered : HtmlListKind::unordered;
    return node;
}

std::optional<HtmlBlockNode> codeBlockNode(const HtmlDocument& d, qint32 pre,
                                           const HtmlStyleData& style)
{
    const qint32 code = firstChildElement(d, pre, u"code");
    QString text = decodedTextContent(d, code >= 0 ? code : pre);
    text.replace(u"\r\n"_qs, u"\n"_qs);
    if (isBlank(text))
        return std::nullopt;
    HtmlBlockNode node = blockNode(HtmlBlockNodeType::codeBlock, d[pre], style);
    node.text = trimTextRight(text);
    return node;
}

// The first root element "details" of a document, or -1.
qint32 firstDetailsRoot(const HtmlDocument& d)
{
    for (qint32 i = d.firstRoot(); i >= 0; i = d[i].next) {
        if (d[i].element && d[i].tag == "details"_L1)
            return i;
    }
    return -1;
}

// The summary nodes of a details element: its first summary's inline content, or the
// default summary when it has no summary element.
HtmlInlineNodes summaryNodes(const HtmlDocument& d, qint32 details, qint32* summary)
{
    *summary = firstChildElement(d, details, u"summary");
    return *summary >= 0 ? inlineChain(d, d[*summary].firstChild) : defaultDetailsSummary();
}

// The summary a details element met inside HTML content shows: the same reading as a
// details run, without parsing the body that is not shown.
HtmlInlineNodes nestedDetailsSummary(const HtmlDocument& d, qint32 details)
{
    const QString markup = d.markup(details);
    const HtmlDocument again(markup);
    HtmlInlineNodes nodes;
    if (const qint32 element = firstDetailsRoot(again); element >= 0) {
        qint32 summary = -1;
        nodes = summaryNodes(again, element, &summary);
    } else {
        nodes = inlineChain(again, again.firstRoot());
    }
    return nodes.isEmpty() ? defaultDetailsSummary() : nodes;
}

void appendBlockElement(QList<HtmlBlockNode>& out, const HtmlDocument& d, qint32 index)
{
    const Node& element = d[index];
    const QString& tag = element.tag;
    if (tag == "style"_L1 || tag == "script"_L1)
        return;
    const HtmlStyleData style = parseHtmlStyle(element.attributes);
    auto inlineContent = [&] { return inlineChain(d, element.firstChild); };
    auto blocks = [&] { return blockChain(d, element.firstChild); };
    // A paragraph of the inline content, when that would draw anything.
    auto paragraph = [&] {
        HtmlInlineNodes content = inlineContent();
        if (hasRenderableInlineNodes(content))
            out.append(paragraphNode(std::move(content), tag, element.attributes, style));
    };

    if (tag == "p"_L1 || tag == "figcaption"_L1 || tag == "legend"_L1 || tag == "address"_L1)
        return paragraph();
    if (isContainerTag(tag)) {
        HtmlBlockNode node = blockNode(HtmlBlockNodeType::container, element, style);
        node.children = blocks();
        if (node.children.isEmpty()) {
            node.inlineNodes = inlineContent();
            if (!hasRenderableInlineNodes(node.inlineNodes))
                return;
        }
        out.append(std::move(node));
        return;
    }
    if (tag == "figure"_L1) {
        HtmlBlockNode node = blockNode(HtmlBlockNodeType::container, element, style);
        node.children = blocks();
        node.inlineNodes = inlineContent();
        if (node.children.isEmpty() && !hasRenderableInlineNodes(node.inlineNodes))
            return;
        out.append(std::move(node));
        return;
    }
    if (const int level = headingLevel(tag); level >= 0) {
        HtmlBlockNode node = blockNode(HtmlBlockNodeType::heading, element, style);
        node.inlineNodes = inlineContent();
        node.level = level;
        if (hasRenderableInlineNodes(node.inlineNodes))
            out.append(std::move(node));
        return;
    }
    if (tag == "blockquote"_L1) {
        HtmlBlockNode node = blockNode(HtmlBlockNodeType::blockquote, element, style);
        node.children = blocks();
        if (node.children.isEmpty()) {
            HtmlInlineNodes content = inlineContent();
            if (!hasRenderableInlineNodes(content))
                return;
            node.children.append(
                paragraphNode(std::move(content), u"p"_qs, element.attributes, style));
        }
        out.append(std::move(node));
        return;
    }
    if (tag == "ul"_L1 || tag == "ol"_L1) {
        if (std::optional<HtmlBlockNode> node = listNode(d, index, style))
            out.append(std::move(*node));
        return;
    }
    if (tag == "pre"_L1) {
        if (std::optional<HtmlBlockNode> node = codeBlockNode(d, index, style))
            out.append(std::move(*node));
        return;
    }
    if (tag == "hr"_L1) {
        out.append(blockNode(HtmlBlockNodeType::horizontalRule, element, style));
        return;
    }
    if (tag == "table"_L1) {
        if (std::optional<HtmlTableData> table = parseHtmlTable(d, index)) {
            HtmlBlockNode node = blockNode(HtmlBlockNodeType::table, element, style);
            node.table = std::move(table);
            out.append(std::move(node));
        }
        return;
    }
    if (tag == "img"_L1) {
        out.append(blockNode(HtmlBlockNodeType::image, element, style));
        return;
    }
    if (isControlTag(tag)) {
        HtmlBlockNode node = blockNode(HtmlBlockNodeType::control, element, style);
        node.inlineNodes = inlineContent();
        node.attributes = controlAttributes(d, index);
        if (tag == "select"_L1)
            node.options = parseSelectOptions(d, index);
        out.append(std::move(node));
        return;
    }
    if (tag == "dl"_L1) {
        QList<HtmlDescriptionItem> items = parseDescriptionList(d, index);
        if (!items.isEmpty()) {
            HtmlBlockNode node = blockNode(HtmlBlockNodeType::descriptionList, element, style);
            node.descriptionItems = std::move(items);
            out.append(std::move(node));
        }
        return;
    }
    if (tag == "details"_L1) {
        HtmlBlockNode node = blockNode(HtmlBlockNodeType::container, element, style);
        node.inlineNodes = nestedDetailsSummary(d, index);
        out.append(std::move(node));
        return;
    }
    HtmlBlockNode node = blockNode(HtmlBlockNodeType::container, element, style);
    node.children = blocks();
    if (node.children.isEmpty())
        return paragraph();
    out.append(std::move(node));
}

// The block content of a chain of siblings (up to `stop`, or all): block elements make
// their blocks, and runs of text and inline elements between them make paragraphs (blank
// text does not end a run).
QList<HtmlBlockNode> blockChain(const HtmlDocument& d, qint32 first, qint32 stop)
{
    QList<HtmlBlockNode> out;
    HtmlInlineNodes run;
    auto flush = [&] {
        if (run.isEmpty())
            return;
        mergeTextRuns(run);
        if (hasRenderableInlineNodes(run))
            out.append(paragraphNode(std::move(run), u"p"_qs, {}, {}));
        run = HtmlInlineNodes();
    };
    for (qint32 i = first; i >= 0 && i != stop; i = d[i].next) {
        const Node& node = d[i];
        if (!node.element) {
            if (!isBlank(node.text))
                appendInlineNode(run, d, i);
            continue;
        }
        if (isInlineHtmlTag(node.tag)) {
            appendInlineNode(run, d, i);
            continue;
        }
        flush();
        appendBlockElement(out, d, i);
    }
    flush();
    return out;
}

QList<HtmlInlineNodes> rowCells(const HtmlDocument& d, qint32 row)
{
    QList<HtmlInlineNodes> cells;
    for (qint32 c = d[row].firstChild; c >= 0; c = d[c].next) {
        if (d[c].element && (d[c].tag == "th"_L1 || d[c].tag == "td"_L1))
            cells.append(inlineChain(d, d[c].firstChild));
    }
    return cells;
}

} // namespace

// ---- tag sets -------------------------------------------------------------------------

bool isBlockHtmlTag(const QString& tag)
{
    static const QSet<QString> tags{
        u"p"_qs,       u"div"_qs,     u"section"_qs,    u"article"_qs,  u"header"_qs,
        u"footer"_qs,  u"main"_qs,    u"aside"_qs,      u"blockquote"_qs, u"ul"_qs,
        u"ol"_qs,      u"li"_qs,      u"pre"_qs,        u"table"_qs,    u"thead"_qs,
        u"tbody"_qs,   u"tfoot"_qs,   u"tr"_qs,         u"th"_qs,       u"td"_qs,
        u"figure"_qs,  u"figcaption"_qs, u"nav"_qs,     u"form"_qs,     u"fieldset"_qs,
        u"legend"_qs,  u"dl"_qs,      u"dt"_qs,         u"dd"_qs,       u"address"_qs,
        u"h1"_qs,      u"h2"_qs,      u"h3"_qs,         u"h4"_qs,       u"h5"_qs,
        u"h6"_qs,      u"hr"_qs,      u"details"_qs};
    return tags.contains(tag);
}

bool isInlineHtmlTag(const QString& tag)
{
    static const QSet<QString> tags{
        u"a"_qs,    u"strong"_qs, u"b"_qs,   u"em"_qs,   u"i"_qs,    u"code"_qs,
        u"kbd"_qs,  u"samp"_qs,   u"tt"_qs,  u"br"_qs,   u"span"_qs, u"small"_qs,
        u"mark"_qs, u"u"_qs,      u"s"_qs,   u"del"_qs,  u"ins"_qs,  u"sup"_qs,
        u"sub"_qs,  u"abbr"_qs,   u"cite"_qs, u"q"_qs,   u"label"_qs};
    return tags.contains(tag);
}

// ---- inline content -------------------------------------------------------------------

HtmlInlineNodes parseInlineNodes(QStringView text)
{
    const HtmlDocument document(text);
    return parseInlineNodes(document);
}

HtmlInlineNodes parseInlineNodes(const HtmlDocument& document)
{
    return inlineChain(document, document.firstRoot());
}

namespace {

// Joins runs of adjacent text nodes into one node each and drops empty runs, in place. A
// text node on its own keeps its string: only runs of two or more are concatenated.
void mergeTextRuns(HtmlInlineNodes& nodes)
{
    const qsizetype n = nodes.size();
    bool plain = true; // no empty text node and no two text nodes in a row
    for (qsizetype i = 0; i < n && plain; ++i) {
        if (nodes.at(i).type != HtmlInlineNodeType::text)
            continue;
        plain = !nodes.at(i).text.isEmpty()
            && (i + 1 >= n || nodes.at(i + 1).type != HtmlInlineNodeType::text);
    }
    if (plain) {
        // Each text node becomes a bare text node of its text, as a merge would make it.
        for (qsizetype i = 0; i < n; ++i) {
            const HtmlInlineNode& node = nodes.at(i);
            const bool bare = node.tag.isEmpty() && node.attributes.isEmpty() && !node.href
                && node.children.isEmpty() && node.options.isEmpty() && node.style.isDefault();
            if (node.type == HtmlInlineNodeType::text && !bare)
                nodes[i] = HtmlInlineNode::textNode(node.text);
        }
        return;
    }
    HtmlInlineNodes out;
    out.reserve(n);
    QString run;
    for (qsizetype i = 0; i < n; ++i) {
        const HtmlInlineNode& node = nodes.at(i);
        if (node.type != HtmlInlineNodeType::text) {
            out.append(std::move(nodes[i]));
            continue;
        }
        run = node.text;
        while (i + 1 < n && nodes.at(i + 1).type == HtmlInlineNodeType::text)
            run += nodes.at(++i).text;
        if (!run.isEmpty())
            out.append(HtmlInlineNode::textNode(run));
    }
    nodes = std::move(out);
}

} // namespace

HtmlInlineNodes parseInlineNodesFromNodeList(const QList<HtmlNodePtr>& nodes)
{
    const HtmlDocument document(nodes);
    return parseInlineNodes(document);
}

HtmlInlineNodes mergeAdjacentInlineTextNodes(const HtmlInlineNodes& nodes)
{
    HtmlInlineNodes out = nodes;
    mergeTextRuns(out);
    return out;
}

QString compactHtmlWhitespace(const QString& text)
{
    // One pass doing what three replacements would: blanks and tabs before a newline go,
    // then those after a newline, then three or more newlines in a row become two.
    if (!text.contains(u'\n'))
        return trimText(text);
    const qsizetype n = text.size();
    const char16_t* s = reinterpret_cast<const char16_t*>(text.constData());
    QString out(n, Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    qsizetype length = 0;
    qsizetype pendingFrom = -1; // start of blanks not yet written
    qsizetype newlines = 0;     // newlines since the last other character
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c == u'\n') {
            pendingFrom = -1;
            if (newlines++ < 2)
                o[length++] = c;
        } else if (c == u' ' || c == u'\t') {
            if (newlines == 0 && pendingFrom < 0)
                pendingFrom = i;
        } else {
            if (pendingFrom >= 0) {
                for (qsizetype k = pendingFrom; k < i; ++k)
                    o[length++] = s[k];
                pendingFrom = -1;
            }
            newlines = 0;
            o[length++] = c;
        }
    }
    // Trimmed in place: the text may be long, and nested elements compact it again.
    qsizetype begin = 0;
    while (begin < length && isTrimSpace(o[begin]))
        ++begin;
    while (length > begin && isTrimSpace(o[length - 1]))
        --length;
    out.truncate(length);
    if (begin > 0)
        out.remove(0, begin);
    return out;
}

QString inlineNodesToPlainText(const HtmlInlineNodes& nodes)
{
    return compactHtmlWhitespace(rawPlainText(nodes));
}

bool hasRenderableInlineNodes(const HtmlInlineNodes& nodes)
{
    // A child list with any plain text makes its parent's plain text non-empty as well, so
    // the plain-text test is needed once, for the whole list.
    return anyRenderableNode(nodes) || !inlineNodesToPlainText(nodes).isEmpty();
}

// ---- blocks ---------------------------------------------------------------------------

QList<HtmlBlockNode> parseHtmlFragmentToBlocks(const QString& text)
{
    const HtmlDocument document(text);
    return parseBlockNodes(document);
}

QList<HtmlBlockNode> parseBlockNodes(const HtmlDocument& document)
{
    return blockChain(document, document.firstRoot());
}

namespace {

// The block for a node, taking the node's parts from it when it is given as a temporary.
template <typename Node>
MarkdownBlock blockFromHtmlBlock(Node&& node)
{
    MarkdownBlock block;
    switch (node.type) {
    case HtmlBlockNodeType::paragraph:
        block.type = MarkdownBlockType::paragraph;
        block.inlineNodes = std::forward<Node>(node).inlineNodes;
        break;
    case HtmlBlockNodeType::heading:
        block.type = MarkdownBlockType::heading;
        block.level = node.level;
        block.inlineNodes = std::forward<Node>(node).inlineNodes;
        break;
    case HtmlBlockNodeType::blockquote:
        block.type = MarkdownBlockType::blockquote;
        block.htmlNodes = std::forward<Node>(node).children;
        break;
    case HtmlBlockNodeType::codeBlock:
        block.type = MarkdownBlockType::code;
        block.text = std::forward<Node>(node).text;
        break;
    case HtmlBlockNodeType::horizontalRule:
        return horizontalRuleBlock();
    case HtmlBlockNodeType::table:
        block.type = MarkdownBlockType::table;
        block.htmlTable = std::forward<Node>(node).table;
        break;
    case HtmlBlockNodeType::list:
    case HtmlBlockNodeType::container:
    case HtmlBlockNodeType::image:
    case HtmlBlockNodeType::control:
    case HtmlBlockNodeType::descriptionList:
        block.type = MarkdownBlockType::htmlBlock;
        block.htmlNodes.append(std::forward<Node>(node));
        break;
    }
    return block;
}

thread_local qsizetype blocksConverted = 0;

} // namespace

qsizetype htmlBlocksConverted()
{
    return blocksConverted;
}

MarkdownBlock markdownBlockFromHtmlBlock(const HtmlBlockNode& node)
{
    ++blocksConverted;
    return blockFromHtmlBlock(node);
}

MarkdownBlock markdownBlockFromHtmlBlock(HtmlBlockNode&& node)
{
    ++blocksConverted;
    return blockFromHtmlBlock(std::move(node));
}

namespace {

// Elements a longer text only adds children to while they stay open: a list's items and
// the blocks of a quote or a container do not depend on what follows them, nor do a
// definition list's items before its last term.
bool isGrowingTag(const QString& tag)
{
    return tag == "ul"_L1 || tag == "ol"_L1 || tag == "dl"_L1 || tag == "blockquote"_L1 || isContainerTag(tag);
}

// An element's start tag as the tokenizer read it: from its "<" to the first ">".
QStringView startTagText(const HtmlDocument& d, qint32 element)
{
    const qsizetype start = d[element].source.start;
    const qsizetype gt = findChar(d.text(), u'>', start);
    return d.text().sliced(start, gt + 1 - start);
}

// What reading an open list or quote gave.
struct OpenRead {
    std::optional<HtmlBlockNode> node;
    QList<HtmlOpenLevel> levels; // its level and the deeper ones a longer text reads on from
    qsizetype settleEnd = -1;    // where, in the document's text, that reading starts
    QList<qsizetype> kept;       // per level read on from: the children it kept
};

bool readOpenDescriptionList(const HtmlDocument& d, qint32 element, QList<HtmlOpenLevel>* old, qsizetype depth,
                             OpenRead& read);
bool readOpenTable(const HtmlDocument& d, qint32 element, QList<HtmlOpenLevel>* old, qsizetype depth,
                   OpenRead& read);

// Reads a list, quote or container of d that is open where d's text ends, or a list's
// last item still open (read as the container of its blocks it gives when it holds two or
// more). With `old`, the element is
// level `depth` of an open element an earlier read left, reopened: its children before
// d's are that level's first `settled` (taken over in place when nothing else holds them),
// and its first child in d is the next level, reopened too, when there is one. The reading
// a longer text may go on from ends after the last child that closed (for a quote, a
// container or an item, a block element, so no inline run is pending), or before a last
// child that is an open list, quote or container (for a list, an open item), inside it
// when it has such a point itself. False when the block cannot be told from what is read:
// a reopened quote none of whose children gives a block reads as its whole inline
// content, and an item of fewer than two blocks is that block or its inline content.
// A definition list is read by readOpenDescriptionList.
bool readOpenElement(const HtmlDocument& d, qint32 element, QList<HtmlOpenLevel>* old, qsizetype depth,
                     OpenRead& read)
{
    const Node& e = d[element];
    if (e.tag == "dl"_L1)
        return readOpenDescriptionList(d, element, old, depth, read);
    if (e.tag == "table"_L1)
        return readOpenTable(d, element, old, depth, read);
    const bool list = e.tag == "ul"_L1 || e.tag == "ol"_L1;
    const bool item = e.tag == "li"_L1;
    // Quotes, containers and items hold a chain of blocks, as blockChain reads it.
    const bool quote = !list;
    const bool reopened = old && depth < old->size();
    const bool innermost = reopened && depth + 1 == old->size();
    const qint32 inner = reopened && !innermost ? e.firstChild : -1;
    if (inner >= 0 && (!d[inner].element || d[inner].tag != (*old)[depth + 1].node.tag))
        return false;
    HtmlOpenLevel level;
    QList<HtmlBlockNode> children;
    // The innermost reopened level reads on from where the last read settled (the start
    // of d's text after the reopened tags), unless a child in d settles later.
    qsizetype settledCount = -1;
    qsizetype settleEnd = -1;
    if (reopened) {
        HtmlOpenLevel& was = (*old)[depth];
        children = std::move(was.node.children);
        children.resize(was.settled);
        read.kept.append(was.settled);
        if (innermost) {
            settledCount = was.settled;
            settleEnd = e.source.start + was.startTag.size();
        }
        level.node = std::move(was.node);
        level.startTag = std::move(was.startTag);
    } else {
        const HtmlBlockNodeType type = list                        ? HtmlBlockNodeType::list
                                     : e.tag == "blockquote"_L1 ? HtmlBlockNodeType::blockquote
                                                                : HtmlBlockNodeType::container;
        level.node = blockNode(type, e, parseHtmlStyle(e.attributes));
        if (list)
            level.node.listKind = e.tag == "ol"_L1 ? HtmlListKind::ordered : HtmlListKind::unordered;
        level.startTag = startTagText(d, element).toString();
    }
    // The last child that closed where a longer text may read on, and the last child when
    // it is a list or quote still open (a list's children other than li give nothing).
    qint32 last = -1;
    qint32 settle = -1;
    for (qint32 c = e.firstChild; c >= 0; c = d[c].next) {
        last = c;
        if (d[c].element && !d[c].open && (!quote || !isInlineHtmlTag(d[c].tag)))
            settle = c;
    }
    qint32 growing = last >= 0 && d[last].element && d[last].open
                         && (list ? d[last].tag == "li"_L1 : isGrowingTag(d[last].tag))
                     ? last
                     : -1;
    qsizetype beforeGrowing = -1;
    OpenRead deeper;
    if (quote) {
        // As blockChain, with the reopened and the growing child read as open elements.
        HtmlInlineNodes run;
        const auto flush = [&] {
            if (run.isEmpty())
                return;
            mergeTextRuns(run);
            if (hasRenderableInlineNodes(run))
                children.append(paragraphNode(std::move(run), u"p"_qs, {}, {}));
            run = HtmlInlineNodes();
        };
        for (qint32 c = e.firstChild; c >= 0; c = d[c].next) {
            const Node& node = d[c];
            if (c == inner || c == growing) {
                flush();
                OpenRead sub;
                if (!readOpenElement(d, c, c == inner ? old : nullptr, depth + 1, sub))
                    return false;
                if (c == inner && sub.node)
                    read.kept.append(sub.kept);
                if (c == growing)
                    beforeGrowing = children.size();
                if (sub.node)
                    children.append(std::move(*sub.node));
                if (c == growing)
                    deeper = std::move(sub);
            } else if (!node.element) {
                if (!isBlank(node.text))
                    appendInlineNode(run, d, c);
            } else if (isInlineHtmlTag(node.tag)) {
                appendInlineNode(run, d, c);
            } else {
                flush();
                appendBlockElement(children, d, c);
            }
            if (c == settle) {
                settledCount = children.size();
                settleEnd = node.source.end;
            }
        }
        flush();
    } else {
        for (qint32 c = e.firstChild; c >= 0; c = d[c].next) {
            if (c == inner || c == growing) {
                OpenRead sub;
                if (readOpenElement(d, c, c == inner ? old : nullptr, depth + 1, sub) && sub.node) {
                    if (c == inner)
                        read.kept.append(sub.kept);
                    if (c == growing)
                        beforeGrowing = children.size();
                    children.append(std::move(*sub.node));
                    if (c == growing)
                        deeper = std::move(sub);
                } else if (c == inner) {
                    return false;
                } else {
                    // An open item that is not read as a level: read whole, as any item.
                    appendListItem(children, d, c);
                    growing = -1;
                }
            } else if (d[c].element && d[c].tag == "li"_L1) {
                appendListItem(children, d, c);
            }
            if (c == settle) {
                settledCount = children.size();
                settleEnd = d[c].source.end;
            }
        }
    }
    if (item && children.size() < 2)
        return false;
    if (children.isEmpty()) {
        if (reopened)
            return false;
        // A list of no items gives nothing, a quote of no blocks its inline content; a
        // longer text reads the element whole.
        QList<HtmlBlockNode> whole;
        appendBlockElement(whole, d, element);
        if (!whole.isEmpty())
            read.node = std::move(whole.first());
        return true;
    }
    level.node.children = std::move(children);
    read.node = level.node;
    if (!e.open)
        return true;
    if (growing >= 0 && deeper.settleEnd >= 0 && !deeper.levels.isEmpty() && deeper.node) {
        level.settled = beforeGrowing;
        read.settleEnd = deeper.settleEnd;
        read.levels.append(std::move(level));
        read.levels.append(std::move(deeper.levels));
    } else if (growing >= 0) {
        level.settled = beforeGrowing;
        read.settleEnd = d[growing].source.start;
        read.levels.append(std::move(level));
    } else if (settleEnd >= 0) {
        level.settled = settledCount;
        read.settleEnd = settleEnd;
        read.levels.append(std::move(level));
    }
    return true;
}

// Reads a definition list of d as readOpenElement reads a list: a term starts a new item
// and the descriptions after it join that item, so the items before the last term are
// settled and a longer text reads on from that term. A definition list holds no deeper
// level. With `old`, the list is its innermost level reopened, whose first `settled` items
// stand before d's (d's text then begins with that term).
bool readOpenDescriptionList(const HtmlDocument& d, qint32 element, QList<HtmlOpenLevel>* old, qsizetype depth,
                             OpenRead& read)
{
    const Node& e = d[element];
    const bool reopened = old && depth < old->size();
    if (reopened && depth + 1 != old->size())
        return false;
    HtmlOpenLevel level;
    QList<HtmlDescriptionItem> items;
    if (reopened) {
        HtmlOpenLevel& was = (*old)[depth];
        items = std::move(was.node.descriptionItems);
        items.resize(was.settled);
        read.kept.append(was.settled);
        level.node = std::move(was.node);
        level.startTag = std::move(was.startTag);
    } else {
        level.node = blockNode(HtmlBlockNodeType::descriptionList, e, parseHtmlStyle(e.attributes));
        level.startTag = startTagText(d, element).toString();
    }
    qint32 lastTerm = -1;
    for (qint32 c = e.firstChild; c >= 0; c = d[c].next) {
        if (d[c].element && d[c].tag == "dt"_L1)
            lastTerm = c;
    }
    qsizetype settled = -1;
    appendDescriptionItems(d, e.firstChild, items, lastTerm, &settled);
    if (items.isEmpty())
        return !reopened; // no block; a longer text reads the list whole
    level.node.descriptionItems = std::move(items);
    read.node = level.node;
    if (!e.open || lastTerm < 0)
        return true;
    level.settled = settled;
    read.settleEnd = d[lastTerm].source.start;
    read.levels.append(std::move(level));
    return true;
}

bool isRowGroupTag(const QString& tag)
{
    return tag == "thead"_L1 || tag == "tbody"_L1 || tag == "tfoot"_L1;
}

// Reads a table of d that is open where d's text ends, as parseHtmlTable reads it. Its rows
// are its tr children and those of its row groups, in order, so a longer text only adds
// rows after the last element that closed in the table, or in the row group open at its
// end: a longer text reads on from there. The header is the first row of a thead, else
// the first body row with a th cell; once a settled row is it, it stays (a thead read on
// after a header taken from the body would give that row back to the body: the table is
// then read whole). With `old`, the table is the innermost level reopened: d's text
// begins with its start tag and that of the row group it was settled in, and its first
// `settled` rows stand before d's.
bool readOpenTable(const HtmlDocument& d, qint32 element, QList<HtmlOpenLevel>* old, qsizetype depth,
                   OpenRead& read)
{
    using TableHeader = HtmlOpenLevel::TableHeader;
    const Node& e = d[element];
    const bool reopened = old && depth < old->size();
    if (reopened && depth + 1 != old->size())
        return false;
    HtmlOpenLevel level;
    HtmlTableData data;
    if (reopened) {
        HtmlOpenLevel& was = (*old)[depth];
        if (!was.node.table)
            return false;
        if (!was.rowGroup.isEmpty()) {
            const qint32 group = e.firstChild;
            if (group < 0 || !d[group].element || d[group].tag != was.rowGroup)
                return false;
        }
        data = std::move(*was.node.table);
        data.rows.resize(was.settled);
        data.headers.resize(was.headerCells);
        data.alignments.resize(was.headerCells);
        read.kept.append(was.settled);
        level.node = std::move(was.node);
        level.node.table.reset();
        level.tableTag = std::move(was.tableTag);
        level.rowGroup = std::move(was.rowGroup);
        level.startTag = std::move(was.startTag);
        level.header = was.header;
        level.headerCells = was.headerCells;
        level.columns = was.columns;
        level.settled = was.settled;
    } else {
        level.node = blockNode(HtmlBlockNodeType::table, e, parseHtmlStyle(e.attributes));
        level.tableTag = startTagText(d, element).toString();
    }
    // Where a longer text reads on: after the last element that closed in the table, or
    // in a row group open at its end (inside it when one of its children closed).
    qint32 lastChild = -1;
    qint32 settle = -1;
    for (qint32 c = e.firstChild; c >= 0; c = d[c].next) {
        lastChild = c;
        if (d[c].element && !d[c].open)
            settle = c;
    }
    qint32 group = -1;
    if (lastChild >= 0 && d[lastChild].element && d[lastChild].open && isRowGroupTag(d[lastChild].tag)) {
        for (qint32 c = d[lastChild].firstChild; c >= 0; c = d[c].next) {
            if (d[c].element && !d[c].open) {
                settle = c;
                group = lastChild;
            }
        }
    }
    // Rows below this node index end where the reading goes on: they are settled.
    const qint32 settledBelow = settle >= 0 ? d[settle].end : 0;

    QVarLengthArray<qint32, 16> headRows;
    QVarLengthArray<qint32, 16> bodyRows;
    for (qint32 c = e.firstChild; c >= 0; c = d[c].next) {
        const Node& child = d[c];
        if (!child.element)
            continue;
        if (child.tag == "thead"_L1)
            forEachChildElement(d, c, u"tr", [&](qint32 row) { headRows.append(row); });
        else if (child.tag == "tbody"_L1 || child.tag == "tfoot"_L1)
            forEachChildElement(d, c, u"tr", [&](qint32 row) { bodyRows.append(row); });
        else if (child.tag == "tr"_L1)
            bodyRows.append(c);
    }
    TableHeader header = level.header;
    qint32 headerRow = -1;
    if (header == TableHeader::none) {
        if (!headRows.isEmpty()) {
            headerRow = headRows.first();
            header = TableHeader::headRow;
        } else {
            for (qint32 row : bodyRows) {
                if (firstChildElement(d, row, u"th") >= 0) {
                    headerRow = row;
                    header = TableHeader::bodyRow;
                    break;
                }
            }
        }
    } else if (header == TableHeader::bodyRow && !headRows.isEmpty()) {
        return false;
    }
    qsizetype columns = level.columns;
    qsizetype settledColumns = level.columns;
    qsizetype headerCells = level.headerCells;
    if (headerRow >= 0) {
        for (qint32 c = d[headerRow].firstChild; c >= 0; c = d[c].next) {
            if (d[c].element && (d[c].tag == "th"_L1 || d[c].tag == "td"_L1)) {
                data.headers.append(inlineChain(d, d[c].firstChild));
                data.alignments.append(parseHtmlCellAlignment(d, c));
            }
        }
        columns = std::max(columns, data.headers.size());
    }
    const bool headerSettled = headerRow >= 0 && headerRow < settledBelow;
    if (headerSettled) {
        headerCells = data.headers.size();
        settledColumns = std::max(settledColumns, headerCells);
    }
    qsizetype settledRows = data.rows.size();
    for (qint32 row : bodyRows) {
        if (header == TableHeader::bodyRow && row == headerRow)
            continue;
        QList<HtmlInlineNodes> cells = rowCells(d, row);
        if (!cells.isEmpty()) {
            columns = std::max(columns, cells.size());
            if (row < settledBelow)
                settledColumns = std::max(settledColumns, cells.size());
            data.rows.append(std::move(cells));
        }
        if (row < settledBelow)
            settledRows = data.rows.size();
    }
    if (columns == 0)
        return !reopened; // no block; a longer text reads the table whole
    // As parseHtmlTable: the header's cells and alignments fill the columns.
    data.headers = normalizeInlineTableRow(data.headers, columns);
    data.alignments = data.alignments.mid(0, columns);
    while (data.alignments.size() < columns)
        data.alignments.append(MarkdownTableAlignment::left);
    level.node.table = std::move(data);
    read.node = level.node;
    if (!e.open)
        return true;
    if (settle < 0) {
        // Nothing closed since the last read settled: a longer text reads on from there.
        if (!reopened)
            return true;
        read.settleEnd = e.source.start + level.startTag.size();
    } else {
        level.rowGroup = group >= 0 ? d[group].tag : QString();
        level.startTag = group >= 0 ? level.tableTag + startTagText(d, group).toString() : level.tableTag;
        read.settleEnd = d[settle].source.end;
        level.settled = settledRows;
        level.columns = settledColumns;
        if (headerSettled) {
            level.header = header;
            level.headerCells = headerCells;
        }
    }
    read.levels.append(std::move(level));
    return true;
}

// Reads a paragraph on from the open element the last read ended in, inside the elements
// it reopens; the text agrees with the one last read. False when it cannot: the text is
// shorter than the settled part or holds "\r\n" after it; or when the outermost element
// closed, with the prefix then settled after its end (the rest is read on as a paragraph
// is). prefix.open is then gone. Out ends with the blocks of the first `inOut` blocks
// before the element, which stay.
bool readOnFromOpenElement(QStringView text, MarkdownBlocks& out, HtmlParagraphPrefix& prefix, qsizetype inOut)
{
    HtmlOpenElement& open = *prefix.open;
    if (text.size() < open.length)
        return false;
    const QStringView tail = text.sliced(open.length);
    if (containsCrLf(tail))
        return false;
    QString markup;
    qsizetype reopenLength = 0;
    for (const HtmlOpenLevel& level : std::as_const(open.levels))
        reopenLength += level.startTag.size();
    markup.reserve(reopenLength + tail.size());
    for (const HtmlOpenLevel& level : std::as_const(open.levels))
        markup += level.startTag;
    markup += tail;
    const HtmlDocument d(markup);
    const qint32 root = d.firstRoot();
    if (root < 0 || !d[root].element || d[root].tag != open.levels.constFirst().node.tag)
        return false;
    OpenRead read;
    if (!readOpenElement(d, root, &open.levels, 0, read))
        return false;
    if (!d[root].open) {
        // The outermost element closed: what follows its end reads on at the top level from
        // there, as after any block element that closed, with its block settled.
        HtmlParagraphPrefix settled;
        settled.length = open.length + d[root].source.end - reopenLength;
        settled.blocks = std::move(open.blocksBefore);
        settled.sawBlockElement = true;
        settled.reads = prefix.reads;
        const qsizetype block = out.size() - inOut + settled.blocks.size();
        QList<qsizetype> kept = std::move(read.kept);
        const bool made = read.node.has_value();
        if (made)
            settled.blocks.append(std::move(*read.node));
        prefix = std::move(settled);
        if (made) {
            prefix.openBlock = block;
            prefix.openKept = std::move(kept);
            prefix.openEnds = true;
        }
        return false;
    }
    if (!read.node)
        return false;
    for (qsizetype b = inOut; b < open.blocksBefore.size(); ++b)
        out.append(markdownBlockFromHtmlBlock(open.blocksBefore.at(b)));
    prefix.keptInOut = inOut;
    const qsizetype block = out.size();
    out.append(markdownBlockFromHtmlBlock(std::move(*read.node)));
    prefix.runBlock = -1;
    if (read.levels.isEmpty() || read.settleEnd < reopenLength) {
        prefix.open.reset();
        return true;
    }
    open.length += read.settleEnd - reopenLength;
    open.levels = std::move(read.levels);
    prefix.openBlock = block;
    prefix.openKept = std::move(read.kept);
    return true;
}

} // namespace

void appendHtmlParagraphBlocks(QStringView text, MarkdownBlocks& out, HtmlParagraphPrefix& prefix)
{
    ++prefix.reads;
    // What the prefix settled is read on from only in a text that agrees with the one last
    // read; the settled part then lies in both (when this text is long enough).
    const bool agrees = prefix.agrees;
    prefix.agrees = false;
    prefix.keptBlock = -1;
    prefix.keptNodes = 0;
    prefix.openBlock = -1;
    prefix.openKept.clear();
    prefix.openEnds = false;
    prefix.keptInOut = 0;
    // The settled blocks the caller kept in out stay only when the text is read on from
    // them; otherwise they are taken off and made again as the text gives them.
    qsizetype inOut = std::exchange(prefix.inOut, 0);
    const auto dropKept = [&] {
        out.resize(out.size() - inOut);
        inOut = 0;
    };
    if (inOut > 0
        && (!agrees || inOut > (prefix.open ? prefix.open->blocksBefore.size() : prefix.blocks.size())
            || text.size() < prefix.length))
        dropKept();
    const qsizetype firstBlock = out.size() - inOut;
    prefix.firstBlock = firstBlock;
    if (prefix.open) {
        // An element that closed settles the prefix after its end, in this text.
        if (agrees && readOnFromOpenElement(text, out, prefix, inOut))
            return;
        prefix.open.reset();
        // Read on from the settled part: of the blocks before the element, those it holds
        // stay (an element that closed settles them all).
        if (inOut > prefix.blocks.size()) {
            out.resize(out.size() - (inOut - prefix.blocks.size()));
            inOut = prefix.blocks.size();
        }
    }
    if (prefix.length > 0 && (!agrees || text.size() < prefix.length)) {
        const qsizetype reads = prefix.reads;
        prefix = HtmlParagraphPrefix();
        prefix.reads = reads;
    }
    prefix.firstBlock = firstBlock;
    const qsizetype offset = prefix.length;
    const QStringView tail = text.sliced(offset);
    const HtmlDocument d(tail);

    // The last top-level node after which nothing read before is pending: a line break
    // (the run then ends with a node no later text merges into) or a block element that
    // closed before the next node (the run was flushed before it). The tokenizer holds no
    // open element there, so the text after it reads the same on its own. Spans are
    // offsets into the tail only when it holds no "\r\n".
    qint32 settle = -1;
    qsizetype settleEnd = 0;
    const bool canReadOn = !containsCrLf(tail);
    std::optional<HtmlOpenElement> openElement;
    qsizetype openIndex = -1; // its block's index in blocks
    if (canReadOn) {
        for (qint32 i = d.firstRoot(); i >= 0; i = d[i].next) {
            const Node& node = d[i];
            if (!node.element)
                continue;
            if (node.tag == "br"_L1) {
                settle = i;
                settleEnd = node.source.end;
            } else if (!isInlineHtmlTag(node.tag) && node.next >= 0) {
                settle = i;
                settleEnd = d[node.next].source.start;
            }
        }
    }

    // The walk of the top-level nodes as blockChain makes it, from the settled state on:
    // the run is the settled nodes (merged, ending in a line break) and those read now.
    // The settled nodes are the prefix's run cut back to them: in place when no one else
    // holds the run, so a long run is not copied. The settled blocks go into out first
    // (those the caller kept there stay), and `blocks` holds those read now: a step makes
    // and copies only what it adds.
    QList<HtmlBlockNode> settledBlocks = std::move(prefix.blocks);
    prefix.keptInOut = inOut;
    for (qsizetype b = inOut; b < settledBlocks.size(); ++b)
        out.append(markdownBlockFromHtmlBlock(settledBlocks.at(b)));
    const qsizetype settledBefore = settledBlocks.size();
    QList<HtmlBlockNode> blocks;
    qsizetype settledNow = 0; // the blocks read now that settledBlocks holds too
    const qsizetype reusedNodes = prefix.runLength;
    const qsizetype previousRunBlock = prefix.runBlock;
    HtmlInlineNodes settled = std::move(prefix.run);
    settled.resize(reusedNodes);
    bool settledRenderable = prefix.runRenderable;
    bool sawBlockElement = prefix.sawBlockElement;
    HtmlInlineNodes fresh;
    // The run's nodes read now, merged; whether the whole run draws anything.
    const auto takeFresh = [&] {
        mergeTextRuns(fresh);
        settledRenderable = settledRenderable || hasRenderableInlineNodes(fresh);
        settled.append(std::move(fresh));
        fresh = HtmlInlineNodes();
    };
    // The run the settled nodes begin, as it ended (the prefix keeps it when nothing new
    // settles), and where its block went.
    HtmlInlineNodes firstRun;
    bool firstRunEnded = false;
    qsizetype firstRunBlock = -1;
    HtmlParagraphPrefix next;
    bool passedSettle = false;
    bool runTaken = false; // next.run holds the run the settled nodes begin
    // Ends the run: its block (if it draws anything) goes at the end of blocks.
    const auto endRun = [&] {
        const bool made = !settled.isEmpty() && settledRenderable;
        const qsizetype at = made ? out.size() + blocks.size() : -1;
        if (!firstRunEnded) {
            firstRun = settled;
            firstRunEnded = true;
            firstRunBlock = at;
        }
        if (passedSettle && !runTaken) {
            next.run = settled;
            next.runBlock = at;
            runTaken = true;
        }
        if (made)
            blocks.append(paragraphNode(std::move(settled), u"p"_qs, {}, {}));
        settled = HtmlInlineNodes();
        settledRenderable = false;
    };
    for (qint32 i = d.firstRoot(); i >= 0; i = d[i].next) {
        const Node& node = d[i];
        if (!node.element) {
            if (!isBlank(node.text))
                appendInlineNode(fresh, d, i);
        } else if (isInlineHtmlTag(node.tag)) {
            appendInlineNode(fresh, d, i);
        } else {
            takeFresh();
            endRun();
            if (node.open && node.next < 0 && (isGrowingTag(node.tag) || node.tag == "table"_L1) && canReadOn) {
                // An open list, quote or table at the end: a longer text reads on inside it.
                OpenRead read;
                QList<HtmlBlockNode> before = settledBlocks;
                before.append(blocks.sliced(settledNow));
                readOpenElement(d, i, nullptr, 0, read);
                if (read.node) {
                    if (!read.levels.isEmpty()) {
                        openElement = HtmlOpenElement{offset + read.settleEnd, std::move(before),
                                                      std::move(read.levels)};
                        openIndex = blocks.size();
                    }
                    blocks.append(std::move(*read.node));
                }
            } else {
                appendBlockElement(blocks, d, i);
            }
            sawBlockElement = true;
        }
        if (i == settle) {
            takeFresh();
            next.length = offset + settleEnd;
            settledBlocks.append(blocks);
            settledNow = blocks.size();
            next.runLength = settled.size();
            next.runRenderable = settledRenderable;
            next.sawBlockElement = sawBlockElement;
            passedSettle = true;
        }
    }
    takeFresh();
    endRun();
    if (passedSettle) {
        next.reads = prefix.reads;
        next.firstBlock = prefix.firstBlock;
        next.keptInOut = prefix.keptInOut;
        next.blocks = std::move(settledBlocks);
        prefix = std::move(next);
    } else {
        // Nothing new settled: the prefix stays, with its run as this text ended it.
        prefix.blocks = std::move(settledBlocks);
        if (prefix.length > 0) {
            prefix.run = std::move(firstRun);
            prefix.runBlock = firstRunBlock;
        }
    }
    if (reusedNodes > 0 && firstRunBlock >= 0 && firstRunBlock == previousRunBlock) {
        prefix.keptBlock = firstRunBlock;
        prefix.keptNodes = reusedNodes;
    }
    firstRun = HtmlInlineNodes();
    if (openElement) {
        // The blocks before the open element are settled: no run grows any more.
        prefix.open = std::move(openElement);
        prefix.openBlock = out.size() + openIndex;
        prefix.runBlock = -1;
        prefix.keptBlock = -1;
        prefix.keptNodes = 0;
    }

    if (settledBefore > 0 || !blocks.isEmpty()) {
        for (HtmlBlockNode& node : blocks)
            out.append(markdownBlockFromHtmlBlock(std::move(node)));
        return;
    }
    // No block: without block elements nothing draws (the inline reading differs from the
    // run only by blank text); with one, the text is read as inline content.
    if (!sawBlockElement)
        return;
    HtmlInlineNodes inlineNodes = parseInlineNodes(text);
    if (hasRenderableInlineNodes(inlineNodes)) {
        MarkdownBlock block;
        block.inlineNodes = std::move(inlineNodes);
        out.append(std::move(block));
    }
}

// ---- tables, selects, description lists -----------------------------------------------

std::optional<HtmlTableData> parseHtmlTable(const HtmlDocument& d, qint32 table)
{
    QVarLengthArray<qint32, 16> headRows;
    QVarLengthArray<qint32, 16> bodyRows;
    for (qint32 c = d[table].firstChild; c >= 0; c = d[c].next) {
        const Node& element = d[c];
        if (!element.element)
            continue;
        if (element.tag == "thead"_L1)
            forEachChildElement(d, c, u"tr", [&](qint32 row) { headRows.append(row); });
        else if (element.tag == "tbody"_L1 || element.tag == "tfoot"_L1)
            forEachChildElement(d, c, u"tr", [&](qint32 row) { bodyRows.append(row); });
        else if (element.tag == "tr"_L1)
            bodyRows.append(c);
    }
    qint32 headerRow = headRows.isEmpty() ? -1 : headRows.first();
    bool headerFromBody = false;
    if (headerRow < 0) {
        for (qint32 row : bodyRows) {
            if (firstChildElement(d, row, u"th") >= 0) {
                headerRow = row;
                headerFromBody = true;
                break;
            }
        }
    }
    QVarLengthArray<qint32, 16> headerCells;
    if (headerRow >= 0) {
        for (qint32 c = d[headerRow].firstChild; c >= 0; c = d[c].next) {
            if (d[c].element && (d[c].tag == "th"_L1 || d[c].tag == "td"_L1))
                headerCells.append(c);
        }
    }
    if (headerCells.isEmpty() && bodyRows.isEmpty())
        return std::nullopt;

    HtmlTableData data;
    for (qint32 cell : headerCells) {
        data.headers.append(inlineChain(d, d[cell].firstChild));
        data.alignments.append(parseHtmlCellAlignment(d, cell));
    }
    qsizetype columns = headerCells.size();
    for (qint32 row : bodyRows) {
        if (headerFromBody && row == headerRow)
            continue;
        QList<HtmlInlineNodes> cells = rowCells(d, row);
        if (cells.isEmpty())
            continue;
        columns = std::max(columns, cells.size());
        data.rows.append(std::move(cells));
    }
    if (columns == 0)
        return std::nullopt;
    // Body rows are not padded (see HtmlTableData): a wide header over many short rows
    // would otherwise cost columns × rows.
    data.headers = normalizeInlineTableRow(data.headers, columns);
    data.alignments = data.alignments.mid(0, columns);
    while (data.alignments.size() < columns)
        data.alignments.append(MarkdownTableAlignment::left);
    return data;
}

MarkdownTableAlignment parseHtmlCellAlignment(const HtmlDocument& d, qint32 cell)
{
    const QString align = trimText(d.attribute(cell, u"align"_qs).value_or(QString())).toLower();
    if (align == u"center")
        return MarkdownTableAlignment::center;
    if (align == u"right")
        return MarkdownTableAlignment::right;
    const QString style = d.attribute(cell, u"style"_qs).value_or(QString()).toLower();
    if (style.contains(u"text-align:center"))
        return MarkdownTableAlignment::center;
    if (style.contains(u"text-align:right"))
        return MarkdownTableAlignment::right;
    return MarkdownTableAlignment::left;
}

QList<HtmlInlineNodes> normalizeInlineTableRow(const QList<HtmlInlineNodes>& row,
                                               qsizetype count)
{
    if (row.size() == count)
        return row;
    if (row.size() > count)
        return row.mid(0, count);
    QList<HtmlInlineNodes> out = row;
    while (out.size() < count)
        out.append(HtmlInlineNodes{});
    return out;
}

QList<HtmlControlOption> parseSelectOptions(const HtmlDocument& d, qint32 select)
{
    QList<HtmlControlOption> options;
    auto addOption = [&](qint32 option) {
        options.append({trimText(decodedTextContent(d, option)),
                        trimText(d.attribute(option, u"value"_qs).value_or(QString())),
                        d[option].attributes.contains(u"selected"_qs)});
    };
    for (qint32 c = d[select].firstChild; c >= 0; c = d[c].next) {
        if (!d[c].element)
            continue;
        if (d[c].tag == "option"_L1)
            addOption(c);
        else if (d[c].tag == "optgroup"_L1)
            forEachChildElement(d, c, u"option", addOption);
    }
    return options;
}

QList<HtmlDescriptionItem> parseDescriptionList(const HtmlDocument& d, qint32 list)
{
    QList<HtmlDescriptionItem> items;
    appendDescriptionItems(d, d[list].firstChild, items);
    return items;
}

void appendDescriptionItems(const HtmlDocument& d, qint32 first, QList<HtmlDescriptionItem>& items, qint32 mark,
                            qsizetype* itemsBeforeMark)
{
    std::optional<HtmlInlineNodes> term;
    // Whether the last item was started by the current term (terms compare by identity,
    // so two equal dt elements in a row still start two items).
    bool lastItemHasCurrentTerm = false;
    for (qint32 c = first; c >= 0; c = d[c].next) {
        if (c == mark && itemsBeforeMark)
            *itemsBeforeMark = items.size();
        const Node& element = d[c];
        if (!element.element)
            continue;
        if (element.tag == "dt"_L1) {
            term = inlineChain(d, element.firstChild);
            lastItemHasCurrentTerm = false;
        } else if (element.tag == "dd"_L1) {
            HtmlInlineNodes description = inlineChain(d, element.firstChild);
            if (!hasRenderableInlineNodes(description))
                continue;
            if (!term) {
                items.append(HtmlDescriptionItem{{}, {std::move(description)}});
                lastItemHasCurrentTerm = false;
            } else if (lastItemHasCurrentTerm) {
                items.last().descriptions.append(std::move(description));
            } else {
                items.append(HtmlDescriptionItem{*term, {std::move(description)}});
                lastItemHasCurrentTerm = true;
            }
        }
    }
}

// ---- details --------------------------------------------------------------------------

namespace {

// Details bodies nested in details bodies on this thread. Each level parses its body again,
// so the depth bounds both the recursion and the work on a text of many opening tags.
thread_local int detailsDepth = 0;

// The body as inline content only: no Markdown, no further details runs.
MarkdownBlocks inlineBodyBlocks(QStringView body)
{
    HtmlInlineNodes nodes = parseInlineNodes(body);
    if (!hasRenderableInlineNodes(nodes))
        return {};
    MarkdownBlock paragraph;
    paragraph.type = MarkdownBlockType::paragraph;
    paragraph.inlineNodes = std::move(nodes);
    return {paragraph};
}

} // namespace

namespace {

// Where reading on from a details element's last child begins: an element is read again
// from its start tag; a text node from an unfinished tag in it (the tokenizer made it text
// only because its ">" had not come), else from its end.
qsizetype readOnFrom(const HtmlDocument& d, qint32 child)
{
    const HtmlSourceSpan& span = d[child].source;
    if (d[child].element)
        return span.start;
    const qsizetype lt = findChar(d.text().first(span.end), u'<', span.start);
    return lt >= 0 ? lt : span.end;
}

// Walks a details body on from the walk of the body last read, which it extends (else,
// fresh, from its start): the walk restarts at its last point that the lines the body
// added cannot change, as a streaming reply's walk does.
void walkDetailsBody(QStringView body, MarkdownDetailsReadOn& r, MarkdownBlocks& children, bool fresh)
{
    if (!r.bodyPrefix)
        r.bodyPrefix = std::make_shared<HtmlParagraphPrefix>();
    HtmlParagraphPrefix& prefix = *r.bodyPrefix;
    if (r.inlineBody) { // the walk made no block: the inline paragraph goes
        children.clear();
        r.inlineBody = false;
    }
    qsizetype keepPoints = 0;
    qsizetype stableLines = -1;
    if (fresh) {
        children.clear();
        r.points.clear();
        r.pointOffsets.clear();
        prefix = HtmlParagraphPrefix();
    } else {
        stableLines = r.lineCount - 1;
        keepPoints = std::partition_point(r.points.cbegin(), r.points.cend(),
                                          [&](const MarkdownWalkPoint& p) { return p.lastRead < stableLines; })
            - r.points.cbegin();
    }
    const MarkdownWalkPoint restart = keepPoints > 0 ? r.points.at(keepPoints - 1) : MarkdownWalkPoint{};
    const qsizetype restartOffset = keepPoints > 0 ? r.pointOffsets.at(keepPoints - 1) : 0;
    qsizetype walkLine = restart.line;
    qsizetype walkOffset = restartOffset;
    // A table, list, quote or paragraph, or a details run, that reaches the body's last
    // line is read on as a streaming reply's walk reads it on (see MarkdownBlockCache).
    std::optional<MarkdownBlock> openTable;
    std::optional<MarkdownBlock> openList;
    std::optional<MarkdownBlock> openQuote;
    std::optional<QString> openParagraph;
    bool openDetails = false;
    const MarkdownWalkPoint* next = keepPoints < r.points.size() ? &r.points.at(keepPoints) : nullptr;
    if (next && restart.blocks < children.size()) {
        if (next->table && restart.line + 2 <= stableLines) {
            openTable = std::move(children[restart.blocks]);
            openTable->rows.resize(std::min(openTable->rows.size(), stableLines - restart.line - 2));
            walkLine = stableLines;
            walkOffset = r.lastLineOffset;
        } else if (next->list && restart.line + 1 <= stableLines) {
            openList = std::move(children[restart.blocks]);
            openList->items.resize(std::min(openList->items.size(), stableLines - restart.line));
            walkLine = stableLines;
            walkOffset = r.lastLineOffset;
        } else if (next->quote && restart.line + 1 <= stableLines) {
            openQuote = std::move(children[restart.blocks]);
            openQuote->text = quoteWithoutLastLine(std::move(openQuote->text), next->line - stableLines);
            walkLine = stableLines;
            walkOffset = r.lastLineOffset;
        } else if (next->details && prefix.details && prefix.details->sourceStart == restartOffset) {
            // The run's block goes back to the walk; with its lines before the last
            // counted, the walk goes on from the last line.
            prefix.details->block = std::move(children[restart.blocks]);
            if (restart.line + prefix.details->countedLines == stableLines) {
                openDetails = true;
                walkLine = stableLines;
                walkOffset = r.lastLineOffset;
            }
        }
    }
    if (!openTable && !openList && !openQuote && !openDetails && next
        && (next->paragraph || (next->htmlParagraph && !prefix.joined.isNull())) && restart.line + 2 <= stableLines
        && next->line <= stableLines + 1 && (!next->paragraph || restart.blocks < children.size())) {
        // The paragraph's lines before the one before the body's last line stay.
        const qsizetype from = stableLines - 1;
        QString joined = next->paragraph ? std::move(children[restart.blocks].text) : std::move(prefix.joined);
        if (std::optional<QString> kept = paragraphWithoutLastLines(std::move(joined), next->line - from)) {
            openParagraph = std::move(*kept);
            walkLine = from;
            walkOffset = body.first(r.lastLineOffset - 1).lastIndexOf(u'\n') + 1;
        }
    }
    children.resize(restart.blocks);
    r.keptChildren = restart.blocks;
    prefix.inOut = 0;
    prefix.keptInOut = 0;
    r.points.resize(keepPoints);
    r.pointOffsets.resize(keepPoints);
    const QStringView tail = body.sliced(walkOffset);
    const QList<QStringView> lines = fresh ? splitMarkdownLines(tail)
                                           : splitMarkdownLines(tail, r.lastLineOffset - walkOffset,
                                                                r.bodyLength - walkOffset);
    QList<MarkdownWalkPoint> points;
    parseMarkdownLines(lines, children, &points,
                       {openTable ? &*openTable : nullptr, openList ? &*openList : nullptr,
                        openQuote ? &*openQuote : nullptr, openParagraph ? &*openParagraph : nullptr, walkOffset,
                        openParagraph ? restartOffset : -1, openDetails},
                       &prefix);
    for (const MarkdownWalkPoint& point : points) {
        MarkdownWalkPoint moved = point;
        moved.line += walkLine;
        moved.lastRead += walkLine;
        r.points.append(moved);
        r.pointOffsets.append(walkOffset
                              + (point.line < lines.size() ? lines.at(point.line).data() - tail.data() : tail.size()));
    }
    r.lineCount = walkLine + lines.size();
    r.lastLineOffset = walkOffset + (lines.constLast().data() - tail.data());
    r.bodyLength = body.size();
}

// The body of a details run that reads on: the run's text from the body's first node,
// trimmed, walked on from the body last read when it begins where that one began.
void readDetailsBody(QStringView text, MarkdownDetailsReadOn& r, MarkdownBlocks& children)
{
    const QStringView body = r.bodyStart >= 0 ? trimmedTextView(text.sliced(r.bodyStart)) : QStringView();
    if (body.isEmpty()) {
        children.clear();
        r.keptChildren = 0;
        r.bodyOffset = -1;
        r.bodyLength = 0;
        r.inlineBody = false;
        return;
    }
    const qsizetype offset = body.data() - text.data();
    const bool fresh = r.bodyOffset != offset || r.bodyLength == 0 || body.size() < r.bodyLength;
    r.bodyOffset = offset;
    struct DepthGuard {
        DepthGuard() { ++detailsDepth; }
        ~DepthGuard() { --detailsDepth; }
    } guard;
    walkDetailsBody(body, r, children, fresh);
    if (children.isEmpty()) {
        children = inlineBodyBlocks(body);
        r.inlineBody = !children.isEmpty();
        r.keptChildren = 0;
    }
}

} // namespace

bool readOnHtmlDetailsBlock(QStringView text, MarkdownDetailsReadOn& r)
{
    if (!r.readsOn || !r.block || text.size() < r.next || detailsDepth >= maxDetailsNesting)
        return false;
    // The tokenizer stood at `next` with only the details element open: reading the rest
    // after its start tag gives the nodes a whole read gives from there.
    QString buffer;
    buffer.reserve(r.startTag.size() + text.size() - r.next);
    buffer += r.startTag;
    buffer += text.sliced(r.next);
    const HtmlDocument document(buffer, true);
    const qint32 details = document.firstRoot();
    if (details < 0 || !document[details].element || document[details].tag != "details"_L1
        || !document[details].open)
        return false;
    // The body still reaches the end as written.
    qsizetype at = r.startTag.size();
    qint32 first = -1;
    qint32 last = -1;
    for (qint32 c = document[details].firstChild; c >= 0; c = document[c].next) {
        const HtmlSourceSpan& span = document[c].source;
        if (!span.verbatim || span.start != at)
            return false;
        at = span.end;
        if (first < 0)
            first = c;
        last = c;
    }
    if (at != buffer.size())
        return false;
    const qsizetype shift = r.next - r.startTag.size();
    if (r.bodyStart < 0 && first >= 0)
        r.bodyStart = document[first].source.start + shift;
    if (last >= 0)
        r.next = readOnFrom(document, last) + shift;
    readDetailsBody(text, r, r.block->children);
    return true;
}

MarkdownBlock parseHtmlDetailsBlock(QStringView source)
{
    MarkdownDetailsReadOn none;
    return parseHtmlDetailsBlock(source, none);
}

MarkdownBlock parseHtmlDetailsBlock(QStringView source, MarkdownDetailsReadOn& readOn)
{
    readOn.readsOn = false;
    // The tokenizer reads "\r\n" as "\n"; with the text in that form the nodes' spans
    // are offsets into it.
    QString normalized;
    QStringView text = source;
    if (containsCrLf(source)) {
        normalized = source.toString();
        normalized.replace(u"\r\n"_qs, u"\n"_qs);
        text = normalized;
    }
    MarkdownBlock block;
    block.type = MarkdownBlockType::htmlDetails;
    HtmlInlineNodes summaryInline;
    QString markup;
    QStringView body;
    {
        // The outline is enough unless the body has to be written back. The documents
        // are gone before the body is parsed, so nested levels do not keep one each.
        std::optional<HtmlDocument> document(std::in_place, text, true);
        qint32 details = firstDetailsRoot(*document);
        if (details < 0) {
            document.emplace(text);
            block.inlineNodes = parseInlineNodes(*document);
            block.text = inlineNodesToPlainText(block.inlineNodes);
            return block;
        }
        qint32 summary = -1;
        summaryInline = summaryNodes(*document, details, &summary);

        // The body is the markup of every child but the summary. When those children are
        // written exactly as they would be written back and follow one another, that
        // markup is their part of the text.
        qsizetype bodyStart = -1;
        qsizetype bodyEnd = -1;
        bool asWritten = true;
        for (qint32 c = (*document)[details].firstChild; c >= 0; c = (*document)[c].next) {
            if (c == summary)
                continue;
            const HtmlSourceSpan& span = (*document)[c].source;
            if (!span.verbatim || (bodyEnd >= 0 && span.start != bodyEnd)) {
                asWritten = false;
                break;
            }
            if (bodyStart < 0)
                bodyStart = span.start;
            bodyEnd = span.end;
        }
        if (asWritten) {
            if (bodyStart >= 0)
                body = text.sliced(bodyStart, bodyEnd - bodyStart);
        } else {
            document.emplace(text);
            details = firstDetailsRoot(*document);
            summary = firstChildElement(*document, details, u"summary");
            for (qint32 c = (*document)[details].firstChild; c >= 0; c = (*document)[c].next) {
                if (c != summary)
                    markup += document->markup(c);
            }
            body = markup;
        }
        block.initiallyExpanded = (*document)[details].attributes.contains(u"open"_qs);
        // A run whose details element is still open at its end, after a finished summary,
        // with a body written as it reads back up to the end, is read on from its last
        // child when it grows.
        const HtmlDocument::Node& element = (*document)[details];
        if (asWritten && normalized.isNull() && element.open && summary >= 0 && !(*document)[summary].open
            && (bodyStart < 0 || bodyEnd == text.size()) && detailsDepth < maxDetailsNesting) {
            qint32 last = -1;
            for (qint32 c = element.firstChild; c >= 0; c = (*document)[c].next)
                last = c;
            readOn.readsOn = true;
            readOn.startTag = text.sliced(element.source.start, findChar(text, u'>', element.source.start) + 1
                                                                   - element.source.start).toString();
            readOn.next = last == summary ? (*document)[summary].source.end : readOnFrom(*document, last);
            readOn.bodyStart = bodyStart;
            readOn.bodyOffset = -1;
            readOn.bodyLength = 0;
            readOn.inlineBody = false;
        }
    }
    if (readOn.readsOn) {
        readDetailsBody(text, readOn, block.children);
        block.text = trimText(inlineNodesToPlainText(summaryInline));
        if (block.text.isEmpty())
            block.text = detailsFallbackText;
        block.inlineNodes = summaryInline.isEmpty() ? defaultDetailsSummary() : summaryInline;
        return block;
    }
    body = trimmedTextView(body);
    const QString summaryText = trimText(inlineNodesToPlainText(summaryInline));
    if (!body.isEmpty()) {
        if (detailsDepth >= maxDetailsNesting) {
            block.children = inlineBodyBlocks(body);
        } else {
            struct DepthGuard {
                DepthGuard() { ++detailsDepth; }
                ~DepthGuard() { --detailsDepth; }
            } guard;
            block.children = parseHtmlBodyToMarkdownBlocks(body);
        }
    }

    block.text = summaryText.isEmpty() ? detailsFallbackText : summaryText;
    block.inlineNodes = summaryInline.isEmpty() ? defaultDetailsSummary() : summaryInline;
    return block;
}

MarkdownBlocks parseHtmlBodyToMarkdownBlocks(QStringView markup)
{
    const QStringView text = trimmedTextView(markup);
    if (text.isEmpty())
        return {};
    MarkdownBlocks blocks = parseMarkdownText(text);
    if (!blocks.isEmpty())
        return blocks;
    return inlineBodyBlocks(text);
}

} // namespace korvel
