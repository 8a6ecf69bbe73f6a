/*
 * Builds the widgets of a recharge and membership page: panels, pills and tags, the membership
 * hero card, the tab switch, the plan and package lists and the creation cards, plus small helpers
 * for money, rates and expiry dates. Data, busy keys and the current time are handed in, and
 * clicks go back out through the caller's callbacks, so a changed state is shown by building new
 * widgets. Styles are mostly written as stylesheets in the constructors from the theme in force at
 * that moment. In the two purchase lists an entry becomes tags and a header inside a details
 * widget, which a PurchaseTile places beside or above an ActionButton.
 */
#include "screens/profile_center/profile_center_widgets.h"

#include "app/responsive.h"
#include "theme/app_icons.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"
#include "widgets/progress_ring.h"
#include "widgets/widget_helpers.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace korvel::centre {

namespace {

bool isDark(const AppTheme& theme)
{
    return theme.brightness == Brightness::dark;
}

// An invalid QColor in the palette means the theme did not set that colour, so validity is tested
// before use and the general accent stands in.
QColor iconAccent(const AppTheme& theme)
{
    return theme.palette.iconAccent.isValid() ? theme.palette.iconAccent : accentOf(theme);
}

// Falls back in two steps, from the pill colour to the soft surface to white, so the stylesheets
// built from the result get a valid colour.
QColor pillFill(const AppTheme& theme)
{
    if (theme.palette.pillBackground.isValid())
        return theme.palette.pillBackground;
    return theme.palette.softSurface.isValid() ? theme.palette.softSurface : QColor(Qt::white);
}

// The icon is rendered once in the given colour and size. The explicit transparent background
// keeps a style rule on an ancestor from painting a box behind it.
QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(AppIcons::icon(name, color).pixmap(size, size));
    label->setFixedSize(size, size);
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

// Returns bare declarations without a selector, so the text can be placed inside a QLabel rule or
// appended to a plain list of declarations. The desktop choice is made when the text is built and
// does not follow a later resize.
QString smallFontCss(const QWidget* widget, int weight)
{
    const double size = Responsive::isDesktop(widget) ? 12.5 : 11.5;
    return QStringLiteral("font-size: %1px; font-weight: %2;").arg(size).arg(weight);
}

// A widget holds one graphics effect and owns it: a second call would replace the first shadow and
// delete it. The effect covers the widget together with its children.
void addShadow(QWidget* widget, const QColor& color, double blur)
{
    auto* shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setBlurRadius(blur);
    shadow->setOffset(0, 6);
    shadow->setColor(colorAt(color, 0.16));
    widget->setGraphicsEffect(shadow);
}

// Spreads the colours evenly from the top left to the bottom right corner. Three colours get the
// stops 0, 0.5 and 1; a single colour gets stop 0, which avoids dividing by zero. Every stop
// brings its own leading comma, so the joined text can follow the y2 value directly.
QString gradientCss(const QList<QColor>& colors)
{
    QString stops;
    for (int i = 0; i < colors.size(); ++i)
        stops += QStringLiteral(", stop:%1 %2").arg(colors.size() > 1 ? double(i) / (colors.size() - 1) : 0).arg(rgba(colors[i]));
    return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1%1)").arg(stops);
}

} // namespace

// The equal stretches on both sides keep the ring centred across whatever width the host gets.
QWidget* loadingRing(QWidget* parent)
{
    auto* host = new QWidget(parent);
    host->setObjectName(QStringLiteral("centre-loading"));
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 14, 0, 0);
    auto* ring = new ProgressRing(3, host);
    ring->setFixedSize(32, 32);
    row->addStretch(1);
    row->addWidget(ring);
    row->addStretch(1);
    return host;
}

// The page must not have a layout yet: a QWidget keeps its first layout, and Qt answers a second
// one with a warning only, which would leave the backdrop unplaced.
void placeOnBackdrop(QWidget* page, QWidget* body, const LocalBackgroundSettings& background)
{
    auto* backdrop = new PageBackdrop(body, background, page);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(backdrop);
}

// Turns a ratio into percent text without the percent sign: 0.15 gives "15" and 0.125 gives
// "12.50". The tolerance absorbs binary rounding, so a product such as 7.000000000000001 still
// prints as "7".
QString formatRate(double rate)
{
    const double percent = rate * 100;
    if (std::abs(percent - std::round(percent)) < 0.0001)
        return QString::number(qint64(std::round(percent)));
    return QString::number(percent, 'f', 2);
}

// Two decimals and no currency sign, so 6 gives "6.00"; the callers put the sign in front.
QString money(double amount)
{
    return QString::number(amount, 'f', 2);
}

// Tries the accepted spellings one after another and returns nothing for blank or unreadable text,
// which isMembershipActive then counts as not active. A text without a zone is read as local time.
std::optional<QDateTime> parseMembershipExpiry(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid())
        parsed = QDateTime::fromString(trimmed, Qt::ISODate);
    if (!parsed.isValid()) {
        // "2026-03-07 10:00:00" style: a space in place of the "T".
        QString withT = trimmed;
        // Index 10 is the place right after a ten-character date such as "2026-03-07". The size
        // test comes first because a date alone has no such index.
        if (withT.size() > 10 && withT[10] == u' ')
            withT[10] = u'T';
        parsed = QDateTime::fromString(withT, Qt::ISODateWithMs);
    }
    if (!parsed.isValid())
        return std::nullopt;
    return parsed;
}

