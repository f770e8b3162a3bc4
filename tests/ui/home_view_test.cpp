// The main window's content and the two mission lists, driven by the controller's fields.
#include "support/qt_app.h"
#include "core/l10n/app_localizations.h"
#include "support/preview_rig.h"
#include "ui/home_view.h"
#include "ui/mission_list.h"
#include "ui/mission_rows.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <QMenu>
#include <QShortcut>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The call runs during static initialisation because googletest wants global environments
// registered before the tests are started. googletest owns the object from then on and deletes it,
// so nothing here may delete it. The fixtures build widgets, which Qt allows only once an
// application object exists, and a fixture is constructed after the global environments have been
// set up.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

// The default name matters to several tests, which expect "Pixel 7" inside labels and panel
// messages.
Device makeDevice(const QString &id, ConnectionType type, const QString &name = QStringLiteral("Pixel 7"))
{
    return Device{id, name, type};
}

// Both paths are derived from the uuid, so two records made with the same uuid share a kmzPath
// even when their times differ. For example "old" gives /w/old.kmz at time 100 and again at time
// 900, which the selection test relies on. previewPath is filled in even when hasPreview is false,
// so a list has to go by the flag and not by an empty path.
Mission makeMission(const QString &uuid, qint64 modifiedMs, std::optional<QString> storage = std::nullopt,
                    bool hasPreview = true)
{
    Mission m;
    m.uuid = uuid;
    m.kmzPath = QStringLiteral("/w/") + uuid + QStringLiteral(".kmz");
    m.previewPath = QStringLiteral("/w/") + uuid + QStringLiteral(".jpg");
    m.hasPreview = hasPreview;
    m.modifiedAt = QDateTime::fromMSecsSinceEpoch(modifiedMs, Qt::UTC);
    m.storageLabel = storage;
    return m;
}

// The modification time is the same for each record made here, so two local missions differ by
// path, file name and badge but not by age.
LocalMission makeLocal(const QString &path, std::optional<QString> badge = std::nullopt)
{
    LocalMission m;
    m.path = path;
    // Section -1 counts from the right, so "/m/sub/a.kmz" gives "a.kmz".
    m.fileName = path.section(QLatin1Char('/'), -1);
    m.modifiedAt = QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC);
    m.directoryBadge = badge;
    return m;
}

// The tests write the controller's fields through home(), call refresh() to bring the widgets in
// line at once, and then read the widgets back. In the other direction they click a button or emit
// a widget's signal and look at which fields changed. shown() asks isHidden() because isVisible()
// is false for every child as long as the view itself has not been shown.
class HomeViewTest : public ::testing::Test {
protected:
    HomeViewTest() : rig(dir.path()), view(&rig.home(), &rig.ui)
    {
        // The size is fixed so that points given in window coordinates, such as (600, 400) in the
        // activity test, fall inside the view.
        view.resize(1100, 700);
    }
    HomePageState &home() { return rig.home(); }
    void refresh() { view.refreshNow(); }
    // Visible as far as the view decides (the view itself is not shown in most tests).
    static bool shown(const QWidget *w) { return !w->isHidden(); }

    // The declaration order is needed: the rig is built from the directory's path and the view
    // from the rig's controller and ui. Destruction runs in reverse, so the view goes first, while
    // what it points to still exists, and the directory is removed last.
    QTemporaryDir dir;
    PreviewRig rig;
    HomeView view;
};

} // namespace

// No field is set before the refresh, so these are the values a freshly built controller gives.
TEST_F(HomeViewTest, WithoutADeviceThePickerIsAnEmptyDropDownAndEveryDeviceActionIsOff)
{
    refresh();
    EXPECT_FALSE(view.pickerIsReadOnlyBox());
    EXPECT_EQ(view.devicePicker()->count(), 0);
    // A combo box shows its placeholder text only while the current index is -1, so this check and
    // the next belong together.
    EXPECT_EQ(view.devicePicker()->currentIndex(), -1);
    EXPECT_EQ(view.devicePicker()->placeholderText(), QStringLiteral("Select device"));
    EXPECT_FALSE(view.refreshMissionsButton()->isEnabled());
    EXPECT_FALSE(view.sendToLocalButton()->isEnabled());
    EXPECT_FALSE(view.sendToDeviceButton()->isEnabled());
    // Reading the local folder and choosing another need no phone, so these two stay on while the
    // device actions are off.
    EXPECT_TRUE(view.refreshLocalButton()->isEnabled());
    EXPECT_TRUE(view.browseButton()->isEnabled());
    EXPECT_FALSE(shown(view.connectedIndicator()));
    EXPECT_FALSE(shown(view.mtpUnreadableIndicator()));
    EXPECT_FALSE(shown(view.djiFlyIndicator()));
    EXPECT_FALSE(view.missionList()->showsRows());
    EXPECT_EQ(view.missionList()->messageText(), QStringLiteral("Connect a device to view missions."));
    EXPECT_EQ(view.localMissionList()->messageText(), QStringLiteral("No KMZ files found in the selected folder."));
    EXPECT_EQ(view.localTitle()->toolTip(), QStringLiteral("No local folder selected"));
}

