#pragma once
// The USB diagnosis against stand-ins: a state file for tests/sim/usb_tools.py (pgrep, pkill,
// killall, gio, ioreg), fixture /sys/bus/usb and /proc trees, and an MTP transport that cannot
// read the phone while a simulated program holds it.

#include "core/platform/usb_diagnosis_platform.h"
#include "support/fake_device_transports.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace zelvo::test {

struct SimCall {
    QString tool;
    QStringList argv;
    QString line() const { return tool + QLatin1Char(' ') + argv.join(QLatin1Char(' ')); }
};

class UsbSim {
public:
    UsbSim();
    ~UsbSim();

    // A platform that runs the stand-ins and reads the fixture trees; its waits return at once
    // and are recorded in `sleeps`.
    std::shared_ptr<UsbDiagnosisPlatform> platform(UsbHostSystem system);

    // State of the stand-ins (written on every change).
    void setIoregFixture(const QString &fixtureName);   // a file of tests/fixtures/usb
    void addProcess(int pid, const QString &name, const QString &cmd, bool survivesTerm = false);
    void addMount(const QString &name, const QString &uri, const QStringList &removeOnUnmount,
                  const QList<int> &dropPidsOnUnmount);
    QList<int> processPids() const;
    QList<SimCall> calls() const;
    QStringList callLines(const QString &tool = QString()) const;

    // Fixture trees: a USB device under sys/bus/usb/devices and a process that holds a node.
    void addSysfsDevice(const QString &sysName, const QString &manufacturer, const QString &product,
                        const QString &serial, const QString &idVendor, int busnum, int devnum);
    QString addProcHolder(int pid, const QString &comm, const QString &node);   // returns its folder

    QString sysfsRoot() const { return _dir.path() + QStringLiteral("/sys/bus/usb/devices"); }
    QString procRoot() const { return _dir.path() + QStringLiteral("/proc"); }
    QString path() const { return _dir.path(); }

    QList<int> sleeps;

private:
    QJsonObject _read() const;
    void _write(const QJsonObject &state) const;
    QTemporaryDir _dir;
    QString _statePath;
    QString _logPath;
    QByteArray _previousEnv;
};

// Raises the bridge's "detected but unreadable" error while `blocked()` says so, and lists its
// devices otherwise.
class HeldMtpTransport : public FakeDeviceListTransport {
public:
    std::function<bool()> blocked;
    QCoro::Task<QList<Device>> getConnectedDevices() override;
};

} // namespace zelvo::test
