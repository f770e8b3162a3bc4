#pragma once
// A transport that knows no device and no file: the stand-in for the connection kinds a test or a
// benchmark does not use, and the base of fakes that answer only some questions.

#include "core/transports/device_transport.h"

namespace zelvo::test {

class EmptyTransport : public DeviceTransport {
public:
    QCoro::Task<QList<Device>> getConnectedDevices() override { co_return QList<Device>{}; }
    QCoro::Task<QStringList> listDirectories(Device, QString) override { co_return QStringList{}; }
    QCoro::Task<bool> fileExists(Device, QString) override { co_return false; }
    QCoro::Task<bool> directoryExists(Device, QString) override { co_return false; }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device, QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device, QString) override { co_return std::nullopt; }
    QCoro::Task<void> pullFile(Device, QString, QString) override { co_return; }
    QCoro::Task<void> pushFile(Device, QString, QString) override { co_return; }
    QCoro::Task<void> createDirectory(Device, QString) override { co_return; }
    QCoro::Task<void> deleteFile(Device, QString) override { co_return; }
    QCoro::Task<void> setFileModifiedNow(Device, QString) override { co_return; }
};

// The program's three connection kinds (adb, mtp, iosAfc), none of which finds anything.
inline TransportTable emptyTransportTable()
{
    return {{ConnectionType::adb, std::make_shared<EmptyTransport>()},
            {ConnectionType::mtp, std::make_shared<EmptyTransport>()},
            {ConnectionType::iosAfc, std::make_shared<EmptyTransport>()}};
}

} // namespace zelvo::test
