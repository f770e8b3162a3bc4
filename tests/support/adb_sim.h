#pragma once
// Drives the adb simulator (tests/sim/adb) from a test: writes its configuration, points the
// ADB transport at it, gives each simulated device a folder, and reads back the command log.
// Also isolates the transport: fresh class state and a private application-support folder.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace zelvo::test {

class AdbSim {
public:
    AdbSim();
    ~AdbSim();

    // Adds a device; returns its folder (what the device shows under /sdcard). Extra fields
    // ("model", "state", "faults", "names", "app_running", ...) are merged into its entry.
    QString addDevice(const QString &serial, const QJsonObject &fields = {});
    void setGlobal(const QString &key, const QJsonValue &value);
    // Changes one field of a device's entry (for example its "faults") and writes the configuration.
    void setDeviceField(const QString &serial, const QString &key, const QJsonValue &value);
    // Plugs a device back in after a "vanish"/"push_break" fault took it away.
    void reconnect(const QString &serial);
    // Writes the configuration; call after the last change.
    void write();

    QString deviceRoot(const QString &serial) const;
    // Host path of a device path under /sdcard.
    QString hostPath(const QString &serial, const QString &devicePath) const;
    // Every invocation's arguments, oldest first.
    QList<QStringList> invocations() const;
    QString tempPath() const { return _dir.path(); }
    static QString simulatorPath();
    // Runs tests/sim/make_demo_device.py into the device's folder; returns its JSON lines.
    QList<QJsonObject> makeMissions(const QString &serial, const QStringList &arguments);

private:
    QTemporaryDir _dir;
    QJsonObject _config;
    QJsonArray _devices;
    std::optional<QByteArray> _previousAdbVariable;
    std::optional<QByteArray> _previousConfigVariable;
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
