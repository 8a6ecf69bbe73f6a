// Turn edits: editing and regenerating a turn's reply, revoking a turn, deleting
// messages, paging through alternatives, stopping a reply and the hidden continuation.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "utils/api_error.h"
#include "utils/text_utils.h"

#include <algorithm>

namespace korvel {

namespace {

// Changes turns of a conversation that is already loaded and either streams a new reply or
// rewrites the stored messages. Edits, regenerations and removals share one path: locate the turn,
// await the history older than the loaded window, then locate the turn again, because the window
// may have moved meanwhile. Only after that is a running reply interrupted or cancelled and the
// new list handed on together with the older part. Paging through alternatives, stopping and the
// hidden continuation work on the loaded window and skip that read.
const QString kContinuePrompt = QStringLiteral("（继续）");
// Said when the older history could not be read whole, so the change was not made.
const QString kHistoryUnreadable = QStringLiteral("未能读取完整的聊天记录，本次修改未执行，请稍后重试");
// Reads of the older history when the loaded window keeps moving under them.
constexpr int kOlderHistoryAttempts = 3;

bool isUserMessage(const ChatMessage& message)
{
    return message.role == QStringLiteral("user");
}

} // namespace

// Accepts the id of any message in a turn and walks back to the user message that opens it. The
// turn is the half-open range from userIndex to endIndex. For u1, a1, a2, u2 the id of a2 gives
// userIndex 0, endIndex 3 and assistantIndex 1, the first reply.
std::optional<AppState::ChatTurn> AppState::findChatTurn(const QList<ChatMessage>& messages, const QString& messageId)
{
    qsizetype found = -1;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages.at(i).id == messageId) {
            found = i;
            break;
        }
    }
    // Messages flagged as ephemeral cannot be used to address a turn, so an edit or removal aimed
    // at one ends without effect.
    if (found < 0 || messages.at(found).ephemeralPrompt)
        return std::nullopt;
    qsizetype userIndex = found;
    while (userIndex >= 0 && !isUserMessage(messages.at(userIndex)))
        --userIndex;
    // Messages before the first user message, such as an opening greeting, belong to no turn.
    if (userIndex < 0)
        return std::nullopt;
    ChatTurn turn;
    turn.userIndex = userIndex;
    turn.endIndex = messages.size();
    for (qsizetype i = userIndex + 1; i < messages.size(); ++i) {
        if (isUserMessage(messages.at(i))) {
            turn.endIndex = i;
            break;
        }
    }
    // assistantIndex stays unset when the turn has no reply yet; callers must test it before use.
    for (qsizetype i = userIndex + 1; i < turn.endIndex; ++i) {
        if (messages.at(i).role == QStringLiteral("assistant")) {
            turn.assistantIndex = i;
            break;
        }
    }
    return turn;
}

bool AppState::turnContainsActiveReply(qint64 conversationId, const QList<ChatMessage>& messages,
                                       const ChatTurn& turn) const
{
    if (!activeReplyRuns.contains(conversationId))
        return false;
    // A registered run may be answering a different turn, so a message in this range must also be
    // streaming.
    for (qsizetype i = turn.userIndex; i < turn.endIndex; ++i) {
        if (messages.at(i).isStreaming)
            return true;
    }
    return false;
}

bool AppState::deletedMessagesContainActiveTurn(qint64 conversationId, const QList<ChatMessage>& messages,
                                                const QSet<QString>& messageIds) const
{
    if (messages.isEmpty() || !activeReplyRuns.contains(conversationId))
        return false;
    // Deleting any part of the turn being answered counts, not just the streaming message: with u1
    // and a streaming a1, the ids {u1} already give true. Ids outside the loaded window are
    // skipped.
    for (const QString& id : messageIds) {
        const auto message = std::find_if(messages.cbegin(), messages.cend(),
                                          [&id](const ChatMessage& candidate) { return candidate.id == id; });
        if (message == messages.cend())
            continue;
        if (message->isStreaming)
            return true;
        if (const std::optional<ChatTurn> turn = findChatTurn(messages, id); turn && turnContainsActiveReply(conversationId, messages, *turn))
            return true;
    }
    return false;
}

