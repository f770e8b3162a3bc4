// Waylines markup that pugixml would accept but that is not well-formed XML must not count as a
// mission, and every reader (inspect, details, preview) must say so alike.
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/kmz_mission_rewriter.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "support/kmz_fixture.h"

#include <gtest/gtest.h>

using namespace zelvo;
using zelvo::test::makeKmz;

namespace {

// Wraps each waylines text in an archive and puts it through the binary readers, then through the
// text reader and the parser behind it, expecting one verdict from all of them. The shared
// fragments are joined into documents that differ in one detail at a time, so a failure points at
// a single XML rule. A second test applies the two-roots rule to the template entry, through the
// author reader and the rewriter.
const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Two placemarks, hence the 2 expected throughout for well-formed input. This must stay above
// kRoot, which is built from it: constants in one file are initialised from top to bottom.
const QByteArray kPlacemarks = "<Placemark><Point><coordinates>8.5,45.2</coordinates></Point></Placemark>"
                               "<Placemark><Point><coordinates>8.6,45.3</coordinates></Point></Placemark>";
const QByteArray kRoot = "<kml><Document>" + kPlacemarks + "</Document></kml>";

struct Case {
    const char *what;
    QByteArray waylines;
    bool wellFormed;
};

// Apart from the case without a root, the malformed texts still contain both placemarks, so a
// lenient parser would find waypoints and fail the test. The well-formed cases guard the other
// side: "&amp;nbsp;" is an escaped ampersand followed by plain text, and must not be taken for an
// undeclared entity.
std::vector<Case> cases()
{
    return {
        {"declaration and one root", kDeclaration + "\n" + kRoot + "\n", true},
        {"no declaration", kRoot, true},
        {"UTF-8 byte-order mark before the declaration", "\xEF\xBB\xBF" + kDeclaration + kRoot, true},
        {"comments and white space around the root", kDeclaration + "<!-- a -->\n" + kRoot + "\n<!-- b -->\n\n", true},
        {"predefined and character references", kDeclaration + "<kml><Document><name>a &amp; b &lt; &#169; &#xA9;</name>" + kPlacemarks + "</Document></kml>", true},
        {"entity declared in the DOCTYPE", kDeclaration + "<!DOCTYPE kml [<!ENTITY nbsp \"&#160;\">]><kml><Document><name>a&nbsp;b</name>" + kPlacemarks + "</Document></kml>", true},
        {"escaped ampersand spelling an entity", kDeclaration + "<kml><Document><name>&amp;nbsp;</name>" + kPlacemarks + "</Document></kml>", true},
        {"ampersand inside CDATA and a comment", kDeclaration + "<kml><Document><name><![CDATA[&nbsp;]]></name><!-- &x; -->" + kPlacemarks + "</Document></kml>", true},

        {"two root elements", kDeclaration + kRoot + kRoot, false},
        {"two roots, the second an empty element", kDeclaration + kRoot + "<extra/>", false},
        {"text after the root", kDeclaration + kRoot + "trailing text", false},
        {"one character after the root", kDeclaration + kRoot + "x", false},
        {"text after the root, then a comment", kDeclaration + kRoot + "x<!-- c -->", false},
        {"junk before the declaration", "junk" + kDeclaration + kRoot, false},
        {"newline before the declaration", "\n" + kDeclaration + kRoot, false},
        {"comment before the declaration", "<!-- c -->" + kDeclaration + kRoot, false},
        {"text before the root", kDeclaration + "junk" + kRoot, false},
        {"undeclared entity", kDeclaration + "<kml><Document><name>a&nbsp;b</name>" + kPlacemarks + "</Document></kml>", false},
        {"undeclared entity in an attribute", kDeclaration + "<kml><Document id=\"&nbsp;\">" + kPlacemarks + "</Document></kml>", false},
        {"bare ampersand", kDeclaration + "<kml><Document><name>a & b</name>" + kPlacemarks + "</Document></kml>", false},
        {"no root element", kDeclaration + "<!-- only a comment -->", false},
        // The in-place parse must see the very last character too.
        {"'>' after the root", kDeclaration + kRoot + ">", false},
        {"'>' after the root of Latin-1 text", kDeclaration + "<kml><Document><name>Caf\xE9</name>" + kPlacemarks + "</Document></kml>\n>", false},
    };
}

} // namespace

TEST(KmzMalformedXml, EveryReaderAgreesOnWhatIsWellFormed)
{
    for (const Case &c : cases()) {
        // Adds the case's description to failures inside the loop, as the checks themselves name
        // only values.
        SCOPED_TRACE(c.what);
        const QByteArray kmz = makeKmz({{QStringLiteral("wpmz/waylines.wpml"), c.waylines}});
        const KmzInspection inspection = KmzWaypointParser::inspect(kmz);
        EXPECT_EQ(inspection.isMission, c.wellFormed);
        // A malformed document has no count at all, which differs from a count of 0.
        EXPECT_EQ(inspection.waypointCount, c.wellFormed ? std::optional<int>(2) : std::nullopt);
        EXPECT_EQ(KmzWaypointParser::countWaypoints(kmz), c.wellFormed ? std::optional<int>(2) : std::nullopt);

        const std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(kmz);
        // A mismatch here doesn't end the test, so the details are only read when present.
        EXPECT_EQ(details.has_value(), c.wellFormed);
        if (details)
            EXPECT_EQ(details->waypoints.size(), 2);

        // Without a well-formed document there is no picture, not even an empty one.
        EXPECT_EQ(KmzWaypointParser::generatePreviewPng(kmz, std::nullopt).has_value(), c.wellFormed);

        // The text-level readers see the same document.
        const std::optional<QString> text = KmzWaypointParser::readWaylinesText(kmz);
        // Reading the text involves no XML check, so malformed markup comes back too and is only
        // rejected by the parser below, with an exception. The assertion protects the *text that
        // follows.
        ASSERT_TRUE(text.has_value());
        if (c.wellFormed)
            EXPECT_EQ(KmzWaypointParser::_parseWaypointsFromWpml(*text).size(), 2);
        else
            EXPECT_THROW(KmzWaypointParser::_parseWaypointsFromWpml(*text), KmzXmlError);
    }
}

TEST(KmzMalformedXml, AMalformedTemplateHasNoAuthorAndIsLeftAsItIs)
{
    const QByteArray good = kDeclaration + "<kml><Document><wpml:author>Other</wpml:author></Document></kml>";
    // Differs from the good template only by the second root, so the missing author below can't
    // have another cause.
    const QByteArray twoRoots = good + "<kml/>";
    EXPECT_EQ(KmzMissionRewriter::readTemplateAuthor(makeKmz({{QStringLiteral("wpmz/template.kml"), good}})),
              QStringLiteral("Other"));
    const QByteArray kmz = makeKmz({{QStringLiteral("wpmz/template.kml"), twoRoots}});
    EXPECT_EQ(KmzMissionRewriter::readTemplateAuthor(kmz), std::nullopt);
    // A malformed template is no error for the rewriter: an exception here would fail the test.
    // The result still has no readable author, so the rewriter hasn't put a fresh template with
    // its own name in place of the broken one.
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(kmz);
    EXPECT_EQ(KmzMissionRewriter::readTemplateAuthor(rewritten), std::nullopt);
}
