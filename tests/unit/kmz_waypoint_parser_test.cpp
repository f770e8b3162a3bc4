/*
 * Checks the mission file reader from raw archive bytes up to parsed coordinates. Small helpers
 * build XML text and wrap it in an in-memory archive, so a test controls exactly what the reader
 * sees. The archive tests go through inspect() and countWaypoints(), which report bad input
 * through their result, while the tests on extracted text call the parse functions directly, where
 * malformed XML throws KmzXmlError. Most tests are tables of cases whose label is printed on
 * failure, so a new rule is usually one more row.
 */
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "support/kmz_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include <cmath>

using namespace zelvo;
using zelvo::test::makeKmz;

namespace {

// Wraps a body in a complete document with one Folder. The wpml prefix is bound on the root, so
// bodies may use wpml: elements and stay well-formed, and the result is encoded as UTF-8 to agree
// with the XML declaration.
QByteArray wpml(const QString &body)
{
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">"
                           "<Document><Folder>")
            + body + QStringLiteral("</Folder></Document></kml>"))
        .toUtf8();
}

// Takes raw bytes rather than text so that broken markup and NUL bytes reach the reader unchanged.
QByteArray missionWith(const QByteArray &waylines)
{
    return makeKmz({{QStringLiteral("wpmz/waylines.wpml"), waylines}});
}

// The coordinates are inserted as they stand, without escaping, so line breaks, tabs and stray
// spaces in a test string arrive in the element exactly as written.
QString placemark(const QString &coordinates)
{
    return QStringLiteral("<Placemark><Point><coordinates>%1</coordinates></Point></Placemark>").arg(coordinates);
}

} // namespace

TEST(KmzInspect, RecognisesMissionsAndCountsTheirWaypoints)
{
    const KmzInspection typical = KmzWaypointParser::inspect(test::makeTypicalMissionKmz(30, 3));
    EXPECT_TRUE(typical.isMission);
    EXPECT_EQ(typical.waypointCount, 30);
    EXPECT_EQ(KmzWaypointParser::countWaypoints(test::makeTypicalMissionKmz(7)), 7);
}

// Walks through the border between "not a mission" and "a mission whose waypoints cannot be
// counted". An empty waylines entry is still a mission but has no count, while an entry with text
// that is not well-formed XML is no mission at all. The entry name is matched without regard to
// case or folder, and even a longer name with the same ending is accepted.
TEST(KmzInspect, TellsWhatIsNotAMission)
{
    struct Case {
        const char *what;
        QByteArray bytes;
        bool isMission;
        // std::nullopt means that no count could be made, which differs from 0: a well-formed
        // mission without a Placemark gives 0.
        std::optional<int> count;
    };
    // A good archive that one row cuts in half. A zip keeps its central directory at the end, so
    // the first half has lost the list of entries.
    const QByteArray good = test::makeTypicalMissionKmz(5);
    // The rows with NUL bytes pass an explicit length, because a QByteArray built from a plain C
    // string would stop at the first NUL. The number must match the literal: 64 characters up to
    // the end of </kml>, one NUL and the four of <x/> make 69. Recount it whenever such a literal
    // is edited.
    const std::vector<Case> cases = {
        {"empty bytes", QByteArray(), false, std::nullopt},
        {"not a zip", QByteArray("PK\x03\x04 this is a photo with a .kmz name"), false, std::nullopt},
        {"truncated zip", good.left(good.size() / 2), false, std::nullopt},
        {"zip without waylines", makeKmz({{"wpmz/template.kml", "<kml/>"}}), false, std::nullopt},
        {"empty waylines entry", makeKmz({{"wpmz/waylines.wpml", QByteArray()}}), true, std::nullopt},
        {"malformed waylines", missionWith("<kml><Placemark></kml>"), false, std::nullopt},
        {"waylines of white space only", missionWith("   \n"), false, std::nullopt},
        {"NUL inside the markup", missionWith(QByteArray("<kml><Placemark><coordinates>1,2</coordinates></Placemark></kml\0\0>", 66)), false, std::nullopt},
        // A NUL after a complete root would end the parse early and hide what follows.
        {"NUL after the root", missionWith(QByteArray("<kml><Placemark><coordinates>1,2</coordinates></Placemark></kml>\0<x/>", 69)), false, std::nullopt},
        {"NUL after the root, references before it", missionWith(QByteArray("<kml><n>&amp;</n><Placemark><coordinates>1,2</coordinates></Placemark></kml>\0<x/>", 81)), false, std::nullopt},
        {"no placemark", missionWith(wpml(QString())), true, 0},
        {"top-level waylines, upper case", makeKmz({{"WAYLINES.WPML", wpml(placemark("8,45"))}}), true, 1},
        {"waylines in any folder", makeKmz({{"a/b/c/waylines.wpml", wpml(placemark("8,45"))}}), true, 1},
        {"name that only ends like it", makeKmz({{"mywaylines.wpml", wpml(placemark("8,45"))}}), true, 1},
    };
    for (const Case &c : cases) {
        const KmzInspection result = KmzWaypointParser::inspect(c.bytes);
        EXPECT_EQ(result.isMission, c.isMission) << c.what;
        EXPECT_EQ(result.waypointCount, c.count) << c.what;
        // countWaypoints() has to agree with inspect(): it passes on the same count for a mission
        // and gives std::nullopt for anything else.
        EXPECT_EQ(KmzWaypointParser::countWaypoints(c.bytes), c.isMission ? c.count : std::nullopt) << c.what;
    }
}

