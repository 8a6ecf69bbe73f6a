/*
 * Shows a conversation as a scrolling column in which only the entries near the viewport have
 * widgets. State signals change the entry vector in place or rebuild it, afterModelChange decides
 * whether to follow the newest message, and layoutItems then measures, places and recycles the
 * bubbles. Heights are estimates until a bubble has been measured; a revision per entry and a
 * generation for the whole list tell whether a measurement still holds. The position is kept as a
 * pin to the bottom or as an anchor entry with a distance. Code that changes the entries must also
 * update the id index and mark the offsets dirty before the next layout.
 */
#include "screens/chat/chat_message_list.h"

#include "screens/chat/message_bubble.h"
#include "state/app_state.h"
#include "utils/character_text_template.h"
#include "utils/text_utils.h"
#include "widgets/progress_ring.h"

#include <QDateTime>
#include <QEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr int overscan = 240;        // built beyond each edge of the viewport
constexpr int spinnerHeight = 22 + 28; // the older-page spinner with 14 above and below
constexpr int poolLimit = 12;        // idle bubbles kept for reuse
// This id shares the index with the message ids, so it has to differ from all of them.
const QString spinnerId = QStringLiteral("\x01spinner");

} // namespace

ChatMessageList::ChatMessageList(AppState* state, QWidget* parent) : QAbstractScrollArea(parent), state_(state)
{
    setObjectName(QStringLiteral("chat-message-list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QAbstractScrollArea { background: transparent; }"));
    verticalScrollBar()->setSingleStep(48);
    // Grabbing the scroll bar ends the special following of an opened message, as the user now
    // decides what is in view.
    connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] {
        keepActiveInView_ = false;
        emit userInteraction();
    });
    // There is one spinner widget for the list's lifetime. layoutItems moves and shows it when the
    // spinner entry falls in the built range, so it takes no part in the bubble pool.
    spinner_ = new ProgressRing(2.2, viewport());
    spinner_->setObjectName(QStringLiteral("older-spinner"));
    spinner_->setFixedSize(22, 22);
    spinner_->hide();
    connectState();
}

ChatMessageList::~ChatMessageList()
{
    stopAnimation();
}

void ChatMessageList::connectState()
{
    if (!state_)
        return;
    // The list follows the message events of its conversation alone: each event changes
    // the entries it names (in place) and lays out once; nothing else of the state moves it.
    const auto mine = [this](qint64 id) { return hasConversation_ && id == conversationId_; };
    connect(state_, &AppState::messagesReset, this, [this, mine](qint64 id) {
        if (!mine(id))
            return;
        needsRederive_ = true;
        refresh();
    });
    connect(state_, &AppState::messagesAppended, this, [this, mine](qint64 id, qsizetype first, qsizetype count) {
        if (mine(id))
            applyEvent([&] { return appendMessages(first, count); });
    });
    connect(state_, &AppState::messagesRemoved, this, [this, mine](qint64 id, qsizetype first, qsizetype count) {
        if (mine(id))
            applyEvent([&] { return removeMessages(first, count); });
    });
    connect(state_, &AppState::olderMessagesPrepended, this, [this, mine](qint64 id, qsizetype count) {
        if (mine(id))
            applyEvent([&] { return prependMessages(count); });
    });
    connect(state_, &AppState::messageReplaced, this,
            [this, mine](qint64 id, qsizetype index, const QString& messageId) {
                if (mine(id))
                    applyEvent([&] { return replaceMessage(index, messageId); });
            });
    connect(state_, &AppState::conversationChanged, this, [this, mine](qint64 id) {
        if (mine(id))
            applyEvent([&] { return syncSpinner(); });
    });
}

// Runs one in-place change between a snapshot of the scroll state and the decision whether to
// follow. The change may return false at a point where it has already altered something, because
// rederive then replaces the mirror and the entries from the state.
void ChatMessageList::applyEvent(const std::function<bool()>& change)
{
    // Taken before the change, since the height of a new message would otherwise count as distance
    // and the list would seem scrolled away.
    const bool wasNear = distanceFromBottom() <= followDistance;
    const QString previousTail = lastTail_;
    const int previousCount = lastCount_.value_or(-1);
    // A change the entries cannot follow in place reads the conversation anew.
    if (!change())
        rederive();
    afterModelChange(wasNear, previousTail, previousCount);
}

// The fresh revision differs from any measured one, so the entry counts as unmeasured until a
// bubble has been laid out for it.
DisplayedChatEntry ChatMessageList::messageEntry(const ChatMessage& message)
{
    DisplayedChatEntry entry;
    entry.message = message;
    entry.revision = nextRevision_++;
    return entry;
}

// Skips the spinner, the opening and the presets. Returns the number of entries when there is no
// real message.
size_t ChatMessageList::firstMessageEntry() const
{
    size_t index = 0;
    while (index < entries_.size() && (entries_[index].kind != DisplayedChatEntry::Kind::message
                                       || entries_[index].isContext))
        ++index;
    return index;
}

// Writes the positions from here to the end and removes nothing, so a caller that drops entries
// takes their ids out of the index itself.
void ChatMessageList::reindexFrom(size_t first)
{
    for (size_t i = first; i < entries_.size(); ++i)
        indexById_.insert(entries_[i].message.id, qsizetype(i));
    offsetsDirty_ = true;
}

bool ChatMessageList::appendMessages(qsizetype first, qsizetype count)
{
    // The event has to continue exactly where the mirror ends. With 10 mirrored messages, first =
    // 10 and count = 2 is accepted if the state holds at least 12; first = 12 would leave a gap
    // and leads to a full reread.
    const QList<ChatMessage> now = state_->messagesFor(conversationId_);
    // The opening and the presets' times depend on whether there are messages at all.
    if (mirror_.isEmpty() || first != mirror_.size() || first + count > now.size())
        return false;
    const QList<ChatMessage> added = now.mid(first, count);
    // Hidden messages are mirrored too, so positions in the mirror match those in the state's
    // events; they just get no entry.
    mirror_.append(added);
    const size_t from = entries_.size();
    for (const ChatMessage& message : added) {
        if (!message.hiddenFromChat)
            entries_.push_back(messageEntry(message));
    }
    reindexFrom(from);
    return true;
}

