// Message parser benchmarks, on role-play replies of 1 to 20 KB generated from a seed:
// full-parse throughput against md4c-html (parse and render to a string, the like-for-like
// reference) and md4c parse-only; the cost of one streaming tick against the reply's
// length; and scaling on hostile input.

#include "markdown/inline_markdown.h"
#include "markdown/markdown_block_cache.h"
#include "markdown/streaming_text_reveal.h"
#include "markdown/generated_texts.h"
#include "thread_cpu_clock.h"

#include <benchmark/benchmark.h>
#include <md4c-html.h>
#include <md4c.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace korvel;

namespace {

constexpr std::uint64_t corpusSeed = 20261214;

// A reply of at least the given UTF-8 size, cut at a line end when one is near.
QString replyOfBytes(testing::SeededRandom& random, qsizetype bytes)
{
    QString reply;
    // Chinese text is about three bytes per code unit; grow until the size is reached.
    while (reply.toUtf8().size() < bytes) {
        if (!reply.isEmpty())
            reply += QStringLiteral("\n\n");
        reply += testing::generateReply(random, std::max<qsizetype>(64, (bytes - reply.toUtf8().size()) / 3));
    }
    return reply;
}

// About 2 MB (UTF-8) of replies, each a message of its own of 1 to 20 KB.
struct Corpus {
    QStringList texts;
    std::vector<QByteArray> utf8;
    qint64 bytes = 0;
    qint64 smallest = 0;
    qint64 largest = 0;
};

const Corpus& corpus()
{
    static const Corpus c = [] {
        Corpus out;
        testing::SeededRandom random(corpusSeed);
        while (out.bytes < (2 << 20)) {
            const QString text = replyOfBytes(random, 1024 + random.below(19 * 1024));
            out.texts << text;
            out.utf8.push_back(text.toUtf8());
            const qint64 size = out.utf8.back().size();
            out.bytes += size;
            out.smallest = out.smallest == 0 ? size : std::min(out.smallest, size);
            out.largest = std::max(out.largest, size);
        }
        return out;
    }();
    return c;
}

void setCorpusCounters(benchmark::State& state, const Corpus& c)
{
    state.SetBytesProcessed(state.iterations() * c.bytes);
    state.counters["replies"] = double(c.texts.size());
    state.counters["smallest_kb"] = double(c.smallest) / 1024;
    state.counters["largest_kb"] = double(c.largest) / 1024;
}

void BM_FullParse(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const QString& text : c.texts)
            benchmark::DoNotOptimize(MarkdownBlockCache::parseBlocks(text));
    }
    setCorpusCounters(state, c);
}

// The blocks and, as the views would, the inline Markdown runs of every Markdown text in
// them: what md4c-html does besides writing HTML.
void scanInline(const MarkdownBlocks& blocks)
{
    for (const MarkdownBlock& block : blocks) {
        if (block.inlineNodes.isEmpty() && !block.text.isEmpty()
            && block.type != MarkdownBlockType::code)
            benchmark::DoNotOptimize(scanInlineMarkdown(block.text));
        for (const QString& item : block.items)
            benchmark::DoNotOptimize(scanInlineMarkdown(item));
        for (const QString& cell : block.headers)
            benchmark::DoNotOptimize(scanInlineMarkdown(cell));
        for (const QStringList& row : block.rows) {
            for (const QString& cell : row)
                benchmark::DoNotOptimize(scanInlineMarkdown(cell));
        }
        for (const ActionOption& option : block.options)
            benchmark::DoNotOptimize(scanInlineMarkdown(option.label));
        scanInline(block.children);
    }
}

void BM_FullParseWithInline(benchmark::State& state)
{
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const QString& text : c.texts) {
            const MarkdownBlocks blocks = MarkdownBlockCache::parseBlocks(text);
            scanInline(blocks);
            benchmark::DoNotOptimize(blocks);
        }
    }
    setCorpusCounters(state, c);
}

void appendHtml(const MD_CHAR* text, MD_SIZE size, void* out)
{
    static_cast<std::string*>(out)->append(text, size);
}

