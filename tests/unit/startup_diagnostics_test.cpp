/*
 * Checks the start-up log by writing through the shared StartupDiagnostics instance and reading
 * the resulting file back as text. The fixture points that instance at a fresh temporary folder
 * before each test and resets it afterwards, because the instance and the support folder override
 * outlive a single test. The first write also produces an opening record that names the file, so
 * the expected line counts are one higher than what a test logs. Two tests replace the folder
 * list, once to reach the temporary folder and once to leave no usable folder at all.
 */
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "support/qt_app.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include "core/async/sync_wait.h"
#include <gtest/gtest.h>

#include <stdexcept>

using namespace zelvo;

namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as a wrong line
// count.
QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

class StartupDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        // The folder is only named here, not created; the logger has to make it when it first
        // writes.
        logDir = dir.path() + QStringLiteral("/logs");
        StartupDiagnostics::instance().resetForTesting(QStringList{logDir});
    }
    void TearDown() override
    {
        // An empty optional hands the choice of folders back to the logger itself, which the
        // fallback test also relies on.
        StartupDiagnostics::instance().resetForTesting(std::nullopt);
        setApplicationSupportDirectoryOverride(std::nullopt);
    }

    // Waits for the asynchronous write to end, so a test can read the file on its next line.
    void log(const QString &line) { syncWait(StartupDiagnostics::instance().log(line)); }
    QString fileText() { return readAll(logDir + QStringLiteral("/startup.log")); }

    QTemporaryDir dir;
    QString logDir;
};

TEST(StartupDiagnosticsFormat, TimestampHasMicrosecondsOnlyWhenNotZero)
{
    // Records take microseconds since the epoch, hence the factor 1000. Local time is used because
    // the expected stamp shows local time.
    const qint64 base = QDateTime(QDate(2024, 5, 1), QTime(14, 3, 7, 123), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
    EXPECT_EQ(StartupDiagnostics::formatRecord(QStringLiteral("x"), base), QStringLiteral("[2024-05-01T14:03:07.123] x\n"));
    EXPECT_EQ(StartupDiagnostics::formatRecord(QStringLiteral("x"), base + 456),
              QStringLiteral("[2024-05-01T14:03:07.123456] x\n"));
    // The microsecond part is padded to three digits: 7 after .123 becomes .123007, not .1237.
    EXPECT_EQ(StartupDiagnostics::formatRecord(QStringLiteral("x"), base + 7),
              QStringLiteral("[2024-05-01T14:03:07.123007] x\n"));
}

TEST_F(StartupDiagnosticsTest, FirstRecordNamesTheFileAndLinesAreAppended)
{
    log(QStringLiteral("one"));
    log(QStringLiteral("two\nsecond line"));
    const QStringList lines = fileText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Four lines from two calls: the opening record, "one", "two", and the rest of the second
    // message, which follows its line break without a stamp of its own.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("] Logger initialized at ") + logDir + QStringLiteral("/startup.log")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] one")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("] two")));
    EXPECT_EQ(lines[3], QStringLiteral("second line"));
    // The last three digits are optional, because a record written on a whole millisecond has
    // none.
    static const QRegularExpression stamp(QStringLiteral(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?\] )"));
    EXPECT_TRUE(stamp.match(lines[1]).hasMatch()) << lines[1].toStdString();
}

TEST_F(StartupDiagnosticsTest, UnwritableSupportFolderFallsBackToTheTemporaryFolder)
{
    // A regular file where the support folder should be: nothing can be created below it.
    const QString blocker = dir.path() + QStringLiteral("/not-a-folder");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    setApplicationSupportDirectoryOverride(blocker + QStringLiteral("/support"));
    const QString tmp = dir.path() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    // On Unix Qt takes the temporary folder from TMPDIR, so this must be set before the logger
    // looks for a place to write.
    qputenv("TMPDIR", tmp.toUtf8());
    // Drops the folder list from SetUp; otherwise the logger would write there and never try the
    // blocked support folder.
    StartupDiagnostics::instance().resetForTesting(std::nullopt);

    log(QStringLiteral("hello"));
    // Cleared before the assertions, since a failing ASSERT_EQ returns at once and would leave the
    // variable pointing into a deleted folder.
    qunsetenv("TMPDIR");

    const QString expected = tmp + QStringLiteral("/zelvobridge_logs/startup.log");
    EXPECT_EQ(StartupDiagnostics::instance().logFilePath(), expected);
    const QStringList lines = readAll(expected).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("Logger initialized at ") + expected));
}

TEST_F(StartupDiagnosticsTest, LogErrorPutsATrimmedTraceOnFollowingLinesAndDropsABlankOne)
{
    syncWait(StartupDiagnostics::instance().logError(QStringLiteral("hook"), QStringLiteral("boom"), QStringLiteral("   \n ")));
    // Only the ends of the whole trace are trimmed. The space before "#0 main" goes, while the one
    // before "#1 start" stays, because it stands inside the text.
    syncWait(StartupDiagnostics::instance().logError(QStringLiteral("hook"), QStringLiteral("bang"), QStringLiteral("\n #0 main\n #1 start\n")));
    const QStringList lines = fileText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The opening record, "boom" without its blank trace, "bang", and two trace lines.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] hook: boom")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("] hook: bang")));
    EXPECT_EQ(lines[3], QStringLiteral("#0 main"));
    EXPECT_EQ(lines[4], QStringLiteral(" #1 start"));
}

TEST_F(StartupDiagnosticsTest, AThrowingListenerDoesNotStopTheNextAndDuplicatesRegisterOnce)
{
    auto &diag = StartupDiagnostics::instance();
    // Gets the opening record out of the way before any listener is added, so `seen` holds only
    // the lines logged below.
    syncWait(diag.initialize());
    QStringList seen;
    const auto throwing = StartupDiagnostics::newListenerId();
    const auto recording = StartupDiagnostics::newListenerId();
    diag.addListener(throwing, [](const QString &) { throw std::runtime_error("listener failed"); });
    diag.addListener(recording, [&seen](const QString &line) { seen << line; });
    // The same id again: the first callback stays and this one is ignored, so no entry starts with
    // "dup:".
    diag.addListener(recording, [&seen](const QString &line) { seen << QStringLiteral("dup:") + line; });
    log(QStringLiteral("[MTP/WPD] x"));
    EXPECT_EQ(seen, QStringList{QStringLiteral("[MTP/WPD] x")});
    diag.removeListener(recording);
    log(QStringLiteral("later"));
    EXPECT_EQ(seen.size(), 1);
}

TEST_F(StartupDiagnosticsTest, WithoutAnyWritableFolderNothingIsWrittenAndListenersStayQuiet)
{
    const QString blocker = dir.path() + QStringLiteral("/file");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Both candidates lie below a regular file, so neither can be created, and a list given
    // explicitly is not extended by the temporary folder.
    StartupDiagnostics::instance().resetForTesting(QStringList{blocker + QStringLiteral("/a"), blocker + QStringLiteral("/b")});
    int calls = 0;
    StartupDiagnostics::instance().addListener(StartupDiagnostics::newListenerId(), [&calls](const QString &) { ++calls; });
    log(QStringLiteral("nobody hears this"));
    // Listeners hear a line only when there is a log file for it, and the call still returns
    // normally.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(StartupDiagnostics::instance().logFilePath().isEmpty());
}

} // namespace
