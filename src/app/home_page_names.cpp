// Device missions under the names of the local files they came from: recording after a send, a
// restore or a download, and the look-up the lists and dialogs use.
#include "app/home_page_state.h"

#include "core/errors/app_error.h"
#include "app/home_texts.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/platform/preference_files.h"
#include "core/platform/safe_file_write.h"

#include <QFile>
#include <QFileInfo>

namespace zelvo {

namespace {
// A mission is a few hundred kilobytes; a drop of something far larger is not one.
constexpr qint64 kMaxDroppedKmzBytes = 256LL * 1024 * 1024;
const QString kSortOrderFile = QStringLiteral("mission_sort_order.txt");
const QString kNameBandFile = QStringLiteral("device_preview_name_band.txt");

// A path that could not be resolved and a file that is not there give the same nullopt, so the
// loader below keeps the value already in memory in both cases.
std::optional<QString> readIfPresent(const std::optional<QString> &file)
{
    if (!file || !QFileInfo::exists(*file))
        return std::nullopt;
    return readPreferenceText(*file);
}
} // namespace

// Each value is taken over only when its text is understood; otherwise the member keeps what it
// had. For the name band, " On\n" is trimmed and lowered to "on" and sets true, while "1" changes
// nothing.
void HomePageState::_loadMissionListPreferences()
{
    if (const auto text = readIfPresent(_resolvePreferenceFile(kSortOrderFile))) {
        if (const auto order = parseMissionSortOrder(*text))
            _missionSortOrder = *order;
    }
    if (const auto text = readIfPresent(_resolvePreferenceFile(kNameBandFile))) {
        const QString value = text->trimmed().toLower();
        if (value == QStringLiteral("on") || value == QStringLiteral("off"))
            _writeMissionNameOnDevicePreview = value == QStringLiteral("on");
    }
    _repaint();
}

// Memory and screen change before the file is written, so an unresolved path or a failed write
// costs no more than the persistence: the new order still holds for this run. The early return on
// an equal value spares a repaint and a write.
void HomePageState::_setMissionSortOrder(MissionSortOrder order)
{
    if (order == _missionSortOrder)
        return;
    _missionSortOrder = order;
    _repaint();
    if (const auto file = _resolvePreferenceFile(kSortOrderFile))
        writePreferenceText(*file, missionSortOrderName(order));
}

// This setter writes no preference file, unlike those for the sort order and the name band.
void HomePageState::_setMissionFilterText(const QString &text)
{
    if (text == _missionFilterText)
        return;
    _missionFilterText = text;
    _repaint();
}

void HomePageState::_setWriteMissionNameOnDevicePreview(bool on)
{
    if (on == _writeMissionNameOnDevicePreview)
        return;
    _writeMissionNameOnDevicePreview = on;
    _repaint();
    if (const auto file = _resolvePreferenceFile(kNameBandFile))
        writePreferenceText(*file, on ? QStringLiteral("on") : QStringLiteral("off"));
}

// The store is made on first use and made again when the version root differs from the one it was
// built for. A rebuild destroys the earlier store, so use the returned reference at once and do
// not keep it across a wait.
MissionNameStore &HomePageState::_missionNameStore() const
{
    const QString root = MissionVersionStore(missionVersionStoreRoot).root();
    if (!_names || _namesRoot != root) {
        _names = std::make_unique<MissionNameStore>(MissionNameStore::fileForVersionRoot(root));
        _namesRoot = root;
    }
    return *_names;
}

// Without a digest there is nothing to look a name up by. The background counting in
// home_page_preview.cpp can fill in kmzSha256 later, and from then on the same mission can get its
// name here.
std::optional<QString> HomePageState::_deviceMissionName(const Mission &mission) const
{
    if (mission.kmzSha256.isEmpty())
        return std::nullopt;
    return _missionNameStore().nameFor(mission);
}

QString HomePageState::_deviceMissionDisplayName(const Mission &mission) const
{
    return _deviceMissionName(mission).value_or(mission.uuid);
}

// Standard exceptions from the store end here as a log line, so a name that cannot be recorded
// does not fail the operation that called this.
void HomePageState::_recordDeviceMissionName(const Device &device, const QString &kmzPath, const QString &localName,
                                             const QByteArray &sha256)
{
    try {
        _missionNameStore().record(device.id, kmzPath, localName, sha256);
    } catch (const std::exception &e) {
        _log(QStringLiteral("Mission name not recorded for ") + kmzPath + QStringLiteral(": ") + errorText(e));
    }
}

// Gives the recorded name when it can serve as a plain file name and uuid + ".kmz" otherwise. For
// example " Ponte.kmz " is trimmed and used, while "Ponte.zip" and "../Ponte.kmz" both fall back
// to the uuid.
QString HomePageState::_downloadFileNameFor(const Mission &mission) const
{
    const QString fallback = mission.uuid + QStringLiteral(".kmz");
    const auto name = _deviceMissionName(mission);
    if (!name)
        return fallback;
    // The store is a file in the user's folder: a name that is not one plain KMZ file name of
    // this folder is not used.
    const QString plain = name->trimmed();
    // Either kind of slash could lead out of the target folder, and the leading dot also rules out
    // ".." and hidden names. The shortest name that passes has one character before the suffix,
    // such as "a.kmz".
    if (plain.isEmpty() || plain.startsWith(QLatin1Char('.')) || plain.contains(QLatin1Char('/'))
        || plain.contains(QLatin1Char('\\')) || plain.contains(QChar(0)) || !plain.endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive)
        || plain.size() <= 4)
        return fallback;
    return plain;
}

