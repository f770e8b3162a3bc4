#pragma once
// The home controller: every piece of state of the main screen and the operations behind it.
// It owns no widgets; a repaint is changed(). Screens reach the user through HomeUi.
// The implementation is split by concern over home_page_*.cpp files.

#include "app/app_channel.h"
#include "app/home_ui.h"
#include "core/missions/local_mission_scanner.h"
#include "core/missions/mission_service.h"
#include "core/missions/mission_name_store.h"
#include "core/missions/mission_version_store.h"
#include "core/models/device.h"
#include "core/models/home_types.h"
#include "core/models/local_mission.h"
#include "core/models/mission.h"
#include "core/models/mission_order.h"
#include "core/models/update_info.h"
#include "core/models/usage_event_details.h"
#include "core/net/usage_analytics.h"
#include "core/platform/clock.h"
#include "core/platform/usb_device_node_watcher.h"
#include "core/platform/usb_diagnosis_platform.h"
#include "core/transports/device_transport.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFuture>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace zelvo {

class AdbTransport;
class LocaleSettingsController;

// Application lifecycle states as the controller sees them.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };
QString lifecycleStateName(AppLifecycleState state);

class HomePageState : public QObject {
    Q_OBJECT
public:
    HomePageState(TransportTable transports, LocaleSettingsController *localeController, HomeUi *ui,
                  AppChannel *channel, QObject *parent = nullptr);
    ~HomePageState() override;

    // ---- Bootstrap and lifecycle -------------------------------------------------------
    // Wires listeners, builds the mission services, starts the repaint timer and _initialize.
    void initState();
    QCoro::Task<void> _initialize();
    void dispose();
    bool isMounted() const { return _mounted; }

    void onLifecycleStateChanged(AppLifecycleState state);
    // Answers true when the application may exit, false when the request only closed a dialog.
    QCoro::Task<bool> onExitRequested();
    void onDetach();

    QCoro::Task<ChannelResult> _handleNativeAppMethodCall(QString method, QVariant argument);
    void _closeTopMissionDetailsDialogIfOpen();
    void _syncMissionDetailsOpenStateToNative();

    // ---- Diagnostics -------------------------------------------------------------------
    void _log(const QString &message);
    void _mirrorDiagnosticsToUiLog(const QString &line);

    const TransportTable &transports() const { return _transports; }
    LocaleSettingsController *localeController() const { return _localeController; }
    HomeUi *ui() const { return _ui; }
    AdbTransport *adbTransport() const;

    // Tests: start-up steps that can be made to fail.
    std::function<void(const QString &step)> startupStepHook;

Q_SIGNALS:
    void changed();

public:
    // ---- Start-up steps owned by the later concerns (each file implements its own) -----
    // preferences
    QCoro::Task<void> _initUiModePreferenceFile();
    QCoro::Task<void> _initAutoUsbRefreshPreferenceFile();
    QCoro::Task<void> _initLocalMissionSubfoldersPreferenceFile();
    QCoro::Task<void> _loadPersistedUiModePreference();
    QCoro::Task<void> _loadPersistedAutoUsbRefreshPreference();
    QCoro::Task<void> _loadPersistedLocalMissionSubfoldersPreference();
    // watcher
    void _startAutoDeviceRefreshWatcher();
    QCoro::Task<void> _runAutoDeviceRefreshTick();
    void _startRelativeTimeRefresh();
    QString _autoWatcherSignatureFromDeviceList(const QList<Device> &devices) const;
    // update check and usage events
    QCoro::Task<void> _resolveAppVersionWithRetry();
    QCoro::Task<void> _trackAppOpenOnce();
    QCoro::Task<void> _checkForUpdates();
    void _startUpdateChecks();
    // previews
    QCoro::Task<void> _initPreviewDiskCacheDir();
    // transfers
    QCoro::Task<void> _initNonZelvoTransferCounter();
    QCoro::Task<void> _initMandatoryUpdateTransferCounter();
    // local library
    QCoro::Task<void> _initLocalFolder();
    // devices
    QCoro::Task<void> _refreshDevices(bool showLoadingIndicator = true);

