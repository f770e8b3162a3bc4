// zelvobridge-cli restore: the saved versions of a device mission, and putting one back through
// the window's own safe replace.

#include "app/default_transports.h"
#include "app/home_page_state.h"
#include "cli/cli_commands.h"
#include "cli/cli_device_lookup.h"
#include "cli/terminal_home_ui.h"
#include "cli/terminal_text.h"
#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/missions/mission_version_store.h"

#include <QCoro/QCoroTask>
#include <QMap>

#include <algorithm>

namespace zelvo::cli {

namespace {

constexpr const char *kUsage = "Usage: zelvobridge-cli restore DEVICE_ID UUID [--list | --version N] [--yes]\n";

// Texts are taken by value because the coroutine outlives the full expression that creates it. The
// two streams are pointers and must stay alive until the task ends, which the blocking syncWait in
// the command ensures.
QCoro::Task<int> runRestore(QString deviceId, QString uuid, int versionNumber, bool assumeYes, QTextStream *out,
                            QTextStream *err)
{
    QTextStream in(stdin);
    TerminalHomeUi ui(*out, *err, in, assumeYes);
    HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
    home.initHeadless();
    home._deviceBackgroundWorkEnabled = false;
    const std::optional<Device> device = co_await findConnectedDevice(home.transports(), deviceId, true, err);
    if (!device) {
        *err << "Device not found: " << deviceId << "\n";
        co_return 1;
    }
    home._selectedDevice = device;
    const auto service = home._missionServiceForDevice(*device);
    if (!service) {
        *err << "No mission service for " << connectionTypeName(device->connectionType) << " devices\n";
        co_return 1;
    }
    std::optional<Mission> mission;
    try {
        // A read that throws ends the command, even if saved versions exist. Only a read that
        // succeeds without finding a mission counts as lost and goes on to the version store.
        mission = co_await service->loadMissionByUuid(*device, uuid, QString());
    } catch (const std::exception &e) {
        *err << "Reading mission " << uuid << " failed: " << errorText(e) << "\n";
        co_return 1;
    }
    if (!mission) {
        // A mission lost from the device can still be put back where it was.
        // Twins that differ only in letter case are different missions: the exact spelling first.
        const QList<MissionVersion> all = MissionVersionStore().versionsOfUuid(deviceId, uuid);
        QList<MissionVersion> versions;
        for (const MissionVersion &version : all) {
            if (version.uuid == uuid)
                versions << version;
        }
        // Without an exact match, the versions found under another spelling are used, so a UUID
        // typed in the wrong case still works.
        if (versions.isEmpty())
            versions = all;
        if (versions.isEmpty()) {
            *err << "Mission " << uuid << " not found on " << deviceId << " and no saved version\n";
            co_return 1;
        }
        // Put back where the newest of them came from, and only versions of that very file.
        const QString path = versions.first().kmzPath;
        versions.erase(std::remove_if(versions.begin(), versions.end(),
                                      [&path](const MissionVersion &v) { return v.kmzPath != path; }),
                       versions.end());
        // Stands in for the mission the device no longer has. The UUID comes from the saved
        // version, not from the command line, so the stored spelling is kept.
        Mission lost;
        lost.uuid = versions.first().uuid;
        lost.kmzPath = versions.first().kmzPath;
        if (!versions.first().previewPath.isEmpty()) {
            lost.previewPath = versions.first().previewPath;
            lost.hasPreview = true;
        }
        lost.modifiedAt = missingMissionTime();
        mission = lost;
    }
    // List and selection name the same mission before the restore starts, whether it was read from
    // the device or rebuilt from a saved version.
    home._missions = {*mission};
    home._selectedMission = mission;
    bool restored = false;
    // The awaited restore hands no result back here, so this signal alone decides between exit
    // code 0 and 1. It must be connected before the restore starts, or an early success would be
    // missed.
    QObject::connect(&home, &HomePageState::restoreSucceeded, &home, [&restored](const QString &) { restored = true; });
    co_await home._restoreMissionVersion(*mission, versionNumber);
    co_return restored ? 0 : 1;
}

// Works from the version store alone, so the device need not be connected. Having nothing to list
// gives exit code 1.
int listVersions(const QString &deviceId, const QString &uuid, QTextStream &out)
{
    const QList<MissionVersion> versions = MissionVersionStore().versionsOfUuid(deviceId, uuid);
    if (versions.isEmpty()) {
        out << "No saved version of " << uuid << " from " << terminalField(deviceId) << "\n";
        return 1;
    }
    // Numbered per device file, as `--version N` counts them for the mission found there.
    QMap<QString, int> numbers;
    for (const MissionVersion &version : versions) {
        // A path seen for the first time starts at 0 in the map and is raised before printing.
        // Versions from files A, B, A are therefore numbered 1, 1, 2.
        out << ++numbers[version.kmzPath] << "  " << version.savedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            << "  " << version.bytes << " bytes" << (version.previewFile.isEmpty() ? "" : "  with preview") << "  "
            << terminalField(version.kmzPath) << "\n";
    }
    return 0;
}

// Registration happens while static objects are initialised, before main runs; the bool exists to
// give that call a place. Wrong usage returns 2, a failed restore or an empty list 1.
const bool restoreRegistered = registerCommand({
    QStringLiteral("restore"),
    QStringLiteral("restore DEVICE_ID UUID [--list | --version N] --yes   put back a version saved before a send"),
    [](const QStringList &args, QTextStream &out, QTextStream &err) {
        QStringList positional;
        bool list = false;
        bool assumeYes = false;
        // Without --version the newest saved version is put back.
        int version = 1;
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString &arg = args.at(i);
            if (arg == QStringLiteral("--list")) {
                list = true;
            } else if (arg == QStringLiteral("--yes") || arg == QStringLiteral("-y")) {
                assumeYes = true;
            } else if (arg == QStringLiteral("--version") && i + 1 < args.size()) {
                bool ok = false;
                // The increment also consumes the number, so it does not end up among the
                // positional arguments. A --version at the very end has no number to take and
                // becomes a positional itself.
                version = args.at(++i).toInt(&ok);
                // Text that is no number fails through ok; 0 and negative numbers parse but are
                // refused by the range check.
                if (!ok || version < 1) {
                    err << "--version takes a number from 1 (the newest)\n" << kUsage;
                    return 2;
                }
            } else {
                positional << arg;
            }
        }
        // Unknown options are collected as positionals too, so a mistyped "--lst" after the device
        // and UUID makes three and ends in the usage text.
        if (positional.size() != 2) {
            err << kUsage;
            return 2;
        }
        if (!MissionService::_uuidPattern().match(positional[1]).hasMatch()) {
            err << "Not a mission UUID: " << positional[1] << "\n";
            return 2;
        }
        // Listing wins over --version and --yes, and returns before any device is looked up.
        if (list)
            return listVersions(positional[0], positional[1], out);
        return syncWait(runRestore(positional[0], positional[1], version, assumeYes, &out, &err));
    },
});

} // namespace

} // namespace zelvo::cli
