/*
 * Sends the application's HTTP requests, turns the answers into JSON objects or a text stream, and
 * moves to another route when the network fails. A public request wraps a single-attempt function
 * in a recovery wrapper; the attempt reads the current base URL, builds the request, waits for the
 * reply under a deadline and decodes the body. Failures travel as ApiError, with a status when the
 * service refused and without one when the transport failed, and that difference decides whether
 * other routes are tried. The chosen route is held by the client and mirrored in a process-wide
 * value. Coroutines may outlive the client or a reply, so guarded pointers are tested after each
 * wait.
 */
#include "services/api_client.h"

#include "async/task_scope.h"

#include "services/network_errors.h"
#include "utils/form_encoding.h"
#include "utils/text_utils.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QUtf8StringView>


#include <array>
#include <coroutine>

namespace korvel {

namespace {

// A coroutine can be resumed from inside one of the reply's own signals, and its handle may go out
// of scope there. Deleting the reply at once would destroy an object that is still emitting, so
// deletion is left to the event loop.
struct DeleteLater {
    void operator()(QObject* object) const
    {
        if (object)
            object->deleteLater();
    }
};
using ReplyHandle = std::unique_ptr<QNetworkReply, DeleteLater>;

// Resumes the awaiting coroutine at the reply's next event: head, body bytes, end
// or destruction. Holds a plain pointer (the caller checks that the reply is alive
// before awaiting) so that the awaiter is trivially destructible: GCC 12 mishandles
// temporaries with destructors inside co_await expressions. For the same reason the
// coroutines below name every task before awaiting it.
struct NextReplyEvent {
    QNetworkReply* reply;

