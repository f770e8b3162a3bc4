// The program's version, the update check with its dialogs, and usage events.
#include "app/home_page_state.h"
#include "core/platform/preference_files.h"
#include "app/detached_task.h"
#include "app/home_texts.h"

#include "core/errors/app_error.h"
#include "core/net/maker_server.h"
#include "core/net/update_client.h"
#include "core/net/usage_analytics.h"
#include "core/platform/app_version_info.h"

#include <QHash>
#include <QPair>
#include <QCoro/QCoroTimer>

#include <chrono>

namespace zelvo {

namespace {

constexpr int kVersionAttempts = 6;
// Multiplied by the attempt number, so the waits grow evenly: 250 ms, 500 ms and so on up to 1500
// ms after the sixth attempt, 5.25 seconds in total.
constexpr std::chrono::milliseconds kVersionRetryStep{250};
// 21600 seconds is six hours.
constexpr std::chrono::seconds kUpdateCheckInterval{21600};


} // namespace

// ---- The program's version -------------------------------------------------------------

bool HomePageState::_hasResolvedAppVersion() const
{
    // A version of blanks alone counts as unresolved. Update checks and usage events both depend
    // on this test before they dereference _appVersion.
    return _appVersion && !_appVersion->trimmed().isEmpty();
}

// Joins version and build with a plus sign, so "1.4.0" and "27" become "1.4.0+27";
// _trackUsageEvent splits at that sign again. When it returns false, a version found earlier is
// left in place.
bool HomePageState::_loadAppVersion()
{
    try {
        const AppVersionInfo info = readAppVersionInfo();
        const QString version = info.version.trimmed();
        const QString build = info.buildNumber.trimmed();
        // Without a version there is nothing to show; without a build number, the version alone.
        if (version.isEmpty())
            return false;
        const QString candidate = build.isEmpty() ? version : version + QLatin1Char('+') + build;
        // Later calls with the same result keep the caches. On a change, the in-flight sets are
        // emptied together with the finished previews, so that no entry made under the old version
        // blocks a new fetch.
        if (_appVersion != candidate) {
            _appVersion = candidate;
            // The preview cache keys include the version: previews of another build are stale.
            _devicePreviewCache.clear();
            _devicePreviewOnDisk.clear();
            _localPreviewCache.clear();
            _devicePreviewInFlight.clear();
            _localPreviewInFlight.clear();
            _log(QStringLiteral("Preview cache namespace updated to app build ") + candidate + QLatin1Char('.'));
        }
        return true;
    } catch (const std::exception &e) {
        _log(QStringLiteral("Unable to resolve app version from platform metadata: ") + errorText(e));
        return false;
    }
}

// Returns at the first success. The wait also follows the last failed attempt, so the message
// about giving up comes after the full series of pauses.
QCoro::Task<void> HomePageState::_resolveAppVersionWithRetry()
{
    const auto alive = aliveToken();
    for (int attempt = 1; attempt <= kVersionAttempts; ++attempt) {
        if (_loadAppVersion())
            co_return;
        co_await QCoro::sleepFor(kVersionRetryStep * attempt);
        if (alive.expired())
            co_return;
    }
    _log(QStringLiteral("App version unavailable. Preview rendering and update checks are disabled."));
}

// ---- Update check ----------------------------------------------------------------------

std::optional<QUrl> HomePageState::_makerServerOrNotice()
{
    const MakerServerSetting setting = makerServerSetting();
    // The notice is taken only when there is no server address, because the second operand is not
    // evaluated otherwise. It decides whether the reason is logged this time; callers get an empty
    // result either way.
    if (!setting.url && takeMakerServerOffNotice())
        _log(setting.offReason);
    return setting.url;
}

// Runs without a message when the version or the server is missing. An empty answer leaves the
// current banner alone, while a definite answer either sets or clears it.
QCoro::Task<void> HomePageState::_checkForUpdates()
{
    if (!_hasResolvedAppVersion())
        co_return;
    const auto server = _makerServerOrNotice();
    if (!server)
        co_return;
    const auto alive = aliveToken();
    try {
        const std::optional<UpdateInfo> answer = co_await fetchUpdateInfo(*server, *_appVersion);
        if (alive.expired() || !answer || !_mounted)
            co_return;
        // Dismissal holds for one version only: after closing the banner for 2.1, an answer of 2.1
        // stays hidden and 2.2 shows again. A mandatory update is never treated as dismissed.
        const bool dismissed = answer->updateAvailable && !answer->mandatory
            && _dismissedUpdateVersion == answer->latestVersion;
        if (answer->updateAvailable && !dismissed)
            _availableUpdate = *answer;
        else
            _availableUpdate.reset();
        _repaint();
        // Once the notice for a version has been closed, later checks do not open it again for
        // that version, though the banner remains.
        if (answer->updateAvailable && answer->mandatory
            && _acceptedMandatoryUpdateVersion != answer->latestVersion)
            co_await _showMandatoryUpdateDialog(*answer);
    } catch (...) {
        // The check is a courtesy: a failure leaves the banner as it was, without a word.
    }
}

// Can be called again: the earlier timer is stopped first, so two never run side by side. The
// first timeout comes after a full interval, so a check at startup has to be started separately.
void HomePageState::_startUpdateChecks()
{
    if (_updateCheckTimer) {
        _updateCheckTimer->stop();
        _updateCheckTimer->deleteLater();
    }
    auto *timer = new QTimer(this);
    timer->setInterval(kUpdateCheckInterval);
    // Passing this as the context object makes Qt drop the connection when the page is destroyed,
    // so the lambda cannot run on a dead object.
    connect(timer, &QTimer::timeout, this, [this] { runDetached(_checkForUpdates(), QStringLiteral("[UPDATE] Update check failed")); });
    timer->start();
    _updateCheckTimer = timer;
}

void HomePageState::_dismissUpdateBanner()
{
    // Only optional updates have a close icon; a mandatory banner stays.
    if (!_availableUpdate || _availableUpdate->mandatory)
        return;
    _dismissedUpdateVersion = _availableUpdate->latestVersion;
    _availableUpdate.reset();
    _repaint();
}

// The update is taken by value because the coroutine still needs it after the dialog closes, when
// the caller's copy or _availableUpdate may have changed.
QCoro::Task<void> HomePageState::_showMandatoryUpdateDialog(UpdateInfo update)
{
    // A periodic check may find the same answer while the notice is still open.
    if (!_mounted || !_ui || _mandatoryUpdateDialogOpen)
        co_return;
    const auto alive = aliveToken();
    _mandatoryUpdateDialogOpen = true;
    DialogRequest request;
    request.kind = QStringLiteral("mandatoryUpdate");
    request.title = trKey(QStringLiteral("mandatoryUpdateAvailable"));
    request.body = trKey(QStringLiteral("mandatoryUpdateBody")) + QStringLiteral("\n\n")
        + trKey(QStringLiteral("latestVersion"), {{QStringLiteral("value"), update.latestVersion}});
    request.barrierDismissible = false;
    request.actions = {DialogAction{QStringLiteral("ok"), trKey(QStringLiteral("ok")), true}};
    try {
        co_await _ui->showDialog(std::move(request));
    } catch (...) {
        // The open flag must be cleared on failure too, or every later notice would be turned away
        // by the check at the top. The exception is then passed on to the caller.
        if (!alive.expired())
            _mandatoryUpdateDialogOpen = false;
        throw;
    }
    if (alive.expired())
        co_return;
    _mandatoryUpdateDialogOpen = false;
    _acceptedMandatoryUpdateVersion = update.latestVersion;
    if (_mounted)
        _repaint();
}

QCoro::Task<void> HomePageState::_showUpdateDetails()
{
    if (!_availableUpdate || !_ui)
        co_return;
    // A copy, because a periodic check can reset or replace _availableUpdate while the dialog is
    // open; the link opened is then still the one that was shown.
    const UpdateInfo update = *_availableUpdate;
    DialogRequest request;
    request.kind = QStringLiteral("updateDetails");
    request.title = update.title.isEmpty() ? trKey(QStringLiteral("updateAvailableTitle")) : update.title;
    request.body = (update.message.isEmpty() ? trKey(QStringLiteral("updateAvailableBody")) : update.message)
        + QStringLiteral("\n\n")
        + trKey(QStringLiteral("latestVersion"), {{QStringLiteral("value"), update.latestVersion}})
        + QLatin1Char('\n')
        + trKey(QStringLiteral("downloadLabel"), {{QStringLiteral("value"), update.downloadUrl}});
    request.actions = {
        DialogAction{QStringLiteral("close"), trKey(QStringLiteral("close"))},
        DialogAction{QStringLiteral("openSite"), trKey(QStringLiteral("openSite")), true,
                     !update.downloadUrl.trimmed().isEmpty()},
    };
    const auto alive = aliveToken();
    const DialogAnswer answer = co_await _ui->showDialog(std::move(request));
    if (alive.expired())
        co_return;
    if (answer.actionId == QStringLiteral("openSite"))
        _openExternalUrl(update.downloadUrl);
}

// ---- Usage events ----------------------------------------------------------------------

QCoro::Task<void> HomePageState::_trackAppOpenOnce()
{
    // The flag stays clear while the version is unknown, so a later call can still count the
    // start. It is set before the event is sent, and a failed post is not repeated.
    if (_appOpenTracked || !_hasResolvedAppVersion())
        co_return;
    _appOpenTracked = true;
    _trackUsageEvent(QStringLiteral("app_open"), QStringLiteral("home"));
}

AnalyticsErrorInfo HomePageState::_buildAnalyticsErrorInfo(std::exception_ptr error,
                                                           const std::optional<QString> &stackTrace) const
{
    return analyticsErrorInfo(std::move(error), stackTrace);
}

namespace {
const QString kUsageEventsFile = QStringLiteral("usage_events.txt");
} // namespace

// Without a server the answer is no, and the preference file is not read. Otherwise the saved
// choice applies; a missing, unreadable or unrecognised one counts as on.
bool HomePageState::_usageEventsEnabled()
{
    if (!makerServerSetting().url)
        return false;
    if (!_usageEventsChoiceLoaded) {
        // Set before reading, so a missing file is looked for once and not at every event.
        _usageEventsChoiceLoaded = true;
        if (const auto file = _resolvePreferenceFile(kUsageEventsFile))
            if (const auto text = readPreferenceText(*file))
                _usageEventsChoice = parseOnOffPreference(*text);
    }
    return _usageEventsChoice.value_or(true);
}

// The choice takes effect in memory at once and is marked as loaded, so a later read of the file
// cannot override it. The file carries it over to the next start.
void HomePageState::_setUsageEventsEnabled(bool on)
{
    _usageEventsChoiceLoaded = true;
    _usageEventsChoice = on;
    _log(on ? QStringLiteral("Usage events turned on.") : QStringLiteral("Usage events turned off."));
    if (const auto file = _resolvePreferenceFile(kUsageEventsFile))
        writePreferenceText(*file, on ? QStringLiteral("on") : QStringLiteral("off"));
}

// Each gate ends the call quietly: no version, no server, or events turned off. The event is
// filled completely from the page before it is detached, so the post does not read page members
// afterwards.
void HomePageState::_trackUsageEvent(const QString &eventName, const QString &screenName, UsageEventDetails details)
{
    if (!_hasResolvedAppVersion())
        return;
    if (!_makerServerOrNotice())
        return;
    if (!_usageEventsEnabled())
        return;
    const QString version = *_appVersion;
    const qsizetype plus = version.indexOf(QLatin1Char('+'));

    UsageEvent event;
    event.event = eventName;
    event.screen = screenName;
    // "1.4.0+27" is sent as version "1.4.0" and build "27"; without a plus sign the whole text is
    // the version and the build is left unset.
    event.appVersion = plus < 0 ? version : version.left(plus);
    if (plus >= 0)
        event.build = version.mid(plus + 1);
    event.osVersion = operatingSystemVersionText();
    event.lang = systemLanguageTag();
    event.uiMode = _smartMode ? QStringLiteral("smart") : QStringLiteral("nerd");
    event.result = details.result;
    event.detectedAuthor = details.detectedAuthor;
    event.durationMs = details.durationMs;
    event.error = _buildAnalyticsErrorInfo(details.error, details.stackTrace);
    // A device named by the caller takes precedence, since the selection may have moved on by the
    // time a transfer reports its result.
    event.device = details.device ? details.device : _selectedDevice;
    event.extra = details.extra;
    // Fire and forget: the post finishes (or gives up) on its own.
    runDetached(UsageAnalytics::instance().logEvent(std::move(event)), QStringLiteral("[UI] Usage event failed"));
}

} // namespace zelvo
