/*
 * Builds the JSON body of a chat request, sends it through the API client as a stream, and reads
 * the AI details out of the response headers. buildRequestBody gathers character, history, extra
 * messages and settings into one object, and streamReply posts it and returns the stream together
 * with its headers. parseAiStreamHeaders works on such headers separately, since streamReply does
 * not call it. Input that cannot be used, such as an extra message that is not an object or a
 * broken percent escape, ends in an ApiError.
 */
#include "services/chat_stream_service.h"

#include <QUtf8StringView>

#include <algorithm>
#include <array>
#include <utility>

namespace korvel {

namespace {

// Pads with a leading zero: 7 gives "07", 12 stays "12".
QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// "year-month-day hours:minutes:seconds" in the zone the time is held in.
QString formatDateTime(const MicroDateTime& time)
{
    // Date and clock come from one conversion, so both are in the same zone. Fractions of a second
    // are dropped.
    const QDateTime dateTime = time.toDateTime();
    const QDate date = dateTime.date();
    const QTime clock = dateTime.time();
    return QString::number(date.year()) + u'-' + twoDigits(date.month()) + u'-' + twoDigits(date.day()) + u' '
        + twoDigits(clock.hour()) + u':' + twoDigits(clock.minute()) + u':' + twoDigits(clock.second());
}

Json messageJson(const QString& role, const QString& content, const QString& createdAt)
{
    Json message = Json::object();
    message["role"] = role;
    message["content"] = content;
    message["created_at"] = createdAt;
    return message;
}

// The text under `key` of an extra message, or `fallback` when it is missing.
QString extraText(const Json& message, const char* key, const QString& fallback)
{
    const auto it = message.find(key);
    if (it == message.end())
        return fallback;
    // A key that is present but holds null or a number is an error; the fallback covers only a
    // missing key.
    if (!it->is_string())
        throw ApiError(QStringLiteral("Extra message \"%1\" must be text").arg(QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

// Returns 0 to 15, or -1 for anything else, so callers can test for a negative value.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%" and two hex digits is a byte; "+" and everything else stay; the bytes are UTF-8.
QString percentDecodeUtf8(const QString& value)
{
    // Header values read off the wire hold their bytes as Latin-1 characters.
    const bool latin1 = std::all_of(value.cbegin(), value.cend(), [](QChar c) { return c.unicode() <= 0xFF; });
    // Latin-1 turns each character back into the one byte it stood for, so unescaped UTF-8 in a
    // header survives. Text with characters above 0xFF cannot be such bytes and is encoded as
    // UTF-8.
    const QByteArray raw = latin1 ? value.toLatin1() : value.toUtf8();
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes.append(raw[i]);
            continue;
        }
        // The bounds checks make an escape cut off by the end of the value, such as "%4", fail
        // like one with wrong digits.
        const int high = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
        const int low = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw ApiError(QStringLiteral("Malformed percent escape in a response header"));
        // "%E4" gives 14 * 16 + 4 = 228, the byte 0xE4. The loop's own step passes the percent
        // sign, and the extra two pass the digits.
        bytes.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked once all bytes are in, because one character may span several escapes. fromUtf8
    // alone would quietly substitute replacement characters.
    if (!QUtf8StringView(bytes).isValidUtf8())
        throw ApiError(QStringLiteral("Malformed UTF-8 in a response header"));
    return QString::fromUtf8(bytes);
}

} // namespace

ChatStreamService::ChatStreamService(ApiClient* apiClient, Clock clock)
    : apiClient_(apiClient)
    , clock_(std::move(clock))
{
}

Json ChatStreamService::buildRequestBody(const Character& character, const QList<Json>& extraMessages,
                                         const QList<ChatMessage>& history, const QString& prompt,
                                         const ConversationSettings& settings) const
{
    Json body = Json::object();
    body["character_id"] = character.id;
    Json promptMessages = Json::array();
    // Only the first preset message goes here, so the array holds one entry or none.
    if (!character.promptMessages.isEmpty())
        promptMessages.push_back(character.promptMessages.first().toJson());
    body["prompt_messages"] = std::move(promptMessages);
    body["prompt"] = prompt;

    Json messages = Json::array();
    // The other presets open a new conversation: with three presets and no history, those at 1 and
    // 2 are sent here. Once there is history they are left out.
    if (history.isEmpty()) {
        for (qsizetype i = 1; i < character.promptMessages.size(); ++i) {
            const CharacterPromptMessage& message = character.promptMessages[i];
            messages.push_back(messageJson(message.role, message.content, formatDateTime(clock_())));
        }
    }
    for (const ChatMessage& message : history)
        messages.push_back(messageJson(message.role, message.aiContent(), formatDateTime(message.createdAt)));
    // Extras come last, after the presets or history, in the order given. An empty object becomes
    // a user message with empty text.
    for (const Json& extra : extraMessages) {
        if (!extra.is_object())
            throw ApiError(QStringLiteral("Extra message must be an object"));
        const QString role = extraText(extra, "role", QStringLiteral("user"));
        const QString content = extraText(extra, "content", QString());
        messages.push_back(messageJson(role, content, formatDateTime(clock_())));
    }
    body["messages"] = std::move(messages);

    if (settings.aiModelId)
        body["ai_model_id"] = *settings.aiModelId;
    body["max_input_messages"] = settings.maxInputMessages;
    body["humanized_reply_enabled"] = settings.humanizedReplyEnabled;
    // A humanized reply is requested unstreamed, so the two flags are always opposite.
    body["stream"] = !settings.humanizedReplyEnabled;
    // With default parameters these keys are absent from the body altogether.
    if (!settings.useDefaultModelParameters) {
        body["temperature"] = settings.temperature;
        body["max_tokens"] = settings.maxTokens;
        body["top_p"] = settings.topP;
        body["presence_penalty"] = settings.presencePenalty;
        body["frequency_penalty"] = settings.frequencyPenalty;
    }
    return body;
}

// The arguments are taken by value so that the coroutine owns them, whatever the caller does with
// its own copies.
QCoro::Task<ChatStreamResponse> ChatStreamService::streamReply(Character character, QList<Json> extraMessages,
                                                               QList<ChatMessage> history, QString prompt,
                                                               ConversationSettings settings)
{
    // Kept as a local of the coroutine, so the body outlives the wait for the response.
    const Json body = buildRequestBody(character, extraMessages, history, prompt, settings);
    QPointer<ApiClient> client = apiClient_;
    if (!client)
        throw ApiError(QStringLiteral("Connection aborted: no service client"));
    auto request = client->postStream(body);
    ApiStreamResponse response = co_await request;
    co_return ChatStreamResponse{std::move(response.stream), std::move(response.headers)};
}

Json parseAiStreamHeaders(const HttpHeaders& headers)
{
    // The header names must be lower case here, since only the received name is lowered before
    // comparing.
    static const std::array<std::pair<const char*, const char*>, 5> names{{
        {"provider_key", "x-ai-provider-key"},
        {"provider_name", "x-ai-provider-name"},
        {"model_key", "x-ai-model-key"},
        {"model_name", "x-ai-model-name"},
        {"model_display", "x-ai-model-display"},
    }};
    Json meta = Json::object();
    for (const auto& [key, header] : names) {
        QString value;
        for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
            if (it.key().toLower() == QLatin1String(header)) {
                value = percentDecodeUtf8(it.value());
                break;
            }
        }
        // Set even when no header matched, so the result has all five keys.
        meta[key] = value;
    }
    return meta;
}

// Null, arrays and plain values become an empty object, so callers can look up keys without
// checking the type.
Json normalizeAiExecutionMeta(const Json& value)
{
    return value.is_object() ? value : Json::object();
}

} // namespace korvel
