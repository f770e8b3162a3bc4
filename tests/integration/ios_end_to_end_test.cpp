// A simulated iPhone end to end: listed, its missions and previews read, a local mission sent
// over one of them (KMZ and JPEG preview replaced) and one downloaded, first through the home
// controller with a scripted screen, then through zelvobridge-cli as a user would run it.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/platform/app_paths.h"
#include "core/transports/ios_afc_transport.h"
#include "support/adb_sim.h"
#include "support/cli_harness.h"
#include "support/ios_sim.h"
#include "support/ios_window.h"
#include "support/kmz_fixture.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Runs during static initialization, before main starts the tests, which is when an environment
// has to be registered. GoogleTest takes ownership of the object, so nothing here deletes it; the
// variable exists only to make the call happen.
const auto *const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

// The bare value addresses the phone in the simulator; the app and the CLI know the same phone by
// this value with "ios-afc:" in front.
const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");

// Replaces whatever the file held. The QFile closes as it goes out of scope, so the bytes can be
// read back as soon as this returns.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// GoogleTest builds a new fixture for each test, so a mission overwritten or a fault set in one
// test is not seen by the next. The tests act through the app or the CLI, then compare with the
// phone's files read straight from this machine's disk.
class IosEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        container = ios.addDevice(kUdid, QStringLiteral("Demo iPhone 15"));
        missions = ios.makeMissions(kUdid, {QStringLiteral("--missions"), QStringLiteral("3"), QStringLiteral("--seed"), QStringLiteral("9")});
        // A fatal failure in SetUp keeps the test body from running, which matters because field()
        // indexes the list without a range check and the tests use indexes 0 to 2.
        ASSERT_EQ(missions.size(), 3);
        localDir = work.path() + QStringLiteral("/local");
        QDir().mkpath(localDir);
        // Kept in memory as well as on disk, so that after a send the phone's KMZ can be compared
        // byte for byte with what was sent.
        localKmz = makeTypicalMissionKmz(7, 0, QStringLiteral("zelvoBridge"));
        writeFile(localDir + QStringLiteral("/Plan.kmz"), localKmz);
    }

    // Turns a path on the phone into the file behind it on this machine, so checks do not depend
    // on the transport under test.
    QString host(const QString &devicePath) const { return container + QLatin1Char('/') + devicePath; }
    // A key that is missing or not a string gives an empty string, not an error.
    QString field(int index, const char *key) const { return missions[index].value(QLatin1String(key)).toString(); }

    AdbSim adb; // no Android device: ADB lists nothing
    IosSim ios;
    QTemporaryDir work;
    QString container;
    QList<QJsonObject> missions;
    QString localDir;
    QByteArray localKmz;
};

