#pragma once
// What the device simulators' drivers share: a private folder, the JSON configuration the
// simulator reads at every run (global fields plus one entry per device, each with a folder that
// stands for the device), environment variables that point a transport at the simulator while the
// driver lives, and the JSON-lines logs the simulators write.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <utility>
#include <vector>

namespace zelvo::test {

class SimHarness {
public:
    SimHarness(const SimHarness &) = delete;
    SimHarness &operator=(const SimHarness &) = delete;

    void setGlobal(const QString &key, const QJsonValue &value);
    // Changes one field of a device's entry (for example its "faults") and writes the configuration.
    void setDeviceField(const QString &id, const QString &key, const QJsonValue &value);
    // Writes the configuration; every change above does it too.
    void write();

    QString deviceRoot(const QString &id) const;
    QString tempPath() const { return _dir.path(); }
    QString configPath() const;
    // Runs tests/sim/make_demo_device.py into the device's folder; returns its JSON lines.
    QList<QJsonObject> makeMissions(const QString &id, const QStringList &arguments);

    // One object per non-empty line of a JSON-lines file (none when it cannot be read).
    static QList<QJsonObject> readJsonLines(const QString &path);
    static QStringList argvOf(const QJsonObject &entry);

protected:
    // configName: the configuration's file name in the folder; idKey: the field that names a
    // device ("serial", "udid"); devicesFolder: where the devices' folders go; demoOptions: what
    // make_demo_device.py needs to lay out this kind of device.
    SimHarness(QString configName, QString idKey, QString devicesFolder, QStringList demoOptions = {});
    // Puts the environment variables back as they were.
    ~SimHarness();

    // Sets an environment variable for the driver's lifetime.
    void setVariable(const char *name, const QByteArray &value);
    // Adds a device entry (its id and folder set here, `fields` merged over `entry`), makes its
    // folder with `subfolder` inside, writes the configuration and returns the folder.
    QString addDeviceEntry(const QString &id, QJsonObject entry, const QJsonObject &fields, const QString &subfolder);

    QJsonObject _config;

private:
    QTemporaryDir _dir;
    QString _configName;
    QString _idKey;
    QString _devicesFolder;
    QStringList _demoOptions;
    QJsonArray _devices;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> _previousVariables;
};

} // namespace zelvo::test
