// The ADB transport against the adb simulator: paths, listing, time limit, verified writes, the
// download-copy route, resolution without any adb, the daemon-wake retry and the flight-app checks.

#include "core/errors/app_error.h"
#include "core/transports/adb_transport.h"
#include "support/qt_app.h"
#include "support/adb_sim.h"
#include "core/async/sync_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QCoro/QCoroTask>

using namespace zelvo;
using zelvo::test::AdbSim;
using zelvo::test::LogCapture;
using ::testing::HasSubstr;

namespace {

const auto *const coreApp = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

// Uses the serial as both id and display name, so a test can address a simulated device without
// listing devices first.
Device adbDevice(const QString &serial)
{
    return Device{serial, serial, ConnectionType::adb};
}

// Writes the bytes and returns the full path. The folder must already exist, since QFile does not
// create parent folders. The file is flushed and closed when it goes out of scope at the return,
// so a caller can hand the path straight to the transport.
QString writeLocalFile(const QString &folder, const QString &name, const QByteArray &bytes)
{
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return path;
}

QByteArray readLocalFile(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Blocks until the task is done and passes its result on. An exception thrown inside the task
// comes out here, so an unexpected transport error fails the calling test.
template <typename T>
T await(QCoro::Task<T> &&task)
{
    return zelvo::syncWait(std::move(task));
}

// Runs the task and hands back the ProcessError it failed with.
std::optional<ProcessError> failureOf(QCoro::Task<void> &&task)
{
    try {
        // A ProcessError is turned into a return value so tests can check its exit code and text.
        // Other exception types pass through and fail the test, and an empty result means the task
        // ended without an error.
        zelvo::syncWait(std::move(task));
    } catch (const ProcessError &e) {
        return e;
    }
    return std::nullopt;
}

// Searches the whole tree, hidden entries included, for an exact file name. A file called "$(touch
// pwned)" therefore does not count as "pwned"; a match means a shell really ran the touch command.
bool anyFileNamed(const QString &root, const QString &name)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (QFileInfo(it.next()).fileName() == name)
            return true;
    }
    return false;
}

// Lies under /sdcard/Android/data/, the prefix that the denied-push fault below is set on, so
// writes below this root count as writes into the app folder.
const QString kMissionRoot = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");

} // namespace

// ---------------------------------------------------------------------------------------------
// Paths that a device shell would misread

class AdbOddPathTest : public ::testing::TestWithParam<QString> {};

// Takes one odd name through create, push, query, list, read, touch, pull and delete, so a quoting
// mistake in the command behind one of these shows up under that name.
TEST_P(AdbOddPathTest, ReachesTheDeviceIntactAndRunsNothingElse)
{
    AdbSim sim;
    const QString root = sim.addDevice(QStringLiteral("ODD1"));
    AdbTransport adb;
    const Device device = adbDevice(QStringLiteral("ODD1"));
    const QString name = GetParam();
    // The name is used for the folder and again for the file, so the special characters sit in the
    // middle of the remote path as well as near its end.
    const QString folder = QStringLiteral("/sdcard/Missions/") + name;
    const QString remote = folder + QLatin1Char('/') + name + QStringLiteral(".kmz");
    const QByteArray payload("PK\x03\x04 odd path payload", 24);
    const QString local = writeLocalFile(sim.tempPath(), QStringLiteral("local.kmz"), payload);

    await(adb.createDirectory(device, folder));
    await(adb.pushFile(device, local, remote));

    // The device holds exactly the file named as asked, nothing was executed on the way.
    EXPECT_EQ(readLocalFile(sim.hostPath(QStringLiteral("ODD1"), remote)), payload);
    EXPECT_TRUE(await(adb.fileExists(device, remote)));
    EXPECT_TRUE(await(adb.directoryExists(device, folder)));
    // The folder exists but is not a regular file, so the two existence checks have to disagree
    // about it.
    EXPECT_FALSE(await(adb.fileExists(device, folder)));
    // The name with a line break is left out of the listing check alone; the other checks still
    // apply to it.
    if (!name.contains(QLatin1Char('\n')))
        EXPECT_THAT(await(adb.listDirectories(device, QStringLiteral("/sdcard/Missions"))), ::testing::ElementsAre(name));
    EXPECT_EQ(await(adb.readFileBytes(device, remote)), std::optional<QByteArray>(payload));
    EXPECT_TRUE(await(adb.getLastModified(device, remote)).has_value());
    await(adb.setFileModifiedNow(device, remote));
    const QString pulled = sim.tempPath() + QStringLiteral("/pulled.kmz");
    await(adb.pullFile(device, pulled, remote));
    EXPECT_EQ(readLocalFile(pulled), payload);
    await(adb.deleteFile(device, remote));
    EXPECT_FALSE(await(adb.fileExists(device, remote)));
    // Names such as "$(touch pwned)" would leave a file called pwned behind if a shell expanded
    // them. The search covers the device's folder tree, and the next check covers the host's /tmp.
    EXPECT_FALSE(anyFileNamed(root, QStringLiteral("pwned")));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/pwned")));
}

