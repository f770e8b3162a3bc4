/*
 * Finds the KMZ missions in a folder and turns them into a sorted list with folder badges and
 * fingerprints. A scan has three stages: the walk collects candidate paths, the inspection stats,
 * reads and parses them, and the last step works out badges and order. That last step needs the
 * complete set of records, because a badge depends on the other folders found. scanBlocking runs
 * the stages in turn on the calling thread, while scan runs the same functions on a pool and
 * splits the inspection into chunks. Walk and inspection hand back an exception as a value, which
 * the scan then rethrows.
 */
#include "core/missions/local_mission_scanner.h"
#include "core/missions/device_backup.h"

#include "core/errors/app_error.h"
#include "core/kmz/kmz_waypoint_parser.h"

#include "core/kmz/kmz_archive.h"
#include "core/platform/local_path_codec.h"

#include <QFile>
#include <QFuture>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {

// ---- Path helpers --------------------------------------------------------------------------

namespace localpath {

namespace {
bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}
} // namespace

// Turns backslashes into slashes and collapses runs, so "a\\b//c" becomes "a/b/c". A leading
// double separator shrinks to one as well, so the result is meant for labels and comparison, not
// for opening files.
QString normalizeDisplayPath(const QString &path)
{
    QString out;
    out.reserve(path.size());
    for (QChar c : path) {
        if (c == QLatin1Char('\\'))
            c = QLatin1Char('/');
        if (c == QLatin1Char('/') && out.endsWith(QLatin1Char('/')))
            continue;
        out.append(c);
    }
    return out;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and an absolute path can no longer be
// told from a relative one.
QStringList pathSegments(const QString &path)
{
    return normalizeDisplayPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// A path without segments, such as "/", comes back unchanged instead of as an empty name.
QString pathBasename(const QString &path)
{
    const QStringList segments = pathSegments(path);
    return segments.isEmpty() ? path : segments.last();
}

QString trimTrailingPathSeparators(const QString &path)
{
    static const QRegularExpression driveRoot(QStringLiteral("^[a-zA-Z]:[\\\\/]$"));
    QString out = path.trimmed();
    while (out.size() > 1 && isSeparator(out.back())) {
        if (driveRoot.match(out).hasMatch())
            break;
        out.chop(1);
    }
    return out;
}

// Decides by counting segments: a path with too few of them is still at or above the top of a
// volume. "/Volumes/Card" has two and counts as a root, "/Volumes/Card/missions" has three and
// does not.
bool isRootDirectoryPath(const QString &path)
{
    const QString trimmed = trimTrailingPathSeparators(path);
    if (trimmed.isEmpty())
        return false;
    if (trimmed == QStringLiteral("/"))
        return true;
    const QStringList s = pathSegments(trimmed);
    if (s.isEmpty())
        return false;
    // macOS mounts every volume under /Volumes.
    if (s[0] == QStringLiteral("Volumes"))
        return s.size() < 3;
    // Their Linux counterparts: /media/<user>/<volume>, /run/media/<user>/<volume>, /mnt/<volume>
    // and the gvfs mounts of phones and cameras under /run/user/<uid>/gvfs/<mount>.
    if (s[0] == QStringLiteral("media"))
        return s.size() < 4;
    if (s[0] == QStringLiteral("mnt"))
        return s.size() < 3;
    if (s[0] == QStringLiteral("run") && s.size() > 1 && s[1] == QStringLiteral("media"))
        return s.size() < 5;
    // The size test must come first, as it keeps s[3] within the list. "/run/user/1000/gvfs/phone"
    // has five segments and is a root; one folder deeper is not.
    if (s[0] == QStringLiteral("run") && s.size() > 3 && s[1] == QStringLiteral("user")
        && s[3] == QStringLiteral("gvfs"))
        return s.size() < 6;
    return false;
}

// Compares text after trimming both sides. With root "/m", "/m/a/b" gives "a/b"; a directory
// outside the root falls back to its last segment, so the caller still gets a label.
std::optional<QString> relativeDirectoryPath(const QString &root, const QString &directory)
{
    const QString r = trimTrailingPathSeparators(root);
    const QString d = trimTrailingPathSeparators(directory);
    if (r == d)
        return std::nullopt;
    // k is the length of the separator between root and rest. A root such as "/" already ends in
    // one, so nothing more is skipped.
    const int k = (!r.isEmpty() && isSeparator(r.back())) ? 0 : 1;
    if (!d.startsWith(r) || d.size() <= r.size() + k)
        return pathBasename(d);
    // A shared prefix is not enough: with root "/m", "/mb/x" also starts with "/m" but lies
    // elsewhere. The length test above guarantees that this character exists.
    if (k == 1 && !isSeparator(d.at(r.size())))
        return pathBasename(d);
    const QString rest = normalizeDisplayPath(d.mid(r.size() + k));
    if (rest.isEmpty())
        return std::nullopt;
    return rest;
}

// Tries the last segment, then the last two, and so on. For "a/raw" beside "b/raw", "raw" clashes
// and "a/raw" is returned. The cost grows with the square of the number of folders when all are
// labelled.
QString shortUniqueDirectoryLabel(const QString &directory, const QSet<QString> &allDirectories)
{
    const QStringList segments = pathSegments(directory);
    if (segments.isEmpty())
        return directory;
    QList<QStringList> others;
    others.reserve(allDirectories.size());
    for (const QString &other : allDirectories) {
        if (other != directory)
            others.append(pathSegments(other));
    }
    for (qsizetype n = 1; n <= segments.size(); ++n) {
        const QString candidate = segments.mid(segments.size() - n).join(QLatin1Char('/'));
        const bool clash = std::any_of(others.cbegin(), others.cend(), [&](const QStringList &o) {
            return o.size() >= n && o.mid(o.size() - n).join(QLatin1Char('/')) == candidate;
        });
        if (!clash)
            return candidate;
    }
    // Reached when the whole path is itself the tail of another one: "raw" beside "x/raw" has no
    // unique tail, so all its segments are used.
    return segments.join(QLatin1Char('/'));
}

} // namespace localpath

// The integer division drops the milliseconds: 1700000000999 ms and 2048 bytes give
// "1700000000:2048". A change within the same second that keeps the size therefore gives the same
// fingerprint.
QString localMissionFingerprint(const QDateTime &modifiedAt, qint64 sizeBytes)
{
    const qint64 seconds = modifiedAt.toMSecsSinceEpoch() / 1000;
    return QString::number(seconds) + QLatin1Char(':') + QString::number(sizeBytes);
}

// ---- The walk --------------------------------------------------------------------------------

namespace {

// Symbolic links, devices and entries of unknown type all become "other", which the walk passes
// over. This is what keeps it from following links.
enum class EntryKind { regularFile, directory, other };

struct DirEntry {
    QString name;
    EntryKind kind;
};

QString joinPath(const QString &directory, const QString &name)
{
    if (directory.endsWith(QLatin1Char('/')))
        return directory + name;
    return directory + QLatin1Char('/') + name;
}

// Gives text such as "Permission denied, errno = 13". The caller must pass errno before another
// system call can overwrite it.
QString osErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error)) + QStringLiteral(", errno = ") + QString::number(error);
}

