/*
 * Copies a device's missions into a folder on the computer, one subfolder per mission, rewriting
 * only files whose bytes differ. The run lists the missions, prepares the folder and its marker,
 * then works in groups: gather paths, read them, match the results back to missions, write. A
 * failure before the first group ends the run with an exception, while later read and write errors
 * are recorded in the summary and the remaining missions go on. The same marker and folder name
 * prefix let a directory be recognised as a backup afterwards.
 */
#include "core/missions/device_backup.h"

#include "core/errors/app_error.h"
#include "core/transports/adb_transport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zelvo {

namespace {

// Bytes read per request when the transport reads many files at once.
constexpr qint64 kBatchBytes = 8 * 1024 * 1024;

// Replaces path separators, characters that Windows forbids in names and control characters, so
// "A/B:1" becomes "A_B_1". Trimming comes last, so a name made only of spaces ends up as "device"
// rather than as an empty part of the path.
QString safeFolderName(QString name)
{
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    for (QChar &c : name) {
        if (forbidden.contains(c) || c.unicode() < 0x20)
            c = QLatin1Char('_');
    }
    name = name.trimmed();
    return name.isEmpty() ? QStringLiteral("device") : name;
}

QString extensionOf(const QString &path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // The dot counts only after the last slash: "/x/p.jpg" gives ".jpg", while "/a.b/preview" (dot
    // at 2, slash at 4) gives nothing.
    return dot > slash ? path.mid(dot) : QString();
}

bool sameBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Comparing sizes first avoids reading a file that cannot match. A missing file also counts as
    // different, which makes the caller write it.
    if (!file.open(QIODevice::ReadOnly) || file.size() != bytes.size())
        return false;
    return file.readAll() == bytes;
}

// QSaveFile writes to a temporary file and replaces the target only on commit, so a failed or
// interrupted write leaves the previous backup copy as it was.
void writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw FileSystemError(QStringLiteral("Cannot write backup file"), path, file.errorString());
}

} // namespace

QString DeviceBackup::defaultFolder(const QString &missionsFolder, const Device &device, const QDate &day)
{
    // Beside the missions folder, never inside it: a backup is a copy of the device, and inside
    // the library every backed-up mission would be listed again among the pilot's own.
    QString folder = QDir::cleanPath(missionsFolder);
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    // For "/home/u/Missions" the parent is "/home/u"; for "/Missions" the slash is at 0 and the
    // parent is the root, which already ends in a slash and so gets no second one.
    QString parent = slash > 0 ? folder.left(slash) : QStringLiteral("/");
    if (!parent.endsWith(QLatin1Char('/')))
        parent += QLatin1Char('/');
    return parent + backupsFolderName + QLatin1Char('/') + safeFolderName(device.name) + QLatin1Char(' ')
           + day.toString(Qt::ISODate);
}

bool DeviceBackup::isBackupFolder(const QString &directoryPath)
{
    const QString name = QFileInfo(directoryPath).fileName();
    // "ZelvoBridge backups", and "ZelvoBridge backup <device> <date>" that earlier versions made
    // inside the missions folder; any other folder a backup was written into has the marker.
    return name.startsWith(QStringLiteral("ZelvoBridge backup"), Qt::CaseInsensitive)
           || QFileInfo::exists(directoryPath + QLatin1Char('/') + markerFileName);
}

