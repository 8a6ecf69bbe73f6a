#include "markdown/markdown_block_parser.h"

#include "markdown/html_blocks.h"
#include "markdown/html_tokenizer.h"
#include "utils/text_utils.h"

#include <algorithm>

namespace korvel {

namespace {

thread_local qsizetype unitsRead = 0;
thread_local qsizetype listItemsTouched = 0;
thread_local qsizetype tableRowsTouched = 0;

// ---- character sets and view helpers --------------------------------------------------

bool isLineTerminator(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029;
}

bool isWordChar(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || isAsciiDigit(c) || c == u'_';
}

char16_t asciiLower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}

QStringView trimView(QStringView s)
{
    return trimmedTextView(s);
}

QStringView trimLeftView(QStringView s)
{
    qsizetype b = 0;
    while (b < s.size() && isTrimSpace(s[b].unicode()))
        ++b;
    return s.sliced(b);
}

QStringView trimRightView(QStringView s)
{
    qsizetype e = s.size();
    while (e > 0 && isTrimSpace(s[e - 1].unicode()))
        --e;
    return s.first(e);
}

// Index after a run of pattern white space starting at i.
qsizetype skipPatternSpace(QStringView s, qsizetype i)
{
    while (i < s.size() && isPatternSpace(s[i].unicode()))
        ++i;
    return i;
}

// Case-insensitive (ASCII) "details" at i.
bool detailsWordAt(QStringView s, qsizetype i)
{
    static constexpr char16_t word[] = u"details";
    if (i + 7 > s.size())
        return false;
    for (qsizetype k = 0; k < 7; ++k) {
        if (asciiLower(s[i + k].unicode()) != word[k])
            return false;
    }
    return true;
}

// Matches of "<details\b" and "</details\s*>", case-insensitive.
struct DetailsTags {
    int opens = 0;
    int closes = 0;
};

DetailsTags countDetailsTags(QStringView s)
{
    DetailsTags tags;
    for (qsizetype i = findChar(s, u'<'); i >= 0; i = findChar(s, u'<', i + 1)) {
        if (detailsWordAt(s, i + 1)) {
            const qsizetype after = i + 8;
            if (after >= s.size() || !isWordChar(s[after].unicode()))
                ++tags.opens;
        } else if (i + 1 < s.size() && s[i + 1] == u'/' && detailsWordAt(s, i + 2)) {
            const qsizetype after = skipPatternSpace(s, i + 9);
            if (after < s.size() && s[after] == u'>')
                ++tags.closes;
        }
    }
    return tags;
}

// The index of the first "<" at or after from that a "d" or "D" follows, or -1. A line of
// HTML holds a "<" every few characters: eight places are tested a step.
qsizetype findTagStartingWithD(QStringView s, qsizetype from)
{
    const qsizetype n = s.size();
    const char16_t* u = s.utf16();
    qsizetype i = from;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i lt = _mm_set1_epi16(short(u'<'));
    const __m128i d = _mm_set1_epi16(short(u'd'));
    const __m128i lower = _mm_set1_epi16(0x20);
    for (; i + 9 <= n; i += 8) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 1));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi16(here, lt), _mm_cmpeq_epi16(_mm_or_si128(after, lower), d));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return i + qCountTrailingZeroBits(quint32(mask)) / 2;
    }
#endif
    for (; i + 1 < n; ++i) {
        if (u[i] == u'<' && (u[i + 1] | 0x20) == u'd')
            return i;
    }
    return -1;
}

// Whether s holds a details start tag at or after from.
bool hasDetailsStart(QStringView s, qsizetype from = 0)
{
    unitsRead += s.size() - std::min(from, s.size());
    for (qsizetype i = findTagStartingWithD(s, from); i >= 0; i = findTagStartingWithD(s, i + 1)) {
        if (detailsWordAt(s, i + 1)
            && (i + 8 >= s.size() || !isWordChar(s[i + 8].unicode())))
            return true;
    }
    return false;
}

bool isRuleLine(QStringView line)
{
    const QStringView t = trimView(line);
    return t == u"---" || t == u"***";
}

bool isFenceLine(QStringView line)
{
    return trimLeftView(line).startsWith(u"```");
}

// "^(#{1,6})\s+" on the left-trimmed line: the number of "#", or 0.
int headingMarker(QStringView leftTrimmed)
{
    qsizetype hashes = 0;
    while (hashes < leftTrimmed.size() && leftTrimmed[hashes] == u'#')
        ++hashes;
    if (hashes < 1 || hashes > 6 || hashes >= leftTrimmed.size()
        || !isPatternSpace(leftTrimmed[hashes].unicode()))
        return 0;
    return int(hashes);
}

