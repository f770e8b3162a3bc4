/*
 * Starts real child programs and checks what runProcess gives back: output, exit codes, time
 * limits, group stops and error texts. The fixture's shell() wraps a small /bin/sh script in a
 * request and run() waits for the coroutine to end, so a failed run reaches the test as an
 * exception, while a time-out comes back as an ordinary outcome. The read group test awaits its
 * tasks itself, because it needs several children alive at once. The plain TEST cases at the end
 * work on text and bytes alone, start no child and do without the fixture's Qt application.
 */
#include "core/errors/app_error.h"
#include "core/errors/process_start_error.h"
#include "core/process/process_runner.h"
#include "support/qt_app.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include "core/async/sync_wait.h"
#include <gtest/gtest.h>

using namespace zelvo;

namespace {

class ProcessRunnerTest : public ::testing::Test {
protected:
    // The timers and event loops used below need a Qt application object to exist first.
    void SetUp() override { test::ensureQtApp(); }

    // An exception from the task comes out of syncWait here, which is why tests can put run() in a
    // plain try block.
    static ProcessOutcome run(ProcessRequest request) { return syncWait(runProcess(std::move(request))); }
    // The script travels as one argument after -c, so its quoting is read by the shell alone. The
    // grace starts when the limit has run out: with 200 and 400, a child that ignores SIGTERM
    // lasts about 600 ms.
    static ProcessRequest shell(const QString &script, int limitMs = 5000, int graceMs = 300)
    {
        ProcessRequest r;
        r.program = QStringLiteral("/bin/sh");
        r.arguments = {QStringLiteral("-c"), script};
        r.timeLimitMs = limitMs;
        r.graceMs = graceMs;
        return r;
    }
};

TEST_F(ProcessRunnerTest, CollectsBothStreamsExitCodeEnvironmentAndInput)
{
    // cat ends only at end of input, so the rest of the script runs only if the child's standard
    // input is closed after the bytes are written. printf adds no newline and echo does, hence the
    // different endings expected below.
    auto request = shell(QStringLiteral("cat; printf 'é %s' \"$ZELVO_X\"; echo oops >&2; exit 3"));
    request.extraEnvironment.insert(QStringLiteral("ZELVO_X"), QStringLiteral("value"));
    request.standardInput = QByteArray("from stdin|");
    const auto outcome = run(request);
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.standardOutput, QStringLiteral("from stdin|é value"));
    EXPECT_EQ(outcome.standardError, QStringLiteral("oops\n"));
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    ProcessRequest request;
    request.program = QStringLiteral("/bin/echo");
    // A shell would split the first argument, run the second and strip the quotes from the third.
    // echo joins what it gets with single spaces, so the output shows each argument as it arrived.
    request.arguments = {QStringLiteral("a b"), QStringLiteral("$(touch /tmp/zelvo-should-not-exist)"), QStringLiteral("'q'")};
    const auto outcome = run(request);
    EXPECT_EQ(outcome.standardOutput, QStringLiteral("a b $(touch /tmp/zelvo-should-not-exist) 'q'\n"));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/zelvo-should-not-exist")));
}

TEST_F(ProcessRunnerTest, ReadsLargeOutputCompletely)
{
    // Three million bytes are far more than a pipe holds, so the child can finish only if its
    // output is read while it runs. The exit code is that of the last command, the echo.
    const auto outcome = run(shell(QStringLiteral("head -c 3000000 /dev/zero | tr '\\0' a; echo end >&2")));
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.standardOutput.size(), 3000000);
    EXPECT_EQ(outcome.standardError, QStringLiteral("end\n"));
}

TEST_F(ProcessRunnerTest, RawOutputKeepsBytesThatAreNotText)
{
    auto request = shell(QStringLiteral("printf '\\377\\000\\001'"));
    request.rawStandardOutput = true;
    const auto outcome = run(request);
    // The length is given because the zero byte would otherwise end the literal after one byte.
    EXPECT_EQ(outcome.standardOutputBytes, QByteArray("\xff\x00\x01", 3));
}

TEST_F(ProcessRunnerTest, InvalidUtf8FailsTheRun)
{
    // One script for each stream. Octal 377 and 300 are the bytes FF and C0, which never occur in
    // valid UTF-8; the good text before the first one does not save the run.
    for (const QString &script : {QStringLiteral("printf 'ok\\377'"), QStringLiteral("printf '\\300' >&2")}) {
        SCOPED_TRACE(script.toStdString());
        try {
            run(shell(script));
            FAIL() << "expected a ProcessError";
        } catch (const ProcessError &e) {
            EXPECT_TRUE(e.text().contains(QStringLiteral("Invalid UTF-8")));
        }
    }
}

TEST_F(ProcessRunnerTest, MissingProgramIsAStartErrorNamingTheCommand)
{
    ProcessRequest request;
    request.program = QStringLiteral("/nonexistent/zelvo-tool");
    request.arguments = {QStringLiteral("list")};
    try {
        run(request);
        FAIL() << "expected ProcessStartError";
    } catch (const ProcessStartError &e) {
        // 127 is also what a shell reports for a command it cannot find.
        EXPECT_EQ(e.exitCode(), 127);
        EXPECT_TRUE(e.text().startsWith(QStringLiteral("ProcessException: Failed to start process: ")));
        EXPECT_TRUE(e.text().endsWith(QStringLiteral("\n  Command: /nonexistent/zelvo-tool list")));
    }
}

