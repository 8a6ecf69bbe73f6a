// The reveal widget on a hand-driven timer: what the builder gets tick by tick.

#include "markdown/generated_texts.h"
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

// The laid-out tree of a message as lines: kind, label, place and size of every node.
QStringList dumpView(MarkdownMessage* message, int width)
{
    message->resize(width, message->heightForWidth(width));
    QStringList lines;
    const std::function<void(msgview::ViewNode*, int)> walk = [&](msgview::ViewNode* node, int depth) {
        const QRectF r(node->pos(), node->size());
        lines.append(u"%1%2 [%3] %4,%5 %6x%7"_s.arg(QString(depth * 2, u' '), node->kind(), node->label)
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
    // that arrive in random pieces, at two widths. The builder runs once.
    void revealInPlaceMatchesAFreshBuild()
    {
        testing::SeededRandom random(105);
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
                received = std::min(text.size(), received + 1 + random.below(60));
                reveal.setText(text.left(received), true);
                timer->onTick();
                QCOMPARE(reveal.view(), view);
                QCOMPARE(view->text(), reveal.visibleText());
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