bool ChatMessageList::removeMessages(qsizetype first, qsizetype count)
{
    if (first < 0 || count < 1 || first + count > mirror_.size())
        return false;
    if (count == mirror_.size())
        return false; // the list empties: the opening may show
    // The ids are collected from the mirror before it shrinks, because the range counts hidden
    // messages while positions among the entries do not.
    QSet<QString> gone;
    for (qsizetype i = first; i < first + count; ++i)
        gone.insert(mirror_.at(i).id);
    mirror_.remove(first, count);
    // Becomes the first position that changes. If all removed messages were hidden it stays at the
    // end, and reindexing has nothing to rewrite.
    size_t lowest = entries_.size();
    for (const QString& id : std::as_const(gone)) {
        const qsizetype index = indexOf(id);
        if (index >= 0)
            lowest = std::min(lowest, size_t(index));
        indexById_.remove(id);
        releaseBubble(id);
    }
    // Context entries are excluded, so presets stay. The remaining entries keep their order, which
    // the partial reindexing below relies on.
    const auto end = std::remove_if(entries_.begin(), entries_.end(), [&gone](const DisplayedChatEntry& entry) {
        return entry.kind == DisplayedChatEntry::Kind::message && !entry.isContext && gone.contains(entry.message.id);
    });
    entries_.erase(end, entries_.end());
    reindexFrom(lowest);
    return true;
}

bool ChatMessageList::prependMessages(qsizetype count)
{
    const QList<ChatMessage> now = state_->messagesFor(conversationId_);
    if (mirror_.isEmpty() || count < 1 || count > now.size() || !character_.promptMessages.isEmpty())
        return false; // presets take their times from the oldest message: read them anew
    const QList<ChatMessage> older = now.mid(0, count);
    mirror_ = older + mirror_;
    std::vector<DisplayedChatEntry> inserted;
    inserted.reserve(size_t(older.size()));
    for (const ChatMessage& message : older) {
        if (!message.hiddenFromChat)
            inserted.push_back(messageEntry(message));
    }
    // Older messages go below the spinner and above the oldest message so far. What is on screen
    // does not jump, because the layout finds its anchor by id and works out the new offset from
    // it.
    const size_t at = firstMessageEntry();
    entries_.insert(entries_.begin() + qsizetype(at), std::make_move_iterator(inserted.begin()),
                    std::make_move_iterator(inserted.end()));
    reindexFrom(at);
    return true;
}

// The index counts hidden messages as well, and the id is checked against the state so that an
// outdated event is not applied to the wrong message. A message that becomes hidden or visible is
// refused, since an entry would have to go or come.
bool ChatMessageList::replaceMessage(qsizetype index, const QString& messageId)
{
    const QList<ChatMessage> now = state_->messagesFor(conversationId_);
    if (index < 0 || index >= mirror_.size() || index >= now.size() || now.at(index).id != messageId)
        return false;
    const ChatMessage& message = now.at(index);
    const QString oldId = mirror_.at(index).id;
    if (message.hiddenFromChat != mirror_.at(index).hiddenFromChat)
        return false;
    mirror_[index] = message;
    if (message.hiddenFromChat)
        return true;
    const qsizetype at = indexOf(oldId);
    if (at < 0)
        return false;
    DisplayedChatEntry& entry = entries_[size_t(at)];
    // An equal message keeps its revision, which saves measuring it again.
    if (entry.message == message)
        return true;
    if (oldId != messageId) {
        // The message took its final id: the bubble moves over to it.
        indexById_.remove(oldId);
        indexById_.insert(messageId, at);
        if (MessageBubble* bubble = live_.take(oldId))
            live_.insert(messageId, bubble);
        // Without this the layout would no longer find its anchor and would fall back to the raw
        // offset.
        if (anchorId_ == oldId)
            anchorId_ = messageId;
    }
    entry.message = message;
    // Makes the measured height outdated. heightOf keeps returning the old value until the bubble
    // is measured again, so the offsets stay close in the meantime.
    entry.revision = nextRevision_++;
    offsetsDirty_ = true;
    return true;
}

// Adds or removes the entry at the front to match the older-page loading flag. It can follow in
// place whatever the flag says, so it never asks for a reread.
bool ChatMessageList::syncSpinner()
{
    const bool want = state_->chatOlderLoadingFor(conversationId_);
    const bool has = !entries_.empty() && entries_.front().kind == DisplayedChatEntry::Kind::spinner;
    if (want == has)
        return true;
    if (want) {
        DisplayedChatEntry spinner;
        spinner.kind = DisplayedChatEntry::Kind::spinner;
        spinner.message.id = spinnerId;
        spinner.height = spinnerHeight;
        entries_.insert(entries_.begin(), spinner);
    } else {
        indexById_.remove(spinnerId);
        entries_.erase(entries_.begin());
    }
    // Adding or removing the first entry moves every other one by one position.
    reindexFrom(0);
    return true;
}

// A changed character in the same conversation rebuilds the entries but keeps the scroll position.
// The follow state is reset only for a different conversation.
void ChatMessageList::setConversation(qint64 conversationId, const Character& character)
{
    if (hasConversation_ && conversationId == conversationId_ && character == character_)
        return;
    const bool sameConversation = hasConversation_ && conversationId == conversationId_;
    hasConversation_ = true;
    conversationId_ = conversationId;
    character_ = character;
    if (!sameConversation) {
        // A new conversation: the next check treats it as new and jumps to its newest message.
        lastCount_.reset();
        lastTail_.clear();
        anchorId_.clear();
        userAway_ = false;
        pinBottom_ = true;
        stopAnimation();
    }
    needsRederive_ = true;
    refresh();
}

