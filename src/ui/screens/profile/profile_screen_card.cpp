// The profile card of the profile tab: its texts, its two faces and the 3D turn.

#include "screens/profile/profile_editor_dialog.h"
#include "screens/profile/profile_screen.h"

#include "theme/app_font.h"
#include "theme/app_icons.h"
#include "theme/colour_emoji_text.h"
#include "widgets/elided_text.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"
#include "widgets/widget_helpers.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvel {

namespace {

constexpr double pi = std::numbers::pi;
constexpr char32_t editGlyph = 58608;
constexpr char32_t statsGlyph = 57400;
// Used for the panels of both faces, so the outline of the card does not change when one face
// takes over from the other.
constexpr int cardRadius = 26;

} // namespace

// ---- texts

std::optional<QString> profileMetaText(std::optional<qint64> age, const QString& gender, const QString& orientation)
{
    // Collects only the parts that hold something, so the separator never stands next to a gap. An
    // age of 25, the gender " 女 " and an empty orientation give "年龄：25 岁  ·  女". An age of zero or
    // below counts as not set.
    QStringList parts;
    if (age && *age > 0)
        parts.append(QStringLiteral("年龄：%1 岁").arg(*age));
    if (const QString g = gender.trimmed(); !g.isEmpty())
        parts.append(g);
    if (const QString o = orientation.trimmed(); !o.isEmpty())
        parts.append(o);
    // No value, rather than an empty string, tells ProfileHeroContent::apply() to hide the line
    // altogether.
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral("  ·  "));
}

// Works by exclusion: an empty label and the two listed ones are plain, and whatever else arrives
// turns gold. A new label for a user without membership therefore has to be added to this
// condition.
BadgeTone membershipBadgeTone(const QString& label)
{
    const QString trimmed = label.trimmed();
    if (trimmed.isEmpty() || trimmed == QStringLiteral("普通用户") || trimmed == QStringLiteral("未开通"))
        return BadgeTone::normal;
    return BadgeTone::gold;
}

// Negative counts are shown as 0. Below ten thousand the number is printed in full, and above that
// it is scaled and rounded to one decimal: 9999 stays "9999", 12345 becomes "1.2万" and 250000000
// becomes "2.5亿".
QString formatUsageCount(qint64 count)
{
    count = std::max<qint64>(count, 0);
    if (count >= 100'000'000)
        return QString::number(double(count) / 1e8, 'f', 1) + QStringLiteral("亿");
    if (count >= 10'000)
        return QString::number(double(count) / 1e4, 'f', 1) + QStringLiteral("万");
    return QString::number(count);
}

// ---- frame ticker

TimerFrameTicker::TimerFrameTicker() : timer_(std::make_unique<QTimer>())
{
    // Qt's default coarse timer may drift by some percent of its interval; the precise type keeps
    // the 16 ms step, about 60 frames a second, even enough for an animation.
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(16);
    // Frames carry the time since start() in microseconds, not the time since the last frame. The
    // receiver takes the difference itself, so a late or dropped timeout makes one longer step and
    // does not slow the movement.
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        if (onFrame_)
            onFrame_(elapsed_.nsecsElapsed() / 1000);
    });
}

TimerFrameTicker::~TimerFrameTicker() = default;

// The callback runs once with 0 before this returns, so the caller must have its own state ready
// first. Starting again replaces the callback and sets the clock back to zero.
void TimerFrameTicker::start(std::function<void(qint64)> onFrame)
{
    onFrame_ = std::move(onFrame);
    elapsed_.start();
    timer_->start();
    // The first frame only records its time.
    if (onFrame_)
        onFrame_(0);
}

// Leaves onFrame_ in place. ProfileFlipCard::snap() calls this from within that very callback, and
// clearing a std::function while it runs would destroy the code being executed.
void TimerFrameTicker::stop()
{
    timer_->stop();
}

bool TimerFrameTicker::isActive() const
{
    return timer_->isActive();
}

// ---- the flip card

ProfileFlipCard::ProfileFlipCard(QWidget* front, QWidget* back, QWidget* parent)
    : QWidget(parent), front_(front), back_(back), ticker_(std::make_unique<TimerFrameTicker>())
{
    // Both faces become children of the card, which then deletes them with itself.
    front_->setParent(this);
    back_->setParent(this);
    setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a layout would not ask heightForWidth(), and the card would keep one
    // height however narrow it gets.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    showRestingFace();
}

