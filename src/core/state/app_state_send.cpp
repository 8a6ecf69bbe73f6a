// Sending a message and the reply engine: registration, supersession, cancellation,
// the publication throttle, refusals, two attempts, failure replies, persistence and
// the side effects of a finished reply.

#include "state/app_state.h"

#include "async/spawn.h"
#include "repositories/app_repository.h"
#include "repositories/app_repository_chat.h"
#include "services/chat_stream_service.h"
#include "services/text_chunk_stream.h"
#include "state/humanized_reply.h"
#include "utils/api_error.h"
#include "utils/text_utils.h"

#include <QSet>

#include <optional>

namespace korvel {

namespace {

// Carries a message from the user's input to a stored reply. sendMessage builds the history and
// the visible list; streamAssistantReply wraps them in a shared engine and makes up to two
// attempts, each with its own registered run. An attempt opens the stream, starts a detached
// reader that fills the visible list, and waits for the run to complete. Changes are merged into
// the conversation by storeReplyList, and a finish method persists the outcome. A run that is
// cancelled or replaced loses its claim on the conversation, so code must test that claim after a
// wait before it writes.
const QString kAssistantRole = QStringLiteral("assistant");
const QString kUserRole = QStringLiteral("user");

// Streamed text is published at most once per this interval.
constexpr qint64 kPublicationIntervalMicros = 80'000;

// Raised into a run when the streamed text is a provider's refusal. Its text carries
// none of the markers that stop a retry or choose a specific failure text.
class BlockedReplyError : public ApiError {
public:
    BlockedReplyError() : ApiError(QStringLiteral("The reply was refused by the model provider")) {}
};

// Gives -1 for an id that is not in the list. Callers rely on this, because a message can be
// removed while its reply is still running.
qsizetype indexOfMessage(const QList<ChatMessage>& messages, const QString& id)
{
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages.at(i).id == id)
            return i;
    }
    return -1;
}

struct ErrorFacts {
    QString text;
    std::optional<int> status;
};

ErrorFacts errorFacts(const std::exception_ptr& error)
{
    try {
        // Rethrowing is the way to look inside an exception_ptr. ApiError is caught ahead of the
        // general handler, which would lose its status.
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        return {e.message(), e.statusCode()};
    } catch (const std::exception& e) {
        return {QString::fromUtf8(e.what()), std::nullopt};
    } catch (...) {
        // An exception of unknown type gives an empty text and no status, which counts as
        // retryable and reads as "模型不可用".
        return {};
    }
}

// The message of a failed save on the device (a full disk names its folder); nothing for
// any other failure.
std::optional<QString> storeWriteMessage(const std::exception_ptr& error)
{
    try {
        // A null pointer must not be rethrown; it falls through to the empty result.
        if (error)
            std::rethrow_exception(error);
    } catch (const StoreWriteError& e) {
        return e.message();
    } catch (...) {
    }
    return std::nullopt;
}

// Plain substring search that respects case, so callers with lower-case markers lower the text
// first. The markers are read as UTF-8 because some are Chinese.
bool containsAny(const QString& text, std::initializer_list<const char*> markers)
{
    for (const char* marker : markers) {
        if (text.contains(QString::fromUtf8(marker)))
            return true;
    }
    return false;
}

} // namespace

// The state of one engine call, shared by its attempts.
struct AppState::ReplyEngine {
    qint64 conversationId = 0;
    Character character;
    QString prompt;
    // Goes into the request and stays the same for both attempts, while the visible list changes
    // as the reply arrives.
    QList<ChatMessage> history;
    bool ephemeralPrompt = false;
    QList<Json> extraMessages;
    ReplyOptions options;
    // Fixed when the reply starts, so a settings change in the middle can't switch a running reply
    // between segments and streaming.
    bool humanized = false;
    // The account that started the reply. It is compared after waits and again before anything is
    // persisted.
    AccountTicket ticket;
    // The conversation as this reply shows it.
    QList<ChatMessage> visible;
    // Id of the streaming placeholder (streamed mode).
    QString placeholderId;
    // Messages this reply made (placeholder, segments, failure reply), and those of
    // them that were already in a published list: a published one that has vanished
    // from the held list was removed on purpose and stays removed.
    QSet<QString> ownIds;
    QSet<QString> publishedIds;
    // The message that carries the finished reply; empty for an empty reply.
    QString lastReplyMessageId;
};

