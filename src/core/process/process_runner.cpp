#include "core/process/process_runner.h"

#include "core/errors/process_start_error.h"
#include "core/process/device_deadline.h"

#include <QProcess>
#include <QHash>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <QTimer>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>

#include <functional>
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
        // Other process errors say nothing about the start, so they must not end the wait.
        connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                Q_EMIT done(false);
        });
    }
Q_SIGNALS:
    void done(bool started);
};

// The state is checked first because start() may already have succeeded or failed before this
// runs. Its signal would then be past, and waiting for it would never end.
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

// Stateless decoding treats a character cut off at the end of the bytes as an error instead of
// holding it back for a next call. The error is known only once the text has been converted, so
// hasError must come after decode.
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
// running (the command line tool after its command) can stop them instead of leaving orphans,
// and a window can end the reads it no longer needs.
struct ChildEntry {
    QString readGroup;
    bool stopped = false; // its group was stopped: the run ends as ProcessStoppedError
};

QHash<QProcess *, ChildEntry> &liveChildren()
{
    static QHash<QProcess *, ChildEntry> children;
    return children;
}

struct LiveChild {
    QProcess *process;
    LiveChild(QProcess *p, const QString &group) : process(p) { liveChildren().insert(p, ChildEntry{group}); }
    ~LiveChild() { liveChildren().remove(process); }
    bool stopped() const { return liveChildren().value(process).stopped; }
    LiveChild(const LiveChild &) = delete;
    LiveChild &operator=(const LiveChild &) = delete;
};

QList<QProcess *> childrenWhere(const std::function<bool(const ChildEntry &)> &wanted)
{
    QList<QProcess *> found;
    for (auto it = liveChildren().cbegin(); it != liveChildren().cend(); ++it) {
        if (wanted(it.value()))
            found << it.key();
    }
    return found;
}

// A child's waiter resumes as soon as it finishes (inside waitForFinished) and may delete it,
// so each is held by a guard.
void terminateAndWait(const QList<QProcess *> &children, int graceMs)
{
    QList<QPointer<QProcess>> guarded;
    for (QProcess *child : children)
        guarded << QPointer<QProcess>(child);
    for (const auto &child : guarded) {
        if (child && child->state() != QProcess::NotRunning)
            child->terminate();
    }
    for (const auto &child : guarded) {
        if (child && child->state() != QProcess::NotRunning && !child->waitForFinished(graceMs) && child) {
            child->kill();
            child->waitForFinished(1000);
        }
    }
}

void markStopped(const QList<QProcess *> &children)
{
    for (QProcess *child : children)
        liveChildren()[child].stopped = true;
}

} // namespace

int runningChildProcessCount()
{
    return int(liveChildren().size());
}

void stopRunningChildProcesses(int graceMs)
{
    terminateAndWait(liveChildren().keys(), graceMs);
}

namespace {
QHash<QString, int> &groupStops()
{
    static QHash<QString, int> stops;
    return stops;
}
int &allGroupStops()
{
    static int stops = 0;
    return stops;
}
} // namespace

int childProcessGroupStops(const QString &group)
{
    return group.isEmpty() ? 0 : groupStops().value(group) + allGroupStops();
}

void stopChildProcessGroup(const QString &group, int graceMs)
{
    if (group.isEmpty())
        return;
    ++groupStops()[group];
    const QList<QProcess *> children = childrenWhere([&](const ChildEntry &e) { return e.readGroup == group; });
    markStopped(children);
    for (QProcess *child : children) {
        if (child->state() == QProcess::NotRunning)
            continue;
        child->terminate();
        // A helper that ignores SIGTERM (stuck in USB I/O) is killed after the grace; the guard
        // covers a child that ended and was deleted in between.
        QTimer::singleShot(graceMs, child, [guard = QPointer<QProcess>(child)] {
            if (guard && guard->state() != QProcess::NotRunning)
                guard->kill();
        });
    }
}

void stopChildProcessGroups(int graceMs)
{
    ++allGroupStops();
    const QList<QProcess *> children = childrenWhere([](const ChildEntry &e) { return !e.readGroup.isEmpty(); });
    markStopped(children);
    terminateAndWait(children, graceMs);
}

QList<qint64> runningChildProcessIds(const QString &group)
{
    QList<qint64> ids;
    for (QProcess *child : childrenWhere([&](const ChildEntry &e) { return group.isEmpty() || e.readGroup == group; })) {
        if (child->state() != QProcess::NotRunning)
            ids << child->processId();
    }
    return ids;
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
    const LiveChild live(process.get(), request.readGroup);
    const bool started = co_await waitUntilStarted(process.get());
    if (!started) {
        const QString reason = process->errorString();
        throw ProcessStartError(request.program, request.arguments, reason);
    }
    // Its group was stopped while the program was still starting, when a signal could not
    // reach it yet.
    if (live.stopped()) {
        process->kill();
        process->waitForFinished(1000);
        throw ProcessStoppedError(request.program, request.arguments);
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
        const bool stopped = live.stopped();
        process->disconnect();
        process.release()->deleteLater();
        if (stopped)
            throw ProcessStoppedError(request.program, request.arguments);
        co_return outcome;
    }

    drain(QProcess::StandardOutput);
    drain(QProcess::StandardError);
    reader->disconnect(reader);
    // Whatever a stopped read printed is only part of its answer.
    if (live.stopped())
        throw ProcessStoppedError(request.program, request.arguments);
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
