#pragma once
// The interactive map of the mission details dialog: a web view showing the bundled Leaflet page
// (from the map engine plugin, loaded on first use), and a channel object that hands the page what
// C++ computed and keeps the camera on the mission. The view's only network use is the tile server
// (with its disk cache).

#include "core/map/mission_map_geometry.h"
#include "core/models/geo_points.h"

#include <QElapsedTimer>
#include <QObject>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

namespace zelvo {

// The object the page reaches as "missionMap".
class MissionMapBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString pageDataJson READ pageDataJson CONSTANT)
public:
    MissionMapBridge(const MissionDetailsData &details, QObject *parent = nullptr);

    QString pageDataJson() const { return _pageDataJson; }
    const GeoBox &bounds() const { return _bounds; }
    std::optional<PostFitLimits> limits() const;
    std::optional<MapCamera> lastCamera() const { return _lastCamera; }

public Q_SLOTS:
    // Called by the page.
    void mapReady();
    void fitSettled(double zoom, double latitude, double longitude, double north, double south, double east,
                    double west);
    void cameraChanged(double latitude, double longitude, double zoom);
    void cameraCorrected();
    void tilesLoaded();
    void postOpenSettled();
    // The pointer is over a waypoint's pin (its position in the list), or left it (-1).
    void waypointHovered(int index);

Q_SIGNALS:
    // To the page.
    void fitBoundsRequested(double north, double south, double east, double west, int margin, double maxZoom);
    void limitsChanged(double north, double south, double east, double west, double minZoom);
    void moveCameraRequested(double latitude, double longitude, double zoom);
    void nudgeRequested(double latitudeDelta);
    void highlightRequested(int index);   // -1: none
    // To the program.
    void fitCompleted();
    void settled();           // fitted, limited and nudged: the final view is on screen
    void tilesDrawn();        // the tiles of the current view have loaded
    void cameraReported();    // any camera change the page reported
    void waypointHoverChanged(int index);

private:
    void _fitMissionBounds();
    void _schedulePostOpenMapRefresh();
    void _enforcePostFitConstraints(const MapCamera &camera);

    QString _pageDataJson;
    GeoBox _bounds;
    bool _didFitBounds = false;
    bool _postOpenRefreshScheduled = false;
    QElapsedTimer _openedAt;   // the post-open wait runs from here
    std::optional<double> _minZoomAfterFit;
    std::optional<GeoBox> _panLimitBounds;
    bool _isEnforcingConstraints = false;
    std::optional<MapCamera> _lastCamera;
};

class MapWebSurface;

class MissionMapView : public QWidget {
    Q_OBJECT
public:
    // Loads the map engine on first use; throws StateError when it cannot be loaded.
    MissionMapView(const MissionDetailsData &details, QWidget *parent = nullptr);
    ~MissionMapView() override;

    MissionMapBridge *bridge() const { return _bridge; }
    void runJavaScript(const QString &script, std::function<void(const QVariant &)> done = {});
    // Requests the view refused (anything but its own page and the tile server).
    int blockedRequests() const;

private:
    MissionMapBridge *_bridge = nullptr;
    MapWebSurface *_surface = nullptr;
};

} // namespace zelvo
