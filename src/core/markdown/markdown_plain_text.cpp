/*
 * Boils a chat text down to one line of words. The source is cut to the limit and parsed into
 * blocks, then two recursive walkers append plain strings to one shared list: one goes through
 * Markdown blocks and hands HTML nodes to the other. Both only append, so the list stays in
 * reading order until blank parts are dropped and the rest is joined.
 */
#include "markdown/markdown_plain_text.h"

#include "markdown/html_blocks.h"
#include "markdown/inline_markdown.h"
#include "markdown/markdown_block_parser.h"
#include "markdown/message_document.h"

#include <QStringList>

#include <algorithm>

namespace korvel {

namespace {

// One line of inline Markdown (or inline HTML) as plain text.
QString inlinePlain(const QString& text)
{
    // One tag is enough to send the whole text to the HTML-aware parser; "a < b" has no closing
    // ">" and goes to the Markdown scanner, whose runs are joined without separators.
    if (containsHtmlTag(text))
        return inlineNodesToPlainText(parseInlineNodes(text));
    QString out;
    for (const InlineMarkdownRun& run : scanInlineMarkdown(text))
        out += run.text;
    return out;
}

void collectHtml(const HtmlBlockNode& node, QStringList& out)
{
    // A node with inline nodes gives only those; its plain text counts just when there are none.
    if (!node.inlineNodes.isEmpty())
        out.append(inlineNodesToPlainText(node.inlineNodes));
    else if (!node.text.isEmpty())
        out.append(node.text);
    if (node.table) {
        for (const HtmlInlineNodes& cell : node.table->headers)
            out.append(inlineNodesToPlainText(cell));
        for (const QList<HtmlInlineNodes>& row : node.table->rows)
            for (const HtmlInlineNodes& cell : row)
                out.append(inlineNodesToPlainText(cell));
    }
    for (const HtmlDescriptionItem& item : node.descriptionItems) {
        out.append(inlineNodesToPlainText(item.term));
        for (const HtmlInlineNodes& description : item.descriptions)
            out.append(inlineNodesToPlainText(description));
    }
    for (const HtmlBlockNode& child : node.children)
        collectHtml(child, out);
}

void collect(const MarkdownBlocks& blocks, QStringList& out)
{
    for (const MarkdownBlock& block : blocks) {
        switch (block.type) {
        case MarkdownBlockType::heading:
        case MarkdownBlockType::paragraph:
            out.append(block.inlineNodes.isEmpty() ? inlinePlain(block.text) : inlineNodesToPlainText(block.inlineNodes));
            break;
        case MarkdownBlockType::blockquote:
            // The quoted lines are Markdown of their own.
            collect(MarkdownBlockParser(block.text).parse(), out);
            break;
        case MarkdownBlockType::unorderedList:
        case MarkdownBlockType::orderedList:
            for (const QString& item : block.items)
                out.append(inlinePlain(item));
            break;
        case MarkdownBlockType::actionOptions:
            for (const ActionOption& option : block.options)
                out.append(option.key + QStringLiteral(". ") + option.label);
            break;
        case MarkdownBlockType::table:
            for (const QString& cell : block.headers)
                out.append(inlinePlain(cell));
            for (const QStringList& row : block.rows)
                for (const QString& cell : row)
                    out.append(inlinePlain(cell));
            break;
        case MarkdownBlockType::code:
            out.append(block.text);
            break;
        case MarkdownBlockType::horizontalRule:
            break;
        case MarkdownBlockType::htmlDetails:
            out.append(block.text);
            collect(block.children, out);
            break;
        case MarkdownBlockType::htmlBlock:
            // The table is put into a temporary node so that collectHtml can read its cells,
            // headers first and then row by row.
            if (block.htmlTable) {
                HtmlBlockNode table;
                table.table = block.htmlTable;
                collectHtml(table, out);
            }
            for (const HtmlBlockNode& node : block.htmlNodes)
                collectHtml(node, out);
            // Inline nodes are read only when the block has no HTML nodes; a block with both gives
            // the words of its HTML nodes alone.
            if (block.htmlNodes.isEmpty() && !block.inlineNodes.isEmpty())
                out.append(inlineNodesToPlainText(block.inlineNodes));
            break;
        }
    }
}

} // namespace

QString markdownPreviewText(const QString& text, qsizetype sourceLimit)
{
    qsizetype end = std::min(sourceLimit, text.size());
    // A character outside the basic plane takes two code units. With a limit of 2000 and a pair at
    // 1999 and 2000, the cut falls back to 1999 and drops the whole pair.
    if (end > 0 && end < text.size() && text.at(end - 1).isHighSurrogate())
        --end; // never half a character
    QStringList parts;
    collect(MarkdownBlockParser(text.left(end)).parse(), parts);
    parts.removeIf([](const QString& part) { return part.trimmed().isEmpty(); });
    return parts.join(u' ').simplified();
}

} // namespace korvel
