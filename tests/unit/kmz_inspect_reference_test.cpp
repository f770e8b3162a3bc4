// The waypoint inspection reads plain archives on its own and leaves the rest to libzip; whichever
// way it goes, its answer must be the one the previous reader gave. Details, preview and the
// waylines text read the archive the same way, and must see what libzip sees.
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "support/kmz_fixture.h"
#include "support/kmz_reference_reader.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

using namespace zelvo;
using zelvo::test::makeKmz;

namespace {

QByteArray withComment(QByteArray kmz)
{
    // The end record's comment length is its last two bytes.
    kmz[kmz.size() - 2] = 5;
    return kmz + "hello";
}

QByteArray withByteFlipped(QByteArray kmz, qsizetype at)
{
    kmz[at] = char(kmz[at] ^ 0x5A);
    return kmz;
}

} // namespace

struct ArchiveCase {
    const char *what;
    QByteArray kmz;
};

std::vector<ArchiveCase> archiveCases()
{
    const QByteArray typical = test::makeTypicalMissionKmz(30, 3);
    const QByteArray waylines = test::makeWaylinesWpml(12, 2);
    return {
        {"typical mission", typical},
        {"large mission", test::makeTypicalMissionKmz(600, 10)},
        {"waylines only", makeKmz({{QStringLiteral("waylines.wpml"), waylines}})},
        {"upper-case name in a folder", makeKmz({{QStringLiteral("A/B/WAYLINES.WPML"), waylines}})},
        {"two waylines entries", makeKmz({{QStringLiteral("x/waylines.wpml"), "<kml/>"}, {QStringLiteral("waylines.wpml"), waylines}})},
        {"empty waylines", makeKmz({{QStringLiteral("wpmz/waylines.wpml"), QByteArray()}})},
        {"no waylines", makeKmz({{QStringLiteral("wpmz/template.kml"), test::makeTemplateKml()}})},
        {"a folder named like the entry", makeKmz({{QStringLiteral("waylines.wpml/"), QByteArray()}})},
        {"archive comment", withComment(typical)},
        {"truncated archive", typical.left(typical.size() - 10)},
        {"damaged central directory", withByteFlipped(typical, typical.size() - 40)},
        {"damaged compressed data", withByteFlipped(typical, 60)},
        {"not a ZIP", QByteArray(300, 'z')},
        {"empty", QByteArray()},
        {"non-ASCII text", makeKmz({{QStringLiteral("waylines.wpml"), "<kml><name>Caf\xE9</name>" + waylines.mid(waylines.indexOf("<Document"))}})},
        // The counting parse keeps an element's opening text in the element itself: text split
        // by markup, comments, CDATA and references must still read in document order.
        {"coordinates split by markup", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><Placemark><coordinates>1,2 <!-- c -->3,4<b>5,</b>6 7,8<![CDATA[ 9,10]]>x</coordinates></Placemark></kml>"}})},
        {"coordinates opened by CDATA", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><Placemark><coordinates><![CDATA[1,2]]> 3,4</coordinates></Placemark></kml>"}})},
        {"text before the coordinates", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><Placemark>lead<x>1,2<wpml:coordinates> \n </wpml:coordinates><coordinates>3,4 5,6</coordinates></x></Placemark></kml>"}})},
        {"references in the coordinates", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><Placemark><coordinates>1,2&#32;3&#44;4 &#x35;,6</coordinates></Placemark></kml>"}})},
        {"nested placemarks", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><Placemark><Placemark><coordinates>1,2 3,4</coordinates></Placemark><coordinates>5,6</coordinates></Placemark></kml>"}})},
    };
}

TEST(KmzInspectReference, SameAnswerAsThePreviousReader)
{
    const QByteArray typical = test::makeTypicalMissionKmz(30, 3);
    const std::vector<ArchiveCase> cases = archiveCases();
    for (const ArchiveCase &c : cases) {
        const KmzInspection now = KmzWaypointParser::inspect(c.kmz);
        const KmzInspection before = test::referenceInspect(c.kmz);
        EXPECT_EQ(now.isMission, before.isMission) << c.what;
        EXPECT_EQ(now.waypointCount, before.waypointCount) << c.what;
    }
    EXPECT_EQ(KmzWaypointParser::inspect(typical).waypointCount, 30);
    // "1,2 3,45,6 7,8 9,10x": the pieces join before the split, so "3,45,6" is one token.
    EXPECT_EQ(KmzWaypointParser::inspect(cases[15].kmz).waypointCount, 3) << cases[15].what;
    EXPECT_EQ(KmzWaypointParser::inspect(cases[19].kmz).waypointCount, 4) << cases[19].what;   // both Placemarks count 1,2 3,4

    // Random damage anywhere in the archive.
    QRandomGenerator random(7);
    for (int i = 0; i < 400; ++i) {
        const QByteArray kmz = withByteFlipped(typical, qsizetype(random.bounded(int(typical.size()))));
        const KmzInspection now = KmzWaypointParser::inspect(kmz);
        const KmzInspection before = test::referenceInspect(kmz);
        EXPECT_EQ(now.isMission, before.isMission) << i;
        EXPECT_EQ(now.waypointCount, before.waypointCount) << i;
    }
}

TEST(KmzReadersReference, DetailsPreviewAndTextSeeTheEntryLibzipSees)
{
    std::vector<ArchiveCase> cases = archiveCases();
    cases.push_back({"points of interest", test::makeTypicalMissionKmz(8, 4)});
    for (const ArchiveCase &c : cases) {
        std::optional<QByteArray> reference = test::referenceWaylines(c.kmz);
        if (reference && reference->isEmpty())
            reference.reset();   // an empty entry is no text, no details and no picture

        const std::optional<QString> text = KmzWaypointParser::readWaylinesText(c.kmz);
        ASSERT_EQ(text.has_value(), reference.has_value()) << c.what;
        if (text)
            EXPECT_EQ(*text, QString::fromLatin1(*reference)) << c.what;

        const std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(c.kmz);
        const std::optional<MissionDetailsData> expected =
            reference ? KmzMissionDetailsParser::parseWpmlXml(QString::fromLatin1(*reference)) : std::nullopt;
        ASSERT_EQ(details.has_value(), expected.has_value()) << c.what;
        if (details) {
            ASSERT_EQ(details->waypoints.size(), expected->waypoints.size()) << c.what;
            for (qsizetype i = 0; i < details->waypoints.size(); ++i) {
                EXPECT_EQ(details->waypoints[i].latitude, expected->waypoints[i].latitude) << c.what << i;
                EXPECT_EQ(details->waypoints[i].longitude, expected->waypoints[i].longitude) << c.what << i;
                EXPECT_EQ(details->waypoints[i].index, expected->waypoints[i].index) << c.what << i;
            }
            ASSERT_EQ(details->pois.size(), expected->pois.size()) << c.what;
            for (qsizetype i = 0; i < details->pois.size(); ++i) {
                EXPECT_EQ(details->pois[i].latitude, expected->pois[i].latitude) << c.what << i;
                EXPECT_EQ(details->pois[i].longitude, expected->pois[i].longitude) << c.what << i;
                EXPECT_EQ(details->pois[i].label, expected->pois[i].label) << c.what << i;
            }
        }

        // The same entry in an archive only libzip reads (it carries a comment): the same picture.
        const std::optional<QByteArray> picture = KmzWaypointParser::generatePreviewPng(c.kmz, std::nullopt);
        const std::optional<QByteArray> throughLibzip = reference
            ? KmzWaypointParser::generatePreviewPng(withComment(makeKmz({{QStringLiteral("waylines.wpml"), *reference}})), std::nullopt)
            : std::nullopt;
        ASSERT_EQ(picture.has_value(), throughLibzip.has_value()) << c.what;
        if (picture)
            EXPECT_TRUE(*picture == *throughLibzip) << c.what;
    }
}
