// Sending a local mission over a device mission, downloading a device mission, the two gates
// in front of a send, the transfer counters, the DJI Fly dialog and the small date helpers.
#include "app/home_page_state.h"

#include "app/home_texts.h"
#include "core/errors/app_error.h"
#include "app/detached_task.h"
#include "core/kmz/kmz_mission_rewriter.h"
#include "core/missions/mission_write_error.h"
#include "core/net/maker_server.h"
#include "core/platform/external_url.h"
#include "core/platform/preference_files.h"
#include "core/platform/safe_file_write.h"
#include "core/transports/adb_transport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include <chrono>
#include <type_traits>

namespace zelvo {

namespace {

// Each counter is kept as decimal text in a preference file of its own. Renaming a file here would
// start that count again at zero, because loadCounter treats a file that does not exist as a count
// of 0.
const QString kNonZelvoCounterFile = QStringLiteral("non_zelvo_transfer_count.txt");
const QString kMandatoryUpdateCounterFile = QStringLiteral("mandatory_update_transfer_count.txt");
const QString kDjiFlyPackage = QStringLiteral("dji.go.v5");

// The folder part of a device path: text before the last "/" unless that "/" is the first character.
QString devicePathDirname(const QString &path)
{
    // "/a/b/c.kmz" gives "/a/b". A path without a slash, or with its last slash in first place
    // such as "/a", comes back unchanged, so calling this repeatedly never ends in an empty
    // string.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return path;
    return path.left(slash);
}

// An address on the maker's web server; empty when no server is configured.
QString makerServerPage(const QString &path)
{
    const MakerServerSetting setting = makerServerSetting();
    // An empty answer is a normal case here: gateDialog leaves its link out when it gets an empty
    // address.
    if (!setting.url)
        return {};
    return makerServerEndpoint(*setting.url, path).toString();
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The event names the device of the transfer, not whatever is selected when it is sent.
template <typename Slot>
void assignDevice(std::optional<Slot> &slot, const Device &device)
{
    // The slot in the event details may hold a whole Device or only its id. The test is made at
    // compile time, so only the assignment that fits the slot's type has to compile.
    if constexpr (std::is_same_v<Slot, Device>)
        slot = device;
    else
        slot = device.id;
}

void describeDevice(UsageEventDetails &details, const Device &device)
{
    assignDevice(details.device, device);
}

// Removes the staging folder however the send ends, including when the controller goes away
// while a step is awaited.
struct StagingFolder {
    // An empty path means there is nothing to remove. The send fills it once the folder exists and
    // clears it after its own clean-up, so the destructor then does nothing.
    QString path;
    ~StagingFolder()
    {
        if (!path.isEmpty())
            QDir(path).removeRecursively();
    }
};

// Copies the local mission into the staging folder and answers the SHA-256 of exactly the bytes
// copied (empty on failure). The copy is a scratch file: the device's copy is checked against it
// and it is removed when the send ends, so it is not synced to disk (QFile::copy syncs every
// copy, which costs more than the whole copy of a mission).
QByteArray stageLocalMission(const QString &source, const QString &target, qint64 expectedSize)
{
    QFile in(source);
    QFile out(target);
    // Truncate matters if the target exists already: old bytes beyond the new end would otherwise
    // stay in the file while the digest covered only the new ones.
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    // Hashing goes along with copying, block by block, so the digest describes the bytes that were
    // written and not a second read of a source that may have changed. For an expected size of
    // 600000 the reads bring 262144, 262144 and 75712 bytes, and a fourth read of 0 ends the loop.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    qint64 copied = 0;
    while (true) {
        const qint64 n = in.read(chunk.data(), chunk.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        // A short write, for example on a full disk, counts as a failure just like a write error;
        // otherwise the digest would cover bytes that are not in the staged file.
        if (out.write(chunk.constData(), n) != n)
            return {};
        hash.addData(QByteArrayView(chunk.constData(), n));
        copied += n;
        // A file that grows while it is copied is not the file the user chose.
        if (copied > expectedSize)
            return {};
    }
    // This catches a source that shrank, since growth already ended the loop. The flush hands
    // buffered bytes to the system, so a late write error still shows up before a digest is given
    // out.
    if (copied != expectedSize || !out.flush())
        return {};
    return hash.result();
}

} // namespace

// Builds one MissionService per transport and marks the page as mounted. The flag makes a second
// call do nothing, so services that are already in use are not replaced.
void HomePageState::initHeadless()
{
    if (_missionServicesBuilt)
        return;
    // The log callback is stored in a service that is held by shared_ptr and can therefore outlive
    // the page. The QPointer turns null when the page is destroyed, and the line is then dropped.
    QPointer<HomePageState> self(this);
    for (const auto &entry : _transports) {
        _missionServices[entry.first] = std::make_shared<MissionService>(entry.second, [self](const QString &line) {
            if (self)
                self->_log(line);
        });
    }
    _missionServicesBuilt = true;
    _mounted = true;
}

// ---- Sending -------------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_sendSelectedLocalMissionToDevice()
{
    if (!_selectedLocalMission) {
        _log(QStringLiteral("No local mission selected."));
        co_return;
    }
    // The mission is passed by value, so a new selection made while the send is waiting does not
    // change which file is sent.
    co_await _sendLocalMissionToSelectedDevice(*_selectedLocalMission);
}

// Runs one send from start to end: local checks, connection check, the two gates, confirmation,
// staging, upload, commit and row update. Nothing is written for the send before the confirmation.
// The parameter is taken by value because a coroutine keeps its own copy across suspensions,
// whereas a reference could dangle.
QCoro::Task<void> HomePageState::_sendLocalMissionToSelectedDevice(LocalMission localMission)
{
    // The token is held in the coroutine frame, so it can still be asked after a co_await whether
    // the page was destroyed meanwhile. Reading a member to find that out would already touch a
    // dead object.
    const auto alive = aliveToken();
    if (!_selectedDevice || !_selectedMission || _isSending) {
        _log(QStringLiteral("Select both a device mission and a local mission first."));
        co_return;
    }
    // Copies, because the user can select something else while a dialog is open or an upload runs.
    // The send stays with the device and mission it was started for; later code looks at
    // _selectedMission again only to see whether the row is still the selected one.
    const Device device = *_selectedDevice;
    const Mission mission = *_selectedMission;
    const QString kind = _connectionLabel(device.connectionType);
    const bool isAdb = device.connectionType == ConnectionType::adb;
    const bool isMtp = device.connectionType == ConnectionType::mtp;
    const auto service = _missionServiceOrLog(device);
    if (!service)
        co_return;

    // Plain text versions for the failure events, where a missing preview path or storage label is
    // sent as an empty string.
    const QString previewPathText = mission.previewPath.value_or(QString());
    const QString storageLabelText = mission.storageLabel.value_or(QString());
    const QFileInfo localInfo(localMission.path);
    // Checked before the device is contacted and before any dialog, so a file deleted since the
    // last scan costs the user no questions. A folder under that path also fails the test.
    if (!localInfo.isFile()) {
        const FileSystemError missing(QStringLiteral("Local mission file not found"), localMission.path);
        UsageEventDetails details;
        details.result = QStringLiteral("local_file_missing");
        details.error = std::make_exception_ptr(missing);
        describeDevice(details, device);
        details.extra = {
            {QStringLiteral("phase"), QStringLiteral("local_preflight")},
            {QStringLiteral("local_mission_name"), localMission.fileName},
            {QStringLiteral("local_mission_path"), localMission.path},
            {QStringLiteral("target_uuid"), mission.uuid},
            {QStringLiteral("target_mission_path"), mission.kmzPath},
            {QStringLiteral("target_preview_path"), previewPathText},
            {QStringLiteral("target_storage_label"), storageLabelText},
        };
        _trackUsageEvent(QStringLiteral("import_fail"), QStringLiteral("home_overwrite"), details);
        _log(QStringLiteral("Local mission file not found: ") + localMission.path);
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("sendToDeviceFailed"), {{QStringLiteral("error"), missing.text()}}),
                                MessageKind::failure);
        runDetached(_scanLocalMissions(), QStringLiteral("[UI] Local folder scan failed"));
        co_return;
    }

