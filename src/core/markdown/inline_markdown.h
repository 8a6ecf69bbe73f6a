#pragma once

// Inline Markdown of one line or paragraph: code spans, links, bold and italic. Markers do
// not nest and the scan is linear in the text, also when markers have no closing partner.

#include <QList>
#include <QString>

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
// scanned on from where the last text could still be read otherwise: the first place whose
// reading looked at the last text's end (a marker still waiting for its partner) or at a
// character reference not yet complete. Everything before that place stays; a text that
// does not go on from the last one is scanned whole.
class GrowingInlineScan {
public:
    // The runs of the text. The list is this object's own and is changed in place by the
    // next call: a caller keeps no copy of it.
    const QList<InlineMarkdownRun>& scan(const QString& text);
    // How many leading runs of the last result the result before it had too.
    qsizetype keptRuns() const { return kept_; }
    // How many characters (after decoding) the last call scanned (for tests and benchmarks).
    qsizetype lastScanned() const { return scanned_; }
    void clear();

private:
    QString source_;               // the last text
    qsizetype sourceStable_ = 0;   // its leading units whose decoding no later text changes
    QString decoded_;              // the last text decoded
    qsizetype decodedStable_ = 0;  // what those units decode to
    QList<InlineMarkdownRun> runs_;
    bool trailing_ = false;        // the last run is the plain run that ends the text
    // Where the next scan goes on: the place, where its plain text started and the runs
    // made before it.
    qsizetype resumeAt_ = 0;
    qsizetype resumePlain_ = 0;
    qsizetype resumeRuns_ = 0;
    qsizetype kept_ = 0;
    qsizetype scanned_ = 0;
};

} // namespace korvel
