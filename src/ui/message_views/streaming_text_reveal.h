#pragma once

// The typing effect of a reply that is still streaming in: holds back part of the text
// and releases it every 100 ms, handing the visible prefix to a builder (a message view).

#include "markdown/streaming_text_reveal.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

namespace korvel {

// The periodic tick of a reveal. The default runs a QTimer; tests fire ticks by hand.
class RevealTimer {
public:
    virtual ~RevealTimer() = default;
    virtual void start(int intervalMs, std::function<void()> onTick) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class QtRevealTimer final : public RevealTimer {
public:
    QtRevealTimer();
    ~QtRevealTimer() override;
    void start(int intervalMs, std::function<void()> onTick) override;
    void stop() override;
    bool isActive() const override;

private:
    std::unique_ptr<QTimer> timer_;
    std::function<void()> onTick_;
};

class StreamingTextReveal : public QWidget {
    Q_OBJECT
public:
    using TimerFactory = std::function<std::unique_ptr<RevealTimer>()>;
    // The timer of every reveal made without its own (the bubbles'): tests and benchmarks
    // drive the ticks; an empty factory restores the QTimer.
    static void setDefaultTimerFactory(TimerFactory factory);

    // Builds the view of the visible text; the reveal owns what it returns.
    using Builder = std::function<QWidget*(const QString& visibleText)>;
    // Shows a new visible text in the current view in place (a tick then costs only what
    // changed); false when the view cannot, and the builder makes a new one. The text comes
    // as the received text and the cut (nothing copied), with how it relates to the text
    // the view shows. MarkdownMessage::updateRevealedView fits here.
    using Updater = std::function<bool(QWidget* view, const StreamedText& visible, TextChange change,
                                       bool isStreaming)>;

    StreamingTextReveal(const QString& text, bool isStreaming, Builder builder, QWidget* parent = nullptr,
                        std::unique_ptr<RevealTimer> timer = nullptr);
    ~StreamingTextReveal() override;

    // The owner's new text or streaming flag.
    void setText(const QString& text, bool isStreaming);
    // Without an updater every visible change builds a new view.
    void setUpdater(Updater updater) { updater_ = std::move(updater); }

    // What the view was last given (visibleText() copies it).
    const StreamedText& visible() const { return shown_; }
    QString visibleText() const { return shown_.toString(); }
    qsizetype visibleLength() const { return shown_.length; }
    QWidget* view() const { return view_; }
    const StreamingTextRevealState& state() const { return state_; }
    bool timerActive() const { return timer_->isActive(); }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void onTick();
    void syncTimer();
    void rebuild();

    StreamingTextRevealState state_;
    Builder builder_;
    Updater updater_;
    std::unique_ptr<RevealTimer> timer_;
    QPointer<QWidget> view_;
    StreamedText shown_;
    quint64 shownSerial_ = 0;
    bool shownStreaming_ = false;
    bool built_ = false;
};

} // namespace korvel
