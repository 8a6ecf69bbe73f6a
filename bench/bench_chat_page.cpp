// The chat page on a real AppState over the fake service (loopback), in an offscreen
// window (or under Xvfb, a real X11 window):
//   - open: time to the first painted frame for a 20- and a 500-message conversation
//     (same run; the ratio is printed at the end) and the bubbles built;
//   - scroll: the newest to the oldest of 500 messages in viewport-sized steps, the cost
//     of a step (scroll + layout + paint) and the peak of live bubbles;
//   - stream: a 20 KB reply arriving and revealed at 100 ms ticks (the ticks are fired by
//     hand, nothing sleeps): work per tick (state event, parse, relayout, paint of the
//     streaming bubble) and the relayouts of every other bubble meanwhile;
//   - scroll with a card open: the same walk with an HTML card (a still page and an
//     animated one) in the window, each frame with the events after it, against none.
//
//   QT_QPA_PLATFORM=offscreen bench_chat_page
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_chat_page   (X11; QT_QPA_PLATFORM unset or xcb)
// The platform Qt runs is printed first and labels the card rows; one other than asked
// for ends the program (status 2).

#include "card_engines/card_engines.h"
#include "bench_platform.h"
#include "driven_ticks.h"
#include "percentile.h"
#include "process_cpu.h"
#include "support/amplifying_replies.h"
#include "support/message_corpus.h"
#include "support/reply_fixture.h"
#include "support/screen_harness.h"

#include "screens/chat/chat_message_list.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/html_content_widget.h"
#include "screens/chat/message_bubble.h"
#include "message_views/streaming_text_reveal.h"
#include "state/app_state.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr qint64 kCharacterId = 5;

// `count` messages alternating user and assistant, the newest an assistant reply; the
// replies cycle through the corpus (headings, lists, code, a wide table, an HTML card,
// options) counted from the newest, so conversations of any length end alike; the user
// turns are short.
QList<ChatMessage> conversation(int count)
{
    const QStringList texts = messageCorpus(QStringLiteral("https://example.invalid/a.png"),
                                            QStringLiteral("https://example.invalid/b.png"));
    QList<ChatMessage> messages;
    for (int n = 1; n <= count; ++n) {
        const int fromNewest = count - n;
        const qint64 micros = 1'700'000'000'000'000LL + n * 1'000'000LL;
        const QString id = QStringLiteral("m%1").arg(n);
        if (fromNewest % 2 == 1)
            messages.append(userMessage(id, QStringLiteral("（倒数第 %1 条）接下来呢？").arg(fromNewest), micros, kCharacterId));
        else
            messages.append(assistantMessage(
                id, texts[(fromNewest / 2) % texts.size()] + QStringLiteral("\n\n（倒数第 %1 条）").arg(fromNewest), micros,
                kCharacterId));
    }
    return messages;
}

// One window, state and fake service for the whole run.
ScreenHarness& harness()
{
    static auto* h = new ScreenHarness(1000, 900);
    return *h;
}

struct OpenedPage {
    ChatScreen* page = nullptr;
    ChatMessageList* list = nullptr;
    double firstFrameMs = 0;
    bool newestAtFirstFrame = false;
    // Until the page has resolved and loaded its conversation.
    double openedMs = 0;
};

// Puts the messages in the state (as loaded before) and opens the page; the time runs
// from the page's construction to the end of its first painted frame.
OpenedPage openPage(const QList<ChatMessage>& messages)
{
    ScreenHarness& h = harness();
    AppState& state = h.fixture.state();
    state.displaySettings.showChatAvatar = false;
    ConversationChat& chat = state.mutableConversationChat(kCharacterId);
    chat.messages = messages;
    chat.hasOlder = false;
    const Character character = replyCharacter(kCharacterId);

    QElapsedTimer clock;
    clock.start();
    auto* page = new ChatScreen(*h.context, character, std::nullopt, {});
    QSignalSpy done(page, &ChatScreen::opened);
    h.navigator->resetTo(page);
    // The frame: pending layouts, then one paint of the window. The page resolves and
    // loads its conversation after that frame, outside the time.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    h.window.repaint();
    OpenedPage opened{page, page->messageList(), double(clock.nsecsElapsed()) / 1e6};
    opened.newestAtFirstFrame = opened.list->bubbleFor(messages.last().id) != nullptr;

    if (done.isEmpty() && !done.wait(5000))
        qFatal("the chat page did not open");
    opened.openedMs = double(clock.nsecsElapsed()) / 1e6;
    opened.list->setAnimated(false);
    QCoreApplication::processEvents();
    return opened;
}