// The values cover different shell hazards: a single quote, repeated spaces that word splitting
// would merge, two forms of command substitution, a backslash, a line break, command separators,
// and a mix of quotes, a variable and a wildcard.
INSTANTIATE_TEST_SUITE_P(Paths, AdbOddPathTest,
                         ::testing::Values(QStringLiteral("it's a mission"), QStringLiteral("two  spaces"),
                                           QStringLiteral("$(touch pwned)"),
                                           QStringLiteral("`touch pwned`"),
                                           QStringLiteral("back\\slash"), QStringLiteral("new\nline"),
                                           QStringLiteral("semi;colon && touch pwned"),
                                           QStringLiteral("quote\"d '$HOME' *")));

// ---------------------------------------------------------------------------------------------
// Framed scripts: one adb run for many files

namespace {

// A running total. Tests that care about one step read it before and after and compare the
// difference.
int deviceRequests(const AdbSim &sim)
{
    return int(sim.deviceRequests().size());
}

} // namespace

// Results are keyed by position in the path list: 0 to 6 are the odd names, 7 is the empty file, 8
// the missing one and 9 a folder.
TEST(AdbFramed, OneRunReadsManyOddlyNamedFilesAndTellsMissingFromEmpty)
{
    AdbSim sim;
    const QString root = sim.addDevice(QStringLiteral("FR1"));
    AdbTransport adb;
    const QStringList names{QStringLiteral("it's a mission"), QStringLiteral("$(touch pwned)"),
                            QStringLiteral("`touch pwned`"),  QStringLiteral("back\\slash"),
                            QStringLiteral("new\nline"),      QStringLiteral("semi;colon && touch pwned"),
                            QStringLiteral("quote\"d '$HOME' *")};
    QStringList paths;
    QList<QByteArray> contents;
    QDir().mkpath(root + QStringLiteral("/F"));
    for (qsizetype i = 0; i < names.size(); ++i) {
        // Binary bytes, with line ends and a fake frame line inside.
        QByteArray bytes("PK\x03\x04\r\n\n\x00ZB12345678 E\n", 22);
        // The file's own name is appended so the contents differ from each other, and a result
        // stored under the wrong index is caught.
        bytes += names.at(i).toUtf8();
        writeLocalFile(root + QStringLiteral("/F"), names.at(i), bytes);
        paths << QStringLiteral("/sdcard/F/") + names.at(i);
        contents << bytes;
    }
    writeLocalFile(root + QStringLiteral("/F"), QStringLiteral("empty"), {});
    paths << QStringLiteral("/sdcard/F/empty") << QStringLiteral("/sdcard/F/missing") << QStringLiteral("/sdcard/F");

    // Two ways to ask for the same files: a loop that numbers them itself, starting at $zb_base,
    // and one zb_cat call over the whole argument list. Both must give the same indexes and bytes.
    for (const QString &body : {QStringLiteral("i=$zb_base; for f; do zb_file $i \"$f\"; i=$((i+1)); done"),
                                QStringLiteral("zb_cat \"$zb_base\" \"$@\"")}) {
        const int before = deviceRequests(sim);
        const auto out = await(adb.runFramedScript(QStringLiteral("FR1"), body, paths));
        // Ten paths must cost a single request to the device, which is the point of framing.
        EXPECT_EQ(deviceRequests(sim) - before, 1) << body.toStdString();
        EXPECT_TRUE(out.complete);
        EXPECT_EQ(out.exitCode, 0);
        for (qsizetype i = 0; i < names.size(); ++i)
            EXPECT_EQ(out.files.value(i), std::optional<QByteArray>(contents.at(i))) << names.at(i).toStdString();
        ASSERT_TRUE(out.files.contains(names.size()));
        // An empty file comes back as a present but empty byte array, which keeps it apart from a
        // missing one.
        EXPECT_EQ(out.files.value(names.size()), std::optional<QByteArray>(QByteArray()));
        // value() on an absent key also gives an empty optional, so the key is checked first. A
        // present key without bytes means the script reported that the file could not be read; an
        // absent key means nothing was reported about it.
        ASSERT_TRUE(out.files.contains(names.size() + 1));
        EXPECT_FALSE(out.files.value(names.size() + 1).has_value());
        ASSERT_TRUE(out.files.contains(names.size() + 2)); // a folder is no file
        EXPECT_FALSE(out.files.value(names.size() + 2).has_value());
    }
    EXPECT_FALSE(anyFileNamed(root, QStringLiteral("pwned")));
}

