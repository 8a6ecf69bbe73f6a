/*
 * Turns recharge orders, promotion records, point transactions and support tickets into the
 * widgets of the profile centre's record lists. Plain text functions first make titles and
 * subtitles, RecordTile draws one record, and PagedRecordList asks a callback for the rows of the
 * current page and builds itself anew on a page change. The build functions join these parts and
 * return a single muted line when there is nothing to list. Two shared pointers carry state past
 * the life of the widgets: the page index of a list and the reply drafts by ticket id. Replies are
 * sent from a coroutine that must expect its own reply box to be destroyed while it waits.
 */
#include "screens/profile_center/profile_center_records.h"

#include "async/spawn.h"
#include "screens/auth/auth_parts.h"
#include "screens/profile_center/profile_center_widgets.h"
#include "state/app_state.h"
#include "theme/app_icons.h"
#include "widgets/app_snack_bar.h"
#include "widgets/panels.h"
#include "widgets/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace korvel::centre {

namespace {

QLabel* styled(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent, int weight = 0)
{
    auto* label = plainLabel(text, parent);
    styleLabel(label, style, color, weight);
    return label;
}

// Takes the place of a whole list, so with no records the widget is named "empty-records" and not
// by the list's own object name. Code that looks a list up by name has to allow for that.
QWidget* emptyLine(const QString& text, QWidget* parent)
{
    const AppTheme& theme = themeOf(parent);
    auto* label = styled(text, theme.textTheme.bodyMedium, mutedOf(theme), parent);
    label->setObjectName(QStringLiteral("empty-records"));
    return label;
}

// Falls back to pointsAwarded when the order has no separate recharge part: 0 recharge points with
// 500 awarded gives "500", while 300 recharge points with 500 awarded gives "300".
QString rechargePointsOf(const RechargeOrder& order)
{
    return QString::number(order.rechargePointsAwarded < 1 ? order.pointsAwarded : order.rechargePointsAwarded);
}

// Shared by the timeline and the order tiles, so a recharge carries the same icon in both.
const QString rechargeIcon = QStringLiteral("coins");

} // namespace