QList<ChatMessage> AppState::storedMessagesOlderThan(qint64 conversationId, const QList<ChatMessage>& window) const
{
    if (window.isEmpty())
        return {};
    QSet<QString> loaded;
    for (const ChatMessage& message : window)
        loaded.insert(message.id);
    // Older by position: what the device stores before the first loaded message. Messages
    // of one time keep their order there, and a message of this device later in the list
    // may carry an earlier time when the clocks disagree. When the device does not hold
    // the first message, those at or before its time count as older, so that none that
    // shares its time is left out.
    const QList<ChatMessage> stored = repository_->localStorage()->readMessages(conversationId);
    const QString firstId = window.first().id;
    qsizetype end = -1;
    for (qsizetype i = 0; i < stored.size(); ++i) {
        if (stored.at(i).id == firstId) {
            end = i;
            break;
        }
    }
    const MicroDateTime earliest = window.first().createdAt;
    QList<ChatMessage> older;
    // With m1, m2, m3, m4 stored and a window starting at m3, end is 2 and m1 and m2 are returned
    // whatever their times. If m3 is not stored, the whole list is scanned and the time decides.
    for (qsizetype i = 0; i < (end >= 0 ? end : stored.size()); ++i) {
        const ChatMessage& message = stored.at(i);
        if (loaded.contains(message.id))
            continue;
        if (end >= 0 || message.createdAt.compareInstant(earliest) <= 0)
            older.append(message);
    }
    return older;
}

// Gives the complete history before the loaded window, merged from service and device. An empty
// optional means the state is gone or the account changed, and callers must then return without
// touching members. A failed read throws instead, so a rewrite never starts from a partial
// history.
QCoro::Task<std::optional<QList<ChatMessage>>> AppState::readOlderHistory(qint64 conversationId)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    for (int attempt = 0; attempt < kOlderHistoryAttempts; ++attempt) {
        const QList<ChatMessage> window = messagesFor(conversationId);
        // Without a token the service's copy cannot be read (nor written) for the account.
        if (window.isEmpty() || trimText(repository_->localStorage()->authToken()).isEmpty())
            co_return storedMessagesOlderThan(conversationId, window);
        const QString firstId = window.first().id;
        const MicroDateTime before = window.first().createdAt;
        QList<ChatMessage> cloud;
        // The failure is only noted here so that the check for a vanished state or changed account
        // comes first; in that case the caller gets an empty optional rather than an error.
        bool failed = false;
        try {
            auto reading = repository_->chat().fetchCloudHistoryBefore(conversationId, before);
            cloud = co_await reading;
        } catch (const std::exception&) {
            failed = true;
        }
        if (!alive(self) || !isCurrentAccount(ticket))
            co_return std::nullopt;
        if (failed)
            throw ConversationHistoryError(kHistoryUnreadable);
        // The window is read afresh because messages may have been added, removed or paged in
        // while the request was waiting.
        const QList<ChatMessage> now = messagesFor(conversationId);
        if (now.isEmpty())
            co_return QList<ChatMessage>();
        // The cloud part covers what lies at or before `before`; a window that now starts
        // elsewhere (an older page arrived, a change removed its head) is read again.
        if (now.first().id != firstId || now.first().createdAt.compareInstant(before) != 0)
            continue;
        // The device's copy of a message wins; messages only the service holds join it,
        // in front: at the edge of the device's newest 500, those of one time that only
        // the service holds are the older ones.
        const QList<ChatMessage> stored = storedMessagesOlderThan(conversationId, now);
        // Holds the ids of both the window and the device's older messages, so that the cloud part
        // adds no message twice.
        QSet<QString> known;
        for (const ChatMessage& message : now)
            known.insert(message.id);
        for (const ChatMessage& message : stored)
            known.insert(message.id);
        QList<ChatMessage> older;
        for (const ChatMessage& message : std::as_const(cloud)) {
            if (!known.contains(message.id))
                older.append(message);
        }
        older.append(stored);
        // The sort must be stable: it keeps cloud messages ahead of stored ones at the same
        // instant. Cloud c1 at 10 with stored s1 at 10 and s2 at 12 gives c1, s1, s2.
        std::stable_sort(older.begin(), older.end(), [](const ChatMessage& a, const ChatMessage& b) {
            return a.createdAt.compareInstant(b.createdAt) < 0;
        });
        co_return older;
    }
    // Reached when the window's head moved during every attempt.
    throw ConversationHistoryError(kHistoryUnreadable);
}