// The direct entries of one folder without following links. False (with errorText) when the
// folder cannot be opened.
bool listDirectory(const QString &directory, std::vector<DirEntry> &entries, QString *errorText)
{
    // The system calls need the file system's own bytes, so the path is encoded here and the names
    // are decoded on the way out.
    const QByteArray encoded = encodeLocalPath(directory);
    DIR *dir = ::opendir(encoded.constData());
    if (!dir) {
        *errorText = osErrorText(errno);
        return false;
    }
    while (dirent *entry = ::readdir(dir)) {
        const char *raw = entry->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0)
            continue;
        EntryKind kind = EntryKind::other;
        unsigned char type = DT_UNKNOWN;
#ifdef _DIRENT_HAVE_D_TYPE
        type = entry->d_type;
#elif defined(__APPLE__)
        type = entry->d_type;
#endif
        // If lstat fails, the type stays unknown and the entry ends up as "other". The child path
        // is built from the raw name, so it matches the bytes on disk whatever decoding does to
        // them.
        if (type == DT_UNKNOWN) {
            // Some file systems do not fill d_type; ask without following a link.
            struct stat st {};
            const QByteArray child = encoded + (encoded.endsWith('/') ? "" : "/") + raw;
            if (::lstat(child.constData(), &st) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG)
            kind = EntryKind::regularFile;
        else if (type == DT_DIR)
            kind = EntryKind::directory;
        // Entries are appended to whatever the vector holds, so a caller that reuses it must clear
        // it first.
        entries.push_back({decodeLocalPath(QByteArray(raw)), kind});
    }
    ::closedir(dir);
    return true;
}

} // namespace

