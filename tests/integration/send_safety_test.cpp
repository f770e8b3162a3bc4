// A send that breaks at any point leaves the device with the whole old mission or the whole new
// one, and the message says which. The window's own send over the ADB transport and the adb
// simulator, with the simulator pulling the cable, refusing moves or losing the device.

#include "app/default_transports.h"
#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/l10n/app_localizations.h"
#include "core/transports/adb_transport.h"
#include "support/adb_sim.h"
#include "support/kmz_fixture.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"
#include "support/test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const QString kSerial = QStringLiteral("SAFE001");

// Creates missing parent folders and truncates, so a shorter file keeps no tail of a longer one.
// The ASSERT leaves only this helper: the calling test goes on after a failed open.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Takes the expected wording from the application's own English texts, so the tests check which
// message was chosen and don't break when its wording changes.
QString english(const QString &key, const TrParams &params = {})
{
    return AppLocalizations(QLocale(QStringLiteral("en"))).tr(key, params);
}

// One simulated phone with a mission on it, and one local plan to send over it. The phone's files
// are read and written directly through their host paths, so checks on them don't depend on the
// transport under test.
class SendSafetyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureQtApp();
        // The messages are compared with English texts, so the language has to be fixed before a
        // page produces any.
        AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
        ASSERT_TRUE(work.isValid());
        sim.addDevice(kSerial, QJsonObject{{QStringLiteral("model"), QStringLiteral("Pixel 7")}});
        const auto missions = sim.makeMissions(kSerial, {QStringLiteral("--missions"), QStringLiteral("2")});
        ASSERT_FALSE(missions.isEmpty());
        uuid = missions.first().value(QStringLiteral("uuid")).toString();
        kmzHost = sim.hostPath(kSerial, missions.first().value(QStringLiteral("kmz")).toString());
        previewHost = sim.hostPath(kSerial, missions.first().value(QStringLiteral("preview")).toString());
        // Taken before any send: these bytes are what "the whole old mission" means in every later
        // comparison.
        oldKmz = readFile(kmzHost);
        oldPreview = readFile(previewHost);
        ASSERT_FALSE(oldKmz.isEmpty());
        ASSERT_FALSE(oldPreview.isEmpty());
        localPath = work.path() + QStringLiteral("/Plan.kmz");
        // The 7 is the number of waypoints, which the mission list must show after a successful
        // send.
        newKmz = makeTypicalMissionKmz(7, 0, QStringLiteral("zelvoBridge"));
        writeFile(localPath, newKmz);
    }

    // Runs the window's send with the confirmation answered yes; answers the controller's messages.
    QList<MessageRecord> send(std::function<void()> atConfirmation = {})
    {
        // Each call builds a new UI and a new page, so what carries over from one send to the next
        // is on disk: the simulated device, the local plan and the version store.
        ScriptedHomeUi ui;
        // Every dialog is answered yes. The callback runs while the overwrite question is open,
        // before the answer is returned, which lets a test count calls or change the device at
        // exactly that point.
        ui.fallback = [&](const DialogRequest &request) {
            if (request.kind == QStringLiteral("confirmOverwrite") && atConfirmation)
                atConfirmation();
            return DialogAnswer{QStringLiteral("yes"), false};
        };
        HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
        home.initHeadless();
        // The folder is the same for every send of a test, so kept versions add up across calls.
        // The restore test relies on this.
        home.missionVersionStoreRoot = work.path() + QStringLiteral("/versions");
        syncWait(home._resolveAppVersionWithRetry());
        syncWait(home._initPreviewDiskCacheDir());
        Device device;
        device.id = kSerial;
        device.name = QStringLiteral("Pixel 7");
        device.connectionType = ConnectionType::adb;
        home._selectedDevice = device;
        const auto mission = syncWait(home._missionServiceForDevice(device)->loadMissionByUuid(device, uuid, QString()));
        // ASSERT can't be used in a function that returns a value, so the failure is recorded here
        // and the empty result ends the send early.
        EXPECT_TRUE(mission.has_value());
        if (!mission)
            return {};
        home._missions = {*mission};
        home._selectedMission = mission;
        LocalMission local;
        local.fileName = QStringLiteral("Plan.kmz");
        local.path = localPath;
        local.modifiedAt = QFileInfo(localPath).lastModified();
        home._localMissions = {local};
        home._selectedLocalMission = local;
        syncWait(home._sendLocalMissionToSelectedDevice(local));
        // The page and the UI are gone when this function returns, so whatever the tests look at
        // later is copied into the fixture first.
        lastDialogs = ui.dialogKinds();
        lastDetails = ui.failureDetails;
        lastMissions = home._missions;
        // The cache answers with an optional inside an optional. value_or flattens it, so "no
        // entry" and "an entry without a picture" both end up as no value. The reset keeps a
        // picture from an earlier send from showing through when the list is empty.
        lastCachedPreview.reset();
        if (!home._missions.isEmpty())
            lastCachedPreview = home._cachedDevicePreview(home._deviceMissionPreviewCacheKey(device, home._missions.first()))
                                    .value_or(std::nullopt);
        // Read after the send, so the version this send has just kept is included. The newest
        // comes first.
        versions = home._missionVersions(device, *mission);
        return ui.messages;
    }

    // Our temporary files anywhere on the device (mission folders, previews, Download).
    QStringList leftovers() const
    {
        // The temporary names begin with a dot, so the search would miss them without
        // QDir::Hidden. The match is case-sensitive and looks at the whole path, and an empty list
        // means that the send cleaned up after itself.
        QStringList found;
        QDirIterator it(sim.deviceRoot(kSerial), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains(QStringLiteral("zelvobridge")))
                found << path;
        }
        return found;
    }

    AdbSim sim;
    QTemporaryDir work;
    QString uuid;
    QString kmzHost;
    QString previewHost;
    QByteArray oldKmz;
    QByteArray oldPreview;
    QByteArray newKmz;
    QString localPath;
    QStringList lastDialogs;
    QStringList lastDetails;
    QList<Mission> lastMissions;
    std::optional<QByteArray> lastCachedPreview;   // the row's picture right after the send
    // The kept versions as they stood after the latest send.
    QList<MissionVersion> versions;
};