TEST_F(HomeViewTest, SmartModeHidesNerdControlsAndRefreshFollowsTheWatcher)
{
    // The first four fields are what goes into the controller and the last four are what must be
    // on screen. help stands for two widgets, the connection help button and the log toggle, which
    // appear and disappear together.
    struct Case {
        bool smart, autoRefresh, paused, showLogs;
        bool refresh, help, console, status;
    };
    // The refresh button is hidden in one combination: smart mode with automatic refresh on and
    // not paused. Pausing it (row two) or switching it off (row three) brings the button back, and
    // outside smart mode it shows even while the watcher works (row four). The console needs both
    // the log flag and smart mode off, so row one has showLogs set and still expects no console.
    const Case cases[] = {
        {true, true, false, true, false, false, false, false},
        {true, true, true, true, true, false, false, false},
        {true, false, false, false, true, false, false, false},
        {false, true, false, false, true, true, false, true},
        {false, true, false, true, true, true, true, true},
    };
    for (const Case &c : cases) {
        home()._smartMode = c.smart;
        home()._autoUsbRefreshEnabled = c.autoRefresh;
        home()._autoRefreshPaused = c.paused;
        home()._showLogs = c.showLogs;
        refresh();
        SCOPED_TRACE(::testing::Message() << "smart=" << c.smart << " auto=" << c.autoRefresh << " paused=" << c.paused
                                          << " logs=" << c.showLogs);
        EXPECT_EQ(shown(view.refreshDevicesButton()), c.refresh);
        EXPECT_EQ(shown(view.connectionHelpButton()), c.help);
        EXPECT_EQ(shown(view.logToggleButton()), c.help);
        EXPECT_EQ(shown(view.logConsole()), c.console);
        EXPECT_EQ(shown(view.statusBar()), c.status);
    }
    // The last row left smart mode off, so the refresh button is on screen here. What is checked
    // is that a running refresh disables it, together with the picker, and does not hide it.
    home()._isRefreshingDevices = true;
    refresh();
    EXPECT_FALSE(view.refreshDevicesButton()->isEnabled());
    EXPECT_FALSE(view.devicePicker()->isEnabled());
}

TEST_F(HomeViewTest, LogToggleFlipsTheConsoleAndCopyAndClearNeedLines)
{
    // The toggle is hidden in smart mode, so the test leaves that mode first.
    home()._smartMode = false;
    refresh();
    EXPECT_EQ(view.logToggleButton()->toolTip(), QStringLiteral("Show logs"));
    // The click changes _showLogs in the controller; the refresh after it brings the console and
    // the tooltip in line with the field.
    view.logToggleButton()->click();
    refresh();
    EXPECT_TRUE(home()._showLogs);
    EXPECT_TRUE(shown(view.logConsole()));
    EXPECT_EQ(view.logToggleButton()->toolTip(), QStringLiteral("Hide logs"));
    // An open console is not enough: with no lines there is nothing to copy or clear, so both
    // buttons stay off.
    EXPECT_FALSE(view.copyLogsButton()->isEnabled());
    EXPECT_FALSE(view.clearLogsButton()->isEnabled());

    home()._uiLogLines = {QStringLiteral("[10:00:00] one"), QStringLiteral("[10:00:01] two")};
    refresh();
    // click() does nothing on a disabled button, so going on would fail later at the clipboard
    // with a misleading message.
    ASSERT_TRUE(view.copyLogsButton()->isEnabled());
    view.copyLogsButton()->click();
    // The lines are joined with one newline between them and none at the end.
    EXPECT_EQ(rig.ui.clipboard, QStringLiteral("[10:00:00] one\n[10:00:01] two"));
    // Clearing empties the controller's own list and not just the text on screen, so the next
    // refresh finds no lines and turns the copy button off again.
    view.clearLogsButton()->click();
    refresh();
    EXPECT_TRUE(home()._uiLogLines.isEmpty());
    EXPECT_FALSE(view.copyLogsButton()->isEnabled());
}

