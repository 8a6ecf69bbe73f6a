#include "markdown/streaming_text_reveal.h"

#include <QtTest>

using namespace korvel;

using Reveal = StreamingTextRevealState;

class TestStreamingTextReveal : public QObject {
    Q_OBJECT

private slots:
    void revealPace()
    {
        Reveal eighty(QString(80, u'x'), true);
        QCOMPARE(eighty.visibleLength(), 0);
        QVERIFY(eighty.timerActive());
        QList<qsizetype> lengths;
        while (eighty.onTick())
            lengths << eighty.visibleLength();
        QCOMPARE(lengths, (QList<qsizetype>{22, 30, 38, 46, 54, 62, 70, 78, 80}));
        QVERIFY(eighty.timerActive()); // caught up, still streaming: ticks do nothing
        QVERIFY(!eighty.onTick());

        const Reveal longer(QString(81, u'x'), true);
        QCOMPARE(longer.visibleLength(), 41);
        QCOMPARE(longer.visibleText().size(), 41);

        const Reveal none(QString(), true);
        QVERIFY(!none.timerActive());
        QCOMPARE(none.visibleText(), QString());
    }

    void backlogShrinksByAFifth_data()
    {
        QTest::addColumn<qsizetype>("waiting");
        QTest::addColumn<qsizetype>("step");
        QTest::newRow("60") << qsizetype(60) << qsizetype(8);
        QTest::newRow("61") << qsizetype(61) << qsizetype(22);
        QTest::newRow("200") << qsizetype(200) << qsizetype(22);
        QTest::newRow("201") << qsizetype(201) << qsizetype(40);
        QTest::newRow("399") << qsizetype(399) << qsizetype(79);
        QTest::newRow("5000") << qsizetype(5000) << qsizetype(80);
    }
    void backlogShrinksByAFifth()
    {
        QFETCH(qsizetype, waiting);
        QFETCH(qsizetype, step);
        QCOMPARE(Reveal::revealStep(waiting), step);
    }

    void growingAndReplacedText()
    {
        Reveal reveal(QString(100, u'a'), true);
        QCOMPARE(reveal.visibleLength(), 60);
        reveal.update(QString(600, u'a'), true); // grew: keeps its length
        QCOMPARE(reveal.visibleLength(), 60);
        QVERIFY(reveal.onTick());
        QCOMPARE(reveal.visibleLength(), 60 + 80);
        reveal.update(QString(300, u'b'), true); // regenerated: starts again
        QCOMPARE(reveal.visibleLength(), 260);
        reveal.update(QString(800, u'b'), false); // stream ended: everything at once
        QCOMPARE(reveal.visibleText(), QString(800, u'b'));
        QVERIFY(!reveal.timerActive());
    }

    void tickAfterStreamEnded()
    {
        Reveal ended(QString(700, u'a'), true);
        ended.update(QString(700, u'a'), false);
        QVERIFY(!ended.onTick());
        QCOMPARE(ended.visibleLength(), 700);
    }

    void safeCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<qsizetype>("cut");
        QTest::newRow("inside tag") << u"ab<span>cd"_qs << qsizetype(4) << qsizetype(2);
        QTest::newRow("after tag") << u"ab<span>cd"_qs << qsizetype(9) << qsizetype(9);
        QTest::newRow("end tag") << u"x</b>y"_qs << qsizetype(3) << qsizetype(1);
        QTest::newRow("comment") << u"x<!-- c -->"_qs << qsizetype(5) << qsizetype(1);
        QTest::newRow("lt space is text") << u"a < b"_qs << qsizetype(4) << qsizetype(4);
        QTest::newRow("lt digit is text") << u"a<3 yes"_qs << qsizetype(5) << qsizetype(5);
        QTest::newRow("lt at end of text") << u"ab<"_qs << qsizetype(3) << qsizetype(3);
        QTest::newRow("lt at cut, letter after") << u"ab<i>"_qs << qsizetype(3) << qsizetype(2);
        QTest::newRow("quoted gt") << u"a<p title=\"x>y\">z"_qs << qsizetype(15) << qsizetype(1);
        QTest::newRow("single quote") << u"a<p t='>'>z"_qs << qsizetype(9) << qsizetype(1);
        QTest::newRow("quote closed") << u"a<p t='>'>z"_qs << qsizetype(11) << qsizetype(11);
        QTest::newRow("clamped") << u"abc"_qs << qsizetype(99) << qsizetype(3);
        QTest::newRow("negative") << u"abc"_qs << qsizetype(-5) << qsizetype(0);
        QTest::newRow("surrogate pair kept whole") << u"a😀b"_qs << qsizetype(2) << qsizetype(1);
        QTest::newRow("partner not yet received") << u"ab\xD83D"_qs << qsizetype(3) << qsizetype(2);
        QTest::newRow("after pair") << u"a😀b"_qs << qsizetype(3) << qsizetype(3);
    }
    void safeCut()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, length);
        QFETCH(qsizetype, cut);
        QCOMPARE(Reveal::safeVisibleLength(text, length), cut);
    }

    void revealNeverSplitsAPairOrATag()
    {
        QString text;
        for (int i = 0; i < 120; ++i)
            text += u"😀<b class=\"a>b\">粗</b>"_qs;
        Reveal reveal(text.left(50), true);
        for (qsizetype k = 50; k <= text.size(); k += 7) {
            reveal.update(text.left(k), true);
            reveal.onTick();
            QString visible = reveal.visibleText();
            QVERIFY(visible.isEmpty() || !visible.back().isHighSurrogate());
            // A "<" that ends the received text is shown as it is.
            if (visible.size() == k && visible.endsWith(u'<'))
                visible.chop(1);
            QCOMPARE(visible.count(u'<'), visible.count(u'>') - visible.count(u"a>b"));
        }
    }
};

QTEST_GUILESS_MAIN(TestStreamingTextReveal)
#include "test_streaming_text_reveal.moc"