    // The size is fixed here, before the dialogs. stageLocalMission compares against it later, so
    // a file that gets longer or shorter while the user is still deciding ends the send with an
    // error instead of being uploaded.
    const qint64 localSize = localInfo.size();
    // A phone unplugged a moment ago would otherwise take the user through every dialog first.
    if (!co_await _ensureDeviceStillConnected(device, service))
        co_return;
    if (alive.expired())
        co_return;
    _pauseDeviceBackgroundFetches();

    // From the pause above onwards, each cancelled path has to resume the background fetches
    // before it returns, or they would stay paused for the selected device. The connection check
    // comes before the pause and so needs no resume.
    const MandatoryUpdateGateResult updateGate = co_await _ensureMandatoryUpdateTransferAccepted();
    if (alive.expired())
        co_return;
    if (!updateGate.proceed) {
        _log(QStringLiteral("Send to device cancelled due to mandatory update warning."));
        _resumeMissionWaypointBackgroundForSelectedDevice();
        co_return;
    }

    // Runs after the update gate, so a user who declines there is not shown a second warning. Its
    // result is kept until the end, because the counter goes up only after a send that succeeded.
    const AuthorGateResult authorGate = co_await _ensureZelvoAuthorWarningAccepted(localMission);
    if (alive.expired())
        co_return;
    if (!authorGate.proceed) {
        _log(QStringLiteral("Send to device cancelled after mission source warning."));
        _resumeMissionWaypointBackgroundForSelectedDevice();
        co_return;
    }

    // Refreshed directly before the confirmation, because that dialog reads _djiFlyCheckState to
    // decide whether to show its warning. An older value could be out of date after the time spent
    // in the two gates.
    co_await _refreshDjiFlyCheckState();
    if (alive.expired())
        co_return;

    const bool confirmed = co_await _confirmOverwriteDialog(mission, localMission);
    if (alive.expired())
        co_return;
    if (!confirmed) {
        _log(QStringLiteral("Send to device cancelled."));
        _resumeMissionWaypointBackgroundForSelectedDevice();
        co_return;
    }
    // The gates awaited the user: a second send may have started meanwhile.
    if (_isSending) {
        _log(QStringLiteral("Select both a device mission and a local mission first."));
        _resumeMissionWaypointBackgroundForSelectedDevice();
        co_return;
    }

    // There is no co_await between the test above and this assignment, so no other coroutine on
    // the same thread can start a send in between. Putting an await there would let two sends
    // through.
    _isSending = true;
    if (_mounted && _ui)
        _ui->dismissFailure();
    _repaint();
    QElapsedTimer stopwatch;
    stopwatch.start();
    _trackUsageEvent(QStringLiteral("import_start"), QStringLiteral("home_overwrite"));
    _log(QStringLiteral("Sending local mission \"") + localMission.fileName + QStringLiteral("\" to device mission ")
         + mission.uuid + QStringLiteral("..."));

