// The reveal widget on a hand-driven timer: what the builder gets tick by tick.

#include "markdown/generated_texts.h"
#include "markdown/markdown_block_cache.h"
#include "message_views/markdown_message.h"
#include "message_views/streaming_text_reveal.h"
#include "message_views/message_view_nodes.h"

#include <QLabel>
#include <QTest>

using namespace korvel;
using namespace Qt::StringLiterals;

namespace {

class FakeRevealTimer : public RevealTimer {
public:
    struct Shared {
        bool active = false;
        int interval = 0;
        int starts = 0;
        std::function<void()> onTick;
    };
    explicit FakeRevealTimer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    void start(int intervalMs, std::function<void()> onTick) override
    {
        s_->active = true;
        s_->interval = intervalMs;
        ++s_->starts;
        s_->onTick = std::move(onTick);
    }
    void stop() override { s_->active = false; }
    bool isActive() const override { return s_->active; }

private:
    std::shared_ptr<Shared> s_;
};

// The laid-out tree of a message as lines: kind, label or text, place and size of every node.
QStringList dumpView(MarkdownMessage* message, int width)
{
    message->resize(width, message->heightForWidth(width));
    QStringList lines;
    const std::function<void(msgview::ViewNode*, int)> walk = [&](msgview::ViewNode* node, int depth) {
        const QRectF r(node->pos(), node->size());
        QString text = node->label;
        if (auto* plain = dynamic_cast<msgview::PlainTextNode*>(node))
            text = plain->shownText();
        else if (auto* rich = dynamic_cast<msgview::RichTextNode*>(node))
            text = rich->plainText();
        lines.append(u"%1%2 [%3] %4,%5 %6x%7"_s.arg(QString(depth * 2, u' '), node->kind(), text)
                         .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
        for (const auto& child : node->children())
            walk(child.get(), depth + 1);
    };
    walk(message->rootNode(), 0);
    return lines;
}

struct Rig {
    std::shared_ptr<FakeRevealTimer::Shared> timer = std::make_shared<FakeRevealTimer::Shared>();
    QStringList built;
    std::unique_ptr<StreamingTextReveal> reveal;

    Rig(const QString& text, bool streaming)
    {
        reveal = std::make_unique<StreamingTextReveal>(
            text, streaming,
            [this](const QString& visible) {
                built.append(visible);
                return new QLabel(visible);
            },
            nullptr, std::make_unique<FakeRevealTimer>(timer));
    }
    void tick()
    {
        QVERIFY(timer->active);
        timer->onTick();
    }
};

} // namespace

class TestStreamingTextRevealWidget : public QObject {
    Q_OBJECT

private slots:
    void revealsInStepsOnTheTimer()
    {
        const QString text(80, u'字');
        Rig rig(text, true);
        QCOMPARE(rig.built, QStringList{QString()});
        QVERIFY(rig.timer->active);
        QCOMPARE(rig.timer->interval, 100);
        QList<qsizetype> lengths;
        while (rig.reveal->visibleText().size() < 80) {
            rig.tick();
            lengths.append(rig.reveal->visibleText().size());
        }
        // 22 per tick while more than 60 wait, then 8.
        QCOMPARE(lengths, (QList<qsizetype>{22, 30, 38, 46, 54, 62, 70, 78, 80}));
        QCOMPARE(rig.built.size(), 10); // one build per visible change
        // Caught up: ticks change nothing and build nothing, the timer keeps running.
        rig.tick();
        QCOMPARE(rig.built.size(), 10);
        QVERIFY(rig.timer->active);

        // The stream ends with text held back: everything at once, timer stopped.
        rig.reveal->setText(text + QString(500, u'多'), false);
        QCOMPARE(rig.reveal->visibleText().size(), 580);
        QVERIFY(!rig.timer->active);
    }

    void longTextStartsNearTheEndAndCutsBeforeTags()
    {
        Rig rig(QString(81, u'a'), true);
        QCOMPARE(rig.built.last().size(), 41);

        // A cut inside a tag stays before its "<" until the ">" is revealed.
        Rig tag(u"你好<b class=\"x>y\">粗</b>"_s, true);
        QCOMPARE(tag.reveal->visibleText(), QString());
        tag.tick();
        QCOMPARE(tag.reveal->visibleText(), u"你好"_s);
        tag.tick(); // 16 code units: still inside the quoted ">"
        QCOMPARE(tag.reveal->visibleText(), u"你好"_s);
        tag.tick();
        QCOMPARE(tag.reveal->visibleText(), u"你好<b class=\"x>y\">粗</b>"_s);
    }

