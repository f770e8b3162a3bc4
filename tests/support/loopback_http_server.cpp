/*
 * Accepts loopback connections, gathers each socket's bytes until a whole request has arrived,
 * records it and answers with the next scripted response. Unfinished input is kept in a property
 * on the socket itself, so parallel connections do not mix. Plain bodies are written in one go,
 * while filler and trickled bodies go out from a timer in _stream. Everything is driven by
 * signals, so the owning thread must run its event loop, as waitForRequests does while it waits.
 */
#include "support/loopback_http_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace zelvo::test {

namespace {

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QString formDecode(QByteArray text)
{
    // Plus signs are replaced before percent decoding, so an encoded plus survives: "a+b%2Bc"
    // becomes "a b+c".
    text.replace('+', ' ');
    return QUrl::fromPercentEncoding(text);
}

// Parses one complete request from the front of buffer; false when more bytes are needed.
bool takeRequest(QByteArray &buffer, RecordedHttpRequest &out)
{
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    // Splitting on the line feed leaves a carriage return at the end of each line, which trimmed()
    // removes.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    RecordedHttpRequest request;
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name == "content-length")
            contentLength = value.toLongLong();
    }
    // The 4 is the blank line that ends the head. With headEnd at 60 and a Content-Length of 10,
    // the request is complete at 74 bytes. Until then buffer and out stay untouched and the head
    // is parsed again on the next call.
    const qsizetype total = headEnd + 4 + contentLength;
    if (buffer.size() < total)
        return false;
    // value() gives an empty array for a missing part, so a malformed request line is recorded
    // with empty fields instead of failing an index check.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    const qsizetype question = target.indexOf('?');
    // Unlike in the query, a plus sign in the path stays a plus sign.
    request.path = QUrl::fromPercentEncoding(question < 0 ? target : target.left(question));
    if (question >= 0) {
        request.rawQuery = target.mid(question + 1);
        for (const QByteArray &pair : request.rawQuery.split('&')) {
            if (pair.isEmpty())
                continue;
            // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c". A pair without
            // "=" becomes a key with an empty value.
            const qsizetype eq = pair.indexOf('=');
            request.queryItems.append(eq < 0 ? qMakePair(formDecode(pair), QString())
                                             : qMakePair(formDecode(pair.left(eq)), formDecode(pair.mid(eq + 1))));
        }
    }
    request.body = buffer.mid(headEnd + 4, contentLength);
    buffer.remove(0, total);
    out = std::move(request);
    return true;
}

} // namespace

QByteArray RecordedHttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        // Stored names are already lower case, so lowering the argument makes the lookup ignore
        // case.
        if (key == name.toLower())
            return value;
    }
    return {};
}

QString RecordedHttpRequest::queryValue(const QString &key) const
{
    for (const auto &[k, v] : queryItems) {
        if (k == key)
            return v;
    }
    return {};
}

QStringList RecordedHttpRequest::queryKeys() const
{
    QStringList keys;
    for (const auto &item : queryItems)
        keys << item.first;
    return keys;
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent)
{
    connect(&_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::_onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    close();
}

bool LoopbackHttpServer::listen()
{
    // Port 0 lets the system pick a free port, which is read back below.
    if (!_server.listen(QHostAddress::LocalHost, 0))
        return false;
    _port = _server.serverPort();
    return true;
}

QString LoopbackHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

bool LoopbackHttpServer::waitForRequests(int count, int timeoutMs)
{
    // The list is never cleared, so count is the total since the server was created, not since
    // this call.
    return QTest::qWaitFor([&] { return _requests.size() >= count; }, timeoutMs);
}

void LoopbackHttpServer::close()
{
    _server.close();
    // Works on a copy and disconnects our handlers first, because abort() emits disconnected and
    // that handler would edit _sockets and schedule the deletion a second time.
    const auto sockets = _sockets;
    _sockets.clear();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

quint16 LoopbackHttpServer::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void LoopbackHttpServer::_onNewConnection()
{
    // Takes every pending connection, so none is left waiting for a later signal.
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        _sockets.append(socket);
        socket->setProperty("buffer", QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _sockets.removeAll(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackHttpServer::_onReadyRead(QTcpSocket *socket)
{
    // One readyRead may carry only part of a request, so the new bytes are joined to those kept
    // from earlier calls.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    RecordedHttpRequest request;
    const bool complete = takeRequest(buffer, request);
    socket->setProperty("buffer", buffer);
    if (!complete)
        return;
    // Responses are handed out in the order in which requests become complete, whichever
    // connection they came on. A neverAnswer response uses up its place in the queue too.
    const ScriptedHttpResponse response = _queued.isEmpty() ? defaultResponse : _queued.dequeue();
    // Recorded before anything is written, so a client that has its answer can rely on the request
    // being in the list.
    _requests.append(std::move(request));
    if (!response.neverAnswer) {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        if (!response.contentType.isEmpty())
            out += "Content-Type: " + response.contentType + "\r\n";
        for (const auto &[name, value] : response.headers)
            out += name + ": " + value + "\r\n";
        // A 2-byte body with 1000 filler bytes announces 1002.
        const qint64 length = response.body.size() + response.fillerBytes;
        out += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
        socket->write(out);
        if (response.fillerBytes == 0 && response.trickleIntervalMs == 0) {
            socket->write(response.body);
            _bodyBytesSent += response.body.size();
            // disconnectFromHost closes the connection only after the pending bytes have been
            // written.
            socket->disconnectFromHost();
        } else {
            _stream(socket, response.body, response.fillerBytes, response.trickleIntervalMs);
        }
    }
    Q_EMIT requestReceived();
}

void LoopbackHttpServer::_stream(QTcpSocket *socket, QByteArray body, qint64 filler, int intervalMs)
{
    // Writes a little at a time from a timer, so the client's reads interleave with ours and it
    // can stop the transfer; a client that never stops gets the whole announced length.
    auto *timer = new QTimer(socket);
    // The timer is a child of the socket and dies with it; the guard becomes null if the socket is
    // deleted.
    QPointer<QTcpSocket> guard(socket);
    // Shared pointers keep the remaining body and filler between ticks, since the lambda's own
    // captures are constant.
    auto pending = std::make_shared<QByteArray>(std::move(body));
    auto fillerLeft = std::make_shared<qint64>(filler);
    connect(timer, &QTimer::timeout, this, [this, timer, guard, pending, fillerLeft, intervalMs] {
        if (!guard || guard->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        // Skips the tick while over 256 KiB is still unsent, so the byte counter cannot run far
        // ahead of a client that has stopped reading.
        if (guard->bytesToWrite() > 256 * 1024)
            return;
        QByteArray chunk;
        // A trickle sends one byte per tick, filler included. Otherwise a chunk holds up to 65536
        // bytes: a 100-byte body with 100000 filler bytes goes out as 100 + 65436 bytes, then
        // 34564.
        const qint64 chunkSize = intervalMs > 0 ? 1 : 64 * 1024;
        chunk = pending->left(chunkSize);
        pending->remove(0, chunk.size());
        const qint64 spaces = std::min<qint64>(*fillerLeft, chunkSize - chunk.size());
        chunk.append(QByteArray(spaces, ' '));
        *fillerLeft -= spaces;
        guard->write(chunk);
        _bodyBytesSent += chunk.size();
        if (pending->isEmpty() && *fillerLeft == 0) {
            timer->stop();
            guard->disconnectFromHost();
        }
    });
    // An interval of 0 fires on each pass of the event loop.
    timer->start(intervalMs);
}

} // namespace zelvo::test
