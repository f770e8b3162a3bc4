#pragma once
// A copy of every mission of a device (KMZ and preview) in a folder on the computer: the pilot's
// way out when the flight app is reinstalled or the phone replaced.
//
// Layout: FOLDER/<uuid>/<uuid>.kmz and FOLDER/<uuid>/<uuid>.<jpg|jpeg|png>. A mission whose files
// are already there with the same bytes is left alone, so a repeated backup copies only what
// changed. Files are written to a temporary name and renamed, never half-written.

#include "core/missions/mission_service.h"

#include <functional>

namespace zelvo {

struct DeviceBackupSummary {
    QString folder;
    int total = 0;
    int copied = 0;
    int unchanged = 0;
    int failed = 0;
    QStringList failures; // "<uuid>: <reason>"
};

class DeviceBackup {
public:
    // done and total count missions; called after each mission and once at the start.
    using Progress = std::function<void(int done, int total)>;

    // The default folder, a sibling of the missions folder:
    // "<parent of missionsFolder>/ZelvoBridge backups/<device name> <yyyy-MM-dd>".
    static QString defaultFolder(const QString &missionsFolder, const Device &device, const QDate &day);
    static inline const QString backupsFolderName = QStringLiteral("ZelvoBridge backups");
    // Written into every backup folder, so that a scan of missions can leave it out.
    static inline const QString markerFileName = QStringLiteral(".zelvobridge-backup");
    // A folder that holds a backup this program made (by name or by its marker).
    static bool isBackupFolder(const QString &directoryPath);

    // Fails only when the mission list cannot be read or the folder cannot be made; a mission
    // that cannot be copied is counted as failed and the rest go on.
    static QCoro::Task<DeviceBackupSummary> run(std::shared_ptr<MissionService> service, Device device, QString folder,
                                                Progress progress = {});
};

} // namespace zelvo
