/*
 * Holds a simulator's configuration in memory and rewrites the whole JSON file on each change, so
 * a simulator process started afterwards reads the current state. Device folders, the
 * configuration file and the environment changes all hang off one temporary folder owned by the
 * harness. Environment variables are put back in the destructor's body, while that folder still
 * exists. What the simulators print or log comes back as JSON lines through one shared parser.
 */
#include "support/sim_harness.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

namespace zelvo::test {

namespace {
// A non-blank line that does not parse as a JSON object still adds an empty object, so the count
// matches the non-blank lines.
QList<QJsonObject> parseJsonLines(const QByteArray &text)
{
    QList<QJsonObject> entries;
    for (const QByteArray &line : text.split('\n')) {
        if (!line.trimmed().isEmpty())
            entries << QJsonDocument::fromJson(line).object();
    }
    return entries;
}
} // namespace

SimHarness::SimHarness(QString configName, QString idKey, QString devicesFolder, QStringList demoOptions)
    : _configName(std::move(configName)), _idKey(std::move(idKey)), _devicesFolder(std::move(devicesFolder)),
      _demoOptions(std::move(demoOptions))
{
}

SimHarness::~SimHarness()
{
    // Newest first, so a variable set twice ends as it was before the first time.
    for (auto it = _previousVariables.rbegin(); it != _previousVariables.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

void SimHarness::setVariable(const char *name, const QByteArray &value)
{
    // The old value has to be saved before qputenv replaces it. An empty optional stands for "was
    // not set", which differs from "was set to nothing".
    _previousVariables.emplace_back(QByteArray(name),
                                    qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
    qputenv(name, value);
}

QString SimHarness::configPath() const
{
    return _dir.path() + QLatin1Char('/') + _configName;
}

QString SimHarness::deviceRoot(const QString &id) const
{
    return _dir.path() + QLatin1Char('/') + _devicesFolder + QLatin1Char('/') + id;
}

QString SimHarness::addDeviceEntry(const QString &id, QJsonObject entry, const QJsonObject &fields, const QString &subfolder)
{
    const QString root = deviceRoot(id);
    QDir().mkpath(root + QLatin1Char('/') + subfolder);
    entry.insert(_idKey, id);
    entry.insert(QStringLiteral("root"), root);
    // Fields go in last, so they win over the entry and even over the id and root set just above.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        entry.insert(it.key(), it.value());
    _devices.append(entry);
    write();
    return root;
}

void SimHarness::setGlobal(const QString &key, const QJsonValue &value)
{
    _config.insert(key, value);
    write();
}

void SimHarness::setDeviceField(const QString &id, const QString &key, const QJsonValue &value)
{
    for (qsizetype i = 0; i < _devices.size(); ++i) {
        // QJsonArray hands out a copy here, so the changed object must be put back with replace().
        // An id that matches no entry changes nothing, though the file is still rewritten.
        QJsonObject device = _devices.at(i).toObject();
        if (device.value(_idKey).toString() != id)
            continue;
        device.insert(key, value);
        _devices.replace(i, device);
    }
    write();
}

void SimHarness::write()
{
    // Works on a copy, so the device list never ends up in the stored global fields.
    QJsonObject config = _config;
    config.insert(QStringLiteral("devices"), _devices);
    QFile file(configPath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(config).toJson());
}

QList<QJsonObject> SimHarness::makeMissions(const QString &id, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"), QStringList{deviceRoot(id)} + _demoOptions + arguments);
    // Blocks for up to 60 seconds. Only standard output is parsed, so error text does not reach
    // the result.
    process.waitForFinished(60000);
    return parseJsonLines(process.readAllStandardOutput());
}

QList<QJsonObject> SimHarness::readJsonLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseJsonLines(file.readAll());
}

QStringList SimHarness::argvOf(const QJsonObject &entry)
{
    QStringList argv;
    for (const QJsonValue &value : entry.value(QStringLiteral("argv")).toArray())
        argv << value.toString();
    return argv;
}

} // namespace zelvo::test
