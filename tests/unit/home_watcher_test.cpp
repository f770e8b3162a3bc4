// The automatic USB refresh, the rapid-refresh warning, the relative-time repaint and the
// start-up's hand-over to the watcher, on a clock the tests move by hand.
#include "core/async/sync_wait.h"
#include "support/device_home_harness.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Intervals in milliseconds, while the tests move the clock in seconds: one foreground tick per 4
// s and one background tick per 8 s. The timer checks look a timer up by its interval, so these
// must equal the intervals the watcher uses.
constexpr int kForegroundTick = 4000;
constexpr int kBackgroundTick = 8000;

// Replaces the USB registry scan with a list the test fills, so a phone can be visible there while
// the transports report nothing.
class ProbedHomePageState : public HomePageState {
public:
    using HomePageState::HomePageState;
    QList<IoregAndroidMtpDevice> registry;
    // Nothing is awaited here, so the task finishes without suspending and a refresh run through
    // syncWait sees the registry as it stands at that moment.
    QCoro::Task<QList<IoregAndroidMtpDevice>> _scanAndroidMtpDevicesFromIoreg() override
    {
        QList<IoregAndroidMtpDevice> answer = registry;
        co_return answer;
    }
};

class HomeWatcherTest : public ::testing::Test {
protected:
    DeviceHomeHarness h;
    // Counts full refreshes by their log line. A watcher tick that finds no change raises
    // scanCount but writes no such line, so the two counters together tell a mere look from a
    // refresh.
    int refreshes() { return h.count("Refreshing connected devices..."); }
};

TEST_F(HomeWatcherTest, PausesAfterTheQuietPeriodWithTheTranslatedLine)
{
    HomePageState &state = h.start();
    ASSERT_TRUE(state._startupComplete);
    ASSERT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 1);

    h.clock.advanceSeconds(76);
    EXPECT_FALSE(state._autoRefreshPaused);
    EXPECT_EQ(refreshes(), 0);
    // 76 s / 4 s = 19 ticks with one scan each. The exact count also shows that the default start
    // does no scan of its own.
    const int scansBefore = h.transports.adb->scanCount;
    EXPECT_EQ(scansBefore, 19);

    h.clock.advanceSeconds(4);
    EXPECT_TRUE(state._autoRefreshPaused);
    EXPECT_EQ(h.count("Auto USB refresh paused after 80 seconds with no device changes."), 1);
    EXPECT_EQ(h.clock.activeTimers().size(), 1); // only the 60 s repaint is left

    // The one extra scan is the tick at 80 s, which still looks before the watcher pauses. The
    // next 120 s would hold 30 ticks and must add none.
    h.clock.advanceSeconds(120);
    EXPECT_EQ(h.transports.adb->scanCount, scansBefore + 1);
}

TEST_F(HomeWatcherTest, InTheBackgroundTicksEveryEightSecondsAndPausesAfterForty)
{
    HomePageState &state = h.start();
    // Leaving the foreground swaps the timer instead of adding a second one, hence the check that
    // no 4 s timer remains. The shorter quiet period of 40 s is five 8 s ticks.
    state.onLifecycleStateChanged(AppLifecycleState::paused);
    EXPECT_EQ(h.clock.activeTimersWithInterval(kBackgroundTick), 1);
    EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 0);

    h.clock.advanceSeconds(40);
    EXPECT_TRUE(state._autoRefreshPaused);
    EXPECT_TRUE(h.logged("Auto USB refresh paused after 40 seconds with no device changes."));

    // Back in front: the pause ends, the 4 s timer returns and one tick runs at once.
    const int scans = h.transports.adb->scanCount;
    state.onLifecycleStateChanged(AppLifecycleState::resumed);
    EXPECT_FALSE(state._autoRefreshPaused);
    EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 1);
    EXPECT_EQ(h.transports.adb->scanCount, scans + 1);
}