    // ---- Fields (names as the rest of the program knows them) --------------------------
    QStringList _uiLogLines;
    // Device previews in memory: a stored none (no preview), or bytes that have no copy in their
    // disk slot. Previews safely in their slot are in _devicePreviewOnDisk instead.
    QHash<QString, std::optional<QByteArray>> _devicePreviewCache;
    // Key -> digest of the preview bytes in the key's disk slot: all the re-check needs to tell a
    // changed picture; the bytes are read back from the slot when asked for.
    QHash<QString, QByteArray> _devicePreviewOnDisk;
    QSet<QString> _lazyPreviewRefreshScheduled;
    QHash<QString, QDateTime> _lazyPreviewLastRefreshAt;
    int _devicePreviewGeneration = 0;
    QHash<QString, std::optional<QByteArray>> _localPreviewCache;
    QHash<QString, QString> _localMissionFingerprints;
    std::optional<QString> _localPreviewDiskCacheDir;
    std::optional<QString> _devicePreviewDiskCacheDir;
    QList<Device> _devices;
    std::optional<Device> _selectedDevice;
    QList<Mission> _missions;
    std::optional<Mission> _selectedMission;
    std::optional<QString> _localFolderPath;
    QList<LocalMission> _localMissions;
    std::optional<LocalMission> _selectedLocalMission;
    bool _isScanningDevices = false;
    bool _isLoadingMissions = false;
    bool _isScanningLocalMissions = false;
    bool _isDownloading = false;
    bool _isSending = false;
    bool _deviceBackgroundFetchesPaused = false;
    // False in one-shot runs (the command line): no background device reads are started at all.
    bool _deviceBackgroundWorkEnabled = true;
    bool _smartMode = true;
    bool _includeLocalMissionSubfolders = true;
    bool _showLogs = false;
    std::optional<QString> _appVersion;
    std::optional<UpdateInfo> _availableUpdate;
    std::optional<QString> _acceptedMandatoryUpdateVersion;
    std::optional<QString> _dismissedUpdateVersion;
    QPointer<QTimer> _updateCheckTimer;
    QPointer<ClockTimer> _relativeTimeTimer;
    QPointer<ClockTimer> _autoRefreshTimer;
    int _missionLoadGeneration = 0;
    std::optional<QString> _missionLoadInFlightKey;
    // The device (by _deviceKey) whose last mission scan failed: its list says so instead of
    // looking empty, until the next scan of it.
    std::optional<QString> _missionScanFailedKey;
    // The failed scan's phone does not trust this computer: the list asks the user to tap Trust.
    bool _missionScanNeedsTrust = false;
    // The device (by _deviceKey) whose missions _missions holds: a failed re-scan of it keeps them.
    std::optional<QString> _missionsDeviceKey;
    bool _lifecycleListenerActive = false;
    QList<QDateTime> _manualRefreshTimes;
    std::optional<QDateTime> _lastRapidRefreshWarningAt;
    bool _rapidRefreshWarningShown = false;
    bool _mtpAccessDialogOpen = false;
    bool _mtpModeHintDialogOpen = false;
    bool _mtpUnreadableHintDialogOpen = false;
    bool _iosHelpDialogOpen = false;
    bool _closeUsbAppsDialogOpen = false;
    std::optional<QDateTime> _lastCameraUsbStackAppClosedAt;
    int _openMissionDetailsDialogs = 0;
    // A mission's details are being read: a second request waits for nothing and does nothing.
    bool _isLoadingMissionDetails = false;
    QHash<QString, MtpUsbReadabilityIssue> _mtpReadabilityIssues;
    QHash<QString, QList<UsbBlockingProcess>> _mtpBlockersByDevice;
    int _nextLocalPreviewRenderLane = 0;
    std::optional<QByteArray> _sharedPreviewBackgroundPng;
    int _nonZelvoTransferCount = 0;
    std::optional<QString> _nonZelvoTransferCountFile;
    int _mandatoryUpdateTransferCount = 0;
    std::optional<QString> _mandatoryUpdateTransferCountFile;
    std::optional<QString> _localFolderPreferenceFile;
    std::optional<QString> _uiModePreferenceFile;
    std::optional<QString> _autoUsbRefreshPreferenceFile;
    std::optional<QString> _localMissionSubfoldersPreferenceFile;
    int _missionWaypointBackgroundGeneration = 0;
    QSet<QString> _missionWaypointCountsDone;
    bool _appOpenTracked = false;
    // The user's choice about usage events (usage_events.txt): read at the first event, changed
    // in Settings, respected from the next event on. Events go out only with a server set.
    std::optional<bool> _usageEventsChoice;
    bool _usageEventsChoiceLoaded = false;
    DjiFlyCheckState _djiFlyCheckState = DjiFlyCheckState::hidden;
    std::optional<QString> _djiFlyAdbSerial;
    int _djiFlyCheckGeneration = 0;
    int _unchangedRefreshStreak = 0;
    bool _startupComplete = false;
    bool _autoRefreshTickRunning = false;
    bool _isRefreshingDevices = false;
    bool _autoUsbRefreshEnabled = true;
    bool _autoRefreshPaused = false;
    bool _appInForeground = true;
    QDateTime _lastActivityAt;
    QString _lastAutoWatcherSignature;
    std::map<ConnectionType, std::shared_ptr<MissionService>> _missionServices;

    // ---- Devices and selection -----------------------------------------------------------
    using MtpIssueMap = QHash<QString, MtpUsbReadabilityIssue>;
    using MtpBlockerMap = QHash<QString, QList<UsbBlockingProcess>>;

    // What one transport answered during a device refresh.
    struct TransportScanResult {
        QList<Device> devices;            // empty after a failure
        std::optional<QString> error;     // text of the failure
    };
    // The ADB serial through which a device can also be reached with adb.
    struct AdbPeerResolution {
        bool found = false;
        std::optional<QString> serial;
    };
    // The list and maps a device refresh builds before it commits them in one go.
    struct DeviceRefreshScan {
        QList<Device> devices;
        QSet<QString> keys;
        QList<UsbBlockingProcess> blockers;
        QSet<QString> nativeMtpSerials;
        MtpIssueMap issues;
        MtpBlockerMap blockersByKey;
        QList<PendingDevice> pending;
    };
    // Where the selection goes after a refresh: a usable entry, a pending one, or nowhere
    // because the selected phone went away.
    struct SelectionOutcome {
        std::optional<Device> device;
        std::optional<PendingDevice> pending;
        std::optional<Device> disconnected;
    };

    // "ConnectionType.<name>:<id>": addresses a device within one refresh.
    static QString _deviceKey(const Device &device);
    // Recognises the same device across refreshes (bus and device numbers of a replug dropped).
    static QString _deviceStableIdentity(const Device &device);
    static QString _deviceListSignature(const QList<Device> &devices);
    static QString _connectionLabel(ConnectionType type);
    static QString _normalizeForDeviceMatch(const QString &text);
    static QString _humanizeUsbDeviceName(const QString &name);
    static QString _humanizeUsbDeviceNameWithVendor(const QString &name, const QString &vendor);
    static bool _isExactDjiRcMtp(const Device &device);
    static std::optional<QString> _mtpSerialFromDeviceId(const QString &id);
    static bool _isLikelySamePhysicalDeviceIgnoringMtpReadability(const Device &a, const Device &b);
    bool _isLikelySamePhysicalDevice(const Device &a, const Device &b) const;
    bool _isReadableViaAdbOrMtp(const Device &device, const MtpIssueMap &issues) const;
    int _smartConnectionRank(const Device &device, const MtpIssueMap &issues) const;
    std::optional<Device> _pickPreferredDevice(const QList<Device> &devices, const MtpIssueMap &issues) const;
    std::shared_ptr<MissionService> _missionServiceForDevice(const Device &device) const;
    // The same, saying in the log when there is none (for actions the user asked for).
    std::shared_ptr<MissionService> _missionServiceOrLog(const Device &device);

