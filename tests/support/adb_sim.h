#pragma once
// Drives the adb simulator (tests/sim/adb) from a test: writes its configuration, points the
// ADB transport at it, gives each simulated device a folder, and reads back the command log.
// Also isolates the transport: fresh class state and a private application-support folder.

#include "support/sim_harness.h"

#include <memory>

namespace zelvo::test {

class AdbSim : public SimHarness {
public:
    AdbSim();
    ~AdbSim();

    // Adds a device; returns its folder (what the device shows under /sdcard). Extra fields
    // ("model", "state", "faults", "names", "app_running", ...) are merged into its entry.
    QString addDevice(const QString &serial, const QJsonObject &fields = {});
    // Plugs a device back in after a "vanish"/"push_break" fault took it away.
    void reconnect(const QString &serial);

    // Host path of a device path under /sdcard.
    QString hostPath(const QString &serial, const QString &devicePath) const;
    // Every invocation's arguments, oldest first.
    QList<QStringList> invocations() const;
    // The invocations that reached a device (shell, exec-out, push, pull), optionally of one
    // serial: the device's own command log.
    QList<QStringList> deviceRequests(const QString &serial = {}) const;
    static QString simulatorPath();
};

// Collects the diagnostics log lines written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString &fragment) const;

private:
    quint64 _id;
    std::shared_ptr<QStringList> _lines;
};

} // namespace zelvo::test
