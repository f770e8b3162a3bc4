// zelvobridge-cli devices | missions DEVICE_ID | pull DEVICE_ID UUID OUT.kmz

#include "cli/cli_commands.h"
#include "cli/cli_device_lookup.h"
#include "cli/cli_messages.h"
#include "cli/terminal_home_ui.h"
#include "cli/terminal_text.h"
#include "app/home_page_state.h"

#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/missions/device_backup.h"
#include "core/process/device_deadline.h"
#include "core/missions/mission_name_store.h"
#include "core/missions/mission_service.h"
#include "core/missions/mission_version_store.h"
#include "core/platform/preference_files.h"
#include "core/transports/adb_transport.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/mtp_transport.h"

#include <QCoreApplication>
#include <QFile>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QCoro/QCoroTask>

#include <cstdio>
#include <exception>
#include <optional>

namespace zelvo::cli {

namespace {

// The same table the application builds.
TransportTable transportTable()
{
    return {
        {ConnectionType::adb, std::make_shared<AdbTransport>(QStringLiteral("adb"))},
        {ConnectionType::mtp, std::make_shared<MtpTransport>()},
        {ConnectionType::iosAfc, std::make_shared<IosAfcTransport>(QStringLiteral("idevice_id"), QStringLiteral("idevicename"),
                                                                   QStringLiteral("afcclient"), QStringLiteral("com.dji.golite"))},
    };
}

// Blocks until the coroutine has finished and returns its value, so the handlers can stay plain
// functions returning an exit code. A failed request surfaces here as an exception, which is why
// the handlers make their requests inside try blocks.
template <typename T>
T runTask(QCoro::Task<T> &&task)
{
    return syncWait(std::move(task));
}

// An adb server started by this command is ours to stop, as the application does at exit; one
// that was running before is left alone.
struct AdbServerStop {
    // Each command declares this after its argument checks and before its transports and service,
    // so it is destroyed last, whichever return is taken, and a usage error returns without
    // reaching adb.
    ~AdbServerStop() { runTask(AdbTransport::shutdownServerIfRunning()); }
};

// Removes every occurrence, so the flag may stand anywhere and be repeated: "missions --json ID"
// leaves just ID for the size check that follows.
bool takeFlag(QStringList &args, const QString &flag)
{
    return args.removeAll(flag) > 0;
}

// Fills with spaces up to the width but does not cut: "ID" at width 5 gets three spaces, while a
// longer text comes back whole and pushes the rest of its row to the right.
QString pad(const QString &text, int width)
{
    return text.leftJustified(width, QLatin1Char(' '));
}

// The device as its transport lists it now (for its name), or a record built from the id.
// Without `withName` an ADB device is not listed at all: a serial needs no listing to be reached,
// and the command's own request says soon enough when the device is not there. A device the
// listing does not show is not asked at all (nullopt, after saying so); when the listing itself
// fails, the device is tried anyway.
std::optional<Device> findDevice(const TransportTable &table, const QString &id, QTextStream &err, bool withName = true)
{
    const ConnectionType type = connectionTypeForId(id);
    if (!withName && type == ConnectionType::adb)
        return Device{id, id, type};
    // A phone behind the bridge is reached by its serial: listing every phone would open each of
    // them (a session and a USB reset apiece) only to find this one.
    if (id.startsWith(QStringLiteral("mtp-native:")) && id.size() > 11)
        return Device{id, QStringLiteral("MTP ") + id.mid(11), type};
    try {
        const QList<Device> devices = runTask(transportFor(table, type)->getConnectedDevices());
        for (const Device &device : devices) {
            if (device.id == id)
                return device;
        }
        err << "zelvobridge-cli: " << noSuchDeviceMessage(id) << "\n";
        return std::nullopt;
    } catch (const std::exception &e) {
        err << "zelvobridge-cli: listing " << connectionTypeName(type) << " devices failed: " << shownError(e) << "\n";
    }
    return Device{id, id, type};
}

// A failure of a command on `id`, as a person reads it.
QString failureFor(const QString &id, const std::exception &e)
{
    if (saysDeviceIsMissing(errorText(e)) && !verbose())
        return noSuchDeviceMessage(id);
    return shownError(e);
}

// Every key is present in every object: a missing time, preview path, waypoint count or storage
// label becomes null, so a reader can tell an unknown count from a count of 0.
QJsonObject missionJson(const Mission &m)
{
    QJsonObject o{{QStringLiteral("uuid"), m.uuid},
                  {QStringLiteral("kmzPath"), m.kmzPath},
                  {QStringLiteral("hasPreview"), m.hasPreview},
                  {QStringLiteral("modifiedAt"), isMissingMissionTime(m.modifiedAt) ? QJsonValue() : QJsonValue(m.modifiedAt.toString(Qt::ISODate))}};
    o.insert(QStringLiteral("previewPath"), m.previewPath ? QJsonValue(*m.previewPath) : QJsonValue());
    o.insert(QStringLiteral("waypointCount"), m.waypointCount ? QJsonValue(*m.waypointCount) : QJsonValue());
    o.insert(QStringLiteral("storageLabel"), m.storageLabel ? QJsonValue(*m.storageLabel) : QJsonValue());
    return o;
}

int devicesCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    QStringList args = arguments;
    const bool json = takeFlag(args, QStringLiteral("--json"));
    if (!args.isEmpty()) {
        err << "Usage: zelvobridge-cli devices [--json]\n";
        return 2;
    }
    // The listing is the answer: the refresh's step lines go to the log file, not the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // The window's own device refresh, so that the terminal lists what the window lists: every
    // transport's devices, phones that cannot be used yet, and phones the USB list shows that no
    // transport can read. It chooses no device and reads no missions.
    QTextStream in(stdin);
    TerminalHomeUi ui(out, err, in, false);
    const TransportTable table = transportTable();
    HomePageState home(table, nullptr, &ui, nullptr);
    // Declared after the controller so that it runs first: the controller's own stop at its end
    // would start the shutdown without waiting for it.
    AdbServerStop stop;
    home.initHeadless();
    home.chooseDeviceOnRefresh = false;
    try {
        runTask(home._refreshDevices(false));
    } catch (const std::exception &e) {
        err << "zelvobridge-cli: listing devices failed: " << shownError(e) << "\n";
        return 1;
    }
    for (const auto &[type, text] : home._lastRefreshScanErrors)
        err << "zelvobridge-cli: listing " << connectionTypeName(type) << " devices failed: " << shownError(text) << "\n";
    for (const Device &d : home._devices) {
        if (d.connectionType == ConnectionType::iosAfc)
            runTask(home._probeIosLockState(d));
    }
    QList<Device> devices = home._devices;
    for (const PendingDevice &p : home._pendingDevices)
        devices.append(p.device);

