/*
 * Acts as a small HTTP/1.1 server on the loopback address, answering from handlers registered by
 * method and path. Bytes gather in a per-connection buffer until a whole request is there; it is
 * then parsed, recorded and routed, and the answer goes out at once or after a delay or a gate.
 * Two pieces of state link these steps: busy holds back further requests on the connection, and
 * pending marks an answer still owed, so a disconnect in the meantime counts as abandoned. Socket
 * signals and timers drive it all, so an event loop must be running.
 */
#include "fake_service.h"

#include "services/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

namespace korvel::testing {

namespace {

// Compares against stored names as they are, so the list must already hold lower-case names, as
// both parsers here store them. The first match wins, and a missing header looks the same as an
// empty one.
QByteArray headerOf(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name)
{
    const QByteArray wanted = name.toLower();
    for (const auto& [key, value] : headers) {
        if (key == wanted)
            return value;
    }
    return {};
}

// Plus signs must become spaces before percent-decoding, or an encoded plus would be lost too:
// "a+b%2Bc" gives "a b+c".
QString formDecode(QByteArray bytes)
{
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

// A parameter of a header value such as `form-data; name="x"`, unquoted.
std::optional<QByteArray> headerParameter(const QByteArray& value, const QByteArray& name)
{
    // The parameter must follow the start or a semicolon, which keeps a search for name from
    // matching inside filename.
    const QRegularExpression re(QStringLiteral(R"re((?:^|;)\s*%1=(?:"([^"]*)"|([^;]*)))re")
                                    .arg(QRegularExpression::escape(QString::fromLatin1(name))),
                                QRegularExpression::CaseInsensitiveOption);
    const auto match = re.match(QString::fromUtf8(value));
    if (!match.hasMatch())
        return std::nullopt;
    // Whether the quoted group took part decides the case, not whether it is empty: name="" yields
    // an empty value, not a fall back to the unquoted group.
    const QString quoted = match.captured(1);
    return (match.capturedStart(1) >= 0 ? quoted : match.captured(2).trimmed()).toUtf8();
}

// Walks from delimiter to delimiter, cutting out one part at a time. A content type without a
// boundary gives no parts.
QList<FakePart> parseMultipart(const QByteArray& contentType, const QByteArray& body)
{
    QList<FakePart> parts;
    const auto boundary = headerParameter(contentType, "boundary");
    if (!boundary || boundary->isEmpty())
        return parts;
    const QByteArray delimiter = "--" + *boundary;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        // Two dashes straight after the delimiter mark the end of the whole body.
        if (body.mid(pos, 2) == "--")
            break;
        if (body.mid(pos, 2) == "\r\n")
            pos += 2;
        // The line break before a delimiter belongs to the delimiter, so it is searched for along
        // with it and stays out of the part's body. A part with no delimiter after it is dropped.
        const qsizetype next = body.indexOf("\r\n" + delimiter, pos);
        if (next < 0)
            break;
        const QByteArray segment = body.mid(pos, next - pos);
        const qsizetype headEnd = segment.indexOf("\r\n\r\n");
        FakePart part;
        const QByteArray head = headEnd >= 0 ? segment.left(headEnd) : QByteArray();
        // A segment without a blank line is taken as all body and no headers.
        part.body = headEnd >= 0 ? segment.mid(headEnd + 4) : segment;
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray trimmed = line.trimmed();
            const qsizetype colon = trimmed.indexOf(':');
            if (colon <= 0)
                continue;
            part.headers.append({trimmed.left(colon).trimmed().toLower(), trimmed.mid(colon + 1).trimmed()});
        }
        const QByteArray disposition = headerOf(part.headers, "content-disposition");
        // A missing name becomes empty, while fileName stays unset when absent, so a plain field
        // can be told from a file with an empty name.
        part.name = headerParameter(disposition, "name").value_or(QByteArray());
        part.fileName = headerParameter(disposition, "filename");
        part.contentType = headerOf(part.headers, "content-type");
        parts.append(part);
        // Skips the line break, so pos lands on the delimiter that the next round steps over.
        pos = next + 2;
    }
    return parts;
}

// A status not listed still goes out with its own number, followed by a generic phrase.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Registration and lookup both build their key here, such as "GET /community/posts". The method's
// case does not matter; the path must match exactly.
QString routeKey(const QByteArray& method, const QString& path)
{
    return QString::fromLatin1(method.toUpper()) + u' ' + path;
}

} // namespace

// ---- FakeRequest ----

bool FakeRequest::hasHeader(const QByteArray& name) const
{
    // Tells a header sent with an empty value from one not sent, which header() cannot.
    const QByteArray wanted = name.toLower();
    for (const auto& pair : headers) {
        if (pair.first == wanted)
            return true;
    }
    return false;
}

QByteArray FakeRequest::header(const QByteArray& name) const
{
    return headerOf(headers, name);
}

QList<QPair<QString, QString>> FakeRequest::queryItems() const
{
    QList<QPair<QString, QString>> items;
    // Splitting an empty query would give one empty piece, and so one nameless item.
    if (rawQuery.isEmpty())
        return items;
    for (const QByteArray& piece : rawQuery.split('&')) {
        // Splits at the first equals sign, so "a=b=c" gives the value "b=c"; a piece without one
        // gets a null string as its value.
        const qsizetype eq = piece.indexOf('=');
        if (eq < 0)
            items.append({formDecode(piece), QString()});
        else
            items.append({formDecode(piece.left(eq)), formDecode(piece.mid(eq + 1))});
    }
    return items;
}

// Returns the first of repeated names. A missing name gives an empty string too; hasQueryItem
// tells the two apart.
QString FakeRequest::queryValue(const QString& name) const
{
    for (const auto& [key, value] : queryItems()) {
        if (key == name)
            return value;
    }
    return {};
}

bool FakeRequest::hasQueryItem(const QString& name) const
{
    for (const auto& item : queryItems()) {
        if (item.first == name)
            return true;
    }
    return false;
}

Json FakeRequest::json() const
{
    // A body that does not parse gives a null Json rather than an error.
    return parseJson(body).value_or(Json());
}

// ---- FakeResponse ----

FakeResponse FakeResponse::json(const Json& value, int status)
{
    return raw(dumpJsonBytes(value), "application/json; charset=utf-8", status);
}

FakeResponse FakeResponse::raw(const QByteArray& body, const QByteArray& contentType, int status)
{
    FakeResponse response;
    response.status = status;
    response.body = body;
    // An empty content type leaves the header out instead of sending it blank.
    if (!contentType.isEmpty())
        response.headers.emplaceBack("Content-Type", contentType);
    return response;
}

FakeResponse FakeResponse::empty(int status)
{
    FakeResponse response;
    response.status = status;
    return response;
}

FakeResponse FakeResponse::html(const QByteArray& body, int status)
{
    return raw(body, "text/html; charset=utf-8", status);
}

// The body stays empty because a chunked answer is written from the chunk list alone.
FakeResponse FakeResponse::stream(QList<FakeChunk> chunks, int status, const QByteArray& contentType)
{
    FakeResponse response = raw({}, contentType, status);
    response.chunked = true;
    response.chunks = std::move(chunks);
    return response;
}

FakeResponse& FakeResponse::withHeader(const QByteArray& name, const QByteArray& value)
{
    // Appends without replacing, so a name that is already present is sent twice.
    headers.emplaceBack(name, value);
    return *this;
}

FakeResponse& FakeResponse::withHeadDelay(int ms)
{
    headDelayMs = ms;
    return *this;
}

FakeResponse& FakeResponse::heldBy(std::shared_ptr<FakeGate> held)
{
    // The gate is shared, so one gate can hold several answers and release them together.
    gate = std::move(held);
    return *this;
}

// ---- FakeService ----

// One client connection. A child of its socket, so it and its pending timers go
// when the socket goes.
struct FakeService::Connection : QObject {
    // Becomes null when the socket is destroyed, which the sending steps check before they write.
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    // Set from the moment a request is taken until its answer is finished, so answers leave in
    // request order.
    bool busy = false;
    bool closeAfterResponse = false;
    // Copied into each request, letting a test see whether two requests used the same connection.
    int serial = 0;
    // The request being answered, until its answer is complete or the service closes.
    std::optional<FakeRequest> pending;
};

void FakeGate::open()
{
    if (open_)
        return;
    // Set before the signal, so a slot that asks isOpen() already sees true. Opening again does
    // nothing.
    open_ = true;
    emit opened();
}

// Port 0 lets the system pick a free port. A failure to listen aborts the run here, whereas the
// constructor taking a port records the error for the caller to inspect.
FakeService::FakeService(QString prefix, QObject* parent)
    : FakeService(0, std::move(prefix), parent)
{
    if (!listenError_.isEmpty())
        qFatal("FakeService: cannot listen on 127.0.0.1: %s", qPrintable(listenError_));
}

FakeService::FakeService(quint16 port, QString prefix, QObject* parent)
    : QObject(parent)
    , prefix_(std::move(prefix))
{
    connect(&server_, &QTcpServer::newConnection, this, &FakeService::onNewConnection);
    if (!server_.listen(QHostAddress::LocalHost, port)) {
        listenError_ = server_.errorString();
        addressInUse_ = server_.serverError() == QAbstractSocket::AddressInUseError;
    }
}

FakeService::~FakeService()
{
    close();
}

QString FakeService::baseUrl() const
{
    // The prefix is joined on as it stands, so it needs its own leading slash.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(prefix_);
}

quint16 FakeService::port() const
{
    return server_.serverPort();
}

void FakeService::on(const QByteArray& method, const QString& path, FakeHandler handler)
{
    // Registering the same method and path again makes the later handler the one that answers.
    routes_.insert(routeKey(method, path), std::move(handler));
}

void FakeService::on(const QByteArray& method, const QString& path, FakeResponse response)
{
    on(method, path, [response](const FakeRequest&) { return response; });
}

QList<FakeRequest> FakeService::requestsTo(const QString& path) const
{
    // Compares with the stored path, which has no service prefix and no query.
    QList<FakeRequest> result;
    for (const FakeRequest& request : requests_) {
        if (request.path == path)
            result.append(request);
    }
    return result;
}

const FakeRequest& FakeService::lastRequest() const
{
    // A static empty request keeps the returned reference valid when nothing has arrived. A
    // reference to a real entry may dangle once another request is recorded.
    static const FakeRequest none;
    return requests_.isEmpty() ? none : requests_.constLast();
}

void FakeService::close()
{
    server_.close();
    // Aborting a socket can emit disconnected at once, and that handler edits connections_, so the
    // loop runs over a copy.
    const auto connections = connections_;
    connections_.clear();
    for (Connection* connection : connections) {
        // Cleared before the abort, so requests cut off by the service itself are not counted as
        // abandoned by the client.
        connection->pending.reset();
        if (connection->socket) {
            connection->socket->abort();
            connection->socket->deleteLater();
        }
    }
}

QString FakeService::refusedBaseUrl(const QString& prefix)
{
    // Take a free port and release it: nothing listens there afterwards.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(prefix);
}

void FakeService::onNewConnection()
{
    // Takes all waiting connections, since more than one may be queued by the time this runs.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto* connection = new Connection;
        connection->setParent(socket);
        connection->socket = socket;
        connection->serial = ++connectionSerial_;
        connections_.append(connection);
        connect(socket, &QTcpSocket::readyRead, connection, [this, connection] {
            connection->buffer += connection->socket->readAll();
            processBuffer(connection);
        });
        // A request still pending here means the client left before its answer was complete.
        // Finished and deliberately dropped answers clear pending first, so they are not recorded.
        connect(socket, &QTcpSocket::disconnected, this, [this, connection, socket] {
            if (connection->pending)
                abandoned_.append(*std::exchange(connection->pending, std::nullopt));
            connections_.removeAll(connection);
            socket->deleteLater();
        });
    }
}

