/*
 * Feeds hand-written WPML and small in-memory archives to KmzMissionDetailsParser and checks the
 * waypoints and POIs that come back. The helpers nest inside one another: heading() builds a
 * fragment that pm() places in a Placemark, and doc() wraps the result in a namespaced document.
 * Most tests hand that text to parseWpmlXml(), while the last two also go through parse(), which
 * has to find the waylines file in the archive first. indices() and labels() flatten the result so
 * that order and content are compared together.
 */
#include "core/kmz/kmz_mission_details_parser.h"
#include "support/kmz_fixture.h"

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// The body sits inside Folder with the wpml prefix bound. A namespace-aware XML reader rejects an
// undeclared prefix, so without the declaration every body with wpml elements would count as
// malformed.
QString doc(const QString &body)
{
    return QStringLiteral("<kml xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\"><Document><Folder>") + body
        + QStringLiteral("</Folder></Document></kml>");
}

// Coordinates are in KML order, longitude first. The extra markup becomes a sibling of Point, and
// the two-argument arg() substitutes both texts in one pass, so a percent sign in the first cannot
// swallow the second.
QString pm(const QString &coordinates, const QString &extra = QString())
{
    return QStringLiteral("<Placemark><Point><coordinates>%1</coordinates></Point>%2</Placemark>").arg(coordinates, extra);
}

QString heading(const QString &point, const QString &index = QString(), const QString &mode = QStringLiteral("towardPOI"))
{
    QString s = QStringLiteral("<wpml:waypointHeadingParam><wpml:waypointHeadingMode>%1</wpml:waypointHeadingMode>"
                               "<wpml:waypointPoiPoint>%2</wpml:waypointPoiPoint>")
                    .arg(mode, point);
    // A null index leaves the element out, which is the case of a POI without a number. An empty
    // but non-null string would still write an empty element.
    if (!index.isNull())
        s += QStringLiteral("<wpml:waypointHeadingPoiIndex>%1</wpml:waypointHeadingPoiIndex>").arg(index);
    return s + QStringLiteral("</wpml:waypointHeadingParam>");
}

std::vector<int> indices(const MissionDetailsData &d)
{
    std::vector<int> out;
    for (const auto &w : d.waypoints)
        out.push_back(w.index);
    return out;
}

QStringList labels(const MissionDetailsData &d)
{
    QStringList out;
    for (const auto &p : d.pois)
        out.append(p.label);
    return out;
}

} // namespace

TEST(KmzMissionDetails, NumbersWaypoints)
{
    struct Case {
        const char *what;
        QString body;
        std::vector<int> expected;
    };
    // Numbering and sorting interact here. With 7, 3 and no index, the third placemark gets 8
    // because the 3 does not pull the counter back, and sorting then gives 3, 7, 8. Longitude 500
    // is out of range, so that placemark uses up no number and the next one is 1.
    const std::vector<Case> cases = {
        {"indices kept", pm("1,1", "<wpml:index>0</wpml:index>") + pm("2,2", "<wpml:index>1</wpml:index>") + pm("3,3", "<wpml:index>2</wpml:index>"), {0, 1, 2}},
        {"no indices: 1, 2, 3", pm("1,1") + pm("2,2") + pm("3,3"), {1, 2, 3}},
        {"after 7 comes 8", pm("1,1", "<wpml:index>7</wpml:index>") + pm("2,2"), {7, 8}},
        {"sorted by index", pm("1,1", "<wpml:index>5</wpml:index>") + pm("2,2", "<wpml:index>2</wpml:index>"), {2, 5}},
        {"a lower index does not lower the next number", pm("1,1", "<wpml:index>7</wpml:index>") + pm("2,2", "<wpml:index>3</wpml:index>") + pm("3,3"), {3, 7, 8}},
        {"names containing waypointindex count", pm("1,1", "<wpml:WaypointIndexValue>4</wpml:WaypointIndexValue>"), {4}},
        {"an unparsable index element is passed over", pm("1,1", "<wpml:index>x</wpml:index><wpml:waypointIndex>9</wpml:waypointIndex>"), {9}},
        {"placemark without position skipped, numbering unchanged", pm("500,1") + pm("2,2"), {1}},
    };
    for (const Case &c : cases) {
        const auto data = KmzMissionDetailsParser::parseWpmlXml(doc(c.body));
        // The assertion ends the test before an empty optional is dereferenced, whereas a wrong
        // list below is reported and the loop goes on.
        ASSERT_TRUE(data) << c.what;
        EXPECT_EQ(indices(*data), c.expected) << c.what;
    }
}

TEST(KmzMissionDetails, PositionAndAltitude)
{
    struct Case {
        const char *what;
        QString body;
        std::optional<double> altitude;
    };
    // Altitude elements are tried in document order, whatever their names: height 30 beats the
    // executeHeight 60 that follows it. The third coordinate, 120, is the fallback when no such
    // element holds a number.
    const std::vector<Case> cases = {
        {"height element before the coordinates' third value", pm("8.5,45.2,120", "<wpml:executeHeight>60</wpml:executeHeight>"), 60.0},
        {"coordinates' third value", pm("8.5,45.2,120"), 120.0},
        {"neither", pm("8.5,45.2"), std::nullopt},
        {"the first altitude element in the file wins", pm("8.5,45.2", "<wpml:height>30</wpml:height><wpml:executeHeight>60</wpml:executeHeight>"), 30.0},
        {"unparsable altitude elements are passed over", pm("8.5,45.2,120", "<wpml:ellipsoidHeight>n/a</wpml:ellipsoidHeight><heightInMeter>12.5</heightInMeter>"), 12.5},
    };
    for (const Case &c : cases) {
        const auto data = KmzMissionDetailsParser::parseWpmlXml(doc(c.body));
        ASSERT_TRUE(data) << c.what;
        ASSERT_EQ(data->waypoints.size(), 1) << c.what;
        EXPECT_DOUBLE_EQ(data->waypoints[0].longitude, 8.5) << c.what;
        EXPECT_DOUBLE_EQ(data->waypoints[0].latitude, 45.2) << c.what;
        EXPECT_EQ(data->waypoints[0].altitude, c.altitude) << c.what;
    }
}