ProfileFlipCard::~ProfileFlipCard()
{
    if (ticker_)
        ticker_->stop();
}

// The old ticker is stopped before it is dropped, so it sends no more frames. The new one must not
// be null by the time of the next impulse, which starts it unconditionally.
void ProfileFlipCard::setTicker(std::unique_ptr<FrameTicker> ticker)
{
    if (ticker_)
        ticker_->stop();
    ticker_ = std::move(ticker);
}

// The running ticker is the only record that a turn is under way; no separate flag has to be kept
// in step with it. Painting, resizing and ProfileCard::apply() all branch on this.
bool ProfileFlipCard::isTurning() const
{
    return ticker_ && ticker_->isActive();
}

bool ProfileFlipCard::showsBack(double angle)
{
    // angle_ keeps growing with each turn, so it is first reduced to one full circle. The back
    // faces the viewer from a quarter to three quarters of it: 4.0 rad lies between 1.571 and
    // 4.712 and shows the back, 5.0 shows the front.
    double turned = std::fmod(angle, 2 * pi);
    // std::fmod keeps the sign of its first argument; -1.0 becomes 5.28 here and so still falls in
    // the front's range.
    if (turned < 0)
        turned += 2 * pi;
    return turned >= pi / 2 && turned < 3 * pi / 2;
}

void ProfileFlipCard::handleManualFlip()
{
    addFlipImpulse(tapImpulse);
}

void ProfileFlipCard::addFlipImpulse(double impulse)
{
    // An impulse during the settling phase drops the chosen target, and the next tick decides
    // afresh whether to coast or to pick a new one. Impulses add up until maxVelocity, so quick
    // taps spin the card faster and further.
    settleTarget_.reset();
    velocity_ = std::min(velocity_ + impulse, maxVelocity);
    if (!isTurning()) {
        // The ticker's clock starts again from zero, so a time kept from an earlier turn would
        // give a meaningless difference.
        lastTickElapsed_.reset();
        // The pictures are taken before the live faces are hidden. From here until snap() the card
        // shows only these pictures, drawn by paintEvent().
        refreshFaces();
        front_->hide();
        back_->hide();
        // The callback is stored in the ticker and checks this guarded pointer on each frame, so
        // it does nothing once the card is gone.
        QPointer<ProfileFlipCard> self(this);
        ticker_->start([self](qint64 elapsed) {
            if (self)
                self->tick(elapsed);
        });
        // The tick made inside start() returns before it asks for a repaint, so the first picture
        // is requested here.
        update();
    }
}

// Advances the turn by one frame in two phases. While fast, the card coasts and loses speed to
// friction; at 2.2 rad/s or less it picks a resting angle once and is pulled there as if by a
// spring. Movement is only forwards, as the velocity never drops below zero.
void ProfileFlipCard::tick(qint64 elapsedMicros)
{
    const std::optional<qint64> previous = lastTickElapsed_;
    lastTickElapsed_ = elapsedMicros;
    if (!previous)
        return;
    const double dt = double(elapsedMicros - *previous) / 1e6;
    // Two frames with the same time, or a clock that went back, move nothing.
    if (dt <= 0)
        return;
    double v = velocity_;
    if (!settleTarget_ && v <= 2.2) {
        // The next multiple of π ahead is the next face lying flat. From 4.0 rad, 4.0 / π = 1.27
        // is rounded up to 2, which gives 6.283, the front.
        double target = std::ceil(angle_ / pi) * pi;
        // With less than 0.08 rad left the card would stop almost at once, so it goes on to the
        // face after that: from 3.10 the target moves from 3.142 to 6.283. This also makes a weak
        // push from rest, where the distance is 0, turn a whole face.
        if (target - angle_ < 0.08)
            target += pi;
        settleTarget_ = target;
    }
    if (!settleTarget_) {
        // The exponential makes the friction independent of the frame length: two steps of 8 ms
        // slow the card as much as one of 16 ms. The speed halves in about 0.29 s.
        v = v * std::exp(-2.4 * dt);
        angle_ += dt * v;
    } else {
        const double target = *settleTarget_;
        const double diff = target - angle_;
        // Also true when the last step went past the target, since the difference is then
        // negative.
        if (diff <= 0.004) {
            snap();
            return;
        }
        // A spring of stiffness 18 with damping 7.5, and the new speed is used for the position at
        // once. With 1.0 rad to go, a speed of 2.0 and a 16 ms frame, the speed becomes 2.0 + (18
        // - 15) · 0.016 = 2.048. The lower bound of 0 keeps the card from swinging back.
        v = std::clamp(v + (18 * diff - 7.5 * v) * dt, 0.0, maxVelocity);
        angle_ += dt * v;
        if (angle_ >= target - 0.004 && std::abs(v) <= 0.04) {
            snap();
            return;
        }
    }
    velocity_ = std::clamp(v, 0.0, maxVelocity);
    update();
}