// The comparison is strict: a membership that expires exactly at `now` is already over, and a
// missing expiry counts as inactive.
bool isMembershipActive(const std::optional<QDateTime>& expiry, const QDateTime& now)
{
    return expiry && *expiry > now;
}

// Text that cannot be parsed is shown trimmed instead of being hidden. A parsed date loses its
// year and leading zeros: "2026-03-07 10:00:00" becomes "3月7日".
QString formatMembershipExpiry(const QString& text)
{
    const auto parsed = parseMembershipExpiry(text);
    if (!parsed)
        return text.trimmed();
    const QDate date = parsed->date();
    return QStringLiteral("%1月%2日").arg(date.month()).arg(date.day());
}

// Matches the plan by key; the first match decides. A disabled plan and an unknown key both give
// 0. The expiry is not looked at, so the caller has to combine the result with its own check that
// the membership is still running.
qint64 currentMembershipDailyPoints(const ProfileSummary& summary, const MembershipConfig& config)
{
    for (const auto& [key, plan] : config.plans)
        if (key == summary.membershipPlan)
            return plan.enabled ? plan.dailyPoints : 0;
    return 0;
}

// The shared look of the membership surfaces, used by the hero card, the tile of the current plan
// and the idle action buttons. A change here shows in those places together.
MembershipSurfaceStyle resolveMembershipSurfaceStyle(const AppTheme& theme)
{
    const bool dark = isDark(theme);
    const AppPalette& p = theme.palette;
    MembershipSurfaceStyle style;
    // The one test of dialogSurface chooses the source of the whole gradient, so a palette that
    // sets it has to set altSurface and tintedSurface as well. In both branches the third colour
    // is the most transparent, 0.72 in dark themes and 0.88 in light ones.
    if (p.dialogSurface.isValid()) {
        style.gradientColors = {colorAt(p.dialogSurface, dark ? 0.98 : 1.0), colorAt(p.altSurface, dark ? 0.98 : 1.0),
                                colorAt(p.tintedSurface, dark ? 0.72 : 0.88)};
    } else {
        style.gradientColors = {colorAt(theme.scheme.surface, dark ? 0.94 : 1.0),
                                colorAt(theme.scheme.surfaceContainerHigh, dark ? 0.9 : 1.0),
                                colorAt(theme.scheme.surfaceContainerHigh, dark ? 0.72 : 0.88)};
    }
    style.borderColor = colorAt(p.border.isValid() ? p.border : theme.dividerColor, dark ? 0.55 : 0.72);
    style.shadowColor = p.shadow.isValid() ? p.shadow : theme.scheme.primary;
    style.textColor = textOf(theme);
    return style;
}

// The coordinates run from 0 to 1 over the painted object. GradientText replaces mode and end
// points with those of its own text, so there only the three colour stops count.
QLinearGradient membershipGoldTextGradient(const AppTheme& theme)
{
    QLinearGradient gradient(0, 0, 1, 1);
    gradient.setCoordinateMode(QGradient::ObjectMode);
    if (isDark(theme)) {
        gradient.setColorAt(0, QColor(0xFF, 0xF2, 0xBF));
        gradient.setColorAt(0.5, QColor(0xFF, 0xD9, 0x7A));
        gradient.setColorAt(1, QColor(0xE7, 0xB8, 0x4E));
    } else {
        gradient.setColorAt(0, QColor(0xFF, 0xE9, 0xA8));
        gradient.setColorAt(0.5, QColor(0xF7, 0xC9, 0x5D));
        gradient.setColorAt(1, QColor(0xD9, 0x9A, 0x2B));
    }
    return gradient;
}

// `minHeight` is set as a fixed height, so the button does not grow either. Half of it is the
// corner radius, which gives round ends: 40 yields a radius of 20. The disabled colour keeps 72
// percent of the text's own alpha.
void applyHighlightActionButtonStyle(QPushButton* button, int minHeight)
{
    const AppTheme& theme = themeOf(button);
    const QColor text = resolveMembershipSurfaceStyle(theme).textColor;
    button->setFixedHeight(minHeight);
    button->setCursor(Qt::PointingHandCursor);
    // ActionButton searches this text for its opening rule, up to "border: none;", and swaps in a
    // fill and a border. If the wording or spacing here changes without the same change there, the
    // replacement finds nothing and those buttons stay transparent.
    setStyleSheetIfChanged(
        button, QStringLiteral("QPushButton { background: transparent; border: none; border-radius: %1px; color: %2;"
                               " font-size: %3px; font-weight: 800; padding: 0 14px; }"
                               "QPushButton:hover { background: rgba(255,255,255,20); }"
                               "QPushButton:pressed { background: rgba(255,255,255,36); }"
                               "QPushButton:disabled { color: %4; }")
                    .arg(minHeight / 2)
                    .arg(rgba(text))
                    .arg(theme.textTheme.bodySmall.size)
                    .arg(rgba(colorAt(text, text.alphaF() * 0.72))));
}

