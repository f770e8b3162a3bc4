#pragma once
// Drives the simulated iPhone (tests/sim/idevice_id, idevicename, and our real afcclient in
// --root mode behind tests/sim/afcclient): writes its configuration, points the iOS transport at
// it with fresh class state, and gives each device a folder served as the app's container.

#include "support/sim_harness.h"

namespace zelvo::test {

class IosSim : public SimHarness {
public:
    IosSim();
    ~IosSim();

    // Adds a device and answers its folder (the container: "Documents/..." lies inside). Extra
    // fields ("faults", "prompt", "latency_ms") are merged into its entry.
    QString addDevice(const QString &udid, const QString &name, const QJsonObject &fields = {});
    // Replaces one field of a device's entry ("faults": ["locked"], ...).
    void setDeviceField(const QString &udid, const QString &key, const QJsonValue &value);
    void setUsbmuxdRunning(bool running);
    // Every afcclient run appends {"argv": [...]} to this file.
    void setLogFile(const QString &path);

    static QString simulatorDir();
    static QString afcclientBinary();
};

} // namespace zelvo::test
