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

    // The default folder: "ZelvoBridge backup <device name> <yyyy-MM-dd>" inside `parent`.
    static QString defaultFolder(const QString &parent, const Device &device, const QDate &day);

    // Fails only when the mission list cannot be read or the folder cannot be made; a mission
    // that cannot be copied is counted as failed and the rest go on.
    static QCoro::Task<DeviceBackupSummary> run(std::shared_ptr<MissionService> service, Device device, QString folder,
                                                Progress progress = {});
};

} // namespace zelvo