TEST_F(ProcessRunnerTest, TimedOutChildIsTerminated)
{
    QElapsedTimer clock;
    clock.start();
    // exec puts sleep in the shell's place, so SIGTERM reaches the sleep itself. The 10 second
    // bound is far below the 30 second sleep, so passing it means the child was cut short.
    const auto outcome = run(shell(QStringLiteral("exec sleep 30"), 200, 300));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(ProcessRunnerTest, ChildIgnoringSigtermIsKilledAfterTheGrace)
{
    QElapsedTimer clock;
    clock.start();
    // The shell ignores SIGTERM and keeps waiting on a child that ignores it too.
    const auto outcome = run(shell(QStringLiteral("trap '' TERM; echo started; while :; do sleep 1; done"), 200, 400));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.exitCode, -1);
    // 200 + 400 makes 600 ms; 550 leaves room for timers that fire a little early. A child ended
    // by SIGTERM would be gone soon after 200.
    EXPECT_GE(clock.elapsed(), 550);   // limit + grace: SIGTERM alone did not end it
    EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(ProcessRunnerTest, EventLoopKeepsRunningWhileTheChildRuns)
{
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(10);
    const auto outcome = run(shell(QStringLiteral("sleep 0.3")));
    EXPECT_EQ(outcome.exitCode, 0);
    // About 30 ticks fit into 0.3 seconds, so more than 3 allows for a slow machine. A wait that
    // blocked this thread would leave the count at 0.
    EXPECT_GT(ticks, 3);
}

// The window ends one device's reads when another device is chosen: only that group's children
// end (one that ignores SIGTERM too, after the grace), and their runs fail as stopped; another
// group's read and a run without a group go on to their end.
TEST_F(ProcessRunnerTest, StoppingAReadGroupEndsOnlyItsChildren)
{
    QTemporaryDir dir;
    const QString ready = dir.filePath(QStringLiteral("trap-set"));
    auto grouped = [](ProcessRequest r, const QString &group) {
        r.readGroup = group;
        return r;
    };
    // Turns each run into a short string, so a stopped run can be compared like a finished one.
    // The task is taken by value and lives in the coroutine's own frame, and the lambda captures
    // nothing that could go away before the coroutine ends.
    auto outcomeOf = [](QCoro::Task<ProcessOutcome> task) -> QCoro::Task<QString> {
        try {
            const ProcessOutcome outcome = co_await std::move(task);
            co_return QStringLiteral("exit %1 %2").arg(outcome.exitCode).arg(outcome.standardOutput.trimmed());
        } catch (const ProcessStoppedError &) {
            co_return QStringLiteral("stopped");
        }
    };
    const int limitMs = 600000; // a stop that failed would hang the test, not pass it late
    auto sleeper = outcomeOf(runProcess(grouped(shell(QStringLiteral("exec sleep 30"), limitMs), QStringLiteral("device:a"))));
    auto stubborn = outcomeOf(runProcess(grouped(
        shell(QStringLiteral("trap '' TERM; : > '") + ready + QStringLiteral("'; while :; do sleep 1; done"), limitMs, 200),
        QStringLiteral("device:a"))));
    auto otherDevice = outcomeOf(runProcess(grouped(shell(QStringLiteral("sleep 1; echo done"), limitMs), QStringLiteral("device:b"))));
    auto write = outcomeOf(runProcess(shell(QStringLiteral("sleep 1; echo done"), limitMs)));
    // The script creates this file only after its trap is set. Stopping earlier could end the
    // shell by plain SIGTERM, and the grace would go untested. The short event loop lets the runs
    // proceed meanwhile.
    while (!QFile::exists(ready)) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Read before the stop, so that the empty list afterwards means something. One id per run is
    // expected: the sleeps started by the stubborn shell do not count.
    const QList<qint64> groupA = runningChildProcessIds(QStringLiteral("device:a"));
    EXPECT_EQ(groupA.size(), 2);

    stopChildProcessGroup(QStringLiteral("device:a"), 200);
    EXPECT_EQ(syncWait(std::move(sleeper)), QStringLiteral("stopped"));
    EXPECT_EQ(syncWait(std::move(stubborn)), QStringLiteral("stopped"));
    EXPECT_TRUE(runningChildProcessIds(QStringLiteral("device:a")).isEmpty());
    EXPECT_EQ(syncWait(std::move(otherDevice)), QStringLiteral("exit 0 done"));
    EXPECT_EQ(syncWait(std::move(write)), QStringLiteral("exit 0 done"));
}

// A helper that never stops talking (or a device that sends a huge answer) is cut off at the
// stream's limit, while it runs: the run fails saying so, and memory holds no more than the limit.
TEST_F(ProcessRunnerTest, AStreamPastItsLimitStopsTheRunAndFailsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char *name;
        QString producer; // 8 MiB, eight times the limit
        bool raw;
        bool errorStream;
    };
    const Case cases[] = {
        {"text", QStringLiteral("head -c 8388608 /dev/zero | tr '\\0' a"), false, false},
        {"bytes", QStringLiteral("head -c 8388608 /dev/zero"), true, false},
        {"error text", QStringLiteral("head -c 8388608 /dev/zero | tr '\\0' e >&2"), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The shell goes on to the echo even when the commands before it fail. Closing the pipe
        // alone would therefore still leave a marker; its absence shows that the shell itself was
        // ended.
        const QString marker = dir.filePath(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        // The marker is written only by a program that was allowed to finish.
        auto request = shell(c.producer + QStringLiteral("; echo finished > '") + marker + QLatin1Char('\''), 60000);
        request.rawStandardOutput = c.raw;
        request.maxStandardOutputBytes = 1024 * 1024;
        request.maxStandardErrorBytes = 1024 * 1024;
        try {
            run(request);
            // Unlike FAIL, this does not return from the test, so the marker check and the
            // remaining cases still run.
            ADD_FAILURE() << "expected a ProcessError";
        } catch (const ProcessError &e) {
            EXPECT_TRUE(e.text().startsWith(QStringLiteral("ProcessException: Output limit passed: more than 1 MiB on ")))
                << e.text().toStdString();
            EXPECT_TRUE(e.text().contains(c.errorStream ? QStringLiteral("standard error") : QStringLiteral("standard output")));
        }
        EXPECT_FALSE(QFile::exists(marker)) << "the program ran on past the limit";
    }
    // Up to the limit, everything arrives.
    auto exact = shell(QStringLiteral("head -c 1048576 /dev/zero"));
    exact.rawStandardOutput = true;
    exact.maxStandardOutputBytes = 1024 * 1024;
    // 1048576 bytes is exactly the limit, and only more than that counts as passing it.
    EXPECT_EQ(run(exact).standardOutputBytes.size(), 1024 * 1024);
}

TEST(DecodeUtf8Lines, ALineThatIsNotUtf8IsLeftOutAndTheRestStands)
{
    // Starts at -1 so that a count that was never written cannot pass for a real one.
    int skipped = -1;
    // The bytes FF FE spoil only the second line. The empty line is kept as an empty string, and
    // the last line counts though no newline ends it.
    const QStringList lines = decodeUtf8Lines(QByteArray("good\nSD\xff\xfe\nMarco\xc3\xa9\n\nlast", 23), &skipped);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("good"), QStringLiteral("Marco\u00e9"), QString(), QStringLiteral("last")}));
    EXPECT_EQ(skipped, 1);
}