void ChatMessageList::setLook(const ChatListLook& look)
{
    if (look == look_)
        return;
    // Asked before the look changes: the new font can alter every height, after which the old
    // offset no longer says whether the end was in view.
    const bool wasAtBottom = distanceFromBottom() <= 1;
    look_ = look;
    invalidateAll();
    if (wasAtBottom)
        pinBottom_ = true;
    layoutItems();
}

// The new selection reaches the bubbles in the layout, which binds all those in range again.
// Heights are dropped only when the mode itself changes.
void ChatMessageList::setSelection(bool selectionMode, const QSet<QString>& selectedIds)
{
    if (selectionMode == selectionMode_ && selectedIds == selectedIds_)
        return;
    const bool modeChanged = selectionMode != selectionMode_;
    selectionMode_ = selectionMode;
    selectedIds_ = selectedIds;
    if (modeChanged)
        invalidateAll(); // the dots change every bubble's width
    layoutItems();
}

void ChatMessageList::setActiveMessageId(const std::optional<QString>& id)
{
    if (id == activeId_)
        return;
    // Both the entry that loses the active state and the one that gains it get a new revision,
    // because the control bar changes their height.
    for (const auto& changed : {activeId_, id}) {
        if (!changed)
            continue;
        const qsizetype index = indexOf(*changed);
        if (index >= 0)
            entries_[size_t(index)].revision = nextRevision_++;
    }
    activeId_ = id;
    // Lets an opened newest message keep following its own growth even when automatic scrolling is
    // off. A wheel turn or a grab of the scroll bar ends that.
    keepActiveInView_ = id.has_value();
    layoutItems();
    // Comes after the layout, which has measured the entry with its bar open if it was in range.
    if (id)
        revealActive();
}

void ChatMessageList::revealActive()
{
    // An opened control bar is scrolled into view: the bubble's bottom (where the bar is)
    // comes to the bottom of the viewport when it lies below it.
    if (!activeId_)
        return;
    const qsizetype index = indexOf(*activeId_);
    if (index < 0 || viewportHeight() <= 0)
        return;
    computeOffsets();
    const int bottom = offsets_[size_t(index)] + heightOf(entries_[size_t(index)]);
    const int visibleBottom = offset_ + viewportHeight();
    if (bottom <= visibleBottom)
        return;
    // The newest entry is pinned so that the bottom padding comes into view with it. Another entry
    // moves by just the hidden part: a bottom at 900 with the view ending at 860 scrolls by 40.
    if (size_t(index) + 1 == entries_.size()) {
        pinBottom_ = true;
        layoutItems();
    } else {
        setOffset(offset_ + (bottom - visibleBottom), true);
    }
}

bool ChatMessageList::activeIsNewest() const
{
    return keepActiveInView_ && activeId_ && !entries_.empty() && entries_.back().message.id == *activeId_;
}

void ChatMessageList::setMemoryBusyIds(const QSet<QString>& ids)
{
    if (ids == memoryBusy_)
        return;
    // Covers the ids that became busy and those that stopped being busy, as both have to be
    // measured again.
    const QSet<QString> touched = ids + memoryBusy_;
    memoryBusy_ = ids;
    for (const QString& id : touched) {
        const qsizetype index = indexOf(id);
        if (index >= 0)
            entries_[size_t(index)].revision = nextRevision_++;
    }
    layoutItems();
}

void ChatMessageList::setSending(bool) {}

void ChatMessageList::setPadding(int top, int bottom)
{
    if (top == topPadding_ && bottom == bottomPadding_)
        return;
    // If the end was in view it stays there, so a growing composer pushes the messages up instead
    // of covering the last one. The padding changes offsets but no entry height.
    const bool wasAtBottom = distanceFromBottom() <= 1;
    topPadding_ = top;
    bottomPadding_ = bottom;
    offsetsDirty_ = true;
    if (wasAtBottom)
        pinBottom_ = true;
    layoutItems();
}

// One counter step makes every measurement outdated without visiting the entries. The old heights
// serve as estimates until an entry comes into the built range again.
void ChatMessageList::invalidateAll()
{
    ++generation_;
    offsetsDirty_ = true;
}

// ---- model ----

void ChatMessageList::refresh()
{
    if (!state_ || !hasConversation_)
        return;
    const bool wasNear = distanceFromBottom() <= followDistance;
    const QString previousTail = lastTail_;
    const int previousCount = lastCount_.value_or(-1);
    rederive();
    needsRederive_ = false;
    afterModelChange(wasNear, previousTail, previousCount);
}

