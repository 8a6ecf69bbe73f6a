#include "app/navigator.h"

#include "widgets/widget_helpers.h"

#include "theme/app_theme.h"
#include "theme/theme_transition.h"

#include <QApplication>
#include <QBackingStore>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QSignalBlocker>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvel {

namespace {
constexpr int dialogMargin = 24;
// The page beneath a form dialog is drawn small, at about this many pixels whatever the
// window's size: its cost then stays the same at any size, and its text is already past
// reading at that size.
constexpr qreal belowRenderPixels = 480.0 * 300.0;
// The drawn page is shrunk on to this fraction of the window and drawn back smoothly: a
// blur wide enough that no text survives it.
constexpr int belowBlurFactor = 12;

// Whether the widget or a visible widget inside it carries an enabled graphics effect.
bool effectInside(const QWidget* widget)
{
    if (widget->graphicsEffect() && widget->graphicsEffect()->isEnabled())
        return true;
    for (const QObject* child : widget->children()) {
        const auto* inner = qobject_cast<const QWidget*>(child);
        if (inner && !inner->isHidden() && !inner->isWindow() && effectInside(inner))
            return true;
    }
    return false;
}

// Draws the widget and its visible children through a painter that scales, at `offset`
// (in the painter's coordinates). Qt cannot draw a widget's graphics effect through a
// painter that scales (the effect takes its source at the full size, so the widget and
// everything inside it land in the wrong place) nor into a picture of that widget alone
// (nothing is drawn): a widget with an effect is drawn here without it, into a picture of
// its own at the painter's scale, which is then drawn at the opacity an opacity effect
// gives, with a drop shadow's shape beneath it. Other effects are left out: past the blur
// they hardly show. Widgets without effects inside are drawn in one pass.
void renderScaled(QPainter& painter, QWidget* widget, QPoint offset, QWidget::RenderFlags flags)
{
    if (!effectInside(widget)) {
        widget->render(&painter, offset, QRegion(), flags | QWidget::DrawChildren);
        return;
    }
    if (QGraphicsEffect* effect = widget->graphicsEffect(); effect && effect->isEnabled()) {
        const QTransform scale = painter.deviceTransform();
        const QSize pixels = QSizeF(widget->width() * std::abs(scale.m11()), widget->height() * std::abs(scale.m22()))
                                 .toSize().expandedTo(QSize(1, 1));
        QImage picture(pixels, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        {
            const QSignalBlocker quiet(effect);
            effect->setEnabled(false);
            QPainter inner(&picture);
            inner.scale(qreal(pixels.width()) / widget->width(), qreal(pixels.height()) / widget->height());
            renderScaled(inner, widget, QPoint(), flags);
            effect->setEnabled(true);
        }
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        if (auto* opacity = qobject_cast<QGraphicsOpacityEffect*>(effect))
            painter.setOpacity(painter.opacity() * opacity->opacity());
        if (auto* drop = qobject_cast<QGraphicsDropShadowEffect*>(effect)) {
            // The shadow as the widget's shape in the shadow's colour, offset; its soft
            // edge is left to the blur of the whole picture.
            QImage shadow = picture;
            QPainter tint(&shadow);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(shadow.rect(), drop->color());
            tint.end();
            painter.drawImage(QRectF(QPointF(offset) + drop->offset(), QSizeF(widget->size())), shadow);
        }
        painter.drawImage(QRect(offset, widget->size()), picture);
        painter.restore();
        return;
    }
    widget->render(&painter, offset, QRegion(), flags);
    painter.save();
    painter.setClipRect(QRect(offset, widget->size()), Qt::IntersectClip);
    for (QObject* child : widget->children()) {
        auto* inner = qobject_cast<QWidget*>(child);
        if (inner && !inner->isHidden() && !inner->isWindow())
            renderScaled(painter, inner, offset + inner->pos(), {});
    }
    painter.restore();
}

// The reduced picture of the page beneath blurred: shrunk on to 1/belowBlurFactor of the
// window's size in device pixels (`full`). Drawn back at the window's size with smooth
// scaling, it shows no text.
QImage blurredPicture(const QImage& reduced, QSize full)
{
    if (reduced.isNull() || full.isEmpty())
        return {};
    const QSize small(std::max(1, full.width() / belowBlurFactor), std::max(1, full.height() / belowBlurFactor));
    // Smooth halvings before the last step average every pixel in, not just samples.
    QImage shrunk = reduced;
    while (shrunk.width() / 2 >= small.width() && shrunk.height() / 2 >= small.height())
        shrunk = shrunk.scaled(shrunk.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return shrunk.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The picture over an opaque ground: the dialog draws it as all it shows beneath.
QImage opaqueOver(const QImage& picture, const QColor& ground)
{
    if (picture.isNull())
        return {};
    QImage out(picture.size(), QImage::Format_RGB32);
    out.fill(ground.rgb());
    QPainter painter(&out);
    painter.drawImage(0, 0, picture);
    painter.end();
    return out;
}

// The window's pixels in `area` (device pixels of `shown`), shrunk on to 1/belowBlurFactor
// of its size: each small pixel is the mean of a grid of 4 x 4 samples spread over the
// block it stands for. It reads a fixed number of pixels per small pixel, a ninth of the
// area at the usual factor, and no widget is drawn. Null for a picture of another format.
QImage sampledPicture(const QImage& shown, QRect area)
{
    area = area.intersected(shown.rect());
    const QImage::Format format = shown.format();
    if (area.isEmpty()
        || (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied))
        return {};
    const int width = std::max(1, area.width() / belowBlurFactor);
    const int height = std::max(1, area.height() / belowBlurFactor);
    constexpr int grid = 4;
    QImage out(width, height, QImage::Format_RGB32);
    for (int j = 0; j < height; ++j) {
        const int top = area.top() + int(qint64(j) * area.height() / height);
        const int rows = std::max(1, int(qint64(j + 1) * area.height() / height) - (top - area.top()));
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(j));
        for (int i = 0; i < width; ++i) {
            const int left = area.left() + int(qint64(i) * area.width() / width);
            const int columns = std::max(1, int(qint64(i + 1) * area.width() / width) - (left - area.left()));
            int red = 0, green = 0, blue = 0;
            for (int b = 0; b < grid; ++b) {
                const auto* row = reinterpret_cast<const QRgb*>(shown.constScanLine(top + b * rows / grid));
                for (int a = 0; a < grid; ++a) {
                    const QRgb p = row[left + a * columns / grid];
                    red += qRed(p);
                    green += qGreen(p);
                    blue += qBlue(p);
                }
            }
            constexpr int count = grid * grid;
            line[i] = qRgb(red / count, green / count, blue / count);
        }
    }
    return out;
}
} // namespace

// DialogRoute

DialogRoute::DialogRoute(QWidget* content, DialogOptions options, QWidget* parent)
    : QWidget(parent), content_(content), options_(std::move(options))
{
    setAttribute(Qt::WA_NoMousePropagation);
    // Takes the keyboard when its content does not, so typing never reaches a page below.
    setFocusPolicy(Qt::StrongFocus);
    if (content_) {
        content_->setParent(this);
        content_->show();
        // Its size follows its content: a new style's fonts and paddings, a line that
        // appears. It is centred again at the size it asks for then.
        content_->installEventFilter(this);
        // The dialog takes the theme's colours when it opens and again after each change.
        followThemeChanges(content_, [content = content_] {
            if (content)
                restyleTree(content);
        });
    }
    // The blurred page beneath is a picture: taken again once a new theme is fully shown
    // (the pages beneath restyle first), so the barrier never shows the old style.
    // Both reports of one change take one picture.
    followThemeChanges(this, [this] { scheduleRefreshBelow(); });
    connect(ThemeTransition::settledNotifier(), &ThemeSettledNotifier::settled, this,
            [this] { scheduleRefreshBelow(); });
}

void DialogRoute::scheduleRefreshBelow()
{
    if (refreshPending_)
        return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        refreshBelow();
    });
}