    void replacedTextRestartsAndTheTimerStopsWithTheWidget()
    {
        auto rig = std::make_unique<Rig>(QString(300, u'a'), true);
        QCOMPARE(rig->reveal->visibleText().size(), 260);
        rig->reveal->setText(QString(200, u'b'), true); // a regenerated reply
        QCOMPARE(rig->reveal->visibleText(), QString(160, u'b'));
        auto timer = rig->timer;
        rig->reveal.reset();
        QVERIFY(!timer->active);
    }

    // Revealed in place tick by tick, a message ends, and stands at every tick, exactly as
    // a message built afresh from the same text: over generated replies and marker texts
    // that arrive in random pieces, at two widths. Now and then the reply is replaced by
    // one of equal or greater length with the same tail and another middle before the
    // part shown (regenerated or edited): the reveal starts over on it, and a view that
    // took it for a continuation would keep stale blocks. The builder runs once.
    void revealInPlaceMatchesAFreshBuild()
    {
        testing::SeededRandom random(105);
        static const QStringList middles = {u"\n\n# 改"_s, u"- "_s, u"| x | y |\n|---|---|\n"_s, u"**"_s,
                                            u"```\n"_s, u"\n"_s, u"甲"_s, u"<b>"_s};
        TextStyle style;
        style.size = 15;
        for (int round = 0; round < 10; ++round) {
            QString text;
            if (round % 2 == 0) {
                text = testing::generateReply(random, 300 + random.below(1500));
            } else {
                for (int i = 0; i < 6; ++i)
                    text += testing::generateMarkerText(random) + u"\n"_s;
            }
            auto timer = std::make_shared<FakeRevealTimer::Shared>();
            int builds = 0;
            StreamingTextReveal reveal(
                QString(), true,
                [&](const QString& visible) {
                    ++builds;
                    return new MarkdownMessage(visible, false, true, style);
                },
                nullptr, std::make_unique<FakeRevealTimer>(timer));
            reveal.setUpdater(&MarkdownMessage::updateRevealedView);
            auto* view = qobject_cast<MarkdownMessage*>(reveal.view());
            const int width = round % 3 == 0 ? 320 : 560;
            for (qsizetype received = 0; received < text.size();) {
                const bool replaced = received > 2 && random.chance(8);
                if (replaced) {
                    const qsizetype at = random.below(received - 1);
                    const QString middle = random.pick(middles);
                    text = text.left(at) + middle + text.mid(at + random.below(middle.size() + 1));
                }
                if (!replaced || random.chance(50)) // else the same length
                    received = std::min(text.size(), received + 1 + random.below(60));
                const QString now = text.left(received);
                reveal.setText(now, true);
                timer->onTick();
                QCOMPARE(reveal.view(), view);
                QCOMPARE(reveal.visibleText(),
                         now.left(StreamingTextRevealState::safeVisibleLength(now, reveal.state().visibleLength())));
                QCOMPARE(view->text(), reveal.visibleText());
                // Parsed in full: the shared cache's streaming walk is moved to another text
                // first, so the fresh message cannot take over the blocks the view got.
                MarkdownBlockCache::shared().cachedBlocks(QString(), true);
                MarkdownMessage fresh(reveal.visibleText(), false, true, style);
                QCOMPARE(dumpView(view, width), dumpView(&fresh, width));
            }
            reveal.setText(text, false);
            QCOMPARE(reveal.view(), view);
            QVERIFY(!view->isStreaming());
            MarkdownMessage fresh(text, false, false, style);
            QCOMPARE(dumpView(view, width), dumpView(&fresh, width));
            QCOMPARE(dumpView(view, 900), dumpView(&fresh, 900));
            QCOMPARE(builds, 1);
        }
    }