// One attempt: its run, its reply stream and what it has read.
struct AppState::ReplyAttempt {
    std::shared_ptr<ReplyEngine> engine;
    std::shared_ptr<ChatReplyRun> run;
    std::shared_ptr<TextChunkStream> stream;
    // Everything read so far, untrimmed. Only copies are trimmed, so the space between the chunks
    // "Hello " and "world" survives.
    QString buffer;
    QString replyId;
    // Zero lets the first chunk through the throttle at once, since the clock counts from the
    // epoch.
    qint64 lastPublicationMicros = 0;
    // Starts at 2 because the first segment uses the bare reply id.
    int nextSegmentNumber = 2;
    QString lastSegmentId;
};

// ---- sending ----

QCoro::Task<void> AppState::sendMessage(Character character, qint64 conversationId, QString text,
                                        std::optional<ChatMessageQuote> quote)
{
    // The running reply is stopped before the list is read below, so its unfinished placeholder
    // doesn't enter the new history.
    if (chatSendingFor(conversationId))
        interruptActiveReply(conversationId);
    mutableConversationChat(conversationId).suggestions.reset();

    const QList<ChatMessage> old = messagesFor(conversationId);
    ChatMessage user;
    user.id = newMessageId(conversationId, QStringLiteral("-u"));
    user.characterId = character.id;
    user.role = kUserRole;
    user.rawContent = text;
    user.createdAt = environment_.localNow();
    user.quote = quote;

    // Two lists from here on: history ends with the user's message and goes to the model, visible
    // may also hold the placeholder and goes to the screen.
    QList<ChatMessage> history = old;
    history.append(user);
    QList<ChatMessage> visible = history;
    // Humanized replies arrive as whole segments and need no placeholder. A streamed reply can't
    // do without one: the engine gives up when it finds none.
    if (!conversationSettingsFor(character, conversationId).humanizedReplyEnabled)
        visible.append(newReplyPlaceholder(character, conversationId, QStringLiteral("-a"), false));

    // Searched from the end, so the newest message that isn't hidden represents the conversation
    // among the recent chats before the reply has come.
    for (qsizetype i = visible.size() - 1; i >= 0; --i) {
        if (!visible.at(i).hiddenFromChat) {
            syncRecentChats(conversationId, character, conversationTitleFor(conversationId, character), visible.at(i));
            break;
        }
    }

    auto replying = streamAssistantReply(character, conversationId, text, history, visible, ReplyOptions{});
    co_await replying;
}

// ---- the reply engine ----

QCoro::Task<std::optional<QString>> AppState::streamAssistantReply(Character character, qint64 conversationId,
                                                                  QString prompt, QList<ChatMessage> history,
                                                                  QList<ChatMessage> visible, ReplyOptions options)
{
    QPointer<AppState> self(this);
    auto engine = std::make_shared<ReplyEngine>();
    engine->conversationId = conversationId;
    engine->character = character;
    engine->prompt = prompt;
    engine->history = std::move(history);
    engine->ephemeralPrompt = options.ephemeralPrompt;
    engine->extraMessages = options.extraMessages;
    engine->options = options;
    engine->humanized = conversationSettingsFor(character, conversationId).humanizedReplyEnabled;
    engine->ticket = accountTicket();
    engine->visible = std::move(visible);

    if (!engine->humanized) {
        // The last streaming assistant message is the one this reply fills. Without it the method
        // ends before the conversation has been changed.
        for (qsizetype i = engine->visible.size() - 1; i >= 0; --i) {
            const ChatMessage& message = engine->visible.at(i);
            if (message.role == kAssistantRole && message.isStreaming) {
                engine->placeholderId = message.id;
                engine->ownIds.insert(message.id);
                break;
            }
        }
        if (engine->placeholderId.isEmpty())
            co_return std::nullopt;
    }
    // The list as it stood before the first attempt, with the placeholder still empty; a retry
    // goes back to it.
    const QList<ChatMessage> snapshot = engine->visible;

    {
        ConversationChat& chat = mutableConversationChat(conversationId);
        chat.sending = true;
        chat.aiExecutionMeta.reset();
        chat.messages = engine->visible;
    }
    // The placeholder was just published by the direct assignment above. Noting it here lets a
    // later absence from the held list be read as a removal.
    if (!engine->placeholderId.isEmpty())
        engine->publishedIds.insert(engine->placeholderId);
    notify();

    for (int attemptNumber = 1; attemptNumber <= 2; ++attemptNumber) {
        std::exception_ptr failure;
        try {
            auto attempting = runAssistantReplyAttempt(engine);
            const bool finished = co_await attempting;
            // An attempt that lost its claim leaves without touching the conversation, which now
            // belongs to whoever cancelled or replaced the run.
            if (!finished || !alive(self) || !isCurrentAccount(engine->ticket))
                co_return std::nullopt;
            auto succeeding = finishReplySuccess(engine, options);
            co_await succeeding;
            co_return std::nullopt;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive(self) || !isCurrentAccount(engine->ticket))
            co_return std::nullopt;
        // A failure while storing the finished reply comes after a wait; when a newer
        // reply has started in the meantime, this one leaves the conversation to it.
        if (activeReplyRuns.contains(conversationId))
            co_return std::nullopt;
        if (attemptNumber == 1 && isRetryableReplyError(failure)) {
            // Undoes what the first attempt showed: the placeholder gets its empty state back and
            // segments absent from the snapshot drop out. Messages that others added in the
            // meantime stay.
            storeReplyList(*engine, snapshot);
            // Set again because finishReplySuccess may have switched it off before it failed.
            mutableConversationChat(conversationId).sending = true;
            notify();
            continue;
        }
        auto failing = finishReplyFailure(engine, failure, options);
        co_await failing;
        // A final failure returns the text that was also used for the failure reply; success,
        // cancellation and supersession return nothing.
        co_return chatFailureMessage(failure);
    }
    co_return std::nullopt;
}

