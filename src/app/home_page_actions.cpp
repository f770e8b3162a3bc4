// The context menus of the two mission lists and the actions only they offer: saving preview
// pictures, deleting a local mission, opening the details of a mission.
#include "app/home_page_state.h"
#include "app/detached_task.h"

#include "app/home_texts.h"
#include "core/errors/app_error.h"
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/platform/safe_file_write.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

namespace zelvo {

// ---- Menus ---------------------------------------------------------------------------------

QList<MenuItem> HomePageState::_deviceMissionMenuItems(const Mission &mission) const
{
    // The values here are the keys that _performDeviceMissionMenuAction compares against, so a
    // renamed or added item has to change in both places. The restore item tests for a selected
    // device first, because && then skips the dereference when none is selected.
    return {
        MenuItem{QStringLiteral("download_kmz"), trKey(QStringLiteral("sendToLocalAdd")), true},
        MenuItem{QStringLiteral("details"), trKey(QStringLiteral("details")), true},
        MenuItem{QStringLiteral("download_preview"), trKey(QStringLiteral("downloadPreviewImage")),
                 mission.hasPreview && mission.previewPath.has_value()},
        MenuItem{QStringLiteral("restore_version"), trKey(QStringLiteral("restorePreviousVersion")),
                 _selectedDevice.has_value() && !_missionVersions(*_selectedDevice, mission).isEmpty()},
    };
}

QList<MenuItem> HomePageState::_localMissionMenuItems(const LocalMission &) const
{
    // Each item is enabled without conditions, which is why _performLocalMissionMenuAction
    // dispatches on the value alone and does not rebuild this list to check it.
    return {
        MenuItem{QStringLiteral("send_to_device"), trKey(QStringLiteral("sendToDeviceOverwrite")), true},
        MenuItem{QStringLiteral("download_local_preview"), trKey(QStringLiteral("downloadPreviewImage")), true},
        MenuItem{QStringLiteral("details"), trKey(QStringLiteral("details")), true},
        MenuItem{QStringLiteral("delete_local_mission"), trKey(QStringLiteral("deleteMission")), true},
    };
}

QCoro::Task<void> HomePageState::_performDeviceMissionMenuAction(Mission mission, QString value)
{
    // A disabled item can still arrive from a stale menu; it must not act.
    for (const MenuItem &item : _deviceMissionMenuItems(mission)) {
        // The menu is rebuilt from the present state and searched for the chosen value, so the
        // enabled flags are those of now and not those of when the menu opened. A value that
        // matches no item runs off the end of the loop and does nothing.
        if (item.value != value)
            continue;
        if (!item.enabled)
            co_return;
        if (value == QStringLiteral("download_kmz"))
            co_await _downloadMissionKmz(mission);
        else if (value == QStringLiteral("details"))
            co_await _showDeviceMissionDetails(mission);
        else if (value == QStringLiteral("download_preview"))
            co_await _downloadMissionPreview(mission);
        else if (value == QStringLiteral("restore_version"))
            co_await _restoreMissionVersion(mission);
        co_return;
    }
}

QCoro::Task<void> HomePageState::_performLocalMissionMenuAction(LocalMission mission, QString value)
{
    if (value == QStringLiteral("send_to_device"))
        co_await _sendLocalMissionToSelectedDevice(mission);
    else if (value == QStringLiteral("download_local_preview"))
        co_await _downloadLocalMissionPreview(mission);
    else if (value == QStringLiteral("details"))
        co_await _showLocalMissionDetails(mission);
    else if (value == QStringLiteral("delete_local_mission"))
        co_await _deleteLocalMission(mission);
}

void HomePageState::_showMissionContextMenu(const Mission &mission, const QPoint &globalPosition)
{
    // The references only have to live until this call: the coroutine takes its mission and
    // position by value, so its frame holds copies that outlast the caller while the menu is open.
    runDetached(_runMissionContextMenu(mission, globalPosition), QStringLiteral("[UI] Mission context menu failed"));
}

void HomePageState::_showLocalMissionContextMenu(const LocalMission &mission, const QPoint &globalPosition)
{
    runDetached(_runLocalMissionContextMenu(mission, globalPosition), QStringLiteral("[UI] Mission context menu failed"));
}

QCoro::Task<void> HomePageState::_runMissionContextMenu(Mission mission, QPoint globalPosition)
{
    // Taken before the first suspension. The page can be destroyed while the menu is open, and
    // after that only this local token may be consulted, not a member.
    const auto alive = aliveToken();
    if (!_ui)
        co_return;
    const QString value = co_await _ui->showContextMenu(_deviceMissionMenuItems(mission), globalPosition);
    // The token is tested first after resuming, since the next step calls a member function. An
    // empty value is treated as nothing chosen.
    if (alive.expired() || value.isEmpty())
        co_return;
    co_await _performDeviceMissionMenuAction(mission, value);
}

QCoro::Task<void> HomePageState::_runLocalMissionContextMenu(LocalMission mission, QPoint globalPosition)
{
    const auto alive = aliveToken();
    if (!_ui)
        co_return;
    // The mission is selected before the menu opens, so the repaint can show which one the menu
    // belongs to. The selection stays even when the menu ends without a choice.
    _selectedLocalMission = mission;
    _repaint();
    const QString value = co_await _ui->showContextMenu(_localMissionMenuItems(mission), globalPosition);
    if (alive.expired() || value.isEmpty())
        co_return;
    co_await _performLocalMissionMenuAction(mission, value);
}

// ---- Preview pictures ----------------------------------------------------------------------

QString HomePageState::_detectImageExtension(const QByteArray &bytes)
{
    // The length is given explicitly because these are binary signatures, matched against the
    // first bytes of the picture: three for JPEG, eight for PNG.
    static const QByteArray jpeg("\xFF\xD8\xFF", 3);
    static const QByteArray png("\x89PNG\r\n\x1A\n", 8);
    if (bytes.startsWith(jpeg))
        return QStringLiteral("jpg");
    if (bytes.startsWith(png))
        return QStringLiteral("png");
    // Anything unrecognised, including data shorter than a signature, is named jpg, so the caller
    // gets a usable extension in each case.
    return QStringLiteral("jpg");
}

QCoro::Task<void> HomePageState::_downloadMissionPreview(Mission mission)
{
    const auto alive = aliveToken();
    // A non-null service is also taken as proof that a device is selected and a local folder is
    // set: both optionals are dereferenced just below without a further test.
    const auto service = _serviceForDownloadFromSelectedDevice();
    if (!service)
        co_return;
    // Device and folder are copied before the first co_await, so the download keeps its source and
    // target even if the user selects something else in the meantime.
    const Device device = *_selectedDevice;
    const QString folder = *_localFolderPath;
    // Checked before the downloading flag is set, so this early return has no state to undo. It
    // also makes the later dereference of previewPath valid.
    if (!mission.hasPreview || !mission.previewPath) {
        _log(QStringLiteral("Preview not available for mission ") + mission.uuid + QLatin1Char('.'));
        co_return;
    }

    _pauseMissionWaypointBackground();
    // Once this is set, success and failure both have to reach _finishDownloadFromSelectedDevice
    // below. The only return in between is for a page that no longer exists.
    _isDownloading = true;
    _repaint();
    _log(QStringLiteral("Downloading preview image for mission ") + mission.uuid + QStringLiteral("..."));

    std::optional<QString> failureText;
    try {
        const std::optional<QByteArray> bytes = co_await service->loadPreviewBytes(device, mission);
        if (alive.expired())
            co_return;
        // No bytes and zero bytes count as the same failure, and the throw comes before any write,
        // so an earlier preview file is not replaced by an empty one.
        if (!bytes || bytes->isEmpty())
            throw StateError(QStringLiteral("Preview image not readable from device"));
        // mkpath also succeeds when the folder already exists, so this fails only if the folder is
        // absent and cannot be made.
        if (!QDir().mkpath(folder))
            throw FileSystemError(QStringLiteral("Cannot create local missions folder"), folder);
        // The extension follows the content, not the name on the device. A mission with uuid ABC
        // whose bytes start with the PNG signature is saved as ABC_preview.png in the local
        // folder.
        const QString target =
            folder + QLatin1Char('/') + mission.uuid + QStringLiteral("_preview.") + _detectImageExtension(*bytes);
        writeFileReplacing(target, *bytes);
        _log(QStringLiteral("Preview download completed: ") + *mission.previewPath + QStringLiteral(" -> ") + target);
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("previewSavedTo"), {{QStringLiteral("path"), target}}),
                                MessageKind::success);
    } catch (const std::exception &e) {
        failureText = errorText(e);
    }
    // Called after success too, with failureText empty; the prefix and text key matter only when
    // it holds an error.
    _finishDownloadFromSelectedDevice(failureText, QStringLiteral("Preview download error: "),
                                      QStringLiteral("previewDownloadFailed"));
}

