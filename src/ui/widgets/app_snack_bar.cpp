/*
 * Paints a message as a one-line pill and shows such pills one at a time near the bottom of a
 * window. The free functions find or create the window's host, make a bar as its child and hand it
 * over through show() or enqueue(). The host keeps waiting bars in pending_ and the visible one in
 * current_: showNext places it, fades it in and starts the timer, and dismissCurrent fades it out,
 * deletes it and calls showNext again. leaving_ marks the fade-out, during which a further
 * dismissal does nothing.
 */
#include "widgets/app_snack_bar.h"

#include "theme/app_theme.h"
#include "theme/colour_emoji_text.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>

namespace korvel {
namespace {

constexpr double minPillWidth = 96;
constexpr double windowInset = 24;
constexpr double minSideMargin = 16;
constexpr double paddingHorizontal = 14;
constexpr double paddingVertical = 10;

} // namespace

// The pill hugs its message until the window limits it. In a window of 400, a message of 200 gives
// a pill of 228 with margins of 86 and scale 1. A message of 500 is first cut to 348, the margins
// rise from 12 to 16, and the pill of 368 leaves 340 for the text, so the scale is 0.68.
SnackBarGeometry appSnackBarGeometry(double windowWidth, double messageWidth)
{
    const double maxWidth = std::max(windowWidth - windowInset, minPillWidth);
    const double measured = std::min(messageWidth, maxWidth - 2 * paddingHorizontal);
    const double target = std::clamp(measured + 2 * paddingHorizontal, minPillWidth, maxWidth);
    SnackBarGeometry g;
    // The margin has the last word, so in a very narrow window the pill ends up below
    // minPillWidth: a window of 100 leaves 68.
    g.sideMargin = std::max((windowWidth - target) / 2, minSideMargin);
    g.pillWidth = std::max(windowWidth - 2 * g.sideMargin, 0.0);
    g.contentWidth = std::max(g.pillWidth - 2 * paddingHorizontal, 0.0);
    g.textScale = messageWidth > g.contentWidth && messageWidth > 0 ? g.contentWidth / messageWidth : 1.0;
    return g;
}

AppSnackBar::AppSnackBar(const QString& message, QWidget* parent, Kind kind)
    : QWidget(parent), message_(message), kind_(kind)
{
    setAttribute(Qt::WA_TranslucentBackground);
    if (kind == Kind::standard)
        alignment_ = Qt::AlignLeft;
}

void AppSnackBar::setTextAlignment(Qt::Alignment alignment)
{
    // Only the horizontal part is kept, because painting adds its own vertical centring.
    alignment_ = alignment & Qt::AlignHorizontal_Mask;
    update();
}

void AppSnackBar::setPresence(double presence)
{
    presence_ = std::clamp(presence, 0.0, 1.0);
    update();
}

double AppSnackBar::messageWidth() const
{
    // Must be the font paintEvent draws with, or the pill would not fit its text.
    const TextStyle& style = AppTheme::of(this)->snackBar.content;
    return QFontMetricsF(style.font()).horizontalAdvance(message_);
}

SnackBarGeometry AppSnackBar::geometryFor(double windowWidth) const
{
    return appSnackBarGeometry(windowWidth, messageWidth());
}

void AppSnackBar::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const SnackBarStyle& look = theme->snackBar;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(presence_);
    // Insetting by half the border keeps the whole stroke inside the widget.
    const double half = look.side.width / 2;
    const QRectF pill = QRectF(rect()).adjusted(half, half, -half, -half);
    const double radius = std::min(look.radius, pill.height() / 2);
    QPainterPath shape;
    shape.addRoundedRect(pill, radius, radius);
    painter.fillPath(shape, look.background);
    painter.setPen(QPen(look.side.color, look.side.width));
    painter.drawPath(shape);

