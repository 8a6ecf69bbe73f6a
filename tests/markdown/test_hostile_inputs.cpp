#include "markdown/html_blocks.h"
#include "markdown/html_tokenizer.h"
#include "markdown/inline_markdown.h"
#include "markdown/markdown_block_cache.h"
#include "markdown/streaming_text_reveal.h"

#include <QtTest>

#include <algorithm>

using namespace korvel;

namespace {

// How much a result holds: the dump writes every stored string and every list entry
// (an empty table cell still costs its quotes), so it grows with what was allocated. Its
// indentation, which grows with the depth a node stands at (bounded apart), is not counted.
qsizetype resultSize(const MarkdownBlocks& blocks)
{
    const QString dump = dumpMarkdownBlocks(blocks);
    qsizetype size = 0;
    for (const QStringView line : QStringView(dump).split(u'\n'))
        size += line.trimmed().size() + 1;
    return size;
}

int inlineDepth(const HtmlInlineNodes& nodes)
{
    int depth = 0;
    for (const HtmlInlineNode& node : nodes)
        depth = std::max(depth, 1 + inlineDepth(node.children));
    return depth;
}

int cellsDepth(const QList<HtmlInlineNodes>& cells)
{
    int depth = 0;
    for (const HtmlInlineNodes& cell : cells)
        depth = std::max(depth, inlineDepth(cell));
    return depth;
}

int tableDepth(const std::optional<HtmlTableData>& table)
{
    if (!table)
        return 0;
    int depth = cellsDepth(table->headers);
    for (const QList<HtmlInlineNodes>& row : table->rows)
        depth = std::max(depth, cellsDepth(row));
    return depth;
}

int htmlBlockDepth(const QList<HtmlBlockNode>& nodes)
{
    int depth = 0;
    for (const HtmlBlockNode& node : nodes) {
        int inner = std::max({htmlBlockDepth(node.children), inlineDepth(node.inlineNodes),
                              tableDepth(node.table)});
        for (const HtmlDescriptionItem& item : node.descriptionItems)
            inner = std::max({inner, inlineDepth(item.term), cellsDepth(item.descriptions)});
        depth = std::max(depth, 1 + inner);
    }
    return depth;
}

// Levels of nesting in a result: blocks in blocks, HTML blocks and inline nodes.
int resultDepth(const MarkdownBlocks& blocks)
{
    int depth = 0;
    for (const MarkdownBlock& block : blocks) {
        const int inner = std::max({resultDepth(block.children), inlineDepth(block.inlineNodes),
                                    htmlBlockDepth(block.htmlNodes), tableDepth(block.htmlTable)});
        depth = std::max(depth, 1 + inner);
    }
    return depth;
}

// A result may be this many times the size of its text (the dump's quotes, separators and
// type names included); padding every short table row, for instance, is far beyond it.
constexpr qsizetype maxSizeRatio = 8;

} // namespace

// Malformed and hostile texts parse without a crash (the test build runs with sanitizers,
// so a stack overflow or a bad access fails the test), into a result that stays in
// proportion to the text and whose nesting stays within the parser's bounds. A quadratic
// scan of these inputs would run into the test's time-out; the benchmark measures how the
// cost scales.
class TestHostileInputs : public QObject {
    Q_OBJECT

private slots:
    void parseStaysBounded_data()
    {
        QTest::addColumn<QString>("text");
        const int n = 100000;
        QTest::newRow("lt") << QString(n, u'<');
        QTest::newRow("star") << QString(n, u'*');
        QTest::newRow("lt lines") << u"<\n"_qs.repeated(n);
        QTest::newRow("open tags") << u"<b>"_qs.repeated(n) + u"x"_qs;
        QTest::newRow("open divs on lines") << u"<div>x\n"_qs.repeated(n / 4);
        QTest::newRow("unclosed tag") << u"a <span title=\""_qs + QString(n, u'x');
        QTest::newRow("unclosed comment") << u"x <!-- "_qs + u"<b>"_qs.repeated(n / 3);
        QTest::newRow("details openers") << u"<details>\n"_qs.repeated(n / 10);
        QTest::newRow("details on one line") << u"<details><summary>s</summary>"_qs.repeated(2000);
        QTest::newRow("nested details closed")
            << u"<details><summary>s</summary>\n"_qs.repeated(500) + u"</details>\n"_qs.repeated(500);
        QTest::newRow("quote markers") << QString(n, u'>');
        QTest::newRow("unterminated fence") << u"```\n"_qs + u"# x\n- y\n"_qs.repeated(n / 4);
        QTest::newRow("bars") << u"a|b\n"_qs.repeated(n / 4);
        QTest::newRow("long table") << u"a|b\n-|-\n"_qs + u"1|2\n"_qs.repeated(n / 4);
        QTest::newRow("brackets") << u"[a]("_qs.repeated(n / 4);
        QTest::newRow("entities") << u"&#"_qs.repeated(n / 2);
        QTest::newRow("choice lines") << u"A. x\n"_qs.repeated(n / 4);
        QTest::newRow("styled spans")
            << u"<span style=\"color:red;margin:4px;border:1px solid #000\">x"_qs.repeated(n / 60);
        QTest::newRow("deep lists") << u"<ul><li>"_qs.repeated(n / 8) + u"x"_qs;
    }

