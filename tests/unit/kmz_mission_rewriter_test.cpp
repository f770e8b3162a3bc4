/*
 * Checks how KmzMissionRewriter reads the author from a template and replaces it with zelvoBridge,
 * and what must survive that rewrite. Archives are built in memory, passed through
 * rewriteTemplateAuthor(), and unpacked again by entriesOf(), so that the old and new entries can
 * be compared index by index. The same reader also shows whether an entry can be inflated at all,
 * which the tests on oversized entries depend on. KmzWaypointParser serves as a second witness
 * that the mission itself is still readable, or still unreadable, afterwards.
 */
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_mission_rewriter.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "support/kmz_fixture.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <ctime>

using namespace zelvo;
using test::makeKmz;

namespace {

struct Entry {
    QByteArray name;
    QByteArray content;
    // Tells an empty entry from one that could not be read, since content is empty in both cases.
    bool readable = false;
    quint16 method = 0;
    time_t mtime = 0;
    quint32 attributes = 0;
};

// Entries come back in archive order, so an index used with withExecutableEntry() or makeKmz()
// addresses the same entry here.
std::vector<Entry> entriesOf(const QByteArray &kmz)
{
    std::vector<Entry> out;
    kmz::ZipReader reader(kmz);
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(reader.isOpen());
    for (qint64 i = 0; i < reader.entryCount(); ++i) {
        Entry e;
        e.name = reader.entry(i)->name;
        const auto content = reader.read(i);
        e.readable = content.has_value();
        e.content = content.value_or(QByteArray());
        zip_stat_t st;
        // Method, time and attributes are taken through the raw libzip handle, using the same
        // index as the reader.
        zip_stat_index(reader.handle(), zip_uint64_t(i), 0, &st);
        e.method = st.comp_method;
        e.mtime = st.mtime;
        zip_uint8_t opsys;
        zip_uint32_t attributes;
        zip_file_get_external_attributes(reader.handle(), zip_uint64_t(i), 0, &opsys, &attributes);
        e.attributes = attributes;
        out.push_back(e);
    }
    return out;
}

// Marks one entry executable (Unix mode 0755), as a ZIP made on a Mac or Linux box may.
QByteArray withExecutableEntry(const QByteArray &kmz, zip_uint64_t index)
{
    return kmz::editArchive(kmz, [index](zip *archive) {
        // For Unix entries the upper 16 bits of the external attributes hold the file mode. Octal
        // 0100000 marks a regular file, so the stored value is 0x81ED0000.
        zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (0100755u << 16));
    });
}

QByteArray templateWith(const QByteArray &documentBody)
{
    // Everything after the XML declaration is on one line, so any line break or indentation found
    // inside the document later was put there by the rewriter. The default namespace also lets
    // tests use an unprefixed author element.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
           "xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\"><Document>" + documentBody + "</Document></kml>";
}

} // namespace

