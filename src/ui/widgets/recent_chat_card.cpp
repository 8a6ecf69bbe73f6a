/*
 * Builds one conversation row inside a glass panel: a pressable area with the avatar and the
 * texts, and beside it one action button. In selection mode a dot leads the pressable area and
 * there is no button. The constructor does the whole assembly from its fields, which cannot be
 * changed afterwards, so a new state means a new card. Presses and clicks end in the callbacks
 * held by those fields. The avatar shows a picture, or the first grapheme of the label.
 */
#include "widgets/recent_chat_card.h"

#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/media_url.h"
#include "utils/text_utils.h"
#include "widgets/elided_text.h"
#include "widgets/images.h"
#include "widgets/panels.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace korvel {

namespace {

constexpr char32_t pinnedGlyph = 0xE2B6;
constexpr char32_t pinGlyph = 0xE259;
constexpr char32_t deleteGlyph = 0xE18E;
constexpr char32_t checkGlyph = 0xE06C;

// The pressable area: a press runs the tap, holding it runs the long press instead.
class PressArea : public QWidget {
public:
    PressArea(std::function<void()> onTap, std::function<void()> onLongPress, QWidget* parent)
        : QWidget(parent), onTap_(std::move(onTap)), onLongPress_(std::move(onLongPress))
    {
        setObjectName(QStringLiteral("press-area"));
        setCursor(Qt::PointingHandCursor);
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        timer_->setInterval(RecentChatCard::longPressMs);
        // Marks the press as used before the callback runs, so the release that follows is no tap.
        // That holds with an empty onLongPress_ too: at 500 ms, a release after 300 ms taps and
        // one after 600 ms does not.
        connect(timer_, &QTimer::timeout, this, [this] {
            longPressed_ = true;
            if (onLongPress_)
                onLongPress_();
        });
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        pressed_ = true;
        // Clears the mark of an earlier hold; without this, taps after a long press would be
        // refused.
        longPressed_ = false;
        timer_->start();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        timer_->stop();
        // A release outside the area is no tap, so dragging off before letting go cancels the
        // press.
        const bool tap = pressed_ && !longPressed_ && rect().contains(event->position().toPoint());
        // Cleared before the callback, so that no member is touched after onTap_ returns, even if
        // the handler removes this card.
        pressed_ = false;
        if (tap && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
    std::function<void()> onLongPress_;
    QTimer* timer_;
    bool pressed_ = false;
    bool longPressed_ = false;
};

// The 22 px selection circle; its colours move over 180 ms.
class SelectionDot : public QWidget {
public:
    // The state is fixed at construction, so the fade plays once for each new dot. An unselected
    // dot blends the divider colour into itself and clear into clear, and so looks still.
    SelectionDot(bool selected, QWidget* parent) : QWidget(parent), selected_(selected)
    {
        setObjectName(QStringLiteral("selection-dot"));
        setFixedSize(22, 22);
        setProperty("selected", selected);
        auto* fade = new QVariantAnimation(this);
        fade->setDuration(180);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            progress_ = v.toDouble();
            update();
        });
        fade->start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto theme = AppTheme::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // An invalid theme colour falls back to no fill here, and to the divider colour for the
        // border below.
        const QColor fill = selected_ && theme->palette.selectionFill.isValid() ? theme->palette.selectionFill : QColor(0, 0, 0, 0);
        const QColor border = selected_ && theme->palette.selectionBorder.isValid() ? theme->palette.selectionBorder
                                                                                     : theme->dividerColor;
        painter.setPen(QPen(lerpColor(theme->dividerColor, border, progress_), 1.5));
        painter.setBrush(lerpColor(QColor(0, 0, 0, 0), fill, progress_));
        // 0.75 is half the 1.5 px pen, which keeps the stroke inside the 22 px square.
        painter.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
        // The tick takes no part in the fade: it is drawn in full from the first frame.
        if (selected_) {
            painter.setPen(Qt::white);
            painter.setFont(AppIcons::font(14));
            painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(checkGlyph));
        }
    }

private:
    bool selected_;
    double progress_ = 0;
};