TEST_F(HomeWatcherTest, AClickWhilePausedRestartsTheTimerWithoutAnImmediateTick)
{
    HomePageState &state = h.start();
    h.clock.advanceSeconds(80);
    ASSERT_TRUE(state._autoRefreshPaused);
    const int scans = h.transports.adb->scanCount;

    state._markUserActivity();
    EXPECT_FALSE(state._autoRefreshPaused);
    EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 1);
    EXPECT_EQ(h.transports.adb->scanCount, scans);

    h.clock.advanceSeconds(4);
    EXPECT_EQ(h.transports.adb->scanCount, scans + 1);
    // The quiet period counts again from the click.
    h.clock.advanceSeconds(72);
    EXPECT_FALSE(state._autoRefreshPaused);
    // The click came at 80 s, so 4 + 72 s is still 76 s of quiet. These 8 s bring it to 84 s, past
    // the 80 s limit.
    h.clock.advanceSeconds(8);
    EXPECT_TRUE(state._autoRefreshPaused);
}

TEST_F(HomeWatcherTest, APluggedPhoneRefreshesOnTheNextTickButARegistryOnlyOneDoesNot)
{
    auto &state = h.start<ProbedHomePageState>();
    // A first refresh with nothing attached sets the baseline, so the counts below are relative to
    // it.
    zelvo::syncWait(state._refreshDevices());
    const int before = refreshes();

    // Visible only in the USB registry: transports report nothing new.
    state.registry = {{"RZ8N", "RZ8N", "SM-G991B"}};
    zelvo::syncWait(state._refreshDevices());
    ASSERT_EQ(state._devices.size(), 1);
    // Three ticks pass. The single added refresh is the explicit one above: the registry phone is
    // listed, yet it does not count as a change for the watcher, which would otherwise refresh on
    // each tick.
    h.clock.advanceSeconds(12);
    EXPECT_EQ(refreshes(), before + 1);

    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    h.clock.advanceSeconds(4);
    EXPECT_TRUE(h.logged("USB change detected. Refreshing devices automatically..."));
    EXPECT_EQ(refreshes(), before + 2);
    EXPECT_EQ(state._devices.first().id, "R58M123");
    // A detected change counts as activity: the streak of unchanged ticks restarts and the quiet
    // period runs from this tick.
    EXPECT_EQ(state._unchangedRefreshStreak, 0);
    EXPECT_EQ(state._lastActivityAt, h.clock.now());

    // Two more ticks see the same phone, so one plug gives one refresh and not a series.
    h.clock.advanceSeconds(8);
    EXPECT_EQ(refreshes(), before + 2);
}

TEST_F(HomeWatcherTest, APhoneWaitingForAllowKeepsTheWatcherAwakeUntilItTurnsUsable)
{
    HomePageState &state = h.start();
    h.transports.adb->pending = {PendingDevice{adbDevice("R58LOCKED", "R58LOCKED"), DeviceState::unauthorized}};
    zelvo::syncWait(state._refreshDevices());
    ASSERT_TRUE(state._selectedPendingDevice);

    // Long past the quiet period: no USB event comes when the user taps Allow, so it keeps looking.
    h.clock.advanceSeconds(120);
    EXPECT_FALSE(state._autoRefreshPaused);
    const int before = refreshes();
    h.transports.adb->pending.clear();
    h.transports.adb->devices = {adbDevice("R58LOCKED", "Pixel 7")};
    h.clock.advanceSeconds(4);
    EXPECT_EQ(refreshes(), before + 1);
    ASSERT_TRUE(state._selectedDevice);
    EXPECT_EQ(state._selectedDevice->id, "R58LOCKED");

    // Nothing is waiting any more: the quiet period pauses it as before.
    h.clock.advanceSeconds(84);
    EXPECT_TRUE(state._autoRefreshPaused);
}

