// The message views: build + layout of one message, heightForWidth of many messages that
// are never shown, a streaming reply revealed tick by tick among static messages, a
// streaming table next to prose, the paint of a scroll step through a long message, and
// long-line replies (dense spans, unbreakable runs, unclosed tags) from 64 KB to 1 MB.
//
//   QT_QPA_PLATFORM=offscreen bench_message_views

#include "bench_platform.h"
#include "driven_ticks.h"
#include "percentile.h"
#include "thread_cpu_clock.h"
#include "support/allocated_bytes.h"
#include "support/amplifying_replies.h"
#include "support/message_corpus.h"
#include "support/work_meter.h"

#include "markdown/streaming_text_reveal.h"
#include "message_views/markdown_message.h"
#include "message_views/message_view_nodes.h"
#include "message_views/streaming_text_reveal.h"
#include "theme/app_theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRegion>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <tuple>
#include <memory>
#include <vector>

using namespace korvel;

namespace {

QStringList corpus()
{
    return testing::messageCorpus(QStringLiteral("https://example.invalid/a.png"),
                                  QStringLiteral("https://example.invalid/b.png"));
}

TextStyle bodyStyle()
{
    TextStyle style;
    style.size = 15;
    return style;
}

int nodeCount(msgview::ViewNode* node)
{
    int count = 1;
    for (const auto& child : node->children())
        count += nodeCount(child.get());
    return count;
}

// Build and lay out one message of the corpus at 600 px (texts parsed once, as in a chat).
void BM_BuildAndLayoutMessage(benchmark::State& state)
{
    const QStringList texts = corpus();
    std::vector<double> micros;
    double widgets = 0;
    double nodes = 0;
    for (auto _ : state) {
        for (const QString& text : texts) {
            QElapsedTimer clock;
            clock.start();
            MarkdownMessage message(text, false, false, bodyStyle(), [](const ActionOption&) {});
            // The views themselves, built and laid out as for painting (heightForWidth
            // alone may answer from the shared heights without building anything).
            message.resize(600, 400);
            benchmark::DoNotOptimize(message.rootNode()->size());
            micros.push_back(double(clock.nsecsElapsed()) / 1000.0);
            widgets = 1 + message.findChildren<QWidget*>().size();
            nodes = std::max(nodes, double(nodeCount(message.rootNode())));
        }
    }
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["widgets_per_message"] = widgets;
    state.counters["max_nodes_per_message"] = nodes;
}
BENCHMARK(BM_BuildAndLayoutMessage)->Unit(benchmark::kMillisecond);

// heightForWidth of N distinct mixed messages at two widths, none of them shown. Every
// iteration measures texts never measured before (the shared heights would otherwise
// answer from the previous iteration); the second pass over the same messages shows
// what asking again costs.
//   mode 0: message widgets that are never shown (each keeps its laid-out views)
//   mode 1: MarkdownMessage::measureHeight, the path of a list's unbuilt messages
//   mode 2: measureHeight again for the same texts and widths (the shared heights)
void BM_HeightForWidth(benchmark::State& state)
{
    static int round = 0;
    const QStringList texts = corpus();
    const int count = int(state.range(0));
    const int mode = int(state.range(1));
    const auto theme = std::make_shared<const AppTheme>(AppTheme::pink());
    auto messagesOf = [&](int r) {
        QStringList messages;
        for (int i = 0; i < count; ++i)
            messages.append(texts[i % texts.size()] + QStringLiteral("\n\n（第 %1 条 · %2）").arg(i).arg(r));
        return messages;
    };
    const QStringList repeated = messagesOf(++round);
    if (mode == 2) {
        for (const QString& text : repeated)
            for (int width : {600, 1000})
                MarkdownMessage::measureHeight(text, false, bodyStyle(), *theme, false, width);
    }
    for (auto _ : state) {
        const QStringList messages = mode == 2 ? repeated : messagesOf(++round);
        long total = 0;
        if (mode == 0) {
            std::vector<std::unique_ptr<MarkdownMessage>> views;
            views.reserve(size_t(count));
            for (const QString& text : messages) {
                views.push_back(std::make_unique<MarkdownMessage>(text, false, false, bodyStyle()));
                total += views.back()->heightForWidth(600);
                total += views.back()->heightForWidth(1000);
            }
        } else {
            for (const QString& text : messages) {
                total += MarkdownMessage::measureHeight(text, false, bodyStyle(), *theme, false, 600);
                total += MarkdownMessage::measureHeight(text, false, bodyStyle(), *theme, false, 1000);
            }
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["per_message_us"] =
        benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                           benchmark::Counter::kIs1000);
}
BENCHMARK(BM_HeightForWidth)
    ->ArgNames({"messages", "mode"})
    ->ArgsProduct({{100, 500, 2000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// A 20 KB reply revealed tick by tick next to 50 static messages: per tick p99 of parse +
// relayout of the streaming message, the layouts the static messages did meanwhile (none),
// and how many block views of the streaming message each tick laid out (its tail only).
void BM_StreamingTicks(benchmark::State& state)
{
    const QStringList texts = corpus();
    QString reply;
    for (int i = 0; reply.size() < 20'000; ++i)
        reply += texts[i % texts.size()] + QStringLiteral("\n\n");
    std::vector<std::unique_ptr<MarkdownMessage>> others;
    for (int i = 0; i < 50; ++i) {
        others.push_back(std::make_unique<MarkdownMessage>(texts[i % texts.size()] + QString::number(i), false, false,
                                                           bodyStyle()));
        // Built and laid out as shown messages are, so a layout of theirs would count.
        others.back()->resize(600, 400);
        others.back()->rootNode();
    }
    std::vector<double> micros;
    int staticLayouts = 0;
    int streamingLayouts = 0;
    int ticks = 0;
    double blockLayouts = 0;
    double blocksAtEnd = 0;
    for (auto _ : state) {
        int before = 0;
        for (const auto& m : others)
            before += m->layoutCount();
        StreamingTextRevealState reveal(QString(), true);
        MarkdownMessage message(QString(), false, true, bodyStyle());
        // The reply arrives in 40-character pieces; each piece is followed by one reveal tick.
        for (qsizetype received = 0; received < reply.size();) {
            received = std::min(reply.size(), received + 40);
            reveal.update(reply.left(received), true);
            reveal.onTick();
            QElapsedTimer clock;
            clock.start();
            message.setText(reveal.visibleText(), true);
            benchmark::DoNotOptimize(message.heightForWidth(600));
            micros.push_back(double(clock.nsecsElapsed()) / 1000.0);
            ++ticks;
        }
        blockLayouts += message.blockLayoutCount();
        message.setText(reply, false);
        benchmark::DoNotOptimize(message.heightForWidth(600));
        blocksAtEnd = double(message.rootNode()->children().size());
        streamingLayouts += message.layoutCount();
        int after = 0;
        for (const auto& m : others)
            after += m->layoutCount();
        staticLayouts += after - before;
    }
    state.counters["tick_p50_us"] = percentile(micros, 0.5);
    state.counters["tick_p99_us"] = percentile(micros, 0.99);
    state.counters["ticks"] = ticks;
    state.counters["streaming_layouts"] = streamingLayouts;
    state.counters["static_layouts"] = staticLayouts;
    state.counters["block_layouts_per_tick"] = ticks > 0 ? blockLayouts / ticks : 0;
    state.counters["blocks_at_end"] = blocksAtEnd;
}
BENCHMARK(BM_StreamingTicks)->Unit(benchmark::kMillisecond)->Iterations(3);

// Mean tick of the first and the last tenth of the 100 KB reply, for the summary: whole,
// and the part spent taking the new received text.
struct {
    double kb = 0;
    double first = 0;
    double last = 0;
    double arrivalFirst = 0;
    double arrivalLast = 0;
} replyTenths;

// A reply of about 100 KB (markdown of the corpus: the chat reveals no HTML reply) streamed
// through the chat's view: each tick 40 more code units arrive as a new received text, the
// reveal widget takes it and moves its cut, and its message view shows the visible text in
// place (parse of what was added, rebuild and layout of the tail at 600 px). Ticks are
// timed one by one on the thread's processor time (making the received text is not); the
// counters give the mean tick of the first and the last tenth of the reply, and of that
// the part spent taking the new received text (the reveal's one comparison).
void BM_StreamingReplyView(benchmark::State& state)
{
    static const QString reply = [] {
        static const QRegularExpression tag(QStringLiteral("<[^>]+>"));
        QStringList markdown;
        for (const QString& text : corpus()) {
            if (!text.contains(tag))
                markdown.append(text);
        }
        QString text;
        for (int i = 0; text.toUtf8().size() < 100 * 1024; ++i)
            text += markdown[i % markdown.size()] + QStringLiteral("（%1）\n\n").arg(i);
        return text;
    }();
    constexpr qsizetype chunk = 40;
    struct Tick {
        double whole = 0;
        double arrival = 0;
    };
    // One streaming of the reply; the tick times, empty when it was not shown in full.
    const auto stream = [] {
        DrivenTicks timer;
        StreamingTextReveal reveal(QString(), true, [](const QString& visible) -> QWidget* {
            return new MarkdownMessage(visible, false, true, bodyStyle());
        });
        reveal.setUpdater(&MarkdownMessage::updateRevealedView);
        reveal.resize(600, 400);
        std::vector<Tick> micros;
        const auto since = [](ThreadCpuClock::time_point start, ThreadCpuClock::time_point end) {
            return std::chrono::duration<double, std::micro>(end - start).count();
        };
        for (qsizetype received = 0; received < reply.size();) {
            received = std::min(reply.size(), received + chunk);
            const QString text = reply.left(received);
            const auto start = ThreadCpuClock::now();
            reveal.setText(text, true);
            const auto arrived = ThreadCpuClock::now();
            timer.fire();
            benchmark::DoNotOptimize(reveal.heightForWidth(600));
            micros.push_back({since(start, ThreadCpuClock::now()), since(start, arrived)});
        }
        // The held-back end, untimed, then the whole reply must be shown.
        for (int drain = 0; drain < 100 && reveal.visibleText().size() < reply.size(); ++drain)
            timer.fire();
        if (reveal.visibleText() != reply)
            micros.clear();
        return micros;
    };
    // Untimed once first: the glyphs and the shared caches are warm, as in a running chat.
    stream();
    double first = 0;
    double last = 0;
    double arrivalFirst = 0;
    double arrivalLast = 0;
    double ticks = 0;
    for (auto _ : state) {
        const std::vector<Tick> micros = stream();
        if (micros.empty()) {
            state.SkipWithError("the reply was not revealed in full");
            break;
        }
        const size_t tenth = std::max<size_t>(1, micros.size() / 10);
        for (size_t i = 0; i < tenth; ++i) {
            const Tick& early = micros[i];
            const Tick& late = micros[micros.size() - tenth + i];
            first += early.whole / double(tenth);
            last += late.whole / double(tenth);
            arrivalFirst += early.arrival / double(tenth);
            arrivalLast += late.arrival / double(tenth);
        }
        ticks += double(micros.size());
    }
    const double runs = double(state.iterations());
    replyTenths = {double(reply.toUtf8().size()) / 1024, first / runs, last / runs, arrivalFirst / runs,
                   arrivalLast / runs};
    state.counters["reply_kb"] = replyTenths.kb;
    state.counters["ticks"] = ticks / runs;
    state.counters["first_tenth_us"] = replyTenths.first;
    state.counters["last_tenth_us"] = replyTenths.last;
    state.counters["arrival_first_tenth_us"] = replyTenths.arrivalFirst;
    state.counters["arrival_last_tenth_us"] = replyTenths.arrivalLast;
}
BENCHMARK(BM_StreamingReplyView)->Unit(benchmark::kMillisecond)->Iterations(3);

// Mean tick of the streamed table and of the prose, for the summary.
double streamingTableTickUs = 0;
double streamingProseTickUs = 0;

// A reply streamed in 120-character steps, each followed by setText + heightForWidth of
// the message (as a bubble does on a reveal tick): an 8-column, 300-row table (about
// 13 KB) next to prose of the same length. Per tick: mean, p99 and worst.
//   kind 0: prose, kind 1: table
void BM_StreamingTableTicks(benchmark::State& state)
{
    const bool table = state.range(0) == 1;
    QString reply;
    if (table) {
        reply = QStringLiteral("| 名字 | 职业 | 等级 | 生命 | 法力 | 状态 | 位置 | 备注 |\n|---|---|---|---|---|---|---|---|\n");
        for (int r = 0; reply.size() < 13'000; ++r)
            reply += QStringLiteral("| 成员%1 | 游侠 | %2 | %3/400 | 80/120 | 正常 | 雾港 | 夜间视野 |\n")
                         .arg(r)
                         .arg(r % 40)
                         .arg(300 + r % 100);
    } else {
        const QString sentence = QStringLiteral("夜雾从海面漫上来，码头的灯一盏接一盏地亮起，她把围巾往上拉了拉。");
        while (reply.size() < 13'000)
            reply += sentence + (reply.size() % 700 < 40 ? QStringLiteral("\n\n") : QString());
    }
    std::vector<double> micros;
    for (auto _ : state) {
        MarkdownMessage message(QString(), false, true, bodyStyle());
        message.resize(600, 400);
        for (qsizetype shown = 0; shown < reply.size();) {
            shown = std::min(reply.size(), shown + 120);
            QElapsedTimer clock;
            clock.start();
            message.setText(reply.left(shown), true);
            benchmark::DoNotOptimize(message.heightForWidth(600));
            micros.push_back(double(clock.nsecsElapsed()) / 1000.0);
        }
    }
    double sum = 0;
    for (double m : micros)
        sum += m;
    state.counters["bytes"] = double(reply.size());
    state.counters["tick_mean_us"] = micros.empty() ? 0 : sum / double(micros.size());
    (table ? streamingTableTickUs : streamingProseTickUs) = micros.empty() ? 0 : sum / double(micros.size());
    state.counters["tick_p99_us"] = percentile(micros, 0.99);
    state.counters["tick_max_us"] = micros.empty() ? 0 : *std::max_element(micros.begin(), micros.end());
}
BENCHMARK(BM_StreamingTableTicks)->ArgNames({"table"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Scrolling a long message (about 40 KB of the corpus, pictures loading): each step paints
// the 800-pixel window that moved by 60 pixels, as a scrolled list exposes it. Per step
// p50 and p99.
void BM_PaintScrollStep(benchmark::State& state)
{
    const QStringList texts = corpus();
    QString text;
    for (int i = 0; text.size() < 40'000; ++i)
        text += texts[i % texts.size()] + QStringLiteral("\n\n");
    MarkdownMessage message(text, false, false, bodyStyle(), [](const ActionOption&) {});
    const int height = message.heightForWidth(600);
    message.resize(600, height);
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> micros;
    for (auto _ : state) {
        for (int top = 0; top + 800 < height; top += 60) {
            target.fill(Qt::white);
            QElapsedTimer clock;
            clock.start();
            message.render(&target, QPoint(), QRegion(0, top, 600, 800), QWidget::DrawChildren);
            micros.push_back(double(clock.nsecsElapsed()) / 1000.0);
        }
    }
    state.counters["message_height"] = height;
    state.counters["step_p50_us"] = percentile(micros, 0.5);
    state.counters["step_p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_PaintScrollStep)->Unit(benchmark::kMillisecond)->Iterations(3);

// ----- paints of shapes whose lines or boxes reach far past what is painted -----

QStringList paintShapeNames()
{
    return {QStringLiteral("one-line code"),       QStringLiteral("unclosed nested quotes"),
            QStringLiteral("deep quotes"),         QStringLiteral("combining marks"),
            QStringLiteral("emoji in sup and sub"), QStringLiteral("emoji on the baseline"),
            QStringLiteral("quotes opening deeper"), QStringLiteral("plain paragraphs"),
            QStringLiteral("han without spaces"),  QStringLiteral("markdown tables")};
}

// A reply of a paint shape at about `bytes` code units.
QString paintShape(int shape, qsizetype bytes)
{
    const QString combining = QStringLiteral("\u0301\u0316\u0327\u0350\u0334\u0362\u0308\u0323");
    const QString emoji = QStringLiteral("\U0001F319\U0001F44D\U0001F3FD");
    QString text;
    switch (shape) {
    case 0:
        text = QStringLiteral("```\n");
        while (text.size() < bytes)
            text += QStringLiteral("let drift = harbour.compute(0.0042); ");
        return text + QStringLiteral("\n```");
    case 1:
        text = QStringLiteral("<blockquote>").repeated(40);
        while (text.size() < bytes)
            text += QStringLiteral("<p>雾港 lantern 灯塔 harbour</p><blockquote>");
        return text;
    case 2:
        while (text.size() < bytes)
            text += QStringLiteral("> ").repeated(24) + QStringLiteral("雾港的灯塔 lantern harbour tide\n");
        return text;
    case 3:
        for (int i = 0; text.size() < bytes; ++i)
            text += QChar(u'a' + i % 26) + combining + (i % 5 == 4 ? QStringLiteral(" 字") : QStringLiteral(" "));
        return text;
    case 4:
        for (int i = 0; text.size() < bytes; ++i)
            text += i % 2 ? QStringLiteral("雾港<sup>") + emoji + QStringLiteral("</sup>灯塔 ")
                          : QStringLiteral("潮汐<sub>") + emoji + QStringLiteral("</sub>钟声 ");
        return text;
    case 5:
        for (int i = 0; text.size() < bytes; ++i)
            text += i % 2 ? QStringLiteral("雾港") + emoji + QStringLiteral("灯塔 ") : QStringLiteral("潮汐") + emoji + QStringLiteral("钟声 ");
        return text;
    case 7:
        // The flat text the other shapes' paints compare with.
        while (text.size() < bytes)
            text += QStringLiteral("雾港的灯塔 lantern harbour tide，潮汐与钟声在夜里回响。\n\n");
        return text;
    case 8:
        // One paragraph of Chinese without a space or a line end.
        while (text.size() < bytes)
            text += QStringLiteral("雾港的灯塔在潮汐里亮着，钟声在夜里回响，渔船一只接一只地归来。");
        return text;
    case 9:
        // Tables of a few rows, one after another.
        for (int i = 0; text.size() < bytes; ++i) {
            text += QStringLiteral("| 名称 | 潮汐 | lantern |\n|---|:---:|---:|\n");
            for (int r = 0; r < 6; ++r)
                text += QStringLiteral("| 雾港%1 | **涨潮** %2 | harbour `%1` |\n").arg(i).arg(r);
            text += QStringLiteral("\n");
        }
        return text;
    default:
        // Markdown quotes each line one deeper than the last, none closed before the end.
        for (int i = 0; text.size() < bytes; ++i)
            text += QStringLiteral("> ").repeated(1 + i % 40) + QStringLiteral("雾港的灯塔 lantern harbour tide\n");
        return text;
    }
}

struct PaintShapeCost {
    double openMs = 0;
    double paintMs = 0; // the slowest of the top, middle and bottom 800 pixels
};
std::map<std::pair<int, int>, PaintShapeCost> paintShapeCosts;
// The median and slowest strip of a scroll through a paint shape, by shape, size and device
// pixel ratio.
std::map<std::tuple<int, int, int>, std::pair<double, double>> paintStripCosts;

// One reply of a paint shape at about `kb` KB opened at 600 px (parse, build, layout:
// open, the thread's processor time), then its top, middle and bottom 800 pixels painted
// as a list's window shows them (a code block scrolled to its middle for the middle and to
// its end for the bottom); the slowest of the three, best of the iterations.
//   shape: index in paintShapeNames; kb: 64, 256, 1024
void BM_PaintShape(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = paintShape(shape, qsizetype(kb) * 1024);
    static int round = 0;
    PaintShapeCost best{1e300, 1e300};
    // The best paint of the top, the middle and the bottom, each.
    std::array<double, 3> byPlace{1e300, 1e300, 1e300};
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        const QString text = reply + QStringLiteral("\n\n（%1）").arg(++round);
        const double start = testing::threadCpuMs();
        MarkdownMessage message(text, false, false, bodyStyle());
        message.resize(600, message.heightForWidth(600));
        benchmark::DoNotOptimize(message.rootNode()->size());
        best.openMs = std::min(best.openMs, testing::threadCpuMs() - start);
        auto* scroll = dynamic_cast<msgview::HScrollNode*>(message.rootNode()->find(QStringLiteral("codeScroll")));
        double slowest = 0;
        const int bottom = std::max(0, message.height() - 800);
        int at = 0;
        for (const auto& [top, sideways] : {std::pair{0, 0.0}, std::pair{bottom / 2, 0.5}, std::pair{bottom, 1.0}}) {
            if (scroll)
                scroll->scrollTo((scroll->contentWidth() - scroll->size().width()) * sideways);
            const double paintStart = testing::threadCpuMs();
            message.render(&target, QPoint(), QRegion(0, top, 600, 800), QWidget::DrawChildren);
            const double ms = testing::threadCpuMs() - paintStart;
            slowest = std::max(slowest, ms);
            byPlace[size_t(at)] = std::min(byPlace[size_t(at)], ms);
            ++at;
        }
        best.paintMs = std::min(best.paintMs, slowest);
    }
    paintShapeCosts[{shape, kb}] = best;
    state.SetLabel(paintShapeNames().value(shape).toStdString());
    state.counters["open_ms"] = best.openMs;
    state.counters["paint800_ms"] = best.paintMs;
    state.counters["top_ms"] = byPlace[0];
    state.counters["middle_ms"] = byPlace[1];
    state.counters["bottom_ms"] = byPlace[2];
}
BENCHMARK(BM_PaintShape)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {64, 256, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Scrolling through a reply of a paint shape: opened and built once at 600 px, then
// 800-pixel strips painted at 48 places spread from its top to its bottom, each painted for
// the first time (as a scroll reaches it), on a screen of one or two device pixels per
// pixel; the slowest strip and the median.
//   shape: index in paintShapeNames; kb: 64, 256, 1024; dpr: 1 or 2
void BM_PaintStrips(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const int dpr = int(state.range(2));
    const QString reply = paintShape(shape, qsizetype(kb) * 1024);
    static int round = 0;
    QImage target(600 * dpr, 800 * dpr, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(dpr);
    std::vector<double> strips;
    for (auto _ : state) {
        MarkdownMessage message(reply + QStringLiteral("\n\n（%1）").arg(++round), false, false, bodyStyle());
        message.resize(600, message.heightForWidth(600));
        benchmark::DoNotOptimize(message.rootNode()->size()); // the views built, as shown
        const int bottom = std::max(0, message.height() - 800);
        constexpr int places = 48;
        for (int i = 0; i < places; ++i) {
            const int top = int(qint64(bottom) * i / (places - 1));
            const double start = testing::threadCpuMs();
            message.render(&target, QPoint(), QRegion(0, top, 600, 800), QWidget::DrawChildren);
            strips.push_back(testing::threadCpuMs() - start);
        }
    }
    std::sort(strips.begin(), strips.end());
    paintStripCosts[{shape, kb, dpr}] = {strips[strips.size() / 2], strips.back()};
    state.SetLabel(paintShapeNames().value(shape).toStdString());
    state.counters["strip_p50_ms"] = strips[strips.size() / 2];
    state.counters["strip_max_ms"] = strips.back();
}
BENCHMARK(BM_PaintStrips)
    ->ArgNames({"shape", "kb", "dpr"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {64, 256, 1024}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The paint table: the slowest 800-pixel paint by shape and size against a frame, and the
// opening of emoji in scripts against the same emoji on the baseline.
void printPaintShapeSummary()
{
    if (paintShapeCosts.empty() && paintStripCosts.empty())
        return;
    std::printf("paints of 800 px (ms, thread time, slowest of top, middle and bottom):\n");
    for (int shape = 0; shape < int(paintShapeNames().size()); ++shape) {
        if (shape == 5 || !paintShapeCosts.count({shape, 64}) || !paintShapeCosts.count({shape, 1024}))
            continue;
        const double small = paintShapeCosts[{shape, 64}].paintMs;
        const double mid = paintShapeCosts[{shape, 256}].paintMs;
        const double large = paintShapeCosts[{shape, 1024}].paintMs;
        std::printf("  %-22s 64 KB %7.2f  256 KB %7.2f  1 MB %7.2f  1M/64K %5.1fx: %s\n",
                    qPrintable(paintShapeNames().value(shape)), small, mid, large, large / std::max(small, 0.001),
                    std::max({small, mid, large}) <= 16.7 ? "met" : "MISSED");
    }
    for (int dpr : {1, 2}) {
        for (int shape = 0; shape < int(paintShapeNames().size()); ++shape) {
            if (!paintStripCosts.count({shape, 64, dpr}) || !paintStripCosts.count({shape, 1024, dpr}))
                continue;
            double slowest = 0;
            std::printf("  %-22s scrolled through at %dx, strip p50 / slowest:", qPrintable(paintShapeNames().value(shape)),
                        dpr);
            for (int kb : {64, 256, 1024}) {
                const auto it = paintStripCosts.find({shape, kb, dpr});
                if (it == paintStripCosts.end())
                    continue;
                std::printf("  %4d KB %6.2f / %6.2f", kb, it->second.first, it->second.second);
                slowest = std::max(slowest, it->second.second);
            }
            std::printf(": %s\n", slowest <= 16.7 ? "met" : "MISSED");
        }
    }
    for (int kb : {64, 256, 1024}) {
        if (!paintShapeCosts.count({4, kb}) || !paintShapeCosts.count({5, kb}))
            continue;
        const double scripts = paintShapeCosts[{4, kb}].openMs;
        const double baseline = paintShapeCosts[{5, kb}].openMs;
        std::printf("  emoji in sup and sub opened at %4d KB: %.1f ms against %.1f ms on the baseline (%.2fx)\n", kb,
                    scripts, baseline, scripts / std::max(baseline, 0.001));
    }
}


// ----- Long lines: dense spans on one line, unbreakable runs, unclosed inline tags -----

// Build + layout time (ms, the thread's processor time) and the heap held (MB) of one
// long-line reply, by shape and size, for the summary.
struct LongLineCost {
    double ms = 0;
    double heapMb = 0;
};
std::map<std::pair<int, int>, LongLineCost> longLineCosts;
const std::vector<qsizetype> longLineSizes{64 * 1024, 256 * 1024, 1024 * 1024};

QString longLineShapeName(int shape)
{
    return testing::longLineReplies(16, 1)[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0);
}

// One reply of a long-line shape (about 64 KB, 256 KB or 1 MB, all on one line) parsed,
// built and laid out at 600 px through the message view, as a chat shows a finished
// reply; each iteration a text of its own (no shared cache answers). The heap the open
// message holds is read after the layout.
//   shape: the index in longLineReplies; size: the index in longLineSizes
void BM_LongLineReply(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int size = int(state.range(1));
    const QString base = testing::longLineReplies(longLineSizes[size_t(size)], 1)[size_t(shape)].text;
    std::vector<double> ms;
    double heap = 0;
    int round = 0;
    for (auto _ : state) {
        const QString text = base + QStringLiteral(" %1").arg(++round);
        const qint64 before = testing::liveHeapBytes();
        const double start = testing::threadCpuMs();
        auto message = std::make_unique<MarkdownMessage>(text, false, false, bodyStyle());
        message->resize(600, 400);
        benchmark::DoNotOptimize(message->rootNode()->size());
        ms.push_back(testing::threadCpuMs() - start);
        heap = std::max(heap, double(testing::liveHeapBytes() - before) / (1024.0 * 1024.0));
    }
    const LongLineCost cost{*std::min_element(ms.begin(), ms.end()), heap};
    longLineCosts[{shape, size}] = cost;
    state.SetLabel(longLineShapeName(shape).toStdString());
    state.counters["kb"] = double(base.toUtf8().size()) / 1024.0;
    state.counters["build_layout_ms"] = cost.ms;
    state.counters["heap_mb"] = cost.heapMb;
}
BENCHMARK(BM_LongLineReply)
    ->ArgNames({"shape", "size"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1, 2}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Per-tick p99 of a one-line reply streamed through the chat's view, by size in KB.
std::map<int, double> longLineStreamP99Ms;

// A reply of dense spans on one line (64 KB, 256 KB or 1 MB) streamed through the chat's
// view: each tick 80 more code units arrive and the reveal shows them (its widest step),
// and the message view lays out the grown paragraph at 600 px. The 64 KB reply streams
// from its start; the longer ones open with all but their last 16 KB shown and stream
// that, so the ticks are those of a paragraph of that size (the opening and its first
// ticks, which build the paragraph's pieces once, untimed). Per tick p50 and p99, on the
// thread's processor time.
//   kb: 64, 256, 1024
void BM_StreamLongLine(benchmark::State& state)
{
    const int kb = int(state.range(0));
    const QString reply = testing::longLineReplies(qsizetype(kb) * 1024, 1)[0].text;
    const qsizetype streamed = kb == 64 ? reply.size() : 16 * 1024;
    std::vector<double> ms;
    for (auto _ : state) {
        DrivenTicks timer;
        StreamingTextReveal reveal(reply.left(reply.size() - streamed), true, [](const QString& visible) -> QWidget* {
            return new MarkdownMessage(visible, false, true, bodyStyle());
        });
        reveal.setUpdater(&MarkdownMessage::updateRevealedView);
        reveal.resize(600, 400);
        benchmark::DoNotOptimize(reveal.heightForWidth(600));
        int untimed = kb == 64 ? 0 : 4;
        for (qsizetype received = reply.size() - streamed; received < reply.size();) {
            received = std::min(reply.size(), received + 80);
            const double start = testing::threadCpuMs();
            reveal.setText(reply.left(received), true);
            timer.fire();
            benchmark::DoNotOptimize(reveal.heightForWidth(600));
            if (untimed > 0)
                --untimed;
            else
                ms.push_back(testing::threadCpuMs() - start);
        }
    }
    longLineStreamP99Ms[kb] = percentile(ms, 0.99);
    state.counters["ticks"] = double(ms.size()) / double(state.iterations());
    state.counters["tick_p50_ms"] = percentile(ms, 0.5);
    state.counters["tick_p99_ms"] = longLineStreamP99Ms[kb];
}
BENCHMARK(BM_StreamLongLine)->ArgName("kb")->Arg(64)->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

// The long-line table: time and heap by size, 1 MB / 64 KB (linear: <= 20), each 4x step
// (a fault beyond 5x) and the 1 MB reply against 2 s.
void printLongLineSummary()
{
    if (longLineCosts.empty())
        return;
    std::printf("long-line replies, build + layout at 600 px (ms, heap MB):\n");
    for (int shape = 0; shape < 6; ++shape) {
        if (!longLineCosts.count({shape, 0}) || !longLineCosts.count({shape, 2}))
            continue;
        const LongLineCost& small = longLineCosts[{shape, 0}];
        const LongLineCost& mid = longLineCosts[{shape, 1}];
        const LongLineCost& large = longLineCosts[{shape, 2}];
        const double ratio = large.ms / std::max(small.ms, 0.001);
        const double step = std::max(mid.ms / std::max(small.ms, 0.001), large.ms / std::max(mid.ms, 0.001));
        const bool met = ratio <= 20 && step <= 5 && large.ms <= 2000;
        std::printf("  %-34s 64 KB %8.1f (%6.1f)  256 KB %8.1f (%6.1f)  1 MB %8.1f (%6.1f)  1M/64K %5.1fx  "
                    "worst 4x step %4.1fx: %s\n",
                    qPrintable(longLineShapeName(shape)), small.ms, small.heapMb, mid.ms, mid.heapMb, large.ms,
                    large.heapMb, ratio, step, met ? "met" : "MISSED");
    }
    for (const auto& [kb, p99] : longLineStreamP99Ms) {
        if (kb == 64)
            std::printf("64 KB one-line reply streamed: tick p99 %.2f ms (target <= 16 ms): %s\n", p99,
                        p99 <= 16 ? "met" : "MISSED");
        else
            std::printf("%d KB one-line reply, its last 16 KB streamed: tick p99 %.2f ms\n", kb, p99);
    }
}
// ----- dense shapes: many pictures, many details, empty rows, deep quotes -----

const QStringList denseShapes{QStringLiteral("many pictures"), QStringLiteral("many details"),
                              QStringLiteral("markdown empty rows"), QStringLiteral("html empty rows"),
                              QStringLiteral("deep quotes")};

// Open time (ms) and held memory (bytes) of each shape and size, for the summary.
std::map<std::pair<int, int>, std::pair<double, double>> denseResults;

// One reply of a shape at about `kb` KB opened in the message view at 600 px: parse,
// build, layout and the paint of its first 800 pixels, timed; the memory the open message
// holds (allocated bytes, parse result included), per byte of its text.
//   shape: index in denseShapes; kb: 64, 256, 1024
void BM_DenseShapeOpen(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    QString reply;
    for (const testing::AmplifyingReply& r : testing::amplifyingReplies(qsizetype(kb) * 1024, 3))
        if (r.shape.startsWith(denseShapes[shape] + QStringLiteral(" (")))
            reply = r.text;
    static int round = 0;
    double best = 1e300;
    double held = 0;
    qint64 bytes = 0;
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // Unique per run: the parse is part of what is timed.
        const QString text = reply + QStringLiteral("\n\n（%1）").arg(++round);
        bytes = text.toUtf8().size();
        const qint64 before = testing::allocatedBytes();
        QElapsedTimer clock;
        clock.start();
        auto message = std::make_unique<MarkdownMessage>(text, false, false, bodyStyle());
        message->resize(600, message->heightForWidth(600));
        benchmark::DoNotOptimize(message->rootNode()->size());
        message->render(&target, QPoint(), QRegion(0, 0, 600, 800), QWidget::DrawChildren);
        best = std::min(best, double(clock.nsecsElapsed()) / 1e6);
        held = double(testing::allocatedBytes() - before);
    }
    denseResults[{shape, kb}] = {best, held};
    state.SetLabel(denseShapes[shape].toStdString());
    state.counters["text_kb"] = double(bytes) / 1024;
    state.counters["open_ms"] = best;
    state.counters["held_mb"] = held / (1024 * 1024);
    state.counters["held_per_text_byte"] = bytes > 0 ? held / double(bytes) : 0;
}
BENCHMARK(BM_DenseShapeOpen)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {64, 256, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void printDenseSummary()
{
    for (int shape = 0; shape < int(denseShapes.size()); ++shape) {
        const auto small = denseResults.find({shape, 64});
        const auto large = denseResults.find({shape, 1024});
        if (small == denseResults.end() || large == denseResults.end())
            continue;
        const double ratio = large->second.first / std::max(0.001, small->second.first);
        std::printf("%-20s open 64 KB %.1f ms, 1 MB %.1f ms: ratio %.1f (target <= 20) %s, 1 MB %s 2 s; held at 1 MB"
                    " %.1f MB\n",
                    qPrintable(denseShapes[shape]), small->second.first, large->second.first, ratio,
                    ratio <= 20 ? "met" : "MISSED", large->second.first <= 2000 ? "within" : "OVER",
                    large->second.second / (1024 * 1024));
    }
}

// ----- blocks and lines: many short blocks, many short lines, code, nesting, emoji -----

QString blockShapeName(int shape)
{
    return testing::blockReplies(16, 1)[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0);
}

struct BlockShapeCost {
    double openMs = 0;
    double paintMs = 0;
    double heldPerByte = 0;
};
std::map<std::pair<int, int>, BlockShapeCost> blockShapeCosts;

// Opens `reply` (made unique by a counter, so no cache answers) in the message view at
// 600 px and paints its first 800 pixels, keeping the least open time and the memory held
// per byte of its text in `best`. Returns the message and the text's size in UTF-8.
std::pair<std::unique_ptr<MarkdownMessage>, qint64> openTimed(const QString& reply, QImage& target,
                                                              BlockShapeCost& best)
{
    static int round = 0;
    const QString text = reply + QStringLiteral("\n\n（%1）").arg(++round);
    const qint64 bytes = text.toUtf8().size();
    const qint64 before = testing::allocatedBytes();
    const double start = testing::threadCpuMs();
    auto message = std::make_unique<MarkdownMessage>(text, false, false, bodyStyle());
    message->resize(600, message->heightForWidth(600));
    benchmark::DoNotOptimize(message->rootNode()->size());
    message->render(&target, QPoint(), QRegion(0, 0, 600, 800), QWidget::DrawChildren);
    best.openMs = std::min(best.openMs, testing::threadCpuMs() - start);
    best.heldPerByte = double(testing::allocatedBytes() - before) / double(bytes);
    return {std::move(message), bytes};
}

// One reply of a block shape at about `kb` KB opened in the message view at 600 px: parse,
// build, layout and the paint of its first 800 pixels (open, the thread's processor time);
// then the paint of an 800-pixel window in its middle (paint); the memory the open message
// holds per byte of its text (UTF-8).
//   shape: index in blockReplies; kb: 64, 256, 1024
void BM_BlockShapeOpen(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = testing::blockReplies(qsizetype(kb) * 1024, 5)[size_t(shape)].text;
    BlockShapeCost best{1e300, 1e300, 0};
    qint64 bytes = 0;
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        auto [message, size] = openTimed(reply, target, best);
        bytes = size;
        const double paintStart = testing::threadCpuMs();
        message->render(&target, QPoint(), QRegion(0, message->height() / 2, 600, 800), QWidget::DrawChildren);
        best.paintMs = std::min(best.paintMs, testing::threadCpuMs() - paintStart);
    }
    blockShapeCosts[{shape, kb}] = best;
    state.SetLabel(blockShapeName(shape).toStdString());
    state.counters["text_kb"] = double(bytes) / 1024;
    state.counters["open_ms"] = best.openMs;
    state.counters["paint800_ms"] = best.paintMs;
    state.counters["held_per_text_byte"] = best.heldPerByte;
}
BENCHMARK(BM_BlockShapeOpen)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {64, 256, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// ----- paragraphs of short lines -----

QString lineShapeName(int shape)
{
    return testing::shortLineReplies(16, 1)[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0);
}

struct LineShapeCost {
    BlockShapeCost cost{1e300, 1e300, 0};
    double wallMs = 1e300;
};
std::map<std::pair<int, int>, LineShapeCost> lineShapeCosts;

// One paragraph of short lines at about `kb` KB opened in the message view at 600 px:
// parse, build, layout and the paint of its first 800 pixels (open: the thread's processor
// time, and wall time), then the paint of an 800-pixel window in its middle; the memory the
// open message holds per byte of its text (UTF-8).
//   shape: index in shortLineReplies; kb: 64, 256, 1024
void BM_LineShapeOpen(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = testing::shortLineReplies(qsizetype(kb) * 1024, 5)[size_t(shape)].text;
    LineShapeCost& best = lineShapeCosts[{shape, kb}];
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        auto [message, size] = openTimed(reply, target, best.cost);
        best.wallMs = std::min(best.wallMs, double(wall.nsecsElapsed()) / 1e6);
        const double paintStart = testing::threadCpuMs();
        message->render(&target, QPoint(), QRegion(0, message->height() / 2, 600, 800), QWidget::DrawChildren);
        best.cost.paintMs = std::min(best.cost.paintMs, testing::threadCpuMs() - paintStart);
    }
    state.SetLabel(lineShapeName(shape).toStdString());
    state.counters["open_ms"] = best.cost.openMs;
    state.counters["open_wall_ms"] = best.wallMs;
    state.counters["paint800_ms"] = best.cost.paintMs;
    state.counters["held_per_text_byte"] = best.cost.heldPerByte;
}
BENCHMARK(BM_LineShapeOpen)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7}, {64, 256, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The short-line table: open time by size, each 4x step (a fault beyond 5x), the 1 MB open
// against 2 s and the memory against 192 B/B.
void printLineShapeSummary()
{
    if (lineShapeCosts.empty())
        return;
    std::printf("paragraphs of short lines, opened at 600 px (ms, thread time; wall in brackets):\n");
    for (int shape = 0; shape < 8; ++shape) {
        if (!lineShapeCosts.count({shape, 64}) || !lineShapeCosts.count({shape, 256}) || !lineShapeCosts.count({shape, 1024}))
            continue;
        const LineShapeCost& small = lineShapeCosts[{shape, 64}];
        const LineShapeCost& mid = lineShapeCosts[{shape, 256}];
        const LineShapeCost& large = lineShapeCosts[{shape, 1024}];
        const double step = std::max(mid.cost.openMs / std::max(small.cost.openMs, 0.001),
                                     large.cost.openMs / std::max(mid.cost.openMs, 0.001));
        const double held = std::max({small.cost.heldPerByte, mid.cost.heldPerByte, large.cost.heldPerByte});
        const double paint = std::max({small.cost.paintMs, mid.cost.paintMs, large.cost.paintMs});
        std::printf("  %-18s 64 KB %7.1f (%7.1f)  256 KB %7.1f (%7.1f)  1 MB %7.1f (%7.1f)  worst 4x step %4.1fx"
                    "  paint <= %5.2f ms  held <= %4.0f B/B: %s\n",
                    qPrintable(lineShapeName(shape)), small.cost.openMs, small.wallMs, mid.cost.openMs, mid.wallMs,
                    large.cost.openMs, large.wallMs, step, paint, held,
                    step <= 5 && large.cost.openMs <= 2000 && held <= 192 ? "met" : "MISSED");
    }
}

std::map<std::pair<int, int>, double> blockStreamP99Ms;

// A block shape streamed through the chat's view: the 64 KB reply from its start, the
// longer ones with all but their last 16 KB shown (that opening and its first ticks
// untimed); each tick 80 more code units, revealed and laid out at 600 px. Per tick p50
// and p99 on the thread's processor time.
//   shape: index in blockReplies; kb: 64, 256, 1024
void BM_StreamBlockShape(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = testing::blockReplies(qsizetype(kb) * 1024, 5)[size_t(shape)].text;
    const qsizetype streamed = kb == 64 ? reply.size() : 16 * 1024;
    std::vector<double> ms;
    for (auto _ : state) {
        DrivenTicks timer;
        StreamingTextReveal reveal(reply.left(reply.size() - streamed), true, [](const QString& visible) -> QWidget* {
            return new MarkdownMessage(visible, false, true, bodyStyle());
        });
        reveal.setUpdater(&MarkdownMessage::updateRevealedView);
        reveal.resize(600, 400);
        benchmark::DoNotOptimize(reveal.heightForWidth(600));
        int untimed = kb == 64 ? 0 : 4;
        for (qsizetype received = reply.size() - streamed; received < reply.size();) {
            received = std::min(reply.size(), received + 80);
            const double start = testing::threadCpuMs();
            reveal.setText(reply.left(received), true);
            timer.fire();
            benchmark::DoNotOptimize(reveal.heightForWidth(600));
            if (untimed > 0)
                --untimed;
            else
                ms.push_back(testing::threadCpuMs() - start);
        }
    }
    blockStreamP99Ms[{shape, kb}] = percentile(ms, 0.99);
    state.SetLabel(blockShapeName(shape).toStdString());
    state.counters["tick_p50_ms"] = percentile(ms, 0.5);
    state.counters["tick_p99_ms"] = blockStreamP99Ms[{shape, kb}];
}
BENCHMARK(BM_StreamBlockShape)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 3, 5}, {64, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ----- growing blocks: every block kind grown by a streaming reply -----

QString growingShapeName(int shape)
{
    return testing::growingBlockReplies(16, 1)[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0);
}

struct GrowingTicks {
    double firstMs = 0; // the first tick after the view was built on the opened text
    double p50 = 0;
    double p99 = 0;
};
std::map<std::pair<int, int>, GrowingTicks> growingTicks;

// Streams reply through the chat's view as a growing reply arrives and records its ticks
// in ticks: the 64 KB reply from its start, the longer ones opened with all but their last
// 16 KB shown. Each tick 80 more code units, taken (compared with the text before),
// revealed and laid out at 600 px. The first tick after the opening (the view built on a
// text still streaming, as a chat page opened mid-reply builds it) is given apart; p50
// and p99 of the others, on the thread's processor time.
void streamGrowingReply(benchmark::State& state, const QString& reply, int kb, GrowingTicks& ticks)
{
    const qsizetype streamed = kb == 64 ? reply.size() : 16 * 1024;
    std::vector<double> ms;
    double first = 0;
    for (auto _ : state) {
        DrivenTicks timer;
        StreamingTextReveal reveal(reply.left(reply.size() - streamed), true, [](const QString& visible) -> QWidget* {
            return new MarkdownMessage(visible, false, true, bodyStyle());
        });
        reveal.setUpdater(&MarkdownMessage::updateRevealedView);
        reveal.resize(600, 400);
        benchmark::DoNotOptimize(reveal.heightForWidth(600));
        bool opening = kb != 64;
        for (qsizetype received = reply.size() - streamed; received < reply.size();) {
            received = std::min(reply.size(), received + 80);
            // The text as it arrives is made before the clock starts: its copy is the
            // test's, not the view's.
            const QString arrived = reply.left(received);
            const double start = testing::threadCpuMs();
            reveal.setText(arrived, true);
            timer.fire();
            benchmark::DoNotOptimize(reveal.heightForWidth(600));
            const double took = testing::threadCpuMs() - start;
            if (opening)
                first = std::max(first, took);
            else
                ms.push_back(took);
            opening = false;
        }
    }
    ticks = {first, percentile(ms, 0.5), percentile(ms, 0.99)};
    state.counters["first_tick_ms"] = ticks.firstMs;
    state.counters["tick_p50_ms"] = ticks.p50;
    state.counters["tick_p99_ms"] = ticks.p99;
}

// A reply that grows one block kind streamed through the chat's view, as BM_StreamBlockShape
// does (see streamGrowingReply).
//   shape: index in growingBlockReplies; kb: 64, 256, 1024
void BM_StreamGrowingBlock(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = testing::growingBlockReplies(qsizetype(kb) * 1024, 5)[size_t(shape)].text;
    streamGrowingReply(state, reply, kb, growingTicks[{shape, kb}]);
    state.SetLabel(growingShapeName(shape).toStdString());
}
BENCHMARK(BM_StreamGrowingBlock)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, {64, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ----- inline markup: one paragraph or quote grown with markers, links, runs, scripts -----

QString inlineShapeName(int shape)
{
    return testing::inlineGrowingReplies(16, 1)[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0);
}

std::map<std::pair<int, int>, GrowingTicks> inlineTicks;

// A reply of one inline-heavy shape streamed as BM_StreamGrowingBlock streams a growing
// block: the 64 KB reply from its start, the longer ones opened with all but their last
// 16 KB shown; the first tick after the opening apart, p50 and p99 of the others.
//   shape: index in inlineGrowingReplies; kb: 64, 256, 1024
void BM_StreamInlineShape(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = testing::inlineGrowingReplies(qsizetype(kb) * 1024, 5)[size_t(shape)].text;
    streamGrowingReply(state, reply, kb, inlineTicks[{shape, kb}]);
    state.SetLabel(inlineShapeName(shape).toStdString());
}
BENCHMARK(BM_StreamInlineShape)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, {64, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void printInlineSummary()
{
    if (inlineTicks.empty())
        return;
    std::printf("inline markup streamed at 600 px, tick p50 / p99 (ms, thread time; target p99 <= 16.7, 1 MB p50"
                " within 4x of 64 KB):\n");
    for (const auto& [key, t] : inlineTicks) {
        const auto small = inlineTicks.find({key.first, 64});
        const double growth = small != inlineTicks.end() ? t.p50 / std::max(small->second.p50, 0.001) : 0;
        std::printf("  %-26s %4d KB: p50 %7.2f  p99 %7.2f  first tick after opening %8.2f  p50/p50(64 KB) %5.1fx: %s\n",
                    qPrintable(inlineShapeName(key.first)), key.second, t.p50, t.p99, t.firstMs, growth,
                    t.p99 <= 16.7 && t.firstMs <= 2000 && growth <= 4 ? "met" : "MISSED");
    }
}

std::map<std::pair<int, int>, BlockShapeCost> growingOpenCosts;

// A growing-block reply opened whole (finished) at 600 px, as BM_BlockShapeOpen opens a
// block shape: open time on the thread's processor time and the memory held per byte.
//   shape: index in growingBlockReplies; kb: 64, 256, 1024
void BM_GrowingBlockOpen(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = testing::growingBlockReplies(qsizetype(kb) * 1024, 5)[size_t(shape)].text;
    BlockShapeCost best{1e300, 0, 0};
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        openTimed(reply, target, best);
    growingOpenCosts[{shape, kb}] = best;
    state.SetLabel(growingShapeName(shape).toStdString());
    state.counters["open_ms"] = best.openMs;
    state.counters["held_per_text_byte"] = best.heldPerByte;
}
BENCHMARK(BM_GrowingBlockOpen)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, {64, 256, 1024}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

void printGrowingSummary()
{
    if (growingTicks.empty() && growingOpenCosts.empty())
        return;
    std::printf("growing blocks streamed at 600 px, tick p50 / p99 (ms, thread time; target p99 <= 16.7):\n");
    for (const auto& [key, t] : growingTicks)
        std::printf("  %-18s %4d KB: p50 %7.2f  p99 %7.2f  first tick after opening %8.2f: %s\n",
                    qPrintable(growingShapeName(key.first)), key.second, t.p50, t.p99, t.firstMs,
                    t.p99 <= 16.7 && t.firstMs <= 2000 ? "met" : "MISSED");
    for (const auto& [key, c] : growingOpenCosts)
        std::printf("  %-18s %4d KB opened: %8.1f ms, held %5.0f B/B (targets 2 s at 1 MB, 192 B/B): %s\n",
                    qPrintable(growingShapeName(key.first)), key.second, c.openMs, c.heldPerByte,
                    c.openMs <= 2000 && c.heldPerByte <= 192 ? "met" : "MISSED");
}

// ----- memory of every reply shape -----

// Every shape of the reply generators, and lines of one Chinese character, at `bytes`.
std::vector<testing::AmplifyingReply> sweptReplies(qsizetype bytes)
{
    std::vector<testing::AmplifyingReply> all;
    for (auto&& replies : {testing::amplifyingReplies(bytes, 5), testing::longLineReplies(bytes, 5),
                           testing::blockReplies(bytes, 5), testing::growingBlockReplies(bytes, 5)})
        all.insert(all.end(), replies.begin(), replies.end());
    QString lines;
    while (lines.size() < bytes)
        lines += QStringLiteral("字\n");
    all.push_back({QStringLiteral("chinese lines (%1 bytes)").arg(bytes), lines});
    return all;
}

std::map<std::pair<int, int>, double> sweptHeldPerByte;

// One reply of every generated shape at about `kb` KB opened once at 600 px (as
// BM_BlockShapeOpen opens it): the memory the open message holds per byte of its text.
//   shape: index in sweptReplies; kb: 64, 256, 1024
void BM_ReplyShapeMemory(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const testing::AmplifyingReply reply = sweptReplies(qsizetype(kb) * 1024)[size_t(shape)];
    BlockShapeCost best{1e300, 0, 0};
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        openTimed(reply.text, target, best);
    sweptHeldPerByte[{shape, kb}] = best.heldPerByte;
    state.SetLabel(reply.shape.section(QStringLiteral(" ("), 0, 0).toStdString());
    state.counters["open_ms"] = best.openMs;
    state.counters["held_per_text_byte"] = best.heldPerByte;
}
BENCHMARK(BM_ReplyShapeMemory)
    ->ArgNames({"shape", "kb"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int shape = 0; shape < int(sweptReplies(16).size()); ++shape)
            for (int kb : {64, 256, 1024})
                b->Args({shape, kb});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void printSweepSummary()
{
    if (sweptHeldPerByte.empty())
        return;
    std::printf("memory held per byte of text, every reply shape opened at 600 px (target <= 192 B/B, linear):\n");
    const auto shapes = sweptReplies(16);
    for (int shape = 0; shape < int(shapes.size()); ++shape) {
        const auto at = [&](int kb) {
            const auto it = sweptHeldPerByte.find({shape, kb});
            return it == sweptHeldPerByte.end() ? -1.0 : it->second;
        };
        const double small = at(64), mid = at(256), large = at(1024);
        if (small < 0 && mid < 0 && large < 0)
            continue;
        const double most = std::max({small, mid, large});
        // More than linear: a megabyte holds clearly more per byte than 64 KB does.
        const bool linear = small <= 0 || large < 0 || large <= 1.25 * small + 8;
        std::printf("  %-40s 64 KB %6.0f  256 KB %6.0f  1 MB %6.0f B/B: %s\n",
                    qPrintable(shapes[size_t(shape)].shape.section(QStringLiteral(" ("), 0, 0)), small, mid, large,
                    most <= 192 && linear ? "met" : (linear ? "OVER" : "GROWS"));
    }
}

void printBlockShapeSummary()
{
    if (blockShapeCosts.empty())
        return;
    std::printf("blocks and lines, opened at 600 px (ms, thread time) and an 800-px paint in the middle:\n");
    for (int shape = 0; shape < int(testing::blockReplies(16, 1).size()); ++shape) {
        if (!blockShapeCosts.count({shape, 64}) || !blockShapeCosts.count({shape, 1024}))
            continue;
        const BlockShapeCost& small = blockShapeCosts[{shape, 64}];
        const BlockShapeCost& mid = blockShapeCosts[{shape, 256}];
        const BlockShapeCost& large = blockShapeCosts[{shape, 1024}];
        const double ratio = large.openMs / std::max(small.openMs, 0.001);
        const double paint = std::max({small.paintMs, mid.paintMs, large.paintMs});
        const double held = std::max({small.heldPerByte, mid.heldPerByte, large.heldPerByte});
        std::printf("  %-22s open 64 KB %8.1f  256 KB %8.1f  1 MB %8.1f  1M/64K %5.1fx  paint <= %6.2f ms  held <= %5.0f"
                    " B/B: %s\n",
                    qPrintable(blockShapeName(shape)), small.openMs, mid.openMs, large.openMs, ratio, paint, held,
                    ratio <= 20 && large.openMs <= 2000 && paint <= 16 && held <= 192 ? "met" : "MISSED");
    }
    for (const auto& [key, p99] : blockStreamP99Ms)
        std::printf("  %-22s streamed at %4d KB: tick p99 %.2f ms\n", qPrintable(blockShapeName(key.first)), key.second,
                    p99);
}

// ----- colour emoji against letters, emoji beside ruby, nesting past the bound -----

QStringList emojiShapeNames()
{
    return {QStringLiteral("x \U0001F469 lines"), QStringLiteral("x \u2764\uFE0F lines"),
            QStringLiteral("caf\u00E9N family lines"), QStringLiteral("emoji-only text")};
}

// A reply of an emoji shape at about `units` code units, and its twin of as many lines
// with a letter (a Han character in emoji-only text, which breaks as emoji do) in place of
// each emoji cluster.
std::pair<QString, QString> emojiShape(int shape, qsizetype units)
{
    QString emoji;
    QString letters;
    for (int i = 0; emoji.size() < units; ++i) {
        switch (shape) {
        case 0:
            emoji += QStringLiteral("x \U0001F469\n");
            letters += QStringLiteral("x a\n");
            break;
        case 1:
            emoji += QStringLiteral("x \u2764\uFE0F\n");
            letters += QStringLiteral("x h\n");
            break;
        case 2:
            emoji += QStringLiteral("caf\u00E9%1 \U0001F469\u200D\U0001F469\u200D\U0001F467\n").arg(i);
            letters += QStringLiteral("caf\u00E9%1 f\n").arg(i);
            break;
        default:
            emoji += i % 2 ? QStringLiteral("\U0001F30A") : QStringLiteral("\U0001F3EE\u2764\uFE0F");
            letters += i % 2 ? QStringLiteral("\u6D77") : QStringLiteral("\u706F\u5FC3");
            break;
        }
    }
    return {emoji, letters};
}

struct EmojiShapeCost {
    double measureMs = 1e300; // MarkdownMessage::measureHeight at 600 px
    double openMs = 1e300;    // built, laid out and its first 800 px painted
    double units = 0;
};
std::map<std::tuple<int, int, bool>, EmojiShapeCost> emojiShapeCosts;

// One reply of an emoji shape (or its twin of letters) at about `kb` KB: measured as a
// list measures a message it has not built, and opened at 600 px (the thread's processor
// time; a text of its own each time, so no shared height answers).
//   shape: index in emojiShapeNames; kb: 64, 256, 1024; letters: 1 for the twin
void BM_EmojiAgainstLetters(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const bool letters = state.range(2) == 1;
    const auto [emoji, twin] = emojiShape(shape, qsizetype(kb) * 1024);
    const QString& reply = letters ? twin : emoji;
    static int round = 0;
    const auto theme = std::make_shared<const AppTheme>(AppTheme::pink());
    EmojiShapeCost best;
    best.units = double(reply.size());
    BlockShapeCost open{1e300, 1e300, 0};
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        const QString text = reply + QStringLiteral("\n\n\uFF08%1\uFF09").arg(++round);
        const double start = testing::threadCpuMs();
        benchmark::DoNotOptimize(MarkdownMessage::measureHeight(text, false, bodyStyle(), *theme, false, 600));
        best.measureMs = std::min(best.measureMs, testing::threadCpuMs() - start);
        openTimed(reply, target, open);
    }
    best.openMs = open.openMs;
    emojiShapeCosts[{shape, kb, letters}] = best;
    state.SetLabel((emojiShapeNames().value(shape) + (letters ? QStringLiteral(" (letters)") : QString())).toStdString());
    state.counters["measure_ms"] = best.measureMs;
    state.counters["open_ms"] = best.openMs;
    state.counters["measure_ns_per_unit"] = best.measureMs * 1e6 / best.units;
}
BENCHMARK(BM_EmojiAgainstLetters)
    ->ArgNames({"shape", "kb", "letters"})
    ->ArgsProduct({{0, 1, 2, 3}, {64, 256, 1024}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The emoji table: measuring per code unit against the twin of letters (target within
// 4x), each 4x step (a fault beyond 5x) and the 1 MB open against 2 s.
void printEmojiSummary()
{
    if (emojiShapeCosts.empty())
        return;
    std::printf("colour emoji against letters, measured at 600 px (ms, thread time; ns per code unit in brackets):\n");
    for (int shape = 0; shape < int(emojiShapeNames().size()); ++shape) {
        double worstRatio = 0;
        double worstStep = 0;
        double previous = 0;
        double openLarge = 0;
        bool all = true;
        for (int kb : {64, 256, 1024}) {
            const auto e = emojiShapeCosts.find({shape, kb, false});
            const auto l = emojiShapeCosts.find({shape, kb, true});
            if (e == emojiShapeCosts.end() || l == emojiShapeCosts.end()) {
                all = false;
                continue;
            }
            const double ratio = e->second.measureMs / std::max(l->second.measureMs, 0.001);
            worstRatio = std::max(worstRatio, ratio);
            if (previous > 0)
                worstStep = std::max(worstStep, e->second.measureMs / previous);
            previous = e->second.measureMs;
            openLarge = e->second.openMs;
            std::printf("  %-22s %4d KB: measure %8.1f (%6.0f) against letters %7.1f (%6.0f) = %5.1fx; open %8.1f"
                        " against %7.1f\n",
                        qPrintable(emojiShapeNames().value(shape)), kb, e->second.measureMs,
                        e->second.measureMs * 1e6 / e->second.units, l->second.measureMs,
                        l->second.measureMs * 1e6 / l->second.units, ratio, e->second.openMs, l->second.openMs);
        }
        if (all)
            std::printf("  %-22s emoji/letters <= %.1fx (target 4x), worst 4x step %.1fx, 1 MB open %.0f ms: %s\n",
                        qPrintable(emojiShapeNames().value(shape)), worstRatio, worstStep, openLarge,
                        worstRatio <= 4 && worstStep <= 5 && openLarge <= 2000 ? "met" : "MISSED");
    }
}

std::map<std::pair<int, int>, BlockShapeCost> rubyCosts;

// Ten emoji (or ten letters) then a ruby annotation, repeated to about `kb` KB, opened at
// 600 px as BM_BlockShapeOpen opens a shape: open time and memory held per byte.
//   letters: 1 for the twin with letters; kb: 64, 256, 1024
void BM_EmojiBesideRuby(benchmark::State& state)
{
    const bool letters = state.range(0) == 1;
    const int kb = int(state.range(1));
    const QString ten = letters ? QStringLiteral("abcdefghij") : QStringLiteral("\U0001F30A").repeated(10);
    QString reply;
    while (reply.size() < qsizetype(kb) * 1024)
        reply += ten + QStringLiteral("<ruby>\u6F22<rt>kan</rt></ruby>");
    BlockShapeCost best{1e300, 0, 0};
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        openTimed(reply, target, best);
    rubyCosts[{int(letters), kb}] = best;
    state.SetLabel(letters ? "letters beside ruby" : "emoji beside ruby");
    state.counters["open_ms"] = best.openMs;
    state.counters["held_per_text_byte"] = best.heldPerByte;
}
BENCHMARK(BM_EmojiBesideRuby)
    ->ArgNames({"letters", "kb"})
    ->ArgsProduct({{0, 1}, {64, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ----- opens of long replies: emoji lines, numbered options, emoji only, quotes, lists -----

QStringList openShapeNames()
{
    return {QStringLiteral("caf\u00E9N family lines"), QStringLiteral("N. a option lines"),
            QStringLiteral("emoji-only text"), QStringLiteral("emphasis quote"),
            QStringLiteral("nested html lists")};
}

// A reply of an open shape at about `units` code units.
QString openShape(int shape, qsizetype units)
{
    switch (shape) {
    case 0:
        return emojiShape(2, units).first;
    case 1: {
        QString text;
        for (int i = 1; text.size() < units; ++i)
            text += QStringLiteral("%1. a\n").arg(i);
        return text;
    }
    case 2:
        return emojiShape(3, units).first;
    case 3:
        for (const testing::AmplifyingReply& r : testing::inlineGrowingReplies(units, 5))
            if (r.shape.startsWith(QStringLiteral("emphasis quote (")))
                return r.text;
        return {};
    default:
        for (const testing::AmplifyingReply& r : testing::amplifyingReplies(units, 5))
            if (r.shape.startsWith(QStringLiteral("nested html lists and quotes (")))
                return r.text;
        return {};
    }
}

std::map<std::pair<int, int>, BlockShapeCost> openShapeCosts;

// One reply of an open shape at about `kb` KB opened at 600 px as BM_BlockShapeOpen opens a
// block shape (parse, build, layout and the first 800 px painted; the thread's processor
// time), and the memory it holds per byte.
//   shape: index in openShapeNames; kb: 64, 256, 1024
void BM_OpenShape(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QString reply = openShape(shape, qsizetype(kb) * 1024);
    BlockShapeCost best{1e300, 0, 0};
    QImage target(600, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        openTimed(reply, target, best);
    openShapeCosts[{shape, kb}] = best;
    state.SetLabel(openShapeNames().value(shape).toStdString());
    state.counters["open_ms"] = best.openMs;
    state.counters["held_per_text_byte"] = best.heldPerByte;
}
BENCHMARK(BM_OpenShape)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {64, 256, 1024}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

void printOpenSummary()
{
    if (openShapeCosts.empty())
        return;
    std::printf("long replies opened at 600 px (ms, thread time; target 1 MB within 2 s, 4x the text at most 5x the time):\n");
    for (int shape = 0; shape < int(openShapeNames().size()); ++shape) {
        const auto at = [&](int kb) {
            const auto it = openShapeCosts.find({shape, kb});
            return it == openShapeCosts.end() ? -1.0 : it->second.openMs;
        };
        const double small = at(64), mid = at(256), large = at(1024);
        if (small < 0 || large < 0)
            continue;
        const double step = std::max(mid / std::max(small, 0.001), large / std::max(mid, 0.001));
        std::printf("  %-22s 64 KB %8.1f  256 KB %8.1f  1 MB %8.1f  worst 4x step %4.1fx: %s\n",
                    qPrintable(openShapeNames().value(shape)), small, mid, large, step,
                    large <= 2000 && step <= 5 ? "met" : "MISSED");
    }
}

void printRubySummary()
{
    for (int letters : {0, 1}) {
        if (!rubyCosts.count({letters, 64}) || !rubyCosts.count({letters, 256}) || !rubyCosts.count({letters, 1024}))
            continue;
        const BlockShapeCost& small = rubyCosts[{letters, 64}];
        const BlockShapeCost& mid = rubyCosts[{letters, 256}];
        const BlockShapeCost& large = rubyCosts[{letters, 1024}];
        const double step = std::max(mid.openMs / std::max(small.openMs, 0.001), large.openMs / std::max(mid.openMs, 0.001));
        const double held = std::max({small.heldPerByte, mid.heldPerByte, large.heldPerByte});
        std::printf("%-20s open 64 KB %7.1f  256 KB %7.1f  1 MB %7.1f  worst 4x step %4.1fx  held <= %4.0f B/B: %s\n",
                    letters ? "letters beside ruby" : "emoji beside ruby", small.openMs, mid.openMs, large.openMs, step,
                    held, step <= 5 && large.openMs <= 2000 && held <= 192 ? "met" : "MISSED");
    }
}

QStringList deepShapeNames()
{
    return {QStringLiteral("deep HTML quotes"), QStringLiteral("deep HTML lists")};
}

std::map<std::pair<int, int>, GrowingTicks> deepTicks;

// HTML nested deeper with every piece, far past the parse's nesting bound (quotes, each
// holding a paragraph, or list items each opening a list), streamed as BM_StreamGrowingBlock
// streams a growing block.
//   shape: index in deepShapeNames; kb: 64, 256, 1024
void BM_StreamPastNestingBound(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QStringList words{QStringLiteral("\u96FE\u6E2F"), QStringLiteral("lantern"), QStringLiteral("\u6F6E\u6C50"),
                            QStringLiteral("tide")};
    QString reply;
    for (int i = 0; reply.size() < qsizetype(kb) * 1024; ++i)
        reply += shape == 0 ? QStringLiteral("<blockquote><p>%1 %2</p>").arg(words[i % 4], words[(i + 1) % 4])
                            : QStringLiteral("<ul><li>%1 %2").arg(words[i % 4], words[(i + 1) % 4]);
    streamGrowingReply(state, reply, kb, deepTicks[{shape, kb}]);
    state.SetLabel(deepShapeNames().value(shape).toStdString());
}
BENCHMARK(BM_StreamPastNestingBound)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1}, {64, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Prints each row's tick p50 / p99 against the frame and its p50 against the row of a 4x
// shorter text, under a title.
void printGrowthSummary(const char* title, const std::map<std::pair<int, int>, GrowingTicks>& ticks,
                        const QStringList& names, int nameWidth)
{
    if (ticks.empty())
        return;
    std::printf("%s, tick p50 / p99 (ms, thread time; target p99 <= 16.7, p50 at most 2x for 4x the text):\n", title);
    for (const auto& [key, t] : ticks) {
        const auto smaller = ticks.find({key.first, key.second / 4});
        const double growth = smaller != ticks.end() ? t.p50 / std::max(smaller->second.p50, 0.001) : 0;
        std::printf("  %-*s %4d KB: p50 %7.2f  p99 %7.2f  first tick after opening %8.2f  p50 against 4x shorter"
                    " %4.1fx: %s\n",
                    nameWidth, qPrintable(names.value(key.first)), key.second, t.p50, t.p99, t.firstMs, growth,
                    t.p99 <= 16.7 && t.firstMs <= 2000 && growth <= 2 ? "met" : "MISSED");
    }
}

void printDeepSummary()
{
    printGrowthSummary("HTML nested past the nesting bound streamed at 600 px", deepTicks, deepShapeNames(), 18);
}

// ----- one paragraph of many HTML blocks -----

QStringList htmlBlockShapeNames()
{
    return {QStringLiteral("HTML tables"), QStringLiteral("font runs"), QStringLiteral("tables with empty rows")};
}

std::map<std::pair<int, int>, GrowingTicks> htmlBlockTicks;

// One line of HTML blocks that never ends its paragraph (small tables, <font> runs, tables
// with an empty row each), streamed as BM_StreamGrowingBlock streams a growing block.
//   shape: index in htmlBlockShapeNames; kb: 64, 256, 1024
void BM_StreamHtmlBlocks(benchmark::State& state)
{
    const int shape = int(state.range(0));
    const int kb = int(state.range(1));
    const QStringList words{QStringLiteral("\u96FE\u6E2F"), QStringLiteral("lantern"), QStringLiteral("\u6F6E\u6C50"),
                            QStringLiteral("tide")};
    QString reply;
    for (int i = 0; reply.size() < qsizetype(kb) * 1024; ++i) {
        const QString& a = words[i % 4];
        const QString& b = words[(i + 1) % 4];
        reply += shape == 0 ? QStringLiteral("<table><tr><td>%1</td><td>%2</td></tr></table>").arg(a, b)
            : shape == 1    ? QStringLiteral("<font color=\"#06c\">%1 %2</font>").arg(a, b)
                            : QStringLiteral("<table><tr><td>%1</td></tr><tr></tr></table>").arg(a);
    }
    streamGrowingReply(state, reply, kb, htmlBlockTicks[{shape, kb}]);
    state.SetLabel(htmlBlockShapeNames().value(shape).toStdString());
}
BENCHMARK(BM_StreamHtmlBlocks)
    ->ArgNames({"shape", "kb"})
    ->ArgsProduct({{0, 1, 2}, {64, 256, 1024}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void printHtmlBlocksSummary()
{
    printGrowthSummary("one paragraph of HTML blocks streamed at 600 px", htmlBlockTicks, htmlBlockShapeNames(), 22);
}

} // namespace

int main(int argc, char** argv)
{
    const QByteArray platform = bench::askPlatform("offscreen");
    QApplication app(argc, argv);
    bench::requirePlatform(platform);
    AppTheme::setApplicationTheme(AppTheme::pink());
    // Pictures the benchmarks ask for are cached in a folder of their own.
    QTemporaryDir pictureCache;
    ImageLoader pictures(pictureCache.path());
    ImageLoader::setShared(&pictures);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (replyTenths.first > 0) {
        std::printf("streaming a %.0f KB reply through the view, mean tick (arrival + reveal + blocks + layout) in us:"
                    "  first tenth %.1f   last tenth %.1f   last/first %.2f\n",
                    replyTenths.kb, replyTenths.first, replyTenths.last, replyTenths.last / replyTenths.first);
        const double firstTick = replyTenths.first - replyTenths.arrivalFirst;
        const double lastTick = replyTenths.last - replyTenths.arrivalLast;
        std::printf("  of which the new text taken (one comparison): first tenth %.1f   last tenth %.1f\n"
                    "  and the reveal tick (blocks + layout):         first tenth %.1f   last tenth %.1f   last/first"
                    " %.2f\n",
                    replyTenths.arrivalFirst, replyTenths.arrivalLast, firstTick, lastTick, lastTick / firstTick);
    }
    printLongLineSummary();
    if (streamingTableTickUs > 0 && streamingProseTickUs > 0) {
        const double ratio = streamingTableTickUs / streamingProseTickUs;
        std::printf("streamed table tick vs prose of the same length: %.0f us / %.0f us = %.2fx (target <= 3x): %s\n",
                    streamingTableTickUs, streamingProseTickUs, ratio, ratio <= 3 ? "met" : "MISSED");
    }
    printDenseSummary();
    printBlockShapeSummary();
    printLineShapeSummary();
    printPaintShapeSummary();
    printGrowingSummary();
    printSweepSummary();
    printInlineSummary();
    printEmojiSummary();
    printRubySummary();
    printOpenSummary();
    printDeepSummary();
    printHtmlBlocksSummary();
    return 0;
}