// Returns true when the run kept its claim to the end and false when it lost it. The failure of a
// run that still has its claim is thrown, so the caller can choose between a retry and a failure
// reply.
QCoro::Task<bool> AppState::runAssistantReplyAttempt(std::shared_ptr<ReplyEngine> engine)
{
    QPointer<AppState> self(this);
    const qint64 conversationId = engine->conversationId;
    auto attempt = std::make_shared<ReplyAttempt>();
    attempt->engine = engine;
    attempt->run = std::make_shared<ChatReplyRun>();
    // Set before the run is registered, so a reply interrupted while the request is still open can
    // have its turn stored too.
    attempt->run->keepTurn = [this, engine] { keepShownTurn(engine); };
    mutableConversationChat(conversationId).replyRun = attempt->run;
    // A humanized attempt gets a fresh base id for its segments; a streamed one writes into the
    // same placeholder on both attempts.
    attempt->replyId = engine->humanized ? newMessageId(engine->character.id, QStringLiteral("-a"))
                                         : engine->placeholderId;

    std::exception_ptr failure;
    try {
        auto requesting = repository_->chat().streamReply(
            engine->character, engine->extraMessages, engine->history, engine->prompt,
            conversationSettingsFor(engine->character, conversationId));
        ChatStreamResponse response = co_await requesting;
        attempt->stream = response.stream;
        if (alive(self) && isReplyRunCurrent(*attempt)) {
            mutableConversationChat(conversationId).aiExecutionMeta = parseAiStreamHeaders(response.headers);
            // A weak pointer, so the run doesn't keep the stream alive; once the stream is gone,
            // the callback does nothing.
            std::weak_ptr<TextChunkStream> weakStream = response.stream;
            attempt->run->subscription = [weakStream] {
                if (const auto stream = weakStream.lock())
                    stream->cancel();
            };
            // The reader reports its end through the run, by complete() or completeError(), and
            // this is what the wait below is for.
            spawnDetached(readReplyStream(attempt), "reply stream");
            auto waiting = attempt->run->completer->wait();
            co_await waiting;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive(self)) {
        if (attempt->stream)
            attempt->stream->cancel();
        co_return false;
    }
    // Taken before the run is unregistered: isReplyRunCurrent compares with the registered run and
    // would give false afterwards.
    const bool current = isReplyRunCurrent(*attempt);
    // The slot is emptied only while it still holds this run; a newer reply's run stays
    // registered.
    if (activeReplyRuns.value(conversationId) == attempt->run)
        mutableConversationChat(conversationId).replyRun = nullptr;
    // Also ends a stream whose reader is still waiting for a chunk after the attempt lost its
    // claim.
    if (attempt->stream)
        attempt->stream->cancel();
    if (failure && current)
        std::rethrow_exception(failure);
    if (current)
        engine->lastReplyMessageId = engine->humanized ? attempt->lastSegmentId
                                                       : (indexOfMessage(engine->visible, engine->placeholderId) >= 0
                                                              ? engine->placeholderId
                                                              : QString());
    co_return current;
}

QCoro::Task<void> AppState::readReplyStream(std::shared_ptr<ReplyAttempt> attempt)
{
    QPointer<AppState> self(this);
    // The reference holds because this coroutine owns the attempt, and the attempt owns the
    // engine.
    ReplyEngine& engine = *attempt->engine;
    const std::shared_ptr<TextChunkStream> stream = attempt->stream;
    try {
        while (true) {
            auto reading = stream->next();
            const std::optional<QString> chunk = co_await reading;
            if (!alive(self) || !isReplyRunCurrent(*attempt)) {
                stream->cancel();
                // Completed without an error: the waiting attempt wakes up, finds that it is no
                // longer current and returns false.
                attempt->run->complete();
                co_return;
            }
            if (!chunk)
                break;
            attempt->buffer += *chunk;
            // The whole buffer is searched, not the chunk, so a marker split into "request was re"
            // and "jected" is still found.
            if (isBlockedReplyContent(attempt->buffer)) {
                stream->cancel();
                attempt->run->completeError(std::make_exception_ptr(BlockedReplyError()));
                co_return;
            }
            // Nothing is shown in this mode until the stream has ended, because the text is split
            // into segments as a whole.
            if (engine.humanized)
                continue;
            // Looked up again for each chunk, since publishing rebuilds the list and may have
            // dropped the message. With -1 the text is only buffered.
            const qsizetype index = indexOfMessage(engine.visible, attempt->replyId);
            if (index >= 0) {
                engine.visible[index] = engine.visible.at(index).copyWith(
                    {.content = trimText(attempt->buffer), .ephemeralPrompt = engine.ephemeralPrompt, .isStreaming = true});
            }
            publishReply(*attempt, false);
        }

        const QString text = trimText(attempt->buffer);
        if (engine.humanized) {
            if (!text.isEmpty()) {
                auto emitting = emitHumanizedSegmentsFromFullReply(attempt, text);
                co_await emitting;
            }
        } else {
            const qsizetype index = indexOfMessage(engine.visible, attempt->replyId);
            if (!text.isEmpty()) {
                if (index >= 0) {
                    engine.visible[index] = engine.visible.at(index).copyWith(
                        {.content = text, .ephemeralPrompt = engine.ephemeralPrompt, .isStreaming = false});
                }
            } else if (index >= 0) {
                // A reply of nothing but white space leaves no message behind: the empty
                // placeholder is taken out, and the publication below removes it from the screen.
                const ChatMessage& message = engine.visible.at(index);
                if (message.role == kAssistantRole && message.isStreaming && isBlank(message.content()))
                    engine.visible.removeAt(index);
            }
            // Forced, because the last chunk may have fallen inside the throttle interval and its
            // text would otherwise stay unseen.
            publishReply(*attempt, true);
        }
        // Comes after the last publication or segment, as the attempt goes on to the finish step
        // once this wakes it.
        attempt->run->complete();
    } catch (...) {
        attempt->run->completeError(std::current_exception());
    }
}

// Shows a complete reply as a row of separate messages. Each one is stored and announced on its
// own, followed by a pause computed from its text, so the conversation can change between two
// segments.
QCoro::Task<void> AppState::emitHumanizedSegmentsFromFullReply(std::shared_ptr<ReplyAttempt> attempt, QString fullText)
{
    QPointer<AppState> self(this);
    ReplyEngine& engine = *attempt->engine;
    const QStringList segments = humanized::splitReplySegments(fullText);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        // Tested before every segment, so also after each pause.
        if (!alive(self) || !isReplyRunCurrent(*attempt))
            co_return;
        ChatMessage segment;
        // With the reply id "7-1000-a" the segments are "7-1000-a", "7-1000-a-2", "7-1000-a-3".
        segment.id = i == 0 ? attempt->replyId
                            : attempt->replyId + QLatin1Char('-') + QString::number(attempt->nextSegmentNumber++);
        segment.characterId = engine.character.id;
        segment.role = kAssistantRole;
        segment.rawContent = segments.at(i);
        segment.createdAt = environment_.localNow();
        segment.ephemeralPrompt = engine.ephemeralPrompt;
        // Must come before storeReplyList, which takes new messages from the list only when their
        // ids are known as the reply's own.
        engine.ownIds.insert(segment.id);
        engine.visible.append(segment);
        attempt->lastSegmentId = segment.id;
        storeReplyList(engine, engine.visible);
        notify();
        if (i + 1 == segments.size())
            break;
        auto pausing = environment_.delay(humanized::segmentDelay(segments.at(i), i > 0));
        co_await pausing;
    }
}

