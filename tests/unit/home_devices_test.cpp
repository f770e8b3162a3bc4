// Device discovery and selection of the home controller, driven through fake transports.
#include "core/async/sync_wait.h"
#include "support/device_home_harness.h"

#include "core/transports/adb_transport.h"

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// A controller whose USB registry and blocker probes answer what the test sets.
class ProbedHomePageState : public HomePageState {
public:
    using HomePageState::HomePageState;

    // Both lists are read anew on each scan, so a test can change them between two refreshes.
    QList<IoregAndroidMtpDevice> registry;
    QList<UsbBlockingProcess> blockers;
    // Counts the blocker probes, which lets a test prove that one refresh reuses the first result
    // instead of probing again.
    int blockerProbes = 0;

    // Copies: GCC moves a member named in co_return.
    QCoro::Task<QList<IoregAndroidMtpDevice>> _scanAndroidMtpDevicesFromIoreg() override
    {
        // Without the copy the first scan would leave registry empty, and the next refresh would
        // see a phone vanish that the test never removed.
        QList<IoregAndroidMtpDevice> answer = registry;
        co_return answer;
    }
    QCoro::Task<QList<UsbBlockingProcess>> _detectMtpBlockingProcesses() override
    {
        ++blockerProbes;
        QList<UsbBlockingProcess> answer = blockers;
        co_return answer;
    }
};

// Keeps the order of the list, so comparisons against it check the ranking of the devices as well
// as their presence.
QStringList ids(const QList<Device> &devices)
{
    QStringList result;
    for (const auto &d : devices)
        result << d.id;
    return result;
}

