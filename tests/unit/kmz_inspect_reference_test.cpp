// The waypoint inspection reads plain archives on its own and leaves the rest to libzip; whichever
// way it goes, its answer must be the one the previous reader gave. Details, preview and the
// waylines text read the archive the same way, and must see what libzip sees.
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "support/kmz_fixture.h"
#include "support/kmz_reference_reader.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <map>
#include <string>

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

// Sets the uncompressed size that the local header and the central directory record of the
// named entry declare, leaving its data alone.
QByteArray withDeclaredSize(QByteArray kmz, const QByteArray &name, quint32 size)
{
    for (const bool central : {false, true}) {
        const QByteArray signature = central ? QByteArray("PK\x01\x02", 4) : QByteArray("PK\x03\x04", 4);
        const qsizetype nameAt = central ? 46 : 30;
        for (qsizetype at = kmz.indexOf(signature); at >= 0; at = kmz.indexOf(signature, at + 4)) {
            if (kmz.mid(at + nameAt, name.size()) != name)
                continue;
            for (int k = 0; k < 4; ++k)
                kmz[at + (central ? 24 : 22) + k] = char((size >> (8 * k)) & 0xFF);
        }
    }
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
        // Found by fuzzing: data that inflate, with the right CRC, to fewer bytes than declared.
        // libzip reads such an entry, so the quick reader must not call it unreadable.
        {"fewer bytes than declared", withDeclaredSize(typical, "wpmz/waylines.wpml", 33555084)},
        {"more bytes than declared", withDeclaredSize(typical, "wpmz/waylines.wpml", 100)},
        // The count skips content that holds no Placemark, judged by where "<Placemark" occurs in
        // the text: a Placemark later inside one whose coordinates were found must still count,
        // and look-alikes in comments, CDATA or longer names must change nothing.
        {"placemark after the coordinates", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><Placemark><Point><coordinates>1,2</coordinates></Point><x><y/><Placemark>t<coordinates> 3,4 5,6 </coordinates>"
            "</Placemark></x></Placemark><Placemark><coordinates>7,8</coordinates></Placemark></kml>"}})},
        {"placemark look-alikes", makeKmz({{QStringLiteral("waylines.wpml"),
            "<?xml version=\"1.0\"?><kml><!-- <Placemark> --><Placemark><coordinates>1,2</coordinates><![CDATA[<Placemark>]]>"
            "<PlacemarkX><coordinates>9,9</coordinates></PlacemarkX></Placemark><a:Placemark><coordinates>9,9</coordinates>"
            "</a:Placemark><Placemark><coordinates>3,4</coordinates></Placemark></kml>"}})},
        // Latin-1 text: U+00A0 and U+0085 separate coordinates, whether the bytes are read as they
        // stand or converted because a reference sits beside them.
        {"Latin-1 spaces in the coordinates", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><Placemark><coordinates>1,2\xA0" "3,4\x85" "5,6 7\xE9,8</coordinates></Placemark></kml>"}})},
        {"Latin-1 spaces beside references", makeKmz({{QStringLiteral("waylines.wpml"),
            "<kml><n>&amp;\xE9</n><Placemark><coordinates>1,2\xA0" "3,4&#160;5,6</coordinates></Placemark></kml>"}})},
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
    const std::map<std::string, int> counts = {{"placemark after the coordinates", 4},
                                               {"placemark look-alikes", 2},
                                               {"Latin-1 spaces in the coordinates", 3},
                                               {"Latin-1 spaces beside references", 3}};
    for (const ArchiveCase &c : cases) {
        if (const auto it = counts.find(c.what); it != counts.end())
            EXPECT_EQ(KmzWaypointParser::inspect(c.kmz).waypointCount, it->second) << c.what;
    }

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