    void parseStaysBounded()
    {
        QFETCH(QString, text);
        const MarkdownBlocks blocks = MarkdownBlockCache::parseBlocks(text);
        scanInlineMarkdown(text);
        StreamingTextRevealState::safeVisibleLength(text, text.size());
        // Every line is consumed: a text with content never yields nothing.
        QVERIFY(!blocks.isEmpty());
        const qsizetype size = resultSize(blocks);
        QVERIFY2(size <= maxSizeRatio * text.size(), qPrintable(QString::number(size)));
        // HTML nests at most maxHtmlNestingDepth elements, details runs at most
        // maxDetailsNesting levels; a few levels of blocks come on top.
        const int depth = resultDepth(blocks);
        QVERIFY2(depth <= maxHtmlNestingDepth + maxDetailsNesting + 4,
                 qPrintable(QString::number(depth)));
    }

    // Nested details elements, each holding the next: every level is read again from its
    // part of the text, and the text below a level is copied into the tree once in all,
    // not once a level; twice the nesting costs twice the copying.
    void nestedDetailsCopyTheirTextOnce()
    {
        const auto copiedFor = [](int levels) {
            const QString text = u"<details><summary>s</summary>\n"_qs.repeated(levels)
                + u"</details>\n"_qs.repeated(levels);
            const qsizetype before = htmlTextUnitsCopied();
            const MarkdownBlocks blocks = MarkdownBlockCache::parseBlocks(text);
            const qsizetype copied = htmlTextUnitsCopied() - before;
            if (blocks.size() != 1 || blocks.first().type != MarkdownBlockType::htmlDetails)
                return qsizetype(-1);
            return copied <= 2 * text.size() ? copied : -copied;
        };
        const qsizetype small = copiedFor(1000);
        const qsizetype large = copiedFor(4000);
        QVERIFY2(small > 0 && large > 0, qPrintable(u"%1 %2"_qs.arg(small).arg(large)));
        QVERIFY2(large <= 4 * small + 4 * small / 10, qPrintable(u"%1 %2"_qs.arg(small).arg(large)));
    }