// Takes at most one request from the buffer. It is called again when bytes arrive and after each
// finished answer on a kept connection, so returning early with a partial request is fine.
void FakeService::processBuffer(Connection* connection)
{
    if (connection->busy)
        return;
    const qsizetype headEnd = connection->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QByteArray head = connection->buffer.left(headEnd);
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    FakeRequest request;
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    request.connection = connection->serial;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    // Without a Content-Length this is 0, and the request is complete at the blank line.
    const qsizetype length = request.header("content-length").toLongLong();
    if (connection->buffer.size() < headEnd + 4 + length)
        return; // wait for the rest of the body
    request.body = connection->buffer.mid(headEnd + 4, length);
    // Bytes beyond this request stay for the next one: a 100-byte head with a 20-byte body removes
    // 124 bytes, counting the blank line's four.
    connection->buffer.remove(0, headEnd + 4 + length);

    // The query is cut off before decoding, so an encoded question mark in the path does not start
    // a query.
    const qsizetype question = request.target.indexOf('?');
    const QByteArray rawPath = question < 0 ? request.target : request.target.left(question);
    request.rawQuery = question < 0 ? QByteArray() : request.target.mid(question + 1);
    QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(rawPath));
    // Routes are registered without the prefix: with "/api", a request for "/api/chats" is looked
    // up as "/chats".
    if (!prefix_.isEmpty() && path.startsWith(prefix_))
        path = path.mid(prefix_.size());
    request.path = path;
    const QByteArray contentType = request.header("content-type");
    if (contentType.toLower().startsWith("multipart/form-data"))
        request.parts = parseMultipart(contentType, request.body);
    connection->closeAfterResponse = request.header("connection").toLower() == "close";

    // Recorded before the handler runs, so a handler that inspects the service finds its own
    // request there.
    requests_.append(request);
    connection->pending = request;
    connection->busy = true;
    respond(connection, request);
}

