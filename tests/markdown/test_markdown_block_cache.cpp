#include "markdown/markdown_block_cache.h"
#include "roleplay_corpus.h"

#include <QtTest>

using namespace korvel;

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

    void streamingOnlyRewalksTheTail()
    {
        MarkdownBlockCache cache;
        QString text;
        for (int i = 0; i < 200; ++i)
            text += u"第%1段，她说了些什么。\n\n"_qs.arg(i);
        cache.cachedBlocks(text, true);
        QCOMPARE(cache.lastWalkedLines(), text.count(u'\n') + 1);
        cache.cachedBlocks(text + u"新的一句"_qs, true);
        QVERIFY2(cache.lastWalkedLines() <= 3, qPrintable(QString::number(cache.lastWalkedLines())));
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
