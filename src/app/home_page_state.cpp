/*
 * Runs the main screen's controller from start-up to teardown and reacts when the application
 * comes forward, goes back or is asked to exit. initState hooks up the diagnostics, the host
 * channel and Qt's application state, builds a mission service for each transport, then launches
 * _initialize, a coroutine that takes the start-up steps in order, the device refresh last.
 * dispose undoes the hooks, stops the timers and ends reads under way. _mounted marks the span
 * between the two, and callbacks handed to outside objects hold a QPointer because they can fire
 * after the controller is gone.
 */
#include "app/home_page_state.h"
#include "app/detached_task.h"

#include "core/errors/app_error.h"
#include "core/process/process_runner.h"
#include "core/l10n/locale_settings_controller.h"
#include "core/log/startup_diagnostics.h"
#include "core/transports/adb_transport.h"

#include <QGuiApplication>

namespace zelvo {

QString lifecycleStateName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::paused:
        return QStringLiteral("paused");
    case AppLifecycleState::detached:
        return QStringLiteral("detached");
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new state is not handled above.
    return {};
}

HomePageState::HomePageState(TransportTable transports, LocaleSettingsController *localeController, HomeUi *ui,
                             AppChannel *channel, QObject *parent)
    : QObject(parent), _transports(std::move(transports)), _localeController(localeController), _ui(ui),
      _channel(channel)
{
    // Reads the default clock: one given through setClock comes too late for this first value.
    _lastActivityAt = _clock->now();
}

// The flag is set to false as well as released, so a coroutine that has locked aliveToken() and
// still holds the pointer sees the end too.
HomePageState::~HomePageState()
{
    if (_mounted)
        dispose();
    *_alive = false;
}

AdbTransport *HomePageState::adbTransport() const
{
    // Null when the table's ADB entry is some other transport, so callers test the result. The
    // pointer is borrowed from the table.
    return dynamic_cast<AdbTransport *>(transportFor(_transports, ConnectionType::adb).get());
}

void HomePageState::initState()
{
    _mounted = true;
    _diagnosticsListenerId = StartupDiagnostics::newListenerId();
    QPointer<HomePageState> self(this);
    StartupDiagnostics::instance().addListener(_diagnosticsListenerId, [self](const QString &line) {
        if (self)
            self->_mirrorDiagnosticsToUiLog(line);
    });
    AdbTransport::setSelectedDeviceUsesAdb(false);
    if (_channel) {
        _channel->setLibraryHandler([self](QString method, QVariant argument) -> QCoro::Task<ChannelResult> {
            // A call that arrives after the controller is gone gets an empty success, not an
            // error.
            if (!self)
                co_return ChannelResult::ok();
            co_return co_await self->_handleNativeAppMethodCall(method, argument);
        });
    }
    // Under a plain QCoreApplication the cast gives null and no state changes are followed.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            switch (state) {
            case Qt::ApplicationActive:
                onLifecycleStateChanged(AppLifecycleState::resumed);
                break;
            case Qt::ApplicationInactive:
                onLifecycleStateChanged(AppLifecycleState::inactive);
                break;
            case Qt::ApplicationHidden:
                onLifecycleStateChanged(AppLifecycleState::hidden);
                break;
            case Qt::ApplicationSuspended:
                onLifecycleStateChanged(AppLifecycleState::paused);
                break;
            }
        });
    }
    _lifecycleListenerActive = true;

    // dispose leaves this flag set, so one controller object cannot go through initState twice.
    if (_missionServicesBuilt)
        throw StateError(QStringLiteral("_missionServices is already set"));
    for (const auto &entry : _transports) {
        _missionServices[entry.first] = std::make_shared<MissionService>(
            entry.second, [self](const QString &line) {
                if (self)
                    self->_log(line);
            });
    }
    _missionServicesBuilt = true;

    _startRelativeTimeRefresh();
    _startUsbDeviceNodeWatch();
    // A QCoro task starts running inside this call, up to its first suspension, so the services
    // and listeners above must already be in place.
    runDetached(_initialize(), QStringLiteral("Startup initialization error"));
}

QCoro::Task<void> HomePageState::_initialize()
{
    QPointer<HomePageState> self(this);
    auto step = [this](const char *name) {
        if (startupStepHook)
            startupStepHook(QString::fromLatin1(name));
    };
    // One try spans all the steps: if "counters" throws, the local folder and the devices are
    // skipped, yet the code after the catch still marks start-up complete.
    try {
        step("preferences");
        co_await _initUiModePreferenceFile();
        co_await _initAutoUsbRefreshPreferenceFile();
        co_await _initLocalMissionSubfoldersPreferenceFile();
        co_await _loadPersistedUiModePreference();
        co_await _loadPersistedAutoUsbRefreshPreference();
        co_await _loadPersistedLocalMissionSubfoldersPreference();
        _loadMissionListPreferences();
        if (!self)
            co_return;
        step("watcher");
        _startAutoDeviceRefreshWatcher();
        step("version");
        co_await _resolveAppVersionWithRetry();
        if (!self)
            co_return;
        _trackAppOpenOnce();
        step("updates");
        co_await _checkForUpdates();
        if (!self)
            co_return;
        _startUpdateChecks();
        step("previewCache");
        co_await _initPreviewDiskCacheDir();
        if (!self)
            co_return;
        step("counters");
        co_await _initNonZelvoTransferCounter();
        co_await _initMandatoryUpdateTransferCounter();
        if (!self)
            co_return;
        step("localFolder");
        co_await _initLocalFolder();
        if (!self)
            co_return;
        // A KMZ the program was opened with is shown before the devices are looked for.
        if (_pendingOpenFile) {
            // The field is emptied before the await, so the same file is not taken up a second
            // time while this one is being shown.
            const QString file = *std::exchange(_pendingOpenFile, std::nullopt);
            co_await _showLocalMissionFile(file);
            if (!self)
                co_return;
        }
        step("devices");
        co_await _refreshDevices();
    } catch (const std::exception &e) {
        if (self)
            _log(QStringLiteral("Startup initialization error: ") + errorText(e));
    }
    if (!self)
        co_return;
    _startupComplete = true;
    // The baseline covers pending devices as well as usable ones, and is taken after the refresh
    // so that it describes what start-up found.
    _lastAutoWatcherSignature = _watcherSignature(_devices, _pendingDevices);
    // A step that failed before the watcher was started must not leave it unarmed.
    if (!_autoRefreshTimer)
        _startAutoDeviceRefreshWatcher();
}

