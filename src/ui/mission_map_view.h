#pragma once
// The interactive map of the mission details dialog: a web view showing the bundled Leaflet page,
// a channel object that hands it what C++ computed and keeps the camera on the mission, and a
// browser profile whose only network use is the tile server (with its disk cache).

#include "core/map/mission_map_geometry.h"
#include "core/models/geo_points.h"

#include <QObject>
#include <QPointer>
#include <QWebEngineUrlRequestInterceptor>
#include <QWidget>

#include <atomic>
#include <optional>

class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace zelvo {

// Lets the page load its own resources and tiles from the configured server, nothing else.
class TileRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    explicit TileRequestInterceptor(QObject *parent = nullptr);
    void interceptRequest(QWebEngineUrlRequestInfo &info) override;
    int blockedRequests() const { return _blocked.load(); }

private:
    QUrl _tileBase;
    std::atomic<int> _blocked{0};
};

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

Q_SIGNALS:
    // To the page.
    void fitBoundsRequested(double north, double south, double east, double west, int margin, double maxZoom);
    void limitsChanged(double north, double south, double east, double west, double minZoom);
    void moveCameraRequested(double latitude, double longitude, double zoom);
    void nudgeRequested(double latitudeDelta);
    // To the program.
    void fitCompleted();
    void settled();           // fitted, limited and nudged: the final view is on screen
    void tilesDrawn();        // the tiles of the current view have loaded
    void cameraReported();    // any camera change the page reported

private:
    void _fitMissionBounds();
    void _schedulePostOpenMapRefresh();
    void _enforcePostFitConstraints(const MapCamera &camera);

    QString _pageDataJson;
    GeoBox _bounds;
    bool _didFitBounds = false;
    bool _postOpenRefreshScheduled = false;
    std::optional<double> _minZoomAfterFit;
    std::optional<GeoBox> _panLimitBounds;
    bool _isEnforcingConstraints = false;
    std::optional<MapCamera> _lastCamera;
};

class MissionMapView : public QWidget {
    Q_OBJECT
public:
    MissionMapView(const MissionDetailsData &details, QWidget *parent = nullptr);
    ~MissionMapView() override;

    MissionMapBridge *bridge() const { return _bridge; }
    QWebEngineView *webView() const { return _view; }
    QWebEnginePage *page() const;
    const TileRequestInterceptor *interceptor() const { return _interceptor; }

private:
    QWebEngineProfile *_profile = nullptr;
    TileRequestInterceptor *_interceptor = nullptr;
    QWebEngineView *_view = nullptr;
    QWebChannel *_channel = nullptr;
    MissionMapBridge *_bridge = nullptr;
};

} // namespace zelvo