TEST(KmzInspect, TheFirstWaylinesEntryInStoredOrderCounts)
{
    // The entry stored first has two waypoints and the one that sorts first by name has one. An
    // answer of 2 therefore shows that stored order decides and that the entries are not added up,
    // which would give 3.
    const QByteArray kmz = makeKmz({{"b/waylines.wpml", wpml(placemark("1,1") + placemark("2,2"))},
                                    {"a/waylines.wpml", wpml(placemark("1,1"))}});
    EXPECT_EQ(KmzWaypointParser::countWaypoints(kmz), 2);
}

// The directory of this archive stays intact and the entry is still listed, so the damage only
// shows when its content is read.
TEST(KmzInspect, DamagedEntryIsNotAMission)
{
    // The 2000 spaces compress well and are legal inside the XML, so without the damage this would
    // be an ordinary mission with one waypoint.
    QByteArray kmz = missionWith(wpml(placemark("8,45") + QString(2000, QLatin1Char(' '))));
    // Flip a byte inside the compressed data (after the 30-byte local header and the name).
    const int dataStart = 30 + int(std::strlen("wpmz/waylines.wpml")) + 4;
    // The name has 18 characters, so this is byte 30 + 18 + 4 = 52. XOR with a non-zero value
    // changes the byte whatever it was before.
    kmz[dataStart] = char(kmz[dataStart] ^ 0x5A);
    EXPECT_FALSE(KmzWaypointParser::inspect(kmz).isMission);
}

// Builds the archive with libzip directly, since the entry has to be encrypted. The name and XML
// are those of a valid mission, which leaves the encryption as the only reason to refuse it.
TEST(KmzInspect, EncryptedEntryIsNotAMission)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close() gives up the archive's reference to the source. This extra reference keeps the
    // finished bytes alive so that they can be read back, and the zip_source_free() at the end
    // releases it.
    zip_source_keep(target);
    zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    const QByteArray content = wpml(placemark("8,45"));
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only while
    // closing the archive. content must therefore live until zip_close() has returned.
    zip_source_t *src = zip_source_buffer(archive, content.constData(), zip_uint64_t(content.size()), 0);
    const zip_int64_t index = zip_file_add(archive, "waylines.wpml", src, 0);
    ASSERT_EQ(zip_file_set_encryption(archive, zip_uint64_t(index), ZIP_EM_AES_256, "secret"), 0);
    // The archive is written into target here, so the size and bytes may only be taken after this
    // call.
    ASSERT_EQ(zip_close(archive), 0);
    zip_source_open(target);
    // Seeking to the end and asking for the position gives the archive size, which sizes the
    // buffer. The second seek goes back to the start, as the read would otherwise begin at the
    // end.
    zip_source_seek(target, 0, SEEK_END);
    QByteArray kmz(qsizetype(zip_source_tell(target)), '\0');
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, kmz.data(), zip_uint64_t(kmz.size()));
    zip_source_close(target);
    zip_source_free(target);
    EXPECT_FALSE(KmzWaypointParser::inspect(kmz).isMission);
}