TEST_F(HomeViewTest, StatusBarCountsTheFullDeviceListAndShowsThePath)
{
    // The status bar is part of the display outside smart mode.
    home()._smartMode = false;
    // Neither device is selected, so a count of 2 can only come from the whole list and not from
    // the selection.
    home()._devices = {makeDevice(QStringLiteral("a"), ConnectionType::adb), makeDevice(QStringLiteral("b"), ConnectionType::mtp)};
    home()._missions = {makeMission(QStringLiteral("m1"), 1)};
    refresh();
    EXPECT_EQ(view.statusDevices()->text(), QStringLiteral("Devices: 2"));
    EXPECT_TRUE(view.statusPath()->property("fullText").toString() == QStringLiteral("Local path: -"));
}

// The device's own name is "MTP Pixel 7". Smart mode drops the prefix and shows "Pixel 7"; the
// other mode puts the connection in front of the cleaned name and gives "MTP - Pixel 7", without
// naming MTP twice.
TEST_F(HomeViewTest, OneDeviceShowsAReadOnlyBoxAndSeveralADropDown)
{
    const Device mtp = makeDevice(QStringLiteral("mtp-native:1"), ConnectionType::mtp, QStringLiteral("MTP Pixel 7"));
    home()._devices = {mtp};
    refresh();
    EXPECT_TRUE(view.pickerIsReadOnlyBox());
    EXPECT_EQ(view.singleDeviceBox()->property("fullText").toString(), QStringLiteral("Pixel 7"));  // smart label
    home()._smartMode = false;
    refresh();
    EXPECT_EQ(view.singleDeviceBox()->property("fullText").toString(), QStringLiteral("MTP - Pixel 7"));

    const Device adb = makeDevice(QStringLiteral("SER"), ConnectionType::adb, QStringLiteral("Pixel 7"));
    home()._devices = {adb, mtp};
    // The second entry is selected on purpose: index 1 shows that the picker follows the selected
    // device, where index 0 could also be a mere default.
    home()._selectedDevice = mtp;
    refresh();
    EXPECT_FALSE(view.pickerIsReadOnlyBox());
    ASSERT_EQ(view.devicePicker()->count(), 2);
    EXPECT_EQ(view.devicePicker()->itemText(0), QStringLiteral("ADB - Pixel 7"));
    EXPECT_EQ(view.devicePicker()->currentIndex(), 1);
}

// The test follows one phone through its states: listed but not yet allowed, chosen anyway, then
// unplugged while a ready device remains. The fields for the unplugging are set by hand, so no
// transport is involved.
TEST_F(HomeViewTest, PhonesThatCannotBeUsedAreMarkedAndTheLastDeviceStaysChoosableAfterADisconnect)
{
    const Device ready = makeDevice(QStringLiteral("R1"), ConnectionType::adb, QStringLiteral("Pixel 7"));
    const Device locked = makeDevice(QStringLiteral("R58LOCKED"), ConnectionType::adb, QStringLiteral("Pixel 6a"));
    home()._devices = {ready};
    home()._pendingDevices = {PendingDevice{locked, DeviceState::unauthorized}};
    home()._selectedDevice = ready;
    refresh();
    // The pending phone counts as an entry and comes after the ready one, so one ready and one
    // pending phone already make a drop-down with two rows.
    ASSERT_EQ(view.devicePicker()->count(), 2);
    EXPECT_EQ(view.devicePicker()->itemText(1), QStringLiteral("Pixel 6a (tap Allow on the phone)"));
    // Only the phone that cannot be used carries an icon, so a missing icon tells the user that
    // the entry is ready.
    EXPECT_TRUE(view.devicePicker()->itemIcon(0).isNull());
    EXPECT_FALSE(view.devicePicker()->itemIcon(1).isNull());

    // Choosing it: what to do, and nothing to send to.
    Q_EMIT view.devicePicker()->activated(1);
    // Running the event loop once lets anything the choice has put off finish before the fields
    // are read.
    QTest::qWait(0);
    refresh();
    // A pending phone does not become _selectedDevice. That field is left empty, which is why the
    // send and backup buttons are off even though an entry has been chosen.
    EXPECT_FALSE(home()._selectedDevice);
    EXPECT_TRUE(view.missionList()->messageText().startsWith(QStringLiteral("Pixel 6a is connected but has not allowed")));
    EXPECT_FALSE(view.sendToDeviceButton()->isEnabled());
    EXPECT_FALSE(view.backupDeviceButton()->isEnabled());

    // The chosen phone went away and one device is left: it can still be chosen.
    home()._pendingDevices.clear();
    // The pending choice has to go together with the pending entry, or the controller would still
    // point at a phone that is no longer listed.
    home()._selectedPendingDevice.reset();
    home()._disconnectedDevice = locked;
    refresh();
    // One device would normally give the read-only box, which offers nothing to choose. After a
    // disconnect the drop-down stays with index -1, so that R1 can be picked by hand and does not
    // silently take the lost phone's place.
    EXPECT_FALSE(view.pickerIsReadOnlyBox());
    EXPECT_EQ(view.devicePicker()->currentIndex(), -1);
    EXPECT_EQ(view.missionList()->messageText(), QStringLiteral("Pixel 6a was disconnected. Plug it in again, or choose another device."));
    Q_EMIT view.devicePicker()->activated(0);
    QTest::qWait(0);
    // ASSERT stops the test here because the next line dereferences the optional.
    ASSERT_TRUE(home()._selectedDevice);
    EXPECT_EQ(home()._selectedDevice->id, QStringLiteral("R1"));
    // Choosing another device also drops the memory of the lost one, so its message does not come
    // back.
    EXPECT_FALSE(home()._disconnectedDevice);
}

