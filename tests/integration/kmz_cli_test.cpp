/*
 * Checks the kmz commands of zelvobridge-cli from the outside, as a script would use them. Each
 * test writes its input into a temporary folder, starts the real program through a helper that
 * puts the word kmz before the arguments, and then looks at the exit code, the JSON on standard
 * output, the messages on the error stream and the files left behind. No device or simulator takes
 * part. The three tests cover a mixed batch of files, the commands on a valid mission, and
 * failures.
 */
#include "core/kmz/kmz_mission_rewriter.h"
#include "support/kmz_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

using namespace zelvo;

namespace {

class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication keeps references to argc and argv and needs them for as long as it
        // lives. They are static because locals would be gone once SetUp returns.
        static int argc = 1;
        static char name[] = "integration_kmz_cli";
        static char *argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

struct CliRun {
    int exitCode;
    QString out;
    QString err;
};

CliRun cli(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral(ZELVO_BINARY_DIR "/zelvobridge-cli"), QStringList{QStringLiteral("kmz")} + args);
    // Half a minute at most. A nonfatal check, because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(process.waitForFinished(30000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// The file is closed, and its buffered bytes written out, when the function returns. The program
// started next therefore finds it complete.
QString write(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

} // namespace

TEST(KmzCli, InspectPrintsOneJsonLinePerFile)
{
    QTemporaryDir dir;
    const QString mission = write(dir, "a.kmz", test::makeTypicalMissionKmz(6));
    const QString junk = write(dir, "b.kmz", "not a zip");
    const CliRun run = cli({"inspect", mission, junk, dir.filePath("missing.kmz")});
    EXPECT_NE(run.exitCode, 0);
    const QStringList lines = run.out.trimmed().split(QLatin1Char('\n'));
    // Three files go in, but only two lines come out: the file that is no zip still gets its line,
    // while the missing one is reported on the error stream alone.
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject first = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    EXPECT_EQ(first.value("path").toString(), mission);
    EXPECT_TRUE(first.value("isMission").toBool());
    EXPECT_EQ(first.value("waypointCount").toInt(), 6);
    const QJsonObject second = QJsonDocument::fromJson(lines[1].toUtf8()).object();
    EXPECT_FALSE(second.value("isMission").toBool());
    // A key that is absent would be undefined rather than null in Qt, so the count has to be
    // present and explicitly null.
    EXPECT_TRUE(second.value("waypointCount").isNull());
    EXPECT_TRUE(run.err.contains("missing.kmz: no such file")) << run.err.toStdString();
}

TEST(KmzCli, DetailsRenderAndAuthor)
{
    QTemporaryDir dir;
    const QString mission = write(dir, "a.kmz", test::makeTypicalMissionKmz(5, 2, "Litchi"));
    const CliRun details = cli({"details", mission});
    ASSERT_EQ(details.exitCode, 0) << details.err.toStdString();
    const QJsonObject json = QJsonDocument::fromJson(details.out.toUtf8()).object();
    EXPECT_EQ(json.value("waypoints").toArray().size(), 5);
    EXPECT_EQ(json.value("pois").toArray().size(), 2);

    const QString png = dir.filePath("out.png");
    const CliRun render = cli({"render", mission, png});
    ASSERT_EQ(render.exitCode, 0) << render.err.toStdString();
    // An image that cannot be loaded has size 0 by 0, so this also proves that the output is a
    // readable picture.
    EXPECT_EQ(QImage(png).size(), QSize(1200, 900));

    const QString normalized = dir.filePath("n.kmz");
    ASSERT_EQ(cli({"normalize-author", mission, normalized}).exitCode, 0);
    EXPECT_TRUE(cli({"author", normalized}).out.contains("\"author\":\"zelvoBridge\""));
    // Asked after the normalizing, to show that the new author went into the copy and the input
    // kept its own.
    EXPECT_TRUE(cli({"author", mission}).out.contains("\"author\":\"Litchi\""));
}

TEST(KmzCli, FailuresAreReportedAndLeaveNoOutput)
{
    QTemporaryDir dir;
    const QString junk = write(dir, "junk.kmz", "not a zip");
    const QString out = dir.filePath("out.kmz");
    const CliRun normalize = cli({"normalize-author", junk, out});
    EXPECT_EQ(normalize.exitCode, 1);
    EXPECT_FALSE(normalize.err.isEmpty());
    // A failed command must not leave an empty or half-written output that could be taken for a
    // result.
    EXPECT_FALSE(QFile::exists(out));

    const CliRun render = cli({"render", junk, dir.filePath("out.png")});
    EXPECT_EQ(render.exitCode, 1);
    EXPECT_FALSE(QFile::exists(dir.filePath("out.png")));

    EXPECT_EQ(cli({"details", dir.filePath("nothing.kmz")}).exitCode, 1);
    // An unknown command gives 2, which sets wrong usage apart from the 1 for work that failed.
    EXPECT_EQ(cli({"frobnicate"}).exitCode, 2);
}