// "^(#{1,6})\s+(.+)$" on the left-trimmed, right-trimmed line: the level and the text.
std::optional<QPair<int, QStringView>> matchHeading(QStringView leftTrimmed)
{
    const int level = headingMarker(leftTrimmed);
    if (level == 0)
        return std::nullopt;
    const qsizetype contentStart = skipPatternSpace(leftTrimmed, level);
    QStringView content = leftTrimmed.sliced(contentStart);
    // The line is right-trimmed, so "(.+)$" takes all that follows the blanks, which must
    // hold no line terminator.
    if (content.isEmpty())
        return std::nullopt;
    for (QChar c : content) {
        if (isLineTerminator(c.unicode()))
            return std::nullopt;
    }
    return QPair<int, QStringView>{level, content};
}

// "^\s*>\s?": the length of the match, or -1.
qsizetype quoteMarker(QStringView line)
{
    const qsizetype i = skipPatternSpace(line, 0);
    if (i >= line.size() || line[i] != u'>')
        return -1;
    if (i + 1 < line.size() && isPatternSpace(line[i + 1].unicode()))
        return i + 2;
    return i + 1;
}

// "^\s*[-*+]\s+": the length of the match, or -1.
qsizetype bulletMarker(QStringView line)
{
    qsizetype i = skipPatternSpace(line, 0);
    if (i >= line.size() || (line[i] != u'-' && line[i] != u'*' && line[i] != u'+'))
        return -1;
    ++i;
    const qsizetype end = skipPatternSpace(line, i);
    return end > i ? end : -1;
}

// "^\s*\d+\.\s+": the length of the match, or -1.
qsizetype numberMarker(QStringView line)
{
    qsizetype i = skipPatternSpace(line, 0);
    const qsizetype digits = i;
    while (i < line.size() && isAsciiDigit(line[i].unicode()))
        ++i;
    if (i == digits || i >= line.size() || line[i] != u'.')
        return -1;
    ++i;
    const qsizetype end = skipPatternSpace(line, i);
    return end > i ? end : -1;
}

QStringView sepCellCheck(QStringView cell)
{
    return trimView(cell);
}

QString joinLines(const QList<QStringView>& lines, qsizetype from, qsizetype to)
{
    qsizetype size = 0;
    for (qsizetype i = from; i < to; ++i)
        size += lines[i].size() + 1;
    QString out;
    out.reserve(size);
    for (qsizetype i = from; i < to; ++i) {
        if (i > from)
            out += u'\n';
        out += lines[i];
    }
    return out;
}

MarkdownTableAlignment separatorAlignment(QStringView cell)
{
    const QStringView t = trimView(cell);
    const bool starts = t.startsWith(u':');
    const bool ends = t.endsWith(u':');
    if (starts && ends)
        return MarkdownTableAlignment::center;
    if (ends)
        return MarkdownTableAlignment::right;
    return MarkdownTableAlignment::left;
}

// ---- table rows -----------------------------------------------------------------------

// Whether a line may hold a table bar once normalised.
bool mayHoldTableBar(QStringView s)
{
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u == u'|' || u == 0x5A04 || u == 0x951D)
            return true;
    }
    return false;
}

// A table line with its garbled bars ("锝?" and "娄", a full-width bar decoded with the
// wrong code page) read as "|": the line itself when it holds none, else the copy in
// storage.
QStringView normalizedTableLine(QStringView line, QString& storage)
{
    if (!line.contains(QChar(0x951D)) && !line.contains(QChar(0x5A04)))
        return line;
    storage = line.toString();
    storage.replace(QString(QChar(0x951D)) + u'?', u"|"_qs);
    storage.replace(QChar(0x5A04), u'|');
    return storage;
}

// The cells part of a normalised line: trimmed, without one leading and one trailing bar.
QStringView tableRowCells(QStringView normalized)
{
    QStringView t = trimView(normalized);
    if (t.startsWith(u'|'))
        t = t.sliced(1);
    if (t.endsWith(u'|'))
        t.chop(1);
    return t;
}

// The number of cells in a row's cells part: its bars that no backslash escapes, plus one.
qsizetype countTableCells(QStringView row)
{
    qsizetype cells = 1;
    for (qsizetype i = 0; i < row.size(); ++i) {
        if (row[i] == u'\\')
            ++i;
        else if (row[i] == u'|')
            ++cells;
    }
    return cells;
}

// Calls f with every cell of a row's cells part, trimmed, escapes applied ("\\x" is "x",
// a final lone backslash is dropped). A cell without a backslash is a view into the row;
// one with escapes is written out into scratch.
template <typename F>
void forEachTableCell(QStringView row, QString& scratch, F&& f)
{
    qsizetype start = 0;
    bool escaped = false;
    for (qsizetype i = 0; i <= row.size(); ++i) {
        if (i < row.size() && row[i] == u'\\') {
            escaped = true;
            if (i + 1 < row.size())
                ++i; // the escaped character is no bar
            continue;
        }
        if (i < row.size() && row[i] != u'|')
            continue;
        const QStringView cell = row.sliced(start, i - start);
        if (!escaped) {
            f(trimView(cell));
        } else {
            scratch.clear();
            for (qsizetype k = 0; k < cell.size(); ++k) {
                if (cell[k] == u'\\') {
                    if (k + 1 < cell.size())
                        scratch += cell[++k];
                } else {
                    scratch += cell[k];
                }
            }
            f(trimView(scratch));
        }
        start = i + 1;
        escaped = false;
    }
}

