#pragma once

// The scrolling list of one conversation: a virtualized, bottom-anchored list that
// builds bubbles only for the visible range plus an overscan, recycles them, and keeps
// each entry's height for the current width, font, theme and text revision. It follows
// the state's message events: a streaming tick re-measures the one bubble it names.
// Prepending an older page keeps the message under the user's eyes where it was; new
// content is followed only while following is on and the view is near the newest end.

#include "markdown/message_document.h"
#include "models/account.h"
#include "models/avatar_preset.h"
#include "models/character.h"
#include "models/chat_message.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QVariantAnimation;

namespace korvel {

class AppState;
class MessageBubble;
class ProgressRing;
struct BubbleData;

// One displayed entry: a message of the conversation, a preset prompt, the opening
// bubble or the older-page spinner at the top.
struct DisplayedChatEntry {
    enum class Kind { message, opening, spinner };
    Kind kind = Kind::message;
    ChatMessage message;
    bool isContext = false;
    QString badge;
    // Height bookkeeping: the measured height is valid while revision and generation match.
    int height = -1;
    quint64 revision = 0;
    quint64 measuredRevision = ~quint64(0);
    quint64 measuredGeneration = ~quint64(0);
    // The estimate used until the entry is measured, kept for its revision and generation
    // (reading the text again on every pass over the offsets costs more than a layout).
    mutable int estimate = -1;
    mutable quint64 estimatedRevision = ~quint64(0);
    mutable quint64 estimatedGeneration = ~quint64(0);
};

// What the page hands down besides the messages.
struct ChatListLook {
    double fontSize = 16;
    QColor textColor;
    bool showAvatars = false;
    std::optional<AppUser> currentUser;
    QList<AvatarPresetOption> avatarPresets;
    bool operator==(const ChatListLook&) const = default;
};

class ChatMessageList : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int sidePadding = 16;
    static constexpr int followDistance = 180;

    explicit ChatMessageList(AppState* state, QWidget* parent = nullptr);
    ~ChatMessageList() override;

    // Shows another conversation: its newest message first.
    void setConversation(qint64 conversationId, const Character& character);
    qint64 conversationId() const { return conversationId_; }
    void setLook(const ChatListLook& look);
    void setSelection(bool selectionMode, const QSet<QString>& selectedIds);
    void setActiveMessageId(const std::optional<QString>& id);
    void setMemoryBusyIds(const QSet<QString>& ids);
    void setAutoScrollEnabled(bool enabled) { autoScrollEnabled_ = enabled; }
    void setSending(bool sending);
    // Room kept free below the newest message (the composer laid over the list).
    void setPadding(int top, int bottom);
    // Scrolls animate unless turned off (tests and benchmarks jump).
    void setAnimated(bool animated) { animated_ = animated; }

    // Reads the conversation again from the state (what the message events did).
    void refresh();

    const std::vector<DisplayedChatEntry>& entries() const { return entries_; }
    // The entries that are messages or presets (no opening, no spinner).
    int messageEntryCount() const;
    bool hasEntries() const { return messageEntryCount() > 0; }
    qsizetype indexOf(const QString& id) const;

    // Scrolling. The newest end is the bottom.
    int scrollOffset() const;
    int maxScrollOffset() const;
    int distanceFromBottom() const { return maxScrollOffset() - scrollOffset(); }
    void scrollToBottom(bool animate);
    // Puts the message at 0.35 of the viewport; false when it is not loaded.
    bool scrollToMessage(const QString& id);
    void scrollBy(int dy);

    // What is built.
    MessageBubble* bubbleFor(const QString& id) const;
    QList<MessageBubble*> liveBubbles() const;
    int liveBubbleCount() const { return int(live_.size()); }
    int peakLiveBubbleCount() const { return peakLive_; }
    int bubblesCreated() const { return bubblesCreated_; }
    // How many bubbles were measured by the list (one per bubble whose content moved).
    int measureCount() const { return measureCount_; }
    std::optional<int> entryTop(const QString& id) const;