// The 56 px round avatar over a beige gradient.
class ConversationAvatar : public QWidget {
public:
    ConversationAvatar(const QString& address, const QString& label, QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("avatar"));
        setFixedSize(56, 56);
        const auto theme = AppTheme::of(parent);
        // Captures the label and the theme by value, because the builder is also handed to the
        // picture as its fallback and must not lean on this constructor's locals.
        auto makeFallback = [label, theme](QWidget* context) {
            auto* fallback = new QLabel(firstGrapheme(label).isEmpty() ? QStringLiteral("?") : firstGrapheme(label), context);
            fallback->setObjectName(QStringLiteral("avatar-fallback"));
            fallback->setTextFormat(Qt::PlainText);
            fallback->setAlignment(Qt::AlignCenter);
            TextStyle style = theme->textTheme.titleMedium;
            style.size = 18;
            fallback->setFont(style.font());
            // The beige circle is the same in every style, so the letter keeps one dark colour.
            fallback->setStyleSheet(QStringLiteral("background:transparent;color:#5C4A3A;"));
            return fallback;
        };
        // The picture is cut to the circle with smooth edges; the letter sits inside it.
        const QString resolved = resolveMediaUrl(address);
        QWidget* inner = nullptr;
        // An address that resolves to nothing gets the letter straight away, with no picture
        // widget at all.
        if (resolved.isEmpty()) {
            inner = makeFallback(this);
        } else {
            auto* picture = new CachedCoverImage(
                QUrl(resolved), ImageFit::cover,
                [makeFallback](QWidget* context, const QString&) { return makeFallback(context); }, this);
            picture->setShape(PictureShape::circle());
            inner = picture;
        }
        // Placed by hand, as there is no layout; this works because the avatar has a fixed size of
        // 56 by 56.
        inner->setGeometry(0, 0, 56, 56);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient beige(0, 0, 56, 56);
        beige.setColorAt(0, QColor(0xF3, 0xE8, 0xD9));
        beige.setColorAt(1, QColor(0xE8, 0xD8, 0xC2));
        painter.setPen(Qt::NoPen);
        painter.setBrush(beige);
        painter.drawEllipse(QRectF(0, 0, 56, 56));
    }
};

QToolButton* actionIconButton(char32_t glyph, const QString& tooltip, std::function<void()> action, QWidget* parent)
{
    const auto theme = AppTheme::of(parent);
    auto* button = new QToolButton(parent);
    // The name must match the selector in the style sheet below, or the button loses its fill,
    // border and rounding.
    button->setObjectName(QStringLiteral("action"));
    button->setProperty("glyph", uint(glyph));
    button->setFixedSize(42, 42);
    button->setToolTip(tooltip);
    button->setIcon(AppIcons::icon(glyph, theme->iconColor));
    button->setIconSize(QSize(18, 18));
    const QColor fill = theme->palette.softSurface.isValid() ? theme->palette.softSurface : theme->scheme.surface;
    button->setStyleSheet(QStringLiteral("QToolButton#action{background:%1;border:1px solid %2;border-radius:14px;}")
                              .arg(rgba(fill), rgba(theme->dividerColor)));
    // The handler keeps its own copy of the action. An empty one leaves the button clickable but
    // without effect.
    QObject::connect(button, &QToolButton::clicked, button, [action] {
        if (action)
            action();
    });
    return button;
}

} // namespace

