/*
 * Turns a parsed mission into what a map view needs: a box to fit, a dense curved path, and limits
 * for the camera after the fit. For the box, positions pass through a filter for strays and then a
 * minimum-size rule; the path skips that filter and runs through all waypoints in order. The
 * limits come from the fitted camera and the visible box, and later camera positions are compared
 * with them to get a correction or nothing. The functions are static and share no state, so one
 * result is simply passed into the next.
 */
#include "core/map/mission_map_geometry.h"

#include "core/kmz/bezier_path.h"

#include <algorithm>
#include <cmath>

namespace zelvo {

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
// In degrees, roughly a metre. Both coordinates must be this close to zero before a position is
// dropped, so real points on the equator or the prime meridian stay.
constexpr double kNearZeroPosition = 1e-5;
constexpr double kFlatRange = 1e-8;
constexpr double kFence = 3;
constexpr double kMinimumSpan = 0.002;
constexpr double kEmptyHalfSpan = 0.0005;
constexpr double kMetresPerSample = 10;
constexpr int kMinPiecesPerSegment = 6;
// A stray far-away waypoint (a (0, 0) placeholder is common) would otherwise ask for hundreds of
// thousands of points; past 10 km a piece longer than 10 m is invisible at the zoom that shows it.
constexpr double kMaxPiecesPerSegment = 1000;
constexpr double kPanLimitFraction = 0.4;
constexpr double kZoomOutFactor = 1.2;

} // namespace

// Non-finite values must go first, since they would break the sorting below; then the quartiles of
// the rest set a fence per axis. With latitudes 0, 47.00, 47.01, 47.02 and 47.03 the quartiles are
// 47.00 and 47.02, so the fence runs from 46.94 to 47.08 and the 0 is dropped.
QList<GeoLatLng> MissionMapGeometry::_sanitizeViewportPoints(const QList<GeoLatLng> &points)
{
    if (points.isEmpty())
        return points;
    QList<GeoLatLng> usable;
    usable.reserve(points.size());
    for (const GeoLatLng &p : points) {
        if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude))
            continue;
        if (std::abs(p.latitude) < kNearZeroPosition && std::abs(p.longitude) < kNearZeroPosition)
            continue;
        usable.append(p);
    }
    // Quartiles of three or fewer points say little about strays, so these are returned unfenced.
    if (usable.size() <= 3)
        return usable;

    std::vector<double> lats, lngs;
    lats.reserve(usable.size());
    lngs.reserve(usable.size());
    for (const GeoLatLng &p : usable) {
        lats.push_back(p.latitude);
        lngs.push_back(p.longitude);
    }
    std::sort(lats.begin(), lats.end());
    std::sort(lngs.begin(), lngs.end());
    const double latQ1 = _percentile(lats, 0.25), latQ3 = _percentile(lats, 0.75);
    const double lngQ1 = _percentile(lngs, 0.25), lngQ3 = _percentile(lngs, 0.75);
    const double latRange = std::abs(latQ3 - latQ1);
    const double lngRange = std::abs(lngQ3 - lngQ1);
    // With no spread on either axis the fence would shrink to a point and reject tiny differences.
    if (latRange < kFlatRange && lngRange < kFlatRange)
        return usable;

    QList<GeoLatLng> kept;
    for (const GeoLatLng &p : usable) {
        const bool latInside = p.latitude >= latQ1 - kFence * latRange && p.latitude <= latQ3 + kFence * latRange;
        const bool lngInside = p.longitude >= lngQ1 - kFence * lngRange && p.longitude <= lngQ3 + kFence * lngRange;
        if (latInside && lngInside)
            kept.append(p);
    }
    return kept.size() < 2 ? usable : kept;
}

// The rank p * (size - 1) may fall between two entries, and its fraction weighs them. Four values
// with p = 0.25 give rank 0.75, three quarters of the way from the first to the second.
double MissionMapGeometry::_percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    p = std::clamp(p, 0.0, 1.0);
    const double r = p * double(sorted.size() - 1);
    const auto lo = size_t(std::floor(r));
    const auto hi = size_t(std::ceil(r));
    if (lo == hi)
        return sorted[lo];
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (r - double(lo));
}

// The box is filled in the order north, south, east, west. No points give a box 0.001 degrees
// across around (0, 0); a single point gets 0.002 degrees to each side.
GeoBox MissionMapGeometry::_boundsFromPoints(const QList<GeoLatLng> &points)
{
    if (points.isEmpty())
        return {kEmptyHalfSpan, -kEmptyHalfSpan, kEmptyHalfSpan, -kEmptyHalfSpan};
    if (points.size() == 1) {
        const GeoLatLng &p = points.constFirst();
        return {p.latitude + kMinimumSpan, p.latitude - kMinimumSpan, p.longitude + kMinimumSpan, p.longitude - kMinimumSpan};
    }
    GeoBox box{points.constFirst().latitude, points.constFirst().latitude, points.constFirst().longitude,
               points.constFirst().longitude};
    for (const GeoLatLng &p : points) {
        box.north = std::max(box.north, p.latitude);
        box.south = std::min(box.south, p.latitude);
        box.east = std::max(box.east, p.longitude);
        box.west = std::min(box.west, p.longitude);
    }
    // Both axes must reach the minimum: a mission 0.05 degrees long but 0.001 wide fails here, and
    // its ends then lie outside the square.
    if (box.latitudeSpan() >= kMinimumSpan && box.longitudeSpan() >= kMinimumSpan)
        return box;
    // A narrow mission (even a long one) gets a small square around its middle: fitting a
    // sliver would zoom the camera to its limit along the other axis.
    const GeoLatLng c = box.center();
    const double half = kMinimumSpan / 2;
    return {c.latitude + half, c.latitude - half, c.longitude + half, c.longitude - half};
}

