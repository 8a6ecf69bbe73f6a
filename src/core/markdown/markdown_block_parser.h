#pragma once

// The Markdown block parser: turns one chat text into its blocks. It knows a fixed subset
// (rules, fenced code, headings, quotes, lettered or numbered choices, bullet and numbered
// lists, pipe tables, paragraphs) and hands HTML to the HTML conversion. It never fails and
// visits every line a bounded number of times.

#include "markdown/message_document.h"

#include <QStringView>

#include <optional>

namespace korvel {

// Details runs are parsed again as Markdown, so parsing may nest; beyond this depth a
// text is kept as one plain paragraph instead of being parsed further.
inline constexpr int maxMarkdownNesting = 64;

class MarkdownBlockParser {
public:
    explicit MarkdownBlockParser(QString text) : source(std::move(text)) {}

    QString source;

    MarkdownBlocks parse() const;
};

// Lines of a text as the parser sees them: "\r\n" becomes "\n", then the text is split at
// "\n" (a final newline gives a final empty line; a lone "\r" stays inside its line).
QString normalizeMarkdownLineEnds(const QString& text);
QList<QStringView> splitMarkdownLines(QStringView normalized);

// One block with the lines it was made from: [startLine, endLine).
struct MarkdownBlockSpan {
    MarkdownBlock block;
    qsizetype startLine = 0;
    qsizetype endLine = 0;
};

} // namespace korvel

Q_DECLARE_TYPEINFO(korvel::MarkdownBlockSpan, Q_RELOCATABLE_TYPE);

namespace korvel {

// Walks lines from startLine to the end; the blocks carry their line ranges.
QList<MarkdownBlockSpan> parseMarkdownLines(const QList<QStringView>& lines,
                                            qsizetype startLine);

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

} // namespace korvel