    // Names the step in progress. It is moved on before each step, and the failure event and the
    // sendFailed signal report the value it had when the exception was thrown.
    QString phase = QStringLiteral("resolve_destination");
    // Declared outside the try block so that the folder survives an exception:
    // _missionStateAfterFailedReplace is given its path, and the clean-up comes after that call.
    StagingFolder staging;
    std::optional<QString> failureText;
    std::exception_ptr failure;
    std::shared_ptr<MissionReplace> replace;
    bool committed = false;
    try {
        {
            QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zelvobridge_overwrite_XXXXXX"));
            if (!dir.isValid())
                throw FileSystemError(QStringLiteral("Cannot create temporary folder"), QDir::tempPath(), dir.errorString());
            // QTemporaryDir would delete the folder at the end of this block. With auto-removal
            // off, ownership passes to staging, which keeps the folder for the whole send.
            dir.setAutoRemove(false);
            staging.path = dir.path();
        }
        // One read of the destination: it re-reads the mission, repairs what an interrupted send
        // left and brings the current files for the undo copy.
        const QString preferredRoot = isAdb ? _waypointRootFromMission(mission) : QString();
        // On ADB the root is the folder two levels above the KMZ; for other connections it is
        // empty. If this call throws, replace is still null when the failure path hands it on.
        replace = co_await service->beginMissionReplace(device, mission, preferredRoot);
        if (alive.expired())
            co_return;
        // On ADB the mission that was just re-read is used, so the file time copied below is the
        // one the device has now and not the one from a list that may be old.
        const Mission destination = isAdb ? replace->destination : mission;
        // Has to come before any upload: the undo copy is made from the files that
        // beginMissionReplace read, while they are still the current ones.
        _storeMissionVersionForUndo(device, *replace);
        const QDateTime destinationTime = destination.modifiedAt;
        const QString stagedKmz = staging.path + QLatin1Char('/') + mission.uuid + QStringLiteral(".kmz");

        phase = QStringLiteral("stage_kmz");
        // The digest of exactly what goes to the device: the device mission is shown under the
        // local file's name for as long as it keeps these bytes.
        const QByteArray sentDigest = stageLocalMission(localMission.path, stagedKmz, localSize);
        if (sentDigest.isEmpty())
            throw FileSystemError(QStringLiteral("Cannot copy local mission for upload"), localMission.path);
        if (isAdb) {
            // DJI Fly orders missions by file time: keep the slot the mission had in the list.
            QFile staged(stagedKmz);
            // Without a valid destination time the file keeps the time of its staging. Otherwise
            // the file has to be open first, because setFileTime works only on an open file, and a
            // failure of either call ends the send before anything is uploaded.
            if (destinationTime.isValid()
                && (!staged.open(QIODevice::ReadWrite) || !staged.setFileTime(destinationTime, QFileDevice::FileModificationTime)))
                throw FileSystemError(QStringLiteral("Cannot set the modification time of the staged mission"), stagedKmz,
                                      staged.errorString());
            staged.close();
            _log(QStringLiteral("Prepared staged overwrite KMZ with destination timestamp ")
                 + destinationTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
        } else {
            _log(QStringLiteral("Prepared staged overwrite KMZ for ") + kind + QStringLiteral(" mission ") + mission.uuid
                 + QLatin1Char('.'));
        }

        phase = QStringLiteral("prepare_preview");
        // On ADB the picture is always made as jpg. Elsewhere it follows the extension of the
        // picture it replaces, so its format matches the name it is written under; without a
        // preview path it is jpg.
        const QString extension =
            isAdb ? QStringLiteral("jpg") : (mission.previewPath ? _extensionFromPath(*mission.previewPath) : QStringLiteral("jpg"));
        std::optional<QByteArray> previewBytes = co_await _buildDevicePreviewBytesFromLocalKmz(localMission, extension);
        if (alive.expired())
            co_return;
        if (!previewBytes || previewBytes->isEmpty()) {
            _log(QStringLiteral("Primary preview generation returned empty for \"") + localMission.fileName
                 + QStringLiteral("\". Trying fallback preview loader..."));
            previewBytes = co_await _loadLocalPreview(localMission);
            if (alive.expired())
                co_return;
        }
        // An empty byte array counts as no picture, whichever of the two loaders returned it. The
        // flag is used again below, where the preview cache is filled only with real bytes.
        const bool generated = previewBytes && !previewBytes->isEmpty();
        std::optional<QString> previewFile;
        // Without a picture the send still goes on with the KMZ alone. A picture is only ever
        // written over an existing one: if the device mission has none, there is no path to write
        // to, and previewFile stays empty.
        if (!generated || !mission.hasPreview || !mission.previewPath) {
            _log(QStringLiteral("Preview overwrite skipped: generated=") + boolText(generated)
                 + QStringLiteral(" targetPreviewAvailable=") + boolText(mission.hasPreview)
                 + QStringLiteral(" targetPreviewPath=") + mission.previewPath.value_or(QStringLiteral("null")));
        } else {
            previewFile = staging.path + QStringLiteral("/preview.") + extension;
            QFile file(*previewFile);
            if (!file.open(QIODevice::WriteOnly) || file.write(*previewBytes) != previewBytes->size() || !file.flush())
                throw FileSystemError(QStringLiteral("Cannot write preview for upload"), *previewFile, file.errorString());
            file.close();
            _log(QStringLiteral("Prepared preview for overwrite: ") + *mission.previewPath + QStringLiteral(" (ext=")
                 + extension + QLatin1Char(')'));
        }

        phase = QStringLiteral("upload_kmz");
        // isAdb is passed on for the same connections whose staged file was given the
        // destination's time above.
        co_await service->uploadReplacementKmz(replace, stagedKmz, isAdb);
        if (alive.expired())
            co_return;
        // Over ADB and MTP nothing is live yet: the staged files go into place together (one
        // device command, one bridge run) at the end of the last upload phase.
        if (replace->batched() && !previewFile) {
            co_await service->commitMissionReplace(replace);
            if (alive.expired())
                co_return;
            committed = true;
        }

        if (previewFile) {
            phase = QStringLiteral("upload_preview");
            // A mission is its KMZ and its picture together: a picture that could not be written
            // fails the send, and the failure path below says what the device holds.
            co_await service->uploadReplacementPreview(replace, *previewFile, isAdb);
            if (alive.expired())
                co_return;
            if (replace->batched()) {
                co_await service->commitMissionReplace(replace);
                if (alive.expired())
                    co_return;
                committed = true;
            }
            _log(QStringLiteral("Preview overwrite completed: ") + previewPathText);
        }
        // For a send that is not batched, this is the point where the files are in place. An
        // exception thrown further down is then reported with committed set, which lets
        // _missionStateAfterFailedReplace tell it from one that came during the write.
        committed = true;

        phase = QStringLiteral("invalidate_preview_cache");
        // Over ADB the device command that put the files in place also dropped the app's
        // temporary preview.
        if (!replace->batched())
            co_await service->invalidateWaypointPreviewTempCache(device, mission);
        if (alive.expired())
            co_return;

        if (isAdb) {
            phase = QStringLiteral("touch_waypoint_roots");
            // Touched by the same device command.
            if (!replace->batched())
                co_await service->touchWaypointRootsForMission(device, mission);
            if (alive.expired())
                co_return;
        }

        phase = QStringLiteral("refresh_local_preview_cache");
        // The old picture is dropped before the new one is stored a few lines down. In the
        // opposite order the fresh picture would be thrown away again.
        _invalidateDevicePreviewCacheForMission(device, mission);
        // Built by hand from what is known after the write: identity and paths of the old row, the
        // current time and the digest of the sent bytes. It is the row shown for connections other
        // than ADB, and the key under which the new picture is cached.
        Mission updated;
        updated.uuid = mission.uuid;
        updated.kmzPath = mission.kmzPath;
        updated.previewPath = mission.previewPath;
        updated.hasPreview = mission.hasPreview;
        updated.storageLabel = mission.storageLabel;
        updated.modifiedAt = QDateTime::currentDateTime();
        updated.kmzSha256 = sentDigest;
        _recordDeviceMissionName(device, mission.kmzPath, localMission.fileName, sentDigest);
        if (generated)
            _seedDevicePreviewCacheForMission(device, updated, *previewBytes);
        _log(QStringLiteral("Overwrite completed: ") + localMission.path + QStringLiteral(" -> ") + mission.kmzPath);
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("missionSentToDevice")), MessageKind::success);
        // The row is updated in one of three ways. On ADB the mission printed by the commit is
        // used if there is one, otherwise a single mission is read again; for other connections
        // the entry built above has to do.
        if (isAdb && replace->committed) {
            // The committing command printed the mission as the device now holds it.
            _invalidateDevicePreviewCacheForMission(device, mission);
            // The picture just written is the device's picture under the device's own time: the
            // row shows it at once instead of the old one until a re-read.
            if (generated && replace->committed->hasPreview)
                _seedDevicePreviewCacheForMission(device, *replace->committed, *previewBytes);
            _upsertDeviceMission(*replace->committed, _selectedMission && _selectedMission->kmzPath == mission.kmzPath);
        } else if (isAdb) {
            co_await _refreshSingleDeviceMission(device, mission);
            if (alive.expired())
                co_return;
        } else {
            _upsertDeviceMission(updated, _selectedMission && _selectedMission->kmzPath == mission.kmzPath);
        }
        UsageEventDetails done;
        done.durationMs = stopwatch.elapsed();
        _trackUsageEvent(QStringLiteral("import_ok"), QStringLiteral("home_overwrite"), done);
        // Counted only here, after a send that went through and had shown the prompt. A cancelled
        // or failed send does not lengthen the next wait.
        if (updateGate.prompted)
            _incrementMandatoryUpdateTransferCounter();
        if (authorGate.nonZelvo)
            _incrementNonZelvoTransferCounter();
        Q_EMIT sendSucceeded(mission.uuid);
    } catch (const std::exception &e) {
        // Only text and exception are kept here, because C++ does not allow co_await inside a
        // catch handler and working out the mission's state needs one. The handling follows below,
        // outside the handler.
        failureText = errorText(e);
        failure = std::current_exception();
    }

