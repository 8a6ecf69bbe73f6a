#pragma once

// The typing effect of a reply that is still streaming in, without the widget: which
// prefix of the received text is shown, how far each 100 ms tick moves it, and where the
// cut may fall so that no HTML tag and no surrogate pair is cut in half.

#include "markdown/streamed_text.h"

#include <QString>
#include <QStringView>

namespace korvel {

class StreamingTextRevealState {
public:
    static constexpr int tickIntervalMs = 100;

    // Construction with the widget's first text.
    StreamingTextRevealState(const QString& text, bool isStreaming);

    // The widget was given a new text or streaming flag. Whether the text extends the
    // previous one is decided here, once per new text: the same buffer is unchanged
    // without a look, any other text is compared with the previous one once.
    void update(const QString& text, bool isStreaming);

    // One timer tick; returns true when the visible length changed (a rebuild is due).
    bool onTick();

    // Where the visible text ends in fullText(): the walk for it covers what was revealed
    // since the last call, nothing is copied.
    qsizetype visibleCut() const;
    // The visible text as the received text and the cut (no copy).
    StreamedText visible() const { return {fullText_, visibleCut()}; }
    // The visible text as a string of its own (a copy of the prefix).
    QString visibleText() const;
    // Counts the texts that did not extend the text before them: while it stays the same,
    // every fullText() since extends the earlier ones, so a visible text extends another
    // exactly when its cut is not before the other's.
    quint64 textSerial() const { return textSerial_; }

    const QString& fullText() const { return fullText_; }
    qsizetype visibleLength() const { return visibleLength_; }
    bool isStreaming() const { return isStreaming_; }
    // Whether the periodic timer should be running.
    bool timerActive() const { return timerActive_; }

    // The visible length a new text of n code units starts with.
    static qsizetype startingLength(qsizetype n);
    // How far one tick moves when `waiting` code units are held back.
    static qsizetype revealStep(qsizetype waiting);
    // The cut point moved back before any HTML tag it would fall inside, and never
    // between the two halves of a surrogate pair.
    static qsizetype safeVisibleLength(QStringView text, qsizetype length);

    // How many code units the last visibleText() walked to find its cut (for tests and
    // benchmarks): while the text only grows, each call walks what was revealed since.
    qsizetype lastCutWalk() const { return lastCutWalk_; }
    // How many code units the last update() compared (for tests): the previous text's
    // length for a new text, nothing for the same one.
    qsizetype lastComparedUnits() const { return lastComparedUnits_; }

    // Where a walk for the cut stands after the code units before pos.
    struct CutScan {
        qsizetype pos = 0;
        qsizetype safe = 0;
        char16_t quote = 0;
        bool inTag = false;
    };

private:
    QString fullText_;
    qsizetype visibleLength_ = 0;
    bool isStreaming_ = false;
    bool timerActive_ = false;
    quint64 textSerial_ = 0;
    qsizetype lastComparedUnits_ = 0;
    // The walk of fullText_ so far; it never depends on where the text ends, so it stays
    // valid while the text only grows.
    mutable CutScan cutScan_;
    mutable qsizetype lastCutWalk_ = 0;
};

} // namespace korvel
