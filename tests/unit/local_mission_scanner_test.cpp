// The local library's file work: path helpers, folder badges, the walk, the inspection of each
// file and the threaded scan.

#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/missions/local_mission_scanner.h"
#include "core/platform/local_path_codec.h"
#include "support/kmz_fixture.h"
#include "support/local_kmz_files.h"
#include "support/qt_app.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

// Readable QString values in failure messages (guarded: shared helpers may print QString too).
#ifndef ZELVO_TEST_QSTRING_PRINTTO
#define ZELVO_TEST_QSTRING_PRINTTO
// GoogleTest finds PrintTo through the namespace of its argument's type. Qt can be built inside a
// namespace of its own, and these macros put the overload beside QString then; otherwise they
// expand to nothing.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
#endif

using namespace zelvo;
using namespace zelvo::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// The initialiser is what matters here: it registers the environment before main runs, so
// GoogleTest sets it up ahead of the first test. GoogleTest owns the object and deletes it.
[[maybe_unused]] auto *const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment());

// Runs the walk and returns paths relative to the root in sorted order, so the tests do not depend
// on the order in which the file system lists entries. Log lines are dropped unless the caller
// passes a list for them.
QStringList relativeFiles(const QString &root, bool recursive, QStringList *log = nullptr)
{
    QStringList files;
    LocalMissionScanner::listLocalMissionFiles(
        root, recursive,
        [&](const QString &path) {
            // Returning true from the callback asks the walk to go on; false would end it.
            files << QDir(root).relativeFilePath(path);
            return true;
        },
        [&](const QString &line) {
            if (log)
                *log << line;
        });
    std::sort(files.begin(), files.end());
    return files;
}

// Gives each test a fresh temporary folder, which is removed with its contents when the fixture is
// destroyed.
class LocalFolderTest : public ::testing::Test {
protected:
    // Joins with a plain slash, so the result can be compared directly with the paths the scanner
    // reports.
    QString path(const QString &relative) const { return dir.path() + QLatin1Char('/') + relative; }
    QTemporaryDir dir;
};

} // namespace

// ---- Path helpers ----------------------------------------------------------------------------

TEST(LocalPathHelpers, NormaliseSplitAndBasename)
{
    // Backslashes turn into slashes and a run of separators shrinks to one, whichever kind it is
    // made of.
    EXPECT_EQ(localpath::normalizeDisplayPath(QStringLiteral("a\\\\b//c///d")), QStringLiteral("a/b/c/d"));
    EXPECT_THAT(localpath::pathSegments(QStringLiteral("//Users\\pilot//missions/")),
                ElementsAre(QStringLiteral("Users"), QStringLiteral("pilot"), QStringLiteral("missions")));
    EXPECT_EQ(localpath::pathBasename(QStringLiteral("/a/b/Coast/")), QStringLiteral("Coast"));
    // A path made of nothing but separators has no last segment, so it comes back unchanged
    // instead of empty.
    EXPECT_EQ(localpath::pathBasename(QStringLiteral("///")), QStringLiteral("///"));
}

