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

// Scans the text to its end, appending the runs but the plain run that ends the text;
// returns where that plain run starts.
qsizetype scanRuns(const QString& text, QList<InlineMarkdownRun>& runs)
{
    qsizetype p = 0;
    qsizetype plainStart = 0;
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
        // The match at p, if any.
        qsizetype end = -1;
        InlineMarkdownKind kind = InlineMarkdownKind::plain;
        qsizetype innerStart = 0;
        qsizetype innerEnd = 0;
        if (c == u'`') {
            const qsizetype q = codeEnd.from(p + 1);
            if (q < n && t[q] == u'`' && q > p + 1)
                end = q + 1, kind = InlineMarkdownKind::code, innerStart = p + 1, innerEnd = q;
        } else if (c == u'[') {
            const qsizetype q = bracket.from(p + 1);
            if (q < n && q > p + 1) {
                if (q + 1 < n && t[q + 1] == u'(') {
                    const qsizetype r = paren.from(q + 2);
                    if (r < n && r > q + 2)
                        end = r + 1, kind = InlineMarkdownKind::link, innerStart = p + 1, innerEnd = q;
                }
            }
        } else if (c == u'*' || c == u'_') {
            const bool isStarMarker = c == u'*';
            if (p + 1 < n && t[p + 1] == c) {
                const qsizetype q = (isStarMarker ? star : underscore).from(p + 2);
                if (q < n && q > p + 2) {
                    if (q + 1 < n && t[q + 1] == c)
                        end = q + 2, kind = InlineMarkdownKind::bold, innerStart = p + 2, innerEnd = q;
                }
            }
            if (end < 0) {
                const qsizetype q = (isStarMarker ? starLine : underscoreLine).from(p + 1);
                if (q < n && t[q] == c && q > p + 1)
                    end = q + 1, kind = InlineMarkdownKind::italic, innerStart = p + 1, innerEnd = q;
            }
        }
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
    const qsizetype plainStart = scanRuns(text, runs);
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

qsizetype GrowingInlineScan::next(quint8 kinds, qsizetype from) const
{
    qsizetype found = -1;
    for (int kind = 0; kind < unitKinds; ++kind) {
        if (!(kinds & (1 << kind)))
            continue;
        const std::vector<qsizetype>& at = units_[size_t(kind)];
        const auto it = std::lower_bound(at.begin(), at.end(), from);
        if (it != at.end() && (found < 0 || *it < found))
            found = *it;
    }
    return found;
}

GrowingInlineScan::Reading GrowingInlineScan::read(qsizetype p) const
{
    // As scanRuns decides at p, asking the settled text only. Past it stand at most a
    // character reference not yet complete ("&" and letters, digits or "#"): no marker and
    // no unit a partner search stops at, so a search that finds nothing settled finds
    // nothing at all, and a unit looked at past the settled text is none a match needs.
    const QStringView t(decoded_);
    const qsizetype settled = decodedStable_;
    const QChar c = t[p];
    Reading r;
    const auto match = [&](qsizetype end, InlineMarkdownKind kind, qsizetype innerStart, qsizetype innerEnd) {
        r.end = end;
        r.kind = kind;
        r.innerStart = innerStart;
        r.innerEnd = innerEnd;
    };
    if (c == u'`') {
        const qsizetype q = next(backtick | newline, p + 1);
        if (q < 0)
            r.waitsFor = backtick | newline;
        else if (t[q] == u'`' && q > p + 1)
            match(q + 1, InlineMarkdownKind::code, p + 1, q);
    } else if (c == u'[') {
        const qsizetype q = next(closeBracket, p + 1);
        if (q < 0) {
            r.waitsFor = closeBracket;
        } else if (q > p + 1) {
            if (q + 1 >= settled) {
                r.waitsAt = q + 1;
            } else if (t[q + 1] == u'(') {
                const qsizetype e = next(closeParen, q + 2);
                if (e < 0)
                    r.waitsFor = closeParen;
                else if (e > q + 2)
                    match(e + 1, InlineMarkdownKind::link, p + 1, q);
            }
        }
    } else if (c == u'*' || c == u'_') {
        const quint8 own = c == u'*' ? star : underscore;
        if (p + 1 >= settled) {
            r.waitsAt = p + 1;
        } else if (t[p + 1] == c) {
            // Bold, or else italic, whose partner search stops at once at p + 1.
            const qsizetype q = next(own, p + 2);
            if (q < 0)
                r.waitsFor = own;
            else if (q > p + 2 && q + 1 >= settled)
                r.waitsAt = q + 1;
            else if (q > p + 2 && t[q + 1] == c)
                match(q + 2, InlineMarkdownKind::bold, p + 2, q);
        } else {
            const qsizetype q = next(own | newline, p + 1);
            if (q < 0)
                r.waitsFor = own | newline;
            else if (t[q] == c && q > p + 1)
                match(q + 1, InlineMarkdownKind::italic, p + 1, q);
        }
    }
    return r;
}

void GrowingInlineScan::wait(qsizetype at, qsizetype plainStart, qsizetype runs, const Reading& reading)
{
    waiting_.push_back({at, plainStart, runs, reading.waitsFor, reading.waitsAt});
    if (reading.waitsFor)
        waitingFor_[reading.waitsFor].push_back(at);
    else
        waitingAt_.emplace(reading.waitsAt, at);
}

void GrowingInlineScan::scanOn(qsizetype from, qsizetype plainStart)
{
    auto marker = std::lower_bound(markers_.begin(), markers_.end(), from);
    while (marker != markers_.end()) {
        const qsizetype at = *marker;
        const Reading r = read(at);
        if (r.end < 0) {
            if (r.waitsFor || r.waitsAt >= 0)
                wait(at, plainStart, qsizetype(runs_.size()), r);
            ++marker;
            continue;
        }
        if (at > plainStart)
            runs_.push_back({InlineMarkdownKind::plain, decoded_.mid(plainStart, at - plainStart)});
        runs_.push_back({r.kind, decoded_.mid(r.innerStart, r.innerEnd - r.innerStart)});
        plainStart = r.end;
        marker = std::lower_bound(marker, markers_.end(), r.end);
    }
    resumePlain_ = plainStart;
    resumeRuns_ = qsizetype(runs_.size());
}

const std::deque<InlineMarkdownRun>& GrowingInlineScan::scan(const QString& text)
{
    if (trailing_) {
        runs_.pop_back();
        trailing_ = false;
    }
    // The text goes on from the last one when it holds the units whose decoding was settled.
    const bool goesOn = text.size() >= sourceStable_
        && QStringView(text).first(sourceStable_) == QStringView(source_).first(sourceStable_);
    if (!goesOn)
        clear();
    scanned_ = 0;
    const qsizetype settledBefore = decodedStable_;
    // A character reference that reaches the text's end may still be completed: the units
    // from its "&" on are decoded again once it settles. Till then they decode to
    // themselves, so what arrived behind them is only appended.
    const QStringView tail = QStringView(text).sliced(sourceStable_);
    const qsizetype open = source_.size() - sourceStable_; // the open reference's units
    if (open > 0 && text.size() >= source_.size() && tail.first(open) == QStringView(source_).sliced(sourceStable_)
        && std::all_of(tail.begin() + open, tail.end(), isReferenceUnit)) {
        decoded_ += tail.sliced(open);
        scanned_ += tail.size() - open;
    } else {
        qsizetype settled = tail.size();
        if (const qsizetype amp = tail.lastIndexOf(u'&');
            amp >= 0 && std::all_of(tail.begin() + amp + 1, tail.end(), isReferenceUnit))
            settled = amp;
        decoded_.truncate(decodedStable_);
        decoded_ += decodeHtmlEntities(tail.first(settled));
        const qsizetype stable = decoded_.size();
        decoded_ += tail.sliced(settled); // without its ";" it decodes to itself
        scanned_ += tail.size();
        sourceStable_ += settled;
        decodedStable_ = stable;
    }
    source_ = text;

    // The units that settled now are noted by kind.
    quint8 arrived = 0;
    const QStringView t(decoded_);
    for (qsizetype i = settledBefore; i < decodedStable_; ++i) {
        int kind = -1;
        switch (t[i].unicode()) {
        case u'`': kind = 0; break;
        case u'\n': kind = 1; break;
        case u']': kind = 2; break;
        case u')': kind = 3; break;
        case u'*': kind = 4; break;
        case u'_': kind = 5; break;
        case u'[': markers_.push_back(i); break;
        default: break;
        }
        if (kind < 0)
            continue;
        units_[size_t(kind)].push_back(i);
        arrived |= quint8(1 << kind);
        if (kind == 0 || kind >= 4)
            markers_.push_back(i);
    }

    // The markers waiting for what settled are read again, in the text's order; the first
    // that closes now drops what was read after it, which is read again behind its match.
    std::vector<qsizetype> woken;
    for (size_t kinds = 1; kinds < waitingFor_.size(); ++kinds) {
        if (!(kinds & arrived) || waitingFor_[kinds].empty())
            continue;
        woken.insert(woken.end(), waitingFor_[kinds].begin(), waitingFor_[kinds].end());
        waitingFor_[kinds].clear();
    }
    while (!waitingAt_.empty() && waitingAt_.begin()->first < decodedStable_) {
        woken.push_back(waitingAt_.begin()->second);
        waitingAt_.erase(waitingAt_.begin());
    }
    std::sort(woken.begin(), woken.end());
    woken.erase(std::unique(woken.begin(), woken.end()), woken.end());
    bool closed = false;
    for (const qsizetype at : woken) {
        const auto w = std::lower_bound(waiting_.begin(), waiting_.end(), at,
                                        [](const Waiting& a, qsizetype place) { return a.at < place; });
        // Listed under what it waited for before: it settled or waits for something else.
        if (w == waiting_.end() || w->at != at
            || !((w->waitsFor & arrived) || (!w->waitsFor && w->waitsAt >= 0 && w->waitsAt < decodedStable_)))
            continue;
        ++scanned_;
        const Reading r = read(at);
        if (r.end >= 0) {
            const Waiting was = *w;
            settledWaiting_ -= std::count_if(w, waiting_.end(), [](const Waiting& a) {
                return !a.waitsFor && a.waitsAt < 0;
            });
            waiting_.erase(w, waiting_.end());
            runs_.resize(size_t(was.runs));
            kept_ = was.runs;
            if (at > was.plainStart)
                runs_.push_back({InlineMarkdownKind::plain, decoded_.mid(was.plainStart, at - was.plainStart)});
            runs_.push_back({r.kind, decoded_.mid(r.innerStart, r.innerEnd - r.innerStart)});
            scanOn(r.end, r.end);
            closed = true;
            break;
        }
        w->waitsFor = r.waitsFor;
        w->waitsAt = r.waitsAt;
        if (r.waitsFor)
            waitingFor_[r.waitsFor].push_back(at);
        else if (r.waitsAt >= 0)
            waitingAt_.emplace(r.waitsAt, at);
        else
            ++settledWaiting_;
    }
    if (!closed) {
        // Every reading before the settled text's last end stays: the scan goes on there.
        runs_.resize(size_t(resumeRuns_));
        kept_ = resumeRuns_;
        scanOn(settledBefore, resumePlain_);
    }
    if (settledWaiting_ > 64 && settledWaiting_ * 2 > qsizetype(waiting_.size())) {
        std::erase_if(waiting_, [](const Waiting& a) { return !a.waitsFor && a.waitsAt < 0; });
        settledWaiting_ = 0;
    }
    if (resumePlain_ < decoded_.size() || runs_.empty()) {
        runs_.push_back({InlineMarkdownKind::plain, decoded_.mid(resumePlain_)});
        trailing_ = true;
    }
    return runs_;
}

} // namespace korvel
