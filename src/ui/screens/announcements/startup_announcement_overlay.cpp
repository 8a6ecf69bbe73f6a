/*
 * Builds a bottom sheet with two lists of cards, paints it over a dimmed barrier and moves it by
 * one number, `extent_`, the share of the height it covers. Left-button presses and moves over the
 * sheet reach `eventFilter()`, which turns them into `dragBy()` and `endDrag()`; these and the
 * click on the barrier lead to `animateTo()`, whose steps go through `setExtent()` to place the
 * sheet and repaint the barrier. A closing animation that runs to its end emits `closed()`, while
 * a drag in between cancels it. Card colours are fixed when the cards are built, so new lists and
 * a changed palette both go through `rebuildLists()`.
 */
#include "screens/announcements/startup_announcement_overlay.h"

#include "message_views/markdown_message.h"

#include "theme/colour_emoji_text.h"
#include "theme/app_font.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/text_utils.h"
#include "widgets/widget_helpers.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVariantAnimation>

#include <algorithm>

namespace korvel {

namespace {

constexpr char32_t announcementGlyph = 0xE235;
constexpr char32_t notificationGlyph = 0xE224;
constexpr char32_t timeGlyph = 0xE250;

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return color;
}

const AppPalette& paletteOf(const QWidget* widget)
{
    return AppTheme::of(widget)->palette;
}

// `weight` is on Qt's numeric font scale, where 400 is normal, 700 bold and 800 extra bold. The
// label starts from the font plainLabel() gives it, so the family is kept and just size and weight
// change.
QLabel* sizedLabel(const QString& text, const QString& name, int pixelSize, int weight, QWidget* parent = nullptr)
{
    auto* label = plainLabel(text, parent, false);
    label->setObjectName(name);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    return label;
}

// A colour of the label's own: a style sheet rule, as the theme's style sheet would
// override a palette colour.
void setTextColor(QWidget* widget, const QColor& color)
{
    setStyleSheetIfChanged(widget, QStringLiteral("QLabel { color: %1; background: transparent; }").arg(rgba(color)));
}

QLabel* glyphLabel(char32_t glyph, int pixelSize, const QColor& color, QWidget* parent = nullptr)
{
    auto* label = new QLabel(AppIcons::glyph(glyph), parent);
    // Plain text keeps QLabel from testing the string for rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(AppIcons::font(pixelSize));
    setTextColor(label, color);
    return label;
}

// A rounded box painted with a fill, an optional gradient and an outline.
class RoundedBox : public QWidget {
public:
    RoundedBox(QColor fill, std::optional<QColor> outline, double radius, QWidget* parent = nullptr)
        : QWidget(parent), fill_(fill), outline_(outline), radius_(radius)
    {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    // A valid `from` colour switches the box from its flat fill to the gradient; the outline and
    // the radius stay those of the constructor.
    void setGradient(QColor from, QColor to)
    {
        gradientFrom_ = from;
        gradientTo_ = to;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 1 px pen is centred on the path, so the box is inset by half a pixel; on the widget's
        // edge itself half of the outline would be clipped.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A default constructed QColor is invalid, so a box that never got a gradient takes the
        // fill.
        if (gradientFrom_.isValid()) {
            QLinearGradient gradient(box.topLeft(), box.bottomRight());
            gradient.setColorAt(0, gradientFrom_);
            gradient.setColorAt(1, gradientTo_);
            painter.setBrush(gradient);
        } else {
            painter.setBrush(fill_);
        }
        painter.setPen(outline_ ? QPen(*outline_, 1) : QPen(Qt::NoPen));
        // Caps the radius at half the height, which lets a caller ask for a pill with an oversized
        // value: a chip passes 999, and at a widget height of 25 the box is 24 high and the radius
        // becomes 12.
        const double r = std::min(radius_, box.height() / 2);
        painter.drawRoundedRect(box, r, r);
    }

private:
    QColor fill_;
    std::optional<QColor> outline_;
    double radius_;
    QColor gradientFrom_;
    QColor gradientTo_;
};

// A square tile with a glyph in the accent colour.
QWidget* iconTile(char32_t glyph, const AppPalette& palette)
{
    // The tile has no parent here; the layout it is added to gives it one, so a caller has to put
    // it into a layout or own it.
    auto* tile = new RoundedBox(withAlpha(palette.accent, 0.12), std::nullopt, 12);
    tile->setObjectName(QStringLiteral("iconTile"));
    tile->setFixedSize(36, 36);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel* icon = glyphLabel(glyph, 18, palette.accent, tile);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    return tile;
}

// A fully rounded chip with one line of text in the accent colour.
QWidget* chip(const QString& text, const QString& name, const AppPalette& palette, bool numeric)
{
    auto* box = new RoundedBox(withAlpha(palette.accent, 0.12), withAlpha(palette.accent, 0.3), 999);
    box->setObjectName(name);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(9, 3, 9, 3);
    QLabel* label = sizedLabel(text, name + QStringLiteral("Label"), 12, 800, box);
    if (numeric)
        label->setFont(AppFont::numeric(label->font()));
    setTextColor(label, palette.accent);
    layout->addWidget(label);
    // With a fixed policy the chip keeps the size its text and margins need, and a surrounding
    // layout neither stretches nor squeezes it.
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

// Stands in for the cards of an empty list. It is a card-like box of its own, added to the same
// list layout, so clearLayout() removes it like any card.
QWidget* emptyState(char32_t glyph, const QString& title, const QString& subtitle, const AppPalette& palette)
{
    auto* box = new RoundedBox(withAlpha(palette.tintedSurface, 0.9), palette.border, 20);
    box->setObjectName(QStringLiteral("sheetEmptyState"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(20, 28, 20, 28);
    layout->setSpacing(8);
    QLabel* icon = glyphLabel(glyph, 28, palette.mutedText, box);
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    QLabel* heading = sizedLabel(title, QStringLiteral("emptyTitle"), 16, 700, box);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    QLabel* detail = sizedLabel(subtitle, QStringLiteral("emptySubtitle"), 12, 400, box);
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    setTextColor(detail, palette.mutedText);
    layout->addWidget(detail);
    return box;
}

// The medium body style (13.5 px in the muted colour) with line height 1.55.
TextStyle cardTextStyle(const AppPalette& palette)
{
    TextStyle style;
    style.size = 13.5;
    style.color = palette.mutedText;
    style.lineHeight = 1.55;
    return style;
}

QWidget* announcementCard(const QString& text, const AppPalette& palette)
{
    auto* card = new RoundedBox(palette.tintedSurface, std::nullopt, 20);
    card->setObjectName(QStringLiteral("announcementCard"));
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    layout->addWidget(iconTile(announcementGlyph, palette), 0, Qt::AlignTop);
    // An announcement of nothing but white space still gets its card, with a placeholder text; the
    // number of cards therefore equals the number of announcements.
    const QString trimmed = trimText(text);
    auto* body = new MarkdownMessage(trimmed.isEmpty() ? QStringLiteral("未填写公告内容") : trimmed, false, false,
                                     cardTextStyle(palette), {}, card);
    body->setObjectName(QStringLiteral("announcementText"));
    layout->addWidget(body, 1, Qt::AlignTop);
    return card;
}

QWidget* notificationCard(const AppNotification& notification, const AppPalette& palette)
{
    auto* card = new RoundedBox(palette.tintedSurface, palette.accent, 20);
    // The gradient takes the place of the fill passed above, running from a faint accent tint at
    // the top left to the plain surface at the bottom right. What remains of the constructor's
    // colours is the accent outline.
    card->setGradient(withAlpha(palette.accent, 0.08), palette.tintedSurface);
    card->setObjectName(QStringLiteral("notificationCard"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);

    // `top`, `texts` and the two line layouts belong to no widget yet. Tiles and chips made
    // without a parent get the card as parent once `column->addLayout(top)` ties the whole tree to
    // it.
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(iconTile(notificationGlyph, palette), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    const QString title = trimText(notification.title);
    QLabel* titleLabel = sizedLabel(title.isEmpty() ? QStringLiteral("通知消息") : title,
                                    QStringLiteral("notificationTitle"), 12, 800, card);
    titleLabel->setWordWrap(true);
    titleLine->addWidget(titleLabel, 1);
    // A blank type leaves the chip out and the title takes the full line, whereas a blank title is
    // replaced by a general one.
    const QString type = trimText(notification.type);
    if (!type.isEmpty())
        titleLine->addWidget(chip(type, QStringLiteral("notificationType"), palette, false), 0, Qt::AlignTop);
    texts->addLayout(titleLine);
    auto* timeLine = new QHBoxLayout;
    timeLine->setSpacing(4);
    timeLine->addWidget(glyphLabel(timeGlyph, 12, palette.mutedText, card));
    // The time is shown exactly as the notification carries it, without parsing or conversion.
    QLabel* time = sizedLabel(notification.createdAt, QStringLiteral("notificationTime"), 12, 400, card);
    time->setFont(AppFont::numeric(time->font()));
    setTextColor(time, palette.mutedText);
    timeLine->addWidget(time, 1);
    texts->addLayout(timeLine);
    top->addLayout(texts, 1);
    // Gains alone are shown: 50 gives a chip that begins with "+50", while zero and negative
    // values give none. The plus sign is part of the text, so a negative value must not get here.
    if (notification.pointsDelta > 0)
        top->addWidget(chip(QStringLiteral("+%1 积分").arg(notification.pointsDelta), QStringLiteral("notificationPoints"),
                            palette, true),
                       0, Qt::AlignTop);
    column->addLayout(top);

    const QString body = trimText(notification.body);
    // A blank body adds no box at all, so the card ends after the title and time rows.
    if (!body.isEmpty()) {
        auto* box = new RoundedBox(withAlpha(palette.softSurface, 0.8), std::nullopt, 14);
        box->setObjectName(QStringLiteral("notificationBody"));
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(12, 10, 12, 10);
        auto* text = new MarkdownMessage(body, false, false, cardTextStyle(palette), {}, box);
        text->setObjectName(QStringLiteral("notificationBodyText"));
        boxLayout->addWidget(text);
        column->addWidget(box);
    }
    return card;
}

// A vertical list in a frameless scroll area; returns the layout the items go into.
QScrollArea* listPage(QVBoxLayout** items, int spacing)
{
    // The scroll area is the return value, to be used as a page; the layout for the cards comes
    // back through `items`, which must not be null.
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, so long texts wrap to the sheet. This matters
    // because the horizontal scroll bar is switched off and wider content could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The second selector goes through the viewport to the content widget. Both rules are there to
    // let the sheet's painted gradient show behind the cards.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* content = new QWidget;
    *items = new QVBoxLayout(content);
    (*items)->setContentsMargins(18, 4, 18, 18);
    (*items)->setSpacing(spacing);
    // The layout is installed before the content is handed over, the order QScrollArea expects;
    // from here on the scroll area owns the content.
    scroll->setWidget(content);
    return scroll;
}

// Empties a list for a rebuild. It copes with widgets and spacers, which is what rebuildLists()
// adds; a nested layout would be deleted without the widgets in it, so don't add one to these
// lists directly.
void clearLayout(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, as an event of the old card may still be running.
            // Hiding it at once keeps it from showing among the new cards until then.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() gives up ownership of the item, and deleting the item does not delete its
        // widget, so the two are released separately.
        delete item;
    }
}

// The sheet's surface: a vertical panel gradient with rounded top corners.
class SheetSurface : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppPalette& palette = paletteOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The bottom edge is not inset, unlike the others, because the sheet reaches down to the
        // lower edge of the overlay.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, 0);
        const double r = 28;
        QPainterPath path;
        path.moveTo(box.left(), box.bottom());
        path.lineTo(box.left(), box.top() + r);
        // arcTo() counts degrees counter-clockwise from three o'clock, so a negative sweep runs
        // clockwise. This arc goes from the left side (180) to the top (90), the next from the top
        // (90) to the right side (0); each is a quarter of a circle in a square of 56 by 56.
        path.arcTo(QRectF(box.left(), box.top(), 2 * r, 2 * r), 180, -90);
        path.lineTo(box.right() - r, box.top());
        path.arcTo(QRectF(box.right() - 2 * r, box.top(), 2 * r, 2 * r), 90, -90);
        path.lineTo(box.right(), box.bottom());
        path.closeSubpath();
        // The nearly opaque gradient lies on the style's page colour, not on the page
        // beneath: the shell's rows would read through it (the sheet is no dialog, and
        // what lies beneath is not blurred).
        QColor ground = palette.background;
        ground.setAlpha(255);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ground);
        painter.drawPath(path);
        QLinearGradient gradient(box.topLeft(), box.bottomLeft());
        gradient.setColorAt(0, withAlpha(palette.panelGradientStart, 0.985));
        gradient.setColorAt(1, withAlpha(palette.panelGradientEnd, 0.985));
        painter.setBrush(gradient);
        painter.setPen(QPen(palette.border, 1));
        painter.drawPath(path);
    }
};

// The rounded tray behind the two tab buttons, in the colours of the current theme.
class TabTray : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const AppPalette& palette = paletteOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Scales the alpha the theme gave this colour: 0.5 becomes 0.35.
        painter.setBrush(withAlpha(palette.softSurface, palette.softSurface.alphaF() * 0.7));
        painter.setPen(QPen(palette.border, 1));
        painter.drawRoundedRect(box, 18, 18);
    }
};

// The short rounded drag handle at the top of the sheet.
class DragHandle : public QWidget {
public:
    explicit DragHandle(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(52, 5); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(paletteOf(this).mutedText, 0.4));
        painter.drawRoundedRect(QRectF(rect()), 2.5, 2.5);
    }
};

} // namespace

