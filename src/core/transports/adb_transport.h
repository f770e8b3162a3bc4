#pragma once
// Android phones and DJI RC controllers in USB debugging mode, through the adb program.
//
// Every run-time piece of state (resolved executable, idle timer, in-flight counter, known DJI RC
// serials, devices that need the download-copy write route) belongs to the class, so any two
// instances behave as one.

#include "core/process/process_runner.h"
#include "core/transports/device_transport.h"

#include <QSet>

#include <optional>

namespace zelvo {

class AdbTransport : public DeviceTransport {
public:
    // The flight app whose state is checked and which can be stopped.
    static inline const QString flightAppPackage = QStringLiteral("dji.go.v5");

    // executableName: a bare program name ("adb") or a path. The environment variable
    // ZELVOBRIDGE_ADB, when set, takes its place (used by the simulator and the demo).
    explicit AdbTransport(QString executableName = QStringLiteral("adb")) : _executableName(std::move(executableName)) {}

    QCoro::Task<QList<Device>> getConnectedDevices() override;
    QCoro::Task<QStringList> listDirectories(Device device, QString path) override;
    QCoro::Task<bool> fileExists(Device device, QString path) override;
    QCoro::Task<bool> directoryExists(Device device, QString path) override;
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString path) override;
    // nullopt for a missing, unreadable or empty file; never throws.
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString path) override;
    QCoro::Task<void> pullFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<void> pushFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<void> createDirectory(Device device, QString path) override;
    QCoro::Task<void> deleteFile(Device device, QString path) override;
    QCoro::Task<void> setFileModifiedNow(Device device, QString path) override;

    // What a visit of one mission folder under `root` finds, for many folders in one adb run:
    // the same answers fileExists/getLastModified give for the folder's KMZ, the folder itself and
    // the preview candidates. Names without an entry in the answer could not be probed that way.
    struct MissionFolderProbe {
        QString name;
        bool kmzExists = false;
        std::optional<QDateTime> kmzModified;
        std::optional<QDateTime> folderModified;
        std::optional<QString> previewExtension; // ".jpg", ".jpeg" or ".png"
    };
    QCoro::Task<QList<MissionFolderProbe>> probeMissionFolders(Device device, QString root, QStringList names);
    // directoryExists of several paths in one adb run, in the order given.
    QCoro::Task<QList<bool>> directoriesExist(Device device, QStringList paths);
    // readFileBytes of several files in one adb run; an entry is nullopt when that file could not
    // be read in the batch (the caller then reads it on its own).
    QCoro::Task<QList<std::optional<QByteArray>>> readFilesBytes(Device device, QStringList paths);

    // Flight-app checks: failures of the adb runs are answers (false), never errors.
    QCoro::Task<bool> isPackageOpen(QString serial, QString packageName = flightAppPackage);
    QCoro::Task<bool> isPackageInForeground(QString serial, QString packageName = flightAppPackage);
    QCoro::Task<void> forceStopPackage(QString serial, QString packageName = flightAppPackage);

    static bool isDjiRcControllerSerial(const QString &serial);
    static void setSelectedDeviceUsesAdb(bool uses);
    static QCoro::Task<void> shutdownServerIfRunning();
    static QCoro::Task<void> shutdownServerIfIdle();

    // ---- Pieces with no device behind them, public so they can be checked on their own ----
    static QString _shellQuote(const QString &path);
    // Parses "adb devices -l"; also replaces the set of known DJI RC controller serials.
    static QList<Device> _parseDevices(const QString &output);
    // The usable device name in a friendly-name command's output, or nullopt.
    static std::optional<QString> _sanitizeDeviceName(const ProcessOutcome &outcome);
    static QString _parentDirectory(const QString &path);
    static QString _basename(const QString &path);
    static std::optional<QString> _swapWaypointCaseInPath(const QString &path);
    static bool _shouldRetryAfterDaemonWake(const ProcessOutcome &outcome);
    static std::optional<QString> _mtpHintForStderr(const QString &errorText);
    static int inFlightCommands();
    static std::optional<QString> managedAdbPath();
    static std::optional<QString> resolvedAdbPath();
    static bool idleShutdownPending();
    static bool prefersDownloadCopy(const QString &serial);
    // Writes of this device into the app's folders go through /sdcard/Download from now on
    // (logs the switch the first time, with the direct push's failure detail).
    static void rememberDownloadCopyPreference(const QString &serial, const QString &detail);
    // The forced and remembered routes of pushFile, for callers that stage writes themselves.
    static bool writesThroughDownloadCopy(const QString &serial, const QString &remotePath, bool *redirectOnly);
    static bool shouldAttemptPushFallback(const QString &remotePath, const QString &errorText, const QString &outputText)
    {
        return _shouldAttemptPushFallback(remotePath, errorText, outputText);
    }

    // ---- Test seams (the defaults are the production values) ----
    static void setCommandTimeLimitMs(int limitMs);         // 12000
    static void setIdleDelaysMs(int idleMs, int adbSelectedIdleMs); // 20000, 120000
    static void setDaemonWakeRetryDelayMs(int delayMs);     // 900
    // Back to the state of a fresh process (resolution, sets, timer, counters, seams).
    static void resetForTesting();

    // One adb command with the time limit and the daemon-wake retry. Public for the CLI and the
    // benchmarks, which run adb commands of their own.
    QCoro::Task<ProcessOutcome> _runAdb(QStringList arguments, bool rawOutput = false);

private:
    QString _configuredName() const;
    QCoro::Task<std::optional<QString>> _resolveAdbExecutable();
    QCoro::Task<ProcessOutcome> _runAdbOnce(QString executable, QStringList arguments, bool rawOutput);
    QCoro::Task<QList<Device>> _withFriendlyNames(QList<Device> devices);
    QCoro::Task<void> _pushFileViaDownloadCopy(QString serial, QString localPath, QString remotePath,
                                               bool redirectOnly);
    QCoro::Task<void> _verifyRemoteWrite(QString serial, QString localPath, QString remotePath);
    QCoro::Task<std::optional<qint64>> _readRemoteFileSize(QString serial, QString remotePath);
    QCoro::Task<void> _logMissionArtifactSnapshot(QString serial, QString remotePath);
    QCoro::Task<bool> _testPath(Device device, QString path, QString flag);
    static void _throwIfFailed(const ProcessOutcome &outcome, const QStringList &arguments,
                               const std::optional<QString> &hint = std::nullopt);
    static bool _shouldForceCatOverwrite(const QString &serial, const QString &remotePath);
    static bool _shouldUseSessionDownloadCopy(const QString &serial, const QString &remotePath);
    static bool _shouldAttemptPushFallback(const QString &remotePath, const QString &errorText,
                                           const QString &outputText);
    static void _scheduleIdleShutdownIfNeeded();
    static QCoro::Task<void> _shutdownServerIfRunningInternal(QString reason);

    QString _executableName;
};

} // namespace zelvo