bool AppState::isReplyRunCurrent(const ReplyAttempt& attempt) const
{
    // Three conditions: the run is not cancelled, it is still the one registered for its
    // conversation, and the account is the one that started it.
    return !attempt.run->cancelled && activeReplyRuns.value(attempt.engine->conversationId) == attempt.run
        && isCurrentAccount(attempt.engine->ticket);
}

void AppState::publishReply(ReplyAttempt& attempt, bool force)
{
    if (!isReplyRunCurrent(attempt))
        return;
    const qint64 now = environment_.nowMicros();
    // After a publication at 0 ms, a chunk at 50 ms is skipped and one at 80 ms goes out. Skipped
    // text is not lost, since the next publication carries the whole buffer.
    if (!force && now - attempt.lastPublicationMicros < kPublicationIntervalMicros)
        return;
    attempt.lastPublicationMicros = now;
    ReplyEngine& engine = *attempt.engine;
    storeReplyList(engine, engine.visible);
    notify();
}

// Merges the reply's messages into the list the conversation holds now. Say the conversation holds
// u1, a1, x; the reply owns a1 and s2, of which a1 is published; the source is u1, a1 with new
// text, s2. The result is u1, a1 with new text, x, s2. Had a1 been deleted from the conversation,
// it would not come back.
QList<ChatMessage> AppState::rebasedReplyList(ReplyEngine& engine, const QList<ChatMessage>& source) const
{
    const ConversationChat* chat = conversationChat(engine.conversationId);
    // With no list held there is nothing to merge with, and the source is taken whole.
    if (!chat || !chat->messages)
        return source;
    const QList<ChatMessage>* held = &*chat->messages;
    QHash<QString, qsizetype> ownInSource;
    for (qsizetype i = 0; i < source.size(); ++i) {
        if (engine.ownIds.contains(source.at(i).id))
            ownInSource.insert(source.at(i).id, i);
    }
    QList<ChatMessage> rebased;
    rebased.reserve(held->size() + 1);
    QSet<QString> placed;
    // The held list sets the order and supplies each message that isn't the reply's own.
    for (const ChatMessage& message : *held) {
        if (!engine.ownIds.contains(message.id)) {
            rebased.append(message);
            continue;
        }
        const auto mine = ownInSource.constFind(message.id);
        // An own message missing from the source was withdrawn by the reply, such as an empty
        // placeholder or a segment of a failed attempt. A repeated id is kept once.
        if (mine == ownInSource.constEnd() || placed.contains(message.id))
            continue;
        rebased.append(source.at(*mine));
        placed.insert(message.id);
    }
    // Own messages that were never published are new and go to the end, in the order of the
    // source.
    for (const ChatMessage& message : source) {
        if (engine.ownIds.contains(message.id) && !placed.contains(message.id)
            && !engine.publishedIds.contains(message.id)) {
            rebased.append(message);
            placed.insert(message.id);
        }
    }
    return rebased;
}