    // A finished reply emits no further progress signals, so suspending on it could leave the
    // coroutine asleep for good.
    bool await_ready() const noexcept { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The lambda is copied into four connections before the array is filled, so the array is
        // shared and each copy sees all four handles when it runs.
        auto connections = std::make_shared<std::array<QMetaObject::Connection, 4>>();
        // The work resumes in the task scope it waited in, so its next request joins it.
        auto resume = [handle, connections, scope = detail::currentScope()]() {
            // Disconnecting drops the lambdas that own the shared array, so the loop works on a
            // local copy. All four connections must go before resuming: a second signal would
            // otherwise resume a coroutine that has already moved on.
            const auto held = *connections;
            for (const auto& connection : held)
                QObject::disconnect(connection);
            detail::resumeInScope(handle, scope);
        };
        (*connections)[0] = QObject::connect(reply, &QNetworkReply::metaDataChanged, resume);
        (*connections)[1] = QObject::connect(reply, &QNetworkReply::readyRead, resume);
        (*connections)[2] = QObject::connect(reply, &QNetworkReply::finished, resume);
        (*connections)[3] = QObject::connect(reply, &QObject::destroyed, resume);
    }
    void await_resume() const noexcept {}
};

// Empty until a response head has been received. After the end of a reply, an empty value means
// that no HTTP answer came at all.
std::optional<int> statusOf(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// The head of the final answer is in (a redirect that is being followed is not).
bool hasFinalHead(const QNetworkReply* reply)
{
    // With 302 this is false and the wait goes on; with 200 or 404 it is true.
    const auto status = statusOf(reply);
    return status && (*status < 300 || *status >= 400);
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

ApiError malformedUtf8()
{
    return ApiError(QStringLiteral("Malformed UTF-8 in the response body"));
}

// UTF-8 text of a body. Malformed bytes fail a successful answer; in a refusal they
// are replaced, so that the refusal keeps its status and message.
QString decodeUtf8(const QByteArray& body, bool strict)
{
    if (strict && !QUtf8StringView(body).isValidUtf8())
        throw malformedUtf8();
    return QString::fromUtf8(body);
}

// A JSON media type without charset is UTF-8; a known charset selects its encoding;
// anything else is Latin-1. UTF-8 is decoded as decodeUtf8 does.
QString decodeByCharset(const QByteArray& body, const QByteArray& contentType, bool strict)
{
    // For 'application/json; charset="utf-8"' the media type is "application/json" and the charset
    // becomes utf-8 without its quotes. Names are compared in lower case, and if charset is given
    // twice the last one wins.
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mediaType = parts.value(0).trimmed().toLower();
    std::optional<QByteArray> charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed().toLower() == "charset") {
            QByteArray value = param.mid(eq + 1).trimmed();
            // The length test keeps a value made of one lone quote from counting as a quoted pair.
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            charset = value;
        }
    }
    if (charset) {
        const auto encoding = QStringConverter::encodingForName(charset->constData());
        if (encoding && *encoding == QStringConverter::Utf8)
            return decodeUtf8(body, strict);
        // The System encoding depends on the machine the client runs on, so it is refused here and
        // the body is read as Latin-1, like one with an unknown charset.
        if (encoding && *encoding != QStringConverter::System) {
            QStringDecoder decoder(*encoding);
            return decoder.decode(body);
        }
        return QString::fromLatin1(body);
    }
    if (mediaType == "application/json" || mediaType.endsWith("+json"))
        return decodeUtf8(body, strict);
    return QString::fromLatin1(body);
}

QString nestedTooDeeply()
{
    return QStringLiteral("API response nests deeper than %1 levels").arg(maxJsonNesting);
}

// The server's "message" (trimmed) when the body is an object carrying a non-blank
// text there; else the whole trimmed body; "" for an empty body.
QString extractErrorMessage(const QString& body)
{
    const QString trimmed = trimText(body);
    if (trimmed.isEmpty())
        return {};
    const QByteArray bytes = trimmed.toUtf8();
    // Depth is measured on the raw bytes before parsing, so an overly nested body never reaches
    // the parser. Here the finding becomes the message, which lets the refusal keep its status;
    // decodeJsonObject throws instead.
    if (exceedsJsonNesting(bytes))
        return nestedTooDeeply();
    if (const auto json = parseJson(bytes); json && json->is_object()) {
        const auto it = json->find("message");
        if (it != json->end() && it->is_string()) {
            const QString message = trimText(fromStd(it->get<std::string>()));
            if (!message.isEmpty())
                return message;
        }
    }
    return trimmed;
}

void ensureSuccess(int status, const QString& body, const QString& fallbackPrefix)
{
    if (isSuccess(status))
        return;
    // The prefix ends in an open parenthesis that is closed here: an empty 502 answer gives "API
    // request failed (502)". The status goes into the error, which keeps shouldTryFailover from
    // taking a refusal for a network failure.
    QString message = extractErrorMessage(body);
    if (message.isEmpty())
        message = fallbackPrefix + QString::number(status) + u')';
    throw ApiError(message, status);
}

// Blank and unparsable bodies share the caller's message, while too deep nesting and a valid
// non-object value such as a list get their own. None of these errors carries a status.
Json decodeJsonObject(const QString& body,
                      const QString& fallbackMessage = QStringLiteral("API returned an empty or invalid JSON response"))
{
    const QString trimmed = trimText(body);
    if (trimmed.isEmpty())
        throw ApiError(fallbackMessage);
    const QByteArray bytes = trimmed.toUtf8();
    if (exceedsJsonNesting(bytes))
        throw ApiError(nestedTooDeeply());
    std::optional<Json> json = parseJson(bytes);
    if (!json)
        throw ApiError(fallbackMessage);
    if (!json->is_object())
        throw ApiError(QStringLiteral("API response is not a JSON object"));
    return std::move(*json);
}

Json successObject()
{
    return Json{{"success", true}};
}

// A file name fit for a Content-Disposition parameter: the base name without
// quotes, backslashes and line breaks.
QByteArray safeFileName(const QString& filename)
{
    // "C:\pics\cat.png" has its last separator at index 7, so the name starts at 8 and is
    // "cat.png". Without a separator both searches give -1 and the whole name is kept.
    const qsizetype cut = std::max(filename.lastIndexOf(u'/'), filename.lastIndexOf(u'\\'));
    QString base = filename.mid(cut + 1);
    base.remove(u'"').remove(u'\\').remove(u'\r').remove(u'\n');
    return base.toUtf8();
}

// Removes the characters that could end the quoted parameter or its line. Unlike a file name, a
// field name is not cut at slashes.
QByteArray safeFieldName(const QString& name)
{
    QString cleaned = name;
    cleaned.remove(u'"').remove(u'\\').remove(u'\r').remove(u'\n');
    return cleaned.toUtf8();
}

HttpHeaders headersOf(const QNetworkReply* reply)
{
    HttpHeaders headers;
    // Names become lower-case keys, and values under the same key are joined in order: "1" and "2"
    // give "1,2". Only trailing white space is trimmed. The cast to uchar keeps bytes above 127
    // from turning negative in the test.
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        const QString key = QString::fromLatin1(name).toLower();
        QByteArray trimmedValue = value;
        while (!trimmedValue.isEmpty() && QChar::isSpace(static_cast<uchar>(trimmedValue.back())))
            trimmedValue.chop(1);
        const QString text = QString::fromLatin1(trimmedValue);
        const auto it = headers.find(key);
        if (it == headers.end())
            headers.insert(key, text);
        else
            *it += u',' + text;
    }
    return headers;
}

struct ArmedDeadline {
    std::shared_ptr<bool> fired;
    QPointer<QTimer> timer;
};

// Arms a deadline on the reply: when it expires the reply is aborted and `fired`
// reads true. With `headOnly` the deadline ends once the head is in.
ArmedDeadline armDeadline(QNetworkReply* reply, std::chrono::milliseconds deadline, bool headOnly)
{
    // Shared because the timer is a child of the reply and dies with it, while the waiting
    // coroutine may read the flag after that.
    auto fired = std::make_shared<bool>(false);
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    // The flag is set before the abort, since aborting can emit finished at once and resume the
    // waiter, which reads the flag to tell a timeout from another cancellation.
    QObject::connect(timer, &QTimer::timeout, reply, [reply, fired] {
        *fired = true;
        reply->abort();
    });
    if (headOnly) {
        // A redirect's head does not stop the timer, so the deadline covers the redirects as well
        // as the final head.
        auto stopAtHead = [reply, timer] {
            if (hasFinalHead(reply))
                timer->stop();
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, stopAtHead);
        QObject::connect(reply, &QNetworkReply::readyRead, timer, stopAtHead);
    }
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    timer->start(deadline);
    return {fired, timer};
}

// The base URL in use by the process; mirrors the last route choice of a client.
std::optional<QString>& processActiveBaseUrl()
{
    // One value for the whole process: whichever client sets its route last decides what the
    // static functions activeBaseUrl and configuredOrigin answer.
    static std::optional<QString> value;
    return value;
}

// Phrases of the transport failures after which another route is worth trying.
constexpr std::array<const char*, 11> failoverPhrases{
    "socketexception",   "clientexception",    "failed host lookup", "timed out",
    "timeout",           "connection reset",   "connection closed",  "connection aborted",
    "connection refused", "network is unreachable", "ssl",
};

} // namespace

