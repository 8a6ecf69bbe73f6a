/*
 * Runs Markdown texts through MarkdownBlockParser and its free helpers and compares the results
 * with expected values. Handwritten rows check a text dump of the parsed blocks or the list of
 * block types, while generated texts are checked against slow, plain reference readers written
 * here. The table reference readers at the top share no splitting code with the parser, so a
 * mistake in one shows up as a difference. The tests keep no state between them: each builds its
 * own parser, and each generated run has its own constant seed.
 */
#include "markdown/markdown_block_parser.h"
#include "generated_texts.h"
#include "utils/text_utils.h"

#include <QtTest>

using namespace korvel;

namespace {

// Gives the whole parse result as one string, so a corpus row can state types, texts, order and
// line ends in a single expected value.
QString dump(const QString& text)
{
    return dumpMarkdownBlocks(MarkdownBlockParser(text).parse());
}

// Gets a type name by dumping a block on its own and keeping the text before the first blank, line
// feed or colon. A paragraph dumped as `paragraph "x"` gives "paragraph", and a rule, whose dump
// has no blank, is cut at its line feed.
QStringList blockTypes(const MarkdownBlocks& blocks)
{
    // One name is added per block, in parse order, so a comparison of the list also checks how
    // many blocks there are.
    QStringList out;
    for (const MarkdownBlock& block : blocks)
        out << dumpMarkdownBlocks({block}).section(u' ', 0, 0).section(u'\n', 0, 0)
                   .section(u':', 0, 0);
    return out;
}

// The cells of a table line, read character by character from a normalised copy: garbled
// bars made "|", trimmed, one outer bar dropped at each end, "\\x" read as "x", cells
// trimmed.
QStringList referenceCells(QStringView line)
{
    // A copy is needed because the view gives no way to change the text it points at.
    QString normalized = line.toString();
    // This garbled bar is two characters long, U+951D and a question mark, and is replaced as a
    // pair. U+951D without the question mark stays ordinary text.
    normalized.replace(QString(QChar(0x951D)) + u'?', u"|"_qs);
    normalized.replace(QChar(0x5A04), u'|');
    // Trimming has to come before the outer bars are looked for, or a line such as "  | a |  "
    // would keep them and gain an empty cell at each end.
    QString t = trimText(normalized);
    if (t.startsWith(u'|'))
        t.remove(0, 1);
    // The last bar is dropped before escapes are read, so a bar after a backslash goes too. In "c
    // \|" that leaves "c \", whose lone backslash then adds nothing, and the cell is "c".
    if (t.endsWith(u'|'))
        t.chop(1);
    // Starting with one empty cell means the result has at least one entry, even for an empty
    // line, so last() below has something to append to.
    QStringList cells{QString()};
    for (qsizetype i = 0; i < t.size(); ++i) {
        // The character after a backslash is taken as it stands and skipped by the loop, which is
        // how an escaped bar stays inside its cell. A backslash at the very end is dropped.
        if (t[i] == u'\\') {
            if (i + 1 < t.size())
                cells.last() += t[++i];
        } else if (t[i] == u'|') {
            cells.append(QString());
        } else {
            cells.last() += t[i];
        }
    }
    // Cells are trimmed after unescaping, so a blank at the edge of a cell goes even if a
    // backslash stood before it.
    for (QString& cell : cells)
        cell = trimText(cell);
    return cells;
}

// Decides whether a line counts as a table row: more than one cell must remain once the outer bars
// are gone. "| only |" has bars but one cell, so it is no row. The bar replacements must stay the
// same as in referenceCells.
bool referenceIsRow(QStringView line)
{
    const QString t = trimText(line.toString().replace(QString(QChar(0x951D)) + u'?', u"|"_qs)
                                   .replace(QChar(0x5A04), u'|'));
    return t.contains(u'|') && referenceCells(line).size() > 1;
}

// A table line of bars, escapes, garbled bars, separator pieces, blanks and words.
QString generatedTableLine(testing::SeededRandom& random)
{
    // The bar is listed three times to make lines with several cells more frequent. U+951D and "?"
    // also appear separately, so the pair can arise from neighbours and each half can turn up
    // alone.
    static const QStringList pieces = {
        u"|"_qs, u"|"_qs, u"|"_qs, u"\\"_qs, u"\\|"_qs, u":"_qs, u"-"_qs, u"---"_qs, u":-:"_qs,
        u" "_qs, u"  "_qs, u"\t"_qs, u"\u3000"_qs, u"\u0085"_qs, u"a"_qs, u"物品"_qs,
        u"\u951D?"_qs, u"\u951D"_qs, u"\u5A04"_qs, u"?"_qs, u"`"_qs, u"&amp;"_qs};
    QString line;
    // A count of zero gives an empty line, which the row functions have to handle as well.
    const qsizetype n = random.below(10);
    for (qsizetype i = 0; i < n; ++i)
        line += random.pick(pieces);
    return line;
}

} // namespace