void AppState::storeReplyList(ReplyEngine& engine, const QList<ChatMessage>& source)
{
    // The source may be engine.visible itself; the merged list is built in full before it is
    // assigned.
    engine.visible = rebasedReplyList(engine, source);
    for (const ChatMessage& message : engine.visible) {
        if (engine.ownIds.contains(message.id))
            engine.publishedIds.insert(message.id);
    }
    mutableConversationChat(engine.conversationId).messages = engine.visible;
}

QCoro::Task<void> AppState::finishReplySuccess(std::shared_ptr<ReplyEngine> engine, ReplyOptions options)
{
    QPointer<AppState> self(this);
    const qint64 conversationId = engine->conversationId;
    // Merged before the edits below, so they work on the present list; a reply deleted meanwhile
    // gives index -1 and is left alone.
    engine->visible = rebasedReplyList(*engine, engine->visible);
    const qsizetype last = engine->lastReplyMessageId.isEmpty()
                               ? -1
                               : indexOfMessage(engine->visible, engine->lastReplyMessageId);
    if (last >= 0) {
        // A reply with earlier versions keeps them: with "A" and "B" before and "C" now, the
        // alternatives become A, B, C and index 2 selects the new one.
        if (!options.priorAlternatives.isEmpty()) {
            ChatMessage reply = engine->visible.at(last);
            const QString content = reply.content();
            reply.rawContent = content;
            reply.isStreaming = false;
            reply.hiddenFromChat = false;
            reply.alternatives = options.priorAlternatives;
            reply.alternatives.append(content);
            reply.selectedAlternativeIndex = options.priorAlternatives.size();
            engine->visible[last] = reply;
        }
        const Json meta = aiExecutionMeta.value(conversationId, Json::object());
        const auto display = meta.find("model_display");
        if (display != meta.end() && display->is_string()) {
            const QString model = trimText(QString::fromStdString(display->get<std::string>()));
            if (!model.isEmpty())
                engine->visible[last] = engine->visible.at(last).copyWith({.modelName = model});
        }
    }
    storeReplyList(*engine, engine->visible);
    mutableConversationChat(conversationId).sending = false;
    // Noted before the wait and compared after it, to tell whether the conversation was cleared or
    // deleted while the reply was being stored.
    const quint64 life = conversationChat(conversationId)->life;

    auto persisting = persistReply(engine, options);
    co_await persisting;
    if (!alive(self) || !isCurrentAccount(engine->ticket))
        co_return;

    // Comes before the test below, so the use is counted even when the conversation was cleared in
    // the meantime.
    incrementCharacterUsageEverywhere(engine->character.id);
    spawnDetached(refreshProfileOverviewSilently(), "profile refresh after a reply");
    // Cleared or deleted while the reply was stored: its recent chat, read mark and
    // memories stay as the clear or delete left them.
    if (!conversationChatLives(conversationId, life)) {
        notify();
        co_return;
    }

    const QList<ChatMessage> visible = engine->visible;
    const std::optional<ChatMessage> latest = latestAssistantMessage(visible);
    if (latest) {
        Character shown = engine->character;
        // The engine's copy of the character dates from the start of the reply; the list may hold
        // a newer one, with the usage count just raised.
        for (const Character& candidate : characters) {
            if (candidate.id == shown.id) {
                shown = candidate;
                break;
            }
        }
        syncRecentChats(conversationId, shown, conversationTitleFor(conversationId, shown), *latest);
    }
    spawnDetached(extractMemoriesIfNeeded(engine->character, visible), "memory extraction");

    if (activeConversationId == conversationId) {
        markRecentChatUnread(conversationId);
        try {
            auto marking = repository_->chat().markChatConversationRead(conversationId, latest ? latest->id : QString());
            co_await marking;
        } catch (const std::exception&) {
            // The read mark is best effort.
        }
        if (!alive(self) || !isCurrentAccount(engine->ticket))
            co_return;
    }
    notify();
}

