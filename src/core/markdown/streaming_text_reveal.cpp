#include "markdown/streaming_text_reveal.h"

#include <algorithm>

namespace korvel {

namespace {

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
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
    if (text != fullText_) {
        const bool grew = text.startsWith(fullText_);
        fullText_ = text;
        if (!grew)
            visibleLength_ = startingLength(text.size());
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

QString StreamingTextRevealState::visibleText() const
{
    if (!isStreaming_ || fullText_.isEmpty())
        return fullText_;
    return fullText_.left(safeVisibleLength(fullText_, visibleLength_));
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
    const qsizetype limit = std::clamp<qsizetype>(length, 0, text.size());
    bool inTag = false;
    char16_t quote = 0;
    qsizetype safe = 0;
    for (qsizetype i = 0; i < limit; ++i) {
        const QChar c = text[i];
        if (!inTag) {
            if (c != u'<' || i + 1 >= text.size()) {
                safe = i + 1;
                continue;
            }
            const QChar next = text[i + 1];
            if (isAsciiLetter(next) || next == u'!' || next == u'/' || next == u'?')
                inTag = true; // safe stays before the "<"
            else
                safe = i + 1;
        } else if (quote != 0) {
            if (c.unicode() == quote)
                quote = 0;
        } else if (c == u'"' || c == u'\'') {
            quote = c.unicode();
        } else if (c == u'>') {
            inTag = false;
            safe = i + 1;
        }
    }
    qsizetype cut = (inTag || quote != 0) ? safe : limit;
    // A high surrogate is shown only together with its partner (which may not have
    // arrived yet when it ends the received text).
    if (cut > 0 && text[cut - 1].isHighSurrogate()
        && (cut == text.size() || text[cut].isLowSurrogate()))
        --cut;
    return cut;
}

} // namespace korvel