TEST_F(IosEndToEndTest, ControllerListsPreviewsSendsAndDownloads)
{
    // Qt takes its temporary directory from TMPDIR on Unix, so this is set before the window
    // exists. Both this and the support directory are process-wide, which is why the end of the
    // test undoes them.
    qputenv("TMPDIR", (work.path() + QStringLiteral("/tmp")).toLocal8Bit());
    QDir().mkpath(work.path() + QStringLiteral("/tmp"));
    setApplicationSupportDirectoryOverride(work.path() + QStringLiteral("/support"));
    ScriptedHomeUi ui;
    ui.acceptEverything();
    auto home = iosWindow(ui);
    home->_appVersion = QStringLiteral("1.0.0+1");
    int successes = 0;
    // Counts emissions instead of setting a flag, so a send that reported success twice would fail
    // the check for exactly 1.
    QObject::connect(home.get(), &HomePageState::sendSucceeded, [&](const QString &) { ++successes; });

    syncWait(home->_refreshDevices(false));
    ASSERT_TRUE(home->_selectedDevice);
    EXPECT_EQ(home->_selectedDevice->id, QStringLiteral("ios-afc:") + kUdid);
    EXPECT_EQ(home->_selectedDevice->name, QStringLiteral("Demo iPhone 15"));
    // The refresh may already have loaded the selected device's missions; a load is started here
    // only if the list is still empty.
    if (home->_missions.isEmpty())
        syncWait(home->_loadMissionsForSelectedDevice());
    ASSERT_EQ(home->_missions.size(), 3);
    EXPECT_EQ(home->_missions.first().uuid, field(0, "uuid")); // newest first

    // A copy, not a reference: the send further down may rebuild the list, and the target has to
    // outlive that.
    const Mission target = home->_missions.first();
    const auto preview = syncWait(home->_loadPreview(target));
    ASSERT_TRUE(preview);
    EXPECT_EQ(*preview, readFile(host(field(0, "preview"))));

    LocalMission local;
    local.fileName = QStringLiteral("Plan.kmz");
    local.path = localDir + QStringLiteral("/Plan.kmz");
    local.modifiedAt = QDateTime::currentDateTime();
    home->_selectedMission = target;
    // Read before the send, because the send replaces the file at this same path.
    const QByteArray oldPreview = readFile(host(field(0, "preview")));
    syncWait(home->_sendLocalMissionToSelectedDevice(local));
    EXPECT_EQ(successes, 1) << home->_uiLogLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(readFile(host(field(0, "kmz"))), localKmz);
    const QByteArray newPreview = readFile(host(field(0, "preview")));
    // FF D8 is the marker that opens every JPEG.
    EXPECT_TRUE(newPreview.startsWith("\xff\xd8")) << "the preview is still a JPEG";
    EXPECT_NE(newPreview, oldPreview);
    // The updated mission is in the list, and its preview is what now lies on the phone.
    const auto seeded = syncWait(home->_loadPreview(home->_missions.first()));
    // The old preview of this mission was already loaded once above, so the comparison below would
    // also catch a stale cached image.
    ASSERT_TRUE(seeded);
    EXPECT_EQ(*seeded, newPreview);

    home->_localFolderPath = localDir;
    home->_selectedMission = home->_missions.last();
    // Taken before the download, since the expected file name is built from it and the list may
    // change meanwhile.
    const QString downloadedUuid = home->_missions.last().uuid;
    syncWait(home->_sendSelectedDeviceMissionToLocalMissionsAdd());
    const QString downloaded = localDir + QLatin1Char('/') + downloadedUuid + QStringLiteral(".kmz");
    // QFileInfo gives size 0 for a file that does not exist, so this one check covers both a
    // missing and an empty download.
    EXPECT_TRUE(QFileInfo(downloaded).size() > 0) << home->_uiLogLines.join(QLatin1Char('\n')).toStdString();

    // The window goes first, so anything it does while closing still lands in the test's
    // directories.
    home.reset();
    setApplicationSupportDirectoryOverride(std::nullopt);
    qunsetenv("TMPDIR");
}

TEST_F(IosEndToEndTest, ALockedIphoneIsMarkedUnreadableUntilAScanSucceeds)
{
    setApplicationSupportDirectoryOverride(work.path() + QStringLiteral("/support"));
    ScriptedHomeUi ui;
    auto home = iosWindow(ui);
    // The fault is in place before the first refresh. The phone is still expected to be listed and
    // selected; only reading its missions fails.
    ios.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QStringLiteral("locked")});
    syncWait(home->_refreshDevices(false));
    ASSERT_TRUE(home->_selectedDevice);
    syncWait(home->_loadMissionsForSelectedDevice());
    EXPECT_TRUE(home->_missions.isEmpty());
    EXPECT_EQ(home->_missionScanFailedKey, HomePageState::_deviceKey(*home->_selectedDevice));
    EXPECT_TRUE(home->_uiLogLines.join(QLatin1Char('\n')).contains(QStringLiteral("Unlock the iPhone")));
    // The panel and the picker say what to do, not only the log.
    EXPECT_EQ(home->_selectedDeviceState(), DeviceState::locked);
    // Fatal on purpose, as the next check dereferences the optional.
    ASSERT_TRUE(home->_deviceAdviceText());
    EXPECT_TRUE(home->_deviceAdviceText()->startsWith(
        QStringLiteral("Demo iPhone 15 is locked or does not trust this computer. Unlock the iPhone and tap Trust")));

    // Still locked: each watcher tick tries again, without a new log line each time.
    const auto errors = [&] {
        return home->_uiLogLines.filter(QStringLiteral("Mission scan error: ")).size();
    };
    const qsizetype errorsBefore = errors();
    home->_retryLockedSelectedDevice();
    // The retry is not awaited through syncWait; qWaitFor keeps the event loop turning until
    // loading ends, for at most 20 seconds.
    QTest::qWaitFor([&] { return !home->_isLoadingMissions; }, 20000);
    EXPECT_EQ(errors(), errorsBefore);
    EXPECT_EQ(home->_selectedDeviceState(), DeviceState::locked);

    // Unlocked and trusted: the next try reads it, and the same entry turns normal.
    ios.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{});
    home->_retryLockedSelectedDevice();
    // Waits for the result itself, all three missions, before the failure key, state and advice
    // are checked for having cleared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return home->_missions.size() == 3; }, 20000));
    EXPECT_FALSE(home->_missionScanFailedKey);
    EXPECT_EQ(home->_selectedDeviceState(), DeviceState::ready);
    EXPECT_FALSE(home->_deviceAdviceText());

    home.reset();
    setApplicationSupportDirectoryOverride(std::nullopt);
}