    QCoro::Task<TransportScanResult> _runDeviceScan(ConnectionType type, DeviceTransportPtr transport);
    QCoro::Task<void> processScanResult(ConnectionType transportType, TransportScanResult scanResult,
                                        DeviceRefreshScan &scan);
    QCoro::Task<void> _addRegistryPlaceholders(DeviceRefreshScan &scan, QList<IoregAndroidMtpDevice> candidates);
    void _addAdbMatchPlaceholders(DeviceRefreshScan &scan, bool registryHasCandidates);
    void _carryUsbDiagnosisToHeldMtpEntry(DeviceRefreshScan &scan, const QString &serial) const;
    SelectionOutcome _selectionAfterScan(const DeviceRefreshScan &scan, const std::optional<Device> &previous,
                                         bool previousUnreadable) const;
    // The watcher's signature: what the transports list, plus the pending devices with their
    // state, so that a phone turning from "unauthorized" to usable is a change.
    static QString _watcherSignature(const QList<Device> &devices, const QList<PendingDevice> &pending);
    QCoro::Task<void> _loadMissionsForSelectedDevice(bool forcePreviewLazyRefresh = false);
    QCoro::Task<void> _refreshDjiFlyCheckState();
    AdbPeerResolution _resolveAdbPeerForSelectedDevice(const Device &device) const;
    QCoro::Task<void> _onRefreshPressed();
    void _setSmartMode(bool smart);

    // Device picker
    QList<Device> _devicesForCurrentMode() const;
    std::optional<Device> _dropdownSelectedDevice(const QList<Device> &devices) const;
    QString _deviceLabel(const Device &device) const;
    QString _deviceSmartLabel(const Device &device) const;
    // The user chose an entry of the picker.
    QCoro::Task<void> _onDeviceChosen(Device device);

    // ---- Phones that are plugged in but not usable yet, and where the selection went ----
    // Every pending device of the last refresh (an ADB phone waiting for "Allow", offline, or
    // without permission on its USB node), named from the USB device list where it knows them.
    QList<PendingDevice> _pendingDevices;
    // The chosen entry is a pending device: the panel says what to do, nothing can be sent
    // (_selectedDevice is none), and it becomes the usable entry of the same phone by itself.
    std::optional<PendingDevice> _selectedPendingDevice;
    // The selected phone went away. Nothing is selected until the user picks a device or the
    // same phone comes back, so a send can never land on another phone.
    std::optional<Device> _disconnectedDevice;
    // iPhones (by device key) whose last read said they are locked or do not trust the computer.
    QSet<QString> _lockedDeviceKeys;
    // The USB serial behind an entry (ADB serial, MTP serial, gvfs mount serial, iPhone UDID),
    // upper case without dashes; none for a network ADB device or an entry without one.
    static std::optional<QString> _deviceUsbSerial(const Device &device);
    // Two entries of one physical phone: same entry or identity, same USB serial, or (where one
    // has no serial) the name rules.
    static bool _isSamePhone(const Device &a, const Device &b);
    // The picker's entries: the devices of the current mode, then the pending devices whose
    // phone has no usable entry there (in nerd mode every one).
    QList<Device> _pickerDevices() const;
    std::optional<PendingDevice> _pendingDeviceFor(const Device &device) const;
    // What a picker entry can do now (ready, or why not).
    DeviceState _deviceStateFor(const Device &device) const;
    // The state of the chosen entry; ready without one.
    DeviceState _selectedDeviceState() const;
    // What the device panel says for the chosen entry that cannot be read (none: nothing to say).
    std::optional<QString> _deviceAdviceText() const;
    // What to do about one entry that is not ready (none for a ready one).
    std::optional<QString> _deviceAdviceFor(const Device &device) const;
    // False for the command line, which lists devices and chooses none (no mission load).
    bool chooseDeviceOnRefresh = true;
    // The transports whose scan failed in the last refresh, with the error's text.
    QList<QPair<ConnectionType, QString>> _lastRefreshScanErrors;
    // An iPhone is asked once whether it lets the computer in (one file-conduit run); the answer
    // marks it locked or not. For the command line, which reads no missions.
    QCoro::Task<void> _probeIosLockState(Device device);
    // Logs each pending device once per connection and state (the watcher lists every few seconds).
    void _logPendingDeviceChanges(const QList<PendingDevice> &pending);
    // A locked iPhone is tried again while it stays selected: it reads as soon as it is unlocked
    // and trusts the computer.
    void _retryLockedSelectedDevice();
    static bool _isIosLockedOrUntrustedError(const QString &errorText);

