// Fuzz target of the message parser: any bytes, read as UTF-8 and as raw UTF-16 (which
// reaches lone surrogates), must parse without a fault, stream to the same blocks as a full
// parse, and give reveal cuts that never fall inside a surrogate pair.

#include "markdown/inline_markdown.h"
#include "markdown/markdown_block_cache.h"
#include "markdown/streaming_text_reveal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace korvel;

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

void exercise(const QString& text)
{
    const MarkdownBlocks full = MarkdownBlockCache::parseBlocks(text);
    dumpMarkdownBlocks(full);
    scanInlineMarkdown(text);

    // Stream the text in a few uneven steps; each step equals a full parse of its prefix.
    MarkdownBlockCache cache;
    const qsizetype n = text.size();
    const qsizetype steps[] = {n / 7, n / 3, n / 3 + 1, n / 2, n - 1, n};
    for (qsizetype k : steps) {
        if (k < 0 || k > n)
            continue;
        const QString prefix = text.left(k);
        check(cache.cachedBlocks(prefix, true) == MarkdownBlockCache::parseBlocks(prefix),
              "streaming parse equals full parse");
        const qsizetype cut = StreamingTextRevealState::safeVisibleLength(text, k);
        check(cut >= 0 && cut <= k, "cut within bounds");
        check(cut == 0 || !text[cut - 1].isHighSurrogate()
                  || (cut < n && !text[cut].isLowSurrogate()),
              "cut keeps surrogate pairs whole");
    }
    check(cache.cachedBlocks(text, false) == full, "final text equals full parse");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    exercise(QString::fromUtf8(bytes, qsizetype(size)));
    exercise(QString(reinterpret_cast<const QChar*>(data), qsizetype(size / 2)));
    return 0;
}