void BM_Md4cHtml(benchmark::State& state)
{
    const Corpus& c = corpus();
    std::string html;
    for (auto _ : state) {
        for (const QByteArray& text : c.utf8) {
            html.clear();
            md_html(text.constData(), MD_SIZE(text.size()), appendHtml, &html,
                    MD_DIALECT_GITHUB, 0);
            benchmark::DoNotOptimize(html.data());
        }
    }
    setCorpusCounters(state, c);
}

int noBlock(MD_BLOCKTYPE, void*, void*) { return 0; }
int noSpan(MD_SPANTYPE, void*, void*) { return 0; }
int noText(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; }

void BM_Md4cParseOnly(benchmark::State& state)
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
    setCorpusCounters(state, c);
}

// One streaming tick when the reply has reached the given size (KB of UTF-8): the reply
// grows by 40 code units per tick (a reveal step), and each tick hands the grown text to
// the streaming parse. The reported time is the mean of up to 64 ticks ending at that size;
// counters give the full parse of the same text, the lines a tick walked, the reveal cut
// of the text, and the whole reply streamed from nothing up to that size.
void BM_StreamingTick(benchmark::State& state)
{
    const qsizetype kb = state.range(0);
    static const QString reply = [] {
        testing::SeededRandom random(corpusSeed + 1);
        return replyOfBytes(random, 21 * 1024);
    }();
    qsizetype end = 0; // code units of the reply that make kb KB of UTF-8
    while (end < reply.size() && QStringView(reply).first(end).toUtf8().size() < kb * 1024)
        end = std::min(reply.size(), end + 16);
    constexpr qsizetype step = 40;
    const int ticks = int(std::min<qsizetype>(64, end / step - 1));
    using Clock = ThreadCpuClock;
    const auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };

    std::vector<QString> prefixes;
    for (int t = ticks; t >= 0; --t)
        prefixes.push_back(reply.left(end - t * step));

    double walked = 0;
    double walks = 0;
    for (auto _ : state) {
        MarkdownBlockCache cache;
        cache.cachedBlocks(prefixes.front(), true);
        Clock::duration spent{};
        for (size_t i = 1; i < prefixes.size(); ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(cache.cachedBlocks(prefixes[i], true));
            spent += Clock::now() - start;
            walked += double(cache.lastWalkedLines());
            walks += 1;
        }
        state.SetIterationTime(std::chrono::duration<double>(spent).count() / ticks);
    }

    // Untimed by the framework: the full parse and the reveal cut of the same text.
    const QString& text = prefixes.back();
    const int repeats = 20;
    auto start = Clock::now();
    for (int i = 0; i < repeats; ++i)
        benchmark::DoNotOptimize(MarkdownBlockCache::parseBlocks(text));
    const double fullParse = micros(Clock::now() - start) / repeats;
    start = Clock::now();
    for (int i = 0; i < repeats; ++i)
        benchmark::DoNotOptimize(StreamingTextRevealState::safeVisibleLength(text, text.size()));
    const double cut = micros(Clock::now() - start) / repeats;
    // The whole reply up to this size, streamed tick by tick from the start.
    std::vector<QString> all;
    for (qsizetype k = step; k < end + step; k += step)
        all.push_back(reply.left(std::min(k, end)));
    MarkdownBlockCache cache;
    start = Clock::now();
    for (const QString& prefix : all)
        benchmark::DoNotOptimize(cache.cachedBlocks(prefix, true));
    const double whole = micros(Clock::now() - start);

    state.counters["full_parse_us"] = fullParse;
    state.counters["walked_lines"] = walked / std::max(1.0, walks);
    state.counters["reveal_cut_us"] = cut;
    state.counters["reply_streamed_ms"] = whole / 1000;
    state.counters["reply_kb"] = double(text.toUtf8().size()) / 1024;
}

