#include "core/process/process_runner.h"

#include "core/errors/process_start_error.h"
#include "core/process/device_deadline.h"

#include <QProcess>
#include <QSet>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <QTimer>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>

#include <memory>

namespace zelvo {

namespace {

// Reports whether a just-started process came up or failed to start, whichever happens first.
class StartWaiter : public QObject {
    Q_OBJECT
public:
    explicit StartWaiter(QProcess *process)
    {
        connect(process, &QProcess::started, this, [this] { Q_EMIT done(true); });
        connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                Q_EMIT done(false);
        });
    }
Q_SIGNALS:
    void done(bool started);
};

QCoro::Task<bool> waitUntilStarted(QProcess *process)
{
    if (process->state() == QProcess::Running)
        co_return true;
    if (process->state() == QProcess::NotRunning)
        co_return false;
    StartWaiter waiter(process);
    co_return co_await qCoro(&waiter, &StartWaiter::done);
}

} // namespace

std::optional<QString> decodeUtf8Strict(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QStringList decodeUtf8Lines(const QByteArray &bytes, int *skipped)
{
    QStringList lines;
    int bad = 0;
    qsizetype from = 0;
    while (from < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', from);
        if (end < 0)
            end = bytes.size();
        if (auto line = decodeUtf8Strict(bytes.mid(from, end - from)))
            lines << *line;
        else
            ++bad;
        from = end + 1;
    }
    if (skipped)
        *skipped = bad;
    return lines;
}

namespace {
QString limitText(qint64 bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MiB");
    return QString::number(bytes) + QStringLiteral(" bytes");
}
} // namespace

namespace {

// Every child started here and not yet reaped, so a program that ends while some are still
// running (the command line tool after its command) can stop them instead of leaving orphans.
QSet<QProcess *> &liveChildren()
{
    static QSet<QProcess *> children;
    return children;
}

struct LiveChild {
    QProcess *process;
    explicit LiveChild(QProcess *p) : process(p) { liveChildren().insert(p); }
    ~LiveChild() { liveChildren().remove(process); }
    LiveChild(const LiveChild &) = delete;
    LiveChild &operator=(const LiveChild &) = delete;
};

} // namespace

int runningChildProcessCount()
{
    return int(liveChildren().size());
}

void stopRunningChildProcesses(int graceMs)
{
    const QList<QProcess *> children = liveChildren().values();
    for (QProcess *child : children) {
        if (child->state() != QProcess::NotRunning)
            child->terminate();
    }
    for (QProcess *child : children) {
        if (child->state() != QProcess::NotRunning && !child->waitForFinished(graceMs)) {
            child->kill();
            child->waitForFinished(1000);
        }
    }
}

QCoro::Task<ProcessOutcome> runProcess(ProcessRequest request)
{
    // A run gets no more time than its device operation has left; once that is spent, nothing
    // more is started for the device.
    bool cappedByDeadline = false;
    if (!request.deviceId.isEmpty()) {
        if (const auto budget = DeviceOperationDeadline::budgetFor(request.deviceId)) {
            if (budget->remainingMs <= 0) {
                DeviceOperationDeadline::markPassed(request.deviceId);
                throw TimeoutError(budget->boundMs, deviceOperationTimedOutMessage(budget->boundMs));
            }
            if (budget->remainingMs < request.timeLimitMs) {
                request.timeLimitMs = int(budget->remainingMs);
                cappedByDeadline = true;
            }
        }
    }

    auto process = std::make_unique<QProcess>();
    process->setProgram(request.program);
    process->setArguments(request.arguments);
    if (!request.workingDirectory.isEmpty())
        process->setWorkingDirectory(request.workingDirectory);
    if (!request.extraEnvironment.isEmpty()) {
        auto env = QProcessEnvironment::systemEnvironment();
        for (auto it = request.extraEnvironment.cbegin(); it != request.extraEnvironment.cend(); ++it)
            env.insert(it.key(), it.value());
        process->setProcessEnvironment(env);
    }

    process->start(request.standardInput ? QIODevice::ReadWrite : QIODevice::ReadOnly);
    const LiveChild live(process.get());
    const bool started = co_await waitUntilStarted(process.get());
    if (!started) {
        const QString reason = process->errorString();
        throw ProcessStartError(request.program, request.arguments, reason);
    }

    if (request.standardInput) {
        process->write(*request.standardInput);
        process->closeWriteChannel();
    }

    // Both streams are drained as they arrive so the limits hold while the program runs, not
    // only once it has ended (by then a runaway answer would already be in memory).
    QByteArray out;
    QByteArray err;
    const char *overflowStream = nullptr;
    QProcess *const reader = process.get();
    auto drain = [&, reader](QProcess::ProcessChannel channel) {
        QByteArray &into = channel == QProcess::StandardOutput ? out : err;
        const qint64 limit = channel == QProcess::StandardOutput ? request.maxStandardOutputBytes
                                                                 : request.maxStandardErrorBytes;
        reader->setReadChannel(channel);
        const QByteArray chunk = reader->readAll();
        if (overflowStream)
            return;
        if (into.size() + chunk.size() > limit) {
            overflowStream = channel == QProcess::StandardOutput ? "standard output" : "standard error";
            reader->kill();
            return;
        }
        into += chunk;
    };
    QObject::connect(reader, &QProcess::readyReadStandardOutput, reader,
                     [drain] { drain(QProcess::StandardOutput); });
    QObject::connect(reader, &QProcess::readyReadStandardError, reader,
                     [drain] { drain(QProcess::StandardError); });

    bool timedOut = false;
    QTimer limitTimer;
    QTimer graceTimer;
    limitTimer.setSingleShot(true);
    limitTimer.setTimerType(Qt::PreciseTimer);
    graceTimer.setSingleShot(true);
    QProcess *raw = process.get();
    QObject::connect(&graceTimer, &QTimer::timeout, raw, [raw] { raw->kill(); });
    QObject::connect(&limitTimer, &QTimer::timeout, raw, [raw, &timedOut, &graceTimer, &request] {
        timedOut = true;
        raw->terminate();
        graceTimer.start(request.graceMs);
    });
    limitTimer.start(request.timeLimitMs);

    // The limit and grace timers above end the wait; the extra margin only guards against a
    // process that survives SIGKILL (uninterruptible sleep), which we then stop waiting for.
    const bool finished = co_await qCoro(raw).waitForFinished(request.timeLimitMs + request.graceMs + 5000);
    limitTimer.stop();
    graceTimer.stop();

    ProcessOutcome outcome;
    outcome.timedOut = timedOut;
    if (timedOut && cappedByDeadline) {
        outcome.deadlinePassed = true;
        DeviceOperationDeadline::markPassed(request.deviceId);
    }
    if (!finished || timedOut || process->exitStatus() == QProcess::CrashExit)
        outcome.exitCode = -1;
    else
        outcome.exitCode = process->exitCode();
    if (!finished) {
        // Detach so the QProcess destructor does not block the thread waiting for it.
        process->disconnect();
        process.release()->deleteLater();
        co_return outcome;
    }

    drain(QProcess::StandardOutput);
    drain(QProcess::StandardError);
    reader->disconnect(reader);
    if (overflowStream) {
        const qint64 limit = QByteArray(overflowStream) == "standard output" ? request.maxStandardOutputBytes
                                                                             : request.maxStandardErrorBytes;
        throw ProcessError(request.program, request.arguments,
                           QStringLiteral("Output limit passed: more than ") + limitText(limit) + QStringLiteral(" on ")
                               + QString::fromLatin1(overflowStream) + QStringLiteral(", the run was stopped"),
                           -1);
    }
    if (request.rawStandardOutput) {
        outcome.standardOutputBytes = out;
    } else {
        auto text = decodeUtf8Strict(out);
        if (!text)
            throw ProcessError(request.program, request.arguments,
                               QStringLiteral("Invalid UTF-8 in standard output"), outcome.exitCode);
        outcome.standardOutput = *text;
    }
    auto errText = decodeUtf8Strict(err);
    if (!errText)
        throw ProcessError(request.program, request.arguments,
                           QStringLiteral("Invalid UTF-8 in standard error"), outcome.exitCode);
    outcome.standardError = *errText;
    co_return outcome;
}

} // namespace zelvo

#include "process_runner.moc"
