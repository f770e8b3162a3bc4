// The local mission library: choosing and remembering the missions folder, the folder picker,
// the subfolder setting and the scan that rebuilds the right-hand panel's list. The file work
// itself lives in LocalMissionScanner and runs on worker threads.

#include "app/home_page_state.h"
#include "app/detached_task.h"
#include "app/home_texts.h"

#include "core/errors/app_error.h"
#include "core/platform/app_paths.h"
#include "core/platform/preference_files.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace zelvo {

namespace {

const QString localFolderPreferenceFileName = QStringLiteral("local_missions_folder_path.txt");

bool isExistingDirectory(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// A platform folder (downloads, documents) when the platform names one that exists.
std::optional<QString> platformFolder(QStandardPaths::StandardLocation location, QString *failure)
{
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty()) {
        *failure = QStringLiteral("the platform does not name this folder");
        return std::nullopt;
    }
    if (!QFileInfo(path).isDir()) {
        *failure = QStringLiteral("folder does not exist: ") + path;
        return std::nullopt;
    }
    return path;
}

const QString localPreviewKeyPrefix = QStringLiteral("bundle_bg_v4");

} // namespace

// ---- The folder ------------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_initLocalFolderPreferenceFile()
{
    _localFolderPreferenceFile = _resolvePreferenceFile(localFolderPreferenceFileName);
    co_return;
}

QCoro::Task<std::optional<QString>> HomePageState::_loadPersistedLocalFolderPath()
{
    if (!_localFolderPreferenceFile || !QFileInfo::exists(*_localFolderPreferenceFile))
        co_return std::nullopt;
    const std::optional<QString> text = readPreferenceText(*_localFolderPreferenceFile);
    if (!text)
        co_return std::nullopt;
    const QString path = text->trimmed();
    if (path.isEmpty())
        co_return std::nullopt;
    // Only an absolute path to a folder is usable: a relative one would depend on where the
    // program happened to be started.
    if (!QDir::isAbsolutePath(path) || !QFileInfo(path).isDir()) {
        _log(QStringLiteral("Saved local folder does not exist anymore: ") + path);
        co_return std::nullopt;
    }
    co_return path;
}

QCoro::Task<void> HomePageState::_initLocalFolder()
{
    QPointer<HomePageState> self(this);
    co_await _initLocalFolderPreferenceFile();
    std::optional<QString> chosen = co_await _loadPersistedLocalFolderPath();
    if (!self)
        co_return;

    if (chosen) {
        _log(QStringLiteral("Using saved local missions folder: ") + *chosen);
    } else {
        const std::optional<QString> home = homeDirectoryFromEnvironment();
        QString failure;
        if (home && isExistingDirectory(*home + QStringLiteral("/Downloads"))) {
            chosen = *home + QStringLiteral("/Downloads");
        } else if (auto downloads = platformFolder(QStandardPaths::DownloadLocation, &failure)) {
            chosen = downloads;
        } else {
            _log(QStringLiteral("Downloads directory unavailable: ") + failure);
            if (home && isExistingDirectory(*home + QStringLiteral("/Documents"))) {
                chosen = *home + QStringLiteral("/Documents");
            } else if (auto documents = platformFolder(QStandardPaths::DocumentsLocation, &failure)) {
                chosen = documents;
            } else {
                _log(QStringLiteral("Documents directory unavailable: ") + failure);
                // A temporary folder saved as the missions folder would keep missions in a place
                // the system empties; the panel asks the user to choose a folder instead.
                _log(QStringLiteral("No Downloads or Documents folder: waiting for a local missions folder to be chosen."));
                _repaint();
                co_return;
            }
        }
    }

    _localFolderPath = *chosen;
    _repaint();
    _persistLocalFolderPath(*chosen);
    co_await _scanLocalMissions();
}

QCoro::Task<void> HomePageState::_browseLocalFolder()
{
    if (!_ui)
        co_return;
    QPointer<HomePageState> self(this);
    // Opens where the missions are now; without a usable folder, at home (never the directory
    // the program happened to be started from).
    QString start = _localFolderPath.value_or(QString());
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    const QString title = trKey(QStringLiteral("changeMissionsFolder"));
    const std::optional<QString> picked = co_await _ui->pickFolder(title, start);
    if (!self || !picked || picked->trimmed().isEmpty())
        co_return;
    _localFolderPath = *picked;
    _repaint();
    _persistLocalFolderPath(*picked);
    co_await _scanLocalMissions();
}

void HomePageState::_setIncludeLocalMissionSubfolders(bool include)
{
    if (include == _includeLocalMissionSubfolders)
        return;
    _includeLocalMissionSubfolders = include;
    _repaint();
    _persistLocalMissionSubfoldersPreference();
    runDetached(_scanLocalMissions(), QStringLiteral("[UI] Local folder scan failed"));
}

