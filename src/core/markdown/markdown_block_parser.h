#pragma once

// The Markdown block parser: turns one chat text into its blocks. It knows a fixed subset
// (rules, fenced code, headings, quotes, lettered or numbered choices, bullet and numbered
// lists, pipe tables, paragraphs) and hands HTML to the HTML conversion. It never fails and
// visits every line a bounded number of times.

#include "markdown/message_document.h"

#include <QStringView>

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
// An open list or paragraph continues the same way as an open table: the list holds the
// items of the lines before the first line; the paragraph's text holds its lines before
// the first line, which the walk reads as the paragraph's next line (a paragraph with HTML
// reads on through lastParagraph, as it did when it began).
// A streaming walk says where the lines begin in its text (linesStart) and where the open
// paragraph begins: a paragraph with HTML that reaches the last line from the same place
// as the one lastParagraph last read is read on from what that one settled, without
// comparing them (the caller walks a text that only grew since, else lastParagraph is
// new).
struct MarkdownOpenBlock {
    MarkdownBlock* table = nullptr;
    MarkdownBlock* list = nullptr;
    QString* paragraph = nullptr;
    qsizetype linesStart = -1;
    qsizetype paragraphStart = -1;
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

} // namespace korvel
