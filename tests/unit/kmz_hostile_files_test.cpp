// Files built to hurt: each must end in a clear answer, and do so inside a child process whose CPU
// time and address space are capped by the kernel (setrlimit), so a case that runs away or eats
// memory is killed and reported rather than timed.
#include "core/errors/app_error.h"
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/kmz_mission_rewriter.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/missions/local_mission_scanner.h"
#include "support/kmz_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zelvo;
using zelvo::test::makeKmz;

namespace {

// Builds archives in memory, or files in a temporary folder, and hands them to the KMZ readers,
// the rewriter and the folder scanner. Inputs are prepared in the parent, and runLimited then
// forks, so the child inherits them ready-made and the limits cover only the code under test. The
// child can report nothing but an exit code, which the parent turns into the text that the tests
// compare with "ok". The ZIP helpers write the archive format byte by byte, with sizes, checksums
// and offsets that match the data.
constexpr rlim_t kCpuSeconds = 1;
// Comes on top of what the process has already mapped, so the allowance stays the same however
// large the test program and its fixtures are.
constexpr rlim_t kExtraAddressSpace = 100u * 1024 * 1024;

// The first field of statm is the total mapped size in pages, so 50,000 pages of 4096 bytes give
// 204,800,000 bytes. If it can't be read the answer is 0, and the child is then left with
// kExtraAddressSpace as its whole limit.
rlim_t currentAddressSpace()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// The body answers 0 when every check held, or the number of the first check that failed.
// Returns a readable verdict: "ok", or what went wrong in the child.
std::string runLimited(const std::function<int()> &body)
{
    // Fork copies unflushed stdio buffers, and text waiting in them could then be printed by both
    // processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The soft limit raises SIGXCPU after one second of CPU time and the hard limit SIGKILL
        // after two, which is why the verdict below reads both signals as the CPU limit.
        const rlimit cpu{kCpuSeconds, kCpuSeconds + 1};
        setrlimit(RLIMIT_CPU, &cpu);
        // Measured after the fork, so the inherited archives count as already mapped and don't use
        // up the allowance.
        const rlim_t space = currentAddressSpace() + kExtraAddressSpace;
        const rlimit as{space, space};
        setrlimit(RLIMIT_AS, &as);
        int code = 100;
        try {
            // Nothing may be thrown past this point, or the child would go on running the parent's
            // tests. A body should answer between 1 and 99: 101 and 102 are taken by the handlers,
            // and an exit status keeps only eight bits, so 256 would arrive as 0 and read as "ok".
            code = body();
        } catch (const std::bad_alloc &) {
            code = 101;
        } catch (...) {
            code = 102;
        }
        // Unlike exit or a return, this runs no destructors and no exit handlers, so the child
        // can't remove the parent's QTemporaryDir.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL
            ? "killed by the CPU limit (signal " + std::to_string(WTERMSIG(status)) + ")"
            : "died of signal " + std::to_string(WTERMSIG(status));
    // Only meaningful once death by signal is ruled out. An unexpected exception has no wording of
    // its own and shows up as "check 102 failed".
    const int code = WEXITSTATUS(status);
    if (code == 0)
        return "ok";
    if (code == 101)
        return "ran out of its memory limit";
    return "check " + std::to_string(code) + " failed";
}

// With two levels of "<a>" this gives <a><a>x</a></a>. A million levels take (3 + 4) * 1,000,000 +
// 1 = 7,000,001 bytes, reserved in one go.
QByteArray nested(int levels, const QByteArray &open, const QByteArray &close, const QByteArray &inner = "x")
{
    QByteArray out;
    out.reserve((open.size() + close.size()) * levels + inner.size());
    for (int i = 0; i < levels; ++i)
        out += open;
    out += inner;
    for (int i = 0; i < levels; ++i)
        out += close;
    return out;
}

QByteArray templateAround(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\"><Document>" + body
        + "</Document></kml>";
}

void put16(QByteArray &out, quint32 v)
{
    out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
}

// ZIP numbers are little-endian, low half first: 0x04034b50 is written as 50 4B 03 04, which is
// "PK" followed by 3 and 4.
void put32(QByteArray &out, quint32 v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

struct RawEntry {
    QByteArray name;
    QByteArray deflated;   // raw deflate stream
    quint32 crc = 0;
    quint32 size = 0;
};

RawEntry deflatedEntry(const QByteArray &name, const QByteArray &content)
{
    RawEntry e{name, {}, quint32(crc32(0, reinterpret_cast<const Bytef *>(content.constData()), uInt(content.size()))),
               quint32(content.size())};
    // Negative window bits make zlib write a bare deflate stream without its own header and
    // trailer, as ZIP entries require.
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // With room for the worst case, the single Z_FINISH call below can complete the stream; the
    // buffer is then cut to the bytes really written.
    e.deflated.resize(qsizetype(deflateBound(&z, uLong(content.size()))));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.constData()));
    z.avail_in = uInt(content.size());
    z.next_out = reinterpret_cast<Bytef *>(e.deflated.data());
    z.avail_out = uInt(e.deflated.size());
    deflate(&z, Z_FINISH);
    e.deflated.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return e;
}