QCoro::Task<void> AppState::finishReplyFailure(std::shared_ptr<ReplyEngine> engine, std::exception_ptr error,
                                               ReplyOptions options)
{
    QPointer<AppState> self(this);
    const qint64 conversationId = engine->conversationId;
    const QString text = chatFailureMessage(error);
    engine->visible = rebasedReplyList(*engine, engine->visible);
    // An empty list gets no failure reply, so a conversation emptied during the reply stays empty.
    if (!engine->visible.isEmpty()) {
        const qsizetype index = engine->placeholderId.isEmpty() ? -1 : indexOfMessage(engine->visible, engine->placeholderId);
        // A placeholder that is still streaming turns into the failure reply, and its partial text
        // is replaced. Otherwise, as after some humanized segments, a separate message is added
        // and the segments stay.
        if (index >= 0 && engine->visible.at(index).role == kAssistantRole && engine->visible.at(index).isStreaming) {
            engine->visible[index] = engine->visible.at(index).copyWith({.content = text, .isStreaming = false});
        } else {
            ChatMessage failure;
            failure.id = newMessageId(conversationId, QStringLiteral("-a-failure"));
            failure.characterId = engine->character.id;
            failure.role = kAssistantRole;
            failure.rawContent = text;
            failure.createdAt = environment_.localNow();
            // Without this, storeReplyList would not recognise the message as the reply's own and
            // would drop it.
            engine->ownIds.insert(failure.id);
            engine->visible.append(failure);
        }
    }
    storeReplyList(*engine, engine->visible);
    mutableConversationChat(conversationId).sending = false;

    // The failure reply is persisted like a successful one.
    auto persisting = persistReply(engine, options);
    co_await persisting;
    if (!alive(self) || !isCurrentAccount(engine->ticket))
        co_return;
    notify();
}

