#pragma once

// The page on which the user chats with one character: a transparent app bar (avatar
// and name, or the selection header), the conversation's background, the message list,
// reply suggestions and the composer, laid out by the window's breakpoint. The page
// holds only its own interface state (selection, quote, active message, following,
// composer height, the compact quick-input panel); everything else it reads from the
// state, and every action it takes goes to the state.

#include "async/task_scope.h"
#include "markdown/message_document.h"
#include "models/character.h"
#include "models/chat_memory.h"
#include "screens/chat/chat_composer.h"
#include "utils/json.h"

#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace korvel {

struct AppContext;
class AppState;
class ChatAvatar;
class ChatBackground;
class ChatMessageBody;
class ChatMessageList;
class GlyphButton;
class QuickInputGrid;

class ChatScreen : public QWidget {
    Q_OBJECT
public:
    // The pages the chat page pushes; empty entries leave their button disabled.
    struct Routes {
        // The conversation settings page. When it pops with its "pageResult" property
        // true (the conversation was deleted there), the chat page closes as well.
        std::function<QWidget*(AppContext&, const Character&, qint64 conversationId)> conversationSettings;
        std::function<QWidget*(AppContext&, const Character&)> characterDetail;
    };

    ChatScreen(AppContext& context, const Character& character, std::optional<qint64> conversationId = std::nullopt,
               Routes routes = {}, QWidget* parent = nullptr);
    ~ChatScreen() override;

    const Character& character() const { return character_; }
    // The resolved conversation once known, else the one given, else the character's.
    qint64 currentConversationId() const;

    // ---- actions ----
    void send();
    void sendSuggestion(const QString& text);
    void sendActionOption(const ActionOption& option);
    void handleHtmlAction(const QString& type, const QString& content);
    // The lines a posted form turns into (see the label table in the source).
    static QString composeFormMessage(const Json& form);
    void stopStreaming();
    void regenerateTurn(const QString& messageId);
    void editTurn(const QString& messageId);
    void deleteTurn(const QString& messageId);
    void revokeTurn(const QString& messageId);
    void selectReplyPage(const QString& messageId, int index);
    void quoteMessage(const QString& messageId, const QString& content, bool isUser);
    void clearQuotedMessage();
    void scrollToMessageById(const QString& messageId);
    void copyMessage(const QString& text);
    void handleMessageTap(const QString& messageId, bool readOnly);
    void enterSelectionMode();
    void exitSelectionMode();
    void selectAllMessages();
    void confirmDeleteSelected();
    void refreshSuggestions();
    void clearSuggestions();
    void openSettings();
    void openCharacterDetail();
    void showQuickInputPanel();
    void applyQuickInput(const std::optional<QuickInputOption>& option);
    void scrollToBottom();

    // ---- novel mode and memory drafts ----
    // Pauses novel mode when it runs, else starts it.
    void toggleNovelMode();
    // Starts the continuation loop when the account has novel mode on and the page is
    // not in selection mode; completes when that loop ends.
    QCoro::Task<void> startNovelMode();
    // Ends the running loop at its next check; a reply in flight finishes.
    void pauseNovelMode();
    // Asks the service for a memory draft of the message and opens the editor with it.
    void createMemoryFromMessage(const QString& messageId);

    // ---- page state ----
    bool selectionMode() const { return selectionMode_; }
    const QStringList& selectedMessageIds() const { return selectedIds_; }
    std::optional<QString> activeMessageId() const { return activeId_; }
    const std::optional<QuotedMessage>& quotedMessage() const { return quoted_; }
    bool autoScrollEnabled() const { return autoScrollEnabled_; }
    bool novelModeRunning() const { return novelModeRunning_; }
    bool novelAutoFollow() const { return novelAutoFollow_; }
    int novelRunToken() const { return novelRunToken_; }
    const QSet<QString>& memoryBusyMessageIds() const { return memoryBusyIds_; }
    double composerHeight() const { return composerHeight_; }
    void handleComposerHeightChanged(double height);
    bool isCompact() const { return compact_; }
    QWidget* contentColumn() const { return content_; }