// Qt Test calls the private slots one by one, and a slot ending in _data fills the rows for the
// slot of the same name. A failed QCOMPARE or QVERIFY returns from its slot at once, so code after
// a check can rely on it.
class TestMarkdownBlockParser : public QObject {
    Q_OBJECT

private slots:
    // A details tag is found wherever it stands in a long line of other tags (the line is
    // searched several places a step), and only as a whole word.
    void detailsTagFoundAtEveryPlaceInALine()
    {
        // The filler is exactly "at" characters long, so the tag starts at that column. For 7 it
        // is one "<li>" and "xxx", 4 + 3 characters. The range of 40 covers the different offsets
        // a search in steps can meet.
        for (int at = 0; at < 40; ++at) {
            const QString filler = u"<li>"_qs.repeated(at / 4) + u"x"_qs.repeated(at % 4);
            // The tag name may be in mixed case, carry an attribute, or end with the line before
            // any closing bracket.
            for (const QString& tag : {u"<details>"_qs, u"<DeTaILs open>"_qs, u"<details"_qs}) {
                const MarkdownBlocks blocks = MarkdownBlockParser(filler + tag).parse();
                QVERIFY2(!blocks.isEmpty() && blocks.first().type == MarkdownBlockType::htmlDetails,
                         qPrintable(filler + tag));
            }
            // Near misses: a longer word, and beginnings of the word that stop too early. The text
            // added after them keeps the tag from being the last thing in the line.
            for (const QString& tag : {u"<detailsx>"_qs, u"<d>"_qs, u"<detail>"_qs, u"<D"_qs}) {
                const MarkdownBlocks blocks = MarkdownBlockParser(filler + tag + u" y"_qs).parse();
                // An empty result is accepted too, since this test only rules out a details block
                // and leaves open what the other tags become.
                QVERIFY2(blocks.isEmpty() || blocks.first().type != MarkdownBlockType::htmlDetails,
                         qPrintable(filler + tag));
            }
        }
    }

    // The column names and types must match the QFETCH calls in corpus, which look the values up
    // by name.
    void corpus_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        // Choices come before numbered lists.
        QTest::newRow("choices 1 2") << u"1. 苹果\n2. 香蕉"_qs
                                     << u"actionOptions [1 \"苹果\", 2 \"香蕉\"]\n"_qs;
        // 6 is not accepted as a choice number, so these lines fall through to an ordered list.
        QTest::newRow("numbers 6 7") << u"6. a\n7. b"_qs << u"orderedList [\"a\", \"b\"]\n"_qs;
        // The first line that is no choice ends the run, and the same line then opens the numbered
        // list.
        QTest::newRow("choices then list") << u"1. a\n2. b\n6. c"_qs
                                           << u"actionOptions [1 \"a\", 2 \"b\"]\n"
                                              "orderedList [\"c\"]\n"_qs;
        // The marker is read as a whole number: "12." is not choice 1 followed by more text, so it
        // closes the choices and starts a list.
        QTest::newRow("two digits end choices") << u"3. a\n12. b"_qs
                                                << u"actionOptions [3 \"a\"]\n"
                                                   "orderedList [\"b\"]\n"_qs;
        // Four separators are accepted after the letter, and small letters are reported as
        // capitals.
        QTest::newRow("choice separators")
            << u"a) 向前\nB） 后退\nC、 等待\n  d.   左转  "_qs
            << u"actionOptions [A \"向前\", B \"后退\", C \"等待\", D \"左转\"]\n"_qs;
        // No blank is needed after the separator: "e." is taken as choice E and "g. 这样" is left as
        // its text.
        QTest::newRow("abbreviation is a choice") << u"e.g. 这样"_qs
                                                  << u"actionOptions [E \"g. 这样\"]\n"_qs;
        // An empty choice is kept once a run is open, whereas "A. " by itself, in a row below, is
        // a paragraph.
        QTest::newRow("empty choice inside run") << u"A. x\nB. \nC. y"_qs
                                                 << u"actionOptions [A \"x\", B \"\", C \"y\"]\n"_qs;
        QTest::newRow("F is no choice") << u"F. x"_qs << u"paragraph \"F. x\"\n"_qs;

