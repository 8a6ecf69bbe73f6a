#pragma once

// Follows the message events of one conversation the way a message list would: a log of
// the events as short texts, and a mirror list kept up to date from the events alone
// (a message is read from the state only at the indexes an event names).
//
//   MessageEventLog log(state, 5);
//   ... an operation ...
//   QCOMPARE(log.takeEvents(), (QStringList{"appended 2 2"}));
//   QCOMPARE(log.mirror(), state.messagesFor(5));
//
// Texts: "reset", "appended <first> <count>", "replaced <index> <id>",
// "removed <first> <count>", "prepended <count>".

#include "state/app_state.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace korvel::testing {

class MessageEventLog {
public:
    MessageEventLog(AppState& state, qint64 conversationId)
    {
        auto data = data_;
        data->mirror = state.messagesFor(conversationId);
        AppState* source = &state;
        const auto mine = [conversationId](qint64 id) { return id == conversationId; };
        connections_ << QObject::connect(&state, &AppState::messagesReset, [=](qint64 id) {
            if (!mine(id))
                return;
            data->events << QStringLiteral("reset");
            data->mirror = source->messagesFor(id);
        });
        connections_ << QObject::connect(&state, &AppState::messagesAppended, [=](qint64 id, qsizetype first,
                                                                                  qsizetype count) {
            if (!mine(id))
                return;
            data->events << QStringLiteral("appended %1 %2").arg(first).arg(count);
            if (first != data->mirror.size())
                data->faults << QStringLiteral("appended at %1 to %2 messages").arg(first).arg(data->mirror.size());
            data->mirror.append(source->messagesFor(id).mid(first, count));
        });
        connections_ << QObject::connect(&state, &AppState::messageReplaced, [=](qint64 id, qsizetype index,
                                                                                 const QString& messageId) {
            if (!mine(id))
                return;
            data->events << QStringLiteral("replaced %1 %2").arg(index).arg(messageId);
            const QList<ChatMessage> now = source->messagesFor(id);
            if (index < 0 || index >= data->mirror.size() || index >= now.size() || now.at(index).id != messageId) {
                data->faults << QStringLiteral("replaced %1 out of place").arg(index);
                return;
            }
            data->mirror[index] = now.at(index);
        });
        connections_ << QObject::connect(&state, &AppState::messagesRemoved, [=](qint64 id, qsizetype first,
                                                                                qsizetype count) {
            if (!mine(id))
                return;
            data->events << QStringLiteral("removed %1 %2").arg(first).arg(count);
            if (first < 0 || count < 1 || first + count > data->mirror.size()) {
                data->faults << QStringLiteral("removed %1 %2 out of range").arg(first).arg(count);
                return;
            }
            data->mirror.remove(first, count);
        });
        connections_ << QObject::connect(&state, &AppState::olderMessagesPrepended, [=](qint64 id, qsizetype count) {
            if (!mine(id))
                return;
            data->events << QStringLiteral("prepended %1").arg(count);
            data->mirror = source->messagesFor(id).mid(0, count) + data->mirror;
        });
    }
    ~MessageEventLog()
    {
        for (const QMetaObject::Connection& connection : std::as_const(connections_))
            QObject::disconnect(connection);
    }
    MessageEventLog(const MessageEventLog&) = delete;
    MessageEventLog& operator=(const MessageEventLog&) = delete;

    const QStringList& events() const { return data_->events; }
    // The events so far, and a fresh log from here.
    QStringList takeEvents() { return std::exchange(data_->events, {}); }
    // The list as the events built it.
    const QList<ChatMessage>& mirror() const { return data_->mirror; }
    // Events that could not apply to the mirror (an index out of place).
    const QStringList& faults() const { return data_->faults; }

private:
    struct Data {
        QStringList events;
        QStringList faults;
        QList<ChatMessage> mirror;
    };
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
    QList<QMetaObject::Connection> connections_;
};

} // namespace korvel::testing
