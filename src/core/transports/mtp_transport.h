#pragma once
// Android storage over MTP (native bridge program or a mounted volume).
// Not available in this build yet: lists no devices and reads nothing.

#include "core/transports/device_transport.h"

namespace zelvo {

struct MtpStorageInfo {
    QString id;
    QString description;
    QString volume;
};

class MtpTransport : public DeviceTransport {
public:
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

    virtual QCoro::Task<QList<MtpStorageInfo>> listNativeStorages(Device) { co_return QList<MtpStorageInfo>{}; }
};

} // namespace zelvo
