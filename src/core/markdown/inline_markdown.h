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

} // namespace korvel
