#include "markdown/markdown_block_cache.h"

namespace korvel {

MarkdownBlockCache& MarkdownBlockCache::shared()
{
    static MarkdownBlockCache cache;
    return cache;
}

MarkdownBlocks MarkdownBlockCache::parseBlocks(const QString& text)
{
    return MarkdownBlockParser(text).parse();
}

bool MarkdownBlockCache::hasStructuralMarkers(QStringView text)
{
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'\n': case u'#': case u'*': case u'<': case u'_': case u'`': case u'|':
            return true;
        default:
            break;
        }
    }
    return false;
}

void MarkdownBlockCache::addToBlockCache(const QString& text, const MarkdownBlocks& blocks)
{
    if (!stableBlockCache_.contains(text))
        stableBlockCacheOrder_.push_back(text);
    stableBlockCache_.insert(text, blocks);
    while (qsizetype(stableBlockCacheOrder_.size()) > capacity) {
        stableBlockCache_.remove(stableBlockCacheOrder_.front());
        stableBlockCacheOrder_.pop_front();
    }
}

MarkdownBlocks MarkdownBlockCache::cachedBlocks(const QString& text, bool isStreaming)
{
    const auto hit = stableBlockCache_.constFind(text);
    if (hit != stableBlockCache_.cend())
        return hit.value();

    if (isStreaming)
        return streamingParse(text);

    MarkdownBlocks blocks;
    if (streamingText_ && *streamingText_ == text && streaming_)
        blocks = streaming_->blocks; // equal to a full parse by construction
    else
        blocks = parseBlocks(text);
    addToBlockCache(text, blocks);
    clearStreaming();
    return blocks;
}

MarkdownBlocks MarkdownBlockCache::streamingParse(const QString& text)
{
    if (streamingText_ && streaming_ && *streamingText_ == text)
        return streaming_->blocks;

    const QString normalized = normalizeMarkdownLineEnds(text);
    const QList<QStringView> lines = splitMarkdownLines(normalized);

    // Lines before the last line of the previous text are complete and unchanged when the
    // text only grew. A block is final when every line its end was decided on lies among
    // them: a block ending before line e was decided by looking at line e and, for a table
    // start, at line e + 1.
    qsizetype restartLine = 0;
    qsizetype keep = 0;
    if (streamingText_ && streaming_ && text.startsWith(*streamingText_)) {
        const qsizetype stableLines = streaming_->lineCount - 1;
        const QList<MarkdownBlockSpan>& spans = streaming_->spans;
        while (keep < spans.size() && spans.at(keep).endLine + 1 < stableLines)
            ++keep;
        restartLine = keep < spans.size() ? spans.at(keep).startLine
                      : keep > 0          ? spans.at(keep - 1).endLine
                                          : 0;
        // Several blocks made from one paragraph share its range: keep all or none.
        while (keep > 0 && spans.at(keep - 1).startLine >= restartLine)
            --keep;
    }

    QList<MarkdownBlockSpan> spans;
    if (keep > 0) {
        spans = std::move(streaming_->spans); // private: truncated without a copy
        spans.resize(keep);
    }
    spans.append(parseMarkdownLines(lines, restartLine));
    lastWalkedLines_ = lines.size() - restartLine;
    rememberStreaming(text, lines.size(), std::move(spans));
    return streaming_->blocks;
}

void MarkdownBlockCache::rememberStreaming(const QString& text, qsizetype lineCount,
                                           QList<MarkdownBlockSpan> spans)
{
    StreamingState state;
    state.lineCount = lineCount;
    state.blocks.reserve(spans.size());
    for (const MarkdownBlockSpan& span : spans)
        state.blocks.append(span.block);
    state.spans = std::move(spans);
    streamingText_ = text;
    streaming_ = std::move(state);
}

void MarkdownBlockCache::clearStreaming()
{
    streamingText_.reset();
    streaming_.reset();
}

} // namespace korvel
