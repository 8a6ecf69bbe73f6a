#pragma once

#include "models/service_config.h"
#include "services/text_chunk_stream.h"
#include "utils/api_error.h"
#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;
class QNetworkRequest;

namespace korvel {

// Response headers: lower-case names; the values of a repeated header joined by commas.
using HttpHeaders = QMap<QString, QString>;

// The result of ApiClient::postStream.
struct ApiStreamResponse {
    std::shared_ptr<TextChunkStream> stream; // the body as UTF-8 text chunks
    HttpHeaders headers;
};

// The platform's HTTP client with its defaults, except that redirects stay on the
// same origin so the session headers never reach another host.
QNetworkAccessManager* createHttpClient(QObject* parent = nullptr);

// The one gateway to the REST service: JSON requests under the current base URL
// with the fixed headers and the session token, each bounded by a deadline. It also
// keeps the route in use: probes, warm-up, the user's choice, and the failover to
// another reachable route after a network failure.
class ApiClient : public QObject {
    Q_OBJECT
public:
    using Timeout = std::optional<std::chrono::milliseconds>;

    static constexpr std::chrono::milliseconds defaultTimeout{12'000};
    static constexpr std::chrono::milliseconds uploadHeadTimeout{45'000};
    static constexpr std::chrono::milliseconds streamHeadTimeout{300'000};
    static constexpr std::chrono::milliseconds probeTimeout{4'000};

    // Takes ownership of `httpClient` when it has no parent; creates one when null.
    // The candidate routes are the built-in ones.
    explicit ApiClient(QNetworkAccessManager* httpClient = nullptr, QObject* parent = nullptr);
    // With a route list of its own (tests and developer tools).
    ApiClient(QList<ApiRouteDefinition> routes, QNetworkAccessManager* httpClient, QObject* parent = nullptr);
    ~ApiClient() override;

    std::optional<QString> authToken() const { return authToken_; }
    void setAuthToken(std::optional<QString> token) { authToken_ = std::move(token); }
    QNetworkAccessManager* httpClient() const { return httpClient_; }
    std::optional<QString> currentBaseUrl() const { return currentBaseUrl_; }
    bool autoConnect() const { return autoConnect_; }

    // The current base URL, or the built-in default while none is set.
    QString baseUrl() const;
    // The built-in default base URL.
    static QString configuredBaseUrl();

    // ---- routes ----
    // The built-in route list: "默认线路" on configuredBaseUrl().
    static QList<ApiRouteDefinition> defaultRoutes();
    static QStringList defaultBaseUrls();
    QList<ApiRouteDefinition> candidateRoutes() const { return routes_; }
    QStringList candidateBaseUrls() const;
    // The base URL in use by the process (the last client that chose one), or the
    // built-in default.
    static QString activeBaseUrl();
    // Scheme, "://", host and a non-default port of activeBaseUrl(); "" without a host.
    static QString configuredOrigin();

    // Sets auto-connect and the route in use: the preferred endpoint when it is one of
    // the candidates exactly, else the first candidate.
    void configureRoutes(bool autoConnect, const QString& preferredEndpoint);
    // Makes `url` the route in use; fails with "线路不可用" when it is no candidate.
    QCoro::Task<void> selectBaseUrl(QString url);
    // With auto-connect (or force): moves to the first reachable route, the current one first.
    QCoro::Task<void> warmupConnection(bool force = false);
    // Probes every candidate, one after another, in route order.
    QCoro::Task<QList<ApiRouteStatus>> probeRouteStatuses();

    // Multiplies every deadline; tests shorten them with a factor below 1.
    void setTimeoutScale(double factor) { timeoutScale_ = factor; }
    double timeoutScale() const { return timeoutScale_; }

    // `path` begins with "/" and may carry a form-encoded query.
    QCoro::Task<Json> getJson(QString path, Timeout timeout = std::nullopt);
    QCoro::Task<Json> postJson(QString path, Json body, Timeout timeout = std::nullopt);
    // DELETE; an empty answer counts as {"success": true}.
    QCoro::Task<Json> deleteJson(QString path, Timeout timeout = std::nullopt);
    // POST "/uploads/images" as multipart form: the text fields in order, then the
    // file under "image".
    QCoro::Task<Json> postMultipartFile(QByteArray bytes, QList<QPair<QString, QString>> fields,
                                        QString filename);
    // POST "/chat/stream"; completes when the response head has arrived.
    QCoro::Task<ApiStreamResponse> postStream(Json body);

private:
    enum class Deadline { WholeResponse, Head };
    struct Answer {
        int status = 0;
        QByteArray body;
        QByteArray contentType;
    };
    enum class Method { Get, Post, Delete };

    QList<QPair<QByteArray, QByteArray>> headers(bool hasBody, bool noCache) const;
    QNetworkRequest buildRequest(const QString& base, const QString& path, bool cacheBust, bool hasBody,
                                 bool noCache) const;
    std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) const;
    void setCurrentBaseUrl(std::optional<QString> url);

    // Sends one JSON exchange to `base` + `path` and waits for the complete answer
    // within `timeout`.
    QCoro::Task<Answer> exchange(Method method, QString base, QString path, QByteArray body, bool cacheBust,
                                 std::chrono::milliseconds timeout);
    // Waits for the reply with a deadline; throws the transport error or time-out.
    static QCoro::Task<Answer> awaitAnswer(QNetworkReply* reply, std::chrono::milliseconds deadline,
                                           Deadline kind);

    QCoro::Task<Json> getJsonOnce(QString path, std::chrono::milliseconds timeout);
    QCoro::Task<Json> postJsonOnce(QString path, QByteArray body, std::chrono::milliseconds timeout);
    QCoro::Task<Json> deleteJsonOnce(QString path, std::chrono::milliseconds timeout);
    QCoro::Task<Json> postMultipartFileOnce(QByteArray bytes, QList<QPair<QString, QString>> fields,
                                            QString filename);
    QCoro::Task<ApiStreamResponse> postStreamOnce(QByteArray body);

    template <typename T>
    QCoro::Task<T> executeWithRouteRecovery(std::function<QCoro::Task<T>()> exchange, bool retryAfterSwitch);
    QCoro::Task<std::optional<qint64>> probeLatency(QString url);
    QCoro::Task<bool> canReach(QString url);
    QCoro::Task<void> selectReachableBaseUrl();
    QCoro::Task<bool> switchToNextReachableBaseUrl(std::optional<QString> previous);
    static bool shouldTryFailover(const ApiError& error);

    QList<ApiRouteDefinition> routes_;
    std::optional<QString> authToken_;
    QPointer<QNetworkAccessManager> httpClient_;
    std::optional<QString> currentBaseUrl_;
    bool autoConnect_ = true;
    double timeoutScale_ = 1.0;
};

} // namespace korvel