// Whether a normalised, trimmed line is a table row: a bar and at least two cells.
bool isTableRowText(QStringView t)
{
    return !t.isEmpty() && t.contains(u'|') && countTableCells(tableRowCells(t)) > 1;
}

// ---- paragraphs -----------------------------------------------------------------------

// Appends the blocks of a paragraph's text, which is trimmed and not empty: the HTML
// blocks of a text with tags, else one paragraph unless it draws nothing.
void appendParagraphBlocks(const QString& t, MarkdownBlocks& out)
{
    if (containsHtmlTag(t)) {
        const HtmlDocument document(t);
        QList<HtmlBlockNode> nodes = parseBlockNodes(document);
        if (!nodes.isEmpty()) {
            for (HtmlBlockNode& node : nodes)
                out.append(markdownBlockFromHtmlBlock(std::move(node)));
            return;
        }
        HtmlInlineNodes inlineNodes = parseInlineNodes(document);
        if (hasRenderableInlineNodes(inlineNodes)) {
            MarkdownBlock block;
            block.inlineNodes = std::move(inlineNodes);
            out.append(std::move(block));
        }
        return;
    }
    // Without tags the text draws something unless its character references decode to
    // white space only ("&nbsp;").
    if (findChar(t, u'&') >= 0 && decodesToWhiteSpaceOnly(t))
        return;
    MarkdownBlock block;
    block.text = t;
    out.append(std::move(block));
}

// ---- the walk -------------------------------------------------------------------------

class LineWalker {
public:
    LineWalker(const QList<QStringView>& lines, MarkdownBlocks& out,
               QList<MarkdownWalkPoint>* points, HtmlParagraphPrefix* lastParagraph)
        : lines_(lines), out_(out), points_(points), lastParagraph_(lastParagraph) {}

    void setWalkStart(qsizetype offset) { walkStart_ = lines_.isEmpty() ? -1 : offset; }

    void walk(const MarkdownOpenBlock& open)
    {
        qsizetype index = 0;
        const bool continued = open.details && lastParagraph_ && lastParagraph_->details;
        if (open.table || open.list || open.quote || open.paragraph || continued) {
            index = open.table  ? tableRows(std::move(*open.table), 0)
                : open.list     ? listItems(std::move(*open.list), 0)
                : open.quote    ? quoteLines(std::move(*open.quote), 0, true)
                : continued     ? detailsRun(0, true)
                                : paragraphOn(std::move(*open.paragraph), 0, open.paragraphStart, -1);
            dropKeptParagraphBlocks();
            if (points_)
                points_->append({index, out_.size(), lastRead_, tableStep_, listStep_, paragraphStep_,
                                 htmlParagraphStep_, detailsStep_, quoteStep_});
        }
        while (index < lines_.size()) {
            tableStep_ = false;
            listStep_ = false;
            quoteStep_ = false;
            paragraphStep_ = false;
            htmlParagraphStep_ = false;
            detailsStep_ = false;
            index = step(index);
            dropKeptParagraphBlocks();
            if (points_)
                points_->append({index, out_.size(), lastRead_, tableStep_, listStep_, paragraphStep_,
                                 htmlParagraphStep_, detailsStep_, quoteStep_});
        }
        // What a details run left is for the walk that reads on from this one.
        if (lastParagraph_ && !detailsStep_)
            lastParagraph_->details.reset();
    }

private:
    // Every line the walk looks at goes through here, so that each walk point knows the
    // last line its decisions depended on.
    QStringView read(qsizetype i)
    {
        lastRead_ = std::max(lastRead_, i);
        return lines_[i];
    }

    // Whether the lines at i and i + 1 open a table (the second is read when it exists).
    bool tableStartsAt(qsizetype i)
    {
        if (i + 1 < lines_.size())
            read(i + 1);
        return isMarkdownTableStart(lines_, i);
    }

    void add(MarkdownBlock block, qsizetype /*start*/, qsizetype /*end*/)
    {
        dropKeptParagraphBlocks();
        out_.append(std::move(block));
    }

    // The blocks of the last paragraph's settled part that the caller kept at the end of
    // out_ stand only for that paragraph read on: any other step takes them off first.
    void dropKeptParagraphBlocks()
    {
        if (!lastParagraph_ || lastParagraph_->inOut == 0)
            return;
        out_.resize(out_.size() - lastParagraph_->inOut);
        lastParagraph_->inOut = 0;
    }