TEST(KmzInspect, EntryInflatingPastTheCapIsUnreadable)
{
    // 65 MiB of zeros deflate to about 64 KB: small on disk, huge once read.
    const QByteArray big = wpml(placemark("8,45")) + QByteArray(qsizetype(kmz::kMaxEntryBytes) + 1024 * 1024, ' ');
    // White space after the body is still legal XML, and the mission in front of it is valid, so
    // only the inflated size can make the reader refuse this entry.
    const QByteArray kmz = missionWith(big);
    // Makes sure the archive itself stays below 1 MiB. The refusal below then comes from what the
    // entry grows to, not from a large input.
    ASSERT_LT(kmz.size(), 1024 * 1024);
    EXPECT_FALSE(KmzWaypointParser::inspect(kmz).isMission);
}

// Both documents are nested deeply enough that one stack frame per level could exhaust the stack.
// They also guard the running time, since work that grows with the square of the depth would make
// this test crawl.
TEST(KmzInspect, DeepNestingIsHandledWithoutRecursion)
{
    // The single Placemark lies below 200000 open elements, so the reader has to keep its state
    // for all of them before it finds anything to count.
    const int depth = 200000;
    QByteArray deep = "<kml>";
    for (int i = 0; i < depth; ++i)
        deep += "<a>";
    deep += "<Placemark><coordinates>8,45</coordinates></Placemark>";
    for (int i = 0; i < depth; ++i)
        deep += "</a>";
    deep += "</kml>";
    EXPECT_EQ(KmzWaypointParser::countWaypoints(missionWith(deep)), 1);

    // Nested Placemarks each look below themselves: one pass, not one per Placemark.
    const int placemarks = 100000;
    // One coordinates element sits below 100000 Placemarks and counts once for each of them, so
    // the expected result is the number of Placemarks, not 1.
    QByteArray nested = "<kml>";
    for (int i = 0; i < placemarks; ++i)
        nested += "<Placemark>";
    nested += "<coordinates>8,45</coordinates>";
    for (int i = 0; i < placemarks; ++i)
        nested += "</Placemark>";
    nested += "</kml>";
    EXPECT_EQ(KmzWaypointParser::countWaypoints(missionWith(nested)), placemarks);
}

