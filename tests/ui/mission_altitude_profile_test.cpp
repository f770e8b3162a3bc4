// The altitude profile under the details map: distances along the path, where the dots go, and
// which waypoint the pointer picks.

#include "support/qt_app.h"
#include "ui/mission_altitude_profile.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zelvo;
using zelvo::test::ensureQtApp;

namespace {

MissionWaypointPoint at(double latitude, double longitude, std::optional<double> altitude = std::nullopt)
{
    MissionWaypointPoint w;
    w.latitude = latitude;
    w.longitude = longitude;
    w.altitude = altitude;
    return w;
}

MissionDetailsData mission(const QList<MissionWaypointPoint> &waypoints)
{
    MissionDetailsData d;
    d.waypoints = waypoints;
    return d;
}

} // namespace

TEST(MissionAltitudeProfile, DistancesAreGreatCircleLegsAddedUp)
{
    // Reference lengths on a sphere of the mean earth radius (6371008.8 m): a degree of a great
    // circle is 111195.08 m; along a parallel it shrinks with the cosine of the latitude.
    struct Case {
        const char *name;
        QList<MissionWaypointPoint> path;
        QList<double> expected;
        double tolerance;
    };
    const Case cases[] = {
        {"one degree of longitude on the equator", {at(0, 0), at(0, 1)}, {0, 111195.08}, 0.05},
        {"there and back", {at(0, 0), at(1, 0), at(0, 0)}, {0, 111195.08, 222390.16}, 0.1},
        {"a short leg at 45.8 degrees north", {at(45.81, 9.08), at(45.82, 9.08), at(45.82, 9.09)},
         {0, 1111.95, 1111.95 + 774.93}, 0.05},
        {"the same point twice", {at(10, 10), at(10, 10)}, {0, 0}, 1e-9},
        {"a position that is not a number adds nothing",
         {at(0, 0), at(std::numeric_limits<double>::quiet_NaN(), 0), at(0, 1)}, {0, 0, 0}, 1e-9},
        {"no waypoints", {}, {}, 0},
    };
    for (const Case &c : cases) {
        const QList<double> got = MissionAltitudeProfile::distancesAlongPath(c.path);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (qsizetype i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got.at(i), c.expected.at(i), c.tolerance) << c.name << " at " << i;
    }
}

TEST(MissionAltitudeProfile, DotsFollowDistanceAndAltitudeAndThePointerPicksTheNearest)
{
    ensureQtApp();
    // Four waypoints 1.11 km apart on a meridian; the third has no altitude.
    MissionAltitudeProfile profile(mission({at(45.80, 9.0, 40), at(45.81, 9.0, 100), at(45.82, 9.0), at(45.83, 9.0, 70)}));
    profile.resize(600, 132);
    ASSERT_TRUE(profile.hasAltitudes());

    const auto first = profile.dotPosition(0), second = profile.dotPosition(1), last = profile.dotPosition(3);
    ASSERT_TRUE(first && second && last);
    EXPECT_FALSE(profile.dotPosition(2)) << "a waypoint without altitude gets no dot";
    // Left to right by distance, evenly here; the highest at the top, the lowest at the bottom.
    EXPECT_LT(first->x(), second->x());
    EXPECT_NEAR(second->x() - first->x(), (last->x() - first->x()) / 3, 0.5);
    EXPECT_LT(second->y(), last->y());
    EXPECT_LT(last->y(), first->y());

    QSignalSpy hovered(&profile, &MissionAltitudeProfile::waypointHovered);
    profile.show();
    QTest::mouseMove(&profile, QPoint(int(last->x()) - 3, 60));
    ASSERT_EQ(hovered.count(), 1);
    EXPECT_EQ(hovered.last().at(0).toInt(), 3);
    EXPECT_EQ(profile.highlighted(), 3);
    // Half way between two dots is near neither.
    QTest::mouseMove(&profile, QPoint(int((first->x() + second->x()) / 2), 60));
    EXPECT_EQ(hovered.last().at(0).toInt(), -1);
    // The map names a waypoint: it is highlighted here, without echoing back.
    const int before = hovered.count();
    profile.setHighlighted(1);
    EXPECT_EQ(profile.highlighted(), 1);
    EXPECT_EQ(hovered.count(), before);
}

TEST(MissionAltitudeProfile, AMissionWithoutAltitudesHasNothingToDraw)
{
    ensureQtApp();
    MissionAltitudeProfile profile(mission({at(45.8, 9.0), at(45.9, 9.0)}));
    EXPECT_FALSE(profile.hasAltitudes());
    MissionAltitudeProfile flat(mission({at(45.8, 9.0, 50)}));
    flat.resize(400, 120);
    ASSERT_TRUE(flat.dotPosition(0));   // one waypoint: in the middle
}
