#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request as received and answers
// with scripted responses, in order. It can also take a request and never answer, and be closed
// (which drops every open connection). One request per connection; answers close it.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QQueue>
#include <QString>
#include <QTcpServer>

namespace zelvo::test {

struct RecordedHttpRequest {
    QByteArray method;
    QString path;                                 // decoded path, without the query
    QByteArray rawQuery;                          // as sent, without "?"
    QList<QPair<QString, QString>> queryItems;    // decoded like a form ("+" is a space)
    QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased, in order
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // first value, empty when absent
    QString queryValue(const QString &key) const;
    QStringList queryKeys() const;
};

struct ScriptedHttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    bool neverAnswer = false;                     // read the request, keep the connection, say nothing
    QList<QPair<QByteArray, QByteArray>> headers; // further header lines, e.g. Location
    qint64 fillerBytes = 0;                       // spaces after the body, announced in Content-Length
    int trickleIntervalMs = 0;                    // > 0: the body goes out one byte per interval

    static ScriptedHttpResponse json(const QByteArray &body, int status = 200) { return {status, body}; }
    static ScriptedHttpResponse silence() { return {200, {}, {}, true}; }
    static ScriptedHttpResponse redirect(const QString &location, int status = 302)
    {
        ScriptedHttpResponse response{status, {}, {}};
        response.headers.append({"Location", location.toUtf8()});
        return response;
    }
};

class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on 127.0.0.1 at a free port; false when that fails.
    bool listen();
    quint16 port() const { return _port; }
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;

    // Responses are used in order; when none is queued, `defaultResponse` answers.
    void enqueue(ScriptedHttpResponse response) { _queued.enqueue(std::move(response)); }
    ScriptedHttpResponse defaultResponse = ScriptedHttpResponse::json("{}");

    const QList<RecordedHttpRequest> &requests() const { return _requests; }
    // Runs the event loop until `count` requests have arrived in total (false after timeoutMs).
    bool waitForRequests(int count, int timeoutMs = 10000);

    // Stops listening and drops every open connection.
    void close();

    // A port on 127.0.0.1 where nothing listens (connections are refused).
    static quint16 closedPort();

    // Body bytes handed to the sockets so far (filler and trickles included): tells whether a
    // client stopped a large or slow answer early.
    qint64 bodyBytesSent() const { return _bodyBytesSent; }

Q_SIGNALS:
    void requestReceived();

private:
    void _onNewConnection();
    void _onReadyRead(class QTcpSocket *socket);
    void _stream(class QTcpSocket *socket, QByteArray body, qint64 filler, int intervalMs);

    QTcpServer _server;
    quint16 _port = 0;
    QQueue<ScriptedHttpResponse> _queued;
    QList<RecordedHttpRequest> _requests;
    QList<QTcpSocket *> _sockets;
    qint64 _bodyBytesSent = 0;
};

} // namespace zelvo::test