TEST(KmzAuthor, ReadsAndTestsTheAuthor)
{
    // The expected author has three states: a text, an empty text for a blank element, and no
    // value when the element or a readable template is missing.
    struct Case {
        const char *what;
        QByteArray kmz;
        std::optional<QString> author;
        bool zelvo;
    };
    // Text is gathered across child elements and CDATA, so Ze, lvo and Bridge join into one name.
    // Element names are case-sensitive, although the search for zelvo in the value is not. In the
    // invalid cases C3 is followed by a byte that cannot continue it, and C0 AF is an overlong
    // slash; either one voids the whole author, even though a valid zelvo comes before it.
    const std::vector<Case> cases = {
        {"trimmed, any case", makeKmz({{"wpmz/template.kml", templateWith("<wpml:author>  ZelvoRoute \n</wpml:author>")}}), "ZelvoRoute", true},
        {"inside a longer word", makeKmz({{"wpmz/template.kml", templateWith("<wpml:author>myzELVOplanner</wpml:author>")}}), "myzELVOplanner", true},
        {"another planner", test::makeTypicalMissionKmz(2, 0, "Litchi"), "Litchi", false},
        {"nested markup and CDATA", makeKmz({{"template.kml", templateWith("<author>Ze<b>lvo</b><![CDATA[ Bridge]]></author>")}}), "Zelvo Bridge", true},
        {"empty author", makeKmz({{"template.kml", templateWith("<wpml:author>   </wpml:author>")}}), "", false},
        {"no author", makeKmz({{"template.kml", templateWith("<wpml:createTime>1</wpml:createTime>")}}), std::nullopt, false},
        {"Author is not author", makeKmz({{"template.kml", templateWith("<wpml:Author>zelvo</wpml:Author>")}}), std::nullopt, false},
        {"no template", makeKmz({{"wpmz/waylines.wpml", "<kml/>"}}), std::nullopt, false},
        {"folder named like a template", makeKmz({{"x/template.kml/", ""}, {"b/template.kml", templateWith("<wpml:author>B</wpml:author>")}}), "B", false},
        {"the first template wins", makeKmz({{"a/template.kml", templateWith("<wpml:author>A</wpml:author>")}, {"b/template.kml", templateWith("<wpml:author>zelvo</wpml:author>")}}), "A", false},
        {"invalid UTF-8", makeKmz({{"template.kml", templateWith("<wpml:author>zelvo \xC3\x28</wpml:author>")}}), std::nullopt, false},
        {"overlong UTF-8", makeKmz({{"template.kml", templateWith("<wpml:author>zelvo \xC0\xAF</wpml:author>")}}), std::nullopt, false},
        {"UTF-8 kept", makeKmz({{"template.kml", templateWith("<wpml:author>Zelvo \xC3\xA9t\xC3\xA9</wpml:author>")}}), QString::fromUtf8("Zelvo \xC3\xA9t\xC3\xA9"), true},
        {"malformed XML", makeKmz({{"template.kml", "<kml><wpml:author>zelvo</kml>"}}), std::nullopt, false},
        {"not a zip", QByteArray("zelvo"), std::nullopt, false},
        {"empty", QByteArray(), std::nullopt, false},
    };
    for (const Case &c : cases) {
        const std::optional<QString> author = KmzMissionRewriter::readTemplateAuthor(c.kmz);
        EXPECT_EQ(author, c.author) << c.what;
        EXPECT_EQ(KmzMissionRewriter::authorContainsZelvo(author), c.zelvo) << c.what;
    }
    EXPECT_FALSE(KmzMissionRewriter::authorContainsZelvo(std::nullopt));
    EXPECT_FALSE(KmzMissionRewriter::authorContainsZelvo(QStringLiteral(" \t")));
}

