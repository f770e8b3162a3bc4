/*
 * Answers device scans from memory and builds the transport table and device values that tests
 * feed into them.
 */
#include "support/fake_device_transports.h"

#include "core/errors/app_error.h"

#include <QCoro/QCoroSignal>

namespace zelvo::test {

QCoro::Task<QList<Device>> FakeDeviceListTransport::getConnectedDevices()
{
    // Counted before the wait, so a test can see a held scan. failWith and devices are read after
    // the release, so changes made meanwhile count.
    ++scanCount;
    if (gate)
        co_await qCoro(gate, &ScanGate::released);
    if (failWith)
        throw ProcessError(QStringLiteral("fake"), {}, *failWith, 1);
    // A copy: returning the member itself lets the compiler move it away.
    QList<Device> answer = devices;
    co_return answer;
}

TransportTable FakeDeviceTransports::table() const
{
    return {{ConnectionType::adb, adb}, {ConnectionType::mtp, mtp}, {ConnectionType::iosAfc, ios}};
}

Device adbDevice(const QString &serial, const QString &name)
{
    return Device{serial, name, ConnectionType::adb};
}

Device mtpDevice(const QString &id, const QString &name)
{
    return Device{id, name, ConnectionType::mtp};
}

Device iosDevice(const QString &udid, const QString &name)
{
    // For example, udid "abc" gives the id "ios-afc:abc".
    return Device{QStringLiteral("ios-afc:") + udid, name, ConnectionType::iosAfc};
}

} // namespace zelvo::test