    bool deviceLost = false;
    if (failureText) {
        // The phrases are tested for MTP only. The result changes nothing but the log line further
        // down; the refresh after a failed send runs either way.
        deviceLost = isMtp && _isLikelyMtpDeviceLostError(*failureText);
        UsageEventDetails details;
        details.result = QStringLiteral("exception");
        details.durationMs = stopwatch.elapsed();
        details.error = failure;
        describeDevice(details, device);
        details.extra = {
            {QStringLiteral("phase"), phase},
            {QStringLiteral("local_mission_name"), localMission.fileName},
            {QStringLiteral("local_mission_path"), localMission.path},
            {QStringLiteral("local_mission_size"), localSize},
            {QStringLiteral("target_uuid"), mission.uuid},
            {QStringLiteral("target_mission_path"), mission.kmzPath},
            {QStringLiteral("target_preview_path"), previewPathText},
            {QStringLiteral("target_storage_label"), storageLabelText},
        };
        _trackUsageEvent(QStringLiteral("import_fail"), QStringLiteral("home_overwrite"), details);
        _log(QStringLiteral("Send to device error: ") + *failureText);
        // What the failure did to the mission decides what the user reads.
        const MissionStateAfterFailure state = co_await _missionStateAfterFailedReplace(service, replace, failure, committed, staging.path);
        if (alive.expired())
            co_return;
        _log(QStringLiteral("Mission ") + mission.uuid + QStringLiteral(" after the failed send: ") + missionStateName(state));
        Q_EMIT sendFailed(phase, *failureText);
        _showTransferFailure(QStringLiteral("sendFailedHeadline"), device, state, *failureText);
    }

    // Removed only now because the failure path above was given this folder. Clearing the path
    // keeps the destructor from removing it a second time.
    if (!staging.path.isEmpty()) {
        QDir(staging.path).removeRecursively();
        staging.path.clear();
    }
    // Reset before the refresh is started, so that the page no longer counts as sending while the
    // devices are read again.
    _isSending = false;
    if (_mounted)
        _repaint();
    if (failureText) {
        // The device may be gone or the mission other than the list shows: show the truth.
        _log(deviceLost ? QStringLiteral("MTP device/path disappeared during transfer. Refreshing devices.")
                        : QStringLiteral("Send failed. Refreshing devices."));
        // Runs detached: the send is over and does not wait for the refresh. Only the success path
        // resumes the background fetches directly.
        runDetached(_refreshAfterFailedTransfer(device, mission), QStringLiteral("[UI] Refresh after a failed send failed"));
    } else {
        _resumeMissionWaypointBackgroundForSelectedDevice();
    }
}

// ---- Gates ---------------------------------------------------------------------------------

int HomePageState::_mandatoryUpdateWaitSeconds(int promptedSends)
{
    // The first five prompts, with counts 0 to 4, have no wait. After that the wait is the count
    // less two: 5 gives 3 seconds, 6 gives 4, and from 12 on it stays at 10.
    if (promptedSends <= 4)
        return 0;
    return std::min(promptedSends - 2, 10);
}

// The result holds proceed first and prompted second. Without a mandatory update it is {true,
// false}: the send goes on and nothing is counted.
QCoro::Task<HomePageState::MandatoryUpdateGateResult> HomePageState::_ensureMandatoryUpdateTransferAccepted()
{
    if (!_availableUpdate || !_availableUpdate->updateAvailable || !_availableUpdate->mandatory)
        co_return MandatoryUpdateGateResult{true, false};
    // An update that brings no address of its own falls back to the download page of the
    // configured server. Without a server the address stays empty and the dialog shows no link.
    QString url = _availableUpdate->downloadUrl.trimmed();
    if (url.isEmpty())
        url = makerServerPage(QStringLiteral("/ZelvoBridge/download"));
    const bool proceed =
        co_await _showMandatoryUpdateTransferDialog(_mandatoryUpdateWaitSeconds(_mandatoryUpdateTransferCount), url);
    co_return MandatoryUpdateGateResult{proceed, true};
}

namespace {
// Builds the dialog that both gates share, so that they look and answer alike. The callers test
// for the action id "proceed"; changing that id here alone would make both gates refuse each send.
DialogRequest gateDialog(const QString &kind, const QString &title, const QString &body, const QString &linkLabel,
                         const QString &linkUrl, int waitSeconds, QPointer<HomePageState> self)
{
    DialogRequest request;
    request.kind = kind;
    request.title = title;
    request.body = body;
    // A click beside the dialog does not close it, so the user has to choose one of the two
    // buttons.
    request.barrierDismissible = false;
    request.extra.insert(QStringLiteral("width"), 520);
    // Without a configured server there is no page to point to.
    if (!linkUrl.isEmpty()) {
        request.extra.insert(QStringLiteral("linkLabel"), linkLabel);
        request.extra.insert(QStringLiteral("linkUrl"), linkUrl);
    }
    // The request can be kept by the user interface after the page is gone, so the link handler
    // holds a QPointer and does nothing once it is null.
    request.onLinkActivated = [self](const QString &url) {
        if (self)
            self->_openExternalUrl(url);
    };
    DialogAction cancel{QStringLiteral("cancel"), trKey(QStringLiteral("cancel"))};
    DialogAction proceed{QStringLiteral("proceed"), trKey(QStringLiteral("proceedMissionTransfer")), true};
    // The wait belongs to the proceed button alone and a negative value becomes 0. Cancelling has
    // no countdown.
    proceed.countdownSeconds = std::max(0, waitSeconds);
    proceed.countdownLabel = trKey(QStringLiteral("proceedMissionTransferCountdown"));
    request.actions = {cancel, proceed};
    return request;
}
} // namespace

// Without a user interface nobody can accept the warning, so the answer is no. Any answer other
// than "proceed" is a no as well.
QCoro::Task<bool> HomePageState::_showMandatoryUpdateTransferDialog(int waitSeconds, QString url)
{
    if (!_ui)
        co_return false;
    // The address is passed twice, as the link's text and as its target, so the user reads where
    // the link leads.
    const DialogAnswer answer = co_await _ui->showDialog(
        gateDialog(QStringLiteral("mandatoryUpdateTransfer"), trKey(QStringLiteral("updateRecommended")),
                   trKey(QStringLiteral("updateRecommendedBody")), url, url, waitSeconds, this));
    co_return answer.actionId == QStringLiteral("proceed");
}

// Reads the whole KMZ and extracts the author from it. Nothing is awaited, so the work is done on
// the calling thread. A file that cannot be opened or is empty gives an inspection without an
// author instead of an error.
QCoro::Task<HomePageState::AuthorInspection> HomePageState::_inspectKmzAuthor(QString path)
{
    AuthorInspection inspection;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            co_return inspection;
        const QByteArray bytes = file.readAll();
        if (bytes.isEmpty())
            co_return inspection;
        inspection.author = KmzMissionRewriter::readTemplateAuthor(bytes);
        inspection.containsZelvo = KmzMissionRewriter::authorContainsZelvo(inspection.author);
    } catch (const std::exception &) {
        // Resets both fields together: if the second step throws, the author found by the first
        // one is not returned with a flag that was never worked out for it.
        inspection = AuthorInspection{};
    }
    co_return inspection;
}