    // The bubble data the list hands to an entry's bubble.
    BubbleData bubbleDataFor(const DisplayedChatEntry& entry) const;

signals:
    void userInteraction();
    // Every change of the scroll offset, and wheel turns at an end.
    void scrolled();
    // The user moved the list (wheel, scroll bar), after scrolled().
    void userScrolled();
    void messageTapped(const QString& id, bool readOnly);
    void regenerate(const QString& id);
    void revoke(const QString& id);
    void deleteMessage(const QString& id);
    void edit(const QString& id);
    void createMemory(const QString& id);
    void copy(const QString& text);
    void quote(const QString& id, const QString& content, bool isUser);
    void scrollToQuoted(const QString& id);
    void selectPage(const QString& id, int index);
    void stop();
    void actionOption(const ActionOption& option);

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Lays out what changed while the list was hidden.
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void connectState();
    void revealActive();
    // The newest entry has its control bar open and stays in view while it grows.
    bool activeIsNewest() const;
    void rederive();
    // Runs one message event's change of the entries (false: read everything anew), then
    // follows and lays out.
    void applyEvent(const std::function<bool()>& change);
    DisplayedChatEntry messageEntry(const ChatMessage& message);
    size_t firstMessageEntry() const;
    void reindexFrom(size_t first);
    bool appendMessages(qsizetype first, qsizetype count);
    bool removeMessages(qsizetype first, qsizetype count);
    bool prependMessages(qsizetype count);
    bool replaceMessage(qsizetype index, const QString& messageId);
    bool syncSpinner();
    void afterModelChange(bool wasNear, const QString& previousTail, int previousCount);
    QString tailSignature() const;
    // After a scroll the user made from the offset `before`: whether it took the view away
    // from the newest end.
    void noteUserScroll(int before);
    void invalidateAll();
    void layoutItems();
    void computeOffsets();
    int contentHeight() const;
    int viewportHeight() const;
    int innerWidth() const;
    int estimateHeight(const DisplayedChatEntry& entry) const;
    int heightOf(const DisplayedChatEntry& entry) const;
    bool measured(const DisplayedChatEntry& entry) const;
    void captureAnchor();
    MessageBubble* acquireBubble();
    void releaseBubble(const QString& id);
    void bindBubble(MessageBubble* bubble, const DisplayedChatEntry& entry);
    void measureInto(DisplayedChatEntry& entry, MessageBubble* bubble);
    void onBubbleHeightChanged(MessageBubble* bubble);
    void setOffset(int y, bool programmatic);
    void animateTo(std::function<int()> target, int durationMs);
    void stopAnimation();
    void syncScrollBar();
    void queueLayout();

    AppState* state_;
    qint64 conversationId_ = 0;
    bool hasConversation_ = false;
    Character character_;
    ChatListLook look_;
    bool selectionMode_ = false;
    QSet<QString> selectedIds_;
    std::optional<QString> activeId_;
    bool keepActiveInView_ = false;
    QSet<QString> memoryBusy_;
    bool autoScrollEnabled_ = true;
    bool animated_ = true;
    int topPadding_ = 0;
    int bottomPadding_ = 18;

    std::vector<DisplayedChatEntry> entries_;
    QHash<QString, qsizetype> indexById_;
    std::vector<int> offsets_; // top of each entry, from the top of the content
    bool offsetsDirty_ = true;
    quint64 generation_ = 0;
    quint64 nextRevision_ = 1;
    // The conversation's messages as the events so far left them (event indexes refer to it).
    QList<ChatMessage> mirror_;
    bool needsRederive_ = true;
    std::optional<int> lastCount_;
    QString lastTail_;

    // The anchor: the entry at the top of the viewport and how far the viewport top is
    // below its top. Pinned to the bottom while pinBottom_ is set.
    QString anchorId_;
    int anchorDelta_ = 0;
    bool pinBottom_ = true;
    // The user scrolled the view away from the newest end (wheel or scroll bar): a last
    // message that grows (a picture arrives, a reply streams) leaves the view where the
    // reader put it. Cleared when the user comes back to the end or the list is sent there.
    bool userAway_ = false;
    int offset_ = 0;
    bool inLayout_ = false;
    bool programmatic_ = false;
    bool layoutQueued_ = false;
    // The column width the entries' heights were last invalidated for.
    int laidOutWidth_ = -1;

    QHash<QString, MessageBubble*> live_;
    QList<MessageBubble*> pool_;
    QPointer<QVariantAnimation> animation_;
    ProgressRing* spinner_ = nullptr;
    int peakLive_ = 0;
    int bubblesCreated_ = 0;
    int measureCount_ = 0;
};

} // namespace korvel
