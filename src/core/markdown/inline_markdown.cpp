#include "markdown/inline_markdown.h"

#include "markdown/html_blocks.h"

#include <algorithm>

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

// Where a scan stood at a place: the place, where its plain text started, the runs made.
struct ScanPlace {
    qsizetype at = -1;
    qsizetype plainStart = 0;
    qsizetype runs = 0;
};

// Scans t from p (with plainStart and runs as they stood there) to its end, appending the
// runs but the plain run that ends the text; returns where that plain run starts. With
// `held`, notes the first place whose decision looked at a unit at or after `stable` (the
// text's end counts as one).
qsizetype scanRuns(const QString& text, qsizetype p, qsizetype plainStart, QList<InlineMarkdownRun>& runs,
                   qsizetype stable, ScanPlace* held)
{
    // Left to right, without overlap; at one position the first alternative that matches
    // wins: `code`, [label](target), **bold**, __bold__, *italic*, _italic_.
    const QStringView t(text);
    const qsizetype n = t.size();

    ForwardFinder codeEnd(t, isBacktickOrNewline);
    ForwardFinder bracket(t, isCloseBracket);
    ForwardFinder paren(t, isCloseParen);
    ForwardFinder star(t, isStar);
    ForwardFinder underscore(t, isUnderscore);
    ForwardFinder starLine(t, isStarOrNewline);
    ForwardFinder underscoreLine(t, isUnderscoreOrNewline);

    while (p < n) {
        const QChar c = t[p];
        // The match at p, if any, and the furthest unit the decision looked at.
        qsizetype end = -1;
        InlineMarkdownKind kind = InlineMarkdownKind::plain;
        qsizetype innerStart = 0;
        qsizetype innerEnd = 0;
        qsizetype reach = p;
        if (c == u'`') {
            const qsizetype q = codeEnd.from(p + 1);
            reach = q;
            if (q < n && t[q] == u'`' && q > p + 1)
                end = q + 1, kind = InlineMarkdownKind::code, innerStart = p + 1, innerEnd = q;
        } else if (c == u'[') {
            const qsizetype q = bracket.from(p + 1);
            reach = q;
            if (q < n && q > p + 1) {
                reach = q + 1;
                if (q + 1 < n && t[q + 1] == u'(') {
                    const qsizetype r = paren.from(q + 2);
                    reach = r;
                    if (r < n && r > q + 2)
                        end = r + 1, kind = InlineMarkdownKind::link, innerStart = p + 1, innerEnd = q;
                }
            }
        } else if (c == u'*' || c == u'_') {
            const bool isStarMarker = c == u'*';
            reach = p + 1;
            if (p + 1 < n && t[p + 1] == c) {
                const qsizetype q = (isStarMarker ? star : underscore).from(p + 2);
                reach = std::max(reach, q);
                if (q < n && q > p + 2) {
                    reach = std::max(reach, q + 1);
                    if (q + 1 < n && t[q + 1] == c)
                        end = q + 2, kind = InlineMarkdownKind::bold, innerStart = p + 2, innerEnd = q;
                }
            }
            if (end < 0) {
                const qsizetype q = (isStarMarker ? starLine : underscoreLine).from(p + 1);
                reach = std::max(reach, q);
                if (q < n && t[q] == c && q > p + 1)
                    end = q + 1, kind = InlineMarkdownKind::italic, innerStart = p + 1, innerEnd = q;
            }
        }
        if (held && held->at < 0 && reach >= stable)
            *held = {p, plainStart, runs.size()};
        if (end < 0) {
            ++p;
            continue;
        }
        if (p > plainStart)
            runs.append({InlineMarkdownKind::plain, text.mid(plainStart, p - plainStart)});
        runs.append({kind, text.mid(innerStart, innerEnd - innerStart)});
        plainStart = end;
        p = end;
    }
    return plainStart;
}

// Whether a unit may stand in a character reference before its ";".
bool isReferenceUnit(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'#' || (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

} // namespace

QList<InlineMarkdownRun> scanInlineMarkdown(const QString& source)
{
    const QString text = decodeHtmlEntities(source);
    QList<InlineMarkdownRun> runs;
    const qsizetype plainStart = scanRuns(text, 0, 0, runs, text.size(), nullptr);
    if (plainStart < text.size())
        runs.append({InlineMarkdownKind::plain, text.mid(plainStart)});
    if (runs.isEmpty())
        runs.append({InlineMarkdownKind::plain, text});
    return runs;
}

void GrowingInlineScan::clear()
{
    *this = GrowingInlineScan();
}

const QList<InlineMarkdownRun>& GrowingInlineScan::scan(const QString& text)
{
    if (trailing_) {
        runs_.removeLast();
        trailing_ = false;
    }
    // The text goes on from the last one when it holds the units whose decoding was settled.
    const bool goesOn = text.size() >= sourceStable_
        && QStringView(text).first(sourceStable_) == QStringView(source_).first(sourceStable_);
    if (!goesOn) {
        runs_.clear();
        decoded_.clear();
        sourceStable_ = 0;
        decodedStable_ = 0;
        resumeAt_ = 0;
        resumePlain_ = 0;
        resumeRuns_ = 0;
    }
    source_ = text;
    // A character reference that reaches the text's end may still be completed: the units
    // from its "&" on are decoded again next time.
    const QStringView tail = QStringView(text).sliced(sourceStable_);
    qsizetype settled = tail.size();
    if (const qsizetype amp = tail.lastIndexOf(u'&');
        amp >= 0 && std::all_of(tail.begin() + amp + 1, tail.end(), isReferenceUnit))
        settled = amp;
    decoded_.truncate(decodedStable_);
    decoded_ += decodeHtmlEntities(tail.first(settled));
    const qsizetype stable = decoded_.size();
    decoded_ += decodeHtmlEntities(tail.sliced(settled));
    sourceStable_ += settled;
    decodedStable_ = stable;

    // Every decision before the resume place looked only at settled units: its runs stay.
    runs_.resize(resumeRuns_);
    kept_ = resumeRuns_;
    scanned_ = decoded_.size() - resumeAt_;
    ScanPlace held;
    const qsizetype plainStart = scanRuns(decoded_, resumeAt_, resumePlain_, runs_, stable, &held);
    if (held.at < 0)
        held = {decoded_.size(), plainStart, runs_.size()};
    resumeAt_ = held.at;
    resumePlain_ = held.plainStart;
    resumeRuns_ = held.runs;
    if (plainStart < decoded_.size() || runs_.isEmpty()) {
        runs_.append({InlineMarkdownKind::plain, decoded_.mid(plainStart)});
        trailing_ = true;
    }
    return runs_;
}

} // namespace korvel
