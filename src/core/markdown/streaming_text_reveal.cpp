#include "markdown/streaming_text_reveal.h"

#include <algorithm>

namespace korvel {

namespace {

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

using CutScan = StreamingTextRevealState::CutScan;

// Walks the code units of text from scan.pos up to limit and returns the cut for limit.
// scan is left at the furthest point whose state the rest of the text cannot change: a
// "<" that ends the text is shown as text now but may open a tag once more arrives, so
// the walk is left before it.
qsizetype walkCut(QStringView text, qsizetype limit, CutScan& scan)
{
    CutScan s = scan;
    bool endsInLt = false;
    for (qsizetype i = s.pos; i < limit; ++i) {
        const QChar c = text[i];
        if (!s.inTag) {
            if (c != u'<') {
                s.safe = i + 1;
                continue;
            }
            if (i + 1 >= text.size()) {
                scan = s;
                scan.pos = i;
                endsInLt = true;
                s.safe = i + 1;
                continue;
            }
            const QChar next = text[i + 1];
            if (isAsciiLetter(next) || next == u'!' || next == u'/' || next == u'?')
                s.inTag = true; // safe stays before the "<"
            else
                s.safe = i + 1;
        } else if (s.quote != 0) {
            if (c.unicode() == s.quote)
                s.quote = 0;
        } else if (c == u'"' || c == u'\'') {
            s.quote = c.unicode();
        } else if (c == u'>') {
            s.inTag = false;
            s.safe = i + 1;
        }
    }
    s.pos = std::max(s.pos, limit);
    if (!endsInLt)
        scan = s;
    qsizetype cut = (s.inTag || s.quote != 0) ? s.safe : limit;
    // A high surrogate is shown only together with its partner (which may not have
    // arrived yet when it ends the received text).
    if (cut > 0 && text[cut - 1].isHighSurrogate()
        && (cut == text.size() || text[cut].isLowSurrogate()))
        --cut;
    return cut;
}

} // namespace

StreamingTextRevealState::StreamingTextRevealState(const QString& text, bool isStreaming)
    : fullText_(text), isStreaming_(isStreaming)
{
    visibleLength_ = isStreaming ? startingLength(text.size()) : text.size();
    timerActive_ = isStreaming && visibleLength_ < text.size();
}

void StreamingTextRevealState::update(const QString& text, bool isStreaming)
{
    lastComparedUnits_ = 0;
    if (!StreamedText(text).sameAs(StreamedText(fullText_))) {
        lastComparedUnits_ = std::min(text.size(), fullText_.size());
        const bool grew = text.size() >= fullText_.size() && QStringView(text).startsWith(fullText_);
        fullText_ = text;
        if (!grew) {
            visibleLength_ = startingLength(text.size());
            cutScan_ = {};
            ++textSerial_;
        }
    }
    isStreaming_ = isStreaming;
    if (isStreaming) {
        timerActive_ = true;
    } else {
        timerActive_ = false;
        visibleLength_ = fullText_.size();
    }
}

bool StreamingTextRevealState::onTick()
{
    const qsizetype n = fullText_.size();
    if (!isStreaming_) {
        timerActive_ = false;
        if (visibleLength_ < n) {
            visibleLength_ = n;
            return true;
        }
        return false;
    }
    if (visibleLength_ >= n)
        return false;
    visibleLength_ = std::min(n, visibleLength_ + revealStep(n - visibleLength_));
    return true;
}

qsizetype StreamingTextRevealState::visibleCut() const
{
    if (!isStreaming_ || fullText_.isEmpty())
        return fullText_.size();
    const qsizetype limit = std::clamp<qsizetype>(visibleLength_, 0, fullText_.size());
    if (limit < cutScan_.pos)
        cutScan_ = {};
    lastCutWalk_ = limit - cutScan_.pos;
    return walkCut(fullText_, limit, cutScan_);
}

QString StreamingTextRevealState::visibleText() const
{
    return visible().toString();
}

qsizetype StreamingTextRevealState::startingLength(qsizetype n)
{
    return n <= 80 ? 0 : n - 40;
}

qsizetype StreamingTextRevealState::revealStep(qsizetype waiting)
{
    if (waiting <= 60)
        return 8;
    if (waiting <= 200)
        return 22;
    return std::min<qsizetype>(waiting / 5, 80);
}

qsizetype StreamingTextRevealState::safeVisibleLength(QStringView text, qsizetype length)
{
    CutScan scan;
    return walkCut(text, std::clamp<qsizetype>(length, 0, text.size()), scan);
}

} // namespace korvel
