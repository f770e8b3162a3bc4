/*
 * Answers the window's questions about what to show, enable and write, by reading a HomePageState
 * at the moment of the call. The queries take it const and keep nothing themselves, so a caller
 * has to ask again after a change. mtpIssueFor is the shared source for the connected and DJI Fly
 * indicators, which keeps the two in agreement about an unreadable device. Only chooseDevice takes
 * the state non-const and starts work on it.
 */
#include "ui/home_view_rules.h"
#include "app/detached_task.h"

#include "app/home_page_state.h"
#include "ui/ui_texts.h"

namespace zelvo::homerules {

MtpUsbReadabilityIssue mtpIssueFor(const HomePageState &state, const Device &device)
{
    return state._mtpReadabilityIssueFor(device);
}

bool showSelectedMtpUnreadableIndicator(const HomePageState &state)
{
    return state._showSelectedMtpUnreadableIndicator();
}

bool showSelectedConnectedIndicator(const HomePageState &state)
{
    const auto &d = state._selectedDevice;
    if (!d)
        return false;
    if (d->connectionType == ConnectionType::adb)
        return true;
    // An MTP device counts as connected only while it has no readability issue, whereas adb needs
    // no further check. Other connection types give false.
    return d->connectionType == ConnectionType::mtp && mtpIssueFor(state, *d) == MtpUsbReadabilityIssue::none;
}

QString selectedConnectedTooltipKey(const HomePageState &state)
{
    // Returns a text key, not the text, so the caller has to translate it. With no device selected
    // the general key is used.
    const auto &d = state._selectedDevice;
    if (d && d->connectionType == ConnectionType::mtp)
        return QStringLiteral("mtpConnected");
    if (d && d->connectionType == ConnectionType::adb)
        return QStringLiteral("adbConnected");
    return QStringLiteral("connected");
}

bool showDjiFlyStateIndicator(const HomePageState &state)
{
    const auto &d = state._selectedDevice;
    if (!d)
        return false;
    // A readability issue hides the indicator whatever the check state says. The test applies to
    // MTP only, so an adb device goes straight to the check state.
    if (d->connectionType == ConnectionType::mtp && mtpIssueFor(state, *d) != MtpUsbReadabilityIssue::none)
        return false;
    return state._djiFlyCheckState != DjiFlyCheckState::hidden;
}

bool showRefreshDevices(const HomePageState &state)
{
    return state._refreshDevicesButtonShown();
}

bool refreshDevicesEnabled(const HomePageState &state)
{
    return !state._isRefreshingDevices;
}

bool pickerEnabled(const HomePageState &state)
{
    return !state._isRefreshingDevices;
}

bool refreshMissionsEnabled(const HomePageState &state)
{
    return state._selectedDevice.has_value() && !state._isLoadingMissions;
}

bool sendToLocalEnabled(const HomePageState &state)
{
    return state._selectedDevice && state._selectedMission && !state._isDownloading && !state._isLoadingMissions;
}

bool sendToDeviceEnabled(const HomePageState &state)
{
    // All three selections are needed: the device, its mission and the local mission.
    return state._selectedDevice && state._selectedMission && state._selectedLocalMission && !state._isSending;
}

bool refreshLocalEnabled(const HomePageState &state)
{
    return !state._isScanningLocalMissions;
}

bool devicePanelBusy(const HomePageState &state)
{
    return state._isScanningDevices || state._isLoadingMissions || state._isDownloading || state._isSending;
}

bool showNerdControls(const HomePageState &state)
{
    return !state._smartMode;
}

bool showLogConsole(const HomePageState &state)
{
    // Smart mode wins over the log switch: the console stays hidden even when _showLogs is set.
    return state._showLogs && !state._smartMode;
}

QList<Device> devicesForCurrentMode(const HomePageState &state)
{
    return state._pickerDevices();
}

std::optional<Device> dropdownSelectedDevice(const HomePageState &state, const QList<Device> &devices)
{
    return state._dropdownSelectedDevice(devices);
}

QString pickerLabel(const HomePageState &state, const Device &device)
{
    const QString label = state._smartMode ? state._deviceSmartLabel(device) : state._deviceLabel(device);
    QString mark;
    // There is no default case, so a compiler can warn when a new state is not handled here. A
    // ready device returns its bare label; the listed others set a mark for the brackets.
    switch (state._deviceStateFor(device)) {
    case DeviceState::ready:
        return label;
    case DeviceState::unauthorized:
        mark = QStringLiteral("deviceStateShortUnauthorized");
        break;
    case DeviceState::offline:
        mark = QStringLiteral("deviceStateShortOffline");
        break;
    case DeviceState::noPermissions:
        mark = QStringLiteral("deviceStateShortNoPermissions");
        break;
    case DeviceState::held:
        mark = QStringLiteral("deviceStateShortHeld");
        break;
    case DeviceState::notReadable:
        mark = QStringLiteral("deviceStateShortNotReadable");
        break;
    case DeviceState::locked:
        mark = QStringLiteral("deviceStateShortLocked");
        break;
    }
    return label + QStringLiteral(" (") + trKey(mark) + QLatin1Char(')');
}

QString connectionStepsText()
{
    return QStringList{trKey(QStringLiteral("connectStepAndroid")), trKey(QStringLiteral("connectStepDjiRc")),
                       trKey(QStringLiteral("connectStepIphone"))}
        .join(QStringLiteral("\n\n"));
}

QString bannerCurrentVersion(const HomePageState &state)
{
    if (!state._appVersion)
        return QStringLiteral("unknown");
    // Cuts the build part: "1.4.2+57" becomes "1.4.2", and a version without a plus comes back
    // whole.
    return state._appVersion->section(QLatin1Char('+'), 0, 0);
}

void chooseDevice(HomePageState &state, const Device &device)
{
    // The caller gets no result back: the task goes to runDetached together with the text for a
    // failure.
    runDetached(state._onDeviceChosen(device), QStringLiteral("[UI] Device selection failed"));
}

} // namespace zelvo::homerules
