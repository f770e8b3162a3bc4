/*
 * Keeps local copies of device missions on disk, one folder per version, and lists, adds and drops
 * them. Writing goes through save, which fills a hidden folder, syncs it, renames it to its final
 * name and then prunes. Listing goes through readVersion, which rebuilds each entry from its
 * version.json, so the folders are the sole state and no index has to be kept in step. Failed
 * writes and syncs throw, while folders that cannot be read as a version are left out of the
 * lists.
 */
#include "core/missions/mission_version_store.h"

#include "core/errors/app_error.h"
#include "core/kmz/kmz_archive.h"
#include "core/missions/mission_service.h"
#include "core/platform/app_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace zelvo {

namespace {

// These names and the stamp format are the on-disk layout: a changed file name would make
// readVersion reject the versions already stored.
const QString kMetaFile = QStringLiteral("version.json");
const QString kKmzFile = QStringLiteral("mission.kmz");
// Every field has a fixed width, so 2 March 2024 14:05:09.007 gives 20240302T140509007 and later
// local times sort later as text.
const QString kStampFormat = QStringLiteral("yyyyMMdd'T'HHmmsszzz");

// The undo copy is what the pilot goes back to once the device holds the new mission: it must
// outlive a power cut or a crash of the computer right after the send, so every file and every
// folder entry of a new version reaches the disk before the version is used.
void syncOpened(int fd, const QString &path, const std::function<void(const QString &)> &observer)
{
    // A file system that cannot sync a folder (EINVAL) gives no more than it has.
    if (::fsync(fd) != 0 && errno != EINVAL)
        throw FileSystemError(QStringLiteral("Cannot store mission backup"), path, QString::fromLocal8Bit(std::strerror(errno)));
    // Calling an empty std::function throws, so an unset observer must be tested for.
    if (observer)
        observer(path);
}

// Syncing a file does not make its name in the folder durable; that takes a sync of the folder
// itself. O_DIRECTORY makes the open fail if the path is something else.
void syncFolder(const QString &path, const std::function<void(const QString &)> &observer)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FileSystemError(QStringLiteral("Cannot store mission backup"), path, QString::fromLocal8Bit(std::strerror(errno)));
    // The descriptor is a plain int that nothing closes on unwinding, so the error path closes it
    // before passing the exception on.
    try {
        syncOpened(fd, path, observer);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// Replaces the file's content and returns only after the sync. The flush has to come first: bytes
// still in QFile's buffer are unknown to the system, and fsync would miss them.
void writeWhole(const QString &path, const QByteArray &bytes, const std::function<void(const QString &)> &observer)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("Cannot write mission backup"), path, file.errorString());
    // The handle is valid only while the file is open, so the sync comes before close.
    syncOpened(file.handle(), path, observer);
    file.close();
}

// A file that cannot be opened reads as empty bytes. For version.json this ends as an empty JSON
// object, which readVersion turns into "no version".
QByteArray readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The PNG signature in the bytes wins over the name on the device. After that only "jpeg" and
// "png" are taken from the name: "a.JPEG" gives "jpeg", "a.webp" gives "jpg".
QString previewExtension(const QString &previewPath, const QByteArray &bytes)
{
    if (bytes.startsWith(QByteArray("\x89PNG", 4)))
        return QStringLiteral("png");
    const QString suffix = QFileInfo(previewPath).suffix().toLower();
    if (suffix == QStringLiteral("jpeg") || suffix == QStringLiteral("png"))
        return suffix;
    return QStringLiteral("jpg");
}

} // namespace

// An empty root falls back to the default folder, and to one under the system's temporary folder
// when there is no default.
MissionVersionStore::MissionVersionStore(QString root) : _root(std::move(root))
{
    if (_root.isEmpty())
        _root = defaultRoot().value_or(QDir::tempPath() + QStringLiteral("/zelvobridge_mission_versions"));
}

std::optional<QString> MissionVersionStore::defaultRoot()
{
    const auto support = applicationSupportDirectory();
    if (!support)
        return std::nullopt;
    return *support + QStringLiteral("/mission_versions");
}