// The result holds nonZelvo first and proceed second. A known author gives {false, true} without
// any dialog; otherwise the user's answer decides and nonZelvo is true, which makes a successful
// send count.
QCoro::Task<HomePageState::AuthorGateResult> HomePageState::_ensureZelvoAuthorWarningAccepted(LocalMission localMission)
{
    const auto alive = aliveToken();
    const AuthorInspection inspection = co_await _inspectKmzAuthor(localMission.path);
    // The value returned here is not used: the send tests its own token before it looks at the
    // result.
    if (alive.expired())
        co_return AuthorGateResult{};
    if (inspection.containsZelvo)
        co_return AuthorGateResult{false, true};
    UsageEventDetails details;
    details.result = QStringLiteral("warning_shown");
    // An author made only of spaces is reported as "missing", like an absent one. Any other text
    // goes into the event as it stands, with its outer spaces.
    details.detectedAuthor = inspection.author && !inspection.author->trimmed().isEmpty() ? *inspection.author
                                                                                           : QStringLiteral("missing");
    _trackUsageEvent(QStringLiteral("non_zelvo_detected"), QStringLiteral("home_transfer_gate"), details);
    const bool proceed = co_await _showNonZelvoAuthorWarningDialog(_nonZelvoTransferCount);
    co_return AuthorGateResult{true, proceed};
}

QCoro::Task<bool> HomePageState::_showNonZelvoAuthorWarningDialog(int count)
{
    if (!_ui)
        co_return false;
    // The wait depends on the number of such sends already made: counts 0 to 19 let the user
    // proceed at once, from 20 on the button waits 3 seconds.
    const DialogAnswer answer = co_await _ui->showDialog(
        gateDialog(QStringLiteral("nonZelvoAuthorWarning"), trKey(QStringLiteral("missionSourceWarning")),
                   trKey(QStringLiteral("nonZelvoMissionBody")), trKey(QStringLiteral("plannerUrlLabel")),
                   makerServerPage(QStringLiteral("/planner")),
                   count >= 20 ? 3 : 0, this));
    co_return answer.actionId == QStringLiteral("proceed");
}

// Shows both missions side by side and returns true only for "yes". The previews are requested
// here and may still be loading while the dialog is open, and a yes is followed by a wait for the
// device preview.
QCoro::Task<bool> HomePageState::_confirmOverwriteDialog(Mission mission, LocalMission localMission)
{
    if (!_mounted || !_ui)
        co_return false;
    // The dialog opens at once; each card shows a ring until its preview is ready.
    auto card = [this](PreviewFuture future, const QString &caption, const QString &name,
                       const std::optional<int> &waypoints, const QDateTime &modifiedAt) {
        // A future can be finished without holding a result, for example after being cancelled, so
        // the count is tested before result() is called.
        const bool ready = future.isFinished() && future.resultCount() > 0;
        DialogCard result = _buildLargePreviewCard(ready ? future.result() : std::nullopt, caption);
        if (!ready)
            result.pendingImage = future;
        // Both missions by name, size and date, so the user sees which one is replaced by which.
        result.subtitle = name + QLatin1Char('\n')
            + trKey(QStringLiteral("waypoints"), {{QStringLiteral("value"), waypoints ? QString::number(*waypoints) : QStringLiteral("-")}})
            + QStringLiteral(" · ") + _formatDateTimeExact(modifiedAt);
        return result;
    };
    DialogRequest request;
    request.kind = QStringLiteral("confirmOverwrite");
    request.title = trKey(QStringLiteral("confirmOverwriteTitle"));
    // What happens to the mission that is replaced: it is saved first and can be put back.
    request.body = trKey(QStringLiteral("confirmOverwriteBody")) + QStringLiteral("\n")
                   + trKey(QStringLiteral("overwriteKeepsCurrentVersion"),
                           {{QStringLiteral("action"), trKey(QStringLiteral("restorePreviousVersion"))}});
    // DJI Fly open on the phone or controller: said plainly, with the action that closes it
    // (the dialog stays open, the user then decides).
    if (_djiFlyCheckState == DjiFlyCheckState::open && _selectedDevice) {
        DialogBlock warning;
        warning.kind = DialogBlock::Kind::box;
        warning.role = DialogColorRole::warning;
        warning.icon = DialogIcon::warning;
        warning.text = trKey(QStringLiteral("djiFlyOpenSendWarning"), {{QStringLiteral("device"), _selectedDevice->name}});
        request.blocks = {warning};
    }
    // The future is kept in a variable of its own because it is used twice: for the card, and
    // after the answer to wait until the device read has ended.
    PreviewFuture deviceFuture = _devicePreviewFuture(mission);
    PreviewFuture localFuture = _localPreviewFuture(localMission);
    const auto deviceName = _deviceMissionName(mission);
    // A device mission with a known name shows the name with the UUID on the next line; without
    // one the UUID stands alone.
    request.cards = {card(deviceFuture, trKey(QStringLiteral("device")),
                          deviceName ? *deviceName + QLatin1Char('\n') + mission.uuid : mission.uuid,
                          mission.waypointCount, mission.modifiedAt),
                     card(localFuture, trKey(QStringLiteral("local")), localMission.fileName,
                          localMission.waypointCount, localMission.modifiedAt)};
    request.extra.insert(QStringLiteral("width"), 760);
    // The arrow between the cards points from the local mission to the device mission.
    request.extra.insert(QStringLiteral("arrow"), QStringLiteral("left"));
    request.actions = {DialogAction{QStringLiteral("no"), trKey(QStringLiteral("no"))},
                       DialogAction{QStringLiteral("yes"), trKey(QStringLiteral("yes")), true}};
    const auto alive = aliveToken();
    // A non-empty block list means that the warning was added above, so the extra button appears
    // only together with it. It also needs an ADB serial, since the app is closed through ADB.
    if (!request.blocks.isEmpty() && _djiFlyAdbSerial) {
        request.actions.prepend(DialogAction{QStringLiteral("closeDjiFly"), trKey(QStringLiteral("closeDjiFly"))});
        // This id must also be in the list of actions that leave the dialog open. Otherwise
        // pressing the button would end the dialog with an answer other than "yes" and so cancel
        // the send.
        request.keepOpenActions = {QStringLiteral("closeDjiFly")};
        QPointer<HomePageState> self(this);
        request.onAction = [self](const QString &id) {
            if (self && id == QStringLiteral("closeDjiFly"))
                runDetached(self->_forceStopDjiFly(), QStringLiteral("[UI] Closing DJI Fly failed"));
        };
    }
    const DialogAnswer answer = co_await _ui->showDialog(request);
    // A refusal returns at once without waiting for the preview read, since no transfer follows
    // that could get in its way.
    if (alive.expired() || answer.actionId != QStringLiteral("yes"))
        co_return false;
    // The device card's read uses the connection the transfer is about to use: it ends first, so
    // the device sees the send's requests alone. The local card only renders on this computer
    // and is not waited for.
    co_await deviceFuture;
    if (alive.expired())
        co_return false;
    co_return true;
}

// ---- Counters ------------------------------------------------------------------------------

