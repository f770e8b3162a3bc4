// What happens to a device mission when a send or a restore fails, the failure message that says
// so, the local version store behind "Restore previous version", and the restore itself.
#include "app/home_page_state.h"

#include "app/detached_task.h"
#include "app/home_texts.h"
#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/missions/mission_write_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace zelvo {

namespace {

// Throws FileSystemError on a failed open, a short write or a failed flush, so a caller never
// uploads a half-written file. The flush is part of the check because QFile buffers: write() can
// accept every byte and a full disk shows up only when the buffer goes out.
void writeScratch(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("Cannot write file for upload"), path, file.errorString());
}

// Gives the part after the last dot in lower case, without the dot: "map.PNG" gives "png", and a
// path without a suffix gives the fallback.
QString suffixOf(const QString &path, const QString &fallback)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix.isEmpty() ? fallback : suffix;
}

// Returns nullopt only when the file cannot be opened; an empty file comes back as an empty array,
// so callers that need content must check it themselves. The whole file is read into memory, so
// any size limit has to be applied before the call.
std::optional<QByteArray> readLocal(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

// These words go into the log in English; what the user reads is chosen separately through
// translation keys in _showTransferFailure.
QString HomePageState::missionStateName(MissionStateAfterFailure state)
{
    switch (state) {
    case MissionStateAfterFailure::unchanged:
        return QStringLiteral("unchanged");
    case MissionStateAfterFailure::restored:
        return QStringLiteral("restored from the saved copy");
    case MissionStateAfterFailure::replaced:
        return QStringLiteral("replaced");
    case MissionStateAfterFailure::unknown:
        return QStringLiteral("unknown");
    }
    // Reached only by a value outside the four enumerators, which then logs as an empty name.
    return {};
}

// Returns true only on a positive answer from the service. A query that throws counts as not
// connected, with its text kept for the log and the failure details. On false the user has already
// been told where a UI is present, so the caller just stops.
QCoro::Task<bool> HomePageState::_ensureDeviceStillConnected(Device device, std::shared_ptr<MissionService> service)
{
    // The token is taken before the first suspension, while the object certainly exists. After
    // each co_await it must be checked before any member is touched, because the page may have
    // been destroyed in the meantime.
    const auto alive = aliveToken();
    bool connected = false;
    QString detail;
    try {
        connected = co_await service->isDeviceStillConnected(device);
    } catch (const std::exception &e) {
        detail = errorText(e);
    }
    // The page is gone, so not even a log line is possible; false makes the caller stop as well.
    if (alive.expired())
        co_return false;
    if (connected)
        co_return true;
    _log(QStringLiteral("Device ") + device.name + QStringLiteral(" (") + device.id
         + QStringLiteral(") is no longer connected; nothing was sent.") + (detail.isEmpty() ? QString() : QLatin1Char(' ') + detail));
    if (_mounted && _ui) {
        _ui->showFailure(trKey(QStringLiteral("deviceNoLongerConnected"), {{QStringLiteral("device"), device.name}}),
                         (detail.isEmpty() ? device.id + QStringLiteral(" is not in the device listing.")
                                           : errorSummary(detail))
                             + QStringLiteral("\n\n")
                             + trKey(QStringLiteral("failureDetailsLog"),
                                     {{QStringLiteral("path"), StartupDiagnostics::instance().logFilePath()}}));
    }
    // Runs on its own so that the caller gets its answer without waiting for the new device
    // listing.
    runDetached(_refreshDevices(false), QStringLiteral("[UI] Device refresh failed"));
    co_return false;
}

// A store that cannot be read gives an empty list, the same as a mission without saved versions.
// _restoreMissionVersion then refuses any version number instead of failing with an exception.
QList<MissionVersion> HomePageState::_missionVersions(const Device &device, const Mission &mission) const
{
    try {
        return MissionVersionStore(missionVersionStoreRoot).versionsAt(device.id, mission.uuid, mission.kmzPath);
    } catch (const std::exception &) {
        return {};
    }
}

// Needs the result of beginMissionReplace, which carries the mission's current bytes, and must run
// before the first upload. It saves under device id, mission uuid and KMZ path, the same three
// keys _missionVersions looks up; changing one side alone would hide the saved versions.
void HomePageState::_storeMissionVersionForUndo(const Device &device, const MissionReplace &replace)
{
    // With no old mission on the device, or no bytes read from it, there is nothing to go back to.
    // This is a normal return, so the send goes on without an undo copy.
    if (!replace.foundOnDevice || replace.currentKmz.isEmpty()) {
        _log(QStringLiteral("No current version of mission ") + replace.target.uuid + QStringLiteral(" to keep for undo."));
        return;
    }
    // Nothing is replaced without a copy to go back to: a failure here stops the send while the
    // device is still untouched.
    MissionVersionStore store(missionVersionStoreRoot);
    const MissionVersion version =
        store.save(device.id, replace.target.uuid, replace.destination.kmzPath, replace.currentKmz,
                   replace.destination.previewPath.value_or(QString()), replace.currentPreview);
    _log(QStringLiteral("Kept the current version of mission ") + replace.target.uuid + QStringLiteral(" for undo: ")
         + version.folder);
}

// Works out what the device holds after a failure and, if the old mission may be damaged, tries to
// write it back. The checks run from the most certain case to the least: committed, never begun,
// old mission still whole, no copy to write back, and finally the write-back itself. Errors of the
// write-back are logged and become "unknown", so the caller's original failure stays the one
// reported.
QCoro::Task<HomePageState::MissionStateAfterFailure>
HomePageState::_missionStateAfterFailedReplace(std::shared_ptr<MissionService> service, std::shared_ptr<MissionReplace> replace,
                                               std::exception_ptr failure, bool committed, QString scratchFolder)
{
    // After a commit the new mission is in place, and an error from later bookkeeping must not
    // cause the old one to be written over it.
    if (committed)
        co_return MissionStateAfterFailure::replaced;
    // No replace object means the failure came before or during beginMissionReplace, ahead of any
    // upload.
    if (!replace)
        co_return MissionStateAfterFailure::unchanged;
    bool oldWhole = true;
    // Rethrowing is the way to look at the type behind an exception_ptr. Only a MissionCommitError
    // says whether the old mission survived; any other type leaves oldWhole at true.
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const MissionCommitError &e) {
        oldWhole = e.oldMissionWhole();
    } catch (...) {
    }
    // Without batching the exception type does not decide: the old mission counts as whole until
    // its KMZ was written. For example, a failure in the preview upload after kmzWritten became
    // true gives oldWhole = false and leads to the write-back below.
    if (!replace->batched())
        oldWhole = !replace->kmzWritten;
    if (oldWhole)
        co_return MissionStateAfterFailure::unchanged;
    if (replace->currentKmz.isEmpty() || !service)
        co_return MissionStateAfterFailure::unknown;

    // The old KMZ may be gone: put the copy read before the replace back, through the same path.
    const auto alive = aliveToken();
    _log(QStringLiteral("Putting the previous version of mission ") + replace->target.uuid + QStringLiteral(" back on the device..."));
    try {
        QString folder = scratchFolder;
        std::optional<QTemporaryDir> own;
        // A scratch folder from the caller is used if it still exists; otherwise a temporary one
        // is made. QTemporaryDir deletes its folder when destroyed, so it is held in the coroutine
        // frame outside this inner block and outlives the uploads that read from it.
        if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
            own.emplace(QDir::tempPath() + QStringLiteral("/zelvobridge_restore_XXXXXX"));
            folder = own->path();
        }
        // The destination describes the mission as it was before the replace. The target will not
        // do here, since a batched restore rewrites its preview fields for the new version.
        const Mission previous = replace->destination;
        const QString kmzFile = folder + QStringLiteral("/previous.kmz");
        writeScratch(kmzFile, replace->currentKmz);
        // A fresh replace is begun rather than reusing the failed one, whose flags describe the
        // broken attempt.
        auto again = co_await service->beginMissionReplace(replace->device, previous,
                                                           _waypointRootFromMission(previous));
        if (alive.expired())
            co_return MissionStateAfterFailure::unknown;
        // Keeps the old preview's own format, so a mission that had "x.png" does not get its bytes
        // back under a jpg name.
        if (previous.previewPath)
            again->previewExtension = suffixOf(*previous.previewPath, QStringLiteral("jpg"));
        co_await service->uploadReplacementKmz(again, kmzFile, again->batched());
        // The preview goes back only if its bytes were read before the replace and the old mission
        // really pointed to one; otherwise the KMZ alone is put back.
        if (!replace->currentPreview.isEmpty() && previous.hasPreview && previous.previewPath) {
            const QString previewFile = folder + QStringLiteral("/previous.") + again->previewExtension;
            writeScratch(previewFile, replace->currentPreview);
            co_await service->uploadReplacementPreview(again, previewFile, again->batched());
        }
        if (again->batched())
            co_await service->commitMissionReplace(again);
        if (alive.expired())
            co_return MissionStateAfterFailure::unknown;
        _log(QStringLiteral("Previous version of mission ") + replace->target.uuid + QStringLiteral(" put back."));
        co_return MissionStateAfterFailure::restored;
    } catch (const std::exception &e) {
        _log(QStringLiteral("Putting the previous version back failed: ") + errorText(e));
    }
    co_return MissionStateAfterFailure::unknown;
}