    // Tables whose rows are much shorter than the header (or than the widest row) keep the
    // cells they have: the result grows with the text, not with columns × rows, and every
    // missing cell still reads as empty.
    void wideTablesStayInProportion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        const int n = 3000;
        QTest::newRow("markdown: wide header, two-cell rows")
            << u"h|"_qs.repeated(n) + u"\n"_qs + u"-|"_qs.repeated(n) + u"\n"_qs
                   + u"1|2\n"_qs.repeated(n)
            << n << n;
        QTest::newRow("html: wide header, one-cell rows")
            << u"<table><tr>"_qs + u"<th>h</th>"_qs.repeated(n) + u"</tr>"_qs
                   + u"<tr><td>1</td></tr>"_qs.repeated(n) + u"</table>"_qs
            << n << n;
        QTest::newRow("html: one wide body row, one-cell rows")
            << u"<table><tr>"_qs + u"<td>x</td>"_qs.repeated(n) + u"</tr>"_qs
                   + u"<tr><td>1</td></tr>"_qs.repeated(n) + u"</table>"_qs
            << n << n + 1;
    }

    void wideTablesStayInProportion()
    {
        QFETCH(QString, text);
        QFETCH(int, columns);
        QFETCH(int, rows);
        const MarkdownBlocks blocks = MarkdownBlockCache::parseBlocks(text);
        QCOMPARE(blocks.size(), 1);
        const MarkdownBlock& table = blocks.first();
        QCOMPARE(table.type, MarkdownBlockType::table);
        if (table.htmlTable) {
            QCOMPARE(table.htmlTable->columnCount(), columns);
            QCOMPARE(table.htmlTable->rows.size(), rows);
            QCOMPARE(dumpHtmlInlineNodes(table.htmlTable->cell(rows - 1, 0)), u"\"1\""_qs);
            QVERIFY(table.htmlTable->cell(rows - 1, columns - 1).isEmpty());
        } else {
            QCOMPARE(table.headers.size(), columns);
            QCOMPARE(table.alignments.size(), columns);
            QCOMPARE(table.rows.size(), rows);
            QCOMPARE(table.tableCell(rows - 1, 1), u"2"_qs);
            QCOMPARE(table.tableCell(rows - 1, columns - 1), QString());
        }
        const qsizetype size = resultSize(blocks);
        QVERIFY2(size <= maxSizeRatio * text.size(), qPrintable(QString::number(size)));
    }

    // A reply that grows by whole units, one tick each: a tick walks the lines it added
    // and the block still open before them, never the settled part of the reply, whatever
    // the settled part holds (paragraphs that yield no block included).
    void streamingTickWalksOnlyTheTail_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::newRow("paragraphs") << u"她说了些什么，又沉默了。\n\n"_qs;
        QTest::newRow("paragraphs without blocks")
            << u"&nbsp;\n\n<br>\n</b>\n\n<!-- 注释 -->\n\n"_qs;
        QTest::newRow("lists and choices") << u"- 体力：45\n- 好感：72\n\nA. 前进\nB. 后退\n\n"_qs;
        QTest::newRow("tables") << u"| 物品 | 数量 |\n|---|---:|\n| 钥匙 | 1 |\n\n"_qs;
        QTest::newRow("headings and quotes") << u"## 第一章\n> 别相信他。\n\n"_qs;
        QTest::newRow("details and cards")
            << u"<details><summary>面板</summary>\n\n- 等级：12\n\n</details>\n\n"
               "<div style=\"padding:8px\"><b>任务</b></div>\n\n"_qs;
        QTest::newRow("rules") << u"---\n***\n"_qs;
    }

    void streamingTickWalksOnlyTheTail()
    {
        QFETCH(QString, unit);
        const qsizetype unitLines = unit.count(u'\n');
        MarkdownBlockCache cache;
        QString text;
        for (int tick = 0; tick < 400; ++tick) {
            text += unit;
            cache.cachedBlocks(text, true);
            // The added lines, the final empty line and the one line before them that a
            // walk point may still depend on.
            if (tick > 0 && cache.lastWalkedLines() > unitLines + 2)
                QFAIL(qPrintable(u"tick %1 walked %2 lines"_qs.arg(tick).arg(cache.lastWalkedLines())));
        }
        QCOMPARE(cache.cachedBlocks(text, true), MarkdownBlockCache::parseBlocks(text));
    }

    // A block that stays open is walked again on every tick, and nothing before it.
    void streamingTickWalksTheOpenBlock()
    {
        MarkdownBlockCache cache;
        const QString head = u"第一段。\n\n第二段。\n\n"_qs;
        QString text = head + u"```\n"_qs;
        cache.cachedBlocks(text, true);
        for (int tick = 1; tick <= 400; ++tick) {
            text += u"line <b * |\n"_qs;
            cache.cachedBlocks(text, true);
            // The fence line, the lines added so far and the final empty line.
            QCOMPARE(cache.lastWalkedLines(), tick + 2);
        }
        QCOMPARE(cache.cachedBlocks(text, true), MarkdownBlockCache::parseBlocks(text));
    }
};

QTEST_GUILESS_MAIN(TestHostileInputs)
#include "test_hostile_inputs.moc"