TEST_F(HomeViewTest, WithNothingPluggedInTheDevicePanelTeachesTheThreeWaysToConnect)
{
    home()._devices.clear();
    home()._selectedDevice.reset();
    refresh();
    EXPECT_EQ(view.missionList()->messageText(), QStringLiteral("Connect a device to view missions."));
    // The steps are held apart from the headline: adviceText() has them, while messageText() keeps
    // the one-line message. Once a device is selected the advice must be empty.
    const QString steps = view.missionList()->adviceText();
    EXPECT_TRUE(steps.contains(QStringLiteral("Android phone: connect it with a USB cable")));
    EXPECT_TRUE(steps.contains(QStringLiteral("DJI RC")));
    EXPECT_TRUE(steps.contains(QStringLiteral("iPhone: connect it with a cable, unlock it and tap Trust.")));
    ASSERT_TRUE(view.missionList()->messageAction());
    EXPECT_EQ(view.missionList()->messageAction()->text(), QStringLiteral("Full connection guide"));
    // A device plugged in: the steps give way to its own state.
    const Device d = makeDevice(QStringLiteral("R1"), ConnectionType::adb, QStringLiteral("Pixel 7"));
    home()._devices = {d};
    home()._selectedDevice = d;
    refresh();
    EXPECT_TRUE(view.missionList()->adviceText().isEmpty());
    // The menu and F5 are there in both modes.
    for (bool smart : {true, false}) {
        // The refresh inside the loop matters because switching modes shows and hides other
        // controls, and the menu must survive both settings.
        home()._smartMode = smart;
        refresh();
        ASSERT_TRUE(view.menuButton());
        EXPECT_FALSE(view.menuButton()->isHidden());
        QStringList items;
        // Separators have no text and are skipped. A menu text may hold its key after a tab, and
        // section 0 cuts that off, so the list compares labels and stays valid when a key changes.
        for (QAction *a : view.menuButton()->menu()->actions()) {
            if (!a->isSeparator())
                items << a->text().section(QLatin1Char('\t'), 0, 0);   // the key after the tab
        }
        EXPECT_EQ(items, QStringList({QStringLiteral("Settings"), QStringLiteral("Connection help"),
                                      QStringLiteral("About ZelvoBridge")}));
    }
    // findChild() goes by the object name, so the shortcut has to keep the name "shortcut:F5" to
    // be found here.
    EXPECT_TRUE(view.findChild<QShortcut *>(QStringLiteral("shortcut:F5")));
}