QString MissionVersionStore::deviceFolderName(const QString &deviceId)
{
    // "mtp-fs:/run/user/..." and serials like "127.0.0.1:5555" must become one safe name.
    const QByteArray encoded = QUrl::toPercentEncoding(deviceId, "-_");
    QString name = QString::fromLatin1(encoded);
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    return name;
}

namespace {
// Called before a UUID goes into a path, so text the pattern does not match never names a folder.
void requireUuid(const QString &uuid)
{
    if (!MissionService::_uuidPattern().match(uuid).hasMatch())
        throw ArgumentError(QStringLiteral("Not a mission UUID: ") + uuid);
}

// The first 20 hex digits (80 bits) of the SHA-256 give a short name of fixed length without
// slashes. The path is hashed as it stands, so two paths differing only in letter case get
// different keys.
QString pathKey(const QString &kmzPath)
{
    return QString::fromLatin1(QCryptographicHash::hash(kmzPath.toUtf8(), QCryptographicHash::Sha256).toHex().left(20));
}
} // namespace

QString MissionVersionStore::missionFolder(const QString &deviceId, const QString &uuid, const QString &kmzPath) const
{
    requireUuid(uuid);
    return _root + QLatin1Char('/') + deviceFolderName(deviceId) + QLatin1Char('/') + uuid + QLatin1Char('~')
           + pathKey(kmzPath);
}

// Several device paths can share this folder because its name holds no path key; callers must
// compare kmzPath themselves.
QString MissionVersionStore::legacyMissionFolder(const QString &deviceId, const QString &uuid) const
{
    requireUuid(uuid);
    return _root + QLatin1Char('/') + deviceFolderName(deviceId) + QLatin1Char('/') + uuid.toUpper();
}

// A version needs a non-empty version.json and a KMZ file; without either the folder is not
// listed. A missing preview only leaves previewFile empty.
std::optional<MissionVersion> MissionVersionStore::readVersion(const QString &folder)
{
    const QJsonObject meta = QJsonDocument::fromJson(readWhole(folder + QLatin1Char('/') + kMetaFile)).object();
    if (meta.isEmpty() || !QFileInfo(folder + QLatin1Char('/') + kKmzFile).isFile())
        return std::nullopt;
    MissionVersion version;
    version.folder = folder;
    version.deviceId = meta.value(QStringLiteral("deviceId")).toString();
    version.uuid = meta.value(QStringLiteral("uuid")).toString();
    version.kmzPath = meta.value(QStringLiteral("kmzPath")).toString();
    version.previewPath = meta.value(QStringLiteral("previewPath")).toString();
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, far above present
    // millisecond times.
    version.savedAt = QDateTime::fromMSecsSinceEpoch(qint64(meta.value(QStringLiteral("savedAtMs")).toDouble()));
    version.kmzFile = folder + QLatin1Char('/') + kKmzFile;
    const QString previewName = meta.value(QStringLiteral("previewFile")).toString();
    if (!previewName.isEmpty() && QFileInfo(folder + QLatin1Char('/') + previewName).isFile())
        version.previewFile = folder + QLatin1Char('/') + previewName;
    // version.json is not counted, so the store's size limit covers mission files and previews
    // only.
    version.bytes = QFileInfo(version.kmzFile).size() + (version.previewFile.isEmpty() ? 0 : QFileInfo(version.previewFile).size());
    return version;
}

// A folder that does not exist gives an empty list. The result is in directory order; callers sort
// it.
QList<MissionVersion> MissionVersionStore::versionsIn(const QString &folder)
{
    QList<MissionVersion> list;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (name.startsWith(QLatin1Char('.')))
            continue; // a version still being written
        if (auto version = readVersion(dir.filePath(name)))
            list << *version;
    }
    return list;
}

namespace {
// Versions saved in the same millisecond are ordered by folder name: a stamp ending in "-1" is
// greater than the bare stamp, so it counts as the newer one.
void newestFirst(QList<MissionVersion> &list)
{
    std::stable_sort(list.begin(), list.end(), [](const MissionVersion &a, const MissionVersion &b) {
        if (a.savedAt != b.savedAt)
            return a.savedAt > b.savedAt;
        return QFileInfo(a.folder).fileName() > QFileInfo(b.folder).fileName();
    });
}
} // namespace