TEST_F(SendSafetyTest, ASendReplacesBothFilesInFourDeviceRequestsAndKeepsTheOldVersion)
{
    // The -1 stands for "the question was never asked" and is ruled out below. Otherwise it is the
    // number of adb calls made before the yes, so mid() leaves just the calls that the send made
    // afterwards.
    qsizetype atConfirmation = -1;
    const auto messages = send([&] { atConfirmation = sim.invocations().size(); });
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last().kind, MessageKind::success) << messages.last().text.toStdString();
    EXPECT_EQ(readFile(kmzHost), newKmz);
    const QByteArray preview = readFile(previewHost);
    EXPECT_NE(preview, oldPreview);
    EXPECT_TRUE(preview.startsWith("\xFF\xD8\xFF")) << "the preview is a JPEG";
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();

    // From the confirmation to done: read + two pushes + the committing command.
    const QList<QStringList> calls = sim.invocations().mid(atConfirmation);
    ASSERT_GE(atConfirmation, 0);
    EXPECT_EQ(calls.size(), 4);
    // kill-server stops the adb server that all adb clients on the machine share, so a send must
    // not resort to it.
    for (const QStringList &call : calls)
        EXPECT_FALSE(call.contains(QStringLiteral("kill-server")));

    // The device's old files are kept, byte for byte, and the list shows the mission as it is now.
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(readFile(versions.first().kmzFile), oldKmz);
    EXPECT_EQ(readFile(versions.first().previewFile), oldPreview);
    ASSERT_EQ(lastMissions.size(), 1);
    EXPECT_EQ(lastMissions.first().waypointCount, 7);
    // Its time is the device file's, so the row keeps its place in the newest-first order, and
    // its picture is the new one at once, not the old one until a re-read.
    EXPECT_EQ(lastMissions.first().modifiedAt.toSecsSinceEpoch(), QFileInfo(kmzHost).lastModified().toSecsSinceEpoch());
    EXPECT_EQ(lastCachedPreview, std::optional<QByteArray>(preview));
}