// Appends the three sources one after the other, then sorts and cuts the merged list. The cut has
// to come last, so that records of all three sources compete for the places by time.
QList<TimelineEntry> pointTimelineEntries(const QList<RechargeOrder>& orders, const QList<PromotionRecord>& promotions,
                                          const QList<PointTransaction>& transactions)
{
    QList<TimelineEntry> entries;
    for (const RechargeOrder& order : orders) {
        // Aggregate initialisation follows the field order of TimelineEntry: icon, title,
        // subtitle, dateText, sortKey. All five are QString, so reordering the struct would still
        // compile and silently mix them up. The title stays empty here and is set by the branches
        // below.
        TimelineEntry entry{rechargeIcon, {}, order.note, order.createdAt, order.createdAtRaw};
        // Only a paid order credited its points; any other order names its status.
        const bool paid = order.status == u"paid";
        const QString status = rechargeOrderStatusText(order.status) + QStringLiteral(" · ");
        // A membership order is titled by its monthly points. With 3000 points and the status
        // "failed" the title reads "支付失败 · 会员订阅 3000 积分/月"; once paid, the part before the dot is
        // gone.
        if (order.orderType == u"membership") {
            entry.icon = QStringLiteral("crown");
            entry.title = QStringLiteral("会员订阅 %1 积分/月").arg(order.pointsAwarded);
            if (!paid)
                entry.title.prepend(status);
        } else {
            // The gift is named separately when there is one: 300 recharge points and 50 gift
            // points give "300 + 赠送 50 积分", and without a gift the text is "300 充值积分".
            const QString points = order.giftPointsAwarded < 1
                                       ? QStringLiteral("%1 充值积分").arg(rechargePointsOf(order))
                                       : QStringLiteral("%1 + 赠送 %2 积分")
                                             .arg(order.rechargePointsAwarded)
                                             .arg(order.giftPointsAwarded);
            entry.title = (paid ? QStringLiteral("充值到账 ") : status) + points;
        }
        entries.append(entry);
    }
    for (const PromotionRecord& record : promotions) {
        TimelineEntry entry{QStringLiteral("badge-percent"), {}, record.invitedUser, record.createdAt, record.createdAtRaw};
        if (!record.inviteCode.isEmpty())
            entry.subtitle += QStringLiteral(" · ") + record.inviteCode;
        // A rebate is paid in points or in money. Below 1 point it is shown as the money amount,
        // otherwise as points; every other reward type is shown in points.
        if (record.rewardType == u"recharge_rebate" && record.rewardPoints < 1)
            entry.title = QStringLiteral("邀请返利 ¥") + money(record.rewardBalance);
        else if (record.rewardType == u"recharge_rebate")
            entry.title = QStringLiteral("邀请返积分 +%1 积分").arg(record.rewardPoints);
        else
            entry.title = QStringLiteral("邀请奖励 +%1 积分").arg(record.rewardPoints);
        entries.append(entry);
    }
    for (const PointTransaction& transaction : transactions) {
        // The titles express the direction in words or with a plus sign, so they need the amount
        // without its own sign: a delta of -120 reads "AI 对话扣除 120 积分".
        const qint64 d = std::abs(transaction.pointsDelta);
        TimelineEntry entry{QStringLiteral("gem"), {}, transaction.note, transaction.createdAt, transaction.createdAtRaw};
        const QString& source = transaction.sourceType;
        // The sign is tested before the source, so a negative delta gets the deduction title
        // whatever its sourceType is. The source names below are compared just for deltas of zero
        // or more.
        if (transaction.pointsDelta < 0) {
            entry.icon = QStringLiteral("trending-down");
            entry.title = QStringLiteral("AI 对话扣除 %1 积分").arg(d);
        } else if (source == u"membership_daily") {
            entry.title = QStringLiteral("每日会员积分 +%1").arg(d);
        } else if (source == u"membership") {
            entry.title = QStringLiteral("会员开通积分 +%1").arg(d);
        } else if (source == u"cdk") {
            entry.title = QStringLiteral("CDK 兑换积分 +%1").arg(d);
        } else if (source == u"ai_usage") {
            entry.title = QStringLiteral("AI 对话扣除 %1 积分").arg(d);
        } else {
            entry.title = QStringLiteral("积分变动 +%1 积分").arg(d);
        }
        entries.append(entry);
    }
    // Newest first by the raw time text; entries without one sink to the end. Equal
    // texts keep their merge order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TimelineEntry& a, const TimelineEntry& b) { return a.sortKey > b.sortKey; });
    // Runs after the sort, so the oldest entries and those without a raw time are the ones
    // dropped. With 150 orders, 30 promotions and 100 transactions, 80 of the 280 entries go.
    if (entries.size() > maxShownRecords)
        entries.resize(maxShownRecords);
    return entries;
}

// Any status not listed here, "pending" included, reads as waiting for payment. The button to
// continue a payment does not follow this fallback: buildRechargeOrderTile compares with "pending"
// itself.
QString rechargeOrderStatusText(const QString& status)
{
    if (status == u"paid")
        return QStringLiteral("已支付");
    if (status == u"failed")
        return QStringLiteral("支付失败");
    if (status == u"cancelled")
        return QStringLiteral("已取消");
    if (status == u"closed")
        return QStringLiteral("已关闭");
    if (status == u"expired")
        return QStringLiteral("已过期");
    return QStringLiteral("待支付");
}