void DialogRoute::refreshBelow()
{
    auto* navigator = qobject_cast<Navigator*>(parentWidget());
    if (!options_.blurBelow || closing_ || !navigator)
        return;
    setPictureBelow(navigator->blurredPictureBelow(this));
    update();
}

DialogRoute::~DialogRoute()
{
    // The content goes with the route; that is no reason to close anything.
    if (content_)
        disconnect(content_, nullptr, this, nullptr);
}

bool DialogRoute::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == content_ && event->type() == QEvent::LayoutRequest)
        schedulePlaceContent();
    return QWidget::eventFilter(watched, event);
}

void DialogRoute::schedulePlaceContent()
{
    if (placePending_)
        return;
    placePending_ = true;
    // After the content has laid itself out again, so its size hint is the new one.
    QMetaObject::invokeMethod(
        this,
        [this] {
            placePending_ = false;
            placeContent();
        },
        Qt::QueuedConnection);
}

void DialogRoute::placeContent()
{
    if (!content_)
        return;
    const QRect area = rect().adjusted(dialogMargin, dialogMargin, -dialogMargin, -dialogMargin);
    QSize size = content_->sizeHint().expandedTo(content_->minimumSizeHint()).expandedTo(content_->minimumSize());
    size = size.boundedTo(content_->maximumSize()).boundedTo(area.size()).expandedTo(QSize(0, 0));
    if (content_->hasHeightForWidth())
        size.setHeight(std::min(area.height(), content_->heightForWidth(size.width())));
    content_->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

void DialogRoute::setPictureBelow(QImage picture)
{
    below_ = std::move(picture);
    // The picture covers everything beneath: the pages there need not be drawn under it
    // (while the route fades, its effect makes Qt draw them anyway).
    setAttribute(Qt::WA_OpaquePaintEvent, !below_.isNull());
}

QImage DialogRoute::blurredBelow() const
{
    if (below_.isNull())
        return {};
    const qreal ratio = devicePixelRatioF();
    QImage shown((QSizeF(size()) * ratio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    shown.setDevicePixelRatio(ratio);
    shown.fill(Qt::transparent);
    QPainter painter(&shown);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), below_);
    painter.end();
    return shown;
}

void DialogRoute::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    if (!below_.isNull()) {
        // The small blurred picture is enlarged as it is drawn, only where this paint
        // reaches: a window-sized copy of it would cost as much as the window is large.
        painter.setClipRegion(event->region());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect(), below_);
    }
    painter.fillRect(rect(), options_.barrierColor);
}