QCoro::Task<void> HomePageState::_downloadLocalMissionPreview(LocalMission mission)
{
    const auto alive = aliveToken();
    std::optional<QString> failureText;
    try {
        const std::optional<QByteArray> bytes = co_await _loadLocalPreview(mission);
        if (alive.expired())
            co_return;
        if (!bytes || bytes->isEmpty())
            throw StateError(QStringLiteral("Preview cannot be generated for this local mission"));
        // The picture goes next to the mission's own KMZ, so this action does not need a
        // configured local folder or a selected device.
        const QFileInfo kmz(mission.path);
        const QString folder = kmz.absolutePath();
        if (!QDir().mkpath(folder))
            throw FileSystemError(QStringLiteral("Cannot create folder"), folder);
        QString stem = mission.fileName;
        // The suffix is removed whatever its case: Field.KMZ loses its last four characters and
        // gives Field_preview.png. A name without the suffix is kept whole.
        if (stem.endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive))
            stem.chop(4);
        const QString target = folder + QLatin1Char('/') + stem + QStringLiteral("_preview.png");
        writeFileReplacing(target, *bytes);
        _log(QStringLiteral("Local preview saved: ") + target);
        if (_mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("previewSavedTo"), {{QStringLiteral("path"), target}}),
                                MessageKind::success);
    } catch (const std::exception &e) {
        failureText = errorText(e);
    }
    if (failureText)
        _reportActionFailure(QStringLiteral("Local preview save error: "), QStringLiteral("previewSaveFailed"), *failureText);
}