QString scaled(int kind, qsizetype n)
{
    switch (kind) {
    case 0: { // generated replies, one after another in one long text
        testing::SeededRandom random(corpusSeed + 2);
        QString text;
        while (text.size() < n)
            text += testing::generateReply(random, 2000) + QStringLiteral("\n\n");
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

// Nested details elements, each holding the next: k opening lines, then k closing lines
// (about 42 bytes a level). md4c parses the same text (as HTML blocks) for reference.
QByteArray nestedDetailsUtf8(qsizetype levels)
{
    return QByteArray("<details><summary>s</summary>\n").repeated(levels)
        + QByteArray("</details>\n").repeated(levels);
}

void BM_NestedDetails(benchmark::State& state)
{
    const QByteArray utf8 = nestedDetailsUtf8(state.range(0));
    const QString text = QString::fromUtf8(utf8);
    // One untimed parse first: the large text takes one iteration only, and its first
    // touch of fresh memory would otherwise count against it alone.
    benchmark::DoNotOptimize(MarkdownBlockCache::parseBlocks(text));
    for (auto _ : state)
        benchmark::DoNotOptimize(MarkdownBlockCache::parseBlocks(text));
    state.SetBytesProcessed(state.iterations() * utf8.size());
    state.counters["kb"] = double(utf8.size()) / 1024;
}

void BM_NestedDetailsMd4cHtml(benchmark::State& state)
{
    const QByteArray utf8 = nestedDetailsUtf8(state.range(0));
    std::string html;
    for (auto _ : state) {
        html.clear();
        md_html(utf8.constData(), MD_SIZE(utf8.size()), appendHtml, &html, MD_DIALECT_GITHUB, 0);
        benchmark::DoNotOptimize(html.data());
    }
    state.SetBytesProcessed(state.iterations() * utf8.size());
    state.counters["kb"] = double(utf8.size()) / 1024;
}

// A reply of about 100 KB streamed as the chat shows it: each tick the received text grows
// by 40 code units, the reveal takes it (comparing it once with the previous one) and moves
// its cut, and the visible text goes to the block cache as the received text and the cut,
// told whether it extends the previous one, as the reveal widget tells its view. Ticks are
// timed one by one; the counters give the mean tick of the first and the last tenth of the
// reply, with the cache told the change since the previous tick (the caller keeps its own
// list) and, apart, with the whole list handed back each tick.
struct TickTenths {
    double first = 0;
    double last = 0;
    // Of which the reveal taking the new received text (its one comparison with the
    // previous text).
    double arrivalFirst = 0;
    double arrivalLast = 0;
};

template <typename Step>
TickTenths streamReply(const QString& reply, Step step)
{
    constexpr qsizetype chunk = 40;
    std::vector<double> times;
    std::vector<double> arrivals;
    StreamingTextRevealState reveal(QString(), true);
    StreamedText previous;
    quint64 serial = reveal.textSerial();
    for (qsizetype received = chunk;; received = std::min(reply.size(), received + chunk)) {
        const QString text = reply.left(received);
        const auto start = ThreadCpuClock::now();
        reveal.update(text, true);
        const auto arrived = ThreadCpuClock::now();
        reveal.onTick();
        const StreamedText visible = reveal.visible();
        const TextChange change = reveal.textSerial() == serial && visible.length >= previous.length
            ? TextChange::Extends
            : TextChange::Replaces;
        serial = reveal.textSerial();
        step(previous, visible, change);
        times.push_back(std::chrono::duration<double, std::micro>(ThreadCpuClock::now() - start).count());
        arrivals.push_back(std::chrono::duration<double, std::micro>(arrived - start).count());
        previous = visible;
        if (received == reply.size())
            break;
    }
    const size_t tenth = std::max<size_t>(1, times.size() / 10);
    TickTenths out;
    for (size_t i = 0; i < tenth; ++i) {
        out.first += times[i] / double(tenth);
        out.last += times[times.size() - tenth + i] / double(tenth);
        out.arrivalFirst += arrivals[i] / double(tenth);
        out.arrivalLast += arrivals[times.size() - tenth + i] / double(tenth);
    }
    return out;
}

void BM_StreamingReply(benchmark::State& state)
{
    static const QString reply = [] {
        testing::SeededRandom random(corpusSeed + 3);
        return replyOfBytes(random, 100 * 1024);
    }();
    TickTenths changes;
    TickTenths lists;
    double runs = 0;
    for (auto _ : state) {
        MarkdownBlockCache cache;
        MarkdownBlocks own;
        const TickTenths c = streamReply(reply, [&](const StreamedText& previous, const StreamedText& visible,
                                                    TextChange textChange) {
            MarkdownBlockCache::BlocksChange change = cache.streamingBlocksChange(previous, visible, textChange);
            own.resize(std::min(change.kept, own.size()));
            own.append(std::move(change.added));
            benchmark::DoNotOptimize(own.size());
        });
        MarkdownBlockCache listCache;
        MarkdownBlocks held;
        const TickTenths l = streamReply(reply, [&](const StreamedText&, const StreamedText& visible, TextChange) {
            held = listCache.cachedBlocks(visible, true);
            benchmark::DoNotOptimize(held.size());
        });
        changes.first += c.first;
        changes.last += c.last;
        changes.arrivalFirst += c.arrivalFirst;
        changes.arrivalLast += c.arrivalLast;
        lists.first += l.first;
        lists.last += l.last;
        runs += 1;
    }
    state.counters["reply_kb"] = double(reply.toUtf8().size()) / 1024;
    state.counters["first_tenth_us"] = changes.first / runs;
    state.counters["last_tenth_us"] = changes.last / runs;
    state.counters["arrival_first_tenth_us"] = changes.arrivalFirst / runs;
    state.counters["arrival_last_tenth_us"] = changes.arrivalLast / runs;
    state.counters["list_first_tenth_us"] = lists.first / runs;
    state.counters["list_last_tenth_us"] = lists.last / runs;
}

} // namespace

BENCHMARK(BM_FullParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullParseWithInline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md4cHtml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md4cParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingTick)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scaling)->Apply(scalingArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestedDetails)->Arg(12500)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedDetailsMd4cHtml)->Arg(12500)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingReply)->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

