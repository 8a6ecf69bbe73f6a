/*
 * Lays out a scrolling detail page: a panel with cover, texts, badges and actions, then a comment
 * composer and the comment cards, over a backdrop and under a fixed app bar. New fields, a switch
 * between wide and narrow, and the start and end of a deletion go through rebuild(), which
 * replaces the body but carries the composer and the introduction over, so typed text survives.
 * Posting and deleting are coroutines spawned in scope_, and both check after their wait that the
 * page still exists. The introduction measures its text in a later event-loop pass to decide
 * whether to offer its toggle.
 */
#include "widgets/role_detail_template.h"

#include "message_views/markdown_message.h"

#include "app/responsive.h"
#include "markdown/markdown_plain_text.h"
#include "theme/app_icons.h"
#include "theme/app_theme.h"
#include "utils/text_utils.h"
#include "widgets/app_snack_bar.h"
#include "widgets/elided_text.h"
#include "widgets/flow_layout.h"
#include "widgets/panels.h"
#include "async/spawn.h"
#include "widgets/app_bar_back_button.h"
#include "widgets/scroll_content.h"
#include "widgets/widget_helpers.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace korvel {

namespace {

// A spinning ring shown in place of a busy button's label.
class BusyCircle : public QWidget {
public:
    BusyCircle(int size, QWidget* parent) : QWidget(parent)
    {
        setFixedSize(size, size);
        // The circle lies on top of a button; without this it would take the clicks aimed there.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
        // Runs from construction on, also while the circle is hidden. 30 degrees every 80 ms make
        // a turn in 12 steps, 0.96 s.
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::ButtonText), 2, Qt::SolidLine, Qt::RoundCap));
        // The inset of 1 is half the 2 px pen. Angles count counterclockwise in sixteenths of a
        // degree, so the minus sign makes the arc turn clockwise.
        painter.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), -angle_ * 16, 270 * 16);
    }

private:
    int angle_ = 0;
};

// The standard glass panel holding one child inside the inset.
QWidget* panel(QWidget* child, int inset, int radius, QWidget* parent)
{
    return new GlassPanel(child, QMargins(inset, inset, inset, inset), radius, std::nullopt, std::nullopt, parent);
}

QLabel* styledLabel(const QString& text, const TextStyle& style, QWidget* parent, bool wrap = true)
{
    auto* label = plainLabel(text, parent, wrap);
    label->setFont(style.font());
    return label;
}

} // namespace

// ---- badge and like button

