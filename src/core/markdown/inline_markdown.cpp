#include "markdown/inline_markdown.h"

#include "markdown/html_blocks.h"

namespace korvel {

namespace {

// The next index at or after a position where a character of a set stands. Queries must
// come with positions that never decrease, so all queries on one text cost one pass.
class ForwardFinder {
public:
    ForwardFinder(QStringView text, bool (*match)(char16_t)) : text_(text), match_(match) {}

    qsizetype from(qsizetype position)
    {
        if (found_ >= position)
            return found_;
        qsizetype i = std::max(position, scanned_);
        while (i < text_.size() && !match_(text_[i].unicode()))
            ++i;
        scanned_ = i;
        found_ = i; // text size when none
        return found_;
    }

private:
    QStringView text_;
    bool (*match_)(char16_t);
    qsizetype scanned_ = 0;
    qsizetype found_ = -1;
};

bool isBacktickOrNewline(char16_t c) { return c == u'`' || c == u'\n'; }
bool isCloseBracket(char16_t c) { return c == u']'; }
bool isCloseParen(char16_t c) { return c == u')'; }
bool isStar(char16_t c) { return c == u'*'; }
bool isUnderscore(char16_t c) { return c == u'_'; }
bool isStarOrNewline(char16_t c) { return c == u'*' || c == u'\n'; }
bool isUnderscoreOrNewline(char16_t c) { return c == u'_' || c == u'\n'; }

} // namespace

QList<InlineMarkdownRun> scanInlineMarkdown(const QString& source)
{
    // Left to right, without overlap; at one position the first alternative that matches
    // wins: `code`, [label](target), **bold**, __bold__, *italic*, _italic_.
    const QString text = decodeHtmlEntities(source);
    const QStringView t(text);
    const qsizetype n = t.size();

    ForwardFinder codeEnd(t, isBacktickOrNewline);
    ForwardFinder bracket(t, isCloseBracket);
    ForwardFinder paren(t, isCloseParen);
    ForwardFinder star(t, isStar);
    ForwardFinder underscore(t, isUnderscore);
    ForwardFinder starLine(t, isStarOrNewline);
    ForwardFinder underscoreLine(t, isUnderscoreOrNewline);

    QList<InlineMarkdownRun> runs;
    qsizetype plainStart = 0;
    auto addMatch = [&](qsizetype start, qsizetype end, InlineMarkdownKind kind,
                    qsizetype innerStart, qsizetype innerEnd) {
        if (start > plainStart)
            runs.append({InlineMarkdownKind::plain, text.mid(plainStart, start - plainStart)});
        runs.append({kind, text.mid(innerStart, innerEnd - innerStart)});
        plainStart = end;
    };

    qsizetype p = 0;
    while (p < n) {
        const QChar c = t[p];
        if (c == u'`') {
            const qsizetype q = codeEnd.from(p + 1);
            if (q < n && t[q] == u'`' && q > p + 1) {
                addMatch(p, q + 1, InlineMarkdownKind::code, p + 1, q);
                p = q + 1;
                continue;
            }
        } else if (c == u'[') {
            const qsizetype q = bracket.from(p + 1);
            if (q < n && q > p + 1 && q + 1 < n && t[q + 1] == u'(') {
                const qsizetype r = paren.from(q + 2);
                if (r < n && r > q + 2) {
                    addMatch(p, r + 1, InlineMarkdownKind::link, p + 1, q);
                    p = r + 1;
                    continue;
                }
            }
        } else if (c == u'*' || c == u'_') {
            const bool isStarMarker = c == u'*';
            if (p + 1 < n && t[p + 1] == c) {
                const qsizetype q = (isStarMarker ? star : underscore).from(p + 2);
                if (q < n && q > p + 2 && q + 1 < n && t[q + 1] == c) {
                    addMatch(p, q + 2, InlineMarkdownKind::bold, p + 2, q);
                    p = q + 2;
                    continue;
                }
            }
            const qsizetype q = (isStarMarker ? starLine : underscoreLine).from(p + 1);
            if (q < n && t[q] == c && q > p + 1) {
                addMatch(p, q + 1, InlineMarkdownKind::italic, p + 1, q);
                p = q + 1;
                continue;
            }
        }
        ++p;
    }
    if (plainStart < n)
        runs.append({InlineMarkdownKind::plain, text.mid(plainStart)});
    if (runs.isEmpty())
        runs.append({InlineMarkdownKind::plain, text});
    return runs;
}

} // namespace korvel