QCoro::Task<void> HomePageState::_showLocalMissionFile(QString path)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.fileName().endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive)) {
        _log(QStringLiteral("Not a KMZ file to open: ") + path);
        co_return;
    }
    // With no folder chosen yet there is no list to show the file in, so its absolute path is
    // parked and nothing is scanned.
    if (!_localFolderPath) {
        _pendingOpenFile = info.absoluteFilePath();
        co_return;
    }
    // Taken before the first wait. The page may be destroyed while a scan runs, so the token is
    // checked after each co_await before a member is touched.
    const auto alive = aliveToken();
    const QString file = info.canonicalFilePath();
    // Canonical paths are compared, so a link or a ".." in either path still finds the same file.
    // The match is returned as a copy, which a later change of _localMissions does not affect.
    auto listed = [this, &file]() -> std::optional<LocalMission> {
        for (const LocalMission &m : std::as_const(_localMissions)) {
            if (QFileInfo(m.path).canonicalFilePath() == file)
                return m;
        }
        return std::nullopt;
    };
    // Rescanned so a file saved a moment ago is there; another folder only when this one does
    // not list the file (a mission in a sub-folder keeps the pilot's folder).
    co_await _scanLocalMissions();
    if (alive.expired())
        co_return;
    if (!listed()) {
        _localFolderPath = info.absolutePath();
        _log(QStringLiteral("Showing the folder of the opened mission: ") + *_localFolderPath);
        _repaint();
        co_await _scanLocalMissions();
        if (alive.expired())
            co_return;
    }
    if (const auto mission = listed()) {
        _selectedLocalMission = mission;
        // The file must be in sight: a search that hides it is cleared.
        if (!missionMatchesFilter(_missionFilterText, mission->fileName))
            _missionFilterText.clear();
        _repaint();
    } else {
        _log(QStringLiteral("Opened file is not a valid mission: ") + file);
    }
}