// Cuts at a grapheme boundary, not after one QChar, so that surrogate pairs and combining marks
// stay whole. For "e", a combining accent and "x" the boundary is 2, and both units of the
// accented letter are returned. If the finder reports none (-1), the whole text is.
QString firstGrapheme(const QString& text)
{
    if (text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    return text.left(end > 0 ? end : text.size());
}

RecentChatCard::RecentChatCard(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields))
{
    // From here on the fields must be read from fields_, since the parameter has been moved from.
    const auto theme = AppTheme::of(parent);
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    // The action button becomes a sibling of this area in the row, not its child, so a click on it
    // does not run onTap as well.
    pressArea_ = new PressArea(fields_.onTap, fields_.onLongPress, row);
    auto* inner = new QHBoxLayout(pressArea_);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    // dot_ stays null outside selection mode, as action_ stays null inside it; users of the
    // getters must expect both.
    if (fields_.selectionMode) {
        dot_ = new SelectionDot(fields_.selected, pressArea_);
        inner->addWidget(dot_);
        inner->addSpacing(12);
    }
    avatar_ = new ConversationAvatar(fields_.avatarUrl, resolvedAvatarLabel(), pressArea_);
    inner->addWidget(avatar_);
    inner->addSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setSpacing(0);
    auto* title = new ElidedText(fields_.title, 1, pressArea_);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(theme->textTheme.titleMedium.font());
    // The stretch gives the title the spare width, while the unread dot and the time keep their
    // own.
    head->addWidget(title, 1);
    if (fields_.hasUnread) {
        head->addSpacing(8);
        auto* unread = new QWidget(pressArea_);
        unread->setObjectName(QStringLiteral("unread"));
        unread->setFixedSize(8, 8);
        unread->setStyleSheet(QStringLiteral("background:#2ECC71;border-radius:4px;"));
        head->addWidget(unread);
    }
    head->addSpacing(12);
    auto* time = new QLabel(fields_.timeLabel, pressArea_);
    time->setObjectName(QStringLiteral("time"));
    time->setTextFormat(Qt::PlainText);
    time->setFont(theme->textTheme.bodySmall.font());
    head->addWidget(time);
    column->addLayout(head);
    column->addSpacing(5);
    auto* preview = new ElidedText(fields_.preview, 2, pressArea_);
    preview->setObjectName(QStringLiteral("preview"));
    preview->setFont(theme->textTheme.bodyMedium.font());
    column->addWidget(preview);
    inner->addLayout(column, 1);
    rowLayout->addWidget(pressArea_, 1);

    if (!fields_.selectionMode) {
        rowLayout->addSpacing(6);
        // The pin button wins when both callbacks are given. Its tooltip names what a click will
        // do, so a pinned row offers to unpin.
        if (fields_.onTogglePin)
            action_ = actionIconButton(fields_.isPinned ? pinnedGlyph : pinGlyph,
                                       fields_.isPinned ? QStringLiteral("取消置顶") : QStringLiteral("置顶"),
                                       fields_.onTogglePin, row);
        else
            action_ = actionIconButton(deleteGlyph, QStringLiteral("删除对话"), fields_.onDelete, row);
        rowLayout->addWidget(action_);
    }

    // Stays empty unless the row is selected and the theme has a valid selection colour. It does
    // not depend on selectionMode.
    std::optional<QColor> border;
    if (fields_.selected && theme->palette.selectionBorder.isValid())
        border = theme->palette.selectionBorder;
    auto* glass = new GlassPanel(row, QMargins(14, 14, 14, 14), 22, std::nullopt, border, this);
    glass->setObjectName(QStringLiteral("panel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(glass);
}

QString RecentChatCard::resolvedAvatarLabel() const
{
    const QString trimmed = trimText(fields_.avatarLabel);
    return trimmed.isEmpty() ? QStringLiteral("?") : trimmed;
}

// Repeats the choice the avatar makes from the same label, so the two agree: "  Ann " is trimmed
// to "Ann" and gives "A".
QString RecentChatCard::avatarFallbackText() const
{
    const QString label = resolvedAvatarLabel();
    const QString first = firstGrapheme(label);
    return first.isEmpty() ? QStringLiteral("?") : first;
}

} // namespace korvel
