#pragma once

// The record lists of the profile centre: a paged list, the points timeline merging
// orders, invitation rewards and point transactions, the recharge orders with
// "继续支付", the promotion records and the support tickets with their reply boxes.

#include "models/profile_center.h"
#include "models/support_ticket.h"

#include <QCoro/QCoroTask>

#include <QFrame>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace korvel {
class AppState;
}

namespace korvel::centre {

constexpr int recordPageSize = 10;
constexpr int maxShownRecords = 200;

// One row of the timeline before it is drawn.
struct TimelineEntry {
    QString icon;
    QString title;
    QString subtitle;
    QString dateText;
    QString sortKey;
};

// The timeline's entries: newest raw time first (plain text order), at most 200.
QList<TimelineEntry> pointTimelineEntries(const QList<RechargeOrder>& orders, const QList<PromotionRecord>& promotions,
                                          const QList<PointTransaction>& transactions);
QString rechargeOrderStatusText(const QString& status);
QString rechargeOrderSubtitle(const RechargeOrder& order);
QString promotionRecordSubtitle(const PromotionRecord& record);
QString ticketCategoryLabel(const QString& category);
// "<category> · <contact or 未留联系方式> · <time>".
QString ticketMetaLine(const SupportTicket& ticket);

// The row of one record: icon tile, title over subtitle, time and an optional action.
class RecordTile : public QFrame {
    Q_OBJECT
public:
    RecordTile(const QString& icon, const QString& title, const QString& subtitle, const QString& dateText,
               QWidget* action = nullptr, QWidget* parent = nullptr);
    QString title() const { return title_; }
    QString subtitle() const { return subtitle_; }

private:
    QString title_;
    QString subtitle_;
};

// Ten rows per page, at most 200 records, with a footer when there is more than one
// page. The page index lives in `pageIndex`, owned by the page that rebuilds the list,
// so the shown page survives a rebuild.
class PagedRecordList : public QWidget {
    Q_OBJECT
public:
    PagedRecordList(int recordCount, std::function<QWidget*(int index, QWidget* parent)> itemBuilder,
                    std::shared_ptr<int> pageIndex, QWidget* parent = nullptr);
    int shownPage() const { return page_; }
    int pageCount() const { return pages_; }
    QLabel* footer() const { return footer_; }
    QPushButton* previousButton() const { return previous_; }
    QPushButton* nextButton() const { return next_; }

private:
    void build();

    int count_;
    std::function<QWidget*(int, QWidget*)> itemBuilder_;
    std::shared_ptr<int> pageIndex_;
    int page_ = 0;
    int pages_ = 0;
    QWidget* rows_ = nullptr;
    QLabel* footer_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
};

QWidget* buildPointTimeline(const ProfileInsights& insights, std::shared_ptr<int> pageIndex, QWidget* parent);
// `onContinue`: the centre page's continue-payment operation; none leaves the button disabled.
QWidget* buildRechargeOrderList(const QList<RechargeOrder>& orders, std::shared_ptr<int> pageIndex,
                                std::function<void(const RechargeOrder&)> onContinue, QWidget* parent);
QWidget* buildRechargeOrderTile(const RechargeOrder& order, std::function<void(const RechargeOrder&)> onContinue,
                                QWidget* parent);
QWidget* buildPromotionRecordList(const QList<PromotionRecord>& records, std::shared_ptr<int> pageIndex,
                                  QWidget* parent);

// The reply box of one ticket. Drafts live in `drafts` (by ticket id) so that a
// rebuild of the list keeps what was typed.
class SupportTicketReplyComposer : public QFrame {
    Q_OBJECT
public:
    SupportTicketReplyComposer(AppState* state, qint64 ticketId, std::shared_ptr<QHash<qint64, QString>> drafts,
                               QWidget* parent = nullptr);
    QPlainTextEdit* field() const { return field_; }
    QPushButton* sendButton() const { return send_; }
    bool isSending() const { return sending_; }

private:
    QCoro::Task<void> send();

    QPointer<AppState> state_;
    qint64 ticketId_;
    std::shared_ptr<QHash<qint64, QString>> drafts_;
    QPlainTextEdit* field_;
    QPushButton* send_;
    bool sending_ = false;
};

QWidget* buildSupportTicketList(AppState* state, const QList<SupportTicket>& tickets,
                                std::shared_ptr<QHash<qint64, QString>> drafts, QWidget* parent);

} // namespace korvel::centre