// A ZIP written by hand, so that one compressed 63 MiB entry can be stored many times over
// without compressing it again for every copy.
QByteArray zipOf(const std::vector<RawEntry> &entries)
{
    QByteArray out;
    QByteArray central;
    for (const RawEntry &e : entries) {
        // Taken before the local header is written, because the central record must point at the
        // start of that header.
        const quint32 offset = quint32(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 8);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, e.crc);
        put32(out, quint32(e.deflated.size()));
        put32(out, e.size);
        put16(out, quint32(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.deflated;

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, 0);
        put16(central, 8);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, e.crc);
        put32(central, quint32(e.deflated.size()));
        put32(central, e.size);
        put16(central, quint32(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += e.name;
    }
    const quint32 centralOffset = quint32(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint32(entries.size()));
    put16(out, quint32(entries.size()));
    put32(out, quint32(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

// Only an AppError with this wording counts as a refusal. Other exceptions pass through to
// runLimited, so running out of memory isn't mistaken for a clear answer.
bool refusedAsUnreadable(const QByteArray &kmz)
{
    try {
        KmzMissionRewriter::rewriteTemplateAuthor(kmz);
    } catch (const AppError &e) {
        return e.text().contains(QStringLiteral("Not a readable mission archive"));
    }
    return false;
}

} // namespace

TEST(KmzHostileFiles, EndInAClearAnswerWithinTheirLimits)
{
    const QByteArray waylines = test::makeWaylinesWpml(5);
    const QByteArray deepInsideAuthor =
        makeKmz({{QStringLiteral("wpmz/template.kml"), templateAround("<wpml:author>" + nested(1000000, "<a>", "</a>") + "</wpml:author>")},
                 {QStringLiteral("wpmz/waylines.wpml"), waylines}});
    const QByteArray deepWithoutAuthor20k =
        makeKmz({{QStringLiteral("wpmz/template.kml"), templateAround(nested(20000, "<b>", "</b>"))}});
    const QByteArray deepWithoutAuthor1m =
        makeKmz({{QStringLiteral("wpmz/template.kml"), templateAround(nested(1000000, "<b>", "</b>"))}});
    ASSERT_LT(deepInsideAuthor.size(), 64 * 1024);

    // 40 entries that each inflate to just under the per-entry cap, beside a real mission.
    std::vector<RawEntry> raw{deflatedEntry("wpmz/template.kml", test::makeTemplateKml(QStringLiteral("Other planner"), 5)),
                              deflatedEntry("wpmz/waylines.wpml", waylines)};
    // Together the 40 copies inflate to 2520 MiB. Even two held at once need 126 MiB, more than
    // the child's extra 100 MiB, so they can't be unpacked side by side.
    const RawEntry big = deflatedEntry("x", QByteArray(63 * 1024 * 1024, '\0'));
    for (int i = 0; i < 40; ++i) {
        RawEntry copy = big;
        copy.name = "wpmz/res/big" + QByteArray::number(i) + ".bin";
        raw.push_back(copy);
    }
    const QByteArray manyBigEntries = zipOf(raw);
    ASSERT_LT(manyBigEntries.size(), 4 * 1024 * 1024);

    struct Case {
        const char *what;
        // Checks are numbered return values because a gtest failure recorded in the child would be
        // lost with it.
        std::function<int()> body;
    };
    const std::vector<Case> cases{
        {"template nesting a million elements inside the author",
         [&] {
             // The damage stays within the template: rewriting is refused and no author is found,
             // yet the five waypoints in the separate waylines entry still count.
             if (!refusedAsUnreadable(deepInsideAuthor))
                 return 1;
             if (KmzMissionRewriter::readTemplateAuthor(deepInsideAuthor))
                 return 2;
             return KmzWaypointParser::countWaypoints(deepInsideAuthor) == 5 ? 0 : 3;
         }},
        {"template nesting 20,000 elements, no author", [&] { return refusedAsUnreadable(deepWithoutAuthor20k) ? 0 : 1; }},
        {"template nesting a million elements, no author", [&] { return refusedAsUnreadable(deepWithoutAuthor1m) ? 0 : 1; }},
        {"40 entries of 63 MiB each",
         [&] {
             const QByteArray out = KmzMissionRewriter::rewriteTemplateAuthor(manyBigEntries);
             // Allows 64 KiB of growth, so the big entries must stay compressed in the output; a
             // single one stored inflated would add 63 MiB.
             if (out.size() > manyBigEntries.size() + 64 * 1024)
                 return 1;
             if (KmzMissionRewriter::readTemplateAuthor(out) != QStringLiteral("zelvoBridge"))
                 return 2;
             return KmzWaypointParser::countWaypoints(out) == 5 ? 0 : 3;
         }},
        {"empty file", [&] { return refusedAsUnreadable(QByteArray()) ? 0 : 1; }},
        {"not a ZIP archive", [&] { return refusedAsUnreadable(QByteArray(4096, 'k')) ? 0 : 1; }},
        {"an empty ZIP archive",
         [&] {
             // Just the 22-byte end record. It is a valid archive with nothing to rewrite, so it
             // comes back byte for byte, unlike the empty file above, which is refused.
             const QByteArray empty = zipOf({});
             return KmzMissionRewriter::rewriteTemplateAuthor(empty) == empty ? 0 : 1;
         }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(runLimited(c.body), "ok") << c.what;
}

TEST(KmzHostileFiles, AHugeSparseFileInTheFolderIsSkippedAndTheRestListed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile good(dir.filePath(QStringLiteral("good.kmz")));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write(test::makeTypicalMissionKmz(7));
    // Closed before the fork, so that the content is on disk when the child scans the folder.
    good.close();
    const QByteArray huge = QFile::encodeName(dir.filePath(QStringLiteral("huge.kmz")));
    const int fd = ::open(huge.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(2) * 1024 * 1024 * 1024), 0);   // sparse: no disk space used
    ::close(fd);

    const QString folder = dir.path();
    // Loading or mapping the whole 2 GiB file would break the address space limit, so the scanner
    // has to pass over it without doing either.
    EXPECT_EQ(runLimited([&] {
                  const LocalScanResult result = LocalMissionScanner::scanBlocking(folder, true);
                  // Has to come first, since the next check reads missions[0].
                  if (result.missions.size() != 1)
                      return 1;
                  return result.missions[0].fileName == QStringLiteral("good.kmz") && result.missions[0].waypointCount == 7 ? 0 : 2;
              }),
              "ok");
}