// Covers the three kinds of answer besides file bytes: tagged records, captured commands with
// their own exit codes, and the status of the script body.
TEST(AdbFramed, RecordsCommandsAndExitCodesComeBackFromOneRun)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("FR2"));
    AdbTransport adb;
    // The argument "x y" must stay one word, so $# is 2 and not 3. Command b exits with 3 without
    // stopping the script, c still runs, and the closing false gives the body its status of 1.
    const auto out = await(adb.runFramedScript(
        QStringLiteral("FR2"),
        QStringLiteral("zb_rec ARGS $#; zb_run a printf 'two\\nlines'; zb_run b sh -c 'exit 3'; zb_run c true; false"),
        {QStringLiteral("x y"), QStringLiteral("z")}));
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(out.exitCode, 1); // the body's own status
    EXPECT_EQ(out.recordsTagged(QStringLiteral("ARGS")), QList<QStringList>{{QStringLiteral("2")}});
    EXPECT_EQ(out.commands.value(QStringLiteral("a")).standardOutput, QByteArray("two\nlines"));
    EXPECT_EQ(out.commands.value(QStringLiteral("a")).exitCode, 0);
    EXPECT_EQ(out.commands.value(QStringLiteral("b")).exitCode, 3);
    EXPECT_EQ(out.commands.value(QStringLiteral("c")).standardOutput, QByteArray());
    // The plain call returns a failing status in its result, while the strict one throws for it.
    // The lambda drops the result to get a Task<void>; the temporary lambda lives until the end of
    // the full expression, so its captures stay valid while failureOf waits.
    EXPECT_TRUE(failureOf([&]() -> QCoro::Task<void> {
        co_await adb.runFramedScriptStrict(QStringLiteral("FR2"), QStringLiteral("false"));
    }()).has_value());
}

// Splitting must stay invisible to the caller: the indexes in the result refer to the whole list,
// not to the slice a file was read in.
TEST(AdbFramed, LongArgumentListsAreSplitBelowTheLimitAndKeepTheirIndexes)
{
    AdbSim sim;
    const QString root = sim.addDevice(QStringLiteral("FR3"));
    // A static setting, so it applies to the class and not to one transport object. The 120 paths
    // take 54 to 56 bytes each, 6610 in total before quoting, so they cannot fit into one script
    // of 4096 bytes.
    AdbTransport::setFramedScriptLimitBytes(4096);
    AdbTransport adb;
    QDir().mkpath(root + QStringLiteral("/M"));
    QStringList paths;
    for (int i = 0; i < 120; ++i) {
        const QString name = QStringLiteral("mission number %1 with a rather long name.kmz").arg(i);
        writeLocalFile(root + QStringLiteral("/M"), name, QByteArray::number(i));
        paths << QStringLiteral("/sdcard/M/") + name;
    }
    const auto out = await(adb.runFramedScript(QStringLiteral("FR3"), QStringLiteral("zb_cat \"$zb_base\" \"$@\""), paths));
    EXPECT_GT(out.adbRuns, 1);
    // No other request was made in this test, so the reported number of runs must equal the
    // simulator's whole count.
    EXPECT_EQ(out.adbRuns, deviceRequests(sim));
    // The script is the last argument of the adb command line, and its size is measured in UTF-8
    // bytes, not in characters.
    for (const QStringList &argv : sim.invocations())
        EXPECT_LE(argv.last().toUtf8().size(), 4096);
    // A slice that restarted its numbering at 0 would overwrite earlier entries and leave fewer
    // than 120.
    ASSERT_EQ(out.files.size(), 120);
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(out.files.value(i), std::optional<QByteArray>(QByteArray::number(i)));
}

// One file that hangs must not cost the others. Halving the four paths can isolate it: {a, b} and
// {stuck, d}, then {stuck} and {d}.
TEST(AdbFramed, ASliceThatTimesOutIsHalvedAndTheRestIsStillRead)
{
    AdbSim sim;
    const QString root = sim.addDevice(QStringLiteral("FR4"), {{QStringLiteral("faults"),
                                                                QJsonObject{{QStringLiteral("hang"), QJsonArray{QStringLiteral("stuck")}}}}});
    // Kept short because the test has to sit through the time limit of each run that contains the
    // hanging file.
    AdbTransport::setCommandTimeLimitMs(600);
    AdbTransport adb;
    QDir().mkpath(root + QStringLiteral("/M"));
    QStringList paths;
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("stuck"), QStringLiteral("d")}) {
        writeLocalFile(root + QStringLiteral("/M"), name, name.toUtf8());
        paths << QStringLiteral("/sdcard/M/") + name;
    }
    const auto out = await(adb.runFramedScript(QStringLiteral("FR4"), QStringLiteral("zb_cat \"$zb_base\" \"$@\""), paths));
    // The three good files are returned, yet the result is marked incomplete, so a caller must
    // check this flag before treating the set of files as whole.
    EXPECT_FALSE(out.complete);
    EXPECT_EQ(out.files.value(0), std::optional<QByteArray>("a"));
    EXPECT_EQ(out.files.value(1), std::optional<QByteArray>("b"));
    // The key itself is absent, because nothing is known about this file. An entry without bytes
    // would wrongly say that the device had reported it as missing.
    EXPECT_FALSE(out.files.contains(2));
    EXPECT_EQ(out.files.value(3), std::optional<QByteArray>("d"));
}

