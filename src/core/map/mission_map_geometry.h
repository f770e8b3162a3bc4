#pragma once
// What the mission details map shows, computed here so that the web page only draws: the view's
// bounds (with stray positions left out), the smooth flight path, and the limits that keep the
// camera on the mission once it has been fitted.

#include "core/models/geo_points.h"

#include <QList>
#include <optional>
#include <vector>

namespace zelvo {

struct GeoLatLng {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const GeoLatLng &) const = default;
};

struct GeoBox {
    double north = 0;
    double south = 0;
    double east = 0;
    double west = 0;

    double latitudeSpan() const { return north - south; }
    double longitudeSpan() const { return east - west; }
    GeoLatLng center() const { return {(north + south) / 2, (east + west) / 2}; }
    bool operator==(const GeoBox &) const = default;
};

struct MapCamera {
    double latitude = 0;
    double longitude = 0;
    double zoom = 0;
};

// Set once the initial fit has settled: the user may zoom in freely, zoom out only a little and
// pan only around the fitted centre.
struct PostFitLimits {
    GeoBox panLimitBounds;
    double minZoomAfterFit = 0;
};

class MissionMapGeometry {
public:
    static constexpr double kEarthRadius = 6378137.0;
    static constexpr double kMaxZoom = 20;
    static constexpr double kInitialZoom = 14;
    static constexpr int kHighestTileZoom = 19;
    static constexpr int kFitMargin = 10;
    static constexpr double kCorrectionTolerance = 1e-12;
    static constexpr double kPostOpenNudgeLatitude = 1e-7;
    static constexpr int kPostOpenNudgeDelayMs = 220;

    // Leaves out positions that would drag the view away from the mission: non-finite ones, the
    // (0, 0) placeholder some planners write, and outliers beyond three interquartile ranges.
    static QList<GeoLatLng> _sanitizeViewportPoints(const QList<GeoLatLng> &points);
    // Linear interpolation between the closest ranks of an ascending list; 0 for an empty one.
    static double _percentile(const std::vector<double> &sorted, double p);
    // The box to fit, never smaller than 0.002 degrees per axis.
    static GeoBox _boundsFromPoints(const QList<GeoLatLng> &points);
    // The path through every waypoint as a smooth curve, about one point per 10 metres.
    static QList<GeoLatLng> _buildCurvedWaypointPolylinePoints(const QList<GeoLatLng> &points);

    // The box the view is fitted to: the waypoints, or the points of interest when there are none.
    static GeoBox missionBounds(const MissionDetailsData &details);
    static QList<GeoLatLng> waypointPositions(const MissionDetailsData &details);

    static PostFitLimits postFitLimits(const MapCamera &fitted, const GeoBox &visible);
    // The camera to move to when `camera` lies outside the limits, or nothing when it is within.
    static std::optional<MapCamera> _enforcePostFitConstraints(const PostFitLimits &limits, const MapCamera &camera);
};

} // namespace zelvo
