#include "markdown/inline_markdown.h"

#include <QtTest>

using namespace korvel;

namespace {

// Runs as "kind:text" joined by "|", e.g. "plain:a |bold:b".
QString dump(const QList<InlineMarkdownRun>& runs)
{
    static const char* const names[] = {"plain", "code", "link", "bold", "italic"};
    QStringList parts;
    for (const InlineMarkdownRun& run : runs)
        parts << QString::fromLatin1(names[int(run.kind)]) + u':' + run.text;
    return parts.join(u'|');
}

} // namespace

class TestInlineMarkdown : public QObject {
    Q_OBJECT

private slots:
    void scan_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("runs");
        QTest::newRow("all six")
            << u"`c`, [标签](https://x.y), **b1**, __b2__, *i1*, _i2_"_qs
            << u"code:c|plain:, |link:标签|plain:, |bold:b1|plain:, |bold:b2|plain:, "
               "|italic:i1|plain:, |italic:i2"_qs;
        QTest::newRow("arithmetic") << u"2 * 3 * 4"_qs << u"plain:2 |italic: 3 |plain: 4"_qs;
        QTest::newRow("snake case") << u"my_var_name"_qs << u"plain:my|italic:var|plain:name"_qs;
        QTest::newRow("bold crosses lines") << u"**a\nb**"_qs << u"bold:a\nb"_qs;
        QTest::newRow("italic stops at newline") << u"*a\nb*"_qs << u"plain:*a\nb*"_qs;
        QTest::newRow("code stops at newline") << u"`a\nb` `c`"_qs << u"plain:`a\nb|code: |plain:c`"_qs;
        QTest::newRow("no nesting") << u"**a *b* c**"_qs << u"plain:*|italic:a |plain:b|italic: c|plain:*"_qs;
        QTest::newRow("bold wins over italic") << u"**x** *y*"_qs << u"bold:x|plain: |italic:y"_qs;
        QTest::newRow("empty markers") << u"**** `` []() __"_qs << u"plain:**** `` []() __"_qs;
        QTest::newRow("link label may hold [") << u"[a[b](t)"_qs << u"link:a[b"_qs;
        QTest::newRow("link needs paren") << u"[a] (t)"_qs << u"plain:[a] (t)"_qs;
        QTest::newRow("link target spans lines") << u"[a](x\ny)"_qs << u"link:a"_qs;
        QTest::newRow("leftmost opener wins") << u"*a **b**"_qs << u"italic:a |italic:b|plain:*"_qs;
        QTest::newRow("empty") << QString() << u"plain:"_qs;
        QTest::newRow("plain") << u"你好"_qs << u"plain:你好"_qs;
    }

    void scan()
    {
        QFETCH(QString, text);
        QFETCH(QString, runs);
        QCOMPARE(dump(scanInlineMarkdown(text)), runs);
    }

    // Many openers without partners must not make the scan quadratic.
    void hostileMarkersScanQuickly()
    {
        for (const QString& unit : {u"*"_qs, u"_"_qs, u"["_qs, u"`"_qs, u"[a]("_qs, u"**a"_qs}) {
            const QString text = unit.repeated(100000);
            const QList<InlineMarkdownRun> runs = scanInlineMarkdown(text);
            qsizetype total = 0;
            for (const InlineMarkdownRun& run : runs)
                total += run.text.size();
            QVERIFY(total <= text.size());
        }
    }
};

QTEST_GUILESS_MAIN(TestInlineMarkdown)
#include "test_inline_markdown.moc"