// Closes the page and lets the work it left (store writes, requests) end, so that it does
// not run into the next measurement.
void closePage()
{
    ScreenHarness& h = harness();
    h.navigator->resetTo(new QWidget);
    QTest::qWait(250);
}

std::map<int, double> firstFrameMedians;
// p50 and p99 in ms of a scroll step and of a streamed tick, for the summary.
std::pair<double, double> scrollStepMs;
std::pair<double, double> streamTickMs;
// One frame at 60 Hz: the budget of a step or a tick.
constexpr double frameMs = 16.0;

void BM_OpenChatPage(benchmark::State& bm)
{
    const QList<ChatMessage> messages = conversation(int(bm.range(0)));
    std::vector<double> frames;
    std::vector<double> opens;
    int built = 0;
    bool newestShown = true;
    for (auto _ : bm) {
        OpenedPage opened = openPage(messages);
        frames.push_back(opened.firstFrameMs);
        opens.push_back(opened.openedMs);
        built = opened.list->bubblesCreated();
        newestShown = newestShown && opened.newestAtFirstFrame;
        closePage();
    }
    if (!newestShown)
        bm.SkipWithError("the first frame did not show the newest message");
    firstFrameMedians[int(bm.range(0))] = percentile(frames, 0.5);
    bm.counters["first_frame_ms_p50"] = percentile(frames, 0.5);
    bm.counters["opened_ms_p50"] = percentile(opens, 0.5);
    bm.counters["bubbles_built"] = built;
}
BENCHMARK(BM_OpenChatPage)->Arg(20)->Arg(500)->Iterations(15)->Unit(benchmark::kMillisecond);

