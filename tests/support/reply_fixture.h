#pragma once

// Helpers for tests of sending and reply runs: scripted reply streams on the fake
// service, ready-made messages, and a transcript of what the state published.

#include "fake_service.h"
#include "message_events.h"

#include "models/character.h"
#include "models/chat_message.h"

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace korvel {
class AppState;
} // namespace korvel

namespace korvel::testing {

// A character whose default conversation has the character's id.
Character replyCharacter(qint64 id, const QString& name = QStringLiteral("小雪"));

// A finished message of a conversation, created at the given microseconds.
ChatMessage userMessage(const QString& id, const QString& text, qint64 micros, qint64 characterId = 5);
ChatMessage assistantMessage(const QString& id, const QString& text, qint64 micros, qint64 characterId = 5);

// A streamed reply: the chunks, each sent `gapMs` after the one before.
FakeResponse replyStream(const QStringList& chunks, int gapMs = 0);

// POST /chat/stream answers each request with the next response; the last one repeats.
void serveReplies(FakeService& service, QList<FakeResponse> responses);

// One notification of the state: the conversation's messages and sending flag then.
struct PublishedState {
    QList<ChatMessage> messages;
    bool sending = false;
    // The conversation's message events that came with the notification (see MessageEventLog).
    QStringList events;
};

// Records every changed() of the state for one conversation; `onChange` (when set)
// runs after each record. The message events are checked to rebuild the list: a
// notification whose events leave a list other than the state's is recorded in faults().
class ReplyTranscript {
public:
    ReplyTranscript(AppState& state, qint64 conversationId);
    ~ReplyTranscript();

    const QList<PublishedState>& states() const { return *states_; }
    const QStringList& faults() const { return *faults_; }
    // The contents of the conversation's messages at each notification.
    QList<QStringList> contents() const;
    std::function<void(const PublishedState&)> onChange;

private:
    std::shared_ptr<QList<PublishedState>> states_ = std::make_shared<QList<PublishedState>>();
    std::shared_ptr<QStringList> faults_ = std::make_shared<QStringList>();
    std::shared_ptr<MessageEventLog> events_;
    QMetaObject::Connection changed_;
};

} // namespace korvel::testing
