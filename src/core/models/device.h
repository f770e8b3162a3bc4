#pragma once

#include <QString>

namespace zelvo {

enum class ConnectionType { adb, mtp, iosAfc };

// "adb", "mtp", "iosAfc"
QString connectionTypeName(ConnectionType type);
// "ConnectionType." + value name
QString connectionTypeText(ConnectionType type);

// One reachable phone or controller. Deliberately without operator==: code that needs to
// recognise the same device compares connectionType and id.
struct Device {
    QString id;
    QString name;
    ConnectionType connectionType = ConnectionType::adb;
};

// Why a plugged-in device cannot be used yet. Such a device is shown (marked, with what to do)
// but is never a target of a transfer.
enum class DeviceState {
    ready,
    unauthorized,    // adb: the phone has not allowed USB debugging for this computer yet
    offline,         // adb: the phone stopped answering (cable, or a debugging restart)
    noPermissions,   // adb on Linux: the USB node cannot be opened (udev rule, plugdev group)
    held,            // MTP: another program holds the phone's USB interface
    notReadable,     // MTP: visible on USB but not readable (not in file-transfer mode)
    locked,          // iPhone: locked, or it does not trust this computer yet
};
// "ready", "unauthorized", "offline", "no permissions", "held", "not readable", "locked"
QString deviceStateName(DeviceState state);

// A device a transport saw in its last listing but cannot use yet.
struct PendingDevice {
    Device device;
    DeviceState state = DeviceState::unauthorized;
};

} // namespace zelvo