    // ---- parts ----
    ChatComposer* composer() const { return composer_; }
    ChatMessageBody* body() const { return body_; }
    ChatMessageList* messageList() const;
    ChatBackground* background() const { return background_; }
    QWidget* suggestionStrip() const { return strip_; }
    QWidget* progressBar() const { return progress_; }
    QWidget* quickInputPanel() const { return quickInputPanel_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* selectionCountLabel() const { return selectionCount_; }
    QLabel* selectionHintLabel() const { return selectionHint_; }
    GlyphButton* selectButton() const { return selectButton_; }
    GlyphButton* settingsButton() const { return settingsButton_; }
    QPushButton* selectAllButton() const { return selectAllButton_; }
    GlyphButton* deleteSelectedButton() const { return deleteSelectedButton_; }
    GlyphButton* exitSelectionButton() const { return exitSelectionButton_; }
    ChatAvatar* titleAvatar() const { return avatar_; }

    // The character's cover gradient colours (two opaque defaults for fewer than two texts).
    static QList<QColor> buildGradient(const QStringList& colorTexts);

signals:
    // The conversation was resolved and loaded (or failed to load).
    void opened();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Slice;
    QCoro::Task<void> openConversation();
    void buildAppBar();
    void watchPage();
    void applySlice(const Slice& slice);
    void updateAppBar();
    void updateLayoutMode();
    void placeContent();
    void rebuildSuggestionStrip(const QStringList& suggestions);
    void pushSelection();
    void handleMessageScroll();
    void handleUserScroll();
    void handleUserInteraction();
    void enableMessageAutoScroll();
    void removeQuickInputOverlay();
    void placeQuickInputPanel();
    void setQuotedMessage(const QString& content, bool isUser, const QString& messageId);
    void showSnack(const QString& message);
    // Waits for a change of the conversation that completes even when the page closes;
    // when it was refused for want of the whole older history, the page says so while it
    // is there. The failure goes on to the caller.
    static QCoro::Task<void> sayingHistoryErrors(QPointer<ChatScreen> page, QCoro::Task<void> change);
    QCoro::Task<void> runNovelModeLoop(int token);
    bool novelRunCurrent(int token) const;
    void applyNovelState();
    QCoro::Task<void> draftMemory(QString messageId);
    QCoro::Task<void> showChatMemoryEditor(ChatMemoryDraft draft);
    const QList<QColor>& cachedCharacterGradient();

    AppContext& context_;
    AppState* state_;
    Character character_;
    std::optional<qint64> givenConversationId_;
    std::optional<qint64> resolvedConversationId_;
    Routes routes_;

    // Page-local state.
    bool selectionMode_ = false;
    QStringList selectedIds_;
    std::optional<QString> activeId_;
    std::optional<QuotedMessage> quoted_;
    bool autoScrollEnabled_ = true;
    bool novelModeRunning_ = false;
    bool novelAutoFollow_ = false;
    int novelRunToken_ = 0;
    QSet<QString> memoryBusyIds_;
    double composerHeight_ = 76;
    qint64 lastOlderPageRequestAtMs_ = 0;
    std::optional<QString> lastExecutionNoticeKey_;
    QString lastRegenerated_;
    bool confirmOpen_ = false;
    bool batchDeleting_ = false;
    std::optional<QList<QColor>> cachedGradient_;
    QString cachedGradientKey_;
    bool compact_ = false;
    bool layoutKnown_ = false;
    QStringList shownStripSuggestions_;

    // Parts.
    ChatBackground* background_ = nullptr;
    QWidget* appBar_ = nullptr;
    QWidget* titleArea_ = nullptr;
    ChatAvatar* avatar_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* selectionHeader_ = nullptr;
    QLabel* selectionCount_ = nullptr;
    QLabel* selectionHint_ = nullptr;
    QToolButton* backButton_ = nullptr;
    GlyphButton* selectButton_ = nullptr;
    GlyphButton* settingsButton_ = nullptr;
    QPushButton* selectAllButton_ = nullptr;
    GlyphButton* deleteSelectedButton_ = nullptr;
    GlyphButton* exitSelectionButton_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* progress_ = nullptr;
    ChatMessageBody* body_ = nullptr;
    QScrollArea* strip_ = nullptr;
    ChatComposer* composer_ = nullptr;
    QPointer<QuickInputGrid> quickInputPanel_;
    QList<QMetaObject::Connection> watchConnections_;
    // Reads the watched slice again and applies what changed (also on a theme change).
    std::function<void()> applyWatchedSlice_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskScope scope_;
};

} // namespace korvel