// Redirects are followed only within the same origin, so the authorization headers added to each
// request are not carried to another host. A manager supplied by the caller keeps its own redirect
// policy.
QNetworkAccessManager* createHttpClient(QObject* parent)
{
    auto* manager = new QNetworkAccessManager(parent);
    manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    return manager;
}

ApiClient::ApiClient(QNetworkAccessManager* httpClient, QObject* parent)
    : ApiClient(defaultRoutes(), httpClient, parent)
{
}

ApiClient::ApiClient(QList<ApiRouteDefinition> routes, QNetworkAccessManager* httpClient, QObject* parent)
    : QObject(parent)
    , routes_(std::move(routes))
    , httpClient_(httpClient ? httpClient : createHttpClient(this))
{
    // A manager without a parent is adopted and dies with this client. One that has a parent keeps
    // it and may go away earlier, which is why the sending functions test httpClient_ first.
    if (!httpClient_->parent())
        httpClient_->setParent(this);
}

ApiClient::~ApiClient() = default;

QString ApiClient::configuredBaseUrl()
{
    return QStringLiteral(KORVEL_DEFAULT_API_BASE_URL);
}

QString ApiClient::baseUrl() const
{
    return currentBaseUrl_.value_or(configuredBaseUrl());
}

std::chrono::milliseconds ApiClient::scaled(std::chrono::milliseconds timeout) const
{
    // A 45000 ms limit with scale 0.5 becomes 22500 ms. With scale 0.00001 the product 0.45 is cut
    // to 0 and then raised to 1, so a positive limit never becomes a zero one.
    const auto ms = static_cast<qint64>(static_cast<double>(timeout.count()) * timeoutScale_);
    return std::chrono::milliseconds(std::max<qint64>(ms, 1));
}

QList<QPair<QByteArray, QByteArray>> ApiClient::headers(bool hasBody, bool noCache) const
{
    QList<QPair<QByteArray, QByteArray>> result;
    if (hasBody)
        result.emplaceBack("Content-Type", "application/json; charset=utf-8");
    if (noCache) {
        result.emplaceBack("Cache-Control", "no-cache, no-store, must-revalidate");
        result.emplaceBack("Pragma", "no-cache");
    }
    // A missing or blank token adds no authorization header. Otherwise the same trimmed token goes
    // out in both headers below.
    const QString token = trimText(authToken_.value_or(QString()));
    if (!token.isEmpty()) {
        result.emplaceBack("Authorization", "Bearer " + token.toUtf8());
        result.emplaceBack("X-Auth-Token", token.toUtf8());
    }
    return result;
}

