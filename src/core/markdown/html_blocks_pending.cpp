// Temporary stand-ins for the HTML conversion so that the parser links on its own: every
// text stays plain text. The real conversion replaces this file.

#include "markdown/html_blocks.h"
#include "utils/text_utils.h"

namespace korvel {

HtmlInlineNodes parseInlineNodes(const QString& text)
{
    if (text.isEmpty())
        return {};
    return {HtmlInlineNode::textNode(text)};
}

bool hasRenderableInlineNodes(const HtmlInlineNodes& nodes)
{
    return !isBlank(inlineNodesToPlainText(nodes));
}

QString inlineNodesToPlainText(const HtmlInlineNodes& nodes)
{
    QString out;
    for (const HtmlInlineNode& node : nodes)
        out += node.text;
    return trimText(out);
}

QList<HtmlBlockNode> parseHtmlFragmentToBlocks(const QString&)
{
    return {};
}

MarkdownBlock markdownBlockFromHtmlBlock(const HtmlBlockNode& node)
{
    MarkdownBlock block;
    block.inlineNodes = node.inlineNodes;
    return block;
}

MarkdownBlock parseHtmlDetailsBlock(const QString& text)
{
    MarkdownBlock block;
    block.type = MarkdownBlockType::htmlDetails;
    block.inlineNodes = parseInlineNodes(text);
    block.text = inlineNodesToPlainText(block.inlineNodes);
    return block;
}

} // namespace korvel
