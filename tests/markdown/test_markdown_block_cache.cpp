#include "markdown/markdown_block_cache.h"
#include "markdown/html_tokenizer.h"
#include "generated_texts.h"
#include "support/test_seed.h"
#include "roleplay_corpus.h"

#include <QtTest>

using namespace korvel;

namespace {

// A paragraph block holding the text, so that a failure prints it escaped.
MarkdownBlock paragraphOf(const QString& text)
{
    MarkdownBlock block;
    block.text = text;
    return block;
}

// Fails the test when the blocks streamed up to `k` of text `t` differ from a full parse
// of what was streamed, with both dumps and the whole text, escaped.
void compareWithFullParse(const MarkdownBlocks& streamed, const QString& prefix, const QString& text, qsizetype t,
                          qsizetype k)
{
    const MarkdownBlocks full = MarkdownBlockCache::parseBlocks(prefix);
    if (streamed == full)
        return;
    qWarning("text %lld, step at %lld of: %s", qlonglong(t), qlonglong(k),
             qPrintable(dumpMarkdownBlocks({paragraphOf(text)})));
    QCOMPARE(dumpMarkdownBlocks(streamed), dumpMarkdownBlocks(full));
    QFAIL("streamed blocks differ from the full parse");
}

// Streams text `t` through a fresh cache in random steps of 1–6 or 1–40 characters, as
// the message view streams it (the growing run's and the open element's nodes and the
// open list's items given up after each step): every step must give the blocks of a full
// parse of its prefix, and the items a step says it kept of a list are those the step
// before gave. Returns how many steps kept items of a list.
qsizetype streamEqualsFullParse(testing::SeededRandom& random, const QString& text, qsizetype t)
{
    MarkdownBlockCache cache;
    MarkdownBlocks own;
    MarkdownBlocks shown; // the last step's blocks before anything was given up
    StreamedText previous;
    qsizetype keptItems = 0;
    for (qsizetype k = 0;; k = std::min(text.size(), k + 1 + random.below(random.chance(50) ? 6 : 40))) {
        const StreamedText step(text.left(k));
        const auto change = cache.streamingBlocksChange(previous, step);
        [&] { QVERIFY(change.kept <= own.size()); }();
        if (QTest::currentTestFailed())
            return keptItems;
        own.resize(change.kept);
        own.append(change.added);
        compareWithFullParse(own, step.toString(), text, t, k);
        if (QTest::currentTestFailed())
            return keptItems;
        if (change.listKept > 0) {
            ++keptItems;
            const QStringList was = change.listBlock < shown.size() ? shown.at(change.listBlock).items : QStringList();
            const QStringList& is = own.at(change.listBlock).items;
            const bool same = change.listKept <= std::min(was.size(), is.size())
                && std::equal(is.cbegin(), is.cbegin() + change.listKept, was.cbegin());
            [&] { QVERIFY2(same, qPrintable(u"text %1 at %2: %3 items kept"_qs.arg(t).arg(k).arg(change.listKept))); }();
            if (QTest::currentTestFailed())
                return keptItems;
        }
        shown = own;
        if (change.runBlock >= 0)
            own[change.runBlock].inlineNodes = HtmlInlineNodes();
        if (change.openBlock >= 0 && !change.openEnds)
            own[change.openBlock].htmlNodes = QList<HtmlBlockNode>();
        if (change.listBlock >= 0 && !change.listEnds)
            own[change.listBlock].items = QStringList();
        previous = step;
        if (k == text.size())
            break;
    }
    return keptItems;
}

} // namespace

class TestMarkdownBlockCache : public QObject {
    Q_OBJECT

private slots:
    void sameTextParsedOnceAndShared()
    {
        MarkdownBlockCache cache;
        const QString text = u"# T\n\nbody"_qs;
        const MarkdownBlocks first = cache.cachedBlocks(text, false);
        const MarkdownBlocks second = cache.cachedBlocks(text, false);
        QCOMPARE(first.constData(), second.constData());
        QCOMPARE(first, MarkdownBlockCache::parseBlocks(text));
        QCOMPARE(second.first().text, u"T"_qs); // unchanged by the second lookup
        QVERIFY(cache.cachedBlocks(QString(), false).isEmpty());
    }

    void evictsFirstInFirstOut()
    {
        MarkdownBlockCache cache;
        const auto text = [](int i) { return u"text %1"_qs.arg(i); };
        const MarkdownBlocks firstResult = cache.cachedBlocks(text(0), false);
        for (int i = 1; i < MarkdownBlockCache::capacity; ++i)
            cache.cachedBlocks(text(i), false);
        QCOMPARE(cache.size(), MarkdownBlockCache::capacity);
        // A hit does not move the first text to the back.
        QCOMPARE(cache.cachedBlocks(text(0), false).constData(), firstResult.constData());
        cache.cachedBlocks(text(MarkdownBlockCache::capacity), false);
        QCOMPARE(cache.size(), MarkdownBlockCache::capacity);
        QVERIFY(!cache.contains(text(0)));
        QVERIFY(cache.contains(text(1)));
        // Shown again, it is parsed again.
        QVERIFY(cache.cachedBlocks(text(0), false).constData() != firstResult.constData());
        QVERIFY(!cache.contains(text(1)));
    }

    void structuralMarkers_data()
    {
        QTest::addColumn<QString>("tail");
        QTest::addColumn<bool>("structural");
        QTest::newRow("plain") << u"hello world，你好"_qs << false;
        for (const char* c : {"\n", "#", "*", "<", "_", "`", "|"})
            QTest::newRow(c) << (u"ab"_qs + QString::fromLatin1(c)) << true;
    }
    void structuralMarkers()
    {
        QFETCH(QString, tail);
        QFETCH(bool, structural);
        QCOMPARE(MarkdownBlockCache::hasStructuralMarkers(tail), structural);
    }