// Some devices' `adb shell` passes a terminal that turns "\n" into "\r\n", file bytes included.
// A read notices it on the first run and asks again through exec-out (and goes there at once
// from then on); a script that changes the device is never run twice, its records are read as
// they came.
TEST(AdbFramed, AShellThatRewritesLineEndsIsReadThroughExecOutAndAChangeRunsOnce)
{
    AdbSim sim;
    const QString root = sim.addDevice(QStringLiteral("CR1"), {{QStringLiteral("shell_crlf"), true}});
    const QByteArray bytes("PK\x03\x04\n\r\n\x00end", 12);
    writeLocalFile(root, QStringLiteral("m.kmz"), bytes);
    AdbTransport adb;
    const QString body = QStringLiteral("zb_cat \"$zb_base\" \"$@\"");
    const QStringList paths{QStringLiteral("/sdcard/m.kmz")};

    const auto first = await(adb.runFramedScript(QStringLiteral("CR1"), body, paths));
    EXPECT_EQ(first.files.value(0), std::optional<QByteArray>(bytes));
    EXPECT_TRUE(first.complete);
    // One run through the shell, whose altered line ends are noticed, and one more through
    // exec-out that brings the true bytes.
    EXPECT_EQ(first.adbRuns, 2);
    // The finding is remembered for this device, so the second read needs a single run.
    const auto again = await(adb.runFramedScript(QStringLiteral("CR1"), body, paths));
    EXPECT_EQ(again.files.value(0), std::optional<QByteArray>(bytes));
    EXPECT_EQ(again.adbRuns, 1);
    // The arguments start with -s and the serial, so index 2 holds the adb subcommand.
    EXPECT_EQ(sim.deviceRequests().last().value(2), QStringLiteral("exec-out"));

    // Without this reset the remembered exec-out route would be taken at once, and the single-run
    // rule would not be tested against the shell that rewrites line ends.
    AdbTransport::resetForTesting(); // a device not seen before
    const auto once = await(adb.runFramedScript(QStringLiteral("CR1"), QStringLiteral("echo ran >> \"$1\"; zb_rec DONE 1"),
                                                {QStringLiteral("/sdcard/count")}, AdbTransport::FramedRun::once));
    // The script appends to the file, so a second run would leave "ran\nran\n" here.
    EXPECT_EQ(readLocalFile(root + QStringLiteral("/count")), QByteArray("ran\n"));
    EXPECT_EQ(once.adbRuns, 1);
    EXPECT_TRUE(once.complete);
    EXPECT_EQ(once.exitCode, 0);
    EXPECT_EQ(once.recordsTagged(QStringLiteral("DONE")), QList<QStringList>{{QStringLiteral("1")}});
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST(AdbListing, ListsOnlyAuthorisedDevicesWithTheirBestNames)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("PHONE1"),
                  {{QStringLiteral("model"), QStringLiteral("Pixel 7")},
                   {QStringLiteral("product"), QStringLiteral("panther")},
                   {QStringLiteral("device"), QStringLiteral("panther")},
                   {QStringLiteral("names"), QJsonObject{{QStringLiteral("settings get global device_name"), QStringLiteral("null")},
                                                         {QStringLiteral("settings get secure bluetooth_name"),
                                                          QStringLiteral("Marco's Pixel")}}}});
    sim.addDevice(QStringLiteral("LOCKED"), {{QStringLiteral("state"), QStringLiteral("unauthorized")}});
    sim.addDevice(QStringLiteral("GONE"), {{QStringLiteral("state"), QStringLiteral("offline")},
                                           {QStringLiteral("model"), QStringLiteral("SM-G991B")}});
    sim.addDevice(QStringLiteral("RC1"), {{QStringLiteral("model"), QStringLiteral("DJI RC Pro 2")},
                                          {QStringLiteral("device"), QStringLiteral("rc520")}});
    sim.addDevice(QStringLiteral("PLAIN"));
    LogCapture log;
    AdbTransport adb;

    const QList<Device> devices = await(adb.getConnectedDevices());

    QStringList seen;
    for (const Device &device : devices)
        seen << device.id + QLatin1Char('=') + device.name;
    EXPECT_THAT(seen, ::testing::ElementsAre(QStringLiteral("PHONE1=Marco's Pixel"), QStringLiteral("RC1=DJI RC Pro 2"),
                                             QStringLiteral("PLAIN=PLAIN")));
    EXPECT_TRUE(AdbTransport::isDjiRcControllerSerial(QStringLiteral("RC1")));
    EXPECT_FALSE(AdbTransport::isDjiRcControllerSerial(QStringLiteral("PHONE1")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[ADB] detected RC Pro 2 on ADB: serial=RC1 model=DJI_RC_Pro_2 device=rc520")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[ADB] friendly name for PHONE1 resolved via \"settings get secure bluetooth_name\": Marco's Pixel")));
    QStringList pending;
    for (const PendingDevice &p : adb.pendingDevices())
        pending << p.device.id + QLatin1Char('/') + deviceStateName(p.state);
    EXPECT_THAT(pending, ::testing::ElementsAre(QStringLiteral("LOCKED/unauthorized"), QStringLiteral("GONE/offline")));

    // The watcher lists every few seconds: the controller is named once per connection.
    await(adb.getConnectedDevices());
    const QStringList lines = log.lines();
    EXPECT_EQ(std::count_if(lines.cbegin(), lines.cend(),
                            [](const QString &l) { return l.contains(QStringLiteral("[ADB] detected RC Pro 2 on ADB: serial=RC1")); }),
              1);
}