// Reads the whole conversation anew in display order: spinner, opening, presets, messages. Entries
// that turn out unchanged inherit their measurements, so a reread does not measure the list from
// scratch.
void ChatMessageList::rederive()
{
    const QList<ChatMessage> messages = state_->messagesFor(conversationId_);
    mirror_ = messages;
    std::vector<DisplayedChatEntry> next;
    next.reserve(size_t(messages.size()) + 8);

    if (state_->chatOlderLoadingFor(conversationId_)) {
        DisplayedChatEntry spinner;
        spinner.kind = DisplayedChatEntry::Kind::spinner;
        spinner.message.id = spinnerId;
        spinner.height = spinnerHeight;
        next.push_back(spinner);
    }

    // The viewer's name and the times of the made-up entries.
    const std::optional<QString> displayName =
        state_->profileSummary ? std::optional(state_->profileSummary->displayName) : std::nullopt;
    const QString userName = characterTemplateViewerName(displayName);
    const QDateTime now = QDateTime::currentDateTime();
    const QString openingText = resolveCharacterTemplateTextForViewer(displayName, character_, character_.openingText);
    // The opening appears only in a conversation without messages. The check for a leading "<"
    // looks at the character's own text, before names are filled in.
    const bool showOpening =
        messages.isEmpty() && !isBlank(openingText) && !trimTextLeft(character_.openingText).startsWith(u'<');
    if (showOpening) {
        DisplayedChatEntry opening;
        opening.kind = DisplayedChatEntry::Kind::opening;
        opening.isContext = true;
        opening.badge = QStringLiteral("开场白");
        opening.message.id = QStringLiteral("opening-%1").arg(conversationId_);
        opening.message.role = QStringLiteral("assistant");
        opening.message.characterId = character_.id;
        opening.message.rawContent = openingText;
        next.push_back(opening);
    }
    const MicroDateTime base = messages.isEmpty() ? MicroDateTime::currentLocal() : messages.first().createdAt;
    const qint64 promptCount = character_.promptMessages.size();
    // Presets are dated one minute apart before the first message. With three presets they fall 5,
    // 4 and 3 minutes before it, so the last one is 3 minutes ahead of it whatever their number.
    const qint64 startMicros = base.microsecondsSinceEpoch() - (promptCount + 2) * 60'000'000LL;
    for (qsizetype i = 0; i < character_.promptMessages.size(); ++i) {
        const CharacterPromptMessage& prompt = character_.promptMessages.at(i);
        // Skipped presets still use up their index, so the id and time of the others depend on
        // their place in the character's list.
        if (prompt.role != u"assistant" && prompt.role != u"user")
            continue;
        const QString text = resolveCharacterTemplateText(prompt.content, character_.realTimeEnabled, userName, now);
        if (text.isEmpty())
            continue;
        DisplayedChatEntry preset;
        preset.isContext = true;
        preset.badge = QStringLiteral("预设");
        preset.message.id = QStringLiteral("preset-%1-%2-%3").arg(conversationId_).arg(i).arg(prompt.role);
        preset.message.role = prompt.role;
        preset.message.characterId = character_.id;
        preset.message.rawContent = text;
        preset.message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(startMicros + i * 60'000'000LL, true);
        next.push_back(preset);
    }
    for (const ChatMessage& message : messages) {
        if (message.hiddenFromChat)
            continue;
        DisplayedChatEntry entry;
        entry.message = message;
        next.push_back(entry);
    }

    // Keep what is known about entries that did not change.
    for (DisplayedChatEntry& entry : next) {
        // The index and entries_ still describe the old list at this point, so this loop has to
        // run before the new entries are moved in.
        const auto found = indexById_.constFind(entry.message.id);
        if (found != indexById_.cend()) {
            const DisplayedChatEntry& old = entries_[size_t(*found)];
            if (old.kind == entry.kind && old.message == entry.message && old.isContext == entry.isContext) {
                entry.height = old.height;
                entry.revision = old.revision;
                entry.measuredRevision = old.measuredRevision;
                entry.measuredGeneration = old.measuredGeneration;
                entry.estimate = old.estimate;
                entry.estimatedRevision = old.estimatedRevision;
                entry.estimatedGeneration = old.estimatedGeneration;
                continue;
            }
        }
        // The spinner has a fixed height and is never measured, so it needs no revision.
        if (entry.kind != DisplayedChatEntry::Kind::spinner)
            entry.revision = nextRevision_++;
    }
    entries_ = std::move(next);
    indexById_.clear();
    for (size_t i = 0; i < entries_.size(); ++i)
        indexById_.insert(entries_[i].message.id, qsizetype(i));
    offsetsDirty_ = true;
    // Bubbles of entries that went away return to the pool.
    const QStringList liveIds = live_.keys();
    // Runs after the index was rebuilt, so it can tell which bubbles lost their entry. Bubbles of
    // changed entries stay and are bound to the new data in the next layout.
    for (const QString& id : liveIds) {
        if (!indexById_.contains(id))
            releaseBubble(id);
    }
}

// Presets are included, as they are of the message kind; the spinner and the opening are not.
int ChatMessageList::messageEntryCount() const
{
    int count = 0;
    for (const DisplayedChatEntry& entry : entries_)
        count += entry.kind == DisplayedChatEntry::Kind::message ? 1 : 0;
    return count;
}

// Describes the last message so that two states can be compared, as in "m7|assistant|true|0|120".
// A streaming reply changes it as its length grows; the length stands in for the text itself.
QString ChatMessageList::tailSignature() const
{
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->kind != DisplayedChatEntry::Kind::message)
            continue;
        const ChatMessage& m = it->message;
        return QStringList{m.id, m.role, m.isStreaming ? QStringLiteral("true") : QStringLiteral("false"),
                           QString::number(m.currentAlternativeIndex()), QString::number(m.content().size())}
            .join(u'|');
    }
    return {};
}

void ChatMessageList::afterModelChange(bool wasNear, const QString& previousTail, int previousCount)
{
    const int count = messageEntryCount();
    const QString tail = tailSignature();
    // No earlier count means this is the first look at a conversation, so the list goes to the
    // newest message without asking where it was scrolled.
    if (!lastCount_) {
        lastCount_ = count;
        lastTail_ = tail;
        if (count > 0)
            pinBottom_ = true;
    } else {
        lastCount_ = count;
        lastTail_ = tail;
        // A new message follows near the end; the last one changing in place (a reply
        // streaming, an alternative) follows only while the user has not scrolled away.
        const bool follows = count != previousCount || (tail != previousTail && !userAway_);
        // All three conditions are needed: following is permitted, something at the end changed,
        // and the view was near the end before the change. Otherwise the anchor keeps the reader's
        // place.
        if ((autoScrollEnabled_ || activeIsNewest()) && follows && wasNear)
            pinBottom_ = true;
    }
    layoutItems();
}

qsizetype ChatMessageList::indexOf(const QString& id) const
{
    return indexById_.value(id, -1);
}

// ---- geometry ----

int ChatMessageList::viewportHeight() const
{
    return viewport()->height();
}

int ChatMessageList::innerWidth() const
{
    // The column is as wide with the scroll bar as without it: the bar takes its place in
    // the right padding (or as much more as it is wide), so a message is measured at the
    // width it is shown at whether or not the bar shows, and its showing or going (which
    // narrows or widens the viewport) lays nothing out again.
    const int bar = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff ? 0 : verticalScrollBar()->sizeHint().width();
    return contentsRect().width() - sidePadding - std::max(sidePadding, bar);
}

