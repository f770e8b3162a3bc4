#pragma once
// The one interface through which the rest of the program reaches a device.

#include "core/models/device.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace zelvo {

class DeviceTransport {
public:
    virtual ~DeviceTransport() = default;

    // Devices in the order the tool reports them; empty when none.
    virtual QCoro::Task<QList<Device>> getConnectedDevices() = 0;
    // Names of the immediate subfolders; empty when the path is missing.
    virtual QCoro::Task<QStringList> listDirectories(Device device, QString path) = 0;
    virtual QCoro::Task<bool> fileExists(Device device, QString path) = 0;
    virtual QCoro::Task<bool> directoryExists(Device device, QString path) = 0;
    // Local time, or nullopt when unknown or missing.
    virtual QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString path) = 0;
    // Whole file, or nullopt when it cannot be read.
    virtual QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString path) = 0;
    // Local path first, device path second, in both directions.
    virtual QCoro::Task<void> pullFile(Device device, QString localPath, QString remotePath) = 0;
    virtual QCoro::Task<void> pushFile(Device device, QString localPath, QString remotePath) = 0;
    virtual QCoro::Task<void> createDirectory(Device device, QString path) = 0;
    virtual QCoro::Task<void> deleteFile(Device device, QString path) = 0;
    virtual QCoro::Task<void> setFileModifiedNow(Device device, QString path) = 0;

    // Devices the last getConnectedDevices saw but left out because they cannot be used yet
    // (a phone waiting for "Allow", one that went offline), with their state.
    virtual QList<PendingDevice> pendingDevices() const { return {}; }

    // Several whole files at once, in the order asked (nullopt for one that cannot be read). A
    // transport whose every request costs a connection to the phone reads them in one; by
    // default they are read one after the other.
    virtual QCoro::Task<QList<std::optional<QByteArray>>> readFilesBytes(Device device, QStringList paths);
};

using DeviceTransportPtr = std::shared_ptr<DeviceTransport>;

// Built by the application root in the order adb, mtp, iosAfc; the order matters to the device scan.
using TransportTable = QList<QPair<ConnectionType, DeviceTransportPtr>>;

DeviceTransportPtr transportFor(const TransportTable &table, ConnectionType type);

// The read group (ProcessRequest::readGroup) of a transport's reads of one device: the window
// ends them all when another device is chosen. Writes never carry it.
QString deviceReadGroup(const Device &device);
// The read group of the runs that list and name devices: ended only when the window closes.
QString deviceListingReadGroup();

} // namespace zelvo
