// The text rules of the iOS transport: quoting for afcclient's command language, cleaning its
// output, reading its listing lines, and splitting a batch answer at its markers.

#include "core/transports/ios_afc_transport.h"

#include <gtest/gtest.h>

using namespace zelvo;

// Calls the static helpers of IosAfcTransport on literal strings, without building a transport
// object. In the batch test two helpers form a chain: the answer is split into sections keyed by
// marker text, and the lines of one section go on to the time reader. The tests share no state and
// can run in any order.
TEST(IosAfcRules, QuotingEscapesBackslashesBeforeQuotes)
{
    EXPECT_EQ(IosAfcTransport::_quote(QStringLiteral("Documents/a b")), QStringLiteral("\"Documents/a b\""));
    // The input is four characters: a, backslash, quote, b. Doubling the backslash first and then
    // putting one before the quote gives three backslashes ahead of the quote. In the reverse
    // order the backslash added for the quote would itself be doubled, and the quote would end the
    // string early.
    EXPECT_EQ(IosAfcTransport::_quote(QStringLiteral("a\\\"b")), QStringLiteral("\"a\\\\\\\"b\""));
}

TEST(IosAfcRules, NormalisingDropsColoursPromptsAndBlankLines)
{
    // The last line holds " > " inside a file name, so a prompt may only be cut at the start of a
    // line. The third line has two prompts in a row, and both must go.
    const QString raw = QStringLiteral("\x1B[1;32mafc:/Documents> \x1B[0mUnknown command '#MB:FILE:X'.   \r\n"
                                       "\n   \n"
                                       "afc:/> afc:/> Error: Failed: Object not found (8)\n"
                                       "-rw-r--r-- 1 mobile mobile 3 05 Mar 2024 12:00:00 a > b.kmz\n");
    EXPECT_EQ(IosAfcTransport::_normalizeAfcOutput(raw),
              QStringLiteral("Unknown command '#MB:FILE:X'.\n"
                             "Error: Failed: Object not found (8)\n"
                             "-rw-r--r-- 1 mobile mobile 3 05 Mar 2024 12:00:00 a > b.kmz"));
}

TEST(IosAfcRules, ListingLines)
{
    struct Case {
        QString line;
        std::optional<QString> name;
        bool directory;
    };
    // The odd-format line has no date to anchor on, so its last word becomes the name. The ".."
    // entry and the symbolic link give no entry at all, just like error text and blanks.
    const QList<Case> cases{
        {QStringLiteral("-rw-r--r-- 1 mobile mobile 12345 05 Mar 2024 12:34:56 My mission copy.kmz"), QStringLiteral("My mission copy.kmz"), false},
        {QStringLiteral("drwxr-xr-x 2 mobile mobile 64 05 Mar 2024 12:34:56 map_preview"), QStringLiteral("map_preview"), true},
        {QStringLiteral("-rw-r--r--  odd format  last.kmz"), QStringLiteral("last.kmz"), false},
        {QStringLiteral("drwxr-xr-x 2 mobile mobile 64 05 Mar 2024 12:34:56 .."), std::nullopt, false},
        {QStringLiteral("lrwxr-xr-x 1 mobile mobile 4 05 Mar 2024 12:34:56 link"), std::nullopt, false},
        {QStringLiteral("Error: Failed to read directory"), std::nullopt, false},
        {QStringLiteral("   "), std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const auto entry = IosAfcTransport::_parseLsLine(c.line);
        // Must stop the test on a mismatch, because *c.name below is only valid when both sides
        // hold a value.
        ASSERT_EQ(entry.has_value(), c.name.has_value());
        if (entry) {
            EXPECT_EQ(entry->name, *c.name);
            EXPECT_EQ(entry->isDirectory, c.directory);
        }
    }
}

TEST(IosAfcRules, BatchAnswersSplitAtMarkersAndInfoTimesBecomeSeconds)
{
    const QString answer = QStringLiteral("stray line before any marker\n"
                                          "Unknown command '#MB:INFO:A'.\n"
                                          "{\n\"st_ifmt\": \"S_IFREG\",\n\"st_mtime\": 1765000000999999999\n}\n"
                                          "Unknown command '#MB:INFO:B'.\n"
                                          "Error: Failed to get info for 'x': Object not found (8)\n"
                                          "Unknown command '#MB:INFO:C'.\n");
    const auto sections = IosAfcTransport::_splitOutputByMarkers(answer);
    // The stray first line belongs to no section, while C keeps its key although no lines follow
    // its marker.
    EXPECT_EQ(sections.keys(), (QStringList{QStringLiteral("INFO:A"), QStringLiteral("INFO:B"), QStringLiteral("INFO:C")}));
    // Nanoseconds are cut, not rounded: 1765000000999999999 gives 1765000000, although the
    // fraction is almost a full second.
    EXPECT_EQ(IosAfcTransport::_extractUnixSecondsFromInfoLines(sections.value(QStringLiteral("INFO:A"))), 1765000000);
    EXPECT_EQ(IosAfcTransport::_extractUnixSecondsFromInfoLines(sections.value(QStringLiteral("INFO:B"))), std::nullopt);
    EXPECT_EQ(IosAfcTransport::_extractUnixSecondsFromInfoLines(sections.value(QStringLiteral("INFO:C"))), std::nullopt);
    EXPECT_EQ(IosAfcTransport::_extractUnixSecondsFromInfoLines({QStringLiteral("{\"st_mtime\": \"12\"}")}), std::nullopt);
}

TEST(IosAfcRules, NotFoundAndUdid)
{
    EXPECT_TRUE(IosAfcTransport::_containsNotFound(QStringLiteral("Error: x: Object Not Found")));
    EXPECT_TRUE(IosAfcTransport::_containsNotFound(QStringLiteral("Error: x (8)")));
    // The code only counts with its opening bracket: "-18)" ends in "8)" but does not contain
    // "(8)".
    EXPECT_FALSE(IosAfcTransport::_containsNotFound(QStringLiteral("Error: x (lockdown error -18)")));
    EXPECT_EQ(IosAfcTransport::_extractUdid(QStringLiteral("ios-afc:00008110-AB")), QStringLiteral("00008110-AB"));
    EXPECT_EQ(IosAfcTransport::_extractUdid(QStringLiteral("00008110-AB")), QStringLiteral("00008110-AB"));
}