TEST(KmzAuthorRewrite, RewritesTheAuthorAndKeepsTheArchiveShape)
{
    // The entries cover a folder, the template to change, a mission file, a plain file that is
    // made executable through index 3, and an empty file.
    const QByteArray original = withExecutableEntry(makeKmz({
        {"wpmz/", QByteArray()},
        {"wpmz/template.kml", templateWith("<wpml:author>Other <b>planner</b> v2</wpml:author><Folder><name>a &amp; b</name></Folder>")},
        {"wpmz/waylines.wpml", test::makeWaylinesWpml(4)},
        {"wpmz/res/readme.txt", "unchanged"},
        {"wpmz/res/empty.txt", QByteArray()},
    }), 3);
    // Confirms that the fixture really carries the mode. Otherwise the later comparison of
    // attributes could pass with nothing special to preserve.
    ASSERT_EQ(entriesOf(original)[3].attributes, 0100755u << 16);
    // Taken before the rewrite, so that new entry times can be told from older ones.
    const std::time_t before = std::time(nullptr);
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(original);

    EXPECT_EQ(KmzMissionRewriter::readTemplateAuthor(rewritten), QStringLiteral("zelvoBridge"));
    const std::vector<Entry> oldEntries = entriesOf(original);
    const std::vector<Entry> newEntries = entriesOf(rewritten);
    // Must stop the test on a mismatch, because the loop and the fixed indices below read both
    // lists.
    ASSERT_EQ(newEntries.size(), oldEntries.size());
    for (size_t i = 0; i < newEntries.size(); ++i) {
        EXPECT_EQ(newEntries[i].name, oldEntries[i].name);
        EXPECT_EQ(newEntries[i].attributes, oldEntries[i].attributes) << newEntries[i].name.constData();
        // Folder entries have no data, so compression method and time are not compared for them;
        // name and attributes already were.
        if (newEntries[i].name.endsWith('/'))
            continue;
        EXPECT_EQ(newEntries[i].method, ZIP_CM_DEFLATE) << newEntries[i].name.constData();
        EXPECT_GE(newEntries[i].mtime + 2, before) << newEntries[i].name.constData();   // DOS times have 2 s steps
    }
    EXPECT_EQ(newEntries[2].content, oldEntries[2].content);
    EXPECT_EQ(newEntries[3].content, "unchanged");
    // Empty content alone would also fit an entry that failed to inflate, so readability is
    // checked first.
    EXPECT_TRUE(newEntries[4].readable);
    EXPECT_TRUE(newEntries[4].content.isEmpty());
    const QByteArray xml = newEntries[1].content;
    // The old author contained a child element. The whole content is replaced, not just its text,
    // and the escaped ampersand elsewhere must still be escaped after the XML is written again.
    EXPECT_FALSE(xml.contains("<b>"));
    EXPECT_TRUE(xml.contains("<name>a &amp; b</name>"));
    EXPECT_TRUE(xml.contains("\n    <Folder>")) << xml.constData();   // indented by two spaces per level
    EXPECT_EQ(KmzWaypointParser::countWaypoints(rewritten), 4);
}

TEST(KmzAuthorRewrite, TemplateWithoutAuthor)
{
    // With a Document: the author becomes its first child.
    const QByteArray withDocument = makeKmz({{"template.kml", templateWith("<wpml:createTime>1</wpml:createTime>")}});
    const QByteArray xml = entriesOf(KmzMissionRewriter::rewriteTemplateAuthor(withDocument))[0].content;
    const qsizetype document = xml.indexOf("<Document>");
    const qsizetype author = xml.indexOf("<wpml:author>zelvoBridge</wpml:author>");
    const qsizetype created = xml.indexOf("<wpml:createTime>");
    // One assertion on the position is enough. indexOf() gives -1 for a missing text, so a missing
    // author fails the first comparison below and a missing createTime fails the second.
    ASSERT_GE(document, 0);
    EXPECT_GT(author, document);
    EXPECT_LT(author, created);
    EXPECT_EQ(xml.count("xmlns:wpml"), 1);   // no namespace declaration added

    // Neither author nor Document: byte for byte the same content.
    const QByteArray plain = "<?xml version=\"1.0\"?>\n<kml>\n<Folder>   <name>x</name></Folder></kml>\n";
    // The content stays untouched down to its odd spacing, yet the entry is still written with
    // deflate.
    const std::vector<Entry> out = entriesOf(KmzMissionRewriter::rewriteTemplateAuthor(makeKmz({{"template.kml", plain}})));
    EXPECT_EQ(out[0].content, plain);
    EXPECT_EQ(out[0].method, ZIP_CM_DEFLATE);
}

TEST(KmzAuthorRewrite, UnreadableTemplatesStayAsTheyAre)
{
    // E9 announces a multi-byte sequence in UTF-8, but the next byte is the opening bracket of the
    // end tag.
    const QByteArray invalidUtf8 = templateWith("<wpml:author>Caf\xE9</wpml:author>");   // Latin-1, not UTF-8
    const QByteArray malformed = "<kml><Document><wpml:author>x</Document>";
    // Neither template makes the rewrite throw; both come through with their bytes intact.
    const std::vector<Entry> out = entriesOf(KmzMissionRewriter::rewriteTemplateAuthor(
        makeKmz({{"a/template.kml", invalidUtf8}, {"b/template.kml", malformed}})));
    EXPECT_EQ(out[0].content, invalidUtf8);
    EXPECT_EQ(out[1].content, malformed);
}