RoleDetailBadge::RoleDetailBadge(const QString& label, QWidget* parent) : QFrame(parent), label_(label)
{
    setObjectName(QStringLiteral("role-detail-badge"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 7, 10, 7);
    auto* text = styledLabel(label, AppTheme::of(parent)->textTheme.bodySmall, this, false);
    layout->addWidget(text);
    // Built before it is placed: the colours come from the theme of its place, and again
    // from each new theme.
    const auto restyle = [this, text] {
        const auto theme = AppTheme::of(this);
        // Falls back from the pill colour to the soft surface and then to white, so the fill is
        // valid even in a palette that sets neither.
        QColor fill = theme->palette.pillBackground;
        if (!fill.isValid())
            fill = theme->palette.softSurface.isValid() ? theme->palette.softSurface : QColor(Qt::white);
        setStyleSheetIfChanged(this, QStringLiteral("QFrame#role-detail-badge{background:%1;border:1px solid %2;border-radius:14px;}")
                                         .arg(rgba(fill), rgba(theme->dividerColor)));
        text->setFont(theme->textTheme.bodySmall.font());
    };
    restyle();
    followThemeChanges(this, restyle, FollowParent::yes);
}

RoleDetailLikeButton::RoleDetailLikeButton(std::function<void()> onPressed, bool liked, const QString& label, QWidget* parent)
    : QPushButton(label, parent), liked_(liked)
{
    // The name has to match the QPushButton#like selector in restyle().
    setObjectName(QStringLiteral("like"));
    setProperty("korvelVariant", QStringLiteral("outlined"));
    restyle();
    followThemeChanges(this, [this] { restyle(); }, FollowParent::yes);
    // Without a handler the button is still shown, with its liked or plain look, but disabled.
    setEnabled(bool(onPressed));
    if (onPressed)
        connect(this, &QPushButton::clicked, this, [onPressed] { onPressed(); });
}

// Picks three colours from the liked state and the theme, then applies them together, so the icon
// and the text share one foreground. The liked look is derived from the error colour alone, with a
// different factor in dark and light themes. The plain look uses the badge's order of fallbacks
// for its fill, and onSurface when the body text has no colour of its own.
void RoleDetailLikeButton::restyle()
{
    const bool liked = liked_;
    const auto theme = AppTheme::of(this);
    const bool dark = theme->brightness == Brightness::dark;
    QColor background, foreground, border;
    if (liked) {
        background = colorAt(theme->scheme.error, dark ? 0.42 : 0.78);
        foreground = theme->scheme.error;
        border = colorAt(theme->scheme.error, 0.42);
    } else {
        background = theme->palette.pillBackground.isValid()
            ? theme->palette.pillBackground
            : (theme->palette.softSurface.isValid() ? theme->palette.softSurface : QColor(Qt::white));
        foreground = theme->textTheme.bodyMedium.color.isValid() ? theme->textTheme.bodyMedium.color : theme->scheme.onSurface;
        border = colorAt(theme->dividerColor, 0.9);
    }
    setIcon(AppIcons::icon(liked ? StandardGlyph::favorite : StandardGlyph::favoriteBorder, foreground));
    setIconSize(QSize(18, 18));
    setStyleSheetIfChanged(this, QStringLiteral("QPushButton#like{background:%1;color:%2;border:1px solid %3;}")
                                     .arg(rgba(background), rgba(foreground), rgba(border)));
}

// ---- the introduction

ExpandableMarkdownSection::ExpandableMarkdownSection(const QString& title, QWidget* parent) : QWidget(parent)
{
    const auto theme = AppTheme::of(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* heading = styledLabel(title, theme->textTheme.titleMedium, this);
    heading->setObjectName(QStringLiteral("intro-title"));
    column->addWidget(heading);
    column->addSpacing(8);

    // The full rendering, laid out for measuring only: never shown, takes no room.
    measure_ = new MarkdownMessage(QString(), false, false, theme->textTheme.bodyLarge, {}, this);
    measure_->setObjectName(QStringLiteral("intro-measure"));
    measure_->hide();

    expandedBody_ = new MarkdownMessage(QString(), false, false, theme->textTheme.bodyLarge, {}, this);
    expandedBody_->setObjectName(QStringLiteral("role-detail-markdown-expanded"));
    column->addWidget(expandedBody_);
    collapsed_ = new ElidedText(QString(), 3, this);
    collapsed_->setObjectName(QStringLiteral("role-detail-markdown-collapsed"));
    collapsed_->setFont(theme->textTheme.bodyLarge.font());
    column->addWidget(collapsed_);

    toggle_ = new QPushButton(this);
    toggle_->setObjectName(QStringLiteral("intro-toggle"));
    toggle_->setProperty("korvelVariant", QStringLiteral("text"));
    // The click only asks the owner to flip. expanded_ changes when the owner calls setContent()
    // in return, so without a callback nothing happens.
    connect(toggle_, &QPushButton::clicked, this, [this] {
        if (onToggle_)
            onToggle_();
    });
    column->addSpacing(8);
    column->addWidget(toggle_, 0, Qt::AlignLeft);
    refresh();
}

QWidget* ExpandableMarkdownSection::expandedView() const { return expandedBody_; }

QString ExpandableMarkdownSection::previewText() const { return markdownPreviewText(text_); }

void ExpandableMarkdownSection::setContent(const QString& text, bool expanded, std::function<void()> onToggle)
{
    const QString trimmed = trimText(text);
    // Both comparisons must come before the assignments below, or no change would ever be seen.
    const bool textChanged = trimmed != text_;
    const bool flipped = expanded != expanded_;
    text_ = trimmed;
    expanded_ = expanded;
    onToggle_ = std::move(onToggle);
    // The markdown is set again only for a different text. refresh() below runs in either case,
    // since the expanded flag may have changed alone.
    if (textChanged) {
        measure_->setText(text_, false);
        expandedBody_->setText(text_, false);
        scheduleMeasure();
    }
    refresh();
    if (flipped) {
        // Cross-fade the incoming body in.
        QWidget* incoming = expanded_ ? static_cast<QWidget*>(expandedBody_) : collapsed_;
        // refresh() has already hidden the outgoing body, so only the incoming one fades. The
        // effect itself is the receiver of the value updates: when it is deleted, for instance
        // because another effect is set on the widget, they stop.
        auto* effect = new QGraphicsOpacityEffect(incoming);
        incoming->setGraphicsEffect(effect);
        auto* fade = new QVariantAnimation(incoming);
        fade->setDuration(180);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->setEasingCurve(QEasingCurve::OutCubic);
        QPointer<QWidget> target(incoming);
        connect(fade, &QVariantAnimation::valueChanged, effect, [effect](const QVariant& v) { setFadeOpacity(effect, v.toDouble()); });
        connect(fade, &QVariantAnimation::finished, incoming, [target] {
            // Dropping the effect at the end lets the widget paint directly again.
            if (target)
                target->setGraphicsEffect(nullptr);
        });
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// isHidden() tells whether the toggle itself was hidden, so the answer holds even while the page
// is not on screen; isVisible() would be false then.
bool ExpandableMarkdownSection::toggleShown() const { return !toggle_->isHidden(); }

// Shows one of the two bodies and decides on the toggle. It is offered when the plain preview
// needs more than 3 lines at this width, or when the full rendering is taller than
// collapsedHeightLimit. The second test covers a text whose preview is short but whose layout is
// tall. Until a layout width is known, the widget's own width is used, at least 1.
void ExpandableMarkdownSection::refresh()
{
    collapsed_->setText(previewText());
    expandedBody_->setVisible(expanded_);
    collapsed_->setVisible(!expanded_);
    const double width = lastLayoutWidth_ > 0 ? lastLayoutWidth_ : std::max(1, this->width());
    const bool needed = ElidedText::exceedsLines(previewText(), collapsed_->font(), width, 3)
        || measuredHeight_ > collapsedHeightLimit;
    toggle_->setText(expanded_ ? QStringLiteral("收起") : QStringLiteral("更多展开查看"));
    toggle_->setVisible(needed);
}

void ExpandableMarkdownSection::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    scheduleMeasureForWidth(event->size().width());
}

void ExpandableMarkdownSection::scheduleMeasureForWidth(double width)
{
    // Only the width counts. Showing or hiding the toggle can change the height and so bring
    // another resize event; returning here keeps that from scheduling a measurement again.
    if (std::abs(width - lastLayoutWidth_) < 0.5)
        return;
    lastLayoutWidth_ = width;
    scheduleMeasure();
    refresh();
}

void ExpandableMarkdownSection::scheduleMeasure()
{
    ++measurementsScheduled_;
    // The zero timer fires once control is back in the event loop, and with this as its context it
    // is dropped if the section is destroyed first. Several calls may queue several measurements;
    // later ones that find the same height change nothing.
    QTimer::singleShot(0, this, [this] { measureContent(); });
}

void ExpandableMarkdownSection::measureContent()
{
    const int width = int(std::lround(lastLayoutWidth_));
    // An empty text, or a width not yet known, counts as height 0, so an earlier tall text cannot
    // keep the toggle on screen.
    const double height = text_.isEmpty() || width <= 0 ? 0 : measure_->heightForWidth(width);
    // Differences below half a pixel are ignored, which spares a refresh that would decide the
    // same.
    if (std::abs(height - measuredHeight_) < 0.5)
        return;
    measuredHeight_ = height;
    refresh();
}

// ---- the template

RoleDetailTemplate::RoleDetailTemplate(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields))
{
    const auto theme = AppTheme::of(this);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea#scroll{background:transparent;}"));
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("page"));
    page->setAttribute(Qt::WA_TranslucentBackground);
    auto* pageRow = new QHBoxLayout(page);
    // Insets: 16 at the sides, the app bar (56) plus 18 at the top, 20 at the bottom.
    pageRow->setContentsMargins(16, 56 + 18, 16, 20);
    column_ = new QWidget(page);
    column_->setObjectName(QStringLiteral("content"));
    pageRow->addWidget(column_, 1, Qt::AlignTop);
    // column_ and its row layout must exist by now, because the filter calls placeContent(), which
    // uses both.
    scroll_->viewport()->installEventFilter(this);
    setTransparentContent(scroll_, page);
    scroll_->viewport()->setAutoFillBackground(false);
    // The body: the page backdrop filling the page, the scrolling list on it.
    backdrop_ = new PageBackdrop(scroll_, LocalBackgroundSettings::defaultValue(), this);

    // A child of the template and not of the scrolled page, so it stays in place while the content
    // moves beneath it.
    appBar_ = new QWidget(this);
    appBar_->setObjectName(QStringLiteral("app-bar"));
    auto* bar = new QHBoxLayout(appBar_);
    bar->setContentsMargins(4, 0, 16, 0);
    bar->addWidget(buildTransparentAppBarBackButton(appBar_));
    auto* title = new QLabel(appBar_);
    title->setObjectName(QStringLiteral("page-title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(theme->appBarTitle.font());
    bar->addWidget(title, 1);

    // The composer and the introduction keep their state across rebuilds.
    composer_ = buildCommentInputCard();
    intro_ = new ExpandableMarkdownSection(QStringLiteral("角色卡介绍"), column_);

    // rebuild() puts the body into this layout and reparents the composer and the introduction, so
    // all three have to exist before it is called.
    new QVBoxLayout(column_);
    column_->layout()->setContentsMargins(0, 0, 0, 0);
    // A first guess from the size at hand; resizeEvent() rebuilds if the real width calls for the
    // other arrangement.
    wide_ = width() >= sideBySideMinWidth;
    rebuild();
}

RoleDetailTemplate::~RoleDetailTemplate() = default;

// Replaces everything at once. A cover, badge or action of the old fields that is not in the new
// ones stays in the old body and is deleted with it.
void RoleDetailTemplate::setFields(Fields fields)
{
    fields_ = std::move(fields);
    rebuild();
}

void RoleDetailTemplate::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    backdrop_->setGeometry(rect());
    appBar_->setGeometry(0, 0, width(), 56);
    // Keeps the bar above the backdrop, which covers the whole template and contains the scroll
    // area.
    appBar_->raise();
    placeContent();
    // The arrangement follows the body width, before the content's width cap.
    const bool wide = width() >= sideBySideMinWidth;
    // Only crossing sideBySideMinWidth rebuilds the body; other resizes just move the margins.
    if (wide != wide_) {
        wide_ = wide;
        rebuild();
    }
}

void RoleDetailTemplate::placeContent()
{
    // Desktop: the full width from the left. Otherwise at most 980 wide, centred.
    auto* pageRow = column_->parentWidget()->layout();
    // 32 is the sum of the two side insets of 16.
    const int room = scroll_->viewport()->width() - 32;
    const int extra = Responsive::isDesktop(this) ? 0 : std::max(0, room - int(maxContentWidth));
    // The second half is taken as a difference so that an odd pixel is not lost: a room of 1169
    // with a cap of 980 leaves 189, of which the left side gets 94 and the right side 95.
    pageRow->setContentsMargins(16 + extra / 2, 56 + 18, 16 + extra - extra / 2, 20);
}

bool RoleDetailTemplate::eventFilter(QObject* watched, QEvent* event)
{
    // The viewport can change its width while the template keeps its own, as when the vertical
    // scroll bar appears, so resizeEvent() alone is not enough.
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize)
        placeContent();
    return QWidget::eventFilter(watched, event);
}

void RoleDetailTemplate::rebuild()
{
    findChild<QLabel*>(QStringLiteral("page-title"))->setText(fields_.pageTitle);
    // Keep the long-lived parts before the old body goes.
    composer_->setParent(column_);
    intro_->setParent(column_);
    if (body_) {
        // Hidden at once so that it takes no room beside the new body, and deleted later because a
        // rebuild can start from a click on a button inside it. The cover, badges and actions in
        // fields_ are still its children here. They move into the new body as they are added to
        // its layouts, before the deletion runs.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(column_);
    column_->layout()->addWidget(body_);
    auto* list = new QVBoxLayout(body_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);

    buildContentPanel(list);
    list->addSpacing(18);
    auto* header = new SectionHeader(fields_.commentsTitle, fields_.commentsSubtitle, fields_.commentsBadge, body_);
    header->setObjectName(QStringLiteral("comments-header"));
    list->addWidget(header);
    list->addSpacing(12);
    // setParent() hides a widget, so the composer must be shown again after the move.
    // buildPrimaryContent() does the same for the introduction.
    composer_->show();
    list->addWidget(composer_);
    if (!fields_.comments.isEmpty()) {
        list->addSpacing(12);
        for (const RoleDetailCommentItem& item : fields_.comments) {
            list->addWidget(buildCommentCard(item));
            list->addSpacing(12);
        }
    }
    list->addStretch(1);
    // The composer was carried over with its old hint and button state, so both are brought up to
    // date.
    refreshSendButton();
    placeContent();
}

void RoleDetailTemplate::buildContentPanel(QVBoxLayout* into)
{
    auto* content = new QWidget;
    // An empty widget stands in for a missing cover, so neither arrangement needs a null case.
    QWidget* cover = fields_.cover ? fields_.cover : new QWidget;
    cover->setObjectName(QStringLiteral("cover"));
    if (wide_) {
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(18);
        row->addWidget(cover, 0, Qt::AlignTop);
        // Beside the cover the actions belong to the text column, hence true; in the narrow column
        // they follow as a separate last block.
        row->addWidget(buildPrimaryContent(true), 1, Qt::AlignTop);
    } else {
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(cover);
        column->addSpacing(14);
        column->addWidget(buildPrimaryContent(false));
        column->addWidget(buildSecondaryContent());
    }
    into->addWidget(panel(content, 16, 28, body_));
}

QWidget* RoleDetailTemplate::buildPrimaryContent(bool includeActions)
{
    const auto theme = AppTheme::of(this);
    auto* primary = new QWidget;
    primary->setObjectName(QStringLiteral("primary"));
    auto* column = new QVBoxLayout(primary);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = styledLabel(fields_.title, theme->textTheme.titleLarge, primary);
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);
    column->addSpacing(8);
    auto* subtitle = styledLabel(fields_.subtitle, theme->textTheme.bodyMedium, primary);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    column->addWidget(subtitle);
    column->addSpacing(14);
    auto* badges = new QWidget(primary);
    auto* badgeFlow = new FlowLayout(badges, 8, 8);
    // Adding a badge to the layout makes it a child of the new host, so the body owns the caller's
    // widgets from here on.
    for (QWidget* badge : fields_.badges)
        badgeFlow->addWidget(badge);
    column->addWidget(badges);
    column->addSpacing(18);
    intro_->setParent(primary);
    intro_->show();
    // Passed on every rebuild. setContent() leaves the markdown alone when the text is unchanged,
    // and introExpanded_ brings the reader's choice back.
    intro_->setContent(fields_.introText, introExpanded_, [this] { toggleIntro(); });
    column->addWidget(intro_);
    if (includeActions)
        column->addWidget(buildSecondaryContent());
    return primary;
}

void RoleDetailTemplate::toggleIntro()
{
    // The state is kept in the template, so it also outlasts a change of fields.
    introExpanded_ = !introExpanded_;
    intro_->setContent(fields_.introText, introExpanded_, [this] { toggleIntro(); });
}

QWidget* RoleDetailTemplate::buildSecondaryContent()
{
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("actions"));
    // Without actions a hidden block is returned, not null: the callers can add it to a layout
    // unconditionally, and it takes no room there.
    if (fields_.actions.isEmpty()) {
        block->hide();
        return block;
    }
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 16, 0, 0);
    auto* host = new QWidget(block);
    auto* flow = new FlowLayout(host, 12, 10);
    flow->setCentreRuns(true);
    for (QWidget* action : fields_.actions)
        flow->addWidget(action);
    column->addWidget(host);
    return block;
}

