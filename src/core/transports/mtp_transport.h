#pragma once
// Android storage over MTP, through two back ends chosen per device id:
//  - "mtp-native:<selector>": the mtp_bridge helper program (one MTP operation per run, every run
//    serialised through one process-wide chain, in request order);
//  - "mtp-fs:<mount path>": a phone storage mounted by the system (gvfs on Linux, /Volumes on
//    macOS), reached with ordinary file operations.
//
// All run-time state (the bridge path, the attempt flag, the chain, the test seams) belongs to the
// class, so two instances behave as one.

#include "core/errors/app_error.h"
#include "core/process/process_runner.h"
#include "core/transports/device_transport.h"

#include <QJsonArray>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace zelvo {

struct MtpStorageInfo {
    QString id;
    QString description;
    QString volume;
};

// What the device holds after a replace of a group of files (a mission's KMZ and preview), or
// after the repair of an interrupted one: untouched (nothing to repair), the old files, the new
// files, or not known (the phone went away half-way; the next contact finishes the job).
enum class MtpReplaceState { untouched, old, fresh, unknown };

// A replace that did not complete; state() says what the device holds.
class MtpReplaceError : public ProcessError {
public:
    MtpReplaceError(QString executable, QStringList arguments, QString message, int exitCode, MtpReplaceState state)
        : ProcessError(std::move(executable), std::move(arguments), std::move(message), exitCode), _state(state) {}
    MtpReplaceState state() const { return _state; }

private:
    MtpReplaceState _state;
};

// One mission folder of a waypoint root, as one listing reads it.
struct MtpScannedMission {
    QString uuid;
    std::optional<QDateTime> folderModified;
    std::optional<QDateTime> kmzModified;
    qint64 kmzSize = -1;       // -1: no KMZ named after the folder
    QStringList previewNames;  // "UUID.jpg", ...
    // The KMZ's bytes when the scan was asked to bring them (a look-up that is a pull).
    std::optional<QByteArray> kmzBytes;
};

struct MtpScannedRoot {
    QString root;              // device path of the waypoint root
    QString storageLabel;      // the storage's description ("Internal storage", "SD card")
    bool exists = false;
    QList<MtpScannedMission> missions;
};

struct MtpScan {
    QList<MtpStorageInfo> storages;
    QList<MtpScannedRoot> roots;
};