QList<MissionVersion> MissionVersionStore::versionsAt(const QString &deviceId, const QString &uuid,
                                                     const QString &kmzPath) const
{
    QList<MissionVersion> list = versionsIn(missionFolder(deviceId, uuid, kmzPath));
    // Versions from before the path key: only those read from this very path.
    for (const MissionVersion &version : versionsIn(legacyMissionFolder(deviceId, uuid))) {
        if (version.kmzPath == kmzPath)
            list << version;
    }
    newestFirst(list);
    return list;
}

// For callers that want a plain yes or no: a standard exception, such as one from the look-up,
// counts as no.
bool MissionVersionStore::hasVersionAt(const QString &deviceId, const QString &uuid, const QString &kmzPath) const
{
    try {
        return !versionsAt(deviceId, uuid, kmzPath).isEmpty();
    } catch (const std::exception &) {
        return false;
    }
}

QList<MissionVersion> MissionVersionStore::versionsOfUuid(const QString &deviceId, const QString &uuid) const
{
    requireUuid(uuid);
    QList<MissionVersion> list;
    const QDir deviceDir(_root + QLatin1Char('/') + deviceFolderName(deviceId));
    const QString upper = uuid.toUpper();
    for (const QString &name : deviceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The part before "~" is the whole name when there is no "~", so this matches both folder
        // layouts.
        if (name.section(QLatin1Char('~'), 0, 0).toUpper() == upper)
            list << versionsIn(deviceDir.filePath(name));
    }
    newestFirst(list);
    return list;
}

// Walks device, mission and version folders; both mission layouts sit at the same depth. The sort
// mirrors newestFirst, and prune depends on this oldest-first order.
QList<MissionVersion> MissionVersionStore::allVersions() const
{
    QList<MissionVersion> list;
    const QDir root(_root);
    for (const QString &device : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir deviceDir(root.filePath(device));
        for (const QString &uuid : deviceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QDir missionDir(deviceDir.filePath(uuid));
            for (const QString &name : missionDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                if (name.startsWith(QLatin1Char('.')))
                    continue;
                if (auto version = readVersion(missionDir.filePath(name)))
                    list << *version;
            }
        }
    }
    std::stable_sort(list.begin(), list.end(), [](const MissionVersion &a, const MissionVersion &b) {
        if (a.savedAt != b.savedAt)
            return a.savedAt < b.savedAt;
        return QFileInfo(a.folder).fileName() < QFileInfo(b.folder).fileName();
    });
    return list;
}

qint64 MissionVersionStore::totalBytes() const
{
    qint64 total = 0;
    for (const MissionVersion &version : allVersions())
        total += version.bytes;
    return total;
}

