#pragma once
// iPhones and iPads through the libimobiledevice tools.
// Not available in this build yet: lists no devices and reads nothing.

#include "core/transports/device_transport.h"

#include <QVariantMap>

namespace zelvo {

class IosAfcTransport : public DeviceTransport {
public:
    IosAfcTransport(QString ideviceIdName = QStringLiteral("idevice_id"),
                    QString ideviceNameName = QStringLiteral("idevicename"),
                    QString afcclientName = QStringLiteral("afcclient"),
                    QString containerId = QStringLiteral("com.dji.golite"))
        : _ideviceIdName(std::move(ideviceIdName)), _ideviceNameName(std::move(ideviceNameName)),
          _afcclientName(std::move(afcclientName)), _containerId(std::move(containerId)) {}

    QCoro::Task<QList<Device>> getConnectedDevices() override { co_return QList<Device>{}; }
    QCoro::Task<QStringList> listDirectories(Device, QString) override { co_return QStringList{}; }
    QCoro::Task<bool> fileExists(Device, QString) override { co_return false; }
    QCoro::Task<bool> directoryExists(Device, QString) override { co_return false; }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device, QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device, QString) override { co_return std::nullopt; }
    QCoro::Task<void> pullFile(Device, QString, QString) override;
    QCoro::Task<void> pushFile(Device, QString, QString) override;
    QCoro::Task<void> createDirectory(Device, QString) override;
    QCoro::Task<void> deleteFile(Device, QString) override { co_return; }
    QCoro::Task<void> setFileModifiedNow(Device, QString) override { co_return; }

    const QString &containerId() const { return _containerId; }

    // One pass over the flight app's mission store: entries with the keys "uuid", "missionPath",
    // "previewPath", "previewAvailable", "unixSeconds" and optionally "storageLabel".
    // Throws when this build cannot scan that way; the mission catalogue then walks the folders.
    virtual QCoro::Task<QList<QVariantMap>> scanDjiFlyMissions(Device device);

private:
    QString _ideviceIdName;
    QString _ideviceNameName;
    QString _afcclientName;
    QString _containerId;
};

} // namespace zelvo