    // MTP readability diagnosis and its dialogs (home_page_mtp_diagnosis.cpp). The two probes
    // are virtual so that a build or test without the USB registry tools can supply its own.
    virtual QCoro::Task<QList<IoregAndroidMtpDevice>> _scanAndroidMtpDevicesFromIoreg();
    virtual QCoro::Task<QList<UsbBlockingProcess>> _detectMtpBlockingProcesses();
    QCoro::Task<QList<UsbBlockingProcess>> _detectUsbExclusiveOwnerBlockers();
    MtpUsbReadabilityIssue _unreadableMtpIssueForContext(const QList<UsbBlockingProcess> &blockers,
                                                         bool registryHasCandidates, bool nativelyReadable) const;
    bool _hasStrongMtpBlockerSignals(const QList<UsbBlockingProcess> &blockers) const;
    bool _recentlyClosedCameraUsbStackApp() const;
    // By default against _mtpReadabilityIssues.
    MtpUsbReadabilityIssue _mtpReadabilityIssueFor(const Device &device,
                                                   const MtpIssueMap *mtpReadabilityByKey = nullptr) const;
    QList<UsbBlockingProcess> _mtpBlockersFor(const Device &device) const;
    MtpUsbReadabilityIssue _mtpIssueForDeviceKey(const QString &deviceKey) const;
    bool _isDeviceNowReadableByKey(const QString &deviceKey) const;
    QCoro::Task<void> _refreshLiveMtpReadabilityStateFor(Device device);
    static QStringList _summarizeUsbBlockingProcesses(const QList<UsbBlockingProcess> &blockers);
    // Apple Preview on macOS; on Linux the desktop's gvfs MTP backend plays that part.
    bool _hasPreviewBlocker(const QList<UsbBlockingProcess> &blockers) const;
    static bool _isMtpDetectedButUnreadableError(const QString &errorText);
    static bool _isLikelyAndroidGenericMtp(const Device &device);
    bool _showSelectedMtpUnreadableIndicator() const;
    // The chosen MTP entry: a listed device, or a phone held by another program.
    std::optional<Device> _selectedMtpEntry() const;
    // The serial inside a gvfs MTP mount path ("mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_7_SERIAL").
    static std::optional<QString> _gvfsMountSerialFromDeviceId(const QString &id);

    QCoro::Task<void> _showSelectedMtpReadabilityInfo();
    QCoro::Task<void> _showMtpReadabilityWarningForDevice(Device device);
    QCoro::Task<void> _showMtpAccessBlockedDialog(QList<UsbBlockingProcess> blockers, bool usbReenumerationHint = false);
    // The "Close blocking apps" button: one program at a time, each confirmed, until the device reads.
    QCoro::Task<void> _closeBlockingAppsAction(QList<UsbBlockingProcess> blockers);
    QCoro::Task<bool> _confirmCloseUsbApps(QStringList names);
    QCoro::Task<void> _closeUsbApps(QStringList names, QList<UsbBlockingProcess> blockers = {});
    QCoro::Task<void> _nudgeMtpStackAfterCameraAppClose(QString name);
    QStringList _closableUsbAppsFromBlockers(const QList<UsbBlockingProcess> &blockers) const;
    QStringList _sensitiveUsbAppsFromBlockers(const QList<UsbBlockingProcess> &blockers) const;
    std::optional<QString> _blockerToClosableAppName(const QString &label) const;
    QCoro::Task<void> _showSensitiveUsbAppsWarningDialog(QStringList names);
    QCoro::Task<void> _showMtpUnreadableHintDialog();
    QCoro::Task<void> _showMtpModeHintDialog();
    QCoro::Task<void> _showDjiRcMtpUnsupportedDialog();
    // The phone answers as an MTP device (an MTP program holds it, or the bridge saw it and could
    // not open it): it is in File transfer mode already, so the advice is to unlock and allow.
    bool _mtpPhoneInFileTransferMode(const QList<UsbBlockingProcess> &blockers) const;
    QCoro::Task<void> _showMtpPhoneLockedHintDialog();
    // Whether the toolbar shows "Refresh devices" now; USB texts tell the user to press it only then.
    bool _refreshDevicesButtonShown() const;
    void _dismissMtpAccessDialogOnNewDevice(const QList<Device> &devices, const QSet<QString> &previousIdentities);
    // The operating system side of the diagnosis (registry, processes, closing); the current
    // system's unless a test or the command line sets another.
    UsbDiagnosisPlatform &usbPlatform();
    void setUsbPlatform(std::shared_ptr<UsbDiagnosisPlatform> platform) { _usbPlatform = std::move(platform); }
    std::shared_ptr<UsbDiagnosisPlatform> _usbPlatform;
    QCoro::Task<void> _showIosDriverMissingDialog();
    QCoro::Task<void> _showIosToolsMissingDialog();


    // ---- USB watcher ---------------------------------------------------------------------
    // The time source of the watcher, the repaint timer and the refresh counters. Set it before
    // initState; the system clock by default.
    void setClock(Clock *clock);
    Clock &clock() const { return *_clock; }
    Clock *_clock = &Clock::system();

    void _markUserActivity();
    void _setAutoUsbRefreshEnabled(bool enabled);
    void _trackRapidRefreshesAndWarnIfNeeded();
    QCoro::Task<void> _showRapidRefreshDialog();
    QCoro::Task<QString> _buildConnectedDevicesSignatureFromTransports();
    static QString _describeSignatureDiff(const QString &previous, const QString &live);


    // ---- Preference files ----------------------------------------------------------------
    std::optional<QString> _resolveAppSupportBaseDir();
    std::optional<QString> _resolvePreferenceFile(const QString &fileName);
    // Counter rule: the file's decimal value (never below 0), 0 when missing or not a number;
    // a file that cannot be read gives 0 and is forgotten so that increments are not written.
    void _initCounterFromPreferenceFile(const QString &fileName, int &counter, std::optional<QString> &file);
    // Writes the counter's value to its file (nothing without a file; failures ignored).
    void _persistCounter(const std::optional<QString> &file, int value);
    void _persistUiModePreference();
    void _persistAutoUsbRefreshPreference();
    void _persistLocalMissionSubfoldersPreference();
    void _persistLocalFolderPath(const QString &path);