// Logs logPrefix + error and shows the failure message bar of textKey with {error}.
void HomePageState::_reportActionFailure(const QString &logPrefix, const QString &textKey, const QString &error)
{
    // The log line is written in any case, while the message bar needs a mounted page with a UI,
    // so a failure without a window still leaves a trace.
    _log(logPrefix + error);
    if (_mounted && _ui)
        _ui->showMessageBar(trKey(textKey, {{QStringLiteral("error"), error}}), MessageKind::failure);
}

// ---- Deleting a local mission --------------------------------------------------------------

QCoro::Task<void> HomePageState::_deleteLocalMission(LocalMission mission)
{
    const auto alive = aliveToken();
    // The dialog loads a preview and then waits for the user, so the page may be gone by the time
    // it answers. Nothing has been touched on disk up to this point.
    const bool confirmed = co_await _confirmDeleteLocalDialog(mission);
    if (alive.expired() || !confirmed)
        co_return;
    std::optional<QString> failureText;
    try {
        // To the trash, not gone: a mission deleted by mistake can still be taken back.
        const QString trashed = moveFileToTrash(mission.path);
        _log(QStringLiteral("Local mission deleted: ") + mission.fileName);
        // moveFileToTrash may return an empty string for the new place; the log then names the
        // original path instead.
        _log(QStringLiteral("Moved to the trash: ") + (trashed.isEmpty() ? mission.path : trashed));
        // Compared by path at this moment, because the selection may have moved to another mission
        // while the dialog was open. That other selection must survive the deletion.
        if (_selectedLocalMission && _selectedLocalMission->path == mission.path) {
            _selectedLocalMission.reset();
            _repaint();
        }
        // The list still contains the removed file until the folder is scanned again.
        co_await _scanLocalMissions();
        if (alive.expired())
            co_return;
    } catch (const std::exception &e) {
        failureText = errorText(e);
    }
    if (failureText)
        _reportActionFailure(QStringLiteral("Delete local mission error: "), QStringLiteral("deleteLocalMissionFailed"), *failureText);
}

