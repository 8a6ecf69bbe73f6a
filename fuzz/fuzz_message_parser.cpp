// Fuzz target of the message parser: any bytes, read as UTF-8 and as raw UTF-16 (which
// reaches lone surrogates), must parse without a fault, stream to the same blocks as a full
// parse, and give reveal cuts that never fall inside a surrogate pair.

#include "markdown/inline_markdown.h"
#include "markdown/markdown_block_cache.h"
#include "markdown/streaming_text_reveal.h"

#include <algorithm>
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
    // The result stays in proportion to the text (every block's dump has a bounded
    // overhead; a table padded to a wide header would not).
    check(dumpMarkdownBlocks(full).size() <= 64 + 16 * text.size(), "result in proportion");
    scanInlineMarkdown(text);

    // Stream the text in steps whose sizes come from the text itself (one code unit at a
    // time for short texts): every step equals a full parse of its prefix.
    MarkdownBlockCache cache;
    const qsizetype n = text.size();
    for (qsizetype k = 0, i = 0;; ++i) {
        const QString prefix = text.left(k);
        check(cache.cachedBlocks(prefix, true) == MarkdownBlockCache::parseBlocks(prefix),
              "streaming parse equals full parse");
        const qsizetype cut = StreamingTextRevealState::safeVisibleLength(text, k);
        check(cut >= 0 && cut <= k, "cut within bounds");
        check(cut == 0 || !text[cut - 1].isHighSurrogate()
                  || (cut < n && !text[cut].isLowSurrogate()),
              "cut keeps surrogate pairs whole");
        if (k == n)
            break;
        const qsizetype step = n <= 256 ? 1 : 1 + text[i % n].unicode() % (n / 16);
        k = std::min(n, k + step);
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