    // Streaming the text one code unit at a time, and in uneven chunks, gives at every step
    // the blocks of a full parse of the same prefix.
    void streamingEqualsFullParseAtEverySplit()
    {
        MarkdownBlockCache cache;
        const QStringList replies = testing::roleplayReplies();
        for (const QString& reply : replies) {
            for (qsizetype k = 0; k <= reply.size(); ++k) {
                const QString prefix = reply.left(k);
                const MarkdownBlocks streamed = cache.cachedBlocks(prefix, true);
                if (streamed != MarkdownBlockCache::parseBlocks(prefix)) {
                    QCOMPARE(dumpMarkdownBlocks(streamed),
                             dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(prefix)));
                    QFAIL(qPrintable(u"differs at %1 of: %2"_qs.arg(k).arg(reply)));
                }
            }
            QVERIFY(!cache.contains(reply.left(reply.size() / 2)));
            const MarkdownBlocks final = cache.cachedBlocks(reply, false);
            QCOMPARE(final, MarkdownBlockCache::parseBlocks(reply));
            QVERIFY(cache.contains(reply));
            QVERIFY(!cache.streamingText().has_value());
        }
        // Uneven chunks: a step may add several lines at once.
        const QString all = replies.join(u"\n\n"_qs);
        for (int chunk : {3, 17, 64}) {
            for (qsizetype k = 0; k <= all.size(); k += chunk + (k % 5)) {
                const QString prefix = all.left(k);
                QCOMPARE(dumpMarkdownBlocks(cache.cachedBlocks(prefix, true)),
                         dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(prefix)));
            }
        }
    }

    // Generated texts of block markers, streamed in random steps (a fifth of them one code
    // unit at a time): every step gives the blocks of a full parse of its prefix, and
    // the finished text is cached with the blocks of a full parse.
    void streamedEqualsFullParseOverGeneratedTexts()
    {
        testing::SeededRandom random(0x5EED0001);
        QStringList texts = {
            // A paragraph that yields no block ("<b>" alone) is joined again once the
            // next line stops being a rule.
            u"<b>\n***重要提示***</b>\n\n她笑了。"_qs,
            u"&nbsp;\n---x\n\n尾声"_qs,
            u"<!-- 注释 -->\n***加粗***"_qs,
        };
        const qsizetype fixedTexts = texts.size();
        for (int i = 0; i < 2000; ++i)
            texts << testing::generateMarkerText(random);

        for (qsizetype t = 0; t < texts.size(); ++t) {
            const QString& text = texts.at(t);
            const bool oneByOne = t < fixedTexts || random.chance(20);
            MarkdownBlockCache cache;
            for (qsizetype k = 0;; k = std::min(text.size(), k + (oneByOne ? 1 : 1 + random.below(10)))) {
                const QString prefix = text.left(k);
                const MarkdownBlocks streamed = cache.cachedBlocks(prefix, true);
                compareWithFullParse(streamed, prefix, text, t, k);
                if (QTest::currentTestFailed())
                    return;
                if (k == text.size())
                    break;
            }
            QCOMPARE(cache.cachedBlocks(text, false), MarkdownBlockCache::parseBlocks(text));
            QVERIFY(cache.contains(text));
        }
    }

    // Replies with long tables (rows cut anywhere, tables followed by other blocks or
    // ended by a broken row), lists, code fences, HTML blocks and details, streamed in
    // random-sized steps as a caller does: told as a change applied to the caller's own
    // list, or asked whole. Every step equals a full parse of its prefix.
    void streamedChangesEqualFullParseOverGeneratedReplies()
    {
        testing::SeededRandom random(0x5EED0002);
        const auto longTable = [&] {
            QString t = u"| 名字 | 职业 | 等级 |\n|:---|:-:|---:|\n"_qs;
            const qsizetype rows = 5 + random.below(60);
            for (qsizetype r = 0; r < rows; ++r)
                t += u"| 成员%1 | 游侠 | %2 |\n"_qs.arg(r).arg(random.below(99));
            static const QStringList endings = {u""_qs, u"\n"_qs, u"| 断行\n"_qs, u"说明文字\n"_qs,
                                                u"- 列表\n"_qs, u"```\ncode\n```\n"_qs,
                                                u"<details><summary>s</summary>\n\n| a | b |\n|---|---|\n| 1 | 2 |\n</details>\n"_qs,
                                                u"| x | y |\n|---|---|\n| 1 | 2 |\n"_qs};
            return t + random.pick(endings);
        };
        QStringList texts;
        for (int i = 0; i < 24; ++i) {
            QString text;
            const qsizetype parts = 1 + random.below(4);
            for (qsizetype p = 0; p < parts; ++p) {
                if (!text.isEmpty())
                    text += random.chance(50) ? u"\n\n"_qs : u"\n"_qs;
                switch (random.below(4)) {
                case 0: text += longTable(); break;
                case 1: text += testing::generateReply(random, 300 + random.below(1500)); break;
                default: text += testing::generateMarkerText(random); break;
                }
            }
            if (random.chance(25))
                text.replace(u"\n"_qs, u"\r\n"_qs);
            texts << text;
        }

        // Now and then the reply is replaced by one of equal or greater length with the same
        // tail and another middle before the part already shown (a regenerated or edited
        // reply): a step that took it for a continuation would keep stale blocks.
        static const QStringList middles = {u"\n\n# 改"_qs, u"- "_qs, u"| x | y |\n|---|---|\n"_qs,
                                            u"**"_qs, u"```\n"_qs, u"<b>"_qs, u"\n"_qs, u"甲"_qs};
        for (qsizetype t = 0; t < texts.size(); ++t) {
            QString text = texts.at(t);
            // Told as a change the cache works out, asked whole, or told as a change by a
            // caller that knows how each text relates to the one before (the reveal's way:
            // the whole received text and the shown length).
            enum Mode { asChange, asList, asToldChange };
            const Mode mode = Mode(t % 3);
            MarkdownBlockCache cache;
            MarkdownBlocks own; // the caller's list, changed by each step
            StreamedText previous;
            for (qsizetype k = 0;;) {
                TextChange change = TextChange::Extends;
                if (k > 2 && random.chance(6)) {
                    const qsizetype at = random.below(k - 1);
                    const QString middle = random.pick(middles);
                    text = text.left(at) + middle + text.mid(at + random.below(middle.size() + 1));
                    change = TextChange::Replaces;
                    if (random.chance(50))
                        k = std::min(text.size(), k + random.below(40)); // else the same length
                }
                const StreamedText step = mode == asToldChange ? StreamedText(text, k) : StreamedText(text.left(k));
                const QString prefix = text.left(k);
                if (mode == asList) {
                    own = cache.cachedBlocks(step, true);
                } else {
                    const MarkdownBlockCache::BlocksChange blocksChange = cache.streamingBlocksChange(
                        previous, step, mode == asToldChange ? change : TextChange::Unknown);
                    QVERIFY(blocksChange.kept <= own.size());
                    own.resize(blocksChange.kept);
                    own.append(blocksChange.added);
                    if (mode == asToldChange && k > 0) // told: no text is compared
                        QCOMPARE(cache.lastComparedUnits(), 0);
                }
                compareWithFullParse(own, prefix, text, t, k);
                if (QTest::currentTestFailed())
                    return;
                previous = step;
                if (k == text.size())
                    break;
                k = std::min(text.size(), k + 1 + random.below(random.chance(50) ? 8 : 160));
            }
            QCOMPARE(cache.cachedBlocks(text, false), MarkdownBlockCache::parseBlocks(text));
        }
    }

    // A step walks what it added, not the block it extends: the lines of a long table,
    // list, quote or paragraph are not read again.
    void streamingOnlyRewalksTheTail_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("head");
        QTest::newRow("paragraphs") << u"第%1段，她说了些什么。\n\n"_qs << QString();
        QTest::newRow("table rows") << u"| 成员%1 | 游侠 | 12 |\n"_qs << u"| 名 | 职业 | 等级 |\n|---|---|---|\n"_qs;
        QTest::newRow("table after prose")
            << u"| 成员%1 | 游侠 |\n"_qs << u"开场白。\n\n| 名 | 职业 |\n|---|---|\n"_qs;
        // One block of many lines: a paragraph, a paragraph with emphasis that spans lines,
        // and lists after prose.
        QTest::newRow("paragraph lines") << u"第%1行 tide\n"_qs << QString();
        QTest::newRow("paragraph lines with emphasis") << u"*第%1行\n潮汐* &amp; **灯塔**\n"_qs << u"开场白。\n\n"_qs;
        QTest::newRow("list items") << u"- 项%1 *斜*\n"_qs << u"开场白。\n\n"_qs;
        QTest::newRow("ordered items") << u"%1. 项\n"_qs << QString();
        QTest::newRow("quote lines") << u"> 第%1行 *tide*\n"_qs << u"开场白。\n\n"_qs;
        QTest::newRow("quotes of changing depth") << u"> > 潮%1\n> 灯塔\n>>> 雾港\n"_qs << QString();
    }
    void streamingOnlyRewalksTheTail()
    {
        QFETCH(QString, line);
        QFETCH(QString, head);
        MarkdownBlockCache cache;
        QString text = head;
        for (int i = 0; i < 200; ++i)
            text += line.arg(i);
        cache.cachedBlocks(text, true);
        QCOMPARE(cache.lastWalkedLines(), text.count(u'\n') + 1);
        // Pieces that end inside a line, on a line end and past several lines.
        for (const QString& piece : {u"| 新的"_qs, u"一句 | 盗贼 |\n"_qs, u"| 甲 | 乙 |\n| 丙 | 丁 |\n| 戊"_qs}) {
            const QString previous = text;
            text += piece;
            const auto change = cache.streamingBlocksChange(previous, text);
            QVERIFY2(cache.lastWalkedLines() <= piece.count(u'\n') + 2,
                     qPrintable(QString::number(cache.lastWalkedLines())));
            QVERIFY(change.added.size() <= 2);
            MarkdownBlocks own = MarkdownBlockCache::parseBlocks(previous);
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(own, MarkdownBlockCache::parseBlocks(text));
        }
    }

    // Paragraphs, lists and quotes of many lines go on from their last lines while streaming:
    // every block that can end them or follow them, tags and references that change how a
    // paragraph is read, and line ends of both kinds, streamed a code unit at a time,
    // give the blocks of a full parse at every step.
    void openParagraphsAndListsEqualFullParseAtEveryStep()
    {
        const QString lines = u"第一行 tide  \n第二行\n第三行 *斜\n体* 完\n"_qs;
        const QStringList enders = {
            u"| 甲 | 乙 |\n|---|---|\n| 1 | 2 |\n"_qs, u"# 标题\n"_qs, u"> 引用\n"_qs, u"- 项\n- 项二\n"_qs,
            u"1. 一\n2. 二\n"_qs, u"---\n"_qs, u"```\ncode\n```\n"_qs, u"A. 选项\n"_qs, u"\n"_qs,
            u"<b>粗\n体</b> 尾\n"_qs, u"&nbsp;\n"_qs, u"a < b\n"_qs, u"<details><summary>s</summary>\n\nx\n</details>\n"_qs};
        QString text;
        for (const QString& ender : enders) {
            text += lines + ender;
            text += u"- 一\n- 二\n"_qs + ender;
            text += u"1. 一\r\n2. 二\r\n"_qs + lines + ender;
            text += u"> 引 *斜\n> > 体*\r\n>三\n"_qs + ender;
        }
        MarkdownBlockCache cache;
        for (qsizetype k = 0; k <= text.size(); ++k) {
            const QString prefix = text.left(k);
            const MarkdownBlocks streamed = cache.cachedBlocks(prefix, true);
            const MarkdownBlocks full = MarkdownBlockCache::parseBlocks(prefix);
            if (streamed != full) {
                QCOMPARE(dumpMarkdownBlocks(streamed), dumpMarkdownBlocks(full));
                QFAIL(qPrintable(u"differs at %1"_qs.arg(k)));
            }
        }
    }

    // Whether a paragraph draws anything is decided by the references at its start: one
    // that decodes to white space only is dropped, any other character keeps it.
    void paragraphsOfWhiteSpaceReferencesDrawNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("nbsp") << u"&nbsp;"_qs << false;
        QTest::newRow("nbsp lines") << u"&nbsp; &nbsp;\n&nbsp;"_qs << false;
        QTest::newRow("decimal space") << u"&#32;&#0009;&#160;"_qs << false;
        QTest::newRow("hex spaces") << u"&#x20;&#xA0;&#x3000;"_qs << false;
        QTest::newRow("then a letter") << u"&nbsp;&#32;x"_qs << true;
        QTest::newRow("no semicolon") << u"&nbsp"_qs << true;
        QTest::newRow("unknown name") << u"&ensp;"_qs << true;
        QTest::newRow("amp") << u"&amp;"_qs << true;
        QTest::newRow("letters") << u"&abcdefgh"_qs << true;
        QTest::newRow("zero") << u"&#0;"_qs << true;
        QTest::newRow("surrogate") << u"&#xD800;"_qs << true;
        QTest::newRow("too large") << u"&#x110020;"_qs << true;
        QTest::newRow("hex letters in decimal") << u"&#2a;"_qs << true;
        QTest::newRow("no digits") << u"&#;&#x;"_qs << true;
        QTest::newRow("leading zeros") << u"&#0000000000000000000032;"_qs << false;
    }

    void paragraphsOfWhiteSpaceReferencesDrawNothing()
    {
        QFETCH(QString, text);
        QFETCH(bool, drawn);
        QCOMPARE(!MarkdownBlockCache::parseBlocks(text).isEmpty(), drawn);
        QCOMPARE(MarkdownBlockCache::parseBlocks(u"前文\n\n"_qs + text + u"\n\n后文"_qs).size(), drawn ? 3 : 2);
        QCOMPARE(hasRenderableParagraphContent(text), drawn);
    }

    // A growing paragraph with a "&" in it is not decoded again whole at every step to
    // learn that it draws something: a step decodes about what it added.
    void aGrowingParagraphWithAReferenceDecodesOnlyItsEnd()
    {
        for (const QString& opening : {u"a &"_qs, u"&nbsp;&#32;&"_qs, u"行一 &amp;\n行二 &"_qs}) {
            MarkdownBlockCache cache;
            QString text = opening + u"abcdefgh"_qs.repeated(4000);
            MarkdownBlocks own = cache.cachedBlocks(text, true);
            for (const QString& piece : {u"abcdefgh"_qs, u"ab\ncd"_qs, u"&nbsp;"_qs, u"x;"_qs, u"\n&"_qs}) {
                const QString previous = text;
                text += piece;
                const qsizetype before = htmlUnitsDecoded();
                const auto change = cache.streamingBlocksChange(previous, text);
                const qsizetype decoded = htmlUnitsDecoded() - before;
                QVERIFY2(decoded <= 64, qPrintable(u"%1 units decoded for \"%2\""_qs.arg(decoded).arg(piece)));
                own.resize(change.kept);
                own.append(change.added);
                QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
            }
        }
    }

    // A paragraph of lines joined by <br> that grows while streaming is read again only
    // from its last line break outside any open element: a step tokenizes what it added
    // and the part of a line before it, however long the paragraph has grown. Pieces end
    // inside a tag, inside an element left open for a while, and after a block element.
    void aGrowingLineBreakParagraphReadsOnlyItsEnd()
    {
        MarkdownBlockCache cache;
        QString text = u"开场。\n\n"_qs;
        for (int i = 0; i < 1500; ++i)
            text += u"第%1行，<b>雾港</b>的灯塔<br>"_qs.arg(i);
        cache.cachedBlocks(text, true);
        MarkdownBlocks own = MarkdownBlockCache::parseBlocks(text);
        const QStringList pieces = {u"潮"_qs, u"汐<i>涨"_qs, u"了</i><b"_qs, u"r>新的"_qs, u"一行<br><span>未"_qs,
                                    u"完的"_qs, u"句子</span><br>"_qs, u"<p>段</p>"_qs, u"尾<br/>"_qs, u"声"_qs};
        for (const QString& piece : pieces) {
            const QString previous = text;
            text += piece;
            const qsizetype before = htmlUnitsTokenized();
            const qsizetype walkedBefore = markdownUnitsRead();
            const auto change = cache.streamingBlocksChange(previous, text);
            const qsizetype read = htmlUnitsTokenized() - before;
            QVERIFY2(read <= 48, qPrintable(u"%1 units read for \"%2\""_qs.arg(read).arg(piece)));
            // Nor is the line split, searched, copied or compared whole.
            const qsizetype walked = markdownUnitsRead() - walkedBefore;
            QVERIFY2(walked <= 160, qPrintable(u"%1 units walked for \"%2\""_qs.arg(walked).arg(piece)));
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
        }
    }

    // Paragraphs of HTML fragments joined mostly by <br> (with open and stray tags, block
    // elements, comments, entities and line ends inside the paragraph), streamed in random
    // steps: every step gives the blocks of a full parse of its prefix. Half the callers
    // give up the growing run's nodes after each step (as the message view does, so the
    // run is extended in place); the run's block is then always one the next step gives
    // again, and the nodes a step says it kept are those of the step before.
    void streamedLineBreakParagraphsEqualFullParse()
    {
        testing::SeededRandom random(0x5EED0003);
        static const QStringList extra = {u"<br>"_qs, u"<br>"_qs, u"<br/>"_qs, u"<BR >"_qs, u"<br>\n"_qs,
                                          u"<i>斜"_qs, u"</i>"_qs, u"<ul><li>项</li></ul>"_qs, u"<ul><b>x</b></ul>"_qs,
                                          u"<p></p>"_qs, u"<style>p{}</style>"_qs, u"  "_qs, u"<code>a<br>b</code>"_qs};
        qsizetype extendedSteps = 0; // steps that kept nodes of the run in place
        for (int t = 0; t < 300; ++t) {
            QString text = random.chance(30) ? u"前言\n\n"_qs : QString();
            const qsizetype parts = 4 + random.below(40);
            for (qsizetype p = 0; p < parts; ++p) {
                text += random.chance(50) ? random.pick(extra) : random.pick(testing::markerFragments());
                if (random.chance(60))
                    text += u"<br>"_qs;
            }
            MarkdownBlockCache cache;
            MarkdownBlocks own;
            StreamedText previous;
            const bool givesUpRun = t % 2 == 1;
            qsizetype givenUp = -1;
            HtmlInlineNodes lastRun; // a copy of the run block's nodes, shared with nothing
            qsizetype lastRunBlock = -1;
            for (qsizetype k = 0;; k = std::min(text.size(), k + 1 + random.below(random.chance(50) ? 4 : 30))) {
                const StreamedText step(text.left(k));
                const auto change = cache.streamingBlocksChange(previous, step);
                QVERIFY(givenUp < 0 || givenUp >= change.kept);
                own.resize(change.kept);
                own.append(change.added);
                compareWithFullParse(own, step.toString(), text, t, k);
                if (QTest::currentTestFailed())
                    return;
                if (change.runBlock >= 0) {
                    const HtmlInlineNodes& run = own.at(change.runBlock).inlineNodes;
                    QVERIFY(change.runSettled <= run.size());
                    QVERIFY(change.extendedNodes == 0 || change.runBlock == lastRunBlock);
                    QVERIFY(change.extendedNodes <= std::min(run.size(), lastRun.size()));
                    extendedSteps += change.extendedNodes > 0;
                    for (qsizetype n = 0; n < change.extendedNodes; ++n)
                        QVERIFY2(run.at(n) == lastRun.at(n), qPrintable(u"text %1 at %2, node %3"_qs.arg(t).arg(k).arg(n)));
                    lastRun = HtmlInlineNodes(run.cbegin(), run.cend());
                } else {
                    QCOMPARE(change.extendedNodes, 0);
                    lastRun.clear();
                }
                lastRunBlock = change.runBlock;
                givenUp = -1;
                if (givesUpRun && change.runBlock >= 0) {
                    own[change.runBlock].inlineNodes = HtmlInlineNodes();
                    givenUp = change.runBlock;
                }
                previous = step;
                if (k == text.size())
                    break;
            }
        }
        QVERIFY(extendedSteps > 300);
    }

    // HTML lists and quotes left open (nested, closed and opened again, with stray and
    // unclosed tags, comments, line ends of both kinds and blank lines), streamed in random
    // steps: every step gives the blocks of a full parse of its prefix. Half the callers
    // give up the open block's HTML nodes after each step, as the message view does (the
    // block's lists then grow in place); the children a step says it kept, at every level,
    // are those of the step before.
    void streamedOpenHtmlListsAndQuotesEqualFullParse()
    {
        testing::SeededRandom random(0x5EED0A11);
        static const QStringList pieces = {
            u"<ul>"_qs, u"<ol>"_qs, u"<li>项"_qs, u"</li>"_qs, u"<li>潮汐</li>"_qs, u"<li>雾<b>港</b></li>"_qs,
            u"<blockquote>"_qs, u"<blockquote style=\"padding:4px\">"_qs, u"</blockquote>"_qs, u"<p>段</p>"_qs,
            u"灯塔"_qs, u"<b>粗</b>"_qs, u"<br>"_qs, u"</ul>"_qs, u"</ol>"_qs, u"<li><ul><li>深</li></ul></li>"_qs,
            u"<!-- 注 -->"_qs, u"<div>块</div>"_qs, u"\n"_qs, u"\r\n"_qs, u"\n\n"_qs, u"</x>"_qs,
            u"<li style=\"color:#c03\">红</li>"_qs, u"<img src=\"a.png\">"_qs, u"&amp;"_qs, u"<p>未闭"_qs,
            u"<details><summary>摘</summary>文</details>"_qs, u" "_qs, u"<li></li>"_qs, u"<p></p>"_qs,
            u"<li>外<ul>"_qs, u"<li><p>段</p><ol>"_qs, u"<li>引<blockquote>"_qs, u"<div>"_qs,
            u"<section style=\"padding:4px\">"_qs, u"</div>"_qs, u"</section>"_qs, u"<li>未完"_qs,
            u"<dl>"_qs, u"<dt>术</dt>"_qs, u"<dd>义</dd>"_qs, u"<dd>又<b>一</b>"_qs, u"</dl>"_qs, u"<dt>"_qs};
        qsizetype keptSteps = 0; // steps that said they kept children of the open block
        for (int t = 0; t < 300; ++t) {
            QString text = random.chance(30) ? u"前言 <b>x</b>"_qs : QString();
            const qsizetype parts = 6 + random.below(60);
            for (qsizetype p = 0; p < parts; ++p)
                text += random.chance(30) ? random.pick(pieces)
                                          : random.pick(QStringList{u"<ul>"_qs, u"<li>项</li>"_qs, u"<blockquote>"_qs,
                                                                    u"<p>段</p>"_qs, u"</blockquote>"_qs});
            MarkdownBlockCache cache;
            MarkdownBlocks own;
            StreamedText previous;
            const bool givesUp = t % 2 == 1;
            MarkdownBlock lastOpen; // a copy of the open block, as the step before gave it
            qsizetype lastOpenBlock = -1;
            for (qsizetype k = 0;; k = std::min(text.size(), k + 1 + random.below(random.chance(50) ? 4 : 30))) {
                const StreamedText step(text.left(k));
                const auto change = cache.streamingBlocksChange(previous, step);
                own.resize(change.kept);
                own.append(change.added);
                compareWithFullParse(own, step.toString(), text, t, k);
                if (QTest::currentTestFailed())
                    return;
                QVERIFY(change.openKept.isEmpty() || change.openBlock == lastOpenBlock);
                if (!change.openKept.isEmpty()) {
                    ++keptSteps;
                    // Level by level: the kept children are the last step's; past the last
                    // level, the one at the count is the next level's element.
                    const MarkdownBlock& now = own.at(change.openBlock);
                    const bool list = now.type == MarkdownBlockType::htmlBlock;
                    // The level's element (none for a quote block, whose nodes are level 0).
                    std::optional<HtmlBlockNode> wasElement;
                    std::optional<HtmlBlockNode> isElement;
                    if (list) {
                        wasElement = lastOpen.htmlNodes.at(0);
                        isElement = now.htmlNodes.at(0);
                    }
                    QList<HtmlBlockNode> was = list ? lastOpen.htmlNodes.at(0).children : lastOpen.htmlNodes;
                    QList<HtmlBlockNode> is = list ? now.htmlNodes.at(0).children : now.htmlNodes;
                    for (qsizetype level = 0; level < change.openKept.size(); ++level) {
                        const qsizetype kept = change.openKept.at(level);
                        if (isElement && isElement->type == HtmlBlockNodeType::descriptionList) {
                            // A definition list keeps items and is the innermost level.
                            const auto& wasItems = wasElement->descriptionItems;
                            const auto& isItems = isElement->descriptionItems;
                            QCOMPARE(level + 1, change.openKept.size());
                            QVERIFY(kept <= wasItems.size() && kept <= isItems.size());
                            for (qsizetype n = 0; n < kept; ++n)
                                QVERIFY2(wasItems.at(n) == isItems.at(n), qPrintable(u"text %1 at %2"_qs.arg(t).arg(k)));
                            break;
                        }
                        QVERIFY(kept <= was.size() && kept <= is.size());
                        for (qsizetype n = 0; n < kept; ++n)
                            QVERIFY2(was.at(n) == is.at(n), qPrintable(u"text %1 at %2"_qs.arg(t).arg(k)));
                        if (level + 1 < change.openKept.size()) {
                            QVERIFY(kept < was.size() && kept < is.size());
                            QCOMPARE(is.at(kept).tag, was.at(kept).tag);
                            wasElement = was.at(kept);
                            isElement = is.at(kept);
                            was = QList<HtmlBlockNode>(wasElement->children);
                            is = QList<HtmlBlockNode>(isElement->children);
                        }
                    }
                }
                lastOpenBlock = change.openBlock;
                if (change.openBlock >= 0) {
                    lastOpen = own.at(change.openBlock);
                    if (givesUp && !change.openEnds)
                        own[change.openBlock].htmlNodes = QList<HtmlBlockNode>();
                }
                previous = step;
                if (k == text.size())
                    break;
            }
        }
        QVERIFY(keptSteps > 1000);
    }

    // An open HTML list or quote that grows while streaming is read again only from after
    // its last child that closed, inside the elements still open around it: a step
    // tokenizes what it added, the open elements' start tags and the unfinished child,
    // however long the list has grown. Pieces end inside tags and items, and the list
    // nests; then the outermost element closes and a paragraph follows, and those steps
    // too read only what they added.
    void aGrowingOpenListOrQuoteReadsOnlyItsEnd_data()
    {
        QTest::addColumn<QString>("opening");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("closing");
        QTest::newRow("nested lists") << u"开场。\n\n<ul>"_qs << u"<li>雾港<ul><li>灯塔</li></ul></li><li>潮汐</li>"_qs
                                      << QStringList{u"<li>新"_qs, u"的一项"_qs, u"</li><l"_qs, u"i>嵌<ul><li>"_qs,
                                                     u"深</li></ul>"_qs, u"</li>"_qs, u"<li style=\"color:#c03\">红</li>"_qs}
                                      << u"</ul>"_qs;
        QTest::newRow("ordered list in a quote") << u"<blockquote><p>引</p><ol start=\"1\">"_qs << u"<li>雾港</li>"_qs
                                                 << QStringList{u"<li>新"_qs, u"</li>"_qs, u"<li><b>粗"_qs, u"</b></li>"_qs}
                                                 << u"</ol></blockquote>"_qs;
        QTest::newRow("nested quotes") << u"<blockquote>"_qs
                                       << u"<p>雾港</p><blockquote><p>灯塔</p><blockquote>潮汐</blockquote></blockquote>"_qs
                                       << QStringList{u"<p>新"_qs, u"段</p>"_qs, u"<blockquote><p>内"_qs, u"</p>"_qs,
                                                      u"<p>又一段</p>"_qs, u"</blockquote>"_qs, u"行<br>"_qs, u"<p>p</p>"_qs}
                                       << u"</blockquote>"_qs;
        QTest::newRow("quote open inside a quote") << u"<blockquote><p>外</p><blockquote>"_qs << u"<p>雾港</p>"_qs
                                                   << QStringList{u"<p>新"_qs, u"</p>"_qs, u"文字"_qs, u"<p>段</p>"_qs,
                                                                  u"<ul><li>项</li>"_qs, u"</ul>"_qs}
                                                   << u"</x>"_qs;
        // The outer item never closes: the list inside it grows.
        QTest::newRow("list in an open item") << u"<ul><li>外<ul>"_qs << u"<li>雾港</li>"_qs
                                              << QStringList{u"<li>新"_qs, u"的一项"_qs, u"</li><l"_qs, u"i>嵌</li>"_qs,
                                                             u"<li>引<blockquote><p>内</p>"_qs, u"</blockquote></li>"_qs}
                                              << u"</ul></li></ul>"_qs;
        // A list of an item a line: the paragraph's lines are not joined again.
        QTest::newRow("list of lines") << u"开场。\n\n<ul>\n"_qs << u"<li>雾港</li>\n"_qs
                                       << QStringList{u"<li>新"_qs, u"的一项</li>\n"_qs, u"<li>嵌<ul>\n"_qs,
                                                      u"<li>深</li>\n</ul></li>\n"_qs, u"<li>\r\n"_qs, u"尾</li>\n"_qs}
                                       << u"</ul>"_qs;
        QTest::newRow("container") << u"<div style=\"padding:4px\">"_qs << u"<p>雾港</p>"_qs
                                   << QStringList{u"<p>新"_qs, u"段</p>"_qs, u"<blockquote><p>内"_qs, u"</p>"_qs,
                                                  u"</blockquote>"_qs, u"<section><p>节</p>"_qs, u"</section>"_qs}
                                   << u"</div>"_qs;
        // Rows settle where one closes; the header row stays the first body row with a th.
        QTest::newRow("table rows") << u"开场。\n\n<table><tr><th>甲</th><th>乙</th></tr>"_qs
                                    << u"<tr><td>雾港</td><td>tide</td></tr>"_qs
                                    << QStringList{u"<tr><td>新"_qs, u"</td><td><b>粗</b>"_qs, u"</td></tr>"_qs,
                                                   u"<tr><th>次"_qs, u"</th></tr>"_qs, u"<tbody><tr><td>组</td></tr>"_qs,
                                                   u"<tr><td align=\"right\">组内"_qs, u"</td></tr></tbody>"_qs}
                                    << u"</table>"_qs;
        // In an open row group; a wider row widens the settled header.
        QTest::newRow("table body rows")
            << u"<table class=\"t\"><thead><tr><th align=\"center\">甲</th><th>乙</th></tr></thead><tbody>"_qs
            << u"<tr><td>雾港</td><td>tide</td></tr>"_qs
            << QStringList{u"<tr><td>新"_qs, u"的</td><td>三</td><td>宽</td>"_qs, u"</tr>"_qs,
                           u"</tbody><tbody><tr><td>二组"_qs, u"</td></tr>"_qs, u"<tr>"_qs, u"</tr>"_qs,
                           u"</tbody><tfoot><tr><td>脚</td></tr>"_qs}
            << u"</tfoot></table>"_qs;
        // Items settle at the last term: descriptions after it still join its item.
        QTest::newRow("definition list") << u"<dl>"_qs << u"<dt>雾港</dt><dd>灯塔</dd>"_qs
                                         << QStringList{u"<dt>新"_qs, u"</dt><dd>释"_qs, u"义</dd>"_qs,
                                                        u"<dd>又一义</dd>"_qs, u"<dd></dd>"_qs, u"<dt>甲</dt><dt>乙"_qs,
                                                        u"</dt><dd>丙</dd>"_qs, u"<p>段</p><dd>无题</dd>"_qs}
                                         << u"</dl>"_qs;
        QTest::newRow("definition list in a quote")
            << u"<blockquote><p>引</p><dl>"_qs << u"<dt>雾港</dt><dd>灯塔</dd><dd>潮汐</dd>"_qs
            << QStringList{u"<dt>新"_qs, u"</dt><dd>释</dd>"_qs, u"<dt>甲</dt><dd>乙</dd>"_qs}
            << u"</dl></blockquote>"_qs;
    }

    void aGrowingOpenListOrQuoteReadsOnlyItsEnd()
    {
        QFETCH(QString, opening);
        QFETCH(QString, item);
        QFETCH(QStringList, pieces);
        QFETCH(QString, closing);
        MarkdownBlockCache cache;
        QString text = opening + item.repeated(1500);
        MarkdownBlocks own = cache.cachedBlocks(text, true);
        // Steps that said they kept the open block's children: all the item's repeats but
        // the last, which a definition list's next description may still join.
        qsizetype kept = 0;
        for (const QString& piece : pieces + QStringList{closing, u" <p>后"_qs, u"记</p>"_qs}) {
            const QString previous = text;
            text += piece;
            const qsizetype before = htmlUnitsTokenized();
            const qsizetype walkedBefore = markdownUnitsRead();
            const auto change = cache.streamingBlocksChange(previous, text);
            const qsizetype read = htmlUnitsTokenized() - before;
            QVERIFY2(read <= 160, qPrintable(u"%1 units read for \"%2\""_qs.arg(read).arg(piece)));
            // Nor is the line split, searched, copied or compared whole.
            const qsizetype walked = markdownUnitsRead() - walkedBefore;
            QVERIFY2(walked <= 320, qPrintable(u"%1 units walked for \"%2\""_qs.arg(walked).arg(piece)));
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
            kept += std::any_of(change.openKept.cbegin(), change.openKept.cend(), [](qsizetype n) { return n >= 1499; });
            if (change.openBlock >= 0 && !change.openEnds) {
                own[change.openBlock].htmlNodes = QList<HtmlBlockNode>();
                own[change.openBlock].htmlTable = std::optional<HtmlTableData>();
            }
        }
        // Every step while the element was open, and the one that closed it.
        QCOMPARE(kept, pieces.size() + 1);
    }

    // HTML nested far past the parse's nesting bound, still growing: a step reads what it
    // added, the start tags of the open elements (as deep as the bound) and the unfinished
    // child, however long the text has grown, and the blocks are those of a whole read;
    // then every element closes and a paragraph follows.
    void aTextNestedPastTheBoundReadsOnlyItsEnd_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("closing"); // closes every element still open
        QTest::newRow("quotes") << u"<blockquote><p>雾港 tide</p>"_qs
                                << QStringList{u"<blockquote><p>新"_qs, u"段</p>"_qs, u"<p>又一段</p>"_qs,
                                               u"<blockquote>"_qs, u"<p>内</p>"_qs, u"</blockquote>"_qs, u"行<br>"_qs,
                                               u"</blockquote></blockquote>"_qs, u"<p>外</p>"_qs}
                                << u"</blockquote>"_qs.repeated(80);
        QTest::newRow("lists") << u"<ul><li>雾港 tide"_qs
                               << QStringList{u"<ul><li>新"_qs, u"的一项"_qs, u"</li><li>另"_qs, u"<ul>"_qs,
                                              u"<li>深"_qs, u"</li></ul>"_qs, u"<li>尾</li>"_qs}
                               << u"</li></ul>"_qs.repeated(32);
        QTest::newRow("containers and quotes") << u"<div><blockquote><p>灯塔</p>"_qs
                                               << QStringList{u"<div><p>新"_qs, u"</p>"_qs, u"<blockquote>"_qs,
                                                              u"<p>内</p>"_qs, u"</div>"_qs, u"<p>p</p>"_qs}
                                               << u"</blockquote></div>"_qs.repeated(40);
    }

    void aTextNestedPastTheBoundReadsOnlyItsEnd()
    {
        QFETCH(QString, unit);
        QFETCH(QStringList, pieces);
        QFETCH(QString, closing);
        MarkdownBlockCache cache;
        QString text = u"开场。\n\n"_qs + unit.repeated(400);
        MarkdownBlocks own = cache.cachedBlocks(text, true);
        const qsizetype reopened = maxHtmlNestingDepth * qsizetype(u"<blockquote>"_qs.size());
        qsizetype added = 0; // by the step before
        for (const QString& piece : pieces + QStringList{closing, u" <p>后"_qs, u"记</p>"_qs}) {
            const QString previous = text;
            text += piece;
            const qsizetype before = htmlUnitsTokenized();
            const auto change = cache.streamingBlocksChange(previous, text);
            const qsizetype read = htmlUnitsTokenized() - before;
            // A piece that closes the outermost element is read again after its end, and
            // end tags that closed nothing once more by the next step.
            QVERIFY2(read <= reopened + 2 * (piece.size() + added) + 160,
                     qPrintable(u"%1 units read for \"%2\""_qs.arg(read).arg(piece.left(40))));
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
            if (change.openBlock >= 0 && !change.openEnds)
                own[change.openBlock].htmlNodes = QList<HtmlBlockNode>();
            added = piece.size();
        }
    }

    // A paragraph of many HTML blocks (small tables, <font> runs, tables with an empty
    // row, blocks between inline runs, such a paragraph of many lines, and blocks before a
    // list or quote left open) that grows while streaming: a step makes blocks only of
    // what it added, and the blocks of the part before stay as the step before gave them,
    // however many there are.
    void aParagraphOfHtmlBlocksMakesOnlyWhatAStepAdds_data()
    {
        QTest::addColumn<QString>("opening");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("open"); // after the units
        QTest::addColumn<QStringList>("pieces");
        const QString table = u"<table><tr><td>雾港</td><td>tide</td></tr></table>"_qs;
        const QStringList pieces = {u"<table><tr><td>新"_qs, u"</td></tr>"_qs, u"</table>"_qs,
                                    u"<font color=\"#c03\">字"_qs, u"</font>"_qs, u"文字<br>"_qs, u"<p>段</p>"_qs,
                                    u"<table><tr></tr></table>"_qs, u"尾"_qs, u"<br>"_qs};
        QTest::newRow("tables") << QString() << table << QString() << pieces;
        QTest::newRow("font runs") << u"开场。\n\n"_qs << u"<font color=\"#06c\">雾港 tide</font>"_qs << QString()
                                   << pieces;
        QTest::newRow("tables with empty rows")
            << QString() << u"<table><tr><td>雾港</td></tr><tr></tr></table>"_qs << QString() << pieces;
        QTest::newRow("blocks between runs") << u"# 题\n"_qs << u"<b>潮汐</b> tide<br><div>灯塔</div>"_qs << QString()
                                             << pieces;
        QTest::newRow("lines of tables") << u"开场。\n\n"_qs << table + u"\n"_qs << QString() << pieces;
        QTest::newRow("tables before an open list")
            << QString() << table << u"<ul><li>雾港</li>"_qs
            << QStringList{u"<li>新"_qs, u"的一项</li>"_qs, u"<li>项</li>"_qs, u"</ul>"_qs, u"<font>尾</font>"_qs,
                           u"<blockquote><p>引</p>"_qs};
        QTest::newRow("tables before an open quote")
            << QString() << table << u"<blockquote><p>引</p>"_qs
            << QStringList{u"<p>新"_qs, u"段</p>"_qs, u"<ul><li>项</li></ul>"_qs, u"</blockquote>"_qs, table};
    }

    void aParagraphOfHtmlBlocksMakesOnlyWhatAStepAdds()
    {
        QFETCH(QString, opening);
        QFETCH(QString, unit);
        QFETCH(QString, open);
        QFETCH(QStringList, pieces);
        MarkdownBlockCache cache;
        QString text = opening + unit.repeated(1500) + open;
        MarkdownBlocks own = cache.cachedBlocks(text, true);
        QVERIFY(own.size() >= 1500);
        for (const QString& piece : pieces + QStringList{unit}) {
            const QString previous = text;
            text += piece;
            const qsizetype converted = htmlBlocksConverted();
            const qsizetype tokenized = htmlUnitsTokenized();
            const qsizetype walked = markdownUnitsRead();
            const auto change = cache.streamingBlocksChange(previous, text);
            const QString where = u"piece \"%1\""_qs.arg(piece);
            const qsizetype made = htmlBlocksConverted() - converted;
            QVERIFY2(made <= 6, qPrintable(u"%1 blocks made for %2"_qs.arg(made).arg(where)));
            QVERIFY2(change.added.size() <= 4, qPrintable(u"%1 blocks told for %2"_qs.arg(change.added.size()).arg(where)));
            const qsizetype read = htmlUnitsTokenized() - tokenized;
            QVERIFY2(read <= 200, qPrintable(u"%1 units read for %2"_qs.arg(read).arg(where)));
            // A paragraph of lines is joined again from the line before the last.
            const qsizetype lastLines =
                unit.contains(u'\n') ? text.size() - text.lastIndexOf(u'\n', text.lastIndexOf(u'\n') - 1) : 0;
            const qsizetype walkedNow = markdownUnitsRead() - walked;
            QVERIFY2(walkedNow <= 320 + 2 * lastLines,
                     qPrintable(u"%1 units walked for %2"_qs.arg(walkedNow).arg(where)));
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
            // As the message view does: the growing run's nodes are given up.
            if (change.runBlock >= 0)
                own[change.runBlock].inlineNodes = HtmlInlineNodes();
            if (change.openBlock >= 0 && !change.openEnds)
                own[change.openBlock].htmlNodes = QList<HtmlBlockNode>();
        }
        // The paragraph ends and another follows: the blocks stay those of a full parse.
        for (const QString& piece : {u"\n\n后记"_qs, u" <b>完</b>"_qs}) {
            const QString previous = text;
            text += piece;
            const auto change = cache.streamingBlocksChange(previous, text);
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
        }
    }

    // Paragraphs of HTML blocks (tables, <font> runs, tables without cells, block elements
    // between inline runs and line breaks, open lists and containers, details, comments),
    // with line ends of both kinds, blank lines, pipes that make a line a table's header,
    // headings and list markers, streamed in random steps as the message view streams
    // them (the growing run's and the open element's nodes given up after each step):
    // every step gives the blocks of a full parse of its prefix.
    void streamedParagraphsOfHtmlBlocksEqualFullParse()
    {
        const quint64 seed = 0x5EED0B10;
        testing::SeededRandom random(seed);
        static const QStringList pieces = {
            u"<table><tr><td>雾港</td><td>tide</td></tr></table>"_qs, u"<table><tr><td>甲"_qs, u"</td></tr></table>"_qs,
            u"<font color=\"#06c\">潮汐</font>"_qs, u"<font>字"_qs, u"</font>"_qs, u"<table><tr></tr></table>"_qs,
            u"<table></table>"_qs, u"<p>段</p>"_qs, u"<div>灯塔</div>"_qs, u"<b>粗</b>"_qs, u"文字 "_qs, u"<br>"_qs,
            u"<br>"_qs, u"<ul><li>项"_qs, u"</li></ul>"_qs, u"<div>"_qs, u"</div>"_qs, u"<!-- 注 -->"_qs,
            u"<style>p{}</style>"_qs, u"&amp;"_qs, u"\n"_qs, u"\n"_qs, u"\r\n"_qs, u"\n\n"_qs, u"a | b"_qs,
            u"\n|---|---|\n"_qs, u"\n# 题\n"_qs, u"\n- 项\n"_qs, u"<details><summary>s</summary>x</details>"_qs,
            u"<tr><td>行</td></tr>"_qs, u"<h3>题</h3>"_qs, u"<hr>"_qs, u"<blockquote>"_qs, u"</blockquote>"_qs,
            u"<li>潮</li>"_qs, u"<dl><dt>词"_qs, u"</dt><dd>义</dd>"_qs, u"</dl>"_qs};
        for (int t = 0; t < 200; ++t) {
            QString text = random.chance(30) ? u"前言\n\n"_qs : QString();
            const qsizetype parts = 6 + random.below(60);
            for (qsizetype p = 0; p < parts; ++p)
                text += random.chance(70) ? random.pick(pieces) : random.pick(testing::markerFragments());
            streamEqualsFullParse(random, text, t);
            if (QTest::currentTestFailed()) {
                qWarning("seed %llx", static_cast<unsigned long long>(seed));
                return;
            }
        }
    }

    // Tables growing while they stream (cells of inline markup, attributes, tags nested in
    // cells and rows, rows closed and left open, row groups, header rows in the body and
    // in a thead, blocks and text before and after), streamed in random steps as the
    // message view streams them: every step gives the blocks of a full parse of its
    // prefix. KORVEL_TEST_SEED replays a run; a failure names its seed.
    void streamedTablesEqualFullParse()
    {
        const quint32 seed = testing::comparisonSeed();
        testing::SeededRandom random(seed);
        static const QStringList openings = {u"<table>"_qs, u"<table border=\"1\" style=\"width:100%\">"_qs,
                                             u"<TABLE class=\"t\">"_qs, u"<table>\n"_qs};
        static const QStringList before = {QString(), u"前言\n\n"_qs, u"文字<br>"_qs, u"<p>段</p>"_qs,
                                           u"<table><tr><td>旧</td></tr></table>"_qs, u"# 题\n"_qs};
        static const QStringList inlines = {u"潮汐"_qs, u"tide "_qs, u"<b>粗</b>"_qs, u"<i>斜"_qs, u"</i>"_qs,
                                            u"<a href=\"https://example.test/\">链</a>"_qs, u"<code>c</code>"_qs,
                                            u"&amp;"_qs, u"<br>"_qs, u"<span style=\"color:#c03\">红</span>"_qs,
                                            u"<div>块</div>"_qs, u"<p>段</p>"_qs, u"\n"_qs, u"<ul><li>项</li></ul>"_qs,
                                            u"<table><tr><td>内</td></tr></table>"_qs};
        static const QStringList cells = {u"<td>"_qs, u"<th>"_qs, u"<td align=\"right\">"_qs,
                                          u"<th style=\"text-align:center\">"_qs, u"<TD class=\"c\">"_qs};
        static const QStringList odd = {u"<thead>"_qs, u"</thead>"_qs, u"<tbody>"_qs, u"</tbody>"_qs, u"<tfoot>"_qs,
                                        u"</tfoot>"_qs, u"<tr></tr>"_qs, u"<!-- 注 -->"_qs, u"\n"_qs, u" "_qs,
                                        u"<caption>题</caption>"_qs, u"文字"_qs, u"<tr>"_qs, u"</tr>"_qs, u"<td>"_qs,
                                        u"</td>"_qs, u"</td></tr>"_qs, u"<td></td>"_qs, u"</x>"_qs, u"<p>段</p>"_qs};
        // A row of one to four cells of inline pieces; now and then a cell or the row is
        // left open.
        const auto row = [&] {
            QString out = random.chance(10) ? u"<tr style=\"color:#06c\">"_qs : u"<tr>"_qs;
            for (qsizetype c = 1 + random.below(4); c > 0; --c) {
                const QString& cell = random.pick(cells);
                out += cell;
                for (qsizetype n = random.below(4); n > 0; --n)
                    out += random.pick(inlines);
                if (!random.chance(3))
                    out += cell.startsWith(u"<th"_qs) ? u"</th>"_qs : u"</td>"_qs;
            }
            return random.chance(4) ? out : out + u"</tr>"_qs;
        };
        static const QStringList after = {u"</table>"_qs, u"</table>后文"_qs, u"</table><p>段</p>"_qs,
                                          u"</table>\n\n后记"_qs, u"\n\n后记"_qs, u"</table><ul><li>项"_qs,
                                          u"\r\n"_qs};
        qsizetype readOn = 0; // steps told the settled rows of an open table
        for (int t = 0; t < 30; ++t) {
            QString text = random.pick(before) + random.pick(openings);
            const qsizetype parts = 4 + random.below(random.chance(30) ? 60 : 20);
            for (qsizetype p = 0; p < parts; ++p)
                text += random.chance(75) ? row() : random.pick(odd);
            if (random.chance(60))
                text += random.pick(after);
            MarkdownBlockCache cache;
            MarkdownBlocks own;
            StreamedText previous;
            for (qsizetype k = 0;; k = std::min(text.size(), k + 1 + random.below(random.chance(50) ? 8 : 80))) {
                const StreamedText step(text.left(k));
                const auto change = cache.streamingBlocksChange(previous, step);
                QVERIFY(change.kept <= own.size());
                own.resize(change.kept);
                own.append(change.added);
                compareWithFullParse(own, step.toString(), text, t, k);
                if (QTest::currentTestFailed()) {
                    qWarning("seed %u", seed);
                    return;
                }
                if (change.openBlock >= 0 && own.at(change.openBlock).type == MarkdownBlockType::table
                    && !change.openKept.isEmpty())
                    ++readOn;
                // As the message view does: the open element's nodes are given up.
                if (change.runBlock >= 0)
                    own[change.runBlock].inlineNodes = HtmlInlineNodes();
                if (change.openBlock >= 0 && !change.openEnds) {
                    own[change.openBlock].htmlNodes = QList<HtmlBlockNode>();
                    own[change.openBlock].htmlTable = std::optional<HtmlTableData>();
                }
                previous = step;
                if (k == text.size())
                    break;
            }
        }
        QVERIFY2(readOn > 0, "no step read a table on");
        qInfo("seed %u: %lld steps read a table on", seed, qlonglong(readOn));
    }

    // A details body that grows while its run stays open (paragraphs, lists, tables, HTML,
    // a details run open inside it, a body past the nesting bound): a step walks, reads
    // and tokenizes only what it added, however long the body has grown, and the blocks
    // are those of a full parse; then the run closes and text follows it.
    void anOpenDetailsBodyReadsOnlyWhatAStepAdds_data()
    {
        QTest::addColumn<QString>("opening");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("closing");
        const QStringList pieces = {u"新"_qs, u"段\n\n"_qs, u"<b>粗</b> 字"_qs, u"\n\n- 项\n"_qs, u"- 项二\n"_qs,
                                    u"\n| a | b |\n|---|---|\n"_qs, u"| c | d |\n"_qs, u"\n<p>段</p>\n\n"_qs,
                                    u"文字<br>\n"_qs, u"又一行\n\n"_qs, u"<i>斜</i>\n\n"_qs,
                                    u"<details><summary>内</summary>\n\n段\n\n</details>\n\n"_qs};
        QTest::newRow("paragraphs") << u"开场。\n\n<details open><summary>节</summary>\n\n"_qs << u"雾港\n\n"_qs
                                    << pieces << u"</details>"_qs;
        QTest::newRow("paragraphs of HTML") << u"<details><summary><b>节</b></summary>\n"_qs
                                            << u"<p>灯塔 tide</p>\n\n"_qs << pieces << u"\n</details>"_qs;
        QTest::newRow("a paragraph of lines") << u"<details open><summary>节</summary>\n\n"_qs << u"灯塔 tide\n"_qs
                                              << pieces << u"</details>"_qs;
        QTest::newRow("a list") << u"<details open><summary>节</summary>\n\n"_qs << u"- 灯塔\n"_qs << pieces
                                << u"</details>"_qs;
        QTest::newRow("a quote") << u"<details open><summary>节</summary>\n\n"_qs << u"> 灯塔 > tide\n"_qs << pieces
                                 << u"</details>"_qs;
        QTest::newRow("a table") << u"<details open><summary>节</summary>\n\n| 甲 | 乙 |\n|---|---|\n"_qs
                                 << u"| 灯塔 | tide |\n"_qs << pieces << u"</details>"_qs;
        QTest::newRow("details in the body")
            << u"<details open><summary>外</summary>\n\n前\n\n"_qs
            << u"潮汐\n\n<details><summary>内</summary>\n\n段\n\n</details>\n\n"_qs << pieces << u"</details>"_qs;
        QTest::newRow("inside a list item's text")
            << u"- 项 <details open><summary>节</summary>\n\n"_qs << u"雾港\n\n"_qs << pieces
            << u"</details>"_qs;
    }

    void anOpenDetailsBodyReadsOnlyWhatAStepAdds()
    {
        QFETCH(QString, opening);
        QFETCH(QString, unit);
        QFETCH(QStringList, pieces);
        QFETCH(QString, closing);
        MarkdownBlockCache cache;
        QString text = opening + unit.repeated(2000);
        MarkdownBlocks own = cache.cachedBlocks(text, true);
        for (const QString& piece : pieces + QStringList{unit}) {
            const QString previous = text;
            text += piece;
            const qsizetype tokenized = htmlUnitsTokenized();
            const qsizetype walked = markdownUnitsRead();
            const auto change = cache.streamingBlocksChange(previous, text);
            const QString where = u"piece \"%1\""_qs.arg(piece);
            const qsizetype read = htmlUnitsTokenized() - tokenized;
            QVERIFY2(read <= 200, qPrintable(u"%1 units tokenized for %2"_qs.arg(read).arg(where)));
            const qsizetype walkedNow = markdownUnitsRead() - walked;
            // The piece is split, searched for tags and walked a few times over at each level.
            QVERIFY2(walkedNow <= 300 + 12 * piece.size(),
                     qPrintable(u"%1 units walked for %2"_qs.arg(walkedNow).arg(where)));
            QVERIFY2(cache.lastWalkedLines() <= 4 + piece.count(u'\n'),
                     qPrintable(u"%1 lines walked for %2"_qs.arg(cache.lastWalkedLines()).arg(where)));
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
        }
        // The run closes, and text follows it.
        for (const QString& piece : {closing, u"\n\n后记"_qs, u" <b>完</b>"_qs}) {
            const QString previous = text;
            text += piece;
            const auto change = cache.streamingBlocksChange(previous, text);
            own.resize(change.kept);
            own.append(change.added);
            QCOMPARE(dumpMarkdownBlocks(own), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
        }
    }

    // Markdown lists and quotes streamed in random steps (bullet and numbered items, items
    // cut mid-marker, the other kind of list after one, quote lines of changing depth,
    // lines that end a list or quote, choices, line ends of both kinds), their items given up after each step as the message view gives
    // them up: every step gives the blocks of a full parse of its prefix, and the items a
    // step says it kept are those of the step before. A failure names its seed.
    void streamedMarkdownListsEqualFullParse()
    {
        const quint32 seed = testing::comparisonSeed();
        testing::SeededRandom random(seed);
        static const QStringList pieces = {
            u"- 项\n"_qs, u"- tide 灯塔 *斜*\n"_qs, u"* 星\n"_qs, u"+ 加\r\n"_qs, u"1. 一\n"_qs, u"12. 十二\n"_qs,
            u"- "_qs, u"1"_qs, u"."_qs, u" "_qs, u"项"_qs, u"雾港 lantern "_qs, u"\n"_qs, u"\r\n"_qs, u"\n\n"_qs,
            u"段落\n"_qs, u"  - 缩进\n"_qs, u"> 引\n"_qs, u"# 题\n"_qs, u"A. 选\n"_qs, u"| a | b |\n|---|---|\n"_qs,
            u"```\n"_qs, u"<b>粗</b>"_qs, u"<br>"_qs, u"---\n"_qs, u"-"_qs, u">"_qs, u"> > 深 tide\n"_qs};
        qsizetype keptSteps = 0;
        for (int t = 0; t < 150; ++t) {
            QString text = random.chance(30) ? u"前言\n\n"_qs : QString();
            const qsizetype parts = 6 + random.below(80);
            for (qsizetype p = 0; p < parts; ++p)
                text += random.chance(60) ? random.pick(QStringList{u"- 项\n"_qs, u"3. 三\n"_qs, u"> 引 tide\n"_qs})
                                          : random.pick(pieces);
            keptSteps += streamEqualsFullParse(random, text, t);
            if (QTest::currentTestFailed()) {
                qWarning("KORVEL_TEST_SEED=%u", seed);
                return;
            }
        }
        QVERIFY2(keptSteps > 500, qPrintable(QString::number(keptSteps)));
        qInfo("seed %u: %lld steps kept list items", seed, qlonglong(keptSteps));
    }

    // Texts of details runs (nested, closing mid-stream, with text after them, summaries
    // that come late or change, bodies of inline HTML only, "\r\n", comments, unfinished
    // tags, runs nested past the bound, runs in list items and quotes) streamed in random
    // steps: every step gives the blocks of a full parse of its prefix.
    void streamedDetailsRunsEqualFullParse()
    {
        const quint32 seed = testing::comparisonSeed();
        testing::SeededRandom random(seed);
        static const QStringList pieces = {
            u"<details open>"_qs, u"<details>"_qs, u"<summary>节</summary>"_qs, u"<summary><b>题"_qs,
            u"</summary>"_qs, u"</details>"_qs, u"</details >"_qs, u"雾港"_qs, u"tide "_qs, u"\n"_qs, u"\n\n"_qs,
            u"\r\n"_qs, u"\r"_qs, u"<b>粗</b>"_qs, u"<b>"_qs, u"</b>"_qs, u"<p>段</p>"_qs, u"<br>"_qs,
            u"<!-- 注 -->"_qs, u"<!--"_qs, u"-->"_qs, u"<"_qs, u">"_qs, u"- 项\n"_qs, u"> 引\n"_qs, u"# 题\n"_qs,
            u"| a | b |\n|---|---|\n"_qs, u"```\n"_qs, u"&nbsp;"_qs, u"<span></span>"_qs, u"</x>"_qs, u"  "_qs,
            u"<ul><li>项"_qs, u"</li></ul>"_qs, u"<details open><summary>s</summary>"_qs.repeated(20)};
        for (int t = 0; t < 150; ++t) {
            QString text = random.chance(30) ? u"前言\n\n"_qs : QString();
            if (random.chance(70))
                text += u"<details open><summary>节</summary>\n\n"_qs;
            const qsizetype parts = 6 + random.below(60);
            for (qsizetype p = 0; p < parts; ++p)
                text += random.chance(60) ? random.pick(pieces) : random.pick(QStringList{u"雾港\n\n"_qs, u"灯塔 "_qs});
            streamEqualsFullParse(random, text, t);
            if (QTest::currentTestFailed()) {
                qWarning("KORVEL_TEST_SEED=%u", seed);
                return;
            }
        }
    }

    // Each walk point records the furthest line any step so far has read, lookahead
    // included: a paragraph that ends before a heading read the line after the heading,
    // and the heading's point, though its own step read less, still covers that line. The
    // streaming walk restarts only at points whose lines are all complete.
    void walkPointsRecordTheFurthestLineRead()
    {
        const QString text = u"段落\n# 标题\n尾"_qs;
        const QList<QStringView> lines = splitMarkdownLines(text);
        MarkdownBlocks blocks;
        QList<MarkdownWalkPoint> points;
        parseMarkdownLines(lines, blocks, &points);
        QCOMPARE(points.size(), 3);
        QCOMPARE(points[0].line, 1); // the paragraph, which looked at line 2
        QCOMPARE(points[0].lastRead, 2);
        QCOMPARE(points[1].line, 2); // the heading
        QCOMPARE(points[1].lastRead, 2);
        // Over generated texts: never decreasing, never behind the line the point stands at.
        testing::SeededRandom random(0xF00D);
        for (int t = 0; t < 400; ++t) {
            const QString generated = testing::generateMarkerText(random);
            const QList<QStringView> split = splitMarkdownLines(generated);
            MarkdownBlocks out;
            QList<MarkdownWalkPoint> walk;
            parseMarkdownLines(split, out, &walk);
            for (qsizetype i = 0; i < walk.size(); ++i) {
                QVERIFY(walk[i].lastRead >= walk[i].line - 1);
                if (i > 0)
                    QVERIFY2(walk[i].lastRead >= walk[i - 1].lastRead, qPrintable(generated));
            }
        }
    }

    // The cache holds the streaming text it remembers: a caller that then writes into its
    // own copy of that text (same length, same place) gets the blocks of what it now holds.
    void theCacheNeverReusesBlocksOfATextItNoLongerHolds()
    {
        MarkdownBlockCache cache;
        QString text = u"# 甲\n\n乙丙"_qs;
        QCOMPARE(dumpMarkdownBlocks(cache.cachedBlocks(text, true)), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
        text[0] = u'-';
        QCOMPARE(dumpMarkdownBlocks(cache.cachedBlocks(text, true)), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(text)));
        // Told as a step from the remembered text (the same buffer): the write is still seen.
        const StreamedText before(text);
        QString grown = text;
        grown[2] = u'*';
        const auto change = cache.streamingBlocksChange(before, StreamedText(grown), TextChange::Unknown);
        MarkdownBlocks shown = cache.cachedBlocks(text, true).first(change.kept);
        shown.append(change.added);
        QCOMPARE(dumpMarkdownBlocks(shown), dumpMarkdownBlocks(MarkdownBlockCache::parseBlocks(grown)));
    }

    void otherStreamingTextParsedInFull()
    {
        MarkdownBlockCache cache;
        cache.cachedBlocks(u"Hello "_qs, true);
        QCOMPARE(dumpMarkdownBlocks(cache.cachedBlocks(u"Hello world"_qs, true)),
                 u"paragraph \"Hello world\"\n"_qs);
        // A regenerated reply that does not extend the remembered text.
        QCOMPARE(dumpMarkdownBlocks(cache.cachedBlocks(u"- a\n- b"_qs, true)),
                 u"unorderedList [\"a\", \"b\"]\n"_qs);
        QCOMPARE(cache.streamingText(), std::optional<QString>(u"- a\n- b"_qs));
        // A cache hit leaves the streaming text alone.
        cache.cachedBlocks(u"cached"_qs, false);
        cache.cachedBlocks(u"x"_qs, true);
        cache.cachedBlocks(u"cached"_qs, true);
        QCOMPARE(cache.streamingText(), std::optional<QString>(u"x"_qs));
    }
};

QTEST_GUILESS_MAIN(TestMarkdownBlockCache)
#include "test_markdown_block_cache.moc"