namespace {
// Leaves file and count in one of three states. A readable file gives its count. A file that does
// not exist yet gives 0 but keeps the path, so the first save can create it. With no usable path,
// or a file that exists but cannot be read, file is empty and counting goes on in memory only.
void loadCounter(HomePageState *self, const QString &name, std::optional<QString> &file, int &count)
{
    file.reset();
    count = 0;
    try {
        file = resolvePreferenceFile(name, [self](const QString &line) { self->_log(line); });
        if (!file)
            return;
        if (const auto text = readPreferenceText(*file)) {
            count = parseCounterPreference(*text);
        } else if (QFileInfo::exists(*file)) {
            // There but unreadable: forgotten, so the next count does not overwrite it.
            self->_log(QStringLiteral("[PREFS] counter file unreadable, not used: ") + *file);
            file.reset();
        }
    } catch (const std::exception &) {
        // The exception may come after the path was already set, so both values are reset. An
        // empty path keeps a later save from writing over a file whose count was not read.
        file.reset();
        count = 0;
    }
}

void saveCounter(const std::optional<QString> &file, int count)
{
    // A counter that cannot be saved only shortens a future wait; never worth bothering the user.
    if (file)
        writePreferenceText(*file, QString::number(count));
}
} // namespace

QCoro::Task<void> HomePageState::_initNonZelvoTransferCounter()
{
    loadCounter(this, kNonZelvoCounterFile, _nonZelvoTransferCountFile, _nonZelvoTransferCount);
    co_return;
}

QCoro::Task<void> HomePageState::_initMandatoryUpdateTransferCounter()
{
    loadCounter(this, kMandatoryUpdateCounterFile, _mandatoryUpdateTransferCountFile, _mandatoryUpdateTransferCount);
    co_return;
}

void HomePageState::_incrementNonZelvoTransferCounter()
{
    // The number in memory goes up even when there is no file to save to, so the wait still grows
    // for as long as the program runs.
    ++_nonZelvoTransferCount;
    saveCounter(_nonZelvoTransferCountFile, _nonZelvoTransferCount);
}

void HomePageState::_incrementMandatoryUpdateTransferCounter()
{
    // This number goes to _mandatoryUpdateWaitSeconds at the next prompt: the fifth counted send
    // raises it from 4 to 5 and so brings the first wait, of 3 seconds.
    ++_mandatoryUpdateTransferCount;
    saveCounter(_mandatoryUpdateTransferCountFile, _mandatoryUpdateTransferCount);
}

// ---- Downloading ---------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_sendSelectedDeviceMissionToLocalMissionsAdd()
{
    if (_selectedMission)
        co_await _downloadMissionKmz(*_selectedMission);
}

// Decides whether a download may start. Null means no: no device selected, no local folder set, a
// download already running, or no service for the device. A caller that gets a service can rely on
// both optionals being set.
std::shared_ptr<MissionService> HomePageState::_serviceForDownloadFromSelectedDevice()
{
    if (!_selectedDevice || !_localFolderPath || _isDownloading)
        return nullptr;
    return _missionServiceOrLog(*_selectedDevice);
}

// Downloads one mission in steps: choose the target path, pull into a hidden file, normalise the
// author, move into place, rescan and select. Success, cancellation and errors caught below all
// end in _finishDownloadFromSelectedDevice.
QCoro::Task<void> HomePageState::_downloadMissionKmz(Mission mission)
{
    const auto alive = aliveToken();
    const auto service = _serviceForDownloadFromSelectedDevice();
    if (!service)
        co_return;
    // Both can be read without a test because the service was not null and nothing has been
    // awaited since. They are copied, as the selection may change during the transfer.
    const Device device = *_selectedDevice;
    const QString folder = *_localFolderPath;

    // Undone in _finishDownloadFromSelectedDevice, which resumes the fetches and clears
    // _isDownloading. A new early return below this point would have to go through it, or further
    // downloads would stay locked.
    _pauseDeviceBackgroundFetches();
    _isDownloading = true;
    _repaint();
    _log(QStringLiteral("Downloading mission ") + mission.uuid + QStringLiteral(" KMZ..."));

    std::optional<QString> failureText;
    try {
        if (!QDir().mkpath(folder))
            throw FileSystemError(QStringLiteral("Cannot create local missions folder"), folder);
        // A mission the program knows by name is saved under that name; others under the UUID.
        const std::optional<QString> target =
            co_await _resolveKmzDownloadPath(folder + QLatin1Char('/') + _downloadFileNameFor(mission));
        if (alive.expired())
            co_return;
        if (!target) {
            _log(QStringLiteral("Download cancelled."));
        } else {
            // The pull lands in a hidden sibling and only a complete, normalised file is renamed
            // onto the target: a transfer that breaks off never leaves half a KMZ behind, and an
            // "Overwrite" never destroys the user's file before the new one is whole.
            const QString partial = createTemporarySibling(*target);
            QByteArray downloadedDigest;
            std::optional<QString> stepError;
            std::exception_ptr stepFailure;
            try {
                co_await service->downloadMissionKmz(device, partial, mission);
            } catch (const std::exception &) {
                stepFailure = std::current_exception();
            }
            if (stepFailure) {
                // The hidden file is removed before the exception goes on to the outer handler,
                // which only knows the message and not the path.
                QFile::remove(partial);
                std::rethrow_exception(stepFailure);
            }
            if (alive.expired()) {
                // The path is a local variable of the coroutine, so the file can be removed even
                // though the page no longer exists.
                QFile::remove(partial);
                co_return;
            }
            try {
                // QFileInfo gives size 0 for a file that does not exist, so this also catches a
                // transfer that reported success without writing anything.
                if (QFileInfo(partial).size() <= 0)
                    throw FileSystemError(QStringLiteral("Downloaded file is empty"), *target);
                // Taken before the author is rewritten. The device still holds the original bytes,
                // so only their digest can match the device mission later; the digest of the
                // finished local file would differ after a rewrite.
                downloadedDigest = MissionNameStore::fileSha256(partial);
                co_await _normalizeDownloadedKmzAuthorIfNeeded(partial);
                // "Overwrite" keeps the user's old file in the trash rather than destroying it.
                const bool existed = QFileInfo::exists(*target);
                const QString trashed = replaceFileKeepingOldInTrash(partial, *target);
                // The existence test was made before the move, since afterwards the target is
                // there in any case. An empty trash path for a file that did exist means the old
                // one was replaced without being kept.
                if (existed && !trashed.isEmpty())
                    _log(QStringLiteral("Previous local file moved to the trash: ") + trashed);
                else if (existed)
                    _log(QStringLiteral("Previous local file replaced (no trash available): ") + *target);
            } catch (const std::exception &) {
                // Whichever step failed, no hidden file stays in the user's folder. If the move
                // has already taken it away, the removal finds nothing and does no harm.
                QFile::remove(partial);
                throw;
            }
            _log(QStringLiteral("Download completed: ") + mission.kmzPath + QStringLiteral(" -> ") + *target);
            // A file saved under the UUID adds nothing to the UUID the list shows already.
            const QString savedName = QFileInfo(*target).fileName();
            // The comparison ignores case, so a name that starts with the UUID in other letter
            // case, or has " (1)" added after it, is also left unrecorded.
            if (!savedName.startsWith(mission.uuid, Qt::CaseInsensitive))
                _recordDeviceMissionName(device, mission.kmzPath, savedName, downloadedDigest);
            if (_mounted && _ui)
                _ui->showMessageBar(trKey(QStringLiteral("kmzSavedTo"), {{QStringLiteral("path"), *target}}),
                                    MessageKind::success);
            // Awaited, not detached, because the loop below looks for the new file in the list
            // that this scan fills.
            co_await _scanLocalMissions();
            if (alive.expired())
                co_return;
            // The mission just written becomes the selection (the list scrolls to it).
            const QString written = QFileInfo(*target).absoluteFilePath();
            // Both sides are made absolute before they are compared, so a relative folder setting
            // still matches. If the scan did not list the file, the selection stays as it was.
            for (const LocalMission &local : std::as_const(_localMissions)) {
                if (QFileInfo(local.path).absoluteFilePath() == written) {
                    _selectedLocalMission = local;
                    _repaint();
                    break;
                }
            }
        }
    } catch (const std::exception &e) {
        failureText = errorText(e);
    }
    // Reached after a cancelled download too. failureText is then empty, so nothing is reported,
    // but the flag and the background fetches are still put right.
    _finishDownloadFromSelectedDevice(failureText, QStringLiteral("KMZ download error: "), QStringLiteral("downloadFailed"));
}

