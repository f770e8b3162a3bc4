#pragma once
// iPhones and iPads through the libimobiledevice tools: idevice_id lists the devices, idevicename
// names them, and afcclient reads and writes the flight app's document container with commands
// fed to its standard input (one afcclient run per operation; the mission scan feeds many
// commands to one run and splits the answer at marker lines).
//
// The tool paths and the staging folder belong to the class, so any two instances behave as one.
// ZELVOBRIDGE_IOS_TOOLS_DIR, when set, names a folder that holds all three tools (the simulator
// and the demo use it); staging is then skipped.

#include "core/transports/device_transport.h"

#include <QMap>
#include <QVariantMap>

#include <optional>

namespace zelvo {

class IosAfcTransport : public DeviceTransport {
public:
    IosAfcTransport(QString ideviceIdName = QStringLiteral("idevice_id"),
                    QString ideviceNameName = QStringLiteral("idevicename"),
                    QString afcclientName = QStringLiteral("afcclient"),
                    QString containerId = QStringLiteral("com.dji.golite"))
        : _ideviceIdName(std::move(ideviceIdName)), _ideviceNameName(std::move(ideviceNameName)),
          _afcclientName(std::move(afcclientName)), _containerId(std::move(containerId)) {}

    QCoro::Task<QList<Device>> getConnectedDevices() override;
    QCoro::Task<QStringList> listDirectories(Device device, QString path) override;
    QCoro::Task<bool> fileExists(Device device, QString path) override;
    QCoro::Task<bool> directoryExists(Device device, QString path) override;
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString path) override;
    // nullopt for a missing or empty file; other failures of the pull are errors.
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString path) override;
    QCoro::Task<void> pullFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<void> pushFile(Device device, QString localPath, QString remotePath) override;
    // One afcclient run per path level, outermost first.
    QCoro::Task<void> createDirectory(Device device, QString path) override;
    QCoro::Task<void> deleteFile(Device device, QString path) override;
    // AFC cannot set times: does nothing.
    QCoro::Task<void> setFileModifiedNow(Device device, QString path) override;
    // One afcclient run for all of them, each copy checked against the size the phone reports.
    QCoro::Task<QList<std::optional<QByteArray>>> readFilesBytes(Device device, QStringList paths) override;

    const QString &containerId() const { return _containerId; }

    // Every mission of the flight app in three afcclient runs (the folder listing, then one run
    // for the KMZ names and one for their times): entries with the keys "uuid", "missionPath",
    // "previewPath", "previewAvailable", "unixSeconds".
    virtual QCoro::Task<QList<QVariantMap>> scanDjiFlyMissions(Device device);
    // The same for one mission folder, in two runs (nullopt when it holds no mission). Like the
    // scan it finishes or undoes what an interrupted replace left there.
    QCoro::Task<std::optional<QVariantMap>> lookupDjiFlyMission(Device device, QString uuid);

    // ---- The pieces, public so they can be checked on their own ----
    struct AfcEntry {
        QString name;
        bool isDirectory = false;
        qint64 size = -1; // from a long listing; -1 when the line did not say
    };
    struct AfcStat {
        bool isDirectory = false;
        std::optional<qint64> modifiedNs;
        std::optional<qint64> size;
    };
    // Throws ArgumentError for a line break or another control character: afcclient reads one
    // command per line, so such a path would run the rest of itself as a command.
    static void _checkCommandText(const QString &text);
    static QString _quote(const QString &path);
    // "/Documents/..." for "Documents/...": the form the phone resolves for certain.
    static QString _afcPath(const QString &path);
    // Where a new file is staged beside its target before a commit (afcclient's own convention).
    static QString _stagedName(const QString &target);
    // A name a staged or set-aside file of an interrupted replace carries.
    static bool _isCommitLeftover(const QString &name);
    // The entries of one "ls -l" answer. Empty when the folder is missing; throws ProcessError
    // when any entry could not be read (a shorter list would look complete).
    static QList<AfcEntry> _entriesOfListing(const QStringList &lines, const QString &path);
    static std::optional<AfcStat> _statOfAnswer(const QString &text, const QString &path);
    static QString _normalizeAfcOutput(const QString &text);
    static std::optional<AfcEntry> _parseLsLine(const QString &line);
    static bool _containsNotFound(const QString &text);
    static QString _extractUdid(const QString &deviceId);
    static QMap<QString, QStringList> _splitOutputByMarkers(const QString &normalized);
    static std::optional<qint64> _extractUnixSecondsFromInfoLines(const QStringList &lines);
    static bool _isTruthyEnv();

    // One afcclient run: the commands, an end marker and "exit". The run is complete only when
    // afcclient exited with 0 and answered the end marker.
    struct AfcRun {
        QString text; // normalised answer, the end marker's line removed
        bool reachedEnd = false;
        int exitCode = 0; // -1: killed by a signal
        bool timedOut = false;
        bool complete() const { return reachedEnd && exitCode == 0 && !timedOut; }
        // What to tell about an incomplete run: its error lines, or how it ended.
        QString failure() const;
    };
    // Throws ProcessError with exit code 124 when the time limit passes (unless `answerCutRun`:
    // then the cut run is answered as it stands, for a caller that reads how far it got),
    // ArgumentError for a command holding a control character; otherwise answers how the run went.
    QCoro::Task<AfcRun> _runAfcScript(Device device, QStringList commands, std::optional<int> timeLimitMs = std::nullopt,
                                      bool answerCutRun = false);
    // The same, answering the normalised output of a complete run and throwing ProcessError for
    // any other.
    QCoro::Task<QString> _runAfcCommands(Device device, QStringList commands, std::optional<int> timeLimitMs = std::nullopt);

    // Puts every file's local copy beside its target, checks the sizes and renames all of them
    // into place in one afcclient run, rolling back on failure; first it finishes or undoes
    // what an interrupted replace of these targets (or of repairTargets) left. Throws
    // MissionCommitError saying whether the previous files are whole.
    struct CommitFile {
        QString localPath;
        QString target;
    };
    QCoro::Task<void> commitFiles(Device device, QList<CommitFile> files, QStringList repairTargets = {});
    QCoro::Task<QList<AfcEntry>> _listEntries(Device device, QString path);
    QCoro::Task<std::optional<AfcStat>> _stat(Device device, QString path);

    // Finds or stages the tools; its work runs once per program run.
    static QCoro::Task<void> _ensureBundledToolsReady();
    static QCoro::Task<bool> _commandAvailable(QString command);
    static QCoro::Task<bool> _isMacToolRunnable(QString path);

    static QString afcclientPath();
    static QString ideviceIdPath();
    static QString ideviceNamePath();
    static QString iosToolsDir();
    // afcclient runs started since the program began (or the last reset).
    static int afcRunCount();

    // ---- Test seams (defaults are the production values) ----
    static void setDefaultTimeLimitMs(int limitMs); // 15000, every afcclient run and the tool runner
    // How long a phone that does not trust this computer is left alone before it is asked to
    // pair again (10000).
    static void setPairingRetryMsForTesting(int ms);
    static void resetTrustForTesting();
    static void resetForTesting();

private:
    struct CheckedGet {
        bool missing = false;
        qint64 size = 0;
    };
    QCoro::Task<CheckedGet> _checkedGet(Device device, QString remotePath, QString localPath);
    QCoro::Task<QList<QVariantMap>> _scanWithRetry(Device device, std::optional<QString> onlyUuid);
    QCoro::Task<QList<QVariantMap>> _scanDjiFlyMissionsOnce(Device device, std::optional<QString> onlyUuid);
    QCoro::Task<std::optional<QString>> _readDeviceName(QString udid);
    static void _throwIfAfcFailed(const QString &operation, const QString &text);

    QString _ideviceIdName;
    QString _ideviceNameName;
    QString _afcclientName;
    QString _containerId;
};

} // namespace zelvo
