#pragma once

#include "models/character.h"
#include "models/chat_message.h"
#include "models/conversation_settings.h"
#include "services/api_client.h"
#include "utils/json.h"
#include "utils/micro_date_time.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace korvel {

// The reply of the model: plain UTF-8 text chunks in arrival order, and the response
// headers (lower-case names).
struct ChatStreamResponse {
    std::shared_ptr<TextChunkStream> stream;
    HttpHeaders headers;
};

// Requests every AI reply: builds the body of POST "/chat/stream" from the character,
// the history, the prompt, extra messages and the conversation's settings, and opens
// the streamed request on the shared client. Keeps no state between calls.
class ChatStreamService {
public:
    using Clock = std::function<MicroDateTime()>;

    // `clock` gives the current local time stamped on messages that have none.
    explicit ChatStreamService(ApiClient* apiClient, Clock clock = &MicroDateTime::currentLocal);

    ApiClient* apiClient() const { return apiClient_; }

    // `extraMessages` are JSON objects with text "role" (default "user") and text
    // "content" (default ""); any other value fails the call before anything is sent.
    QCoro::Task<ChatStreamResponse> streamReply(Character character, QList<Json> extraMessages,
                                                QList<ChatMessage> history, QString prompt,
                                                ConversationSettings settings);

private:
    // The request body, keys in wire order. Throws ApiError for a malformed extra message.
    Json buildRequestBody(const Character& character, const QList<Json>& extraMessages,
                          const QList<ChatMessage>& history, const QString& prompt,
                          const ConversationSettings& settings) const;

    QPointer<ApiClient> apiClient_;
    Clock clock_;
};

// The AI execution meta of a reply from its response headers: "provider_key",
// "provider_name", "model_key", "model_name", "model_display", each the
// percent-decoded value of its "x-ai-..." header (names matched ignoring case), ""
// when absent. Throws ApiError for a broken escape or bytes that are not UTF-8.
Json parseAiStreamHeaders(const HttpHeaders& headers);

// An object is returned as it is; every other value gives an empty object.
Json normalizeAiExecutionMeta(const Json& value);

} // namespace korvel
