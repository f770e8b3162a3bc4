/*
 * Keeps the simulator's settings in memory and rewrites sim.json in a temporary folder whenever a
 * device or setting changes. The transport and the simulator are steered through two environment
 * variables, which belong to the whole process, so AdbSim objects that overlap must be destroyed
 * in reverse order of creation to restore the right values. Results come back through the command
 * log in the same folder. LogCapture works apart from this, as a listener on the diagnostics
 * singleton.
 */
#include "support/adb_sim.h"

#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "core/transports/adb_transport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <memory>

#include <sys/file.h>

namespace zelvo::test {

namespace {
// Only reads the variable. An unset one gives nullopt and one set to empty gives an empty value,
// so that restoreVariable can tell them apart.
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

QString AdbSim::simulatorPath()
{
    return QStringLiteral(ZELVO_SIM_DIR "/adb");
}

AdbSim::AdbSim()
{
    // The old values must be read before the qputenv calls below replace them; the destructor puts
    // them back.
    _previousAdbVariable = takeVariable("ZELVOBRIDGE_ADB");
    _previousConfigVariable = takeVariable("ZELVO_ADB_SIM_CONFIG");
    setApplicationSupportDirectoryOverride(_dir.path() + QStringLiteral("/support"));
    AdbTransport::resetForTesting();
    _config.insert(QStringLiteral("log"), _dir.path() + QStringLiteral("/commands.jsonl"));
    _config.insert(QStringLiteral("shims"), QStringLiteral(ZELVO_SIM_DIR "/adb_shims"));
    qputenv("ZELVOBRIDGE_ADB", simulatorPath().toUtf8());
    qputenv("ZELVO_ADB_SIM_CONFIG", (_dir.path() + QStringLiteral("/sim.json")).toUtf8());
    // The file has to exist before a first command runs, even with no devices added yet.
    write();
}

AdbSim::~AdbSim()
{
    AdbTransport::resetForTesting();
    setApplicationSupportDirectoryOverride(std::nullopt);
    restoreVariable("ZELVOBRIDGE_ADB", _previousAdbVariable);
    restoreVariable("ZELVO_ADB_SIM_CONFIG", _previousConfigVariable);
}

// The serial is not checked for duplicates: a second call appends another entry that shares the
// first one's folder.
QString AdbSim::addDevice(const QString &serial, const QJsonObject &fields)
{
    const QString root = _dir.path() + QStringLiteral("/devices/") + serial;
    QDir().mkpath(root + QStringLiteral("/Download"));
    QJsonObject device{{QStringLiteral("serial"), serial},
                       {QStringLiteral("state"), QStringLiteral("device")},
                       {QStringLiteral("root"), root}};
    // Inserted after the defaults, so a "state" in fields replaces "device". The returned folder
    // does not follow a "root" given here.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        device.insert(it.key(), it.value());
    _devices.append(device);
    write();
    return root;
}

void AdbSim::setGlobal(const QString &key, const QJsonValue &value)
{
    _config.insert(key, value);
    write();
}

void AdbSim::setDeviceField(const QString &serial, const QString &key, const QJsonValue &value)
{
    for (qsizetype i = 0; i < _devices.size(); ++i) {
        // This is a copy of the array element, so the change counts only after replace() below. An
        // unknown serial changes nothing.
        QJsonObject device = _devices.at(i).toObject();
        if (device.value(QStringLiteral("serial")).toString() != serial)
            continue;
        device.insert(key, value);
        _devices.replace(i, device);
    }
    write();
}

// Edits the state file beside sim.json, not the configuration. If that file cannot be opened,
// nothing is changed.
void AdbSim::reconnect(const QString &serial)
{
    const QString path = _dir.path() + QStringLiteral("/sim.json.state");
    // The simulator rewrites its state under this lock; a command still running (a refresh after
    // a failure) must not write the old state back over ours.
    QFile lock(path + QStringLiteral(".lock"));
    // Append creates the lock file if needed; flock then blocks until any other holder lets go.
    if (!lock.open(QIODevice::Append))
        return;
    ::flock(lock.handle(), LOCK_EX);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ::flock(lock.handle(), LOCK_UN);
        return;
    }
    QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
    // An open QFile cannot be opened again, so it is closed before the write below.
    file.close();
    // With "gone" holding A and B, reconnecting A leaves B. A list that was absent is written as
    // an empty array.
    for (const QString &list : {QStringLiteral("gone"), QStringLiteral("offline")}) {
        QJsonArray kept;
        for (const QJsonValue &entry : state.value(list).toArray()) {
            if (entry.toString() != serial)
                kept.append(entry);
        }
        state.insert(list, kept);
    }
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(state).toJson());
    // Closing flushes the buffered text, which must reach the file before the lock is released.
    file.close();
    ::flock(lock.handle(), LOCK_UN);
}