QNetworkRequest ApiClient::buildRequest(const QString& base, const QString& path, bool cacheBust, bool hasBody,
                                        bool noCache) const
{
    // The two parts are joined as plain text, so the slash between them has to come from the path,
    // as it does in the paths built here.
    QUrl url(base + path);
    if (cacheBust) {
        // One value per name (the last), "_t" set to now, re-encoded as a form.
        QList<QPair<QString, QString>> items;
        // A repeated name keeps its first position and takes its last value: "a=1&b=2&a=3" becomes
        // a=3, b=2.
        for (const auto& [name, value] : parseFormQuery(url.query(QUrl::FullyEncoded))) {
            // Named again for the lambda: clang does not capture structured bindings.
            const QString& key = name;
            const auto it = std::find_if(items.begin(), items.end(), [&key](const auto& item) { return item.first == key; });
            if (it == items.end())
                items.append({name, value});
            else
                it->second = value;
        }
        const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
        // A "_t" already in the path is overwritten in place, so the final query holds exactly
        // one. Its current time in milliseconds makes repeated GET addresses differ and keeps
        // caches from answering them.
        const auto t = std::find_if(items.begin(), items.end(), [](const auto& item) { return item.first == u"_t"; });
        if (t == items.end())
            items.append({QStringLiteral("_t"), now});
        else
            t->second = now;
        // The query is already form-encoded, and strict mode stops QUrl from correcting it a
        // second time.
        url.setQuery(buildFormQuery(items), QUrl::StrictMode);
    }
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers(hasBody, noCache))
        request.setRawHeader(name, value);
    return request;
}

// Takes ownership of the reply and returns its complete body for any HTTP status; judging the
// status is left to the caller. With Deadline::Head the time limit ends at the final head, but the
// function still waits for the end of the body.
QCoro::Task<ApiClient::Answer> ApiClient::awaitAnswer(QNetworkReply* reply, std::chrono::milliseconds deadline,
                                                      Deadline kind)
{
    ReplyHandle owner(reply);
    QPointer<QNetworkReply> guard(reply);
    const auto timedOut = armDeadline(reply, deadline, kind == Deadline::Head).fired;
    // Waits for the end; also wakes when the reply is destroyed with its manager.
    while (guard && !guard->isFinished())
        co_await NextReplyEvent{guard.data()};
    // The owner must give up its pointer here, or its deleter would touch an object that no longer
    // exists.
    if (!guard) {
        (void)owner.release(); // already destroyed with its manager
        throw ApiError(networkErrorMessage(QNetworkReply::OperationCanceledError));
    }
    // Tested before the reply's own error, because the abort made by the deadline also shows up
    // there as a cancellation.
    if (*timedOut)
        throw ApiError(timeoutErrorMessage());
    // Qt reports a refusal such as 404 as a reply error too. Only transport errors, or the lack of
    // any status, fail here; a refusal goes on with its body so that its message can be read.
    const auto status = statusOf(reply);
    if (isTransportError(reply->error()) || !status)
        throw ApiError(networkErrorMessage(reply->error()));
    QByteArray body = reply->readAll();
    // A connection closed mid-body can end without a transport error: a body shorter
    // than its declared length is a closed connection, not an answer.
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    // If 500 bytes are declared and 300 arrived, this reports a closed connection. Encoded bodies
    // are exempt, because Qt may have decompressed them and the length then no longer describes
    // the bytes read.
    if (declared.isValid() && reply->rawHeader("Content-Encoding").isEmpty() &&
        body.size() < declared.toLongLong())
        throw ApiError(networkErrorMessage(QNetworkReply::RemoteHostClosedError));
    co_return Answer{*status, std::move(body), reply->rawHeader("Content-Type")};
}

QCoro::Task<ApiClient::Answer> ApiClient::exchange(Method method, QString base, QString path, QByteArray body,
                                                   bool cacheBust, std::chrono::milliseconds timeout)
{
    if (!httpClient_)
        throw ApiError(networkErrorMessage(QNetworkReply::OperationCanceledError));
    // Only a POST is labelled as JSON, and only a GET gets the no-cache headers.
    const bool hasBody = method == Method::Post;
    const QNetworkRequest request = buildRequest(base, path, cacheBust, hasBody, method == Method::Get);
    QNetworkReply* reply = nullptr;
    switch (method) {
    case Method::Get:
        reply = httpClient_->get(request);
        break;
    case Method::Post:
        reply = httpClient_->post(request, body);
        break;
    case Method::Delete:
        reply = httpClient_->deleteResource(request);
        break;
    }
    // The reply joins the current task scope before any waiting begins; the upload and the stream
    // do the same right after sending.
    TaskScope::adoptRequest(reply);
    auto answer = awaitAnswer(reply, scaled(timeout), Deadline::WholeResponse);
    co_return co_await answer;
}

