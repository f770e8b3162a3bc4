// Why an MTP phone cannot be read and freeing it: the blocker search, the classification, the
// explanation dialogs and the one-by-one close loop, run against the stand-in system tools.

#include "support/device_home_harness.h"
#include "support/usb_sim.h"

#include "core/async/sync_wait.h"
#include "core/l10n/app_localizations.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Flattens each blocker to "label#pid", such as "Dropbox#5000", so that a single list comparison
// checks the name, the process and the order together.
QStringList labels(const QList<UsbBlockingProcess> &blockers)
{
    QStringList result;
    for (const auto &b : blockers)
        result << b.label + QStringLiteral("#") + QString::number(b.pid);
    return result;
}

// Reduces a dialog to its layout. A box also carries its role as a number, as in "box:3", so the
// expected strings depend on the numeric values of that enum. The switch has no default branch: a
// kind it does not list adds no entry, and the result is then shorter than the block list.
QStringList blockKinds(const DialogRequest &request)
{
    QStringList kinds;
    for (const DialogBlock &b : request.blocks) {
        switch (b.kind) {
        case DialogBlock::Kind::box:
            kinds << QStringLiteral("box:") + QString::number(int(b.role));
            break;
        case DialogBlock::Kind::heading:
            kinds << QStringLiteral("heading");
            break;
        case DialogBlock::Kind::text:
            kinds << QStringLiteral("text");
            break;
        case DialogBlock::Kind::chips:
            kinds << QStringLiteral("chips");
            break;
        }
    }
    return kinds;
}

// Compares whole blocks for equality, not for a substring, and looks at the text field alone. A
// banner's detail and the chip texts have to be checked separately.
bool hasText(const DialogRequest &request, const QString &text)
{
    return std::any_of(request.blocks.cbegin(), request.blocks.cend(), [&](const DialogBlock &b) { return b.text == text; });
}

// Takes the first chips block and returns an empty list when the dialog has none, so callers
// assert the size before they index into it.
QList<DialogChip> chipsOf(const DialogRequest &request)
{
    for (const DialogBlock &b : request.blocks) {
        if (b.kind == DialogBlock::Kind::chips)
            return b.chips;
    }
    return {};
}

// Appends the button's style to its id: a filled button reads "closeBlockingApps(filled)" and a
// text button "close(text)". One comparison then covers which buttons exist, their order and their
// look.
QStringList actionIds(const DialogRequest &request)
{
    QStringList ids;
    for (const auto &a : request.actions)
        ids << a.id + (a.emphasized ? QStringLiteral("(filled)") : QString()) + (a.textButton ? QStringLiteral("(text)") : QString());
    return ids;
}

// GoogleTest builds a new fixture for each test, so calls, dialogs and processes recorded in one
// test do not reach the next. The MTP transport is shared: the harness gets it in start(), and the
// fixture keeps its own pointer so that a test can change devices and blocking while the page is
// running.
class HomeUsbDiagnosisTest : public ::testing::Test {
protected:
    DeviceHomeHarness h;
    UsbSim sim;
    std::shared_ptr<HeldMtpTransport> mtp = std::make_shared<HeldMtpTransport>();

    // The transport goes into the harness before h.start() creates the page, while the platform
    // can be set only once the page exists. Tests that need both systems call setUsbPlatform again
    // on the same page instead of starting a second one.
    HomePageState &start(UsbHostSystem system)
    {
        h.transports.mtp = mtp;
        HomePageState &state = h.start();
        state.setUsbPlatform(sim.platform(system));
        return state;
    }
    // Returns the first dialog of that kind, or null. The pointer refers to an element of
    // h.ui.dialogs, so it must not be used after that list is cleared or grows.
    const DialogRequest *dialog(const QString &kind) const
    {
        for (const auto &d : h.ui.dialogs) {
            if (d.kind == kind)
                return &d;
        }
        return nullptr;
    }
};

// ---- Blocker search -----------------------------------------------------------------------

TEST_F(HomeUsbDiagnosisTest, MacosOwnersComeFirstThenTableMatchesOncePerPid)
{
    HomePageState &state = start(UsbHostSystem::macos);
    sim.setIoregFixture(QStringLiteral("ioreg_phones.txt"));   // owner: pid 812, Preview
    sim.addProcess(812, QStringLiteral("Preview"), QStringLiteral("/System/Applications/Preview.app/Contents/MacOS/Preview"));
    sim.addProcess(300, QStringLiteral("ptpcamerad"), QStringLiteral("/usr/libexec/ptpcamerad"));
    sim.addProcess(901, QStringLiteral("Google Drive"),
                   QStringLiteral("/Applications/Google Drive.app/Contents/MacOS/Google Drive --crash_handler"));

    // Pid 812 is known as the USB owner and also runs as a process, yet it is expected once, under
    // its owner label. The other two follow in table order: the camera daemon precedes Google
    // Drive, which is not alphabetical.
    const auto blockers = syncWait(state._detectMtpBlockingProcesses());
    EXPECT_EQ(labels(blockers),
              QStringList({"USB owner: Preview#812", "PTPCamera daemon#300", "Google Drive#901"}));
    const QStringList pgrep = sim.callLines(QStringLiteral("pgrep"));
    // Pins the number of pattern searches on macOS. Adding or removing a searched program changes
    // the 12, and also the first or last line if it sits at an end of the table. The assert stops
    // the test before first() and last() could run on an empty list.
    ASSERT_EQ(pgrep.size(), 12);
    EXPECT_EQ(pgrep.first(), "pgrep -f -l PTPCamera");
    EXPECT_EQ(pgrep.last(), "pgrep -f -l Litchi Hub Bridge.app/Contents/MacOS/Litchi Hub Bridge");
    // Read before the direct scan below, so the single ioreg call belongs to the blocker search
    // alone.
    EXPECT_EQ(sim.callLines(QStringLiteral("ioreg")), QStringList({"ioreg -p IOUSB -l -w 0"}));
    EXPECT_EQ(syncWait(state._scanAndroidMtpDevicesFromIoreg()).size(), 5);
}