    // ---- Local mission library -----------------------------------------------------------
    QCoro::Task<void> _scanLocalMissions();
    QCoro::Task<void> _browseLocalFolder();
    void _setIncludeLocalMissionSubfolders(bool include);
    QCoro::Task<void> _initLocalFolderPreferenceFile();
    // The saved folder when it still names an existing folder; nullopt otherwise.
    QCoro::Task<std::optional<QString>> _loadPersistedLocalFolderPath();
    static QList<LocalMission> _buildLocalMissionsWithDirectoryBadges(const QList<ScannedLocalMission> &records);
    static QString _shortUniqueDirectoryLabel(const QString &directory, const QSet<QString> &allDirectories);
    static bool _shouldSkipLocalMissionDirectory(const QString &directoryPath);
    static bool _isRootDirectoryPath(const QString &path);
    static std::optional<QString> _relativeDirectoryPath(const QString &root, const QString &directory);
    static QString _trimTrailingPathSeparators(const QString &path);
    static QString _normalizeDisplayPath(const QString &path);
    static QStringList _pathSegments(const QString &path);
    static QString _pathBasename(const QString &path);
    // Taken by each scan; a scan that is no longer the latest drops its result, so an older
    // folder's list never lands on top of a newer one.
    quint64 _localScanGeneration = 0;
    // Removes the runtime local preview entries (cache and in-flight) of the given KMZ paths.
    void _dropLocalPreviewCacheEntries(const QSet<QString> &changedPaths);


    // ---- Previews and caches -------------------------------------------------------------
    void _pauseDeviceBackgroundFetches();
    // The device is no longer the selected one: its reads under way (mission scan, previews,
    // waypoint counts) are ended, child processes included, and their answers are dropped.
    // Nothing is ended while a transfer, backup or restore runs.
    void _stopDeviceReads(const Device &device);
    void _resumeMissionWaypointBackgroundForSelectedDevice();
    void _pauseMissionWaypointBackground();
    QCoro::Task<std::optional<QByteArray>> _loadPreview(Mission mission);
    QCoro::Task<std::optional<QByteArray>> _loadLocalPreview(LocalMission mission);
    QCoro::Task<std::optional<QByteArray>> _buildDevicePreviewBytesFromLocalKmz(LocalMission mission, QString extension);
    void _invalidateDevicePreviewCacheForMission(const Device &device, const Mission &mission);
    void _seedDevicePreviewCacheForMission(const Device &device, const Mission &mission, const QByteArray &bytes);
    void _upsertDeviceMission(const Mission &mission, bool select);
    void _triggerForcedLazyPreviewRefreshForMissions(const Device &device, const QList<Mission> &missions);
    QString _devicePreviewCachePrefix(const Device &device) const;
    QString _deviceMissionPreviewCacheKey(const Device &device, const Mission &mission) const;
    void _startMissionWaypointBackground(const Device &device);

    // A preview that several tiles may wait for at once: one load per key, every waiter gets
    // the same bytes (a coroutine task can only be awaited once, a future any number of times).
    using PreviewFuture = QFuture<std::optional<QByteArray>>;
    // The same request as _loadPreview / _loadLocalPreview, as a shareable future; a tile checks
    // isFinished() to paint a cached preview without waiting for the event loop.
    PreviewFuture _devicePreviewFuture(const Mission &mission);
    PreviewFuture _localPreviewFuture(const LocalMission &mission);

    // The small picture of a list tile, cut to the tile's 4:3 box and scaled to its size in device
    // pixels; a null image shows the placeholder. Hundreds of tiles fit in memory this way, where
    // hundreds of full 1200x900 pictures would not.
    using PreviewTileFuture = QFuture<QImage>;
    PreviewTileFuture _devicePreviewTile(const Mission &mission, QSize pixelSize);
    PreviewTileFuture _localPreviewTile(const LocalMission &mission, QSize pixelSize);
    // The list no longer shows the mission's tile: it is let go here too, and made again from
    // the picture when it is asked for once more.
    void _releaseDevicePreviewTile(const Mission &mission);
    void _releaseLocalPreviewTile(const LocalMission &mission);

    // What the in-flight tables hold for one key: the task serving the full picture, and the
    // tile made from it. A tile lives exactly as long as its entry, so whatever drops or
    // replaces the entry (a new version, a prune, a re-check that found new bytes) also makes
    // the tile be made again.
    struct PreviewSlot {
        PreviewSlot() = default;
        PreviewSlot(PreviewFuture pending) : future(std::move(pending)) {}   // NOLINT: a slot is its task
        PreviewFuture future;
        // The full picture is safe on disk and was let go from memory; a request reads it again
        // (for a device preview, without a new re-check: the entry stands for a served answer).
        bool released = false;
        quint64 serial = 0;
        QSize tileSize;
        std::optional<PreviewTileFuture> tile;
    };
    QHash<QString, PreviewSlot> _devicePreviewInFlight;
    QHash<QString, PreviewSlot> _localPreviewInFlight;
    // The tile the key's entry in inFlight keeps at pixelSize, or one cut from preview() and kept
    // with the entry when there is one.
    static PreviewTileFuture _keptTile(QHash<QString, PreviewSlot> &inFlight, const QString &key, QSize pixelSize,
                                       const std::function<PreviewFuture()> &preview);
    quint64 _previewSlotSerial = 0;
    QList<QFuture<void>> _localPreviewRenderLanes;   // two, both finished at start

    // What the preview machinery needs from outside, replaceable as a whole (tests, benchmarks).
    struct PreviewEnvironment {
        std::function<QCoro::Task<std::optional<QByteArray>>(QByteArray kmz, std::optional<QByteArray> background,
                                                             QString traceLabel)> render;
        std::function<QCoro::Task<std::optional<QByteArray>>(Device, Mission)> readDevicePreview;
        std::function<QCoro::Task<std::optional<int>>(Device, Mission)> countWaypoints;
        std::function<QDateTime()> now;
        std::function<QCoro::Task<void>(int milliseconds)> sleep;
    };
    PreviewEnvironment previewEnvironment;