// ---- routes ----

QList<ApiRouteDefinition> ApiClient::defaultRoutes()
{
    return {ApiRouteDefinition{QStringLiteral("默认线路"), configuredBaseUrl()}};
}

QStringList ApiClient::defaultBaseUrls()
{
    QStringList urls;
    for (const ApiRouteDefinition& route : defaultRoutes())
        urls.append(route.baseUrl);
    return urls;
}

QStringList ApiClient::candidateBaseUrls() const
{
    QStringList urls;
    for (const ApiRouteDefinition& route : routes_)
        urls.append(route.baseUrl);
    return urls;
}

QString ApiClient::activeBaseUrl()
{
    return processActiveBaseUrl().value_or(configuredBaseUrl());
}

// Reduces the process-wide base URL to scheme, host and port, or gives an empty text if scheme or
// host is missing. For https, port 443 is left out and 8443 is appended as ":8443". QUrl hands out
// an IPv6 host without brackets, so a host containing a colon gets them back.
QString ApiClient::configuredOrigin()
{
    const QUrl url(activeBaseUrl());
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(u':'))
        host = u'[' + host + u']';
    QString origin = scheme + QStringLiteral("://") + host;
    const int port = url.port();
    const int defaultPort = scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1;
    if (port != -1 && port != defaultPort)
        origin += u':' + QString::number(port);
    return origin;
}

void ApiClient::setCurrentBaseUrl(std::optional<QString> url)
{
    // Copied into the member first and moved into the process-wide value second; the other order
    // would leave the member with a moved-from text.
    currentBaseUrl_ = url;
    processActiveBaseUrl() = std::move(url);
}

// The preferred endpoint counts only if it equals a route's base URL exactly. Otherwise the first
// route is taken, and with no routes the choice is cleared, so baseUrl() falls back to the
// configured address. Nothing is probed here.
void ApiClient::configureRoutes(bool autoConnect, const QString& preferredEndpoint)
{
    autoConnect_ = autoConnect;
    const QStringList candidates = candidateBaseUrls();
    std::optional<QString> preferred;
    if (!trimText(preferredEndpoint).isEmpty() && candidates.contains(preferredEndpoint))
        preferred = preferredEndpoint;
    if (!preferred && !candidates.isEmpty())
        preferred = candidates.first();
    setCurrentBaseUrl(preferred);
}

// Changes the route without testing that it answers. An address outside the route list throws and
// leaves the current choice alone.
QCoro::Task<void> ApiClient::selectBaseUrl(QString url)
{
    if (!candidateBaseUrls().contains(url))
        throw ApiError(QStringLiteral("线路不可用"));
    setCurrentBaseUrl(url);
    co_return;
}

// Without force this does nothing while automatic connection is off, which keeps a manually chosen
// route in place.
QCoro::Task<void> ApiClient::warmupConnection(bool force)
{
    if (!autoConnect_ && !force)
        co_return;
    auto walk = selectReachableBaseUrl();
    co_await walk;
}

QCoro::Task<QList<ApiRouteStatus>> ApiClient::probeRouteStatuses()
{
    // The client can be destroyed while a probe is waiting. The route list is therefore copied
    // into the coroutine, and the guard is tested before members are used again; in that case the
    // statuses gathered so far are returned.
    QPointer<ApiClient> self(this);
    const QList<ApiRouteDefinition> routes = routes_;
    QList<ApiRouteStatus> statuses;
    for (const ApiRouteDefinition& route : routes) {
        auto probe = probeLatency(route.baseUrl);
        const std::optional<qint64> latency = co_await probe;
        if (!self)
            co_return statuses;
        statuses.append(ApiRouteStatus{route.baseUrl, latency, latency.has_value(), route.baseUrl == baseUrl()});
    }
    co_return statuses;
}

