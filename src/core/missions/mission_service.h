#pragma once
// The catalogue of missions on one device and the file operations on one mission, reached
// through the device's transport.
//
// Where missions were last found is remembered per device and globally for the life of the
// process (shared by every MissionService), so the next scan looks there first.

#include "core/models/mission.h"
#include "core/transports/adb_mission_writer.h"
#include "core/transports/device_transport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace zelvo {

// One replace of a device mission's files, from the first read to the commit.
struct MissionReplace {
    Device device;
    Mission target;              // the mission as the caller knows it
    Mission destination;         // as the device shows it now (target when it was not found)
    bool foundOnDevice = false;
    QByteArray currentKmz;       // what the device held before, for the undo copy (may be empty)
    QByteArray currentPreview;
    QString previewExtension = QStringLiteral("jpg"); // ADB: the preview is written under this extension
    std::optional<AdbMissionWriter::StagedFile> stagedKmz;
    std::optional<AdbMissionWriter::StagedFile> stagedPreview;
    bool kmzWritten = false;     // a non-ADB transport has put the new KMZ in place
    std::optional<Mission> committed;
    // The new files are staged and put in place by commitMissionReplace (the ADB transport);
    // otherwise each upload writes in place through the transport's own atomic put.
    bool stagedCommit = false;
    // iPhone: the local files the commit puts in place together (one afcclient run).
    QString localKmzFile;
    QString localPreviewFile;
    // Held from the first read to the end: the device's listings leave the staged files alone.
    std::shared_ptr<void> writeHold;
    bool batched() const { return stagedCommit; }
};

class MissionService {
public:
    using LogCallback = std::function<void(const QString &)>;

    MissionService(DeviceTransportPtr transport, LogCallback onLog)
        : transport(std::move(transport)), onLog(std::move(onLog)) {}

    // All missions of the device, newest first, then by uuid, then by kmzPath.
    QCoro::Task<QList<Mission>> loadMissionsForDevice(Device device);

    // nullopt when no waypoint root holds the mission.
    QCoro::Task<std::optional<Mission>> loadMissionByUuid(Device device, QString uuid, QString preferredRoot);
    // The same, with the KMZ bytes the look-up already read (ADB reads them in the same request
    // to count the waypoints), so a caller that needs the file does not read it a second time.
    // kmzBytes is nullopt where the transport did not read them.
    struct MissionWithKmz {
        Mission mission;
        std::optional<QByteArray> kmzBytes;
    };
    // Over MTP the bridge reads the KMZ in the look-up's own run; `readKmz` false asks for the
    // mission alone there.
    QCoro::Task<std::optional<MissionWithKmz>> loadMissionAndKmzByUuid(Device device, QString uuid, QString preferredRoot,
                                                                       bool readKmz = true);
    QCoro::Task<std::optional<QByteArray>> loadMissionKmzBytes(Device device, Mission mission);
    QCoro::Task<void> downloadMissionKmz(Device device, QString localPath, Mission mission);
    // nullopt when the mission has no preview or it cannot be read.
    QCoro::Task<std::optional<QByteArray>> loadPreviewBytes(Device device, Mission mission);
    QCoro::Task<void> uploadMissionKmz(Device device, QString localKmzPath, Mission mission, bool touch);
    QCoro::Task<void> uploadMissionPreview(Device device, QString localImagePath, Mission mission, bool touch);
    QCoro::Task<void> touchWaypointRootsForMission(Device device, Mission mission);
    QCoro::Task<void> invalidateWaypointPreviewTempCache(Device device, Mission mission);
    QCoro::Task<std::optional<int>> loadWaypointCountForMission(Device device, Mission mission);
    // The missions with their waypoint counts (and KMZ digests) filled in where missing, the KMZs
    // read a few at a time: over MTP a few KMZs per bridge run, elsewhere through the transport's
    // batch read (one afcclient run per batch on an iPhone). A KMZ that cannot be read keeps no count.
    QCoro::Task<QList<Mission>> withWaypointCounts(Device device, QList<Mission> missions);
    static constexpr int kWaypointCountBatch = 16;
    // The mission with the waypoint count and the KMZ digest of one read of its KMZ.
    QCoro::Task<Mission> loadKmzFactsForMission(Device device, Mission mission);

    // Replacing a mission's files without ever leaving a half-replaced mission. Over ADB the new
    // files are staged beside the live ones, verified and moved into place in one device command
    // (commitMissionReplace); the MTP and iOS helpers make each put atomic themselves, so there the
    // uploads write directly and the commit only answers nothing.
    // beginMissionReplace re-reads the destination and reads its current files (the undo copy);
    // over ADB it also clears what an earlier interrupted replace left behind.
    QCoro::Task<std::shared_ptr<MissionReplace>> beginMissionReplace(Device device, Mission mission, QString preferredRoot);
    QCoro::Task<void> uploadReplacementKmz(std::shared_ptr<MissionReplace> replace, QString localKmzPath, bool touch);
    QCoro::Task<void> uploadReplacementPreview(std::shared_ptr<MissionReplace> replace, QString localImagePath, bool touch);
    // The mission as the device now shows it (ADB; waypoint count from the local file), nullopt on
    // other transports. Throws MissionCommitError when the device refused the replace.
    QCoro::Task<std::optional<Mission>> commitMissionReplace(std::shared_ptr<MissionReplace> replace);
    // One cheap listing: is the device still attached and usable? (Over ADB a read prepared by
    // loadMissionForReplace a moment ago already answered it.)
    QCoro::Task<bool> isDeviceStillConnected(Device device);
    // The look-up of a mission that is about to be replaced at once (zelvobridge-cli send). Over
    // ADB it is the replace's own first read (repair, find, current files), kept for the
    // isDeviceStillConnected and beginMissionReplace that follow within kPreparedReadMs, so one
    // device request serves all three. Elsewhere it is loadMissionByUuid.
    QCoro::Task<std::optional<Mission>> loadMissionForReplace(Device device, QString uuid, QString preferredRoot);
    static constexpr int kPreparedReadMs = 10000;

