// Freeing a phone on Linux: the desktop's gvfs MTP backend is released through gio (the
// desktop keeps working), other programs are stopped by pid with SIGTERM and then SIGKILL, and
// nothing of another user, nothing sensitive, is ever signalled. Real child processes.

#include "support/device_home_harness.h"
#include "support/usb_sim.h"

#include "core/async/sync_wait.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

QStringList labelsOf(const QList<UsbBlockingProcess> &blockers)
{
    QStringList result;
    for (const auto &b : blockers)
        result << b.label;
    return result;
}

// A child that stays until killed; with ignoreTerm it shrugs SIGTERM off.
std::unique_ptr<QProcess> startChild(bool ignoreTerm, const QStringList &prefix = {})
{
    // The script prints "ready" only after the signal handler is set, and the wait for output
    // below holds the caller until then. Without it a SIGTERM could arrive while Python is still
    // starting and end the child that is meant to ignore it. The flush is needed because Python
    // buffers output to a pipe.
    auto child = std::make_unique<QProcess>();
    const QString script = ignoreTerm
                               ? QStringLiteral("import signal,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                                "print('ready', flush=True)\ntime.sleep(60)\n")
                               : QStringLiteral("import time\nprint('ready', flush=True)\ntime.sleep(60)\n");
    QStringList args = prefix;
    args << QStringLiteral("/usr/bin/python3") << QStringLiteral("-c") << script;
    // The first element is the program: python3 itself, or the head of the prefix with python3
    // among its arguments. start takes the list by reference, so it sees it without the element
    // that takeFirst removed.
    child->start(args.takeFirst(), args);
    EXPECT_TRUE(child->waitForStarted(5000));
    EXPECT_TRUE(child->waitForReadyRead(10000));
    return child;
}

class UsbReleaseTest : public ::testing::Test {
protected:
    DeviceHomeHarness h;
    UsbSim sim;
};

TEST_F(UsbReleaseTest, GvfsHeldPhoneIsReleasedThroughGioAndBecomesReadable)
{
    // A Pixel that gvfs mounted and holds: its mount is listed, but the phone cannot be read.
    sim.addSysfsDevice(QStringLiteral("1-2"), QStringLiteral("Google"), QStringLiteral("Pixel 7"), QStringLiteral("ZB0MTP01"),
                       QStringLiteral("18d1"), 1, 7);
    const QString holder = sim.addProcHolder(4242, QStringLiteral("gvfsd-mtp"), QStringLiteral("/dev/bus/usb/001/007"));
    sim.addProcess(4242, QStringLiteral("gvfsd-mtp"),
                   QStringLiteral("/usr/libexec/gvfsd-mtp --spawner :1.7 /org/gtk/gvfs/exec_spaw/2"));
    sim.addMount(QStringLiteral("Canon EOS"), QStringLiteral("gphoto2://Canon_Inc._Canon_Digital_Camera/"), {}, {});
    sim.addMount(QStringLiteral("Other phone"), QStringLiteral("mtp://SAMSUNG_SAMSUNG_Android_R58OTHER/"), {}, {});
    sim.addMount(QStringLiteral("Pixel 7"), QStringLiteral("mtp://Google_Pixel_7_ZB0MTP01/"), {holder}, {4242});

    auto mtp = std::make_shared<HeldMtpTransport>();
    mtp->devices = {Device{QStringLiteral("mtp-native:ZB0MTP01"), QStringLiteral("MTP Pixel 7"), ConnectionType::mtp}};
    mtp->blocked = [holder] { return QFileInfo::exists(holder); };
    h.transports.mtp = mtp;
    HomePageState &state = h.start();
    state.setUsbPlatform(sim.platform(UsbHostSystem::linuxOs));
    syncWait(state._refreshDevices());

    ASSERT_TRUE(state._selectedDevice);
    EXPECT_EQ(state._selectedDevice->id, "mtp-ioreg:ZB0MTP01");
    EXPECT_TRUE(state._showSelectedMtpUnreadableIndicator());

    h.ui.answer(QStringLiteral("mtpAccessBlocked"), QStringLiteral("closeBlockingApps"));
    h.ui.answer(QStringLiteral("closeUsbApps"), QStringLiteral("yesCloseApps"));
    syncWait(state._showSelectedMtpReadabilityInfo());

    ASSERT_EQ(h.ui.dialogKinds(), QStringList({"mtpAccessBlocked", "closeUsbApps"}));
    const DialogRequest &access = h.ui.dialogs[0];
    QStringList chips;
    for (const DialogBlock &b : access.blocks) {
        for (const DialogChip &c : b.chips)
            chips << c.text;
    }
    EXPECT_EQ(chips, QStringList({"Exclusive USB lock holder: gvfsd-mtp"}));
    EXPECT_EQ(h.ui.dialogs[1].body, "These apps may block USB access:\n\n• GNOME MTP backend (gvfsd-mtp)\n\nDo you want "
                                    "ZelvoBridge to close them now and continue?");
    // Only this phone's mount is released; nothing is signalled.
    EXPECT_EQ(sim.callLines(QStringLiteral("gio")),
              QStringList({"gio mount -l", "gio mount -u mtp://Google_Pixel_7_ZB0MTP01/"}));
    EXPECT_EQ(h.indexOfPrefix(QStringLiteral("[MTP] SIGTERM")), -1);

    ASSERT_TRUE(state._selectedDevice);
    EXPECT_EQ(state._selectedDevice->id, "mtp-native:ZB0MTP01");
    EXPECT_FALSE(state._showSelectedMtpUnreadableIndicator());
    // The phone's readable route is recognised as the same phone, not as a new device.
    EXPECT_TRUE(h.logged(QStringLiteral("MTP became readable after closing \"GNOME MTP backend (gvfsd-mtp)\". Stop closing "
                                        "additional apps.")));
}

TEST_F(UsbReleaseTest, PhoneReadableThroughItsGvfsMountHasNoIssue)
{
    sim.addSysfsDevice(QStringLiteral("1-2"), QStringLiteral("Google"), QStringLiteral("Pixel 7"), QStringLiteral("ZB0MTP01"),
                       QStringLiteral("18d1"), 1, 7);
    // The same backend holds the same node as in the test before, but here the phone is reached
    // through the gvfs mount itself, so the holder is no obstacle.
    sim.addProcHolder(4242, QStringLiteral("gvfsd-mtp"), QStringLiteral("/dev/bus/usb/001/007"));
    auto mtp = std::make_shared<HeldMtpTransport>();
    mtp->devices = {Device{QStringLiteral("mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_7_ZB0MTP01"),
                           QStringLiteral("Pixel 7"), ConnectionType::mtp}};
    h.transports.mtp = mtp;
    HomePageState &state = h.start();
    state._smartMode = false;
    state.setUsbPlatform(sim.platform(UsbHostSystem::linuxOs));
    syncWait(state._refreshDevices());

    for (const Device &d : state._devices)
        EXPECT_EQ(state._mtpReadabilityIssueFor(d), MtpUsbReadabilityIssue::none) << d.id.toStdString();
    // Also shows that the list was not empty, in which case the loop above would have checked
    // nothing.
    ASSERT_TRUE(state._selectedDevice);
    EXPECT_FALSE(state._showSelectedMtpUnreadableIndicator());
}

TEST_F(UsbReleaseTest, ProgramsAreStoppedByPidWithTermThenKillButNeverAnotherUsersOrASensitiveOne)
{
    // One child for each way to end: this one needs SIGKILL, the next one goes at SIGTERM.
    auto stubborn = startChild(true);
    auto polite = startChild(false);
    std::unique_ptr<QProcess> foreign;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // Only root can start a child under another user, so without root or setpriv the checks on it
    // are skipped. Root could also signal that child, so its survival shows that the ownership
    // check held it back and not the kernel.
    if (::getuid() == 0 && !setpriv.isEmpty())
        foreign = startChild(false, {setpriv, QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                     QStringLiteral("--clear-groups")});
    auto sensitive = startChild(false);

    // Keeps the simulator's configuration, including its recorded pauses, but reads the real
    // /proc, because the pids below belong to real processes.
    UsbDiagnosisConfig config = sim.platform(UsbHostSystem::linuxOs)->config();
    config.procRoot = QStringLiteral("/proc");
    QStringList logged;
    config.log = [&](const QString &line) { logged << line; };
    UsbDiagnosisPlatform platform(config);

    const int stubbornPid = int(stubborn->processId());
    const int politePid = int(polite->processId());
    // The first two labels differ in prefix and case, yet both must count as Shotwell when that
    // app is closed. The third is a program that must be left running even when it is named
    // outright.
    QList<UsbBlockingProcess> blockers = {{QStringLiteral("Shotwell"), stubbornPid},
                                          {QStringLiteral("USB owner: shotwell"), politePid},
                                          {QStringLiteral("Dropbox"), int(sensitive->processId())}};
    if (foreign)
        blockers.append({QStringLiteral("Shotwell"), int(foreign->processId())});

    syncWait(platform.closeApp(QStringLiteral("Shotwell"), blockers, QString()));
    syncWait(platform.closeApp(QStringLiteral("Dropbox"), blockers, QString()));

    EXPECT_TRUE(stubborn->waitForFinished(5000));
    EXPECT_TRUE(polite->waitForFinished(5000));
    EXPECT_TRUE(logged.contains(QStringLiteral("[MTP] pid %1 still running: SIGKILL sent").arg(stubbornPid)));
    // One pause between SIGTERM and SIGKILL serves both Shotwell pids, and the refused Dropbox
    // call adds none.
    EXPECT_EQ(sim.sleeps, QList<int>({350}));
    EXPECT_EQ(sensitive->state(), QProcess::Running);
    if (foreign) {
        EXPECT_EQ(foreign->state(), QProcess::Running);
        EXPECT_TRUE(logged.contains(
            QStringLiteral("[MTP] not stopping pid %1: it belongs to another user").arg(foreign->processId())));
        foreign->kill();
        foreign->waitForFinished(5000);
    }
    // The children that were spared are still running, so the test ends them itself.
    sensitive->kill();
    sensitive->waitForFinished(5000);
}

TEST_F(UsbReleaseTest, SimulatedProcessFoldersNeverLeadToSignals)
{
    auto child = startChild(false);
    // The process folder stays the simulated one while the pid is that of a real child. A pid from
    // such a folder must not be signalled, since on the real machine it may belong to anything.
    UsbDiagnosisPlatform platform(sim.platform(UsbHostSystem::linuxOs)->config());   // fixture /proc
    syncWait(platform.closeApp(QStringLiteral("digiKam"), {{QStringLiteral("digiKam"), int(child->processId())}}, QString()));
    // False means that the 300 ms passed without the child ending, so no signal stopped it.
    EXPECT_FALSE(child->waitForFinished(300));
    child->kill();
    child->waitForFinished(5000);
}

} // namespace