// The busy look is decided at construction: a flatter fill, a fainter border, no shadow and a
// disabled button. Colours and height come from applyHighlightActionButtonStyle, which has to run
// before the stylesheet is edited below.
ActionButton::ActionButton(const QString& label, bool busy, std::function<void()> onPressed, QWidget* parent)
    : BusyButton(parent), label_(label), onPressed_(std::move(onPressed))
{
    setObjectName(QStringLiteral("action-button"));
    setAccessibleName(label);
    const AppTheme& theme = themeOf(this);
    const bool dark = isDark(theme);
    const MembershipSurfaceStyle style = resolveMembershipSurfaceStyle(theme);
    applyHighlightActionButtonStyle(this, 40);
    const QString fill = busy ? gradientCss({tintedOf(theme), softOf(theme)}) : gradientCss(style.gradientColors);
    const QColor border = busy ? colorAt(theme.dividerColor, dark ? 0.28 : 0.22) : style.borderColor;
    // Only the normal state's rule matches the searched text. The hover, pressed and disabled
    // rules stay as they were written, so a hovered button swaps the gradient for the faint white
    // overlay.
    setStyleSheet(styleSheet().replace(QStringLiteral("QPushButton { background: transparent; border: none;"),
                                       QStringLiteral("QPushButton { background: %1; border: 1px solid %2;")
                                           .arg(fill, rgba(border))));
    if (!busy && !theme.palette.isMinimal)
        addShadow(this, style.shadowColor, 14);
    setLook(label, {}, busy);
    // A button without a callback is disabled as well, so an empty function gives a button that
    // cannot be clicked. This reads the member because the parameter has already been moved from.
    setEnabled(!busy && bool(onPressed_));
    // The callback and the current busy state are tested again at the click, so the handler does
    // not depend on the enabled flag set during construction.
    connect(this, &QPushButton::clicked, this, [this] {
        if (onPressed_ && !isBusy())
            onPressed_();
    });
}

// The text is painted by hand and no label holds it, so the accessible name is what makes it
// available to screen readers.
GradientText::GradientText(const QString& text, QLinearGradient gradient, const TextStyle& style, QWidget* parent)
    : QWidget(parent), text_(text), gradient_(std::move(gradient)), font_(style.font())
{
    setAccessibleName(text);
}

// The two spare pixels leave room beyond the measured advance, so the text is not shortened at its
// preferred width. With less width, paintEvent cuts it with an ellipsis.
QSize GradientText::sizeHint() const
{
    const QFontMetrics metrics(font_);
    return QSize(metrics.horizontalAdvance(text_) + 2, metrics.height());
}

void GradientText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics metrics(font_);
    const QString shown = metrics.elidedText(text_, Qt::ElideRight, width());
    QPainterPath path;
    // addText takes the baseline as its y value, so the ascent puts the top of the line at the
    // widget's upper edge.
    path.addText(0, metrics.ascent(), font_, shown);
    QLinearGradient gradient = gradient_;
    // The end points set below are pixel positions. In object mode they would be read as fractions
    // of the bounding box, so the mode has to change with them. Using the bounds of the glyphs
    // lets a short text in a wide widget still run through the full range of gold.
    gradient.setCoordinateMode(QGradient::LogicalMode);
    const QRectF bounds = path.boundingRect();
    gradient.setStart(bounds.topLeft());
    gradient.setFinalStop(bounds.bottomRight());
    painter.fillPath(path, gradient);
}

// The frame rule names the object, so the border and fill stay on the pill and are not repeated on
// the labels inside it. An empty icon name leaves out the icon and its gap.
StaticPill::StaticPill(const QString& iconName, const QString& label, QWidget* parent) : QFrame(parent), label_(label)
{
    setObjectName(QStringLiteral("static-pill"));
    setAccessibleName(label);
    const AppTheme& theme = themeOf(this);
    setMinimumHeight(Responsive::isDesktop(this) ? 36 : 32);
    setStyleSheet(QStringLiteral("QFrame#static-pill { background: %1; border: 1px solid %2; border-radius: 14px; }")
                      .arg(rgba(pillFill(theme)), rgba(theme.dividerColor)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(6);
    if (!iconName.isEmpty())
        row->addWidget(iconLabel(iconName, iconAccent(theme), 15, this));
    auto* text = plainLabel(label, this, false);
    text->setObjectName(QStringLiteral("pill-label"));
    text->setStyleSheet(QStringLiteral("color: %1; background: transparent; %2").arg(rgba(textOf(theme)), smallFontCss(this, 600)));
    row->addWidget(text, 1);
}

CountStatusTag::CountStatusTag(const QString& label, QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("count-status-tag"));
    // QLabel guesses the format by default; plain text keeps a label that contains markup
    // characters literal.
    setTextFormat(Qt::PlainText);
    setText(label);
    const AppTheme& theme = themeOf(this);
    setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 12px; color: %3;"
                                 " padding: 3px 10px; %4 }")
                      .arg(rgba(pillFill(theme)), rgba(theme.dividerColor), rgba(iconAccent(theme)),
                           smallFontCss(this, 700)));
    // With the Maximum policy the tag does not grow past its text, so spare width in a header row
    // goes to the title beside it.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

