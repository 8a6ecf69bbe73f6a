#include "markdown/markdown_block_cache.h"

#include <algorithm>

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
    if (!stableBlockCache_.contains(text)) {
        stableBlockCacheOrder_.push_back(text);
        ++stableLengths_[text.size()];
    }
    stableBlockCache_.insert(text, blocks);
    while (qsizetype(stableBlockCacheOrder_.size()) > capacity) {
        const QString& oldest = stableBlockCacheOrder_.front();
        stableBlockCache_.remove(oldest);
        const auto length = stableLengths_.find(oldest.size());
        if (--length.value() == 0)
            stableLengths_.erase(length);
        stableBlockCacheOrder_.pop_front();
    }
}

const MarkdownBlocks* MarkdownBlockCache::stableHit(const StreamedText& text) const
{
    if (!stableLengths_.contains(text.length))
        return nullptr;
    const auto hit = stableBlockCache_.constFind(text.toString());
    return hit != stableBlockCache_.cend() ? &hit.value() : nullptr;
}

bool MarkdownBlockCache::remembers(const StreamedText& text)
{
    if (!streamingText_ || !streaming_)
        return false;
    if (streamingText_->sameAs(text))
        return true;
    if (streamingText_->length != text.length)
        return false;
    lastComparedUnits_ += text.length;
    return streamingText_->view() == text.view();
}

MarkdownBlocks MarkdownBlockCache::cachedBlocks(const StreamedText& text, bool isStreaming)
{
    lastComparedUnits_ = 0;
    if (const MarkdownBlocks* hit = stableHit(text))
        return *hit;

    if (isStreaming) {
        streamingParse(text, TextChange::Unknown);
        return streaming_->blocks;
    }

    MarkdownBlocks blocks;
    if (remembers(text))
        blocks = streaming_->blocks; // equal to a full parse by construction
    else
        blocks = parseBlocks(text.toString());
    addToBlockCache(text.toString(), blocks);
    clearStreaming();
    return blocks;
}

MarkdownBlockCache::BlocksChange MarkdownBlockCache::streamingBlocksChange(
    const StreamedText& previousText, const StreamedText& text, TextChange change)
{
    lastComparedUnits_ = 0;
    // The remembered text is usually the caller's previous text itself (the same buffer,
    // so nothing is compared).
    const bool fromPrevious = remembers(previousText);
    // A text that extends the one being walked is not looked up: the walk gives the same
    // blocks a cached full parse would, without hashing the whole text.
    if (!(fromPrevious && change == TextChange::Extends)) {
        if (const MarkdownBlocks* hit = stableHit(text))
            return {0, *hit};
    }
    const qsizetype walked = streamingParse(text, fromPrevious ? change : TextChange::Unknown);
    const qsizetype kept = fromPrevious ? walked : 0;
    // A copy of the part after the kept blocks: the remembered list stays unshared, so the
    // next step extends it in place.
    BlocksChange result{kept, streaming_->blocks.sliced(kept)};
    if (lastRun_.block >= kept) {
        result.runBlock = lastRun_.block;
        result.runSettled = lastRun_.settled;
        // Said only to a caller that holds the previous text's blocks.
        if (fromPrevious && lastRun_.extendedNodes > 0)
            result.extendedNodes = lastRun_.extendedNodes;
    }
    if (lastDetails_.block >= kept) {
        result.detailsBlock = lastDetails_.block;
        if (fromPrevious)
            result.detailsKept = lastDetails_.kept;
    }
    if (lastList_.block >= kept) {
        result.listBlock = lastList_.block;
        result.listEnds = lastList_.ends;
        if (fromPrevious)
            result.listKept = lastList_.kept;
    }
    if (lastOpen_.block >= kept) {
        result.openBlock = lastOpen_.block;
        result.openEnds = lastOpen_.ends;
        if (fromPrevious)
            result.openKept = lastOpen_.kept;
    }
    return result;
}