    // One centred line of plain text, scaled down as a whole when it does not fit.
    const QRectF content = QRectF(rect()).adjusted(paddingHorizontal, paddingVertical, -paddingHorizontal,
                                                   -paddingVertical);
    const QFont font = look.content.font();
    const double natural = QFontMetricsF(font).horizontalAdvance(message_);
    const double scale = natural > content.width() && natural > 0 ? content.width() / natural : 1.0;
    painter.setFont(font);
    painter.setPen(look.content.color);
    // With the origin at the centre, the text shrinks towards the middle. The line is given in
    // unscaled units, hence the divisions: 340 of room at scale 0.68 is a line of 500. When the
    // message fits, the line spans the whole content, so left or right alignment reaches its
    // edges.
    painter.translate(content.center());
    painter.scale(scale, scale);
    const QRectF line(-std::max(natural, content.width() / scale) / 2, -content.height() / scale / 2,
                      std::max(natural, content.width() / scale), content.height() / scale);
    drawTextWithColourEmoji(&painter, line, (alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine,
                            message_);
}

AppSnackBarHost::AppSnackBarHost(QWidget* window) : QWidget(window), displayTimer_(new QTimer(this))
{
    setObjectName(QStringLiteral("korvelSnackBarHost"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    displayTimer_->setSingleShot(true);
    connect(displayTimer_, &QTimer::timeout, this, &AppSnackBarHost::dismissCurrent);
    if (window) {
        window->installEventFilter(this);
        setGeometry(window->rect());
    }
    // Qualified because show(AppSnackBar*) hides the base's show() in this class.
    QWidget::show();
    raise();
}

AppSnackBarHost* AppSnackBarHost::of(QWidget* context)
{
    if (!context)
        return nullptr;
    QWidget* window = context->window();
    if (auto* host = window->findChild<AppSnackBarHost*>(QStringLiteral("korvelSnackBarHost"), Qt::FindDirectChildrenOnly))
        return host;
    return new AppSnackBarHost(window);
}

// Cuts the current bar short, but the new one still goes behind those already waiting. If the
// current bar is already leaving, the end of its fade brings up the next.
void AppSnackBarHost::show(AppSnackBar* snackBar)
{
    if (!snackBar)
        return;
    snackBar->setParent(this);
    snackBar->hide();
    pending_.append(snackBar);
    if (current_)
        dismissCurrent();
    else
        showNext();
}

void AppSnackBarHost::enqueue(AppSnackBar* snackBar)
{
    if (!snackBar)
        return;
    snackBar->setParent(this);
    snackBar->hide();
    pending_.append(snackBar);
    if (!current_)
        showNext();
}

int AppSnackBarHost::displayMsFor(const AppSnackBar* snackBar) const
{
    if (!snackBar)
        return displayMs_;
    if (const auto own = snackBar->displayMs())
        return *own;
    return snackBar->kind() == AppSnackBar::Kind::standard ? standardDisplayMs_ : displayMs_;
}

void AppSnackBarHost::showNext()
{
    // An entry that turns out null leaves current_ empty, so the loop moves on to the one after
    // it.
    while (!pending_.isEmpty() && !current_)
        current_ = pending_.takeFirst();
    if (!current_)
        return;
    raise();
    placeCurrent();
    current_->show();
    emit snackBarShown(current_->message());
    auto* enter = new QVariantAnimation(current_);
    enter->setDuration(animationMs_);
    enter->setStartValue(0.0);
    enter->setEndValue(1.0);
    connect(enter, &QVariantAnimation::valueChanged, current_.data(),
            [bar = current_.data()](const QVariant& v) { bar->setPresence(v.toDouble()); });
    enter->start(QAbstractAnimation::DeleteWhenStopped);
    // The timer starts together with the fade-in, so the fade's length is added to give the bar
    // its full time at full presence.
    displayTimer_->start(displayMsFor(current_) + animationMs_);
}

void AppSnackBarHost::dismissCurrent()
{
    if (!current_ || leaving_)
        return;
    leaving_ = true;
    displayTimer_->stop();
    AppSnackBar* bar = current_;
    // Owned by the host, not the bar: should the bar be destroyed during the fade, finished still
    // arrives and the queue goes on. The guarded pointer then reads null and the reported message
    // is empty.
    auto* exit = new QVariantAnimation(this);
    exit->setDuration(animationMs_);
    exit->setStartValue(bar->presence());
    exit->setEndValue(0.0);
    connect(exit, &QVariantAnimation::valueChanged, bar, [bar](const QVariant& v) { bar->setPresence(v.toDouble()); });
    connect(exit, &QVariantAnimation::finished, this, [this, bar = QPointer<AppSnackBar>(bar)] {
        const QString message = bar ? bar->message() : QString();
        if (bar)
            bar->deleteLater();
        // Both must be reset before showNext, which takes a waiting bar only while current_ is
        // empty.
        current_ = nullptr;
        leaving_ = false;
        emit snackBarDismissed(message);
        showNext();
    });
    exit->start(QAbstractAnimation::DeleteWhenStopped);
}

void AppSnackBarHost::placeCurrent()
{
    if (!current_)
        return;
    const auto theme = AppTheme::of(current_);
    const SnackBarGeometry g = current_->geometryFor(width());
    const QFontMetricsF metrics(theme->snackBar.content.font());
    // Rounded up so the line is not clipped: a line height of 17.2 plus 20 of padding gives 38.
    const int height = int(std::ceil(metrics.height() + 2 * paddingVertical));
    const int bottom = int(std::lround(theme->snackBar.insetBottom));
    current_->setGeometry(int(std::lround(g.sideMargin)), std::max(0, this->height() - bottom - height),
                          int(std::lround(g.pillWidth)), height);
}

bool AppSnackBarHost::eventFilter(QObject* watched, QEvent* event)
{
    // The host has to cover the window before the bar is placed, since placeCurrent measures
    // against the host's size.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        placeCurrent();
    }
    return QWidget::eventFilter(watched, event);
}

AppSnackBar* appSnackBar(QWidget* context, const QString& message)
{
    AppSnackBarHost* host = AppSnackBarHost::of(context);
    return new AppSnackBar(message, host);
}

void showAppSnackBar(QWidget* context, const QString& message)
{
    if (AppSnackBarHost* host = AppSnackBarHost::of(context))
        host->show(appSnackBar(context, message));
}

// Unlike showAppSnackBar, this waits its turn and leaves the current bar its full time. The given
// alignment replaces the left default of the standard kind.
void showStandardSnackBar(QWidget* context, const QString& message, Qt::Alignment alignment)
{
    AppSnackBarHost* host = AppSnackBarHost::of(context);
    if (!host)
        return;
    auto* bar = new AppSnackBar(message, host, AppSnackBar::Kind::standard);
    bar->setTextAlignment(alignment);
    host->enqueue(bar);
}

} // namespace korvel
