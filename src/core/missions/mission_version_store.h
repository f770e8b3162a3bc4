#pragma once
// Copies of device missions taken just before the program replaced them, so a pilot can put the
// previous version back. One folder per device and mission file, one sub-folder per version:
//
//   <root>/<device folder>/<UUID>~<path key>/<yyyyMMddTHHmmsszzz>/mission.kmz, preview.<ext>, version.json
//
// A mission is known by the exact device path of its KMZ, never by its UUID alone: storages that
// tell letter case apart can hold "7EF8...", "7ef8..." and the same UUID under two waypoint roots
// side by side, and a version must only ever go back into the folder it came from. The path key
// is a digest of that path; the UUID in front is for people looking into the folder.
// Versions kept by earlier releases sit in "<device folder>/<UUID upper-cased>"; they are still
// listed, for the path recorded in their version.json.
//
// Bounded: the newest `maxVersionsPerMission` versions of each mission are kept, and the whole
// store stays within `maxTotalBytes`, the oldest versions (of any mission) going first.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace zelvo {

struct MissionVersion {
    QString deviceId;
    QString uuid;
    QString folder;          // the version's folder on this computer
    QDateTime savedAt;       // local time
    QString kmzPath;         // device path the KMZ was read from
    QString previewPath;     // device path of the preview, empty when none was stored
    QString kmzFile;         // local copy of the KMZ
    QString previewFile;     // local copy of the preview, empty when none
    qint64 bytes = 0;        // KMZ and preview together
};

class MissionVersionStore {
public:
    static constexpr int kMaxVersionsPerMission = 10;
    static constexpr qint64 kMaxTotalBytes = 200LL * 1024 * 1024;

    // `root` is the store's folder; empty picks "mission_versions" in the application-support
    // folder (nullopt from defaultRoot() when the platform names none).
    explicit MissionVersionStore(QString root = QString());
    static std::optional<QString> defaultRoot();

    QString root() const { return _root; }
    int maxVersionsPerMission = kMaxVersionsPerMission;
    qint64 maxTotalBytes = kMaxTotalBytes;
    // Told each file and folder that save() has synced to disk, in order (for tests).
    std::function<void(const QString &path)> syncObserver;

    // Stores the mission's current files. A version identical to the newest one stored is not
    // stored again (that one is answered). Throws FileSystemError when nothing could be written;
    // a half-written version never becomes visible.
    MissionVersion save(const QString &deviceId, const QString &uuid, const QString &kmzPath, const QByteArray &kmz,
                        const QString &previewPath, const QByteArray &preview);

    // The stored versions of the mission `uuid` whose KMZ is at exactly `kmzPath` on the device,
    // newest first.
    QList<MissionVersion> versionsAt(const QString &deviceId, const QString &uuid, const QString &kmzPath) const;
    bool hasVersionAt(const QString &deviceId, const QString &uuid, const QString &kmzPath) const;
    // Every stored version of the device whose UUID is `uuid` in any letter case, wherever it
    // came from, newest first (for a mission no longer on the device; each version names its path).
    QList<MissionVersion> versionsOfUuid(const QString &deviceId, const QString &uuid) const;
    // Every version in the store, oldest first.
    QList<MissionVersion> allVersions() const;
    qint64 totalBytes() const;

    // Drops versions beyond the bounds. Never drops `keep` (the version just saved).
    void prune(const QString &keep = QString());

    // The device folder name: the device id with anything unsafe in a file name percent-encoded.
    static QString deviceFolderName(const QString &deviceId);

private:
    QString missionFolder(const QString &deviceId, const QString &uuid, const QString &kmzPath) const;
    QString legacyMissionFolder(const QString &deviceId, const QString &uuid) const;
    static QList<MissionVersion> versionsIn(const QString &folder);
    static std::optional<MissionVersion> readVersion(const QString &folder);

    QString _root;
};

} // namespace zelvo