// ---------------------------------------------------------------------------------------------
// Time limit

TEST(AdbTimeLimit, AHungCommandIsKilledAndReportedWithExitCode124)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("HANG1"),
                  {{QStringLiteral("faults"), QJsonObject{{QStringLiteral("hang"), QJsonArray{QStringLiteral("shell [ -d")}}}}});
    AdbTransport::setCommandTimeLimitMs(1000);
    AdbTransport adb;

    // failureOf takes a Task<void>, while directoryExists yields a bool, so the wrapper awaits it
    // and drops the answer.
    const auto failure = failureOf([&]() -> QCoro::Task<void> {
        co_await adb.directoryExists(adbDevice(QStringLiteral("HANG1")), QStringLiteral("/sdcard/x"));
    }());

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->exitCode(), 124);
    // The limit of 1000 ms is reported in seconds, hence "1s".
    EXPECT_THAT(failure->text().toStdString(), HasSubstr("ADB command timed out after 1s: "));
    // A killed command must also leave the count of running commands, just as one that ended by
    // itself does.
    EXPECT_EQ(AdbTransport::inFlightCommands(), 0);
    // The runner carries on with the next command.
    EXPECT_TRUE(await(adb.fileExists(adbDevice(QStringLiteral("HANG1")), QStringLiteral("/sdcard/nothing"))) == false);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(AdbWrite, AShortDeviceFileFailsVerificationAndIsNeverASuccess)
{
    AdbSim sim;
    // This fault stores half of the pushed file: 1000 bytes are sent and 500 arrive. The push has
    // to compare sizes afterwards to notice it.
    sim.addDevice(QStringLiteral("SHORT1"),
                  {{QStringLiteral("faults"), QJsonObject{{QStringLiteral("push_short"), true}}}});
    AdbTransport adb;
    const QString local = writeLocalFile(sim.tempPath(), QStringLiteral("m.kmz"), QByteArray(1000, 'k'));
    const QString remote = kMissionRoot + QStringLiteral("/A/A.kmz");

    const auto failure = failureOf(adb.pushFile(adbDevice(QStringLiteral("SHORT1")), local, remote));

    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->exitCode(), 1);
    EXPECT_THAT(failure->text().toStdString(),
                HasSubstr(("ADB write verification failed for " + remote + ": local=1000 remote=500").toStdString()));
    EXPECT_THAT(failure->text().toStdString(),
                HasSubstr("Hint: if ADB write is unreliable on this device, prefer MTP mode."));
}

// The first write tries a direct push, is refused, and reaches its target by way of the Download
// folder. That success switches later writes on the same device to the indirect route.
TEST(AdbWrite, APermissionFailureInTheAppFolderGoesThroughDownloadAndIsRemembered)
{
    AdbSim sim;
    const QString root = sim.addDevice(
        QStringLiteral("DENY1"),
        {{QStringLiteral("faults"), QJsonObject{{QStringLiteral("push_denied"), QJsonArray{QStringLiteral("/sdcard/Android/data/")}}}}});
    // A second device shows that the preference is kept per serial and does not spread.
    sim.addDevice(QStringLiteral("OTHER"));
    LogCapture log;
    AdbTransport adb;
    const Device device = adbDevice(QStringLiteral("DENY1"));
    const QString local = writeLocalFile(sim.tempPath(), QStringLiteral("m.kmz"), QByteArray(777, 'm'));
    const QString remote = kMissionRoot + QStringLiteral("/B/B.kmz");

    await(adb.pushFile(device, local, remote));

    EXPECT_EQ(readLocalFile(sim.hostPath(QStringLiteral("DENY1"), remote)), QByteArray(777, 'm'));
    EXPECT_TRUE(AdbTransport::prefersDownloadCopy(QStringLiteral("DENY1")));
    EXPECT_FALSE(AdbTransport::prefersDownloadCopy(QStringLiteral("OTHER")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] push fallback on ") + remote));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] enabling session workaround for DENY1 after fallback success")));
    // The temporary file has a name starting with a dot, so hidden entries must be listed to prove
    // that it was removed.
    EXPECT_TRUE(QDir(root + QStringLiteral("/Download")).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // The next write skips the direct attempt.
    const int before = sim.invocations().size();
    const QString second = kMissionRoot + QStringLiteral("/map_preview/B/B.jpg");
    await(adb.pushFile(device, local, second));
    EXPECT_EQ(readLocalFile(sim.hostPath(QStringLiteral("DENY1"), second)), QByteArray(777, 'm'));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] session workaround active on DENY1: direct push skipped for ") + second));
    // Looks just at commands issued since the second write began. With -s and the serial in front,
    // index 2 is the subcommand and index 4 the remote target of a push; the size check keeps
    // shorter commands from being indexed out of range.
    for (const QStringList &argv : sim.invocations().mid(before)) {
        if (argv.size() >= 5 && argv.at(2) == QStringLiteral("push"))
            EXPECT_THAT(argv.at(4).toStdString(), HasSubstr("/sdcard/Download/.zelvobridge_push_"));
    }
}

