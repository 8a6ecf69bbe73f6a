// The message views: build + layout of one message, heightForWidth of many messages that
// are never shown, and a streaming reply revealed tick by tick among static messages.
//
//   QT_QPA_PLATFORM=offscreen bench_message_views

#include "percentile.h"
#include "support/message_corpus.h"

#include "markdown/streaming_text_reveal.h"
#include "message_views/markdown_message.h"
#include "theme/app_theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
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

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::setApplicationTheme(AppTheme::pink());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