void HomePageState::dispose()
{
    if (!_mounted)
        return;
    // Posted before the listener is removed, so this last line still reaches it.
    StartupDiagnostics::instance().post(QStringLiteral("[UI] HomePage dispose"));
    StartupDiagnostics::instance().removeListener(_diagnosticsListenerId);
    // dispose cannot await, so the shutdown runs detached; onExitRequested waits for it instead.
    if (auto *adb = adbTransport())
        runDetached(adb->shutdownServerIfRunning(), QStringLiteral("[ADB] Server shutdown failed"));
    if (_lifecycleListenerActive) {
        // Drops every connection from the application object to this controller, not just the one
        // made in initState.
        if (auto *app = QCoreApplication::instance())
            disconnect(app, nullptr, this, nullptr);
        _lifecycleListenerActive = false;
    }
    if (_updateCheckTimer)
        _updateCheckTimer->stop();
    // These two are ClockTimers and can share a list; the update timer is a QTimer and is stopped
    // on its own. Either may be null if it was never started.
    for (auto timer : {_relativeTimeTimer, _autoRefreshTimer}) {
        if (timer)
            timer->stop();
    }
    // A read remembers the generation it began with: one started at 4 finds 5 here and its answer
    // is dropped.
    ++_missionWaypointBackgroundGeneration;
    ++_devicePreviewGeneration;
    if (_channel)
        _channel->clearLibraryHandler();
    _mounted = false;
    // Reads still under way would outlive the window. Their waiters resume inside this call and
    // find the window unmounted and their generation gone, so none shows anything or starts
    // another; the adb server's shutdown above is no read and runs out.
    stopChildProcessGroups();
}

void HomePageState::onLifecycleStateChanged(AppLifecycleState state)
{
    StartupDiagnostics::instance().post(QStringLiteral("[LIFECYCLE] ") + lifecycleStateName(state));
    const bool foreground = state == AppLifecycleState::resumed;
    // Only crossing the foreground boundary counts: resumed to inactive goes on, while inactive to
    // hidden to paused is logged and ends here.
    if (foreground == _appInForeground)
        return;
    _appInForeground = foreground;
    // Coming back counts as activity and lifts a pause, but only if the user has automatic refresh
    // on.
    if (foreground && _autoUsbRefreshEnabled) {
        _autoRefreshPaused = false;
        _lastActivityAt = _clock->now();
    }
    if (_mounted)
        _repaint();
    // Called in both directions, after _appInForeground has changed, so the watcher is set up for
    // the new state.
    _startAutoDeviceRefreshWatcher();
    // Checks at once instead of waiting for the timer, since devices may have changed while the
    // application was in the background.
    if (foreground && _autoUsbRefreshEnabled)
        runDetached(_runAutoDeviceRefreshTick(), QStringLiteral("[AUTO_USB] watcher tick failed"));
}

QCoro::Task<bool> HomePageState::onExitRequested()
{
    StartupDiagnostics::instance().post(QStringLiteral("[LIFECYCLE] onExitRequested"));
    // An open details dialog takes the exit request: one route is popped and the application
    // stays. A later request with no such dialog open shuts the ADB server down and lets the exit
    // proceed.
    if (_mounted && _openMissionDetailsDialogs > 0 && _ui && _ui->canPopRoute()) {
        _ui->popRoute();
        co_return false;
    }
    if (auto *adb = adbTransport())
        co_await adb->shutdownServerIfRunning();
    co_return true;
}

void HomePageState::onDetach()
{
    StartupDiagnostics::instance().post(QStringLiteral("[LIFECYCLE] detach"));
}

QCoro::Task<ChannelResult> HomePageState::_handleNativeAppMethodCall(QString method, QVariant argument)
{
    Q_UNUSED(argument);
    // Answers true even if no dialog was open to close. Other method names get an empty success,
    // and the argument is ignored.
    if (method == QStringLiteral("requestCloseDetailsDialog")) {
        _closeTopMissionDetailsDialogIfOpen();
        co_return ChannelResult::ok(true);
    }
    co_return ChannelResult::ok();
}

void HomePageState::_closeTopMissionDetailsDialogIfOpen()
{
    // The count says a details dialog is open, canPopRoute that the UI has something to pop;
    // without both, an unrelated route could be closed.
    if (_mounted && _openMissionDetailsDialogs > 0 && _ui && _ui->canPopRoute())
        _ui->popRoute();
}

void HomePageState::_syncMissionDetailsOpenStateToNative()
{
    // Null both when no channel was given and when it has since been destroyed, as _channel is a
    // QPointer.
    if (!_channel)
        return;
    QVariantMap args;
    // The host learns only whether any dialog is open: going from 2 to 1 still sends true, and 0
    // sends false.
    args.insert(QStringLiteral("isOpen"), _openMissionDetailsDialogs > 0);
    // The host's answer (even an error) does not matter here.
    _channel->invokeOnHost(QStringLiteral("setDetailsDialogOpen"), args);
}

} // namespace zelvo