// The options come by reference and must outlive the coroutine. The finish methods await it while
// holding their own copy; keepShownTurn passes the engine's options, and the engine is kept alive
// by the first parameter.
QCoro::Task<void> AppState::persistReply(std::shared_ptr<ReplyEngine> engine, const ReplyOptions& options)
{
    // The conversation belongs to the account that started the reply; after a change
    // of account nothing is written.
    if (!canWriteFor(engine->ticket))
        co_return;
    // On a replace the list takes the place of the stored messages, so the older stored part has
    // to be put back in front of it.
    const bool replace = options.replaceStoredMessages;
    QList<ChatMessage> messages = engine->visible;
    if (replace) {
        // Older pages loaded while the reply ran are in the list already.
        QSet<QString> listed;
        for (const ChatMessage& message : std::as_const(messages))
            listed.insert(message.id);
        QList<ChatMessage> older = options.storedOlder;
        // With m1, m2, m3 stored as older and m3, m4 in the list, m3 is dropped from the older
        // part and the result is m1, m2, m3, m4.
        older.removeIf([&listed](const ChatMessage& message) { return listed.contains(message.id); });
        messages = older + messages;
    }
    QPointer<AppState> self(this);
    // A StoreWriteError ends here; other exceptions go on to the caller.
    try {
        auto persisting = repository_->chat().persistMessages(engine->conversationId, std::move(messages), replace);
        co_await persisting;
    } catch (const StoreWriteError& e) {
        // The reply stays as it came and has gone to the service; the user is told that
        // the device could not keep it (the store's text names the folder and the cause).
        if (alive(self))
            emit storeWriteFailed(engine->conversationId, e.message());
    }
}

// ---- interrupting ----

void AppState::interruptActiveReply(qint64 conversationId)
{
    // Emptying the slot already ends the run's claim, so its coroutines stop writing to the
    // conversation whatever they are waiting for.
    const std::shared_ptr<ChatReplyRun> run = std::exchange(mutableConversationChat(conversationId).replyRun, nullptr);
    if (run)
        run->cancel();
    QList<ChatMessage> messages = messagesFor(conversationId);
    const qsizetype before = messages.size();
    // Removes the half-written placeholder; segments of a humanized reply that were already shown
    // are not streaming and stay.
    messages.removeIf([](const ChatMessage& message) { return message.role == kAssistantRole && message.isStreaming; });
    ConversationChat& chat = mutableConversationChat(conversationId);
    chat.sending = false;
    // Written back only after a removal, so a conversation without a loaded list is not given an
    // empty one.
    if (messages.size() != before)
        chat.messages = messages;
    // The user's message and what finished of the reply stay, on the device and at the
    // service: the turn is stored as the page now shows it.
    if (run)
        keepTurnOf(*run);
    notify();
}

// Stores the turns of running replies without cancelling them or changing what is shown.
void AppState::keepRunningTurns()
{
    for (const qint64 id : conversationChatIds()) {
        if (const std::shared_ptr<ChatReplyRun> run = conversationChat(id)->replyRun)
            keepTurnOf(*run);
    }
}

void AppState::keepTurnOf(ChatReplyRun& run)
{
    // The callback is taken out before it is called, so a run's turn is stored at most once even
    // if keepRunningTurns and an interruption both reach it.
    if (const std::function<void()> keep = std::exchange(run.keepTurn, nullptr))
        keep();
}

void AppState::keepShownTurn(const std::shared_ptr<ReplyEngine>& engine)
{
    QList<ChatMessage> shown = rebasedReplyList(*engine, engine->visible);
    shown.removeIf([](const ChatMessage& message) { return message.role == kAssistantRole && message.isStreaming; });
    // Nothing shown is nothing to store (and never a replace by an empty history).
    if (shown.isEmpty())
        return;
    // persistReply reads the engine's visible list, so the filtered one has to be put there first.
    engine->visible = shown;
    spawnDetached(persistReply(engine, engine->options), "storing an interrupted turn");
}

// ---- failure texts and refusals ----