// ---- The scan --------------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_scanLocalMissions()
{
    if (!_localFolderPath || _localFolderPath->isEmpty())
        co_return;
    const QString folder = *_localFolderPath;
    const quint64 generation = ++_localScanGeneration;
    QPointer<HomePageState> self(this);

    _isScanningLocalMissions = true;
    _repaint();
    _log(QStringLiteral("Scanning local KMZ folder: ") + folder);

    try {
        if (!QFileInfo(folder).isDir()) {
            _localMissions.clear();
            _repaint();
            _log(QStringLiteral("Local folder does not exist: ") + folder);
        } else {
            bool recursive = _includeLocalMissionSubfolders;
            if (recursive && _isRootDirectoryPath(folder)) {
                recursive = false;
                if (_mounted) {
                    const QString text = trKey(QStringLiteral("localMissionRootSubfoldersSkipped"));
                    _log(text);
                    if (_ui)
                        _ui->showMessageBar(text, MessageKind::info);
                } else {
                    _log(QStringLiteral("Disk root selected as missions folder. Subfolders will not be scanned."));
                }
            }

            LocalScanResult result = co_await LocalMissionScanner::scan(folder, recursive);
            if (!self)
                co_return;
            for (const QString &line : result.logLines)
                _log(line);

            if (generation == _localScanGeneration) {
                std::optional<LocalMission> selected;
                if (_selectedLocalMission) {
                    for (const auto &mission : result.missions) {
                        if (mission.path == _selectedLocalMission->path) {
                            selected = mission;
                            break;
                        }
                    }
                }
                if (!selected && !result.missions.isEmpty())
                    selected = result.missions.first();

                _localMissions = result.missions;
                _selectedLocalMission = selected;
                QSet<QString> changed;
                for (auto it = _localMissionFingerprints.cbegin(); it != _localMissionFingerprints.cend(); ++it) {
                    const auto now = result.fingerprints.constFind(it.key());
                    if (now == result.fingerprints.constEnd() || *now != it.value())
                        changed.insert(it.key());
                }
                _dropLocalPreviewCacheEntries(changed);
                _localMissionFingerprints = result.fingerprints;
                _repaint();
                _log(QStringLiteral("Local missions found: ") + QString::number(_localMissions.size())
                     + QLatin1Char('.'));
            } else {
                _log(QStringLiteral("Local scan of ") + folder
                     + QStringLiteral(" finished after a newer one started; its result is dropped."));
            }
        }
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _log(QStringLiteral("Local mission scan error: ") + errorText(e));
    }

    if (!self)
        co_return;
    // An older scan finishing must not clear the busy flag of the newer one still running.
    if (generation == _localScanGeneration) {
        _isScanningLocalMissions = false;
        if (_mounted)
            _repaint();
    }
}

void HomePageState::_dropLocalPreviewCacheEntries(const QSet<QString> &changedPaths)
{
    if (changedPaths.isEmpty())
        return;
    // Keys are "bundle_bg_v4|" + path + "|" + version. One pass over the cache, trying every "|"
    // after the path's start as the path's end, removes exactly the keys that start with
    // "bundle_bg_v4|" + a changed path + "|" — even for paths that contain "|" — without
    // comparing every cached key with every changed path (a folder switch changes them all).
    const QString head = localPreviewKeyPrefix + QLatin1Char('|');
    auto matches = [&](const QString &key) {
        if (!key.startsWith(head))
            return false;
        for (qsizetype bar = key.indexOf(QLatin1Char('|'), head.size()); bar >= 0;
             bar = key.indexOf(QLatin1Char('|'), bar + 1)) {
            if (changedPaths.contains(key.mid(head.size(), bar - head.size())))
                return true;
        }
        return false;
    };
    for (auto cached = _localPreviewCache.begin(); cached != _localPreviewCache.end();) {
        if (matches(cached.key()))
            cached = _localPreviewCache.erase(cached);
        else
            ++cached;
    }
    // Finished requests stay in the in-flight table and answer later ones, so they go too.
    for (auto pending = _localPreviewInFlight.begin(); pending != _localPreviewInFlight.end();) {
        if (matches(pending.key()))
            pending = _localPreviewInFlight.erase(pending);
        else
            ++pending;
    }
}

// ---- Records and path helpers ----------------------------------------------------------------

QList<LocalMission> HomePageState::_buildLocalMissionsWithDirectoryBadges(const QList<ScannedLocalMission> &records)
{
    return LocalMissionScanner::buildLocalMissionsWithDirectoryBadges(records);
}

QString HomePageState::_shortUniqueDirectoryLabel(const QString &directory, const QSet<QString> &allDirectories)
{
    return localpath::shortUniqueDirectoryLabel(directory, allDirectories);
}

bool HomePageState::_shouldSkipLocalMissionDirectory(const QString &directoryPath)
{
    return LocalMissionScanner::shouldSkipDirectory(directoryPath);
}

bool HomePageState::_isRootDirectoryPath(const QString &path) { return localpath::isRootDirectoryPath(path); }

std::optional<QString> HomePageState::_relativeDirectoryPath(const QString &root, const QString &directory)
{
    return localpath::relativeDirectoryPath(root, directory);
}

QString HomePageState::_trimTrailingPathSeparators(const QString &path)
{
    return localpath::trimTrailingPathSeparators(path);
}

QString HomePageState::_normalizeDisplayPath(const QString &path) { return localpath::normalizeDisplayPath(path); }

QStringList HomePageState::_pathSegments(const QString &path) { return localpath::pathSegments(path); }

QString HomePageState::_pathBasename(const QString &path) { return localpath::pathBasename(path); }

} // namespace zelvo
