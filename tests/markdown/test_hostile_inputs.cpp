#include "markdown/markdown_block_cache.h"
#include "markdown/inline_markdown.h"
#include "markdown/streaming_text_reveal.h"

#include <QtTest>

using namespace korvel;

// Malformed and hostile texts parse without a crash (the test build runs with sanitizers,
// so a stack overflow or a bad access fails the test). A quadratic scan of these inputs
// would run into the test's time-out; the benchmark measures how the cost scales.
class TestHostileInputs : public QObject {
    Q_OBJECT

private slots:
    void parseFinishesQuickly_data()
    {
        QTest::addColumn<QString>("text");
        const int n = 100000;
        QTest::newRow("lt") << QString(n, u'<');
        QTest::newRow("star") << QString(n, u'*');
        QTest::newRow("lt lines") << u"<\n"_qs.repeated(n);
        QTest::newRow("open tags") << u"<b>"_qs.repeated(n);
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
    }

    void parseFinishesQuickly()
    {
        QFETCH(QString, text);
        const MarkdownBlocks blocks = MarkdownBlockCache::parseBlocks(text);
        scanInlineMarkdown(text);
        StreamingTextRevealState::safeVisibleLength(text, text.size());
        // Every line is consumed: a text with content never yields nothing.
        QVERIFY(!blocks.isEmpty());
    }

    void streamingHostileTextStaysCheap()
    {
        // A reply of one growing unclosed fence: every step re-walks only the open block.
        MarkdownBlockCache cache;
        QString text = u"intro\n\n```\n"_qs;
        for (int i = 0; i < 2000; ++i) {
            text += u"line <b *\n"_qs;
            cache.cachedBlocks(text, true);
        }
        QCOMPARE(cache.cachedBlocks(text, true), MarkdownBlockCache::parseBlocks(text));
    }
};

QTEST_GUILESS_MAIN(TestHostileInputs)
#include "test_hostile_inputs.moc"