    QString _previewCacheNamespace() const;
    QString _deviceMissionPreviewCacheBaseKey(const Device &device, const Mission &mission) const;
    QString _localPreviewRuntimeCacheKey(const QString &path, const std::optional<QString> &version = {}) const;
    QString _localPreviewDiskSlot(const QString &path) const;
    static QString _stableCacheKey(const QString &text);
    static bool _bytesEqual(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b);
    // What the re-check compares: a digest of the bytes (none stays none).
    static std::optional<QByteArray> _previewDigest(const std::optional<QByteArray> &bytes);
    // The device preview known for a key (bytes or a stored none), from memory or its disk slot;
    // the outer none: nothing known.
    std::optional<std::optional<QByteArray>> _cachedDevicePreview(const QString &key);
    // Digest of what _cachedDevicePreview would give, without reading the disk.
    std::optional<QByteArray> _cachedDevicePreviewDigest(const QString &key) const;
    // Keeps a device preview: bytes written to the slot are remembered by digest, anything else
    // stays in memory.
    void _storeDevicePreview(const QString &key, const std::optional<QByteArray> &bytes);
    // Lets a loading entry of inFlight (local or device) drop its picture once it is safe on disk;
    // a newer entry for the key (another serial) is left alone.
    static void _releasePreviewBytes(QHash<QString, PreviewSlot> &inFlight, const QString &key, quint64 serial);
    static int _compareDeviceMissions(const Mission &a, const Mission &b);
    bool _deviceBackgroundBusy() const;

    void _ensureSharedPreviewBackgroundCache(const QString &localCacheDir);
    std::optional<QByteArray> _loadBundledPreviewBackgroundPng();
    // keptOnDisk is set when the answer has a copy on disk (and need not stay in memory).
    QCoro::Task<std::optional<QByteArray>> _loadLocalPreviewInternal(LocalMission mission,
                                                                     std::shared_ptr<bool> keptOnDisk = {});
    PreviewFuture _runSerializedLocalPreviewRender(
        std::function<QCoro::Task<std::optional<QByteArray>>()> job);
    QCoro::Task<std::optional<QByteArray>> _loadPreviewInternal(Device device, Mission mission, QString key,
                                                                int generation);
    // servedDigest: _previewDigest of the bytes the caller was given.
    bool _scheduleLazyPreviewRefresh(const QString &key, const std::optional<QByteArray> &servedDigest,
                                     const Device &device, const Mission &mission, bool force = false);
    QCoro::Task<void> _runLazyPreviewRefresh(QString key, std::optional<QByteArray> servedDigest, Device device,
                                             Mission mission, int generation);
    QCoro::Task<void> _runMissionWaypointBackground(Device device, int generation);


    // ---- Transfers -----------------------------------------------------------------------
    struct AuthorInspection {
        std::optional<QString> author;
        bool containsZelvo = false;
    };
    struct AuthorGateResult {
        bool nonZelvo = false;
        bool proceed = false;
    };
    struct MandatoryUpdateGateResult {
        bool proceed = false;
        bool prompted = false;
    };

    QCoro::Task<void> _sendSelectedLocalMissionToDevice();
    QCoro::Task<void> _sendLocalMissionToSelectedDevice(LocalMission localMission);
    QCoro::Task<MandatoryUpdateGateResult> _ensureMandatoryUpdateTransferAccepted();
    QCoro::Task<bool> _showMandatoryUpdateTransferDialog(int waitSeconds, QString url);
    QCoro::Task<AuthorGateResult> _ensureZelvoAuthorWarningAccepted(LocalMission localMission);
    QCoro::Task<AuthorInspection> _inspectKmzAuthor(QString path);
    QCoro::Task<bool> _showNonZelvoAuthorWarningDialog(int count);
    QCoro::Task<bool> _confirmOverwriteDialog(Mission mission, LocalMission localMission);
    void _incrementNonZelvoTransferCounter();
    void _incrementMandatoryUpdateTransferCounter();
    // Seconds the mandatory-update gate holds the proceed button for a given count of prompted sends.
    static int _mandatoryUpdateWaitSeconds(int promptedSends);

    QCoro::Task<void> _sendSelectedDeviceMissionToLocalMissionsAdd();
    QCoro::Task<void> _downloadMissionKmz(Mission mission);
    // The selected device's mission service when a download into the local folder may start;
    // nullptr otherwise (a missing service is logged).
    std::shared_ptr<MissionService> _serviceForDownloadFromSelectedDevice();
    // The end of such a download: the failure (if any) reported, the flag down, background reads on.
    void _finishDownloadFromSelectedDevice(const std::optional<QString> &failureText, const QString &logPrefix,
                                           const QString &messageKey);
    // nullopt when the user cancels or no free "name (n).kmz" is left.
    QCoro::Task<std::optional<QString>> _resolveKmzDownloadPath(QString path);
    QCoro::Task<std::optional<ExistingFileAction>> _showExistingFileChoiceDialog(QString path);
    // Rewrites a foreign author of the KMZ at `path` in place (through a temporary file).
    QCoro::Task<void> _normalizeDownloadedKmzAuthorIfNeeded(QString path);

    QCoro::Task<void> _showDjiFlyStateDialog();
    QCoro::Task<void> _forceStopDjiFly();
    QCoro::Task<void> _refreshSingleDeviceMission(Device device, Mission mission);
    static bool _isLikelyMtpDeviceLostError(const QString &errorText);
    static QString _waypointRootFromMission(const Mission &mission);
    static QString _extensionFromPath(const QString &path);

