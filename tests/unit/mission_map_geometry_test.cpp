#include "core/map/mission_map_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zelvo;

namespace {

using G = MissionMapGeometry;

// Eight waypoints around a lake near Como, about 400 m across.
QList<GeoLatLng> lakeLoop()
{
    return {{45.8100, 9.0800}, {45.8110, 9.0820}, {45.8125, 9.0835}, {45.8140, 9.0830},
            {45.8150, 9.0810}, {45.8145, 9.0790}, {45.8130, 9.0780}, {45.8112, 9.0785}};
}

double metresBetween(const GeoLatLng &a, const GeoLatLng &b)
{
    const double k = std::cos((a.latitude + b.latitude) / 2 * M_PI / 180);
    const double dy = (b.latitude - a.latitude) * M_PI / 180 * G::kEarthRadius;
    const double dx = (b.longitude - a.longitude) * M_PI / 180 * G::kEarthRadius * k;
    return std::hypot(dx, dy);
}

bool contains(const QList<GeoLatLng> &list, const GeoLatLng &p)
{
    return list.contains(p);
}

} // namespace

TEST(MissionMapPercentile, InterpolatesBetweenRanksAndClampsP)
{
    const std::vector<double> v{1, 2, 4, 8};
    struct Case {
        double p;
        double expected;
    } cases[] = {{0, 1}, {1, 8}, {0.25, 1.75}, {0.5, 3}, {0.75, 5}, {-3, 1}, {7, 8}};
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(G::_percentile(v, c.p), c.expected) << "p=" << c.p;
    EXPECT_EQ(G::_percentile({}, 0.5), 0);
    EXPECT_EQ(G::_percentile({42}, 0.75), 42);
}

TEST(MissionMapSanitize, DropsAFarOutlierButKeepsTheMission)
{
    QList<GeoLatLng> points = lakeLoop();
    const GeoLatLng stray{46.9, 10.5};   // a typo'd waypoint 140 km away
    points.append(stray);
    const QList<GeoLatLng> kept = G::_sanitizeViewportPoints(points);
    EXPECT_EQ(kept, lakeLoop());
    EXPECT_FALSE(contains(kept, stray));
}

TEST(MissionMapSanitize, DropsNearZeroAndNonFinitePositions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QList<GeoLatLng> points{{45.81, 9.08}, {0, 0}, {0.000009, -0.000009}, {nan, 9.08}, {45.81, inf}, {45.82, 9.09}};
    // (0.00002, 0) is not near zero: only a position close to (0, 0) on both axes is a placeholder.
    const QList<GeoLatLng> kept = G::_sanitizeViewportPoints(points + QList<GeoLatLng>{{0.00002, 0}});
    EXPECT_EQ(kept, (QList<GeoLatLng>{{45.81, 9.08}, {45.82, 9.09}, {0.00002, 0}}));
}

TEST(MissionMapSanitize, SmallOrFlatListsAreNotFenced)
{
    // Three points or fewer: nothing can be told apart as an outlier.
    const QList<GeoLatLng> three{{45.81, 9.08}, {45.82, 9.09}, {60, 30}};
    EXPECT_EQ(G::_sanitizeViewportPoints(three), three);
    // All on one spot except one: both quartile ranges are zero, so the fence would drop the
    // mission's only distinct point; the list is kept as it is.
    const QList<GeoLatLng> flat{{45.81, 9.08}, {45.81, 9.08}, {45.81, 9.08}, {45.81, 9.08}, {45.9, 9.2}};
    EXPECT_EQ(G::_sanitizeViewportPoints(flat), flat);
    EXPECT_TRUE(G::_sanitizeViewportPoints({}).isEmpty());
}

TEST(MissionMapSanitize, TheFenceAppliesToEachAxis)
{
    // Latitudes evenly spread; one longitude far east of the others.
    const QList<GeoLatLng> points{{45.0, 9.0}, {45.1, 9.5}, {45.2, 10.0}, {45.3, 10.5}, {45.4, 30.0}};
    const QList<GeoLatLng> kept = G::_sanitizeViewportPoints(points);
    EXPECT_EQ(kept, points.mid(0, 4));
}