// One of the two tab buttons: glyph and label, tinted while selected.
class SheetTabButton : public QAbstractButton {
public:
    // The class stands outside the unnamed namespace because the header declares
    // `korvel::SheetTabButton` for its members.
    SheetTabButton(char32_t glyph, const QString& label, QWidget* parent = nullptr)
        : QAbstractButton(parent), glyph_(glyph)
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(40);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // A plain field that repaints nothing by itself; whoever changes it calls update() afterwards,
    // as setTabIndex() does.
    bool selected = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto theme = AppTheme::of(this);
        const AppPalette& palette = theme->palette;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (selected) {
            painter.setBrush(withAlpha(palette.accent, 0.14));
            painter.setPen(QPen(withAlpha(palette.accent, 0.38), 1));
            painter.drawRoundedRect(box, 14, 14);
        }
        QFont labelFont = font();
        labelFont.setPixelSize(12); // the small title style
        labelFont.setWeight(QFont::Bold);
        const QFontMetrics metrics(labelFont);
        const QFont iconFont = AppIcons::font(16);
        const int gap = 6;
        // The label gets the width less 16 for the glyph, 6 for the gap and 16 as margin: 122 of
        // 160 px. In a very narrow button the limit stops at zero.
        const QString label = metrics.elidedText(text(), Qt::ElideRight, std::max(0, width() - 16 - 16 - gap));
        const int total = 16 + gap + metrics.horizontalAdvance(label);
        // Centres glyph, gap and label as one group. With a label of 24 px the group is 46 wide,
        // so in a button of 160 px it starts at 57.
        const double left = (width() - total) / 2.0;
        painter.setFont(iconFont);
        painter.setPen(selected ? palette.accent : palette.mutedText);
        painter.drawText(QRectF(left, 0, 16, height()), Qt::AlignCenter, AppIcons::glyph(glyph_));
        painter.setFont(labelFont);
        painter.setPen(selected ? palette.accent : theme->textTheme.titleSmall.color);
        drawTextWithColourEmoji(&painter, QRectF(left + 16 + gap, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, label);
    }

private:
    char32_t glyph_;
};