void FakeService::respond(Connection* connection, const FakeRequest& request)
{
    // The handler is copied out of the table, so it may re-register its own route while running.
    // An unknown route answers 404 with an empty body.
    const auto handler = routes_.value(routeKey(request.method, request.path));
    FakeResponse response = handler ? handler(request) : FakeResponse::empty(404);

    // Holds the response by value, because it may run from a timer or gate long after respond has
    // returned.
    auto send = [this, connection, response]() {
        QPointer<QTcpSocket> socket = connection->socket;
        if (!socket)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
            + reasonPhrase(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (response.chunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            socket->write(head);
            sendChunks(socket, connection, response, 0);
            return;
        }
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
        // The head promises the full length but half the body follows: for 100 bytes the client
        // gets 50 and then a closed connection.
        if (response.dropMidBody) {
            connection->pending.reset();
            socket->write(head + response.body.left(response.body.size() / 2));
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        socket->write(head + response.body);
        finishResponse(connection, !connection->closeAfterResponse);
    };
    auto sendWhenOpen = [connection, send, gate = response.gate]() {
        if (!gate || gate->isOpen()) {
            send();
            return;
        }
        // With the connection as context, a gate opened after the client has gone sends nothing.
        QObject::connect(gate.get(), &FakeGate::opened, connection, send, Qt::SingleShotConnection);
    };
    // The delay runs first, and the gate is checked once it has passed.
    if (response.headDelayMs > 0)
        QTimer::singleShot(response.headDelayMs, connection, sendWhenOpen);
    else
        sendWhenOpen();
}

// Sends the chunk at index and calls itself for the next one, through a timer when that chunk has
// a delay.
void FakeService::sendChunks(QPointer<QTcpSocket> socket, Connection* connection, FakeResponse response, int index)
{
    if (!socket)
        return;
    if (index >= response.chunks.size()) {
        // Closing without the final zero-size chunk leaves the body visibly incomplete to the
        // client.
        if (response.dropMidBody) {
            connection->pending.reset();
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        socket->write("0\r\n\r\n");
        finishResponse(connection, !connection->closeAfterResponse);
        return;
    }
    const FakeChunk chunk = response.chunks[index];
    auto sendOne = [this, socket, connection, response, index, chunk]() {
        if (!socket)
            return;
        // A chunk of size zero would end the body, so an empty one is not written; its delay still
        // counts, which makes it a pause.
        if (!chunk.bytes.isEmpty()) {
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            socket->write(QByteArray::number(chunk.bytes.size(), 16) + "\r\n" + chunk.bytes + "\r\n");
            socket->flush();
        }
        sendChunks(socket, connection, response, index + 1);
    };
    if (chunk.delayMs > 0)
        QTimer::singleShot(chunk.delayMs, connection, sendOne);
    else
        sendOne();
}

void FakeService::finishResponse(Connection* connection, bool keepOpen)
{
    // Cleared before any disconnect below, so a completed answer is not taken for an abandoned
    // one.
    connection->pending.reset();
    if (!connection->socket)
        return;
    connection->socket->flush();
    if (!keepOpen) {
        connection->socket->disconnectFromHost();
        return;
    }
    // Must be cleared before processBuffer runs again, or that call would return at once and a
    // waiting request would stall.
    connection->busy = false;
    // A further request may already be waiting in the buffer.
    QTimer::singleShot(0, connection, [this, connection] { processBuffer(connection); });
}

QNetworkAccessManager* newLoopbackHttpClient(QObject* parent)
{
    QNetworkAccessManager* manager = createHttpClient(parent);
    // Keeps a configured proxy from taking requests meant for the loopback address.
    manager->setProxy(QNetworkProxy::NoProxy);
    return manager;
}

} // namespace korvel::testing