    if (json) {
        QJsonArray array;
        for (const Device &d : devices) {
            const std::optional<QString> advice = home._deviceAdviceFor(d);
            array.append(QJsonObject{{QStringLiteral("id"), d.id},
                                     {QStringLiteral("name"), d.name},
                                     {QStringLiteral("connectionType"), connectionTypeName(d.connectionType)},
                                     {QStringLiteral("state"), deviceStateName(home._deviceStateFor(d))},
                                     {QStringLiteral("advice"), advice ? QJsonValue(*advice) : QJsonValue()}});
        }
        out << QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else if (devices.isEmpty()) {
        out << "No devices found.\n";
    } else {
        int idWidth = 2;
        int nameWidth = 4;
        int typeWidth = 10;
        QList<QPair<QString, QString>> rows;
        for (const Device &d : devices) {
            rows.append({terminalField(d.id), terminalField(d.name)});
            idWidth = std::max(idWidth, int(rows.last().first.size()));
            nameWidth = std::max(nameWidth, int(rows.last().second.size()));
        }
        out << pad(QStringLiteral("ID"), idWidth) << "  " << pad(QStringLiteral("NAME"), nameWidth) << "  "
            << pad(QStringLiteral("CONNECTION"), typeWidth) << "  STATE\n";
        QStringList advice;
        for (qsizetype i = 0; i < devices.size(); ++i) {
            out << pad(rows[i].first, idWidth) << "  " << pad(rows[i].second, nameWidth) << "  "
                << pad(connectionTypeName(devices[i].connectionType), typeWidth) << "  "
                << deviceStateName(home._deviceStateFor(devices[i])) << "\n";
            if (const auto text = home._deviceAdviceFor(devices[i]))
                advice << terminalField(*text);
        }
        // What to do about the phones that cannot be used yet, after the table.
        for (const QString &line : advice)
            out << "\n" << line << "\n";
    }
    return home._lastRefreshScanErrors.size() == table.size() ? 1 : 0;
}

int missionsCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    QStringList args = arguments;
    const bool json = takeFlag(args, QStringLiteral("--json"));
    if (args.size() != 1) {
        err << "Usage: zelvobridge-cli missions DEVICE_ID [--json]\n";
        return 2;
    }
    AdbServerStop stop;
    const TransportTable table = transportTable();
    const std::optional<Device> found = findDevice(table, args.first(), err);
    if (!found)
        return 1;
    const Device device = *found;
    MissionService service(transportFor(table, device.connectionType), [](const QString &) {});
    QList<Mission> missions;
    try {
        missions = runTask(service.loadMissionsForDevice(device));
    } catch (const std::exception &e) {
        err << "zelvobridge-cli: cannot list the missions of " << device.id << ": " << failureFor(device.id, e) << "\n";
        return 1;
    }
    // MTP and iPhone listings leave the counts to later; a terminal has no later.
    try {
        missions = runTask(service.withWaypointCounts(device, missions));
    } catch (const std::exception &e) {
        err << "zelvobridge-cli: waypoint counts could not be read: " << errorText(e) << "\n";
    }
    // Names of missions this computer sent or saved. A mission the listing did not read yet is
    // read only when the store knows its UUID: the digest decides whether the name still holds.
    const MissionNameStore names(MissionNameStore::fileForVersionRoot(MissionVersionStore().root()));
    QHash<QString, QString> nameByKmz;
    for (Mission &m : missions) {
        if (m.kmzSha256.isEmpty() && names.knowsUuid(m.uuid)) {
            try {
                m = runTask(service.loadKmzFactsForMission(device, m));
            } catch (const std::exception &) {
                continue; // shown by its UUID
            }
        }
        if (const auto name = names.nameFor(m))
            nameByKmz.insert(m.kmzPath, *name);
    }
    if (json) {
        QJsonArray array;
        for (const Mission &m : missions) {
            QJsonObject entry = missionJson(m);
            const auto name = nameByKmz.constFind(m.kmzPath);
            entry.insert(QStringLiteral("name"), name != nameByKmz.constEnd() ? QJsonValue(*name) : QJsonValue());
            array.append(entry);
        }
        out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        return 0;
    }
    out << missions.size() << (missions.size() == 1 ? " mission" : " missions") << " on " << terminalField(device.name) << "\n";
    if (missions.isEmpty())
        return 0;
    out << "UUID                                  MODIFIED             WAYPOINTS  PREVIEW  STORAGE   NAME / KMZ\n";
    for (const Mission &m : missions) {
        const QString when = isMissingMissionTime(m.modifiedAt) ? QStringLiteral("-")
                                                                : m.modifiedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        out << pad(terminalField(m.uuid), 36) << "  " << pad(when, 19) << "  "
            << pad(m.waypointCount ? QString::number(*m.waypointCount) : QStringLiteral("-"), 9) << "  "
            << pad(m.hasPreview ? QStringLiteral("yes") : QStringLiteral("no"), 7) << "  "
            << pad(m.hasStorageLabel() ? terminalField(*m.storageLabel) : QStringLiteral("-"), 8) << "  ";
        const auto name = nameByKmz.constFind(m.kmzPath);
        if (name != nameByKmz.constEnd())
            out << "\"" << terminalField(*name) << "\"  ";
        out << terminalField(m.kmzPath) << "\n";
    }
    return 0;
}

// Where a download lands while it is written: beside the target, hidden, so the rename is on the
// same file system and a failure never touches an existing file of that name.
QString temporarySibling(const QString &target)
{
    // For the target /data/a.kmz and process number 4242 this gives /data/.a.kmz.part-4242. The
    // process number keeps two pulls running at once from writing to the same partial file.
    const QFileInfo info(target);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".part-")
           + QString::number(QCoreApplication::applicationPid());
}

bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // write may only fill the file's buffer, so flush is part of the result: a full disk shows up
    // here and not after the partial file has been moved into place.
    const bool ok = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    return ok;
}

bool replaceWith(const QString &partial, const QString &target)
{
    // rename(2) replaces the target in one step; QFile::rename refuses an existing target.
    return ::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) == 0;
}

int pullCommand(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.size() != 3) {
        err << "Usage: zelvobridge-cli pull DEVICE_ID UUID OUT.kmz\n";
        return 2;
    }
    if (!MissionService::_uuidPattern().match(args.at(1)).hasMatch()) {
        err << "zelvobridge-cli: '" << args.at(1) << "' is not a mission UUID.\n";
        return 2;
    }
    AdbServerStop stop;
    const TransportTable table = transportTable();
    const std::optional<Device> found = findDevice(table, args.at(0), err, false);
    if (!found)
        return 1;
    const Device device = *found;
    MissionService service(transportFor(table, device.connectionType), [](const QString &) {});
    const QString target = QFileInfo(args.at(2)).absoluteFilePath();
    const QString partial = temporarySibling(target);
    // The look-up and the read are one pull: one bound for both.
    const DeviceOperationDeadline operation(device.id);
    try {
        // Over ADB the look-up brings the file's bytes along: the file is read once.
        const auto found = runTask(service.loadMissionAndKmzByUuid(device, args.at(1), QString()));
        if (!found) {
            err << "zelvobridge-cli: mission " << args.at(1) << " not found on " << terminalField(device.id) << "\n";
            return 1;
        }
        QFile::remove(partial);
        if (found->kmzBytes) {
            if (!writeWhole(partial, *found->kmzBytes))
                throw FileSystemError(QStringLiteral("Cannot write"), partial);
        } else {
            runTask(service.downloadMissionKmz(device, partial, found->mission));
        }
        if (QFileInfo(partial).size() <= 0)
            throw StateError(QStringLiteral("The device sent an empty file for ") + found->mission.kmzPath);
        if (!replaceWith(partial, target))
            throw FileSystemError(QStringLiteral("Cannot move the download into place"), target);
        out << "Saved " << found->mission.kmzPath << " to " << target << " (" << QFileInfo(target).size() << " bytes)\n";
    } catch (const std::exception &e) {
        QFile::remove(partial);
        err << "zelvobridge-cli: download failed: " << operation.explain(failureFor(device.id, e)) << "\n";
        return 1;
    }
    return 0;
}