TEST_F(HomeUsbDiagnosisTest, LinuxOwnersAreTheProcessesHoldingThePhonesDeviceNode)
{
    // The phone sits on bus 1 as device 7, which corresponds to the node /dev/bus/usb/001/007 with
    // both numbers padded to three digits. Of the four processes that hold a node, one remains:
    // the bridge and this test process are skipped as our own, and cheese holds 001/008, the
    // webcam.
    HomePageState &state = start(UsbHostSystem::linuxOs);
    sim.addSysfsDevice(QStringLiteral("1-2"), QStringLiteral("Google"), QStringLiteral("Pixel 7"),
                       QStringLiteral("ZB0MTP01"), QStringLiteral("18d1"), 1, 7);
    sim.addSysfsDevice(QStringLiteral("1-3"), QStringLiteral("Logitech"), QStringLiteral("HD Webcam C920"), QString(),
                       QStringLiteral("046d"), 1, 8);
    sim.addProcHolder(4242, QStringLiteral("gvfsd-mtp"), QStringLiteral("/dev/bus/usb/001/007"));
    sim.addProcHolder(4300, QStringLiteral("mtp_bridge"), QStringLiteral("/dev/bus/usb/001/007"));   // ours
    sim.addProcHolder(int(QCoreApplication::applicationPid()), QStringLiteral("unit_test"),
                      QStringLiteral("/dev/bus/usb/001/007"));
    sim.addProcHolder(5100, QStringLiteral("cheese"), QStringLiteral("/dev/bus/usb/001/008"));   // the webcam, not a phone
    sim.addProcess(4242, QStringLiteral("gvfsd-mtp"),
                   QStringLiteral("/usr/libexec/gvfsd-mtp --spawner :1.7 /org/gtk/gvfs/exec_spaw/2"));
    sim.addProcess(5000, QStringLiteral("dropbox"),
                   QStringLiteral("/home/pilot/.dropbox-dist/dropbox-lnx.x86_64-190.4.6383/dropbox"));
    // The word shotwell occurs here only in an argument of vim. The process must not be reported,
    // so a hit somewhere in the command line is not enough to make it a blocker.
    sim.addProcess(6000, QStringLiteral("vim"), QStringLiteral("vim shotwell-notes.txt"));

    const auto blockers = syncWait(state._detectMtpBlockingProcesses());
    // Process 4242 is both the node's holder and a match by name, and is listed once as owner.
    // Dropbox holds no node and is found by its process alone, so it comes second and has no owner
    // prefix.
    EXPECT_EQ(labels(blockers), QStringList({"USB owner: gvfsd-mtp#4242", "Dropbox#5000"}));
    // Linux needs -a here, where macOS uses -l: with the Linux pgrep, -l prints just the process
    // name and -a the full command line.
    EXPECT_TRUE(sim.callLines(QStringLiteral("pgrep")).contains("pgrep -f -a gvfsd-mtp"));
    EXPECT_EQ(state._unreadableMtpIssueForContext(blockers, true, false), MtpUsbReadabilityIssue::blockedByApps);
    // The owner label "USB owner: gvfsd-mtp" is translated to the program's display name before it
    // is offered for closing. Dropbox goes to the other list, the programs that are named to the
    // user but not stopped.
    EXPECT_EQ(state._closableUsbAppsFromBlockers(blockers), QStringList({"GNOME MTP backend (gvfsd-mtp)"}));
    EXPECT_EQ(state._sensitiveUsbAppsFromBlockers(blockers), QStringList({"Dropbox"}));
}