// Called once, from the constructor. commentField_ and sendButton_ stay valid afterwards because
// rebuild() moves the finished panel instead of making another.
QWidget* RoleDetailTemplate::buildCommentInputCard()
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    commentField_ = new QLineEdit(row);
    commentField_->setObjectName(QStringLiteral("comment-field"));
    layout->addWidget(commentField_, 1);
    sendButton_ = new QPushButton(QStringLiteral("发送"), row);
    sendButton_->setObjectName(QStringLiteral("send"));
    // A child of the button outside any layout, so refreshSendButton() has to position it.
    auto* busy = new BusyCircle(16, sendButton_);
    busy->setObjectName(QStringLiteral("send-progress"));
    busy->hide();
    layout->addWidget(sendButton_);
    // Enter does not send: only the button does.
    connect(sendButton_, &QPushButton::clicked, this, [this] { scope_.spawn(submitComment(), "comment"); });
    return panel(row, 12, 22, this);
}

void RoleDetailTemplate::refreshSendButton()
{
    commentField_->setPlaceholderText(fields_.commentHint);
    auto* busy = sendButton_->findChild<QWidget*>(QStringLiteral("send-progress"));
    sendButton_->setEnabled(!submittingComment_);
    sendButton_->setText(submittingComment_ ? QString() : QStringLiteral("发送"));
    busy->setVisible(submittingComment_);
    if (submittingComment_) {
        // The label is gone while posting, so a minimum of 48 keeps room for the ring. In a button
        // 48 px wide the 16 px ring starts at (48 - 16) / 2 = 16.
        sendButton_->setMinimumWidth(std::max(sendButton_->minimumWidth(), 48));
        busy->move((sendButton_->width() - 16) / 2, (sendButton_->height() - 16) / 2);
    }
}