// Scrolls the list from its newest end to its oldest in steps of `step` pixels, adding
// each step's wall time (the scroll and the repaint, and with `withEvents` the events
// waiting after it) to `steps`.
void walkToOldest(ChatMessageList* list, int step, bool withEvents, std::vector<double>& steps)
{
    list->scrollToBottom(false);
    for (int i = 0; i < 5000 && list->scrollOffset() > 0; ++i) {
        QElapsedTimer clock;
        clock.start();
        list->scrollBy(-step);
        list->viewport()->repaint();
        if (withEvents)
            QCoreApplication::processEvents();
        steps.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
}

void BM_ScrollNewestToOldest(benchmark::State& bm)
{
    const QList<ChatMessage> messages = conversation(500);
    std::vector<double> firstWalk;
    std::vector<double> againWalk;
    int peak = 0;
    int built = 0;
    for (auto _ : bm) {
        OpenedPage opened = openPage(messages);
        ChatMessageList* list = opened.list;
        const int step = list->viewport()->height();
        for (int walk = 0; walk < 2; ++walk) {
            std::vector<double>& steps = walk == 0 ? firstWalk : againWalk;
            walkToOldest(list, step, false, steps);
        }
        peak = std::max(peak, list->peakLiveBubbleCount());
        built = std::max(built, list->bubblesCreated());
        if (!list->bubbleFor(QStringLiteral("m1")))
            bm.SkipWithError("the walk did not reach the oldest message");
        closePage();
    }
    bm.counters["steps"] = double(firstWalk.size()) / double(bm.iterations());
    bm.counters["step_ms_p50"] = percentile(firstWalk, 0.5);
    bm.counters["step_ms_p99"] = percentile(firstWalk, 0.99);
    bm.counters["again_step_ms_p50"] = percentile(againWalk, 0.5);
    bm.counters["again_step_ms_p99"] = percentile(againWalk, 0.99);
    bm.counters["peak_live_bubbles"] = peak;
    bm.counters["bubbles_built"] = built;
    scrollStepMs = {percentile(firstWalk, 0.5), percentile(firstWalk, 0.99)};
}
BENCHMARK(BM_ScrollNewestToOldest)->Iterations(3)->Unit(benchmark::kMillisecond);

// Frames of the chat scrolling with an HTML card open in the same window: the card (its
// web view in a window of its own, embedded as a native child) lies over the top of the
// list, which scrolls beneath it in viewport-sized steps. A frame is a step, the
// window's repaint and the events waiting after it (where the card's window composes a
// frame of its page on the UI thread). Against the same frames with no card; run it
// under Xvfb (the client's real window, the card composed through GL) and offscreen.
// Arg: 0 no card, 1 a still card, 2 a card whose page animates.
std::map<int, std::pair<double, double>> cardScrollFrameMs;

const char* const cardScrollKinds[] = {"no card", "still card", "animated card"};

// Per frame of each kind: processor time (ms) of this process, of the processes below it
// and of the X server, the frame's mean wall time, and whether the X server was found.
struct FrameCpu {
    double client = 0;
    double below = 0;
    double xServer = 0;
    double wall = 0;
    double uiRunWait = 0; // the UI thread runnable, waiting for a processor
    bool xServerFound = false;
};
std::map<int, FrameCpu> cardScrollCpu;

QString cardScrollPage(bool animated)
{
    QString page = QStringLiteral(
        "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
        "body { margin: 0; font-family: sans-serif; background: linear-gradient(#2a1d2e, #12101a); color: #f4e6ef; }"
        ".orb { width: 96px; height: 96px; margin: 16px; border-radius: 50%; background: radial-gradient(#f4b6d2, "
        "#7a3d62); }%1</style></head><body><div class=\"orb\"></div><h2>雨夜的旧书店</h2>"
        "<p>推开门，风铃轻响。店主抬起头，向你点了点头。</p></body></html>");
    return page.arg(animated ? QStringLiteral(".orb { animation: pulse 1s ease-in-out infinite alternate; }"
                                              "@keyframes pulse { from { transform: scale(0.6); } to { transform: "
                                              "scale(1.2); } }")
                             : QString());
}

void BM_ScrollWithCardOpen(benchmark::State& bm)
{
    const int kind = int(bm.range(0));
    const QList<ChatMessage> messages = conversation(500);
    std::vector<double> frames;
    // Where the frames' work is done: processor time per frame of this process, of the
    // processes below it (the card host and the engine's processes) and of the X server.
    const qint64 xServer = bench::xServerPid();
    bench::CpuSplit cpu;
    double wallPerFrame = 0;
    double runWaitPerFrame = 0;
    for (auto _ : bm) {
        OpenedPage opened = openPage(messages);
        ChatMessageList* list = opened.list;
        HtmlContentWidget* card = nullptr;
        if (kind > 0) {
            card = new HtmlContentWidget(cardScrollPage(kind == 2), {}, 360, opened.page);
            const QRect area(list->mapTo(opened.page, QPoint()), QSize(list->viewport()->width(), 360));
            card->setGeometry(area.adjusted(24, 24, -24, 0));
            QSignalSpy loaded(card, &HtmlContentWidget::loadFinished);
            card->show();
            if (!loaded.wait(120000)) {
                bm.SkipWithError("the card did not load");
                return;
            }
            QTest::qWait(2000); // the page has drawn and settled
        }
        const int step = list->viewport()->height();
        const size_t framesBefore = frames.size();
        const bench::CpuSplit cpuBefore = bench::CpuSplit::now(xServer);
        const double runWaitBefore = bench::threadRunWaitMs();
        QElapsedTimer walkClock;
        walkClock.start();
        walkToOldest(list, step, true, frames);
        const double walkMs = double(walkClock.nsecsElapsed()) / 1e6;
        const double runWaitAfter = bench::threadRunWaitMs();
        const bench::CpuSplit cpuAfter = bench::CpuSplit::now(xServer);
        const double walked = double(std::max<size_t>(1, frames.size() - framesBefore));
        cpu.client += (cpuAfter.client - cpuBefore.client) / walked;
        cpu.below += (cpuAfter.below - cpuBefore.below) / walked;
        cpu.xServer += (cpuAfter.xServer - cpuBefore.xServer) / walked;
        wallPerFrame += walkMs / walked;
        runWaitPerFrame += (runWaitAfter - runWaitBefore) / walked;
        if (kind > 0 && (!card->view() || card->isStopped()))
            bm.SkipWithError("the card's view went away while the chat scrolled");
        delete card;
        closePage();
    }
    bm.counters["frames"] = double(frames.size()) / double(bm.iterations());
    bm.counters["frame_ms_p50"] = percentile(frames, 0.5);
    bm.counters["frame_ms_p99"] = percentile(frames, 0.99);
    cardScrollFrameMs[kind] = {percentile(frames, 0.5), percentile(frames, 0.99)};
    const double walks = double(std::max<benchmark::IterationCount>(1, bm.iterations()));
    bm.counters["cpu_ms_client"] = cpu.client / walks;
    bm.counters["cpu_ms_below"] = cpu.below / walks;
    bm.counters["cpu_ms_xserver"] = cpu.xServer / walks;
    bm.counters["ui_run_wait_ms"] = runWaitPerFrame / walks;
    cardScrollCpu[kind] = {cpu.client / walks, cpu.below / walks, cpu.xServer / walks, wallPerFrame / walks,
                           runWaitPerFrame / walks, xServer > 0};
}
BENCHMARK(BM_ScrollWithCardOpen)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

// The state's side of a streaming tick: the reply's text grows and one replaced event
// names it (what a reply run publishes).
void publishReply(AppState& state, const QString& text, bool streaming)
{
    ConversationChat& chat = state.mutableConversationChat(kCharacterId);
    QList<ChatMessage> next = *chat.messages;
    next.last() = next.last().copyWith({.content = text});
    next.last().isStreaming = streaming;
    chat.messages = next;
    emit state.messageReplaced(kCharacterId, next.size() - 1, next.last().id);
    emit state.changed();
}

void BM_StreamedReply(benchmark::State& bm)
{
    DrivenTicks ticks;
    const QStringList texts = messageCorpus(QStringLiteral("https://example.invalid/a.png"),
                                            QStringLiteral("https://example.invalid/b.png"));
    // Markdown only: a reply with an HTML tag is drawn directly, without the reveal.
    static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
    QStringList markdown;
    for (const QString& text : texts) {
        if (!text.contains(tag))
            markdown.append(text);
    }
    QString reply;
    for (int i = 0; reply.size() < 20'000; ++i)
        reply += markdown[i % markdown.size()] + QStringLiteral("\n\n");
    reply.truncate(20'000);
    // About 2,000 characters a second arrive: 200 per 100 ms tick.
    constexpr qsizetype perTick = 200;

    std::vector<double> micros;
    std::vector<double> updateMicros; // state event, reveal tick, parse and relayout
    std::vector<double> paintMicros;  // paint of the streaming bubble
    double otherRelaid = 0;
    double otherBubbles = 0;
    double tickCount = 0;
    double streamingLayouts = 0;
    for (auto _ : bm) {
        QList<ChatMessage> messages = conversation(40);
        ChatMessage streaming = assistantMessage(QStringLiteral("reply"), QString(), 1'800'000'000'000'000LL, kCharacterId);
        streaming.isStreaming = true;
        messages.append(streaming);
        OpenedPage opened = openPage(messages);
        ChatMessageList* list = opened.list;
        AppState& state = harness().fixture.state();

        const int replyLayoutsBefore = list->bubbleFor(QStringLiteral("reply"))->layoutCount();
        qsizetype received = 0;
        // The other bubbles live before a tick, with their layout counts.
        const auto others = [list] {
            std::map<MessageBubble*, int> counts;
            for (MessageBubble* bubble : list->liveBubbles()) {
                if (bubble->messageId() != u"reply")
                    counts[bubble] = bubble->layoutCount();
            }
            return counts;
        };
        for (int tick = 0; tick < 2000; ++tick) {
            const std::map<MessageBubble*, int> before = others();
            QElapsedTimer clock;
            clock.start();
            if (received < reply.size()) {
                received = std::min(reply.size(), received + perTick);
                publishReply(state, reply.left(received), true);
            }
            ticks.fire();
            MessageBubble* bubble = list->bubbleFor(QStringLiteral("reply"));
            const qint64 updated = clock.nsecsElapsed();
            if (bubble)
                bubble->repaint();
            micros.push_back(double(clock.nsecsElapsed()) / 1e3);
            updateMicros.push_back(double(updated) / 1e3);
            paintMicros.push_back(double(clock.nsecsElapsed() - updated) / 1e3);
            ++tickCount;
            for (const auto& [other, layouts] : others()) {
                const auto found = before.find(other);
                if (found == before.end())
                    continue;
                otherRelaid += layouts - found->second;
                ++otherBubbles;
            }
            if (received == reply.size() && bubble && bubble->reveal()
                && bubble->reveal()->visibleLength() == reply.size())
                break;
        }
        MessageBubble* bubble = list->bubbleFor(QStringLiteral("reply"));
        if (!bubble || !bubble->reveal() || bubble->reveal()->visibleText() != reply)
            bm.SkipWithError("the reply was not revealed in full");
        else
            streamingLayouts += bubble->layoutCount() - replyLayoutsBefore;
        publishReply(state, reply, false);
        closePage();
    }
    bm.counters["ticks"] = tickCount / double(bm.iterations());
    bm.counters["tick_us_p50"] = percentile(micros, 0.5);
    bm.counters["tick_us_p99"] = percentile(micros, 0.99);
    bm.counters["update_us_p99"] = percentile(updateMicros, 0.99);
    bm.counters["paint_us_p99"] = percentile(paintMicros, 0.99);
    bm.counters["streaming_bubble_layouts"] = streamingLayouts / double(bm.iterations());
    // Other bubbles seen live across a tick, and the layouts they did then (none expected).
    bm.counters["other_bubble_ticks"] = otherBubbles / double(bm.iterations());
    bm.counters["other_bubbles_relaid"] = otherRelaid;
    streamTickMs = {percentile(micros, 0.5) / 1000, percentile(micros, 0.99) / 1000};
}
BENCHMARK(BM_StreamedReply)->Iterations(2)->Unit(benchmark::kMillisecond);


// ----- Long lines: dense spans on one line, unbreakable runs, unclosed inline tags -----

// First frame (ms) of the chat page opening on one long-line reply, by shape and size.
std::map<std::pair<int, int>, double> longLineFrames;

// The chat page opening on a question and one long-line reply (about 64 KB, 256 KB or
// 1 MB on one line): time to the first painted frame, which lays the reply out.
//   shape: the index in longLineReplies; size: 64 KB, 256 KB, 1 MB
void BM_OpenLongLineReply(benchmark::State& bm)
{
    static const qsizetype sizes[] = {64 * 1024, 256 * 1024, 1024 * 1024};
    const int shape = int(bm.range(0));
    const int size = int(bm.range(1));
    const AmplifyingReply reply = longLineReplies(sizes[size], 1)[size_t(shape)];
    std::vector<double> frames;
    int round = 0;
    for (auto _ : bm) {
        const QList<ChatMessage> messages{
            userMessage(QStringLiteral("q1"), QStringLiteral("问题"), 1'700'000'000'000'000LL, kCharacterId),
            assistantMessage(QStringLiteral("r1"), reply.text + QStringLiteral(" %1").arg(++round),
                             1'700'000'001'000'000LL, kCharacterId)};
        OpenedPage opened = openPage(messages);
        frames.push_back(opened.firstFrameMs);
        closePage();
    }
    longLineFrames[{shape, size}] = *std::min_element(frames.begin(), frames.end());
    bm.SetLabel(reply.shape.section(QStringLiteral(" ("), 0, 0).toStdString());
    bm.counters["kb"] = double(reply.text.toUtf8().size()) / 1024.0;
    bm.counters["first_frame_ms"] = longLineFrames[{shape, size}];
}
BENCHMARK(BM_OpenLongLineReply)
    ->ArgNames({"shape", "size"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// First frame (ms) of the chat page opening on one block-shape reply, by shape and size.
std::map<std::pair<int, int>, double> blockShapeFrames;

// The chat page opening on a question and one reply of a block shape (many short blocks or
// lines, a code block, nesting, joined emoji) of about 64 KB, 256 KB or 1 MB: time to the
// first painted frame.
//   shape: the index in blockReplies; size: 64 KB, 256 KB, 1 MB
void BM_OpenBlockShapeReply(benchmark::State& bm)
{
    static const qsizetype sizes[] = {64 * 1024, 256 * 1024, 1024 * 1024};
    const int shape = int(bm.range(0));
    const int size = int(bm.range(1));
    const AmplifyingReply reply = blockReplies(sizes[size], 5)[size_t(shape)];
    std::vector<double> frames;
    int round = 0;
    for (auto _ : bm) {
        const QList<ChatMessage> messages{
            userMessage(QStringLiteral("q1"), QStringLiteral("问题"), 1'700'000'000'000'000LL, kCharacterId),
            assistantMessage(QStringLiteral("r1"), reply.text + QStringLiteral("\n\n（%1）").arg(++round),
                             1'700'000'001'000'000LL, kCharacterId)};
        OpenedPage opened = openPage(messages);
        frames.push_back(opened.firstFrameMs);
        closePage();
    }
    blockShapeFrames[{shape, size}] = *std::min_element(frames.begin(), frames.end());
    bm.SetLabel(reply.shape.section(QStringLiteral(" ("), 0, 0).toStdString());
    bm.counters["kb"] = double(reply.text.toUtf8().size()) / 1024.0;
    bm.counters["first_frame_ms"] = blockShapeFrames[{shape, size}];
}
BENCHMARK(BM_OpenBlockShapeReply)
    ->ArgNames({"shape", "size"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// First frame (ms) of the chat page opening on a reply that is still streaming, by shape and size.
std::map<std::pair<int, int>, double> streamingOpenFrames;

// Markdown shapes (a reply with a tag is drawn without the reveal): a long line of dense
// spans and many short lines.
AmplifyingReply streamingShape(int shape, qsizetype bytes)
{
    return shape == 0 ? longLineReplies(bytes, 1)[0] : blockReplies(bytes, 5)[4];
}

// The chat page opening on a question and a reply that is still streaming (its reveal's
// ticks held, so the frame shows what the reply first shows), about 64 KB, 256 KB or 1 MB:
// time to the first painted frame, which lays the reply out.
//   shape: 0 dense markdown spans on one line, 1 short lines; size: 64 KB, 256 KB, 1 MB
void BM_OpenStreamingReply(benchmark::State& bm)
{
    static const qsizetype sizes[] = {64 * 1024, 256 * 1024, 1024 * 1024};
    const int shape = int(bm.range(0));
    const int size = int(bm.range(1));
    const AmplifyingReply reply = streamingShape(shape, sizes[size]);
    std::vector<double> frames;
    int round = 0;
    DrivenTicks ticks;
    for (auto _ : bm) {
        ChatMessage streaming = assistantMessage(QStringLiteral("r1"), reply.text + QStringLiteral("\n\n（%1）").arg(++round),
                                                 1'700'000'001'000'000LL, kCharacterId);
        streaming.isStreaming = true;
        const QList<ChatMessage> messages{
            userMessage(QStringLiteral("q1"), QStringLiteral("问题"), 1'700'000'000'000'000LL, kCharacterId), streaming};
        OpenedPage opened = openPage(messages);
        frames.push_back(opened.firstFrameMs);
        MessageBubble* bubble = opened.list->bubbleFor(QStringLiteral("r1"));
        if (!bubble || !bubble->reveal())
            bm.SkipWithError("the streaming reply was not revealed");
        closePage();
    }
    streamingOpenFrames[{shape, size}] = *std::min_element(frames.begin(), frames.end());
    bm.SetLabel(reply.shape.section(QStringLiteral(" ("), 0, 0).toStdString());
    bm.counters["kb"] = double(reply.text.toUtf8().size()) / 1024.0;
    bm.counters["first_frame_ms"] = streamingOpenFrames[{shape, size}];
}
BENCHMARK(BM_OpenStreamingReply)
    ->ArgNames({"shape", "size"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void printLongLineSummary()
{
    for (int shape = 0; shape < 2; ++shape) {
        if (!streamingOpenFrames.count({shape, 0}) || !streamingOpenFrames.count({shape, 2}))
            continue;
        const double small = streamingOpenFrames[{shape, 0}];
        const double large = streamingOpenFrames[{shape, 2}];
        const double ratio = large / std::max(small, 0.001);
        std::printf("chat page opening a streaming reply of %s: 64 KB %.1f ms, 256 KB %.1f ms, 1 MB %.1f ms, "
                    "1M/64K %.1fx (target <= 20x, 1 MB <= 2 s): %s\n",
                    qPrintable(streamingShape(shape, 16).shape.section(QStringLiteral(" ("), 0, 0)), small,
                    streamingOpenFrames[{shape, 1}], large, ratio, ratio <= 20 && large <= 2000 ? "met" : "MISSED");
    }
    for (int shape = 0; shape < 8; ++shape) {
        if (!blockShapeFrames.count({shape, 0}) || !blockShapeFrames.count({shape, 2}))
            continue;
        const double small = blockShapeFrames[{shape, 0}];
        const double large = blockShapeFrames[{shape, 2}];
        const double ratio = large / std::max(small, 0.001);
        std::printf("chat page opening a reply of %s: 64 KB %.1f ms, 256 KB %.1f ms, 1 MB %.1f ms, "
                    "1M/64K %.1fx (target <= 20x, 1 MB <= 2 s): %s\n",
                    qPrintable(blockReplies(16, 1)[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0)), small,
                    blockShapeFrames[{shape, 1}], large, ratio, ratio <= 20 && large <= 2000 ? "met" : "MISSED");
    }
    for (int shape = 0; shape < 6; ++shape) {
        if (!longLineFrames.count({shape, 0}) || !longLineFrames.count({shape, 2}))
            continue;
        const double small = longLineFrames[{shape, 0}];
        const double large = longLineFrames[{shape, 2}];
        const double ratio = large / std::max(small, 0.001);
        std::printf("chat page opening a long-line reply (%s): 64 KB %.1f ms, 256 KB %.1f ms, 1 MB %.1f ms, "
                    "1M/64K %.1fx (target <= 20x, 1 MB <= 2 s): %s\n",
                    qPrintable(longLineReplies(16, 1)[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0)), small,
                    longLineFrames[{shape, 1}], large, ratio, ratio <= 20 && large <= 2000 ? "met" : "MISSED");
    }
}
} // namespace

int main(int argc, char** argv)
{
    // The web engine's sandbox cannot run as root (the client's run script does the same).
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    const QByteArray platform = korvel::bench::askPlatform();
    QApplication app(argc, argv);
    // The cards' engines, ended before the application.
    korvel::CardEngines cardEngines;
    korvel::bench::requirePlatform(platform);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (firstFrameMedians.count(20) && firstFrameMedians.count(500) && firstFrameMedians[20] > 0) {
        const double ratio = firstFrameMedians[500] / firstFrameMedians[20];
        std::printf("first frame, 500 vs 20 messages: %.2f ms / %.2f ms = %.2fx (target <= 1.5x): %s\n",
                    firstFrameMedians[500], firstFrameMedians[20], ratio, ratio <= 1.5 ? "met" : "MISSED");
    }
    const auto versusFrame = [](const char* what, std::pair<double, double> ms) {
        if (ms.second <= 0)
            return;
        std::printf("%s: p50 %.2f ms, p99 %.2f ms; one frame %.0f ms (target p99 <= one frame): %s\n", what, ms.first,
                    ms.second, frameMs, ms.second <= frameMs ? "met" : "MISSED");
    };
    versusFrame("chat scroll step (viewport-sized, 500 messages)", scrollStepMs);
    versusFrame("streamed reply tick (20 KB at 100 ms ticks)", streamTickMs);
    if (cardScrollFrameMs.count(0) && cardScrollFrameMs[0].second > 0)
        for (const auto& [kind, ms] : cardScrollFrameMs)
            std::printf("chat scroll frame (%s, %s): p50 %.2f ms, p99 %.2f ms (%.2fx no card)\n",
                        cardScrollKinds[kind], qPrintable(QGuiApplication::platformName()), ms.first, ms.second,
                        ms.second / cardScrollFrameMs[0].second);
    for (const auto& [kind, cpu] : cardScrollCpu) {
        std::printf("  %s, per frame: wall %.2f ms, the UI thread waiting for a processor %.2f ms of it; processor "
                    "time: client %.2f ms, card host and engine %.2f ms, X server %s\n",
                    cardScrollKinds[kind], cpu.wall, cpu.uiRunWait, cpu.client, cpu.below,
                    cpu.xServerFound ? qPrintable(QStringLiteral("%1 ms").arg(cpu.xServer, 0, 'f', 2))
                                     : "not found (offscreen, or not this user's)");
    }
    printLongLineSummary();
    return 0;
}
