#include "markdown/html_blocks.h"

#include "markdown/inline_css.h"
#include "markdown/markdown_block_parser.h"
#include "utils/text_utils.h"

#include <QSet>

// Trees come from the tokenizer, whose nesting is capped, so the walks below may recurse.

namespace korvel {

using namespace Qt::StringLiterals;

namespace {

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

QList<const HtmlElementNode*> childElements(const HtmlElementNode& element, QStringView tag)
{
    QList<const HtmlElementNode*> out;
    for (const HtmlNodePtr& child : element.children) {
        if (const HtmlElementNode* e = asElement(child); e && e->tag == tag)
            out.append(e);
    }
    return out;
}

const HtmlElementNode* firstChildElement(const HtmlElementNode& element, QStringView tag)
{
    for (const HtmlNodePtr& child : element.children) {
        if (const HtmlElementNode* e = asElement(child); e && e->tag == tag)
            return e;
    }
    return nullptr;
}

// The attributes of a control, with a textarea's text as its value unless it has one.
HtmlAttributeMap controlAttributes(const HtmlElementNode& element)
{
    HtmlAttributeMap attributes = element.attributes;
    if (element.tag == "textarea"_L1 && !attributes.contains(u"value"_qs))
        attributes.insert(u"value"_qs, decodeHtmlEntities(element.textContent()));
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

HtmlInlineNode elementNode(HtmlInlineNodeType type, const HtmlElementNode& element,
                           HtmlStyleData style, HtmlInlineNodes children = {})
{
    HtmlInlineNode node;
    node.type = type;
    node.children = std::move(children);
    node.style = std::move(style);
    node.attributes = element.attributes;
    node.tag = element.tag;
    return node;
}

void appendInlineElement(HtmlInlineNodes& out, const HtmlElementNode& element)
{
    const QString& tag = element.tag;
    if (tag == "br"_L1) {
        out.append(htmlLineBreakNode());
        return;
    }
    if (tag == "style"_L1 || tag == "script"_L1)
        return;
    const HtmlStyleData style = parseHtmlStyle(element.attributes);
    if (tag == "code"_L1 || tag == "kbd"_L1 || tag == "samp"_L1 || tag == "tt"_L1) {
        const QString text = decodeHtmlEntities(element.textContent());
        if (!text.isEmpty()) {
            HtmlInlineNode node = elementNode(HtmlInlineNodeType::code, element, style);
            node.text = text;
            out.append(std::move(node));
        }
        return;
    }
    HtmlInlineNodes content = parseInlineNodesFromNodeList(element.children);
    auto wrap = [&](HtmlInlineNodeType type) {
        if (!content.isEmpty())
            out.append(elementNode(type, element, style, std::move(content)));
    };
    if (tag == "strong"_L1 || tag == "b"_L1)
        return wrap(HtmlInlineNodeType::strong);
    if (tag == "em"_L1 || tag == "i"_L1)
        return wrap(HtmlInlineNodeType::emphasis);
    if (tag == "a"_L1) {
        const QString href = trimText(element.getAttribute(u"href"_qs).value_or(QString()));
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
        node.attributes = controlAttributes(element);
        if (tag == "select"_L1)
            node.options = parseSelectOptions(element.children);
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

HtmlBlockNode blockNode(HtmlBlockNodeType type, const HtmlElementNode& element,
                        const HtmlStyleData& style)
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

std::optional<HtmlBlockNode> listNode(const HtmlElementNode& list, const HtmlStyleData& style)
{
    QList<HtmlBlockNode> items;
    for (const HtmlElementNode* li : childElements(list, u"li")) {
        QList<HtmlBlockNode> blocks = parseBlockNodesFromNodeList(li->children);
        const HtmlStyleData liStyle = parseHtmlStyle(li->attributes);
        if (blocks.size() == 1) {
            items.append(std::move(blocks.first()));
        } else if (blocks.size() > 1) {
            HtmlBlockNode container = blockNode(HtmlBlockNodeType::container, *li, liStyle);
            container.children = std::move(blocks);
            items.append(std::move(container));
        } else {
            HtmlInlineNodes content = parseInlineNodesFromNodeList(li->children);
            if (hasRenderableInlineNodes(content))
                items.append(paragraphNode(std::move(content), li->tag, li->attributes, liStyle));
        }
    }
    if (items.isEmpty())
        return std::nullopt;
    HtmlBlockNode node = blockNode(HtmlBlockNodeType::list, list, style);
    node.children = std::move(items);
    node.listKind = list.tag == "ol"_L1 ? HtmlListKind::ordered : HtmlListKind::unordered;
    return node;
}

std::optional<HtmlBlockNode> codeBlockNode(const HtmlElementNode& pre, const HtmlStyleData& style)
{
    const HtmlElementNode* code = firstChildElement(pre, u"code");
    QString text = decodeHtmlEntities((code ? code : &pre)->textContent());
    text.replace(u"\r\n"_qs, u"\n"_qs);
    if (isBlank(text))
        return std::nullopt;
    HtmlBlockNode node = blockNode(HtmlBlockNodeType::codeBlock, pre, style);
    node.text = trimTextRight(text);
    return node;
}

// The first root element "details" of a text, or nullptr.
const HtmlElementNode* firstDetailsRoot(const QList<HtmlNodePtr>& roots)
{
    for (const HtmlNodePtr& root : roots) {
        if (const HtmlElementNode* e = asElement(root); e && e->tag == "details"_L1)
            return e;
    }
    return nullptr;
}

// The summary nodes of a details element: its first summary's inline content, or the
// default summary when it has no summary element.
HtmlInlineNodes summaryNodes(const HtmlElementNode& details, const HtmlElementNode** summary)
{
    *summary = firstChildElement(details, u"summary");
    return *summary ? parseInlineNodesFromNodeList((*summary)->children)
                    : defaultDetailsSummary();
}

// The summary a details element met inside HTML content shows: the same reading as a
// details run, without parsing the body that is not shown.
HtmlInlineNodes nestedDetailsSummary(const HtmlElementNode& details)
{
    const QList<HtmlNodePtr> roots = parseHtmlFragment(htmlNodeToMarkup(
        std::make_shared<const HtmlElementNode>(details.tag, details.attributes,
                                                details.children)));
    HtmlInlineNodes nodes;
    if (const HtmlElementNode* element = firstDetailsRoot(roots)) {
        const HtmlElementNode* summary = nullptr;
        nodes = summaryNodes(*element, &summary);
    } else {
        nodes = parseInlineNodesFromNodeList(roots);
    }
    return nodes.isEmpty() ? defaultDetailsSummary() : nodes;
}

void appendBlockElement(QList<HtmlBlockNode>& out, const HtmlElementNode& element)
{
    const QString& tag = element.tag;
    if (tag == "style"_L1 || tag == "script"_L1)
        return;
    const HtmlStyleData style = parseHtmlStyle(element.attributes);
    auto inlineContent = [&] { return parseInlineNodesFromNodeList(element.children); };
    auto blocks = [&] { return parseBlockNodesFromNodeList(element.children); };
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
        if (std::optional<HtmlBlockNode> node = listNode(element, style))
            out.append(std::move(*node));
        return;
    }
    if (tag == "pre"_L1) {
        if (std::optional<HtmlBlockNode> node = codeBlockNode(element, style))
            out.append(std::move(*node));
        return;
    }
    if (tag == "hr"_L1) {
        out.append(blockNode(HtmlBlockNodeType::horizontalRule, element, style));
        return;
    }
    if (tag == "table"_L1) {
        if (std::optional<HtmlTableData> table = parseHtmlTable(element)) {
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
        node.attributes = controlAttributes(element);
        if (tag == "select"_L1)
            node.options = parseSelectOptions(element.children);
        out.append(std::move(node));
        return;
    }
    if (tag == "dl"_L1) {
        QList<HtmlDescriptionItem> items = parseDescriptionList(element);
        if (!items.isEmpty()) {
            HtmlBlockNode node = blockNode(HtmlBlockNodeType::descriptionList, element, style);
            node.descriptionItems = std::move(items);
            out.append(std::move(node));
        }
        return;
    }
    if (tag == "details"_L1) {
        HtmlBlockNode node = blockNode(HtmlBlockNodeType::container, element, style);
        node.inlineNodes = nestedDetailsSummary(element);
        out.append(std::move(node));
        return;
    }
    HtmlBlockNode node = blockNode(HtmlBlockNodeType::container, element, style);
    node.children = blocks();
    if (node.children.isEmpty())
        return paragraph();
    out.append(std::move(node));
}

QList<HtmlInlineNodes> rowCells(const HtmlElementNode& row)
{
    QList<HtmlInlineNodes> cells;
    for (const HtmlNodePtr& child : row.children) {
        const HtmlElementNode* cell = asElement(child);
        if (cell && (cell->tag == "th"_L1 || cell->tag == "td"_L1))
            cells.append(parseInlineNodesFromNodeList(cell->children));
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
    return parseInlineNodesFromNodeList(parseHtmlFragment(text));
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
            out.append(node);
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
    HtmlInlineNodes out;
    for (const HtmlNodePtr& node : nodes) {
        if (const HtmlTextNode* text = asText(node)) {
            QString decoded = decodeHtmlEntities(text->text);
            if (!decoded.isEmpty())
                out.append(HtmlInlineNode::textNode(decoded));
        } else if (const HtmlElementNode* element = asElement(node)) {
            appendInlineElement(out, *element);
        }
    }
    mergeTextRuns(out);
    return out;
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
    return parseBlockNodesFromNodeList(parseHtmlFragment(text));
}

QList<HtmlBlockNode> parseBlockNodesFromNodeList(const QList<HtmlNodePtr>& nodes)
{
    QList<HtmlBlockNode> out;
    QList<HtmlNodePtr> buffer;
    auto flush = [&] {
        if (buffer.isEmpty())
            return;
        HtmlInlineNodes content = parseInlineNodesFromNodeList(buffer);
        buffer.clear();
        if (hasRenderableInlineNodes(content))
            out.append(paragraphNode(std::move(content), u"p"_qs, {}, {}));
    };
    for (const HtmlNodePtr& node : nodes) {
        if (const HtmlTextNode* text = asText(node)) {
            if (!isBlank(text->text))
                buffer.append(node);
            continue;
        }
        const HtmlElementNode* element = asElement(node);
        if (!element)
            continue;
        if (isInlineHtmlTag(element->tag)) {
            buffer.append(node);
            continue;
        }
        flush();
        appendBlockElement(out, *element);
    }
    flush();
    return out;
}

MarkdownBlock markdownBlockFromHtmlBlock(const HtmlBlockNode& node)
{
    MarkdownBlock block;
    switch (node.type) {
    case HtmlBlockNodeType::paragraph:
        block.type = MarkdownBlockType::paragraph;
        block.inlineNodes = node.inlineNodes;
        break;
    case HtmlBlockNodeType::heading:
        block.type = MarkdownBlockType::heading;
        block.level = node.level;
        block.inlineNodes = node.inlineNodes;
        break;
    case HtmlBlockNodeType::blockquote:
        block.type = MarkdownBlockType::blockquote;
        block.htmlNodes = node.children;
        break;
    case HtmlBlockNodeType::codeBlock:
        block.type = MarkdownBlockType::code;
        block.text = node.text;
        break;
    case HtmlBlockNodeType::horizontalRule:
        return horizontalRuleBlock();
    case HtmlBlockNodeType::table:
        block.type = MarkdownBlockType::table;
        block.htmlTable = node.table;
        break;
    case HtmlBlockNodeType::list:
    case HtmlBlockNodeType::container:
    case HtmlBlockNodeType::image:
    case HtmlBlockNodeType::control:
    case HtmlBlockNodeType::descriptionList:
        block.type = MarkdownBlockType::htmlBlock;
        block.htmlNodes = {node};
        break;
    }
    return block;
}

// ---- tables, selects, description lists -----------------------------------------------

std::optional<HtmlTableData> parseHtmlTable(const HtmlElementNode& table)
{
    QList<const HtmlElementNode*> headRows;
    QList<const HtmlElementNode*> bodyRows;
    for (const HtmlNodePtr& child : table.children) {
        const HtmlElementNode* element = asElement(child);
        if (!element)
            continue;
        if (element->tag == "thead"_L1)
            headRows += childElements(*element, u"tr");
        else if (element->tag == "tbody"_L1 || element->tag == "tfoot"_L1)
            bodyRows += childElements(*element, u"tr");
        else if (element->tag == "tr"_L1)
            bodyRows.append(element);
    }
    const HtmlElementNode* headerRow = headRows.isEmpty() ? nullptr : headRows.first();
    bool headerFromBody = false;
    if (!headerRow) {
        for (const HtmlElementNode* row : bodyRows) {
            if (firstChildElement(*row, u"th")) {
                headerRow = row;
                headerFromBody = true;
                break;
            }
        }
    }
    QList<const HtmlElementNode*> headerCells;
    if (headerRow) {
        for (const HtmlNodePtr& child : headerRow->children) {
            const HtmlElementNode* cell = asElement(child);
            if (cell && (cell->tag == "th"_L1 || cell->tag == "td"_L1))
                headerCells.append(cell);
        }
    }
    if (headerCells.isEmpty() && bodyRows.isEmpty())
        return std::nullopt;

    HtmlTableData data;
    for (const HtmlElementNode* cell : headerCells) {
        data.headers.append(parseInlineNodesFromNodeList(cell->children));
        data.alignments.append(parseHtmlCellAlignment(*cell));
    }
    qsizetype columns = headerCells.size();
    for (const HtmlElementNode* row : bodyRows) {
        if (headerFromBody && row == headerRow)
            continue;
        QList<HtmlInlineNodes> cells = rowCells(*row);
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

MarkdownTableAlignment parseHtmlCellAlignment(const HtmlElementNode& cell)
{
    const QString align = trimText(cell.getAttribute(u"align"_qs).value_or(QString())).toLower();
    if (align == u"center")
        return MarkdownTableAlignment::center;
    if (align == u"right")
        return MarkdownTableAlignment::right;
    const QString style = cell.getAttribute(u"style"_qs).value_or(QString()).toLower();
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

QList<HtmlControlOption> parseSelectOptions(const QList<HtmlNodePtr>& children)
{
    QList<HtmlControlOption> options;
    auto addOption = [&](const HtmlElementNode& option) {
        options.append({trimText(decodeHtmlEntities(option.textContent())),
                        trimText(option.getAttribute(u"value"_qs).value_or(QString())),
                        option.hasAttribute(u"selected"_qs)});
    };
    for (const HtmlNodePtr& child : children) {
        const HtmlElementNode* element = asElement(child);
        if (!element)
            continue;
        if (element->tag == "option"_L1) {
            addOption(*element);
        } else if (element->tag == "optgroup"_L1) {
            for (const HtmlElementNode* option : childElements(*element, u"option"))
                addOption(*option);
        }
    }
    return options;
}

QList<HtmlDescriptionItem> parseDescriptionList(const HtmlElementNode& list)
{
    QList<HtmlDescriptionItem> items;
    std::optional<HtmlInlineNodes> term;
    // Whether the last item was started by the current term (terms compare by identity,
    // so two equal dt elements in a row still start two items).
    bool lastItemHasCurrentTerm = false;
    for (const HtmlNodePtr& child : list.children) {
        const HtmlElementNode* element = asElement(child);
        if (!element)
            continue;
        if (element->tag == "dt"_L1) {
            term = parseInlineNodesFromNodeList(element->children);
            lastItemHasCurrentTerm = false;
        } else if (element->tag == "dd"_L1) {
            HtmlInlineNodes description = parseInlineNodesFromNodeList(element->children);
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
    return items;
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

MarkdownBlock parseHtmlDetailsBlock(QStringView source)
{
    // The tokenizer reads "\r\n" as "\n"; with the text in that form the nodes' spans
    // are offsets into it.
    QString normalized;
    QStringView text = source;
    if (containsCrLf(source)) {
        normalized = source.toString();
        normalized.replace(u"\r\n"_qs, u"\n"_qs);
        text = normalized;
    }
    // The outline is enough unless the body has to be written back.
    QList<HtmlNodePtr> roots = parseHtmlFragmentOutline(text);
    MarkdownBlock block;
    block.type = MarkdownBlockType::htmlDetails;
    const HtmlElementNode* details = firstDetailsRoot(roots);
    if (!details) {
        roots = parseHtmlFragment(text);
        block.inlineNodes = parseInlineNodesFromNodeList(roots);
        block.text = inlineNodesToPlainText(block.inlineNodes);
        return block;
    }
    const HtmlElementNode* summary = nullptr;
    HtmlInlineNodes summaryInline = summaryNodes(*details, &summary);
    const QString summaryText = trimText(inlineNodesToPlainText(summaryInline));

    // The body is the markup of every child but the summary. When those children are
    // written exactly as they would be written back and follow one another, that markup
    // is their part of the text.
    qsizetype bodyStart = -1;
    qsizetype bodyEnd = -1;
    bool asWritten = true;
    for (const HtmlNodePtr& child : details->children) {
        if (child.get() == summary)
            continue;
        if (!child->source.verbatim || (bodyEnd >= 0 && child->source.start != bodyEnd)) {
            asWritten = false;
            break;
        }
        if (bodyStart < 0)
            bodyStart = child->source.start;
        bodyEnd = child->source.end;
    }
    QString markup;
    QStringView body;
    if (asWritten) {
        if (bodyStart >= 0)
            body = text.sliced(bodyStart, bodyEnd - bodyStart);
    } else {
        roots = parseHtmlFragment(text);
        details = firstDetailsRoot(roots);
        summary = firstChildElement(*details, u"summary");
        for (const HtmlNodePtr& child : details->children) {
            if (child.get() != summary)
                markup += htmlNodeToMarkup(child);
        }
        body = markup;
    }
    body = trimmedTextView(body);
    block.initiallyExpanded = details->hasAttribute(u"open"_qs);
    // The tree holds a copy of the body's text; it is not needed any more, and nested
    // levels would otherwise keep one copy each alive.
    details = nullptr;
    summary = nullptr;
    roots.clear();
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
