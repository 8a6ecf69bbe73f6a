/*
 * Builds the frame around the four tab pages and keeps the visible page, the selected rail and bar
 * items and the current tab in step. A click goes to selectTab, which writes the tab into the app
 * state when there is one; the watcher set up in the constructor then has showTab build or reveal
 * the page, while without a state showTab is called directly. Pages, rail and bar are children of
 * one body widget and are positioned by hand in placeChrome, which runs at construction, on show
 * and whenever that body is resized. Detail and chat pages go to the navigator instead of the tab
 * stack.
 */
#include "screens/root_shell/root_shell.h"

#include "app/app_context.h"
#include "app/device_backdrop.h"
#include "app/navigator.h"
#include "app/responsive.h"
#include "app/state_watch.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "widgets/panels.h"

#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace korvel {

namespace {

struct Destination {
    const char* label;
    char32_t glyph;
};

// The position in this table is the tab number used for the stack, both item lists and the app
// state, so reordering entries changes what a stored tab number opens.
constexpr Destination destinations[RootShell::tabCount] = {
    {"角色", 0xE36E}, // heart-pulse
    {"聊天", 0xE116},
    {"社区", 0xE4CF},
    {"我的", 0xE468}, // user-round
};

// Replaces the colour's alpha rather than multiplying it; the clamp keeps the value in the 0 to 1
// range that setAlphaF accepts.
QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return color;
}

// Layout numbers of the rail and the bar.
constexpr int railItemHeight = 48;
constexpr int railItemGap = 6;
constexpr QMargins railPadding(6, 8, 6, 8);
constexpr double railRadius = 24;
constexpr double railItemRadius = 16;
constexpr int railGap = 6;          // between the rail and the pages
constexpr int railMargin = 12;      // from the window's top and left edges: room for the
                                    // rail's rounded border and its shadow
constexpr int barSideInset = 16;    // the bar's distance from the window's sides
constexpr int barBottomInset = 28;  // and from its bottom (the desktop has no system inset)
constexpr double shadowOffset = 2;  // a selected rail item's shadow: downwards shift
constexpr int shadowBlur = 4;       // and how far it fades out

// A soft shadow under a rounded box: rings that fade out over `blur` pixels, shifted
// down by `offset`. Drawn inside the widget, so nothing clips it.
void paintSoftShadow(QPainter& painter, const QRectF& box, double radius, const QColor& color)
{
    if (color.alpha() == 0)
        return;
    painter.save();
    painter.setPen(Qt::NoPen);
    const QRectF base = box.translated(0, shadowOffset);
    // With a blur of 4 the rings reach 3.5, 2.5, 1.5 and 0.5 pixels beyond the box. A point 3
    // pixels outside is covered by one ring and a point 1 pixel outside by three, which makes the
    // fade.
    for (int ring = shadowBlur; ring >= 1; --ring) {
        // Every ring adds a share of the colour, so the centre reaches its full alpha.
        painter.setBrush(withAlpha(color, color.alphaF() / shadowBlur));
        const double grow = ring - 0.5;
        painter.drawRoundedRect(base.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    }
    painter.restore();
}

} // namespace

// ShellNavItem

ShellNavItem::ShellNavItem(Kind kind, char32_t glyph, const QString& label, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), glyph_(glyph)
{
    // Only a glyph is painted, so the label reaches the user through the tooltip and assistive
    // tools through the accessible name.
    setToolTip(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    // Without a focus policy, clicking a tab leaves keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

// showTab calls this on every item at each switch; the early return limits repaints to the items
// whose state changes.
void ShellNavItem::setSelected(bool selected)
{
    if (selected_ == selected)
        return;
    selected_ = selected;
    update();
}

// Bar items are sized by ShellBottomBar::resizeEvent and not by a layout, so the bar's hint does
// not decide their final width.
QSize ShellNavItem::sizeHint() const
{
    return kind_ == Kind::rail ? QSize(RootShell::railWidth, railItemHeight) : QSize(56, RootShell::barHeight);
}

void ShellNavItem::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const AppPalette& palette = theme->palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // For the rail, the shadow reaches 1.5 pixels above the box, 5.5 below and 3.5 to each side,
    // so margins of 2, 6 and 4 hold it; a 48 pixel item keeps a box 40 high. For the bar, the box
    // is centred and at most 56 wide: an 80 pixel item starts it at x 12, a 50 pixel item shrinks
    // it to 42.
    QRectF box;
    if (kind_ == Kind::rail)
        // Room on every side for the selected item's shadow.
        box = QRectF(rect()).adjusted(shadowBlur, shadowBlur - shadowOffset, -shadowBlur, -(shadowBlur + shadowOffset));
    else
        box = QRectF(QPointF(0, 0), QSizeF(std::min(width() - 8, 56), 44)).translated((width() - std::min(width() - 8, 56)) / 2.0,
                                                                                        (height() - 44) / 2.0);
    const double radius = kind_ == Kind::rail ? railItemRadius : 18;
    if (kind_ == Kind::bar && parentWidget()) {
        // Nothing of an item leaves the bar's rounded shape.
        const QRectF bar = QRectF(parentWidget()->rect()).translated(-pos());
        QPainterPath shape;
        shape.addRoundedRect(bar, bar.height() / 2, bar.height() / 2);
        painter.setClipPath(shape);
    }
    if (selected_ && kind_ == Kind::rail)
        paintSoftShadow(painter, box, radius, palette.shadow);
    // The fill goes over the shadow and under the glyph. An unselected item paints its glyph
    // alone, and a selected bar item gets an outline only in the minimal palette.
    if (selected_) {
        painter.setBrush(withAlpha(palette.navSelectedBackground, palette.buttonOpacity));
        QPen pen(Qt::NoPen);
        if (kind_ == Kind::rail)
            pen = QPen(palette.border, 1);
        else if (palette.isMinimal)
            pen = QPen(withAlpha(palette.selectionBorder, 0.68), 1);
        painter.setPen(pen);
        painter.drawRoundedRect(box, radius, radius);
    }
    const QColor iconColor = selected_ ? palette.navSelectedForeground
                                       : (kind_ == Kind::rail ? theme->textTheme.bodyMedium.color
                                                              : theme->textTheme.bodySmall.color);
    painter.setPen(iconColor);
    painter.setFont(AppIcons::font(kind_ == Kind::rail ? 18 : 25));
    painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(glyph_));
}