// A height holds only for the content it was taken from and for the look and width at that time.
// The revision stands for the first and the generation for the other two.
bool ChatMessageList::measured(const DisplayedChatEntry& entry) const
{
    if (entry.kind == DisplayedChatEntry::Kind::spinner)
        return true;
    return entry.height >= 0 && entry.measuredRevision == entry.revision && entry.measuredGeneration == generation_;
}

int ChatMessageList::estimateHeight(const DisplayedChatEntry& entry) const
{
    const int width = std::max(120, std::min(innerWidth(), BubbleMetrics::maxBoxWidth) - 2 * BubbleMetrics::boxPadding);
    const double charWidth = look_.fontSize * 0.95;
    const QString text = entry.message.content();
    // For example, at a font size of 16 a character counts as 15.2 pixels, so a width of 600 fits
    // 39. A line of 100 characters then counts as 1 + 100 / 39 = 3 rows, about 77 pixels of text.
    const int perLine = std::max(1, int(width / charWidth));
    int lines = 0;
    for (const QStringView line : QStringView(text).split(u'\n'))
        lines += 1 + int(line.size()) / perLine;
    int height = 2 * BubbleMetrics::boxPadding + int(std::ceil(lines * look_.fontSize * 1.6)) + 12;
    if (!entry.badge.isEmpty())
        height += 32;
    if (entry.message.quote)
        height += InlineQuotePreview::boxHeight + 10;
    return height;
}

// Prefers the last measured height, even an outdated one, over an estimate. The estimate is kept
// with its revision and generation, so long texts are not split again on each call.
int ChatMessageList::heightOf(const DisplayedChatEntry& entry) const
{
    if (entry.kind == DisplayedChatEntry::Kind::spinner)
        return spinnerHeight;
    if (entry.height >= 0)
        return entry.height;
    if (entry.estimatedRevision != entry.revision || entry.estimatedGeneration != generation_) {
        entry.estimate = estimateHeight(entry);
        entry.estimatedRevision = entry.revision;
        entry.estimatedGeneration = generation_;
    }
    return entry.estimate;
}

// Turns heights into the top of each entry, counted from the start of the content. With a top
// padding of 8 and heights of 50 and 100 the tops are 8 and 58. It does nothing while the offsets
// are current.
void ChatMessageList::computeOffsets()
{
    if (!offsetsDirty_ && offsets_.size() == entries_.size())
        return;
    offsets_.resize(entries_.size());
    int y = topPadding_;
    for (size_t i = 0; i < entries_.size(); ++i) {
        offsets_[i] = y;
        y += heightOf(entries_[i]);
    }
    offsetsDirty_ = false;
}

int ChatMessageList::contentHeight() const
{
    const_cast<ChatMessageList*>(this)->computeOffsets();
    if (entries_.empty())
        return topPadding_ + bottomPadding_;
    return offsets_.back() + heightOf(entries_.back()) + bottomPadding_;
}

int ChatMessageList::maxScrollOffset() const
{
    return std::max(0, contentHeight() - viewportHeight());
}

int ChatMessageList::scrollOffset() const
{
    return offset_;
}

std::optional<int> ChatMessageList::entryTop(const QString& id) const
{
    const qsizetype index = indexOf(id);
    if (index < 0)
        return std::nullopt;
    const_cast<ChatMessageList*>(this)->computeOffsets();
    return offsets_[size_t(index)];
}

void ChatMessageList::captureAnchor()
{
    computeOffsets();
    if (entries_.empty()) {
        anchorId_.clear();
        anchorDelta_ = 0;
        return;
    }
    // Finds the last entry that starts at or above the view's top. With tops at 8, 108 and 308 and
    // an offset of 150 that is the second one, with a distance of 42. At offset 0 it is the first,
    // with a distance of -8.
    auto it = std::upper_bound(offsets_.begin(), offsets_.end(), offset_);
    size_t index = it == offsets_.begin() ? 0 : size_t(it - offsets_.begin() - 1);
    // The spinner comes and goes: hold on to the entry below it.
    if (entries_[index].kind == DisplayedChatEntry::Kind::spinner && index + 1 < entries_.size())
        ++index;
    anchorId_ = entries_[index].message.id;
    anchorDelta_ = offset_ - offsets_[index];
}

// ---- bubbles ----

MessageBubble* ChatMessageList::acquireBubble()
{
    // The connections are made once per widget and survive its return to the pool. The handlers
    // therefore look the entry up by the id in the signal rather than remembering the one the
    // bubble was created for.
    MessageBubble* bubble = nullptr;
    if (!pool_.isEmpty()) {
        bubble = pool_.takeLast();
    } else {
        bubble = new MessageBubble(viewport());
        ++bubblesCreated_;
        connect(bubble, &MessageBubble::contentHeightChanged, this, &ChatMessageList::onBubbleHeightChanged);
        const auto entryOf = [this](const QString& id) -> const DisplayedChatEntry* {
            const qsizetype index = indexOf(id);
            return index >= 0 ? &entries_[size_t(index)] : nullptr;
        };
        // Holds for presets too; it keeps out the opening and ids that have left the list in the
        // meantime.
        const auto isMessage = [entryOf](const QString& id) {
            const DisplayedChatEntry* entry = entryOf(id);
            return entry && entry->kind == DisplayedChatEntry::Kind::message;
        };
        connect(bubble, &MessageBubble::tapped, this, [this, entryOf](const QString& id) {
            const DisplayedChatEntry* entry = entryOf(id);
            if (entry && entry->kind != DisplayedChatEntry::Kind::opening)
                emit messageTapped(id, entry->isContext);
        });
        connect(bubble, &MessageBubble::regenerate, this, [this, isMessage](const QString& id) {
            if (isMessage(id))
                emit regenerate(id);
        });
        connect(bubble, &MessageBubble::revoke, this, [this, isMessage](const QString& id) {
            if (isMessage(id))
                emit revoke(id);
        });
        connect(bubble, &MessageBubble::deleteRequested, this, [this, isMessage](const QString& id) {
            if (isMessage(id))
                emit deleteMessage(id);
        });
        connect(bubble, &MessageBubble::edit, this, [this, isMessage](const QString& id) {
            if (isMessage(id))
                emit edit(id);
        });
        connect(bubble, &MessageBubble::createMemory, this, [this, isMessage](const QString& id) {
            if (isMessage(id))
                emit createMemory(id);
        });
        // Passed on without looking up the entry, so the opening's text can be copied as well.
        connect(bubble, &MessageBubble::copy, this, [this](const QString&, const QString& text) { emit copy(text); });
        connect(bubble, &MessageBubble::quote, this,
                [this, isMessage](const QString& id, const QString& content, bool isUser) {
                    if (isMessage(id))
                        emit quote(id, content, isUser);
                });
        connect(bubble, &MessageBubble::scrollToMessage, this, &ChatMessageList::scrollToQuoted);
        connect(bubble, &MessageBubble::selectPage, this, [this, isMessage](const QString& id, int index) {
            if (isMessage(id))
                emit selectPage(id, index);
        });
        connect(bubble, &MessageBubble::stop, this, &ChatMessageList::stop);
        connect(bubble, &MessageBubble::actionOption, this, &ChatMessageList::actionOption);
    }
    return bubble;
}