    // Applies the first test that fits the line at index; returns the next index.
    qsizetype step(qsizetype index)
    {
        const QStringView line = read(index);
        const QStringView r = trimRightView(line);
        const QStringView trimmed = trimLeftView(r);
        const qsizetype n = lines_.size();

        if (trimmed.isEmpty())
            return index + 1;

        if (trimmed == u"---" || trimmed == u"***") {
            add(horizontalRuleBlock(), index, index + 1);
            return index + 1;
        }

        if (trimmed.startsWith(u"```")) {
            qsizetype j = index + 1;
            while (j < n && !isFenceLine(read(j)))
                ++j;
            MarkdownBlock block;
            block.type = MarkdownBlockType::code;
            block.text = joinLines(lines_, index + 1, j);
            const qsizetype end = j < n ? j + 1 : n;
            add(std::move(block), index, end);
            return end;
        }

        if (detailsAllowed() && hasDetailsStart(r, detailsSearchFrom(index)))
            return detailsRun(index, false);

        if (const auto heading = matchHeading(trimmed)) {
            MarkdownBlock block;
            block.type = MarkdownBlockType::heading;
            block.level = heading->first;
            block.text = trimView(heading->second).toString();
            add(std::move(block), index, index + 1);
            return index + 1;
        }

        if (quoteMarker(r) >= 0) {
            MarkdownBlock block;
            block.type = MarkdownBlockType::blockquote;
            return quoteLines(std::move(block), index, false);
        }

        if (parseActionOptionLine(r)) {
            qsizetype j = index;
            MarkdownBlock block;
            block.type = MarkdownBlockType::actionOptions;
            while (j < n) {
                auto option = parseActionOptionLine(read(j));
                if (!option)
                    break;
                block.options.append(std::move(*option));
                ++j;
            }
            add(std::move(block), index, j);
            return j;
        }

        if (bulletMarker(r) >= 0)
            return listRun(index, MarkdownBlockType::unorderedList, bulletMarker);
        if (numberMarker(r) >= 0)
            return listRun(index, MarkdownBlockType::orderedList, numberMarker);

        if (tableStartsAt(index))
            return table(index);

        return paragraph(index);
    }

    static bool detailsAllowed();

    // Reads a details run from line index: its lines up to the one where its tags close,
    // else to the last. continued: line index (0) continues the run that lastParagraph_'s
    // details left open, whose lines before it are counted there. A streaming walk reads
    // a run that reaches the last line on from what the run it read last time settled,
    // when that one began at the same place (the text only grew since).
    qsizetype detailsRun(qsizetype index, bool continued)
    {
        const qsizetype n = lines_.size();
        const qsizetype start = continued ? lastParagraph_->details->sourceStart : sourceOffset(index);
        std::shared_ptr<MarkdownDetailsReadOn> readOn;
        if (lastParagraph_ && lastParagraph_->details && start >= 0 && lastParagraph_->details->sourceStart == start
            && (continued || index + lastParagraph_->details->countedLines < n))
            readOn = lastParagraph_->details;
        const qsizetype countedBefore = continued ? readOn->countedLines : 0;
        // Where the run begins: the lines before the first of a continued run are in the
        // same text, before it.
        const QChar* begin = continued ? lines_[0].data() - (walkStart_ - start) : lines_[index].data();
        int depth = 0;
        qsizetype j = index;
        if (readOn && !continued) { // the lines counted before are the same lines
            j = index + readOn->countedLines;
            lastRead_ = std::max(lastRead_, j - 1);
        }
        if (readOn)
            depth = readOn->depth;
        int depthBeforeLast = depth;
        while (j < n) {
            depthBeforeLast = depth;
            const QStringView line = read(j);
            unitsRead += line.size();
            const DetailsTags tags = countDetailsTags(line);
            depth += tags.opens - tags.closes;
            ++j;
            if (depth < 1)
                break;
        }
        const QStringView last = lines_[j - 1];
        const QStringView run(begin, last.data() + last.size());
        // A "\r" in the part not searched before: the run is joined from its lines.
        const qsizetype searched = readOn ? std::min(readOn->lastLineStart, run.size()) : 0;
        unitsRead += run.size() - searched;
        if (run.sliced(searched).contains(u'\r')) {
            if (lastParagraph_)
                lastParagraph_->details.reset();
            if (continued) {
                const QList<QStringView> runLines = splitMarkdownLines(run);
                add(parseHtmlDetailsBlock(joinLines(runLines, 0, runLines.size())), index, j);
            } else {
                add(parseHtmlDetailsBlock(joinLines(lines_, index, j)), index, j);
            }
            return j;
        }
        if (!lastParagraph_ || start < 0 || j < n || depth < 1) {
            add(parseHtmlDetailsBlock(run), index, j);
            return j;
        }
        // The run reaches the last line, open.
        MarkdownBlock block;
        if (readOn && readOnHtmlDetailsBlock(run, *readOn)) {
            block = std::move(*readOn->block);
            readOn->readOnNow = true;
        } else {
            readOn = std::make_shared<MarkdownDetailsReadOn>();
            block = parseHtmlDetailsBlock(run, *readOn);
            readOn->readOnNow = false;
            readOn->keptChildren = 0;
        }
        readOn->block.reset();
        dropKeptParagraphBlocks();
        readOn->blockIndex = out_.size();
        if (readOn->readsOn) {
            readOn->sourceStart = start;
            readOn->countedLines = countedBefore + (n - 1 - index);
            readOn->depth = depthBeforeLast;
            readOn->lastLineStart = lines_[n - 1].data() - begin;
            lastParagraph_->details = std::move(readOn);
            detailsStep_ = true;
        }
        add(std::move(block), index, j);
        return j;
    }

