#pragma once
// The home controller: every piece of state of the main screen and the operations behind it.
// It owns no widgets; a repaint is changed(). Screens reach the user through HomeUi.
// The implementation is split by concern over home_page_*.cpp files.

#include "app/app_channel.h"
#include "app/home_ui.h"
#include "core/missions/mission_service.h"
#include "core/models/device.h"
#include "core/models/home_types.h"
#include "core/models/local_mission.h"
#include "core/models/mission.h"
#include "core/models/update_info.h"
#include "core/models/usage_event_details.h"
#include "core/net/usage_analytics.h"
#include "core/transports/device_transport.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoro/QCoroTask>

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
    QCoro::Task<void> _refreshDevices();

    // ---- Fields (names as the rest of the program knows them) --------------------------
    QStringList _uiLogLines;
    QHash<QString, std::optional<QByteArray>> _devicePreviewCache;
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
    bool _smartMode = true;
    bool _includeLocalMissionSubfolders = true;
    bool _showLogs = false;
    std::optional<QString> _appVersion;
    std::optional<UpdateInfo> _availableUpdate;
    std::optional<QString> _acceptedMandatoryUpdateVersion;
    std::optional<QString> _dismissedUpdateVersion;
    QPointer<QTimer> _updateCheckTimer;
    QPointer<QTimer> _relativeTimeTimer;
    QPointer<QTimer> _autoRefreshTimer;
    int _missionLoadGeneration = 0;
    std::optional<QString> _missionLoadInFlightKey;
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
    static QString _deviceKey(const Device &device);
    std::shared_ptr<MissionService> _missionServiceForDevice(const Device &device) const;
    QCoro::Task<void> _refreshDjiFlyCheckState();
    QCoro::Task<void> _onRefreshPressed();
    void _setSmartMode(bool smart);


    // ---- USB watcher ---------------------------------------------------------------------
    void _markUserActivity();
    void _setAutoUsbRefreshEnabled(bool enabled);


    // ---- Preference files ----------------------------------------------------------------
    void _persistUiModePreference();
    void _persistAutoUsbRefreshPreference();
    void _persistLocalMissionSubfoldersPreference();
    void _persistLocalFolderPath(const QString &path);


    // ---- Local mission library -----------------------------------------------------------
    QCoro::Task<void> _scanLocalMissions();
    QCoro::Task<void> _browseLocalFolder();
    void _setIncludeLocalMissionSubfolders(bool include);


    // ---- Previews and caches -------------------------------------------------------------
    void _pauseDeviceBackgroundFetches();
    void _resumeMissionWaypointBackgroundForSelectedDevice();
    void _pauseMissionWaypointBackground();
    QCoro::Task<std::optional<QByteArray>> _loadPreview(Mission mission);
    QCoro::Task<std::optional<QByteArray>> _loadLocalPreview(LocalMission mission);
    QCoro::Task<std::optional<QByteArray>> _buildDevicePreviewBytesFromLocalKmz(LocalMission mission, QString extension);
    void _invalidateDevicePreviewCacheForMission(const Device &device, const Mission &mission);
    void _seedDevicePreviewCacheForMission(const Device &device, const Mission &mission, const QByteArray &bytes);
    void _upsertDeviceMission(const Mission &mission, bool select);
    void _triggerForcedLazyPreviewRefreshForMissions(const Device &device, const QList<Mission> &missions);
    void _startMissionWaypointBackground(const Device &device);


    // ---- Transfers -----------------------------------------------------------------------
    QCoro::Task<void> _sendSelectedLocalMissionToDevice();
    QCoro::Task<void> _downloadMissionKmz(Mission mission);
    QString _formatDate(const QDateTime &time) const;
    QString _formatDateTimeExact(const QDateTime &time) const;
    void _openExternalUrl(const QString &url);


    // ---- Update check and usage events ---------------------------------------------------
    // Builds one usage event and posts it without waiting; nothing is sent before the version is
    // known or without a configured server. details.device defaults to _selectedDevice.
    void _trackUsageEvent(const QString &eventName, const QString &screenName, UsageEventDetails details = {});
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


    // ---- Mission actions -----------------------------------------------------------------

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

public:
    // A token that coroutines copy before an await and test afterwards.
    std::weak_ptr<bool> aliveToken() const { return _alive; }
};

} // namespace zelvo
