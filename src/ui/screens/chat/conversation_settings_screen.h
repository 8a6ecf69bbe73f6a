#pragma once

// The page "对话设置" of one conversation: its display name, the character's long-term
// memories page by page, the chat font colour, the model parameters, the page
// background, and clearing or deleting the conversation. Every control saves at once
// through the application state; there is no save button.

#include "async/task_scope.h"
#include "models/character.h"
#include "models/chat_conversation.h"
#include "models/chat_memory.h"
#include "models/conversation_settings.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QAbstractButton;
class QLabel;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace korvel {

struct AppContext;
class BackgroundSettingsControls;
class ChatBackground;
class ChatFontColorSettingsTile;

namespace editor {
class ToggleSwitch;
}

namespace conversation_settings {
class ExpandableSectionCard;
class DoubleSliderTile;
} // namespace conversation_settings

class ConversationSettingsScreen : public QWidget {
    Q_OBJECT
public:
    ConversationSettingsScreen(AppContext& context, Character character, qint64 conversationId,
                               QWidget* parent = nullptr);
    ~ConversationSettingsScreen() override;

    const Character& character() const { return character_; }
    const ChatConversation& conversation() const { return conversation_; }
    const QList<ChatMemory>& memories() const { return memories_; }
    const QSet<qint64>& selectedMemoryIds() const { return selectedMemoryIds_; }
    bool memorySelectionMode() const { return memorySelectionMode_; }
    bool memoriesLoading() const { return memoriesLoading_; }
    int memoryPage() const { return memoryPage_; }
    int memoryTotalPages() const { return memoryTotalPages_; }
    int memoryTotal() const { return memoryTotal_; }
    // The settings the page shows: the stored ones, else the character's defaults.
    ConversationSettings shownSettings() const;

signals:
    // The page's answer when it closes itself: true after the conversation was deleted.
    void finished(bool deleted);

private:
    void build();
    void refreshFromState();
    void rebuildMemorySection();
    QWidget* buildMemoryTile(const ChatMemory& memory);

    QCoro::Task<> loadMemoryData();
    QCoro::Task<> loadMemories(int page);
    // Loads a page into the page's memory state; failures go to the caller.
    QCoro::Task<> fetchMemoryPage(int page);
    void save(const ConversationSettings& settings);
    QCoro::Task<> renameConversation();
    QCoro::Task<> showMemoryEditor(std::optional<ChatMemory> memory = std::nullopt);
    QCoro::Task<> deleteMemory(ChatMemory memory);
    void toggleSelectedMemory(qint64 id);
    void enterMemorySelectionMode();
    void exitMemorySelectionMode();
    void toggleSelectAllMemories();
    QCoro::Task<> deleteSelectedMemories();
    QCoro::Task<> confirmClearConversation();
    QCoro::Task<> confirmDeleteConversation();
    // Shows a question with two buttons; true when the confirming one was pressed.
    QCoro::Task<bool> ask(QString title, QString text, QString confirmLabel, bool destructive);
    void changeSetting(const std::function<void(ConversationSettings&)>& change, bool ownParameters);

    AppContext& context_;
    Character character_;
    qint64 conversationId_;

    ChatConversation conversation_;
    QList<ChatMemory> memories_;
    QSet<qint64> selectedMemoryIds_;
    bool memorySelectionMode_ = false;
    bool memoriesLoading_ = true;
    int memoryPage_ = 1;
    int memoryTotalPages_ = 0;
    int memoryTotal_ = 0;
    bool memoryOn_ = true;

    ChatBackground* background_ = nullptr;
    QWidget* memoryCard_ = nullptr;
    QVBoxLayout* memoryColumn_ = nullptr;
    ChatFontColorSettingsTile* fontColorTile_ = nullptr;
    BackgroundSettingsControls* backgroundControls_ = nullptr;
    conversation_settings::ExpandableSectionCard* modelCard_ = nullptr;
    editor::ToggleSwitch* humanizedSwitch_ = nullptr;
    editor::ToggleSwitch* presetSwitch_ = nullptr;
    QList<QPushButton*> inputChips_;
    QList<QPushButton*> tokenChips_;
    QList<conversation_settings::DoubleSliderTile*> sliders_;

    TaskScope scope_; // the last member: its work ends first
};

} // namespace korvel