TEST(MissionMapBounds, MinimumSizes)
{
    // No point: a tiny box around (0, 0).
    EXPECT_EQ(G::_boundsFromPoints({}), (GeoBox{0.0005, -0.0005, 0.0005, -0.0005}));

    // One point: 0.002 degrees on each side.
    const GeoBox one = G::_boundsFromPoints({{45.81, 9.08}});
    EXPECT_NEAR(one.north, 45.812, 1e-12);
    EXPECT_NEAR(one.south, 45.808, 1e-12);
    EXPECT_NEAR(one.east, 9.082, 1e-12);
    EXPECT_NEAR(one.west, 9.078, 1e-12);

    // A mission large enough keeps its own box.
    EXPECT_EQ(G::_boundsFromPoints(lakeLoop()), (GeoBox{45.8150, 45.8100, 9.0835, 9.0780}));
}

TEST(MissionMapBounds, NarrowMissionsBecomeASmallSquareAroundTheirMiddle)
{
    struct Case {
        const char *name;
        QList<GeoLatLng> points;
    } cases[] = {
        {"all within 0.002", {{45.8100, 9.0800}, {45.8105, 9.0810}, {45.8110, 9.0805}}},
        {"long but thin (north-south corridor)", {{45.80, 9.0800}, {45.85, 9.0801}, {45.90, 9.0800}}},
    };
    for (const Case &c : cases) {
        const GeoBox box = G::_boundsFromPoints(c.points);
        double n = -90, s = 90, e = -180, w = 180;
        for (const GeoLatLng &p : c.points) {
            n = std::max(n, p.latitude), s = std::min(s, p.latitude);
            e = std::max(e, p.longitude), w = std::min(w, p.longitude);
        }
        EXPECT_NEAR(box.latitudeSpan(), 0.002, 1e-12) << c.name;
        EXPECT_NEAR(box.longitudeSpan(), 0.002, 1e-12) << c.name;
        EXPECT_NEAR(box.center().latitude, (n + s) / 2, 1e-12) << c.name;
        EXPECT_NEAR(box.center().longitude, (e + w) / 2, 1e-12) << c.name;
    }
}

TEST(MissionMapBounds, MissionBoundsIgnoreTheZeroPlaceholderAndFallBackToPois)
{
    MissionDetailsData details;
    for (const GeoLatLng &p : lakeLoop()) {
        MissionWaypointPoint w;
        w.latitude = p.latitude;
        w.longitude = p.longitude;
        details.waypoints.append(w);
    }
    MissionWaypointPoint zero;   // latitude and longitude 0
    details.waypoints.insert(3, zero);
    EXPECT_EQ(G::missionBounds(details), G::_boundsFromPoints(lakeLoop()));

    // Only POIs: the view is built from them.
    MissionDetailsData poiOnly;
    MissionPoiPoint poi;
    poi.latitude = 45.5;
    poi.longitude = 9.5;
    poiOnly.pois.append(poi);
    EXPECT_NEAR(G::missionBounds(poiOnly).center().latitude, 45.5, 1e-12);

    // Only placeholders: the unsanitised positions still give a box (around 0, 0).
    MissionDetailsData zeros;
    zeros.waypoints = {zero, zero};
    EXPECT_NEAR(G::missionBounds(zeros).latitudeSpan(), 0.002, 1e-12);
}

TEST(MissionMapCurve, FewerThanTwoPointsAreReturnedAsTheyAre)
{
    EXPECT_TRUE(G::_buildCurvedWaypointPolylinePoints({}).isEmpty());
    const QList<GeoLatLng> one{{45.81, 9.08}};
    EXPECT_EQ(G::_buildCurvedWaypointPolylinePoints(one), one);
}

TEST(MissionMapCurve, PassesThroughEveryWaypointWithAboutOnePointPerTenMetres)
{
    const QList<GeoLatLng> wps = lakeLoop();
    const QList<GeoLatLng> line = G::_buildCurvedWaypointPolylinePoints(wps);
    ASSERT_FALSE(line.isEmpty());
    EXPECT_EQ(line.constFirst(), wps.constFirst());
    EXPECT_EQ(line.constLast(), wps.constLast());

    // Walk the line: every waypoint appears in order, and the pieces between two waypoints number
    // max(6, ceil(chord / 10 m)).
    qsizetype at = 0;
    for (qsizetype i = 0; i + 1 < wps.size(); ++i) {
        const qsizetype next = line.indexOf(wps.at(i + 1), at + 1);
        ASSERT_GT(next, at) << "waypoint " << i + 1 << " missing from the line";
        const double chord = metresBetween(wps.at(i), wps.at(i + 1));
        const qsizetype pieces = next - at;
        EXPECT_EQ(pieces, std::max<qsizetype>(6, qsizetype(std::ceil(chord / 10)))) << "segment " << i;
        for (qsizetype j = at + 1; j <= next; ++j)
            EXPECT_LT(metresBetween(line.at(j - 1), line.at(j)), 15) << "segment " << i;
        at = next;
    }
    EXPECT_EQ(at, line.size() - 1);
}