const QSet<QString> &LocalMissionScanner::skippedFolderNames()
{
    static const QSet<QString> names{
        QStringLiteral("$recycle.bin"), QStringLiteral("build"),        QStringLiteral("cache"),
        QStringLiteral("caches"),       QStringLiteral("node_modules"), QStringLiteral("program files"),
        QStringLiteral("program files (x86)"), QStringLiteral("system volume information"),
        QStringLiteral("temp"),         QStringLiteral("tmp"),          QStringLiteral("windows"),
    };
    return names;
}

// The name is lower-cased because the set holds lower-case names. The backup test comes last, so
// it is asked only about folders that the name rules let through.
bool LocalMissionScanner::shouldSkipDirectory(const QString &directoryPath)
{
    const QString name = localpath::pathBasename(directoryPath).toLower();
    return name.isEmpty() || name.startsWith(QLatin1Char('.')) || skippedFolderNames().contains(name)
           || DeviceBackup::isBackupFolder(directoryPath);
}

// Both modes pass on regular files whatever their extension; choosing the KMZ files is left to
// onFile. The folder given by the caller is not tested against the skip rules, so a folder named
// "build" can be scanned when it is chosen directly.
void LocalMissionScanner::listLocalMissionFiles(const QString &folder, bool recursive,
                                                const std::function<bool(const QString &)> &onFile,
                                                const std::function<void(const QString &)> &log)
{
    std::vector<DirEntry> entries;
    QString errorText;
    if (!recursive) {
        if (!listDirectory(folder, entries, &errorText))
            throw FileSystemError(QStringLiteral("Directory listing failed"), folder, errorText);
        for (const DirEntry &entry : entries) {
            if (entry.kind == EntryKind::regularFile && !onFile(joinPath(folder, entry.name)))
                return;
        }
        return;
    }

    // Taking from the front and adding at the back visits shallow folders before deeper ones. The
    // start folder has depth 0.
    std::deque<DirectoryScanTarget> queue{{folder, 0}};
    while (!queue.empty()) {
        // Moved out before pop_front, since a reference into the queue would dangle once the
        // element is gone.
        const DirectoryScanTarget target = std::move(queue.front());
        queue.pop_front();
        entries.clear();
        // This covers the start folder too: with recursion an unreadable start folder gives a log
        // line and no files, not an exception.
        if (!listDirectory(target.directory, entries, &errorText)) {
            if (log)
                log(QStringLiteral("Skipped unreadable local mission folder: ") + target.directory);
            continue;
        }
        for (const DirEntry &entry : entries) {
            const QString path = joinPath(target.directory, entry.name);
            if (entry.kind == EntryKind::regularFile) {
                if (!onFile(path))
                    return;
            } else if (entry.kind == EntryKind::directory) {
                // With maxDepth 5, a folder at depth 5 is still listed and its files are reported,
                // but its subfolders are not queued.
                if (target.depth < maxDepth && !shouldSkipDirectory(path))
                    queue.push_back({path, target.depth + 1});
            }
        }
    }
}

// ---- One file --------------------------------------------------------------------------------

std::optional<ScannedLocalMission> LocalMissionScanner::inspectLocalFile(const QString &folder, const QString &path,
                                                                          QString *fingerprint)
{
    // Without a slash lastIndexOf gives -1, so mid(0) below takes the whole path as the file name.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    QString fileName = path.mid(slash + 1);
    if (fileName.isEmpty())
        fileName = path;
    if (!fileName.toLower().endsWith(QStringLiteral(".kmz")))
        return std::nullopt;

    const QByteArray encoded = encodeLocalPath(path);
    // This one stat supplies the type, the size for the cap, and the time and size for the
    // fingerprint, so they all describe the same moment.
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0) {
        const int error = errno;
        // Deleted or moved away since the folder was listed: it is simply no longer there.
        if (error == ENOENT || error == ENOTDIR)
            return std::nullopt;
        throw FileSystemError(QStringLiteral("Cannot retrieve file status"), path, osErrorText(error));
    }
#ifdef __APPLE__
    // Seconds and nanoseconds are joined into milliseconds: 12 s and 345000000 ns give 12345.
    const qint64 msecs = qint64(st.st_mtimespec.tv_sec) * 1000 + st.st_mtimespec.tv_nsec / 1000000;
#else
    const qint64 msecs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