// Ends a turn exactly on the target, so no small remainder of angle builds up over many flips. The
// ticker has to stop before the repaint, because paintEvent() draws the picture for as long as
// isTurning() holds.
void ProfileFlipCard::snap()
{
    if (settleTarget_)
        angle_ = *settleTarget_;
    velocity_ = 0;
    settleTarget_.reset();
    if (ticker_)
        ticker_->stop();
    lastTickElapsed_.reset();
    showRestingFace();
    update();
}

void ProfileFlipCard::showRestingFace()
{
    const bool back = showingBack();
    front_->setGeometry(rect());
    back_->setGeometry(rect());
    front_->setVisible(!back);
    back_->setVisible(back);
    // Effects (the panels' shadows) cache what they drew while the face was hidden.
    QWidget* shown = back ? back_ : front_;
    shown->update();
    // The search covers the whole subtree, so widgets nested deep inside the panel are repainted
    // as well, not just its direct children.
    for (QWidget* child : shown->findChildren<QWidget*>())
        child->update();
}

void ProfileFlipCard::refreshFaces()
{
    for (QWidget* face : {front_, back_}) {
        face->setGeometry(rect());
        // Qt puts off the layout of a hidden widget. Activating it here places the children for
        // the current size before the face is drawn into its picture.
        if (face->layout())
            face->layout()->activate();
    }
    frontPicture_ = front_->grab();
    backPicture_ = back_->grab();
}

namespace {

int faceHeightForWidth(const QWidget* face, int width)
{
    // A face whose height does not depend on its width answers with its preferred height instead.
    return face->hasHeightForWidth() ? face->heightForWidth(width) : face->sizeHint().height();
}

} // namespace

// Both faces fill the same rectangle: it is as tall as the taller of them at this width,
// so neither is cut (in the narrow side panel the statistics need more than the front).
int ProfileFlipCard::heightForWidth(int width) const
{
    return std::max(faceHeightForWidth(front_, width), faceHeightForWidth(back_, width));
}

QSize ProfileFlipCard::sizeHint() const
{
    const QSize front = front_->sizeHint();
    // The front sets the preferred width, and the back is measured at that width so that its
    // statistics fit too.
    return QSize(front.width(), std::max(front.height(), faceHeightForWidth(back_, front.width())));
}

QSize ProfileFlipCard::minimumSizeHint() const
{
    return front_->minimumSizeHint();
}

void ProfileFlipCard::paintEvent(QPaintEvent*)
{
    // At rest the visible face is a child widget that paints itself, and the card has nothing to
    // add.
    if (!isTurning())
        return;
    const bool back = showingBack();
    const QPixmap& picture = back ? backPicture_ : frontPicture_;
    if (picture.isNull())
        return;
    // Rotation about the vertical axis through the centre with a perspective of 0.001
    // per pixel of depth: x' = cos(a)·x / w, y' = y / w, w = 1 + 0.001·sin(a)·x for the
    // front; the back is turned half a turn further, so it reads unmirrored at a = π.
    const double a = back ? angle_ - pi : angle_;
    const double c = std::cos(a);
    // Edge-on the picture has no visible width and the transform can no longer be inverted, so
    // this frame draws nothing.
    if (std::abs(c) < 1e-3)
        return;
    const double s = std::sin(a);
    const QPointF centre = QRectF(rect()).center();
    // QTransform multiplies row vectors, so the third entry of the first row is the one that makes
    // w depend on x. At a = π/6 the point x = 150 lands at 129.9 / 1.075 = 120.8 and x = -150 at
    // -129.9 / 0.925 = -140.4: the left edge looks nearer. w stays positive while half the card is
    // narrower than 1000 pixels.
    const QTransform projection(c, 0, 0.001 * s, 0, 1, 0, 0, 0, 1);
    // The leftmost factor applies first: the centre moves to the origin, the turn is projected,
    // and the result moves back.
    const QTransform transform =
        QTransform::fromTranslate(-centre.x(), -centre.y()) * projection * QTransform::fromTranslate(centre.x(), centre.y());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(transform);
    // The source is the pixmap's full rectangle in its own pixels. On a display scaled by 2, a
    // card of 300 × 200 has a picture of 600 × 400, which is drawn into 300 × 200 without loss.
    painter.drawPixmap(QRectF(rect()), picture, QRectF(picture.rect()));
}

void ProfileFlipCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    front_->setGeometry(rect());
    back_->setGeometry(rect());
    // The pictures were taken at the old size and would be stretched for the rest of the turn.
    if (isTurning())
        refreshFaces();
}

void ProfileFlipCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        // Accepting the press makes Qt send the matching release here as well, even if the pointer
        // has left the card by then.
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ProfileFlipCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && pressed_) {
        pressed_ = false;
        // Letting go outside the card cancels the flip.
        if (rect().contains(event->position().toPoint()))
            handleManualFlip();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// ---- badges

namespace {

Capsule::Look badgeLook(const AppTheme& theme, BadgeTone tone)
{
    Capsule::Look look;
    look.font = styleFont(theme.textTheme.bodySmall);
    look.paddingHorizontal = 10;
    look.paddingVertical = 5;
    look.iconSize = 13;
    look.iconGap = 6;
    const AppPalette& p = theme.palette;
    if (tone == BadgeTone::gold) {
        // The same pair of colours is repeated in badgeIconColor(); change both together, or the
        // icon and the text of a gold badge will differ.
        look.textColor = theme.brightness == Brightness::dark ? QColor(0xF3, 0xD5, 0x6B) : QColor(0x9B, 0x6A, 0x00);
        look.fill = p.pillHighlightBackground.isValid() ? p.pillHighlightBackground : theme.scheme.primary;
    } else {
        look.textColor = theme.textTheme.bodySmall.color.isValid() ? theme.textTheme.bodySmall.color : textOf(theme);
        look.fill = p.pillBackground.isValid() ? p.pillBackground : theme.scheme.surfaceContainerHigh;
    }
    return look;
}

QColor badgeIconColor(const AppTheme& theme, BadgeTone tone)
{
    if (tone == BadgeTone::gold)
        return theme.brightness == Brightness::dark ? QColor(0xF3, 0xD5, 0x6B) : QColor(0x9B, 0x6A, 0x00);
    return theme.palette.pillForeground.isValid() ? theme.palette.pillForeground : theme.scheme.onSurfaceVariant;
}

// A pill that holds one capsule, restyled in place: a restyle runs inside Qt's style
// change walk over the children, which must not see a child deleted or added.
class BadgeHolder : public QAbstractButton {
public:
    BadgeHolder(char32_t glyph, bool pressable, QWidget* parent) : QAbstractButton(parent), glyph_(glyph)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        if (pressable) {
            setCursor(Qt::PointingHandCursor);
            setAccessibleName(QStringLiteral("点击编辑资料"));
        } else {
            // Presses pass through a badge that is not pressable and reach the card, so tapping it
            // flips the card. A pressable badge takes the press itself, and the card stays still.
            setAttribute(Qt::WA_TransparentForMouseEvents);
        }
    }
    void apply(const QString& label, BadgeTone tone)
    {
        label_ = label;
        tone_ = tone;
        rebuild();
    }
    void rebuild()
    {
        const AppTheme& theme = themeOf(this);
        if (capsule_) {
            capsule_->setContent(label_, badgeLook(theme, tone_), AppIcons::icon(glyph_, badgeIconColor(theme, tone_)));
        } else {
            capsule_ = new Capsule(label_, badgeLook(theme, tone_), AppIcons::icon(glyph_, badgeIconColor(theme, tone_)), this);
            // The capsule covers the whole button, so it has to let the mouse through for the
            // button to be clicked.
            capsule_->setAttribute(Qt::WA_TransparentForMouseEvents);
            layout()->addWidget(capsule_);
        }
        // The size hint comes from the capsule and changes with its text, so the surrounding flow
        // has to place the badge again.
        updateGeometry();
    }
    QString label() const { return label_; }
    QSize sizeHint() const override { return capsule_ ? capsule_->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // QAbstractButton leaves this function pure virtual. The capsule, a child widget, does the
    // drawing.
    void paintEvent(QPaintEvent*) override {}

private:
    char32_t glyph_;
    QString label_;
    BadgeTone tone_ = BadgeTone::normal;
    QPointer<Capsule> capsule_;
};

} // namespace

// ---- front

ProfileHeroContent::ProfileHeroContent(std::function<void()> onEditProfile, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 20, 18, 14);
    column->setSpacing(0);
    avatar_ = new ProfileAvatar(ProfileSummary{}, {}, 76, this);
    avatar_->setObjectName(QStringLiteral("profile-avatar"));
    column->addWidget(avatar_, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    name_ = plainLabel(QString(), this, false);
    name_->setObjectName(QStringLiteral("profile-name"));
    name_->setAlignment(Qt::AlignCenter);
    column->addWidget(name_);
    column->addSpacing(6);
    meta_ = plainLabel(QString(), this);
    meta_->setObjectName(QStringLiteral("profile-meta"));
    meta_->setAlignment(Qt::AlignCenter);
    column->addWidget(meta_);
    column->addSpacing(8);
    bio_ = new ElidedText(QString(), 3, this);
    bio_->setObjectName(QStringLiteral("profile-bio"));
    bio_->setAlignment(Qt::AlignHCenter);
    column->addWidget(bio_);
    column->addSpacing(12);
    // A centred wrap: a badge that does not fit beside the other starts a run of its own
    // instead of being cut.
    auto* badgeHost = new QWidget(this);
    badgeHost->setObjectName(QStringLiteral("profile-badges"));
    auto* badges = new FlowLayout(badgeHost, 8, 8);
    badges->setCentreHorizontally(true);
    badges->setCentreRuns(true);
    auto* membership = new BadgeHolder(AppIcons::named("crown"), false, this);
    membership->setObjectName(QStringLiteral("membership-badge"));
    membershipBadge_ = membership;
    badges->addWidget(membership);
    auto* edit = new BadgeHolder(editGlyph, true, this);
    edit->setObjectName(QStringLiteral("edit-profile-badge"));
    edit->apply(QStringLiteral("点击编辑资料"), BadgeTone::normal);
    connect(edit, &QAbstractButton::clicked, this, [onEditProfile] {
        // Calling an empty std::function would throw, so the badge simply does nothing without a
        // handler.
        if (onEditProfile)
            onEditProfile();
    });
    editBadge_ = edit;
    badges->addWidget(edit);
    column->addWidget(badgeHost);
    // Has to come last, as it touches the labels, the bio and both badges. It also gives the
    // membership badge its capsule, still without a label.
    restyle();
}

void ProfileHeroContent::apply(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets,
                               const QString& membershipLabel)
{
    avatar_->apply(profile, presets);
    name_->setText(profile.displayName);
    const std::optional<QString> meta = profileMetaText(profile.age, profile.gender, profile.orientation);
    meta_->setText(meta.value_or(QString()));
    // A hidden label gives up its own height, while the fixed spacings around it remain.
    meta_->setVisible(meta.has_value());
    bio_->setText(profile.bio);
    bio_->setVisible(!profile.bio.isEmpty());
    membershipLabel_ = membershipLabel;
    tone_ = membershipBadgeTone(membershipLabel);
    static_cast<BadgeHolder*>(membershipBadge_)->apply(membershipLabel, tone_);
}

void ProfileHeroContent::restyle()
{
    const AppTheme& theme = themeOf(this);
    styleLabel(name_, theme.textTheme.titleLarge, textOf(theme), 700);
    styleLabel(meta_, theme.textTheme.bodySmall, mutedOf(theme));
    bio_->setFont(styleFont(theme.textTheme.bodySmall));
    bio_->setColor(mutedOf(theme));
    static_cast<BadgeHolder*>(membershipBadge_)->rebuild();
    static_cast<BadgeHolder*>(editBadge_)->rebuild();
}

// ---- back

namespace {

class UsageStatCell : public QWidget {
public:
    UsageStatCell(const QString& value, const QString& label, bool compact, QWidget* parent)
        : QWidget(parent), value_(value), label_(label), compact_(compact)
    {
        // These heights are repeated as rowHeight in ProfileBackFace::heightForWidth() and must
        // stay equal to them.
        setFixedHeight(compact ? 46 : 50);
        setObjectName(QStringLiteral("usage-cell"));
        setAccessibleName(label + QLatin1Char(' ') + value);
    }
    QString value() const { return value_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill = theme.palette.dialogSurface.isValid() ? theme.palette.dialogSurface : theme.scheme.surface;
        painter.setBrush(colorAt(fill, theme.palette.cardOpacity));
        QColor border = theme.dividerColor;
        border.setAlphaF(border.alphaF() * 0.58);
        painter.setPen(QPen(border, 1));
        // Half a pixel inwards, so that the one pixel wide border falls on whole pixels and is not
        // cut at the edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        const QRect inner = rect().adjusted(compact_ ? 8 : 10, compact_ ? 6 : 7, compact_ ? -8 : -10, compact_ ? -6 : -7);
        QFont valueFont = AppFont::numeric(styleFont(theme.textTheme.titleMedium, 800));
        valueFont.setPixelSize(compact_ ? 14 : 15);
        QFont labelFont = styleFont(theme.textTheme.bodySmall);
        labelFont.setPixelSize(compact_ ? 10 : 11);
        const QFontMetrics vm(valueFont);
        const QFontMetrics lm(labelFont);
        // Value, a gap of one pixel and label are treated as one block, which is then centred
        // vertically in the inner rectangle.
        const int total = vm.height() + 1 + lm.height();
        int y = inner.top() + (inner.height() - total) / 2;
        painter.setFont(valueFont);
        painter.setPen(textOf(theme));
        drawTextWithColourEmoji(&painter, QRect(inner.left(), y, inner.width(), vm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         vm.elidedText(value_, Qt::ElideRight, inner.width()));
        y += vm.height() + 1;
        painter.setFont(labelFont);
        painter.setPen(mutedOf(theme));
        drawTextWithColourEmoji(&painter, QRect(inner.left(), y, inner.width(), lm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         lm.elidedText(label_, Qt::ElideRight, inner.width()));
    }

private:
    QString value_;
    QString label_;
    bool compact_;
};

class StatsIconTile : public QWidget {
public:
    StatsIconTile(bool compact, QWidget* parent) : QWidget(parent), compact_(compact)
    {
        setFixedSize(compact ? 30 : 34, compact ? 30 : 34);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppTheme& theme = themeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colorAt(theme.palette.iconTileBackground.isValid() ? theme.palette.iconTileBackground
                                                                             : theme.scheme.surfaceContainerHigh,
                                 theme.palette.buttonOpacity));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        painter.setFont(AppIcons::font(compact_ ? 15 : 17));
        painter.setPen(theme.palette.iconAccent.isValid() ? theme.palette.iconAccent : accentOf(theme));
        painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(statsGlyph));
    }

private:
    bool compact_;
};

struct StatRow {
    const char* label;
    qint64 UsageSummary::*counter;
};

// The order here is the order in the grid, row by row. The count of six is also written out in
// heightForWidth() and in the loop of rebuild(), so a further row needs a change in both.
const StatRow statRows[] = {
    {"输入字数", &UsageSummary::userInputChars}, {"输出字数", &UsageSummary::outputChars},
    {"输入 Token", &UsageSummary::inputTokens},  {"输出 Token", &UsageSummary::outputTokens},
    {"总 Token", &UsageSummary::totalTokens},    {"已扣积分", &UsageSummary::pointsCharged},
};

} // namespace

ProfileBackFace::ProfileBackFace(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

void ProfileBackFace::apply(const UsageSummary& usage)
{
    // Equal numbers would lead to the same cells, so the children are not torn down and built
    // again for them.
    if (usage == usage_ && content_)
        return;
    usage_ = usage;
    rebuild();
}

QStringList ProfileBackFace::values() const
{
    QStringList out;
    for (const StatRow& row : statRows)
        out.append(formatUsageCount(usage_.*row.counter));
    return out;
}

QString ProfileBackFace::totalLine() const
{
    return QStringLiteral("累计 ") + formatUsageCount(usage_.totalTokens) + QStringLiteral(" Token");
}

int ProfileBackFace::heightForWidth(int width) const
{
    // Adds up by hand what rebuild() lays out, so each number must match its counterpart there. At
    // a width of 300 there are 2 columns and 3 rows: 58 insets + 30 header + 10 gap + 138 cells +
    // 12 between rows = 248. At 450 it is 3 columns and 2 rows: 62 + 34 + 12 + 100 + 8 = 216.
    const bool compact = width < 320;
    const int columns = width >= 420 ? 3 : 2;
    const int rows = (6 + columns - 1) / columns;
    const int rowHeight = compact ? 46 : 50;
    const int gap = compact ? 6 : 8;
    const int header = compact ? 30 : 34;
    const int insets = 16 * 2 + (compact ? 14 + 12 : 16 + 14);
    return insets + header + (compact ? 10 : 12) + rows * rowHeight + (rows - 1) * gap;
}

void ProfileBackFace::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool compact = width() < 320;
    const int columns = width() >= 420 ? 3 : 2;
    // Most resizes keep the mode and need only the layout; the contents are built anew just when
    // one of the two width limits, 320 or 420, is crossed.
    if (compact != compact_ || columns != columns_) {
        compact_ = compact;
        columns_ = columns;
        rebuild();
    }
}

void ProfileBackFace::rebuild()
{
    // The panel stays; only what it holds is laid out anew for the mode.
    if (!content_) {
        inner_ = new QWidget;
        content_ = new GlassPanel(inner_, QMargins(16, 16, 16, 16), cardRadius, {}, {}, this);
        content_->setObjectName(QStringLiteral("profile-back-panel"));
        layout()->addWidget(content_);
    }
    // A widget accepts no second layout while it has one, so the old one goes first. Deleting it
    // leaves the widgets alive, and the next line removes them.
    delete inner_->layout();
    // Only direct children are listed, because each takes its own subtree with it; a recursive
    // list would hold pointers to widgets already deleted.
    qDeleteAll(inner_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    const bool compact = compact_;
    QWidget* inner = inner_;
    auto* column = new QVBoxLayout(inner);
    if (compact)
        column->setContentsMargins(14, 14, 14, 12);
    else
        column->setContentsMargins(16, 16, 16, 14);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(new StatsIconTile(compact, inner));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    const AppTheme& theme = themeOf(this);
    auto* title = plainLabel(QStringLiteral("用量统计"), inner, false);
    TextStyle titleStyle = theme.textTheme.titleMedium;
    if (compact)
        titleStyle.size = 15;
    styleLabel(title, titleStyle, textOf(theme), 800);
    auto* total = plainLabel(totalLine(), inner, false);
    total->setObjectName(QStringLiteral("usage-total"));
    TextStyle totalStyle = theme.textTheme.bodySmall;
    if (compact)
        totalStyle.size = 11;
    styleLabel(total, totalStyle, mutedOf(theme));
    total->setFont(AppFont::numeric(total->font()));
    texts->addWidget(title);
    texts->addWidget(total);
    header->addLayout(texts, 1);
    column->addLayout(header);
    column->addSpacing(compact ? 10 : 12);
    auto* grid = new QGridLayout;
    grid->setSpacing(compact ? 6 : 8);
    const QStringList shown = values();
    for (int i = 0; i < 6; ++i) {
        auto* cell = new UsageStatCell(shown[i], QString::fromUtf8(statRows[i].label), compact, inner);
        // Fills the grid row by row: cell 4 goes to row 2, column 0 with two columns, and to row
        // 1, column 1 with three.
        grid->addWidget(cell, i / columns_, i % columns_);
    }
    for (int c = 0; c < columns_; ++c)
        grid->setColumnStretch(c, 1);
    column->addLayout(grid);
    // Takes up the spare height when the front is the taller face, so the cells stay together at
    // the top.
    column->addStretch(1);
    // Children created under a parent that is already on screen start hidden, so they are shown
    // here at once.
    for (QWidget* child : inner->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        child->show();
}

// ---- the card

ProfileCard::ProfileCard(std::function<void()> onEditProfile, QWidget* parent) : QWidget(parent)
{
    // The front gets its panel here, while ProfileBackFace makes its own with the same margins and
    // radius.
    hero_ = new ProfileHeroContent(std::move(onEditProfile));
    auto* front = new GlassPanel(hero_, QMargins(16, 16, 16, 16), cardRadius);
    front->setObjectName(QStringLiteral("profile-front-panel"));
    back_ = new ProfileBackFace;
    flip_ = new ProfileFlipCard(front, back_, this);
    flip_->setObjectName(QStringLiteral("profile-flip-card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(flip_);
}

void ProfileCard::apply(const ProfileSummary& profile, const QList<AvatarPresetOption>& presets,
                        const QString& membershipLabel)
{
    hero_->apply(profile, presets, membershipLabel);
    back_->apply(profile.usageSummary);
    // During a turn the card shows pictures, which would keep the old texts until it comes to
    // rest.
    if (flip_->isTurning())
        flip_->refreshFaces();
}

} // namespace korvel