StartupAnnouncementOverlay::StartupAnnouncementOverlay(QStringList announcements,
                                                       QList<AppNotification> notifications, QWidget* parent)
    : QWidget(parent), announcements_(std::move(announcements)), notifications_(std::move(notifications))
{
    setObjectName(QStringLiteral("startupAnnouncementOverlay"));
    // Keeps mouse events that reach the overlay from passing on to its parent, the page it covers.
    setAttribute(Qt::WA_NoMousePropagation);

    sheet_ = new SheetSurface(this);
    sheet_->setObjectName(QStringLiteral("announcementSheet"));
    // Mouse events that the cards and labels do not accept travel up to the sheet and are seen by
    // the filter there, so a drag can start on many places of the sheet. The tab buttons keep
    // their own clicks.
    sheet_->installEventFilter(this);
    auto* column = new QVBoxLayout(sheet_);
    column->setContentsMargins(0, 10, 0, 0);
    column->setSpacing(10);
    column->addWidget(new DragHandle(sheet_), 0, Qt::AlignHCenter);

    title_ = sizedLabel(QStringLiteral("平台公告"), QStringLiteral("sheetTitle"), 22, 800, sheet_);
    title_->setAlignment(Qt::AlignCenter);
    column->addWidget(title_);

    auto* tabs = new TabTray(sheet_);
    tabs->setObjectName(QStringLiteral("sheetTabs"));
    auto* tabRow = new QHBoxLayout(tabs);
    tabRow->setContentsMargins(4, 4, 4, 4);
    tabRow->setSpacing(4);
    announcementTab_ = new SheetTabButton(announcementGlyph, QStringLiteral("公告"), tabs);
    announcementTab_->setObjectName(QStringLiteral("announcementTab"));
    notificationTab_ = new SheetTabButton(notificationGlyph, QStringLiteral("通知"), tabs);
    notificationTab_->setObjectName(QStringLiteral("notificationTab"));
    tabRow->addWidget(announcementTab_);
    tabRow->addWidget(notificationTab_);
    // The numbers are page indexes and must match the order in which the pages are added to
    // `pages_` below.
    connect(announcementTab_, &QAbstractButton::clicked, this, [this] { setTabIndex(0); });
    connect(notificationTab_, &QAbstractButton::clicked, this, [this] { setTabIndex(1); });
    auto* tabInset = new QHBoxLayout;
    tabInset->setContentsMargins(18, 0, 18, 0);
    tabInset->addWidget(tabs);
    column->addLayout(tabInset);

    pages_ = new QStackedWidget(sheet_);
    pages_->setObjectName(QStringLiteral("sheetPages"));
    pages_->addWidget(listPage(&announcementList_, 12));
    pages_->addWidget(listPage(&notificationList_, 14));
    column->addWidget(pages_, 1);

    // Set directly, as setTabIndex(0) would return early: `tabIndex_` is already 0.
    announcementTab_->selected = true;
    // Needs both list layouts, which the listPage() calls above have filled in.
    rebuildLists();
    // Theme changes are answered later, never from inside the event (see followThemeChanges).
    followThemeChanges(this, [this] { followTheme(); }, FollowParent::yes);
}

