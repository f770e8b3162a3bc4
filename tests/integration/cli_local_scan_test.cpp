// zelvobridge-cli local-scan, run as a user would: JSON lines in display order, the subfolder
// switch, and the exit codes of bad input.

#include "support/local_kmz_files.h"
#include "support/qt_app.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zelvo::test;

namespace {

// Runs the local-scan command as a child process on temporary folders filled with small mission
// files, and checks its output lines, error text and exit code. File times are set explicitly, so
// the expected order does not depend on how fast the files are written.
struct CliRun {
    int exitCode = -1;
    QStringList stdoutLines;
    QString stderrText;
};

CliRun runCli(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(ZELVO_BINARY_DIR "/zelvobridge-cli"), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    CliRun run;
    run.exitCode = process.exitCode();
    // Skipping empty parts drops the piece after the final newline, so the list size equals the
    // number of records.
    run.stdoutLines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.stderrText = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Minutes count from a fixed UTC moment: at(3) is 08:03, two minutes newer than at(1).
QDateTime at(int minute)
{
    return QDateTime::fromString(QStringLiteral("2025-06-01T08:00:00Z"), Qt::ISODate).addSecs(minute * 60);
}

} // namespace

TEST(CliLocalScan, PrintsOneJsonRecordPerMissionNewestFirst)
{
    ensureQtApp();
    QTemporaryDir dir;
    // The times are 1, 3, 2 in order of writing, so neither creation order nor path order gives
    // the expected result by accident.
    writeLocalKmz(dir.path() + QStringLiteral("/2024/Alps/ridge.kmz"), 5, at(1));
    writeLocalKmz(dir.path() + QStringLiteral("/2025/Alps/ridge.kmz"), 6, at(3));
    writeLocalKmz(dir.path() + QStringLiteral("/top.kmz"), 2, at(2));
    writeLocalFile(dir.path() + QStringLiteral("/notes.txt"), "x");

    const CliRun all = runCli({QStringLiteral("local-scan"), dir.path(), QStringLiteral("--json")});
    ASSERT_EQ(all.exitCode, 0) << all.stderrText.toStdString();
    ASSERT_EQ(all.stdoutLines.size(), 3);
    QStringList badges;
    for (const QString &line : all.stdoutLines) {
        const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
        // A file directly in the scanned folder has a null badge, noted as "-". A missing key is
        // undefined rather than null in Qt, so it would give an empty string and fail the
        // comparison.
        badges << (record.value(QStringLiteral("directoryBadge")).isNull()
                       ? QStringLiteral("-")
                       : record.value(QStringLiteral("directoryBadge")).toString());
    }
    EXPECT_THAT(badges, ::testing::ElementsAre("2025/Alps", "-", "2024/Alps"));
    const QJsonObject newest = QJsonDocument::fromJson(all.stdoutLines.first().toUtf8()).object();
    EXPECT_EQ(newest.value(QStringLiteral("waypointCount")).toInt(), 6);
    EXPECT_EQ(newest.value(QStringLiteral("fileName")).toString(), QStringLiteral("ridge.kmz"));

    const CliRun flat = runCli({QStringLiteral("local-scan"), dir.path(), QStringLiteral("--no-subfolders"),
                                QStringLiteral("--json")});
    ASSERT_EQ(flat.exitCode, 0);
    ASSERT_EQ(flat.stdoutLines.size(), 1);
    EXPECT_THAT(flat.stdoutLines.first().toStdString(), ::testing::HasSubstr("\"top.kmz\""));
}

TEST(CliLocalScan, BadInputFailsWithAMessage)
{
    ensureQtApp();
    QTemporaryDir dir;
    const CliRun missing = runCli({QStringLiteral("local-scan"), dir.path() + QStringLiteral("/gone")});
    // A folder that does not exist gives 1, while a wrong command line gives 2 below.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.stderrText.toStdString(), ::testing::HasSubstr("Local folder does not exist: "));
    EXPECT_EQ(runCli({QStringLiteral("local-scan")}).exitCode, 2);
    EXPECT_EQ(runCli({QStringLiteral("local-scan"), dir.path(), QStringLiteral("--bogus")}).exitCode, 2);
}