TEST(MissionMapCurve, ShortSegmentsGetSixPiecesAndTheLineBends)
{
    // Three waypoints 20 m apart at a right angle: each segment is 6 pieces, and the curve
    // bulges outside the straight chords near the corner.
    const double dLat = 20 / (G::kEarthRadius * M_PI / 180);
    const double dLng = dLat / std::cos(45.81 * M_PI / 180);
    const QList<GeoLatLng> wps{{45.81, 9.08}, {45.81 + dLat, 9.08}, {45.81 + dLat, 9.08 + dLng}};
    const QList<GeoLatLng> line = G::_buildCurvedWaypointPolylinePoints(wps);
    EXPECT_EQ(line.size(), 13);
    EXPECT_EQ(line.at(6), wps.at(1));
    // Just before the corner the curve has already turned east a little.
    EXPECT_LT(line.at(5).longitude, 9.08);
}

TEST(MissionMapCurve, AFarPlaceholderDoesNotExplodeThePointCount)
{
    const QList<GeoLatLng> wps{{45.81, 9.08}, {0, 0}, {45.82, 9.09}};
    const QList<GeoLatLng> line = G::_buildCurvedWaypointPolylinePoints(wps);
    EXPECT_TRUE(line.contains(GeoLatLng{0, 0}));   // the line still passes through it
    EXPECT_LE(line.size(), 2001);
}

TEST(MissionMapCamera, LimitsAfterTheFitAndTheirCorrections)
{
    const MapCamera fitted{45.8125, 9.08075, 16.5};
    const GeoBox visible{45.8160, 45.8090, 9.0850, 9.0765};
    const PostFitLimits limits = G::postFitLimits(fitted, visible);
    EXPECT_NEAR(limits.minZoomAfterFit, 16.5 - std::log2(1.2), 1e-12);
    EXPECT_NEAR(limits.panLimitBounds.north, 45.8125 + 0.4 * 0.0070, 1e-12);
    EXPECT_NEAR(limits.panLimitBounds.south, 45.8125 - 0.4 * 0.0070, 1e-12);
    EXPECT_NEAR(limits.panLimitBounds.east, 9.08075 + 0.4 * 0.0085, 1e-12);
    EXPECT_NEAR(limits.panLimitBounds.west, 9.08075 - 0.4 * 0.0085, 1e-12);

    // Inside: no correction. Zooming in is always allowed.
    EXPECT_FALSE(G::_enforcePostFitConstraints(limits, fitted));
    EXPECT_FALSE(G::_enforcePostFitConstraints(limits, {45.8130, 9.0810, 19.5}));
    // A difference within the tolerance is not corrected (no endless corrections from rounding).
    EXPECT_FALSE(G::_enforcePostFitConstraints(limits, {limits.panLimitBounds.north + 1e-13, 9.08, 17}));

    // Zoomed out too far, and dragged away to the north-east: both are pulled back.
    const auto zoomFix = G::_enforcePostFitConstraints(limits, {45.8125, 9.08075, 12});
    ASSERT_TRUE(zoomFix);
    EXPECT_DOUBLE_EQ(zoomFix->zoom, limits.minZoomAfterFit);
    EXPECT_DOUBLE_EQ(zoomFix->latitude, 45.8125);
    const auto panFix = G::_enforcePostFitConstraints(limits, {46.5, 10.0, 17});
    ASSERT_TRUE(panFix);
    EXPECT_DOUBLE_EQ(panFix->latitude, limits.panLimitBounds.north);
    EXPECT_DOUBLE_EQ(panFix->longitude, limits.panLimitBounds.east);
    EXPECT_DOUBLE_EQ(panFix->zoom, 17);
}