void AdbSim::write()
{
    // Devices go into a copy, so _config never holds them, and a "devices" key set through
    // setGlobal is overwritten here.
    QJsonObject config = _config;
    config.insert(QStringLiteral("devices"), _devices);
    QFile file(_dir.path() + QStringLiteral("/sim.json"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(config).toJson());
}

QString AdbSim::deviceRoot(const QString &serial) const
{
    return _dir.path() + QStringLiteral("/devices/") + serial;
}

QString AdbSim::hostPath(const QString &serial, const QString &devicePath) const
{
    QString rest = devicePath;
    // The 7 is the length of "/sdcard": "/sdcard/Download/a.txt" becomes the device folder plus
    // "/Download/a.txt". Other paths are appended whole and need their own leading slash.
    if (rest.startsWith(QStringLiteral("/sdcard")))
        rest = rest.mid(7);
    return deviceRoot(serial) + rest;
}

QList<QStringList> AdbSim::invocations() const
{
    QList<QStringList> result;
    QFile file(_dir.path() + QStringLiteral("/commands.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Splitting leaves an empty piece after the final newline, which is not an invocation.
        if (line.trimmed().isEmpty())
            continue;
        QStringList argv;
        for (const auto &value : QJsonDocument::fromJson(line).object().value(QStringLiteral("argv")).toArray())
            argv << value.toString();
        result << argv;
    }
    return result;
}

// Blocks for up to 60 seconds. A script that cannot start yields an empty list, and an output line
// that is not a JSON object yields an empty object.
QList<QJsonObject> AdbSim::makeMissions(const QString &serial, const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"), QStringList{deviceRoot(serial)} + arguments);
    process.waitForFinished(60000);
    QList<QJsonObject> missions;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            missions << QJsonDocument::fromJson(line).object();
    }
    return missions;
}

LogCapture::LogCapture() : _id(StartupDiagnostics::newListenerId()), _lines(std::make_shared<QStringList>())
{
    // Lines reach listeners only once the log file is open.
    auto &diagnostics = StartupDiagnostics::instance();
    if (diagnostics.logFilePath().isEmpty()) {
        diagnostics.resetForTesting(QStringList{QDir::tempPath() + QStringLiteral("/zelvobridge_test_logs")});
        diagnostics.post(QStringLiteral("test log opened"));
    }
    // The listener holds its own reference to the list and not to this object, so the list stays
    // valid as long as the callback exists.
    auto lines = _lines;
    diagnostics.addListener(_id, [lines](const QString &line) { lines->append(line); });
}

LogCapture::~LogCapture()
{
    StartupDiagnostics::instance().removeListener(_id);
}

QStringList LogCapture::lines() const
{
    // The caller gets a snapshot; lines logged later do not appear in it.
    return *_lines;
}

bool LogCapture::contains(const QString &fragment) const
{
    for (const QString &line : *_lines) {
        if (line.contains(fragment))
            return true;
    }
    return false;
}

} // namespace zelvo::test
