// Message parser benchmarks: full-parse throughput against md4c on the same bytes, the cost
// of one streaming tick of a 20 KB reply, and scaling on realistic and hostile input.

#include "markdown/markdown_block_cache.h"
#include "markdown/streaming_text_reveal.h"
#include "markdown/roleplay_corpus.h"

#include <benchmark/benchmark.h>
#include <md4c.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace korvel;

namespace {

// At least 1 MB (UTF-8) of replies, each a message of its own, varied so that no two are
// the same text.
struct Corpus {
    QStringList texts;
    std::vector<QByteArray> utf8;
    qint64 bytes = 0;
};

const Corpus& corpus()
{
    static const Corpus c = [] {
        Corpus out;
        const QStringList replies = testing::roleplayReplies();
        for (int i = 0; out.bytes < (1 << 20); ++i) {
            const QString text = replies.at(i % replies.size())
                + QStringLiteral("\n\n第%1轮。她看着你，*沉默*了片刻。").arg(i);
            out.texts << text;
            out.utf8.push_back(text.toUtf8());
            out.bytes += out.utf8.back().size();
        }
        return out;
    }();
    return c;
}

double oursBytesPerSecond = 0;
double md4cBytesPerSecond = 0;

void BM_FullParse(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const QString& text : c.texts)
            benchmark::DoNotOptimize(MarkdownBlockCache::parseBlocks(text));
    }
    state.SetBytesProcessed(state.iterations() * c.bytes);
}

int noBlock(MD_BLOCKTYPE, void*, void*) { return 0; }
int noSpan(MD_SPANTYPE, void*, void*) { return 0; }
int noText(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; }

void BM_Md4cParse(benchmark::State& state)
{
    const Corpus& c = corpus();
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_DIALECT_GITHUB;
    parser.enter_block = noBlock;
    parser.leave_block = noBlock;
    parser.enter_span = noSpan;
    parser.leave_span = noSpan;
    parser.text = noText;
    for (auto _ : state) {
        for (const QByteArray& text : c.utf8)
            benchmark::DoNotOptimize(md_parse(text.constData(), MD_SIZE(text.size()), &parser, nullptr));
    }
    state.SetBytesProcessed(state.iterations() * c.bytes);
}

// A 20 KB reply published every 80 ms: each tick hands the grown text to the streaming
// parse and cuts the visible prefix. Reports the median and worst cost of one tick.
void BM_StreamingTick(benchmark::State& state)
{
    const QStringList replies = testing::roleplayReplies();
    QString reply;
    for (int i = 0; reply.toUtf8().size() < 20 * 1024; ++i)
        reply += replies.at(i % replies.size()) + QStringLiteral("\n\n");
    const int ticks = 250; // 20 s of streaming
    std::vector<double> costs;
    for (auto _ : state) {
        MarkdownBlockCache cache;
        for (int t = 1; t <= ticks; ++t) {
            const QString prefix = reply.left(reply.size() * t / ticks);
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(cache.cachedBlocks(prefix, true));
            benchmark::DoNotOptimize(StreamingTextRevealState::safeVisibleLength(prefix, prefix.size()));
            costs.push_back(std::chrono::duration<double, std::micro>(
                                std::chrono::steady_clock::now() - start).count());
        }
    }
    std::sort(costs.begin(), costs.end());
    state.counters["tick_median_us"] = costs[costs.size() / 2];
    state.counters["tick_worst_us"] = costs.back();
    state.counters["reply_utf8_bytes"] = double(reply.toUtf8().size());
}

QString scaled(int kind, qsizetype n)
{
    switch (kind) {
    case 0: { // realistic replies, concatenated into one long text
        QString text;
        const QStringList replies = testing::roleplayReplies();
        for (int i = 0; text.size() < n; ++i)
            text += replies.at(i % replies.size()) + QStringLiteral("\n\n");
        return text.left(n);
    }
    case 1: return QString(n, u'<');
    case 2: return QString(n, u'*');
    case 3: return QStringLiteral("<details>\n").repeated(n / 10);
    case 4: return QStringLiteral("a|b\n").repeated(n / 4);
    default: return QStringLiteral("<b>").repeated(n / 3);
    }
}

void BM_Scaling(benchmark::State& state)
{
    const QString text = scaled(int(state.range(0)), state.range(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(MarkdownBlockCache::parseBlocks(text));
    state.SetComplexityN(state.range(1));
    static const char* const names[] = {"realistic", "lt", "star", "details", "bars", "tags"};
    state.SetLabel(names[state.range(0)]);
}

void scalingArgs(benchmark::internal::Benchmark* b)
{
    for (int kind = 0; kind < 6; ++kind) {
        for (qsizetype n : {10000, 100000})
            b->Args({kind, n});
    }
}

} // namespace

BENCHMARK(BM_FullParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md4cParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingTick)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Scaling)->Apply(scalingArgs)->Unit(benchmark::kMicrosecond);

namespace {

// Collects the throughput of the two full-parse runs and the scaling pairs to print the
// ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) {
                if (name.rfind("BM_FullParse", 0) == 0)
                    oursBytesPerSecond = rate->second;
                else if (name.rfind("BM_Md4cParse", 0) == 0)
                    md4cBytesPerSecond = rate->second;
            }
            if (name.rfind("BM_Scaling", 0) == 0)
                scaling_.push_back({run.report_label, run.GetAdjustedRealTime()});
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const
    {
        if (oursBytesPerSecond > 0 && md4cBytesPerSecond > 0) {
            std::printf("\nfull parse: ours %.1f MB/s, md4c %.1f MB/s, ratio ours/md4c %.3f\n",
                        oursBytesPerSecond / 1e6, md4cBytesPerSecond / 1e6,
                        oursBytesPerSecond / md4cBytesPerSecond);
        }
        for (size_t i = 0; i + 1 < scaling_.size(); i += 2) {
            std::printf("scaling %-9s 10x input costs %.1fx the time\n",
                        scaling_[i].first.c_str(), scaling_[i + 1].second / scaling_[i].second);
        }
    }

private:
    std::vector<std::pair<std::string, double>> scaling_;
};

} // namespace

int main(int argc, char** argv)
{
#ifdef __GLIBC__
    // Keep freed memory in the process: otherwise every large block list is handed back to
    // the kernel and faulted in again, and on virtual machines with costly page faults the
    // figures measure the kernel rather than the parser.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
#endif
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