// A strong signal decides first: an exclusive owner, Preview on macOS, or the gvfs or KDE MTP
// worker on Linux gives blockedByApps. Weaker blockers give likelyNotFileTransfer, unless a
// camera-stack program was closed at most 120 seconds ago, which gives needsUsbReenumeration. The
// rows at 120 and 121 seconds fix that limit as inclusive. Strength depends on the system: "Apple
// Preview" counts on macOS but not on Linux.
TEST_F(HomeUsbDiagnosisTest, IssueFollowsStrongSignalsAndTheRecentCameraStackClose)
{
    struct Case {
        UsbHostSystem system;
        QList<UsbBlockingProcess> blockers;
        // Empty means that no close has been recorded, which is different from a close zero
        // seconds ago.
        std::optional<int> closedSecondsAgo;
        MtpUsbReadabilityIssue issue;
    };
    using I = MtpUsbReadabilityIssue;
    const QList<Case> cases = {
        {UsbHostSystem::macos, {{"Apple Preview", 1}}, std::nullopt, I::blockedByApps},
        {UsbHostSystem::macos, {{"Google Drive", 1}}, std::nullopt, I::likelyNotFileTransfer},
        {UsbHostSystem::macos, {{"Google Drive", 1}}, 120, I::needsUsbReenumeration},
        {UsbHostSystem::macos, {{"Google Drive", 1}}, 121, I::likelyNotFileTransfer},
        {UsbHostSystem::macos, {{"PTPCamera daemon", 1}}, std::nullopt, I::likelyNotFileTransfer},
        {UsbHostSystem::macos, {{"USB owner: Foo", 1}}, std::nullopt, I::blockedByApps},
        {UsbHostSystem::linuxOs, {{"GNOME MTP backend (gvfsd-mtp)", 1}}, std::nullopt, I::blockedByApps},
        {UsbHostSystem::linuxOs, {{"KDE MTP worker (kio_mtp)", 1}}, std::nullopt, I::blockedByApps},
        {UsbHostSystem::linuxOs, {{"GNOME camera backend (gvfsd-gphoto2)", 1}}, std::nullopt, I::likelyNotFileTransfer},
        {UsbHostSystem::linuxOs, {{"Nextcloud", 1}}, 30, I::needsUsbReenumeration},
        {UsbHostSystem::linuxOs, {{"Apple Preview", 1}}, std::nullopt, I::likelyNotFileTransfer},
    };
    HomePageState &state = start(UsbHostSystem::macos);
    for (const Case &c : cases) {
        state.setUsbPlatform(sim.platform(c.system));
        // All rows share one page, so the close time has to be cleared first. Without this the
        // last row would inherit the 30 seconds of the Nextcloud row and come out as
        // needsUsbReenumeration instead of likelyNotFileTransfer.
        state._lastCameraUsbStackAppClosedAt.reset();
        if (c.closedSecondsAgo)
            state._lastCameraUsbStackAppClosedAt = h.clock.now().addSecs(-*c.closedSecondsAgo);
        EXPECT_EQ(state._unreadableMtpIssueForContext(c.blockers, true, false), c.issue)
            << c.blockers.first().label.toStdString();
        // With the last argument true the answer is none, whatever blockers and close time the row
        // has set up.
        EXPECT_EQ(state._unreadableMtpIssueForContext(c.blockers, true, true), MtpUsbReadabilityIssue::none);
    }
}

// ---- Dialogs ------------------------------------------------------------------------------

