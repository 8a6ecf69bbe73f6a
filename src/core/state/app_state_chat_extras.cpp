// The side features of a chat: long-term memories, reply suggestions with their
// notices, and comments and likes on a character.

#include "state/app_state.h"

#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "services/chat_stream_service.h"
#include "utils/text_utils.h"

namespace korvel {

namespace {

// Runs the side requests of a chat through the repository and brings the results back into the
// store. The memory calls hand their answer to the caller and leave the store's state alone. A
// suggestion refresh marks the conversation's record as loading, waits, and writes only if the
// store, account and record are still the same. Comments and likes put the returned character in
// place of the old one. Messages still streaming are left out of what the repository receives for
// suggestions and memory drafts.
QList<ChatMessage> finishedMessages(const QList<ChatMessage>& messages)
{
    QList<ChatMessage> finished;
    for (const ChatMessage& message : messages) {
        if (!message.isStreaming)
            finished.append(message);
    }
    return finished;
}

// The trimmed "message" text of a meta object; none when it is missing, not a text or blank.
std::optional<QString> metaNotice(const std::optional<Json>& meta)
{
    if (!meta || !meta->is_object())
        return std::nullopt;
    const auto message = meta->find("message");
    // The type is checked before the text is read, because get throws when the value is, say, a
    // number or null.
    if (message == meta->end() || !message->is_string())
        return std::nullopt;
    const QString text = trimText(fromStd(message->get<std::string>()));
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

// ---- memories ----

QCoro::Task<ChatMemoryPage> AppState::fetchChatMemories(qint64 characterId, int page)
{
    auto fetching = repository_->chat().fetchChatMemories(characterId, page);
    co_return co_await fetching;
}

QCoro::Task<ChatMemory> AppState::saveChatMemory(qint64 characterId, QString content, qint64 importance,
                                                 bool isActive, QString type, std::optional<qint64> id,
                                                 QString sourceMessageId)
{
    // The argument order differs from this method's own: id moves up to third place and type goes
    // last.
    auto saving = repository_->chat().saveChatMemory(characterId, content, id, importance, isActive,
                                                     sourceMessageId, type);
    co_return co_await saving;
}

QCoro::Task<void> AppState::deleteChatMemory(qint64 memoryId)
{
    auto deleting = repository_->chat().deleteChatMemory(memoryId);
    co_await deleting;
}

QCoro::Task<std::optional<ChatMemoryDraft>> AppState::suggestMemoryForMessage(Character character,
                                                                              qint64 conversationId,
                                                                              QString messageId)
{
    // The message is searched among the finished ones only, so an id that is unknown or still
    // streaming gives no draft and sends no request.
    const QList<ChatMessage> kept = finishedMessages(messagesFor(conversationId));
    qsizetype index = -1;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        if (kept.at(i).id == messageId) {
            index = i;
            break;
        }
    }
    if (index < 0)
        co_return std::nullopt;
    // The history ends with the chosen message: for index 2 of 5 messages, mid(0, 3) passes the
    // first three, and the later two are left out.
    auto suggesting = repository_->chat().suggestMemoryForMessage(character, kept.mid(0, index + 1), kept.at(index));
    co_return co_await suggesting;
}

// ---- suggestions and notices ----

QCoro::Task<bool> AppState::refreshSuggestions(Character character, qint64 conversationId, QString draft)
{
    // Settings that are not loaded count as on. The check is a lambda because it runs again after
    // the wait, when the user may have switched suggestions off.
    const auto suggestionsOn = [this] { return !userSettings || userSettings->streamSuggestions; };
    // One refresh per conversation at a time: a second call during the wait returns false without
    // a request.
    if (!suggestionsOn() || suggestionsLoadingFor(conversationId))
        co_return false;
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    quint64 life = 0;
    {
        // This reference ends with the block, before the wait, and the record is looked up afresh
        // afterwards. Only life is carried across, to tell whether the record is still the same
        // one.
        ConversationChat& chat = mutableConversationChat(conversationId);
        chat.suggestionsLoading = true;
        // Set to an empty list rather than reset: after the wait, a list that is no longer set
        // means the suggestions were dismissed.
        chat.suggestions = QStringList();
        chat.suggestionMeta.reset();
        life = chat.life;
    }
    notify();

    PromptSuggestions answer;
    std::exception_ptr failure;
    try {
        auto building =
            repository_->chat().buildPromptSuggestions(character, draft, finishedMessages(messagesFor(conversationId)));
        answer = co_await building;
    } catch (...) {
        // Held back so that the checks below come first: after an account change or a cleared
        // conversation the failure is dropped and the call returns false; otherwise the loading
        // flag is cleared before the caller gets the exception.
        failure = std::current_exception();
    }
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return false;
    // Cleared or deleted meanwhile: the conversation's suggestion state is gone.
    if (!conversationChatLives(conversationId, life))
        co_return false;
    ConversationChat& chat = mutableConversationChat(conversationId);
    chat.suggestionsLoading = false;
    if (failure) {
        notify();
        std::rethrow_exception(failure);
    }

    // Switched off during the wait: the answer is dropped, and the empty list set at the start is
    // removed too.
    if (!suggestionsOn()) {
        chat.suggestions.reset();
        notify();
        co_return false;
    }
    // The suggestions were dismissed meanwhile (a message was sent): they are stale.
    if (!chat.suggestions) {
        notify();
        co_return false;
    }
    chat.suggestions = answer.data;
    chat.suggestionMeta = normalizeAiExecutionMeta(answer.meta);
    notify();
    // An empty answer is stored like any other, but the caller gets false because there is nothing
    // to show.
    co_return !answer.data.isEmpty();
}

void AppState::clearSuggestions(qint64 conversationId)
{
    // With no list to dismiss, listeners are not notified. The loading flag is left alone below: a
    // refresh still running clears it itself and takes the reset list as its sign to drop the
    // answer.
    if (!chatSuggestions.contains(conversationId))
        return;
    ConversationChat& chat = mutableConversationChat(conversationId);
    chat.suggestions.reset();
    chat.suggestionMeta.reset();
    notify();
}

QStringList AppState::suggestionsFor(qint64 conversationId) const
{
    return chatSuggestions.value(conversationId);
}

bool AppState::suggestionsLoadingFor(qint64 conversationId) const
{
    return chatSuggestionsLoading.value(conversationId, false);
}

std::optional<QString> AppState::suggestionNoticeFor(qint64 conversationId) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat ? metaNotice(chat->suggestionMeta) : std::nullopt;
}

std::optional<QString> AppState::aiExecutionNoticeFor(qint64 conversationId) const
{
    const ConversationChat* chat = conversationChat(conversationId);
    return chat ? metaNotice(chat->aiExecutionMeta) : std::nullopt;
}

// ---- comments and likes ----

QCoro::Task<void> AppState::submitCharacterComment(Character character, QString text)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto commenting = repository_->chat().addCharacterComment(character, text);
    // If the request throws, the exception goes to the caller and the store's characters stay as
    // they were.
    const Character updated = co_await commenting;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    replaceCharacterEverywhere(updated);
    notify();
}

