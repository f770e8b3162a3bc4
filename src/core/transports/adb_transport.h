#pragma once
// Android phones and DJI RC controllers in USB debugging mode, through the adb program.
// (Shell: answers nothing until the full transport lands.)

#include "core/transports/device_transport.h"

namespace zelvo {

class AdbTransport : public DeviceTransport {
public:
    explicit AdbTransport(QString executableName = QStringLiteral("adb")) : _executableName(std::move(executableName)) {}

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

    QCoro::Task<bool> isPackageOpen(QString serial, QString packageName) { Q_UNUSED(serial); Q_UNUSED(packageName); co_return false; }
    QCoro::Task<bool> isPackageInForeground(QString serial, QString packageName) { Q_UNUSED(serial); Q_UNUSED(packageName); co_return false; }
    QCoro::Task<void> forceStopPackage(QString serial, QString packageName) { Q_UNUSED(serial); Q_UNUSED(packageName); co_return; }
    static void setSelectedDeviceUsesAdb(bool uses) { Q_UNUSED(uses); }
    QCoro::Task<void> shutdownServerIfRunning() { co_return; }
    QCoro::Task<void> shutdownServerIfIdle() { co_return; }

private:
    QString _executableName;
};

} // namespace zelvo