void HomePageState::_finishDownloadFromSelectedDevice(const std::optional<QString> &failureText, const QString &logPrefix,
                                                      const QString &messageKey)
{
    if (failureText)
        _reportActionFailure(logPrefix, messageKey, *failureText);
    _isDownloading = false;
    if (_mounted)
        _repaint();
    _resumeMissionWaypointBackgroundForSelectedDevice();
}

// Returns the path to write to, or nothing if the download is to stop. A path that is still free
// is returned without a question; "overwrite" returns the same path, and "add" looks for a free
// numbered name.
QCoro::Task<std::optional<QString>> HomePageState::_resolveKmzDownloadPath(QString path)
{
    if (!QFileInfo::exists(path))
        co_return path;
    const std::optional<ExistingFileAction> action = co_await _showExistingFileChoiceDialog(path);
    if (!action || *action == ExistingFileAction::cancel)
        co_return std::nullopt;
    if (*action == ExistingFileAction::overwrite)
        co_return path;
    QString base = path;
    QString extension;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // Splits off the extension so that the number goes in front of it: "/m/A.kmz" becomes "/m/A"
    // and ".kmz", and the first candidate is "/m/A (1).kmz". Without a dot, or with the dot as the
    // last character, the number is put at the end.
    if (dot > 0 && dot < path.size() - 1) {
        base = path.left(dot);
        extension = path.mid(dot);
    }
    // The lowest free number wins, so a gap left by a deleted file is used again. The limit keeps
    // the search finite; if all numbers are taken, the caller gets nothing and treats the download
    // as cancelled.
    for (int n = 1; n <= 9999; ++n) {
        const QString candidate = base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + extension;
        if (!QFileInfo::exists(candidate))
            co_return candidate;
    }
    co_return std::nullopt;
}

// Turns the dialog's action id into an enum value. Nothing is returned without a user interface or
// for an id that is not listed, and _resolveKmzDownloadPath treats that like cancel.
QCoro::Task<std::optional<ExistingFileAction>> HomePageState::_showExistingFileChoiceDialog(QString path)
{
    if (!_ui)
        co_return std::nullopt;
    DialogRequest request;
    request.kind = QStringLiteral("existingFileChoice");
    request.title = trKey(QStringLiteral("fileAlreadyExists"));
    request.body = trKey(QStringLiteral("fileAlreadyExistsBody"), {{QStringLiteral("file"), path.section(QLatin1Char('/'), -1)}});
    request.actions = {DialogAction{QStringLiteral("cancel"), trKey(QStringLiteral("cancel"))},
                       DialogAction{QStringLiteral("add"), trKey(QStringLiteral("add"))},
                       DialogAction{QStringLiteral("overwrite"), trKey(QStringLiteral("overwrite")), true}};
    const DialogAnswer answer = co_await _ui->showDialog(request);
    if (answer.actionId == QStringLiteral("cancel"))
        co_return ExistingFileAction::cancel;
    if (answer.actionId == QStringLiteral("add"))
        co_return ExistingFileAction::add;
    if (answer.actionId == QStringLiteral("overwrite"))
        co_return ExistingFileAction::overwrite;
    co_return std::nullopt;
}

namespace {

// Reading, rewriting and writing a downloaded KMZ is file work of unknown size: it runs on a
// worker and hands back the line to log. Built here, not inline in the coroutine, so that the
// worker's lambda and its copies live in an ordinary frame.
QFuture<QString> startAuthorNormalization(const QString &path)
{
    // Builds a string with a buffer of its own instead of sharing the caller's, so the worker
    // thread and the waiting coroutine have no string data in common.
    QString file(path.constData(), path.size());
    return QtConcurrent::run([file = std::move(file)]() -> QString {
        // Exceptions end here as a line for the log. The rewrite is an extra step, so its failure
        // does not fail the download.
        try {
            QFile input(file);
            if (!input.open(QIODevice::ReadOnly))
                throw FileSystemError(QStringLiteral("Cannot open file"), file, input.errorString());
            const QByteArray bytes = input.readAll();
            input.close();
            // An empty line tells the caller that there is nothing to log. It is returned for an
            // empty file and, below, for an author that needs no change.
            if (bytes.isEmpty())
                return {};
            const std::optional<QString> author = KmzMissionRewriter::readTemplateAuthor(bytes);
            if (KmzMissionRewriter::authorContainsZelvo(author))
                return {};
            writeFileReplacing(file, KmzMissionRewriter::rewriteTemplateAuthor(bytes));
            return QStringLiteral("Downloaded KMZ author normalized to \"zelvoBridge\" (previous author: ")
                + author.value_or(QStringLiteral("missing")) + QStringLiteral(").");
        } catch (const std::exception &e) {
            return QStringLiteral("Downloaded KMZ author normalization skipped: ") + errorText(e);
        }
    });
}

} // namespace

QCoro::Task<void> HomePageState::_normalizeDownloadedKmzAuthorIfNeeded(QString path)
{
    const auto alive = aliveToken();
    QFuture<QString> pending = startAuthorNormalization(path);
    const QString line = co_await pending;
    // The worker can finish after the page is gone. Its file work is done by then, and only the
    // log line is dropped.
    if (!alive.expired() && !line.isEmpty())
        _log(line);
}

// ---- DJI Fly -------------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_showDjiFlyStateDialog()
{
    const auto alive = aliveToken();
    if (!_mounted || !_selectedDevice || !_ui)
        co_return;
    DialogRequest request;
    // Only the state open gets the dialog with the close button. Any other state is shown as
    // unknown, with nothing to do but close the dialog.
    if (_djiFlyCheckState == DjiFlyCheckState::open) {
        request.kind = QStringLiteral("djiFlyOpen");
        request.title = trKey(QStringLiteral("djiFlyOpen"));
        request.body = trKey(QStringLiteral("djiFlyOpenBody"));
        DialogAction closeApp{QStringLiteral("closeDjiFly"), trKey(QStringLiteral("closeDjiFly")), true};
        // Without an ADB serial the button stays visible but disabled, since there is no
        // connection through which the app could be closed.
        closeApp.enabled = _djiFlyAdbSerial.has_value();
        // "Close" beside "Close DJI Fly" reads as the same thing: this one says it leaves the app alone.
        request.actions = {DialogAction{QStringLiteral("close"), trKey(QStringLiteral("leaveDjiFlyOpen"))}, closeApp};
    } else {
        request.kind = QStringLiteral("djiFlyUnknown");
        request.title = trKey(QStringLiteral("djiFlyUnknown"));
        request.body = trKey(QStringLiteral("djiFlyUnknownBody"));
        request.actions = {DialogAction{QStringLiteral("close"), trKey(QStringLiteral("close"))}};
    }
    const DialogAnswer answer = co_await _ui->showDialog(request);
    if (alive.expired())
        co_return;
    // The serial is tested again because it may have been cleared while the dialog was open.
    if (answer.actionId == QStringLiteral("closeDjiFly") && _djiFlyAdbSerial)
        co_await _forceStopDjiFly();
}