QCoro::Task<std::optional<qint64>> ApiClient::probeLatency(QString url)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    try {
        // Calls exchange directly with the given address instead of getJson, so a probe neither
        // depends on the current route nor sets off route recovery, which itself relies on probes.
        auto request = exchange(Method::Get, url, QStringLiteral("/meta/system-config"), {}, false, probeTimeout);
        const Answer answer = co_await request;
        if (!isSuccess(answer.status))
            co_return std::nullopt;
        // A success status alone is not enough: a login page served by some network with status
        // 200 fails to decode as a JSON object, and the route counts as unreachable. The object
        // must also have a "data" member.
        const Json object = decodeJsonObject(decodeByCharset(answer.body, answer.contentType, true),
                                             QStringLiteral("Invalid health-check response"));
        if (!object.contains("data"))
            co_return std::nullopt;
        co_return stopwatch.elapsed();
    } catch (const ApiError&) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ApiClient::canReach(QString url)
{
    auto probe = probeLatency(url);
    const std::optional<qint64> latency = co_await probe;
    co_return latency.has_value();
}

QCoro::Task<void> ApiClient::selectReachableBaseUrl()
{
    QPointer<ApiClient> self(this);
    const QStringList candidates = candidateBaseUrls();
    if (candidates.isEmpty())
        co_return;
    // The current route is tried first, so a working one is kept. With routes A, B, C and B
    // current, the order is B, A, C.
    QStringList order;
    if (currentBaseUrl_) {
        order.append(*currentBaseUrl_);
        for (const QString& url : candidates) {
            if (url != *currentBaseUrl_)
                order.append(url);
        }
    } else {
        order = candidates;
    }
    for (const QString& url : order) {
        auto probe = canReach(url);
        const bool reachable = co_await probe;
        if (!self)
            co_return;
        // Routes are probed one after another and the first that answers wins, not the fastest. If
        // none answers, the current choice stays as it was.
        if (reachable) {
            setCurrentBaseUrl(url);
            co_return;
        }
    }
}

// Returns true only after the current route has really been changed. The failed route is skipped,
// and with fewer than two routes there is nothing to switch to, so no probe is sent.
QCoro::Task<bool> ApiClient::switchToNextReachableBaseUrl(std::optional<QString> previous)
{
    QPointer<ApiClient> self(this);
    const QStringList candidates = candidateBaseUrls();
    if (candidates.size() < 2)
        co_return false;
    for (const QString& url : candidates) {
        if (previous && url == *previous)
            continue;
        auto probe = canReach(url);
        const bool reachable = co_await probe;
        if (!self)
            co_return false;
        if (reachable) {
            setCurrentBaseUrl(url);
            co_return true;
        }
    }
    co_return false;
}