// The local missions folder the window uses (its saved choice, else Downloads), for the default
// backup folder.
QString localMissionsFolder()
{
    // The saved text is trimmed and accepted only as an absolute path to an existing folder.
    // Anything else falls back to Downloads in the home folder and, where that is absent, to the
    // current directory.
    const auto saved = resolvePreferenceFile(QStringLiteral("local_missions_folder_path.txt"));
    if (saved) {
        if (const auto text = readPreferenceText(*saved)) {
            const QString path = text->trimmed();
            if (QDir::isAbsolutePath(path) && QFileInfo(path).isDir())
                return path;
        }
    }
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    return QFileInfo(downloads).isDir() ? downloads : QDir::currentPath();
}

int backupCommand(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.isEmpty() || args.size() > 2) {
        err << "Usage: zelvobridge-cli backup DEVICE_ID [FOLDER]\n";
        return 2;
    }
    AdbServerStop stop;
    const TransportTable table = transportTable();
    const std::optional<Device> found = findDevice(table, args.at(0), err);
    if (!found)
        return 1;
    const Device device = *found;
    auto service = std::make_shared<MissionService>(transportFor(table, device.connectionType), [](const QString &) {});
    const QString folder = args.size() == 2 ? QFileInfo(args.at(1)).absoluteFilePath()
                                            : DeviceBackup::defaultFolder(localMissionsFolder(), device, QDate::currentDate());
    int lastPercent = -1;
    // The progress line redraws itself with a carriage return of its own; the device's name in
    // it is escaped whole, so the name cannot move the cursor.
    err.flush();
    TerminalSafeDevice progressDevice(stderr, true);
    QTextStream progress(&progressDevice);
    const QString shownName = terminalField(device.name);
    try {
        const DeviceBackupSummary summary = runTask(DeviceBackup::run(service, device, folder, [&](int done, int total) {
            const int percent = total > 0 ? done * 100 / total : 100;
            if (percent != lastPercent) {
                progress << "\rBacking up " << shownName << ": " << done << "/" << total << " (" << percent << " %)";
                progress.flush();
                lastPercent = percent;
            }
        }));
        progress << "\n";
        progress.flush();
        out << "Backup of " << shownName << " in " << summary.folder << ": " << summary.copied << " copied, "
            << summary.unchanged << " unchanged, " << summary.failed << " failed\n";
        for (const QString &failure : summary.failures)
            err << "  " << shownError(failure) << "\n";
        return summary.failed > 0 ? 1 : 0;
    } catch (const std::exception &e) {
        progress << "\n";
        progress.flush();
        err << "zelvobridge-cli: backup failed: " << failureFor(device.id, e) << "\n";
        return 1;
    }
}

// registerCommand returns true, so the && chain reaches every call; a false from one would cut off
// those after it. The constant exists so that the calls happen during static initialisation, ahead
// of the lookup in run.
const bool registered = registerCommand({QStringLiteral("devices"),
                                         QStringLiteral("devices [--json]              devices reachable over ADB, MTP and iOS"),
                                         devicesCommand})
                        && registerCommand({QStringLiteral("missions"),
                                            QStringLiteral("missions DEVICE_ID [--json]   the device's missions, newest first"),
                                            missionsCommand})
                        && registerCommand({QStringLiteral("pull"),
                                            QStringLiteral("pull DEVICE_ID UUID OUT.kmz   download one mission's KMZ"),
                                            pullCommand})
                        && registerCommand({QStringLiteral("backup"),
                                            QStringLiteral("backup DEVICE_ID [FOLDER]     copy every mission of a device"),
                                            backupCommand});

} // namespace

} // namespace zelvo::cli