// The bubble leaves the live map first, so later signals from it are not taken for those of a
// shown entry. Beyond the pool limit it is deleted later rather than at once, as this may run
// while one of its own signals is being handled.
void ChatMessageList::releaseBubble(const QString& id)
{
    MessageBubble* bubble = live_.take(id);
    if (!bubble)
        return;
    bubble->hide();
    if (pool_.size() < poolLimit)
        pool_.append(bubble);
    else
        bubble->deleteLater();
}

// The opening is display text, so it takes no active, selected, busy or streaming state. Its
// action options stay enabled even in selection mode, where those of ordinary messages are
// switched off.
BubbleData ChatMessageList::bubbleDataFor(const DisplayedChatEntry& entry) const
{
    BubbleData data;
    const bool opening = entry.kind == DisplayedChatEntry::Kind::opening;
    data.message = entry.message;
    data.isContext = entry.isContext;
    data.badge = entry.badge;
    data.isUser = entry.message.role == u"user";
    data.isStreaming = !opening && entry.message.isStreaming;
    const QString content = entry.message.content();
    // A reply that has started without any text yet shows a placeholder instead of an empty
    // bubble.
    data.text = data.isStreaming && content.isEmpty() ? QStringLiteral("正在输入…") : content;
    data.isActive = !opening && activeId_ == entry.message.id;
    data.selectionMode = !opening && selectionMode_;
    data.isSelected = !opening && selectionMode_ && selectedIds_.contains(entry.message.id);
    data.memoryBusy = !opening && memoryBusy_.contains(entry.message.id);
    data.actionOptionsEnabled = opening || (!data.isUser && !selectionMode_);
    data.fontSize = look_.fontSize;
    data.textColor = look_.textColor;
    data.showAvatar = look_.showAvatars;
    if (look_.currentUser) {
        data.userAvatarUrl = look_.currentUser->avatarUrl;
        data.userAvatarBase64 = look_.currentUser->avatarBase64;
        data.userAvatarPreset = look_.currentUser->avatarPreset;
    }
    data.avatarPresets = look_.avatarPresets;
    data.characterCoverUrl = character_.coverImageUrl.value_or(QString());
    data.modelName = opening ? std::nullopt : entry.message.modelName;
    return data;
}

void ChatMessageList::bindBubble(MessageBubble* bubble, const DisplayedChatEntry& entry)
{
    bubble->setData(bubbleDataFor(entry));
}

// The bubble has to be bound to this entry beforehand, since the height comes from whatever it
// currently holds. Storing revision and generation with the height is what makes measured() true
// afterwards.
void ChatMessageList::measureInto(DisplayedChatEntry& entry, MessageBubble* bubble)
{
    ++measureCount_;
    const int height = bubble->heightForWidth(innerWidth());
    if (height != entry.height)
        offsetsDirty_ = true;
    entry.height = height;
    entry.measuredRevision = entry.revision;
    entry.measuredGeneration = generation_;
}

void ChatMessageList::onBubbleHeightChanged(MessageBubble* bubble)
{
    // Changes during a layout are left to that layout, which measures the bubbles itself. The
    // other checks drop signals from pooled bubbles, which may still carry the id of an entry
    // shown by another one.
    if (inLayout_ || !live_.contains(bubble->messageId()) || live_.value(bubble->messageId()) != bubble)
        return;
    const qsizetype index = indexOf(bubble->messageId());
    if (index < 0)
        return;
    DisplayedChatEntry& entry = entries_[size_t(index)];
    const bool wasNear = distanceFromBottom() <= followDistance;
    const int before = entry.height;
    measureInto(entry, bubble);
    if (entry.height == before)
        return;
    // Growth follows the end only if it is the last entry that grew and the reader has not
    // scrolled away. For any other entry the anchor keeps the view where it is.
    if ((autoScrollEnabled_ || activeIsNewest()) && wasNear && !userAway_ && size_t(index) + 1 == entries_.size())
        pinBottom_ = true;
    layoutItems();
}

// ---- layout ----