class MtpTransport : public DeviceTransport {
public:
    QCoro::Task<QList<Device>> getConnectedDevices() override;
    QCoro::Task<QStringList> listDirectories(Device device, QString path) override;
    QCoro::Task<bool> fileExists(Device device, QString path) override;
    QCoro::Task<bool> directoryExists(Device device, QString path) override;
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString path) override;
    // An empty file gives an empty (not absent) byte array.
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString path) override;
    QCoro::Task<void> pullFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<void> pushFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<void> createDirectory(Device device, QString path) override;
    QCoro::Task<void> deleteFile(Device device, QString path) override;
    QCoro::Task<void> setFileModifiedNow(Device device, QString path) override;
    // Phones the last listing saw but could not open because another program holds them.
    QList<PendingDevice> pendingDevices() const override;

    // The storages the bridge reports for a native device; empty for every other device.
    virtual QCoro::Task<QList<MtpStorageInfo>> listNativeStorages(Device device);

    // Replaces the remote files of `files` (local path, device path) as one group: every new
    // file is staged under a temporary name and checked, the old ones are set aside, the new
    // ones put in place, and only then are the old ones deleted. A failure puts the old files
    // back where the device allows; MtpReplaceError says what the device holds.
    virtual QCoro::Task<void> replaceFiles(Device device, QList<QPair<QString, QString>> files);
    // Finishes or undoes an interrupted replace of these device files (one group).
    virtual QCoro::Task<MtpReplaceState> repairFiles(Device device, QStringList remotePaths);
    // Every mission folder of the waypoint roots in one go (one bridge run; on a mounted phone,
    // without following links), repairing interrupted replaces on the way. A root beginning
    // with "*/" is looked for on every storage of the device. `onlyUuid` limits it to one
    // mission. Throws when the phone cannot be read (locked, gone). With `fetchKmz` (and a
    // `onlyUuid`), the bridge also reads the first found mission's KMZ in the same run.
    virtual QCoro::Task<MtpScan> scanWaypointRoots(Device device, QStringList roots, QString onlyUuid, bool fetchKmz = false);
    // Whether scanWaypointRoots, readFiles and replaceFiles serve this device (the bridge or a
    // mount); otherwise the catalogue walks folders with the contract operations.
    virtual QCoro::Task<bool> canScanWaypointRoots(Device device);

    // Several device files in one go (one bridge run): each one's bytes, or nothing when it is
    // missing or larger than kMaxDeviceFileBytes. Throws when the device cannot be read.
    virtual QCoro::Task<QList<std::optional<QByteArray>>> readFiles(Device device, QStringList paths);

    // Files larger than this are no mission and are never read into memory.
    static constexpr qint64 kMaxDeviceFileBytes = 64LL * 1024 * 1024;
    // A bridge answer past this size is not read further.
    static constexpr qint64 kMaxBridgeAnswerBytes = 16LL * 1024 * 1024;

    // ---- Bridge discovery and runs ----
    static QCoro::Task<bool> _canUseNativeBridge();
    // One bridge run with the subcommand's attempts and waits (serialised).
    static QCoro::Task<ProcessOutcome> _runBridge(QStringList arguments);
    static QString _nativeSerial(const Device &device);
    static std::optional<QString> nativeBridgePath();

    // ---- Output readers and failure classification (pure, checked on their own) ----
    static std::optional<QJsonArray> _extractJsonArray(const QString &text);
    static QList<QVariantMap> _extractDeviceEntries(const QString &text);
    static bool _looksLikeDetectedButUnreadable(const QString &text);
    static bool _isNativeBridgeDeviceLostText(const QString &lowerText);
    static bool _isTransientBridgeFailure(const ProcessOutcome &outcome);
    static bool _looksLikeBridgeNoiseLine(const QString &line);
    static std::optional<qint64> _extractLastIntLine(const QString &text);
    static int _nativeBridgeMaxAttemptsForArgs(const QStringList &arguments);
    static int _nativeBridgeTimeoutForArgs(const QStringList &arguments);
    // Runs the bridge and throws its error text when it fails.
    static QCoro::Task<void> _runBridgeStrict(QStringList arguments);
    // Devices from "devices" records; `adbFriendlyName` names a lone record without a friendly name.
    static QList<Device> _devicesFromEntries(const QList<QVariantMap> &entries,
                                            const std::optional<QString> &adbFriendlyName);

    // ---- Mounted volumes ----
    // Folders that may hold phone-storage mounts: /Volumes on macOS; on Linux the gvfs folder of
    // the user, /media/<user> and /run/media/<user>.
    static QStringList _mountContainerFolders();
    static QList<Device> _discoverMountedDevices();
    static bool _looksLikeAndroidPhoneStorage(const QString &folder);
    static QString _extractFsRoot(const Device &device);
    static QString _stripRemotePrefix(const QString &path);
    static QString _resolveFilesystemPath(const Device &device, const QString &path);
    static QString _normalizePath(const QString &path);
    // Serials named in the bridge's "unable to open" lines (empty when it names none).
    static QStringList _unreadableSerialsInText(const QString &text);
    // The phones named in the bridge's "unable to initialize device" lines, as held devices.
    static QList<PendingDevice> _heldDevicesInText(const QString &text);
    // True when every unreadable phone named in the text has a gvfs mount of its own.
    static bool _unreadableDevicesCoveredByMounts(const QString &text, const QList<Device> &mounts);

    // ---- Staging (the bridge that ships next to the program) ----
    static QString _resolveBridgeWorkDir();
    static QCoro::Task<std::optional<QString>> _prepareBundledBridge();
    static QCoro::Task<bool> _isBridgeRunnable(QString bridgePath);
    static std::optional<QString> _resolveBridgeSourcePath();
    static QCoro::Task<std::optional<QString>> _resolveClangPath();
    static QCoro::Task<bool> _buildBridgeFromSource(QString sourcePath, QString outputPath);

    // ---- Test seams (defaults are the production values) ----
    // A bridge to use as is (no staging, no probe); the environment variable ZELVOBRIDGE_MTP_BRIDGE
    // does the same for the demo.
    static void setBridgePathOverride(std::optional<QString> path);
    static void setMountContainerFoldersOverride(std::optional<QStringList> folders);
    // Every time limit is multiplied by `percent` / 100.
    static void setTimeLimitScalePercent(int percent);
    static void setRetryWaitsMs(int putWaitMs, int stepWaitMs); // 1500, 220
    using AdbDeviceLister = std::function<QCoro::Task<QList<Device>>()>;
    static void setAdbDeviceLister(AdbDeviceLister lister); // default: AdbTransport's listing
    static int completedBridgeRuns();
    // True when a bridge run for this device ended well within the last `ms` milliseconds.
    static bool answeredWithinMs(const Device &device, int ms);
    // Mounted phones: make renames onto an existing file fail, as gvfs does.
    static void setMountRefusesReplacingRename(bool refuses);
    // Called before every change a replace makes on a mounted phone, with its number from 0.
    static void setMountReplaceStepHook(std::function<void(int step)> hook);
    // Answers decoded line by line / entry by entry: what is not UTF-8 is left out and logged.
    static QStringList _decodeAnswerLines(const QByteArray &bytes, const QString &what);
    static void resetForTesting();

private:
    static QCoro::Task<ProcessOutcome> _runBridgeSerialized(QString bridgePath, QStringList arguments);
    static QCoro::Task<ProcessOutcome> _runBridgeOnce(QString bridgePath, QStringList arguments);
    static QCoro::Task<std::optional<QString>> _resolveSingleAdbFriendlyName();
    static QCoro::Task<bool> _findNativeBridge();
};

} // namespace zelvo