TEST(KmzAuthorRewrite, EveryTemplateIsRewritten)
{
    // File names match in any case, and the rewrite covers both templates, whereas
    // readTemplateAuthor() reports the first one.
    const QByteArray kmz = makeKmz({{"a/template.kml", templateWith("<wpml:author>A</wpml:author>")},
                                    {"b/TEMPLATE.KML", templateWith("<wpml:author>B</wpml:author>")}});
    const std::vector<Entry> out = entriesOf(KmzMissionRewriter::rewriteTemplateAuthor(kmz));
    EXPECT_TRUE(out[0].content.contains("<wpml:author>zelvoBridge</wpml:author>"));
    EXPECT_TRUE(out[1].content.contains("<wpml:author>zelvoBridge</wpml:author>"));
}

TEST(KmzAuthorRewrite, FailsOnlyForArchivesThatCannotBeRead)
{
    EXPECT_THROW(KmzMissionRewriter::rewriteTemplateAuthor(QByteArray("not a zip")), AppError);
    const QByteArray good = test::makeTypicalMissionKmz(3);
    // The end-of-directory record takes up at least the last 22 bytes of a ZIP, so cutting 10
    // bytes damages it and the archive can no longer be opened.
    EXPECT_THROW(KmzMissionRewriter::rewriteTemplateAuthor(good.left(good.size() - 10)), AppError);

    // An entry that inflates past the cap is carried over compressed, not inflated.
    const QByteArray huge(qsizetype(kmz::kMaxEntryBytes) + 1024, 'x');
    const QByteArray withBomb = makeKmz({{"template.kml", templateWith("<wpml:author>A</wpml:author>")}, {"big.bin", huge}});
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(withBomb);
    // More than kMaxEntryBytes of one repeated letter packs down very small, so a result below 1
    // MiB shows that the data stayed compressed.
    EXPECT_LT(rewritten.size(), 1024 * 1024);
    const std::vector<Entry> out = entriesOf(rewritten);
    EXPECT_FALSE(out[1].readable);
    EXPECT_EQ(KmzMissionRewriter::readTemplateAuthor(rewritten), QStringLiteral("zelvoBridge"));
}

TEST(KmzAuthorRewrite, AnEntryDeclaredPastTheCapIsUnreadableEverywhere)
{
    // A header that claims a waylines file of almost 4 GiB: the reader refuses it without
    // inflating, and the rewrite must not quietly turn it into a readable mission.
    QByteArray kmz = makeKmz({{"template.kml", templateWith("<wpml:author>A</wpml:author>")},
                              {"waylines.wpml", test::makeWaylinesWpml(3)}});
    // Overwrites the uncompressed size in the second record with the given signature. Starting at
    // -1 makes the first search begin at 0, and the next one begins just past the first hit.
    const auto patchSize = [&kmz](const char *signature, int sizeOffset) {
        qsizetype at = -1;
        for (int found = 0; found < 2; ++found)   // the second record is the waylines entry
            at = kmz.indexOf(QByteArray(signature, 4), at + 1);
        ASSERT_GE(at, 0);
        // ZIP numbers are little-endian, so the bytes 00 00 00 FF read as 0xFF000000, which is
        // 4278190080.
        for (int i = 0; i < 4; ++i)
            kmz[at + sizeOffset + i] = char(i == 3 ? 0xFF : 0x00);
    };
    // The size is stored twice, at offset 22 of the local header and offset 24 of the central
    // directory record. Both are changed so that the two agree.
    patchSize("PK\x03\x04", 22);
    patchSize("PK\x01\x02", 24);
    EXPECT_FALSE(KmzWaypointParser::inspect(kmz).isMission);
    const QByteArray rewritten = KmzMissionRewriter::rewriteTemplateAuthor(kmz);
    // The refusal must hold after the rewrite too, while the template next to it is still given
    // its new author.
    EXPECT_FALSE(KmzWaypointParser::inspect(rewritten).isMission);
    EXPECT_EQ(KmzMissionRewriter::readTemplateAuthor(rewritten), QStringLiteral("zelvoBridge"));
}