// Fixes how coordinates text becomes waypoints. The text is split at white space into tuples and
// each tuple at commas: " 1,2,3 4,5,6" gives (1, 2) and (4, 5), with the third part dropped. A
// tuple that lacks two numbers is skipped without affecting its neighbours.
TEST(KmzWaypoints, ReadsTokensAsTheyAreWritten)
{
    struct Case {
        const char *what;
        QString body;
        std::vector<std::pair<double, double>> expected;   // (longitude, latitude)
    };
    // Element names follow two different rules. coordinates may carry any prefix but must be lower
    // case, whereas Placemark counts only without a prefix. Each Placemark uses the first
    // coordinates element below it that has text, at any depth, so an outer and an inner Placemark
    // can both yield the same point.
    const std::vector<Case> cases = {
        {"longitude first, altitude ignored", placemark("8.5,45.2,120"), {{8.5, 45.2}}},
        {"a lone number is skipped", placemark("8.5"), {}},
        {"parts that are not numbers are skipped", placemark("east,north 1,2"), {{1, 2}}},
        {"a line gives one waypoint per tuple", placemark("\n  1,2,3\t4,5,6 \n 7,8 "), {{1, 2}, {4, 5}, {7, 8}}},
        {"spaces inside a part are trimmed", placemark("1, 2"), {}},   // "1," and "2" are separate tokens
        {"no range check on waypoints", placemark("200,95"), {{200, 95}}},
        {"the second coordinates element when the first is empty",
         "<Placemark><coordinates>  </coordinates><Point><coordinates>3,4</coordinates></Point></Placemark>", {{3, 4}}},
        {"only the first non-empty coordinates element",
         "<Placemark><coordinates>1,1</coordinates><coordinates>2,2</coordinates></Placemark>", {{1, 1}}},
        {"a prefixed coordinates element counts", "<Placemark><wpml:coordinates>5,6</wpml:coordinates></Placemark>", {{5, 6}}},
        {"coordinates is case-sensitive", "<Placemark><Coordinates>5,6</Coordinates></Placemark>", {}},
        {"a prefixed Placemark is not read", "<kml:Placemark xmlns:kml=\"x\"><coordinates>5,6</coordinates></kml:Placemark>", {}},
        {"nested Placemarks both take the first coordinates below them",
         "<Placemark><Placemark><coordinates>1,2</coordinates></Placemark><coordinates>3,4</coordinates></Placemark>", {{1, 2}, {1, 2}}},
        {"coordinates after a nested Placemark without any",
         "<Placemark><Placemark><name>x</name></Placemark><coordinates>3,4</coordinates></Placemark><Placemark/>", {{3, 4}}},
        {"CDATA is text", "<Placemark><coordinates><![CDATA[7,8]]></coordinates></Placemark>", {{7, 8}}},
        {"text split by a comment joins up", "<Placemark><coordinates>7,<!-- c -->8</coordinates></Placemark>", {{7, 8}}},
        {"a first coordinates with only a comment is empty",
         "<Placemark><coordinates><!-- nothing --></coordinates><coordinates>1,2</coordinates></Placemark>", {{1, 2}}},
    };
    for (const Case &c : cases) {
        const QList<KmzWaypointParser::Waypoint> got = KmzWaypointParser::_parseWaypointsFromWpml(QString::fromUtf8(wpml(c.body)));
        // Has to stop the test on a mismatch, because the loop below indexes got by the expected
        // size.
        ASSERT_EQ(size_t(got.size()), c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[qsizetype(i)].longitude, c.expected[i].first) << c.what;
            EXPECT_DOUBLE_EQ(got[qsizetype(i)].latitude, c.expected[i].second) << c.what;
        }
    }
}

// The parse functions let the error out, unlike inspect(), which turns malformed waylines into a
// result that is not a mission. Code that calls them directly must be ready to catch KmzXmlError.
TEST(KmzWaypoints, MalformedXmlReachesTheCaller)
{
    EXPECT_THROW(KmzWaypointParser::_parseWaypointsFromWpml(QStringLiteral("<kml><Placemark>")), KmzXmlError);
    EXPECT_THROW(KmzWaypointParser::_parsePoisFromWpml(QStringLiteral("<a></b>")), KmzXmlError);
}

TEST(KmzWaypoints, WaylinesBytesAreReadOneCharacterPerByte)
{
    const QByteArray waylines = wpml(QStringLiteral("<Placemark><name>Caf\u00e9</name><coordinates>1,2</coordinates></Placemark>"));
    const std::optional<QString> text = KmzWaypointParser::readWaylinesText(missionWith(waylines));
    ASSERT_TRUE(text);
    // "é" is two bytes in UTF-8, hence two characters here.
    EXPECT_TRUE(text->contains(QStringLiteral("Caf\u00c3\u00a9")));
    // Markup and numbers are plain ASCII, which is one byte per character, so the waypoint is
    // found even though the name no longer reads as it was written.
    EXPECT_EQ(KmzWaypointParser::_parseWaypointsFromWpml(*text).size(), 1);
}