// Collects the parts that apply and joins them at the end, so a missing gift or note leaves no
// stray separator. A paid recharge of 300 points with a gift of 50, no note and id 42 gives "300
// 充值积分 · 赠送 50 · 订单号 #42 · 已支付".
QString rechargeOrderSubtitle(const RechargeOrder& order)
{
    QStringList parts;
    if (order.orderType == u"membership")
        parts << QStringLiteral("%1 订阅积分/月").arg(order.pointsAwarded);
    else
        parts << rechargePointsOf(order) + QStringLiteral(" 充值积分");
    if (order.giftPointsAwarded > 0)
        parts << QStringLiteral("赠送 %1").arg(order.giftPointsAwarded);
    // Trimming serves the test alone: a note of blanks is left out, while any other note is added
    // exactly as it came.
    if (!order.note.trimmed().isEmpty())
        parts << order.note;
    parts << QStringLiteral("订单号 #%1").arg(order.id);
    parts << rechargeOrderStatusText(order.status);
    return parts.join(QStringLiteral(" · "));
}

QString promotionRecordSubtitle(const PromotionRecord& record)
{
    QStringList parts;
    if (record.rewardPoints > 0)
        parts << QStringLiteral("+%1 积分").arg(record.rewardPoints);
    // Points take precedence over money: a record with 50 points and a balance of 2 shows just the
    // points, and the balance appears when there is less than 1 point.
    if (record.rewardBalance > 0 && record.rewardPoints < 1)
        parts << QStringLiteral("¥") + money(record.rewardBalance);
    if (!record.inviteCode.isEmpty())
        parts << QStringLiteral("码 ") + record.inviteCode;
    parts << record.note;
    return parts.join(QStringLiteral(" · "));
}

// An unknown or empty category falls through to the general label, so a ticket always has one to
// show.
QString ticketCategoryLabel(const QString& category)
{
    if (category == u"payment")
        return QStringLiteral("充值问题");
    if (category == u"account")
        return QStringLiteral("账号问题");
    if (category == u"bug")
        return QStringLiteral("Bug 反馈");
    if (category == u"suggestion")
        return QStringLiteral("产品建议");
    return QStringLiteral("通用咨询");
}

QString ticketMetaLine(const SupportTicket& ticket)
{
    return ticketCategoryLabel(ticket.category) + QStringLiteral(" · ") +
           (ticket.contact.isEmpty() ? QStringLiteral("未留联系方式") : ticket.contact) + QStringLiteral(" · ") +
           ticket.createdAt;
}

