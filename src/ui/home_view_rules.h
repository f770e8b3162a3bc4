#pragma once
// What the main window shows and enables, read from the controller's fields. Kept apart from the
// widgets so the rules can be checked without building a window.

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

// The picker's entries: the devices of the current mode and the phones that cannot be used yet.
QList<Device> devicesForCurrentMode(const HomePageState &state);
std::optional<Device> dropdownSelectedDevice(const HomePageState &state, const QList<Device> &devices);
// The entry's label, with what keeps it from being used ("waiting for Allow", "held", ...).
QString pickerLabel(const HomePageState &state, const Device &device);
// The three ways to connect, one short step each, for the empty device panel.
QString connectionStepsText();

// {currentVersion} of the mandatory banner: the version before its first "+", or "unknown".
QString bannerCurrentVersion(const HomePageState &state);

// Picking a device in the toolbar (the same entry again changes nothing).
void chooseDevice(HomePageState &state, const Device &device);

} // namespace homerules
} // namespace zelvo