// The Download route is reserved for the app folder. Elsewhere the refusal reaches the caller with
// adb's own message, and no preference is stored for the device.
TEST(AdbWrite, APushFailureOutsideTheAppFolderIsReportedWithTheClientsMessage)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("DENY2"),
                  {{QStringLiteral("faults"), QJsonObject{{QStringLiteral("push_denied"), QJsonArray{QStringLiteral("/sdcard/Locked/")}}}}});
    AdbTransport adb;
    const QString local = writeLocalFile(sim.tempPath(), QStringLiteral("m.kmz"), QByteArray(10, 'm'));

    const auto failure = failureOf(adb.pushFile(adbDevice(QStringLiteral("DENY2")), local, QStringLiteral("/sdcard/Locked/m.kmz")));

    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(failure->text().toStdString(), HasSubstr("remote couldn't create file: Permission denied"));
    EXPECT_THAT(failure->text().toStdString(), HasSubstr("try reconnecting with MTP mode"));
    EXPECT_FALSE(AdbTransport::prefersDownloadCopy(QStringLiteral("DENY2")));
}

TEST(AdbWrite, ADjiRcControllerAlwaysWritesMissionFilesThroughDownload)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("RC2"), {{QStringLiteral("model"), QStringLiteral("DJI RC Pro 2")}});
    LogCapture log;
    AdbTransport adb;
    // Needed before the push: listing reads the model and marks the serial as a controller.
    // Without it the transport would have no record that RC2 is one.
    await(adb.getConnectedDevices());
    const QString local = writeLocalFile(sim.tempPath(), QStringLiteral("m.kmz"), QByteArray(64, 'r'));
    const QString remote = kMissionRoot + QStringLiteral("/C/C.kmz");

    await(adb.pushFile(adbDevice(QStringLiteral("RC2")), local, remote));

    EXPECT_EQ(readLocalFile(sim.hostPath(QStringLiteral("RC2"), remote)), QByteArray(64, 'r'));
    // No fault is set here, so the file's arrival alone would not show which route was taken; the
    // log line does.
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] force cat-overwrite strategy on ") + remote + QStringLiteral(" (rc_pro_2)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] snapshot kmz for ") + remote + QStringLiteral(" -> 64B:") + remote));
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(AdbRead, MissingAndEmptyFilesReadAsNothing)
{
    AdbSim sim;
    const QString root = sim.addDevice(QStringLiteral("READ1"));
    writeLocalFile(root, QStringLiteral("empty.bin"), QByteArray());
    AdbTransport adb;
    const Device device = adbDevice(QStringLiteral("READ1"));

    EXPECT_FALSE(await(adb.readFileBytes(device, QStringLiteral("/sdcard/missing.kmz"))).has_value());
    // An empty file reads as nothing here, unlike in a framed script, where it comes back as an
    // empty byte array. Callers of readFileBytes cannot tell empty from missing.
    EXPECT_FALSE(await(adb.readFileBytes(device, QStringLiteral("/sdcard/empty.bin"))).has_value());
    EXPECT_TRUE(await(adb.listDirectories(device, QStringLiteral("/sdcard/nowhere"))).isEmpty());
    EXPECT_FALSE(await(adb.getLastModified(device, QStringLiteral("/sdcard/missing.kmz"))).has_value());
    // Deleting a file that is not there must finish without an error.
    await(adb.deleteFile(device, QStringLiteral("/sdcard/missing.kmz")));
    await(adb.createDirectory(device, QStringLiteral("/sdcard/Download")));

    // Pulling is stricter than reading: a missing remote file is an error that carries adb's
    // message.
    const auto failure = failureOf(adb.pullFile(device, sim.tempPath() + QStringLiteral("/x"), QStringLiteral("/sdcard/missing.kmz")));
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(failure->text().toStdString(), HasSubstr("failed to stat remote object '/sdcard/missing.kmz'"));
}