    qsizetype listRun(qsizetype index, MarkdownBlockType type, qsizetype (*)(QStringView))
    {
        MarkdownBlock block;
        block.type = type;
        return listItems(std::move(block), index);
    }

    // Reads the lines of a quote from line j on, each without its marker, joined by line
    // ends, and adds it; returns the line after. With `continues` the block already holds
    // the quote's lines before j. A line depends on itself only.
    qsizetype quoteLines(MarkdownBlock block, qsizetype j, bool continues)
    {
        quoteStep_ = true;
        for (bool first = !continues; j < lines_.size(); ++j, first = false) {
            const qsizetype marker = quoteMarker(read(j));
            if (marker < 0)
                break;
            if (!first)
                block.text += u'\n';
            block.text += lines_[j].sliced(marker);
        }
        add(std::move(block), j, j);
        return j;
    }

    // Reads the items of a list from line j on and adds it; returns the line after. An item
    // depends on its own line only.
    qsizetype listItems(MarkdownBlock block, qsizetype j)
    {
        listStep_ = true;
        const auto marker = block.type == MarkdownBlockType::orderedList ? numberMarker : bulletMarker;
        while (j < lines_.size()) {
            const qsizetype length = marker(read(j));
            if (length < 0)
                break;
            block.items.append(trimRightView(read(j).sliced(length)).toString());
            ++j;
        }
        add(std::move(block), j, j);
        return j;
    }

    qsizetype table(qsizetype index)
    {
        MarkdownBlock block;
        block.type = MarkdownBlockType::table;
        block.headers = splitMarkdownTableRow(read(index));
        const qsizetype columns = block.headers.size();
        QString normalized;
        QString scratch;
        QList<MarkdownTableAlignment> alignments;
        forEachTableCell(tableRowCells(normalizedTableLine(read(index + 1), normalized)), scratch,
                         [&](QStringView cell) { alignments.append(separatorAlignment(cell)); });
        block.alignments = normalizeTableAlignments(alignments, columns);
        return tableRows(std::move(block), index + 2);
    }

    // Reads the body rows of a table from line j on and adds it; returns the line after.
    qsizetype tableRows(MarkdownBlock block, qsizetype j)
    {
        tableStep_ = true;
        const qsizetype columns = block.headers.size();
        QString normalized;
        QString scratch;
        while (j < lines_.size()) {
            const QStringView t = trimView(normalizedTableLine(read(j), normalized));
            if (t.isEmpty() || !t.contains(u'|'))
                break;
            const QStringView row = tableRowCells(t);
            const qsizetype count = countTableCells(row);
            if (count < 2)
                break;
            // Cut to the column count but not padded (see MarkdownBlock::tableCell): a wide
            // header over many one-cell rows would otherwise cost columns × rows.
            QStringList cells;
            cells.reserve(std::min(count, columns));
            forEachTableCell(row, scratch, [&](QStringView cell) {
                if (cells.size() < columns)
                    cells.append(cell.toString());
            });
            block.rows.append(std::move(cells));
            ++j;
        }
        add(std::move(block), j, j);
        return j;
    }

    bool endsParagraph(qsizetype j)
    {
        const QStringView line = read(j);
        if (isBlank(line) || isRuleLine(line) || isFenceLine(line) || hasDetailsStart(line))
            return true;
        if (tableStartsAt(j))
            return true;
        if (headingMarker(trimLeftView(line)) > 0 || quoteMarker(line) >= 0)
            return true;
        if (parseActionOptionLine(line))
            return true;
        return bulletMarker(line) >= 0 || numberMarker(line) >= 0;
    }

    // Where line i starts in the text the walk reads, when the walk's caller said (else -1).
    qsizetype sourceOffset(qsizetype i) const
    {
        if (!lastParagraph_ || walkStart_ < 0)
            return -1;
        return walkStart_ + (lines_[i].data() - lines_[0].data());
    }

    // Where the search of line i for a details start begins. The step at the first line of
    // the last paragraph the walk before read searched that line whole and found none;
    // the line has since only grown (the paragraph reads from the same place), so a start
    // tag can only reach past its old end.
    qsizetype detailsSearchFrom(qsizetype i) const
    {
        if (!lastParagraph_ || lastParagraph_->firstLineSearched < 0 || lastParagraph_->sourceStart < 0
            || sourceOffset(i) != lastParagraph_->sourceStart)
            return 0;
        return std::max<qsizetype>(0, lastParagraph_->firstLineSearched - 8);
    }

