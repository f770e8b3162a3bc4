#include "support/ios_sim.h"

#include "core/transports/ios_afc_transport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

namespace zelvo::test {

namespace {
std::optional<QByteArray> takeVariable(const char *name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qgetenv(name);
}

void restoreVariable(const char *name, const std::optional<QByteArray> &value)
{
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}
} // namespace

QString IosSim::simulatorDir()
{
    return QStringLiteral(ZELVO_SIM_DIR);
}

QString IosSim::afcclientBinary()
{
    return QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/afcclient");
}

IosSim::IosSim()
{
    _previousToolsDir = takeVariable("ZELVOBRIDGE_IOS_TOOLS_DIR");
    _previousConfig = takeVariable("ZELVO_IOS_SIM_CONFIG");
    IosAfcTransport::resetForTesting();
    _config.insert(QStringLiteral("afcclient"), afcclientBinary());
    qputenv("ZELVOBRIDGE_IOS_TOOLS_DIR", simulatorDir().toUtf8());
    qputenv("ZELVO_IOS_SIM_CONFIG", (_dir.path() + QStringLiteral("/ios-sim.json")).toUtf8());
    write();
}

IosSim::~IosSim()
{
    IosAfcTransport::resetForTesting();
    restoreVariable("ZELVOBRIDGE_IOS_TOOLS_DIR", _previousToolsDir);
    restoreVariable("ZELVO_IOS_SIM_CONFIG", _previousConfig);
}

QString IosSim::addDevice(const QString &udid, const QString &name, const QJsonObject &fields)
{
    const QString root = _dir.path() + QStringLiteral("/iphones/") + udid;
    QDir().mkpath(root + QStringLiteral("/Documents"));
    QJsonObject device{{QStringLiteral("udid"), udid}, {QStringLiteral("name"), name}, {QStringLiteral("root"), root}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        device.insert(it.key(), it.value());
    _devices.append(device);
    write();
    return root;
}

void IosSim::setDeviceField(const QString &udid, const QString &key, const QJsonValue &value)
{
    for (qsizetype i = 0; i < _devices.size(); ++i) {
        QJsonObject device = _devices.at(i).toObject();
        if (device.value(QStringLiteral("udid")).toString() == udid) {
            device.insert(key, value);
            _devices.replace(i, device);
            // Faults by run number count from the next run on.
            if (key == QStringLiteral("run_faults"))
                QFile::remove(_dir.path() + QStringLiteral("/ios-sim.json.runs.") + udid);
        }
    }
    write();
}

void IosSim::setLogFile(const QString &path)
{
    _config.insert(QStringLiteral("log"), path);
    write();
}

void IosSim::setUsbmuxdRunning(bool running)
{
    _config.insert(QStringLiteral("usbmuxd"), running);
    write();
}

QString IosSim::deviceRoot(const QString &udid) const
{
    return _dir.path() + QStringLiteral("/iphones/") + udid;
}

QList<QJsonObject> IosSim::makeMissions(const QString &udid, const QStringList &arguments)
{
    QProcess process;
    process.start(simulatorDir() + QStringLiteral("/make_demo_device.py"),
                  QStringList{deviceRoot(udid), QStringLiteral("--ios")} + arguments);
    process.waitForFinished(60000);
    QList<QJsonObject> missions;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            missions << QJsonDocument::fromJson(line).object();
    }
    return missions;
}

void IosSim::write()
{
    QJsonObject config = _config;
    config.insert(QStringLiteral("devices"), _devices);
    QFile file(_dir.path() + QStringLiteral("/ios-sim.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(config).toJson());
}

} // namespace zelvo::test
