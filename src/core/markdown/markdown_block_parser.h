#pragma once

// The Markdown block parser: turns one chat text into its blocks. It knows a fixed subset
// (rules, fenced code, headings, quotes, lettered or numbered choices, bullet and numbered
// lists, pipe tables, paragraphs) and hands HTML to the HTML conversion. It never fails and
// visits every line a bounded number of times.

#include "markdown/message_document.h"

#include <QStringView>

#include <memory>
#include <optional>

namespace korvel {

struct HtmlParagraphPrefix;

// Details runs are parsed again as Markdown, so parsing may nest; beyond this depth a
// text is kept as one plain paragraph instead of being parsed further.
inline constexpr int maxMarkdownNesting = 64;

class MarkdownBlockParser {
public:
    explicit MarkdownBlockParser(QString text) : source(std::move(text)) {}

    QString source;

    MarkdownBlocks parse() const;
};

// The blocks of a text, as MarkdownBlockParser gives them, without a copy of the text.
MarkdownBlocks parseMarkdownText(QStringView text);

// Lines of a text as the parser sees them: "\r\n" counts as "\n", and the text is split at
// "\n" (a final newline gives a final empty line; a lone "\r" stays inside its line). The
// lines are views into the text.
QList<QStringView> splitMarkdownLines(QStringView text);
// The same, told that the units in [plainFrom, plainTo) hold no "\n": they are not searched.
QList<QStringView> splitMarkdownLines(QStringView text, qsizetype plainFrom, qsizetype plainTo);

// Where the walk stood after one step: the next line to read, how many blocks had been made
// and the last line the walk had looked at so far. Everything before the point was decided
// by the lines up to lastRead.
struct MarkdownWalkPoint {
    qsizetype line = 0;
    qsizetype blocks = 0;
    qsizetype lastRead = 0;
    // The step that ended here read a pipe table whose header is the line it began at
    // (the table is the last block before the point).
    bool table = false;
    // The step that ended here read a list, or a paragraph without HTML that made one
    // block, from the line it began at (the block is the last before the point).
    bool list = false;
    bool paragraph = false;
    // The step that ended here read a paragraph with HTML of two or more lines that reaches
    // the last line (or the blank one before it) through lastParagraph, which keeps its
    // joined text.
    bool htmlParagraph = false;
    // The step that ended here read a details run still open at the last line, and left
    // what a longer text reads on from in lastParagraph's details (the block is the last
    // before the point).
    bool details = false;
    // The step that ended here read a quote of Markdown lines from the line it began at (the
    // block is the last before the point).
    bool quote = false;
};

// What a details run still open at the end of a streaming walk settled, so that the walk of
// a longer text reads only what it adds: the tags of the run's lines before its last are
// counted, the HTML outline is read on from the last node that may still change, and the
// body (the text after the summary to the end) is walked on from its own walk points.
struct MarkdownDetailsReadOn {
    qsizetype sourceStart = -1;  // where the run begins in the walk's text
    qsizetype countedLines = 0;  // the run's lines before its last: their tags are counted
    int depth = 0;               // details tags open after those lines
    qsizetype lastLineStart = 0; // run offset of its last line (the part before holds no "\r")
    bool readsOn = false;        // the outline and body below hold what a read settled
    QString startTag;            // the details start tag as written
    qsizetype next = 0;          // run offset of the first node that may still change
    qsizetype bodyStart = -1;    // run offset of the body's first node (-1: none yet)
    qsizetype bodyOffset = -1;   // run offset and length of the body, trimmed, last read
    qsizetype bodyLength = 0;
    bool inlineBody = false;     // the children are the inline paragraph of a body whose
                                 // walk made no block
    // What the last read did: whether it read on from the read before, how many leading
    // children of that read's block it kept in place, and where the walk put the block
    // (an index in its out).
    bool readOnNow = false;
    qsizetype keptChildren = 0;
    qsizetype blockIndex = -1;
    // The body's walk: its points, where each point's line starts in the body, its line
    // count, where its last line starts, and the walk's own paragraph and details state.
    QList<MarkdownWalkPoint> points;
    QList<qsizetype> pointOffsets;
    qsizetype lineCount = 0;
    qsizetype lastLineOffset = 0;
    std::shared_ptr<HtmlParagraphPrefix> bodyPrefix;
    // The block the last read made, handed back by the walk's caller (the block before the
    // walk's restart point): a read that goes on changes its children in place.
    std::optional<MarkdownBlock> block;
};

// Walks the lines from the first, appending their blocks to out, and, when points is
// given, the point reached after every step. The lines are those splitMarkdownLines gives
// for one text (a run of them is read from that text in place).
// With openTable, the lines continue a pipe table whose header, separator and earlier
// rows the block already holds: the walk first reads its further rows from the first
// line, as the table's own step would have, and ends that step (a point marked as a table
// step) where the rows end.
// With lastParagraph, a paragraph that reaches the last line, or the blank one before it,
// reads its HTML from what lastParagraph settled (see appendHtmlParagraphBlocks), and
// lastParagraph takes what it settles: a streaming walk that reads a growing paragraph
// again reads only its end.
// An open list, quote or paragraph continues the same way as an open table: the list holds
// the items of the lines before the first line, the quote their text; the paragraph's text
// holds its lines before the first line, which the walk reads as the paragraph's next line
// (a paragraph with HTML reads on through lastParagraph, as it did when it began).
// A streaming walk says where the lines begin in its text (linesStart) and where the open
// paragraph begins: a paragraph with HTML that reaches the last line from the same place
// as the one lastParagraph last read is read on from what that one settled, without
// comparing them (the caller walks a text that only grew since, else lastParagraph is
// new).
struct MarkdownOpenBlock {
    MarkdownBlock* table = nullptr;
    MarkdownBlock* list = nullptr;
    MarkdownBlock* quote = nullptr;
    QString* paragraph = nullptr;
    qsizetype linesStart = -1;
    qsizetype paragraphStart = -1;
    // The first line continues the details run of lastParagraph's details, whose lines
    // before it are counted there.
    bool details = false;
};
void parseMarkdownLines(const QList<QStringView>& lines, MarkdownBlocks& out,
                        QList<MarkdownWalkPoint>* points = nullptr, MarkdownBlock* openTable = nullptr,
                        HtmlParagraphPrefix* lastParagraph = nullptr);
void parseMarkdownLines(const QList<QStringView>& lines, MarkdownBlocks& out, QList<MarkdownWalkPoint>* points,
                        const MarkdownOpenBlock& open, HtmlParagraphPrefix* lastParagraph);

std::optional<ActionOption> parseActionOptionLine(QStringView line);

bool isMarkdownTableStart(const QList<QStringView>& lines, qsizetype index);
bool isMarkdownTableRow(QStringView line);
bool isMarkdownTableSeparatorCell(QStringView cell);
QStringList splitMarkdownTableRow(QStringView line);
QString normalizeMarkdownTableLine(QStringView line);
QStringList normalizeTableRow(const QStringList& cells, qsizetype count);
QList<MarkdownTableAlignment> normalizeTableAlignments(
    const QList<MarkdownTableAlignment>& alignments, qsizetype count);

MarkdownBlocks parseParagraphLikeContent(const QString& text);
// A paragraph's joined lines with its last `dropLines` lines taken off (each with the line
// end before it), for a walk that reads on from the first line taken off; nothing when no
// line would be left.
std::optional<QString> paragraphWithoutLastLines(QString joined, qsizetype dropLines);

// A quote's text (its lines joined by line ends) without its last line when `dropLines` is
// 1, for a walk that reads on from that line (a quote of two lines or more).
QString quoteWithoutLastLine(QString text, qsizetype dropLines);
// Whether the text holds "<", at least one character other than ">", then ">".
bool containsHtmlTag(QStringView text);

bool hasRenderableParagraphContent(const QString& text);

// White space as the parser's patterns mean it (the trimming set without U+0085).
bool isPatternSpace(char16_t c);

// Code units the Markdown walk has gone over whole on this thread so far, apart from the
// tokenizer's reading: text split into lines, lines searched for a details start, text
// copied into a paragraph and a paragraph compared with the one read before (for tests and
// benchmarks of the work a streaming step costs).
qsizetype markdownUnitsRead();
void countMarkdownUnitsRead(qsizetype units);

// List items a streaming step went over one by one on this thread so far: an item list
// still shared when the walk goes on with it is copied whole, and a list view told nothing
// of which items stayed compares them (for tests and benchmarks of the work a streaming
// step costs).
qsizetype markdownListItemsTouched();
void countMarkdownListItemsTouched(qsizetype items);
// The same for the rows of a Markdown table still open when the walk goes on with it.
qsizetype markdownTableRowsTouched();
void countMarkdownTableRowsTouched(qsizetype rows);

} // namespace korvel