// Each colour that is not given falls back to the theme on its own. The package list passes a text
// colour alone, while the current plan's tags override text, fill and border together.
MiniInfoTag::MiniInfoTag(const QString& label, std::optional<QColor> textColor, std::optional<QColor> background,
                         std::optional<QColor> border, QWidget* parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("mini-info-tag"));
    setTextFormat(Qt::PlainText);
    setText(label);
    const AppTheme& theme = themeOf(this);
    const QColor fill = background.value_or(theme.palette.pillBackground.isValid() ? theme.palette.pillBackground
                                                                                  : theme.scheme.surfaceContainerHigh);
    setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 10px; color: %3;"
                                 " padding: 3px 9px; %4 }")
                      .arg(rgba(fill), rgba(border.value_or(theme.dividerColor)),
                           rgba(textColor.value_or(textOf(theme))), smallFontCss(this, 600)));
}

namespace {

QLabel* titleLabel(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent, int weight = 0)
{
    auto* label = plainLabel(text, parent);
    styleLabel(label, style, color, weight);
    return label;
}

} // namespace

// `child`, `leading` and `trailing` may each be null. Those given are moved into the panel's body,
// which owns them from then on, so the caller must not delete them or put them elsewhere.
ActionPanel::ActionPanel(const QString& title, const QString& subtitle, QWidget* child, QWidget* leading,
                         QWidget* trailing, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("action-panel"));
    const AppTheme& theme = themeOf(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const bool hasText = !title.trimmed().isEmpty() || !subtitle.trimmed().isEmpty();
    // The header is added only when it has something to hold; an empty one would still cost the
    // column a gap of 12 above the child.
    if (hasText || leading || trailing) {
        auto* header = new QHBoxLayout;
        header->setSpacing(12);
        if (leading) {
            leading->setParent(body);
            header->addWidget(leading, 0, Qt::AlignVCenter);
        }
        if (hasText) {
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            if (!title.trimmed().isEmpty())
                texts->addWidget(titleLabel(title, theme.textTheme.titleMedium, textOf(theme), body));
            if (!subtitle.trimmed().isEmpty())
                texts->addWidget(titleLabel(subtitle, theme.textTheme.bodyMedium, mutedOf(theme), body));
            header->addLayout(texts, 1);
        } else if (trailing) {
            header->addStretch(1);
        }
        if (trailing) {
            trailing->setParent(body);
            header->addWidget(trailing, 0, Qt::AlignVCenter);
        }
        column->addLayout(header);
    }
    if (child) {
        child->setParent(body);
        column->addWidget(child);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new GlassPanel(body, QMargins(18, 18, 18, 18), 24));
}

// Unlike ActionPanel this one creates both labels even when their text is empty, so title and
// subtitle are expected to be filled. The child is optional and passes into the body's ownership.
SectionPanel::SectionPanel(const QString& title, const QString& subtitle, QWidget* child, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("section-panel"));
    setAccessibleName(title);
    const AppTheme& theme = themeOf(this);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* titleText = titleLabel(title, theme.textTheme.titleMedium, textOf(theme), body);
    titleText->setObjectName(QStringLiteral("section-title"));
    column->addWidget(titleText);
    column->addWidget(titleLabel(subtitle, theme.textTheme.bodyMedium, mutedOf(theme), body));
    column->addSpacing(8);
    if (child) {
        child->setParent(body);
        column->addWidget(child);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new GlassPanel(body, QMargins(18, 18, 18, 18), 24));
}