// ---- edit and regenerate ----

QCoro::Task<void> AppState::editTurnAndRegenerate(Character character, qint64 conversationId, QString userMessageId,
                                                  QString newText)
{
    const QString text = trimText(newText);
    // Checked before the await so that a blank text or an unknown message costs no history read.
    if (text.isEmpty() || !findChatTurn(messagesFor(conversationId), userMessageId))
        co_return;
    auto reading = readOlderHistory(conversationId);
    const std::optional<QList<ChatMessage>> older = co_await reading;
    // This object may no longer exist at this point, so nothing of it may be used before
    // returning.
    if (!older)
        co_return;
    // The running reply is interrupted only once the older history is in hand; a failed read
    // throws earlier and leaves that reply running.
    if (chatSendingFor(conversationId))
        interruptActiveReply(conversationId);
    // Read after the interruption, since that can change the messages, and indexes found before
    // the await may no longer fit.
    const QList<ChatMessage> messages = messagesFor(conversationId);
    const std::optional<ChatTurn> turn = findChatTurn(messages, userMessageId);
    if (!turn)
        co_return;

    ReplyOptions options;
    options.replaceStoredMessages = true;
    options.storedOlder = *older;
    // History ends with the edited message, while the visible list also keeps later turns. Editing
    // u2 in u1, a1, u2, a2, u3, a3 gives the history u1, a1, u2 and the visible list u1, a1, u2,
    // placeholder, u3, a3; a2 is dropped.
    QList<ChatMessage> history = messages.mid(0, turn->userIndex);
    const ChatMessage edited = messages.at(turn->userIndex).copyWith({.content = text});
    history.append(edited);
    QList<ChatMessage> visible = history;
    // With humanized replies on, the visible list starts without a placeholder.
    if (!conversationSettingsFor(character, conversationId).humanizedReplyEnabled)
        visible.append(newReplyPlaceholder(character, conversationId, QStringLiteral("-a"), false));
    visible.append(messages.mid(turn->endIndex));

    syncRecentChats(conversationId, character, conversationTitleFor(conversationId, character), edited);
    auto replying = streamAssistantReply(character, conversationId, text, history, visible, options);
    co_await replying;
}

// Answers the same user message again; the id may name that message or a reply to it. Parameters
// are taken by value because they must outlive the suspensions.
QCoro::Task<void> AppState::regenerateTurnReply(Character character, qint64 conversationId, QString messageId)
{
    {
        const QList<ChatMessage> messages = messagesFor(conversationId);
        const std::optional<ChatTurn> turn = findChatTurn(messages, messageId);
        if (!turn || trimText(messages.at(turn->userIndex).content()).isEmpty())
            co_return;
    }
    auto reading = readOlderHistory(conversationId);
    const std::optional<QList<ChatMessage>> older = co_await reading;
    if (!older)
        co_return;
    if (chatSendingFor(conversationId))
        interruptActiveReply(conversationId);
    const QList<ChatMessage> messages = messagesFor(conversationId);
    const std::optional<ChatTurn> turn = findChatTurn(messages, messageId);
    if (!turn)
        co_return;
    // Checked a second time, because the message could have been changed during the history read.
    const QString prompt = trimText(messages.at(turn->userIndex).content());
    if (prompt.isEmpty())
        co_return;

    ReplyOptions options;
    options.replaceStoredMessages = true;
    options.storedOlder = *older;
    if (turn->assistantIndex) {
        const ChatMessage& reply = messages.at(*turn->assistantIndex);
        // The old reply's texts go along as earlier alternatives. A reply that has no list yet
        // contributes its current content as a single entry.
        options.priorAlternatives = reply.alternatives.isEmpty() ? QStringList{reply.content()} : reply.alternatives;
    }
    // The +1 keeps the user message itself: with userIndex 2 the history is the messages 0 to 2.
    const QList<ChatMessage> history = messages.mid(0, turn->userIndex + 1);
    QList<ChatMessage> visible = history;
    if (!conversationSettingsFor(character, conversationId).humanizedReplyEnabled)
        visible.append(newReplyPlaceholder(character, conversationId, QStringLiteral("-a"), false));
    visible.append(messages.mid(turn->endIndex));

    auto replying = streamAssistantReply(character, conversationId, prompt, history, visible, options);
    co_await replying;
}