void ChatMessageList::layoutItems()
{
    // Binding data, placing bubbles and moving the scroll bar can all call back into this class,
    // and a nested run would change the maps in the middle of the loop.
    if (inLayout_)
        return;
    // Leaves a pending pin in place, so a list filled while hidden still goes to its newest
    // message at the first visible layout.
    if (viewportHeight() <= 0 || innerWidth() <= 0 || !isVisible())
        return;
    const int vh = viewportHeight();
    const int width = innerWidth();
    if (width <= 0 || vh <= 0)
        return;
    inLayout_ = true;
    size_t first = 0;
    size_t last = 0;
    bool any = !entries_.empty();
    int y = 0;
    // Measuring replaces estimates, which moves the offsets and can bring other entries into
    // range, so the position is worked out again until nothing changes. The limit of six passes
    // guarantees an end.
    for (int pass = 0; pass < 6; ++pass) {
        computeOffsets();
        const int maxY = std::max(0, contentHeight() - vh);
        // The pin wins over the anchor, and the raw offset is used when the anchor's entry is
        // gone. The target is computed in each pass because it depends on heights that may just
        // have changed.
        if (pinBottom_) {
            y = maxY;
            userAway_ = false;
        } else if (const qsizetype anchor = indexOf(anchorId_); anchor >= 0) {
            y = offsets_[size_t(anchor)] + anchorDelta_;
        } else {
            y = offset_;
        }
        y = std::clamp(y, 0, maxY);
        if (!any)
            break;
        // At an offset of 1000 and a viewport height of 600 this builds from 760 to 1840. The
        // searches below pick the entry that contains the upper edge and the last one that starts
        // above the lower edge.
        const int lo = y - overscan;
        const int hi = y + vh + overscan;
        auto firstIt = std::upper_bound(offsets_.begin(), offsets_.end(), lo);
        first = firstIt == offsets_.begin() ? 0 : size_t(firstIt - offsets_.begin() - 1);
        auto lastIt = std::lower_bound(offsets_.begin(), offsets_.end(), hi);
        last = lastIt == offsets_.begin() ? 0 : size_t(lastIt - offsets_.begin() - 1);
        last = std::min(last, entries_.size() - 1);
        bool changed = false;
        for (size_t i = first; i <= last; ++i) {
            DisplayedChatEntry& entry = entries_[i];
            if (entry.kind == DisplayedChatEntry::Kind::spinner)
                continue;
            MessageBubble* bubble = live_.value(entry.message.id);
            if (!bubble) {
                bubble = acquireBubble();
                live_.insert(entry.message.id, bubble);
            }
            // Binds on every pass, even for a measured entry, because this is how changes in
            // selection and active state reach a bubble that is already on screen.
            bindBubble(bubble, entry);
            if (!measured(entry)) {
                // Compared with the height the offsets were built from. If the measurement
                // confirms it, the positions are right and no further pass is needed.
                const int before = heightOf(entry);
                measureInto(entry, bubble);
                changed = changed || entry.height != before;
            }
        }
        if (!changed)
            break;
        offsetsDirty_ = true;
    }
    offset_ = y;
    // Everything outside the built range goes back to the pool.
    const QStringList liveIds = live_.keys();
    // Goes over a copy of the keys, because releasing a bubble takes it out of the map.
    for (const QString& id : liveIds) {
        const qsizetype index = indexOf(id);
        if (index < 0 || !any || size_t(index) < first || size_t(index) > last)
            releaseBubble(id);
    }
    bool spinnerShown = false;
    // Content shorter than the viewport sits at its bottom, next to the composer: a reply
    // that grows pushes the older messages up and the controls under it stay put.
    const int shift = std::max(0, vh - contentHeight());
    if (any) {
        for (size_t i = first; i <= last; ++i) {
            const DisplayedChatEntry& entry = entries_[i];
            // With a viewport of 600 and content of 200 the shift is 400; it is 0 as soon as the
            // content fills the viewport.
            const int top = offsets_[i] - y + shift;
            if (entry.kind == DisplayedChatEntry::Kind::spinner) {
                spinner_->move((viewport()->width() - 22) / 2, top + 14);
                spinnerShown = true;
                continue;
            }
            MessageBubble* bubble = live_.value(entry.message.id);
            if (!bubble)
                continue;
            const int bubbleWidth = entry.kind == DisplayedChatEntry::Kind::opening
                ? std::min(width, BubbleMetrics::maxBoxWidth)
                : width;
            bubble->setGeometry(sidePadding, top, bubbleWidth, heightOf(entry));
            bubble->show();
        }
    }
    spinner_->setVisible(spinnerShown);
    peakLive_ = std::max(peakLive_, int(live_.size()));
    if (vh > 0 && width > 0)
        pinBottom_ = false;
    // The pin is used up by now. The anchor taken here holds the same spot in the next layout,
    // even if heights above it change.
    captureAnchor();
    syncScrollBar();
    // Cleared last, because updating the scroll bar above can call scrollContentsBy, which has to
    // see that a layout is running.
    inLayout_ = false;
}

// The range is set before the value, since a scroll bar limits its value to the range it has. The
// flag keeps scrollContentsBy from taking this for a user's scroll, and is restored rather than
// cleared because calls can be nested.
void ChatMessageList::syncScrollBar()
{
    QScrollBar* bar = verticalScrollBar();
    const bool was = programmatic_;
    programmatic_ = true;
    bar->setPageStep(viewportHeight());
    bar->setRange(0, maxScrollOffset());
    bar->setValue(offset_);
    programmatic_ = was;
}

// Gathers several requests into one layout that runs once control is back in the event loop.
void ChatMessageList::queueLayout()
{
    if (layoutQueued_)
        return;
    layoutQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        layoutQueued_ = false;
        layoutItems();
    });
}

// ---- scrolling ----

void ChatMessageList::setOffset(int y, bool programmatic)
{
    const int before = offset_;
    offset_ = std::clamp(y, 0, maxScrollOffset());
    pinBottom_ = false;
    // The layout restores the position from the anchor and not from offset_, so without this step
    // the new offset would be undone at once.
    captureAnchor();
    const bool was = programmatic_;
    programmatic_ = programmatic_ || programmatic;
    layoutItems();
    programmatic_ = was;
    // Compared after the layout, which can still shift the offset when newly built entries turn
    // out taller or shorter than estimated.
    if (offset_ != before)
        emit scrolled();
}

void ChatMessageList::scrollBy(int dy)
{
    const int before = offset_;
    setOffset(offset_ + dy, false);
    if (offset_ == before)
        emit scrolled(); // a drag at an end still counts (older pages load from the top)
}