// Shows one of two versions of the card, for a running membership or for none. `now` is read once
// here, so a membership that runs out while the card is open keeps its active look until a new
// card is built.
RechargeHeroCard::RechargeHeroCard(const ProfileSummary& summary, const MembershipConfig& config, const QDateTime& now,
                                   QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("recharge-hero"));
    const AppTheme& theme = themeOf(this);
    const bool desktop = Responsive::isDesktop(this);
    const MembershipSurfaceStyle style = resolveMembershipSurfaceStyle(theme);
    // Active needs both a plan key that is not blank and an expiry that parses and lies after
    // `now`. A plan with an unreadable date therefore gets the card for users without a
    // membership.
    active_ = !summary.membershipPlan.trimmed().isEmpty() &&
              isMembershipActive(parseMembershipExpiry(summary.membershipExpiresAt), now);
    const qint64 daily = currentMembershipDailyPoints(summary, config);

    // The selector names this object, because the card contains further frames, the daily box and
    // the points pill, that a plain QFrame rule would also cover with the gradient.
    setStyleSheet(QStringLiteral("QFrame#recharge-hero { background: %1; border: 1px solid %2; border-radius: 26px; }")
                      .arg(gradientCss(style.gradientColors), rgba(style.borderColor)));
    if (!theme.palette.isMinimal)
        addShadow(this, style.shadowColor, 24);
    auto* column = new QVBoxLayout(this);
    const int inset = desktop ? 24 : 18;
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(10);

    auto* badge = plainLabel(active_ ? QStringLiteral("会员状态") : QStringLiteral("会员权益"), this, false);
    badge->setObjectName(QStringLiteral("hero-badge"));
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 11px; padding: 3px 10px;"
                                        " font-weight: 700; font-size: 12px; }")
                             .arg(rgba(pillFill(theme)), rgba(iconAccent(theme))));
    column->addWidget(badge, 0, Qt::AlignLeft);

    TextStyle headline = theme.textTheme.headlineSmall;
    headline.weight = 900;
    if (active_) {
        // Both headlines carry the same object name but differ in type: GradientText is a plain
        // QWidget, so a lookup by name for a QLabel finds only the version without a membership.
        auto* gold = new GradientText(summary.membershipPlanLabel, membershipGoldTextGradient(theme), headline, this);
        gold->setObjectName(QStringLiteral("hero-headline"));
        column->addWidget(gold);
    } else {
        auto* plain = titleLabel(QStringLiteral("未开通会员"), headline, theme.scheme.onSurface, this, 900);
        plain->setObjectName(QStringLiteral("hero-headline"));
        column->addWidget(plain);
    }
    // The date is formatted only when the card is active, which already requires it to parse, so
    // the raw text that formatMembershipExpiry falls back to does not appear here.
    auto* line = titleLabel(active_ ? QStringLiteral("有效期至 ") + formatMembershipExpiry(summary.membershipExpiresAt)
                                    : QStringLiteral("开通会员后即可获得专属有效期与每日上线积分奖励。"),
                            theme.textTheme.bodyMedium, mutedOf(theme), this);
    line->setObjectName(QStringLiteral("hero-line"));
    column->addWidget(line);

    auto* dailyBox = new QFrame(this);
    dailyBox->setObjectName(QStringLiteral("hero-daily"));
    dailyBox->setStyleSheet(QStringLiteral("QFrame#hero-daily { background: %1; border-radius: 18px; }").arg(rgba(tintedOf(theme))));
    auto* dailyRow = new QHBoxLayout(dailyBox);
    dailyRow->setContentsMargins(14, 12, 14, 12);
    dailyRow->setSpacing(12);
    auto* tile = new QLabel(dailyBox);
    // The icon takes half of the tile: 20 of 40 on desktop, 17 of 34 otherwise.
    const int tileSize = desktop ? 40 : 34;
    tile->setFixedSize(tileSize, tileSize);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(AppIcons::icon(QStringLiteral("gift"), iconAccent(theme)).pixmap(tileSize / 2, tileSize / 2));
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;")
                            .arg(rgba(theme.palette.iconTileBackground.isValid() ? theme.palette.iconTileBackground
                                                                                 : softOf(theme))));
    dailyRow->addWidget(tile, 0, Qt::AlignTop);
    auto* dailyTexts = new QVBoxLayout;
    dailyTexts->setSpacing(2);
    QString dailyTitle;
    // The active test has to come first: `daily` is looked up by plan key alone and can be above
    // zero for a membership that has lapsed.
    if (!active_)
        dailyTitle = QStringLiteral("开通后每天上线可自动领取会员积分");
    else if (daily < 1)
        dailyTitle = QStringLiteral("当前套餐无每日上线积分");
    else
        dailyTitle = QStringLiteral("每日上线可领 %1 积分").arg(daily);
    auto* dailyTitleLabel = titleLabel(dailyTitle, theme.textTheme.titleSmall, textOf(theme), dailyBox, 700);
    dailyTitleLabel->setObjectName(QStringLiteral("hero-daily-title"));
    dailyTexts->addWidget(dailyTitleLabel);
    dailyTexts->addWidget(titleLabel(active_ ? QStringLiteral("保持会员有效期内，每天首次上线时自动发放。")
                                             : QStringLiteral("开通会员后会在每日首次进入时自动补发当日积分。"),
                                     theme.textTheme.bodySmall, mutedOf(theme), dailyBox));
    dailyRow->addLayout(dailyTexts, 1);
    column->addWidget(dailyBox);
    column->addWidget(new StaticPill(QStringLiteral("gem"), QStringLiteral("总积分 %1").arg(summary.points), this), 0,
                      Qt::AlignLeft);
}