#endif
    const QDateTime modifiedAt = QDateTime::fromMSecsSinceEpoch(msecs);
    // A file past the cap is no mission, whatever it holds; it is not read at all.
    if (!S_ISREG(st.st_mode) || qint64(st.st_size) > kmz::kMaxKmzFileBytes)
        return std::nullopt;

    KmzInspection inspection;
    try {
        // The size may have changed since stat: never read more than the cap.
        const std::optional<QByteArray> bytes = readLocalFile(path, kmz::kMaxKmzFileBytes);
        // An unreadable file is treated like one that is no mission, so it drops out of the list
        // without ending the scan.
        if (!bytes)
            return std::nullopt;
        inspection = KmzWaypointParser::inspect(*bytes);
    } catch (...) {
        // Out of memory on one file is that file's problem, not the scan's.
        return std::nullopt;
    }
    if (!inspection.isMission)
        return std::nullopt;

    // For "/a.kmz" the slash is at 0 and left(0) would be empty, so the holder is set to "/".
    const QString holder = slash > 0 ? path.left(slash) : QStringLiteral("/");
    // Written only for a mission; on the other returns the caller's string keeps its old value.
    // The values come from before the read, so if the file changes during the read, a later scan
    // can see a different fingerprint.
    if (fingerprint)
        *fingerprint = localMissionFingerprint(modifiedAt, qint64(st.st_size));
    return ScannedLocalMission{fileName, path, modifiedAt, inspection.waypointCount,
                               localpath::relativeDirectoryPath(folder, holder)};
}

// ---- Badges and order ------------------------------------------------------------------------

QList<LocalMission> LocalMissionScanner::buildLocalMissionsWithDirectoryBadges(const QList<ScannedLocalMission> &records)
{
    // The set must be complete before the first label is made, because a folder found later could
    // make a shorter label ambiguous. Missions directly in the scanned folder have no relative
    // directory and get no badge.
    QSet<QString> directories;
    for (const auto &record : records) {
        if (record.relativeDirectory && !record.relativeDirectory->isEmpty())
            directories.insert(*record.relativeDirectory);
    }
    QHash<QString, QString> badges;
    for (const QString &directory : directories)
        badges.insert(directory, localpath::shortUniqueDirectoryLabel(directory, directories));

    QList<LocalMission> missions;
    missions.reserve(records.size());
    for (const auto &record : records) {
        std::optional<QString> badge;
        if (record.relativeDirectory) {
            auto it = badges.constFind(*record.relativeDirectory);
            if (it != badges.constEnd())
                badge = *it;
        }
        missions.append(LocalMission{record.fileName, record.path, record.modifiedAt, record.waypointCount, badge});
    }
    return missions;
}

void LocalMissionScanner::sortForDisplay(QList<LocalMission> &missions)
{
    std::sort(missions.begin(), missions.end(), [](const LocalMission &a, const LocalMission &b) {
        if (a.modifiedAt != b.modifiedAt)
            return a.modifiedAt > b.modifiedAt;
        return a.path < b.path;
    });
}

// ---- Whole scans -----------------------------------------------------------------------------

