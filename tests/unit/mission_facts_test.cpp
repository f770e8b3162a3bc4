// Path length, flight time, altitudes and photos of a mission, read from the KMZ the way the
// details dialog and "kmz details" read it, against distances worked out independently.

#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/mission_facts.h"
#include "support/kmz_fixture.h"

#include <QString>

#include <gtest/gtest.h>

#include <cmath>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Latitude comes first here, while KML writes longitude first; kmzOf swaps the two, so test cases
// are written as {lat, lon}.
struct Wp {
    double lat;
    double lon;
    const char *extra;   // markup inside the Placemark
};

// Builds the smallest archive these tests need: a single waylines file with one folder, its
// waypoints numbered from 0 in list order. The folder's extra markup goes ahead of the first
// Placemark and carries mission-wide values such as the automatic speed.
QByteArray kmzOf(const QList<Wp> &waypoints, const char *folderExtra = "")
{
    QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
                                 "xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\"><Document><Folder>")
                  + QString::fromUtf8(folderExtra);
    int index = 0;
    for (const Wp &w : waypoints) {
        // Eight decimals keep the rounding near a millimetre on the ground, well below the
        // tolerances used here. The extra markup is filled in last, so a percent sign in it cannot
        // be taken for one of the other markers.
        xml += QStringLiteral("<Placemark><Point><coordinates>%1,%2</coordinates></Point><wpml:index>%3</wpml:index>%4</Placemark>")
                   .arg(w.lon, 0, 'f', 8)
                   .arg(w.lat, 0, 'f', 8)
                   .arg(index++)
                   .arg(QString::fromUtf8(w.extra));
    }
    xml += QStringLiteral("</Folder></Document></kml>");
    return makeKmz({{QStringLiteral("wpmz/waylines.wpml"), xml.toUtf8()}});
}

// The central angle from the chord between the two points on the unit sphere: a formula of its
// own, not the one the program uses.
double chordMeters(double lat1, double lon1, double lat2, double lon2)
{
    const double r = 3.14159265358979323846 / 180.0;
    // Each point becomes a vector of length 1 from the centre of the earth.
    const double x1 = std::cos(lat1 * r) * std::cos(lon1 * r), y1 = std::cos(lat1 * r) * std::sin(lon1 * r), z1 = std::sin(lat1 * r);
    const double x2 = std::cos(lat2 * r) * std::cos(lon2 * r), y2 = std::cos(lat2 * r) * std::sin(lon2 * r), z2 = std::sin(lat2 * r);
    const double chord = std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2) + (z1 - z2) * (z1 - z2));
    // A chord c on the unit sphere spans the angle 2 asin(c / 2), and the angle times the mean
    // radius in metres is the distance along the surface.
    return 2 * 6371008.8 * std::asin(chord / 2);
}

// Uses EXPECT because GoogleTest's fatal checks cannot be used in a function that returns a value.
// After a failed parse the empty facts let the caller's own checks run on without reading a
// missing result.
MissionFacts factsOf(const QByteArray &kmz)
{
    const auto details = KmzMissionDetailsParser::parse(kmz);
    EXPECT_TRUE(details.has_value());
    return details ? missionFactsOf(*details) : MissionFacts{};
}

// 0.01 degree of a great circle on the mean earth: 6371008.8 m x 0.01 x pi / 180.
constexpr double kHundredthDegree = 1111.9508;

