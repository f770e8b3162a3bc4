#include "ui/mission_map_view.h"

#include "core/log/startup_diagnostics.h"
#include "core/map/mission_map_page.h"
#include "ui/map_web_surface.h"
#include "ui/web_engine_setup.h"

#include <QDir>
#include <QJsonDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace zelvo {

namespace {

const QUrl kPageUrl(QStringLiteral("qrc:/map/mission_map.html"));

} // namespace

// ---- Bridge --------------------------------------------------------------------------------

MissionMapBridge::MissionMapBridge(const MissionDetailsData &details, QObject *parent) : QObject(parent)
{
    const QJsonObject data = MissionMapPage::pageData(details);
    _pageDataJson = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
    _bounds = MissionMapGeometry::missionBounds(details);
    _openedAt.start();
}

// Empty until the first fit has settled, which is what keeps the camera unchecked during the
// opening animation or jump.
std::optional<PostFitLimits> MissionMapBridge::limits() const
{
    if (!_panLimitBounds || !_minZoomAfterFit)
        return std::nullopt;
    return PostFitLimits{*_panLimitBounds, *_minZoomAfterFit};
}

void MissionMapBridge::mapReady()
{
    _fitMissionBounds();
}

void MissionMapBridge::_fitMissionBounds()
{
    // The fit is requested once per bridge, so a repeated mapReady does not throw away the user's
    // position.
    if (_didFitBounds)
        return;
    _didFitBounds = true;
    Q_EMIT fitBoundsRequested(_bounds.north, _bounds.south, _bounds.east, _bounds.west, MissionMapGeometry::kFitMargin,
                              MissionMapGeometry::kMaxZoom);
}

void MissionMapBridge::fitSettled(double zoom, double latitude, double longitude, double north, double south,
                                  double east, double west)
{
    // Ignores a report that comes before the fit was requested, and any after the first, so the
    // limits stay those of the opening view and do not tighten as the user zooms in.
    if (!_didFitBounds || _panLimitBounds)
        return;
    const PostFitLimits limits =
        MissionMapGeometry::postFitLimits({latitude, longitude, zoom}, GeoBox{north, south, east, west});
    _panLimitBounds = limits.panLimitBounds;
    _minZoomAfterFit = limits.minZoomAfterFit;
    // The limits go out before fitCompleted, so a listener to the latter finds limits() filled.
    Q_EMIT limitsChanged(limits.panLimitBounds.north, limits.panLimitBounds.south, limits.panLimitBounds.east,
                         limits.panLimitBounds.west, limits.minZoomAfterFit);
    Q_EMIT fitCompleted();
    _schedulePostOpenMapRefresh();
}

void MissionMapBridge::_schedulePostOpenMapRefresh()
{
    if (_postOpenRefreshScheduled)
        return;
    _postOpenRefreshScheduled = true;
    // The wait gives the dialog time to reach its final size before the tile layer is made to
    // load the final view. It runs from the moment the map opened, not from the fit: a page that
    // took longer than that to load and fit (every page does) is already at its size, and
    // waiting again would only hold the finished map back. The nudge still comes after the fit.
    const qint64 remaining = std::max<qint64>(0, MissionMapGeometry::kPostOpenNudgeDelayMs - _openedAt.elapsed());
    // Bound to this object: a dialog closed within the delay takes the nudge with it.
    QTimer::singleShot(std::chrono::milliseconds(remaining), this,
                       [this] { Q_EMIT nudgeRequested(MissionMapGeometry::kPostOpenNudgeLatitude); });
}

void MissionMapBridge::cameraChanged(double latitude, double longitude, double zoom)
{
    // Stored even while a correction is under way, because cameraCorrected checks this latest
    // position again.
    _lastCamera = MapCamera{latitude, longitude, zoom};
    _enforcePostFitConstraints(*_lastCamera);
    Q_EMIT cameraReported();
}

void MissionMapBridge::_enforcePostFitConstraints(const MapCamera &camera)
{
    const std::optional<PostFitLimits> current = limits();
    if (_isEnforcingConstraints || !current)
        return;
    // This calls the geometry helper of the same name, not this method. An empty result means the
    // camera is within the limits.
    const std::optional<MapCamera> fix = MissionMapGeometry::_enforcePostFitConstraints(*current, camera);
    if (!fix)
        return;
    // Set before the signal, since the corrected move may itself be reported as a camera change
    // and would start another correction. Only cameraCorrected clears it, so the page has to
    // answer each moveCameraRequested with that call or later moves go unchecked.
    _isEnforcingConstraints = true;
    Q_EMIT moveCameraRequested(fix->latitude, fix->longitude, fix->zoom);
}

void MissionMapBridge::cameraCorrected()
{
    _isEnforcingConstraints = false;
    // A move the user made while the correction was under way was not checked: check it now.
    if (_lastCamera)
        _enforcePostFitConstraints(*_lastCamera);
}

void MissionMapBridge::tilesLoaded()
{
    Q_EMIT tilesDrawn();
}

void MissionMapBridge::postOpenSettled()
{
    Q_EMIT settled();
}

void MissionMapBridge::waypointHovered(int index)
{
    Q_EMIT waypointHoverChanged(index);
}

// ---- View --------------------------------------------------------------------------------

MissionMapView::MissionMapView(const MissionDetailsData &details, QWidget *parent) : QWidget(parent)
{
    MapWebSurfaceFactory &engine = mapEngine();
    _bridge = new MissionMapBridge(details, this);
    MapSurfaceSettings settings;
    settings.pageUrl = kPageUrl;
    settings.tileBase = QUrl(MissionMapPage::tileServerBaseUrl());
    settings.userAgent = MissionMapPage::userAgent();
    settings.cacheDirectory = MissionMapPage::tileCacheDirectory();
    settings.cacheMaxBytes = MissionMapPage::kTileCacheMaxBytes;
    settings.storageDirectory = QDir(QDir::tempPath()).filePath(QStringLiteral("zelvobridge_map_profile"));
    settings.background = QColor(0xE0, 0xE0, 0xE0);
    settings.channelObjectName = QStringLiteral("missionMap");
    settings.log = [](const QString &line) { StartupDiagnostics::instance().post(line); };
    _surface = engine.createSurface(settings, _bridge, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_surface->widget());
}

void MissionMapView::runJavaScript(const QString &script, std::function<void(const QVariant &)> done)
{
    _surface->runJavaScript(script, std::move(done));
}

int MissionMapView::blockedRequests() const
{
    return _surface->blockedRequests();
}

MissionMapView::~MissionMapView()
{
    // The page goes before the channel object it talks to.
    delete _surface->widget();
    _surface = nullptr;
}

} // namespace zelvo
