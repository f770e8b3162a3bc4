/*
 * Appends time-stamped lines to a startup log and passes each written line on to registered
 * listeners. The first call that logs opens the file, trying candidate folders in order until one
 * works; later calls go straight to appending. A mutex guards the file and the listener list, and
 * listeners run after it is released. When no folder works, lines are dropped without an error.
 */
#include "core/log/startup_diagnostics.h"

#include "core/platform/app_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>
#include <chrono>

namespace zelvo {

StartupDiagnostics &StartupDiagnostics::instance()
{
    static StartupDiagnostics diagnostics;
    return diagnostics;
}

StartupDiagnostics::ListenerId StartupDiagnostics::newListenerId()
{
    // Counting starts at 1, so 0 is never handed out first and can be told apart from a fresh id.
    static std::atomic<ListenerId> next{1};
    return next++;
}

QString StartupDiagnostics::formatRecord(const QString &line, qint64 microsSinceEpoch)
{
    // Qt's format stops at milliseconds, so the remainder is added as three more digits: 1500042
    // microseconds split into 1500 and 42, giving a fraction of ".500042". A zero remainder is
    // left off, giving ".500".
    const qint64 millis = microsSinceEpoch / 1000;
    const int micros = int(microsSinceEpoch % 1000);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime);
    QString stamp = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (micros != 0)
        stamp += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return QLatin1Char('[') + stamp + QStringLiteral("] ") + line + QLatin1Char('\n');
}

QString StartupDiagnostics::timestampNow()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return formatRecord(QString(), micros);
}

// The home folder is tried only when the support directory cannot be resolved, and the temporary
// folder always comes last. An override replaces the whole list, so an empty one turns the log
// off.
QStringList StartupDiagnostics::_candidateFolders() const
{
    if (_overrideCandidates)
        return *_overrideCandidates;
    QStringList folders;
    if (auto support = applicationSupportDirectory())
        folders << *support + QStringLiteral("/logs");
    else if (auto home = homeDirectoryFromEnvironment())
        folders << *home + homeRelativeSupportPath() + QStringLiteral("/logs");
    folders << QDir::tempPath() + QStringLiteral("/zelvobridge_logs");
    return folders;
}

void StartupDiagnostics::_initializeInternal()
{
    for (const QString &folder : _candidateFolders()) {
        if (!QDir().mkpath(folder))
            continue;
        auto file = std::make_unique<QFile>(folder + QStringLiteral("/startup.log"));
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
            continue;
        if (!file->flush())
            continue;
        {
            // The lock covers only the handover of the file, because _appendLine() below takes the
            // same mutex.
            std::lock_guard lock(_mutex);
            _logFile = std::move(file);
        }
        _appendLine(QStringLiteral("Logger initialized at ") + QFileInfo(folder + QStringLiteral("/startup.log")).absoluteFilePath());
        return;
    }
}

QCoro::Task<void> StartupDiagnostics::initialize()
{
    // Opening the file is quick local I/O: doing it on the first call, before any line, keeps
    // "Logger initialized at" the first record of a run.
    if (!_initStarted) {
        // Set before the work, since the first record already reaches listeners and one that logs
        // in turn must not start initialization again. It also means that a failed attempt is not
        // repeated.
        _initStarted = true;
        _initializeInternal();
    }
    co_return;
}

// The text is taken by value so that it lives in the coroutine's frame, whatever the caller does
// with its own string.
QCoro::Task<void> StartupDiagnostics::log(QString line)
{
    co_await initialize();
    _appendLine(line);
}

// The same steps as log(), for callers that cannot await.
void StartupDiagnostics::post(const QString &line)
{
    if (!_initStarted) {
        _initStarted = true;
        _initializeInternal();
    }
    _appendLine(line);
}

QCoro::Task<void> StartupDiagnostics::logError(QString source, QString error, std::optional<QString> stackTrace)
{
    QString text = source + QStringLiteral(": ") + error;
    if (stackTrace) {
        const QString trimmed = stackTrace->trimmed();
        if (!trimmed.isEmpty())
            text += QLatin1Char('\n') + trimmed;
    }
    co_await log(text);
}

void StartupDiagnostics::_appendLine(const QString &line)
{
    QList<QPair<ListenerId, Listener>> listeners;
    {
        std::lock_guard lock(_mutex);
        // Without a file the listeners are not called either.
        if (!_logFile)
            return;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        _logFile->write(formatRecord(line, micros).toUtf8());
        _logFile->flush();
        // Listeners are called from a copy, outside the lock, so they may add or remove listeners
        // or log themselves. Such changes to the list count from the next line on. They receive
        // the bare line, without the time stamp.
        listeners = _logListeners;
    }
    for (const auto &entry : listeners) {
        try {
            entry.second(line);
        } catch (...) {
            // A failing listener must not keep the others from seeing the line.
        }
    }
}

// A second registration under the same id is ignored and the first listener stays.
void StartupDiagnostics::addListener(ListenerId id, Listener listener)
{
    std::lock_guard lock(_mutex);
    for (const auto &entry : _logListeners) {
        if (entry.first == id)
            return;
    }
    _logListeners.append({id, std::move(listener)});
}

void StartupDiagnostics::removeListener(ListenerId id)
{
    std::lock_guard lock(_mutex);
    _logListeners.removeIf([id](const auto &entry) { return entry.first == id; });
}

QString StartupDiagnostics::logFilePath() const
{
    std::lock_guard lock(_mutex);
    return _logFile ? QFileInfo(*_logFile).absoluteFilePath() : QString();
}

// Clearing _initStarted makes the next log call open a file again, using the given folders, or the
// normal ones for nullopt.
void StartupDiagnostics::resetForTesting(std::optional<QStringList> candidateFolders)
{
    std::lock_guard lock(_mutex);
    _logFile.reset();
    _initStarted = false;
    _overrideCandidates = std::move(candidateFolders);
    _logListeners.clear();
}

} // namespace zelvo