// Asks the device over ADB to stop the app, tells the user how the request went, then checks the
// state again. It is called from the state dialog and from the button in the overwrite
// confirmation.
QCoro::Task<void> HomePageState::_forceStopDjiFly()
{
    const auto alive = aliveToken();
    AdbTransport *adb = adbTransport();
    if (!_djiFlyAdbSerial || !adb)
        co_return;
    // A copy, so that the request and the log lines name the same device even if the member
    // changes during the await.
    const QString serial = *_djiFlyAdbSerial;
    std::optional<QString> failureText;
    try {
        co_await adb->forceStopPackage(serial, kDjiFlyPackage);
    } catch (const std::exception &e) {
        failureText = errorText(e);
    }
    if (alive.expired())
        co_return;
    if (!failureText) {
        _log(QStringLiteral("Requested DJI Fly close via ADB on ") + serial + QLatin1Char('.'));
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("djiFlyCloseSent")), MessageKind::success);
    } else {
        _log(QStringLiteral("DJI Fly close request failed on ") + serial + QStringLiteral(": ") + *failureText);
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("djiFlyCloseFailed"), {{QStringLiteral("error"), *failureText}}),
                                MessageKind::failure);
    }
    // The app needs a moment to go away before the check can see it closed.
    co_await QCoro::sleepFor(std::chrono::seconds(1));
    if (alive.expired())
        co_return;
    // Also runs after a failed request, so the state shown comes from a new check and not from the
    // assumption that the app was closed.
    co_await _refreshDjiFlyCheckState();
}

// ---- Small helpers -------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_refreshSingleDeviceMission(Device device, Mission mission)
{
    const auto alive = aliveToken();
    const auto service = _missionServiceForDevice(device);
    if (!service)
        co_return;
    const std::optional<Mission> reread =
        co_await service->loadMissionByUuid(device, mission.uuid, _waypointRootFromMission(mission));
    if (alive.expired() || !reread)
        co_return;
    _invalidateDevicePreviewCacheForMission(device, mission);
    // Whether the mission is the selected one is worked out after the read, by its KMZ path,
    // because the selection may have changed while the device answered.
    _upsertDeviceMission(*reread, _selectedMission && _selectedMission->kmzPath == mission.kmzPath);
}

// Recognises a lost device by its error text, since that text is all this method is given. The
// text is put in lower case first, so new phrases have to be written in lower case or they will
// not match.
bool HomePageState::_isLikelyMtpDeviceLostError(const QString &errorText)
{
    static const QStringList phrases = {
        QStringLiteral("0x80070002"),         QStringLiteral("parent path not found"),
        QStringLiteral("remote file not found"), QStringLiteral("device not found"),
        QStringLiteral("path not found"),     QStringLiteral("no raw devices found"),
        QStringLiteral("unable to initialize device"), QStringLiteral("unable to open raw device"),
        QStringLiteral("no mtp devices"),     QStringLiteral("libusb_claim_interface() = -3"),
    };
    const QString lower = errorText.toLower();
    for (const QString &phrase : phrases) {
        if (lower.contains(phrase))
            return true;
    }
    return false;
}

QString HomePageState::_waypointRootFromMission(const Mission &mission)
{
    // Two steps up: "/x/waypoint/ID/ID.kmz" gives "/x/waypoint/ID" and then "/x/waypoint".
    return devicePathDirname(devicePathDirname(mission.kmzPath));
}

QString HomePageState::_extensionFromPath(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // Without a dot, or with nothing after it, the answer is "png". Otherwise the extension comes
    // back in lower case and without the dot, so "a.JPG" gives "jpg".
    if (dot < 0 || dot == path.size() - 1)
        return QStringLiteral("png");
    return path.mid(dot + 1).toLower();
}

// Tries the units from small to large and returns at the first that fits. Whole-number division
// rounds down, so 119 minutes is still one hour ago.
QString HomePageState::_formatDate(const QDateTime &time) const
{
    const qint64 seconds = time.secsTo(_now());
    // A time in the future gives a negative number and also lands here, as does an invalid time,
    // for which secsTo returns 0.
    if (seconds < 45)
        return QStringLiteral("now");
    const qint64 minutes = seconds / 60;
    if (minutes < 2)
        return QStringLiteral("1 min ago");
    if (minutes < 60)
        return trKey(QStringLiteral("minsAgo"), {{QStringLiteral("value"), QString::number(minutes)}});
    const qint64 hours = seconds / 3600;
    if (hours < 2)
        return trKey(QStringLiteral("oneHourAgo"));
    if (hours < 24)
        return trKey(QStringLiteral("hoursAgo"), {{QStringLiteral("value"), QString::number(hours)}});
    const qint64 days = seconds / 86400;
    if (days < 2)
        return trKey(QStringLiteral("oneDayAgo"));
    if (days < 30)
        return trKey(QStringLiteral("daysAgo"), {{QStringLiteral("value"), QString::number(days)}});
    // A month counts as 30 days and a year as 365. From 360 to 364 days there are 12 months but 0
    // years; the test for fewer than two years takes that case too, so it reads as one year.
    const qint64 months = days / 30;
    if (months < 2)
        return trKey(QStringLiteral("oneMonthAgo"));
    if (months < 12)
        return trKey(QStringLiteral("monthsAgo"), {{QStringLiteral("value"), QString::number(months)}});
    const qint64 years = days / 365;
    if (years < 2)
        return trKey(QStringLiteral("oneYearAgo"));
    return trKey(QStringLiteral("yearsAgo"), {{QStringLiteral("value"), QString::number(years)}});
}

QString HomePageState::_formatDateTimeExact(const QDateTime &time) const
{
    return time.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

DialogCard HomePageState::_buildLargePreviewCard(const std::optional<QByteArray> &previewBytes, const QString &caption) const
{
    DialogCard card;
    card.title = caption;
    // Without bytes the card has only its caption. The caller may then set pendingImage so that
    // the picture is filled in later.
    if (previewBytes)
        card.imageBytes = *previewBytes;
    return card;
}

void HomePageState::_openExternalUrl(const QString &url)
{
    // Decided by the address text alone: "download" anywhere in it, in any letter case, is enough.
    // The shutdown runs detached, so the page opens without waiting for it.
    if (url.toLower().contains(QStringLiteral("download"))) {
        // The user is about to install an update: an idle adb server would hold the old binary.
        if (AdbTransport *adb = adbTransport())
            runDetached(adb->shutdownServerIfIdle(), QStringLiteral("[ADB] Server shutdown failed"));
    }
    openExternalUrl(url);
}

} // namespace zelvo
