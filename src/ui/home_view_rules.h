#pragma once
// What the main window shows and enables, read from the controller's fields. Kept apart from the
// widgets so the rules can be checked without building a window.
//
// Device-picker helpers (list for the current mode, the entry to show as selected, labels, the MTP
// issue of a device) belong to device discovery; until the controller offers them, the simple forms
// here stand in for them (nerd and smart mode use the full device list).

#include "core/models/device.h"
#include "core/models/home_types.h"

#include <QList>
#include <QString>

#include <optional>

namespace zelvo {

class HomePageState;

namespace homerules {

MtpUsbReadabilityIssue mtpIssueFor(const HomePageState &state, const Device &device);
bool showSelectedMtpUnreadableIndicator(const HomePageState &state);
bool showSelectedConnectedIndicator(const HomePageState &state);
QString selectedConnectedTooltipKey(const HomePageState &state);
bool showDjiFlyStateIndicator(const HomePageState &state);

bool showRefreshDevices(const HomePageState &state);
bool refreshDevicesEnabled(const HomePageState &state);
bool pickerEnabled(const HomePageState &state);
bool refreshMissionsEnabled(const HomePageState &state);
bool sendToLocalEnabled(const HomePageState &state);
bool sendToDeviceEnabled(const HomePageState &state);
bool refreshLocalEnabled(const HomePageState &state);
bool devicePanelBusy(const HomePageState &state);
bool showNerdControls(const HomePageState &state);
bool showLogConsole(const HomePageState &state);

QList<Device> devicesForCurrentMode(const HomePageState &state);
std::optional<Device> dropdownSelectedDevice(const HomePageState &state, const QList<Device> &devices);
QString deviceLabel(const Device &device);
QString deviceSmartLabel(const Device &device);
QString pickerLabel(const HomePageState &state, const Device &device);

// {currentVersion} of the mandatory banner: the version before its first "+", or "unknown".
QString bannerCurrentVersion(const HomePageState &state);

// Picking a device in the toolbar. Same device (id and connection type): nothing. Otherwise the
// selection moves, the ADB transport learns whether it now serves the selection and the DJI Fly
// check restarts. The mission load of the new device is the device concern's (see report).
void chooseDevice(HomePageState &state, const Device &device);

} // namespace homerules
} // namespace zelvo