// ShellBottomBar

ShellBottomBar::ShellBottomBar(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void ShellBottomBar::paintEvent(QPaintEvent*)
{
    const auto theme = AppTheme::of(this);
    const AppPalette& palette = theme->palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset keeps the 1 pixel outline, which is centred on the path, wholly inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The page's own colour first, so rows and tags scrolling beneath never show
    // through the translucent panel fill.
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme->scaffoldBackground);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setBrush(withAlpha(palette.panelGradientStart, palette.cardOpacity));
    painter.setPen(QPen(palette.isMinimal ? withAlpha(palette.selectionBorder, 0.72) : theme->dividerColor, 1));
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
}

// Each left edge is computed from the index, so rounding does not add up. A bar 366 wide gives
// 88.5 per item: the items start at 6, 94, 183 and 271 and are 88 wide.
void ShellBottomBar::resizeEvent(QResizeEvent*)
{
    if (items_.isEmpty())
        return;
    const int inset = 6;
    const double itemWidth = double(width() - 2 * inset) / items_.size();
    for (int i = 0; i < items_.size(); ++i)
        items_[i]->setGeometry(QRect(int(inset + i * itemWidth), 0, int(itemWidth), height()));
}

// RootShell

QString RootShell::tabLabel(int tab)
{
    // The range check comes first because the number indexes a fixed array; an unknown tab yields
    // an empty label.
    return tab >= 0 && tab < tabCount ? QString::fromUtf8(destinations[tab].label) : QString();
}

char32_t RootShell::tabGlyph(int tab)
{
    return tab >= 0 && tab < tabCount ? destinations[tab].glyph : 0;
}

