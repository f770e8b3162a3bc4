#include "ui/home_view_rules.h"

#include "app/home_page_state.h"
#include "core/transports/adb_transport.h"
#include "ui/ui_texts.h"

namespace zelvo::homerules {

namespace {
bool sameDevice(const Device &a, const Device &b)
{
    return a.id == b.id && a.connectionType == b.connectionType;
}

QString withoutMtpPrefix(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.toUpper().startsWith(QStringLiteral("MTP ")))
        return trimmed.mid(4).trimmed();
    return trimmed;
}
} // namespace

MtpUsbReadabilityIssue mtpIssueFor(const HomePageState &state, const Device &device)
{
    return state._mtpReadabilityIssues.value(HomePageState::_deviceKey(device), MtpUsbReadabilityIssue::none);
}

bool showSelectedMtpUnreadableIndicator(const HomePageState &state)
{
    const auto &d = state._selectedDevice;
    return d && d->connectionType == ConnectionType::mtp && mtpIssueFor(state, *d) != MtpUsbReadabilityIssue::none;
}

bool showSelectedConnectedIndicator(const HomePageState &state)
{
    const auto &d = state._selectedDevice;
    if (!d)
        return false;
    if (d->connectionType == ConnectionType::adb)
        return true;
    return d->connectionType == ConnectionType::mtp && mtpIssueFor(state, *d) == MtpUsbReadabilityIssue::none;
}

QString selectedConnectedTooltipKey(const HomePageState &state)
{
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
    if (d->connectionType == ConnectionType::mtp && mtpIssueFor(state, *d) != MtpUsbReadabilityIssue::none)
        return false;
    return state._djiFlyCheckState != DjiFlyCheckState::hidden;
}

bool showRefreshDevices(const HomePageState &state)
{
    return !(state._smartMode && state._autoUsbRefreshEnabled && !state._autoRefreshPaused);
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
    return state._showLogs && !state._smartMode;
}

QList<Device> devicesForCurrentMode(const HomePageState &state)
{
    return state._devices;
}

std::optional<Device> dropdownSelectedDevice(const HomePageState &state, const QList<Device> &devices)
{
    if (!state._selectedDevice)
        return std::nullopt;
    for (const Device &d : devices) {
        if (sameDevice(d, *state._selectedDevice))
            return d;
    }
    return std::nullopt;
}

QString deviceLabel(const Device &device)
{
    switch (device.connectionType) {
    case ConnectionType::adb:
        return QStringLiteral("ADB - ") + device.name;
    case ConnectionType::mtp:
        return QStringLiteral("MTP - ") + withoutMtpPrefix(device.name);
    case ConnectionType::iosAfc:
        return QStringLiteral("iOS - ") + device.name;
    }
    return device.name;
}

QString deviceSmartLabel(const Device &device)
{
    const QString label = withoutMtpPrefix(device.name);
    return label.isEmpty() ? trKey(QStringLiteral("unknownDevice")) : label;
}

QString pickerLabel(const HomePageState &state, const Device &device)
{
    return state._smartMode ? deviceSmartLabel(device) : deviceLabel(device);
}

QString bannerCurrentVersion(const HomePageState &state)
{
    if (!state._appVersion)
        return QStringLiteral("unknown");
    return state._appVersion->section(QLatin1Char('+'), 0, 0);
}

void chooseDevice(HomePageState &state, const Device &device)
{
    if (state._selectedDevice && sameDevice(*state._selectedDevice, device))
        return;
    state._selectedDevice = device;
    Q_EMIT state.changed();
    AdbTransport::setSelectedDeviceUsesAdb(device.connectionType == ConnectionType::adb);
    state._refreshDjiFlyCheckState();
}

} // namespace zelvo::homerules