// One way to break a send. The faults object replaces the device's whole faults field, so nothing
// of the previous case stays armed.
struct FaultCase {
    const char *name;
    QJsonObject faults;
    const char *stateKey;  // what the message must say about the mission
};

TEST_F(SendSafetyTest, EveryBreakLeavesTheWholeOldMissionAndSaysSo)
{
    const QList<FaultCase> cases = {
        {"cable pulled during the KMZ push",
         {{QStringLiteral("push_break"), QJsonArray{QJsonObject{{QStringLiteral("match"), QStringLiteral(".kmz")},
                                                               {QStringLiteral("after_bytes"), 100}}}}},
         "missionStateUnchanged"},
        {"cable pulled during the preview push",
         {{QStringLiteral("push_break"), QJsonArray{QJsonObject{{QStringLiteral("match"), QStringLiteral("map_preview")},
                                                               {QStringLiteral("after_bytes"), 10}}}}},
         "missionStateUnchanged"},
        {"device gone before the first push",
         {{QStringLiteral("vanish_on"), QJsonArray{QStringLiteral("push /")}}}, "missionStateUnchanged"},
        {"device gone between the two pushes",
         {{QStringLiteral("vanish_on"), QJsonArray{QStringLiteral("preview.jpg /sdcard")}}}, "missionStateUnchanged"},
        {"device gone before the commit", {{QStringLiteral("vanish_on"), QJsonArray{QStringLiteral("ZBOK")}}},
         "missionStateUnchanged"},
        // adb says the push went through, yet the device holds other bytes: only the digest
        // check of the committing command can tell (a truncated copy would pass a check by name).
        {"the KMZ arrives with one byte changed",
         {{QStringLiteral("push_corrupt"), QJsonArray{QJsonObject{{QStringLiteral("match"), QStringLiteral(".kmz")},
                                                                 {QStringLiteral("mode"), QStringLiteral("flip")}}}}},
         "missionStateUnchanged"},
        {"the KMZ arrives one byte short",
         {{QStringLiteral("push_corrupt"), QJsonArray{QJsonObject{{QStringLiteral("match"), QStringLiteral(".kmz")},
                                                                 {QStringLiteral("mode"), QStringLiteral("truncate")}}}}},
         "missionStateUnchanged"},
        {"the preview arrives with one byte changed",
         {{QStringLiteral("push_corrupt"), QJsonArray{QJsonObject{{QStringLiteral("match"), QStringLiteral("map_preview")},
                                                                 {QStringLiteral("mode"), QStringLiteral("flip")}}}}},
         "missionStateUnchanged"},
        {"the KMZ cannot be moved into place",
         {{QStringLiteral("mv_fail"), QJsonArray{QJsonObject{{QStringLiteral("src"), QStringLiteral(".kmz.zelvobridge_tmp")}}}}},
         "missionStateUnchanged"},
        {"the preview cannot be moved after the KMZ was",
         {{QStringLiteral("mv_fail"), QJsonArray{QJsonObject{{QStringLiteral("src"), QStringLiteral(".jpg.zelvobridge_tmp")}}}}},
         "missionStateUnchanged"},
        {"the move fails and so does putting the old KMZ back",
         {{QStringLiteral("mv_fail"),
           QJsonArray{QJsonObject{{QStringLiteral("src"), QStringLiteral(".kmz.zelvobridge_tmp")}, {QStringLiteral("times"), 1}},
                      QJsonObject{{QStringLiteral("src"), QStringLiteral(".kmz.zelvobridge_old")}, {QStringLiteral("times"), 1}}}}},
         "missionStateRestored"},
    };
    for (const FaultCase &fault : cases) {
        SCOPED_TRACE(fault.name);
        writeFile(kmzHost, oldKmz);
        writeFile(previewHost, oldPreview);
        sim.setDeviceField(kSerial, QStringLiteral("faults"), fault.faults);
        QFile::remove(sim.tempPath() + QStringLiteral("/sim.json.mv.") + kSerial);

        const auto messages = send();

        EXPECT_EQ(readFile(kmzHost), oldKmz);
        EXPECT_EQ(readFile(previewHost), oldPreview);
        ASSERT_FALSE(messages.isEmpty());
        const MessageRecord &last = messages.last();
        EXPECT_EQ(last.kind, MessageKind::failure);
        EXPECT_TRUE(last.text.startsWith(english(QStringLiteral("sendFailedHeadline"), {{QStringLiteral("device"), QStringLiteral("Pixel 7")}}))) << last.text.toStdString();
        EXPECT_TRUE(last.text.contains(english(QString::fromLatin1(fault.stateKey)))) << last.text.toStdString();
        // The technical text is one click away, not in the message.
        ASSERT_FALSE(lastDetails.isEmpty());
        EXPECT_FALSE(last.text.contains(QStringLiteral("adb")));
        // "Details" gives the tool's first line and names the log; the command line and the
        // tool's whole output are in the log only.
        EXPECT_FALSE(lastDetails.last().section(QLatin1Char('\n'), 0, 0).trimmed().isEmpty());
        EXPECT_FALSE(lastDetails.last().contains(QStringLiteral("Command:"))) << lastDetails.last().toStdString();
        EXPECT_TRUE(lastDetails.last().contains(QStringLiteral("startup.log"))) << lastDetails.last().toStdString();

        // Back on the cable without faults: the next send cleans up and goes through.
        sim.setDeviceField(kSerial, QStringLiteral("faults"), QJsonObject{});
        sim.reconnect(kSerial);
        const auto again = send();
        ASSERT_FALSE(again.isEmpty());
        EXPECT_EQ(again.last().kind, MessageKind::success) << again.last().text.toStdString();
        EXPECT_EQ(readFile(kmzHost), newKmz);
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    }
}

