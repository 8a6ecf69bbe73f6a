#pragma once

// What the store holds for one conversation it has open: the messages shown and the
// state of loading them, of the running reply and of the reply suggestions. AppState
// keeps one record per conversation id; the map-like views named after single slices
// (AppState::chatMessages, chatSending, ...) read through these records.

#include "models/chat_message.h"
#include "state/chat_reply_run.h"
#include "utils/json.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <optional>

namespace korvel {

struct ConversationChat {
    // The messages shown, oldest first. None until the conversation was first shown;
    // an empty list is a conversation known to hold nothing.
    std::optional<QList<ChatMessage>> messages;
    // The first load of the messages runs.
    bool loading = false;
    // An older page is loading.
    bool olderLoading = false;
    // Older messages are left to load.
    bool hasOlder = false;
    // A reply is being produced.
    bool sending = false;
    // The current reply run; none while no reply runs.
    std::shared_ptr<ChatReplyRun> replyRun;
    // Reply suggestions; none when none were asked for or they were dismissed.
    std::optional<QStringList> suggestions;
    bool suggestionsLoading = false;
    // Details returned with the last suggestions, and with the last reply's response.
    std::optional<Json> suggestionMeta;
    std::optional<Json> aiExecutionMeta;
    // Which life of the conversation's record this is. Clearing or deleting the
    // conversation (or resetting the store) ends a life; work that started under an
    // earlier one sees a different number and leaves the conversation alone.
    quint64 life = 0;

    // Equal in everything but the messages and the life number.
    bool sameStateAs(const ConversationChat& other) const
    {
        return loading == other.loading && olderLoading == other.olderLoading && hasOlder == other.hasOlder
            && sending == other.sending && replyRun == other.replyRun && suggestions == other.suggestions
            && suggestionsLoading == other.suggestionsLoading && suggestionMeta == other.suggestionMeta
            && aiExecutionMeta == other.aiExecutionMeta;
    }
};

// A read-only view of one slice of every conversation record, keyed by conversation
// id, with the reading side of a map. A conversation is in the view when its record
// holds the slice: a list or value that is present, a flag that is set, a run.
template <typename T>
class ConversationSliceView {
public:
    using Read = std::optional<T> (*)(const ConversationChat&);
    ConversationSliceView(const QHash<qint64, ConversationChat>& chats, Read read) : chats_(chats), read_(read) {}
    ConversationSliceView(const ConversationSliceView&) = delete;
    ConversationSliceView& operator=(const ConversationSliceView&) = delete;

    bool contains(qint64 conversationId) const { return get(conversationId).has_value(); }
    T value(qint64 conversationId, const T& fallback = T()) const { return get(conversationId).value_or(fallback); }
    // The conversations in the view, ascending.
    QList<qint64> keys() const
    {
        QList<qint64> ids;
        for (auto it = chats_.cbegin(); it != chats_.cend(); ++it) {
            if (read_(it.value()))
                ids.append(it.key());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    qsizetype size() const { return keys().size(); }
    bool isEmpty() const
    {
        return std::none_of(chats_.cbegin(), chats_.cend(),
                            [this](const ConversationChat& chat) { return read_(chat).has_value(); });
    }

private:
    std::optional<T> get(qint64 conversationId) const
    {
        const auto found = chats_.constFind(conversationId);
        return found == chats_.cend() ? std::nullopt : read_(*found);
    }

    const QHash<qint64, ConversationChat>& chats_;
    Read read_;
};

} // namespace korvel