void StartupAnnouncementOverlay::setLists(const QStringList& announcements, const QList<AppNotification>& notifications)
{
    // Equal lists leave the existing cards untouched, so a repeated update with the same data
    // costs a comparison and no rebuild.
    if (announcements == announcements_ && notifications == notifications_)
        return;
    announcements_ = announcements;
    notifications_ = notifications;
    rebuildLists();
}

void StartupAnnouncementOverlay::followTheme()
{
    // Compares with the palette the cards were made with, so a theme notification that leaves the
    // colours alone rebuilds nothing.
    if (!announcementList_ || paletteOf(this) == builtPalette_)
        return;
    rebuildLists();
    update();
    // The sheet paints from the current palette each time, so a repaint is enough for it; the
    // cards hold their colours and had to be replaced.
    sheet_->update();
}

// Throws away both lists and builds them again from the stored data, whichever of them changed.
// The palette is recorded along with it, which is what followTheme() relies on.
void StartupAnnouncementOverlay::rebuildLists()
{
    const AppPalette& palette = paletteOf(this);
    builtPalette_ = palette;
    clearLayout(announcementList_);
    if (announcements_.isEmpty()) {
        announcementList_->addWidget(emptyState(announcementGlyph, QStringLiteral("暂无平台公告"),
                                                QStringLiteral("后台发布公告后，这里会自动同步显示。"), palette));
    } else {
        for (const QString& text : std::as_const(announcements_))
            announcementList_->addWidget(announcementCard(text, palette));
    }
    // The stretch takes the spare height, so a few cards stay at the top at their natural height.
    // clearLayout() removes it too, and it is added again after the cards.
    announcementList_->addStretch();

    clearLayout(notificationList_);
    if (notifications_.isEmpty()) {
        notificationList_->addWidget(emptyState(notificationGlyph, QStringLiteral("暂无通知消息"),
                                                QStringLiteral("后台通知与用户消息会在这里自动同步。"), palette));
    } else {
        // Cuts the list at its first entries in the order given: of 14 notifications 10 get a
        // card, while notifications() still returns 14.
        for (qsizetype i = 0; i < std::min<qsizetype>(notifications_.size(), maxNotifications); ++i)
            notificationList_->addWidget(notificationCard(notifications_[i], palette));
    }
    notificationList_->addStretch();
}