RecordTile::RecordTile(const QString& icon, const QString& title, const QString& subtitle, const QString& dateText,
                       QWidget* action, QWidget* parent)
    : QFrame(parent), title_(title), subtitle_(subtitle)
{
    setObjectName(QStringLiteral("record-tile"));
    setAccessibleName(title);
    const AppTheme& theme = themeOf(this);
    // The selector names the object because QLabel derives from QFrame: a bare QFrame rule would
    // also draw the border and background on the labels inside the tile. It must stay equal to the
    // object name set above.
    setStyleSheet(QStringLiteral("QFrame#record-tile { background: %1; border: 1px solid %2; border-radius: 18px; }")
                      .arg(rgba(softOf(theme)), rgba(theme.dividerColor)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    auto* tile = new QLabel(this);
    tile->setFixedSize(36, 36);
    tile->setAlignment(Qt::AlignCenter);
    // A theme may leave these palette colours unset, which shows as an invalid QColor; the general
    // accent and soft colours then step in.
    const QColor accent = theme.palette.iconAccent.isValid() ? theme.palette.iconAccent : accentOf(theme);
    tile->setPixmap(AppIcons::icon(icon, accent).pixmap(18, 18));
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;")
                            .arg(rgba(theme.palette.iconTileBackground.isValid() ? theme.palette.iconTileBackground
                                                                                 : softOf(theme))));
    row->addWidget(tile, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleLabel = styled(title, theme.textTheme.titleMedium, textOf(theme), this);
    titleLabel->setObjectName(QStringLiteral("record-title"));
    texts->addWidget(titleLabel);
    auto* subtitleLabel = styled(subtitle, theme.textTheme.bodyMedium, mutedOf(theme), this);
    subtitleLabel->setObjectName(QStringLiteral("record-subtitle"));
    texts->addWidget(subtitleLabel);
    // The stretch of 1 gives spare width to the texts, while the date column keeps the width it
    // needs.
    row->addLayout(texts, 1);
    auto* end = new QVBoxLayout;
    end->setSpacing(6);
    auto* date = styled(dateText, theme.textTheme.bodySmall, mutedOf(theme), this);
    date->setWordWrap(false);
    date->setAlignment(Qt::AlignRight);
    end->addWidget(date, 0, Qt::AlignRight);
    // The tile becomes the parent and so the owner of the action, whatever parent it was created
    // with, and deletes it along with itself.
    if (action) {
        action->setParent(this);
        end->addWidget(action, 0, Qt::AlignRight);
    }
    // Takes up the spare height below, which keeps the date and the action at the top of a tall
    // tile.
    end->addStretch(1);
    row->addLayout(end);
}

// Caps the count once, so 350 records are treated as 200 from here on. A null pageIndex is
// replaced by a private one starting at page 0, which lets build() dereference it without a check.
// The layout has to be installed before build() runs, since build() fetches it through layout().
PagedRecordList::PagedRecordList(int recordCount, std::function<QWidget*(int, QWidget*)> itemBuilder,
                                 std::shared_ptr<int> pageIndex, QWidget* parent)
    : QWidget(parent), count_(std::min(recordCount, maxShownRecords)), itemBuilder_(std::move(itemBuilder)),
      pageIndex_(pageIndex ? std::move(pageIndex) : std::make_shared<int>(0))
{
    setObjectName(QStringLiteral("paged-record-list"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    build();
}

// Discards the current page and creates it again from the stored index. Everything that changes
// with the page, the footer included, is a child of rows_, so replacing that one widget is enough.
void PagedRecordList::build()
{
    auto* column = static_cast<QVBoxLayout*>(layout());
    // deleteLater() acts when control is back in the event loop. Hiding the old rows at once keeps
    // them from taking up space next to the new ones until then.
    if (rows_) {
        rows_->hide();
        rows_->deleteLater();
    }
    rows_ = new QWidget(this);
    column->addWidget(rows_);
    // The old footer and buttons die with the old rows, so these pointers must not outlive them.
    // They stay null when everything fits on one page, and callers of the accessors have to expect
    // that.
    footer_ = nullptr;
    previous_ = next_ = nullptr;
    // With no records the widget takes no height, and pages_ and page_ keep their initial 0.
    // Leaving here also guarantees at least one page for the clamp below, whose upper bound would
    // otherwise be -1.
    if (count_ == 0) {
        setFixedHeight(0);
        return;
    }
    // Division rounded up: 10 records make 1 page, 11 make 2 and 200 make 20.
    pages_ = (count_ + recordPageSize - 1) / recordPageSize;
    // The index may come from a time when the list was longer. With 25 records there are 3 pages,
    // so a stored index of 5 becomes 2.
    page_ = std::clamp(*pageIndex_, 0, pages_ - 1);
    if (page_ != *pageIndex_) {
        // The list shrank below the stored page: the stored index follows after this frame.
        const QPointer<PagedRecordList> self(this);
        const int page = page_;
        QTimer::singleShot(0, this, [self, page] {
            if (self)
                *self->pageIndex_ = page;
        });
    }
    auto* rows = new QVBoxLayout(rows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    // The end is cut to the count for a last page that is not full: page index 2 of 25 records
    // covers the rows 20 to 24. The item builder receives this index into the whole list, not the
    // position on the page.
    const int first = page_ * recordPageSize;
    const int end = std::min(first + recordPageSize, count_);
    for (int i = first; i < end; ++i)
        rows->addWidget(itemBuilder_(i, rows_));
    if (pages_ > 1) {
        const AppTheme& theme = themeOf(this);
        auto* footerRow = new QHBoxLayout;
        // The page number is shown counting from 1, and the total is the capped count: 350 records
        // read "第 1 / 20 页 · 共 200 条" on the first page.
        footer_ = styled(QStringLiteral("第 %1 / %2 页 · 共 %3 条").arg(page_ + 1).arg(pages_).arg(count_),
                         theme.textTheme.bodySmall, mutedOf(theme), rows_);
        footer_->setObjectName(QStringLiteral("page-footer"));
        footerRow->addWidget(footer_, 1);
        previous_ = new QPushButton(QStringLiteral("上一页"), rows_);
        previous_->setObjectName(QStringLiteral("page-previous"));
        previous_->setProperty("korvelVariant", QStringLiteral("text"));
        // Disabling the button at either end keeps the requested index between 0 and pages_ - 1.
        previous_->setEnabled(page_ >= 1);
        next_ = new QPushButton(QStringLiteral("下一页"), rows_);
        next_->setObjectName(QStringLiteral("page-next"));
        next_->setProperty("korvelVariant", QStringLiteral("text"));
        next_->setEnabled(page_ < pages_ - 1);
        const auto go = [this](int page) {
            *pageIndex_ = page;
            // Rebuilt after the click has returned: the pressed button goes with the old rows.
            QTimer::singleShot(0, this, [this] { build(); });
        };
        // page_ is read at the moment of the click and changes only in build(), so a second click
        // before the rebuild asks for the same page again instead of skipping one.
        connect(previous_, &QPushButton::clicked, this, [go, this] { go(page_ - 1); });
        connect(next_, &QPushButton::clicked, this, [go, this] { go(page_ + 1); });
        footerRow->addWidget(previous_);
        footerRow->addWidget(next_);
        rows->addLayout(footerRow);
    }
}

QWidget* buildPointTimeline(const ProfileInsights& insights, std::shared_ptr<int> pageIndex, QWidget* parent)
{
    const QList<TimelineEntry> entries =
        pointTimelineEntries(insights.rechargeOrders, insights.promotionRecords, insights.pointTransactions);
    if (entries.isEmpty())
        return emptyLine(QStringLiteral("当前账号还没有积分变动记录。"), parent);
    // The callback holds its own copy of the entries, because rows of later pages are built long
    // after this function and its references are gone.
    auto* list = new PagedRecordList(
        int(entries.size()),
        [entries](int i, QWidget* host) -> QWidget* {
            const TimelineEntry& entry = entries[i];
            return new RecordTile(entry.icon, entry.title, entry.subtitle, entry.dateText, nullptr, host);
        },
        std::move(pageIndex), parent);
    list->setObjectName(QStringLiteral("point-timeline"));
    return list;
}

QWidget* buildRechargeOrderTile(const RechargeOrder& order, std::function<void(const RechargeOrder&)> onContinue,
                                QWidget* parent)
{
    const bool membership = order.orderType == u"membership";
    QPushButton* action = nullptr;
    // Other orders get no action at all. The button is created under the given parent first and
    // handed to the tile, which takes it over.
    if (order.status == u"pending") {
        action = new QPushButton(QStringLiteral("继续支付"), parent);
        action->setObjectName(QStringLiteral("continue-payment"));
        action->setProperty("korvelVariant", QStringLiteral("text"));
        action->setEnabled(bool(onContinue));
        // Order and callback are captured by value, so the click does not depend on the list they
        // came from. With the button itself as context, the connection ends when a page change
        // deletes the button.
        QObject::connect(action, &QPushButton::clicked, action, [onContinue, order] {
            if (onContinue)
                onContinue(order);
        });
    }
    return new RecordTile(membership ? QStringLiteral("crown") : rechargeIcon,
                          (membership ? QStringLiteral("会员 ¥") : QStringLiteral("¥")) + money(order.amount),
                          rechargeOrderSubtitle(order), order.createdAt, action, parent);
}

QWidget* buildRechargeOrderList(const QList<RechargeOrder>& orders, std::shared_ptr<int> pageIndex,
                                std::function<void(const RechargeOrder&)> onContinue, QWidget* parent)
{
    if (orders.isEmpty())
        return emptyLine(QStringLiteral("当前账号还没有充值记录。"), parent);
    // The orders appear in the sequence they were passed in, without sorting. Beyond
    // maxShownRecords it is the tail that is left out, so the caller's order decides what can be
    // seen.
    auto* list = new PagedRecordList(
        int(orders.size()),
        [orders, onContinue](int i, QWidget* host) { return buildRechargeOrderTile(orders[i], onContinue, host); },
        std::move(pageIndex), parent);
    list->setObjectName(QStringLiteral("recharge-orders"));
    return list;
}

QWidget* buildPromotionRecordList(const QList<PromotionRecord>& records, std::shared_ptr<int> pageIndex, QWidget* parent)
{
    if (records.isEmpty())
        return emptyLine(QStringLiteral("当前账号还没有推广返佣记录。"), parent);
    auto* list = new PagedRecordList(
        int(records.size()),
        [records](int i, QWidget* host) -> QWidget* {
            const PromotionRecord& record = records[i];
            return new RecordTile(QStringLiteral("badge-percent"), record.invitedUser, promotionRecordSubtitle(record),
                                  record.createdAt, nullptr, host);
        },
        std::move(pageIndex), parent);
    list->setObjectName(QStringLiteral("promotion-records"));
    return list;
}

namespace {

QLabel* statusBadge(const QString& label, QWidget* parent)
{
    const AppTheme& theme = themeOf(parent);
    auto* badge = plainLabel(label, parent, false);
    badge->setObjectName(QStringLiteral("status-badge"));
    // The fill is chosen in three steps: the highlight colour, then the ordinary pill colour, and
    // in the style sheet below the soft colour if neither is valid.
    const QColor fill = theme.palette.pillHighlightBackground.isValid() ? theme.palette.pillHighlightBackground
                                                                        : theme.palette.pillBackground;
    const QColor text = theme.palette.pillForeground.isValid() ? theme.palette.pillForeground : textOf(theme);
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 11px; padding: 3px 10px;"
                                        " font-size: 12px; font-weight: 700; }")
                             .arg(rgba(fill.isValid() ? fill : softOf(theme)), rgba(text)));
    // Maximum makes the size hint the upper limit, so the badge stays a small pill and is not
    // stretched by the row it sits in.
    badge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return badge;
}

} // namespace

SupportTicketReplyComposer::SupportTicketReplyComposer(AppState* state, qint64 ticketId,
                                                       std::shared_ptr<QHash<qint64, QString>> drafts, QWidget* parent)
    : QFrame(parent), state_(state), ticketId_(ticketId), drafts_(std::move(drafts))
{
    setObjectName(QStringLiteral("ticket-reply"));
    const AppTheme& theme = themeOf(this);
    setStyleSheet(QStringLiteral("QFrame#ticket-reply { background: %1; border: 1px solid %2; border-radius: 18px; }")
                      .arg(rgba(softOf(theme)), rgba(theme.dividerColor)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(8);
    field_ = new QPlainTextEdit(this);
    field_->setObjectName(QStringLiteral("ticket-reply-field"));
    field_->setPlaceholderText(QStringLiteral("继续回复该工单"));
    field_->setFrameShape(QFrame::NoFrame);
    field_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; }"));
    // The field grows from one to four text lines plus 12 pixels of room: a line spacing of 16
    // gives a height between 28 and 76.
    const int line = field_->fontMetrics().lineSpacing();
    field_->setMinimumHeight(line + 12);
    field_->setMaximumHeight(line * 4 + 12);
    // The draft is put in before textChanged is connected. The other way round, restoring would
    // write straight back, and a ticket without a draft could gain an entry.
    if (drafts_)
        field_->setPlainText(drafts_->value(ticketId_));
    connect(field_, &QPlainTextEdit::textChanged, this, [this] {
        if (drafts_)
            drafts_->insert(ticketId_, field_->toPlainText());
    });
    row->addWidget(field_, 1);
    send_ = new QPushButton(QStringLiteral("发送"), this);
    send_->setObjectName(QStringLiteral("ticket-reply-send"));
    send_->setIcon(AppIcons::icon(QStringLiteral("send"), textOf(theme)));
    applyHighlightActionButtonStyle(send_, 44);
    // sending_ turns away a click while a reply is under way, in addition to the disabled button.
    // The coroutine is started detached, so nothing waits for it and it has to handle its own
    // errors.
    connect(send_, &QPushButton::clicked, this, [this] {
        if (!sending_)
            spawnDetached(send(), "replying to a support ticket");
    });
    row->addWidget(send_, 0, Qt::AlignBottom);
}

// Sends the trimmed text but remembers the text as typed, so that a failure can give back exactly
// what the user wrote. Blank text or a destroyed AppState ends it before any state is changed.
QCoro::Task<void> SupportTicketReplyComposer::send()
{
    const QString typed = field_->toPlainText();
    const QString text = typed.trimmed();
    if (text.isEmpty() || !state_)
        co_return;
    // The box can be destroyed during the await. After it, members are reached through this
    // pointer following a check, and the drafts and the ticket id through local copies that live
    // in the coroutine.
    const QPointer<SupportTicketReplyComposer> self(this);
    const auto drafts = drafts_;
    const qint64 ticketId = ticketId_;
    sending_ = true;
    send_->setEnabled(false);
    // The draft goes before the call: a successful reply changes the state, which
    // rebuilds the list at once, and the new reply box must not take up the sent text.
    if (drafts)
        drafts->remove(ticketId);
    try {
        auto replying = state_->sendSupportTicketReply(text, ticketId);
        co_await replying;
        // Clearing fires textChanged, which stores an empty draft for the ticket, so a box built
        // afterwards starts empty as well.
        if (self)
            self->field_->clear();
    } catch (const std::exception&) {
        // A failed reply keeps its text, also for a reply box built later.
        if (drafts && !drafts->contains(ticketId))
            drafts->insert(ticketId, typed);
        // The draft is put back before this check, so the text survives even when the box does
        // not. Text stored for the ticket in the meantime is left alone. The box itself is needed
        // just for the message.
        if (!self)
            co_return;
        showAppSnackBar(self, QStringLiteral("发送失败：") + auth::errorTextForm(std::current_exception()));
    }
    // Reached after success and after a caught failure alike, so in both cases a box that still
    // exists can send again.
    if (!self)
        co_return;
    self->sending_ = false;
    self->send_->setEnabled(true);
}

// Draws every ticket as a card, without paging. All reply boxes share the one drafts table and
// find their own text by ticket id.
QWidget* buildSupportTicketList(AppState* state, const QList<SupportTicket>& tickets,
                                std::shared_ptr<QHash<qint64, QString>> drafts, QWidget* parent)
{
    if (tickets.isEmpty())
        return emptyLine(QStringLiteral("当前账号还没有提交过工单。"), parent);
    auto* list = new QWidget(parent);
    list->setObjectName(QStringLiteral("support-tickets"));
    const AppTheme& theme = themeOf(parent);
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    for (const SupportTicket& ticket : tickets) {
        auto* body = new QWidget(list);
        auto* card = new QVBoxLayout(body);
        card->setContentsMargins(0, 0, 0, 0);
        card->setSpacing(8);
        auto* header = new QHBoxLayout;
        auto* icon = new QLabel(body);
        icon->setPixmap(AppIcons::icon(QStringLiteral("ticket"), accentOf(theme)).pixmap(18, 18));
        header->addWidget(icon);
        auto* subject = styled(ticket.subject, theme.textTheme.titleMedium, textOf(theme), body);
        subject->setObjectName(QStringLiteral("ticket-subject"));
        header->addWidget(subject, 1);
        header->addWidget(statusBadge(ticket.statusLabel, body));
        card->addLayout(header);
        card->addWidget(styled(ticket.content, theme.textTheme.bodyMedium, textOf(theme), body));
        auto* meta = styled(ticketMetaLine(ticket), theme.textTheme.bodySmall, mutedOf(theme), body);
        meta->setObjectName(QStringLiteral("ticket-meta"));
        card->addWidget(meta);
        if (ticket.messages.isEmpty()) {
            card->addWidget(styled(QStringLiteral("当前工单还没有对话记录。"), theme.textTheme.bodySmall, mutedOf(theme), body));
        } else {
            // Shows the last three messages, oldest of them first: with 5 messages the loop runs
            // from 2 to 4. With 2 messages the difference is -1, which the signed type can hold
            // and max() raises to 0.
            const qsizetype from = std::max<qsizetype>(0, ticket.messages.size() - 3);
            for (qsizetype i = from; i < ticket.messages.size(); ++i) {
                const SupportTicketMessage& message = ticket.messages[i];
                auto* box = new QFrame(body);
                box->setObjectName(QStringLiteral("ticket-message"));
                // Messages from an admin borrow the assistant's chat bubble colours and the rest
                // the user's, with soft and divider colours where the theme sets none.
                const QColor fill = message.isAdmin() ? theme.palette.assistantBubble : theme.palette.userBubble;
                const QColor border = message.isAdmin() ? theme.palette.assistantBubbleBorder : theme.palette.userBubbleBorder;
                box->setStyleSheet(QStringLiteral("QFrame#ticket-message { background: %1; border: 1px solid %2; border-radius: 14px; }")
                                       .arg(rgba(fill.isValid() ? fill : softOf(theme)),
                                            rgba(border.isValid() ? border : theme.dividerColor)));
                auto* boxColumn = new QVBoxLayout(box);
                boxColumn->setContentsMargins(12, 8, 12, 8);
                boxColumn->setSpacing(4);
                // Without a raw time the sender's name stands alone, so no separator is left
                // dangling.
                const QString head = message.createdAtRaw.isEmpty()
                                         ? message.senderDisplayName
                                         : message.senderDisplayName + QStringLiteral(" · ") + message.createdAtRaw;
                auto* headLabel = styled(head, theme.textTheme.labelLarge, mutedOf(theme), box);
                headLabel->setObjectName(QStringLiteral("ticket-message-head"));
                boxColumn->addWidget(headLabel);
                auto* content = styled(message.content, theme.textTheme.bodyMedium, textOf(theme), box);
                content->setObjectName(QStringLiteral("ticket-message-content"));
                boxColumn->addWidget(content);
                card->addWidget(box);
            }
        }
        // Depends on the ticket's latest reply content, not on the messages above, and shows just
        // that there was a reply, with its time if known.
        if (!ticket.replyContent.isEmpty()) {
            card->addWidget(statusBadge(ticket.repliedAtRaw.isEmpty() ? QStringLiteral("最近已回复")
                                                                      : QStringLiteral("最近回复 ") + ticket.repliedAtRaw,
                                        body),
                            0, Qt::AlignLeft);
        }
        // Each rebuild of the list creates a new reply box, which picks up the unsent text from
        // the shared drafts.
        card->addWidget(new SupportTicketReplyComposer(state, ticket.id, drafts, body));
        auto* panel = new GlassPanel(body, QMargins(16, 16, 16, 16), 22);
        panel->setParent(list);
        // The object names inside the cards repeat from ticket to ticket, so this property is what
        // tells one card from another.
        panel->setProperty("ticketId", ticket.id);
        column->addWidget(panel);
    }
    return list;
}

} // namespace korvel::centre