QCoro::Task<bool> HomePageState::_confirmDeleteLocalDialog(LocalMission mission)
{
    const auto alive = aliveToken();
    const std::optional<QByteArray> preview = co_await _loadLocalPreview(mission);
    // Answering false makes _deleteLocalMission stop, so a page that vanished while the preview
    // loaded deletes nothing.
    if (alive.expired())
        co_return false;
    // Which file, and that it can still be taken back from the trash; Enter keeps the mission.
    const QString message = trKey(QStringLiteral("confirmDeleteLocalMission")) + QStringLiteral("\n\n")
                            + trKey(QStringLiteral("deleteLocalMissionToTrash"), {{QStringLiteral("file"), mission.fileName}});
    co_return co_await _confirmSinglePreviewDialog(preview, message, trKey(QStringLiteral("local")),
                                                   trKey(QStringLiteral("deleteLocalMissionTitle")), true);
}

QCoro::Task<bool> HomePageState::_confirmSinglePreviewDialog(std::optional<QByteArray> previewBytes, QString message,
                                                             QString caption, QString title, bool destructive)
{
    // With nobody to ask, the answer is no. A destructive caller therefore cannot go ahead without
    // a visible confirmation.
    if (!_mounted || !_ui)
        co_return false;
    DialogRequest request;
    request.kind = QStringLiteral("confirmSinglePreview");
    request.title = title;
    // The body stays unset for a message of nothing but whitespace; otherwise the text is used
    // untrimmed, with its line breaks.
    if (!message.trimmed().isEmpty())
        request.body = message;
    request.cards = {_buildLargePreviewCard(previewBytes, caption)};
    request.extra.insert(QStringLiteral("width"), 460);
    request.extra.insert(QStringLiteral("scrollable"), true);
    DialogAction no{QStringLiteral("no"), trKey(QStringLiteral("no"))};
    DialogAction yes{QStringLiteral("yes"), trKey(QStringLiteral("yes")), !destructive};
    // Where yes destroys, no is the answer a stray Enter gives.
    no.isDefault = destructive;
    request.actions = {no, yes};
    const DialogAnswer answer = co_await _ui->showDialog(request);
    // Only the exact id of the yes button confirms. Any other answer, an empty id included, counts
    // as no.
    co_return answer.actionId == QStringLiteral("yes");
}

// ---- Details -------------------------------------------------------------------------------