QWidget* RoleDetailTemplate::buildCommentCard(const RoleDetailCommentItem& item)
{
    const auto theme = AppTheme::of(this);
    auto* card = new QWidget;
    card->setProperty("commentId", item.id);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* head = new QHBoxLayout;
    auto* author = styledLabel(item.author, theme->textTheme.titleMedium, card);
    author->setObjectName(QStringLiteral("author"));
    head->addWidget(author, 1);
    // The flag alone is not enough: without a handler no delete button is made.
    if (item.canDelete && item.onDelete) {
        // Read from the set at each build, so a card that is rebuilt for another reason during its
        // deletion still shows the ring and stays disabled.
        const bool deleting = deletingCommentIds_.contains(item.id);
        auto* remove = new QPushButton(deleting ? QString() : QStringLiteral("删除"), card);
        remove->setObjectName(QStringLiteral("delete-comment"));
        remove->setProperty("korvelVariant", QStringLiteral("text"));
        remove->setEnabled(!deleting);
        if (deleting) {
            auto* busy = new BusyCircle(14, remove);
            busy->setObjectName(QStringLiteral("delete-progress"));
            remove->setMinimumWidth(40);
            // Centres the ring across the minimum width: 13 + 14 + 13 = 40.
            busy->move(13, 6);
        }
        // The handler holds a copy of the item, because the reference points into
        // fields_.comments, which setFields() can replace.
        connect(remove, &QPushButton::clicked, this, [this, item] { scope_.spawn(deleteComment(item), "comment deletion"); });
        head->addWidget(remove);
    }
    column->addLayout(head);
    column->addSpacing(6);
    auto* content = styledLabel(item.content, theme->textTheme.bodyMedium, card);
    content->setObjectName(QStringLiteral("content"));
    column->addWidget(content);
    column->addSpacing(8);
    auto* time = styledLabel(item.createdAt, theme->textTheme.bodySmall, card);
    time->setObjectName(QStringLiteral("created-at"));
    column->addWidget(time);
    QWidget* frame = panel(card, 14, 20, body_);
    frame->setObjectName(QStringLiteral("comment-card"));
    frame->setProperty("commentId", item.id);
    return frame;
}

