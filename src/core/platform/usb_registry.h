#pragma once
// The USB registry as text blocks: macOS prints it with `ioreg -p IOUSB -l -w 0`; on Linux we
// render /sys/bus/usb/devices in the same form, so that one parser and one set of rules
// (exclusions, keys, acceptance, names) find phone and controller candidates on both systems.

#include "core/models/home_types.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace zelvo::usb {

// One device block of the registry text, with the properties the rules read (trimmed, empty
// when absent).
struct RegistryBlock {
    QString vendor;
    QString serial;
    QString product;
    std::optional<int> vendorId;
    QString nodeName;
    QString location;   // lower-case hexadecimal without "0x"
    QString deviceNode; // Linux only: "/dev/bus/usb/BBB/DDD"
};

// Cuts the text into device blocks (a block starts at an IOUSBHostDevice node header and ends
// at the next node header).
QStringList splitRegistryDeviceBlocks(const QString &registryText);
RegistryBlock parseRegistryBlock(const QString &block);

// A candidate together with the block it came from.
struct RegistryCandidate {
    IoregAndroidMtpDevice device;
    RegistryBlock block;
};

// Phones and DJI controllers of the registry text, in registry order, one per key.
QList<RegistryCandidate> findAndroidMtpCandidates(const QString &registryText);
QList<IoregAndroidMtpDevice> parseAndroidMtpCandidates(const QString &registryText);

// Turns DJI devices whose name lacks "rc" into "DJI RC (undefined)".
QString humanizeUsbDeviceNameWithVendor(const QString &name, const QString &vendor);

// "USB owner: <name>", or "USB exclusive owner" for an empty name; none for the program's own
// adb and bridge and for the system's USB drivers.
std::optional<UsbBlockingProcess> exclusiveOwnerBlocker(int pid, const QString &ownerName);
// Every `"UsbExclusiveOwner" = "pid N, name"` of the text, each pid once.
QList<UsbBlockingProcess> parseUsbExclusiveOwners(const QString &registryText);

// One line of `pgrep -f -l` / `pgrep -f -a`: pid, then the command line.
struct PgrepMatch {
    int pid = 0;
    QString command;
};
QList<PgrepMatch> parsePgrepOutput(const QString &output);

// ---- Linux --------------------------------------------------------------------------------

struct SysfsUsbDevice {
    QString sysName;        // "2-1.3"
    QString manufacturer;
    QString product;
    QString serial;
    int idVendor = -1;
    int idProduct = -1;
    int busnum = 0;
    int devnum = 0;
    QList<int> portPath;    // 1, 3 for "2-1.3"
    QString locationHex() const;
    QString deviceNode() const;  // "/dev/bus/usb/002/005"
};

// The USB devices (not interfaces, not root hubs' interfaces) under a sysfs devices folder,
// normally "/sys/bus/usb/devices", sorted by bus and port path.
QList<SysfsUsbDevice> scanSysfsUsbDevices(const QString &devicesRoot);
// The devices as registry blocks in the macOS property names.
QString renderRegistryText(const QList<SysfsUsbDevice> &devices);

// A process that holds one of the device nodes open.
struct DeviceNodeHolder {
    int pid = 0;
    QString name;       // comm
    QString node;
};
// Scans procRoot/<pid>/fd for links to the given nodes, each pid once, in pid order. Processes
// whose fd folder cannot be read (other users') are skipped.
QList<DeviceNodeHolder> findDeviceNodeHolders(const QString &procRoot, const QSet<QString> &nodes);

} // namespace zelvo::usb
