#include "message_views/streaming_text_reveal.h"

#include <QEvent>
#include <QTimer>

namespace korvel {

QtRevealTimer::QtRevealTimer() : timer_(std::make_unique<QTimer>())
{
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] {
        if (onTick_)
            onTick_();
    });
}

QtRevealTimer::~QtRevealTimer() = default;

void QtRevealTimer::start(int intervalMs, std::function<void()> onTick)
{
    onTick_ = std::move(onTick);
    timer_->start(intervalMs);
}

void QtRevealTimer::stop()
{
    timer_->stop();
}

bool QtRevealTimer::isActive() const
{
    return timer_->isActive();
}

namespace {

StreamingTextReveal::TimerFactory& defaultTimerFactory()
{
    static StreamingTextReveal::TimerFactory factory;
    return factory;
}

std::unique_ptr<RevealTimer> makeDefaultTimer()
{
    if (const auto& factory = defaultTimerFactory())
        return factory();
    return std::make_unique<QtRevealTimer>();
}

} // namespace

void StreamingTextReveal::setDefaultTimerFactory(TimerFactory factory)
{
    defaultTimerFactory() = std::move(factory);
}

StreamingTextReveal::StreamingTextReveal(const QString& text, bool isStreaming, Builder builder, QWidget* parent,
                                         std::unique_ptr<RevealTimer> timer)
    : QWidget(parent), state_(text, isStreaming), builder_(std::move(builder)),
      timer_(timer ? std::move(timer) : makeDefaultTimer())
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    rebuild();
    syncTimer();
}

StreamingTextReveal::~StreamingTextReveal()
{
    timer_->stop();
}

void StreamingTextReveal::setText(const QString& text, bool isStreaming)
{
    state_.update(text, isStreaming);
    rebuild();
    syncTimer();
}

void StreamingTextReveal::onTick()
{
    if (state_.onTick())
        rebuild();
    syncTimer();
}

void StreamingTextReveal::syncTimer()
{
    if (state_.timerActive() && !timer_->isActive())
        timer_->start(StreamingTextRevealState::tickIntervalMs, [this] { onTick(); });
    else if (!state_.timerActive() && timer_->isActive())
        timer_->stop();
}

void StreamingTextReveal::rebuild()
{
    const StreamedText visible = state_.visible();
    // While the state's text serial stays, every received text extends the shown one, so
    // the cuts alone tell whether the visible text is unchanged or extends the shown one.
    const bool sameLine = built_ && state_.textSerial() == shownSerial_;
    // With an updater the view also hears of the end of the stream (its final parse).
    if (sameLine && visible.length == shown_.length
        && (!updater_ || shownStreaming_ == state_.isStreaming()))
        return;
    const TextChange change = sameLine && visible.length >= shown_.length ? TextChange::Extends
                                                                           : TextChange::Replaces;
    built_ = true;
    shown_ = visible;
    shownSerial_ = state_.textSerial();
    shownStreaming_ = state_.isStreaming();
    if (view_ && updater_ && updater_(view_, visible, change, state_.isStreaming())) {
        updateGeometry();
        return;
    }
    QWidget* next = builder_ ? builder_(visible.toString()) : nullptr;
    if (view_) {
        view_->hide();
        view_->deleteLater();
    }
    view_ = next;
    if (next) {
        // The view covers the reveal and takes its size before it shows: no layout asks it
        // for a size at a width it is never given (a long reply would be laid out there).
        next->setParent(this);
        next->setGeometry(rect());
        next->setAttribute(Qt::WA_Resized);
        next->show();
    }
    updateGeometry();
}

void StreamingTextReveal::resizeEvent(QResizeEvent* event)
{
    if (view_)
        view_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

bool StreamingTextReveal::event(QEvent* event)
{
    // The view's height changed by itself (a picture arrived, details toggled): the host
    // measures the reveal again.
    if (event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QWidget::event(event);
}

bool StreamingTextReveal::hasHeightForWidth() const
{
    return view_ && view_->hasHeightForWidth();
}

int StreamingTextReveal::heightForWidth(int width) const
{
    return view_ ? view_->heightForWidth(width) : 0;
}

QSize StreamingTextReveal::sizeHint() const
{
    return view_ ? view_->sizeHint() : QSize(0, 0);
}

} // namespace korvel