QString AppState::chatFailureMessage(const std::exception_ptr& error)
{
    // The reply arrived but the device could not keep it: that is said, not blamed on
    // the model.
    if (const std::optional<QString> saving = storeWriteMessage(error))
        return *saving;
    const ErrorFacts facts = errorFacts(error);
    const QString signedOut = QStringLiteral("登录已失效");
    const QString noPoints = QStringLiteral("积分不足，请先充值");
    const QString missing = QStringLiteral("角色不存在");
    const QString network = QStringLiteral("网络错误");
    const QString unavailable = QStringLiteral("模型不可用");
    if (facts.status) {
        // A status decides alone: 500 gives "模型不可用" even when the text speaks of a timeout. The
        // text is searched only when no status is known.
        switch (*facts.status) {
        case 401:
        case 403:
            return signedOut;
        case 402:
            return noPoints;
        case 404:
            return missing;
        default:
            return unavailable;
        }
    }
    const QString& text = facts.text;
    if (containsAny(text, {"401", "403", "登录已失效"}))
        return signedOut;
    if (containsAny(text, {"402", "积分不足"}))
        return noPoints;
    if (containsAny(text, {"404", "角色不存在"}))
        return missing;
    const QString lower = text.toLower();
    if (lower.contains(QStringLiteral("timeout")) || containsAny(text, {"TimeoutException", "ClientException"}))
        return network;
    // The transport's own failure texts ("Connection refused", "Connection aborted",
    // "Network is unreachable") are network failures as well.
    if (containsAny(lower, {"socketexception", "timed out", "failed host lookup", "connection reset",
                            "connection closed", "curl", "ssl", "connection refused", "connection aborted",
                            "network is unreachable"}))
        return network;
    return unavailable;
}

bool AppState::isRetryableReplyError(const std::exception_ptr& error)
{
    // Asking the model again does not make the device able to save.
    if (storeWriteMessage(error))
        return false;
    const ErrorFacts facts = errorFacts(error);
    // A 500 is tried again; 401, 402, 403 and 404 are not, as the same request would meet the same
    // refusal.
    if (facts.status)
        return *facts.status != 401 && *facts.status != 402 && *facts.status != 403 && *facts.status != 404;
    // Without a status the codes are looked for in the text, so "error 404" stops the retry and an
    // empty text allows it.
    return !containsAny(facts.text.toLower(), {"401", "402", "403", "404", "积分不足", "登录已失效", "角色不存在"});
}

bool AppState::isBlockedReplyContent(const QString& text)
{
    // The text is lowered to match the markers, which count wherever they stand in the reply.
    return containsAny(text.toLower(), {"the request was rejected because it was considered high risk",
                                        "considered high risk", "request was rejected"});
}

// ---- side effects of a finished reply ----

void AppState::incrementCharacterUsageEverywhere(qint64 characterId)
{
    std::optional<Character> found;
    // The first copy found supplies the count for all places: 12 there becomes 13 everywhere. A
    // character in neither list is left uncounted.
    for (const QList<Character>* list : {&characters, &myCharacters}) {
        for (const Character& character : *list) {
            if (character.id == characterId) {
                found = character;
                break;
            }
        }
        if (found)
            break;
    }
    if (found)
        replaceCharacterEverywhere(found->copyWith({.usageCount = found->usageCount + 1}));
}

QCoro::Task<void> AppState::extractMemoriesIfNeeded(Character character, QList<ChatMessage> messages)
{
    // Settings that aren't loaded count as memory switched on.
    if (userSettings && !userSettings->memoryEnabled)
        co_return;
    qsizetype userMessages = 0;
    for (const ChatMessage& message : messages) {
        if (message.role == kUserRole && !message.hiddenFromChat)
            ++userMessages;
    }
    // Passes at 6, 12, 18 and so on. The lower bound is needed for 0, which the remainder test
    // alone would let through.
    if (userMessages <= 5 || userMessages % 6 != 0 || messages.isEmpty())
        co_return;
    // Extraction is tied to the id of the closing message, which has to be an assistant reply with
    // text.
    const ChatMessage& last = messages.last();
    if (last.role != kAssistantRole || last.content().isEmpty())
        co_return;
    try {
        auto extracting = repository_->chat().extractMemories(character, messages, last.id);
        co_await extracting;
    } catch (const std::exception&) {
        // Memories are derived again at the next sixth message.
    }
}

ChatMessage AppState::newReplyPlaceholder(const Character& character, qint64 conversationId, const QString& suffix,
                                          bool ephemeralPrompt) const
{
    ChatMessage placeholder;
    placeholder.id = newMessageId(conversationId, suffix);
    placeholder.characterId = character.id;
    placeholder.role = kAssistantRole;
    placeholder.createdAt = environment_.localNow();
    // This flag is how the engine finds its placeholder, and how an interruption knows what to
    // remove.
    placeholder.isStreaming = true;
    placeholder.ephemeralPrompt = ephemeralPrompt;
    return placeholder;
}

QString AppState::newMessageId(qint64 base, const QString& suffix) const
{
    // For base 42 at microsecond 1000 the ids are "42-1000-u" and "42-1000-a": the suffix keeps a
    // question and its reply apart when both are made in the same microsecond.
    return QString::number(base) + QLatin1Char('-') + QString::number(environment_.nowMicros()) + suffix;
}

} // namespace korvel