void StartupAnnouncementOverlay::setTabIndex(int index)
{
    // The current index and anything but 0 and 1 are ignored, so the stack, the title and the two
    // flags below change together or not at all.
    if (index == tabIndex_ || index < 0 || index > 1)
        return;
    tabIndex_ = index;
    pages_->setCurrentIndex(index);
    title_->setText(index == 0 ? QStringLiteral("平台公告") : QStringLiteral("账号通知"));
    announcementTab_->selected = index == 0;
    notificationTab_->selected = index == 1;
    announcementTab_->update();
    notificationTab_->update();
}

double StartupAnnouncementOverlay::barrierAlpha() const
{
    const double fraction = std::clamp(extent_, restingExtent, 1.0);
    // Grows in a straight line from 0.16 at rest to 0.36 at full height; an extent of 0.81 gives
    // 0.26. Below the resting extent the clamp holds it at 0.16, also while the sheet slides shut.
    // The divisor 0.38 is 1 - `restingExtent` and has to change with it.
    return 0.16 + (fraction - restingExtent) * 0.2 / 0.38;
}

bool StartupAnnouncementOverlay::isAnimating() const
{
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

// The one place that changes the extent after construction, for drags and animations alike. The
// overlay is repainted as well, because the barrier's alpha depends on the extent.
void StartupAnnouncementOverlay::setExtent(double extent)
{
    extent_ = std::clamp(extent, 0.0, 1.0);
    placeSheet();
    update();
}

void StartupAnnouncementOverlay::placeSheet()
{
    // At a height of 800 the resting extent puts the top at 304 and leaves 496 for the sheet;
    // extent 0 gives a top of 800 and no height.
    const int top = std::max(0, int(std::lround(height() * (1.0 - extent_))));
    sheet_->setGeometry(0, top, width(), std::max(0, height() - top));
}

void StartupAnnouncementOverlay::stopAnimation()
{
    if (animation_) {
        QVariantAnimation* running = animation_;
        // Cleared before stop(), so a `finished` signal from the stopped animation fails the
        // comparison in animateTo() and cannot report the sheet as closed.
        animation_ = nullptr;
        running->stop();
        running->deleteLater();
    }
    // Stopping also calls off a close in progress, and `closed()` is then not emitted for it.
    closing_ = false;
}

void StartupAnnouncementOverlay::animateTo(double target, int durationMs, bool closing)
{
    // Comes before the new flag is set, since stopAnimation() resets `closing_`.
    stopAnimation();
    closing_ = closing;
    auto* animation = new QVariantAnimation(this);
    // Starts from wherever the sheet is now, so an interrupted animation or a drag goes on without
    // a jump.
    animation->setStartValue(extent_);
    animation->setEndValue(target);
    animation->setDuration(durationMs);
    animation->setEasingCurve(closing ? QEasingCurve::InCubic : QEasingCurve::OutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        setExtent(value.toDouble());
    });
    connect(animation, &QVariantAnimation::finished, this, [this, animation] {
        if (animation_ != animation)
            return; // stopped by a drag or replaced
        animation_ = nullptr;
        animation->deleteLater();
        if (closing_) {
            // State is settled before the signal: a receiver of `closed()` finds isClosing() and
            // isAnimating() false.
            closing_ = false;
            emit closed();
        }
    });
    animation_ = animation;
    animation->start();
}

