#pragma once
// Drives the simulated iPhone (tests/sim/idevice_id, idevicename, and our real afcclient in
// --root mode behind tests/sim/afcclient): writes its configuration, points the iOS transport at
// it with fresh class state, and gives each device a folder served as the app's container.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace zelvo::test {

class IosSim {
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

    QString deviceRoot(const QString &udid) const;
    QString tempPath() const { return _dir.path(); }
    // Runs tests/sim/make_demo_device.py --ios into the device's folder; returns its JSON lines.
    QList<QJsonObject> makeMissions(const QString &udid, const QStringList &arguments);

    static QString simulatorDir();
    static QString afcclientBinary();

private:
    void write();

    QTemporaryDir _dir;
    QJsonObject _config;
    QJsonArray _devices;
    std::optional<QByteArray> _previousToolsDir;
    std::optional<QByteArray> _previousConfig;
};

} // namespace zelvo::test
