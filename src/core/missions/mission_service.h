#pragma once
// The catalogue of missions on one device and the file operations on one mission, reached
// through the device's transport. (Placeholder bodies until the catalogue lands.)

#include "core/models/mission.h"
#include "core/transports/device_transport.h"

#include <functional>

namespace zelvo {

class MissionService {
public:
    using LogCallback = std::function<void(const QString &)>;

    MissionService(DeviceTransportPtr transport, LogCallback onLog)
        : transport(std::move(transport)), onLog(std::move(onLog)) {}

    // All missions of the device, newest first, then by uuid, then by kmzPath.
    QCoro::Task<QList<Mission>> loadMissionsForDevice(Device device);

    QCoro::Task<std::optional<Mission>> loadMissionByUuid(Device device, QString uuid, QString preferredRoot);
    QCoro::Task<std::optional<QByteArray>> loadMissionKmzBytes(Device device, Mission mission);
    QCoro::Task<void> downloadMissionKmz(Device device, QString localPath, Mission mission);
    QCoro::Task<std::optional<QByteArray>> loadPreviewBytes(Device device, Mission mission);
    QCoro::Task<void> uploadMissionKmz(Device device, QString localKmzPath, Mission mission, bool touch);
    QCoro::Task<void> uploadMissionPreview(Device device, QString localImagePath, Mission mission, bool touch);
    QCoro::Task<void> touchWaypointRootsForMission(Device device, Mission mission);
    QCoro::Task<void> invalidateWaypointPreviewTempCache(Device device, Mission mission);
    QCoro::Task<std::optional<int>> loadWaypointCountForMission(Device device, Mission mission);

    DeviceTransportPtr transport;
    LogCallback onLog;
};

} // namespace zelvo
