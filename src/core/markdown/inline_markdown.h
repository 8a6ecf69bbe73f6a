#pragma once

// Inline Markdown of one line or paragraph: code spans, links, bold and italic. Markers do
// not nest and the scan is linear in the text, also when markers have no closing partner.

#include <QList>
#include <QString>

#include <array>
#include <deque>
#include <map>
#include <vector>

namespace korvel {

enum class InlineMarkdownKind { plain, code, link, bold, italic };

// One styled or plain piece of a line. For a link, text is the label (the target is
// dropped: Markdown links do not react to taps).
struct InlineMarkdownRun {
    InlineMarkdownKind kind = InlineMarkdownKind::plain;
    QString text;
    bool operator==(const InlineMarkdownRun&) const = default;
};

// The runs of a text without HTML tags (callers take the HTML path when containsHtmlTag
// holds). Character references are decoded first. An empty text gives one empty plain run.
QList<InlineMarkdownRun> scanInlineMarkdown(const QString& text);

// The runs of a text that grows (a streaming paragraph), as scanInlineMarkdown gives them,
// at a cost that follows what arrived. The text is read once, as it settles (a character
// reference that reaches the end may still change: it settles when it is complete or can
// no longer be one); where the markers and the units their partners end at stand in the
// settled text is kept. A marker whose reading looked past the settled text (its partner
// has not come yet) waits with the runs before it, and is read again only when a unit it
// waits for settles; the runs after a waiting marker stay as long as it does not close. A
// text that does not go on from the last one is read whole.
class GrowingInlineScan {
public:
    // The runs of the text. The list is this object's own and is changed in place by the
    // next call: a caller keeps no copy of it. The list never moves the runs it holds: a
    // step that adds runs to a long text copies none of those before (an array would copy
    // them all whenever it grows, and a step that happens to grow it would cost the text).
    const std::deque<InlineMarkdownRun>& scan(const QString& text);
    // How many leading runs of the last result the result before it had too.
    qsizetype keptRuns() const { return kept_; }
    // The work of the last call (for tests and benchmarks): the characters it decoded and
    // read for markers, and the waiting markers it read again.
    qsizetype lastScanned() const { return scanned_; }
    void clear();

private:
    // Kinds of units a waiting marker's partner search stops at.
    enum Unit : quint8 { backtick = 1, newline = 2, closeBracket = 4, closeParen = 8, star = 16, underscore = 32 };
    static constexpr int unitKinds = 6;
    // What the reading of the marker at one place gave: a match (end >= 0), or no match for
    // now that waits for a unit of some kinds to settle after the settled text, or for the
    // unit at one place to settle; neither: no match, settled.
    struct Reading {
        qsizetype end = -1;
        InlineMarkdownKind kind = InlineMarkdownKind::plain;
        qsizetype innerStart = 0;
        qsizetype innerEnd = 0;
        quint8 waitsFor = 0;
        qsizetype waitsAt = -1;
    };
    // A marker whose reading waits: where it stands, where the plain text before it started,
    // the runs made before it, and what it waits for (nothing once it settled).
    struct Waiting {
        qsizetype at = 0;
        qsizetype plainStart = 0;
        qsizetype runs = 0;
        quint8 waitsFor = 0;
        qsizetype waitsAt = -1;
    };
    Reading read(qsizetype at) const;
    // The first unit of the kinds at or after `from` in the settled text; -1 when none.
    qsizetype next(quint8 kinds, qsizetype from) const;
    // Reads the settled text's markers from `from` on, with the plain text since plainStart.
    void scanOn(qsizetype from, qsizetype plainStart);
    void wait(qsizetype at, qsizetype plainStart, qsizetype runs, const Reading& reading);

    QString source_;               // the last text
    qsizetype sourceStable_ = 0;   // its leading units whose decoding no later text changes
    QString decoded_;              // the last text decoded
    qsizetype decodedStable_ = 0;  // what those units decode to
    // Where the units of each kind and the markers stand in the settled decoded text.
    std::array<std::vector<qsizetype>, unitKinds> units_;
    std::vector<qsizetype> markers_;
    // The waiting markers by place, and their places by what they wait for (a place may
    // stay listed after its marker settled or waits for something else).
    std::vector<Waiting> waiting_;
    qsizetype settledWaiting_ = 0;
    std::array<std::vector<qsizetype>, 1 << unitKinds> waitingFor_;
    std::multimap<qsizetype, qsizetype> waitingAt_; // place waited for -> marker's place
    std::deque<InlineMarkdownRun> runs_;
    bool trailing_ = false;        // the last run is the plain run that ends the text
    // The runs made and where the plain text started when the settled text was read.
    qsizetype resumePlain_ = 0;
    qsizetype resumeRuns_ = 0;
    qsizetype kept_ = 0;
    qsizetype scanned_ = 0;
};

} // namespace korvel