TEST(AdbRead, AVanishedDeviceFailsWithNotFound)
{
    AdbSim sim;
    // The device answers one request and is gone for the next, so the first check below succeeds
    // and the second fails.
    sim.addDevice(QStringLiteral("BYE1"), {{QStringLiteral("faults"), QJsonObject{{QStringLiteral("vanish_after"), 1}}}});
    AdbTransport adb;
    const Device device = adbDevice(QStringLiteral("BYE1"));
    EXPECT_FALSE(await(adb.fileExists(device, QStringLiteral("/sdcard/a"))));
    // A lost device must raise an error. Returning false would look the same as a file that does
    // not exist.
    const auto failure = failureOf([&]() -> QCoro::Task<void> { co_await adb.fileExists(device, QStringLiteral("/sdcard/a")); }());
    ASSERT_TRUE(failure.has_value());
    EXPECT_THAT(failure->text().toLower().toStdString(), HasSubstr("device 'bye1' not found"));
    EXPECT_TRUE(await(adb.getConnectedDevices()).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Executable resolution and the daemon

TEST(AdbResolution, WithoutAnyAdbTheFirstCommandIsUnresolvedAndLaterOnesTryTheBareName)
{
    AdbSim sim;
    qunsetenv("ZELVOBRIDGE_ADB");
    // The variables are saved first because the test empties the places an adb could be found in:
    // the search path, the home folder and the Android SDK folders.
    const QByteArray path = qgetenv("PATH");
    const QByteArray home = qgetenv("HOME");
    const QByteArray sdkRoot = qgetenv("ANDROID_SDK_ROOT");
    const QByteArray androidHome = qgetenv("ANDROID_HOME");
    const QString emptyBin = sim.tempPath() + QStringLiteral("/empty-bin");
    QDir().mkpath(emptyBin);
    qputenv("PATH", emptyBin.toUtf8());
    qputenv("HOME", sim.tempPath().toUtf8());
    qunsetenv("ANDROID_SDK_ROOT");
    qunsetenv("ANDROID_HOME");
    LogCapture log;
    AdbTransport adb;

    // The first command finds no executable and fails without starting a process; it also settles
    // on the bare name "adb" for later commands.
    const auto strict = failureOf([&]() -> QCoro::Task<void> { co_await adb.getConnectedDevices(); }());
    // _runAdb hands back the outcome instead of throwing, so the exit code 127 of a process that
    // could not start can be checked directly.
    const ProcessOutcome later = await(adb._runAdb({QStringLiteral("devices"), QStringLiteral("-l")}));

    // The environment is restored before the checks, since a failing ASSERT leaves the test at
    // once and would pass the changed values on to later tests. The SDK variables are put back
    // just when they had a value.
    qputenv("PATH", path);
    qputenv("HOME", home);
    if (!sdkRoot.isEmpty())
        qputenv("ANDROID_SDK_ROOT", sdkRoot);
    if (!androidHome.isEmpty())
        qputenv("ANDROID_HOME", androidHome);

    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] fallback executable: adb")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] skip run: executable unresolved")));
    EXPECT_EQ(AdbTransport::resolvedAdbPath(), std::optional<QString>(QStringLiteral("adb")));
    ASSERT_TRUE(strict.has_value());
    EXPECT_THAT(strict->text().toStdString(), HasSubstr("adb executable unresolved"));
    EXPECT_EQ(later.exitCode, 127);
    EXPECT_THAT(later.standardError.toStdString(), HasSubstr("Failed to start process"));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] run: adb devices -l")));
    EXPECT_EQ(AdbTransport::inFlightCommands(), 0);
}

TEST(AdbResolution, AFoundAdbIsRunFromTheProgramsOwnCopy)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("M1"));
    LogCapture log;
    AdbTransport first;
    // Two transports run a command each, while the path of the managed copy is asked from the
    // class, not from either object.
    AdbTransport second;
    await(first.fileExists(adbDevice(QStringLiteral("M1")), QStringLiteral("/sdcard/a")));
    await(second.fileExists(adbDevice(QStringLiteral("M1")), QStringLiteral("/sdcard/a")));

    const auto managed = AdbTransport::managedAdbPath();
    ASSERT_TRUE(managed.has_value());
    // The folder in front depends on the environment, so just the end of the path is checked.
    EXPECT_TRUE(managed->endsWith(QStringLiteral("/support/native_tools/adb_managed")));
    EXPECT_TRUE(QFileInfo(*managed).isExecutable());
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] managed adb copied: ") + *managed));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] run: ") + *managed + QStringLiteral(" -s M1 shell")));
}