namespace {
// A null index leaves the index element out altogether, while any other string is written, even
// one that is no number. The tests need both forms, as a block without an index is deduplicated by
// place.
QString headingBlock(const QString &mode, const QString &point, const QString &index = QString())
{
    QString block = QStringLiteral("<wpml:waypointHeadingParam><wpml:waypointHeadingMode>%1</wpml:waypointHeadingMode>"
                                   "<wpml:waypointPoiPoint>%2</wpml:waypointPoiPoint>")
                        .arg(mode, point);
    if (!index.isNull())
        block += QStringLiteral("<wpml:waypointHeadingPoiIndex>%1</wpml:waypointHeadingPoiIndex>").arg(index);
    return block + QStringLiteral("</wpml:waypointHeadingParam>");
}
// The position is the same for every waypoint, so the points of interest found can only come from
// the heading block.
QString waypointWith(const QString &heading)
{
    return QStringLiteral("<Placemark><Point><coordinates>8,45</coordinates></Point>%1</Placemark>").arg(heading);
}
} // namespace

// A point counts only if the mode is towardPOI, the tuple is in range and it is not all zeros.
// Duplicates are then dropped and the first one stays. An integer index is the key if there is
// one, otherwise the place with its altitude is.
TEST(KmzPois, ReadsPointsOfInterestWithDedupe)
{
    struct Case {
        const char *what;
        QString body;
        // Latitude comes first here, as in the POI text, which is the reverse of the
        // longitude-first order of waypoint coordinates.
        std::vector<std::tuple<double, double, std::optional<double>>> expected;   // (lat, lon, alt)
    };
    // With index 0 on both blocks the second point is dropped although it lies elsewhere, and with
    // indices 0 and 1 the same place is kept twice. Without an index, 45.1 and 45.10000001 at 50
    // and 50.001 are one point, but altitudes 50 and 80 make two.
    const std::vector<Case> cases = {
        {"latitude first", waypointWith(headingBlock("towardPOI", "45.1,8.2,50")), {{45.1, 8.2, 50.0}}},
        {"all zeros ignored", waypointWith(headingBlock("towardPOI", "0.000000,0.000000,0.000000")), {}},
        {"latitude out of range", waypointWith(headingBlock("towardPOI", "95,8,0")), {}},
        {"longitude out of range", waypointWith(headingBlock("towardPOI", "45,181,0")), {}},
        {"not toward a POI", waypointWith(headingBlock("followWayline", "45.1,8.2,50")), {}},
        {"mode compared in any case, trimmed", waypointWith(headingBlock(" TOWARDPOI ", "45.1,8.2")), {{45.1, 8.2, std::nullopt}}},
        {"unparsable altitude", waypointWith(headingBlock("towardPOI", "45.1,8.2,high")), {{45.1, 8.2, std::nullopt}}},
        {"same index twice gives one",
         waypointWith(headingBlock("towardPOI", "45.1,8.2,50", "0")) + waypointWith(headingBlock("towardPOI", "45.3,8.4,50", "0")),
         {{45.1, 8.2, 50.0}}},
        {"same place without index gives one",
         waypointWith(headingBlock("towardPOI", "45.1,8.2,50")) + waypointWith(headingBlock("towardPOI", "45.10000001,8.2,50.001")),
         {{45.1, 8.2, 50.0}}},
        {"same place at another altitude gives two",
         waypointWith(headingBlock("towardPOI", "45.1,8.2,50")) + waypointWith(headingBlock("towardPOI", "45.1,8.2,80")),
         {{45.1, 8.2, 50.0}, {45.1, 8.2, 80.0}}},
        {"missing altitude counts as 0 in the key",
         waypointWith(headingBlock("towardPOI", "45.1,8.2")) + waypointWith(headingBlock("towardPOI", "45.1,8.2,0")),
         {{45.1, 8.2, std::nullopt}}},
        {"different indices at the same place give two",
         waypointWith(headingBlock("towardPOI", "45.1,8.2,50", "0")) + waypointWith(headingBlock("towardPOI", "45.1,8.2,50", "1")),
         {{45.1, 8.2, 50.0}, {45.1, 8.2, 50.0}}},
        {"a non-integer index counts as none",
         waypointWith(headingBlock("towardPOI", "45.1,8.2,50", "x")) + waypointWith(headingBlock("towardPOI", "45.1,8.2,50")),
         {{45.1, 8.2, 50.0}}},
        {"heading blocks outside a Placemark are ignored", headingBlock("towardPOI", "45.1,8.2,50"), {}},
    };
    for (const Case &c : cases) {
        const QList<KmzWaypointParser::Poi> got = KmzWaypointParser::_parsePoisFromWpml(QString::fromUtf8(wpml(c.body)));
        ASSERT_EQ(size_t(got.size()), c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[qsizetype(i)].latitude, std::get<0>(c.expected[i])) << c.what;
            EXPECT_DOUBLE_EQ(got[qsizetype(i)].longitude, std::get<1>(c.expected[i])) << c.what;
            // Comparing the optionals keeps a missing altitude apart from 0. The two are equal in
            // the duplicate key, yet the point returned still has no altitude.
            EXPECT_EQ(got[qsizetype(i)].altitude, std::get<2>(c.expected[i])) << c.what;
        }
    }
}