        // Markers without content.
        QTest::newRow("bare bullet") << u"-   "_qs << u"paragraph \"-\"\n"_qs;
        QTest::newRow("bare number") << u"7. "_qs << u"paragraph \"7.\"\n"_qs;
        QTest::newRow("bare choice") << u"A. "_qs << u"paragraph \"A.\"\n"_qs;
        QTest::newRow("bare hashes") << u"###  "_qs << u"paragraph \"###\"\n"_qs;
        // A bare marker does not open a list here, yet it still ends the paragraph before it,
        // which gives two paragraphs instead of one with two lines.
        QTest::newRow("bare marker ends paragraph") << u"intro\n- "_qs
                                                    << u"paragraph \"intro\"\nparagraph \"-\"\n"_qs;
        // Inside an open list the bare marker counts as an item with empty text, so the list is
        // not split in two.
        QTest::newRow("empty item inside run") << u"- a\n- \n- b"_qs
                                               << u"unorderedList [\"a\", \"\", \"b\"]\n"_qs;

        // Headings.
        QTest::newRow("heading") << u"  ## 标题 ##  "_qs << u"heading 2 \"标题 ##\"\n"_qs;
        QTest::newRow("heading tab") << u"#\tTitle"_qs << u"heading 1 \"Title\"\n"_qs;
        QTest::newRow("seven hashes") << u"####### x"_qs << u"paragraph \"####### x\"\n"_qs;
        QTest::newRow("hash and letter") << u"#Title"_qs << u"paragraph \"#Title\"\n"_qs;
        // U+0085 between the hash and the title does not count as the blank a heading needs.
        QTest::newRow("NEL is no pattern blank") << u"#\u0085x"_qs
                                                 << u"paragraph \"#\u0085x\"\n"_qs;
        // A carriage return left inside the line stops it from being a heading, so the hash stays
        // in the paragraph text.
        QTest::newRow("carriage return inside heading")
            << u"# a\rb"_qs << u"paragraph \"# a\\rb\"\n"_qs;

        // Rules.
        QTest::newRow("rules") << u"---\n***\n ---  "_qs
                               << u"horizontalRule\nhorizontalRule\nhorizontalRule\n"_qs;
        // A rule is exactly three hyphens or three asterisks, so underscores and a fourth hyphen
        // leave plain text.
        QTest::newRow("no rules") << u"___\n\n----"_qs
                                  << u"paragraph \"___\"\nparagraph \"----\"\n"_qs;
        QTest::newRow("spaced hyphens are a list") << u"- - -"_qs
                                                   << u"unorderedList [\"- -\"]\n"_qs;
        // Hyphens under a text line make a rule and do not turn the line above into a heading.
        QTest::newRow("rule ends paragraph") << u"text\n---"_qs
                                             << u"paragraph \"text\"\nhorizontalRule\n"_qs;

        // Fences.
        QTest::newRow("fence") << u"```js ignored\n  x = 1;  \n\n```\nafter"_qs
                               << u"code \"  x = 1;  \\n\"\nparagraph \"after\"\n"_qs;
        // Without a closing fence the code runs to the end of the text, and the lines inside are
        // not read as headings or lists.
        QTest::newRow("unclosed fence") << u"```\n# not a heading\n- nor a list"_qs
                                        << u"code \"# not a heading\\n- nor a list\"\n"_qs;
        QTest::newRow("fence last line") << u"text\n```"_qs
                                         << u"paragraph \"text\"\ncode \"\"\n"_qs;

        // Quotes.
        QTest::newRow("quote") << u"> a\n>> b\n  >   c  \n> "_qs
                               << u"blockquote \"a\\n> b\\n  c  \\n\"\n"_qs;
        // Only the quote marker is taken off; the content is kept as text and not parsed into
        // blocks.
        QTest::newRow("quote keeps markers as text") << u"> - item\n> # head"_qs
                                                     << u"blockquote \"- item\\n# head\"\n"_qs;

