// The waypoint inspection reads plain archives on its own and leaves the rest to libzip; whichever
// way it goes, its answer must be the one the previous reader gave.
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

TEST(KmzInspectReference, SameAnswerAsThePreviousReader)
{
    const QByteArray typical = test::makeTypicalMissionKmz(30, 3);
    const QByteArray waylines = test::makeWaylinesWpml(12, 2);
    struct Case {
        const char *what;
        QByteArray kmz;
    };
    std::vector<Case> cases{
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
    };
    for (const Case &c : cases) {
        const KmzInspection now = KmzWaypointParser::inspect(c.kmz);
        const KmzInspection before = test::referenceInspect(c.kmz);
        EXPECT_EQ(now.isMission, before.isMission) << c.what;
        EXPECT_EQ(now.waypointCount, before.waypointCount) << c.what;
    }
    EXPECT_EQ(KmzWaypointParser::inspect(typical).waypointCount, 30);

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