QList<GeoLatLng> MissionMapGeometry::_buildCurvedWaypointPolylinePoints(const QList<GeoLatLng> &points)
{
    if (points.size() < 2)
        return points;
    double minLat = points.constFirst().latitude, maxLat = minLat;
    for (const GeoLatLng &p : points) {
        minLat = std::min(minLat, p.latitude);
        maxLat = std::max(maxLat, p.latitude);
    }
    // Scaling longitude by the cosine of the middle latitude makes chord lengths come out close to
    // metres on the ground. The floor keeps toLatLng from dividing by zero at a pole.
    const double k = std::max(std::abs(std::cos((minLat + maxLat) / 2 * kDegToRad)), 1e-8);
    const auto toProjected = [k](const GeoLatLng &p) {
        return bezier::PointD{p.longitude * kEarthRadius * kDegToRad * k, p.latitude * kEarthRadius * kDegToRad};
    };
    const auto toLatLng = [k](const bezier::PointD &p) {
        return GeoLatLng{p.y / kEarthRadius * kRadToDeg, p.x / (k * kEarthRadius) * kRadToDeg};
    };

    std::vector<bezier::PointD> projected;
    projected.reserve(size_t(points.size()));
    for (const GeoLatLng &p : points)
        projected.push_back(toProjected(p));

    QList<GeoLatLng> out;
    out.append(points.constFirst());
    for (size_t i = 0; i + 1 < projected.size(); ++i) {
        const bezier::Segment seg = bezier::segmentAt(projected, i);
        // A 95 m chord gives 10 pieces; a 30 m chord gives 3, raised to 6. The cap is applied
        // while the value is still a double, and non-finite lengths are sorted out first, because
        // converting such values to int is undefined.
        const double pieces = std::ceil(seg.chordLength / kMetresPerSample);
        const int n = std::isfinite(pieces)
                          ? std::max(kMinPiecesPerSegment, int(std::min(pieces, kMaxPiecesPerSegment)))
                          : kMinPiecesPerSegment;
        // Starts at 1 because the segment's first point is already in the list, as the end of the
        // previous segment or the opening waypoint.
        for (int j = 1; j < n; ++j)
            out.append(toLatLng(bezier::cubicAt(seg, double(j) / double(n))));
        // The waypoint itself, not its round trip through the projection.
        out.append(points.at(qsizetype(i) + 1));
    }
    return out;
}

QList<GeoLatLng> MissionMapGeometry::waypointPositions(const MissionDetailsData &details)
{
    QList<GeoLatLng> out;
    out.reserve(details.waypoints.size());
    for (const MissionWaypointPoint &w : details.waypoints)
        out.append({w.latitude, w.longitude});
    return out;
}

GeoBox MissionMapGeometry::missionBounds(const MissionDetailsData &details)
{
    QList<GeoLatLng> positions = waypointPositions(details);
    if (positions.isEmpty()) {
        for (const MissionPoiPoint &p : details.pois)
            positions.append({p.latitude, p.longitude});
    }
    // When the filter leaves nothing, for example because all positions are (0, 0), the raw
    // positions are used.
    const QList<GeoLatLng> sanitized = _sanitizeViewportPoints(positions);
    return _boundsFromPoints(sanitized.isEmpty() ? positions : sanitized);
}

// The centre may move 40% of the visible span either way: with 0.01 degrees of latitude in view,
// 0.004 up or down. Taking absolute spans keeps south below north, which the clamp in
// _enforcePostFitConstraints requires.
PostFitLimits MissionMapGeometry::postFitLimits(const MapCamera &fitted, const GeoBox &visible)
{
    const double latHalf = kPanLimitFraction * std::abs(visible.latitudeSpan());
    const double lngHalf = kPanLimitFraction * std::abs(visible.longitudeSpan());
    PostFitLimits limits;
    limits.panLimitBounds = {fitted.latitude + latHalf, fitted.latitude - latHalf, fitted.longitude + lngHalf,
                             fitted.longitude - lngHalf};
    // One zoom level doubles the scale, so a factor of 1.2 is log2(1.2), about 0.263 levels: a fit
    // at zoom 15 allows zooming out to about 14.737.
    limits.minZoomAfterFit = fitted.zoom - std::log(kZoomOutFactor) / std::log(2.0);
    return limits;
}

std::optional<MapCamera> MissionMapGeometry::_enforcePostFitConstraints(const PostFitLimits &limits, const MapCamera &camera)
{
    const GeoBox &box = limits.panLimitBounds;
    MapCamera clamped;
    clamped.latitude = std::clamp(camera.latitude, box.south, box.north);
    clamped.longitude = std::clamp(camera.longitude, box.west, box.east);
    clamped.zoom = std::max(camera.zoom, limits.minZoomAfterFit);
    // Differences within the tolerance count as no correction, so rounding alone does not ask for
    // another camera move.
    if (std::abs(clamped.latitude - camera.latitude) > kCorrectionTolerance
        || std::abs(clamped.longitude - camera.longitude) > kCorrectionTolerance
        || std::abs(clamped.zoom - camera.zoom) > kCorrectionTolerance)
        return clamped;
    return std::nullopt;
}

} // namespace zelvo
