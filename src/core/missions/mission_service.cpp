// Placeholder bodies; replaced by the real catalogue.
#include "core/missions/mission_service.h"

namespace zelvo {

QCoro::Task<QList<Mission>> MissionService::loadMissionsForDevice(Device) { co_return QList<Mission>{}; }
QCoro::Task<std::optional<Mission>> MissionService::loadMissionByUuid(Device, QString, QString) { co_return std::nullopt; }
QCoro::Task<std::optional<QByteArray>> MissionService::loadMissionKmzBytes(Device, Mission) { co_return std::nullopt; }
QCoro::Task<void> MissionService::downloadMissionKmz(Device, QString, Mission) { co_return; }
QCoro::Task<std::optional<QByteArray>> MissionService::loadPreviewBytes(Device, Mission) { co_return std::nullopt; }
QCoro::Task<void> MissionService::uploadMissionKmz(Device, QString, Mission, bool) { co_return; }
QCoro::Task<void> MissionService::uploadMissionPreview(Device, QString, Mission, bool) { co_return; }
QCoro::Task<void> MissionService::touchWaypointRootsForMission(Device, Mission) { co_return; }
QCoro::Task<void> MissionService::invalidateWaypointPreviewTempCache(Device, Mission) { co_return; }
QCoro::Task<std::optional<int>> MissionService::loadWaypointCountForMission(Device, Mission) { co_return std::nullopt; }

} // namespace zelvo