// ---- revoke and delete ----

QCoro::Task<void> AppState::removeTurnForMessage(Character character, qint64 conversationId, QString messageId)
{
    if (!findChatTurn(messagesFor(conversationId), messageId))
        co_return;
    auto reading = readOlderHistory(conversationId);
    const std::optional<QList<ChatMessage>> older = co_await reading;
    if (!older)
        co_return;
    const QList<ChatMessage> messages = messagesFor(conversationId);
    const std::optional<ChatTurn> turn = findChatTurn(messages, messageId);
    if (!turn)
        co_return;
    // Cancelled rather than interrupted, because an interruption would store the very turn being
    // removed. A reply running in another turn is left to continue.
    if (turnContainsActiveReply(conversationId, messages, *turn))
        cancelActiveReplyRun(conversationId);
    // Joins what lies before the turn to what lies after it, so the user message and all its
    // replies go together.
    QList<ChatMessage> kept = messages.mid(0, turn->userIndex);
    kept.append(messages.mid(turn->endIndex));
    auto replacing = replaceConversationMessages(character, conversationId, kept, *older);
    co_await replacing;
}

QCoro::Task<void> AppState::deleteMessagesForCharacter(Character character, qint64 conversationId,
                                                       QStringList messageIds)
{
    if (messagesFor(conversationId).isEmpty() || messageIds.isEmpty())
        co_return;
    auto reading = readOlderHistory(conversationId);
    const std::optional<QList<ChatMessage>> older = co_await reading;
    if (!older)
        co_return;
    const QList<ChatMessage> messages = messagesFor(conversationId);
    if (messages.isEmpty())
        co_return;
    // A set makes repeated ids harmless and the lookups below quick.
    const QSet<QString> ids(messageIds.cbegin(), messageIds.cend());
    // Must precede the replacement, so that the cancelled run does not go on adding chunks to a
    // turn that has lost a message.
    if (deletedMessagesContainActiveTurn(conversationId, messages, ids))
        cancelActiveReplyRun(conversationId);
    // Only the loaded window is filtered; the older history is passed on as it was read.
    QList<ChatMessage> kept;
    for (const ChatMessage& message : messages) {
        if (!ids.contains(message.id))
            kept.append(message);
    }
    auto replacing = replaceConversationMessages(character, conversationId, kept, *older);
    co_await replacing;
}