namespace {

// Runs the action with a copy of it kept in this frame: an action that is a coroutine
// lambda reads its captures from the callable, which must live until it ends.
template <typename Action, typename... Args>
QCoro::Task<> runHolding(Action action, Args... args)
{
    auto running = action(args...);
    co_await running;
}

} // namespace

QCoro::Task<> RoleDetailTemplate::submitComment()
{
    const QString text = trimText(commentField_->text());
    // Blank text, a post already running and a missing handler all end here, before any state
    // changes.
    if (text.isEmpty() || submittingComment_ || !fields_.onSubmitComment)
        co_return;
    QPointer<RoleDetailTemplate> self(this);
    submittingComment_ = true;
    refreshSendButton();
    // A copy: the page may replace the fields while the post runs.
    const auto submit = fields_.onSubmitComment;
    try {
        auto posting = scope_.run([submit, text] { return runHolding(submit, text); });
        co_await posting;
    } catch (...) {
        // The page may have been destroyed during the wait, so members are touched only while self
        // is still set.
        if (self) {
            submittingComment_ = false;
            refreshSendButton();
        }
        // The caller of the button's action gets the failure; nothing is shown here.
        throw;
    }
    if (!self)
        co_return;
    // Reached only after success. A failed post leaves the typed text in the field for another
    // try.
    commentField_->clear();
    submittingComment_ = false;
    refreshSendButton();
}

// Takes the item by value so that the coroutine's frame owns it: the rebuild below discards the
// card whose handler passed it in.
QCoro::Task<> RoleDetailTemplate::deleteComment(RoleDetailCommentItem item)
{
    if (!item.onDelete)
        co_return;
    QPointer<RoleDetailTemplate> self(this);
    // The mark must be set before rebuild(), since buildCommentCard() reads it to show the ring
    // and disable the button.
    deletingCommentIds_.insert(item.id);
    rebuild();
    bool failed = false;
    try {
        auto deleting = scope_.run([remove = item.onDelete] { return runHolding(remove); });
        co_await deleting;
    } catch (...) {
        // Only noted here, so that failure and success share the check on self and the clean-up
        // below.
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        showStandardSnackBar(this, QStringLiteral("删除评论失败，请稍后重试"));
    }
    // After a failure this brings the delete button back. After a success the card is still built
    // from fields_.comments, and goes away once the owner passes fields without that comment.
    deletingCommentIds_.remove(item.id);
    rebuild();
}

} // namespace korvel