    // ---- Safe replace, undo and failure reports ----------------------------------------------
    // What a failed send or restore left on the device.
    enum class MissionStateAfterFailure { unchanged, restored, replaced, unknown };
    static QString missionStateName(MissionStateAfterFailure state);
    // One cheap listing before a send or restore; false (after telling the user and refreshing
    // the device list) when the device is gone.
    QCoro::Task<bool> _ensureDeviceStillConnected(Device device, std::shared_ptr<MissionService> service);
    // Keeps the device's current files of the mission in the local version store (undo).
    void _storeMissionVersionForUndo(const Device &device, const MissionReplace &replace);
    // Decides, and where needed repairs, the state of the mission after a failed replace: a
    // commit that may have lost the old KMZ puts the undo copy back through the same safe path.
    QCoro::Task<MissionStateAfterFailure> _missionStateAfterFailedReplace(std::shared_ptr<MissionService> service,
                                                                         std::shared_ptr<MissionReplace> replace,
                                                                         std::exception_ptr failure, bool committed,
                                                                         QString scratchFolder);
    // The failure message that stays on screen: what happened to the mission and what to do;
    // the technical text is one click away.
    void _showTransferFailure(const QString &headlineKey, const Device &device, MissionStateAfterFailure state,
                              const QString &technical);
    QCoro::Task<void> _refreshAfterFailedTransfer(Device device, Mission mission);
    // The saved versions of a device mission, newest first (empty without a store).
    QList<MissionVersion> _missionVersions(const Device &device, const Mission &mission) const;
    // "Restore previous version": puts a saved version back through the safe replace. Without
    // `versionNumber` the newest (1) is used; asks first.
    QCoro::Task<void> _restoreMissionVersion(Mission mission, std::optional<int> versionNumber = std::nullopt);
    // The version store's folder; tests point it elsewhere (empty: the program's data folder).
    QString missionVersionStoreRoot;

    // ---- Names of device missions (the local file each one was sent from or saved to) ----
    // The local file name of a device mission whose KMZ is still the one recorded, else nullopt.
    std::optional<QString> _deviceMissionName(const Mission &mission) const;
    // What the lists and dialogs call a device mission: its name, else its UUID.
    QString _deviceMissionDisplayName(const Mission &mission) const;
    MissionNameStore &_missionNameStore() const;

    // How both lists are ordered (remembered in "mission_sort_order.txt") and what they are
    // filtered by (for this run only).
    MissionSortOrder _missionSortOrder = MissionSortOrder::date;
    QString _missionFilterText;
    void _setMissionSortOrder(MissionSortOrder order);
    void _setMissionFilterText(const QString &text);
    // Whether the picture sent with a mission carries its name in a band (remembered in
    // "device_preview_name_band.txt"; off: the picture is the plain path preview).
    bool _writeMissionNameOnDevicePreview = false;
    void _setWriteMissionNameOnDevicePreview(bool on);
    // Reads both files (start-up).
    void _loadMissionListPreferences();

    // Opening a KMZ from the file manager: its folder becomes the local folder (unless the
    // current one already lists it) and it becomes the selected local mission. Before start-up
    // has chosen the folder the file waits in _pendingOpenFile.
    QCoro::Task<void> _showLocalMissionFile(QString path);
    std::optional<QString> _pendingOpenFile;
    // KMZ files dropped from the file manager: each valid mission is copied into the local
    // folder (an existing file of that name only after the existing-file choice); anything else
    // is refused with a message. Then the folder is scanned again.
    QCoro::Task<void> _importLocalKmzFiles(QStringList files);
    // The local file name a download of the mission is saved under: its name when it has a safe
    // one, else the UUID.
    QString _downloadFileNameFor(const Mission &mission) const;
    // Records that `mission`'s folder now holds the KMZ with `sha256`, named after `localName`.
    // Failures are logged: a missing name never stops a transfer.
    void _recordDeviceMissionName(const Device &device, const QString &kmzPath, const QString &localName,
                                  const QByteArray &sha256);

    QString _formatDate(const QDateTime &time) const;
    QString _formatDateTimeExact(const QDateTime &time) const;
    DialogCard _buildLargePreviewCard(const std::optional<QByteArray> &previewBytes, const QString &caption) const;
    void _openExternalUrl(const QString &url);

    // The clock of the relative dates; tests pin it.
    std::function<QDateTime()> nowProvider;
    QDateTime _now() const { return nowProvider ? nowProvider() : clock().now(); }
    // Wires the mission services without the window's start-up sequence (timers, scans, update
    // check), for the command line, which drives one transfer and exits.
    void initHeadless();

Q_SIGNALS:
    // The outcome of a send that got past the confirmation; `phase` names the step that failed.
    void sendSucceeded(const QString &uuid);
    void sendFailed(const QString &phase, const QString &errorText);
    void restoreSucceeded(const QString &uuid);
    void restoreFailed(const QString &errorText);

public:


    // ---- Update check and usage events ---------------------------------------------------
    // Builds one usage event and posts it without waiting; nothing is sent before the version is
    // known or without a configured server. details.device defaults to _selectedDevice.
    void _trackUsageEvent(const QString &eventName, const QString &screenName, UsageEventDetails details = {});
    // Whether events are sent: a server is set and the user has not turned them off.
    bool _usageEventsEnabled();
    void _setUsageEventsEnabled(bool on);
    // The close icon of an optional update banner: hides it until a check reports another version.
    void _dismissUpdateBanner();
    // The banner's details dialog for _availableUpdate ("Open site" opens its download address).
    QCoro::Task<void> _showUpdateDetails();
    // Reads the version info into _appVersion ("1.4.2+37"); false when it is blank or unreadable.
    bool _loadAppVersion();
    bool _hasResolvedAppVersion() const;
    QCoro::Task<void> _showMandatoryUpdateDialog(UpdateInfo update);
    AnalyticsErrorInfo _buildAnalyticsErrorInfo(std::exception_ptr error,
                                                const std::optional<QString> &stackTrace) const;
    // The maker's server, or none (then logs once per run that the check is off).
    std::optional<QUrl> _makerServerOrNotice();
    bool _mandatoryUpdateDialogOpen = false;


