#pragma once
// The local mission library's file work: walking the missions folder, reading and inspecting
// every KMZ, fingerprints, folder badges and the display order. Nothing here touches a screen;
// the home controller and zelvobridge-cli both use it. scan() does all file access on worker
// threads (copied paths in, records out) so the awaiting thread stays responsive.

#include "core/models/local_mission.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QThreadPool;

namespace zelvo {

// Text-only path helpers (they never look at the file system). Backslashes count as
// separators so that paths typed on another system still give sensible labels.
namespace localpath {
QString normalizeDisplayPath(const QString &path);
QStringList pathSegments(const QString &path);
QString pathBasename(const QString &path);
QString trimTrailingPathSeparators(const QString &path);
// "/" and the top of a mounted volume: scanning below them would walk a whole disk.
bool isRootDirectoryPath(const QString &path);
// The folder relative to root, "/"-separated; nullopt for the root itself.
std::optional<QString> relativeDirectoryPath(const QString &root, const QString &directory);
// The shortest tail of `directory` that no other member of `allDirectories` ends with.
QString shortUniqueDirectoryLabel(const QString &directory, const QSet<QString> &allDirectories);
} // namespace localpath

// A KMZ found by the walk, before the folder badges are known.
struct ScannedLocalMission {
    QString fileName;
    QString path;
    QDateTime modifiedAt;
    std::optional<int> waypointCount;
    std::optional<QString> relativeDirectory;
};

// One entry of the breadth-first walk's queue.
struct DirectoryScanTarget {
    QString directory;
    int depth = 0;
};

// Modification time in whole UTC seconds, ":", size in bytes.
QString localMissionFingerprint(const QDateTime &modifiedAt, qint64 sizeBytes);

struct LocalScanResult {
    QList<LocalMission> missions;          // display order: newest first
    QHash<QString, QString> fingerprints;  // KMZ path -> fingerprint
    QStringList logLines;                  // notes of the walk (unreadable folders), in order
};

class LocalMissionScanner {
public:
    static constexpr int maxDepth = 5;

    // Lower-cased folder names that are never entered.
    static const QSet<QString> &skippedFolderNames();
    static bool shouldSkipDirectory(const QString &directoryPath);

    // The folder walk. Calls onFile for each regular file (links are never followed) until it
    // answers false. Without recursion a folder that cannot be listed throws FileSystemError;
    // with recursion it is reported through log ("Skipped unreadable local mission folder: ")
    // and the walk goes on.
    static void listLocalMissionFiles(const QString &folder, bool recursive,
                                      const std::function<bool(const QString &path)> &onFile,
                                      const std::function<void(const QString &line)> &log = {});

    // Reads and inspects one file of the walk. nullopt when it is not a mission: not ".kmz",
    // gone, unreadable or not a valid KMZ. Throws FileSystemError when the file exists but its
    // status cannot be read.
    static std::optional<ScannedLocalMission> inspectLocalFile(const QString &folder, const QString &path,
                                                               QString *fingerprint);

    static QList<LocalMission> buildLocalMissionsWithDirectoryBadges(const QList<ScannedLocalMission> &records);
    // Newest first; equal times by path so that the order is stable from one scan to the next.
    static void sortForDisplay(QList<LocalMission> &missions);

    // The whole scan on the calling thread (the CLI, tests).
    static LocalScanResult scanBlocking(const QString &folder, bool recursive);
    // The whole scan on worker threads: the walk on one, the inspection in parallel chunks.
    // Throws FileSystemError as the walk and inspectLocalFile do.
    static QCoro::Task<LocalScanResult> scan(QString folder, bool recursive);

    // The pool that scan() uses (a dedicated one, so scans never starve other background work).
    static QThreadPool *threadPool();
};

} // namespace zelvo