// The block first says towardPOI and then, after the point, followWayline. No point may come out,
// so a block can be judged only once it has been read to its end.
TEST(KmzPois, TheLastModeAndIndexOfABlockWin)
{
    const QString block = QStringLiteral("<wpml:waypointHeadingParam>"
                                         "<wpml:waypointHeadingMode>towardPOI</wpml:waypointHeadingMode>"
                                         "<wpml:waypointHeadingPoiIndex>3</wpml:waypointHeadingPoiIndex>"
                                         "<wpml:waypointPoiPoint>45.1,8.2,1</wpml:waypointPoiPoint>"
                                         "<wpml:waypointHeadingMode>followWayline</wpml:waypointHeadingMode>"
                                         "</wpml:waypointHeadingParam>");
    EXPECT_TRUE(KmzWaypointParser::_parsePoisFromWpml(QString::fromUtf8(wpml(waypointWith(block)))).isEmpty());
}

// The altitude is optional, but latitude and longitude must both be numbers within range.
TEST(KmzPois, TupleParsing)
{
    EXPECT_FALSE(KmzWaypointParser::_parsePoiLatLonTuple(QStringLiteral("45.1")));
    EXPECT_FALSE(KmzWaypointParser::_parsePoiLatLonTuple(QStringLiteral("north,8")));
    EXPECT_FALSE(KmzWaypointParser::_parsePoiLatLonTuple(QStringLiteral("-90.5,8")));
    // Both limits belong to the valid range, and spaces around each part are trimmed. This differs
    // from waypoint text, where a space ends the tuple.
    const auto edge = KmzWaypointParser::_parsePoiLatLonTuple(QStringLiteral(" -90 , 180 "));
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->latitude, -90);
    EXPECT_EQ(edge->longitude, 180);
    EXPECT_FALSE(edge->altitude);
    EXPECT_FALSE(KmzWaypointParser::_parsePoiLatLonTuple(QStringLiteral("0x10,8")));
    // Exponents and a missing leading zero are accepted, while the hexadecimal form above is not.
    // The three values can be held exactly in a double, so plain equality is enough.
    const auto exp = KmzWaypointParser::_parsePoiLatLonTuple(QStringLiteral("4.5e1,.5,1e2"));
    ASSERT_TRUE(exp);
    EXPECT_EQ(exp->latitude, 45);
    EXPECT_EQ(exp->longitude, 0.5);
    EXPECT_EQ(exp->altitude, 100);
}