namespace {

// The exception travels as a value because QtConcurrent would turn one that is not a QException
// into its own type, and the caller could no longer catch FileSystemError.
struct InspectedChunk {
    QList<ScannedLocalMission> records;
    QList<QPair<QString, QString>> fingerprints;
    std::exception_ptr error;
};

InspectedChunk inspectChunk(const QString &folder, const QStringList &paths)
{
    InspectedChunk out;
    try {
        for (const QString &path : paths) {
            QString fingerprint;
            if (auto record = LocalMissionScanner::inspectLocalFile(folder, path, &fingerprint)) {
                // The path must be copied before the record is moved on the next line, which may
                // leave it empty.
                out.fingerprints.append({record->path, fingerprint});
                out.records.append(std::move(*record));
            }
        }
    } catch (...) {
        // The first exception ends this chunk. Records gathered before it stay in the result, but
        // the callers discard them when error is set.
        out.error = std::current_exception();
    }
    return out;
}

struct WalkOutcome {
    QStringList files;
    QStringList logLines;
    std::exception_ptr error;
};

// Runs the walk to its end and keeps paths and log lines in the order met. The lambdas may capture
// by reference because the walk calls them before it returns.
WalkOutcome walk(const QString &folder, bool recursive)
{
    WalkOutcome out;
    try {
        LocalMissionScanner::listLocalMissionFiles(
            folder, recursive,
            [&](const QString &path) {
                // Only KMZ names are worth handing to the inspecting threads.
                if (path.endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive))
                    out.files.append(path);
                return true;
            },
            [&](const QString &line) { out.logLines.append(line); });
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

// Badges come first, since they need the relative directories that LocalMission no longer carries;
// sorting the finished missions cannot disturb them.
LocalScanResult finish(QList<ScannedLocalMission> records, QHash<QString, QString> fingerprints, QStringList logLines)
{
    LocalScanResult result;
    result.missions = LocalMissionScanner::buildLocalMissionsWithDirectoryBadges(records);
    LocalMissionScanner::sortForDisplay(result.missions);
    result.fingerprints = std::move(fingerprints);
    result.logLines = std::move(logLines);
    return result;
}

} // namespace

// Does the work of scan with a single chunk, and an error in the walk is thrown before any file is
// inspected.
LocalScanResult LocalMissionScanner::scanBlocking(const QString &folder, bool recursive)
{
    WalkOutcome walked = walk(folder, recursive);
    if (walked.error)
        std::rethrow_exception(walked.error);
    InspectedChunk inspected = inspectChunk(folder, walked.files);
    if (inspected.error)
        std::rethrow_exception(inspected.error);
    QHash<QString, QString> fingerprints;
    for (const auto &[path, fingerprint] : inspected.fingerprints)
        fingerprints.insert(path, fingerprint);
    return finish(std::move(inspected.records), std::move(fingerprints), std::move(walked.logLines));
}

// Built once, on first use, and not deleted afterwards. It allows at least two threads even where
// idealThreadCount reports one, and idle threads end after 30 seconds.
QThreadPool *LocalMissionScanner::threadPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

// The folder is taken by value because the coroutine suspends, and a reference to the caller's
// string could be gone when it resumes.
QCoro::Task<LocalScanResult> LocalMissionScanner::scan(QString folder, bool recursive)
{
    QThreadPool *pool = threadPool();
    // Futures are named before they are awaited: GCC 12 destroys lambda temporaries inside a
    // co_await expression twice.
    QFuture<WalkOutcome> walking = QtConcurrent::run(pool, [folder, recursive] { return walk(folder, recursive); });
    WalkOutcome walked = co_await walking;
    if (walked.error)
        std::rethrow_exception(walked.error);

    // A few chunks per thread keeps every core busy even when some folders hold larger files.
    const qsizetype total = walked.files.size();
    // Rounds up total / (threads * 4), but takes at least 16 files so that small scans are not
    // split into tiny jobs. With 8 threads, 1000 files give 1031 / 32 = 32 per chunk, while 100
    // files give 4, raised to 16, and so 7 chunks.
    const qsizetype chunkSize = std::max<qsizetype>(16, (total + pool->maxThreadCount() * 4 - 1) / (pool->maxThreadCount() * 4));
    QList<QFuture<InspectedChunk>> chunks;
    for (qsizetype start = 0; start < total; start += chunkSize) {
        const QStringList paths = walked.files.mid(start, chunkSize);
        chunks.append(QtConcurrent::run(pool, [folder, paths] { return inspectChunk(folder, paths); }));
    }

    QList<ScannedLocalMission> records;
    QHash<QString, QString> fingerprints;
    records.reserve(total);
    fingerprints.reserve(total);
    std::exception_ptr firstError;
    // Chunks are awaited in the order they were started, so records keep the order of the walk.
    // Merging happens here and not in the workers, so it needs no lock.
    for (auto &chunk : chunks) {
        InspectedChunk inspected = co_await chunk;
        if (inspected.error && !firstError)
            firstError = inspected.error;
        // After an error the remaining chunks are still awaited but their results dropped, so the
        // first error in chunk order is thrown once the inspection has come to rest.
        if (firstError)
            continue;
        for (const auto &[path, fingerprint] : inspected.fingerprints)
            fingerprints.insert(path, fingerprint);
        records.append(std::move(inspected.records));
    }
    if (firstError)
        std::rethrow_exception(firstError);

    QStringList logLines = std::move(walked.logLines);
    // Badges and sorting run on the pool too, as they can take long for a large library. The
    // lambda is mutable so that it can move its own copies into finish.
    QFuture<LocalScanResult> finishing = QtConcurrent::run(pool, [records, fingerprints, logLines]() mutable {
        return finish(std::move(records), std::move(fingerprints), std::move(logLines));
    });
    LocalScanResult result = co_await finishing;
    co_return result;
}

} // namespace zelvo