qsizetype MarkdownBlockCache::streamingParse(const StreamedText& text, TextChange change)
{
    // The nodes a step kept are told only when the step before named the same block.
    const qsizetype previousRunBlock = lastRun_.block;
    lastRun_ = Run();
    const qsizetype previousOpenBlock = lastOpen_.block;
    const bool previousOpenEnds = lastOpen_.ends;
    lastOpen_ = Open();
    const qsizetype previousDetailsBlock = lastDetails_.block;
    lastDetails_ = Details();
    lastList_ = List();
    // Unknown is decided here by comparing; a caller's Extends or Replaces is taken as told.
    const bool known = streamingText_ && streaming_;
    const qsizetype previousLength = known ? streamingText_->length : 0;
    bool same = known && streamingText_->sameAs(text);
    bool grew = false;
    if (known && !same) {
        const qsizetype before = streamingText_->length;
        switch (change) {
        case TextChange::Extends:
            grew = text.length >= before;
            same = text.length == before;
            break;
        case TextChange::Replaces:
            break;
        case TextChange::Unknown:
            if (text.length >= before) {
                lastComparedUnits_ += before;
                grew = text.view().startsWith(streamingText_->view());
                same = grew && text.length == before;
            }
            break;
        }
    }
    if (same) {
        // The same text in another buffer: remember this one, so the caller's next step
        // (which names it as its previous text) is recognised without a comparison.
        streamingText_ = text;
        lastWalkedLines_ = 0;
        // Nothing was read: the open element stays the last step's (one that closed is
        // settled, and told no more).
        if (!previousOpenEnds)
            lastOpen_.block = previousOpenBlock;
        lastDetails_.block = previousDetailsBlock;
        return streaming_->blocks.size();
    }

    // When the text only grew, every line of the previous text but its last is complete
    // and unchanged. The last walk point that looked at none but those lines is where a
    // full parse of the new text stands too, with the same blocks before it: the walk
    // restarts there.
    StreamingState state;
    qsizetype keepPoints = 0;
    qsizetype stableLines = -1;
    if (grew) {
        state = std::move(*streaming_);
        stableLines = state.lineCount - 1;
        qsizetype low = 0;
        qsizetype high = state.points.size();
        while (low < high) { // lastRead never decreases along the walk: binary search
            const qsizetype mid = (low + high) / 2;
            if (state.points.at(mid).lastRead < stableLines)
                low = mid + 1;
            else
                high = mid;
        }
        keepPoints = low;
    }
    clearStreaming();

    const MarkdownWalkPoint restart = keepPoints > 0 ? state.points.at(keepPoints - 1)
                                                     : MarkdownWalkPoint{};
    const qsizetype restartOffset = keepPoints > 0 ? state.pointOffsets.at(keepPoints - 1) : 0;

    // A pipe table that read into the last line is not parsed again: a row depends on its
    // own line only, so the rows on complete lines stay, and the walk goes on with the
    // table open from the last line of the previous text.
    std::optional<MarkdownBlock> openTable;
    // So are a list and a quote of Markdown lines, whose items and lines depend on their own
    // lines only, and a paragraph without HTML, whose lines are told from the next by that
    // line and the one after it: the walk goes on with the list or quote open from the last
    // line (the quote's text cut back to the lines before it), or the paragraph open from
    // the line before it (its text cut back to the lines before that).
    std::optional<MarkdownBlock> openList;
    std::optional<MarkdownBlock> openQuote;
    std::optional<QString> openParagraph;
    // So is a details run open at the last line, whose lines before the last are counted:
    // its block goes back to the walk, which reads the run on from what it settled.
    bool openDetails = false;
    qsizetype walkLine = restart.line;
    qsizetype walkOffset = restartOffset;
    const MarkdownWalkPoint* next = keepPoints < state.points.size() ? &state.points.at(keepPoints) : nullptr;
    if (next && next->table && restart.line + 2 <= stableLines) {
        openTable = std::move(state.blocks[restart.blocks]);
        // Rows a caller still holds are copied before they change.
        if (!openTable->rows.isEmpty() && !openTable->rows.get().isDetached())
            countMarkdownTableRowsTouched(openTable->rows.size());
        openTable->rows.resize(std::min(openTable->rows.size(), stableLines - restart.line - 2));
        walkLine = stableLines;
        walkOffset = state.lastLineOffset;
    } else if (next && next->list && restart.line + 1 <= stableLines) {
        openList = std::move(state.blocks[restart.blocks]);
        // Items a caller still holds are copied before they change.
        if (!openList->items.isDetached())
            countMarkdownListItemsTouched(openList->items.size());
        openList->items.resize(std::min(openList->items.size(), stableLines - restart.line));
        lastList_ = {restart.blocks, openList->items.size()};
        walkLine = stableLines;
        walkOffset = state.lastLineOffset;
    } else if (next && next->quote && restart.line + 1 <= stableLines) {
        openQuote = std::move(state.blocks[restart.blocks]);
        openQuote->text = quoteWithoutLastLine(std::move(openQuote->text), next->line - stableLines);
        walkLine = stableLines;
        walkOffset = state.lastLineOffset;
    } else if (next && next->details && state.lastParagraph.details
               && state.lastParagraph.details->sourceStart == restartOffset && restart.blocks < state.blocks.size()) {
        MarkdownDetailsReadOn& details = *state.lastParagraph.details;
        details.block = std::move(state.blocks[restart.blocks]);
        if (restart.line + details.countedLines == stableLines) {
            openDetails = true;
            walkLine = stableLines;
            walkOffset = state.lastLineOffset;
        }
    } else if (next && (next->paragraph || (next->htmlParagraph && !state.lastParagraph.joined.isNull()))
               && restart.line + 2 <= stableLines && next->line <= stableLines + 1) {
        // The paragraph's text (its block's, or for one with HTML the one lastParagraph
        // keeps) holds its lines up to next->line; the lines from the one before the last
        // of the previous text on go.
        const qsizetype from = stableLines - 1;
        QString joined = next->paragraph ? std::move(state.blocks[restart.blocks].text)
                                         : std::move(state.lastParagraph.joined);
        if (std::optional<QString> kept = paragraphWithoutLastLines(std::move(joined), next->line - from)) {
            openParagraph = std::move(*kept);
            walkLine = from;
            // The line starts after the line end before the last line's own.
            walkOffset = text.view().first(state.lastLineOffset - 1).lastIndexOf(u'\n') + 1;
        }
    }
    state.points.resize(keepPoints);
    state.pointOffsets.resize(keepPoints);
    // The blocks a paragraph with HTML settled stay when the last walk read that paragraph
    // as its last, from the restart point: the walk reads it on from what it settled and
    // keeps them in place (a walk that reads anything else there takes them off).
    const HtmlParagraphPrefix& lastParagraph = state.lastParagraph;
    qsizetype keptParagraphBlocks = 0;
    // With an open list or quote at its end, those are the blocks before it.
    const qsizetype settledParagraphBlocks =
        lastParagraph.open ? lastParagraph.open->blocksBefore.size() : lastParagraph.blocks.size();
    if (grew && state.lastParagraphRead && !openTable && !openList && !openQuote && !openDetails
        && lastParagraph.sourceStart == restartOffset && lastParagraph.firstBlock == restart.blocks && restart.blocks + settledParagraphBlocks <= state.blocks.size())
        keptParagraphBlocks = settledParagraphBlocks;
    state.blocks.resize(restart.blocks + keptParagraphBlocks);
    state.lastParagraph.inOut = keptParagraphBlocks;
    state.lastParagraph.keptInOut = 0;

    const QStringView tail = text.view().sliced(walkOffset);
    // The previous text's last line held no line end up to where that text ended.
    const QList<QStringView> lines = grew ? splitMarkdownLines(tail, state.lastLineOffset - walkOffset,
                                                               previousLength - walkOffset)
                                          : splitMarkdownLines(tail);
    QList<MarkdownWalkPoint> points;
    const qsizetype readsBefore = state.lastParagraph.reads;
    // The walk is told where its lines and the open paragraph begin in the text: the last
    // paragraph read from where the one before began agrees with it (the text only grew, or
    // lastParagraph is new).
    parseMarkdownLines(lines, state.blocks, &points,
                       {openTable ? &*openTable : nullptr, openList ? &*openList : nullptr,
                        openQuote ? &*openQuote : nullptr, openParagraph ? &*openParagraph : nullptr, walkOffset,
                        openParagraph ? restartOffset : -1, openDetails},
                       &state.lastParagraph);
    state.lastParagraphRead = state.lastParagraph.reads != readsBefore;
    if (state.lastParagraph.reads != readsBefore && state.lastParagraph.runBlock >= 0) {
        const HtmlParagraphPrefix& paragraph = state.lastParagraph;
        lastRun_.block = paragraph.runBlock;
        lastRun_.settled = paragraph.runLength;
        if (paragraph.keptBlock == paragraph.runBlock && paragraph.keptBlock == previousRunBlock)
            lastRun_.extendedNodes = paragraph.keptNodes;
    }
    if (state.lastParagraph.reads != readsBefore && state.lastParagraph.openBlock >= 0) {
        lastOpen_.block = state.lastParagraph.openBlock;
        lastOpen_.ends = state.lastParagraph.openEnds;
        if (lastOpen_.block == previousOpenBlock)
            lastOpen_.kept = state.lastParagraph.openKept;
    }
    // A list that read the last line is walked again by the next step; one that ended
    // before it is settled.
    if (lastList_.block >= 0)
        lastList_.ends = points.isEmpty() || points.constFirst().lastRead < lines.size() - 1;
    if (!points.isEmpty() && points.constLast().details && state.lastParagraph.details) {
        const MarkdownDetailsReadOn& details = *state.lastParagraph.details;
        lastDetails_.block = details.blockIndex;
        if (details.readOnNow && details.blockIndex == previousDetailsBlock)
            lastDetails_.kept = details.keptChildren;
    }
    for (const MarkdownWalkPoint& point : points) {
        state.points.append({walkLine + point.line, point.blocks, walkLine + point.lastRead, point.table, point.list,
                             point.paragraph, point.htmlParagraph, point.details, point.quote});
        state.pointOffsets.append(walkOffset
                                  + (point.line < lines.size() ? lines.at(point.line).data() - tail.data()
                                                               : tail.size()));
    }
    state.lineCount = walkLine + lines.size();
    state.lastLineOffset = walkOffset + (lines.constLast().data() - tail.data());
    lastWalkedLines_ = lines.size();

    const qsizetype kept = restart.blocks + (state.lastParagraphRead ? state.lastParagraph.keptInOut : 0);
    streamingText_ = text;
    streaming_ = std::move(state);
    return kept;
}

void MarkdownBlockCache::clearStreaming()
{
    streamingText_.reset();
    streaming_.reset();
}

} // namespace korvel