// Qt calls this when the scroll bar's value changes. Changes made by the list itself are filtered
// out, so what remains is the user moving the bar, which also ends a running animation.
void ChatMessageList::scrollContentsBy(int, int)
{
    if (programmatic_ || inLayout_)
        return;
    stopAnimation();
    const int before = offset_;
    setOffset(verticalScrollBar()->value(), false);
    noteUserScroll(before);
    emit userScrolled();
}

// Stopping early does not emit finished, so the final jump to the target in animateTo does not
// happen for an interrupted animation.
void ChatMessageList::stopAnimation()
{
    if (animation_) {
        animation_->stop();
        animation_->deleteLater();
    }
    animation_ = nullptr;
}

// The target is a function because it is asked twice. Entries that come into range on the way are
// measured and move the offsets, so the end position is computed anew when the animation finishes.
void ChatMessageList::animateTo(std::function<int()> target, int durationMs)
{
    stopAnimation();
    if (!animated_ || durationMs <= 0) {
        setOffset(target(), true);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(offset_);
    animation->setEndValue(target());
    animation->setDuration(durationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setOffset(value.toInt(), true); });
    connect(animation, &QVariantAnimation::finished, this, [this, target] {
        animation_ = nullptr;
        setOffset(target(), true);
    });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ChatMessageList::noteUserScroll(int before)
{
    // Up and off the end, the reader is reading back; down into the near distance, the
    // reader wants the newest content again.
    const int distance = distanceFromBottom();
    // Has to be called after the offset was changed, with the earlier value passed in. Scrolling
    // down while still far from the end leaves the flag as it was.
    if (distance <= 1 || (offset_ > before && distance <= followDistance))
        userAway_ = false;
    else if (offset_ < before)
        userAway_ = true;
}

void ChatMessageList::scrollToBottom(bool animate)
{
    userAway_ = false;
    if (!animate || !animated_) {
        stopAnimation();
        const int before = offset_;
        // A pin reaches the true end even if the last entries are still estimates, because the
        // layout works out the bottom again after measuring them.
        pinBottom_ = true;
        layoutItems();
        if (offset_ != before)
            emit scrolled();
        return;
    }
    animateTo([this] { return maxScrollOffset(); }, 220);
}

bool ChatMessageList::scrollToMessage(const QString& id)
{
    const qsizetype index = indexOf(id);
    // Also the result for a message that is hidden or not loaded yet, as neither has an entry.
    if (index < 0)
        return false;
    DisplayedChatEntry& entry = entries_[size_t(index)];
    if (!measured(entry) && innerWidth() > 0) {
        // Measure the target exactly, so the scroll lands where it should.
        MessageBubble* bubble = live_.value(id);
        const bool temporary = bubble == nullptr;
        if (temporary)
            bubble = acquireBubble();
        bindBubble(bubble, entry);
        measureInto(entry, bubble);
        // This bubble was never entered in the live map, so releaseBubble would not find it and it
        // is handed back directly.
        if (temporary) {
            bubble->hide();
            pool_.append(bubble);
        }
    }
    const auto target = [this, id]() -> int {
        const qsizetype at = indexOf(id);
        // The entry can disappear while the animation runs; the view then stays where it is.
        if (at < 0)
            return offset_;
        computeOffsets();
        const int height = heightOf(entries_[size_t(at)]);
        // Leaves 35 percent of the free height above the message: with a viewport of 800 and a
        // message of 200, its top lands 210 pixels down. setOffset limits the result near either
        // end of the list.
        return offsets_[size_t(at)] - int(std::lround(0.35 * (viewportHeight() - height)));
    };
    animateTo(target, 320);
    return true;
}

bool ChatMessageList::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Wheel) {
        // A wheel turn is no drag: following stops only when it leaves the newest end
        // (the list follows only near the bottom) and resumes when it comes back.
        stopAnimation();
        keepActiveInView_ = false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Touchpads that report pixels are followed exactly. Otherwise a usual wheel notch of 120
        // gives 120 * 48 / 40 = 144 pixels, with the sign turned because a positive delta means
        // scrolling up.
        const int delta = wheel->pixelDelta().isNull() ? -wheel->angleDelta().y() * 48 / 40 : -wheel->pixelDelta().y();
        const int before = offset_;
        setOffset(offset_ + delta, false);
        if (offset_ == before)
            emit scrolled(); // a turn at an end still counts (older pages load from the top)
        noteUserScroll(before);
        emit userScrolled();
        event->accept();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void ChatMessageList::resizeEvent(QResizeEvent* event)
{
    // Uses the height from before the resize, because the viewport may already have its new size
    // and would give a wrong answer about having been at the end.
    const bool wasAtBottom = entries_.empty() || offset_ >= std::max(0, contentHeight() - event->oldSize().height()) - 1;
    QAbstractScrollArea::resizeEvent(event);
    // The list's and the viewport's resizes both come here; the column's width follows
    // the list's alone (innerWidth).
    if (innerWidth() != laidOutWidth_) {
        // Reached only when the column's width changed. A change in height alone keeps all
        // measurements, since text wraps the same way.
        laidOutWidth_ = innerWidth();
        invalidateAll();
    }
    if (wasAtBottom || lastCount_.value_or(0) == 0)
        pinBottom_ = pinBottom_ || wasAtBottom;
    layoutItems();
}

void ChatMessageList::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    // A hidden list lays nothing out, and showing it brings no resize when it already
    // had its size (handed over while hidden, e.g. by a picture taken of the page): the
    // messages that arrived meanwhile are laid out now, or the list would show none.
    layoutItems();
}

void ChatMessageList::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange
        || event->type() == QEvent::FontChange) {
        // A style or font change can alter every height. The layout is queued because one theme
        // change can bring several of these events, and it then runs once after them.
        invalidateAll();
        queueLayout();
    }
}

// Null for an entry outside the built range, even though the entry itself exists.
MessageBubble* ChatMessageList::bubbleFor(const QString& id) const
{
    return live_.value(id);
}

QList<MessageBubble*> ChatMessageList::liveBubbles() const
{
    return live_.values();
}

} // namespace korvel