TEST(KmzMissionDetails, OnePositionPerPlacemarkWithRangeCheck)
{
    // Four placemarks give two waypoints. Longitude 200 and latitude 95 are outside the valid
    // ranges, and the last placemark goes through three elements: a blank one, one whose first
    // token is not a tuple, and then 7,8.
    const auto data = KmzMissionDetailsParser::parseWpmlXml(doc(
        pm("200,45") + pm("8,95") + pm("1,2 3,4") +
        QStringLiteral("<Placemark><coordinates> </coordinates><coordinates>bad 5,6</coordinates><coordinates>7,8</coordinates></Placemark>")));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->waypoints.size(), 2);
    EXPECT_EQ(data->waypoints[0].longitude, 1);   // only the first tuple of a line
    EXPECT_EQ(data->waypoints[1].longitude, 7);   // "bad" is the first token of the second element
}

TEST(KmzMissionDetails, PointsOfInterest)
{
    // The POI text is latitude first, unlike coordinates. A given index is shown plus one, so 0
    // becomes POI 1 and 4 becomes POI 5, while POIs without an index are counted separately from
    // 1. That is why POI 1 appears twice. The followWayline heading and the point 0,0,0 add no
    // POI, yet all eight waypoints remain.
    const auto data = KmzMissionDetailsParser::parseWpmlXml(doc(
        pm("1,1", heading("45.1,8.2,50", "0")) + pm("2,2", heading("45.2,8.3,50", "0")) +   // same index: one POI
        pm("3,3", heading("45.3,8.4,10")) + pm("4,4", heading("45.4,8.5,10")) +             // no index: 1, 2 ...
        pm("5,5", heading("45.3,8.4,10")) +                                                  // same place again
        pm("6,6", heading("45.6,8.6,10", "4")) +
        pm("7,7", heading("45.7,8.7", QString(), QStringLiteral("followWayline"))) +
        pm("8,8", heading("0,0,0"))));
    ASSERT_TRUE(data);
    EXPECT_EQ(labels(*data), (QStringList{"POI 1", "POI 1", "POI 2", "POI 5"}));
    ASSERT_EQ(data->pois.size(), 4);
    // For a repeated index the first position is kept: 45.1 from the first placemark, not 45.2
    // from the second.
    EXPECT_DOUBLE_EQ(data->pois[0].latitude, 45.1);
    EXPECT_DOUBLE_EQ(data->pois[0].longitude, 8.2);
    EXPECT_EQ(data->pois[0].altitude, 50.0);
    EXPECT_DOUBLE_EQ(data->pois[2].latitude, 45.4);
    EXPECT_EQ(data->waypoints.size(), 8);
}

TEST(KmzMissionDetails, NothingToShow)
{
    EXPECT_FALSE(KmzMissionDetailsParser::parseWpmlXml(QStringLiteral("  \n\t ")));
    EXPECT_FALSE(KmzMissionDetailsParser::parseWpmlXml(QStringLiteral("<kml><Placemark></kml>")));
    // Well-formed XML without a usable position yields a value with an empty waypoint list. No
    // value at all is the answer for blank or malformed input.
    const auto empty = KmzMissionDetailsParser::parseWpmlXml(doc(pm("not,numbers")));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->waypoints.isEmpty());

    EXPECT_FALSE(KmzMissionDetailsParser::parse(QByteArray()));
    EXPECT_FALSE(KmzMissionDetailsParser::parse(QByteArray("not a zip")));
    // A readable archive is not enough: without a waylines file, or with an empty or blank one,
    // there is still no result.
    EXPECT_FALSE(KmzMissionDetailsParser::parse(test::makeKmz({{"template.kml", "<kml/>"}})));
    EXPECT_FALSE(KmzMissionDetailsParser::parse(test::makeKmz({{"waylines.wpml", QByteArray()}})));
    EXPECT_FALSE(KmzMissionDetailsParser::parse(test::makeKmz({{"waylines.wpml", "   "}})));
}

TEST(KmzMissionDetails, ParsesATypicalMission)
{
    const auto data = KmzMissionDetailsParser::parse(test::makeTypicalMissionKmz(12, 3));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->waypoints.size(), 12);
    // The indices in the fixture start at 0, so twelve waypoints end at 11, unlike the numbering
    // from 1 that applies when indices are absent.
    EXPECT_EQ(data->waypoints.first().index, 0);
    EXPECT_EQ(data->waypoints.last().index, 11);
    EXPECT_EQ(data->waypoints[1].altitude, 65.0);
    EXPECT_EQ(labels(*data), (QStringList{"POI 1", "POI 2", "POI 3"}));
}