void DialogRoute::resizeEvent(QResizeEvent*)
{
    placeContent();
}

void DialogRoute::mousePressEvent(QMouseEvent* event)
{
    // Every click is swallowed here: nothing below the barrier ever sees it.
    event->accept();
    if (closing_ || (content_ && content_->geometry().contains(event->position().toPoint())))
        return;
    emit barrierClicked();
    if (!options_.barrierDismissible || (options_.canPop && !options_.canPop()))
        return;
    if (auto* navigator = qobject_cast<Navigator*>(parentWidget()))
        navigator->closeDialog(this);
}

void DialogRoute::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

void DialogRoute::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

void DialogRoute::wheelEvent(QWheelEvent* event)
{
    event->accept();
}

// Navigator

Navigator::Navigator(QWidget* window) : QWidget(window), window_(window)
{
    if (window_) {
        setGeometry(window_->rect());
        window_->installEventFilter(this);
    }
    // Escape reaches the focused widget first; the application filter sees it for any
    // widget of this window.
    qApp->installEventFilter(this);
}

Navigator::~Navigator()
{
    // The routes go while this is still a navigator: a dialog's content reports its
    // end to closeDialog, which then finds nothing open.
    dialogs_.clear();
    const QList<DialogRoute*> routes = findChildren<DialogRoute*>(QString(), Qt::FindDirectChildrenOnly);
    for (DialogRoute* route : routes)
        delete route; // closing ones included
}

Navigator* Navigator::of(const QWidget* context)
{
    if (!context)
        return nullptr;
    return context->window()->findChild<Navigator*>(QString(), Qt::FindDirectChildrenOnly);
}

void Navigator::resetTo(QWidget* page)
{
    for (const QPointer<DialogRoute>& dialog : std::as_const(dialogs_))
        if (dialog) {
            dialog->closing_ = true;
            emit dialog->finished({});
            emit dialogClosed(dialog);
            dialog->deleteLater();
        }
    dialogs_.clear();
    for (const Page& old : std::as_const(pages_))
        if (old.widget)
            old.widget->deleteLater();
    pages_.clear();
    if (!page)
        return;
    page->setParent(this);
    page->setGeometry(rect());
    pages_.append({QPointer<QWidget>(page), {}});
    page->show();
    updatePageVisibility();
}