TEST(LocalPathHelpers, TrimTrailingSeparatorsKeepsRoots)
{
    // Surrounding blanks go along with the trailing separators, but a root keeps one: "///"
    // becomes "/" and not an empty string. "C:\" keeps its backslash because on Windows a bare
    // "C:" means the current folder of that drive.
    const QList<QPair<QString, QString>> cases{
        {QStringLiteral("  /a/b///  "), QStringLiteral("/a/b")},
        {QStringLiteral("/"), QStringLiteral("/")},
        {QStringLiteral("///"), QStringLiteral("/")},
        {QStringLiteral("C:\\"), QStringLiteral("C:\\")},
        {QStringLiteral("c:/"), QStringLiteral("c:/")},
        {QStringLiteral("C:\\missions\\"), QStringLiteral("C:\\missions")},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(localpath::trimTrailingPathSeparators(input), expected) << input.toStdString();
}

TEST(LocalPathHelpers, DiskRoots)
{
    // How deep a root lies depends on the place: one level below /Volumes, but two below /media,
    // where the user's name comes first. A device mounted under gvfs counts as a root, while a
    // folder inside it does not. Blank input is no root.
    const QList<QPair<QString, bool>> cases{
        {QStringLiteral(""), false},
        {QStringLiteral("   "), false},
        {QStringLiteral("/"), true},
        {QStringLiteral("/Volumes"), true},
        {QStringLiteral("/Volumes/DRONE_SD/"), true},
        {QStringLiteral("/Volumes/DRONE_SD/missions"), false},
        {QStringLiteral("/media/pilot/DRONE_SD"), true},
        {QStringLiteral("/media/pilot/DRONE_SD/missions"), false},
        {QStringLiteral("/run/media/pilot/DRONE_SD"), true},
        {QStringLiteral("/run/user/1000/gvfs/mtp:host=DJI"), true},
        {QStringLiteral("/run/user/1000/gvfs/mtp:host=DJI/Internal"), false},
        {QStringLiteral("/home/pilot"), false},
        {QStringLiteral("/Users/pilot/Downloads"), false},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(localpath::isRootDirectoryPath(input), expected) << input.toStdString();
}

TEST(LocalPathHelpers, RelativeDirectory)
{
    struct Case {
        QString root, directory;
        std::optional<QString> expected;
    };
    // The root itself has no relative path, which is told apart from a text by nullopt. A folder
    // outside the root falls back to its own last segment, so "/other/Coast" gives "Coast".
    // Results use slashes even for Windows input.
    const QList<Case> cases{
        {"/m", "/m", std::nullopt},
        {"/m/", "/m", std::nullopt},
        {"/m", "/m/2024/Alps", QStringLiteral("2024/Alps")},
        {"/m/", "/m/2024//Alps/", QStringLiteral("2024/Alps")},
        {"/", "/trips", QStringLiteral("trips")},
        // A sibling that merely shares the prefix is not below the root.
        {"/m", "/missions/Coast", QStringLiteral("Coast")},
        {"/m", "/other/Coast", QStringLiteral("Coast")},
        {"C:\\m", "C:\\m\\a\\b", QStringLiteral("a/b")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(localpath::relativeDirectoryPath(c.root, c.directory), c.expected)
            << c.root.toStdString() << " " << c.directory.toStdString();
}

// ---- Folder badges -----------------------------------------------------------------------------

TEST(LocalFolderBadges, ShortestTailThatNoOtherFolderShares)
{
    // "trips/Coast" can shrink to "Coast" because no other folder ends that way. The two Dolomiti
    // folders share "Dolomiti" and also "x/Dolomiti", so they need all three segments.
    const QSet<QString> all{"2024/Alps", "2025/Alps", "trips/Coast", "a/x/Dolomiti", "b/x/Dolomiti", "Lake",
                            "2024/Lake"};
    const QList<QPair<QString, QString>> cases{
        {"2024/Alps", "2024/Alps"},   {"2025/Alps", "2025/Alps"},       {"trips/Coast", "Coast"},
        {"a/x/Dolomiti", "a/x/Dolomiti"}, {"b/x/Dolomiti", "b/x/Dolomiti"},
        // A folder that is the tail of another cannot be told apart by any shorter label.
        {"Lake", "Lake"},             {"2024/Lake", "2024/Lake"},
    };
    for (const auto &[folder, badge] : cases)
        EXPECT_EQ(localpath::shortUniqueDirectoryLabel(folder, all), badge) << folder.toStdString();
}

TEST(LocalFolderBadges, RecordsGetTheBadgeOfTheirFolder)
{
    // The records share one time, so nothing but the folder and the count tells them apart.
    const QDateTime t = QDateTime::currentDateTime();
    const QList<ScannedLocalMission> records{
        {"a.kmz", "/m/2024/Alps/a.kmz", t, 3, QStringLiteral("2024/Alps")},
        {"a.kmz", "/m/2025/Alps/a.kmz", t, 4, QStringLiteral("2025/Alps")},
        {"c.kmz", "/m/trips/Coast/c.kmz", t, 5, QStringLiteral("trips/Coast")},
        {"top.kmz", "/m/top.kmz", t, std::nullopt, std::nullopt},
    };
    // The records go in together because a badge depends on the other folders present: "Alps"
    // would do for 2024/Alps if 2025/Alps were not in the list. The checks by index also rely on
    // the output keeping the input order.
    const QList<LocalMission> missions = LocalMissionScanner::buildLocalMissionsWithDirectoryBadges(records);
    ASSERT_EQ(missions.size(), 4);
    EXPECT_EQ(missions[0].directoryBadge, QStringLiteral("2024/Alps"));
    EXPECT_EQ(missions[1].directoryBadge, QStringLiteral("2025/Alps"));
    EXPECT_EQ(missions[2].directoryBadge, QStringLiteral("Coast"));
    // A file directly in the root has no folder to name, so it gets no badge rather than an empty
    // one.
    EXPECT_EQ(missions[3].directoryBadge, std::nullopt);
    // A count that could not be determined stays absent and does not turn into 0.
    EXPECT_EQ(missions[3].waypointCount, std::nullopt);
    EXPECT_EQ(missions[1].waypointCount, 4);
}

// ---- The walk ----------------------------------------------------------------------------------

TEST_F(LocalFolderTest, WalkGoesFiveLevelsDownAndNoFurther)
{
    QString folder;
    // Each round writes a file and then goes one folder deeper: level0.kmz lands in the root,
    // level1.kmz in d1/ and level6.kmz in d1/d2/d3/d4/d5/d6/. The number in the name is thus the
    // depth of the file.
    for (int level = 0; level <= 6; ++level) {
        writeLocalFile(path(folder + QStringLiteral("level%1.kmz").arg(level)), "x");
        folder += QStringLiteral("d%1/").arg(level + 1);
    }
    // level5.kmz, five folders down, is the last one found; level6.kmz is left out. The deepest
    // path comes first because the list is sorted as text and "d" precedes "l".
    EXPECT_THAT(relativeFiles(dir.path(), true),
                ElementsAre("d1/d2/d3/d4/d5/level5.kmz", "d1/d2/d3/d4/level4.kmz", "d1/d2/d3/level3.kmz",
                            "d1/d2/level2.kmz", "d1/level1.kmz", "level0.kmz"));
    EXPECT_THAT(relativeFiles(dir.path(), false), ElementsAre("level0.kmz"));
}

TEST_F(LocalFolderTest, WalkNeverEntersSkippedOrHiddenFolders)
{
    // The files sit one folder further down, in inner/, so the test also fails if the walk passes
    // over a skipped folder's own files but still descends into it.
    for (const char *folder : {".git", "Cache", "node_modules", "BUILD", "tmp", "$RECYCLE.BIN", ".hidden",
                               "Program Files (x86)"})
        writeLocalFile(path(QString::fromUtf8(folder) + QStringLiteral("/inner/m.kmz")), "x");
    // Cachet begins like a skipped name but is an ordinary folder: names are compared whole, not
    // by prefix.
    writeLocalFile(path(QStringLiteral("Cachet/m.kmz")), "x");
    // The skip list holds at every depth tried here, not just directly below the root.
    writeLocalFile(path(QStringLiteral("trips/.git/m.kmz")), "x");
    writeLocalFile(path(QStringLiteral("trips/m.kmz")), "x");
    EXPECT_THAT(relativeFiles(dir.path(), true), ElementsAre("Cachet/m.kmz", "trips/m.kmz"));
}

TEST_F(LocalFolderTest, WalkDoesNotFollowLinks)
{
    writeLocalFile(path(QStringLiteral("real/m.kmz")), "x");
    // This link points back at the root, so a walk that followed it would find the same file again
    // under ever longer paths.
    ASSERT_TRUE(QFile::link(dir.path(), path(QStringLiteral("real/loop"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real/m.kmz")), path(QStringLiteral("linked.kmz"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("linkedFolder"))));
    EXPECT_THAT(relativeFiles(dir.path(), true), ElementsAre("real/m.kmz"));
    // The flat walk sees linked.kmz directly in the root and still leaves it out, so links to
    // files are refused as well as links to folders.
    EXPECT_THAT(relativeFiles(dir.path(), false), IsEmpty());
}

TEST_F(LocalFolderTest, UnreadableFoldersAreLoggedInARecursiveWalkAndFailAFlatOne)
{
    writeLocalFile(path(QStringLiteral("not-a-folder")), "x");
    // A path that does not exist and a path that is a file are treated alike: neither can be
    // listed as a folder.
    for (const QString &missing : {path(QStringLiteral("gone")), path(QStringLiteral("not-a-folder"))}) {
        QStringList log;
        EXPECT_THAT(relativeFiles(missing, true, &log), IsEmpty());
        EXPECT_THAT(log, ElementsAre(QStringLiteral("Skipped unreadable local mission folder: ") + missing));
        // In a flat walk the unreadable folder is the whole request, so it is an error. A
        // recursive walk reports it as a log line and returns what it could read, here nothing.
        EXPECT_THROW(relativeFiles(missing, false), FileSystemError);
    }
}

TEST_F(LocalFolderTest, TheConsumerCanStopTheWalk)
{
    for (int i = 0; i < 5; ++i)
        writeLocalFile(path(QStringLiteral("sub/m%1.kmz").arg(i)), "x");
    int seen = 0;
    // The callback answers true for the first file (1 < 2) and false for the second (2 < 2), so
    // the walk must end with three files unvisited. A count above 2 would mean the answer was
    // ignored.
    LocalMissionScanner::listLocalMissionFiles(dir.path(), true, [&](const QString &) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
}

// ---- One file ----------------------------------------------------------------------------------

TEST_F(LocalFolderTest, OnlyValidKmzMissionsAreRecorded)
{
    // Builds a genuine archive that lacks the waylines, so plain.kmz is refused for what it
    // contains and not for being unreadable.
    LocalKmzSpec noWaylines;
    noWaylines.withoutWaylines = true;
    // The capital extension must be accepted. The next file has equally valid contents, but its
    // name ends in .bak, so the name alone keeps it out.
    writeLocalKmz(path(QStringLiteral("UPPER.KMZ")), 4);
    writeLocalKmz(path(QStringLiteral("copy.kmz.bak")), 4);
    // Long enough not to be dismissed as empty, yet not a ZIP at all.
    writeLocalFile(path(QStringLiteral("photo.kmz")), QByteArray(2048, 'j'));
    writeLocalFile(path(QStringLiteral("empty.kmz")), QByteArray());
    writeLocalFile(path(QStringLiteral("plain.kmz")), makeLocalKmzBytes(noWaylines));

    const LocalScanResult result = LocalMissionScanner::scanBlocking(dir.path(), true);
    ASSERT_EQ(result.missions.size(), 1);
    EXPECT_EQ(result.missions[0].fileName, QStringLiteral("UPPER.KMZ"));
    EXPECT_EQ(result.missions[0].path, path(QStringLiteral("UPPER.KMZ")));
    EXPECT_EQ(result.missions[0].waypointCount, 4);
    EXPECT_EQ(result.missions[0].directoryBadge, std::nullopt);
    // Fingerprints are keyed by full path, and the refused files leave no entry behind.
    EXPECT_THAT(result.fingerprints.keys(), ElementsAre(path(QStringLiteral("UPPER.KMZ"))));
}

// A ZIP (stored entries) whose mission markup is whole and whose last entry is `padBytes` of
// zeros left as a hole in the file: a valid mission in every way but its size, at no disk cost.
void writeSparseMissionZip(const QString &path, qint64 padBytes)
{
    // The fields from size on start at 0 and are filled in while the archive is built. A size set
    // beforehand marks the entry whose data is a hole.
    struct Entry {
        QByteArray name;
        QByteArray data;
        qint64 size = 0;
        quint32 crc = 0;
        qint64 offset = 0;
    };
    // The padding comes last, so the markup lies at the front and the hole sits just before the
    // central directory.
    QList<Entry> entries{{"wpmz/template.kml", makeTemplateKml(), 0, 0, 0},
                         {"wpmz/waylines.wpml", makeWaylinesWpml(4), 0, 0, 0},
                         {"wpmz/res/pad.bin", QByteArray(), padBytes, 0, 0}};
    // One block of 1 MiB, reused for the checksum so that the padding is never held in memory as a
    // whole.
    const QByteArray zeros(1 << 20, '\0');
    for (Entry &e : entries) {
        // A size still at 0 means real data, so size and checksum are taken from the bytes
        // themselves.
        if (e.size == 0) {
            e.size = e.data.size();
            e.crc = quint32(crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()), uInt(e.data.size())));
        } else {
            uLong crc = crc32(0, nullptr, 0);
            // A hole reads back as zeros, so the entry needs the checksum of that many zeros. For
            // 64 MiB + 1 the loop takes 64 full blocks and then a single byte, which is why the
            // length is capped by what is left.
            for (qint64 left = e.size; left > 0; left -= zeros.size())
                crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(std::min<qint64>(left, zeros.size())));
            e.crc = quint32(crc);
        }
    }
    // ZIP stores its numbers with the low byte first, whatever the machine: 0x04034b50 goes out as
    // 50 4b 03 04, the bytes "PK" and two more.
    auto le16 = [](QByteArray &b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); };
    auto le32 = [&](QByteArray &b, quint32 v) { le16(b, quint16(v & 0xffff)); le16(b, quint16(v >> 16)); };
    // Plain system calls are used because the hole is made by seeking past the end of the file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    qint64 at = 0;
    for (Entry &e : entries) {
        // The central directory must point back at each local header, so its position is noted
        // before the header is written.
        e.offset = at;
        QByteArray head;
        le32(head, 0x04034b50);
        // Version 2.0, no flags, method 0 for stored data, then time and date. The date 0x21 is 1
        // January 1980, the earliest a ZIP can express, since a day or month of 0 would be
        // invalid.
        le16(head, 20); le16(head, 0); le16(head, 0); le16(head, 0); le16(head, 0x21);
        // The size appears twice, as compressed and as original size, and the two agree because
        // the data is stored as it is.
        le32(head, e.crc); le32(head, quint32(e.size)); le32(head, quint32(e.size));
        le16(head, quint16(e.name.size())); le16(head, 0);
        head += e.name;
        ASSERT_EQ(::write(fd, head.constData(), size_t(head.size())), head.size());
        at += head.size();
        if (!e.data.isEmpty()) {
            ASSERT_EQ(::write(fd, e.data.constData(), size_t(e.data.size())), e.data.size());
        } else {
            // Moves forward without writing, and the file system fills the gap with zeros. The
            // file grows to cover the hole when the central directory is written after it. By now
            // the running offset already includes the header, so the new position is that offset
            // plus the entry's size.
            ASSERT_EQ(::lseek(fd, off_t(e.size), SEEK_CUR), off_t(at + e.size)); // the hole
        }
        at += e.size;
    }
    // The directory repeats the checksum and sizes of each entry and adds its offset, so it can be
    // built only once the loop above has placed them.
    QByteArray central;
    for (const Entry &e : entries) {
        le32(central, 0x02014b50);
        le16(central, 20); le16(central, 20); le16(central, 0); le16(central, 0); le16(central, 0); le16(central, 0x21);
        le32(central, e.crc); le32(central, quint32(e.size)); le32(central, quint32(e.size));
        le16(central, quint16(e.name.size())); le16(central, 0); le16(central, 0); le16(central, 0); le16(central, 0);
        le32(central, 0); le32(central, quint32(e.offset));
        central += e.name;
    }
    QByteArray end;
    le32(end, 0x06054b50);
    le16(end, 0); le16(end, 0); le16(end, quint16(entries.size())); le16(end, quint16(entries.size()));
    // The size is taken before the end record is appended to the same buffer; the other way round
    // it would count the record too. The running offset now stands just behind the last entry,
    // where the directory begins.
    le32(end, quint32(central.size())); le32(end, quint32(at)); le16(end, 0);
    central += end;
    ASSERT_EQ(::write(fd, central.constData(), size_t(central.size())), central.size());
    ::close(fd);
}

// The size cap holds whatever the file holds: a mission that would be valid is no mission past
// 64 MiB, and is never read (a sparse file: the test costs no disk).
TEST_F(LocalFolderTest, AValidMissionPastTheSizeCapIsNoMission)
{
    writeSparseMissionZip(path(QStringLiteral("small.kmz")), 1024);
    // The padding alone is one byte over 64 MiB (67,108,864 bytes), so the file is past the cap
    // before its headers and markup are counted.
    writeSparseMissionZip(path(QStringLiteral("huge.kmz")), 64LL * 1024 * 1024 + 1);
    const LocalScanResult result = LocalMissionScanner::scanBlocking(dir.path(), true);
    ASSERT_EQ(result.missions.size(), 1) << "the small twin shows the archive itself is a mission";
    EXPECT_EQ(result.missions[0].fileName, QStringLiteral("small.kmz"));
    EXPECT_EQ(result.missions[0].waypointCount, 4);
}

TEST_F(LocalFolderTest, FingerprintIsUtcSecondsAndSize)
{
    const QString kmz = path(QStringLiteral("m.kmz"));
    const QByteArray bytes = makeLocalKmzBytes();
    // The 750 milliseconds are there on purpose: they tell a time cut to whole seconds from one
    // kept in full.
    const QDateTime when = QDateTime::fromString(QStringLiteral("2024-05-01T10:00:00.750Z"), Qt::ISODateWithMs);
    writeLocalFile(kmz, bytes, when);

    QString fingerprint;
    const auto record = LocalMissionScanner::inspectLocalFile(dir.path(), kmz, &fingerprint);
    ASSERT_TRUE(record.has_value());
    // 10:00:00.750 UTC on that day is 1714557600 whole seconds since 1970; the fraction is
    // dropped, and a colon and the size in bytes follow.
    EXPECT_EQ(fingerprint, QStringLiteral("1714557600:") + QString::number(bytes.size()));
    // The record keeps the milliseconds that the fingerprint drops.
    EXPECT_EQ(record->modifiedAt.toMSecsSinceEpoch(), when.toMSecsSinceEpoch());
    // Before 1970 the seconds are cut towards zero: -1500 ms gives -1, where rounding down would
    // give -2.
    EXPECT_EQ(localMissionFingerprint(QDateTime::fromMSecsSinceEpoch(-1500), 7), QStringLiteral("-1:7"));
}

TEST_F(LocalFolderTest, AFileThatVanishedAfterTheListingIsLeftOut)
{
    QString fingerprint;
    // A file can disappear between the listing and the inspection, so this is an ordinary
    // "nothing" and not an exception. The second call covers a folder that has vanished along with
    // its file.
    EXPECT_EQ(LocalMissionScanner::inspectLocalFile(dir.path(), path(QStringLiteral("gone.kmz")), &fingerprint),
              std::nullopt);
    EXPECT_EQ(LocalMissionScanner::inspectLocalFile(dir.path(), path(QStringLiteral("nofolder/gone.kmz")), &fingerprint),
              std::nullopt);
    // The caller's string stays untouched on failure, so no fingerprint can be stored for a file
    // that was not read.
    EXPECT_TRUE(fingerprint.isEmpty());
}

// ---- Whole scans -------------------------------------------------------------------------------

TEST_F(LocalFolderTest, ThreadedScanMatchesTheBlockingOneNewestFirstWithBadges)
{
    const QDateTime base = QDateTime::fromString(QStringLiteral("2025-03-01T12:00:00Z"), Qt::ISODate);
    const QStringList folders{"", "2024/Alps/", "2025/Alps/", "trips/Coast/"};
    int n = 0;
    for (int i = 0; i < 120; ++i) {
        const QString folder = folders[i % folders.size()];
        // The files go round the four folders in turn, with 1 to 7 waypoints. Modification times
        // lie a minute apart, so no two are equal and newest first has exactly one right order.
        writeLocalKmz(path(folder + QStringLiteral("m%1.kmz").arg(i)), i % 7 + 1, base.addSecs(i * 60));
        ++n;
        // Twelve text files are scattered among the missions; they are left out of n, so picking
        // one up would upset the sizes below.
        if (i % 10 == 0)
            writeLocalFile(path(folder + QStringLiteral("notes%1.txt").arg(i)), "text");
    }

    const LocalScanResult blocking = LocalMissionScanner::scanBlocking(dir.path(), true);
    // Waits for the coroutine to finish and hands back its result, so both scans have read the
    // same unchanged folder before they are compared.
    const LocalScanResult threaded = syncWait(LocalMissionScanner::scan(dir.path(), true));

    ASSERT_EQ(threaded.missions.size(), n);
    ASSERT_EQ(blocking.missions.size(), n);
    // Compared position by position, so the threaded scan must match in order as well as in
    // content, however its work was spread.
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(threaded.missions[i].path, blocking.missions[i].path);
        EXPECT_EQ(threaded.missions[i].directoryBadge, blocking.missions[i].directoryBadge);
    }
    EXPECT_EQ(threaded.fingerprints, blocking.fingerprints);
    // Newest first: the last file written has the latest time.
    EXPECT_EQ(threaded.missions.first().fileName, QStringLiteral("m119.kmz"));
    // File 119 falls in the folder with index 119 % 4 = 3, trips/Coast, and has 119 % 7 + 1 = 1
    // waypoint. File 0 falls in the root and so has no badge.
    EXPECT_EQ(threaded.missions.first().directoryBadge, QStringLiteral("Coast"));
    EXPECT_EQ(threaded.missions.first().waypointCount, 119 % 7 + 1);
    EXPECT_EQ(threaded.missions.last().fileName, QStringLiteral("m0.kmz"));
    EXPECT_EQ(threaded.missions.last().directoryBadge, std::nullopt);
    for (int i = 1; i < n; ++i)
        EXPECT_GE(threaded.missions[i - 1].modifiedAt, threaded.missions[i].modifiedAt);
    QSet<QString> badges;
    for (const auto &m : threaded.missions)
        if (m.directoryBadge)
            badges.insert(*m.directoryBadge);
    // The two Alps folders need the year to be told apart, while Coast is unique by its last
    // segment. Files in the root add nothing to the set.
    EXPECT_EQ(badges, (QSet<QString>{"2024/Alps", "2025/Alps", "Coast"}));
}

TEST_F(LocalFolderTest, ThreadedScanOfAFlatFolderThatIsGoneThrows)
{
    // The error must come out of the coroutine and through syncWait as the same exception type
    // that the flat walk throws directly.
    EXPECT_THROW(syncWait(LocalMissionScanner::scan(path(QStringLiteral("gone")), false)), FileSystemError);
    const LocalScanResult recursive = syncWait(LocalMissionScanner::scan(path(QStringLiteral("gone")), true));
    EXPECT_THAT(recursive.missions, IsEmpty());
    // In a whole scan the skipped folder is reported in the result itself, so the caller can show
    // it without passing a callback.
    EXPECT_THAT(recursive.logLines,
                ElementsAre(QStringLiteral("Skipped unreadable local mission folder: ") + path(QStringLiteral("gone"))));
}

TEST_F(LocalFolderTest, NamesThatAreNotUtf8AreListedAndTheirFoldersRead)
{
    // Written through the raw byte names, as another program on the system might have.
    const QByteArray root = QFile::encodeName(dir.path());
    // The byte E9 is "é" in Latin-1, but standing alone it is not valid UTF-8. The folder is made
    // through the system call because a QString path would be encoded anew and give other bytes.
    ASSERT_EQ(::mkdir((root + "/Caf\xE9").constData(), 0755), 0);
    const QByteArray kmz = makeLocalKmzBytes();
    // The first name puts the odd byte in the folder and the second in the file, so both
    // descending and opening are tested. FF and FE never occur in valid UTF-8.
    for (const QByteArray name : {QByteArray("/Caf\xE9/inside.kmz"), QByteArray("/m\xFF\xFE.kmz")}) {
        const int fd = ::open((root + name).constData(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, kmz.constData(), size_t(kmz.size())), kmz.size());
        ::close(fd);
    }

    const LocalScanResult result = LocalMissionScanner::scanBlocking(dir.path(), true);
    EXPECT_THAT(result.logLines, IsEmpty());   // no folder was reported unreadable
    ASSERT_EQ(result.missions.size(), 2);
    QList<QByteArray> onDisk;
    for (const LocalMission &mission : result.missions) {
        // The paths are turned back into bytes before comparing: what matters is that they still
        // lead to the files on disk, not how the odd bytes look as text.
        onDisk << encodeLocalPath(mission.path);
        // Three is the fixture's default count. Finding it proves that the contents were read
        // through the decoded path, not just that the name was listed.
        EXPECT_EQ(mission.waypointCount, 3);
    }
    std::sort(onDisk.begin(), onDisk.end());
    EXPECT_THAT(onDisk, ElementsAre(root + "/Caf\xE9/inside.kmz", root + "/m\xFF\xFE.kmz"));
    // The same path string always comes back to the same bytes.
    EXPECT_EQ(decodeLocalPath(root + "/m\xFF\xFE.kmz"), decodeLocalPath(root + "/m\xFF\xFE.kmz"));
    // Ordinary names must be unaffected: C3 A9 is a valid "é" and comes back as the same two
    // bytes.
    EXPECT_EQ(encodeLocalPath(decodeLocalPath("plain/\xC3\xA9t\xC3\xA9.kmz")), QByteArray("plain/\xC3\xA9t\xC3\xA9.kmz"));

    // QTemporaryDir cannot name these entries to remove them.
    ::unlink((root + "/Caf\xE9/inside.kmz").constData());
    ::unlink((root + "/m\xFF\xFE.kmz").constData());
    ::rmdir((root + "/Caf\xE9").constData());
}