// What a person is shown of a failure: the tool's words, not the command line or a script.
TEST(ErrorSummary, KeepsWhatTheToolSaidAndLeavesTheCommandToTheLog)
{
    struct Case {
        const char *name;
        QString text;
        QString summary;
    };
    // The script has line breaks of its own, so the command part of the error spans several lines
    // and the summary has to drop all of them, not just the line that starts with Command.
    const QString script = QStringLiteral("zb_m=ZB1; zb_base=0\nzb_size() { stat -c %s \"$1\"; }\n") + QString(50, QLatin1Char('x'));
    const Case cases[] = {
        {"device script in the command",
         ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), QStringLiteral("X"), QStringLiteral("shell"), script},
                      QStringLiteral("error: device 'X' not found"), 1).text(),
         QStringLiteral("error: device 'X' not found")},
        {"the reason on the second line",
         QStringLiteral("ProcessException: mtp_bridge: finished an interrupted replace\nmtp_bridge: PTP_ERROR_IO: gone\n  Command: bridge put"),
         QStringLiteral("mtp_bridge: finished an interrupted replace\nmtp_bridge: PTP_ERROR_IO: gone")},
        {"a flood of lines", QStringLiteral("a\nb\nc\nd\ne\nf"), QStringLiteral("a\nb\nc\nd \u2026")},
        {"one endless line", QString(2000, QLatin1Char('y')), QString(500, QLatin1Char('y')) + QStringLiteral("\u2026")},
        {"plain text", QStringLiteral("Bad state: no mission"), QStringLiteral("Bad state: no mission")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases fix the cuts: six lines become four and an ellipsis, 2000 characters become
        // 500 and an ellipsis, and text without the ProcessException prefix stays as it is.
        EXPECT_EQ(errorSummary(c.text).toStdString(), c.summary.toStdString());
    }
}

TEST(ProcessErrorText, HasTheExactFormCallersMatchOn)
{
    const ProcessError error(QStringLiteral("adb"), {QStringLiteral("-s"), QStringLiteral("X"), QStringLiteral("shell")},
                             QStringLiteral("remote file not found"), 1);
    // The arguments are joined by single spaces without quoting, and the exit code 1 does not
    // appear in the text.
    EXPECT_EQ(error.text(), QStringLiteral("ProcessException: remote file not found\n  Command: adb -s X shell"));
    EXPECT_TRUE(error.text().toLower().contains(QStringLiteral("remote file not found")));
    EXPECT_EQ(errorText(error), error.text());
}

} // namespace
