// Placeholder bodies for operations whose concern has not landed yet. Each block says which
// file takes it over; the owner deletes the block when it implements the operation.
#include "app/home_page_state.h"

namespace zelvo {

// -> home_page_local_library.cpp
QCoro::Task<void> HomePageState::_scanLocalMissions() { co_return; }
QCoro::Task<void> HomePageState::_browseLocalFolder() { co_return; }
void HomePageState::_setIncludeLocalMissionSubfolders(bool include) { _includeLocalMissionSubfolders = include; _repaint(); }

// -> home_page_preview.cpp
void HomePageState::_pauseDeviceBackgroundFetches() { _deviceBackgroundFetchesPaused = true; }
void HomePageState::_resumeMissionWaypointBackgroundForSelectedDevice() { _deviceBackgroundFetchesPaused = false; }
void HomePageState::_pauseMissionWaypointBackground() {}
QCoro::Task<std::optional<QByteArray>> HomePageState::_loadPreview(Mission) { co_return std::nullopt; }
QCoro::Task<std::optional<QByteArray>> HomePageState::_loadLocalPreview(LocalMission) { co_return std::nullopt; }
QCoro::Task<std::optional<QByteArray>> HomePageState::_buildDevicePreviewBytesFromLocalKmz(LocalMission, QString) { co_return std::nullopt; }
void HomePageState::_invalidateDevicePreviewCacheForMission(const Device &, const Mission &) {}
void HomePageState::_seedDevicePreviewCacheForMission(const Device &, const Mission &, const QByteArray &) {}
void HomePageState::_upsertDeviceMission(const Mission &mission, bool select)
{
    for (auto &m : _missions) {
        if (m.kmzPath == mission.kmzPath) { m = mission; if (select) _selectedMission = mission; _repaint(); return; }
    }
    _missions.append(mission);
    if (select) _selectedMission = mission;
    _repaint();
}
void HomePageState::_triggerForcedLazyPreviewRefreshForMissions(const Device &, const QList<Mission> &) {}
QString HomePageState::_devicePreviewCachePrefix(const Device &device) const
{
    return QStringLiteral("preview_cache_v1|app:") + _appVersion.value_or(QStringLiteral("unknown")) + QLatin1Char('|') + device.id + QLatin1Char(':');
}
QString HomePageState::_deviceMissionPreviewCacheKey(const Device &device, const Mission &mission) const
{
    return _devicePreviewCachePrefix(device) + mission.previewPath.value_or(mission.kmzPath) + QLatin1Char('|') + QString::number(mission.modifiedAt.toMSecsSinceEpoch());
}
void HomePageState::_startMissionWaypointBackground(const Device &) {}

// -> home_page_transfer.cpp
QCoro::Task<void> HomePageState::_sendSelectedLocalMissionToDevice() { co_return; }
QCoro::Task<void> HomePageState::_downloadMissionKmz(Mission) { co_return; }
QString HomePageState::_formatDate(const QDateTime &time) const { return time.toString(Qt::ISODate); }
QString HomePageState::_formatDateTimeExact(const QDateTime &time) const { return time.toString(Qt::ISODate); }
void HomePageState::_openExternalUrl(const QString &) {}

} // namespace zelvo