        // Lists.
        QTest::newRow("flattened bullets") << u"- a  \n  * b\n+ c"_qs
                                           << u"unorderedList [\"a\", \"b\", \"c\"]\n"_qs;
        QTest::newRow("blank splits lists") << u"- a\n\n- b"_qs
                                            << u"unorderedList [\"a\"]\nunorderedList [\"b\"]\n"_qs;
        // The written numbers are not part of the result and need not follow on from each other.
        QTest::newRow("numbers kept out") << u"10. a\n30. b"_qs
                                          << u"orderedList [\"a\", \"b\"]\n"_qs;
        QTest::newRow("paragraph then list") << u"intro\nmore\n- a"_qs
                                             << u"paragraph \"intro\\nmore\"\nunorderedList [\"a\"]\n"_qs;

        // Tables.
        QTest::newRow("table alignments and cut row")
            << u"| h1 | h2 |\n|:---:| --: |\n| a | b | c |\n| x | |\nafter"_qs
            << u"table headers[\"h1\", \"h2\"] align[center right] row[\"a\", \"b\"] "
               "row[\"x\", \"\"]\nparagraph \"after\"\n"_qs;
        // The parser does not pad the row to three cells. Readers of missing cells go through
        // tableCell, as shortRowReadsEmptyCells shows.
        QTest::newRow("short row kept as written")
            << u"a|b|c\n---|---|---\n| x | |"_qs
            << u"table headers[\"a\", \"b\", \"c\"] align[left left left] row[\"x\", \"\"]\n"_qs;
        // With its outer bars gone the line has one cell, so it is no row; the table closes and
        // the line becomes a paragraph with its bars intact.
        QTest::newRow("single-cell line ends table")
            << u"a|b\n-|-\n| only |"_qs
            << u"table headers[\"a\", \"b\"] align[left left]\nparagraph \"| only |\"\n"_qs;
        // The bar after "a \" stays in the cell, but the one after "c \" is the outer bar and is
        // dropped before escapes are read.
        QTest::newRow("escaped bars") << u"| a \\| b | c \\|\n|---|---|"_qs
                                      << u"table headers[\"a | b\", \"c\"] align[left left]\n"_qs;
        QTest::newRow("no separator") << u"a | b\nnot | separator"_qs
                                      << u"paragraph \"a | b\\nnot | separator\"\n"_qs;
        // Two header cells against three separator cells make no table, and both lines stay
        // together in one paragraph.
        QTest::newRow("separator cell count differs") << u"a | b\n---|---|---"_qs
                                                      << u"paragraph \"a | b\\n---|---|---\"\n"_qs;
        QTest::newRow("garbled bars") << u"a\u951D?b\n---\u5A04---"_qs
                                      << u"table headers[\"a\", \"b\"] align[left left]\n"_qs;
        // While a paragraph is open, a table start must be looked for at each new line, or "a|b"
        // would be swallowed as its second line.
        QTest::newRow("table start ends paragraph")
            << u"intro\na|b\n-|-"_qs
            << u"paragraph \"intro\"\ntable headers[\"a\", \"b\"] align[left left]\n"_qs;

