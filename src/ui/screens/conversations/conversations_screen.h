#pragma once

// The "聊天" tab: the recent character conversations of the home snapshot joined with
// the support conversations (the user's own, or every one a support manager answers),
// pinned chats first, then newest first. Rows open chats or support conversations, pin
// and unpin chats and delete support conversations; a selection mode deletes several
// entries at once.

#include "models/character.h"
#include "models/support_conversation.h"
#include "utils/micro_date_time.h"

#include "async/task_scope.h"

#include <QCoro/QCoroTask>

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace korvel {

struct AppContext;
class AppState;
class PullToRefresh;
class RecentChatCard;
class SectionHeader;

// The time a support row sorts by: its trimmed raw update time, parsed leniently
// (ISO-8601; without a zone a local time); the Unix epoch when blank or unparsable.
MicroDateTime supportActivityAt(const SupportConversationSummary& summary);

class ConversationsScreen : public QWidget {
    Q_OBJECT
public:
    // One row of the list, built afresh from the state on every change.
    struct Entry {
        QString key;
        QString title;
        QString preview;
        QString timeLabel;
        QString avatarLabel;
        QString avatarUrl;
        MicroDateTime activityAt;
        bool hasUnread = false;
        bool isPinned = false;
        bool selectable = true;
        std::optional<QString> selectionKey;
        std::optional<qint64> conversationId;
        std::optional<qint64> supportConversationId;
        bool managerRow = false;
        std::optional<Character> character;
    };

    using OpenChat = std::function<void(const Character&, qint64 conversationId)>;
    using OpenSupport = std::function<void(std::optional<qint64> conversationId)>;

    ConversationsScreen(AppContext& context, OpenChat onOpenChat, OpenSupport onOpenSupport, QWidget* parent = nullptr);
    ~ConversationsScreen() override;

    // The rows for the state as it is now, sorted.
    static QList<Entry> buildEntries(const AppState& state);

    const QList<Entry>& entries() const { return entries_; }
    bool isSelectionMode() const { return selectionMode_; }
    const QSet<QString>& selectedKeys() const { return selectedKeys_; }
    // The shown row of the key; none when it is not shown.
    RecentChatCard* cardFor(const QString& key) const;
    QWidget* statusPanel() const { return status_; }
    SectionHeader* header() const { return header_; }
    QToolButton* multiSelectButton() const { return multiSelect_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QToolButton* deleteButton() const { return delete_; }
    QToolButton* closeButton() const { return close_; }
    PullToRefresh* pullToRefresh() const { return pull_; }
    bool isDeleting() const { return deleting_; }
    // Rows built so far; a row whose look did not change is kept.
    int rowsBuilt() const { return rowsBuilt_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void rebuildRows();
    void refreshHeader();
    void restyle();
    QList<Entry> selectableEntries() const;
    void enterSelectionMode();
    void enterSelectionModeWith(const QString& key);
    void toggleSelected(const QString& key);
    void exitSelectionMode();
    void selectAll(const QList<Entry>& entries);
    void openEntry(const Entry& entry);
    QCoro::Task<void> confirmDeleteSelected(QList<Entry> entries);
    QCoro::Task<void> confirmDeleteSupportConversation(qint64 id);
    QCoro::Task<void> refreshConversations();

    AppContext& context_;
    OpenChat onOpenChat_;
    OpenSupport onOpenSupport_;
    bool selectionMode_ = false;
    QSet<QString> selectedKeys_;
    QList<Entry> entries_;
    bool deleting_ = false;
    int rowsBuilt_ = 0;
    bool restyling_ = false;

    QScrollArea* scroll_ = nullptr;
    QWidget* column_ = nullptr;
    SectionHeader* header_ = nullptr;
    QToolButton* multiSelect_ = nullptr;
    QPushButton* selectAll_ = nullptr;
    QToolButton* delete_ = nullptr;
    QToolButton* close_ = nullptr;
    QWidget* rowsBox_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QWidget* status_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* statusRing_ = nullptr;
    PullToRefresh* pull_ = nullptr;
    TaskScope scope_; // the last member: it ends first
};

} // namespace korvel
