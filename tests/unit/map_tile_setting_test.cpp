// ZELVOBRIDGE_TILE_URL in the forms people paste: a base address or the {z}/{x}/{y} template of
// map tools; a value that cannot work is named, and the built-in server used instead.
#include "core/map/mission_map_page.h"

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// Passed to the parser as the fallback. The tests below expect it when the setting is empty and
// when the setting cannot be used.
const QString kBuiltIn = QStringLiteral("https://tile.openstreetmap.org");

TEST(TileSetting, BaseAddressesAndTemplatesBothWork)
{
    struct Case {
        const char *value;
        const char *urlTemplate;
        const char *base;
    };
    const Case cases[] = {
        {"https://tiles.example.org", "https://tiles.example.org/{z}/{x}/{y}.png", "https://tiles.example.org"},
        {"  https://tiles.example.org/// ", "https://tiles.example.org/{z}/{x}/{y}.png", "https://tiles.example.org"},
        {"https://tiles.example.org/{z}/{x}/{y}.png", "https://tiles.example.org/{z}/{x}/{y}.png", "https://tiles.example.org"},
        {"http://127.0.0.1:8080/osm/{z}/{x}/{y}.png?key=k1", "http://127.0.0.1:8080/osm/{z}/{x}/{y}.png?key=k1",
         "http://127.0.0.1:8080/osm"},
        {"https://maps.example.org/tiles", "https://maps.example.org/tiles/{z}/{x}/{y}.png", "https://maps.example.org/tiles"},
        {"", "https://tile.openstreetmap.org/{z}/{x}/{y}.png", "https://tile.openstreetmap.org"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const auto source = MissionMapPage::parseTileSetting(QString::fromUtf8(c.value), kBuiltIn);
        EXPECT_EQ(source.urlTemplate, QString::fromUtf8(c.urlTemplate));
        EXPECT_EQ(source.base, QString::fromUtf8(c.base));
        // An empty problem is the sign of success. The empty setting counts as one too: it simply
        // selects the built-in server.
        EXPECT_TRUE(source.problem.isEmpty()) << source.problem.toStdString();
    }
}

TEST(TileSetting, AnUnusableValueIsNamedAndTheBuiltInServerUsed)
{
    struct Case {
        const char *value;
        const char *problemPart;
    };
    // The address without a scheme gets the same answer as the one with ftp. The others lack {y},
    // use the unknown placeholder {s}, or have no host between the slashes.
    const Case cases[] = {
        {"ftp://tiles.example.org", "http or https"},
        {"tiles.example.org/{z}/{x}/{y}.png", "http or https"},
        {"https://tiles.example.org/{z}/{x}.png", "no {y}"},
        {"https://{s}.tile.example.org/{z}/{x}/{y}.png", "{s}"},
        {"https:///{z}/{x}/{y}.png", "host"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const auto source = MissionMapPage::parseTileSetting(QString::fromUtf8(c.value), kBuiltIn);
        // Looks for a fragment, so the message may be reworded as long as it still names the
        // cause.
        EXPECT_TRUE(source.problem.contains(QString::fromUtf8(c.problemPart))) << source.problem.toStdString();
        EXPECT_EQ(source.urlTemplate, kBuiltIn + QStringLiteral("/{z}/{x}/{y}.png"));
        // The text is kept just as it was entered, even though the template in use is the built-in
        // one.
        EXPECT_EQ(source.configuredValue, QString::fromUtf8(c.value));
    }
}

} // namespace
