#pragma once

// One conversation's history as the service keeps it, served on the fake service:
// GET "/chats/<id>/messages" answers the newest `limit` messages created before
// "before_created_at" (all of them without it), never more than `pageCap`; POST stores
// what the client sent, replacing the history when "replace" is true and merging by id
// otherwise, and keeps it in time order. Header-only, like the other fixtures of the support folder.
//
//   CloudHistory cloud(f.service(), 5, turns(600));
//   ... the client replaces the conversation ...
//   QCOMPARE(cloud.messages.size(), 600);

#include "fake_service.h"

#include "models/chat_message.h"
#include "utils/micro_date_time.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <memory>

namespace korvel::testing {

class CloudHistory {
public:
    CloudHistory(FakeService& service, qint64 conversationId, QList<ChatMessage> initial, int pageCap = 100)
        : state_(std::make_shared<State>())
    {
        state_->messages = std::move(initial);
        state_->pageCap = pageCap;
        const QString path = QStringLiteral("/chats/%1/messages").arg(conversationId);
        std::weak_ptr<State> weak = state_;
        service.on("GET", path, [weak](const FakeRequest& request) {
            const std::shared_ptr<State> state = weak.lock();
            if (!state)
                return FakeResponse::empty(404);
            ++state->pagesServed;
            if (state->failPages)
                return FakeResponse::json(Json{{"message", "服务繁忙"}}, 503);
            const int limit =
                std::clamp(request.queryValue(QStringLiteral("limit")).toInt(), 1, std::max(1, state->pageCap));
            const auto before = MicroDateTime::parseIso(request.queryValue(QStringLiteral("before_created_at")));
            qsizetype end = state->messages.size();
            if (before) {
                end = 0;
                while (end < state->messages.size() && state->messages.at(end).createdAt.compareInstant(*before) < 0)
                    ++end;
            }
            Json page = Json::array();
            for (qsizetype i = std::max<qsizetype>(0, end - limit); i < end; ++i)
                page.push_back(state->messages.at(i).toJson());
            return FakeResponse::json(Json{{"data", page}});
        });
        service.on("POST", path, [weak](const FakeRequest& request) {
            const std::shared_ptr<State> state = weak.lock();
            if (!state)
                return FakeResponse::empty(404);
            if (!state->bearer.isEmpty() && request.header("authorization") != state->bearer) {
                ++state->foreignWrites;
                return FakeResponse::json(Json{{"message", "登录已失效"}}, 403);
            }
            if (state->failWrites)
                return FakeResponse::json(Json{{"message", "服务繁忙"}}, 503);
            const Json body = request.json();
            QList<ChatMessage> incoming;
            if (body.is_object() && body.contains("messages") && body["messages"].is_array())
                for (const Json& message : body["messages"])
                    incoming.append(ChatMessage::fromJson(message));
            ++state->writes;
            if (body.is_object() && body.value("replace", false)) {
                state->messages = incoming;
                ++state->replaces;
            } else {
                for (const ChatMessage& message : std::as_const(incoming)) {
                    auto same = std::find_if(state->messages.begin(), state->messages.end(),
                                             [&](const ChatMessage& kept) { return kept.id == message.id; });
                    if (same != state->messages.end())
                        *same = message;
                    else
                        state->messages.append(message);
                }
            }
            // Held in time order, as a service keeps them: a replace sends the order shown,
            // where a regenerated reply keeps its turn's place with a newer time.
            std::stable_sort(state->messages.begin(), state->messages.end(),
                             [](const ChatMessage& a, const ChatMessage& b) {
                                 return a.createdAt.compareInstant(b.createdAt) < 0;
                             });
            return FakeResponse::json(Json{{"data", Json::object()}});
        });
    }

    const QList<ChatMessage>& messages() const { return state_->messages; }
    int pagesServed() const { return state_->pagesServed; }
    int writes() const { return state_->writes; }
    int replaces() const { return state_->replaces; }
    // Every page request answers 503 from now on (or again normally).
    void setPagesFail(bool fail) { state_->failPages = fail; }
    // Every write answers 503 from now on (or again normally).
    void setWritesFail(bool fail) { state_->failWrites = fail; }
    // Writes must carry this Authorization header ("Bearer <token>"); others are refused
    // (403) and counted.
    void setAccountBearer(const QByteArray& bearer) { state_->bearer = bearer; }
    int foreignWrites() const { return state_->foreignWrites; }

private:
    struct State {
        QList<ChatMessage> messages; // oldest first
        int pageCap = 100;
        int pagesServed = 0;
        int writes = 0;
        int replaces = 0;
        bool failPages = false;
        bool failWrites = false;
        QByteArray bearer;
        int foreignWrites = 0;
    };
    std::shared_ptr<State> state_;
};

} // namespace korvel::testing
