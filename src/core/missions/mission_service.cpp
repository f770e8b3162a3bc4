/*
 * Finds the flight app's missions on a connected device, reads their KMZ files and previews, and
 * puts replacement files in place, with device access going through one transport. A listing
 * chooses candidate root folders, scans them in the way the transport supports, merges the hits by
 * KMZ path and sorts them newest first. Roots that held missions are remembered for the whole
 * process, so later scans and look-ups try them first. A replace has a fixed order: begin reads
 * the current files as the undo copy, the upload calls stage the new ones, and the commit puts
 * them in place. Transports without a staged commit write during the upload calls, and their
 * commit does nothing.
 */
#include "core/missions/mission_service.h"
#include "core/transports/device_limits.h"

#include "core/errors/app_error.h"
#include "core/errors/process_start_error.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/missions/mission_write_error.h"
#include "core/transports/adb_transport.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/mtp_transport.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QHash>

#include <algorithm>
#include <exception>
#include <vector>

namespace zelvo {

namespace {

// The order matters: the default roots are built in this order, and a look-up that stops at its
// first hit prefers a mission under an earlier package.
const QStringList kFlightAppPackages{QStringLiteral("dji.go.v5"), QStringLiteral("dji.go.v4"),
                                     QStringLiteral("com.dji.industry.pilot")};
// Relative, without a leading slash. It is the sole default root for an iOS device and the one
// remembered after a one-pass scan that found missions.
const QString kIosWaypointRoot = QStringLiteral("Documents/wayline_mission");
// Also the order of preference: the searches that walk this list take the first extension that
// exists. The dot is part of the entry because it is appended straight to the result of
// previewBase.
const QStringList kPreviewExtensions{QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png")};
// Bound for the root list shared by the devices; when a ninth root comes in, the one used longest
// ago drops out.
constexpr int kPriorityLimit = 8;

// byDevice holds the last root that worked for one device id. priority holds the roots that worked
// on whichever device, latest first and without duplicates, so a phone seen for the first time
// benefits from what others taught.
struct PreferredRoots {
    QHash<QString, QString> byDevice;
    QStringList priority;
};

// One value for the whole process, not one per service object. It is handed out by reference so
// that the setter can assign through the same function.
int &concurrentReads()
{
    static int count = MissionService::kConcurrentMissionReads;
    return count;
}

// Process-wide as well: a root learned through one service object is tried first by the next one,
// and it outlives both. Being a function-local static, it is built on first use and does not
// depend on the order of static initialisation.
PreferredRoots &preferred()
{
    static PreferredRoots roots;
    return roots;
}

// Missions keyed by kmzPath, in the order they were first seen.
class MissionMap {
public:
    // The pointer goes into the list and holds only until the next put, which may move the
    // elements. Callers compare through it and let it go. It is nullptr when the key is absent.
    const Mission *find(const QString &key) const
    {
        const auto it = _index.constFind(key);
        return it == _index.cend() ? nullptr : &_missions[*it];
    }
    // Overwrites without comparing, so a caller that wants the newer mission to win has to look
    // with find first. A replaced mission keeps the position of the first one.
    void put(const QString &key, const Mission &mission)
    {
        const auto it = _index.constFind(key);
        if (it == _index.cend()) {
            _index.insert(key, _missions.size());
            _missions.append(mission);
        } else {
            _missions[*it] = mission;
        }
    }
    QList<Mission> values() const { return _missions; }
    bool isEmpty() const { return _missions.isEmpty(); }

private:
    // Maps a key to its position in _missions. Positions stay right because entries are appended
    // or overwritten in place and not removed.
    QHash<QString, qsizetype> _index;
    QList<Mission> _missions;
};

QString missionFolder(const QString &root, const QString &uuid)
{
    return root + QLatin1Char('/') + uuid;
}

// Root "R" and UUID "U" give "R/U/U.kmz". Code further down relies on this depth: applying
// _dirname twice to a KMZ path gives the root back.
QString missionKmz(const QString &root, const QString &uuid)
{
    return root + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
}

// The path without its extension: root "R" and UUID "U" give "R/map_preview/U/U". The previews lie
// beside the mission folders, not inside them.
QString previewBase(const QString &root, const QString &uuid)
{
    return root + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid;
}

// Keeps the first occurrence, so the order of preference built by the caller survives. The search
// is linear, which suits the short root lists it gets.
QStringList uniqueNonEmpty(const QStringList &items)
{
    QStringList out;
    for (const QString &item : items) {
        if (!item.isEmpty() && !out.contains(item))
            out.append(item);
    }
    return out;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

const QRegularExpression &MissionService::_uuidPattern()
{
    // Compiled once and shared. Both letter cases pass. It is what separates mission folders from
    // others under a root, such as map_preview, which would otherwise be listed as missions.
    static const QRegularExpression pattern(
        // \z, not $: "$" also matches before a final line break, and a name with one is no UUID.
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    return pattern;
}

// Without a callback the line is dropped, so the callers need no check of their own.
void MissionService::_log(const QString &line) const
{
    if (onLog)
        onLog(line);
}

// The paths take the form the connection uses: relative on iOS, absolute under /sdcard on ADB, and
// starting with a storage name on MTP. ADB gets both spellings of the folder for three packages,
// six roots; MTP gets one spelling on two storages, also six.
QStringList MissionService::_defaultWaypointRootsForDevice(const Device &device)
{
    QStringList roots;
    switch (device.connectionType) {
    case ConnectionType::iosAfc:
        roots << kIosWaypointRoot;
        break;
    case ConnectionType::adb:
        for (const QString &package : kFlightAppPackages) {
            const QString base = QStringLiteral("/sdcard/Android/data/") + package + QStringLiteral("/files/");
            roots << base + QStringLiteral("Waypoint") << base + QStringLiteral("waypoint");
        }
        break;
    case ConnectionType::mtp:
        for (const QString &package : kFlightAppPackages) {
            const QString rest = QStringLiteral("/Android/data/") + package + QStringLiteral("/files/waypoint");
            roots << QStringLiteral("Internal shared storage") + rest << QStringLiteral("disk") + rest;
        }
        break;
    }
    return roots;
}

// Order of trust: this device's own last root, then roots that worked elsewhere, then the
// defaults. A root named twice keeps its earliest place. The shared list is not split by
// connection type, so the result can hold roots this device does not have, and the scans must cope
// with a missing folder.
QStringList MissionService::_orderedWaypointRoots(const Device &device)
{
    QStringList roots;
    const auto it = preferred().byDevice.constFind(device.id);
    if (it != preferred().byDevice.cend())
        roots << *it;
    roots << preferred().priority << _defaultWaypointRootsForDevice(device);
    return uniqueNonEmpty(roots);
}

// Moves the root to the front: with [A, B, C] remembered, C gives [C, A, B]. Removing it first is
// what keeps the list free of duplicates. When one scan finds missions under several roots it
// calls this for each, so the last of them becomes the device's own root.
void MissionService::_rememberPreferredWaypointRoot(const Device &device, const QString &root)
{
    if (root.isEmpty())
        return;
    preferred().byDevice.insert(device.id, root);
    preferred().priority.removeAll(root);
    preferred().priority.prepend(root);
    while (preferred().priority.size() > kPriorityLimit)
        preferred().priority.removeLast();
}

// Drops the device's own entry alone. The root stays in the shared priority list and can still
// turn up in _orderedWaypointRoots.
void MissionService::_forgetPreferredWaypointRoot(const Device &device)
{
    preferred().byDevice.remove(device.id);
}

std::optional<QString> MissionService::preferredWaypointRootFor(const QString &deviceId)
{
    const auto it = preferred().byDevice.constFind(deviceId);
    if (it == preferred().byDevice.cend())
        return std::nullopt;
    return *it;
}

QStringList MissionService::preferredWaypointRootPriority()
{
    return preferred().priority;
}

// Raised to at least 1. With zero, _fullScan would start no worker and every root would look
// empty.
void MissionService::setConcurrentMissionReads(int count)
{
    concurrentReads() = std::max(1, count);
}

int MissionService::concurrentMissionReads()
{
    return concurrentReads();
}

void MissionService::resetPreferredRootsForTesting()
{
    preferred() = PreferredRoots{};
}

// The slash belongs to the prefix, so a folder whose name merely begins with "disk" is not taken
// for the card. Paths in the ADB and iOS forms match neither case and get no label.
std::optional<QString> MissionService::_storageLabelForPath(const QString &path)
{
    if (path.startsWith(QStringLiteral("disk/")))
        return QStringLiteral("SD");
    if (path.startsWith(QStringLiteral("Internal shared storage/")) || path.startsWith(QStringLiteral("Internal storage/")))
        return QStringLiteral("Internal");
    return std::nullopt;
}

// "a/b/c.kmz" gives "a/b". A path with no slash, or with its last one at the very start such as
// "/a", comes back unchanged rather than empty, so nested calls on a short path still yield a
// usable string.
QString MissionService::_dirname(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return path;
    return path.left(slash);
}

// Negative puts a first: the newer time wins, then the lower UUID, then the lower path. The two
// tie-breakers keep missions with equal times in the same order from one listing to the next.
int MissionService::_compareMissions(const Mission &a, const Mission &b)
{
    const qint64 ta = a.modifiedAt.toMSecsSinceEpoch();
    const qint64 tb = b.modifiedAt.toMSecsSinceEpoch();
    if (ta != tb)
        return ta > tb ? -1 : 1;
    // Character code order, as QString::compare does without locale rules.
    if (const int byUuid = QString::compare(a.uuid, b.uuid, Qt::CaseSensitive))
        return byUuid;
    return QString::compare(a.kmzPath, b.kmzPath, Qt::CaseSensitive);
}

void MissionService::sortMissions(QList<Mission> &missions)
{
    std::stable_sort(missions.begin(), missions.end(),
                     [](const Mission &a, const Mission &b) { return _compareMissions(a, b) < 0; });
}

// For "x/a.JPG" the own extension is "jpg", so the answer is "x/a.jpeg" and "x/a.png". An
// extension outside the three yields all of them; a path without a dot, or with nothing after it,
// yields none.
QStringList MissionService::_alternatePreviewPaths(const QString &path)
{
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == path.size() - 1)
        return {};
    const QString own = path.mid(dot + 1).toLower();
    QStringList alternatives;
    for (const QString &ext : {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png")}) {
        if (ext != own)
            alternatives << path.left(dot) + QLatin1Char('.') + ext;
    }
    return alternatives;
}

// Brings two spellings of shared storage to one key: "/sdcard/Android/x" and "Internal shared
// storage/Android/x" become equal, so a mission reported under both is listed once. The numbers
// are the lengths of the prefixes cut off. It serves as a key; the mission keeps the path it was
// reported with.
QString MissionService::_windowsMtpDedupeKeyForPath(const QString &path)
{
    if (path.startsWith(QStringLiteral("/sdcard/")))
        return QStringLiteral("Internal shared storage/") + path.mid(8);
    if (path.startsWith(QStringLiteral("sdcard/")))
        return QStringLiteral("Internal shared storage/") + path.mid(7);
    return path;
}

// Turns the loosely typed entries of a one-pass scan into missions. An entry with a malformed UUID
// or without a path is skipped rather than failing the whole list; missing optional values fall
// back one by one.
QList<Mission> MissionService::_missionsFromWindowsScan(const QList<QVariantMap> &entries)
{
    MissionMap map;
    for (const QVariantMap &entry : entries) {
        const QString uuid = entry.value(QStringLiteral("uuid")).toString();
        const QVariant pathValue = entry.value(QStringLiteral("missionPath"));
        const QString path = pathValue.isValid() && !pathValue.isNull() ? pathValue.toString() : QString();
        if (!_uuidPattern().match(uuid).hasMatch() || path.isEmpty())
            continue;
        Mission mission;
        mission.uuid = uuid;
        mission.kmzPath = path;
        const QVariant seconds = entry.value(QStringLiteral("unixSeconds"));
        bool numeric = false;
        const bool isNumber = seconds.isValid() && !seconds.isNull()
                              && seconds.typeId() != QMetaType::QString && seconds.typeId() != QMetaType::Bool;
        const double value = isNumber ? seconds.toDouble(&numeric) : 0.0;
        // Fractions of a second survive: 1700000000.5 becomes 1700000000500 ms. The value is read
        // as UTC and then shown in local time.
        mission.modifiedAt = numeric ? QDateTime::fromMSecsSinceEpoch(qint64(value * 1000.0), Qt::UTC).toLocalTime()
                                     : missingMissionTime();
        const QVariant previewValue = entry.value(QStringLiteral("previewPath"));
        const QString preview = previewValue.isValid() && !previewValue.isNull() ? previewValue.toString() : QString();
        if (!preview.isEmpty())
            mission.previewPath = preview;
        const QVariant available = entry.value(QStringLiteral("previewAvailable"));
        // The path is stored even when the scan did not confirm the preview; the flag needs a real
        // boolean true and a path. Readers therefore have to test both.
        mission.hasPreview = available.typeId() == QMetaType::Bool && available.toBool() && !preview.isEmpty();
        const QVariant label = entry.value(QStringLiteral("storageLabel"));
        // A label in the entry wins, even an empty text. The path is consulted when the key is
        // absent or its value is null.
        if (entry.contains(QStringLiteral("storageLabel")) && !label.isNull())
            mission.storageLabel = label.toString();
        else
            mission.storageLabel = _storageLabelForPath(path);
        const QString key = _windowsMtpDedupeKeyForPath(path);
        const Mission *existing = map.find(key);
        // Of two entries with the same key the strictly newer one stays; with equal times the
        // first one seen does.
        if (!existing || existing->modifiedAt < mission.modifiedAt)
            map.put(key, mission);
    }
    QList<Mission> missions = map.values();
    sortMissions(missions);
    return missions;
}

// ---------------------------------------------------------------------------------------------
// Catalogue

QCoro::Task<Mission> MissionService::_withKmzFacts(Device device, Mission mission)
{
    const auto bytes = co_await transport->readFileBytes(device, mission.kmzPath);
    co_return mission.withKmzBytes(bytes.value_or(QByteArray()));
}

// Costs a read of the whole KMZ, since the count is derived from its content.
QCoro::Task<std::optional<int>> MissionService::loadWaypointCountForMission(Device device, Mission mission)
{
    co_return (co_await _withKmzFacts(device, mission)).waypointCount;
}

QCoro::Task<Mission> MissionService::loadKmzFactsForMission(Device device, Mission mission)
{
    co_return co_await _withKmzFacts(device, mission);
}

// Probes one folder with separate transport calls. The KMZ decides: a folder with a UUID name but
// no KMZ inside gives nullopt and is not a mission under this root.
QCoro::Task<std::optional<Mission>> MissionService::_loadMissionFromWaypointRoot(Device device, QString uuid,
                                                                                 QString root, bool countWaypoints)
{
    const QString kmz = missionKmz(root, uuid);
    if (!co_await transport->fileExists(device, kmz))
        co_return std::nullopt;
    Mission mission;
    mission.uuid = uuid;
    mission.kmzPath = kmz;
    // The KMZ's own time is preferred and the folder's is asked for only when that is missing,
    // which saves a call in the usual case. With neither, the mission carries the missing-time
    // value.
    auto time = co_await transport->getLastModified(device, kmz);
    if (!time)
        time = co_await transport->getLastModified(device, missionFolder(root, uuid));
    mission.modifiedAt = time ? *time : missingMissionTime();
    const QString base = previewBase(root, uuid);
    // Stops at the first hit, so a mission with a .jpg costs one call and one without a preview
    // costs three.
    for (const QString &ext : kPreviewExtensions) {
        if (co_await transport->fileExists(device, base + ext)) {
            mission.previewPath = base + ext;
            mission.hasPreview = true;
            break;
        }
    }
    if (countWaypoints)
        mission = co_await _withKmzFacts(device, mission);
    mission.storageLabel = _storageLabelForPath(kmz);
    co_return mission;
}

// The work of one root, shared by its workers through a shared_ptr so that it lives as long as the
// last of them. There is no lock: the scheme relies on the workers interleaving only where they
// suspend.
struct MissionService::ScanBatch {
    Device device;
    QString root;
    QStringList names;
    bool countWaypoints = true;
    // The next unclaimed index. The test against the end and the increment happen without a
    // suspension between them, so two workers cannot claim the same folder.
    qsizetype next = 0;
    // Runs parallel to names and must have its full size before a worker starts. An empty slot
    // after the run means a folder without a KMZ.
    QList<std::optional<Mission>> results;
    std::exception_ptr failure;
};

// Reads the next unclaimed mission folder until none is left; results land at their own index so
// the merge below sees them in the order a one-by-one walk would.
QCoro::Task<void> MissionService::_scanWorker(std::shared_ptr<ScanBatch> batch)
{
    // After a failure nothing new is claimed, while reads already under way run to their end.
    while (!batch->failure && batch->next < batch->names.size()) {
        // Claimed before the read suspends: with two workers the first takes 0 and the second 1,
        // and whichever finishes first takes 2.
        const qsizetype index = batch->next++;
        try {
            batch->results[index] = co_await _loadMissionFromWaypointRoot(batch->device, batch->names.at(index),
                                                                          batch->root, batch->countWaypoints);
        } catch (...) {
            // The first error is the one reported. It is stored instead of thrown so that the
            // caller can wait for the remaining workers before it leaves.
            if (!batch->failure)
                batch->failure = std::current_exception();
        }
    }
}

// On ADB every transport call is a process start on the computer and a round trip to the device:
// the roots, folders, times and previews come from one request, and the KMZ bytes for the
// waypoint counts from one more per few megabytes. The answers are those of the one-by-one walk.
QCoro::Task<QList<Mission>> MissionService::_fullScanAdb(Device device, QStringList roots, bool countWaypoints)
{
    // The raw pointer below leans on this local copy across the suspensions, even if the member is
    // set to another transport meanwhile. The static cast holds because _fullScan has already
    // tested the type.
    const DeviceTransportPtr keep = transport;
    auto *adb = static_cast<AdbTransport *>(keep.get());
    const AdbTransport::MissionRootScan scan = co_await adb->scanMissionRoots(device, roots);
    // A shortened answer is still shown; the log line is the sign that the list may lack missions.
    if (!scan.complete)
        _log(QStringLiteral("[ADB] mission listing of ") + device.id + QStringLiteral(" was cut short: showing the ")
             + QString::number(scan.entries.size()) + QStringLiteral(" mission folders read"));
    MissionMap map;
    QHash<QString, qint64> sizeByKmz;
    // The roots drive the outer loop so that hits are merged and roots remembered in the caller's
    // order, whatever order the scan answered in. entry.root is an index into roots.
    for (qsizetype r = 0; r < roots.size(); ++r) {
        const QString root = roots.at(r);
        bool foundInRoot = false;
        for (const AdbTransport::MissionFolderEntry &entry : scan.entries) {
            if (entry.root != r)
                continue;
            // An unknown size passes. The check comes before foundInRoot is set, so a root that
            // holds nothing but oversized files is not remembered.
            if (entry.kmzSize && *entry.kmzSize > kMaxDeviceFileBytes) {
                _log(QStringLiteral("[ADB] ") + missionKmz(root, entry.uuid) + QStringLiteral(" is larger than ")
                     + mebibytesText(kMaxDeviceFileBytes) + QStringLiteral(": not a mission, left out"));
                continue;
            }
            foundInRoot = true;
            Mission mission;
            mission.uuid = entry.uuid;
            mission.kmzPath = missionKmz(root, entry.uuid);
            const auto time = entry.kmzModified ? entry.kmzModified : entry.folderModified;
            mission.modifiedAt = time ? *time : missingMissionTime();
            if (entry.previewExtension) {
                mission.previewPath = previewBase(root, entry.uuid) + *entry.previewExtension;
                mission.hasPreview = true;
            }
            mission.storageLabel = _storageLabelForPath(mission.kmzPath);
            // An unknown size counts as 0 and so takes nothing from the byte budget of its batch.
            sizeByKmz.insert(mission.kmzPath, entry.kmzSize.value_or(0));
            const Mission *existing = map.find(mission.kmzPath);
            if (existing && existing->modifiedAt >= mission.modifiedAt)
                continue;
            map.put(mission.kmzPath, mission);
        }
        if (foundInRoot)
            _rememberPreferredWaypointRoot(device, root);
    }
    QList<Mission> missions = map.values();
    if (countWaypoints && !missions.isEmpty()) {
        // Runs parallel to missions by index, so the list must not be reordered until the counting
        // is done; the sort comes after it.
        QList<qint64> sizes;
        for (const Mission &mission : missions)
            sizes << sizeByKmz.value(mission.kmzPath);
        co_await _countWaypointsInBatches(device, &missions, sizes);
    }
    sortMissions(missions);
    co_return missions;
}

// The KMZ bytes of many missions in few requests: a request carries at most kBatchBytes (so a
// slow link still answers within the command's time limit). It reads from the folder that holds
// the batch's roots, with paths relative to it, so several hundred files fit in one command line;
// the framed runner splits a longer list.
QCoro::Task<void> MissionService::_countWaypointsInBatches(Device device, QList<Mission> *missions, QList<qint64> sizes)
{
    // Limit for the known sizes in one request. Sizes of 3, 4 and 2 MiB make two requests: 3 + 4 =
    // 7 fits, 7 + 2 = 9 does not, so the third file starts the next batch.
    constexpr qint64 kBatchBytes = 8 * 1024 * 1024;
    constexpr qsizetype kSingleReadFallbacks = 8;
    const DeviceTransportPtr keep = transport;
    auto *adb = static_cast<AdbTransport *>(keep.get());
    QList<qsizetype> unknown;
    qsizetype from = 0;
    while (from < missions->size()) {
        qsizetype to = from;
        qint64 bytes = 0;
        // The first file of a batch is taken whatever its size. Without that, a single file above
        // the limit would leave the batch empty and the outer loop would not advance.
        while (to < missions->size() && (to == from || bytes + sizes.at(to) <= kBatchBytes)) {
            bytes += sizes.at(to);
            ++to;
        }
        // The deepest folder above every root of the batch.
        QString base = _dirname(_dirname(missions->at(from).kmzPath));
        // Climbs until the folder contains the path at hand. Roots under
        // /sdcard/Android/data/dji.go.v5 and /sdcard/Android/data/dji.go.v4 meet at
        // /sdcard/Android/data. The slash added before the comparison keeps "/a/way" from passing
        // as a parent of "/a/waypoint/x".
        for (qsizetype i = from + 1; i < to; ++i) {
            const QString &path = missions->at(i).kmzPath;
            while (base.size() > 1 && !path.startsWith(base + QLatin1Char('/')))
                base = AdbTransport::_parentDirectory(base);
        }
        // The part cut from the front, including its slash: "/sdcard" has 7 characters, so 8 go.
        // The file system root already is its own slash, hence 1.
        const qsizetype skip = base == QStringLiteral("/") ? 1 : base.size() + 1;
        QStringList names;
        for (qsizetype i = from; i < to; ++i)
            names << missions->at(i).kmzPath.mid(skip);
        // The && keeps zb_cat from running in the wrong folder when cd fails, where relative names
        // could point at other files. The quoted "$@" passes a name with spaces as one argument.
        const QString body = QStringLiteral("cd ") + AdbTransport::_shellQuote(base)
                             + QStringLiteral(" 2>/dev/null && zb_cat \"$zb_base\" \"$@\"");
        const AdbTransport::FramedOutput out = co_await adb->runFramedScript(device.id, body, names);
        for (qsizetype i = 0; i < names.size(); ++i) {
            const qsizetype index = from + i;
            // Two kinds of missing content are kept apart. No entry at all means the request said
            // nothing about the file, and it goes to the single reads; an entry without bytes is
            // an answer and is treated as an empty file.
            if (!out.files.contains(i)) {
                unknown << index;
                continue;
            }
            const auto content = out.files.value(i);
            (*missions)[index] = missions->at(index).withKmzBytes(content.value_or(QByteArray()));
        }
        from = to;
    }
    // Files a request could not tell about are read on their own, a few at most: the background
    // counting fills in the rest later.
    for (qsizetype i = 0; i < unknown.size() && i < kSingleReadFallbacks; ++i) {
        const qsizetype index = unknown.at(i);
        (*missions)[index] = co_await _withKmzFacts(device, missions->at(index));
    }
}

// Walks the roots one after another and reads the folders inside a root side by side. A root that
// does not exist is skipped, but an error while listing or reading fails the whole scan, so a
// caller does not mistake part of a list for all of it.
QCoro::Task<QList<Mission>> MissionService::_fullScan(Device device, QStringList roots, bool countWaypoints)
{
    if (dynamic_cast<AdbTransport *>(transport.get()))
        co_return co_await _fullScanAdb(device, roots, countWaypoints);
    MissionMap map;
    for (qsizetype r = 0; r < roots.size(); ++r) {
        const QString root = roots.at(r);
        if (!co_await transport->directoryExists(device, root))
            continue;
        const QStringList names = co_await transport->listDirectories(device, root);
        auto batch = std::make_shared<ScanBatch>();
        batch->device = device;
        batch->root = root;
        batch->countWaypoints = countWaypoints;
        for (const QString &name : names) {
            if (_uuidPattern().match(name).hasMatch())
                batch->names << name;
        }
        // Sized before the first worker starts, because results are written by index and not
        // appended.
        batch->results.resize(batch->names.size());
        std::vector<QCoro::Task<void>> workers;
        // No more workers than folders: a limit of 4 and 2 folders start 2, and an empty root
        // starts none.
        const qsizetype workerCount = std::min<qsizetype>(concurrentReads(), batch->names.size());
        // A QCoro task runs as soon as it is called, up to its first suspension, so the workers
        // are all under way before the loop below awaits the first.
        for (qsizetype i = 0; i < workerCount; ++i)
            workers.push_back(_scanWorker(batch));
        // Every worker is awaited before the failure is looked at, so none is still using the
        // transport when the exception leaves this function.
        for (auto &worker : workers)
            co_await std::move(worker);
        if (batch->failure)
            std::rethrow_exception(batch->failure);

        bool foundInRoot = false;
        for (const auto &result : batch->results) {
            if (!result)
                continue;
            foundInRoot = true;
            const Mission *existing = map.find(result->kmzPath);
            if (existing && existing->modifiedAt >= result->modifiedAt)
                continue;
            map.put(result->kmzPath, *result);
        }
        if (foundInRoot)
            _rememberPreferredWaypointRoot(device, root);
    }
    QList<Mission> missions = map.values();
    sortMissions(missions);
    co_return missions;
}

// Goes from the cheapest method to the most general. iOS tries a one-pass scan and then the folder
// walk; MTP uses the bridge's scan if it is able to, else a quick pass over known roots; the rest
// take the full walk. Where remembered roots gave nothing, the device's own root is forgotten and
// another set is tried, since the app may have moved its folder.
QCoro::Task<QList<Mission>> MissionService::loadMissionsForDevice(Device device)
{
    if (device.connectionType == ConnectionType::iosAfc) {
        if (auto *ios = dynamic_cast<IosAfcTransport *>(transport.get())) {
            // Set after a scan that succeeded, so that an empty phone returns an empty list.
            // Judging by the list alone would send it through the slow folder walk too.
            bool scanned = false;
            QList<Mission> missions;
            try {
                const QList<QVariantMap> entries = co_await ios->scanDjiFlyMissions(device);
                // Filling in times is part of the attempt: if that throws, the folder walk takes
                // over as it does for a failed scan.
                missions = co_await _enrichMissingModifiedTimes(device, _missionsFromWindowsScan(entries));
                scanned = true;
            } catch (const ProcessStoppedError &) {
                throw; // the window chose another device: no walk either
            } catch (const std::exception &e) {
                // The folder walk below serves when the one-pass scan is not available. It is
                // no less strict: an entry it cannot read fails it, never a shorter list.
                _log(QStringLiteral("[IOS-AFC] one-pass mission scan failed, walking the folders: ") + errorText(e));
            }
            if (scanned) {
                if (!missions.isEmpty())
                    _rememberPreferredWaypointRoot(device, kIosWaypointRoot);
                co_return missions;
            }
        }
    }

    const bool scansMtp = co_await _scansMtpRoots(device);
    if (scansMtp) {
        // The whole listing in one go: every storage the phone reports, both spellings of the
        // waypoint folder, the same roots every time.
        const QList<Mission> missions = co_await _scanMtpMissions(device, QString(), QString());
        // Purely for diagnosis; the roots logged here are not scanned for missions and the answer
        // stays empty.
        if (missions.isEmpty())
            co_await _logDjiRcMtpWaypointRootReadability(device, _orderedWaypointRoots(device), QStringLiteral("mtp-priority"));
        co_return missions;
    }

    if (device.connectionType == ConnectionType::mtp) {
        // Pairs of a root and its storage label. When there are any, they replace the remembered
        // and default roots in the first pass.
        const auto labels = co_await _nativeMtpWaypointRootLabels(device);
        QStringList roots;
        if (!labels.isEmpty()) {
            for (const auto &entry : labels)
                roots << entry.first;
            roots = uniqueNonEmpty(roots);
        } else {
            roots = _orderedWaypointRoots(device);
        }
        co_await _logDjiRcMtpWaypointRootReadability(device, roots, QStringLiteral("mtp-priority"));
        const QList<Mission> result = co_await _fastScanMtpRoots(device, roots, labels);
        if (!result.isEmpty())
            co_return result;
        // Without labels and without a remembered root, a second pass over the defaults would only
        // repeat folders the first pass has covered.
        if (labels.isEmpty() && !preferredWaypointRootFor(device.id))
            co_return result;
        _forgetPreferredWaypointRoot(device);
        // The second set differs from the first: after roots built from storage ids come the named
        // ones, and after the ordered list come the plain defaults.
        const QStringList roots2 = !labels.isEmpty() ? _orderedWaypointRoots(device) : _defaultWaypointRootsForDevice(device);
        co_await _logDjiRcMtpWaypointRootReadability(device, roots2, QStringLiteral("mtp-default-rescan"));
        co_return co_await _fastScanMtpRoots(device, roots2, labels);
    }

    QList<Mission> missions = co_await _fullScan(device, _orderedWaypointRoots(device), true);
    if (missions.isEmpty() && preferredWaypointRootFor(device.id)) {
        _forgetPreferredWaypointRoot(device);
        // This pass leaves the KMZ files unread on transports that allow it, so the missions may
        // lack their counts; withWaypointCounts can add them.
        missions = co_await _fullScan(device, _defaultWaypointRootsForDevice(device), false);
    }
    co_return missions;
}

// Takes the folder listing at its word: a UUID folder becomes a mission without a check that its
// KMZ or preview exists. That keeps the cost at one time query per mission, and a missing file
// shows up when it is read.
QCoro::Task<QList<Mission>> MissionService::_fastScanMtpRoots(Device device, QStringList roots,
                                                              QList<QPair<QString, QString>> labels)
{
    QHash<QString, QString> labelByRoot;
    for (const auto &entry : labels) {
        // The first label for a root stays if the list names the root twice.
        if (!labelByRoot.contains(entry.first))
            labelByRoot.insert(entry.first, entry.second);
    }
    MissionMap map;
    // On a mounted phone several root spellings ("/sdcard/Android/...", "Internal shared
    // storage/Android/...") can name the same folder; its missions are listed once.
    QSet<QString> scannedFolders;
    const bool mounted = device.id.startsWith(QStringLiteral("mtp-fs:"));
    for (const QString &root : roots) {
        if (!co_await transport->directoryExists(device, root))
            continue;
        if (mounted) {
            // The canonical path resolves links and spelling, so two roots leading to one folder
            // compare equal. An empty result means it could not be resolved; such a root is
            // scanned rather than taken for a duplicate.
            const QString folder = QFileInfo(MtpTransport::_resolveFilesystemPath(device, root)).canonicalFilePath();
            if (!folder.isEmpty() && scannedFolders.contains(folder))
                continue;
            scannedFolders.insert(folder);
        }
        bool foundInRoot = false;
        const QStringList names = co_await transport->listDirectories(device, root);
        for (const QString &uuid : names) {
            if (!_uuidPattern().match(uuid).hasMatch())
                continue;
            const auto time = co_await transport->getLastModified(device, missionFolder(root, uuid));
            Mission mission;
            mission.uuid = uuid;
            mission.kmzPath = missionKmz(root, uuid);
            mission.previewPath = previewBase(root, uuid) + QStringLiteral(".jpg");
            // Without a time the mission counts as new and sorts to the top, unlike the ADB scan
            // and the folder walk, which use the missing-time value.
            mission.modifiedAt = time ? *time : QDateTime::currentDateTime();
            // Assumed, as is the .jpg ending. loadPreviewBytes answers nullopt when the file turns
            // out to be absent or empty.
            mission.hasPreview = true;
            const auto label = labelByRoot.constFind(root);
            mission.storageLabel = label != labelByRoot.cend() ? std::optional<QString>(*label)
                                                               : _storageLabelForPath(mission.kmzPath);
            map.put(mission.kmzPath, mission);
            foundInRoot = true;
        }
        if (foundInRoot)
            _rememberPreferredWaypointRoot(device, root);
    }
    QList<Mission> missions = map.values();
    sortMissions(missions);
    co_return missions;
}

// True when the transport is the MTP one, the device is an MTP device and the bridge says it can
// scan this phone. Callers rely on it before they cast the transport or call _scanMtpMissions.
QCoro::Task<bool> MissionService::_scansMtpRoots(Device device)
{
    const DeviceTransportPtr keep = transport;
    auto *mtp = dynamic_cast<MtpTransport *>(keep.get());
    // (No co_await inside && or ?: : GCC 12 miscompiles a suspension in a short-circuit.)
    if (!mtp || device.connectionType != ConnectionType::mtp)
        co_return false;
    const bool scans = co_await mtp->canScanWaypointRoots(device);
    co_return scans;
}

// Fills in what the quick listings left open. A mission counts as incomplete when either the count
// or the digest is missing. One whose file cannot be read is returned as it came, and the order of
// the list does not change.
QCoro::Task<QList<Mission>> MissionService::withWaypointCounts(Device device, QList<Mission> missions)
{
    const DeviceTransportPtr keep = transport;
    const bool mtpBatched = co_await _scansMtpRoots(device);
    QList<int> missing;
    for (int i = 0; i < missions.size(); ++i)
        if (!missions[i].waypointCount || missions[i].kmzSha256.isEmpty())
            missing << i;
    // Files read per run: bounded, so the copies on the computer stay small.
    for (int from = 0; from < missing.size(); from += kWaypointCountBatch) {
        // mid stops at the end of the list, so five missing missions with a batch of two would
        // give runs of 2, 2 and 1.
        const QList<int> part = missing.mid(from, kWaypointCountBatch);
        QStringList paths;
        for (int i : part)
            paths << missions[i].kmzPath;
        QList<std::optional<QByteArray>> bytes;
        if (mtpBatched)
            bytes = co_await static_cast<MtpTransport *>(keep.get())->readFiles(device, paths);
        else
            bytes = co_await keep->readFilesBytes(device, paths);
        // Answers belong to the paths by position. The second bound covers a reply shorter than
        // the request; the missions past its end stay as they were.
        for (int k = 0; k < part.size() && k < bytes.size(); ++k) {
            // Empty content is not applied, so a failed read cannot overwrite a count or digest
            // the mission already had.
            if (bytes[k] && !bytes[k]->isEmpty())
                missions[part[k]] = missions[part[k]].withKmzBytes(*bytes[k]);
        }
    }
    co_return missions;
}

// The star stands in the place of the storage name, so no storage has to be known beforehand. A
// preferred root comes first, followed by three packages in two spellings: seven patterns at most.
QStringList MissionService::_mtpScanRoots(const QString &preferredRoot)
{
    QStringList roots;
    if (!preferredRoot.isEmpty())
        roots << preferredRoot;
    for (const QString &package : kFlightAppPackages) {
        for (const QString &folder : {QStringLiteral("waypoint"), QStringLiteral("Waypoint")})
            roots << QStringLiteral("*/Android/data/") + package + QStringLiteral("/files/") + folder;
    }
    return uniqueNonEmpty(roots);
}

// An empty onlyUuid lists all missions. A non-null kmzBytesByPath also asks for the files' bytes,
// and the map must outlive the task. The transport is cast without a check, so callers must have
// had a yes from _scansMtpRoots.
QCoro::Task<QList<Mission>> MissionService::_scanMtpMissions(Device device, QString onlyUuid, QString preferredRoot,
                                                             QHash<QString, QByteArray> *kmzBytesByPath)
{
    auto *mtp = dynamic_cast<MtpTransport *>(transport.get());
    const DeviceTransportPtr keep = transport;
    auto scanning = mtp->scanWaypointRoots(device, _mtpScanRoots(preferredRoot), onlyUuid, kmzBytesByPath != nullptr);
    const MtpScan scan = co_await std::move(scanning);
    QStringList pairs;
    for (const MtpStorageInfo &storage : scan.storages)
        pairs << storage.id + QLatin1Char(':') + storage.description;
    if (!scan.storages.isEmpty())
        _log(QStringLiteral("[MTP] native storage roots: ") + pairs.join(QStringLiteral(" | ")));
    MissionMap map;
    for (const MtpScannedRoot &root : scan.roots) {
        bool foundInRoot = false;
        for (const MtpScannedMission &scanned : root.missions) {
            // Left out before it counts as a find, so a root with nothing but oversized files is
            // not remembered.
            if (scanned.kmzSize > MtpTransport::kMaxDeviceFileBytes) {
                _log(QStringLiteral("[MTP] left out mission ") + scanned.uuid + QStringLiteral(": its KMZ is larger than a mission can be"));
                continue;
            }
            Mission mission;
            mission.uuid = scanned.uuid;
            mission.kmzPath = missionKmz(root.root, scanned.uuid);
            // The name used when the phone listed no preview. Otherwise the loop below takes the
            // first one present, .jpg before .jpeg before .png.
            QString previewName = scanned.uuid + QStringLiteral(".jpg");
            for (const QString &ext : kPreviewExtensions) {
                if (scanned.previewNames.contains(scanned.uuid + ext)) {
                    previewName = scanned.uuid + ext;
                    break;
                }
            }
            mission.previewPath = root.root + QStringLiteral("/map_preview/") + scanned.uuid + QLatin1Char('/') + previewName;
            mission.hasPreview = true;
            // The folder's time goes first here, as in _fastScanMtpRoots; the KMZ's own time is
            // the second choice and the current time the last.
            const auto time = scanned.folderModified ? scanned.folderModified : scanned.kmzModified;
            mission.modifiedAt = time ? *time : QDateTime::currentDateTime();
            const auto label = _storageLabelForPath(mission.kmzPath);
            mission.storageLabel = !root.storageLabel.isEmpty() ? std::optional<QString>(root.storageLabel) : label;
            map.put(mission.kmzPath, mission);
            // Filed under the full KMZ path, not the UUID, so copies of one mission under two
            // roots do not mix their bytes.
            if (kmzBytesByPath && scanned.kmzBytes)
                kmzBytesByPath->insert(mission.kmzPath, *scanned.kmzBytes);
            foundInRoot = true;
        }
        if (foundInRoot)
            _rememberPreferredWaypointRoot(device, root.root);
    }
    QList<Mission> missions = map.values();
    sortMissions(missions);
    co_return missions;
}

// Builds roots that name a storage by id, such as
// "mtp-storage-65537/Android/data/dji.go.v5/files/waypoint", three for one storage. Every root
// carries the storage's description, which later becomes the mission's label. The answer is empty
// when the transport is not the MTP one.
QCoro::Task<QList<QPair<QString, QString>>> MissionService::_nativeMtpWaypointRootLabels(Device device)
{
    QList<QPair<QString, QString>> labels;
    auto *mtp = dynamic_cast<MtpTransport *>(transport.get());
    if (!mtp)
        co_return labels;
    QList<MtpStorageInfo> storages = co_await mtp->listNativeStorages(device);
    // A phone that lists no storage still gets two assumed ones, which gives the scan 2 x 3 = 6
    // roots to try instead of none.
    if (storages.isEmpty()) {
        storages = {MtpStorageInfo{QStringLiteral("131073"), QStringLiteral("Internal shared storage"), QString()},
                    MtpStorageInfo{QStringLiteral("65537"), QStringLiteral("SD card"), QString()}};
    }
    QStringList pairs;
    for (const MtpStorageInfo &storage : storages) {
        const QString id = storage.id.trimmed();
        QString description = storage.description.trimmed();
        const QString volume = storage.volume.trimmed();
        // A storage without a description is shown by its volume name, and failing that by its id,
        // as in "Storage 65537".
        if (description.isEmpty())
            description = !volume.isEmpty() ? volume : QStringLiteral("Storage ") + id;
        if (id.isEmpty() || description.isEmpty())
            continue;
        pairs << id + QLatin1Char(':') + description;
        for (const QString &package : kFlightAppPackages) {
            labels.append({QStringLiteral("mtp-storage-") + id + QStringLiteral("/Android/data/") + package
                               + QStringLiteral("/files/waypoint"),
                           description});
        }
    }
    _log(QStringLiteral("[MTP] native storage roots: ")
         + (pairs.isEmpty() ? QStringLiteral("(none)") : pairs.join(QStringLiteral(" | "))));
    co_return labels;
}

// Asks the device again for times the scan could not give, first for the KMZ and then for its
// folder. A mission for which both fail keeps its time. Each query is a transport call, so
// missions with a time are passed over.
QCoro::Task<QList<Mission>> MissionService::_enrichMissingModifiedTimes(Device device, QList<Mission> missions)
{
    if (missions.isEmpty())
        co_return missions;
    QList<Mission> copy = missions;
    bool changed = false;
    for (Mission &mission : copy) {
        // Epoch zero is the mark for an unknown time here.
        if (mission.modifiedAt.toMSecsSinceEpoch() != 0)
            continue;
        auto time = co_await transport->getLastModified(device, mission.kmzPath);
        if (!time)
            time = co_await transport->getLastModified(device, _dirname(mission.kmzPath));
        if (time) {
            mission = mission.withModifiedAt(*time);
            changed = true;
        }
    }
    if (!changed)
        co_return missions;
    // New times change the order, so the copy has to be sorted again; a list in which nothing
    // changed is returned in the order it came.
    sortMissions(copy);
    co_return copy;
}

// Goes by the device name in either letter case, so "DJI RC 2" matches. The probes below use it to
// stay silent for other phones.
bool MissionService::_isDjiRcMtpDevice(const Device &device)
{
    return device.connectionType == ConnectionType::mtp && device.name.toLower().contains(QStringLiteral("dji rc"));
}

// Writes to the log what each root looks like and changes nothing else. Errors are caught root by
// root, so the probe cannot make a listing fail, but it does cost transport calls.
QCoro::Task<void> MissionService::_logDjiRcMtpWaypointRootReadability(Device device, QStringList roots, QString phase)
{
    if (!_isDjiRcMtpDevice(device))
        co_return;
    const QString tag = QStringLiteral("[DJI RC][MTP][") + phase + QLatin1Char(']');
    QStringList unique;
    for (const QString &root : roots) {
        if (!unique.contains(root))
            unique << root;
    }
    if (unique.isEmpty()) {
        _log(tag + QStringLiteral(" Mission parent folder probe: no roots."));
        co_return;
    }
    _log(tag + QStringLiteral(" Mission parent folder probe on ") + QString::number(unique.size())
         + QStringLiteral(" root(s)."));
    bool existsAny = false;
    bool readableAny = false;
    for (const QString &root : unique) {
        try {
            if (co_await transport->directoryExists(device, root)) {
                // Set before the listing is tried: a folder that exists but cannot be listed ends
                // up as existsAny=true and readableAny=false in the summary.
                existsAny = true;
                const QStringList names = co_await transport->listDirectories(device, root);
                readableAny = true;
                const auto uuidDirs = std::count_if(names.cbegin(), names.cend(), [](const QString &name) {
                    return _uuidPattern().match(name).hasMatch();
                });
                _log(tag + QStringLiteral(" root=\"") + root + QStringLiteral("\" exists=true readable=true subdirs=")
                     + QString::number(names.size()) + QStringLiteral(" missionUuidDirs=") + QString::number(uuidDirs));
            } else {
                _log(tag + QStringLiteral(" root=\"") + root + QStringLiteral("\" exists=false"));
            }
        } catch (const std::exception &e) {
            _log(tag + QStringLiteral(" root=\"") + root + QStringLiteral("\" exists=unknown readable=false error=")
                 + errorText(e));
        }
    }
    _log(tag + QStringLiteral(" Mission parent folder summary: existsAny=") + boolText(existsAny)
         + QStringLiteral(" readableAny=") + boolText(readableAny));
    // The top folders are worth a look only when no root was confirmed to exist.
    if (!existsAny && !readableAny)
        co_await _logDjiRcMtpRootTopology(device, phase);
}

// Bounded to keep the log and the traffic small: eight top folders and twelve names in each, so at
// most nine listings. An error ends the probe with a log line and goes no further.
QCoro::Task<void> MissionService::_logDjiRcMtpRootTopology(Device device, QString phase)
{
    const QString tag = QStringLiteral("[DJI RC][MTP][") + phase + QLatin1Char(']');
    try {
        const QStringList top = co_await transport->listDirectories(device, QString());
        _log(tag + QStringLiteral(" root dirs: ") + (top.isEmpty() ? QStringLiteral("(none)") : top.join(QStringLiteral(", "))));
        for (const QString &name : top.mid(0, 8)) {
            const QStringList children = co_await transport->listDirectories(device, QLatin1Char('/') + name);
            _log(tag + QStringLiteral(" root child \"") + name + QStringLiteral("\": ")
                 + (children.isEmpty() ? QStringLiteral("(none)") : children.mid(0, 12).join(QStringLiteral(", "))));
        }
    } catch (const std::exception &e) {
        _log(tag + QStringLiteral(" root topology probe failed: ") + errorText(e));
    }
}

// ---------------------------------------------------------------------------------------------
// One mission

QCoro::Task<std::optional<Mission>> MissionService::loadMissionByUuid(Device device, QString uuid, QString preferredRoot)
{
    // The final false says that the bytes are not needed, which spares an MTP look-up from copying
    // the KMZ.
    auto looking = loadMissionAndKmzByUuid(device, uuid, preferredRoot, false);
    const auto found = co_await std::move(looking);
    if (!found)
        co_return std::nullopt;
    const Mission mission = found->mission;
    co_return mission;
}

// Finds one mission and answers nullopt when no root holds it. readKmz matters to the MTP scan
// alone. An ADB look-up passes on the bytes it got for the waypoint count, and the other routes
// leave them unset, so a caller must be ready to read the file itself.
QCoro::Task<std::optional<MissionService::MissionWithKmz>> MissionService::loadMissionAndKmzByUuid(Device device,
                                                                                                   QString uuid,
                                                                                                   QString preferredRoot,
                                                                                                   bool readKmz)
{
    // The caller's root goes ahead of the remembered ones. An empty one is filtered out, so
    // passing none is fine.
    QStringList candidates;
    candidates << preferredRoot << _orderedWaypointRoots(device);
    candidates = uniqueNonEmpty(candidates);
    const bool countWaypoints = device.connectionType != ConnectionType::mtp;
    const DeviceTransportPtr keep = transport;
    if (auto *adb = dynamic_cast<AdbTransport *>(keep.get())) {
        // Every root in one request, which stops at the first that holds the mission.
        const auto lookup = co_await adb->lookupMission(device, uuid, candidates, countWaypoints);
        // The index comes from the device's reply, so it is checked before it is used: at() with
        // an index outside the list is not allowed.
        if (!lookup || lookup->entry.root < 0 || lookup->entry.root >= candidates.size())
            co_return std::nullopt;
        const QString root = candidates.at(lookup->entry.root);
        if (lookup->entry.kmzSize && *lookup->entry.kmzSize > kMaxDeviceFileBytes) {
            // As in the listing: a file this large is not a mission, and is never read.
            _log(QStringLiteral("[ADB] ") + missionKmz(root, uuid) + QStringLiteral(" is larger than ")
                 + mebibytesText(kMaxDeviceFileBytes) + QStringLiteral(": not a mission"));
            co_return std::nullopt;
        }
        MissionWithKmz found;
        Mission &mission = found.mission;
        mission.uuid = uuid;
        mission.kmzPath = missionKmz(root, uuid);
        const auto time = lookup->entry.kmzModified ? lookup->entry.kmzModified : lookup->entry.folderModified;
        mission.modifiedAt = time ? *time : missingMissionTime();
        if (lookup->entry.previewExtension) {
            mission.previewPath = previewBase(root, uuid) + *lookup->entry.previewExtension;
            mission.hasPreview = true;
        }
        if (countWaypoints)
            mission = mission.withKmzBytes(lookup->kmzBytes.value_or(QByteArray()));
        mission.storageLabel = _storageLabelForPath(mission.kmzPath);
        found.kmzBytes = lookup->kmzBytes;
        _rememberPreferredWaypointRoot(device, root);
        co_return found;
    }
    const bool scansMtp = co_await _scansMtpRoots(device);
    if (scansMtp) {
        // Every storage the phone reports (Samsung's "Internal storage" too), in one run.
        const QString preferred = preferredRoot.isEmpty() ? preferredWaypointRootFor(device.id).value_or(QString()) : preferredRoot;
        // A pull's look-up brings the KMZ along: one bridge run for the whole pull.
        QHash<QString, QByteArray> kmzBytes;
        auto scanning = _scanMtpMissions(device, uuid, preferred, readKmz ? &kmzBytes : nullptr);
        const QList<Mission> found = co_await std::move(scanning);
        if (found.isEmpty())
            co_return std::nullopt;
        // The list is sorted newest first, so this is the latest copy if no preferred root decides
        // otherwise.
        Mission mission = found.first();
        // A copy under the preferred root beats a newer one elsewhere. Two steps up from
        // "R/U/U.kmz" is "R", which is what is compared.
        if (!preferred.isEmpty()) {
            for (const Mission &candidate : found) {
                if (_dirname(_dirname(candidate.kmzPath)) == preferred) {
                    mission = candidate;
                    break;
                }
            }
        }
        _rememberPreferredWaypointRoot(device, _dirname(_dirname(mission.kmzPath)));
        // Bytes of another copy of the mission (under another root) are not this one's.
        const auto bytes = kmzBytes.constFind(mission.kmzPath);
        co_return MissionWithKmz{mission, bytes != kmzBytes.constEnd() ? std::optional<QByteArray>(*bytes) : std::nullopt};
    }
    if (auto *ios = dynamic_cast<IosAfcTransport *>(keep.get())) {
        // The flight app has one root on an iPhone: two runs read the mission folder, repair
        // what an interrupted replace left and take the time; the count is filled in later.
        const auto entry = co_await ios->lookupDjiFlyMission(device, uuid);
        if (!entry)
            co_return std::nullopt;
        // Wrapped in a list to reuse the parser of the full scan with its checks; an entry that
        // fails them gives an empty list and so nullopt.
        QList<QVariantMap> entries;
        entries.append(*entry);
        const QList<Mission> found = co_await _enrichMissingModifiedTimes(device, _missionsFromWindowsScan(entries));
        if (found.isEmpty())
            co_return std::nullopt;
        _rememberPreferredWaypointRoot(device, kIosWaypointRoot);
        co_return MissionWithKmz{found.first(), std::nullopt};
    }
    // The first root with the KMZ wins, even if a later one holds a newer copy, so the order of
    // the candidates decides.
    for (const QString &root : candidates) {
        auto mission = co_await _loadMissionFromWaypointRoot(device, uuid, root, countWaypoints);
        if (mission) {
            _rememberPreferredWaypointRoot(device, root);
            co_return MissionWithKmz{*mission, std::nullopt};
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> MissionService::loadMissionKmzBytes(Device device, Mission mission)
{
    co_return co_await transport->readFileBytes(device, mission.kmzPath);
}

QCoro::Task<void> MissionService::downloadMissionKmz(Device device, QString localPath, Mission mission)
{
    co_await transport->pullFile(device, localPath, mission.kmzPath);
}

// Absent and empty files are treated alike. On iOS the picture may have another extension than the
// one recorded, so the other two are tried before giving up.
QCoro::Task<std::optional<QByteArray>> MissionService::loadPreviewBytes(Device device, Mission mission)
{
    if (!mission.hasPreview || !mission.previewPath)
        co_return std::nullopt;
    const QString path = *mission.previewPath;
    const auto bytes = co_await transport->readFileBytes(device, path);
    if (bytes && !bytes->isEmpty())
        co_return bytes;
    if (device.connectionType == ConnectionType::iosAfc) {
        for (const QString &alternative : _alternatePreviewPaths(path)) {
            const auto other = co_await transport->readFileBytes(device, alternative);
            if (other && !other->isEmpty())
                co_return other;
        }
    }
    co_return std::nullopt;
}

// Writes straight to the final path. With touch set, the file and then its folder get the current
// time; this follows the push because the file has to be there first.
QCoro::Task<void> MissionService::uploadMissionKmz(Device device, QString localKmzPath, Mission mission, bool touch)
{
    const QString folder = _dirname(mission.kmzPath);
    // On ADB the file name is rebuilt from the UUID, so it is right even when the mission's path
    // ends in another name. Elsewhere the recorded path is used as it is.
    const QString target = device.connectionType == ConnectionType::adb
                               ? folder + QLatin1Char('/') + mission.uuid + QStringLiteral(".kmz")
                               : mission.kmzPath;
    co_await transport->pushFile(device, localKmzPath, target);
    if (touch) {
        co_await transport->setFileModifiedNow(device, target);
        co_await transport->setFileModifiedNow(device, folder);
    }
}

// Does nothing for a mission without a preview. On ADB the picture goes in as .jpg whatever the
// old one was; other transports overwrite the recorded path and keep its extension.
QCoro::Task<void> MissionService::uploadMissionPreview(Device device, QString localImagePath, Mission mission, bool touch)
{
    if (!mission.hasPreview || !mission.previewPath)
        co_return;
    if (device.connectionType == ConnectionType::adb) {
        const QString root = _dirname(_dirname(mission.kmzPath));
        const QString folder = root + QStringLiteral("/map_preview/") + mission.uuid;
        const QString base = folder + QLatin1Char('/') + mission.uuid;
        const QString target = base + QStringLiteral(".jpg");
        co_await transport->createDirectory(device, folder);
        // Comes before the deletes: if the push throws, a preview under another extension is still
        // there.
        co_await transport->pushFile(device, localImagePath, target);
        // The flight app takes the first preview it finds: leave only the new JPEG.
        co_await transport->deleteFile(device, base + QStringLiteral(".jpeg"));
        co_await transport->deleteFile(device, base + QStringLiteral(".png"));
        if (touch) {
            co_await transport->setFileModifiedNow(device, target);
            co_await transport->setFileModifiedNow(device, folder);
        }
        co_return;
    }
    const QString target = *mission.previewPath;
    co_await transport->pushFile(device, localImagePath, target);
    if (touch) {
        co_await transport->setFileModifiedNow(device, target);
        co_await transport->setFileModifiedNow(device, _dirname(target));
    }
}

// Renews the times of the folders above the files: the root, map_preview and the mission's own
// preview folder. The upload functions cover the files and their direct folders.
QCoro::Task<void> MissionService::touchWaypointRootsForMission(Device device, Mission mission)
{
    const QString root = _dirname(_dirname(mission.kmzPath));
    co_await transport->setFileModifiedNow(device, root);
    co_await transport->setFileModifiedNow(device, root + QStringLiteral("/map_preview"));
    if (mission.hasPreview && mission.previewPath)
        co_await transport->setFileModifiedNow(device, _dirname(*mission.previewPath));
}

// The temporary picture has no UUID in its path; one file serves the whole root. Connections other
// than ADB are left alone.
QCoro::Task<void> MissionService::invalidateWaypointPreviewTempCache(Device device, Mission mission)
{
    if (device.connectionType != ConnectionType::adb)
        co_return;
    const QString root = _dirname(_dirname(mission.kmzPath));
    co_await transport->deleteFile(device, root + QStringLiteral("/map_preview/temp/temp.jpg"));
}

} // namespace zelvo

// ---------------------------------------------------------------------------------------------
// Replacing a mission's files

namespace zelvo {

// Checks the device and the age, not the mission, so whoever wants to reuse the read must compare
// the UUID as well.
bool MissionService::_preparedReadFresh(const Device &device) const
{
    return _prepared && _prepared->replace->device.id == device.id && _prepared->age.isValid()
           && _prepared->age.elapsed() < kPreparedReadMs;
}

// target is the mission as the caller knows it and destination the one found on the device; they
// start out equal and differ once the read finds something. When nothing is found, destination
// stays as requested and the undo copy stays empty. The transport must be the ADB one.
QCoro::Task<std::shared_ptr<MissionReplace>> MissionService::_readAdbReplace(Device device, Mission mission, QStringList roots)
{
    auto replace = std::make_shared<MissionReplace>();
    replace->device = device;
    replace->target = mission;
    replace->destination = mission;
    replace->stagedCommit = true;
    AdbMissionWriter writer(*static_cast<AdbTransport *>(transport.get()));
    const AdbMissionWriter::Current current = co_await writer.readCurrent(device, mission.uuid, roots);
    // Stored in the replace record, so the hold lasts as long as somebody keeps that record.
    replace->writeHold = AdbTransport::holdDeviceWrites(device.id);
    if (current.mission) {
        Mission found = *current.mission;
        found.storageLabel = _storageLabelForPath(found.kmzPath);
        if (!current.kmz.isEmpty())
            found = found.withKmzBytes(current.kmz);
        _rememberPreferredWaypointRoot(device, _dirname(_dirname(found.kmzPath)));
        replace->destination = found;
        replace->foundOnDevice = true;
        replace->currentKmz = current.kmz;
        replace->currentPreview = current.preview;
    }
    co_return replace;
}

// On ADB this read doubles as the first step of a replace and is kept for beginMissionReplace for
// a short time. Other transports do a plain look-up and keep nothing. An earlier prepared read is
// dropped at the start, so a failure here cannot leave an outdated one behind.
QCoro::Task<std::optional<Mission>> MissionService::loadMissionForReplace(Device device, QString uuid, QString preferredRoot)
{
    _prepared.reset();
    if (!dynamic_cast<AdbTransport *>(transport.get()))
        co_return co_await loadMissionByUuid(device, uuid, preferredRoot);
    QStringList roots;
    roots << preferredRoot << _orderedWaypointRoots(device);
    roots = uniqueNonEmpty(roots);
    Mission wanted;
    wanted.uuid = uuid;
    std::shared_ptr<MissionReplace> replace = co_await _readAdbReplace(device, wanted, roots);
    if (!replace->foundOnDevice)
        co_return std::nullopt;
    // The caller knows the mission as this read found it.
    replace->target = replace->destination;
    PreparedReplace prepared;
    prepared.replace = replace;
    // Started after the read has come back, so the age counts from the device's answer and not
    // from the request.
    prepared.age.start();
    _prepared = prepared;
    const Mission found = replace->destination;
    co_return found;
}

// Tries the cheap evidence first: a recent read, then a short adb run or a recent bridge answer,
// and a full device listing last.
QCoro::Task<bool> MissionService::isDeviceStillConnected(Device device)
{
    if (_preparedReadFresh(device))
        co_return true; // the device answered the mission read a moment ago
    if (auto *adb = dynamic_cast<AdbTransport *>(transport.get())) {
        // "devices" without -l and without the friendly-name lookups: one short run.
        const QStringList args{QString::fromLatin1("devices")};
        const ProcessOutcome outcome = co_await adb->_runAdb(args);
        if (outcome.exitCode != 0)
            co_return false;
        // A line holds the serial and the state, such as "ABC123 device". Any other state, for
        // example offline or unauthorized, counts as not connected. The heading line is passed
        // over because its first word is not the device's id.
        for (const QString &line : outcome.standardOutput.split(QLatin1Char('\n'))) {
            static const QRegularExpression whitespace(QString::fromLatin1("\\s+"));
            const QStringList fields = line.trimmed().split(whitespace, Qt::SkipEmptyParts);
            if (fields.size() >= 2 && fields.at(0) == device.id)
                co_return fields.at(1) == QStringLiteral("device");
        }
        co_return false;
    }
    // A phone that answered the bridge a moment ago is there: listing every phone again would
    // open each of them once more.
    if (dynamic_cast<MtpTransport *>(transport.get()) && MtpTransport::answeredWithinMs(device, 5000))
        co_return true;
    const QList<Device> devices = co_await transport->getConnectedDevices();
    for (const Device &candidate : devices) {
        if (candidate.id == device.id)
            co_return true;
    }
    co_return false;
}

// Prepares a replace without changing the mission's files: it settles where the files belong and
// reads the current ones for undo. How strict it is depends on the route. ADB, iOS and the
// scanning MTP bridge pass a failed read on as an error; the last route logs it and carries on.
QCoro::Task<std::shared_ptr<MissionReplace>> MissionService::beginMissionReplace(Device device, Mission mission,
                                                                                 QString preferredRoot)
{
    if (dynamic_cast<AdbTransport *>(transport.get())) {
        // A read of this very mission done a moment ago for this replace serves as its first read.
        const bool prepared = _preparedReadFresh(device) && _prepared->replace->target.uuid == mission.uuid;
        std::shared_ptr<MissionReplace> ahead = prepared ? _prepared->replace : nullptr;
        // A prepared read serves one replace at most, whether it matched or not; a second replace
        // reads the device anew.
        _prepared.reset();
        if (ahead) {
            // The caller's version may carry changes made since the read, so it becomes the
            // target, while destination keeps what the device held.
            ahead->target = mission;
            co_return ahead;
        }
        QStringList roots;
        roots << preferredRoot << _dirname(_dirname(mission.kmzPath)) << _orderedWaypointRoots(device);
        co_return co_await _readAdbReplace(device, mission, uniqueNonEmpty(roots));
    }
    auto replace = std::make_shared<MissionReplace>();
    replace->device = device;
    replace->target = mission;
    replace->destination = mission;
    if (dynamic_cast<IosAfcTransport *>(transport.get())) {
        // The new files go in with one afcclient run (commitMissionReplace). The current files
        // are the undo copy: a read that fails or comes back short stops the replace while the
        // phone is untouched.
        replace->stagedCommit = true;
        // Not wrapped in a try: the exception has to reach the caller, or the replace would go on
        // without an undo copy.
        co_await _readUndoCopy(device, replace);
        co_return replace;
    }
    if (device.connectionType == ConnectionType::adb) {
        // An ADB device behind another transport (a stand-in): re-read the destination as the
        // folder walk does.
        const std::optional<Mission> reread = co_await loadMissionByUuid(device, mission.uuid, preferredRoot);
        if (reread)
            replace->destination = *reread;
    }
    const bool mtpScans = co_await _scansMtpRoots(device);
    if (auto *mtp = dynamic_cast<MtpTransport *>(transport.get()); mtp && mtpScans) {
        // Both files in one read. Nothing is replaced without the undo copy: a read that fails
        // stops the send while the device is untouched.
        const DeviceTransportPtr keep = transport;
        replace->stagedCommit = true;
        // Position 0 is the KMZ and position 1 the preview, if there is one; the answers are read
        // back by these positions.
        QStringList paths{replace->destination.kmzPath};
        if (replace->destination.hasPreview && replace->destination.previewPath)
            paths << *replace->destination.previewPath;
        QList<std::optional<QByteArray>> files;
        try {
            files = co_await mtp->readFiles(device, paths);
        } catch (const std::exception &e) {
            _log(QStringLiteral("Reading the current mission files for the undo copy failed: ") + errorText(e));
            throw;
        }
        // value(0) gives an empty optional if the reply has no entries. An empty KMZ is treated as
        // no mission on the device, so foundOnDevice stays unset.
        if (files.value(0) && !files.value(0)->isEmpty()) {
            replace->currentKmz = *files.value(0);
            replace->foundOnDevice = true;
        }
        if (files.size() > 1 && files.value(1))
            replace->currentPreview = *files.value(1);
        co_return replace;
    }
    // The other transports read the two files on their own; a mission that cannot be read leaves
    // no undo copy but does not stop the replace (their helpers never expose half a file).
    try {
        co_await _readUndoCopy(device, replace);
    } catch (const std::exception &e) {
        _log(QStringLiteral("Reading the current mission files for the undo copy failed: ") + errorText(e));
    }
    co_return replace;
}

// The KMZ alone decides foundOnDevice; a missing preview leaves its part of the undo copy empty.
// Exceptions go to the caller, who decides whether they stop the replace.
QCoro::Task<void> MissionService::_readUndoCopy(Device device, std::shared_ptr<MissionReplace> replace)
{
    const auto kmz = co_await transport->readFileBytes(device, replace->destination.kmzPath);
    if (kmz && !kmz->isEmpty()) {
        replace->currentKmz = *kmz;
        replace->foundOnDevice = true;
    }
    const auto preview = co_await loadPreviewBytes(device, replace->destination);
    if (preview)
        replace->currentPreview = *preview;
}

// What happens now depends on the transport. ADB stages the file through the writer, while staged
// MTP and iOS merely note the local path, so the local file must stay unchanged until the commit.
// The rest upload at once.
QCoro::Task<void> MissionService::uploadReplacementKmz(std::shared_ptr<MissionReplace> replace, QString localKmzPath, bool touch)
{
    if (auto *adb = dynamic_cast<AdbTransport *>(transport.get())) {
        const QString folder = _dirname(replace->destination.kmzPath);
        // The folder is where the device was found to hold the mission, which can differ from the
        // one in the caller's copy.
        const QString target = folder + QLatin1Char('/') + replace->target.uuid + QStringLiteral(".kmz");
        AdbMissionWriter writer(*adb);
        replace->stagedKmz = co_await writer.stage(replace->device, localKmzPath, target);
        co_return;
    }
    if (dynamic_cast<MtpTransport *>(transport.get()) && replace->stagedCommit) {
        // Over MTP the two files go up together at the commit.
        AdbMissionWriter::StagedFile staged;
        staged.localPath = localKmzPath;
        staged.target = replace->target.kmzPath;
        replace->stagedKmz = staged;
        co_return;
    }
    if (dynamic_cast<IosAfcTransport *>(transport.get())) {
        replace->localKmzFile = localKmzPath;
        co_return;
    }
    co_await uploadMissionKmz(replace->device, localKmzPath, replace->target, touch);
    // Reached after a complete upload on the direct route alone. The staged routes leave it unset,
    // since nothing is in place before their commit.
    replace->kmzWritten = true;
}

// Follows the same routes as the KMZ. A mission without a preview returns early, and the commit
// then handles the KMZ alone. For MTP and iOS the local picture must also last until the commit.
QCoro::Task<void> MissionService::uploadReplacementPreview(std::shared_ptr<MissionReplace> replace, QString localImagePath,
                                                           bool touch)
{
    const Mission &mission = replace->target;
    if (!mission.hasPreview || !mission.previewPath)
        co_return;
    if (auto *adb = dynamic_cast<AdbTransport *>(transport.get())) {
        const QString root = _dirname(_dirname(replace->destination.kmzPath));
        // previewExtension is expected without its dot, which is added here. The extension may
        // differ from the old preview's; the commit removes the others.
        const QString target = root + QStringLiteral("/map_preview/") + mission.uuid + QLatin1Char('/') + mission.uuid
                               + QLatin1Char('.') + replace->previewExtension;
        AdbMissionWriter writer(*adb);
        replace->stagedPreview = co_await writer.stage(replace->device, localImagePath, target);
        co_return;
    }
    if (dynamic_cast<MtpTransport *>(transport.get()) && replace->stagedCommit) {
        AdbMissionWriter::StagedFile staged;
        staged.localPath = localImagePath;
        staged.target = *mission.previewPath;
        replace->stagedPreview = staged;
        co_return;
    }
    if (dynamic_cast<IosAfcTransport *>(transport.get())) {
        replace->localPreviewFile = localImagePath;
        co_return;
    }
    co_await uploadMissionPreview(replace->device, localImagePath, mission, touch);
}

// Needs uploadReplacementKmz to have run for the same record. ADB answers the mission as it now
// stands on the device. The other routes answer nullopt, which is not a failure: failures are
// thrown.
QCoro::Task<std::optional<Mission>> MissionService::commitMissionReplace(std::shared_ptr<MissionReplace> replace)
{
    if (auto *mtp = dynamic_cast<MtpTransport *>(transport.get()); mtp && replace->stagedCommit) {
        if (!replace->stagedKmz)
            throw StateError(QStringLiteral("No staged mission to put in place"));
        const DeviceTransportPtr keep = transport;
        QList<QPair<QString, QString>> files;
        files.append(qMakePair(replace->stagedKmz->localPath, replace->stagedKmz->target));
        if (replace->stagedPreview)
            files.append(qMakePair(replace->stagedPreview->localPath, replace->stagedPreview->target));
        try {
            co_await mtp->replaceFiles(replace->device, files);
        } catch (const MtpReplaceError &e) {
            // True when the device is known to hold the old files, whether they were restored or
            // not touched. It travels in the error so that the caller can tell this from an
            // unknown state.
            const bool oldWhole = e.state() == MtpReplaceState::old || e.state() == MtpReplaceState::untouched;
            _log(QStringLiteral("[MTP] the replace of mission ") + replace->target.uuid + QStringLiteral(" failed; the device holds ")
                 + (oldWhole ? QStringLiteral("the old files") : QStringLiteral("an unknown state")));
            throw MissionCommitError(e.arguments(), e.message(), e.exitCode(), oldWhole, e.executable());
        }
        co_return std::nullopt;
    }
    if (auto *ios = dynamic_cast<IosAfcTransport *>(transport.get())) {
        if (replace->localKmzFile.isEmpty())
            throw StateError(QStringLiteral("No staged mission to put in place"));
        const Mission &mission = replace->target;
        QList<IosAfcTransport::CommitFile> files{{replace->localKmzFile, mission.kmzPath}};
        if (!replace->localPreviewFile.isEmpty() && mission.previewPath)
            files.append({replace->localPreviewFile, *mission.previewPath});
        // What an interrupted replace left under another picture name is looked at too.
        QStringList repairs;
        // For a preview ending in .jpg these are the same path with .jpeg and with .png.
        if (mission.previewPath)
            repairs << _alternatePreviewPaths(*mission.previewPath);
        const DeviceTransportPtr keep = transport;
        co_await ios->commitFiles(replace->device, files, repairs);
        co_return std::nullopt;
    }
    auto *adb = dynamic_cast<AdbTransport *>(transport.get());
    // On a transport without a staged commit the uploads have already written the files, so there
    // is nothing left to do.
    if (!adb)
        co_return std::nullopt;
    if (!replace->stagedKmz)
        throw StateError(QStringLiteral("No staged mission to put in place"));
    const Mission &mission = replace->target;
    const QString uuid = mission.uuid;
    // Derived from the staged file and not from the mission: a target of "R/U/U.kmz" gives the
    // folder "R/U" and the root "R", so the clean-up and the touches happen where the new file
    // goes.
    const QString folder = _dirname(replace->stagedKmz->target);
    const QString root = _dirname(folder);
    const QString previewFolder = root + QStringLiteral("/map_preview/") + uuid;
    AdbMissionWriter::CommitPlan plan;
    plan.uuid = uuid;
    plan.root = root;
    plan.kmz = *replace->stagedKmz;
    plan.preview = replace->stagedPreview;
    QStringList touch{plan.kmz.target, folder};
    if (plan.preview) {
        // The flight app takes the first preview it finds: leave only the new one.
        for (const QString &ext : QStringList{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png")}) {
            const QString path = previewFolder + QLatin1Char('/') + uuid + QLatin1Char('.') + ext;
            // The new picture itself must not be on the list of files to remove. With a new .jpg
            // the .jpeg and .png are listed.
            if (path != plan.preview->target)
                plan.stalePreviews << path;
        }
        touch << plan.preview->target << previewFolder;
    }
    // Added with or without a new preview. It is the same temporary picture that
    // invalidateWaypointPreviewTempCache removes.
    plan.stalePreviews << root + QStringLiteral("/map_preview/temp/temp.jpg");
    touch << root << root + QStringLiteral("/map_preview");
    if (mission.hasPreview && mission.previewPath)
        touch << _dirname(*mission.previewPath);
    // The preview folder can be in the list twice, once for the new picture and once for the old
    // path, so duplicates are dropped before the plan is carried out.
    plan.touch = uniqueNonEmpty(touch);
    AdbMissionWriter writer(*adb);
    Mission committed = co_await writer.commit(replace->device, plan);
    committed.storageLabel = _storageLabelForPath(committed.kmzPath);
    // If the local file cannot be opened, the commit still stands and the mission is returned as
    // the writer reported it.
    QFile local(plan.kmz.localPath);
    // The commit verified the device copy against this file, so its digest is the device's too.
    if (local.open(QIODevice::ReadOnly))
        committed = committed.withKmzBytes(local.readAll());
    // Also kept in the record, so that code holding the replace can see the result later.
    replace->committed = committed;
    co_return committed;
}

} // namespace zelvo