bool ApiClient::shouldTryFailover(const ApiError& error)
{
    // A refusal with a status is the service's answer, not a network failure.
    if (error.statusCode())
        return false;
    // The phrases are all lower case, so the message is lowered before the search. Changing the
    // wording of a network error message can therefore change whether failover happens.
    const QString text = error.message().toLower();
    for (const char* phrase : failoverPhrases) {
        if (text.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

// Runs the exchange once, and after a network failure looks for another route and may run it
// again. The callable must be repeatable and must read baseUrl() when it is called, or the second
// attempt would go to the old route.
template <typename T>
QCoro::Task<T> ApiClient::executeWithRouteRecovery(std::function<QCoro::Task<T>()> exchange, bool retryAfterSwitch)
{
    QPointer<ApiClient> self(this);
    // The error is copied out of the handler because co_await is not allowed inside a catch block,
    // and the recovery below has to await.
    std::optional<ApiError> firstError;
    try {
        auto attempt = exchange();
        co_return co_await attempt;
    } catch (const ApiError& error) {
        firstError = error;
    }
    // The guard comes first, since the captured client and its members are gone when it is null.
    // Refusals with a status leave here at once.
    if (!self || !autoConnect_ || !shouldTryFailover(*firstError))
        throw *firstError;

    const std::optional<QString> previous = currentBaseUrl_;
    auto switching = switchToNextReachableBaseUrl(previous);
    const bool switched = co_await switching;
    // Without permission to retry, the first error is still thrown, but the new route stays
    // selected and serves the next request. This is the path of POST, DELETE, upload and stream,
    // which may already have taken effect on the service before the connection failed.
    if (!self || !switched || !retryAfterSwitch)
        throw *firstError;

    std::optional<ApiError> secondError;
    try {
        auto attempt = exchange();
        co_return co_await attempt;
    } catch (const ApiError& error) {
        secondError = error;
    }
    // The retry did not help either, so the earlier route is restored, and the caller sees the
    // error of the second attempt.
    if (self && previous && !previous->isEmpty())
        setCurrentBaseUrl(previous);
    throw *secondError;
}

// The public requests are plain functions that hand a ready exchange to the
// recovery wrapper; no temporary lives inside a co_await expression here.
QCoro::Task<Json> ApiClient::getJson(QString path, Timeout timeout)
{
    const auto limit = timeout.value_or(defaultTimeout);
    std::function<QCoro::Task<Json>()> run = [this, path, limit] { return getJsonOnce(path, limit); };
    // Only a GET asks for a second attempt, since repeating a read changes nothing on the service.
    return executeWithRouteRecovery<Json>(std::move(run), true);
}

QCoro::Task<Json> ApiClient::postJson(QString path, Json body, Timeout timeout)
{
    const auto limit = timeout.value_or(defaultTimeout);
    // Serialized before the exchange starts, so the attempt works on fixed bytes and does not hold
    // on to the JSON value.
    const QByteArray bytes = dumpJsonBytes(body);
    std::function<QCoro::Task<Json>()> run = [this, path, bytes, limit] { return postJsonOnce(path, bytes, limit); };
    return executeWithRouteRecovery<Json>(std::move(run), false);
}

QCoro::Task<Json> ApiClient::deleteJson(QString path, Timeout timeout)
{
    const auto limit = timeout.value_or(defaultTimeout);
    std::function<QCoro::Task<Json>()> run = [this, path, limit] { return deleteJsonOnce(path, limit); };
    return executeWithRouteRecovery<Json>(std::move(run), false);
}

QCoro::Task<Json> ApiClient::postMultipartFile(QByteArray bytes, QList<QPair<QString, QString>> fields,
                                               QString filename)
{
    std::function<QCoro::Task<Json>()> run = [this, bytes, fields, filename] {
        return postMultipartFileOnce(bytes, fields, filename);
    };
    return executeWithRouteRecovery<Json>(std::move(run), false);
}

// Recovery reaches only as far as the response head. Once a stream has been handed out, a failure
// in its body is no longer seen by the wrapper.
QCoro::Task<ApiStreamResponse> ApiClient::postStream(Json body)
{
    const QByteArray bytes = dumpJsonBytes(body);
    std::function<QCoro::Task<ApiStreamResponse>()> run = [this, bytes] { return postStreamOnce(bytes); };
    return executeWithRouteRecovery<ApiStreamResponse>(std::move(run), false);
}

QCoro::Task<Json> ApiClient::getJsonOnce(QString path, std::chrono::milliseconds timeout)
{
    // The base URL is read at each attempt, which is what sends a retry to the newly selected
    // route.
    auto request = exchange(Method::Get, baseUrl(), path, {}, true, timeout);
    const Answer answer = co_await request;
    // Strict decoding applies to success only. A refusal with broken bytes still reaches
    // ensureSuccess and is reported with its status.
    const QString body = decodeByCharset(answer.body, answer.contentType, isSuccess(answer.status));
    ensureSuccess(answer.status, body, QStringLiteral("API request failed ("));
    co_return decodeJsonObject(body, QStringLiteral("API returned an empty response for GET ") + path);
}

QCoro::Task<Json> ApiClient::postJsonOnce(QString path, QByteArray bytes, std::chrono::milliseconds timeout)
{
    auto request = exchange(Method::Post, baseUrl(), path, bytes, false, timeout);
    const Answer answer = co_await request;
    const QString body = decodeByCharset(answer.body, answer.contentType, isSuccess(answer.status));
    ensureSuccess(answer.status, body, QStringLiteral("API request failed ("));
    co_return decodeJsonObject(body, QStringLiteral("API returned an empty response for POST ") + path);
}

QCoro::Task<Json> ApiClient::deleteJsonOnce(QString path, std::chrono::milliseconds timeout)
{
    auto request = exchange(Method::Delete, baseUrl(), path, {}, false, timeout);
    const Answer answer = co_await request;
    const QString body = decodeByCharset(answer.body, answer.contentType, isSuccess(answer.status));
    ensureSuccess(answer.status, body, QStringLiteral("API request failed ("));
    // A deletion may be answered without a body, as with status 204; callers then get {"success":
    // true} and can rely on an object. A GET or a POST with an empty body fails instead.
    if (trimText(body).isEmpty())
        co_return successObject();
    co_return decodeJsonObject(body);
}

QCoro::Task<Json> ApiClient::postMultipartFileOnce(QByteArray bytes, QList<QPair<QString, QString>> fields,
                                                   QString filename)
{
    if (!httpClient_)
        throw ApiError(networkErrorMessage(QNetworkReply::OperationCanceledError));
    // The form has no owner until it is attached to the reply below. It must live as long as the
    // upload, because Qt reads from it while sending, and as the reply's child it is deleted along
    // with it.
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : fields) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition", "form-data; name=\"" + safeFieldName(name) + '"');
        part.setBody(value.toUtf8());
        form->append(part);
    }
    QHttpPart file;
    file.setRawHeader("Content-Disposition",
                      "form-data; name=\"image\"; filename=\"" + safeFileName(filename) + '"');
    file.setRawHeader("Content-Type", "application/octet-stream");
    file.setBody(bytes);
    form->append(file);

    // Marked as having no JSON body so that no Content-Type is set here; Qt then writes the
    // multipart one with the boundary it generated.
    const QNetworkRequest request = buildRequest(baseUrl(), QStringLiteral("/uploads/images"), false, false, false);
    QNetworkReply* reply = httpClient_->post(request, form);
    form->setParent(reply);
    TaskScope::adoptRequest(reply);
    // The limit runs from sending to the final head, so it covers the transfer of the whole file,
    // while the answer's body may take longer.
    auto waiting = awaitAnswer(reply, scaled(uploadHeadTimeout), Deadline::Head);
    const Answer answer = co_await waiting;
    // Read as UTF-8 whatever charset the answer declares, unlike the other requests.
    const QString body = decodeUtf8(answer.body, isSuccess(answer.status));
    ensureSuccess(answer.status, body, QStringLiteral("API request failed ("));
    if (trimText(body).isEmpty())
        co_return successObject();
    co_return decodeJsonObject(body);
}