void Navigator::push(QWidget* page, PopGuard canPop)
{
    if (!page)
        return;
    page->setParent(this);
    page->setGeometry(rect());
    pages_.append({QPointer<QWidget>(page), std::move(canPop)});
    // The fade's effect is on the page before it shows, so what the page shows first
    // (a card that waits for the page to be at rest) already sees it.
    const QPointer<Navigator> self(this);
    fade(page, true, [self] {
        if (self)
            self->updatePageVisibility();
    });
    page->show();
    page->raise();
    for (const QPointer<DialogRoute>& dialog : std::as_const(dialogs_))
        if (dialog)
            dialog->raise();
    emit pagePushed(page);
}

bool Navigator::pop()
{
    if (pages_.size() <= 1)
        return false;
    const Page top = pages_.takeLast();
    updatePageVisibility();
    if (QWidget* page = top.widget) {
        page->raise(); // leaves over the page it uncovers
        emit pagePopped(page);
        const QPointer<QWidget> leaving(page);
        fade(page, false, [leaving] {
            if (leaving)
                leaving->deleteLater();
        });
    }
    return true;
}

bool Navigator::maybePop()
{
    if (pages_.size() <= 1)
        return false;
    const PopGuard& guard = pages_.last().canPop;
    if (guard && !guard())
        return false;
    return pop();
}

QWidget* Navigator::topPage() const
{
    return pages_.isEmpty() ? nullptr : pages_.last().widget.data();
}

QList<QWidget*> Navigator::pages() const
{
    QList<QWidget*> result;
    for (const Page& page : pages_)
        result.append(page.widget);
    return result;
}

DialogRoute* Navigator::showDialog(QWidget* content, DialogOptions options)
{
    const bool blur = options.blurBelow;
    // Taken before the dialog exists: the pages and dialogs beneath it, as shown.
    QImage below = blur ? shownPictureBelow() : QImage();
    if (blur && below.isNull())
        below = blurredPictureBelow(nullptr);
    auto* dialog = new DialogRoute(content, std::move(options), this);
    dialog->setPictureBelow(std::move(below));
    dialog->setGeometry(rect());
    dialogs_.append(dialog);
    dialog->show();
    dialog->raise();
    if (content)
        connect(content, &QObject::destroyed, dialog, [this, dialog] { closeDialog(dialog); });
    if (content && content->focusPolicy() != Qt::NoFocus)
        content->setFocus(Qt::PopupFocusReason);
    else
        dialog->setFocus(Qt::PopupFocusReason);
    emit dialogOpened(dialog);
    fade(dialog, true);
    return dialog;
}

QImage Navigator::pictureBelow(const QWidget* route, qreal scale) const
{
    if (width() <= 0 || height() <= 0 || scale <= 0)
        return {};
    const qreal ratio = devicePixelRatioF() * scale;
    const QSize pixels = (QSizeF(size()) * ratio).toSize().expandedTo(QSize(1, 1));
    QImage shot(pixels, QImage::Format_ARGB32_Premultiplied);
    shot.fill(Qt::transparent);
    QPainter painter(&shot);
    painter.scale(qreal(pixels.width()) / width(), qreal(pixels.height()) / height());
    // Children are kept in stacking order: everything before the route lies beneath it.
    for (QObject* child : children()) {
        if (child == route)
            break;
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget || widget->isHidden())
            continue;
        renderScaled(painter, widget, widget->pos(), QWidget::DrawWindowBackground);
    }
    painter.end();
    if (scale == 1.0)
        shot.setDevicePixelRatio(ratio);
    return shot;
}

qreal Navigator::belowRenderScale() const
{
    const qreal area = qreal(std::max(1, width())) * std::max(1, height()) * devicePixelRatioF() * devicePixelRatioF();
    return std::min(1.0, std::sqrt(belowRenderPixels / area));
}

QImage Navigator::blurredPictureBelow(const QWidget* route) const
{
    const QSize full = (QSizeF(size()) * devicePixelRatioF()).toSize();
    return opaqueOver(blurredPicture(pictureBelow(route, belowRenderScale()), full), palette().color(QPalette::Window));
}

