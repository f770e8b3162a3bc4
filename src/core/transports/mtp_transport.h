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

    // The storages the bridge reports for a native device; empty for every other device.
    virtual QCoro::Task<QList<MtpStorageInfo>> listNativeStorages(Device device);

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
    static void resetForTesting();

private:
    static QCoro::Task<ProcessOutcome> _runBridgeSerialized(QString bridgePath, QStringList arguments);
    static QCoro::Task<ProcessOutcome> _runBridgeOnce(QString bridgePath, QStringList arguments);
    static QCoro::Task<std::optional<QString>> _resolveSingleAdbFriendlyName();
    static QCoro::Task<bool> _findNativeBridge();
};

} // namespace zelvo