    DeviceTransportPtr transport;
    LogCallback onLog;

    // ---- Shared with the home controller and checked on their own ----
    static const QRegularExpression &_uuidPattern();
    static QStringList _orderedWaypointRoots(const Device &device);
    static QStringList _defaultWaypointRootsForDevice(const Device &device);
    static void _rememberPreferredWaypointRoot(const Device &device, const QString &root);
    static void _forgetPreferredWaypointRoot(const Device &device);
    static std::optional<QString> preferredWaypointRootFor(const QString &deviceId);
    static QStringList preferredWaypointRootPriority();
    static std::optional<QString> _storageLabelForPath(const QString &path);
    static QString _dirname(const QString &path);
    static int _compareMissions(const Mission &a, const Mission &b);
    static void sortMissions(QList<Mission> &missions);
    static QStringList _alternatePreviewPaths(const QString &path);
    // Scan entries of the iOS transport (keys "uuid", "missionPath", "previewPath",
    // "previewAvailable", "unixSeconds", optional "storageLabel") as missions in display order.
    static QList<Mission> _missionsFromWindowsScan(const QList<QVariantMap> &entries);
    static QString _windowsMtpDedupeKeyForPath(const QString &path);
    // Forgets every remembered root (a fresh process).
    static void resetPreferredRootsForTesting();

    // At most this many missions are read at once during a full scan (each read is a short
    // sequence of transport calls, so this also bounds the tool runs in flight). 1 reads them
    // one by one.
    static constexpr int kConcurrentMissionReads = 4;
    static void setConcurrentMissionReads(int count);
    static int concurrentMissionReads();

private:
    struct ScanBatch;
    // A replace's first read done ahead by loadMissionForReplace, for one beginMissionReplace.
    struct PreparedReplace {
        std::shared_ptr<MissionReplace> replace;
        QElapsedTimer age;
    };
    std::optional<PreparedReplace> _prepared;
    bool _preparedReadFresh(const Device &device) const;
    QCoro::Task<std::shared_ptr<MissionReplace>> _readAdbReplace(Device device, Mission mission, QStringList roots);

    void _log(const QString &line) const;
    QCoro::Task<QList<Mission>> _fullScan(Device device, QStringList roots, bool countWaypoints);
    QCoro::Task<void> _scanWorker(std::shared_ptr<ScanBatch> batch);
    QCoro::Task<QList<Mission>> _fullScanAdb(Device device, QStringList roots, bool countWaypoints);
    QCoro::Task<void> _countWaypointsInBatches(Device device, QList<Mission> *missions, QList<qint64> sizes);
    QCoro::Task<std::optional<Mission>> _loadMissionFromWaypointRoot(Device device, QString uuid, QString root,
                                                                     bool countWaypoints);
    QCoro::Task<Mission> _withKmzFacts(Device device, Mission mission);
    QCoro::Task<QList<QPair<QString, QString>>> _nativeMtpWaypointRootLabels(Device device);
    // Over an MtpTransport: one scan of every storage's waypoint roots (one mission with onlyUuid).
    // `kmzBytesByPath`: when given (with a UUID), the bytes of the KMZ the look-up read, by its path.
    QCoro::Task<QList<Mission>> _scanMtpMissions(Device device, QString onlyUuid, QString preferredRoot,
                                                 QHash<QString, QByteArray> *kmzBytesByPath = nullptr);
    static QStringList _mtpScanRoots(const QString &preferredRoot);
    // True when an MTP device's waypoint roots can be read in one scan (false for any other device).
    QCoro::Task<bool> _scansMtpRoots(Device device);
    // The destination's current KMZ and preview, each read on its own, as the undo copy.
    QCoro::Task<void> _readUndoCopy(Device device, std::shared_ptr<MissionReplace> replace);
    QCoro::Task<QList<Mission>> _fastScanMtpRoots(Device device, QStringList roots,
                                                  QList<QPair<QString, QString>> labels);
    QCoro::Task<QList<Mission>> _enrichMissingModifiedTimes(Device device, QList<Mission> missions);
    QCoro::Task<void> _logDjiRcMtpWaypointRootReadability(Device device, QStringList roots, QString phase);
    QCoro::Task<void> _logDjiRcMtpRootTopology(Device device, QString phase);
    static bool _isDjiRcMtpDevice(const Device &device);
};

} // namespace zelvo