// Building the folder path first rejects a bad UUID before anything is written.
MissionVersion MissionVersionStore::save(const QString &deviceId, const QString &uuid, const QString &kmzPath,
                                         const QByteArray &kmz, const QString &previewPath, const QByteArray &preview)
{
    const QString folder = missionFolder(deviceId, uuid, kmzPath);
    if (kmz.size() > kmz::kMaxKmzFileBytes)
        throw StateError(QStringLiteral("The mission file is larger than 64 MiB and is not kept as a version: ") + kmzPath);
    const QList<MissionVersion> existing = versionsAt(deviceId, uuid, kmzPath);
    // Only the newest version is compared, so saving A, B, A stores three versions, while A, A
    // stores one and answers it with its first save time.
    if (!existing.isEmpty()) {
        const MissionVersion &newest = existing.first();
        const QByteArray storedPreview = newest.previewFile.isEmpty() ? QByteArray() : readWhole(newest.previewFile);
        if (readWhole(newest.kmzFile) == kmz && storedPreview == preview)
            return newest;
    }
    // The folders made here are new entries of their parents: those are synced too.
    QStringList created;
    // Must run before mkpath, while the missing folders can still be told apart. It climbs to the
    // first existing ancestor: if only the root exists, the list holds the mission folder, then
    // the device folder.
    for (QString f = folder; !QFileInfo::exists(f) && f.size() > 1; f = QFileInfo(f).path())
        created << f;
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create mission backup folder"), folder);

    // One clock reading serves both the folder name and savedAtMs, so the two agree.
    const QDateTime now = QDateTime::currentDateTime();
    QString stamp = now.toString(kStampFormat);
    for (int n = 1; QFileInfo::exists(folder + QLatin1Char('/') + stamp); ++n)
        stamp = now.toString(kStampFormat) + QLatin1Char('-') + QString::number(n);
    // Written under a hidden name and renamed when whole: a crash never leaves a version that
    // looks complete but is not.
    const QString partial = folder + QStringLiteral("/.") + stamp;
    const QString final = folder + QLatin1Char('/') + stamp;
    QDir(partial).removeRecursively();
    if (!QDir().mkpath(partial))
        throw FileSystemError(QStringLiteral("Cannot create mission backup folder"), partial);
    try {
        writeWhole(partial + QLatin1Char('/') + kKmzFile, kmz, syncObserver);
        QString previewName;
        if (!preview.isEmpty()) {
            previewName = QStringLiteral("preview.") + previewExtension(previewPath, preview);
            writeWhole(partial + QLatin1Char('/') + previewName, preview, syncObserver);
        }
        QJsonObject meta{
            {QStringLiteral("deviceId"), deviceId},
            {QStringLiteral("uuid"), uuid},
            {QStringLiteral("kmzPath"), kmzPath},
            {QStringLiteral("previewPath"), preview.isEmpty() ? QString() : previewPath},
            {QStringLiteral("previewFile"), previewName},
            {QStringLiteral("savedAtMs"), double(now.toMSecsSinceEpoch())},
            {QStringLiteral("kmzSha256"),
             QString::fromLatin1(QCryptographicHash::hash(kmz, QCryptographicHash::Sha256).toHex())},
        };
        writeWhole(partial + QLatin1Char('/') + kMetaFile, QJsonDocument(meta).toJson(), syncObserver);
        // The files' names must be on disk before the folder gets its visible name.
        syncFolder(partial, syncObserver);
        if (!QDir().rename(partial, final))
            throw FileSystemError(QStringLiteral("Cannot store mission backup"), final);
        // The rename changed the entries of the mission folder, so that folder is synced after it.
        syncFolder(folder, syncObserver);
        for (const QString &made : std::as_const(created))
            syncFolder(QFileInfo(made).path(), syncObserver);
    } catch (...) {
        // After the rename the hidden name is gone and this removes nothing.
        QDir(partial).removeRecursively();
        throw;
    }
    prune(final);
    // Answers what later listings will read from disk, and confirms that the new version outlived
    // the pruning.
    const auto saved = readVersion(final);
    if (!saved)
        throw FileSystemError(QStringLiteral("Cannot read back mission backup"), final);
    return *saved;
}

void MissionVersionStore::prune(const QString &keep)
{
    QList<MissionVersion> all = allVersions();
    // Newest N per mission.
    QHash<QString, int> seen;
    QList<MissionVersion> kept;
    // Goes from newest to oldest, so the count is a version's rank within its mission: with 12
    // versions and a limit of 10, ranks 11 and 12 are removed. Prepending puts the survivors back
    // in oldest-first order for the second pass.
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        // One mission is one device file: old and new folders of the same path count together.
        const QString key = QFileInfo(QFileInfo(it->folder).dir().path()).dir().path() + QLatin1Char('\n') + it->uuid
                            + QLatin1Char('\n') + it->kmzPath;
        const int count = ++seen[key];
        // After the computer's clock was set back, the version just saved can rank as an old one;
        // the test on `keep` spares it.
        if (count > maxVersionsPerMission && it->folder != keep)
            QDir(it->folder).removeRecursively();
        else
            kept.prepend(*it);
    }
    // Then the total, oldest first.
    qint64 total = 0;
    for (const MissionVersion &version : kept)
        total += version.bytes;
    // With 210 MiB stored, a limit of 200 and 6 MiB versions, two removals bring the total to 204,
    // then 198, and the loop stops.
    for (const MissionVersion &version : kept) {
        if (total <= maxTotalBytes)
            break;
        // The kept version still counts towards the total, so the store stays over the limit if
        // that version alone exceeds it.
        if (version.folder == keep)
            continue;
        QDir(version.folder).removeRecursively();
        total -= version.bytes;
    }
}

} // namespace zelvo