    qsizetype paragraph(qsizetype index)
    {
        // The lines are not blank: right-trimming each and left-trimming the first trims
        // the joined text.
        const QStringView first = trimView(read(index));
        const qsizetype start = sourceOffset(index);
        const qsizetype searched = detailsAllowed() ? trimRightView(lines_[index]).size() : -1;
        // The last paragraph of one line with HTML is read where it stands: it may be the
        // whole reply, and a streaming walk reads it again at every step.
        if (lastParagraph_ && index + 2 >= lines_.size() && (index + 1 == lines_.size() || endsParagraph(index + 1))
            && containsHtmlTag(first)) {
            readLastHtmlParagraph(first, start, searched);
            lastParagraph_->joined = QString();
            return index + 1;
        }
        unitsRead += first.size();
        return paragraphOn(first.toString(), index + 1, start, searched);
    }

    // Reads the HTML of the paragraph that reaches the last line on from what the last
    // paragraph read settled, when it agrees with that one: it begins where that one
    // began, in a text that only grew since.
    void readLastHtmlParagraph(QStringView text, qsizetype start, qsizetype searched)
    {
        HtmlParagraphPrefix& prefix = *lastParagraph_;
        prefix.agrees = start >= 0 && start == prefix.sourceStart;
        appendHtmlParagraphBlocks(text, out_, prefix);
        prefix.sourceStart = start;
        prefix.firstLineSearched = start >= 0 ? searched : -1;
    }

    // Reads a paragraph on from line `from`, its next line; `text` holds its lines before.
    // The paragraph begins at `start` in the walk's text (-1: unknown); its first line,
    // right-trimmed, is `searched` long when the walk searched it for a details start
    // (-1: it did not).
    qsizetype paragraphOn(QString text, qsizetype from, qsizetype start, qsizetype searched)
    {
        qsizetype j = from;
        while (j < lines_.size() && !endsParagraph(j))
            ++j;
        qsizetype size = text.size();
        for (qsizetype i = from; i < j; ++i)
            size += lines_[i].size() + 1;
        // The last paragraph of a streaming walk may be read on next time: its text grows
        // by a half at a time, so adding its lines does not copy it every step.
        const bool last = lastParagraph_ && j + 1 >= lines_.size();
        if (size > text.capacity())
            text.reserve(last ? std::max(size, text.size() + text.size() / 2) : size);
        unitsRead += size - text.size();
        for (qsizetype i = from; i < j; ++i) {
            text += u'\n';
            text += trimRightView(lines_[i]);
        }
        const bool plain = !containsHtmlTag(text);
        if (plain || !last)
            dropKeptParagraphBlocks();
        const qsizetype before = out_.size();
        if (!plain && last) {
            readLastHtmlParagraph(text, start, searched);
            // Its text is kept for a walk that goes on from it.
            htmlParagraphStep_ = true;
            lastParagraph_->joined = std::move(text);
        } else {
            appendParagraphBlocks(text, out_);
        }
        // Its text is the block's: a walk may go on from it.
        paragraphStep_ = plain && out_.size() == before + 1;
        return j;
    }

    const QList<QStringView>& lines_;
    MarkdownBlocks& out_;
    QList<MarkdownWalkPoint>* points_;
    HtmlParagraphPrefix* lastParagraph_;
    qsizetype walkStart_ = -1; // where the first line starts in the text the caller walks
    qsizetype lastRead_ = -1;
    bool tableStep_ = false; // the current step read a pipe table
    bool listStep_ = false;      // ... a list
    bool quoteStep_ = false;     // ... a quote of Markdown lines
    bool paragraphStep_ = false; // ... a paragraph without HTML into one block
    bool htmlParagraphStep_ = false; // ... a paragraph with HTML of lines, kept by lastParagraph_
    bool detailsStep_ = false; // ... a details run open at the last line, kept by lastParagraph_
};

// Depth of nested parses on this thread (a details body is parsed again as Markdown).
thread_local int parseDepth = 0;

bool LineWalker::detailsAllowed()
{
    return parseDepth < maxMarkdownNesting;
}

