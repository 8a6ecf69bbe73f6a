#pragma once

// The chat between a user and the support staff ("联系管理"), for both sides: a user
// sees the conversation with the support account, a support manager the one with a
// user. It opens the conversation through AppState, which polls it every 5 s while
// the page is open, marks incoming messages read, sends text and pictures, and
// deletes the conversation on request.

#include "async/task_scope.h"
#include "models/support_conversation.h"
#include "theme/app_theme.h"

#include <QCoro/QCoroTask>

#include <QHash>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace korvel {

struct AppContext;

// The box of a picture inside a message: the picture's own size, scaled down (never
// up) with its shape kept until it fits 260 x 320.
QSize supportPictureBox(const QSize& picture);

class SupportChatScreen : public QWidget {
    Q_OBJECT
public:
    SupportChatScreen(AppContext& context, std::optional<qint64> conversationId, QWidget* parent = nullptr);
    ~SupportChatScreen() override;

    bool isManagerView() const;
    QString counterpartName() const;
    bool isSending() const { return sending_; }
    // How often the list moved to the newest message because new ones arrived.
    int animatedScrolls() const { return animatedScrolls_; }
    QPlainTextEdit* field() const { return field_; }
    QPushButton* sendButton() const { return send_; }
    QToolButton* imageButton() const { return image_; }
    QToolButton* deleteButton() const { return delete_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* avatarLetter() const { return avatarLetter_; }

    QCoro::Task<void> sendMessage(std::optional<qint64> conversationId);
    QCoro::Task<void> sendImage(std::optional<qint64> conversationId);
    QCoro::Task<void> confirmDelete(qint64 conversationId);

private:
    void rebuild();
    void rebuildMessages(const QList<SupportConversationMessage>& messages, bool manager);
    QCoro::Task<void> openConversation();

    AppContext& context_;
    std::optional<qint64> conversationId_;
    bool sending_ = false;
    int lastMessageCount_ = 0;
    int animatedScrolls_ = 0;
    bool readMarkQueued_ = false;
    // The box each picture took once loaded, by address.
    QHash<QString, QSize> pictureBoxes_;

    QWidget* avatar_ = nullptr;
    QLabel* avatarLetter_ = nullptr;
    QLabel* title_ = nullptr;
    QToolButton* delete_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* loading_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPointer<QWidget> list_;
    QProgressBar* progress_ = nullptr;
    QPlainTextEdit* field_ = nullptr;
    QPushButton* send_ = nullptr;
    QToolButton* image_ = nullptr;
    // The messages and side the rows were last built for.
    QList<SupportConversationMessage> builtMessages_;
    bool builtManager_ = false;
    // The theme the rows were built in: a new one builds them again in its colours.
    std::shared_ptr<const AppTheme> builtTheme_;
    // The page's own work (opening, the read mark): it ends with the page.
    TaskScope scope_;
};

} // namespace korvel
