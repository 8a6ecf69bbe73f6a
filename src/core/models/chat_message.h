#pragma once

// One message of a conversation with a character, the quote a user message can carry,
// and the merge of two message lists of one conversation.

#include "utils/json.h"
#include "utils/micro_date_time.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// The quote of an earlier message attached to a new one.
struct ChatMessageQuote {
    QString messageId = {};
    QString content = {};
    QString preview = {};
    bool isUser = false;

    bool operator==(const ChatMessageQuote&) const = default;

    // Every text trimmed, default ""; "is_user" a flag, default false.
    static ChatMessageQuote fromJson(const Json& json);
    // {"message_id", "content", "preview", "is_user"}, always all four.
    Json toJson() const;
};

struct ChatMessage {
    QString id = {};
    qint64 characterId = 0;
    // "user" or "assistant"; other roles read from JSON are kept.
    QString role = {};
    // The text given at construction or read; what is shown is `content()`.
    QString rawContent = {};
    MicroDateTime createdAt = {};
    bool isStreaming = false;
    bool hiddenFromChat = false;
    bool ephemeralPrompt = false;
    // All generated versions of an assistant reply.
    QStringList alternatives = {};
    // Stored unclamped; clamped wherever it is used.
    qint64 selectedAlternativeIndex = 0;
    std::optional<ChatMessageQuote> quote = {};
    std::optional<QString> modelName = {};

    bool operator==(const ChatMessage&) const = default;

    // The arguments of copyWith; an argument left out keeps the old value. Designated
    // initialisers must follow this order.
    struct Changes {
        std::optional<QString> content = {};
        std::optional<bool> ephemeralPrompt = {};
        std::optional<bool> isStreaming = {};
        std::optional<QString> modelName = {};
        std::optional<ChatMessageQuote> quote = {};
        std::optional<qint64> selectedAlternativeIndex = {};
    };

    static ChatMessage fromJson(const Json& json);
    Json toJson() const;

    // An assistant message ("assistant" exactly) with at least one alternative.
    bool isAssistantWithAlternatives() const;
    // The shown text: the selected alternative of an assistant message with
    // alternatives, else rawContent.
    QString content() const;
    // The selected alternative's clamped index for an assistant message with
    // alternatives, else 0.
    int currentAlternativeIndex() const;
    // The number of alternatives of an assistant message with alternatives, else 1.
    int alternativeCount() const;
    // The text sent to the model: content, preceded by the quoted text when there is a quote.
    QString aiContent() const;

    // Replaces the shown text (the selected alternative as well for an assistant
    // message with alternatives) and the other given fields. It cannot clear the
    // quote or the model name.
    ChatMessage copyWith(const Changes& changes) const;
    // Selects the alternative at index (clamped) of an assistant message with
    // alternatives; any other message is returned unchanged.
    ChatMessage selectAlternative(qint64 index) const;
    // Merges an incoming copy of this stored message: a copy without alternatives only
    // moves the selection and brings its streaming flag, quote and model name.
    ChatMessage mergeWith(const ChatMessage& incoming) const;

private:
    int normalizedAlternativeIndex() const;
    qint64 selectedIndexFor(const QString& text) const;
};

// Joins two message lists of one conversation by id: incoming messages merge into
// stored ones of the same id, new ones are added; the result is sorted by creation
// instant, then the user's message first, then by id.
QList<ChatMessage> mergeChatMessages(const QList<ChatMessage>& existing, const QList<ChatMessage>& incoming);

} // namespace korvel