// The switch does not change its own selection. A click reports the key, and the owner builds a
// new switch with that key as `value` and the tab just left as `from`, which makes the fill travel
// between the chips. An empty or equal `from` shows the selection without movement.
RechargeTabSwitch::RechargeTabSwitch(const QString& value, std::function<void(const QString&)> onChanged,
                                     QWidget* parent, const QString& from)
    : QFrame(parent), value_(value), from_(from)
{
    setObjectName(QStringLiteral("recharge-tab-switch"));
    const AppTheme& theme = themeOf(this);
    setStyleSheet(QStringLiteral("QFrame#recharge-tab-switch { background: %1; border-radius: 20px; }").arg(rgba(pillFill(theme))));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(4);
    const auto chip = [&](const QString& label, const QString& key) {
        auto* button = new QPushButton(label, this);
        // paintEvent gets the key back by cutting off the four characters of "tab-", so the prefix
        // and that offset have to change together.
        button->setObjectName(QStringLiteral("tab-") + key);
        button->setCheckable(true);
        button->setChecked(value == key);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedHeight(32);
        const bool selected = value == key;
        // The fill is painted by the track, so it can cross from one chip to the other.
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 16px;"
                           " padding: 0 14px; font-weight: %2; }")
                .arg(rgba(selected ? theme.scheme.onPrimary : textOf(theme)),
                     selected ? QStringLiteral("700") : QStringLiteral("500")));
        // The callback and the key are captured by copy, since the references they come from end
        // with the constructor. A click on the chip already selected is reported too, so the
        // receiver must cope with an unchanged key.
        connect(button, &QPushButton::clicked, this, [onChanged, key] {
            if (onChanged)
                onChanged(key);
        });
        row->addWidget(button);
        chips_.append(button);
    };
    chip(QStringLiteral("积分充值"), QStringLiteral("points"));
    chip(QStringLiteral("会员充值"), QStringLiteral("membership"));
    if (!from_.isEmpty() && from_ != value_) {
        // Set before the first paint, so the new switch starts with the old chip fully filled,
        // just as the previous one ended.
        progress_ = 0.0;
        auto* fill = new QVariantAnimation(this);
        fill->setDuration(fillMs);
        fill->setStartValue(0.0);
        fill->setEndValue(1.0);
        connect(fill, &QVariantAnimation::valueChanged, this, [this](const QVariant& at) {
            progress_ = at.toDouble();
            update();
        });
        // The animation deletes itself when it finishes. As a child of the switch it also goes
        // away if the switch is destroyed midway, so its handler does not run on a dead widget.
        fill->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// The track is painted first, then the fills. The chips are child widgets with a transparent
// background and are drawn afterwards, which puts their text on top of the fill.
void RechargeTabSwitch::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor primary = themeOf(this).scheme.primary;
    for (QPushButton* chip : std::as_const(chips_)) {
        const QString key = chip->objectName().mid(4);
        // The two shares add up to 1 during a switch: going from "points" to "membership" at
        // progress 0.25, the first chip is filled at 0.75 and the second at 0.25. A chip that is
        // neither gets 0 and is skipped.
        const double share = key == value_ ? progress_ : (key == from_ ? 1.0 - progress_ : 0.0);
        if (share <= 0.0)
            continue;
        QColor fill = primary;
        // The share scales the theme colour's own alpha, so a translucent primary colour ends at
        // its intended strength and not at full opacity.
        fill.setAlphaF(float(primary.alphaF() * share));
        painter.setBrush(fill);
        // The chips are direct children, so their geometry is already in the coordinates this
        // painter uses.
        const QRectF box = QRectF(chip->geometry());
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
}

// Both widgets are required and become children of the tile, which keeps pointers to them for the
// layout changes in place(). The object name differs for the current plan so that each style rule
// meets only its own kind of tile.
PurchaseTile::PurchaseTile(QWidget* details, QWidget* button, bool current, QWidget* parent)
    : QFrame(parent), details_(details), button_(button)
{
    setObjectName(current ? QStringLiteral("purchase-tile-current") : QStringLiteral("purchase-tile"));
    const AppTheme& theme = themeOf(this);
    if (current) {
        const MembershipSurfaceStyle style = resolveMembershipSurfaceStyle(theme);
        setStyleSheet(QStringLiteral("QFrame#purchase-tile-current { background: %1; border: 1px solid %2; border-radius: 22px; }")
                          .arg(gradientCss(style.gradientColors), rgba(style.borderColor)));
        if (!theme.palette.isMinimal)
            addShadow(this, style.shadowColor, 18);
    } else {
        setStyleSheet(QStringLiteral("QFrame#purchase-tile { background: %1; border: 1px solid %2; border-radius: 22px; }")
                          .arg(rgba(softOf(theme)), rgba(theme.dividerColor)));
    }
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(16, 14, 16, 14);
    layout_->setSpacing(12);
    details->setParent(this);
    button->setParent(this);
    layout_->addWidget(details, 1);
    layout_->addWidget(button);
    // Gives buttons with short labels a common least width, so they line up across the tiles of a
    // list.
    button->setMinimumWidth(120);
}

void PurchaseTile::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    place(event->size().width());
}

