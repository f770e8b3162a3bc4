// zelvobridge-cli send / download: one transfer through the window's own controller code,
// with the questions asked on the terminal.

#include "app/default_transports.h"
#include "app/home_page_state.h"
#include "core/missions/local_mission_scanner.h"
#include "cli/cli_commands.h"
#include "cli/cli_device_lookup.h"
#include "cli/cli_messages.h"
#include "cli/terminal_text.h"
#include "cli/terminal_home_ui.h"
#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/missions/mission_service.h"
#include "core/transports/adb_transport.h"

#include <QDir>
#include <QFileInfo>
#include <QCoro/QCoroTask>

namespace zelvo::cli {

namespace {

// Shared by send and download. The positionals keep their order on the command line, and each
// command gives them their meaning by index.
struct TransferArgs {
    QStringList positional;
    bool assumeYes = false;
};

// Refuses nothing itself. An unknown option becomes a positional, so "send D a.kmz U --force" has
// four of them and is turned away by the count check in the command.
TransferArgs parseArgs(const QStringList &args)
{
    TransferArgs parsed;
    for (const QString &arg : args) {
        if (arg == QStringLiteral("--yes") || arg == QStringLiteral("-y"))
            parsed.assumeYes = true;
        else
            parsed.positional << arg;
    }
    return parsed;
}


// Prints the reason itself, so a caller only has to return its usage code.
bool isMissionUuid(const QString &uuid, QTextStream &err)
{
    if (MissionService::_uuidPattern().match(uuid).hasMatch())
        return true;
    err << "zelvobridge-cli: '" << uuid << "' is not a mission UUID.\n";
    return false;
}

// Why the first read of a device failed, as the user reads it. Only now is an ADB phone looked
// up in adb's listing: one that is there but not usable yet (not allowed, offline) gets the same
// advice as in `zelvobridge-cli devices`.
QCoro::Task<QString> readFailureText(HomePageState *home, Device device, QString failure)
{
    if (verbose())
        co_return shownError(failure);
    if (saysDeviceIsMissing(failure))
        co_return noSuchDeviceMessage(device.id);
    if (AdbTransport *adb = home->adbTransport()) {
        if (device.connectionType == ConnectionType::adb) {
            bool listed = false;
            try {
                const QList<Device> ready = co_await adb->listDevices();
                listed = std::any_of(ready.cbegin(), ready.cend(), [&](const Device &d) { return d.id == device.id; });
                home->_pendingDevices = adb->pendingDevices();
            } catch (const std::exception &) {
                // Then the read's own words are all there is.
                listed = true;
            }
            if (const auto advice = home->_deviceAdviceFor(device))
                co_return *advice;
            if (!listed)
                co_return noSuchDeviceMessage(device.id);
        }
    }
    co_return shownError(failure);
}

// Prepares a controller with the device and the device mission selected; nullptr after
// reporting the reason on `err`. An ADB phone is not listed first: the mission read itself
// finds out whether it is there (and says so in one line), and a listing would cost an adb run.
QCoro::Task<std::optional<Mission>> selectDeviceMission(HomePageState *home, QString deviceId, QString uuid, bool forReplace,
                                                        QTextStream *err)
{
    const std::optional<Device> device = co_await findConnectedDevice(home->transports(), deviceId, false, err);
    if (!device) {
        *err << noSuchDeviceMessage(deviceId) << "\n";
        co_return std::nullopt;
    }
    home->_selectedDevice = device;
    const auto service = home->_missionServiceForDevice(*device);
    if (!service) {
        *err << "No mission service for " << connectionTypeName(device->connectionType) << " devices\n";
        co_return std::nullopt;
    }
    std::optional<Mission> mission;
    std::optional<QString> failure;
    try {
        // A send reads the mission as its replace will (one request serves the look-up, the
        // device check and the replace's first read).
        if (forReplace)
            mission = co_await service->loadMissionForReplace(*device, uuid, QString());
        else
            mission = co_await service->loadMissionByUuid(*device, uuid, QString());
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        *err << "Reading mission " << uuid << " failed: " << co_await readFailureText(home, *device, *failure) << "\n";
        co_return std::nullopt;
    }
    if (!mission) {
        *err << "Mission " << uuid << " not found on " << terminalField(deviceId) << "\n";
        co_return std::nullopt;
    }
    home->_missions = {*mission};
    home->_selectedMission = mission;
    co_return mission;
}

QCoro::Task<int> runSend(QString deviceId, QString localPath, QString uuid, bool assumeYes, QTextStream *out, QTextStream *err)
{
    QTextStream in(stdin);
    TerminalHomeUi ui(*out, *err, in, assumeYes);
    HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
    home.initHeadless();
    home._deviceBackgroundWorkEnabled = false;
    co_await home._initNonZelvoTransferCounter();
    co_await home._initMandatoryUpdateTransferCounter();
    if (!(co_await selectDeviceMission(&home, deviceId, uuid, true, err)))
        co_return 1;
    const QFileInfo info(localPath);
    LocalMission local;
    local.fileName = info.fileName();
    local.path = info.absoluteFilePath();
    local.modifiedAt = info.lastModified();
    home._localMissions = {local};
    home._selectedLocalMission = local;
    home._localMissionFingerprints.insert(local.path, localMissionFingerprint(info.lastModified(), info.size()));
    // The preview sent with the mission is rendered by the same pipeline as in the window.
    co_await home._resolveAppVersionWithRetry();
    co_await home._initPreviewDiskCacheDir();
    QObject::connect(&home, &HomePageState::sendFailed, &home, [err](const QString &phase, const QString &) {
        *err << "Send failed in phase " << phase << "\n";
    });
    co_await home._sendLocalMissionToSelectedDevice(local);
    if (!ui.succeeded() && ui.failures() == 0)
        *err << "Nothing was sent.\n";
    co_return ui.succeeded() ? 0 : 1;
}

QCoro::Task<int> runDownload(QString deviceId, QString uuid, QString folder, bool assumeYes, QTextStream *out, QTextStream *err)
{
    QTextStream in(stdin);
    TerminalHomeUi ui(*out, *err, in, assumeYes);
    HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
    home.initHeadless();
    home._deviceBackgroundWorkEnabled = false;
    home._localFolderPath = QFileInfo(folder).absoluteFilePath();
    const std::optional<Mission> mission = co_await selectDeviceMission(&home, deviceId, uuid, false, err);
    if (!mission)
        co_return 1;
    co_await home._downloadMissionKmz(*mission);
    if (!ui.succeeded() && ui.failures() == 0)
        *err << "Nothing was downloaded.\n";
    co_return ui.succeeded() ? 0 : 1;
}

const bool sendRegistered = registerCommand({
    QStringLiteral("send"),
    QStringLiteral("send DEVICE_ID LOCAL.kmz UUID [--yes]   overwrite device mission UUID with a local KMZ"),
    [](const QStringList &args, QTextStream &out, QTextStream &err) {
        const TransferArgs parsed = parseArgs(args);
        if (parsed.positional.size() != 3) {
            err << "Usage: zelvobridge-cli send DEVICE_ID LOCAL.kmz UUID [--yes]\n";
            return 2;
        }
        // The UUID is the third argument here but the second in download. Checking it first means
        // a typing mistake costs no device search.
        if (!isMissionUuid(parsed.positional[2], err))
            return 2;
        return syncWait(runSend(parsed.positional[0], parsed.positional[1], parsed.positional[2],
                                      parsed.assumeYes, &out, &err));
    },
});

const bool downloadRegistered = registerCommand({
    QStringLiteral("download"),
    QStringLiteral("download DEVICE_ID UUID [FOLDER] [--yes]   save device mission UUID as FOLDER/UUID.kmz"),
    [](const QStringList &args, QTextStream &out, QTextStream &err) {
        const TransferArgs parsed = parseArgs(args);
        if (parsed.positional.size() < 2 || parsed.positional.size() > 3) {
            err << "Usage: zelvobridge-cli download DEVICE_ID UUID [FOLDER] [--yes]\n";
            return 2;
        }
        if (!isMissionUuid(parsed.positional[1], err))
            return 2;
        // With only two positionals, the file goes to the directory the command was started in.
        const QString folder = parsed.positional.size() == 3 ? parsed.positional[2] : QDir::currentPath();
        return syncWait(runDownload(parsed.positional[0], parsed.positional[1], folder, parsed.assumeYes, &out, &err));
    },
});

} // namespace

} // namespace zelvo::cli
