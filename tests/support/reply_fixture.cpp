/*
 * Builds finished chat messages and scripted reply streams, and records what an AppState publishes
 * for one conversation. Tests queue responses on the fake service, let the state send, then read
 * the transcript. At every changed() signal the transcript takes the conversation's list, its
 * sending flag and its message events, and compares the list with the one the event log rebuilt.
 */
#include "reply_fixture.h"

#include "state/app_state.h"

namespace korvel::testing {

Character replyCharacter(qint64 id, const QString& name)
{
    Character character;
    character.id = id;
    character.name = name;
    return character;
}

namespace {

ChatMessage finishedMessage(const QString& id, const QString& role, const QString& text, qint64 micros,
                            qint64 characterId)
{
    ChatMessage message;
    message.id = id;
    message.characterId = characterId;
    message.role = role;
    message.rawContent = text;
    message.createdAt = MicroDateTime::fromMicrosecondsSinceEpoch(micros, false);
    return message;
}

} // namespace

ChatMessage userMessage(const QString& id, const QString& text, qint64 micros, qint64 characterId)
{
    return finishedMessage(id, QStringLiteral("user"), text, micros, characterId);
}

ChatMessage assistantMessage(const QString& id, const QString& text, qint64 micros, qint64 characterId)
{
    return finishedMessage(id, QStringLiteral("assistant"), text, micros, characterId);
}

FakeResponse replyStream(const QStringList& chunks, int gapMs)
{
    QList<FakeChunk> pieces;
    // The first chunk goes out at once, so three chunks with a gap of 50 get the delays 0, 50 and
    // 50.
    for (qsizetype i = 0; i < chunks.size(); ++i)
        pieces.append(FakeChunk{chunks.at(i).toUtf8(), i == 0 ? 0 : gapMs});
    return FakeResponse::stream(pieces);
}

void serveReplies(FakeService& service, QList<FakeResponse> responses)
{
    // The handler shares this queue across requests. Responses A and B answer three requests as A,
    // B, B; the list must hold at least one, as first() needs an element.
    auto queue = std::make_shared<QList<FakeResponse>>(std::move(responses));
    service.on("POST", QStringLiteral("/chat/stream"), [queue](const FakeRequest&) {
        return queue->size() > 1 ? queue->takeFirst() : queue->first();
    });
}

ReplyTranscript::ReplyTranscript(AppState& state, qint64 conversationId)
{
    auto states = states_;
    auto faults = faults_;
    auto events = events_ = std::make_shared<MessageEventLog>(state, conversationId);
    AppState* source = &state;
    changed_ = QObject::connect(&state, &AppState::changed, [this, states, faults, events, source, conversationId] {
        PublishedState published{source->messagesFor(conversationId), source->chatSendingFor(conversationId),
                                 events->takeEvents()};
        // The number is taken before the append, so "notification 2" is states()[2].
        if (events->mirror() != published.messages || !events->faults().isEmpty())
            faults->append(QStringLiteral("notification %1: %2").arg(states->size()).arg(published.events.join(u", ")));
        states->append(published);
        if (onChange)
            onChange(published);
    });
}

ReplyTranscript::~ReplyTranscript()
{
    // The connected lambda holds `this` for onChange, so the connection must not outlive the
    // transcript.
    QObject::disconnect(changed_);
}

QList<QStringList> ReplyTranscript::contents() const
{
    QList<QStringList> out;
    for (const PublishedState& published : *states_) {
        QStringList texts;
        for (const ChatMessage& message : published.messages)
            texts.append(message.content());
        out.append(texts);
    }
    return out;
}

} // namespace korvel::testing