// A DJI RC refuses pushes into the flight app's folder: both files go into Download, are copied
// beside their targets with `cat` by the committing command, and only then moved into place.
TEST_F(SendSafetyTest, ADjiRcControllerGetsTheMissionThroughDownloadAndABreakThereCostsNothing)
{
    // Pushes below this path are refused in both halves of the test, which leaves Download as the
    // way in.
    const QJsonArray appFolder{QStringLiteral("/sdcard/Android/data/")};
    sim.setDeviceField(kSerial, QStringLiteral("model"), QStringLiteral("DJI RC Pro 2"));
    // What a listing learns about a serial is asked through a static function, so it outlives this
    // local transport and reaches the one that the send creates. The send builds its Device by
    // hand and doesn't list first, hence the explicit listing. It has to follow the change of
    // model.
    const auto listController = [&] {
        AdbTransport adb;
        syncWait(adb.getConnectedDevices());
        ASSERT_TRUE(AdbTransport::isDjiRcControllerSerial(kSerial));
    };

    // The cable is pulled while the KMZ travels to Download.
    sim.setDeviceField(kSerial, QStringLiteral("faults"),
                       QJsonObject{{QStringLiteral("push_denied"), appFolder},
                                   {QStringLiteral("push_break"),
                                    QJsonArray{QJsonObject{{QStringLiteral("match"), QStringLiteral("/sdcard/Download/")},
                                                           {QStringLiteral("after_bytes"), 100}}}}});
    listController();
    const auto broken = send();
    ASSERT_FALSE(broken.isEmpty());
    EXPECT_EQ(broken.last().kind, MessageKind::failure);
    EXPECT_TRUE(broken.last().text.contains(english(QStringLiteral("missionStateUnchanged")))) << broken.last().text.toStdString();
    EXPECT_EQ(readFile(kmzHost), oldKmz);
    EXPECT_EQ(readFile(previewHost), oldPreview);

    // Setting the field again drops push_break but keeps push_denied, so the second send still has
    // to take the way through Download.
    sim.setDeviceField(kSerial, QStringLiteral("faults"), QJsonObject{{QStringLiteral("push_denied"), appFolder}});
    sim.reconnect(kSerial);
    listController();
    qsizetype atConfirmation = -1;
    const auto messages = send([&] { atConfirmation = sim.invocations().size(); });
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last().kind, MessageKind::success) << messages.last().text.toStdString();
    EXPECT_EQ(readFile(kmzHost), newKmz);
    EXPECT_TRUE(readFile(previewHost).startsWith("\xFF\xD8\xFF"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    const QList<QStringList> calls = sim.invocations().mid(atConfirmation);
    // The same four calls as on an ordinary phone: copying from Download is part of the committing
    // command and costs no request of its own.
    EXPECT_EQ(calls.size(), 4);
    for (const QStringList &call : calls) {
        // A push reads "-s, serial, push, source, target", so index 2 is the verb and index 4 the
        // target. value() gives an empty string past the end, so shorter calls are skipped without
        // a bounds check.
        if (call.value(2) == QStringLiteral("push"))
            EXPECT_TRUE(call.value(4).startsWith(QStringLiteral("/sdcard/Download/.zelvobridge_push_"))) << call.join(' ').toStdString();
    }
}

TEST_F(SendSafetyTest, WhatAnInterruptedCommitLeftIsRepairedAtTheNextContact)
{
    // The names have to match what the commit itself uses: hidden, beside the target and built
    // from the uuid. For a uuid U the KMZ set aside is ".U.kmz.zelvobridge_old" in the mission's
    // folder.
    const QString aside = QFileInfo(kmzHost).path() + QStringLiteral("/.") + uuid + QStringLiteral(".kmz.zelvobridge_old");
    const QString stagedPreview = QFileInfo(previewHost).path() + QStringLiteral("/.") + uuid + QStringLiteral(".jpg.zelvobridge_tmp");
    // The damage is done at the confirmation, after the mission has been loaded with its KMZ in
    // place. The repair therefore has to happen within the send, before it reads the old files.
    const auto messages = send([&] {
        // What a cable pulled in the middle of an earlier committing command left: the old KMZ set
        // aside, the new one not yet in place, a staged preview and a copy in Download.
        ASSERT_TRUE(QFile::rename(kmzHost, aside));
        writeFile(stagedPreview, "half");
        writeFile(sim.deviceRoot(kSerial) + QStringLiteral("/Download/.zelvobridge_push_1_2_3.tmp"), "stale");
    });
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last().kind, MessageKind::success) << messages.last().text.toStdString();
    EXPECT_EQ(readFile(kmzHost), newKmz);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    // The old mission was put back before anything else, so it is the one kept for undo.
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(readFile(versions.first().kmzFile), oldKmz);
}