// Shows the new list at once, then stores it together with the older part. Callers pass the whole
// remaining history, as the two lists together form what is persisted.
QCoro::Task<void> AppState::replaceConversationMessages(Character character, qint64 conversationId,
                                                        QList<ChatMessage> messages, QList<ChatMessage> storedOlder)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    // Nothing is left in either list, so the conversation itself is deleted instead of being
    // stored empty.
    if (messages.isEmpty() && storedOlder.isEmpty()) {
        auto deleting = deleteConversation(conversationId);
        co_await deleting;
        co_return;
    }
    {
        // The reference lives only inside this block, so it is not held across the await below,
        // during which the records may change.
        ConversationChat& chat = mutableConversationChat(conversationId);
        if (messages.isEmpty()) {
            // Every loaded message went: the newest page of the stored older ones takes
            // their place, so those stay reachable through paging.
            chat.messages = storedOlder.mid(std::max<qsizetype>(0, storedOlder.size() - kChatPageSize));
            // If storedOlder holds one page plus 5 messages, the page is shown and the 5 first
            // ones are left to load. A flag that was already set stays set.
            chat.hasOlder = chat.hasOlder || storedOlder.size() > chat.messages->size();
        } else {
            chat.messages = messages;
        }
    }
    // A reply still streaming here stores its own message when it ends; an empty
    // streaming copy stored now would not take the finished text on merge.
    QList<ChatMessage> stored = storedOlder + messages;
    stored.removeIf([](const ChatMessage& message) { return message.isStreaming; });
    // Kept for later, because the signal may be emitted only after the check that this object
    // still exists.
    std::optional<QString> unkept;
    try {
        auto persisting = repository_->chat().persistMessages(conversationId, stored, true);
        co_await persisting;
    } catch (const StoreWriteError& e) {
        // The change has gone to the service and stays on the page; the user is told
        // that the device could not keep it.
        unkept = e.message();
    }
    if (!alive(self))
        co_return;
    if (unkept)
        emit storeWriteFailed(conversationId, *unkept);
    // Placed after the signal: a write failure is reported even if the account has changed, but
    // the recent chats of the new account are not touched.
    if (!isCurrentAccount(ticket))
        co_return;

    const QList<ChatMessage>& shown = messages.isEmpty() ? storedOlder : messages;
    // The list cannot be empty here, since the case of both being empty returned above. The last
    // message serves as fallback when every one is hidden; otherwise the newest visible one
    // becomes the preview, so for a visible a1 followed by a hidden h1 it is a1.
    ChatMessage last = shown.last();
    for (qsizetype i = shown.size() - 1; i >= 0; --i) {
        if (!shown.at(i).hiddenFromChat) {
            last = shown.at(i);
            break;
        }
    }
    syncRecentChats(conversationId, character, conversationTitleFor(conversationId, character), last);
    notify();
}

// ---- alternatives, stop and continuation ----

QCoro::Task<void> AppState::selectAssistantAlternative(qint64 conversationId, QString messageId, qint64 index)
{
    QList<ChatMessage> messages = messagesFor(conversationId);
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const ChatMessage& message = messages.at(i);
        if (message.id != messageId || message.role != QStringLiteral("assistant"))
            continue;
        const ChatMessage selected = message.selectAlternative(index);
        // Choosing the alternative already shown, or an index that leaves the selection where it
        // was, triggers no update. The choice is written to the in-memory record; this method does
        // not persist it.
        if (selected.currentAlternativeIndex() != message.currentAlternativeIndex()) {
            messages[i] = selected;
            mutableConversationChat(conversationId).messages = messages;
            notify();
        }
        break;
    }
    co_return;
}

void AppState::stopChatStreaming(qint64 conversationId)
{
    // Without a reply in progress there is nothing to stop, and listeners are not notified.
    if (!chatSendingFor(conversationId))
        return;
    interruptActiveReply(conversationId);
    notify();
}

// Asks for a continuation without adding a user message to the visible list. The result of the
// streaming call is returned unchanged.
QCoro::Task<std::optional<QString>> AppState::sendEphemeralAssistantPrompt(Character character, qint64 conversationId)
{
    if (chatSendingFor(conversationId))
        interruptActiveReply(conversationId);
    mutableConversationChat(conversationId).suggestions.reset();
    // Taken after the interruption so that it includes whatever the stopped reply left in the
    // conversation.
    const QList<ChatMessage> history = messagesFor(conversationId);
    QList<ChatMessage> visible = history;
    if (!conversationSettingsFor(character, conversationId).humanizedReplyEnabled)
        visible.append(newReplyPlaceholder(character, conversationId, QStringLiteral("-ephemeral-a"), true));
    ReplyOptions options;
    options.ephemeralPrompt = true;
    // The prompt travels as an extra user message beside the history, which therefore stays free
    // of it.
    options.extraMessages = {Json{{"role", "user"}, {"content", kContinuePrompt.toStdString()}}};
    auto replying = streamAssistantReply(character, conversationId, kContinuePrompt, history, visible, options);
    co_return co_await replying;
}

} // namespace korvel
