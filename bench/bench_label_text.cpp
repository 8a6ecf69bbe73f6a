// Plain item text drawn through the application's style, as a word-wrapped label draws
// it: Chinese text of 64 KB, 256 KB and 1 MB (UTF-8), without emoji (the toolkit's own
// path) and with a ⚠️ or ☀️ (a character and the emoji presentation selector, drawn in
// colour) every 40 characters. Each row is one draw into a 600×800 picture, on the
// thread's processor time; the program prints how the time grows with four times the
// text. A second table does the same for text drawn through a document (a label the
// user can select): the colour formats given to the document and its layout at 600 px.

#include "bench_platform.h"
#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"
#include "theme/focus_ring_style.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QAbstractTextDocumentLayout>
#include <QStyle>
#include <QTextDocument>

#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

using namespace korvel;

namespace {

std::map<std::pair<int, bool>, double> drawMs;
std::map<std::pair<int, bool>, double> documentMs;

// Milliseconds the calling thread has spent on the processor.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

QString textOf(int kb, bool emoji)
{
    static const QString words = QStringLiteral("雾港的灯塔在潮汐里亮起，旅人沿着石阶慢慢走向海边。");
    QString text;
    // About three UTF-8 bytes per character.
    const qsizetype characters = qsizetype(kb) * 1024 / 3;
    while (text.size() < characters) {
        text += words.left(38);
        text += emoji ? (text.size() % 80 < 40 ? QStringLiteral("\u26A0\uFE0F") : QStringLiteral("\u2600\uFE0F"))
                      : QStringLiteral("。 ");
    }
    return text;
}

//   kb: 64, 256, 1024; emoji: 0 or 1
void BM_DrawItemText(benchmark::State& state)
{
    const int kb = int(state.range(0));
    const bool emoji = state.range(1) != 0;
    const QString text = textOf(kb, emoji);
    QImage image(600, 800, QImage::Format_ARGB32_Premultiplied);
    QFont font = AppTheme::pink().textTheme.bodyMedium.font();
    double total = 0;
    for (auto _ : state) {
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(font);
        const double start = threadCpuMs();
        QApplication::style()->drawItemText(&painter, image.rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                            QApplication::palette(), true, text, QPalette::WindowText);
        total += threadCpuMs() - start;
    }
    drawMs[{kb, emoji}] = total / double(state.iterations());
    state.counters["draw_ms"] = drawMs[{kb, emoji}];
}
BENCHMARK(BM_DrawItemText)
    ->ArgNames({"kb", "emoji"})
    ->ArgsProduct({{64, 256, 1024}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

//   kb: 64, 256, 1024; emoji: 0 or 1
void BM_DocumentFormats(benchmark::State& state)
{
    const int kb = int(state.range(0));
    const bool emoji = state.range(1) != 0;
    const QString text = textOf(kb, emoji);
    double total = 0;
    for (auto _ : state) {
        QTextDocument document;
        document.setDefaultFont(AppTheme::pink().textTheme.bodyMedium.font());
        document.setPlainText(text);
        document.setTextWidth(600);
        const double start = threadCpuMs();
        applyColourEmojiFormats(&document);
        benchmark::DoNotOptimize(document.documentLayout()->documentSize());
        total += threadCpuMs() - start;
    }
    documentMs[{kb, emoji}] = total / double(state.iterations());
    state.counters["formats_and_layout_ms"] = documentMs[{kb, emoji}];
}
BENCHMARK(BM_DocumentFormats)
    ->ArgNames({"kb", "emoji"})
    ->ArgsProduct({{64, 256, 1024}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const QByteArray platform = bench::askPlatform("offscreen");
    QApplication app(argc, argv);
    bench::requirePlatform(platform);
    FocusRingStyle::install();
    AppTheme::setApplicationTheme(AppTheme::pink());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const bool emoji : {false, true}) {
        const double at256 = drawMs[{256, emoji}];
        const double at1024 = drawMs[{1024, emoji}];
        if (at256 > 0)
            std::printf("%s: 64 KB %.2f ms, 256 KB %.2f ms, 1 MB %.2f ms; 1 MB / 256 KB = %.2f\n",
                        emoji ? "with emoji" : "plain     ", drawMs[{64, emoji}], at256, at1024, at1024 / at256);
    }
    for (const bool emoji : {false, true}) {
        const double at256 = documentMs[{256, emoji}];
        const double at1024 = documentMs[{1024, emoji}];
        if (at256 > 0)
            std::printf("document, %s: 64 KB %.2f ms, 256 KB %.2f ms, 1 MB %.2f ms; 1 MB / 256 KB = %.2f\n",
                        emoji ? "with emoji" : "plain     ", documentMs[{64, emoji}], at256, at1024, at1024 / at256);
    }
}