TEST_F(SendSafetyTest, RestorePutsBackTheExactBytesOfTheChosenVersion)
{
    send();                                    // keeps the original as version 1
    // Nine waypoints against seven in the first plan, so the original, the first send and the
    // second send all differ and a mix-up of versions can't go unnoticed.
    const QByteArray second = makeTypicalMissionKmz(9, 1, QStringLiteral("zelvoBridge"));
    writeFile(localPath, second);
    send();                                    // keeps the first send's mission; the original is now version 2
    // The results of the two sends are not looked at above. These two checks stand in for that:
    // both sends kept a version, and the device now holds the second plan.
    ASSERT_EQ(versions.size(), 2);
    ASSERT_EQ(readFile(kmzHost), second);

    // A new page that took part in neither send, so the versions it finds can only come from the
    // store on disk. Only the restore question has an answer prepared.
    ScriptedHomeUi ui;
    ui.answer(QStringLiteral("restoreVersion"), QStringLiteral("yes"));
    HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
    home.initHeadless();
    home.missionVersionStoreRoot = work.path() + QStringLiteral("/versions");
    const Device device{kSerial, QStringLiteral("Pixel 7"), ConnectionType::adb};
    home._selectedDevice = device;
    const auto mission = syncWait(home._missionServiceForDevice(device)->loadMissionByUuid(device, uuid, QString()));
    ASSERT_TRUE(mission);
    home._missions = {*mission};
    home._selectedMission = mission;
    // Versions count from the newest: 1 is the seven-waypoint mission that the second send
    // replaced, 2 is the original. The restore keeps the nine-waypoint mission in turn, so the
    // list grows from two to three and its first entry is that mission.
    syncWait(home._restoreMissionVersion(*mission, 2));

    EXPECT_EQ(readFile(kmzHost), oldKmz);
    EXPECT_EQ(readFile(previewHost), oldPreview);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(QLatin1Char(' ')).toStdString();
    ASSERT_FALSE(ui.messages.isEmpty());
    EXPECT_EQ(ui.messages.last().text, english(QStringLiteral("missionRestored")));
    EXPECT_EQ(ui.dialogKinds(), QStringList{QStringLiteral("restoreVersion")});
    // What the restore replaced is kept too, so the restore itself can be undone.
    const QList<MissionVersion> after = home._missionVersions(device, *mission);
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(readFile(after.first().kmzFile), second);
    ASSERT_EQ(home._missions.size(), 1);
    // The simulator made the original mission, so the expected number is counted from its bytes
    // and not written down here.
    EXPECT_EQ(home._missions.first().waypointCount, KmzWaypointParser::countWaypoints(oldKmz));
}

