#include "ui/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QUrl>

#include <memory>

namespace zelvo {

namespace {

QString defaultName()
{
    // Per user: another user's window on the same machine is not ours to raise.
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = QFileInfo(QDir::homePath()).fileName();
    return QStringLiteral("com.zelvo.zelvobridge-") + QString::fromLatin1(user.toUtf8().toHex());
}

} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent)
    : QObject(parent), _name(name.isEmpty() ? defaultName() : std::move(name))
{
}

SingleInstance::~SingleInstance() = default;

QStringList SingleInstance::kmzArguments(const QStringList &arguments)
{
    QStringList files;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument.startsWith(QLatin1Char('-')))
            continue;
        QString path = argument;
        if (path.startsWith(QStringLiteral("file://")))
            path = QUrl(path).toLocalFile();
        if (path.endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive))
            files << QFileInfo(path).absoluteFilePath();
    }
    return files;
}

bool SingleInstance::forwardToRunning(const QStringList &files, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // One path a line, UTF-8; an empty message only asks the window to come forward.
    QByteArray message;
    for (const QString &file : files)
        message += file.toUtf8() + '\n';
    message += '\n';
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running instance closes the connection once it has read the message.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    if (_server)
        return true;
    // One that answers belongs to a running instance (asked first: listening could take its
    // name over). A socket left by a program that crashed answers nobody and is replaced.
    {
        QLocalSocket probe;
        probe.connectToServer(_name);
        if (probe.waitForConnected(300)) {
            probe.abort();
            return false;
        }
    }
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(_name)) {
        QLocalServer::removeServer(_name);
        if (!server->listen(_name)) {
            delete server;
            return false;
        }
    }
    _server = server;
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = _server->nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            QPointer<QLocalSocket> guard(socket);
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, guard, buffer] {
                if (!guard)
                    return;
                *buffer += guard->readAll();
                // Whoever connects is this user's own process, but the message is still bounded.
                if (buffer->size() > kMaxMessageBytes) {
                    guard->abort();
                    return;
                }
                if (!buffer->endsWith("\n\n") && *buffer != "\n")
                    return;
                QStringList files;
                for (const QByteArray &line : buffer->split('\n')) {
                    if (!line.isEmpty())
                        files << QString::fromUtf8(line);
                }
                guard->disconnectFromServer();
                Q_EMIT activationRequested();
                if (!files.isEmpty())
                    Q_EMIT filesOpened(files);
            });
        }
    });
    return true;
}

} // namespace zelvo