QImage Navigator::shownPictureBelow() const
{
    QWidget* top = window();
    QWindow* handle = top->windowHandle();
    if (!isVisible() || !handle || !handle->isExposed() || !top->backingStore())
        return {};
    // What is still to be painted is painted now (it would be in the next frame), so the
    // window's pixels are those of the current state.
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(top, &request);
    QPaintDevice* device = top->backingStore()->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return {};
    const auto* shown = static_cast<const QImage*>(device);
    const qreal ratio = shown->devicePixelRatio();
    const QRect area(QPointF(QPointF(mapTo(top, QPoint())) * ratio).toPoint(), (QSizeF(size()) * ratio).toSize());
    return sampledPicture(*shown, area);
}

bool Navigator::closeDialog(DialogRoute* dialog, const QVariant& result)
{
    if (!dialog || dialog->closing_ || !dialogs_.contains(dialog))
        return false;
    dialogs_.removeAll(dialog);
    dialog->closing_ = true;
    dialog->result_ = result;
    // While it fades out, clicks already reach what lies beneath.
    dialog->setAttribute(Qt::WA_TransparentForMouseEvents);
    emit dialog->finished(result);
    emit dialogClosed(dialog);
    const QPointer<DialogRoute> leaving(dialog);
    fade(dialog, false, [leaving] {
        if (leaving)
            leaving->deleteLater();
    });
    return true;
}

DialogRoute* Navigator::topDialog() const
{
    for (auto it = dialogs_.crbegin(); it != dialogs_.crend(); ++it)
        if (*it)
            return *it;
    return nullptr;
}

int Navigator::dialogCount() const
{
    return int(std::count_if(dialogs_.cbegin(), dialogs_.cend(), [](const auto& d) { return !d.isNull(); }));
}

bool Navigator::handleEscape()
{
    if (DialogRoute* dialog = topDialog()) {
        const PopGuard& guard = dialog->options().canPop;
        if (!guard || guard())
            closeDialog(dialog);
        return true;
    }
    if (pages_.size() > 1) {
        maybePop();
        return true;
    }
    return false;
}

void Navigator::fade(QWidget* widget, bool in, std::function<void()> done)
{
    if (transitionMs_ <= 0) {
        if (done)
            done();
        return;
    }
    auto* effect = new QGraphicsOpacityEffect;
    setFadeOpacity(effect, in ? 0.0 : 1.0);
    widget->setGraphicsEffect(effect); // owned by the widget
    auto* animation = new QVariantAnimation(widget);
    animation->setStartValue(in ? 0.0 : 1.0);
    animation->setEndValue(in ? 1.0 : 0.0);
    animation->setDuration(transitionMs_);
    animation->setEasingCurve(AppTheme::pageTransitionCurve());
    const QPointer<QGraphicsOpacityEffect> alive(effect);
    connect(animation, &QVariantAnimation::valueChanged, effect, [alive](const QVariant& value) {
        if (alive)
            setFadeOpacity(alive, value.toDouble());
    });
    const QPointer<QWidget> target(widget);
    connect(animation, &QVariantAnimation::finished, widget, [target, alive, in, done = std::move(done)] {
        // A page at rest carries no effect: it would cost a render pass per paint.
        if (in && target && alive && target->graphicsEffect() == alive)
            target->setGraphicsEffect(nullptr);
        if (done)
            done();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void Navigator::updatePageVisibility()
{
    // Pages below the top stay alive but unpainted.
    for (qsizetype i = 0; i < pages_.size(); ++i)
        if (QWidget* page = pages_[i].widget)
            page->setVisible(i == pages_.size() - 1);
}

bool Navigator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::Resize) {
        setGeometry(window_->rect());
        return false;
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
        && (static_cast<QKeyEvent*>(event)->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && window_ && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window_) {
        return handleEscape();
    }
    return false;
}

void Navigator::resizeEvent(QResizeEvent*)
{
    for (const Page& page : std::as_const(pages_))
        if (page.widget)
            page.widget->setGeometry(rect());
    for (const QPointer<DialogRoute>& dialog : std::as_const(dialogs_))
        if (dialog)
            dialog->setGeometry(rect());
}

} // namespace korvel