QCoro::Task<ApiStreamResponse> ApiClient::postStreamOnce(QByteArray bytes)
{
    if (!httpClient_)
        throw ApiError(networkErrorMessage(QNetworkReply::OperationCanceledError));
    const QNetworkRequest request = buildRequest(baseUrl(), QStringLiteral("/chat/stream"), false, true, false);
    // Owned from the moment it exists, so each early exit below also disposes of the reply.
    // Ownership leaves this function only with a successful stream.
    ReplyHandle owner(httpClient_->post(request, bytes));
    QPointer<QNetworkReply> reply(owner.get());
    TaskScope::adoptRequest(reply);
    const ArmedDeadline deadline = armDeadline(owner.get(), scaled(streamHeadTimeout), true);

    // Any reply event wakes the loop, a redirect's head included, so the conditions are tested
    // again each time.
    while (reply && !reply->isFinished() && !hasFinalHead(reply))
        co_await NextReplyEvent{reply.data()};
    if (!reply) {
        (void)owner.release(); // already gone
        throw ApiError(networkErrorMessage(QNetworkReply::OperationCanceledError));
    }
    if (*deadline.fired)
        throw ApiError(timeoutErrorMessage());
    // The head is in, so the timer must not fire any more; it would abort a stream that is still
    // being consumed. The pointer is guarded because the timer belongs to the reply.
    if (deadline.timer)
        deadline.timer->stop();
    const auto status = statusOf(reply);
    if (isTransportError(reply->error()) || !status)
        throw ApiError(networkErrorMessage(reply->error()));

    if (isSuccess(*status)) {
        // The headers are copied while the reply is still owned here, before the stream takes it
        // over.
        HttpHeaders headers = headersOf(reply);
        // The body is unbounded from here on: the consumer decides when to stop.
        co_return ApiStreamResponse{TextChunkStream::fromReply(owner.release()), std::move(headers)};
    }

    // A refusal is not streamed: its body is collected to the end, because it may hold the
    // service's message.
    while (reply && !reply->isFinished())
        co_await NextReplyEvent{reply.data()};
    if (!reply) {
        (void)owner.release();
        throw ApiError(networkErrorMessage(QNetworkReply::OperationCanceledError));
    }
    // A connection lost while the refusal is being read is reported as a transport failure without
    // a status, so the wrapper may then look for another route.
    if (isTransportError(reply->error()))
        throw ApiError(networkErrorMessage(reply->error()));
    const QString body = decodeUtf8(reply->readAll(), false);
    ensureSuccess(*status, body, QStringLiteral("API stream failed ("));
    // Not reached in practice, since the status is outside 200 to 299 here and ensureSuccess
    // throws for it; it makes sure that no path leaves the coroutine without a result.
    throw ApiError(QStringLiteral("API stream failed (") + QString::number(*status) + u')', *status);
}

} // namespace korvel
