// The home controller over the real MTP transport and the real mtp_bridge serving a folder
// (--root), and over a gvfs-style mounted phone: device refresh, mission list, send (KMZ and
// preview replaced), download, a phone that another program holds and a locked one.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/missions/mission_service.h"
#include "core/platform/app_paths.h"
#include "core/transports/mtp_transport.h"
#include "support/mtp_home_rig.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"
#include "support/usb_sim.h"
#include "support/xfer_fakes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Runs HomePageState without a window against a phone that is really a folder under a temporary
// directory. The fixture plants missions there with a script, wraps the bridge binary in a shell
// script aimed at that folder, and hands the controller a transport table whose ADB side is empty.
// Tests refresh devices first, because that fills the selection and the mission list, and then
// send or download. Results are checked in the controller's state and log as well as in the
// folder's own files. MtpTransport's settings are static, so they are reset before and after each
// test.
const auto *const qtEnv = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

class MtpHomeTest : public MtpHomeRig {};

TEST_F(MtpHomeTest, SendAndDownloadOverTheBridgePhone)
{
    zelvo::syncWait(home->_refreshDevices());
    ASSERT_TRUE(home->_selectedDevice.has_value());
    EXPECT_EQ(home->_selectedDevice->id, QStringLiteral("mtp-native:ZBHOME1"));
    ASSERT_EQ(home->_missions.size(), 3);
    EXPECT_EQ(home->_missions.first().storageLabel, QStringLiteral("Internal shared storage"));
    EXPECT_TRUE(loggedContaining(QStringLiteral("MTP: native libmtp backend active for 1 device(s).")));

    const std::optional<Mission> target = missionByUuid(uuid);
    ASSERT_TRUE(target.has_value());
    // The catalogue addresses the storage by id; the bridge resolves it.
    EXPECT_TRUE(target->kmzPath.startsWith(QStringLiteral("mtp-storage-65537/Android/data/dji.go.v5/files/waypoint/")));
    const QString hostKmz = phone + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/") + uuid
                            + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    const QString hostPreview = phone + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/map_preview/")
                                + uuid + QLatin1Char('/') + uuid + QStringLiteral(".jpg");
    const QByteArray oldPreview = xferReadFile(hostPreview);
    ASSERT_FALSE(oldPreview.isEmpty());

    home->_selectedMission = target;
    const QString localPath = dir.path() + QStringLiteral("/local/Lake loop.kmz");
    const QByteArray localBytes = xferMakeKmz(QStringLiteral("ZelvoRoute"), 6);
    xferWriteFile(localPath, localBytes);
    LocalMission local;
    local.fileName = QStringLiteral("Lake loop.kmz");
    local.path = localPath;
    local.modifiedAt = QFileInfo(localPath).lastModified();
    home->_localMissions = {local};
    home->_selectedLocalMission = local;
    acceptEverything();
    int successes = 0;
    QObject::connect(home.get(), &HomePageState::sendSucceeded, [&](const QString &) { ++successes; });

    zelvo::syncWait(home->_sendLocalMissionToSelectedDevice(local));

    EXPECT_EQ(successes, 1);
    EXPECT_EQ(xferReadFile(hostKmz), localBytes);
    const QByteArray newPreview = xferReadFile(hostPreview);
    EXPECT_NE(newPreview, oldPreview);
    EXPECT_TRUE(newPreview.startsWith("\xFF\xD8")) << "the preview keeps the device's JPEG format";
    EXPECT_EQ(QDir(QFileInfo(hostKmz).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    // (Background preview reads may be in flight now; only the send's staging must be gone.)
    EXPECT_TRUE(QDir(tmp).entryList({QStringLiteral("zelvobridge_overwrite_*")}, QDir::Dirs | QDir::Hidden).isEmpty());

    // And back: the device mission lands in the local folder, under the name it was sent from.
    const QString downloads = dir.path() + QStringLiteral("/downloads");
    QDir().mkpath(downloads);
    home->_localFolderPath = downloads;
    zelvo::syncWait(home->_downloadMissionKmz(*home->_selectedMission));
    EXPECT_EQ(xferReadFile(downloads + QStringLiteral("/Lake loop.kmz")), localBytes);
}

TEST_F(MtpHomeTest, SendInterruptedHalfWayLeavesTheDeviceMissionIntact)
{
    zelvo::syncWait(home->_refreshDevices());
    const std::optional<Mission> target = missionByUuid(uuid);
    ASSERT_TRUE(target.has_value());
    const QString hostKmz = phone + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/") + uuid
                            + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    const QByteArray before = xferReadFile(hostKmz);
    ASSERT_FALSE(before.isEmpty());

    home->_selectedMission = target;
    const QString localPath = dir.path() + QStringLiteral("/local/Big.kmz");
    xferWriteFile(localPath, xferMakeKmz(QStringLiteral("ZelvoRoute"), 40));
    LocalMission local;
    local.fileName = QStringLiteral("Big.kmz");
    local.path = localPath;
    local.modifiedAt = QFileInfo(localPath).lastModified();
    acceptEverything();
    QStringList failedPhases;
    // Collects the phase of each failure, so a size of 1 below means that two failed attempts
    // reach the user as one report.
    QObject::connect(home.get(), &HomePageState::sendFailed, [&](const QString &phase, const QString &) { failedPhases << phase; });
    // Every put stops half-way, the retry included.
    xferWriteFile(faults, "runs=-1\nonly=put\nmode=interrupt\n");

    // The refresh above ran before the fault file existed. With only=put the bridge's other
    // commands keep working, so the send fails in the transfer itself.
    zelvo::syncWait(home->_sendLocalMissionToSelectedDevice(local));

    EXPECT_EQ(failedPhases.size(), 1);
    EXPECT_EQ(xferReadFile(hostKmz), before);
    // The user reads what became of the mission; the bridge's reason is behind "Details".
    bool failureShown = false;
    for (const auto &m : ui.messages)
        failureShown = failureShown || m.kind == MessageKind::failure;
    EXPECT_TRUE(failureShown);
    bool reasonKept = false;
    // The bridge's own error text has to survive the way up through the transport and the
    // controller.
    for (const QString &details : ui.failureDetails)
        reasonKept = reasonKept || details.contains(QStringLiteral("PTP_ERROR_IO"));
    EXPECT_TRUE(reasonKept) << ui.failureDetails.join(QLatin1Char('\n')).toStdString();
}

TEST_F(MtpHomeTest, PhoneHeldByAnotherProgramIsShownWithWhatToDo)
{
    xferWriteFile(faults, "runs=1\nonly=devices\nexit=0\nmessage=Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel 8, "
                          "serial=ZBHOME1: unable to initialize device. libusb_claim_interface() = -3\n");
    zelvo::syncWait(home->_refreshDevices());
    EXPECT_TRUE(loggedContaining(QStringLiteral("MTP device scan error: ")));
    EXPECT_TRUE(loggedContaining(QStringLiteral("MTP_DETECTED_BUT_UNREADABLE")));
    EXPECT_FALSE(home->_selectedDevice.has_value());
    // The phone is in the picker as held, and the device panel says what to do about it.
    ASSERT_EQ(home->_pendingDevices.size(), 1);
    EXPECT_EQ(home->_pendingDevices.first().device.id, QStringLiteral("mtp-native:ZBHOME1"));
    EXPECT_EQ(home->_pendingDevices.first().device.name, QStringLiteral("MTP Google Pixel 8"));
    EXPECT_EQ(home->_pendingDevices.first().state, DeviceState::held);
    const QString advice = home->_deviceAdviceText().value_or(QString());
    EXPECT_TRUE(advice.contains(QStringLiteral("Google Pixel 8 is held by another program"))) << advice.toStdString();
    EXPECT_TRUE(advice.contains(QStringLiteral("Close that program and keep the phone unlocked"))) << advice.toStdString();
    // The bridge found it as an MTP phone: it is in File transfer mode already.
    EXPECT_FALSE(advice.contains(QStringLiteral("File transfer"))) << advice.toStdString();

    // Released: the next refresh reads it, and the advice is gone.
    zelvo::syncWait(home->_refreshDevices());
    ASSERT_TRUE(home->_selectedDevice.has_value());
    EXPECT_TRUE(home->_pendingDevices.isEmpty());
    EXPECT_FALSE(home->_deviceAdviceText().has_value());
    EXPECT_EQ(home->_missions.size(), 3);
}

TEST_F(MtpHomeTest, HeldPhoneKeepsTheRedMarkAndTheProgramsToCloseOfTheUsbDiagnosis)
{
    // The USB list shows the same phone, and gvfs holds its device node.
    UsbSim sim;
    sim.addSysfsDevice(QStringLiteral("1-2"), QStringLiteral("Google"), QStringLiteral("Pixel 8"), QStringLiteral("ZBHOME1"),
                       QStringLiteral("18d1"), 1, 7);
    sim.addProcHolder(4242, QStringLiteral("gvfsd-mtp"), QStringLiteral("/dev/bus/usb/001/007"));
    sim.addProcess(4242, QStringLiteral("gvfsd-mtp"),
                   QStringLiteral("/usr/libexec/gvfsd-mtp --spawner :1.7 /org/gtk/gvfs/exec_spaw/2"));
    home->setUsbPlatform(sim.platform(UsbHostSystem::linuxOs));
    xferWriteFile(faults, "runs=1\nonly=devices\nexit=0\nmessage=Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel 8, "
                          "serial=ZBHOME1: unable to initialize device. libusb_claim_interface() = -3\n");
    zelvo::syncWait(home->_refreshDevices());

    // Listed once, as the held entry with its advice.
    const QList<Device> picker = home->_pickerDevices();
    ASSERT_EQ(picker.size(), 1);
    EXPECT_EQ(picker.first().id, QStringLiteral("mtp-native:ZBHOME1"));
    ASSERT_TRUE(home->_selectedPendingDevice.has_value());
    EXPECT_EQ(home->_selectedDeviceState(), DeviceState::held);
    const QString advice = home->_deviceAdviceText().value_or(QString());
    EXPECT_TRUE(advice.contains(QStringLiteral("Google Pixel 8 is held by another program"))) << advice.toStdString();
    // The red "!" stays, and behind it the dialog names the program and offers to close it.
    EXPECT_TRUE(home->_showSelectedMtpUnreadableIndicator());
    ui.answer(QStringLiteral("mtpAccessBlocked"), QStringLiteral("close"));
    zelvo::syncWait(home->_showSelectedMtpReadabilityInfo());
    ASSERT_EQ(ui.dialogKinds(), QStringList({"mtpAccessBlocked"}));
    QStringList chips;
    for (const DialogBlock &b : ui.dialogs.first().blocks) {
        for (const DialogChip &c : b.chips)
            chips << c.text;
    }
    EXPECT_EQ(chips, QStringList({"Exclusive USB lock holder: gvfsd-mtp"}));
    QStringList actions;
    for (const DialogAction &a : ui.dialogs.first().actions)
        actions << a.id;
    EXPECT_TRUE(actions.contains(QStringLiteral("closeBlockingApps"))) << actions.join(QLatin1Char(' ')).toStdString();

    // Released: the phone is read, and the mark goes with the held entry.
    zelvo::syncWait(home->_refreshDevices());
    ASSERT_TRUE(home->_selectedDevice.has_value());
    EXPECT_EQ(home->_selectedDevice->id, QStringLiteral("mtp-native:ZBHOME1"));
    EXPECT_FALSE(home->_showSelectedMtpUnreadableIndicator());
    EXPECT_EQ(home->_pickerDevices().size(), 1);
}

TEST_F(MtpHomeTest, LockedPhoneIsToldToUnlockAndReadsOnceUnlocked)
{
    // A locked phone (or one not in file transfer) shows the computer no storage at all.
    const QString storage = phone + QStringLiteral("/Internal shared storage");
    const QString away = dir.path() + QStringLiteral("/while-locked");
    ASSERT_TRUE(QDir().rename(storage, away));
    zelvo::syncWait(home->_refreshDevices());
    ASSERT_TRUE(home->_selectedDevice.has_value());
    EXPECT_TRUE(home->_missions.isEmpty());
    EXPECT_EQ(home->_selectedDeviceState(), DeviceState::locked);
    const QString advice = home->_deviceAdviceText().value_or(QString());
    EXPECT_TRUE(advice.contains(QStringLiteral("Unlock the phone and choose File transfer"))) << advice.toStdString();
    EXPECT_FALSE(advice.contains(QStringLiteral("iPhone"))) << advice.toStdString();

    // Unlocked: the retry the watcher makes while it stays locked finds the missions.
    ASSERT_TRUE(QDir().rename(away, storage));
    home->_retryLockedSelectedDevice();
    zelvo::syncWait(settleDetachedTasks());
    EXPECT_EQ(home->_missions.size(), 3);
    EXPECT_EQ(home->_selectedDeviceState(), DeviceState::ready);
    EXPECT_FALSE(home->_deviceAdviceText().has_value());
}

TEST_F(MtpHomeTest, GvfsMountedPhoneIsListedAndReadWhenTheBridgeCannotOpenIt)
{
    // The mount's name ends in the serial that the fault message below also reports, which ties
    // the two together as one phone.
    const QString mount = gvfs + QStringLiteral("/mtp:host=Google_Pixel_8_ZBHOME1");
    // Two missions, against three in the bridge's folder, so the count checked below shows which
    // of the two was read.
    const QStringList mounted = makeMissions(mount + QStringLiteral("/Internal shared storage"), 2);
    // An ADB phone's root remembered earlier names the same mounted folder as the MTP root does:
    // each mission is still listed once.
    MissionService::_rememberPreferredWaypointRoot(Device{QStringLiteral("R58ADB"), QStringLiteral("Pixel"), ConnectionType::adb},
                                                   QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint"));
    // The bridge sees the phone but gvfs holds it.
    xferWriteFile(faults, "runs=-1\nonly=devices\nexit=0\nmessage=Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel 8, "
                          "serial=ZBHOME1: unable to initialize device. libusb_claim_interface() = -3\n");
    zelvo::syncWait(home->_refreshDevices());
    // The mounted copy covers the unreadable device, so the scan must not report an error.
    EXPECT_FALSE(loggedContaining(QStringLiteral("MTP_DETECTED_BUT_UNREADABLE")));
    ASSERT_TRUE(home->_selectedDevice.has_value());
    // A mounted phone is identified by its folder path, not by its serial.
    EXPECT_EQ(home->_selectedDevice->id, QStringLiteral("mtp-fs:") + mount);
    ASSERT_EQ(home->_missions.size(), 2);
    const std::optional<Mission> first = missionByUuid(mounted.first());
    ASSERT_TRUE(first.has_value());

    // Send over the mount: the file is replaced whole.
    home->_selectedMission = first;
    const QString localPath = dir.path() + QStringLiteral("/local/Ridge.kmz");
    const QByteArray localBytes = xferMakeKmz(QStringLiteral("ZelvoRoute"), 4);
    xferWriteFile(localPath, localBytes);
    LocalMission local;
    local.fileName = QStringLiteral("Ridge.kmz");
    local.path = localPath;
    local.modifiedAt = QFileInfo(localPath).lastModified();
    acceptEverything();
    zelvo::syncWait(home->_sendLocalMissionToSelectedDevice(local));
    const QString hostKmz = mount + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/")
                            + first->uuid + QLatin1Char('/') + first->uuid + QStringLiteral(".kmz");
    EXPECT_EQ(xferReadFile(hostKmz), localBytes);
}

TEST_F(MtpHomeTest, AnotherDeviceChosenEndsThePhonesReadsAndStartsNoneOfTheQueuedOnes)
{
    // Two phones: the bridge's, and one mounted by the desktop.
    const QString mount = gvfs + QStringLiteral("/mtp:host=Samsung_Galaxy_S23_ZBMOUNT2");
    makeMissions(mount + QStringLiteral("/Internal shared storage"), 1);
    MtpTransport::setTimeLimitScalePercent(10000); // a hung read would otherwise end at its own limit
    zelvo::syncWait(home->_refreshDevices());
    ASSERT_TRUE(home->_selectedDevice.has_value());
    const Device a = *home->_selectedDevice;
    ASSERT_EQ(a.id, QStringLiteral("mtp-native:ZBHOME1"));
    std::optional<Device> b;
    for (const Device &d : home->_devices)
        if (d.id.startsWith(QStringLiteral("mtp-fs:")))
            b = d;
    ASSERT_TRUE(b.has_value());
    zelvo::syncWait(settleDetachedTasks());
    ASSERT_EQ(home->_missions.size(), 3);

    // From now on every read of A's files hangs: one preview read is under way, the next waits
    // its turn behind it.
    xferWriteFile(faults, "runs=-1\nonly=get\nmode=hang\n---\nruns=-1\nonly=fetch\nmode=hang\n");
    const auto first = home->_devicePreviewFuture(home->_missions.at(0));
    const auto second = home->_devicePreviewFuture(home->_missions.at(1));
    const QString groupA = deviceReadGroup(a);
    ASSERT_TRUE(waitUntil([&] { return !runningChildProcessIds(groupA).isEmpty(); }));
    const QList<qint64> readsOfA = runningChildProcessIds(groupA);
    ASSERT_EQ(readsOfA.size(), 1);

    zelvo::syncWait(home->_onDeviceChosen(*b));
    EXPECT_TRUE(waitUntil([&] { return first.isFinished() && second.isFinished(); }));
    zelvo::syncWait(settleDetachedTasks());
    EXPECT_TRUE(runningChildProcessIds(groupA).isEmpty());
    for (const qint64 pid : readsOfA)
        EXPECT_NE(::kill(pid_t(pid), 0), 0) << pid;
    // The read that waited its turn never started a bridge of its own.
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), QStringLiteral("--"), QStringLiteral("--root ") + phone});
    pgrep.waitForFinished(10000);
    EXPECT_EQ(pgrep.readAllStandardOutput().trimmed(), QByteArray());
    // B is read, and nothing of A's ended reads was kept as "no preview".
    ASSERT_EQ(home->_missions.size(), 1);
    EXPECT_FALSE(home->_cachedDevicePreview(home->_deviceMissionPreviewCacheKey(a, home->_missions.first())));
}

} // namespace