void StartupAnnouncementOverlay::dragBy(double dy)
{
    // A drag takes over from any animation, the closing one included.
    stopAnimation();
    // Dragging down lowers the extent: 80 px at a height of 800 takes 0.62 to 0.52. The lower
    // limit of 1 avoids a division by zero before the overlay has a height.
    setExtent(extent_ - dy / std::max(double(height()), 1.0));
}

void StartupAnnouncementOverlay::endDrag(double velocity)
{
    // The order of the tests matters. Closing comes first, so an extent of 0.2 closes even with an
    // upward fling of -1000. A downward speed of 1000 at 0.8 is too slow to close and still opens
    // fully, and whatever is left returns to the resting extent.
    if (velocity >= 1400 || extent_ < 0.28)
        close();
    else if (velocity <= -900 || extent_ > 0.76)
        animateTo(1.0, 220, false);
    else
        animateTo(restingExtent, 220, false);
}

void StartupAnnouncementOverlay::close()
{
    animateTo(0.0, 180, true);
}

void StartupAnnouncementOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, float(barrierAlpha())));
}

void StartupAnnouncementOverlay::resizeEvent(QResizeEvent*)
{
    // The extent is a share of the height, so a resize keeps it and just computes the pixels
    // again.
    placeSheet();
}

void StartupAnnouncementOverlay::mousePressEvent(QMouseEvent* event)
{
    // The barrier takes every click; one above the sheet closes it.
    event->accept();
}

