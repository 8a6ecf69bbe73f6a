#pragma once

// The HTML side of the message parser, as the Markdown block parser calls it: character
// references, inline conversion, block conversion and details runs.

#include "markdown/message_document.h"

namespace korvel {

// The text with its character references ("&amp;", "&#65;", "&#x41;", ...) replaced.
QString decodeHtmlEntities(const QString& text);

// The inline nodes of a text that holds HTML.
HtmlInlineNodes parseInlineNodes(const QString& text);

// Whether the inline nodes would draw anything.
bool hasRenderableInlineNodes(const HtmlInlineNodes& nodes);

// The plain text of inline nodes, white space compacted and trimmed.
QString inlineNodesToPlainText(const HtmlInlineNodes& nodes);

// The block nodes of a text that holds HTML.
QList<HtmlBlockNode> parseHtmlFragmentToBlocks(const QString& text);

// The top-level block that stands for one HTML block node.
MarkdownBlock markdownBlockFromHtmlBlock(const HtmlBlockNode& node);

// One htmlDetails block from the text of a run of lines holding a details element.
MarkdownBlock parseHtmlDetailsBlock(const QString& text);

} // namespace korvel
