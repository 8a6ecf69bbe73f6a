#pragma once

// An HTTP/1.1 service on 127.0.0.1 for tests: scripted routes, a request log,
// keep-alive connections, and the faults a client must survive (delayed heads,
// chunked bodies with pauses, dropped connections, refused ports).
//
//   FakeService service;
//   service.on("GET", "/session", FakeResponse::json({{"data", {{"current_user", nullptr}}}}));
//   ApiClient client({{u"test"_qs, service.baseUrl()}}, newLoopbackHttpClient());
//   client.configureRoutes(false, service.baseUrl());
//   const Json answer = runTask(client.getJson(u"/session"_qs));    // support/task_runner.h
//   QCOMPARE(service.lastRequest().header("x-auth-token"), ...);
//
// Faults: FakeResponse::withHeadDelay (late head), FakeResponse::stream with chunk
// pauses (trickling body, characters split over chunks, invalid or truncated bytes),
// `dropMidBody` (the connection closes before the body is complete), any status with
// an empty, JSON, HTML or raw body, FakeService::refusedBaseUrl() (nothing listens),
// and several instances for several routes.

#include "utils/json.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QNetworkAccessManager;

namespace korvel::testing {

// One part of a multipart/form-data request body.
struct FakePart {
    QByteArray name;
    std::optional<QByteArray> fileName;
    QByteArray contentType;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case
    QByteArray body;
};

// One request as the service received it.
struct FakeRequest {
    QByteArray method;
    QByteArray target; // the raw request target: path and query, exactly as sent
    QString path;      // the decoded path below the service prefix, without the query
    QByteArray rawQuery;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, in arrival order
    QByteArray body;
    QList<FakePart> parts; // filled for multipart/form-data bodies
    int connection = 0;    // serial number of the connection that carried it

    bool hasHeader(const QByteArray& name) const;
    QByteArray header(const QByteArray& name) const;
    // Query parameters decoded as a form ("+" is a space).
    QList<QPair<QString, QString>> queryItems() const;
    QString queryValue(const QString& name) const;
    bool hasQueryItem(const QString& name) const;
    Json json() const; // the body as JSON; null when it is not JSON
};

// One piece of a chunked body, sent after a pause.
struct FakeChunk {
    QByteArray bytes;
    int delayMs = 0;
};

// Holds back the answers given to it (FakeResponse::heldBy) until it is opened, so a
// test decides when a request ends instead of racing a delay.
class FakeGate : public QObject {
    Q_OBJECT
public:
    bool isOpen() const { return open_; }
    void open();
signals:
    void opened();

private:
    bool open_ = false;
};

// What the service answers. By default a complete body with Content-Length.
struct FakeResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int headDelayMs = 0;     // pause before anything of the answer is sent
    bool chunked = false;    // send `chunks` with Transfer-Encoding: chunked
    QList<FakeChunk> chunks;
    bool dropMidBody = false; // close the connection before the body is complete
    std::shared_ptr<FakeGate> gate; // nothing is sent before it opens (after headDelayMs)

    static FakeResponse json(const Json& value, int status = 200);
    // A body with the given Content-Type (none when empty).
    static FakeResponse raw(const QByteArray& body, const QByteArray& contentType, int status = 200);
    static FakeResponse empty(int status = 200);
    static FakeResponse html(const QByteArray& body, int status);
    // A chunked body: each chunk sent after its pause.
    static FakeResponse stream(QList<FakeChunk> chunks, int status = 200,
                               const QByteArray& contentType = "text/plain; charset=utf-8");

    FakeResponse& withHeader(const QByteArray& name, const QByteArray& value);
    FakeResponse& withHeadDelay(int ms);
    // Sends nothing until `gate` opens.
    FakeResponse& heldBy(std::shared_ptr<FakeGate> gate);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeService : public QObject {
    Q_OBJECT
public:
    // Listens on 127.0.0.1 at an ephemeral port; routes live below `prefix`.
    explicit FakeService(QString prefix = QStringLiteral("/api"), QObject* parent = nullptr);
    // Listens on the given port (0: an ephemeral one); the sample service runner uses it.
    // When the port cannot be had it listens nowhere and listenError() says why.
    FakeService(quint16 port, QString prefix, QObject* parent = nullptr);
    ~FakeService() override;

    // Empty while listening; else why the port could not be had.
    QString listenError() const { return listenError_; }
    bool isAddressInUse() const { return addressInUse_; }

    // "http://127.0.0.1:<port>" followed by the prefix.
    QString baseUrl() const;
    quint16 port() const;

    // Scripts the answer to `method` (e.g. "GET") at `path` (below the prefix, no
    // query). A later script for the same route replaces the earlier one.
    void on(const QByteArray& method, const QString& path, FakeHandler handler);
    void on(const QByteArray& method, const QString& path, FakeResponse response);
    // Unscripted routes answer 404 with an empty body.

    const QList<FakeRequest>& requests() const { return requests_; }
    QList<FakeRequest> requestsTo(const QString& path) const;
    const FakeRequest& lastRequest() const;
    void clearLog() { requests_.clear(); }
    // Requests whose connection the client closed before their answer was complete
    // (an aborted request), in the order the closes were seen.
    const QList<FakeRequest>& abandonedRequests() const { return abandoned_; }
    int connectionCount() const { return connectionSerial_; }

    // Stops listening and closes every connection.
    void close();

    // A base URL whose port refuses connections.
    static QString refusedBaseUrl(const QString& prefix = QStringLiteral("/api"));

private:
    QString listenError_;
    bool addressInUse_ = false;
    struct Connection;
    void onNewConnection();
    void processBuffer(Connection* connection);
    void respond(Connection* connection, const FakeRequest& request);
    void sendChunks(QPointer<QTcpSocket> socket, Connection* connection, FakeResponse response, int index);
    void finishResponse(Connection* connection, bool keepOpen);

    QString prefix_;
    QTcpServer server_;
    QHash<QString, FakeHandler> routes_;
    QList<FakeRequest> requests_;
    QList<FakeRequest> abandoned_;
    QList<Connection*> connections_;
    int connectionSerial_ = 0;
};

// A network manager for tests: the client's defaults without any proxy, so the
// machine's proxy settings never reach the loopback service.
QNetworkAccessManager* newLoopbackHttpClient(QObject* parent = nullptr);

} // namespace korvel::testing