// Builds one message from three parts: the headline with the device name, the state of the
// mission, and what to do next. The starting keys fit "unchanged"; "restored" changes only the
// state, while "replaced" and "unknown" also change the advice, since a plain retry does not fit
// them.
void HomePageState::_showTransferFailure(const QString &headlineKey, const Device &device, MissionStateAfterFailure state,
                                         const QString &technical)
{
    if (!_mounted || !_ui)
        return;
    QString stateKey = QStringLiteral("missionStateUnchanged");
    QString adviceKey = QStringLiteral("adviceRetry");
    switch (state) {
    case MissionStateAfterFailure::unchanged:
        break;
    case MissionStateAfterFailure::restored:
        stateKey = QStringLiteral("missionStateRestored");
        break;
    case MissionStateAfterFailure::replaced:
        stateKey = QStringLiteral("missionStateReplaced");
        adviceKey = QStringLiteral("adviceRefresh");
        break;
    case MissionStateAfterFailure::unknown:
        stateKey = QStringLiteral("missionStateUnknown");
        adviceKey = QStringLiteral("adviceReconnect");
        break;
    }
    // The device is named: after a failure the refreshed list may already show another one.
    const QString text = trKey(headlineKey, {{QStringLiteral("device"), device.name}}) + QLatin1Char(' ') + trKey(stateKey)
                         + QLatin1Char(' ') + trKey(adviceKey);
    // "Details" says what the tool said, in a few lines; the command with its whole output is in
    // the log, which the next line names.
    const QString details = errorSummary(technical) + QStringLiteral("\n\n")
                            + trKey(QStringLiteral("failureDetailsLog"),
                                    {{QStringLiteral("path"), StartupDiagnostics::instance().logFilePath()}});
    _ui->showFailure(text, details);
}