RootShell::RootShell(std::shared_ptr<AppContext> context, AppPages pages, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), pages_(std::move(pages))
{
    setObjectName(QStringLiteral("rootShell"));
    // The callbacks are handed to the pages, so they hold a guarded pointer: a call made after the
    // shell is destroyed does nothing.
    const QPointer<RootShell> self(this);
    actions_.openCharacter = [self](const Character& character) {
        if (self)
            self->openCharacterDetail(character);
    };
    actions_.openChat = [self](const Character& character, qint64 conversationId) {
        if (self)
            self->openChat(character, conversationId);
    };

    body_ = new QWidget;
    // The layout resizes the body after the shell itself, so the filter watches the body, whose
    // rectangle placeChrome measures.
    body_->installEventFilter(this);
    auto* backdrop = newDeviceBackdrop(body_, context_ ? context_->appState : nullptr, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(backdrop);

    stack_ = new QStackedWidget(body_);
    stack_->setObjectName(QStringLiteral("shellPages"));
    // Empty placeholders make stack indexes equal tab numbers from the start, whatever order the
    // tabs are visited in. A null entry in built_ marks a page still to be built.
    for (int i = 0; i < tabCount; ++i) {
        stack_->addWidget(new QWidget);
        built_.append(nullptr);
    }

    auto* railColumn = new QWidget;
    auto* railLayout = new QVBoxLayout(railColumn);
    railLayout->setContentsMargins(0, 0, 0, 0);
    railLayout->setSpacing(railItemGap);
    railColumn->setFixedWidth(railWidth);
    for (int i = 0; i < tabCount; ++i) {
        auto* item = new ShellNavItem(ShellNavItem::Kind::rail, tabGlyph(i), tabLabel(i), railColumn);
        item->setObjectName(QStringLiteral("railItem%1").arg(i));
        item->setFixedHeight(railItemHeight);
        railLayout->addWidget(item);
        railItems_.append(item);
        connect(item, &QAbstractButton::clicked, this, [this, i] { selectTab(i); });
    }
    // The rail's border is the palette's border colour (its alpha is the panel's to
    // set), read when the panel paints, so it follows every theme change.
    rail_ = new GlassPanel(railColumn, railPadding, railRadius, std::nullopt, std::nullopt, body_);
    rail_->setObjectName(QStringLiteral("shellRail"));

    bar_ = new ShellBottomBar(body_);
    bar_->setObjectName(QStringLiteral("shellBottomBar"));
    for (int i = 0; i < tabCount; ++i) {
        auto* item = new ShellNavItem(ShellNavItem::Kind::bar, tabGlyph(i), tabLabel(i), bar_);
        item->setObjectName(QStringLiteral("barItem%1").arg(i));
        bar_->items_.append(item);
        connect(item, &QAbstractButton::clicked, this, [this, i] { selectTab(i); });
    }

    // showTab indexes both item lists, so this has to stay below the loops that fill them.
    if (context_ && context_->appState) {
        watchState(
            context_->appState, &AppState::sessionChanged, this, [](const AppState& state) { return state.currentTab; },
            [this](int tab) { showTab(tab); });
    } else {
        showTab(1);
    }
    placeChrome();
}

QWidget* RootShell::pageAt(int tab) const
{
    return tab >= 0 && tab < tabCount ? built_[tab].data() : nullptr;
}

QList<ShellNavItem*> RootShell::barItems() const
{
    return bar_->items();
}

// Ignores a number outside the tabs, leaving page, selection and currentTab_ as they were. A
// missing context or builder, or a builder returning null, gives a blank page that is stored like
// a real one and not requested again.
void RootShell::showTab(int tab)
{
    if (tab < 0 || tab >= tabCount)
        return;
    if (!built_[tab]) {
        QWidget* page = nullptr;
        if (pages_.tab && context_)
            page = pages_.tab(*context_, tab, actions_);
        if (!page)
            page = new QWidget;
        // Inserting at tab 2 moves the placeholder to 3 and the last tab to 4; removing the
        // placeholder brings the last tab back to 3. removeWidget does not delete the widget,
        // hence the explicit delete.
        QWidget* empty = stack_->widget(tab);
        stack_->insertWidget(tab, page);
        stack_->removeWidget(empty);
        delete empty;
        built_[tab] = page;
    }
    if (!visitedTabs_.contains(tab))
        visitedTabs_.append(tab);
    currentTab_ = tab;
    // Set after the swap, since inserting and removing widgets can shift the stack's current
    // index.
    stack_->setCurrentIndex(tab);
    for (int i = 0; i < tabCount; ++i) {
        railItems_[i]->setSelected(i == tab);
        bar_->items_[i]->setSelected(i == tab);
    }
}

// Going through the app state keeps its currentTab equal to the page shown; calling showTab
// directly would leave the state behind.
void RootShell::selectTab(int tab)
{
    if (context_ && context_->appState)
        context_->appState->setTab(tab);
    else
        showTab(tab);
}

// Moves only children of the body, never the body itself, so it does not trigger the resize filter
// again.
void RootShell::placeChrome()
{
    desktop_ = Responsive::isDesktop(this);
    const QRect area = body_->rect();
    rail_->setVisible(desktop_);
    bar_->setVisible(!desktop_);
    if (desktop_) {
        const QSize railSize(rail_->sizeHint().width(), rail_->sizeHint().height());
        rail_->setGeometry(QRect(QPoint(railMargin, railMargin), railSize));
        // The pages start right of the rail: a rail 72 wide would put them at 12 + 72 + 6 = 90.
        stack_->setGeometry(area.adjusted(railMargin + railSize.width() + railGap, 0, 0, 0));
    } else {
        stack_->setGeometry(area);
        // In a body of 400 x 800 the bar sits at x 16, y 710 and is 368 wide. The lower limit of 0
        // avoids a negative width in a very narrow window.
        bar_->setGeometry(QRect(barSideInset, area.height() - barBottomInset - barHeight,
                                std::max(0, area.width() - 2 * barSideInset), barHeight));
        // The pages fill the whole body in this layout, so the bar must be stacked above them to
        // be visible and clickable.
        bar_->raise();
    }
}

bool RootShell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == body_ && event->type() == QEvent::Resize)
        placeChrome();
    // The resize is only observed; passing it on lets the body handle it as usual.
    return QWidget::eventFilter(watched, event);
}

void RootShell::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    placeChrome();
}

// The page is pushed over the shell's navigator, so the current tab stays as it is. A missing
// context, navigator or builder, or a null page, means nothing opens.
void RootShell::openCharacterDetail(const Character& character)
{
    if (!context_ || !context_->navigator || !pages_.characterDetail)
        return;
    if (QWidget* page = pages_.characterDetail(*context_, character))
        context_->navigator->push(page);
}

void RootShell::openChat(const Character& character, qint64 conversationId)
{
    if (!context_ || !context_->navigator || !pages_.chat)
        return;
    if (QWidget* page = pages_.chat(*context_, character, conversationId))
        context_->navigator->push(page);
}

} // namespace korvel