// Collects the throughput of the full-parse runs, the streaming ticks and the scaling pairs
// to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const std::string family = name.substr(0, name.find('/'));
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end())
                throughput_[family] = rate->second;
            if (family == "BM_StreamingTick") {
                Tick tick;
                tick.kb = run.counters.at("reply_kb");
                tick.tickUs = run.GetAdjustedRealTime(); // microseconds (the unit asked for)
                tick.fullParseUs = run.counters.at("full_parse_us");
                tick.walkedLines = run.counters.at("walked_lines");
                tick.cutUs = run.counters.at("reveal_cut_us");
                tick.replyMs = run.counters.at("reply_streamed_ms");
                ticks_.push_back(tick);
            }
            if (family == "BM_Scaling")
                scaling_.push_back({run.report_label, run.GetAdjustedRealTime()});
            if (family == "BM_NestedDetails" || family == "BM_NestedDetailsMd4cHtml")
                nested_[family].push_back({run.counters.at("kb"), run.GetAdjustedCPUTime()});
            if (family == "BM_StreamingReply") {
                reply_.kb = run.counters.at("reply_kb");
                reply_.first = run.counters.at("first_tenth_us");
                reply_.last = run.counters.at("last_tenth_us");
                reply_.arrivalFirst = run.counters.at("arrival_first_tenth_us");
                reply_.arrivalLast = run.counters.at("arrival_last_tenth_us");
                reply_.listFirst = run.counters.at("list_first_tenth_us");
                reply_.listLast = run.counters.at("list_last_tenth_us");
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const
    {
        const auto rate = [&](const char* family) {
            const auto it = throughput_.find(family);
            return it == throughput_.end() ? 0.0 : it->second / 1e6;
        };
        const double ours = rate("BM_FullParse");
        const double oursInline = rate("BM_FullParseWithInline");
        const double html = rate("BM_Md4cHtml");
        const double parseOnly = rate("BM_Md4cParseOnly");
        if (ours > 0 && html > 0 && parseOnly > 0) {
            std::printf("\nfull parse of %s (MB/s of UTF-8):\n", "1-20 KB generated replies");
            std::printf("  ours, blocks                 %8.1f\n", ours);
            std::printf("  ours, blocks + inline runs   %8.1f\n", oursInline);
            std::printf("  md4c-html, parse + render    %8.1f   ours/md4c-html %.3f (with inline %.3f)\n",
                        html, ours / html, oursInline / html);
            std::printf("  md4c, parse only             %8.1f   ours/md4c      %.3f\n", parseOnly,
                        ours / parseOnly);
        }
        if (!ticks_.empty()) {
            std::printf("\nstreaming tick (40 code units added) against reply length:\n");
            std::printf("  %6s %10s %14s %12s %12s %16s\n", "KB", "tick us", "full parse us",
                        "tick/full", "walked lines", "reveal cut us");
            for (const Tick& t : ticks_) {
                std::printf("  %6.1f %10.1f %14.1f %12.3f %12.1f %16.1f\n", t.kb, t.tickUs,
                            t.fullParseUs, t.tickUs / t.fullParseUs, t.walkedLines, t.cutUs);
            }
            std::printf("  whole reply streamed tick by tick:");
            for (const Tick& t : ticks_)
                std::printf("  %.0f KB %.2f ms", t.kb, t.replyMs);
            std::printf("\n");
        }
        const auto nested = [&](const char* family) {
            const auto it = nested_.find(family);
            return it == nested_.end() || it->second.size() < 2 ? nullptr : &it->second;
        };
        const auto* details = nested("BM_NestedDetails");
        const auto* md4c = nested("BM_NestedDetailsMd4cHtml");
        if (details && md4c) {
            std::printf("\nnested details (processor ms per MB of UTF-8):\n");
            for (size_t i = 0; i < details->size(); ++i) {
                const double oursPerMb = (*details)[i].second / ((*details)[i].first / 1024);
                const double md4cPerMb = (*md4c)[i].second / ((*md4c)[i].first / 1024);
                std::printf("  %7.0f KB  ours %9.1f   md4c-html %7.1f   ours/md4c-html time %.1f\n",
                            (*details)[i].first, oursPerMb, md4cPerMb, oursPerMb / md4cPerMb);
            }
            const auto perKb = [](const std::pair<double, double>& r) { return r.second / r.first; };
            std::printf("  time per KB, largest against smallest: ours %.2f, md4c-html %.2f"
                        " (1.00 is linear)\n",
                        perKb(details->back()) / perKb(details->front()),
                        perKb(md4c->back()) / perKb(md4c->front()));
        }
        if (reply_.kb > 0) {
            std::printf("\nstreaming a %.0f KB reply, mean tick (reveal + blocks) in us:\n", reply_.kb);
            std::printf("  blocks as a change   first tenth %7.1f   last tenth %7.1f   last/first %.2f\n",
                        reply_.first, reply_.last, reply_.last / reply_.first);
            std::printf("  blocks as a list     first tenth %7.1f   last tenth %7.1f   last/first %.2f\n",
                        reply_.listFirst, reply_.listLast, reply_.listLast / reply_.listFirst);
            const double firstRest = reply_.first - reply_.arrivalFirst;
            const double lastRest = reply_.last - reply_.arrivalLast;
            std::printf("  of the change tick: new text taken (one comparison)   first tenth %7.1f   last tenth"
                        " %7.1f\n                      reveal tick + blocks   first tenth %7.1f   last tenth %7.1f"
                        "   last/first %.2f\n",
                        reply_.arrivalFirst, reply_.arrivalLast, firstRest, lastRest, lastRest / firstRest);
        }
        for (size_t i = 0; i + 1 < scaling_.size(); i += 2) {
            std::printf("scaling %-9s 10x input costs %.1fx the time\n",
                        scaling_[i].first.c_str(), scaling_[i + 1].second / scaling_[i].second);
        }
    }

private:
    struct Tick {
        double kb = 0;
        double tickUs = 0;
        double fullParseUs = 0;
        double walkedLines = 0;
        double cutUs = 0;
        double replyMs = 0;
    };
    std::map<std::string, double> throughput_;
    std::vector<Tick> ticks_;
    std::vector<std::pair<std::string, double>> scaling_;
    std::map<std::string, std::vector<std::pair<double, double>>> nested_; // KB, ms
    struct {
        double kb = 0;
        double first = 0;
        double last = 0;
        double arrivalFirst = 0;
        double arrivalLast = 0;
        double listFirst = 0;
        double listLast = 0;
    } reply_;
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