// Lists the devices again, re-reads the one mission whose state is in doubt, then resumes the
// background waypoint reads. Device and mission are taken by value because the caller's copies are
// gone by the time this detached coroutine continues.
QCoro::Task<void> HomePageState::_refreshAfterFailedTransfer(Device device, Mission mission)
{
    const auto alive = aliveToken();
    co_await _refreshDevices(false);
    if (alive.expired())
        co_return;
    // The refresh may have changed the selection. The mission is re-read only if the same device
    // is still selected over the same kind of connection, so its data cannot land in the list of
    // another device.
    if (_selectedDevice && _selectedDevice->id == device.id && _selectedDevice->connectionType == device.connectionType
        && !mission.uuid.isEmpty()) {
        try {
            co_await _refreshSingleDeviceMission(device, mission);
        } catch (const std::exception &e) {
            // The read may have failed because the controller went away meanwhile.
            if (!alive.expired())
                _log(QStringLiteral("Re-reading mission ") + mission.uuid + QStringLiteral(" failed: ") + errorText(e));
        }
        if (alive.expired())
            co_return;
    }
    _resumeMissionWaypointBackgroundForSelectedDevice();
}

// Checks everything that can be checked locally, asks the user, and only then starts the replace.
// Version numbers count from 1, and no number means 1. Apart from the early refusals and a
// cancelled dialog, the outcome is announced through restoreSucceeded or restoreFailed.
QCoro::Task<void> HomePageState::_restoreMissionVersion(Mission mission, std::optional<int> versionNumber)
{
    const auto alive = aliveToken();
    if (!_selectedDevice || _isSending) {
        _log(QStringLiteral("Select a device mission first."));
        co_return;
    }
    // A copy, because the selection can change during the awaits below while the restore must stay
    // with the device it began on.
    const Device device = *_selectedDevice;
    const auto service = _missionServiceOrLog(device);
    if (!service)
        co_return;
    const QList<MissionVersion> versions = _missionVersions(device, mission);
    const int number = versionNumber.value_or(1);
    // With two saved versions, 1 and 2 pass and become indexes 0 and 1; 0 and 3 are refused. This
    // also covers an empty list.
    if (number < 1 || number > versions.size()) {
        _log(QStringLiteral("No saved version ") + QString::number(number) + QStringLiteral(" of mission ") + mission.uuid
             + QLatin1Char('.'));
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("noSavedVersion")), MessageKind::failure);
        co_return;
    }
    const MissionVersion version = versions.at(number - 1);
    // A saved copy that is not a readable mission (cut short, damaged on disk) would replace a
    // working mission with a broken one: refuse it before the device is touched.
    {
        // The size is tested first so that an oversized file is never loaded into memory. Too
        // large, unopenable and not a mission all end in the same refusal.
        const std::optional<QByteArray> saved = QFileInfo(version.kmzFile).size() <= kmz::kMaxKmzFileBytes
                                                    ? readLocal(version.kmzFile)
                                                    : std::nullopt;
        if (!saved || !KmzWaypointParser::inspect(*saved).isMission) {
            _log(QStringLiteral("Saved version ") + QString::number(number) + QStringLiteral(" of mission ") + mission.uuid
                 + QStringLiteral(" is not a readable mission (") + version.kmzFile + QStringLiteral("); nothing was restored."));
            if (_mounted && _ui)
                _ui->showMessageBar(trKey(QStringLiteral("savedVersionUnreadable")), MessageKind::failure);
            Q_EMIT restoreFailed(QStringLiteral("The saved version is not a readable mission: ") + version.kmzFile);
            co_return;
        }
    }
    // Asked before the dialog, so the user does not confirm a restore for a device that has
    // already gone.
    if (!co_await _ensureDeviceStillConnected(device, service))
        co_return;
    if (alive.expired() || !_ui)
        co_return;

    DialogRequest request;
    request.kind = QStringLiteral("restoreVersion");
    request.title = trKey(QStringLiteral("restoreVersionTitle"));
    request.body = trKey(QStringLiteral("restoreVersionBody"), {{QStringLiteral("date"), _formatDateTimeExact(version.savedAt)}});
    const std::optional<QByteArray> current = co_await _loadPreview(mission);
    if (alive.expired())
        co_return;
    // The order matters: card 0 is the mission now on the device and card 1 the saved version, and
    // the subtitles below are set by index. A missing preview is passed on as nullopt.
    request.cards = {_buildLargePreviewCard(current, trKey(QStringLiteral("device"))),
                     _buildLargePreviewCard(version.previewFile.isEmpty() ? std::nullopt : readLocal(version.previewFile),
                                            trKey(QStringLiteral("savedVersion")))};
    // Both sides by name where the program knows one, so the pilot sees what comes back.
    request.cards[0].subtitle = _deviceMissionDisplayName(mission);
    // The saved file is looked up by its content digest, so a version sent earlier shows the name
    // recorded for those bytes; otherwise the uuid stands in.
    request.cards[1].subtitle =
        _missionNameStore().nameFor(mission.kmzPath, MissionNameStore::fileSha256(version.kmzFile)).value_or(mission.uuid);
    request.extra.insert(QStringLiteral("width"), 760);
    request.extra.insert(QStringLiteral("arrow"), QStringLiteral("left"));
    request.actions = {DialogAction{QStringLiteral("no"), trKey(QStringLiteral("no"))},
                       DialogAction{QStringLiteral("yes"), trKey(QStringLiteral("yes")), true}};
    const DialogAnswer answer = co_await _ui->showDialog(request);
    if (alive.expired())
        co_return;
    // Anything other than an explicit "yes" cancels, however the dialog was closed.
    if (answer.actionId != QStringLiteral("yes")) {
        _log(QStringLiteral("Restore cancelled."));
        co_return;
    }
    // Checked a second time because another send may have started while the dialog was open. No
    // co_await lies between this test and setting the flag, so nothing on the same thread can slip
    // in between.
    if (_isSending) {
        _log(QStringLiteral("Select a device mission first."));
        co_return;
    }

    _isSending = true;
    if (_mounted && _ui)
        _ui->dismissFailure();
    _repaint();
    _pauseDeviceBackgroundFetches();
    _log(QStringLiteral("Restoring mission ") + mission.uuid + QStringLiteral(" from the version saved at ")
         + version.savedAt.toString(Qt::ISODate) + QStringLiteral("..."));
    // Declared outside the try block because the failure handling below needs to know how far the
    // restore got: replace stays null until it has begun, and committed turns true only after the
    // commit.
    std::shared_ptr<MissionReplace> replace;
    std::optional<QString> failureText;
    std::exception_ptr failure;
    bool committed = false;
    try {
        replace = co_await service->beginMissionReplace(device, mission, _waypointRootFromMission(mission));
        if (alive.expired())
            co_return;
        // The version being replaced is itself saved, so a restore can be undone by another
        // restore. A throw here leaves the try block before any upload.
        _storeMissionVersionForUndo(device, *replace);
        const bool withPreview = !version.previewFile.isEmpty();
        // A batched replace commits what the target describes, so the target is set to the
        // mission's own place before uploading. With a saved preview "p.PNG", waypoint root R and
        // uuid U, previewPath becomes R/map_preview/U/U.png. Without one, the target keeps the
        // destination's preview fields.
        if (replace->batched()) {
            replace->target = replace->destination;
            if (withPreview) {
                replace->previewExtension = suffixOf(version.previewFile, QStringLiteral("jpg"));
                replace->target.hasPreview = true;
                replace->target.previewPath = _waypointRootFromMission(replace->destination) + QStringLiteral("/map_preview/")
                                              + mission.uuid + QLatin1Char('/') + mission.uuid + QLatin1Char('.')
                                              + replace->previewExtension;
            }
        }
        co_await service->uploadReplacementKmz(replace, version.kmzFile, replace->batched());
        if (alive.expired())
            co_return;
        if (withPreview) {
            co_await service->uploadReplacementPreview(replace, version.previewFile, replace->batched());
            if (alive.expired())
                co_return;
        }
        std::optional<Mission> restored = co_await service->commitMissionReplace(replace);
        if (alive.expired())
            co_return;
        // Set directly after the commit: if a later step throws, the state is reported as
        // "replaced" and the old mission is not written back over the restored one.
        committed = true;
        _invalidateDevicePreviewCacheForMission(device, mission);
        // The commit may succeed without returning the mission as read back. The entry is then
        // built from the old one with a new time, and the waypoint count is cleared because it
        // belonged to the replaced content.
        if (!restored) {
            restored = mission;
            restored->modifiedAt = QDateTime::currentDateTime();
            restored->waypointCount.reset();
        }
        // The version put back may be one the program sent earlier: it gets that name again.
        restored->kmzSha256 = MissionNameStore::fileSha256(version.kmzFile);
        // Has its own handler so that a name that cannot be recorded does not turn a completed
        // restore into a failure.
        try {
            _missionNameStore().recordKnownDigest(device.id, restored->kmzPath, restored->kmzSha256);
        } catch (const std::exception &e) {
            _log(QStringLiteral("Mission name not recorded for ") + restored->kmzPath + QStringLiteral(": ") + errorText(e));
        }
        // Fills the cache, just invalidated above, from the local file, which saves reading the
        // same picture back from the device.
        if (withPreview) {
            if (const auto bytes = readLocal(version.previewFile))
                _seedDevicePreviewCacheForMission(device, *restored, *bytes);
        }
        // The second argument is true only if this mission is the selected one, so a restore does
        // not pull the selection away from another mission.
        _upsertDeviceMission(*restored, _selectedMission && _selectedMission->kmzPath == mission.kmzPath);
        _log(QStringLiteral("Restore completed: ") + version.folder + QStringLiteral(" -> ") + restored->kmzPath);
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("missionRestored")), MessageKind::success);
        Q_EMIT restoreSucceeded(mission.uuid);
    } catch (const std::exception &e) {
        // The failure is only stored here because C++ does not allow co_await inside a catch
        // handler; the recovery, which has to await, runs after the block.
        failureText = errorText(e);
        failure = std::current_exception();
    }
    if (failureText) {
        _log(QStringLiteral("Restore error: ") + *failureText);
        // No scratch folder is handed over, so the write-back makes a temporary one of its own.
        const MissionStateAfterFailure state =
            co_await _missionStateAfterFailedReplace(service, replace, failure, committed, QString());
        if (alive.expired())
            co_return;
        _log(QStringLiteral("Mission ") + mission.uuid + QStringLiteral(" after the failed restore: ") + missionStateName(state));
        Q_EMIT restoreFailed(*failureText);
        _showTransferFailure(QStringLiteral("restoreFailedHeadline"), device, state, *failureText);
    }
    // Cleared only after the recovery has finished, so no other send can start while the old
    // version is being put back.
    _isSending = false;
    if (_mounted)
        _repaint();
    // Both branches end the pause of background fetches made at the start: the refresh resumes
    // them as its last step, the success path does so directly.
    if (failureText)
        runDetached(_refreshAfterFailedTransfer(device, mission), QStringLiteral("[UI] Refresh after a failed restore failed"));
    else
        _resumeMissionWaypointBackgroundForSelectedDevice();
}

} // namespace zelvo
