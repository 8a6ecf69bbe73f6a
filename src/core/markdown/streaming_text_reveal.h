#pragma once

// The typing effect of a reply that is still streaming in, without the widget: which
// prefix of the received text is shown, how far each 100 ms tick moves it, and where the
// cut may fall so that no HTML tag and no surrogate pair is cut in half.

#include <QString>
#include <QStringView>

namespace korvel {

class StreamingTextRevealState {
public:
    static constexpr int tickIntervalMs = 100;

    // Construction with the widget's first text.
    StreamingTextRevealState(const QString& text, bool isStreaming);

    // The widget was given a new text or streaming flag.
    void update(const QString& text, bool isStreaming);

    // One timer tick; returns true when the visible length changed (a rebuild is due).
    bool onTick();

    // What the builder gets.
    QString visibleText() const;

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
    // The walk of fullText_ so far; it never depends on where the text ends, so it stays
    // valid while the text only grows.
    mutable CutScan cutScan_;
    mutable qsizetype lastCutWalk_ = 0;
};

} // namespace korvel