TEST(MissionFacts, KnownDistancesAndTimes)
{
    // A leg takes the speed of the waypoint it starts from, so in the second case the time is
    // 1111.95 / 10 + 1111.95 / 2, about 667 s, and the last waypoint's 7 m/s plays no part. A lone
    // waypoint has a known time of 0, whereas a leg without a usable speed has no time at all.
    // From 179.995 to -179.995 is 0.01 degree, not 359.99.
    const struct {
        const char *what;
        QByteArray kmz;
        double meters;
        std::optional<double> seconds;
    } cases[] = {
        {"one leg east along the equator at 5 m/s",
         kmzOf({{0, 0, "<wpml:waypointSpeed>5</wpml:waypointSpeed>"}, {0, 0.01, ""}}), kHundredthDegree, kHundredthDegree / 5},
        {"two legs north, each at the speed of the waypoint it starts from",
         kmzOf({{45, 9, "<wpml:waypointSpeed>10</wpml:waypointSpeed>"},
                {45.01, 9, "<wpml:waypointSpeed>2</wpml:waypointSpeed>"},
                {45.02, 9, "<wpml:waypointSpeed>7</wpml:waypointSpeed>"}}),
         2 * kHundredthDegree, kHundredthDegree / 10 + kHundredthDegree / 2},
        {"a waypoint without a speed flies at the mission's",
         kmzOf({{0, 0, ""}, {0, 0.01, "<wpml:waypointSpeed>4</wpml:waypointSpeed>"}, {0, 0.02, ""}},
               "<wpml:autoFlightSpeed>8</wpml:autoFlightSpeed>"),
         2 * kHundredthDegree, kHundredthDegree / 8 + kHundredthDegree / 4},
        {"useGlobalSpeed overrides the waypoint's own",
         kmzOf({{0, 0, "<wpml:waypointSpeed>1</wpml:waypointSpeed><wpml:useGlobalSpeed>1</wpml:useGlobalSpeed>"}, {0, 0.01, ""}},
               "<wpml:autoFlightSpeed>10</wpml:autoFlightSpeed>"),
         kHundredthDegree, kHundredthDegree / 10},
        {"no speed anywhere: no time", kmzOf({{0, 0, ""}, {0, 0.01, ""}}), kHundredthDegree, std::nullopt},
        {"an absurd speed is no speed", kmzOf({{0, 0, "<wpml:waypointSpeed>-3</wpml:waypointSpeed>"}, {0, 0.01, ""}}),
         kHundredthDegree, std::nullopt},
        {"one waypoint flies nowhere", kmzOf({{45, 9, ""}}), 0, 0.0},
        {"across the antimeridian the short way",
         kmzOf({{0, 179.995, "<wpml:waypointSpeed>5</wpml:waypointSpeed>"}, {0, -179.995, ""}}), kHundredthDegree,
         kHundredthDegree / 5},
    };
    for (const auto &c : cases) {
        const MissionFacts facts = factsOf(c.kmz);
        EXPECT_NEAR(facts.pathLengthMeters, c.meters, 0.01) << c.what;
        // Whether there is a time is checked first, and fatally, because the next check reads the
        // value.
        ASSERT_EQ(facts.flightSeconds.has_value(), c.seconds.has_value()) << c.what;
        if (c.seconds)
            EXPECT_NEAR(*facts.flightSeconds, *c.seconds, 0.01) << c.what;
    }
}

TEST(MissionFacts, ARealisticSurveyMatchesAnIndependentSum)
{
    // 30 waypoints 40-odd metres apart near Lake Como, all at 5 m/s, as DJI Fly writes them.
    const QByteArray kmz = makeTypicalMissionKmz(30, 3);
    const auto details = KmzMissionDetailsParser::parse(kmz);
    ASSERT_TRUE(details.has_value());
    double expected = 0;
    // Thirty waypoints make 29 legs. Writing the bound as i + 1 keeps the last pair inside the
    // list and skips the loop for an empty one.
    for (qsizetype i = 0; i + 1 < details->waypoints.size(); ++i)
        expected += chordMeters(details->waypoints[i].latitude, details->waypoints[i].longitude,
                                details->waypoints[i + 1].latitude, details->waypoints[i + 1].longitude);
    const MissionFacts facts = missionFactsOf(*details);
    // Guards the comparison itself: if the fixture gave no distance, 0 would match 0 and the
    // checks below would prove nothing.
    EXPECT_GT(expected, 1000);
    // The tolerance grows with the length: one part in a million, or about a millimetre per
    // kilometre.
    EXPECT_NEAR(facts.pathLengthMeters, expected, 1e-6 * expected);
    ASSERT_TRUE(facts.flightSeconds.has_value());
    EXPECT_NEAR(*facts.flightSeconds, expected / 5, 1e-6 * expected);
    EXPECT_EQ(facts.minAltitude, 60.0);
    EXPECT_EQ(facts.maxAltitude, 90.0);
}

TEST(MissionFacts, AltitudesAndPhotoActions)
{
    // The action names vary in case and carry blanks around them, and must be recognised all the
    // same. The third waypoint has no height, which must not pull the minimum down to 0.
    const QByteArray kmz = kmzOf({
        {45, 9,
         "<wpml:executeHeight>35.5</wpml:executeHeight><wpml:actionGroup><wpml:action><wpml:actionActuatorFunc>takePhoto"
         "</wpml:actionActuatorFunc></wpml:action><wpml:action><wpml:actionActuatorFunc>startRecord</wpml:actionActuatorFunc>"
         "</wpml:action></wpml:actionGroup>"},
        {45.001, 9,
         "<wpml:executeHeight>120</wpml:executeHeight><wpml:actionGroup><wpml:action><wpml:actionActuatorFunc> orientedShoot "
         "</wpml:actionActuatorFunc></wpml:action><wpml:action><wpml:actionActuatorFunc>TAKEPHOTO</wpml:actionActuatorFunc>"
         "</wpml:action></wpml:actionGroup>"},
        {45.002, 9, ""},
    });
    const MissionFacts facts = factsOf(kmz);
    EXPECT_EQ(facts.minAltitude, 35.5);
    EXPECT_EQ(facts.maxAltitude, 120.0);
    EXPECT_EQ(facts.photoActions, 3) << "two single shots and an oriented shot; a video start is not a photo";
    const MissionFacts none = factsOf(kmzOf({{45, 9, ""}, {45.001, 9, ""}}));
    EXPECT_EQ(none.photoActions, 0);
    // With no height anywhere the altitude is absent, unlike the photo count, where none is a true
    // 0.
    EXPECT_FALSE(none.minAltitude.has_value());
}

} // namespace