    // ---- General dialogs (home_page_general_dialogs.cpp) -----------------------------------
    // The maker's website, shown and opened by the About dialog.
    static constexpr const char *makerWebsiteUrl = ZELVO_WEBSITE_URL;
    QCoro::Task<void> _showNativeAboutPanel();
    QCoro::Task<void> _showWindowsAboutDialog();
    QCoro::Task<void> _showChangeLogDialog();
    // The shipped change log as UTF-8, or "Changelog not available." when it cannot be read.
    QString _loadChangeLogText() const;
    QString changeLogAssetPath = QStringLiteral(":/asset/changelog.txt");
    QCoro::Task<void> _showSettingsDialog();
    QCoro::Task<void> _showSmartModeInfoDialog();
    QCoro::Task<void> _showConnectionHelpDialog();
    bool _aboutDialogOpen = false;
    bool _settingsDialogOpen = false;

    // USB plug and unplug seen through the device nodes (Linux): wakes a paused watcher and checks
    // at once. Set the folder before initState; empty turns it off.
    QString usbDeviceNodeRoot = UsbDeviceNodeWatcher::isSupported() ? UsbDeviceNodeWatcher::defaultRoot() : QString();
    QPointer<UsbDeviceNodeWatcher> _usbDeviceNodeWatcher;
    QPointer<QTimer> _usbDeviceNodeSettleTimer;
    void _startUsbDeviceNodeWatch();
    void _onUsbDeviceNodesChanged();

    // iPhone support (only a Windows build's iOS transport reports these errors).
    struct AppleSupportSetupOutcome {
        QString state;               // "alreadyInstalled", "installed", "failed", ...
        bool rebootRequired = false;
        QString message;
    };
    using AppleSupportProgress = std::function<void(const QString &phase, const QString &message)>;
    // Installs Apple's device support; unset answers the no-op result of builds without it.
    std::function<QCoro::Task<AppleSupportSetupOutcome>(AppleSupportProgress)> appleSupportInstaller;
    static bool _isIosAfcWindowsToolsMissingError(const QString &errorText);
    static bool _isIosAfcAppleSupportMissingError(const QString &errorText);
    // The dialog's status for one progress report; driverPhase is the phase state it keeps.
    static QString _iosInstallStatusForProgress(const QString &phase, const QString &message, bool &driverPhase);
    QCoro::Task<void> _runIosDriverInstallation(std::shared_ptr<LiveDialogState> live);
    QCoro::Task<void> _showIosDriverSetupResultDialog(AppleSupportSetupOutcome result);


    // ---- Mission actions -----------------------------------------------------------------
    void _reportActionFailure(const QString &logPrefix, const QString &textKey, const QString &error);
    // Secondary click on a list row, with the pointer's global position.
    void _showMissionContextMenu(const Mission &mission, const QPoint &globalPosition);
    void _showLocalMissionContextMenu(const LocalMission &mission, const QPoint &globalPosition);
    // The same, as tasks that end when the chosen action has ended.
    QCoro::Task<void> _runMissionContextMenu(Mission mission, QPoint globalPosition);
    QCoro::Task<void> _runLocalMissionContextMenu(LocalMission mission, QPoint globalPosition);
    // Items of the two menus (value, label, enabled) and what choosing one does.
    QList<MenuItem> _deviceMissionMenuItems(const Mission &mission) const;
    QList<MenuItem> _localMissionMenuItems(const LocalMission &mission) const;
    QCoro::Task<void> _performDeviceMissionMenuAction(Mission mission, QString value);
    QCoro::Task<void> _performLocalMissionMenuAction(LocalMission mission, QString value);
    QCoro::Task<void> _downloadMissionPreview(Mission mission);
    static QString _detectImageExtension(const QByteArray &bytes);
    QCoro::Task<void> _downloadLocalMissionPreview(LocalMission mission);
    QCoro::Task<void> _deleteLocalMission(LocalMission mission);
    QCoro::Task<bool> _confirmDeleteLocalDialog(LocalMission mission);
    QCoro::Task<bool> _confirmSinglePreviewDialog(std::optional<QByteArray> previewBytes, QString message,
                                                  QString caption, QString title, bool destructive = false);
    QCoro::Task<void> _showDeviceMissionDetails(Mission mission);
    QCoro::Task<void> _showLocalMissionDetails(LocalMission mission);
    // The one opener behind both: a device mission (device and mission set) or a local one.
    QCoro::Task<void> _openMissionDetails(std::optional<Device> device, std::optional<Mission> mission,
                                          std::optional<LocalMission> local);
    // Opens the dialog for parsed details and keeps the open-dialog count (and the host) in step.
    QCoro::Task<void> _presentMissionDetails(MissionDetailsDialogRequest request);

    // ---- Backing up every mission of the selected device (home_page_backup.cpp) ----
    bool _isBackingUp = false;
    int _backupDone = 0;
    int _backupTotal = 0;
    // Copies every mission of the selected device into a dated folder beside the local missions
    // folder ("ZelvoBridge backups/<device> <date>"); progress in the fields above, the summary in
    // a message bar that can open the folder.
    QCoro::Task<void> _backupSelectedDevice();
    // A device a transport can reach is selected (not a USB-list placeholder, not a pending phone).
    bool _canBackUpSelectedDevice() const;

private:
    void _repaint() { Q_EMIT changed(); }

    TransportTable _transports;
    LocaleSettingsController *_localeController = nullptr;
    HomeUi *_ui = nullptr;
    QPointer<AppChannel> _channel;
    bool _mounted = false;
    bool _missionServicesBuilt = false;
    quint64 _diagnosticsListenerId = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    // Opened on first use, for the folder missionVersionStoreRoot named then.
    mutable std::unique_ptr<MissionNameStore> _names;
    mutable QString _namesRoot;

public:
    // A token that coroutines copy before an await and test afterwards.
    std::weak_ptr<bool> aliveToken() const { return _alive; }
};

} // namespace zelvo
