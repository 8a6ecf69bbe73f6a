#pragma once

// The HTML side of the message parser, as the Markdown block parser calls it: character
// references, inline conversion, block conversion and details runs.

#include "markdown/html_tokenizer.h"
#include "markdown/message_document.h"

#include <memory>

namespace korvel {

struct MarkdownDetailsReadOn;

// The text with its character references ("&amp;", "&#65;", "&#x41;", ...) replaced.
QString decodeHtmlEntities(const QString& text);

// The inline nodes of a text that holds HTML, and of a document's root nodes.
HtmlInlineNodes parseInlineNodes(QStringView text);
HtmlInlineNodes parseInlineNodes(const HtmlDocument& document);

// Whether the inline nodes would draw anything.
bool hasRenderableInlineNodes(const HtmlInlineNodes& nodes);

// The plain text of inline nodes, white space compacted and trimmed.
QString inlineNodesToPlainText(const HtmlInlineNodes& nodes);

// The block nodes of a text that holds HTML, and of a document's root nodes.
QList<HtmlBlockNode> parseHtmlFragmentToBlocks(const QString& text);
QList<HtmlBlockNode> parseBlockNodes(const HtmlDocument& document);

// A list, quote or table of a paragraph's HTML still open where the text ended, and the
// quotes open around it: a longer text only adds children to each. A level is one of these
// elements, outermost first; each but the last has the next as its last child.
struct HtmlOpenLevel {
    HtmlBlockNode node;     // the element's block; its children are those the last read gave
    qsizetype settled = 0;  // how many of them a longer text gives again
    QString startTag;       // the element's start tag as written
    // An open table reads on row by row: settled counts its body rows, startTag holds the
    // table's start tag (tableTag) followed by that of the row group the reading goes on
    // in, if one is open there. The settled rows fix the header when one of them is it
    // (headerCells, as written, and where it came from) and their widest row (columns).
    enum class TableHeader { none, headRow, bodyRow };
    QString tableTag;
    QString rowGroup;       // the open row group's tag, empty when none
    TableHeader header = TableHeader::none;
    qsizetype headerCells = 0;
    qsizetype columns = 0;
};
struct HtmlOpenElement {
    qsizetype length = 0;              // the part of the paragraph last read that is read no
                                       // more: it ends after the innermost level's settled
                                       // children
    QList<HtmlBlockNode> blocksBefore; // the blocks before the outermost element
    QList<HtmlOpenLevel> levels;
};

// What reading a paragraph's HTML settled, for reading a longer paragraph that begins with
// the same text: the blocks of the text's first `length` code units, which end after a
// line break or a block element at the top level with no element open (nothing after them
// can change how they read). The prefix holds no copy of the text: the caller says whether
// the next text agrees with the one last read.
struct HtmlParagraphPrefix {
    qsizetype length = 0;        // the settled part of the paragraph last read
    QList<HtmlBlockNode> blocks; // the blocks the settled part finished
    HtmlInlineNodes run;         // the inline run last read: the first `runLength` nodes
    qsizetype runLength = 0;     // are the settled part's (they end with a line break)
    bool runRenderable = false;  // whether those nodes draw anything
    bool sawBlockElement = false; // the settled part holds a block element
    qsizetype runBlock = -1;     // where the last call put the block made of `run` (an index
                                 // in its out), -1 when the run made none
    // What the last call kept in place: the block it put at keptBlock begins with the first
    // keptNodes inline nodes of the block the call before put there (-1: none).
    qsizetype keptBlock = -1;
    qsizetype keptNodes = 0;
    qsizetype reads = 0;         // calls that read a paragraph with this prefix
    // An open list or quote the last call ended in: a text that begins with its settled
    // part reads only what follows, inside the open elements.
    std::optional<HtmlOpenElement> open;
    // Where the last call put the open element's block (an index in its out, -1: none), and,
    // when it read on from the open element of the call before, how many leading children
    // of each level (outermost first) are those that call gave.
    qsizetype openBlock = -1;
    QList<qsizetype> openKept;
    bool openEnds = false; // the element closed: its block is settled and grows no more
    // Set by the caller before a call: the text agrees with the text of the last call on
    // every code unit both hold (it was read from the same place of a text that only grew
    // since). Without it the text is read whole. A call clears it.
    bool agrees = false;
    // Kept by the caller between calls: where the paragraph last read began in the text it
    // was read from (-1: unknown), and the length of its first line, right-trimmed, when the
    // walk searched that line for a details start and found none (-1: not searched).
    qsizetype sourceStart = -1;
    qsizetype firstLineSearched = -1;
    // The text of the paragraph last read when the caller joined it from lines (kept for the
    // caller, which may take it to read a longer paragraph on without joining it again).
    QString joined;
    // Where the last call put the paragraph's first block (an index in its out).
    qsizetype firstBlock = -1;
    // Set by the caller before a call that agrees: out ends with the blocks the last call
    // made of the first inOut settled blocks (of `blocks`, or with an open element of its
    // blocksBefore), kept by the caller where that call put them. A call that reads on
    // keeps them in place (keptInOut then says how many); one that does not takes them off
    // out first. A call clears it.
    qsizetype inOut = 0;
    qsizetype keptInOut = 0;
    // A details run still open at the end of the text last walked (kept by the walk).
    std::shared_ptr<MarkdownDetailsReadOn> details;
};

// The blocks of a paragraph's text that holds HTML, as a paragraph of it parsed in full
// gives them, appended to out. A text that agrees with the one last read (prefix.agrees)
// and holds the settled part of `prefix` reads only what follows that part; prefix then
// holds what this text settled. The settled run
// is extended in place when prefix holds the only reference to it (a caller that keeps the
// block made of it gives up its nodes first), else it is copied.
void appendHtmlParagraphBlocks(QStringView text, MarkdownBlocks& out, HtmlParagraphPrefix& prefix);

// HTML block nodes made into top-level blocks on this thread so far (for tests and
// benchmarks of the work a streaming step costs).
qsizetype htmlBlocksConverted();

// The top-level block that stands for one HTML block node.
MarkdownBlock markdownBlockFromHtmlBlock(const HtmlBlockNode& node);
MarkdownBlock markdownBlockFromHtmlBlock(HtmlBlockNode&& node);

// Details bodies are parsed again as Markdown, so details runs nest; a body nested deeper
// than this is kept as inline content of one paragraph.
inline constexpr int maxDetailsNesting = 16;

// One htmlDetails block from the text of a run of lines holding a details element. The
// body is parsed from its part of the text when writing it back as markup would give that
// part unchanged, which saves a copy of it at every level of nesting.
MarkdownBlock parseHtmlDetailsBlock(QStringView text);
// The same for a run that reaches the end of a streaming text. readOn gets what a longer
// run that begins with this one reads on from (readsOn is false when it cannot: the run
// holds "\r", has no summary, a body that is not written as it reads back, or details that
// close). readOnHtmlDetailsBlock reads such a longer run: it parses only what follows the
// part settled, changes readOn.block's children in place and returns it; without a
// readOn that reads on, or where the longer run no longer fits (false), the caller parses
// it whole.
MarkdownBlock parseHtmlDetailsBlock(QStringView text, MarkdownDetailsReadOn& readOn);
bool readOnHtmlDetailsBlock(QStringView text, MarkdownDetailsReadOn& readOn);

// The tags that make blocks, and the tags gathered into paragraphs at block level.
bool isBlockHtmlTag(const QString& tag);
bool isInlineHtmlTag(const QString& tag);

// Inline conversion of a tree's nodes; runs of text nodes come out joined.
HtmlInlineNodes parseInlineNodesFromNodeList(const QList<HtmlNodePtr>& nodes);
HtmlInlineNodes mergeAdjacentInlineTextNodes(const HtmlInlineNodes& nodes);

// Blanks before and after newlines removed, three or more newlines made two, trimmed.
QString compactHtmlWhitespace(const QString& text);

// The table of a table element, or absent when it has no cells.
std::optional<HtmlTableData> parseHtmlTable(const HtmlDocument& document, qint32 table);
MarkdownTableAlignment parseHtmlCellAlignment(const HtmlDocument& document, qint32 cell);
QList<HtmlInlineNodes> normalizeInlineTableRow(const QList<HtmlInlineNodes>& row,
                                               qsizetype count);

QList<HtmlControlOption> parseSelectOptions(const HtmlDocument& document, qint32 select);
QList<HtmlDescriptionItem> parseDescriptionList(const HtmlDocument& document, qint32 list);
// The items of a definition list's children from `first` on, appended to items, read as if
// `first` were its first child. When the child `mark` is met, itemsBeforeMark gets how many
// items stood before it.
void appendDescriptionItems(const HtmlDocument& document, qint32 first, QList<HtmlDescriptionItem>& items,
                            qint32 mark = -1, qsizetype* itemsBeforeMark = nullptr);

// The blocks of the markup of a details body, parsed as Markdown.
MarkdownBlocks parseHtmlBodyToMarkdownBlocks(QStringView markup);

} // namespace korvel