TEST_F(SendSafetyTest, AnUnpluggedDeviceIsNoticedBeforeAnyDialog)
{
    qsizetype listed = 0;
    ScriptedHomeUi ui;
    HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
    home.initHeadless();
    Device device;
    device.id = kSerial;
    device.name = QStringLiteral("Pixel 7");
    device.connectionType = ConnectionType::adb;
    home._selectedDevice = device;
    const auto mission = syncWait(home._missionServiceForDevice(device)->loadMissionByUuid(device, uuid, QString()));
    ASSERT_TRUE(mission.has_value());
    home._missions = {*mission};
    home._selectedMission = mission;
    // Unplugged between the mission load and the send button.
    sim.setDeviceField(kSerial, QStringLiteral("state"), QStringLiteral("offline"));
    // Counted after the mission was loaded, so the calls looked at below belong to the send alone.
    listed = sim.invocations().size();
    LocalMission local;
    local.fileName = QStringLiteral("Plan.kmz");
    local.path = localPath;
    syncWait(home._sendLocalMissionToSelectedDevice(local));

    EXPECT_TRUE(ui.dialogs.isEmpty());
    ASSERT_FALSE(ui.messages.isEmpty());
    // english() is called without parameters here, which leaves the placeholder in the text, and
    // the device's name is then put in by hand.
    EXPECT_EQ(ui.messages.first().text,
              english(QStringLiteral("deviceNoLongerConnected")).replace(QStringLiteral("{device}"), QStringLiteral("Pixel 7")));
    EXPECT_EQ(readFile(kmzHost), oldKmz);
    // One listing, no device command.
    const QList<QStringList> calls = sim.invocations().mid(listed);
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.first(), QStringList{QStringLiteral("devices")});
}

} // namespace