void StartupAnnouncementOverlay::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    // The point of release decides, so a press above the sheet that ends over it closes nothing.
    // The check of `closing_` keeps another click from restarting the closing animation.
    if (!sheet_->geometry().contains(event->position().toPoint()) && !closing_)
        close();
}

bool StartupAnnouncementOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != sheet_)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Other buttons are passed on; their release then lies inside the sheet's geometry, so the
        // overlay does not close.
        if (mouse->button() != Qt::LeftButton)
            return false;
        dragging_ = true;
        // Global coordinates, because the sheet moves along with the pointer: measured within the
        // sheet, y would hardly change and the drag would stall.
        lastDragY_ = mouse->globalPosition().y();
        velocity_ = 0;
        dragClock_.start();
        return true;
    }
    case QEvent::MouseMove: {
        if (!dragging_)
            return false;
        const double y = static_cast<QMouseEvent*>(event)->globalPosition().y();
        const double dy = y - lastDragY_;
        // restart() gives the milliseconds since the last move and begins the next span in one
        // step; two moves within the same millisecond count as 1 ms, which avoids dividing by
        // zero.
        const qint64 elapsed = std::max<qint64>(dragClock_.restart(), 1);
        // The speed of the latest move alone, in pixels per second: 12 px in 8 ms are 1500, enough
        // for endDrag() to close the sheet.
        velocity_ = dy * 1000.0 / double(elapsed);
        lastDragY_ = y;
        dragBy(dy);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (!dragging_)
            return false;
        dragging_ = false;
        // A pointer that rested before letting go has no fling left.
        const double velocity = dragClock_.elapsed() > 100 ? 0.0 : velocity_;
        // At velocity 0 the extent alone decides where the sheet settles. A click without movement
        // ends here too, and it can turn a closing sheet back if that still covers at least 28 %.
        endDrag(velocity);
        return true;
    }
    default:
        return false;
    }
}

} // namespace korvel
