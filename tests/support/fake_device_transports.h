#pragma once
// In-memory device transports for the device list: each reports the devices a test puts in it,
// can fail its scan, and can hold its scan open until the test releases it. File operations
// answer "nothing there".

#include "support/empty_transport.h"

#include <QObject>

#include <optional>

namespace zelvo::test {

// Lets a test keep a scan waiting until it calls release().
class ScanGate : public QObject {
    Q_OBJECT
public:
    void release() { Q_EMIT released(); }
Q_SIGNALS:
    void released();
};

class FakeDeviceListTransport : public EmptyTransport {
public:
    explicit FakeDeviceListTransport(QList<Device> devices = {}) : devices(std::move(devices)) {}

    QCoro::Task<QList<Device>> getConnectedDevices() override;
    QList<PendingDevice> pendingDevices() const override { return pending; }

    QList<Device> devices;
    // Reported as seen but not usable (the scan's list leaves them out).
    QList<PendingDevice> pending;
    // When set, the scan throws a ProcessError with this message.
    std::optional<QString> failWith;
    // When set, the scan waits for the gate's release() before answering.
    ScanGate *gate = nullptr;
    int scanCount = 0;
};

// The three transports of the program's table, in its order (adb, mtp, iosAfc).
struct FakeDeviceTransports {
    std::shared_ptr<FakeDeviceListTransport> adb = std::make_shared<FakeDeviceListTransport>();
    std::shared_ptr<FakeDeviceListTransport> mtp = std::make_shared<FakeDeviceListTransport>();
    std::shared_ptr<FakeDeviceListTransport> ios = std::make_shared<FakeDeviceListTransport>();

    TransportTable table() const;
};

Device adbDevice(const QString &serial, const QString &name);
Device mtpDevice(const QString &id, const QString &name);
Device iosDevice(const QString &udid, const QString &name);

} // namespace zelvo::test