        // Paragraphs and blanks.
        QTest::newRow("paragraph lines right-trimmed") << u"  a  \n b \t"_qs
                                                       << u"paragraph \"a\\n b\"\n"_qs;
        QTest::newRow("only blanks") << u"\n \n\t\n"_qs << QString();
        QTest::newRow("empty") << QString() << QString();
        // With CR LF line ends no carriage return is left in the title or the items, and the line
        // between them makes no block.
        QTest::newRow("crlf") << u"# T\r\n\r\n- a\r\n- b\r\n"_qs
                              << u"heading 1 \"T\"\nunorderedList [\"a\", \"b\"]\n"_qs;
        // A carriage return without a line feed does not split the line and is kept in the text.
        QTest::newRow("lone carriage return stays") << u"a\rb"_qs << u"paragraph \"a\\rb\"\n"_qs;
        QTest::newRow("inline markdown left as written") << u"**b** &amp; `c`"_qs
                                                         << u"paragraph \"**b** &amp; `c`\"\n"_qs;
        QTest::newRow("empty angle brackets are no tag") << u"a <> b"_qs
                                                         << u"paragraph \"a <> b\"\n"_qs;
    }

    void corpus()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(dump(text), expected);
    }

    void markdownTableHasNoHtmlTable()
    {
        const MarkdownBlocks blocks = MarkdownBlockParser(u"a|b\n-|-\n1|2"_qs).parse();
        QCOMPARE(blocks.size(), 1);
        QVERIFY(!blocks.first().htmlTable.has_value());
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro arguments at the comma inside the braces.
        QCOMPARE(blocks.first().rows, (QList<QStringList>{{u"1"_qs, u"2"_qs}}));
    }

    // The first row has two cells under three headers, and so does the second, whose first cell is
    // written but blank. A missing cell and a blank one must both read as an empty string.
    void shortRowReadsEmptyCells()
    {
        const MarkdownBlock table = MarkdownBlockParser(u"a|b|c\n-|-|-\nx|y\n|  | z |"_qs).parse().first();
        QCOMPARE(table.rows.size(), 2);
        const QStringList cells = {table.tableCell(0, 0), table.tableCell(0, 1), table.tableCell(0, 2),
                                   table.tableCell(1, 0), table.tableCell(1, 2)};
        QCOMPARE(cells, (QStringList{u"x"_qs, u"y"_qs, u""_qs, u""_qs, u""_qs}));
        QCOMPARE(table.tableCell(1, 1), u"z"_qs);
    }

    // Where HTML starts is the parser's decision; what the HTML becomes is the conversion's.
    void htmlRouting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("types");
        QTest::newRow("tag in paragraph") << u"plain <b>bold</b>"_qs << QStringList{u"paragraph"_qs};
        // The test for a tag looks only at the brackets, so "< b and c >" counts as one; the
        // result is still a paragraph.
        QTest::newRow("comparison goes the html way") << u"a < b and c > d"_qs
                                                      << QStringList{u"paragraph"_qs};
        // Details are looked for before list markers, so the leading "- " opens no list. The block
        // takes in the lines up to the closing tag, and "after" stands outside.
        QTest::newRow("details run where a list would start")
            << u"- <details><summary>S</summary>\nbody\n</details>\nafter"_qs
            << QStringList{u"htmlDetails"_qs, u"paragraph"_qs};
        // Opening and closing tags have to be counted: the first closing tag, with a blank before
        // its bracket, ends only the inner block, and "still inside" belongs to the outer one.
        QTest::newRow("nested details run")
            << u"<DETAILS open>\n<details>\n</details >\nstill inside\n</details>\nafter"_qs
            << QStringList{u"htmlDetails"_qs, u"paragraph"_qs};
        QTest::newRow("detailsx is no details") << u"<detailsx>x\n- a"_qs
                                               << QStringList{u"htmlBlock"_qs, u"unorderedList"_qs};
        // With no closing tag the heading, the list item and the fence below give no blocks of
        // their own.
        QTest::newRow("unclosed details runs to the end")
            << u"<details>\n# h\n- a\n```"_qs << QStringList{u"htmlDetails"_qs};
        QTest::newRow("details line ends paragraph") << u"intro\n<details>x</details>"_qs
                                                     << QStringList{u"paragraph"_qs, u"htmlDetails"_qs};
    }

    void htmlRouting()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, types);
        const MarkdownBlocks blocks = MarkdownBlockParser(text).parse();
        // This check also guarantees that blocks is not empty, since no row expects an empty list;
        // the first() calls below depend on that.
        QCOMPARE(blockTypes(blocks), types);
        // A paragraph with no Markdown text must carry its content as inline nodes, or it would
        // have been lost in the conversion.
        for (const MarkdownBlock& block : blocks) {
            if (block.type == MarkdownBlockType::paragraph && block.text.isEmpty())
                QVERIFY(!block.inlineNodes.isEmpty());
        }
        // A paragraph holding a tag keeps no Markdown text.
        if (types.first() == u"paragraph" && containsHtmlTag(text.section(u'\n', 0, 0)))
            QVERIFY(blocks.first().text.isEmpty());
    }

    void containsHtmlTagCases_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("tag");
        QTest::newRow("tag") << u"<b>"_qs << true;
        QTest::newRow("empty brackets") << u"<>"_qs << false;
        // The earliest "<" counts: it stands at 0 and ">" at 2, so there is one character between
        // them, here the second "<".
        QTest::newRow("double open") << u"<<>"_qs << true;
        // A line feed between the brackets makes no difference to the answer.
        QTest::newRow("gap before close") << u"a < b\n> c"_qs << true;
        QTest::newRow("close first") << u"> a <"_qs << false;
        // The ">" of the empty pair ends that attempt, and the search starts afresh with the "<"
        // after "x".
        QTest::newRow("reopened after empty") << u"<>x<y>"_qs << true;
    }
    void containsHtmlTagCases()
    {
        QFETCH(QString, text);
        QFETCH(bool, tag);
        QCOMPARE(containsHtmlTag(text), tag);
    }

    // Rows are split in place into views; over generated lines they must give what reading
    // a normalised copy character by character gives, and a table must start exactly where
    // the cells of its first two lines say so.
    void tableLinesOverGeneratedTexts()
    {
        testing::SeededRandom random(0x5EED0101);
        int starts = 0;
        for (int i = 0; i < 20000; ++i) {
            const QString header = generatedTableLine(random);
            // Half the separators follow the header's bars, so that tables do start.
            QString separator = generatedTableLine(random);
            // The copy keeps single bars and backslashes where the header has them, so "a|bc" can
            // become "-|--" with the same cell count. The two-character garbled bar is
            // overwritten, so such headers may end up with a different count.
            if (random.chance(50)) {
                separator = header;
                // Iterating by non-const reference makes separator detach from the string it
                // shares with header, so header is not changed.
                for (QChar& c : separator) {
                    if (c != u'|' && c != u'\\' && c != QChar(0x5A04))
                        c = random.chance(80) ? u'-' : u' ';
                }
            }
            const QString row = generatedTableLine(random);
            QCOMPARE(splitMarkdownTableRow(header), referenceCells(header));
            QCOMPARE(isMarkdownTableRow(header), referenceIsRow(header));

            const QStringList headerCells = referenceCells(header);
            const QStringList separatorCells = referenceCells(separator);
            // The expected answer comes from the reference cells alone: both lines are rows and
            // their cell counts agree.
            bool start = referenceIsRow(header) && referenceIsRow(separator)
                && headerCells.size() == separatorCells.size();
            // The separator cells are judged by the parser's own helper, so this loop does not
            // check that helper; tableHelpers does.
            for (const QString& cell : separatorCells)
                start = start && isMarkdownTableSeparatorCell(cell);
            const QString text = header + u'\n' + separator + u'\n' + row;
            // The views point into text, so text has to be a named string that outlives them.
            const QList<QStringView> lines = splitMarkdownLines(text);
            QVERIFY2(isMarkdownTableStart(lines, 0) == start, qPrintable(text));
            // A line led by "-" or "`" may be read as a list, a rule or a fence first.
            const QString lead = trimText(header);
            // The direct checks above have already been made for this text, so skipping loses only
            // the parse of the whole.
            if (!start || lead.startsWith(u'-') || lead.startsWith(u'`'))
                continue;
            ++starts;
            const MarkdownBlocks blocks = MarkdownBlockParser(text).parse();
            QVERIFY(!blocks.isEmpty());
            const MarkdownBlock& table = blocks.first();
            QCOMPARE(table.type, MarkdownBlockType::table);
            QCOMPARE(table.headers, headerCells);
            // A row longer than the header is cut to the header's count, so three cells under two
            // headers leave the first two. A shorter row is kept at its own length.
            const QStringList rowCells = referenceCells(row);
            if (referenceIsRow(row))
                QCOMPARE(table.rows, QList<QStringList>{rowCells.first(std::min(rowCells.size(), headerCells.size()))});
            else
                QVERIFY(table.rows.isEmpty());
        }
        // If too few tables started, the checks after the skip would hardly run and the test could
        // pass without showing much.
        QVERIFY(starts > 100); // the lines do make tables
    }

    // A paragraph's text is its lines, each right-trimmed, joined and trimmed as a whole;
    // over generated lines with blanks of every kind at either end.
    void paragraphTextOverGeneratedLines()
    {
        testing::SeededRandom random(0x5EED0102);
        static const QStringList blanks = {u""_qs, u" "_qs, u"\t"_qs, u"\u3000"_qs, u"\u00A0"_qs,
                                           u"\r"_qs, u"\u2003"_qs, u"\uFEFF"_qs};
        // None of these words begins a list, heading, fence or table, or holds a tag: "*斜*" has no
        // blank after its asterisk, so it is no bullet. That is what lets the test expect one
        // paragraph.
        static const QStringList words = {u"夜色"_qs, u"a"_qs, u"*斜*"_qs, u"x y"_qs, u"&amp;"_qs};
        for (int i = 0; i < 3000; ++i) {
            QStringList lines;
            QString expected;
            // With at least one line, and a word in each, there is no blank line that could split
            // the paragraph or leave no block.
            const qsizetype n = 1 + random.below(4);
            for (qsizetype k = 0; k < n; ++k) {
                const QString word = random.pick(words);
                const QString right = random.pick(blanks) + random.pick(blanks);
                lines << random.pick(blanks) + random.pick(blanks) + word + right;
                // Only the right end is trimmed for each line, so blanks at the start of a later
                // line must survive in the paragraph.
                expected += (k > 0 ? u"\n"_qs : QString()) + trimTextRight(lines.last());
            }
            const QString text = lines.join(u'\n');
            const MarkdownBlocks blocks = MarkdownBlockParser(text).parse();
            QCOMPARE(blocks.size(), 1);
            QCOMPARE(blocks.first().type, MarkdownBlockType::paragraph);
            // The final trim removes the blanks before the first word: "  a" and " b" give "a", a
            // line feed and " b".
            QCOMPARE(blocks.first().text, trimText(expected));
        }
    }

    // Over generated strings of brackets and letters, as the definition reads: the first
    // "<" since the last ">" and a ">" at least two places after it.
    void containsHtmlTagOverGeneratedTexts()
    {
        testing::SeededRandom random(0x5EED0103);
        static const QStringList pieces = {u"<"_qs, u">"_qs, u"a"_qs, u" "_qs, u"<>"_qs};
        for (int i = 0; i < 20000; ++i) {
            QString text;
            const qsizetype n = random.below(12);
            for (qsizetype k = 0; k < n; ++k)
                text += random.pick(pieces);
            bool tag = false;
            qsizetype open = -1;
            for (qsizetype k = 0; k < text.size() && !tag; ++k) {
                // Later "<" characters do not move the position, because the earliest one since
                // the last ">" decides.
                if (text[k] == u'<' && open < 0)
                    open = k;
                else if (text[k] == u'>') {
                    // For "<a>" open is 0 and k is 2, and 0 < 1 makes a tag. For "<>" k is 1, and
                    // 0 < 0 does not.
                    tag = open >= 0 && open < k - 1;
                    // A ">" resets the search whether or not it closed a tag, so "<>a>" has none:
                    // the last ">" finds no "<" before it.
                    open = -1;
                }
            }
            QVERIFY2(containsHtmlTag(text) == tag, qPrintable(text));
        }
    }

    void tableHelpers()
    {
        // Only one bar is dropped at each end, and the middle one then separates two empty cells.
        QCOMPARE(splitMarkdownTableRow(u"|||"), (QStringList{QString(), QString()}));
        QCOMPARE(splitMarkdownTableRow(u"| |"), QStringList{QString()});
        // A backslash with nothing after it is left out of the cell.
        QCOMPARE(splitMarkdownTableRow(u"a\\"), QStringList{u"a"_qs});
        // Blanks are allowed around the colons and hyphens, but the next two lines show that a
        // second colon in front, or a hyphen before the first colon, is refused.
        QVERIFY(isMarkdownTableSeparatorCell(u" : -- : "));
        QVERIFY(!isMarkdownTableSeparatorCell(u"::-"));
        QVERIFY(!isMarkdownTableSeparatorCell(u"-:-"));
        // Missing cells are filled with empty strings up to the given count, and missing
        // alignments below with left.
        QCOMPARE(normalizeTableRow({u"a"_qs}, 3), (QStringList{u"a"_qs, QString(), QString()}));
        QCOMPARE(normalizeTableAlignments({MarkdownTableAlignment::right}, 2),
                 (QList<MarkdownTableAlignment>{MarkdownTableAlignment::right,
                                                MarkdownTableAlignment::left}));
    }
};

// The tests need no window system, so this main creates a QCoreApplication. Because the Q_OBJECT
// class is defined in a .cpp file, its moc output has to be included after the class.
QTEST_GUILESS_MAIN(TestMarkdownBlockParser)
#include "test_markdown_block_parser.moc"