void PurchaseTile::place(int width)
{
    const bool beside = width >= sideBySideMinWidth;
    // Resizes come often, and only crossing the breakpoint needs work. For this shortcut to hold,
    // `beside_` has to start out matching the left-to-right layout made in the constructor.
    if (beside == beside_)
        return;
    beside_ = beside;
    layout_->setDirection(beside ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // Side by side, the details take the spare width. Stacked, the direction of the stretch is
    // vertical, so it is dropped to keep the details from taking extra height.
    layout_->setStretchFactor(details_, beside ? 1 : 0);
    // Centred vertically next to the details; below them the empty alignment lets the button fill
    // the tile's width.
    layout_->setAlignment(button_, beside ? Qt::AlignVCenter : Qt::Alignment());
}

namespace {

QWidget* tileDetails(QWidget* headerLead, const QString& title, QWidget* titleWidget, QWidget* headerTrail,
                     const QList<QWidget*>& tags)
{
    // Created without a parent: the caller has to hand the result to an owner, which PurchaseTile
    // does by reparenting it.
    auto* details = new QWidget;
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(headerLead);
    if (titleWidget)
        header->addWidget(titleWidget, 1);
    else
        Q_UNUSED(title);
    if (headerTrail)
        header->addWidget(headerTrail);
    // Adding the header to a layout that is installed on `details` moves the header's widgets
    // under `details`, whatever parent they were created with.
    column->addLayout(header);
    auto* flowHost = new QWidget(details);
    auto* flow = new FlowLayout(flowHost, 8, 8);
    for (QWidget* tag : tags) {
        tag->setParent(flowHost);
        flow->addWidget(tag);
    }
    column->addWidget(flowHost);
    return details;
}

} // namespace

// One tile per plan, in the order given, or a single notice when there are none. The list is a
// snapshot: a new busy key or a new current plan needs a new list.
MembershipPlanList::MembershipPlanList(const QList<PlanEntry>& plans, const QString& currentPlanKey,
                                       const std::optional<QString>& busyActionKey,
                                       std::function<void(const PlanEntry&)> onSelect, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("membership-plan-list"));
    const AppTheme& theme = themeOf(this);
    const bool dark = isDark(theme);
    const MembershipSurfaceStyle style = resolveMembershipSurfaceStyle(theme);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (plans.isEmpty()) {
        column->addWidget(titleLabel(QStringLiteral("后台暂未配置会员套餐。"), theme.textTheme.bodyMedium, mutedOf(theme), this));
        return;
    }
    for (const PlanEntry& entry : plans) {
        const MembershipPlan& plan = entry.second;
        // Compared by key alone, without the expiry, so the caller decides whether a lapsed plan
        // still counts as current by what it passes in.
        const bool current = entry.first == currentPlanKey;
        // Only the plan whose busy key matches is shown as busy; the buttons of the other tiles
        // stay enabled, so refusing a second purchase meanwhile is left to whoever receives
        // onSelect.
        const bool busy = busyActionKey && *busyActionKey == memberBusyKey(entry.first);
        auto* tileHost = new QWidget(this);
        auto* crown = iconLabel(QStringLiteral("crown"), current ? style.textColor : iconAccent(theme), 18, tileHost);
        TextStyle labelStyle = theme.textTheme.titleSmall;
        labelStyle.weight = 800;
        QWidget* title = nullptr;
        if (current) {
            title = new GradientText(plan.label, membershipGoldTextGradient(theme), labelStyle, tileHost);
        } else {
            title = titleLabel(plan.label, labelStyle, textOf(theme), tileHost, 800);
        }
        title->setObjectName(QStringLiteral("plan-label"));
        // Values left empty here mean the theme's defaults in MiniInfoTag. Plans other than the
        // current one set the text colour only.
        std::optional<QColor> tagText, tagFill, tagBorder;
        if (current) {
            tagText = colorAt(style.textColor, 0.78);
            tagFill = colorAt(QColor(Qt::white), dark ? 0.1 : 0.42);
            tagBorder = colorAt(style.borderColor, dark ? 0.42 : 0.62);
        } else {
            tagText = mutedOf(theme);
        }
        QList<QWidget*> tags;
        // A price of 30 reads "￥30.00". The duration is clamped for display: 0 or a negative
        // number of days reads "1 天", like a real one-day plan.
        tags << new MiniInfoTag(QStringLiteral("￥") + money(plan.price), tagText, tagFill, tagBorder, tileHost)
             << new MiniInfoTag(plan.days > 1 ? QStringLiteral("%1 天").arg(plan.days) : QStringLiteral("1 天"), tagText,
                                tagFill, tagBorder, tileHost)
             << new MiniInfoTag(QStringLiteral("立刻到账 %1").arg(plan.instantPoints), tagText, tagFill, tagBorder, tileHost)
             << new MiniInfoTag(QStringLiteral("每日上线可领 %1").arg(plan.dailyPoints), tagText, tagFill, tagBorder,
                                tileHost);
        QWidget* details = tileDetails(
            crown, plan.label, title, current ? new CountStatusTag(QStringLiteral("当前"), tileHost) : nullptr, tags);
        auto* hostLayout = new QVBoxLayout(tileHost);
        hostLayout->setContentsMargins(0, 0, 0, 0);
        // The entry is copied into the handler, because the click comes long after the loop
        // variable and the caller's list may be gone.
        auto* button = new ActionButton(current ? QStringLiteral("续费会员") : QStringLiteral("开通会员"), busy,
                                        [onSelect, entry] {
                                            if (onSelect)
                                                onSelect(entry);
                                        },
                                        tileHost);
        auto* tile = new PurchaseTile(details, button, current, tileHost);
        // Stores the plan key on the tile, so a tile can be identified without reading its label.
        tile->setProperty("planKey", entry.first);
        hostLayout->addWidget(tile);
        column->addWidget(tileHost);
    }
}