TEST_F(HomeUsbDiagnosisTest, AccessDialogShowsOwnerFirstAndOffersToCloseOnlyClosablePrograms)
{
    HomePageState &state = start(UsbHostSystem::macos);
    // The owner is deliberately second in the input. The dialog has to move it to the front, while
    // Google Drive and the camera daemon keep their relative order behind it.
    const QList<UsbBlockingProcess> blockers = {{"Google Drive", 901}, {"USB owner: Preview", 812}, {"PTPCamera daemon", 300}};
    // The queued answer is the plain close button, so the dialog ends without starting the close
    // loop.
    h.ui.answer(QStringLiteral("mtpAccessBlocked"), QStringLiteral("close"));
    syncWait(state._showMtpAccessBlockedDialog(blockers));

    const DialogRequest *d = dialog(QStringLiteral("mtpAccessBlocked"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->title, "USB device detected, but not accessible");
    // One banner with what is wrong and why, then the processes, then the steps.
    EXPECT_EQ(blockKinds(*d), QStringList({"box:3", "heading", "chips", "text", "text", "text", "text", "text"}));
    EXPECT_EQ(d->blocks[0].text, "ZelvoBridge can see the USB device, but something is preventing access to it.");
    // The banner's detail names the strongest known cause. An owner gives this text, a requested
    // re-plug gives the re-plug advice, and with no blockers at all the detail is empty.
    EXPECT_EQ(d->blocks[0].detail, "An exclusive USB lock was detected: this is the most likely root cause.");
    EXPECT_EQ(d->blocks[1].text, "Detected processes that may be locking USB:");
    EXPECT_EQ(d->blocks[3].text, "Close any apps that may be using USB resources.");
    // Preview and the camera daemon also take phones in Photo transfer mode: the mode is worth checking.
    EXPECT_EQ(d->blocks[4].text, "USB mode check: On phone/controller: set USB mode to File transfer (MTP).");
    const auto chips = chipsOf(*d);
    ASSERT_EQ(chips.size(), 3);
    EXPECT_EQ(chips[0].text, "Exclusive USB lock holder: Preview");
    EXPECT_TRUE(chips[0].highlighted);
    EXPECT_EQ(chips[1].text, "Google Drive");
    EXPECT_FALSE(chips[1].highlighted);
    EXPECT_EQ(chips[2].text, "PTPCamera daemon");
    // The program list is one text block with line breaks inside it, so the whole string has to
    // match, including order and bullets.
    EXPECT_TRUE(hasText(*d, "• OpenMTP\n• Android File Transfer\n• Apple Preview\n• iMovie\n• Litchi Hub Bridge\n• Google "
                            "Drive\n• Dropbox\n• OneDrive"));
    // Preview is present here only as "USB owner: Preview". The separate Preview hint goes with
    // the label "Apple Preview", so it must not appear next to the owner banner.
    EXPECT_FALSE(hasText(*d, "Apple Preview is active: close Preview, then press Refresh."));
    EXPECT_EQ(actionIds(*d), QStringList({"closeBlockingApps(filled)", "close(text)"}));
    // Closing works on program names, not on labels: the owner prefix is removed and "PTPCamera
    // daemon" becomes "PTPCamera". Google Drive is left out of this list and appears in the
    // sensitive one, so the close button never covers it.
    EXPECT_EQ(state._closableUsbAppsFromBlockers(blockers), QStringList({"Preview", "PTPCamera"}));
    EXPECT_EQ(state._sensitiveUsbAppsFromBlockers(blockers), QStringList({"Google Drive"}));
    // The open flag has to be down again once the dialog has been answered; a flag left set would
    // make the page believe that the dialog is still on screen.
    EXPECT_FALSE(state._mtpAccessDialogOpen);
}

TEST_F(HomeUsbDiagnosisTest, AccessDialogVariants)
{
    HomePageState &state = start(UsbHostSystem::macos);
    state._smartMode = false;   // the toolbar shows Refresh
    // Nothing found: no chips, no close button.
    syncWait(state._showMtpAccessBlockedDialog({}));
    // The preview hint, an app chip highlighted without any owner, and the re-plug advice.
    syncWait(state._showMtpAccessBlockedDialog({{"Apple Preview", 5}, {"Dropbox", 6}}, true));
    // On Linux: the gvfs hint and the Linux list of programs.
    state.setUsbPlatform(sim.platform(UsbHostSystem::linuxOs));
    syncWait(state._showMtpAccessBlockedDialog({{"USB owner: gvfsd-mtp", 4242}}));
    // The three dialogs are read by index in the order shown above. The references taken below
    // stay valid because no further dialog is opened in this test.
    ASSERT_EQ(h.ui.dialogs.size(), 3);
    const QString modeCheck = QStringLiteral("USB mode check: On phone/controller: set USB mode to File transfer (MTP).");

    const DialogRequest &none = h.ui.dialogs[0];
    // Without blockers the banner changes role from 3 to 0, and a text block with "Unknown
    // process" takes the place of the chips. The close button goes too, as there is nothing to
    // close.
    EXPECT_EQ(blockKinds(none), QStringList({"box:0", "heading", "text", "text", "text", "text", "text", "text"}));
    EXPECT_TRUE(none.blocks[0].detail.isEmpty());
    EXPECT_EQ(none.blocks[1].text, "No blocking process was identified automatically.");
    EXPECT_EQ(none.blocks[2].text, "• Unknown process");
    EXPECT_TRUE(hasText(none, modeCheck));
    EXPECT_EQ(actionIds(none), QStringList({"close(text)"}));

    const DialogRequest &preview = h.ui.dialogs[1];
    EXPECT_EQ(blockKinds(preview).mid(0, 4), QStringList({"box:3", "heading", "chips", "text"}));
    // This detail comes from the second argument, true. The list contains no owner, so the lock
    // text would be wrong here.
    EXPECT_EQ(preview.blocks[0].detail, zelvo::tr(QStringLiteral("mtpReenumerationHintBody")));
    EXPECT_EQ(preview.blocks[3].text, "Apple Preview is active: close Preview, then press Refresh.");
    const auto chips = chipsOf(preview);
    ASSERT_EQ(chips.size(), 2);
    // A strong program label is highlighted even without an owner, while Dropbox, a weak signal,
    // stays plain.
    EXPECT_TRUE(chips[0].highlighted);
    EXPECT_FALSE(chips[1].highlighted);

    // gvfs only opens phones that offer MTP: the phone is in File transfer mode already.
    const DialogRequest &gvfs = h.ui.dialogs[2];
    EXPECT_EQ(chipsOf(gvfs).first().text, "Exclusive USB lock holder: gvfsd-mtp");
    EXPECT_TRUE(hasText(gvfs, zelvo::tr(QStringLiteral("mtpAccessBlockedGvfsHint"))));
    EXPECT_FALSE(hasText(gvfs, modeCheck));
    EXPECT_TRUE(hasText(gvfs, zelvo::tr(QStringLiteral("appsToCloseListLinux"))));
    EXPECT_TRUE(zelvo::tr(QStringLiteral("appsToCloseListLinux")).contains(QStringLiteral("Rapid Photo Downloader")));
    EXPECT_EQ(actionIds(gvfs), QStringList({"closeBlockingApps(filled)", "close(text)"}));
    // Two rules hold for all three variants: there is exactly one banner, and the gvfs hint and
    // the USB mode check never appear together, since they give opposite accounts of the phone's
    // mode.
    for (const DialogRequest &d : h.ui.dialogs) {
        EXPECT_EQ(blockKinds(d).filter(QStringLiteral("box:")).size(), 1) << "one banner";
        EXPECT_FALSE(hasText(d, zelvo::tr(QStringLiteral("mtpAccessBlockedGvfsHint"))) && hasText(d, modeCheck));
    }
}

// Refresh is only named while the toolbar shows its button; in Smart mode with the automatic USB
// refresh running, the texts say the list follows by itself.
TEST_F(HomeUsbDiagnosisTest, RefreshAdviceMatchesTheButtonsOnScreen)
{
    HomePageState &state = start(UsbHostSystem::macos);
    struct Row {
        bool smart;
        bool autoRefresh;
        bool paused;
        bool buttonShown;
    };
    // The button is hidden in one combination: Smart mode on, automatic refresh on and not paused.
    // Each of the other rows changes one of these three flags, and each change alone brings the
    // button back.
    const Row rows[] = {
        {true, true, false, false},
        {true, true, true, true},
        {true, false, false, true},
        {false, true, false, true},
    };
    for (const Row &row : rows) {
        const std::string where = "smart=" + std::to_string(row.smart) + " auto=" + std::to_string(row.autoRefresh) +
                                  " paused=" + std::to_string(row.paused);
        state._smartMode = row.smart;
        state._autoUsbRefreshEnabled = row.autoRefresh;
        state._autoRefreshPaused = row.paused;
        // An assert, because the text checks below are meaningful only when the button state is
        // the one the row intends.
        ASSERT_EQ(state._refreshDevicesButtonShown(), row.buttonShown) << where;
        // Cleared for each row so that indexes 0, 1 and 2 mean the same three dialogs every time.
        h.ui.dialogs.clear();
        syncWait(state._showMtpUnreadableHintDialog());
        syncWait(state._showMtpAccessBlockedDialog({{"Apple Preview", 5}}));
        state._lastRefreshScanErrors = {{ConnectionType::mtp, QStringLiteral("MTP_DETECTED_BUT_UNREADABLE: busy")}};
        syncWait(state._showMtpPhoneLockedHintDialog());
        ASSERT_EQ(h.ui.dialogKinds(), QStringList({"mtpUnreadableHint", "mtpAccessBlocked", "mtpPhoneLockedHint"}));

        // Two of the dialogs keep their words in the body and the blocked dialog keeps them in
        // blocks. They are joined into one string, so a single stray "press Refresh" in any of
        // them fails the row where the button is hidden.
        QStringList shown{h.ui.dialogs[0].body, h.ui.dialogs[2].body};
        for (const DialogBlock &b : h.ui.dialogs[1].blocks)
            shown << b.text;
        const QString all = shown.join(QLatin1Char('\n'));
        EXPECT_EQ(all.contains(QStringLiteral("press Refresh")), row.buttonShown) << where << "\n" << all.toStdString();
        EXPECT_EQ(h.ui.dialogs[0].body, zelvo::tr(row.buttonShown ? QStringLiteral("mtpUnreadableHintBody")
                                                                  : QStringLiteral("mtpUnreadableHintBodyAutoRefresh")))
            << where;
        // The counterpart of the check above: each row must contain exactly one of the two
        // phrases, so the advice is neither missing nor contradictory.
        EXPECT_EQ(all.contains(QStringLiteral("by itself")), !row.buttonShown) << where;
    }
}

// A phone the bridge sees but cannot open offers MTP already: it is told to unlock and allow, not
// to switch to File transfer.
TEST_F(HomeUsbDiagnosisTest, APhoneAlreadyInFileTransferIsNotAskedToSwitchToIt)
{
    HomePageState &state = start(UsbHostSystem::macos);
    const Device phone = mtpDevice("mtp-ioreg:E", "MTP SAMSUNG_Android");
    // The issue is stored under _deviceKey, the key by which the page finds it again for this
    // phone. With this issue and no scan error, the same phone gets mtpModeHint, as the table in
    // the next test shows.
    state._mtpReadabilityIssues.insert(HomePageState::_deviceKey(phone), MtpUsbReadabilityIssue::likelyNotFileTransfer);
    // An MTP scan error that starts with this marker turns the explanation from the mode hint into
    // the locked-phone hint: the bridge saw an MTP interface, so the mode is already right.
    state._lastRefreshScanErrors = {{ConnectionType::mtp, QStringLiteral("MTP_DETECTED_BUT_UNREADABLE: MTP device detected "
                                                                         "but cannot be accessed.")}};
    syncWait(state._showMtpReadabilityWarningForDevice(phone));
    ASSERT_EQ(h.ui.dialogKinds(), QStringList({"mtpPhoneLockedHint"}));
    const QString body = h.ui.dialogs.first().body;
    EXPECT_EQ(h.ui.dialogs.first().title, "USB device not readable");
    EXPECT_TRUE(body.startsWith(QStringLiteral("The phone is in File transfer mode")));
    EXPECT_TRUE(body.contains(QStringLiteral("Unlock the phone")));
    EXPECT_FALSE(body.contains(QStringLiteral("set USB mode"), Qt::CaseInsensitive));
    EXPECT_FALSE(body.contains(QStringLiteral("switch USB mode"), Qt::CaseInsensitive));
    EXPECT_FALSE(state._mtpModeHintDialogOpen);

    // Another transport's failure says nothing about the phone's USB mode.
    h.ui.dialogs.clear();
    // The marker text is the same but the failure belongs to adb. The connection type has to match
    // too, so the choice falls back to the mode hint.
    state._lastRefreshScanErrors = {{ConnectionType::adb, QStringLiteral("MTP_DETECTED_BUT_UNREADABLE")}};
    syncWait(state._showMtpReadabilityWarningForDevice(phone));
    EXPECT_EQ(h.ui.dialogKinds(), QStringList({"mtpModeHint"}));
}

TEST_F(HomeUsbDiagnosisTest, ExplanationFitsTheIssueAndOpensOnceAtATime)
{
    HomePageState &state = start(UsbHostSystem::macos);
    struct Case {
        Device device;
        MtpUsbReadabilityIssue issue;
        QString dialogKind;   // empty: none
    };
    using I = MtpUsbReadabilityIssue;
    // The issue is looked at first: none shows nothing, and both blockedByApps and
    // needsUsbReenumeration open the access dialog. For likelyNotFileTransfer the device name
    // decides: a DJI RC gets its own text, "SAMSUNG_Android" and "(ADB match)" get the mode hint,
    // and a plain name gets the general one.
    const QList<Case> cases = {
        {mtpDevice("mtp-ioreg:A", "MTP Pixel 7"), I::none, QString()},
        {mtpDevice("mtp-ioreg:B", "MTP DJI RC"), I::likelyNotFileTransfer, "djiRcMtpUnsupported"},
        {mtpDevice("mtp-ioreg:C", "MTP Pixel 7"), I::blockedByApps, "mtpAccessBlocked"},
        {mtpDevice("mtp-ioreg:D", "MTP Pixel 7"), I::needsUsbReenumeration, "mtpAccessBlocked"},
        {mtpDevice("mtp-ioreg:E", "MTP SAMSUNG_Android"), I::likelyNotFileTransfer, "mtpModeHint"},
        {mtpDevice("mtp-ioreg:F", "MTP Pixel 7 (ADB match)"), I::likelyNotFileTransfer, "mtpModeHint"},
        {mtpDevice("mtp-ioreg:G", "MTP Pixel 7"), I::likelyNotFileTransfer, "mtpUnreadableHint"},
    };
    for (const Case &c : cases) {
        h.ui.dialogs.clear();
        // Every row has its own device id, so the stored issues do not overwrite each other. The
        // entry for G stays in the map and is used again after the loop.
        state._mtpReadabilityIssues.insert(HomePageState::_deviceKey(c.device), c.issue);
        syncWait(state._showMtpReadabilityWarningForDevice(c.device));
        EXPECT_EQ(h.ui.dialogKinds(), c.dialogKind.isEmpty() ? QStringList() : QStringList{c.dialogKind})
            << c.device.id.toStdString();
    }
    // This is the dialog of the last row, as the list is cleared for each one. The text has two
    // versions, depending on whether Refresh is on screen, so only its first 60 characters are
    // compared.
    EXPECT_EQ(h.ui.dialogs.first().body.left(60), zelvo::tr(QStringLiteral("mtpUnreadableHintBody")).left(60));

    // A second press of the red indicator while the hint is still open shows nothing more.
    h.ui.dialogs.clear();
    state._devices = {mtpDevice("mtp-ioreg:G", "MTP Pixel 7")};
    state._selectedDevice = state._devices.first();
    // The indicator is on because the loop stored likelyNotFileTransfer for this same device.
    EXPECT_TRUE(state._showSelectedMtpUnreadableIndicator());
    // Setting the flag by hand acts as a hint that is still open; the call below must return
    // without adding a second dialog.
    state._mtpUnreadableHintDialogOpen = true;
    syncWait(state._showSelectedMtpReadabilityInfo());
    EXPECT_TRUE(h.ui.dialogs.isEmpty());
}

// ---- Close loop ---------------------------------------------------------------------------

class CloseLoopTest : public HomeUsbDiagnosisTest {
protected:
    // One Samsung phone in the registry, blocked by Preview (exclusive owner) and OpenMTP; the
    // bridge reads it once the program named `holder` is gone.
    HomePageState &startBlocked(const QString &holder, bool smart)
    {
        HomePageState &state = start(UsbHostSystem::macos);
        state._smartMode = smart;
        sim.setIoregFixture(QStringLiteral("ioreg_one_phone.txt"));
        sim.addProcess(812, QStringLiteral("Preview"), QStringLiteral("/System/Applications/Preview.app/Contents/MacOS/Preview"));
        sim.addProcess(813, QStringLiteral("OpenMTP"), QStringLiteral("/Applications/OpenMTP.app/Contents/MacOS/OpenMTP"));
        sim.addProcess(901, QStringLiteral("Google Drive"), QStringLiteral("/Applications/Google Drive.app/Contents/MacOS/Google Drive"));
        // The bridge reports the same serial as the registry phone, R58M12345, under the prefix
        // mtp-native instead of mtp-ioreg.
        mtp->devices = {mtpDevice("mtp-native:R58M12345", "MTP Galaxy S21")};
        // Asked again on each call, so the phone becomes readable as soon as the process leaves
        // the simulator. The holder is captured by value because the function runs long after
        // startBlocked has returned. Any name other than "Preview" means OpenMTP, pid 813.
        mtp->blocked = [this, holder] {
            const int pid = holder == QStringLiteral("Preview") ? 812 : 813;
            return sim.processPids().contains(pid);
        };
        // The first refresh comes last, when fixture, processes and blocking are all in place, so
        // that it stores the blocked state from which the tests start.
        syncWait(state._refreshDevices());
        return state;
    }
};

TEST_F(CloseLoopTest, RefreshMarksTheRegistryPhoneBlockedWithItsBlockers)
{
    HomePageState &state = startBlocked(QStringLiteral("Preview"), true);
    ASSERT_TRUE(state._selectedDevice);
    // While the bridge is blocked, the entry shown is the registry's, as its prefix tells.
    EXPECT_EQ(state._selectedDevice->id, "mtp-ioreg:R58M12345");
    EXPECT_TRUE(state._showSelectedMtpUnreadableIndicator());
    EXPECT_EQ(state._mtpReadabilityIssueFor(*state._selectedDevice), MtpUsbReadabilityIssue::blockedByApps);
    // Google Drive, pid 901, precedes OpenMTP, pid 813: after the owner the order is that of the
    // program table, not of the pids.
    EXPECT_EQ(labels(state._mtpBlockersFor(*state._selectedDevice)),
              QStringList({"USB owner: Preview#812", "Google Drive#901", "OpenMTP#813"}));
}

TEST_F(CloseLoopTest, DecliningEveryProgramClosesNothingAndRefreshesOnce)
{
    HomePageState &state = startBlocked(QStringLiteral("Preview"), false);
    // startBlocked has already refreshed, so the log count is compared as a difference.
    const int refreshesBefore = h.count(QStringLiteral("Refreshing connected devices..."));
    h.ui.answer(QStringLiteral("mtpAccessBlocked"), QStringLiteral("closeBlockingApps"));
    // The two answers are used in order: "no" for Preview, then a dismissal for OpenMTP. Both
    // count as declining. Google Drive gets no question of its own because it is on the sensitive
    // list.
    h.ui.answer(QStringLiteral("closeUsbApps"), QStringLiteral("no"));
    h.ui.answer(QStringLiteral("closeUsbApps"), DialogAnswer{});   // dismissed
    syncWait(state._showSelectedMtpReadabilityInfo());

    // Still nothing readable: the programs it never stops are named.
    EXPECT_EQ(h.ui.dialogKinds(), QStringList({"mtpAccessBlocked", "closeUsbApps", "closeUsbApps", "sensitiveUsbApps"}));
    EXPECT_EQ(h.ui.dialogs[1].body, "These apps may block USB access:\n\n• Preview\n\nDo you want ZelvoBridge to close them "
                                    "now and continue?");
    EXPECT_TRUE(h.ui.dialogs[2].body.contains("• OpenMTP"));
    EXPECT_TRUE(sim.callLines(QStringLiteral("killall")).isEmpty());
    EXPECT_TRUE(sim.callLines(QStringLiteral("pkill")).isEmpty());
    EXPECT_EQ(h.count(QStringLiteral("Refreshing connected devices...")) - refreshesBefore, 1);
    // Minus one means that no such line was logged: the close request is reported only when
    // something was actually asked to stop.
    EXPECT_EQ(h.indexOfPrefix(QStringLiteral("Requested close for possible USB blockers")), -1);
    EXPECT_FALSE(state._closeUsbAppsDialogOpen);
}

TEST_F(CloseLoopTest, ClosingPreviewStopsTheLoopOnceThePhoneReads)
{
    HomePageState &state = startBlocked(QStringLiteral("Preview"), false);
    // Marks where the calls made by the setup end, so that the list below holds just those of the
    // close loop.
    const int callsBefore = sim.calls().size();
    h.ui.answer(QStringLiteral("mtpAccessBlocked"), QStringLiteral("closeBlockingApps"));
    // Answers yes to every question without a queued answer. If the loop went on to OpenMTP, that
    // program would be stopped too and the checks below would fail.
    h.ui.fallback = [](const DialogRequest &) { return DialogAnswer{QStringLiteral("yesCloseApps"), false}; };
    syncWait(state._showSelectedMtpReadabilityInfo());

    EXPECT_EQ(h.ui.dialogKinds(), QStringList({"mtpAccessBlocked", "closeUsbApps"}));
    // The polite stop, the check, then the camera-stack nudge; no forced stop was needed.
    QStringList stops;
    const auto all = sim.calls();
    for (int i = callsBefore; i < all.size(); ++i) {
        // Drops ioreg calls and pgrep calls with -l, which belong to the blocker search. The
        // checks whether Preview is gone run pgrep without -l and therefore stay in the list, next
        // to the stop commands.
        if (all[i].tool != QStringLiteral("ioreg") && !(all[i].tool == QStringLiteral("pgrep") && all[i].argv.contains("-l")))
            stops << all[i].line();
    }
    EXPECT_EQ(stops.mid(0, 8), QStringList({"killall Preview", "pkill -x Preview",
                                            "pkill -f Preview.app/Contents/MacOS/Preview", "pgrep -x Preview",
                                            "pgrep -f Preview.app/Contents/MacOS/Preview", "killall PTPCamera",
                                            "killall ptpcamerad", "pkill -f Image Capture Extension"}));
    EXPECT_FALSE(stops.join('\n').contains("OpenMTP"));
    // The waits are compared as a complete list, so a changed, added or dropped pause shows up
    // here, as would the longer path of a forced stop.
    EXPECT_EQ(sim.sleeps, QList<int>({350, 260, 520, 780}));
    // Preview counts as part of the camera stack. The recorded time is what makes later weak
    // blockers read as needsUsbReenumeration for the next 120 seconds.
    EXPECT_TRUE(state._lastCameraUsbStackAppClosedAt.has_value());
    EXPECT_TRUE(h.logged(QStringLiteral("MTP became readable after closing \"Preview\". Stop closing additional apps.")));
    EXPECT_TRUE(h.logged(QStringLiteral("Requested close for possible USB blockers: Preview")));
    EXPECT_FALSE(state._showSelectedMtpUnreadableIndicator());
    EXPECT_FALSE(h.ui.dialogKinds().contains("sensitiveUsbApps"));
}

TEST_F(CloseLoopTest, AProgramThatIgnoresTheStopIsForcedAndSensitiveAppsAreNamedWhenNothingReads)
{
    HomePageState &state = start(UsbHostSystem::macos);
    sim.setIoregFixture(QStringLiteral("ioreg_one_phone.txt"));   // Preview stays the exclusive owner
    // The final true makes the process ignore a normal stop, so it is still there at the check and
    // the loop has to go on to the -9 commands.
    sim.addProcess(812, QStringLiteral("Preview"), QStringLiteral("/System/Applications/Preview.app/Contents/MacOS/Preview"),
                   true);
    sim.addProcess(901, QStringLiteral("Google Drive"), QStringLiteral("/Applications/Google Drive.app/Contents/MacOS/Google Drive"));
    // The phone stays unreadable even after Preview is gone. That leads the loop to its end, where
    // the programs it will not stop are named.
    mtp->blocked = [] { return true; };
    syncWait(state._refreshDevices());
    h.ui.answer(QStringLiteral("mtpAccessBlocked"), QStringLiteral("closeBlockingApps"));
    h.ui.fallback = [](const DialogRequest &) { return DialogAnswer{QStringLiteral("yesCloseApps"), false}; };
    syncWait(state._showSelectedMtpReadabilityInfo());

    const QStringList killall = sim.callLines(QStringLiteral("killall"));
    EXPECT_TRUE(killall.contains("killall -9 Preview"));
    EXPECT_TRUE(sim.callLines(QStringLiteral("pkill")).contains("pkill -9 -f Preview.app/Contents/MacOS/Preview"));
    // The forced stop did work, so the closing dialog is due to the phone that still cannot be
    // read, not to a program that survived.
    EXPECT_FALSE(sim.processPids().contains(812));
    EXPECT_TRUE(sim.processPids().contains(901));   // never stopped
    ASSERT_EQ(h.ui.dialogKinds().last(), "sensitiveUsbApps");
    EXPECT_TRUE(h.ui.dialogs.last().body.contains("• Google Drive"));
}

TEST_F(HomeUsbDiagnosisTest, AccessDialogClosesItselfWhenANewDeviceAppears)
{
    HomePageState &state = start(UsbHostSystem::macos);
    const QList<Device> before = {mtpDevice("mtp-ioreg:R58", "MTP Galaxy")};
    // The identities are those known before the refresh. A device counts as new when its stable
    // identity is not in this set.
    const QSet<QString> identities = {HomePageState::_deviceStableIdentity(before.first())};
    state._mtpAccessDialogOpen = true;
    h.ui.routeDepth = 1;

    // The list is unchanged. Events are processed before the check so that a close queued for
    // later would be noticed as well.
    state._dismissMtpAccessDialogOnNewDevice(before, identities);
    QCoreApplication::processEvents();
    EXPECT_EQ(h.ui.popCount, 0);

    // The added adb device shares the serial R58 with the MTP entry and still counts as new, so
    // the connection is part of what makes a device new here.
    state._dismissMtpAccessDialogOnNewDevice(before + QList<Device>{adbDevice("R58", "Galaxy")}, identities);
    EXPECT_EQ(h.ui.popCount, 0);   // only after the new list has been drawn
    // The close is queued, and this turn of the event loop runs it. Exactly one route may be
    // popped, because a second pop would take away the page under the dialog.
    QCoreApplication::processEvents();
    EXPECT_EQ(h.ui.popCount, 1);
    EXPECT_TRUE(h.logged(QStringLiteral("Closing \"MTP detected but not accessible\" dialog automatically: a new connected "
                                        "device was detected.")));
}

} // namespace
