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

    // A text scanned as it grows gives at every length the runs a whole scan gives, keeps
    // the leading runs it says it kept, and reads only what arrived and the markers it can
    // close. A marker left open far back is not read again until a unit it waits for
    // arrives, and closes as a whole scan closes it.
    void aGrowingTextScansOnFromItsOpenEnd_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("open"); // the most a step scans besides what arrived; -1: not bounded
        const QString emphasis = u"*潮汐* **灯塔** _tide_ __港__ "_qs.repeated(60);
        QTest::newRow("emphasis") << emphasis << 24;
        QTest::newRow("code spans and links") << u"`c1` [链](https://x.y/a) 字 "_qs.repeated(60) << 32;
        QTest::newRow("lines") << u"*a\nb* **c\nd** _e_\n"_qs.repeated(60) << 16;
        QTest::newRow("references") << u"&amp; &#42;x&#42; &#x2A;y* &lt;b&gt; &bogus &#x;"_qs.repeated(40) << 24;
        // A marker opened far back waits without being read again: a step costs what arrived
        // and the few decisions the new text can change.
        QTest::newRow("opened early, closed late") << u"*起 "_qs + u"潮汐 tide "_qs.repeated(120) + u"止* "_qs + emphasis.left(400)
                                                   << 24;
        QTest::newRow("link opened early") << u"[标签 "_qs + u"字 "_qs.repeated(200) + u"](x) *a*"_qs << 8;
        QTest::newRow("unclosed openers") << u"[a]( * _ ` [ ** __ "_qs.repeated(30) << 24;
        // Each opener with a partner nowhere in the emphasis that follows it, then closed.
        const QString prose = u"潮汐 tide 灯塔 "_qs.repeated(150);
        const QString stars = u"*潮汐* **灯塔** "_qs.repeated(50);
        const QString underscores = u"_tide_ __港__ "_qs.repeated(50);
        const QList<std::array<QString, 3>> openers{
            {u"*"_qs, underscores, u"*"_qs},   {u"**"_qs, underscores, u"**"_qs}, {u"_"_qs, stars, u"_"_qs},
            {u"__"_qs, stars, u"__"_qs},       {u"`"_qs, emphasis.left(600), u"`"_qs},
            {u"["_qs, emphasis.left(600), u"](x)"_qs}, {u"[a]("_qs, emphasis.left(600), u")"_qs}};
        for (const auto& [opener, dense, closer] : openers) {
            QTest::addRow("open %s before prose", qPrintable(opener)) << opener + prose << 8;
            QTest::addRow("open %s before emphasis, then closed", qPrintable(opener))
                << u"a "_qs + opener + u"x "_qs + dense + closer + u" "_qs + emphasis.left(200) << 24;
        }
        QTest::newRow("open code span before lines") << u"`a "_qs + u"**b** [c](d)\n"_qs.repeated(60) << 24;
        QTest::newRow("openers without partners") << u"[a ** __ "_qs.repeated(80) << 24;
        // A reference is decoded once more when it settles.
        QTest::newRow("long reference tail") << u"*a &#"_qs + QString(1500, u'0') + u"42; *b*"_qs << -1;
        // Markers, partners, line ends and references in any order.
        QRandomGenerator random(0x5EED);
        const QString alphabet = u"*_`[]()\n&#;ax2 字"_qs;
        for (int round = 0; round < 6; ++round) {
            QString mixed;
            for (int i = 0; i < 1500; ++i)
                mixed += alphabet[random.bounded(int(alphabet.size()))];
            QTest::addRow("mixed %d", round) << mixed << -1;
        }
        QTest::newRow("long name after &") << u"**a &"_qs + QString(1500, u'x') + u"; b**"_qs << -1;
    }

    void aGrowingTextScansOnFromItsOpenEnd()
    {
        QFETCH(QString, text);
        QFETCH(int, open);
        GrowingInlineScan scan;
        QRandomGenerator random(0xC0DE);
        QStringList previous;
        qsizetype scanned = 0;
        for (qsizetype k = 0; k < text.size();) {
            const qsizetype step = 1 + random.bounded(6);
            k = std::min(text.size(), k + step);
            const auto& runs = scan.scan(text.left(k));
            QStringList now;
            for (const InlineMarkdownRun& run : runs)
                now << dump({run});
            QCOMPARE(now.join(u'|'), dump(scanInlineMarkdown(text.left(k))));
            QVERIFY(scan.keptRuns() <= std::min(previous.size(), now.size()));
            QCOMPARE(now.first(scan.keptRuns()), previous.first(scan.keptRuns()));
            scanned += scan.lastScanned();
            if (open >= 0)
                QVERIFY2(scan.lastScanned() <= open + step,
                         qPrintable(u"at %1 scanned %2"_qs.arg(k).arg(scan.lastScanned())));
            previous = now;
        }
        // However the markers wait, the whole stream reads each character a few times at most.
        QVERIFY2(scanned <= 3 * text.size(), qPrintable(u"scanned %1 of %2"_qs.arg(scanned).arg(text.size())));
        // A text that does not go on from the last one is scanned whole.
        const QString other = u"_x_ "_qs + text.left(text.size() / 2);
        const auto& runs = scan.scan(other);
        QCOMPARE(dump({runs.begin(), runs.end()}), dump(scanInlineMarkdown(other)));
        QCOMPARE(scan.keptRuns(), 0);
        QCOMPARE(scan.lastScanned(), other.size());
    }

    // A long text that streams behind a marker left open keeps its runs where they are: a
    // step that adds runs moves none of those it kept (a list that moved them all whenever
    // it grew would make one step of a long reply cost the whole reply).
    void aGrowingTextKeepsItsRunsInPlace()
    {
        for (const QString& open : {u"*"_qs, u"**"_qs, u"_"_qs, u"`"_qs, u"["_qs, u"[a]("_qs}) {
            const QString pair = open.startsWith(u'_') ? u"*潮汐* "_qs : u"_tide_ "_qs;
            const QString text = open + pair.repeated(20000);
            GrowingInlineScan scan;
            const InlineMarkdownRun* first = nullptr;
            qsizetype steps = 0;
            for (qsizetype k = 80; k <= text.size(); k += 80) {
                const auto& runs = scan.scan(text.left(k));
                if (first && scan.keptRuns() > 0) {
                    QVERIFY2(&runs.front() == first,
                             qPrintable(u"%1: moved at %2 of %3 runs"_qs.arg(open).arg(k).arg(runs.size())));
                    ++steps;
                }
                first = &runs.front();
            }
            QCOMPARE(steps, text.size() / 80 - 1);
        }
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