// Built like the plan list but without a current entry, so each tile has the plain look and the
// same button text. Busy state again follows the key of the single package.
RechargePackageList::RechargePackageList(const QList<PackageEntry>& packages, const std::optional<QString>& busyActionKey,
                                         std::function<void(const PackageEntry&)> onSelect, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("recharge-package-list"));
    const AppTheme& theme = themeOf(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (packages.isEmpty()) {
        column->addWidget(
            titleLabel(QStringLiteral("后台暂未配置积分充值档位。"), theme.textTheme.bodyMedium, mutedOf(theme), this));
        return;
    }
    for (const PackageEntry& entry : packages) {
        const RechargePackage& package = entry.second;
        const bool busy = busyActionKey && *busyActionKey == rechargeBusyKey(entry.first);
        auto* tileHost = new QWidget(this);
        TextStyle labelStyle = theme.textTheme.titleSmall;
        labelStyle.weight = 800;
        auto* title = titleLabel(package.label, labelStyle, textOf(theme), tileHost, 800);
        title->setObjectName(QStringLiteral("package-label"));
        QList<QWidget*> tags;
        // The total is worked out here: 1000 points with 200 as a gift show as 到账 1000 and 合计
        // 1200, with a 赠送 200 tag in the header. Without a gift the header tag is left out and
        // both numbers are equal.
        tags << new MiniInfoTag(QStringLiteral("￥") + money(package.amount), mutedOf(theme), {}, {}, tileHost)
             << new MiniInfoTag(QStringLiteral("到账 %1").arg(package.points), mutedOf(theme), {}, {}, tileHost)
             << new MiniInfoTag(QStringLiteral("合计 %1").arg(package.points + package.giftPoints), mutedOf(theme), {}, {},
                                tileHost);
        QWidget* details = tileDetails(
            iconLabel(QStringLiteral("coins"), iconAccent(theme), 18, tileHost), package.label, title,
            package.giftPoints > 0 ? new CountStatusTag(QStringLiteral("赠送 %1").arg(package.giftPoints), tileHost)
                                   : nullptr,
            tags);
        auto* hostLayout = new QVBoxLayout(tileHost);
        hostLayout->setContentsMargins(0, 0, 0, 0);
        auto* button = new ActionButton(QStringLiteral("立即充值"), busy,
                                        [onSelect, entry] {
                                            if (onSelect)
                                                onSelect(entry);
                                        },
                                        tileHost);
        auto* tile = new PurchaseTile(details, button, false, tileHost);
        tile->setProperty("packageKey", entry.first);
        hostLayout->addWidget(tile);
        column->addWidget(tileHost);
    }
}

// Splits the balance into bought and gifted points, while the hero card shows the summary's own
// total. The two pills wrap onto separate lines when the width is short.
PointBalanceOverview::PointBalanceOverview(const ProfileSummary& summary, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("point-balance"));
    auto* flow = new FlowLayout(this, 10, 10);
    flow->addWidget(new StaticPill(QStringLiteral("coins"), QStringLiteral("充值积分 %1").arg(summary.rechargePoints), this));
    flow->addWidget(new StaticPill(QStringLiteral("gift"), QStringLiteral("赠送积分 %1").arg(summary.giftPoints), this));
}

// `color` marks the kind of creation: it colours the icon and the subtitle and, at 12 percent, the
// tile behind the icon. The card is a frame and not a button, so the click is recognised in
// mouseReleaseEvent.
CreationModeCard::CreationModeCard(const QString& iconName, const QString& title, const QString& subtitle,
                                   const QString& description, const QColor& color, std::function<void()> onTap,
                                   QWidget* parent)
    : QFrame(parent), onTap_(std::move(onTap))
{
    setObjectName(QStringLiteral("creation-card"));
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    const AppTheme& theme = themeOf(this);
    setStyleSheet(QStringLiteral("QFrame#creation-card { background: %1; border-radius: 20px; }").arg(rgba(softOf(theme))));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    auto* tile = new QLabel(this);
    tile->setFixedSize(44, 44);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(AppIcons::icon(iconName, color).pixmap(22, 22));
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 14px;").arg(rgba(colorAt(color, 0.12))));
    row->addWidget(tile);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(titleLabel(title, theme.textTheme.titleMedium, textOf(theme), this, 800));
    texts->addWidget(titleLabel(subtitle, theme.textTheme.bodyMedium, color, this, 600));
    texts->addWidget(titleLabel(description, theme.textTheme.bodySmall, mutedOf(theme), this));
    row->addLayout(texts, 1);
    row->addWidget(iconLabel(QStringLiteral("chevron-right"), mutedOf(theme), 18, this));
}

void CreationModeCard::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    // Qt sends the release to the widget that was pressed even when the pointer has left it, so
    // the rectangle test lets a user cancel by dragging away. The callback comes last, and nothing
    // here touches the card afterwards, in case the tap leads to its removal.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

} // namespace korvel::centre