TEST_F(HomeWatcherTest, TicksDoNothingDuringTransfersAndPausedBackgroundReads)
{
    HomePageState &state = h.start();
    // The phone is present from the start, so a scan that slipped through a flag would be able to
    // find it.
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    for (bool *flag : {&state._isSending, &state._isDownloading, &state._deviceBackgroundFetchesPaused}) {
        *flag = true;
        const int scans = h.transports.adb->scanCount;
        // Two ticks fall due while the flag is set. They skip the scan but leave the timer
        // running, so work resumes without a restart once the flag clears.
        h.clock.advanceSeconds(8);
        EXPECT_EQ(h.transports.adb->scanCount, scans);
        EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 1);
        *flag = false;
    }
    // With the flags cleared, the next ordinary tick picks up the phone that was ignored until
    // now.
    h.clock.advanceSeconds(4);
    EXPECT_EQ(state._devices.size(), 1);
}

TEST_F(HomeWatcherTest, TurningTheSettingOffAndOn)
{
    HomePageState &state = h.start();
    state._setAutoUsbRefreshEnabled(false);
    EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 0);
    const int scans = h.transports.adb->scanCount;
    h.clock.advanceSeconds(20);
    EXPECT_EQ(h.transports.adb->scanCount, scans);
    QFile file(h.prefPath("auto_usb_refresh.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "off");
    // The same QFile is opened again below, which fails while it is still open. Reopening also
    // reads the new content from the beginning.
    file.close();

    state._setAutoUsbRefreshEnabled(true);
    EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 1);
    // Turning the setting on scans at once, unlike a click on a paused watcher, which waits for
    // the next tick.
    EXPECT_EQ(h.transports.adb->scanCount, scans + 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "on");
}

TEST_F(HomeWatcherTest, SixRefreshPressesWithin25SecondsWarnOnce)
{
    HomePageState &state = h.start();
    state._setAutoUsbRefreshEnabled(false); // keep the clock's ticks out of the count
    const QString warning =
        "Frequent refresh detected. MTP can fail if Google Drive or Apple Preview is using USB resources.";
    const QDateTime start = h.clock.now();
    // The argument is seconds since the start, not since the last press, so calls must come in
    // ascending order. The clock moves by the difference: press(20) after press(10) advances it 10
    // s.
    auto press = [&](int second) {
        h.clock.advance(h.clock.now().msecsTo(start.addSecs(second)));
        zelvo::syncWait(state._onRefreshPressed());
    };

    for (int second : {0, 2, 4, 6, 8})
        press(second);
    EXPECT_EQ(h.count(warning), 0);
    press(10);
    EXPECT_EQ(h.count(warning), 1);
    ASSERT_EQ(h.ui.dialogKinds(), QStringList({"rapidRefreshWarning"}));
    const DialogRequest &dialog = h.ui.dialogs.first();
    EXPECT_EQ(dialog.title, "Device not found?");
    EXPECT_TRUE(dialog.body.startsWith("If the device does not appear, close apps"));
    ASSERT_EQ(dialog.actions.size(), 1);
    EXPECT_EQ(dialog.actions.first().label, "Close");
    // The flag is down again once the dialog is done, so it does not block a later warning.
    EXPECT_FALSE(state._rapidRefreshWarningShown);

    press(20); // 10 s after the warning
    press(25);
    EXPECT_EQ(h.count(warning), 1);
    // The window reaches back to second 5 and holds the presses at 6, 8, 10, 20, 25 and 30. At 20
    // and 25 there were enough presses too, but the last warning was too recent.
    press(30); // 20 s after the warning, still six presses in the window
    EXPECT_EQ(h.count(warning), 2);
    EXPECT_EQ(h.ui.dialogs.size(), 2);
}

TEST_F(HomeWatcherTest, ManualRefreshWakesAPausedWatcher)
{
    HomePageState &state = h.start();
    h.clock.advanceSeconds(80);
    ASSERT_TRUE(state._autoRefreshPaused);

    zelvo::syncWait(state._onRefreshPressed());
    EXPECT_FALSE(state._autoRefreshPaused);
    EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 1);
    EXPECT_TRUE(h.ui.hasMessage("Auto refresh restarted"));
}

