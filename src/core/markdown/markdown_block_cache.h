#pragma once

// Parse results of chat texts, shared by every message view of the process, and the
// incremental parse of a reply that is still streaming in.

#include "markdown/html_blocks.h"
#include "markdown/markdown_block_parser.h"
#include "markdown/streamed_text.h"

#include <QHash>

#include <optional>

#include <deque>

namespace korvel {

class MarkdownBlockCache {
public:
    static constexpr qsizetype capacity = 240;

    // The one cache of the process (UI thread only).
    static MarkdownBlockCache& shared();

    // The blocks of a text. A cached text costs one lookup. A streaming text that extends
    // the previous streaming text is walked again only from the last point of the previous
    // walk that the new part cannot change; the result always equals a full parse. Streaming results are not
    // cached; a text that is not streaming is parsed (or taken over from the streaming
    // result when it is the same text) and cached.
    // A streamed text is parsed as its shown prefix, without copying it.
    MarkdownBlocks cachedBlocks(const StreamedText& text, bool isStreaming);

    // The blocks of a streaming text told as a change of the blocks of previousText (a
    // full parse of it, as an earlier call gave them): the first `kept` of those stay, and
    // `added` follow them. A step costs what the text added, not its length, when the
    // caller only keeps its own list (a list returned by cachedBlocks is shared, and the
    // next step copies it once). With another previous text, kept is 0 and added holds
    // every block. The streaming pair and the cache change as with cachedBlocks.
    // A caller that knows how text relates to previousText says so in `change`, and the
    // step then compares no text at all when previousText is the remembered one (the same
    // buffer and length): Extends walks on from the remembered walk, Replaces parses in
    // full. With Unknown the step compares the texts itself.
    // A paragraph that streams as one growing run of inline nodes (lines joined by <br>) is
    // told apart: runBlock is its block (an index among the text's blocks), whose first
    // runSettled nodes a next step that only adds text keeps; the first extendedNodes nodes
    // of that block are those of the previous text's block at runBlock, when the previous
    // step named that block too (else 0). The step
    // extends the run in place when the caller holds none of the block's inline nodes by
    // then: a caller that keeps blocks gives up that block's nodes once it has used them.
    // A list, quote or table of HTML still open at the text's end is told apart too:
    // openBlock is its block (an index among the text's blocks). When the previous step
    // named that block too, openKept says, per level of the open element (outermost first),
    // how many leading children (a table's body rows) are those of the previous text's
    // block: the children of a level past its
    // count are new, but for the last level the one at its count is the next level's
    // element, grown. The next step extends the block's lists in place when the caller
    // holds none of its HTML nodes by then; with openEnds the element closed in this step,
    // and its block stays as it is (the caller keeps its nodes).
    struct BlocksChange {
        qsizetype kept = 0;
        MarkdownBlocks added;
        qsizetype runBlock = -1;
        qsizetype runSettled = 0;
        qsizetype extendedNodes = 0;
        qsizetype openBlock = -1;
        QList<qsizetype> openKept;
        bool openEnds = false;
        // A details run still open at the text's end whose body the step read on:
        // detailsBlock is its block (an index among the text's blocks). When the previous
        // step named that block too, the block's first detailsKept body children are those
        // of the previous text's block (-1: not told). The next step extends the body in
        // place when the caller holds none of the block's children by then.
        qsizetype detailsBlock = -1;
        qsizetype detailsKept = -1;
        // A Markdown list the step went on with from the previous text's block: listBlock
        // is its block (an index among the text's blocks). When the previous text is the
        // remembered one, its first listKept items are those of the previous text's block
        // (-1: not told). The next step extends the items in place when the caller holds
        // none of them by then (a list still shared is copied whole); with listEnds the list
        // ended before the text's last line, and its block stays as it is (the caller keeps
        // its items).
        qsizetype listBlock = -1;
        qsizetype listKept = -1;
        bool listEnds = false;
    };
    BlocksChange streamingBlocksChange(const StreamedText& previousText, const StreamedText& text,
                                       TextChange change = TextChange::Unknown);

    static MarkdownBlocks parseBlocks(const QString& text);

    // Stores a result; beyond capacity the oldest stored text is evicted (first in,
    // first out; a hit does not refresh a text).
    void addToBlockCache(const QString& text, const MarkdownBlocks& blocks);

    // True when the text holds a newline, "#", "*", "<", "_", a backtick or "|".
    static bool hasStructuralMarkers(QStringView text);

    bool contains(const QString& text) const { return stableBlockCache_.contains(text); }
    qsizetype size() const { return stableBlockCache_.size(); }
    std::optional<QString> streamingText() const
    {
        return streamingText_ ? std::optional<QString>(streamingText_->toString()) : std::nullopt;
    }

    // How many lines the last streaming step walked (for tests and benchmarks).
    qsizetype lastWalkedLines() const { return lastWalkedLines_; }
    // How many code units the last streaming step compared to tell how its text relates to
    // the remembered one (for tests and benchmarks).
    qsizetype lastComparedUnits() const { return lastComparedUnits_; }

private:
    struct StreamingState {
        qsizetype lineCount = 0;           // lines of the text
        qsizetype lastLineOffset = 0;      // where the text's last line starts
        QList<MarkdownWalkPoint> points;   // the walk's points over the whole text
        QList<qsizetype> pointOffsets;     // where each point's line starts in the text
        MarkdownBlocks blocks;
        // What the HTML of the paragraph that reaches the text's end settled: a step that
        // walks it again reads only what follows.
        HtmlParagraphPrefix lastParagraph;
        bool lastParagraphRead = false; // the last walk read it (its last paragraph)
    };

    // Walks the text from the last point the part added since the remembered text cannot
    // change; returns how many leading blocks of the remembered result were kept (with the
    // settled blocks of a paragraph with HTML the walk read on).
    qsizetype streamingParse(const StreamedText& text, TextChange change);
    void clearStreaming();
    const MarkdownBlocks* stableHit(const StreamedText& text) const;
    // Whether the remembered streaming text is this one: by its buffer, else compared.
    bool remembers(const StreamedText& text);

    QHash<QString, MarkdownBlocks> stableBlockCache_;
    // How many cached texts have each length: a text of no cached length is not hashed,
    // so a growing reply is not hashed whole on every step.
    QHash<qsizetype, int> stableLengths_;
    std::deque<QString> stableBlockCacheOrder_;
    std::optional<StreamedText> streamingText_;
    std::optional<StreamingState> streaming_;
    qsizetype lastWalkedLines_ = 0;
    qsizetype lastComparedUnits_ = 0;
    // The growing run of the last step, when its walk read the last paragraph's HTML.
    struct Run {
        qsizetype block = -1;
        qsizetype settled = 0;
        qsizetype extendedNodes = 0;
    };
    Run lastRun_;
    // The open HTML list or quote of the last step, when its walk read the last paragraph.
    struct Open {
        qsizetype block = -1;
        QList<qsizetype> kept;
        bool ends = false;
    };
    Open lastOpen_;
    // The open details run of the last step, when its walk ended in one.
    struct Details {
        qsizetype block = -1;
        qsizetype kept = -1;
    };
    Details lastDetails_;
    // The Markdown list the last step's walk went on with, and the items it kept.
    struct List {
        qsizetype block = -1;
        qsizetype kept = -1;
        bool ends = false;
    };
    List lastList_;
};

} // namespace korvel