TEST_F(HomeViewTest, ChoosingTheSelectedEntryChangesNothingAndAnotherMovesTheSelection)
{
    const Device a = makeDevice(QStringLiteral("A"), ConnectionType::adb);
    const Device b = makeDevice(QStringLiteral("B"), ConnectionType::adb);
    home()._devices = {a, b};
    home()._selectedDevice = a;
    refresh();
    // Counting the controller's signal shows that choosing the current entry does no work at all,
    // which comparing the selected id alone could not tell.
    int changes = 0;
    QObject::connect(&home(), &HomePageState::changed, [&] { ++changes; });
    // activated is what a combo box emits when the user picks an entry, even the one already
    // current. That is how a choice of the selected device can reach the controller, which has to
    // ignore it.
    Q_EMIT view.devicePicker()->activated(0);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(home()._selectedDevice->id, QStringLiteral("A"));
    Q_EMIT view.devicePicker()->activated(1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(home()._selectedDevice->id, QStringLiteral("B"));
}

// The rows run one after another on the same view, so each sets or clears the fields it depends on
// before refreshing.
TEST_F(HomeViewTest, IndicatorsFollowConnectionKindIssueAndDjiFlyState)
{
    struct Case {
        ConnectionType type;
        MtpUsbReadabilityIssue issue;
        DjiFlyCheckState fly;
        bool red, green, amber;
        const char *greenTip;
    };
    // A blocked phone shows red alone: in row three DJI Fly counts as open, yet amber is off.
    // Green needs a readable ADB or MTP device, and its tooltip names which, so an iPhone has
    // neither red nor green. Amber shows for both open and unknown, told apart by its tooltip, and
    // is off for hidden.
    const Case cases[] = {
        {ConnectionType::adb, MtpUsbReadabilityIssue::none, DjiFlyCheckState::open, false, true, true, "ADB connected"},
        {ConnectionType::mtp, MtpUsbReadabilityIssue::none, DjiFlyCheckState::hidden, false, true, false, "USB connected"},
        {ConnectionType::mtp, MtpUsbReadabilityIssue::blockedByApps, DjiFlyCheckState::open, true, false, false, ""},
        {ConnectionType::iosAfc, MtpUsbReadabilityIssue::none, DjiFlyCheckState::unknown, false, false, true, ""},
        {ConnectionType::iosAfc, MtpUsbReadabilityIssue::none, DjiFlyCheckState::hidden, false, false, false, ""},
    };
    for (const Case &c : cases) {
        const Device d = makeDevice(QStringLiteral("dev"), c.type);
        home()._devices = {d};
        home()._selectedDevice = d;
        // An issue stored by an earlier row must not colour a later one, so the table starts empty
        // and gets an entry only when the row has an issue.
        home()._mtpReadabilityIssues.clear();
        if (c.issue != MtpUsbReadabilityIssue::none)
            home()._mtpReadabilityIssues.insert(HomePageState::_deviceKey(d), c.issue);
        home()._djiFlyCheckState = c.fly;
        refresh();
        SCOPED_TRACE(::testing::Message() << connectionTypeName(c.type).toStdString() << " issue="
                                          << static_cast<int>(c.issue) << " fly=" << static_cast<int>(c.fly));
        EXPECT_EQ(shown(view.mtpUnreadableIndicator()), c.red);
        EXPECT_EQ(shown(view.connectedIndicator()), c.green);
        EXPECT_EQ(shown(view.djiFlyIndicator()), c.amber);
        if (c.green)
            EXPECT_EQ(view.connectedIndicator()->toolTip(), QString::fromLatin1(c.greenTip));
        if (c.amber)
            EXPECT_EQ(view.djiFlyIndicator()->toolTip(), c.fly == DjiFlyCheckState::open
                                                             ? QStringLiteral("DJI Fly detected open")
                                                             : QStringLiteral("DJI Fly state cannot be verified"));
        // A held phone says why it cannot be read and where to release it; a connected device
        // without missions says it has none (an iPhone never has the tick).
        home()._missionScanFailedKey.reset();
        // This text is kept in a variable because it is expected twice: before a failed scan is
        // recorded and after. Being held by another program outranks both "no missions" and "could
        // not read".
        const QString held = QStringLiteral("Pixel 7 is held by another program, so its missions cannot be read. Press "
                                            "the red \u201c!\u201d next to the device to see which program and release it.");
        if (c.red)
            EXPECT_EQ(view.missionList()->messageText(), held);
        else
            EXPECT_EQ(view.missionList()->messageText(), QStringLiteral("No missions found for the selected device."));
        // A device whose scan failed says so, whatever its indicators.
        home()._missionScanFailedKey = HomePageState::_deviceKey(d);
        // The failure is stored as a device key, and here it is the key of the selected device, so
        // the panel applies it to the phone on screen.
        refresh();
        EXPECT_EQ(view.missionList()->messageText(),
                  c.red ? held
                        : QStringLiteral("Could not read the missions on Pixel 7. Unlock it, check the cable, then refresh."));
        // An iPhone whose scan met "tap Trust" asks for exactly that in the panel.
        if (c.type == ConnectionType::iosAfc) {
            // The failed key is still set at this point, so the check also shows that the request
            // for trust outranks the general failure text.
            home()._missionScanNeedsTrust = true;
            refresh();
            EXPECT_EQ(view.missionList()->messageText(),
                      QStringLiteral("Pixel 7 does not trust this computer yet. Unlock the iPhone and tap Trust."));
            home()._missionScanNeedsTrust = false;
        }
        // Without this the next row's device could start out marked as failed.
        home()._missionScanFailedKey.reset();
    }
}

TEST_F(HomeViewTest, PanelButtonsFollowSelectionsAndBusyFlags)
{
    const Device d = makeDevice(QStringLiteral("A"), ConnectionType::adb);
    const Mission m = makeMission(QStringLiteral("m"), 10);
    const LocalMission l = makeLocal(QStringLiteral("/l/a.kmz"));
    // The first seven fields go into the controller, the last five are expected on screen. The
    // rows use the same device and missions and differ only in what is selected and which work is
    // running.
    struct Case {
        bool device, mission, local, loading, downloading, sending, scanning;
        bool refreshMissions, sendToLocal, sendToDevice, refreshLocal, busy;
    };
    // Row three has all three selections and nothing running, so every button is on. Loading (row
    // four) turns off the mission refresh and the copy to the computer; downloading (row five)
    // turns off just that copy. Sending with a local scan (row six) turns off the send to the
    // device and the local refresh. Row seven keeps both missions but has no device, which leaves
    // only the local refresh.
    const Case cases[] = {
        {true, false, false, false, false, false, false, true, false, false, true, false},
        {true, true, false, false, false, false, false, true, true, false, true, false},
        {true, true, true, false, false, false, false, true, true, true, true, false},
        {true, true, true, true, false, false, false, false, false, true, true, true},
        {true, true, true, false, true, false, false, true, false, true, true, true},
        {true, true, true, false, false, true, true, true, true, false, false, true},
        {false, true, true, false, false, false, false, false, false, false, true, false},
    };
    for (const Case &c : cases) {
        home()._selectedDevice = c.device ? std::optional<Device>(d) : std::nullopt;
        home()._selectedMission = c.mission ? std::optional<Mission>(m) : std::nullopt;
        home()._selectedLocalMission = c.local ? std::optional<LocalMission>(l) : std::nullopt;
        home()._isLoadingMissions = c.loading;
        home()._isDownloading = c.downloading;
        home()._isSending = c.sending;
        home()._isScanningLocalMissions = c.scanning;
        refresh();
        // The pointer difference gives the row's index counted from zero, so "case 3" in a failure
        // is the fourth row.
        SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(view.refreshMissionsButton()->isEnabled(), c.refreshMissions);
        EXPECT_EQ(view.sendToLocalButton()->isEnabled(), c.sendToLocal);
        EXPECT_EQ(view.sendToDeviceButton()->isEnabled(), c.sendToDevice);
        EXPECT_EQ(view.refreshLocalButton()->isEnabled(), c.refreshLocal);
        EXPECT_EQ(shown(reinterpret_cast<QWidget *>(view.busyRing())), c.busy);
    }
    // The last row left no device selected, and the loading text still wins over the advice to
    // connect one. The mission list is emptied because the ring and the message are for a panel
    // without rows.
    home()._isLoadingMissions = true;
    home()._missions.clear();
    refresh();
    EXPECT_TRUE(view.missionList()->showsLoadingRing());
    EXPECT_EQ(view.missionList()->messageText(), QStringLiteral("Loading missions from device..."));
}

TEST_F(HomeViewTest, SelectionFollowsKmzPathAndPathAcrossARefresh)
{
    const Device d = makeDevice(QStringLiteral("A"), ConnectionType::adb);
    home()._devices = {d};
    home()._selectedDevice = d;
    // Two rows per list are enough to tell following a mission from keeping a row number, because
    // the second half moves each selected one to another row.
    home()._missions = {makeMission(QStringLiteral("new"), 300), makeMission(QStringLiteral("old"), 100)};
    home()._localMissions = {makeLocal(QStringLiteral("/l/a.kmz")), makeLocal(QStringLiteral("/l/b.kmz"))};
    refresh();
    // Clicks select through the controller.
    auto *list = view.missionList();
    list->view()->resize(500, 400);
    // The signal is emitted directly, so the test depends on the row number and not on where the
    // row is drawn.
    Q_EMIT list->view()->rowClicked(1);
    Q_EMIT view.localMissionList()->view()->rowClicked(1);
    // Both optionals must be filled before they are dereferenced. This also proves that the clicks
    // reached the controller and not only the list's own highlighting.
    ASSERT_TRUE(home()._selectedMission && home()._selectedLocalMission);
    EXPECT_EQ(home()._selectedMission->uuid, QStringLiteral("old"));
    refresh();
    EXPECT_EQ(list->model()->data(list->model()->index(1), MissionRowsModel::SelectedRole).toBool(), true);
    EXPECT_EQ(list->model()->data(list->model()->index(0), MissionRowsModel::SelectedRole).toBool(), false);

    // The device lists the selected mission again as a new record, now the newest.
    home()._missions = {makeMission(QStringLiteral("old"), 900), makeMission(QStringLiteral("new"), 300)};
    home()._localMissions = {makeLocal(QStringLiteral("/l/0.kmz")), makeLocal(QStringLiteral("/l/a.kmz")),
                             makeLocal(QStringLiteral("/l/b.kmz"))};
    refresh();
    // /w/old.kmz was in row 1 and is now in row 0. The highlight has moved with the path, although
    // the record has another time (900 instead of 100).
    EXPECT_TRUE(list->model()->data(list->model()->index(0), MissionRowsModel::SelectedRole).toBool());
    EXPECT_FALSE(list->model()->data(list->model()->index(1), MissionRowsModel::SelectedRole).toBool());
    // /l/b.kmz has moved from row 1 to row 2 because a new file came in front. A list that
    // remembered the row number would now highlight row 1, which holds /l/a.kmz.
    auto *local = view.localMissionList()->model();
    EXPECT_TRUE(local->data(local->index(2), MissionRowsModel::SelectedRole).toBool());
    EXPECT_FALSE(local->data(local->index(1), MissionRowsModel::SelectedRole).toBool());
}

TEST_F(HomeViewTest, UpdateBannerOptionalClosableMandatoryNot)
{
    // With no update known the banner takes no space; it appears once the controller holds one.
    refresh();
    EXPECT_FALSE(shown(view.updateBanner()));
    UpdateInfo optional;
    optional.updateAvailable = true;
    optional.latestVersion = QStringLiteral("2.0.0");
    home()._availableUpdate = optional;
    refresh();
    EXPECT_TRUE(shown(view.updateBanner()));
    EXPECT_EQ(view.updateBannerText()->text(), QStringLiteral("Update available (2.0.0). Tap for details/download."));
    EXPECT_TRUE(shown(view.updateBannerClose()));

    // Copying the optional update keeps the version 2.0.0, so the mandatory flag is the only
    // difference between the two updates.
    UpdateInfo mandatory = optional;
    mandatory.mandatory = true;
    home()._availableUpdate = mandatory;
    // The banner drops the plus sign and what follows, so "1.4.2+77" is shown as 1.4.2.
    home()._appVersion = QStringLiteral("1.4.2+77");
    refresh();
    // A mandatory update cannot be dismissed, so the close button is gone while the banner stays.
    EXPECT_FALSE(shown(view.updateBannerClose()));
    EXPECT_EQ(view.updateBannerText()->text(),
              QStringLiteral("This app version (1.4.2) is deprecated and no longer supported. Update available (2.0.0)."));
}

// ---- Lists ------------------------------------------------------------------------------

TEST(MissionListTags, StorageTagsOnlyWithTwoDistinctLabels)
{
    // A tag helps only when it tells two places apart, so at least two different labels are
    // needed. A missing label and an empty one do not count as a place, which is why they do not
    // make a pair with "SD". In the last row the tags are on, but the third mission has no label
    // and so gets none.
    const struct {
        QList<std::optional<QString>> labels;
        bool tags;
    } cases[] = {
        {{QStringLiteral("SD"), QStringLiteral("SD")}, false},
        {{std::nullopt, QStringLiteral("SD")}, false},
        {{QString(), QStringLiteral("SD")}, false},
        {{QStringLiteral("SD"), QStringLiteral("Internal"), std::nullopt}, true},
    };
    for (const auto &c : cases) {
        MissionList list;
        QList<Mission> missions;
        // The times fall by one per row (100, 99, 98), so the missions are newest first from the
        // start and model row i can be compared with missions[i].
        for (int i = 0; i < c.labels.size(); ++i)
            missions.append(makeMission(QStringLiteral("m%1").arg(i), 100 - i, c.labels[i]));
        list.setState(missions, false, std::nullopt, std::nullopt);
        // The static rule and the model's rows are checked against the same expectation, so the
        // two cannot drift apart.
        EXPECT_EQ(MissionList::showsStorageTags(missions), c.tags);
        for (int i = 0; i < missions.size(); ++i) {
            const QVariant tag = list.model()->data(list.model()->index(i), MissionRowsModel::TagRole);
            EXPECT_EQ(tag.isValid(), c.tags && missions[i].hasStorageLabel()) << i;
        }
    }
}

TEST(MissionListTiles, AMissionWithoutPreviewNeverAsksAndOthersShowTheirPicture)
{
    MissionList list;
    int asked = 0;
    QStringList askedFor;
    QSize askedSize;
    // The loader stands in for decoding a file. It records who asked and at what size, and answers
    // with a plain tile of exactly that size.
    list.loadPreview = [&](const Mission &m, QSize pixelSize) {
        ++asked;
        askedFor << m.uuid;
        askedSize = pixelSize;
        QImage tile(pixelSize, QImage::Format_ARGB32_Premultiplied);
        tile.fill(0xff44aa88);
        // start() has to come before addResult(), and finish() completes the future. The list
        // therefore receives a finished result and the test needs no worker thread.
        QPromise<QImage> promise;
        promise.start();
        promise.addResult(tile);
        promise.finish();
        return promise.future();
    };
    list.setState({makeMission(QStringLiteral("with"), 2), makeMission(QStringLiteral("without"), 1, std::nullopt, false)},
                  false, std::nullopt, std::nullopt);
    list.resize(600, 400);
    // Tiles are requested as the list is painted, so it has to be really on screen before the
    // loader is called.
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    auto *model = list.model();
    ASSERT_TRUE(previewRigWaitUntil([&] {
        return model->tileState(0) == MissionRowsModel::TileState::image;
    }));
    // Row 0 already has its picture here, so the list has been painted and the placeholder in row
    // 1 is its settled state, not one still waiting.
    EXPECT_EQ(model->tileState(1), MissionRowsModel::TileState::placeholder);
    EXPECT_EQ(askedFor, QStringList{QStringLiteral("with")});
    // Tiles are asked for at their drawn size in device pixels.
    EXPECT_EQ(askedSize, QSize(120, 90) * std::max<qreal>(1.0, list.devicePixelRatioF()));
    // The picture is kept at the requested pixel size. On a screen with ratio 2 a 120 by 90 tile
    // is asked for and stored as 240 by 180.
    EXPECT_EQ(model->tileImage(0).size(), askedSize);
    // A repaint of the same list asks again but decodes nothing new.
    list.setState({makeMission(QStringLiteral("with"), 2), makeMission(QStringLiteral("without"), 1, std::nullopt, false)},
                  false, std::nullopt, std::nullopt);
    // Up to a second is allowed for another request. After it, row 0 must still hold its picture
    // and must not have dropped back to a placeholder.
    previewRigWaitUntil([&] { return asked >= 2; }, 1000);
    EXPECT_EQ(model->tileState(0), MissionRowsModel::TileState::image);
    EXPECT_FALSE(askedFor.contains(QStringLiteral("without")));
}

TEST(LocalMissionListRows, FolderBadgeCarriesThePathAndEmptyFolderSaysSo)
{
    LocalMissionList list;
    list.setState({}, std::nullopt);
    EXPECT_EQ(list.messageText(), QStringLiteral("No KMZ files found in the selected folder."));
    list.setState({makeLocal(QStringLiteral("/m/sub/a.kmz"), QStringLiteral("sub")), makeLocal(QStringLiteral("/m/b.kmz"))},
                  QStringLiteral("/m/b.kmz"));
    EXPECT_TRUE(list.showsRows());
    EXPECT_EQ(list.model()->data(list.model()->index(0), MissionRowsModel::TagRole).toString(), QStringLiteral("sub"));
    // The tag has room for the folder name alone, so the full path goes into its tooltip.
    EXPECT_EQ(list.model()->rowAt(0).tagTooltip, QStringLiteral("/m/sub/a.kmz"));
    // Without a badge the role gives an invalid value, not an empty string, so no empty tag is
    // drawn.
    EXPECT_FALSE(list.model()->data(list.model()->index(1), MissionRowsModel::TagRole).isValid());
    // makeLocal() sets no waypoint count, and an unknown count reads as a dash, not as zero.
    EXPECT_EQ(list.model()->data(list.model()->index(0), MissionRowsModel::WaypointTextRole).toString(), QStringLiteral("-"));
}

TEST_F(HomeViewTest, PressesAndScrollsAnywhereCountAsActivity)
{
    // The press is sent to the native window, and windowHandle() is null until one exists, so the
    // view must be shown first.
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Setting the clock back to the epoch makes any later value proof that the press was noticed,
    // however fast the test runs.
    home()._lastActivityAt = QDateTime::fromMSecsSinceEpoch(0);
    QTest::mousePress(view.windowHandle(), Qt::LeftButton, {}, QPoint(600, 400));
    QTest::mouseRelease(view.windowHandle(), Qt::LeftButton, {}, QPoint(600, 400));
    EXPECT_GT(home()._lastActivityAt.toMSecsSinceEpoch(), 0);
}

TEST_F(HomeViewTest, TextsFollowALanguageChange)
{
    // The language is shared by the whole process, so the test sets its starting point itself.
    AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
    // The tooltip names the key that does the same after the text.
    EXPECT_EQ(view.refreshDevicesButton()->toolTip(), QStringLiteral("Refresh devices (F5)"));
    // No refresh() follows: the view has to update its texts from the language change alone.
    AppLocalizations::setCurrent(QLocale(QStringLiteral("it")));   // tells open views
    const QString italian = zelvo::tr(QStringLiteral("refreshDevices"));
    // If the Italian text were missing and English came back, the next check would pass without
    // anything having changed. This line rules that out.
    EXPECT_NE(italian, QStringLiteral("Refresh devices"));
    EXPECT_EQ(view.refreshDevicesButton()->toolTip(), italian + QStringLiteral(" (F5)"));
    EXPECT_EQ(view.missionList()->messageText(), zelvo::tr(QStringLiteral("connectDeviceToViewMissions")));
    // Other tests compare English texts, so the shared language is put back.
    AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
}