TEST_F(HomeWatcherTest, RelativeTimesAreRepaintedEveryMinute)
{
    HomePageState &state = h.start();
    state._setAutoUsbRefreshEnabled(false);
    // The spy is attached after the setting is switched off, so a signal from that switch is not
    // counted, and with no ticks running the repaint timer is the source left to observe.
    QSignalSpy repaints(&state, &HomePageState::changed);
    h.clock.advanceSeconds(59);
    EXPECT_EQ(repaints.count(), 0);
    h.clock.advanceSeconds(1);
    EXPECT_EQ(repaints.count(), 1);
    h.clock.advanceSeconds(120);
    EXPECT_EQ(repaints.count(), 3);
}

// Identities are separated by a double bar, while a single bar belongs to the identity itself.
// Spaces around them are ignored, identities on both sides are left out, added ones come out
// sorted (mtp|Z||adb|Y gives adb|Y, mtp|Z), and an empty side prints as a dash.
TEST(SignatureDiffTest, ListsAddedAndRemovedIdentities)
{
    struct Case {
        QString previous, live, diff;
    } cases[] = {
        {"", "", "[AUTO_USB] added=- removed=-"},
        {"adb|A", "adb|A||mtp|mtp-native:B", "[AUTO_USB] added=mtp|mtp-native:B removed=-"},
        {" adb|A || iosAfc|ios-afc:C ", "mtp|Z||adb|Y", "[AUTO_USB] added=adb|Y, mtp|Z removed=adb|A, iosAfc|ios-afc:C"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HomePageState::_describeSignatureDiff(c.previous, c.live), c.diff);
}

// ---- Start-up ------------------------------------------------------------------------------

TEST(HomeStartupTest, AFailingStepIsLoggedAndTheWatcherStillTakesOver)
{
    for (const char *failingStep : {"preferences", "version", "devices"}) {
        SCOPED_TRACE(failingStep);
        DeviceHomeHarness h;
        h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
        // The hook is called with the name of a start-up step, and throwing from it makes that
        // step fail. Each round has its own harness, so no state carries over.
        h.startupHook = [failingStep](const QString &step) {
            if (step == QLatin1String(failingStep))
                throw std::runtime_error("update server unreachable");
        };
        HomePageState &state = h.start(/*fullStartup=*/true);

        EXPECT_TRUE(h.logged("Startup initialization error: update server unreachable"));
        EXPECT_TRUE(state._startupComplete);
        // Wherever the failure occurs, the device scan has not filled the list, so the phone found
        // below can come from the watcher alone.
        EXPECT_TRUE(state._devices.isEmpty());
        EXPECT_EQ(h.clock.activeTimersWithInterval(kForegroundTick), 1);

        // The phone plugged in before start-up is found by the first tick.
        h.clock.advanceSeconds(4);
        ASSERT_EQ(state._devices.size(), 1);
        EXPECT_EQ(state._devices.first().id, "R58M123");
    }
}

TEST(HomeStartupTest, CompleteStartupScansDevicesAndRemembersTheirSignature)
{
    DeviceHomeHarness h;
    h.transports.adb->devices = {adbDevice("R58M123", "Pixel 7")};
    HomePageState &state = h.start(/*fullStartup=*/true);
    EXPECT_EQ(h.indexOfPrefix("Startup initialization error"), -1);
    EXPECT_TRUE(state._startupComplete);
    ASSERT_EQ(state._devices.size(), 1);
    EXPECT_EQ(state._lastAutoWatcherSignature, "adb|R58M123");

    // The one refresh is the start-up's own. Two ticks compare the live signature with the
    // remembered one, find them equal and do not refresh again.
    h.clock.advanceSeconds(8);
    EXPECT_EQ(h.count("Refreshing connected devices..."), 1);
}

} // namespace
