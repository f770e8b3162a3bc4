#pragma once
// The "zelvobridge/app" method channel between the host window and the application library.
// Both ends live in one process; the contract (method names, argument checks, answers) is kept.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QCoro/QCoroTask>

#include <functional>

namespace zelvo {

struct ChannelResult {
    enum class Kind { value, error, notImplemented };
    Kind kind = Kind::value;
    QVariant value;          // invalid QVariant = "no value"
    QString errorCode;
    QString errorMessage;

    static ChannelResult ok(QVariant v = {}) { return {Kind::value, std::move(v), {}, {}}; }
    static ChannelResult error(QString code, QString message) { return {Kind::error, {}, std::move(code), std::move(message)}; }
    static ChannelResult notImplemented() { return {Kind::notImplemented, {}, {}, {}}; }
};

class AppChannel : public QObject {
    Q_OBJECT
public:
    static constexpr const char *name = "zelvobridge/app";

    using HostHandler = std::function<ChannelResult(const QString &method, const QVariant &argument)>;
    using LibraryHandler = std::function<QCoro::Task<ChannelResult>(QString method, QVariant argument)>;

    explicit AppChannel(QObject *parent = nullptr) : QObject(parent) {}

    void setHostHandler(HostHandler handler) { _hostHandler = std::move(handler); }
    void setLibraryHandler(LibraryHandler handler) { _libraryHandler = std::move(handler); }
    void clearLibraryHandler() { _libraryHandler = nullptr; }
    bool hasLibraryHandler() const { return bool(_libraryHandler); }

    // Library → host. Without a host the call is not implemented.
    ChannelResult invokeOnHost(const QString &method, const QVariant &argument = {});
    // Host → library. Without a library handler the call is not implemented.
    QCoro::Task<ChannelResult> invokeOnLibrary(QString method, QVariant argument = {});

private:
    HostHandler _hostHandler;
    LibraryHandler _libraryHandler;
};

} // namespace zelvo