const Device *findById(const QList<Device> &devices, const QString &id)
{
    for (const auto &d : devices) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

class HomeDevicesTest : public ::testing::Test {
protected:
    DeviceHomeHarness h;

    void refresh(HomePageState &state) { zelvo::syncWait(state._refreshDevices()); }
    void pressRefresh(HomePageState &state) { zelvo::syncWait(state._onRefreshPressed()); }
    // Mission loads are seen through the log: the controller writes this line when it starts
    // scanning a device, so the count tells how often its missions were loaded.
    int missionScans(const QString &id) { return h.count(QStringLiteral("Scanning DJI waypoint missions on ") + id + "..."); }
};

// ---- Identity and names -------------------------------------------------------------------

TEST(DeviceIdentityTest, StableIdentityDropsTheBusAndDeviceNumbersOfTheBridgeKey)
{
    // The identity drops the -b and -d numbers, trims spaces and lower-cases a key of the mtp-
    // form: mtp-native:mtp-2CA3-001F-b001-d005 becomes mtp|mtp-native:mtp-2ca3-001f. A serial such
    // as R58M123 keeps its upper case. The part before the bar is the connection type, which keeps
    // the same id on two transports apart.
    struct Case {
        Device device;
        QString identity;
    } cases[] = {
        {mtpDevice("mtp-native:mtp-2CA3-001F-b001-d005", "DJI RC 2"), "mtp|mtp-native:mtp-2ca3-001f"},
        {mtpDevice(" mtp-native:mtp-2ca3-001f-b3-d17 ", "DJI RC 2"), "mtp|mtp-native:mtp-2ca3-001f"},
        {mtpDevice("mtp-native:R58M123-b2-d4", "Galaxy"), "mtp|mtp-native:R58M123"},
        {mtpDevice("mtp-native:R58M123", "Galaxy"), "mtp|mtp-native:R58M123"},
        {mtpDevice("mtp-ioreg:R58M123", "MTP Galaxy"), "mtp|mtp-ioreg:R58M123"},
        // Only bridge keys lose their suffix; an ADB serial that looks alike stays whole.
        {adbDevice("emulator-b1-d2", "x"), "adb|emulator-b1-d2"},
        {iosDevice("00008030-001", "iPhone"), "iosAfc|ios-afc:00008030-001"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HomePageState::_deviceStableIdentity(c.device), c.identity) << c.device.id.toStdString();

    EXPECT_EQ(HomePageState::_deviceKey(mtpDevice("mtp-native:X", "x")), "ConnectionType.mtp:mtp-native:X");
    // Sorted, so the order in which transports answer does not matter.
    EXPECT_EQ(HomePageState::_deviceListSignature({mtpDevice("mtp-native:B", "b"), adbDevice("A", "a")}),
              "adb|A||mtp|mtp-native:B");
}

TEST(DeviceIdentityTest, NameRules)
{
    // Matching ignores case, spaces, brackets and a leading MTP, and drops the (undefined) and
    // (Generic) markers. The words of (ADB match) are kept: MTP Pixel 7 (ADB match) becomes
    // pixel7adbmatch, which differs from pixel7.
    EXPECT_EQ(HomePageState::_normalizeForDeviceMatch("MTP Pixel 7 (ADB match)"), "pixel7adbmatch");
    EXPECT_EQ(HomePageState::_normalizeForDeviceMatch("  MTP DJI RC (undefined) "), "djirc");
    EXPECT_EQ(HomePageState::_normalizeForDeviceMatch("Android (Generic)"), "android");

    // A DJI name that is not recognized, here DJI Katmai, becomes DJI RC (undefined), while Pixel
    // 7 passes unchanged. The vendor text, once trimmed, is enough to make a plain Remote count as
    // DJI.
    EXPECT_EQ(HomePageState::_humanizeUsbDeviceName("DJI RC 2"), "DJI RC 2");
    EXPECT_EQ(HomePageState::_humanizeUsbDeviceName("DJI Katmai"), "DJI RC (undefined)");
    EXPECT_EQ(HomePageState::_humanizeUsbDeviceName("Pixel 7"), "Pixel 7");
    EXPECT_EQ(HomePageState::_humanizeUsbDeviceNameWithVendor("Remote", "  DJI "), "DJI RC (undefined)");

    // The check ignores case and the MTP prefix, but the rest of the name must match in full, so
    // DJI RC 2 is not caught. It applies to MTP entries; the same name over ADB gives false.
    EXPECT_TRUE(HomePageState::_isExactDjiRcMtp(mtpDevice("mtp-native:1", "MTP dji rc")));
    EXPECT_FALSE(HomePageState::_isExactDjiRcMtp(mtpDevice("mtp-native:1", "DJI RC 2")));
    EXPECT_FALSE(HomePageState::_isExactDjiRcMtp(adbDevice("1", "DJI RC")));

    // Spaces around the serial are trimmed, and a prefix with nothing after it gives no serial. An
    // mtp-fs id holds a path, and the one here gives no serial either.
    EXPECT_EQ(HomePageState::_mtpSerialFromDeviceId("mtp-native: R58 "), std::optional<QString>("R58"));
    EXPECT_EQ(HomePageState::_mtpSerialFromDeviceId("mtp-ioreg:"), std::nullopt);
    EXPECT_EQ(HomePageState::_mtpSerialFromDeviceId("mtp-fs:/Volumes/X"), std::nullopt);
}

// ---- Merging and selection ----------------------------------------------------------------

TEST(HomeDeviceModesTest, PhoneOnAdbAndMtpIsOneEntryInSmartModeAndTwoInNerdMode)
{
    for (bool smart : {true, false}) {
        SCOPED_TRACE(smart ? "smart" : "nerd");
        // A harness per pass keeps the two modes apart: log lines of the first pass would
        // otherwise falsify the count at the end.
        DeviceHomeHarness local;
        local.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
        local.transports.mtp->devices = {mtpDevice("mtp-native:R58M123", "Pixel 7")};
        local.writePref("ui_mode.txt", smart ? "smart" : "nerd");
        HomePageState &state = local.start();
        zelvo::syncWait(state._refreshDevices());

        // Both transports' entries are kept; no "(ADB match)" placeholder for a readable phone.
        EXPECT_EQ(ids(state._devices), QStringList({"R58M123", "mtp-native:R58M123"}));
        // _devices holds both transports in either mode, and the mode decides what is shown. Smart
        // mode keeps the MTP entry and drops the ADB one; nerd mode shows both and selects ADB,
        // which comes first.
        const QList<Device> shown = state._devicesForCurrentMode();
        ASSERT_TRUE(state._selectedDevice);
        if (smart) {
            ASSERT_EQ(ids(shown), QStringList({"mtp-native:R58M123"}));
            EXPECT_EQ(state._selectedDevice->connectionType, ConnectionType::mtp);
            EXPECT_EQ(state._deviceSmartLabel(shown.first()), "Pixel 7");
        } else {
            ASSERT_EQ(ids(shown), QStringList({"R58M123", "mtp-native:R58M123"}));
            EXPECT_EQ(state._selectedDevice->connectionType, ConnectionType::adb);
            EXPECT_EQ(state._deviceLabel(shown.at(0)), "ADB - Pixel 7");
        }
        const auto dropdown = state._dropdownSelectedDevice(shown);
        ASSERT_TRUE(dropdown);
        EXPECT_EQ(dropdown->id, state._selectedDevice->id);
        EXPECT_EQ(local.count("Scanning DJI waypoint missions on " + state._selectedDevice->id + "..."), 1);
    }
}

TEST(HomeDeviceModesTest, AdbPhoneWithoutReadableMtpGetsAnUnreadablePlaceholderOnlyInNerdMode)
{
    struct Case {
        bool smart;
        bool inRegistry;
        QStringList ids;
        QString placeholderName;
    } cases[] = {
        // Smart mode with ADB: the phone is usable, nothing unreadable is added.
        {true, true, {"R58M123"}, {}},
        {true, false, {"R58M123"}, {}},
        // Nerd mode: the registry entry of the phone, or, without one, the assumed MTP side.
        {false, true, {"R58M123", "mtp-ioreg:R58M123"}, "MTP Pixel 7"},
        {false, false, {"R58M123", "mtp-ioreg:R58M123"}, "MTP Pixel 7 (ADB match)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.smart ? "smart" : "nerd") << (c.inRegistry ? " registry" : ""));
        DeviceHomeHarness local;
        local.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
        local.writePref("ui_mode.txt", c.smart ? "smart" : "nerd");
        auto &state = local.start<ProbedHomePageState>();
        if (c.inRegistry)
            state.registry = {{"R58M123", "R58M123", "Pixel 7"}};
        zelvo::syncWait(state._refreshDevices());

        ASSERT_EQ(ids(state._devices), c.ids);
        ASSERT_TRUE(state._selectedDevice);
        EXPECT_EQ(state._selectedDevice->id, "R58M123");
        if (c.placeholderName.isEmpty())
            continue;
        const Device &placeholder = state._devices.at(1);
        EXPECT_EQ(placeholder.name, c.placeholderName);
        EXPECT_EQ(state._mtpReadabilityIssueFor(placeholder), MtpUsbReadabilityIssue::likelyNotFileTransfer);
        // mid(4) cuts the leading MTP and its space, because the label puts its own prefix in
        // front: MTP Pixel 7 is shown as MTP - Pixel 7.
        EXPECT_EQ(state._deviceLabel(placeholder), "MTP - " + c.placeholderName.mid(4));
        EXPECT_EQ(state._deviceStateFor(placeholder), DeviceState::notReadable);
        // Smart mode hides the unreadable side behind the ADB entry of the same phone.
        state._smartMode = true;
        EXPECT_EQ(ids(state._devicesForCurrentMode()), QStringList({"R58M123"}));
        const auto shown = state._dropdownSelectedDevice(state._devicesForCurrentMode());
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->id, "R58M123");
    }
}

TEST(HomeDeviceModesTest, RegistryOnlyDeviceIsListedWithItsIssueAndLoadsNoMissions)
{
    // A blocker changes the issue only if it is a strong signal on the chosen system: with Google
    // Drive the issue stays likelyNotFileTransfer, with Apple Preview it becomes blockedByApps.
    // The expected issue is thus not simply a matter of whether the list is empty.
    struct Case {
        QList<UsbBlockingProcess> blockers;
        MtpUsbReadabilityIssue issue;
    } cases[] = {
        {{}, MtpUsbReadabilityIssue::likelyNotFileTransfer},
        {{{"Google Drive", 7}}, MtpUsbReadabilityIssue::likelyNotFileTransfer},
        {{{"Apple Preview", 42}}, MtpUsbReadabilityIssue::blockedByApps},
    };
    for (const auto &c : cases) {
        DeviceHomeHarness local;
        auto &state = local.start<ProbedHomePageState>();
        // The labels are the macOS table's; which of them are strong signals depends on the system.
        UsbDiagnosisConfig macos;
        macos.system = UsbHostSystem::macos;
        state.setUsbPlatform(std::make_shared<UsbDiagnosisPlatform>(macos));
        state.registry = {{"RZ8N", "RZ8N", "SM-G991B"}};
        state.blockers = c.blockers;
        zelvo::syncWait(state._refreshDevices());

        ASSERT_EQ(ids(state._devices), QStringList({"mtp-ioreg:RZ8N"}));
        const Device placeholder = state._devices.first();
        EXPECT_EQ(placeholder.name, "MTP SM-G991B");
        EXPECT_EQ(state._mtpReadabilityIssueFor(placeholder), c.issue);
        // Weak blockers are still recorded for the device, so the count follows the probe result
        // and not the issue.
        EXPECT_EQ(state._mtpBlockersFor(placeholder).size(), c.blockers.size());
        ASSERT_TRUE(state._selectedDevice);
        EXPECT_EQ(local.count("Selected MTP device is visible but not readable via USB protocol. Close blocking "
                              "apps or switch USB mode to File transfer (MTP), then refresh."),
                  1);
        // The placeholder is selected like a real device, but being unreadable it must not start a
        // mission scan; -1 means no log line begins with this text.
        EXPECT_EQ(local.indexOfPrefix("Scanning DJI waypoint missions"), -1);
        EXPECT_TRUE(state._missions.isEmpty());
        // Blockers found by the empty MTP scan are reused for the registry entries.
        if (!c.blockers.isEmpty())
            EXPECT_EQ(state.blockerProbes, 1);
        if (!c.blockers.isEmpty() && c.blockers.first().label == "Apple Preview") {
            EXPECT_TRUE(local.logged("MTP scan returned no devices. Possible USB/MTP blockers detected: Apple Preview"));
            EXPECT_TRUE(local.logged("Apple Preview is active and may be locking MTP. Close Preview and press Refresh."));
        }
    }
}

TEST_F(HomeDevicesTest, ExactDjiRcOverMtpIsNeverRead)
{
    // The name has to match the model exactly, as DJI RC 2 in the next test is read normally. The
    // device still appears and is selected; what is withheld is the mission scan.
    h.transports.mtp->devices = {mtpDevice("mtp-native:mtp-2ca3-1020-b1-d3", "DJI RC")};
    HomePageState &state = h.start();
    refresh(state);

    ASSERT_TRUE(state._selectedDevice);
    EXPECT_EQ(state._mtpReadabilityIssues.value(HomePageState::_deviceKey(*state._selectedDevice)),
              MtpUsbReadabilityIssue::djiRcUnsupported);
    EXPECT_TRUE(h.logged("DJI RC is connected in MTP mode but treated as not connected: this device is blocked for "
                         "ZelvoBridge over MTP."));
    EXPECT_EQ(h.indexOfPrefix("Scanning DJI waypoint missions"), -1);
}

TEST_F(HomeDevicesTest, ReplugWithNewBusNumbersKeepsSelectionAndSkipsMissionReload)
{
    h.transports.mtp->devices = {mtpDevice("mtp-native:mtp-2ca3-001f-b001-d005", "DJI RC 2")};
    HomePageState &state = h.start();
    refresh(state);
    ASSERT_EQ(missionScans("mtp-native:mtp-2ca3-001f-b001-d005"), 1);
    // Saved before the replug so it can be compared afterwards. The signature must not change with
    // the bus numbers, or the watcher would take a replug for a new device.
    const QString watcherSignature = state._lastAutoWatcherSignature;

    // The ids differ only in b001-d005 against b002-d009, so both have the stable identity
    // mtp|mtp-native:mtp-2ca3-001f and count as the same device.
    h.transports.mtp->devices = {mtpDevice("mtp-native:mtp-2ca3-001f-b002-d009", "DJI RC 2")};
    refresh(state);

    ASSERT_TRUE(state._selectedDevice);
    // The selection keeps the phone but takes over the new id, because the transport no longer
    // lists the old one.
    EXPECT_EQ(state._selectedDevice->id, "mtp-native:mtp-2ca3-001f-b002-d009");
    EXPECT_TRUE(h.logged("Selected device unchanged. Mission refresh skipped."));
    EXPECT_EQ(missionScans("mtp-native:mtp-2ca3-001f-b002-d009"), 0);
    EXPECT_EQ(state._lastAutoWatcherSignature, watcherSignature);
}

TEST_F(HomeDevicesTest, TwoUnchangedRefreshPressesReloadTheMissions)
{
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    HomePageState &state = h.start();
    // The first press finds the phone: the list changed, so no streak.
    pressRefresh(state);
    EXPECT_EQ(h.indexOfPrefix("Device list unchanged"), -1);
    EXPECT_EQ(missionScans("R58M123"), 1);

    // The second press finds the same list and gives 1/2, with no reload. The third gives 2/2,
    // reloads the missions of the selected phone and sets the streak back to 0, so a further
    // reload takes two more unchanged presses.
    pressRefresh(state);
    EXPECT_TRUE(h.logged("Device list unchanged after refresh (1/2)."));
    EXPECT_EQ(missionScans("R58M123"), 1);

    pressRefresh(state);
    EXPECT_TRUE(h.logged("Device list unchanged after refresh (2/2)."));
    EXPECT_TRUE(h.logged("Device list unchanged for 2 consecutive refreshes. Refreshing missions."));
    EXPECT_EQ(missionScans("R58M123"), 2);
    EXPECT_EQ(state._unchangedRefreshStreak, 0);

    // A change in between starts the count again.
    h.transports.ios->devices = {iosDevice("0000", "iPhone")};
    // Adding the iPhone and removing it are two changes, so neither press counts as unchanged. The
    // last press is the first unchanged one again, and 1/2 appears for the second time in the log.
    pressRefresh(state);
    h.transports.ios->devices.clear();
    pressRefresh(state);
    pressRefresh(state);
    EXPECT_EQ(h.count("Device list unchanged after refresh (1/2)."), 2);
}

TEST_F(HomeDevicesTest, AMissionLoadDropsThePreviewsInFlightOfMissionsThatAreGone)
{
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    HomePageState &state = h.start();
    refresh(state);
    ASSERT_TRUE(state._selectedDevice.has_value());
    // The key combines the prefix of the selected device with a mission that the fake device does
    // not have. The other key lacks that prefix, so the clean-up for this device has to leave it
    // alone.
    const QString stale = state._devicePreviewCachePrefix(*state._selectedDevice) + QStringLiteral("gone-mission");
    const QString otherDevice = QStringLiteral("some other device|mission");
    state._devicePreviewInFlight.insert(stale, HomePageState::PreviewFuture());
    state._devicePreviewInFlight.insert(otherDevice, HomePageState::PreviewFuture());
    state._devicePreviewCache.insert(stale, QByteArray("jpg"));

    zelvo::syncWait(state._loadMissionsForSelectedDevice(false));

    EXPECT_FALSE(state._devicePreviewInFlight.contains(stale));
    EXPECT_FALSE(state._devicePreviewCache.contains(stale));
    EXPECT_TRUE(state._devicePreviewInFlight.contains(otherDevice));
}

TEST_F(HomeDevicesTest, RefreshWhileOneRunsReturnsAtOnce)
{
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    HomePageState &state = h.start();
    // The gate holds the ADB scan, which leaves the first refresh suspended in the middle. Without
    // it the fake could answer at once and the second call would meet no running refresh.
    ScanGate gate;
    h.transports.adb->gate = &gate;

    auto first = state._refreshDevices();
    ASSERT_FALSE(first.isReady());
    EXPECT_TRUE(state._isRefreshingDevices);
    EXPECT_TRUE(state._isScanningDevices);

    auto second = state._refreshDevices();
    auto pressed = state._onRefreshPressed();
    // Both calls finish at once, and the scan count of 1 shows that neither started a scan.
    // _devices is still empty because the first refresh has not got its results yet.
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(pressed.isReady());
    EXPECT_EQ(h.transports.adb->scanCount, 1);
    EXPECT_TRUE(state._devices.isEmpty());

    // The gate is a local variable while the transport lives in the fixture, so the pointer is
    // taken back before the gate goes out of scope.
    h.transports.adb->gate = nullptr;
    gate.release();
    zelvo::syncWait(std::move(first));
    EXPECT_EQ(ids(state._devices), QStringList({"R58M123"}));
    EXPECT_FALSE(state._isRefreshingDevices);
    EXPECT_FALSE(state._isScanningDevices);
}

TEST_F(HomeDevicesTest, EmptyListSelectsNothingAndEmptiesTheMissions)
{
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    HomePageState &state = h.start();
    refresh(state);
    ASSERT_TRUE(state._selectedDevice);
    Mission mission;
    mission.uuid = "u1";
    mission.kmzPath = "/sdcard/u1/u1.kmz";
    // Placed by hand because the fake device offers no missions; with empty lists from the start,
    // the checks below would pass without any clearing.
    state._missions = {mission};
    state._selectedMission = mission;

    h.transports.adb->devices.clear();
    refresh(state);

    EXPECT_TRUE(state._devices.isEmpty());
    EXPECT_FALSE(state._selectedDevice);
    EXPECT_FALSE(state._selectedMission);
    EXPECT_TRUE(state._missions.isEmpty());
    EXPECT_EQ(state._djiFlyCheckState, DjiFlyCheckState::hidden);
    EXPECT_TRUE(h.logged("Total devices found: 0."));
}

TEST_F(HomeDevicesTest, ScansRunAdbAndIosTogetherThenMtpAndSurviveAFailingTransport)
{
    h.transports.adb->failWith = "adb: Operation not permitted";
    h.transports.mtp->devices = {mtpDevice("mtp-native:R58M123", "Pixel 7")};
    h.transports.ios->devices = {iosDevice("0000", "iPhone")};
    HomePageState &state = h.start();
    refresh(state);

    const QStringList log = h.messages();
    const int parallel = log.indexOf("Priority device scans running in parallel: ADB -> iOS.");
    const int adbError = h.indexOfPrefix("ADB device scan error: ");
    const int iosFound = log.indexOf("iOS devices found: 1.");
    const int mtpStart = log.indexOf("Starting MTP device scan...");
    // indexOf gives -1 for a missing line, which would satisfy a less-than check, and at() needs a
    // valid index, so these two positions are asserted first. The chain then shows MTP starting
    // after both the ADB error and the iOS result.
    ASSERT_GE(parallel, 0);
    ASSERT_GE(adbError, 0);
    EXPECT_LT(parallel, adbError);
    EXPECT_LT(adbError, iosFound);
    EXPECT_LT(iosFound, mtpStart);
    EXPECT_TRUE(log.at(adbError).contains("Operation not permitted"));
    EXPECT_TRUE(h.logged("Hint: on macOS this usually means app sandbox blocks ADB subprocesses."));
    EXPECT_TRUE(h.logged("MTP: native libmtp backend active for 1 device(s)."));

    // The other transports still count; the iPhone ranks first in both modes.
    EXPECT_EQ(ids(state._devices), QStringList({"ios-afc:0000", "mtp-native:R58M123"}));
    ASSERT_TRUE(state._selectedDevice);
    EXPECT_EQ(state._selectedDevice->connectionType, ConnectionType::iosAfc);
}

TEST_F(HomeDevicesTest, UnreadableSelectionMovesToTheSamePhoneOnceItIsReadable)
{
    h.writePref("ui_mode.txt", "nerd");
    auto &state = h.start<ProbedHomePageState>();
    // No serial: the registry key is its location.
    state.registry = {{"usb-14100000", "", "SM-G991B"}};
    zelvo::syncWait(state._refreshDevices());
    ASSERT_TRUE(state._selectedDevice);
    ASSERT_EQ(state._selectedDevice->id, "mtp-ioreg:usb-14100000");

    // The phone is switched to file transfer: the bridge reads it, the registry still lists it,
    // and nerd mode would otherwise keep the old (unreadable) entry selected.
    h.transports.mtp->devices = {mtpDevice("mtp-native:RZ8N", "SM-G991B")};
    zelvo::syncWait(state._refreshDevices());
    // Both entries stay in the list, as the registry still reports the phone; what moves is the
    // selection, from the unreadable entry to the readable one, and that loads the missions.
    EXPECT_EQ(ids(state._devices), QStringList({"mtp-native:RZ8N", "mtp-ioreg:usb-14100000"}));
    ASSERT_TRUE(state._selectedDevice);
    EXPECT_EQ(state._selectedDevice->id, "mtp-native:RZ8N");
    EXPECT_EQ(missionScans("mtp-native:RZ8N"), 1);
}

TEST_F(HomeDevicesTest, ChoosingAPickerEntryLoadsItsMissionsUnlessAlreadySelected)
{
    h.writePref("ui_mode.txt", "nerd");
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    h.transports.mtp->devices = {mtpDevice("mtp-native:R58M123", "Pixel 7")};
    HomePageState &state = h.start();
    refresh(state);
    ASSERT_EQ(state._selectedDevice->id, "R58M123");

    // Choosing the selected device again does not reload: the count stays at the 1 from the
    // refresh. The device passed in is a newly built object, so it is recognized by its content.
    zelvo::syncWait(state._onDeviceChosen(adbDevice("R58M123", "Pixel 7")));
    EXPECT_EQ(missionScans("R58M123"), 1);

    // Index 1 is the MTP side of the same phone. It counts as another route, so choosing it
    // changes the selection and scans for missions again.
    zelvo::syncWait(state._onDeviceChosen(state._devices.at(1)));
    EXPECT_EQ(state._selectedDevice->id, "mtp-native:R58M123");
    EXPECT_EQ(missionScans("mtp-native:R58M123"), 1);
    // Not reachable through adb here, so the flight-app state cannot be verified.
    EXPECT_EQ(state._djiFlyCheckState, DjiFlyCheckState::unknown);
}

TEST_F(HomeDevicesTest, SwitchingToNerdModeIsSavedAndRescans)
{
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    HomePageState &state = h.start();
    refresh(state);
    // Taken after the first refresh, so the check covers the one scan that the switch adds. The
    // switch is not awaited, yet the new scan has been counted by the time the call returns.
    const int scans = h.transports.adb->scanCount;

    state._setSmartMode(false);
    EXPECT_FALSE(state._smartMode);
    EXPECT_EQ(h.transports.adb->scanCount, scans + 1);
    QFile file(h.prefPath("ui_mode.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "nerd");

    // Back in smart mode the log console is hidden even when nothing else changes.
    state._setSmartMode(true);
    state._showLogs = true;
    // Smart mode is already on, so this call changes no mode; it must hide the console all the
    // same and may not return early.
    state._setSmartMode(true);
    EXPECT_FALSE(state._showLogs);
}

TEST_F(HomeDevicesTest, AdbPeerOfTheSelectedDevice)
{
    HomePageState &state = h.start();
    state._devices = {adbDevice("R58M123", "Pixel 7"), adbDevice("AAA", "Galaxy S21"), adbDevice("BBB", "Galaxy S21")};

    // Folds the result into one string: the serial, a dash when there is no peer, and a question
    // mark when a peer was found without a serial, so that such a result would not look like a
    // success.
    auto peer = [&](const Device &d) {
        const auto r = state._resolveAdbPeerForSelectedDevice(d);
        return r.found ? r.serial.value_or("?") : QString("-");
    };
    // An ADB device is its own peer, even one that is not in the list. For MTP a serial in the id
    // decides, whatever the name says; without a serial the name is compared with the MTP prefix
    // ignored, so MTP Pixel 7 finds R58M123.
    EXPECT_EQ(peer(adbDevice("XYZ", "any")), "XYZ");
    EXPECT_EQ(peer(iosDevice("1", "iPhone")), "-");
    EXPECT_EQ(peer(mtpDevice("mtp-native:R58M123", "Something")), "R58M123");
    EXPECT_EQ(peer(mtpDevice("mtp-native:mtp-18d1-4ee1-b1-d2", "MTP Pixel 7")), "R58M123");
    // Two phones of that model: no way to tell which one it is.
    EXPECT_EQ(peer(mtpDevice("mtp-native:mtp-04e8-6860-b1-d3", "Galaxy S21")), "-");
}

} // namespace

// ---- Phones that cannot be used yet, and a selection that stays with its phone -------------

namespace {
// The serial doubles as the name, so when a test sees another name in the picker it must have come
// from the registry.
PendingDevice pendingAdb(const QString &serial, DeviceState st)
{
    return PendingDevice{adbDevice(serial, serial), st};
}
} // namespace

TEST(HomePendingDevicesTest, EachAdbStateIsListedMarkedNotSendableAndTurnsNormalByItself)
{
    struct Case {
        DeviceState state;
        const char *adviceStart;
    } cases[] = {
        {DeviceState::unauthorized, "Pixel 7 is connected but has not allowed this computer yet. Unlock the phone and tap Allow"},
        {DeviceState::offline, "Pixel 7 is connected but does not answer. Reconnect the cable"},
        {DeviceState::noPermissions, "Pixel 7 is connected, but Linux does not let this program open it."},
    };
    for (const auto &c : cases) {
        for (bool smart : {true, false}) {
            SCOPED_TRACE(testing::Message() << deviceStateName(c.state).toStdString() << (smart ? " smart" : " nerd"));
            DeviceHomeHarness local;
            local.writePref("ui_mode.txt", smart ? "smart" : "nerd");
            // Another phone is usable; the pending one must not take its place, nor be hidden.
            local.transports.ios->devices = {iosDevice("00008110-000A1B2C3D4E5F60", "Demo iPhone")};
            local.transports.adb->pending = {pendingAdb("R58LOCKED", c.state)};
            auto &state = local.start<ProbedHomePageState>();
            // The USB device list knows the phone's name; adb only prints the serial.
            state.registry = {{"R58LOCKED", "R58LOCKED", "Pixel 7"}};
            zelvo::syncWait(state._refreshDevices());

            // Listed once, named from the USB list, with no unreadable placeholder beside it.
            EXPECT_EQ(ids(state._devices), QStringList({"ios-afc:00008110-000A1B2C3D4E5F60"}));
            // _devices holds usable entries and unreadable placeholders; a pending phone is kept
            // apart from it and joins in the picker, behind the usable iPhone. That is why the two
            // id lists differ.
            const QList<Device> picker = state._pickerDevices();
            ASSERT_EQ(ids(picker), QStringList({"ios-afc:00008110-000A1B2C3D4E5F60", "R58LOCKED"}));
            EXPECT_EQ(picker.at(1).name, "Pixel 7");
            EXPECT_EQ(state._deviceStateFor(picker.at(1)), c.state);
            EXPECT_EQ(local.count("ADB device R58LOCKED is connected but not usable yet: " + deviceStateName(c.state) + "."), 1);

            // Choosing it shows what to do and leaves nothing to send to.
            zelvo::syncWait(state._onDeviceChosen(picker.at(1)));
            // A pending phone goes into _selectedPendingDevice and leaves _selectedDevice empty,
            // so actions that need a device find none. The dropdown still shows it as chosen.
            EXPECT_FALSE(state._selectedDevice);
            ASSERT_TRUE(state._selectedPendingDevice);
            ASSERT_TRUE(state._deviceAdviceText());
            EXPECT_TRUE(state._deviceAdviceText()->startsWith(QString::fromUtf8(c.adviceStart))) << state._deviceAdviceText()->toStdString();
            EXPECT_EQ(state._dropdownSelectedDevice(picker)->id, "R58LOCKED");

            // Another listing in the same state says nothing new.
            zelvo::syncWait(state._refreshDevices());
            // The log line is tied to a change of state: the second refresh finds the same state,
            // so the count stays at 1, and the choice survives the refresh.
            EXPECT_EQ(local.count("ADB device R58LOCKED is connected but not usable yet: " + deviceStateName(c.state) + "."), 1);
            EXPECT_TRUE(state._selectedPendingDevice);

            // The phone is allowed: the watcher sees the change and the same entry turns usable.
            local.transports.adb->pending.clear();
            local.transports.adb->devices = {adbDevice("R58LOCKED", "Pixel 7")};
            // The signature is computed afresh from the transports and compared with the one left
            // by the last refresh. The difference is what tells the watcher to refresh; the test
            // then does that refresh itself.
            EXPECT_NE(zelvo::syncWait(state._buildConnectedDevicesSignatureFromTransports()), state._lastAutoWatcherSignature);
            zelvo::syncWait(state._refreshDevices());
            ASSERT_TRUE(state._selectedDevice);
            EXPECT_EQ(state._selectedDevice->id, "R58LOCKED");
            EXPECT_FALSE(state._selectedPendingDevice);
            EXPECT_FALSE(state._deviceAdviceText());
            EXPECT_EQ(local.count("Scanning DJI waypoint missions on R58LOCKED..."), 1);
        }
    }
}

TEST(HomePendingDevicesTest, WithOnlyAPendingPhoneItIsChosenAndSmartModeListsItOnceBesideItsUsableRoute)
{
    DeviceHomeHarness local;
    // No other device exists, so the program chooses the pending phone by itself, whereas the test
    // before had a usable iPhone and had to choose by hand.
    local.transports.adb->pending = {pendingAdb("R58M123", DeviceState::unauthorized)};
    HomePageState &state = local.start();
    zelvo::syncWait(state._refreshDevices());
    ASSERT_TRUE(state._selectedPendingDevice);
    EXPECT_EQ(state._selectedPendingDevice->device.id, "R58M123");

    // The same phone in file transfer too: smart mode shows its usable entry only.
    local.transports.mtp->devices = {mtpDevice("mtp-native:R58M123", "Pixel 7")};
    // The serial in the MTP id matches the pending ADB entry, so the selection moves to the usable
    // route of the same phone and smart mode drops the pending entry.
    zelvo::syncWait(state._refreshDevices());
    ASSERT_TRUE(state._selectedDevice);
    EXPECT_EQ(state._selectedDevice->id, "mtp-native:R58M123");
    EXPECT_EQ(ids(state._pickerDevices()), QStringList({"mtp-native:R58M123"}));
    state._smartMode = false;
    EXPECT_EQ(ids(state._pickerDevices()), QStringList({"mtp-native:R58M123", "R58M123"}));
}

TEST(HomeHeldPhoneTest, AHeldPhoneOfItsOwnSerialIsListedInSmartModeBesideAnAdbPhone)
{
    // listed follows the serial and not the name: ZB0OTHER is a Pixel 7 like the ADB phone and
    // still gets its own entry, while R58M123 is the ADB phone itself.
    struct Case {
        QString registrySerial;
        QString registryName;
        bool listed;
    } cases[] = {
        // Another phone, even of the same model: its own entry with its red "!".
        {"ZB0MTP09", "Pixel 9 Pro", true},
        {"ZB0OTHER", "Pixel 7", true},
        // The ADB phone itself, seen a second time on USB: one entry.
        {"R58M123", "Pixel 7", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.registrySerial.toStdString());
        DeviceHomeHarness local;
        local.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
        auto &state = local.start<ProbedHomePageState>();
        state.registry = {{c.registrySerial, c.registrySerial, c.registryName}};
        // A process that owns the USB device is what turns the unreadable entry into held, which
        // the state check below expects.
        state.blockers = {{"USB owner: gvfsd-mtp", 4242}};
        zelvo::syncWait(state._refreshDevices());

        const QStringList shown = ids(state._pickerDevices());
        EXPECT_EQ(shown.contains("mtp-ioreg:" + c.registrySerial), c.listed) << shown.join(',').toStdString();
        EXPECT_TRUE(shown.contains("R58M123"));
        // The program's own choice stays the usable phone.
        ASSERT_TRUE(state._selectedDevice);
        EXPECT_EQ(state._selectedDevice->id, "R58M123");
        if (!c.listed)
            continue;
        zelvo::syncWait(state._onDeviceChosen(*findById(state._devices, "mtp-ioreg:" + c.registrySerial)));
        EXPECT_TRUE(state._showSelectedMtpUnreadableIndicator());
        EXPECT_EQ(state._selectedDeviceState(), DeviceState::held);
        ASSERT_TRUE(state._deviceAdviceText());
        EXPECT_TRUE(state._deviceAdviceText()->startsWith(c.registryName + " is held by another program"));
    }
}

TEST(HomeSelectionTest, APhoneChangingRouteKeepsItsPlaceAndTheSelection)
{
    struct Case {
        const char *what;
        bool smart;
        QList<Device> adbBefore, mtpBefore;
        QList<IoregAndroidMtpDevice> registryBefore;
        QList<Device> adbAfter, mtpAfter;
        QString selectedBefore, selectedAfter;
    };
    const Device other = adbDevice("OTHER01", "Pixel 6a");
    // In the held rows the mount name ends in ZB0MTP09, the serial of the registry entry, so
    // mtp-ioreg:ZB0MTP09 and the mount are taken for one phone. In the other rows the serial
    // R58M123 links ADB and MTP.
    const Case cases[] = {
        // Released by its blocker: the placeholder gives way to the mount of the same serial.
        {"held->readable nerd", false, {other}, {}, {{"ZB0MTP09", "ZB0MTP09", "Pixel 9 Pro"}}, {other},
         {mtpDevice("mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_9_Pro_ZB0MTP09", "Google Pixel 9 Pro")},
         "mtp-ioreg:ZB0MTP09", "mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_9_Pro_ZB0MTP09"},
        {"held->readable smart", true, {}, {}, {{"ZB0MTP09", "ZB0MTP09", "Pixel 9 Pro"}}, {},
         {mtpDevice("mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_9_Pro_ZB0MTP09", "Google Pixel 9 Pro")},
         "mtp-ioreg:ZB0MTP09", "mtp-fs:/run/user/1000/gvfs/mtp:host=Google_Pixel_9_Pro_ZB0MTP09"},
        // USB debugging switched on and file transfer off: MTP -> ADB, with an iPhone around.
        {"mtp->adb smart", true, {}, {mtpDevice("mtp-native:R58M123", "Pixel 7")}, {}, {adbDevice("R58M123", "Pixel 7")}, {},
         "mtp-native:R58M123", "R58M123"},
        {"adb->mtp nerd", false, {adbDevice("R58M123", "Pixel 7"), other}, {}, {}, {other},
         {mtpDevice("mtp-native:R58M123", "Pixel 7")}, "R58M123", "mtp-native:R58M123"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceHomeHarness local;
        local.writePref("ui_mode.txt", c.smart ? "smart" : "nerd");
        // The iPhone is present throughout and ranks first, so a selection that was lost and made
        // again would land on it and fail the check.
        local.transports.ios->devices = {iosDevice("00008110-000A1B2C3D4E5F60", "Demo iPhone")};
        local.transports.adb->devices = c.adbBefore;
        local.transports.mtp->devices = c.mtpBefore;
        auto &state = local.start<ProbedHomePageState>();
        // The registry is not changed after this, so in the held rows it keeps reporting the
        // phone. The placeholder has to go because the phone is now readable, not because it left
        // the registry.
        state.registry = c.registryBefore;
        state.blockers = {{"USB owner: gvfsd-mtp", 4242}};
        zelvo::syncWait(state._refreshDevices());
        const Device *before = findById(state._pickerDevices(), c.selectedBefore);
        ASSERT_TRUE(before) << ids(state._pickerDevices()).join(',').toStdString();
        zelvo::syncWait(state._onDeviceChosen(*before));
        const qsizetype entries = state._pickerDevices().size();

        local.transports.adb->devices = c.adbAfter;
        local.transports.mtp->devices = c.mtpAfter;
        zelvo::syncWait(state._refreshDevices());
        ASSERT_TRUE(state._selectedDevice);
        EXPECT_EQ(state._selectedDevice->id, c.selectedAfter);
        // One entry per phone: the old route's entry is gone, not kept beside the new one.
        const QStringList after = ids(state._pickerDevices());
        EXPECT_FALSE(after.contains(c.selectedBefore)) << after.join(',').toStdString();
        EXPECT_LE(after.size(), entries);
        // A phone that comes back on another route within the same refresh is not treated as
        // unplugged.
        EXPECT_FALSE(state._disconnectedDevice);
    }
}

TEST(HomeSelectionTest, UnpluggingTheSelectedPhoneNeverSelectsAnotherOne)
{
    for (bool smart : {true, false}) {
        SCOPED_TRACE(smart ? "smart" : "nerd");
        DeviceHomeHarness local;
        local.writePref("ui_mode.txt", smart ? "smart" : "nerd");
        local.transports.adb->devices = {adbDevice("R58M123", "Pixel 7"), adbDevice("5YSZRC", "DJI RC Pro 2")};
        local.transports.ios->devices = {iosDevice("00008110-000A1B2C3D4E5F60", "Demo iPhone")};
        HomePageState &state = local.start();
        zelvo::syncWait(state._refreshDevices());
        // Chosen by hand, because the first refresh would prefer the iPhone.
        zelvo::syncWait(state._onDeviceChosen(adbDevice("R58M123", "Pixel 7")));
        ASSERT_EQ(state._selectedDevice->id, "R58M123");

        local.transports.adb->devices = {adbDevice("5YSZRC", "DJI RC Pro 2")};
        zelvo::syncWait(state._refreshDevices());
        EXPECT_FALSE(state._selectedDevice);
        EXPECT_TRUE(state._missions.isEmpty());
        ASSERT_TRUE(state._deviceAdviceText());
        EXPECT_EQ(*state._deviceAdviceText(), "Pixel 7 was disconnected. Plug it in again, or choose another device.");
        EXPECT_EQ(local.count("Selected device Pixel 7 was disconnected. No device is selected until one is chosen."), 1);

        // Devices come and go: still nothing chosen for the user, and no second log line.
        local.transports.adb->devices = {adbDevice("5YSZRC", "DJI RC Pro 2"), adbDevice("NEW999", "Galaxy S24")};
        // A new phone is no reason to select it. The count of 1 also shows that the disconnection
        // is reported once and not at each refresh.
        zelvo::syncWait(state._refreshDevices());
        EXPECT_FALSE(state._selectedDevice);
        EXPECT_EQ(local.count("Selected device Pixel 7 was disconnected. No device is selected until one is chosen."), 1);

        // The same phone back (now over MTP): it is selected again by itself.
        local.transports.mtp->devices = {mtpDevice("mtp-native:R58M123", "Pixel 7")};
        // The MTP serial equals the serial of the unplugged ADB phone, so it is recognized
        // although the route and the id are different, and the memory of the disconnection is
        // cleared.
        zelvo::syncWait(state._refreshDevices());
        ASSERT_TRUE(state._selectedDevice);
        EXPECT_EQ(state._selectedDevice->id, "mtp-native:R58M123");
        EXPECT_FALSE(state._disconnectedDevice);

        // Gone again, then the user picks another device: that choice is made.
        local.transports.mtp->devices.clear();
        zelvo::syncWait(state._refreshDevices());
        EXPECT_FALSE(state._selectedDevice);
        // An explicit choice ends the waiting for Pixel 7: the new phone is selected and the
        // advice disappears, although Pixel 7 is still unplugged.
        zelvo::syncWait(state._onDeviceChosen(adbDevice("NEW999", "Galaxy S24")));
        ASSERT_TRUE(state._selectedDevice);
        EXPECT_EQ(state._selectedDevice->id, "NEW999");
        EXPECT_FALSE(state._deviceAdviceText());
    }
}
