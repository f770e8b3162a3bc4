#pragma once
// The process-wide append-only log file "startup.log", with listeners that see every line.

#include <QCoro/QCoroTask>
#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zelvo {

class StartupDiagnostics {
public:
    using Listener = std::function<void(const QString &line)>;
    using ListenerId = quint64;

    static StartupDiagnostics &instance();

    // Opens the log on the first call; later calls complete at once.
    QCoro::Task<void> initialize();
    QCoro::Task<void> log(QString line);
    QCoro::Task<void> logError(QString source, QString error, std::optional<QString> stackTrace = std::nullopt);
    // Fire-and-forget form for callers that do not need ordering.
    void post(const QString &line);

    // Listeners are identified by id (callbacks cannot be compared); adding an id twice keeps one.
    void addListener(ListenerId id, Listener listener);
    void removeListener(ListenerId id);
    static ListenerId newListenerId();

    // Path of the open log file, or empty when none could be opened.
    QString logFilePath() const;

    // Record text for a line at the given moment (exposed for tests).
    static QString formatRecord(const QString &line, qint64 microsSinceEpoch);
    static QString timestampNow();

    // Tests only: start again with custom candidate folders (nullopt = the normal ones).
    void resetForTesting(std::optional<QStringList> candidateFolders = std::nullopt);

private:
    StartupDiagnostics() = default;
    void _initializeInternal();
    void _appendLine(const QString &line);
    QStringList _candidateFolders() const;

    mutable std::mutex _mutex;
    std::unique_ptr<QFile> _logFile;
    bool _initStarted = false;
    std::optional<QStringList> _overrideCandidates;
    QList<QPair<ListenerId, Listener>> _logListeners;
};

} // namespace zelvo