// Files are handled one after another, and a refused, cancelled or failed one does not stop the
// rest. The folder is copied at the start, so a change of folder during a dialog does not split
// the drop over two places.
QCoro::Task<void> HomePageState::_importLocalKmzFiles(QStringList files)
{
    const auto alive = aliveToken();
    if (!_localFolderPath || _localFolderPath->isEmpty())
        co_return;
    const QString folder = *_localFolderPath;
    int copied = 0;
    int refused = 0;
    std::optional<QString> failure;
    QString lastCopied;
    for (const QString &file : std::as_const(files)) {
        const QFileInfo info(file);
        QFile source(file);
        // Only missions: the same check the folder scan makes, on the bytes to be copied.
        QByteArray bytes;
        if (info.isFile() && info.fileName().endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive)
            && info.size() <= kMaxDroppedKmzBytes && source.open(QIODevice::ReadOnly))
            bytes = source.readAll();
        // Empty bytes stand for every earlier refusal: not a file, wrong suffix, too large, or not
        // readable. Such a file is counted as refused without being inspected.
        if (bytes.isEmpty() || !KmzWaypointParser::inspect(bytes).isMission) {
            ++refused;
            _log(QStringLiteral("Dropped file is not a KMZ mission: ") + file);
            continue;
        }
        const QString target = folder + QLatin1Char('/') + info.fileName();
        // A target that does not exist yet has an empty canonical path, which differs from that of
        // the source just read. Equal paths mean the file was dropped onto its own folder; it
        // counts neither as copied nor as refused.
        if (QFileInfo(target).canonicalFilePath() == info.canonicalFilePath())
            continue;   // already in the folder
        const std::optional<QString> chosen = co_await _resolveKmzDownloadPath(target);
        if (alive.expired())
            co_return;
        if (!chosen) {
            _log(QStringLiteral("Copy of dropped mission cancelled: ") + file);
            continue;
        }
        try {
            // The bytes go to a temporary file beside the target and take its place only when
            // complete. On an error the inner catch removes that partial file and rethrows, and
            // the outer one keeps the text for the message bar and goes on with the next file.
            const QString partial = createTemporarySibling(*chosen);
            try {
                QFile out(partial);
                if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush())
                    throw FileSystemError(QStringLiteral("Cannot write the copied mission"), partial, out.errorString());
                out.close();
                // "Overwrite" keeps the user's old file in the trash rather than destroying it.
                replaceFileKeepingOldInTrash(partial, *chosen);
            } catch (...) {
                QFile::remove(partial);
                throw;
            }
            ++copied;
            lastCopied = *chosen;
            _log(QStringLiteral("Dropped mission copied: ") + file + QStringLiteral(" -> ") + *chosen);
        } catch (const std::exception &e) {
            failure = errorText(e);
            _log(QStringLiteral("Copy of dropped mission failed: ") + *failure);
        }
    }
    // One scan serves all copies, and the last file copied becomes the selection.
    if (copied > 0) {
        co_await _scanLocalMissions();
        if (alive.expired())
            co_return;
        const QString written = QFileInfo(lastCopied).canonicalFilePath();
        for (const LocalMission &local : std::as_const(_localMissions)) {
            if (QFileInfo(local.path).canonicalFilePath() == written) {
                _selectedLocalMission = local;
                _repaint();
                break;
            }
        }
    }
    // One message covers the whole drop, and a write failure outranks the rest. With two files
    // copied and one refused the pilot sees the success message with count 2; the refusal is in
    // the log. If all were cancelled or already in the folder, no message appears.
    if (!_mounted || !_ui)
        co_return;
    if (failure)
        _ui->showMessageBar(trKey(QStringLiteral("kmzCopyFailed"), {{QStringLiteral("error"), *failure}}), MessageKind::failure);
    else if (refused > 0 && copied == 0)
        _ui->showMessageBar(trKey(QStringLiteral("dropOnlyKmz")), MessageKind::failure);
    else if (copied > 0)
        _ui->showMessageBar(trKey(QStringLiteral("kmzFilesCopied"), {{QStringLiteral("count"), QString::number(copied)}}),
                            MessageKind::success);
}

} // namespace zelvo
