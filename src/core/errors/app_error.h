#pragma once
// Errors raised by services and transports. Callers catch AppError at the level of a user
// action and often look for phrases in text().toLower(), so messages are kept verbatim.

#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

namespace zelvo {

class AppError : public std::exception {
public:
    explicit AppError(QString message) : _message(std::move(message)) {}
    const QString &message() const { return _message; }
    // The text form shown to users and matched by callers.
    virtual QString text() const { return _message; }
    const char *what() const noexcept override;

protected:
    QString _message;

private:
    mutable QByteArray _whatCache;
};

class ProcessError : public AppError {
public:
    ProcessError(QString executable, QStringList arguments, QString message, int exitCode)
        : AppError(std::move(message)), _executable(std::move(executable)),
          _arguments(std::move(arguments)), _exitCode(exitCode) {}
    const QString &executable() const { return _executable; }
    const QStringList &arguments() const { return _arguments; }
    int exitCode() const { return _exitCode; }
    // "ProcessException: " + message + "\n  Command: " + executable + " " + arguments
    QString text() const override;

private:
    QString _executable;
    QStringList _arguments;
    int _exitCode;
};

class FileSystemError : public AppError {
public:
    FileSystemError(QString message, QString path, std::optional<QString> osError = std::nullopt)
        : AppError(std::move(message)), _path(std::move(path)), _osError(std::move(osError)) {}
    const QString &path() const { return _path; }
    const std::optional<QString> &osError() const { return _osError; }
    QString text() const override;

private:
    QString _path;
    std::optional<QString> _osError;
};

class StateError : public AppError {
public:
    using AppError::AppError;
    QString text() const override { return QStringLiteral("Bad state: ") + _message; }
};

class ArgumentError : public AppError {
public:
    using AppError::AppError;
    QString text() const override { return QStringLiteral("Invalid argument(s): ") + _message; }
};

class TimeoutError : public AppError {
public:
    explicit TimeoutError(int limitMs, QString message = {});
    int limitMs() const { return _limitMs; }
    QString text() const override;

private:
    int _limitMs;
};

// Text form of any exception, for logs and message bars.
QString errorText(const std::exception &e);

// An error's text as a person reads it: what the tool said (at most a few short lines, without
// the "ProcessException: " form and without the command line, which belongs in the log).
QString errorSummary(const QString &errorText);

} // namespace zelvo
