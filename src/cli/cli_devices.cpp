// zelvobridge-cli devices | missions DEVICE_ID | pull DEVICE_ID UUID OUT.kmz

#include "cli/cli_commands.h"
#include "cli/terminal_text.h"

#include "core/errors/app_error.h"
#include "core/missions/mission_service.h"
#include "core/transports/adb_transport.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/mtp_transport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCoro/QCoroTask>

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

// Runs a task to its end on a nested event loop and hands back its result or its exception.
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
}

QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr &error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
}

template <typename T>
T runTask(QCoro::Task<T> &&task)
{
    std::optional<T> value;
    std::exception_ptr error;
    QCoro::waitFor(capture(std::move(task), value, error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

void runTask(QCoro::Task<void> &&task)
{
    std::exception_ptr error;
    QCoro::waitFor(captureVoid(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

// The adb server started for this command is ours to stop, as the application does at exit.
struct AdbServerStop {
    ~AdbServerStop() { runTask(AdbTransport::shutdownServerIfRunning()); }
};

ConnectionType connectionTypeForId(const QString &id)
{
    if (id.startsWith(QStringLiteral("ios-afc:")))
        return ConnectionType::iosAfc;
    if (id.startsWith(QStringLiteral("mtp-")))
        return ConnectionType::mtp;
    return ConnectionType::adb;
}

bool takeFlag(QStringList &args, const QString &flag)
{
    return args.removeAll(flag) > 0;
}

QString pad(const QString &text, int width)
{
    return text.leftJustified(width, QLatin1Char(' '));
}

// The device as its transport lists it now (for its name), or a record built from the id.
Device findDevice(const TransportTable &table, const QString &id, QTextStream &err)
{
    const ConnectionType type = connectionTypeForId(id);
    try {
        for (const Device &device : runTask(transportFor(table, type)->getConnectedDevices())) {
            if (device.id == id)
                return device;
        }
        err << "zelvobridge-cli: device '" << id << "' is not connected now; trying it anyway.\n";
    } catch (const std::exception &e) {
        err << "zelvobridge-cli: listing " << connectionTypeName(type) << " devices failed: " << errorText(e) << "\n";
    }
    return Device{id, id, type};
}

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
    AdbServerStop stop;
    const TransportTable table = transportTable();
    QList<Device> devices;
    int failures = 0;
    for (const auto &[type, transport] : table) {
        try {
            devices << runTask(transport->getConnectedDevices());
        } catch (const std::exception &e) {
            ++failures;
            err << "zelvobridge-cli: listing " << connectionTypeName(type) << " devices failed: " << errorText(e) << "\n";
        }
    }
    if (json) {
        QJsonArray array;
        for (const Device &d : devices)
            array.append(QJsonObject{{QStringLiteral("id"), d.id},
                                     {QStringLiteral("name"), d.name},
                                     {QStringLiteral("connectionType"), connectionTypeName(d.connectionType)}});
        out << QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else if (devices.isEmpty()) {
        out << "No devices found.\n";
    } else {
        int idWidth = 2;
        int nameWidth = 4;
        QList<QPair<QString, QString>> rows;
        for (const Device &d : devices) {
            rows.append({terminalField(d.id), terminalField(d.name)});
            idWidth = std::max(idWidth, int(rows.last().first.size()));
            nameWidth = std::max(nameWidth, int(rows.last().second.size()));
        }
        out << pad(QStringLiteral("ID"), idWidth) << "  " << pad(QStringLiteral("NAME"), nameWidth) << "  CONNECTION\n";
        for (qsizetype i = 0; i < devices.size(); ++i)
            out << pad(rows[i].first, idWidth) << "  " << pad(rows[i].second, nameWidth) << "  "
                << connectionTypeName(devices[i].connectionType) << "\n";
    }
    return failures == int(table.size()) ? 1 : 0;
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
    const Device device = findDevice(table, args.first(), err);
    MissionService service(transportFor(table, device.connectionType), [](const QString &) {});
    QList<Mission> missions;
    try {
        missions = runTask(service.loadMissionsForDevice(device));
    } catch (const std::exception &e) {
        err << "zelvobridge-cli: cannot list the missions of " << device.id << ": " << errorText(e) << "\n";
        return 1;
    }
    if (json) {
        QJsonArray array;
        for (const Mission &m : missions)
            array.append(missionJson(m));
        out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        return 0;
    }
    out << missions.size() << (missions.size() == 1 ? " mission" : " missions") << " on " << device.name << "\n";
    if (missions.isEmpty())
        return 0;
    out << "UUID                                  MODIFIED             WAYPOINTS  PREVIEW  STORAGE   KMZ\n";
    for (const Mission &m : missions) {
        const QString when = isMissingMissionTime(m.modifiedAt) ? QStringLiteral("-")
                                                                : m.modifiedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        out << pad(terminalField(m.uuid), 36) << "  " << pad(when, 19) << "  "
            << pad(m.waypointCount ? QString::number(*m.waypointCount) : QStringLiteral("-"), 9) << "  "
            << pad(m.hasPreview ? QStringLiteral("yes") : QStringLiteral("no"), 7) << "  "
            << pad(m.hasStorageLabel() ? terminalField(*m.storageLabel) : QStringLiteral("-"), 8) << "  "
            << terminalField(m.kmzPath) << "\n";
    }
    return 0;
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
    const Device device = findDevice(table, args.at(0), err);
    MissionService service(transportFor(table, device.connectionType), [](const QString &) {});
    const QString target = QFileInfo(args.at(2)).absoluteFilePath();
    try {
        const auto mission = runTask(service.loadMissionByUuid(device, args.at(1), QString()));
        if (!mission) {
            err << "zelvobridge-cli: mission " << args.at(1) << " not found on " << device.id << "\n";
            return 1;
        }
        runTask(service.downloadMissionKmz(device, target, *mission));
        out << "Saved " << mission->kmzPath << " to " << target << " (" << QFileInfo(target).size() << " bytes)\n";
    } catch (const std::exception &e) {
        err << "zelvobridge-cli: download failed: " << errorText(e) << "\n";
        return 1;
    }
    return 0;
}

const bool registered = registerCommand({QStringLiteral("devices"),
                                         QStringLiteral("devices [--json]              devices reachable over ADB, MTP and iOS"),
                                         devicesCommand})
                        && registerCommand({QStringLiteral("missions"),
                                            QStringLiteral("missions DEVICE_ID [--json]   the device's missions, newest first"),
                                            missionsCommand})
                        && registerCommand({QStringLiteral("pull"),
                                            QStringLiteral("pull DEVICE_ID UUID OUT.kmz   download one mission's KMZ"),
                                            pullCommand});

} // namespace

} // namespace zelvo::cli
