/*
 * Checks the pacing that shows streamed text bit by bit: update hands over all the text received
 * so far, each tick moves the visible length forward, and the visible text ends where it splits
 * neither a tag nor a surrogate pair. Once streaming ends, the whole text shows and ticks change
 * nothing. The last slot also checks counters of the work done, so that a long text is not walked
 * from its start at every step.
 */
#include "markdown/streaming_text_reveal.h"
#include "generated_texts.h"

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
        // With 80 waiting the first step is 22. The 58 left are within the limit of 60, so they go
        // 8 at a time, and the last step takes the 2 that remain.
        QCOMPARE(lengths, (QList<qsizetype>{22, 30, 38, 46, 54, 62, 70, 78, 80}));
        QVERIFY(eighty.timerActive()); // caught up, still streaming: ticks do nothing
        QVERIFY(!eighty.onTick());

        // One unit more than the text above changes the start: 80 units begin wholly hidden, while
        // 81 begin with all but the last 40 shown.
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
        // Up to 60 waiting the step is 8 and up to 200 it is 22. Beyond that it is a fifth rounded
        // down (201 / 5 = 40, 399 / 5 = 79), capped at 80, which 5000 / 5 = 1000 runs into.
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
        // 540 units wait, a fifth of them is 108, and the cap holds the step to 80.
        QCOMPARE(reveal.visibleLength(), 60 + 80);
        // The new text does not begin with the old one, so the length is set afresh as for a new
        // text: 300 - 40 = 260.
        reveal.update(QString(300, u'b'), true); // regenerated: starts again
        QCOMPARE(reveal.visibleLength(), 260);
        reveal.update(QString(800, u'b'), false); // stream ended: everything at once
        QCOMPARE(reveal.visibleText(), QString(800, u'b'));
        QVERIFY(!reveal.timerActive());
    }

    void tickAfterStreamEnded()
    {
        Reveal ended(QString(700, u'a'), true);
        // A tick may still arrive after the update that ended the stream; it must report no
        // progress and leave the full length alone.
        ended.update(QString(700, u'a'), false);
        QVERIFY(!ended.onTick());
        QCOMPARE(ended.visibleLength(), 700);
    }

    void safeCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<qsizetype>("cut");
        // The cut falls back to where an unfinished tag opens: four units would end just after the
        // s of span, so only the two letters before the tag are shown.
        QTest::newRow("inside tag") << u"ab<span>cd"_qs << qsizetype(4) << qsizetype(2);
        QTest::newRow("after tag") << u"ab<span>cd"_qs << qsizetype(9) << qsizetype(9);
        QTest::newRow("end tag") << u"x</b>y"_qs << qsizetype(3) << qsizetype(1);
        QTest::newRow("comment") << u"x<!-- c -->"_qs << qsizetype(5) << qsizetype(1);
        QTest::newRow("lt space is text") << u"a < b"_qs << qsizetype(4) << qsizetype(4);
        QTest::newRow("lt digit is text") << u"a<3 yes"_qs << qsizetype(5) << qsizetype(5);
        // An opening bracket that ends the received text counts as text, as nothing follows to
        // make it a tag. In the next row a letter has arrived, so the same length is cut back to
        // before the bracket.
        QTest::newRow("lt at end of text") << u"ab<"_qs << qsizetype(3) << qsizetype(3);
        QTest::newRow("lt at cut, letter after") << u"ab<i>"_qs << qsizetype(3) << qsizetype(2);
        // The bracket at index 12 is inside quotes and does not close the tag. Fifteen units stop
        // just short of the real end at index 15, so the cut goes back to 1.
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
        // The repeated piece is 22 units long and shares no factor with the step of 7, so the
        // received text ends at every offset within it, including mid pair, mid tag and mid quote.
        for (qsizetype k = 50; k <= text.size(); k += 7) {
            reveal.update(text.left(k), true);
            reveal.onTick();
            QString visible = reveal.visibleText();
            QVERIFY(visible.isEmpty() || !visible.back().isHighSurrogate());
            // A "<" that ends the received text is shown as it is.
            if (visible.size() == k && visible.endsWith(u'<'))
                visible.chop(1);
            // Each whole opening tag has one extra closing bracket in its quoted value; with those
            // taken off, the counts balance when every tag shown is complete.
            QCOMPARE(visible.count(u'<'), visible.count(u'>') - visible.count(u"a>b"));
        }
    }

    // The reveal keeps its walk for the cut while the text only grows: every cut equals
    // that of a walk from the start, and a step walks what was revealed since the last
    // one. Texts end in the middle of tags, quotes and pairs; some are regenerated.
    void cutWalkFollowsTheRevealOnly()
    {
        testing::SeededRandom random(0x5EED0004);
        static const QStringList pieces = {u"她笑了。"_qs, u"<b>"_qs, u"</b>"_qs, u"<"_qs,
                                           u"< 3"_qs, u"<p title=\"a>b\">"_qs, u"<i t='x"_qs,
                                           u"'>"_qs, u"😀"_qs, u"<!-- c -->"_qs, u">"_qs};
        for (int run = 0; run < 40; ++run) {
            QString text;
            while (text.size() < 3000)
                text += random.pick(pieces);
            Reveal reveal(QString(), true);
            qsizetype received = 0;
            qsizetype shown = 0;
            while (received < text.size()) {
                received = std::min(text.size(), received + 1 + random.below(60));
                const bool regenerated = random.chance(2);
                // The prefix means the text received before no longer leads the new one, so the
                // reveal starts over. The bound on the walk is skipped for this step, because
                // shown still measures the old text.
                if (regenerated)
                    text = u"重新生成："_qs + text;
                const QString now = text.left(received);
                const qsizetype before = reveal.fullText().size();
                reveal.update(now, true);
                // A new text is compared with the previous one once; the same text again
                // (the same buffer) is not looked at.
                QVERIFY(reveal.lastComparedUnits() <= before);
                reveal.update(now, true);
                QCOMPARE(reveal.lastComparedUnits(), 0);
                reveal.onTick();
                const QString visible = reveal.visibleText();
                QCOMPARE(visible, now.left(Reveal::safeVisibleLength(now, reveal.visibleLength())));
                // One code unit more: a "<" that ended the text is looked at again.
                if (!regenerated)
                    QVERIFY2(reveal.lastCutWalk() <= reveal.visibleLength() - shown + 1,
                             qPrintable(u"walked %1 for %2 more"_qs.arg(reveal.lastCutWalk())
                                            .arg(reveal.visibleLength() - shown)));
                // Set after a regenerated step too, so the next bound counts from the new text's
                // visible length.
                shown = reveal.visibleLength();
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestStreamingTextReveal)
#include "test_streaming_text_reveal.moc"
