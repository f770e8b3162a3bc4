#pragma once
// Android phones and DJI RC controllers in USB debugging mode, through the adb program.
//
// Every run-time piece of state (resolved executable, idle timer, in-flight counter, known DJI RC
// serials, devices that need the download-copy write route) belongs to the class, so any two
// instances behave as one.

#include "core/process/process_runner.h"
#include "core/transports/device_transport.h"

#include <QSet>

#include <memory>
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
    // The phones of the last listing that are not usable yet (waiting for "Allow", offline, or
    // without permission on their USB node).
    QList<PendingDevice> pendingDevices() const override;

    // The mission folders of several waypoint roots in one adb run, without a process per
    // folder: which roots are folders, and for every sub-folder whose whole name is a mission
    // UUID and that holds "<uuid>.kmz": the KMZ's and the folder's times, the KMZ's size and the
    // first preview of .jpg/.jpeg/.png. `complete` is false when the run was cut short; the
    // entries are then what was read.
    struct MissionFolderEntry {
        qsizetype root = 0; // index into the roots given
        QString uuid;
        std::optional<QDateTime> kmzModified;
        std::optional<QDateTime> folderModified;
        std::optional<qint64> kmzSize;
        std::optional<QString> previewExtension; // ".jpg", ".jpeg" or ".png"
    };
    struct MissionRootScan {
        QList<bool> rootExists;
        QList<MissionFolderEntry> entries;
        bool complete = true;
    };
    QCoro::Task<MissionRootScan> scanMissionRoots(Device device, QStringList roots);
    // One mission looked up under each root in order (the first root that holds its KMZ), with
    // the KMZ's bytes when asked for; one adb run.
    struct MissionLookup {
        MissionFolderEntry entry;
        std::optional<QByteArray> kmzBytes;
        std::optional<QByteArray> previewBytes; // only when asked for; nullopt without a preview
    };
    QCoro::Task<std::optional<MissionLookup>> lookupMission(Device device, QString uuid, QStringList roots, bool withKmz);
    // readFileBytes of several files in as few adb runs as the command-length limit allows; an
    // entry is nullopt when that file is missing, empty or could not be read in the batch.
    QCoro::Task<QList<std::optional<QByteArray>>> readFilesBytes(Device device, QStringList paths);
    // The device listing without the friendly-name lookups (one adb run).
    QCoro::Task<QList<Device>> listDevices();

    // ---- One device shell script that answers for many files or items (framed output) ----
    //
    // runFramedScript runs `body` on the device in ONE `adb shell` (binary-safe, exit code kept),
    // with `arguments` as its positional parameters "$@" (each quoted by _shellQuote, so names
    // with spaces, quotes, `$()`, backslashes or newlines arrive intact and run nothing). The
    // body reports through shell functions the runner defines ahead of it:
    //   zb_rec TAG WORD...     a text record; WORDs must be plain tokens (numbers, UUIDs, flags),
    //                          never raw names: refer to an argument by its index instead
    //   zb_file INDEX PATH     the file's bytes under INDEX, or "missing" (an empty file is an
    //                          empty byte list, a missing one is nullopt)
    //   zb_cat INDEX PATH...   the same for several files in one `stat` and one `cat`; the first
    //                          path gets INDEX, the next INDEX+1, ...
    //   zb_run KEY CMD...      runs CMD; its standard output and exit code are kept under KEY
    // $zb_base is the position of this run's first argument in `arguments` (0-based), so
    // `zb_cat "$zb_base" "$@"` numbers files by their place in the whole list.
    // When the script would pass the device's command-length limit, the arguments are split
    // into slices (the body runs once per slice); a slice that times out is halved and retried,
    // and what a lost slice would have said is simply absent from the result. Do not `exit`
    // from the body: the runner's end marker tells a complete answer from a cut one.
    //
    // Example: runFramedScript(serial, "mv -f \"$1\" \"$2\" && zb_rec MOVED; zb_file 0 \"$2\"",
    //                         {temp, target}, FramedRun::once)
    struct FramedCommandOutput {
        QByteArray standardOutput;
        int exitCode = -1;
    };
    struct FramedOutput {
        int exitCode = 0;          // the body's own exit status (of the last failing run)
        QString standardError;     // of every run, joined
        bool complete = true;      // every run reached its end marker
        int adbRuns = 0;
        QList<QStringList> records;                       // zb_rec, in order: TAG then WORDs
        QMap<qsizetype, std::optional<QByteArray>> files; // no entry: the run could not tell
        QMap<QString, FramedCommandOutput> commands;      // zb_run by KEY
        QList<QStringList> recordsTagged(const QString &tag) const;
    };
    //
    // A script that changes the device (a commit) must run exactly once: FramedRun::once sends
    // it whole in one run, never split, halved or sent again. A shell that rewrites line ends is
    // then read with its line ends put back, not asked again: records survive, file frames may not.
    enum class FramedRun { batched, once };
    QCoro::Task<FramedOutput> runFramedScript(QString serial, QString body, QStringList arguments = {},
                                              FramedRun mode = FramedRun::batched);
    // Same, strict: a run that fails or is cut short throws a ProcessError naming the script.
    QCoro::Task<FramedOutput> runFramedScriptStrict(QString serial, QString body, QStringList arguments = {},
                                                    FramedRun mode = FramedRun::batched);

    // ---- What an interrupted mission replace leaves, and its repair ----
    // A new file waits under ".<name>" + stagedSuffix beside its target; during the commit the old
    // KMZ is set aside as ".<uuid>.kmz" + asideSuffix.
    static inline const QString stagedSuffix = QStringLiteral(".zelvobridge_tmp");
    static inline const QString asideSuffix = QStringLiteral(".zelvobridge_old");
    // Shell function `zb_fix ROOT UUID ROOTINDEX` for framed bodies: puts a set-aside KMZ back
    // when the new files were not all in place (else drops it) and removes staged files, with a
    // `FIX ROOTINDEX UUID WHAT` record for each repair. Tests and globbing only, no process
    // unless there is something to repair.
    static QString _missionRepairFunction();
    // The framed body that finds one mission under the roots given as "$2"... (the UUID is "$1"),
    // optionally with its KMZ (file 0) and preview (file 1), and repairing first what an
    // interrupted replace left under every root.
    static QString _missionLookupBody(bool withKmz, bool withPreview, bool repairLeftovers);
    // The log lines for the FIX records of a run over `roots`.
    static QStringList _repairNotes(const FramedOutput &out, const QStringList &roots);
    // While a replace of this device is under way (from its first read to its commit), its
    // staged files are not leftovers: listings leave them alone. Hold the returned token as long.
    static std::shared_ptr<void> holdDeviceWrites(const QString &serial);
    static bool deviceWritesInFlight(const QString &serial);
    // Our files in /sdcard/Download may be left over from a break: look again at next contact.
    static void forgetLeftoverCleanup(const QString &serial);
    // The shell line that removes those files.
    static QString _downloadLeftoverCleanup();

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
    // The state of a listed device that cannot be used yet, from its listing fields; none for
    // states the program does not show (bootloader, recovery, sideload, ...).
    static std::optional<DeviceState> _pendingStateOf(const QStringList &fields);
    // The usable device name in a friendly-name command's output, or nullopt.
    static std::optional<QString> _sanitizeDeviceName(const ProcessOutcome &outcome);
    static QString _parentDirectory(const QString &path);
    static QString _basename(const QString &path);
    static std::optional<QString> _swapWaypointCaseInPath(const QString &path);
    static bool _shouldRetryAfterDaemonWake(const ProcessOutcome &outcome);
    // The whole device script of one framed run.
    static QString _framedScript(const QString &marker, qsizetype base, const QString &body,
                                 const QStringList &arguments);
    static FramedOutput _parseFramedOutput(const QByteArray &output, const QByteArray &marker);
    static std::optional<MissionLookup> _parseMissionLookup(const FramedOutput &out, const QString &uuid, bool withKmz,
                                                            bool withPreview = false);
    static std::optional<QString> _mtpHintForStderr(const QString &errorText);
    // For a pull or push that broke off mid-way: what to tell instead of adb's last line.
    static std::optional<QString> _brokenTransferMessage(const ProcessOutcome &outcome);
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
    static void setFramedScriptLimitBytes(int bytes);       // 65536 (the script as one argument)
    // Whether this program started the adb server that is running now.
    static bool serverStartedByUs();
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
    QCoro::Task<void> _runFramedSlice(QString serial, QString body, QStringList arguments, qsizetype base,
                                      std::shared_ptr<FramedOutput> into, FramedRun mode);
    static void _throwIfFailed(const ProcessOutcome &outcome, const QStringList &arguments,
                               const std::optional<QString> &hint = std::nullopt);
    static bool _shouldForceCatOverwrite(const QString &serial, const QString &remotePath);
    static bool _shouldUseSessionDownloadCopy(const QString &serial, const QString &remotePath);
    static bool _shouldAttemptPushFallback(const QString &remotePath, const QString &errorText,
                                           const QString &outputText);
    static void _scheduleIdleShutdownIfNeeded();
    // The device-side removal of our leftover push files, once per device and run, and never
    // while one of our own writes may be using such a file.
    static QString _leftoverCleanupFor(const QString &serial);
    static bool _foregroundFromFramed(const FramedOutput &out, const QString &package);
    // adb says "daemon started successfully" when a command had to start the server.
    static void _noteServerStart(const ProcessOutcome &outcome);
    static QCoro::Task<void> _shutdownServerIfRunningInternal(QString reason);

    QString _executableName;
};

} // namespace zelvo