class IosCliTest : public IosEndToEndTest {
protected:
    using Run = CliRun;

    // Every call in a test passes the same data directory, so successive commands work on common
    // state.
    Run cli(const QStringList &arguments) { return runCli(arguments, work.path() + QStringLiteral("/data")); }
};

// Mission 1 is pulled and downloaded while mission 2 is the one overwritten, so the send does not
// disturb the file the pull is compared with.
TEST_F(IosCliTest, DevicesMissionsPullSendAndDownloadWithAnIosId)
{
    const QString id = QStringLiteral("ios-afc:") + kUdid;
    Run run = cli({QStringLiteral("devices")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(id)) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Demo iPhone 15")));

    run = cli({QStringLiteral("missions"), id});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(run.out.contains(field(i, "uuid"))) << run.out.toStdString();

    const QString pulled = work.path() + QStringLiteral("/pulled.kmz");
    run = cli({QStringLiteral("pull"), id, field(1, "uuid"), pulled});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(readFile(pulled), readFile(host(field(1, "kmz"))));

    const QByteArray oldPreview = readFile(host(field(2, "preview")));
    run = cli({QStringLiteral("send"), id, localDir + QStringLiteral("/Plan.kmz"), field(2, "uuid"), QStringLiteral("--yes")});
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(readFile(host(field(2, "kmz"))), localKmz);
    const QByteArray newPreview = readFile(host(field(2, "preview")));
    EXPECT_TRUE(newPreview.startsWith("\xff\xd8"));
    EXPECT_NE(newPreview, oldPreview);

    const QString folder = work.path() + QStringLiteral("/downloads");
    QDir().mkpath(folder);
    // Unlike pull, which is given the full target file, download is given a folder and names the
    // file after the mission's uuid.
    run = cli({QStringLiteral("download"), id, field(1, "uuid"), folder, QStringLiteral("--yes")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_GT(QFileInfo(folder + QLatin1Char('/') + field(1, "uuid") + QStringLiteral(".kmz")).size(), 0);
}

// Processes other than this test that carry the simulator's configuration: the tools the CLI
// started for this phone.
QList<int> simulatorChildren(const QString &configPath)
{
    // The whole NAME=value entry is matched, so a process belonging to another simulator with a
    // different configuration path does not count.
    const QByteArray needle = "ZELVO_IOS_SIM_CONFIG=" + configPath.toUtf8();
    QList<int> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        // /proc also holds names that are not process ids, such as "meminfo" or "sys"; toInt fails
        // on those and they are skipped.
        if (!ok || pid == QCoreApplication::applicationPid())
            continue;
        // Linux stores a process's environment here as entries separated by NUL bytes, hence the
        // split. A process that has exited since the listing, or that belongs to another user,
        // cannot be opened and is passed over.
        QFile environ(QStringLiteral("/proc/") + entry + QStringLiteral("/environ"));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(needle))
            pids << pid;
    }
    return pids;
}

TEST_F(IosCliTest, NoToolOutlivesACommandAndMissionsShowTheirWaypointCounts)
{
    const QString id = QStringLiteral("ios-afc:") + kUdid;
    const QString config = ios.tempPath() + QStringLiteral("/ios-sim.json");
    // A slow phone keeps every tool busy long enough to be caught running.
    ios.setDeviceField(kUdid, QStringLiteral("latency_ms"), 150);
    // The order matters: restore undoes the send to mission 2, and the waypoint check below
    // expects that mission's original count.
    const QList<QStringList> commands{
        {QStringLiteral("send"), id, localDir + QStringLiteral("/Plan.kmz"), field(2, "uuid"), QStringLiteral("--yes")},
        {QStringLiteral("restore"), id, field(2, "uuid"), QStringLiteral("--yes")},
        {QStringLiteral("download"), id, field(1, "uuid"), localDir, QStringLiteral("--yes")},
    };
    for (const QStringList &command : commands) {
        SCOPED_TRACE(command.first().toStdString());
        const Run run = cli(command);
        // Not fatal, so a failing command does not keep the remaining ones from being tried.
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        // Looked up right after the command returns, with no grace period, so a tool still
        // shutting down counts as left over.
        EXPECT_EQ(simulatorChildren(config), QList<int>{});
    }
    ios.setDeviceField(kUdid, QStringLiteral("latency_ms"), 0);

    // The counts come from the KMZs, read in one afcclient run after the three of the listing.
    const QString log = ios.tempPath() + QStringLiteral("/runs.jsonl");
    // Logging starts only now, so the runs of the three commands above stay out of the count
    // below.
    ios.setLogFile(log);
    const Run run = cli({QStringLiteral("missions"), id, QStringLiteral("--json")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // A waypointCount that is absent or not a number is stored as -1, which keeps it apart from a
    // real count of 0.
    QMap<QString, int> counts;
    for (const QJsonValue &value : QJsonDocument::fromJson(run.out.toUtf8()).array())
        counts.insert(value[QStringLiteral("uuid")].toString(), value[QStringLiteral("waypointCount")].toInt(-1));
    EXPECT_EQ(counts.value(field(0, "uuid")), missions[0].value(QStringLiteral("waypoints")).toInt());
    EXPECT_EQ(counts.value(field(1, "uuid")), missions[1].value(QStringLiteral("waypoints")).toInt());
    EXPECT_EQ(counts.value(field(2, "uuid")), missions[2].value(QStringLiteral("waypoints")).toInt()); // restored
    // One line per run: three for the listing plus one for the KMZs makes 4. Without trimmed(), a
    // final newline would add an empty fifth piece.
    EXPECT_EQ(readFile(log).trimmed().split('\n').size(), 4);
}

TEST_F(IosCliTest, ALockedIphoneSaysWhatToDo)
{
    ios.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QStringLiteral("locked")});
    const Run run = cli({QStringLiteral("missions"), QStringLiteral("ios-afc:") + kUdid});
    EXPECT_NE(run.exitCode, 0);
    // Both streams are joined, so the test fixes the wording but not where it is printed.
    EXPECT_TRUE((run.out + run.err).contains(QStringLiteral("Unlock the iPhone and tap Trust on it, then try again")))
        << run.out.toStdString() << run.err.toStdString();

    // The listing says it too, in its state field and with the advice.
    const auto iphone = [&]() {
        const Run listing = cli({QStringLiteral("devices"), QStringLiteral("--json")});
        // A locked phone makes the missions command fail, but listing devices must still succeed.
        EXPECT_EQ(listing.exitCode, 0) << listing.err.toStdString();
        for (const QJsonValue &v : QJsonDocument::fromJson(listing.out.toUtf8()).array()) {
            if (v.toObject().value(QStringLiteral("id")).toString() == QStringLiteral("ios-afc:") + kUdid)
                return v.toObject();
        }
        // If the phone is not listed, the empty object makes the state checks below fail with an
        // empty string.
        return QJsonObject();
    };
    QJsonObject entry = iphone();
    EXPECT_EQ(entry.value(QStringLiteral("state")).toString(), QStringLiteral("locked"));
    EXPECT_TRUE(entry.value(QStringLiteral("advice")).toString().contains(QStringLiteral("tap Trust")));
    ios.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{});
    entry = iphone();
    EXPECT_EQ(entry.value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    // A missing key would be undefined, not null, so this also requires the advice field to be
    // present.
    EXPECT_TRUE(entry.value(QStringLiteral("advice")).isNull());
}

} // namespace