    // A 100 KB reply revealed in place, a piece arriving every other tick. A new received
    // text is compared with the previous one once, where it arrives; a tick then compares
    // and copies no text (the view and the block cache hold the received text itself), the
    // cut walks what was revealed since, and the parse and the layout cover the tail only:
    // ticks late in the reply do no more work than early ones.
    void longReplyTicksWorkOnlyOnWhatTheyAdd()
    {
        testing::SeededRandom random(0x5EED0105);
        QString reply;
        while (reply.toUtf8().size() < 100 * 1024)
            reply += testing::generateReply(random, 2000) + u"\n\n"_s;
        TextStyle style;
        style.size = 15;
        auto timer = std::make_shared<FakeRevealTimer::Shared>();
        StreamingTextReveal reveal(
            QString(), true, [&](const QString& visible) { return new MarkdownMessage(visible, false, true, style); },
            nullptr, std::make_unique<FakeRevealTimer>(timer));
        reveal.setUpdater(&MarkdownMessage::updateRevealedView);
        auto* view = qobject_cast<MarkdownMessage*>(reveal.view());
        QVERIFY(view);
        view->resize(500, 300);
        const auto column = [view] { return static_cast<msgview::ColumnNode*>(view->rootNode()); };
        column();
        const MarkdownBlockCache& cache = MarkdownBlockCache::shared();

        struct Work {
            qsizetype walkedLines = 0;
            int blockLayouts = 0;     // block views laid out
            size_t placedBlocks = 0;  // block views placed (laid out or not)
        };
        std::vector<Work> work;
        qsizetype received = 0;
        for (int tick = 0; reveal.visibleLength() < reply.size(); ++tick) {
            QVERIFY(tick < 10000);
            if (tick % 2 == 0 && received < reply.size()) {
                const qsizetype before = reveal.state().fullText().size();
                received = std::min(reply.size(), received + 160);
                reveal.setText(reply.left(received), true);
                QCOMPARE(reveal.state().lastComparedUnits(), before);
            }
            const qsizetype shown = reveal.visibleLength();
            const qsizetype revealed = reveal.state().visibleLength();
            const int layouts = view->blockLayoutCount();
            timer->onTick();
            column(); // laid out at its width, 500
            QCOMPARE(reveal.view(), view);
            if (reveal.visibleLength() == shown)
                continue;
            QCOMPARE(cache.lastComparedUnits(), 0);
            QVERIFY2(reveal.state().lastCutWalk() <= reveal.state().visibleLength() - revealed + 1,
                     qPrintable(QString::number(reveal.state().lastCutWalk())));
            // The view shows the received text itself, cut, not a copy of the prefix.
            QCOMPARE(view->streamedText().source.constData(), reveal.state().fullText().constData());
            QCOMPARE(view->streamedText().length, reveal.visibleLength());
            work.push_back({cache.lastWalkedLines(), view->blockLayoutCount() - layouts, column()->lastLaidOutChildren()});
        }
        QCOMPARE(view->text(), reply);
        QVERIFY(work.size() > 500);
        const size_t tenth = work.size() / 10;
        Work early;
        Work late;
        for (size_t i = 0; i < tenth; ++i) {
            early.walkedLines = std::max(early.walkedLines, work[i].walkedLines);
            early.blockLayouts = std::max(early.blockLayouts, work[i].blockLayouts);
            late.walkedLines = std::max(late.walkedLines, work[work.size() - tenth + i].walkedLines);
            late.blockLayouts = std::max(late.blockLayouts, work[work.size() - tenth + i].blockLayouts);
            early.placedBlocks = std::max(early.placedBlocks, work[i].placedBlocks);
            late.placedBlocks = std::max(late.placedBlocks, work[work.size() - tenth + i].placedBlocks);
        }
        qInfo("most lines walked, block views laid out and placed by a tick, early %lld / %d / %zu, late %lld / %d / "
              "%zu of %zu",
              qlonglong(early.walkedLines), early.blockLayouts, early.placedBlocks, qlonglong(late.walkedLines),
              late.blockLayouts, late.placedBlocks, column()->children().size());
        // The lines a tick walks follow the block it ends in (a paragraph is read again from
        // the line before its last, a list or a run of rules from its own lines), not how far
        // into the reply it is: a late tick may end in a block that walks a line or two more
        // than any early one did, where a walk from the reply's start would read hundreds.
        QVERIFY2(late.walkedLines <= early.walkedLines + 2,
                 qPrintable(u"%1 lines late, %2 early"_s.arg(late.walkedLines).arg(early.walkedLines)));
        QVERIFY(late.blockLayouts <= early.blockLayouts);
        QVERIFY(late.placedBlocks <= early.placedBlocks);
    }

    // The builder the chat uses: a message view of the visible prefix.
    void buildsAMessageViewOfThePrefix()
    {
        auto timer = std::make_shared<FakeRevealTimer::Shared>();
        StreamingTextReveal reveal(
            u"**粗体**开头，然后是一段很长很长的文字。"_s, true,
            [](const QString& visible) { return new MarkdownMessage(visible, false, true, TextStyle{}); }, nullptr,
            std::make_unique<FakeRevealTimer>(timer));
        auto* first = qobject_cast<MarkdownMessage*>(reveal.view());
        QVERIFY(first);
        QCOMPARE(first->text(), QString());
        timer->onTick();
        auto* next = qobject_cast<MarkdownMessage*>(reveal.view());
        QCOMPARE(next->text(), reveal.visibleText());
        QVERIFY(next->isStreaming());
        QVERIFY(reveal.heightForWidth(400) > 0);
    }
};

QTEST_MAIN(TestStreamingTextRevealWidget)
#include "test_streaming_text_reveal_widget.moc"