struct DepthGuard {
    DepthGuard() { ++parseDepth; }
    ~DepthGuard() { --parseDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

} // namespace

qsizetype markdownUnitsRead()
{
    return unitsRead;
}

void countMarkdownUnitsRead(qsizetype units)
{
    unitsRead += units;
}

qsizetype markdownListItemsTouched()
{
    return listItemsTouched;
}

void countMarkdownListItemsTouched(qsizetype items)
{
    listItemsTouched += items;
}

qsizetype markdownTableRowsTouched()
{
    return tableRowsTouched;
}

void countMarkdownTableRowsTouched(qsizetype rows)
{
    tableRowsTouched += rows;
}

bool isPatternSpace(char16_t c)
{
    return c != 0x85 && isTrimSpace(c);
}

QList<QStringView> splitMarkdownLines(QStringView text)
{
    return splitMarkdownLines(text, 0, 0);
}

QList<QStringView> splitMarkdownLines(QStringView text, qsizetype plainFrom, qsizetype plainTo)
{
    // The same lines as replacing every "\r\n" by "\n" and splitting at "\n", without the
    // copy: a line that a "\n" ends loses one "\r" before it.
    plainFrom = std::clamp<qsizetype>(plainFrom, 0, text.size());
    plainTo = std::clamp<qsizetype>(plainTo, plainFrom, text.size());
    unitsRead += text.size() - (plainTo - plainFrom);
    const auto nextLineEnd = [&](qsizetype from) {
        if (from < plainFrom) {
            const qsizetype nl = findChar(text.first(plainFrom), u'\n', from);
            if (nl >= 0)
                return nl;
        }
        return findChar(text, u'\n', std::max(from, plainTo));
    };
    QList<QStringView> lines;
    lines.reserve(std::min<qsizetype>(text.size() / 32 + 1, 1024));
    qsizetype start = 0;
    for (;;) {
        const qsizetype nl = nextLineEnd(start);
        if (nl < 0) {
            lines.append(text.sliced(start));
            return lines;
        }
        qsizetype end = nl;
        if (end > start && text[end - 1] == u'\r')
            --end;
        lines.append(text.sliced(start, end - start));
        start = nl + 1;
    }
}

void parseMarkdownLines(const QList<QStringView>& lines, MarkdownBlocks& out,
                        QList<MarkdownWalkPoint>* points, MarkdownBlock* openTable,
                        HtmlParagraphPrefix* lastParagraph)
{
    DepthGuard guard;
    LineWalker(lines, out, points, lastParagraph).walk({openTable, nullptr, nullptr});
}

void parseMarkdownLines(const QList<QStringView>& lines, MarkdownBlocks& out, QList<MarkdownWalkPoint>* points,
                        const MarkdownOpenBlock& open, HtmlParagraphPrefix* lastParagraph)
{
    DepthGuard guard;
    LineWalker walker(lines, out, points, lastParagraph);
    walker.setWalkStart(open.linesStart);
    walker.walk(open);
}

MarkdownBlocks parseMarkdownText(QStringView text)
{
    MarkdownBlocks blocks;
    if (parseDepth >= maxMarkdownNesting) {
        // Too deeply nested to parse further: keep the text as it is.
        const QStringView t = trimView(text);
        if (!t.isEmpty()) {
            MarkdownBlock block;
            block.text = t.toString();
            blocks.append(std::move(block));
        }
        return blocks;
    }
    parseMarkdownLines(splitMarkdownLines(text), blocks);
    // The lists grew one block and one item at a time; a parse result is kept as long as
    // its message, so it gives back the room it grew into (a reply of one-letter paragraphs
    // or list items is almost all blocks or items).
    blocks.squeeze();
    for (MarkdownBlock& block : blocks)
        block.items.squeeze();
    return blocks;
}

MarkdownBlocks MarkdownBlockParser::parse() const
{
    return parseMarkdownText(source);
}

std::optional<ActionOption> parseActionOptionLine(QStringView line)
{
    // ^\s*([A-Ea-e1-5])[.)）、]\s*(.+?)\s*$
    qsizetype i = skipPatternSpace(line, 0);
    if (i >= line.size())
        return std::nullopt;
    const char16_t key = line[i].unicode();
    const bool letter = (key >= u'A' && key <= u'E') || (key >= u'a' && key <= u'e');
    const bool digit = key >= u'1' && key <= u'5';
    if (!letter && !digit)
        return std::nullopt;
    ++i;
    if (i >= line.size())
        return std::nullopt;
    const char16_t sep = line[i].unicode();
    if (sep != u'.' && sep != u')' && sep != 0xFF09 && sep != 0x3001)
        return std::nullopt;
    const QStringView rest = line.sliced(i + 1);
    if (rest.isEmpty())
        return std::nullopt;
    const qsizetype lead = skipPatternSpace(rest, 0);
    QString label;
    if (lead == rest.size()) {
        // Only blanks follow: the label is one blank, which trims to nothing; it needs a
        // blank that "." can match.
        bool any = false;
        for (QChar c : rest)
            any = any || !isLineTerminator(c.unicode());
        if (!any)
            return std::nullopt;
    } else {
        qsizetype tail = rest.size();
        while (tail > lead && isPatternSpace(rest[tail - 1].unicode()))
            --tail;
        const QStringView group = rest.sliced(lead, tail - lead);
        for (QChar c : group) {
            if (isLineTerminator(c.unicode()))
                return std::nullopt;
        }
        label = trimView(group).toString();
    }
    static const QString keys[] = {u"A"_qs, u"B"_qs, u"C"_qs, u"D"_qs, u"E"_qs,
                                   u"1"_qs, u"2"_qs, u"3"_qs, u"4"_qs, u"5"_qs};
    const QString& keyText = letter ? keys[asciiLower(key) - u'a'] : keys[5 + (key - u'1')];
    return ActionOption{keyText, label};
}

QString normalizeMarkdownTableLine(QStringView line)
{
    QString normalized;
    return normalizedTableLine(line, normalized).toString();
}

QStringList splitMarkdownTableRow(QStringView line)
{
    QString normalized;
    const QStringView row = tableRowCells(normalizedTableLine(line, normalized));
    QStringList cells;
    cells.reserve(countTableCells(row));
    QString scratch;
    forEachTableCell(row, scratch, [&](QStringView cell) { cells.append(cell.toString()); });
    return cells;
}

bool isMarkdownTableRow(QStringView line)
{
    QString normalized;
    return isTableRowText(trimView(normalizedTableLine(line, normalized)));
}

bool isMarkdownTableSeparatorCell(QStringView cell)
{
    // ^:?\s*-+\s*:?$
    const QStringView t = sepCellCheck(cell);
    qsizetype i = 0;
    if (i < t.size() && t[i] == u':')
        ++i;
    i = skipPatternSpace(t, i);
    const qsizetype dashes = i;
    while (i < t.size() && t[i] == u'-')
        ++i;
    if (i == dashes)
        return false;
    i = skipPatternSpace(t, i);
    if (i < t.size() && t[i] == u':')
        ++i;
    return i == t.size();
}

bool isMarkdownTableStart(const QList<QStringView>& lines, qsizetype index)
{
    if (index < 0 || index + 1 >= lines.size())
        return false;
    const QStringView header = lines[index];
    const QStringView separator = lines[index + 1];
    // Cheap rejections first. A separator line holds nothing but bars, colons, hyphens,
    // blanks and escapes (a line of prose fails at its first character), and both lines
    // must hold a bar (after normalisation).
    for (QChar c : separator) {
        const char16_t u = c.unicode();
        if (u != u'|' && u != u':' && u != u'-' && u != u'\\' && u != u'?' && u != 0x5A04
            && u != 0x951D && !isTrimSpace(u))
            return false;
    }
    if (!mayHoldTableBar(separator) || !mayHoldTableBar(header))
        return false;
    QString normalizedHeader;
    QString normalizedSeparator;
    const QStringView headerText = trimView(normalizedTableLine(header, normalizedHeader));
    const QStringView separatorText = trimView(normalizedTableLine(separator, normalizedSeparator));
    if (!isTableRowText(headerText) || !isTableRowText(separatorText))
        return false;
    const QStringView separatorRow = tableRowCells(separatorText);
    if (countTableCells(tableRowCells(headerText)) != countTableCells(separatorRow))
        return false;
    bool all = true;
    QString scratch;
    forEachTableCell(separatorRow, scratch,
                     [&](QStringView cell) { all = all && isMarkdownTableSeparatorCell(cell); });
    return all;
}

QStringList normalizeTableRow(const QStringList& cells, qsizetype count)
{
    if (cells.size() == count)
        return cells;
    if (cells.size() > count)
        return cells.first(count);
    QStringList out = cells;
    while (out.size() < count)
        out.append(QString());
    return out;
}

QList<MarkdownTableAlignment> normalizeTableAlignments(
    const QList<MarkdownTableAlignment>& alignments, qsizetype count)
{
    if (alignments.size() == count)
        return alignments;
    if (alignments.size() > count)
        return alignments.first(count);
    QList<MarkdownTableAlignment> out = alignments;
    while (out.size() < count)
        out.append(MarkdownTableAlignment::left);
    return out;
}

bool containsHtmlTag(QStringView text)
{
    // The first "<" since the last ">" opens; a ">" at least two places after it closes a
    // tag, one right after it (or a ">" with no "<" open) starts the search again.
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = findChar(text, u'<', from);
        if (open < 0)
            return false;
        const qsizetype close = findChar(text, u'>', open + 1);
        if (close < 0)
            return false;
        if (close > open + 1)
            return true;
        from = close + 1;
    }
}

bool hasRenderableParagraphContent(const QString& text)
{
    if (containsHtmlTag(text))
        return hasRenderableInlineNodes(parseInlineNodes(text));
    return !decodesToWhiteSpaceOnly(text);
}

std::optional<QString> paragraphWithoutLastLines(QString joined, qsizetype dropLines)
{
    qsizetype cut = joined.size();
    for (qsizetype drop = dropLines; drop > 0 && cut > 0; --drop)
        cut = joined.lastIndexOf(u'\n', cut - 1);
    if (cut <= 0)
        return std::nullopt;
    joined.truncate(cut);
    return joined;
}

QString quoteWithoutLastLine(QString text, qsizetype dropLines)
{
    if (dropLines > 0)
        text.truncate(std::max<qsizetype>(0, text.lastIndexOf(u'\n')));
    return text;
}

MarkdownBlocks parseParagraphLikeContent(const QString& text)
{
    const QString t = trimText(text);
    MarkdownBlocks blocks;
    if (!t.isEmpty())
        appendParagraphBlocks(t, blocks);
    return blocks;
}

} // namespace korvel