QCoro::Task<void> AppState::deleteCharacterComment(Character character, CharacterComment comment)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto deleting = repository_->chat().deleteCharacterComment(character, comment);
    const Character updated = co_await deleting;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    replaceCharacterEverywhere(updated);
    notify();
}

QCoro::Task<void> AppState::toggleCharacterLike(Character character)
{
    QPointer<AppState> self(this);
    const AccountTicket ticket = accountTicket();
    auto toggling = repository_->chat().toggleCharacterLike(character);
    const Character updated = co_await toggling;
    if (!alive(self) || !isCurrentAccount(ticket))
        co_return;
    replaceCharacterEverywhere(updated);

    // The profile summary is adjusted locally to match the new like state; without a loaded
    // summary there is nothing to adjust.
    if (profileSummary) {
        QStringList names;
        // Copies the names in order and drops repeats, so A, B, A becomes A, B.
        for (const QString& name : profileSummary->likedCharacterNames) {
            if (!names.contains(name))
                names.append(name);
        }
        if (updated.liked) {
            if (!names.contains(updated.name))
                names.append(updated.name);
        } else {
            names.removeAll(updated.name);
        }
        const qint64 oldTotal = profileSummary->totalLikes;
        // A like turns 7 into 8 and an unlike turns 7 into 6; an unlike at 0 stays at 0, so the
        // total never drops below zero here.
        const qint64 total = updated.liked ? oldTotal + 1 : (oldTotal < 1 ? 0 : oldTotal - 1);
        profileSummary = profileSummary->copyWith({.likedCharacterNames = names, .totalLikes = total});
    }
    notify();
}

} // namespace korvel