// The arguments are taken by value because the coroutine outlives the call at each co_await;
// references could dangle by the time it resumes. Holding the shared pointer also keeps the
// service, and the transport pointer taken from it, in use until the end.
QCoro::Task<DeviceBackupSummary> DeviceBackup::run(std::shared_ptr<MissionService> service, Device device, QString folder,
                                                   Progress progress)
{
    DeviceBackupSummary summary;
    summary.folder = folder;
    const QList<Mission> missions = co_await service->loadMissionsForDevice(device);
    summary.total = int(missions.size());
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create backup folder"), folder);
    {
        // Tells the local scan that this folder holds copies, wherever the user keeps it.
        QFile marker(folder + QLatin1Char('/') + markerFileName);
        // Written once and left alone on later runs into the same folder. Failing to create it
        // does not stop the backup.
        if (!marker.exists() && marker.open(QIODevice::WriteOnly))
            marker.write("ZelvoBridge device backup\n");
    }
    if (progress)
        progress(0, summary.total);

    // Paths to read: each mission's KMZ, then its preview when it has one.
    auto *adb = dynamic_cast<AdbTransport *>(service->transport.get());
    int done = 0;
    qsizetype from = 0;
    while (from < missions.size()) {
        // On ADB a group of missions comes in one request; elsewhere one mission at a time.
        qsizetype to = from + 1;
        if (adb) {
            qint64 budget = 0;
            // The budget is an estimate; real file sizes are not asked for. With these constants
            // the limit of 100 missions ends the group first, since 8 MiB would allow 128 steps of
            // 64 KiB.
            while (to < missions.size() && to - from < 100 && budget < kBatchBytes) {
                budget += 64 * 1024; // a typical mission with its preview
                ++to;
            }
        }
        // Two slots per mission, with an empty string where there is no preview, so a mission's
        // files can be found by position alone.
        QStringList paths;
        for (qsizetype i = from; i < to; ++i) {
            paths << missions.at(i).kmzPath;
            paths << (missions.at(i).hasPreview && missions.at(i).previewPath ? *missions.at(i).previewPath : QString());
        }
        QList<std::optional<QByteArray>> contents(paths.size());
        QStringList wanted;
        for (const QString &path : paths) {
            if (!path.isEmpty())
                wanted << path;
        }
        QList<std::optional<QByteArray>> read;
        try {
            if (adb) {
                read = co_await adb->readFilesBytes(device, wanted);
            } else {
                for (const QString &path : wanted)
                    read << co_await service->transport->readFileBytes(device, path);
            }
        } catch (const std::exception &e) {
            // The whole group is treated as unread: empty results replace any partial ones, and
            // each of its missions gets the error text. The loop below then counts them as failed.
            read = QList<std::optional<QByteArray>>(wanted.size());
            for (qsizetype i = from; i < to; ++i)
                summary.failures << missions.at(i).uuid + QStringLiteral(": ") + errorText(e);
        }
        // Spreads the shorter result list back over the slots; w advances only for paths that were
        // requested. With A lacking a preview and B having one, the slots are A.kmz, empty, B.kmz,
        // B.jpg, and they take results 0, none, 1 and 2. value() yields an empty optional if fewer
        // results came back than were asked for.
        for (qsizetype i = 0, w = 0; i < paths.size(); ++i) {
            if (!paths.at(i).isEmpty())
                contents[i] = read.value(w++);
        }
        for (qsizetype i = from; i < to; ++i) {
            const Mission &mission = missions.at(i);
            const auto &kmz = contents.at((i - from) * 2);
            const auto &preview = contents.at((i - from) * 2 + 1);
            const QString missionFolder = folder + QLatin1Char('/') + mission.uuid;
            try {
                // Checked before the folder is made, so an unreadable mission leaves no new empty
                // folder and an earlier copy stays untouched.
                if (!kmz || kmz->isEmpty())
                    throw StateError(QStringLiteral("the mission file could not be read"));
                if (!QDir().mkpath(missionFolder))
                    throw FileSystemError(QStringLiteral("Cannot create folder"), missionFolder);
                bool changed = false;
                const QString kmzTarget = missionFolder + QLatin1Char('/') + mission.uuid + QStringLiteral(".kmz");
                if (!sameBytes(kmzTarget, *kmz)) {
                    writeAtomically(kmzTarget, *kmz);
                    changed = true;
                }
                // A preview that is absent or unreadable does not fail the mission. Bytes here
                // imply that previewPath is set, because otherwise the slot was never requested.
                if (preview && !preview->isEmpty()) {
                    const QString previewTarget
                        = missionFolder + QLatin1Char('/') + mission.uuid + extensionOf(*mission.previewPath);
                    if (!sameBytes(previewTarget, *preview)) {
                        writeAtomically(previewTarget, *preview);
                        changed = true;
                    }
                }
                // Counts missions, not files: one rewritten file of the two is enough for
                // "copied".
                if (changed)
                    ++summary.copied;
                else
                    ++summary.unchanged;
            } catch (const std::exception &e) {
                ++summary.failed;
                // A failed group read has already listed this mission with the real cause, so the
                // general "could not be read" message is not added a second time.
                if (!summary.failures.join(QLatin1Char('\n')).contains(mission.uuid))
                    summary.failures << mission.uuid + QStringLiteral(": ") + errorText(e);
            }
            // Failed missions count as done too, so the progress reaches the total.
            ++done;
            if (progress)
                progress(done, summary.total);
        }
        from = to;
    }
    co_return summary;
}

} // namespace zelvo
