#include "support/adb_sim.h"

#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "core/transports/adb_transport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <memory>

#include <sys/file.h>

namespace zelvo::test {

QString AdbSim::simulatorPath()
{
    return QStringLiteral(ZELVO_SIM_DIR "/adb");
}

AdbSim::AdbSim() : SimHarness(QStringLiteral("sim.json"), QStringLiteral("serial"), QStringLiteral("devices"))
{
    setApplicationSupportDirectoryOverride(tempPath() + QStringLiteral("/support"));
    AdbTransport::resetForTesting();
    _config.insert(QStringLiteral("log"), tempPath() + QStringLiteral("/commands.jsonl"));
    _config.insert(QStringLiteral("shims"), QStringLiteral(ZELVO_SIM_DIR "/adb_shims"));
    setVariable("ZELVOBRIDGE_ADB", simulatorPath().toUtf8());
    setVariable("ZELVO_ADB_SIM_CONFIG", configPath().toUtf8());
    write();
}

AdbSim::~AdbSim()
{
    AdbTransport::resetForTesting();
    setApplicationSupportDirectoryOverride(std::nullopt);
}

QString AdbSim::addDevice(const QString &serial, const QJsonObject &fields)
{
    return addDeviceEntry(serial, QJsonObject{{QStringLiteral("state"), QStringLiteral("device")}}, fields,
                          QStringLiteral("Download"));
}

void AdbSim::reconnect(const QString &serial)
{
    const QString path = configPath() + QStringLiteral(".state");
    // The simulator rewrites its state under this lock; a command still running (a refresh after
    // a failure) must not write the old state back over ours.
    QFile lock(path + QStringLiteral(".lock"));
    if (!lock.open(QIODevice::Append))
        return;
    ::flock(lock.handle(), LOCK_EX);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ::flock(lock.handle(), LOCK_UN);
        return;
    }
    QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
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
    file.close();
    ::flock(lock.handle(), LOCK_UN);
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
    for (const QJsonObject &entry : readJsonLines(tempPath() + QStringLiteral("/commands.jsonl")))
        result << argvOf(entry);
    return result;
}

QList<QStringList> AdbSim::deviceRequests(const QString &serial) const
{
    QList<QStringList> result;
    for (const QJsonObject &entry : readJsonLines(tempPath() + QStringLiteral("/commands.jsonl"))) {
        if (!entry.value(QStringLiteral("request")).toBool())
            continue;
        if (!serial.isEmpty() && entry.value(QStringLiteral("serial")).toString() != serial)
            continue;
        result << argvOf(entry);
    }
    return result;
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