namespace {

// Thrown as a StateError by _openMissionDetails, so this text ends up in the log and in the
// failure message bar.
const QString kUnparsableDetails = QStringLiteral("Unable to parse mission details from KMZ");

std::optional<MissionDetailsData> parseDetailsBytes(const QByteArray &bytes)
{
    std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(bytes);
    // A mission that parses but has no waypoints is treated like one that does not parse, so
    // callers have a single empty case and the dialog is not opened without waypoints.
    if (!details || details->waypoints.isEmpty())
        return std::nullopt;
    return details;
}

// Read and parsed on a worker: a large KMZ must not freeze the window. Built outside the
// coroutine so the future is a plain named value when it is awaited.
QFuture<std::optional<MissionDetailsData>> parseDetailsInBackground(QByteArray bytes)
{
    // The bytes are moved into the lambda, so the worker owns them and does not depend on the
    // awaiting coroutine's frame, which may end first.
    return QtConcurrent::run([bytes = std::move(bytes)] { return parseDetailsBytes(bytes); });
}

QFuture<std::optional<MissionDetailsData>> readAndParseDetailsInBackground(QString path)
{
    return QtConcurrent::run([path = std::move(path)]() -> std::optional<MissionDetailsData> {
        // The file is opened and read on the worker as well, not just parsed. A throw here is
        // stored in the future and comes out at the co_await, where _openMissionDetails catches it
        // like any other failure.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("Cannot open file"), path, file.errorString());
        return parseDetailsBytes(file.readAll());
    });
}

QString failureText(const std::exception_ptr &failure)
{
    // An exception_ptr cannot be inspected directly; throwing it again is the way to get the typed
    // error back for errorText.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// Device missions are identified by uuid and local ones by file name, hence the key as a
// parameter. The path has the same key for both.
QVariantMap missionExtras(const QString &nameKey, const QString &name, const QString &path)
{
    return {{nameKey, name}, {QStringLiteral("mission_path"), path}};
}

} // namespace

QCoro::Task<void> HomePageState::_presentMissionDetails(MissionDetailsDialogRequest request)
{
    const auto alive = aliveToken();
    // A count and not a flag, because a second details dialog can be opened while the first is
    // still showing: the loading guard is released before the dialog appears. With two open,
    // closing one leaves 1, so details still count as open.
    ++_openMissionDetailsDialogs;
    _syncMissionDetailsOpenStateToNative();
    try {
        if (_ui)
            co_await _ui->showMissionDetailsDialog(request);
    } catch (...) {
        // The count is taken back on failure too, or the details would count as open from then on.
        // If the page is gone its members are left alone, but the error still travels on to the
        // caller.
        if (!alive.expired()) {
            _openMissionDetailsDialogs = std::max(0, _openMissionDetailsDialogs - 1);
            _syncMissionDetailsOpenStateToNative();
        }
        throw;
    }
    if (alive.expired())
        co_return;
    _openMissionDetailsDialogs = std::max(0, _openMissionDetailsDialogs - 1);
    _syncMissionDetailsOpenStateToNative();
}

QCoro::Task<void> HomePageState::_showDeviceMissionDetails(Mission mission)
{
    // One load at a time: a second request while the flag is set is dropped, not queued.
    if (!_selectedDevice || _isLoadingMissionDetails)
        co_return;
    const Device device = *_selectedDevice;
    UsageEventDetails requested;
    requested.result = connectionTypeName(device.connectionType);
    // Recorded before the service check, so a request that cannot be served is counted as well.
    _trackUsageEvent(QStringLiteral("mission_details_requested"), QStringLiteral("device_missions"), requested);
    // Only a check before the loading state begins. The service itself is fetched again in
    // _openMissionDetails, after the preview has been awaited.
    if (!_missionServiceOrLog(device))
        co_return;
    co_await _openMissionDetails(device, mission, std::nullopt);
}

QCoro::Task<void> HomePageState::_showLocalMissionDetails(LocalMission mission)
{
    if (_isLoadingMissionDetails)
        co_return;
    UsageEventDetails requested;
    requested.result = QStringLiteral("local");
    _trackUsageEvent(QStringLiteral("mission_details_requested"), QStringLiteral("local_missions"), requested);
    co_await _openMissionDetails(std::nullopt, std::nullopt, mission);
}

QCoro::Task<void> HomePageState::_openMissionDetails(std::optional<Device> device, std::optional<Mission> mission,
                                                     std::optional<LocalMission> local)
{
    const auto alive = aliveToken();
    // Callers pass either device and mission together, or local alone. If one of the pair is
    // missing, local is dereferenced without a test, so it must be set.
    const bool onDevice = device && mission;
    _isLoadingMissionDetails = true;
    _repaint();
    // Kept outside the try block so that the handler only stores the error. The state is then
    // touched after the check that the page still exists.
    std::exception_ptr failure;
    try {
        // The preview first, then the mission's own file: from the device, or read and parsed
        // off the UI thread from the local folder.
        std::optional<QByteArray> preview;
        std::optional<MissionDetailsData> details;
        // For a device mission the uuid is a provisional title, replaced once the KMZ has been
        // read; a local mission keeps its file name.
        QString title = onDevice ? mission->uuid : local->fileName;
        if (onDevice) {
            preview = co_await _loadPreview(*mission);
            if (alive.expired())
                co_return;
            // Looked up after the preview's co_await, as the service may no longer be available by
            // then.
            const auto service = _missionServiceForDevice(*device);
            if (!service)
                throw StateError(QStringLiteral("Mission service not configured"));
            const std::optional<QByteArray> kmz = co_await service->loadMissionKmzBytes(*device, *mission);
            if (alive.expired())
                co_return;
            if (!kmz || kmz->isEmpty())
                throw StateError(QStringLiteral("Mission KMZ not readable from device"));
            // Named by the bytes just read: the listing's digest may be older than the device copy.
            title = _deviceMissionDisplayName(mission->withKmzBytes(*kmz));
            auto parsing = parseDetailsInBackground(*kmz);
            details = co_await parsing;
        } else {
            preview = co_await _loadLocalPreview(*local);
            if (alive.expired())
                co_return;
            auto reading = readAndParseDetailsInBackground(local->path);
            details = co_await reading;
        }
        if (alive.expired())
            co_return;
        // Turned into an exception so that unreadable contents take the same reporting path as a
        // failed read.
        if (!details)
            throw StateError(kUnparsableDetails);
        // Released before the dialog is awaited: loading is over, and holding the flag would block
        // other details for as long as this dialog stays open.
        _isLoadingMissionDetails = false;
        _repaint();
        if (!_mounted)
            co_return;
        // Named, not a braced temporary: GCC 12 destroys such temporaries twice around co_await.
        MissionDetailsDialogRequest request;
        request.previewBytes = preview;
        request.title = title;
        request.dateText = _formatDateTimeExact(onDevice ? mission->modifiedAt : local->modifiedAt);
        request.path = onDevice ? mission->kmzPath : local->path;
        request.details = *details;
        // Awaited inside the try block, so a dialog that fails to show is reported like a failed
        // load.
        co_await _presentMissionDetails(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return;
    // A throw during loading skips the reset above. Without this one the flag would stay set and
    // each later request for details would be dropped.
    if (_isLoadingMissionDetails) {
        _isLoadingMissionDetails = false;
        _repaint();
    }
    if (!failure)
        co_return;
    UsageEventDetails failed;
    failed.result = QStringLiteral("exception");
    // The exception itself goes into the usage event, while the log and the message bar get its
    // text through failureText.
    failed.error = failure;
    if (onDevice) {
        failed.device = *device;
        failed.extra = missionExtras(QStringLiteral("mission_uuid"), mission->uuid, mission->kmzPath);
        _trackUsageEvent(QStringLiteral("mission_details_fail"), QStringLiteral("device_missions"), failed);
        _reportActionFailure(QStringLiteral("Mission details error: "), QStringLiteral("unableOpenMissionDetails"),
                             failureText(failure));
    } else {
        // The user sees the same message as for a device mission; only the log prefix and the
        // usage fields tell the two apart.
        failed.extra = missionExtras(QStringLiteral("mission_name"), local->fileName, local->path);
        _trackUsageEvent(QStringLiteral("mission_details_fail"), QStringLiteral("local_missions"), failed);
        _reportActionFailure(QStringLiteral("Local mission details error: "), QStringLiteral("unableOpenMissionDetails"),
                             failureText(failure));
    }
}

} // namespace zelvo