TEST(AdbDaemon, ACommandThatFindsNoDaemonIsRetriedOnceAfter900ms)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("D1"));
    sim.setGlobal(QStringLiteral("daemon_down_once"), true);
    LogCapture log;
    AdbTransport adb;
    QElapsedTimer clock;
    clock.start();

    const QList<Device> devices = await(adb.getConnectedDevices());

    // The wait before the retry is real time, so the whole listing cannot take less than 900 ms.
    EXPECT_GE(clock.elapsed(), 900);
    ASSERT_EQ(devices.size(), 1);
    int listings = 0;
    // Compares the full argument list, so other adb commands are not counted as listings. Two
    // matches mean the failed attempt and exactly one retry.
    for (const QStringList &argv : sim.invocations())
        listings += argv == QStringList{QStringLiteral("devices"), QStringLiteral("-l")} ? 1 : 0;
    EXPECT_EQ(listings, 2);
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] retry after daemon wake: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ADB] retry exit=0")));
}

TEST(AdbDaemon, TheServerIsStoppedWhenIdleAndOnRequest)
{
    AdbSim sim;
    // With no server running beforehand, the transport's first command starts it, which makes the
    // transport responsible for stopping it.
    sim.setGlobal(QStringLiteral("server_running"), false);
    sim.addDevice(QStringLiteral("I1"));
    // The first delay applies normally, the second while the selected device uses ADB. 100 ms lets
    // the first stop happen quickly; 60000 ms keeps the timer from firing by itself later in the
    // test.
    AdbTransport::setIdleDelaysMs(100, 60000);
    AdbTransport adb;
    auto killServers = [&] {
        int count = 0;
        for (const QStringList &argv : sim.invocations())
            count += argv == QStringList{QStringLiteral("kill-server")} ? 1 : 0;
        return count;
    };

    await(adb.fileExists(adbDevice(QStringLiteral("I1")), QStringLiteral("/sdcard/a")));
    EXPECT_TRUE(AdbTransport::idleShutdownPending());
    // qWaitFor processes events while it waits, which lets the idle timer fire.
    EXPECT_TRUE(QTest::qWaitFor([&] { return killServers() == 1; }, 10000));

    // While the selected device uses ADB the delay is the long one.
    AdbTransport::setSelectedDeviceUsesAdb(true);
    await(adb.fileExists(adbDevice(QStringLiteral("I1")), QStringLiteral("/sdcard/a")));
    EXPECT_TRUE(AdbTransport::idleShutdownPending());
    // Stops the server without waiting for the pending timer and clears it. As the long delay
    // cannot have run out yet, the second kill-server comes from this call.
    await(AdbTransport::shutdownServerIfIdle());
    EXPECT_FALSE(AdbTransport::idleShutdownPending());
    EXPECT_GE(killServers(), 2);
    // The flag is static, so it is put back for the tests that follow.
    AdbTransport::setSelectedDeviceUsesAdb(false);
}

// A server that was already up may be serving other programs, so neither shutdown call may send
// kill-server.
TEST(AdbDaemon, AServerThatWasRunningBeforeIsLeftRunning)
{
    AdbSim sim; // the server runs before the program starts
    sim.addDevice(QStringLiteral("I2"));
    AdbTransport adb;
    await(adb.fileExists(adbDevice(QStringLiteral("I2")), QStringLiteral("/sdcard/a")));
    EXPECT_FALSE(AdbTransport::serverStartedByUs());
    await(AdbTransport::shutdownServerIfRunning());
    await(AdbTransport::shutdownServerIfIdle());
    for (const QStringList &argv : sim.invocations())
        EXPECT_NE(argv, QStringList{QStringLiteral("kill-server")});
}

// ---------------------------------------------------------------------------------------------
// Flight app

TEST(AdbFlightApp, OpenForegroundAndForceStop)
{
    AdbSim sim;
    sim.addDevice(QStringLiteral("RUN"), {{QStringLiteral("app_running"), true}});
    // An app in the foreground counts as open too, although app_running is not set for this
    // device.
    sim.addDevice(QStringLiteral("FRONT"), {{QStringLiteral("app_foreground"), true}});
    sim.addDevice(QStringLiteral("IDLE"));
    AdbTransport adb;

    EXPECT_TRUE(await(adb.isPackageOpen(QStringLiteral("RUN"))));
    EXPECT_FALSE(await(adb.isPackageInForeground(QStringLiteral("RUN"))));
    EXPECT_TRUE(await(adb.isPackageOpen(QStringLiteral("FRONT"))));
    EXPECT_TRUE(await(adb.isPackageInForeground(QStringLiteral("FRONT"))));
    EXPECT_FALSE(await(adb.isPackageOpen(QStringLiteral("IDLE"))));
    // For a device that is not connected the question is answered with false, not with an error.
    EXPECT_FALSE(await(adb.isPackageOpen(QStringLiteral("NOSUCH"))));

    await(adb.forceStopPackage(QStringLiteral("RUN")));
    EXPECT_FALSE(await(adb.isPackageOpen(QStringLiteral("RUN"))));
    // Stopping the app is an action, so on a device that is not connected it must fail visibly,
    // unlike the query above.
    EXPECT_TRUE(failureOf(adb.forceStopPackage(QStringLiteral("NOSUCH"))).has_value());
}
