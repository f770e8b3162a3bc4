// A USB plug seen through the kernel's device nodes wakes a paused watcher and refreshes the
// device list without a click. The device-node folder is a fixture laid out like /dev/bus/usb.
#include "core/async/sync_wait.h"
#include "support/device_home_harness.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

class HomeUsbNodesTest : public ::testing::Test {
protected:
    HomeUsbNodesTest()
    {
        QDir(nodes.path()).mkpath(QStringLiteral("001"));
        h.prepare = [this](HomePageState &state) { state.usbDeviceNodeRoot = nodes.path(); };
    }
    void createNode(const QString &relativePath)
    {
        QFile node(nodes.path() + QLatin1Char('/') + relativePath);
        ASSERT_TRUE(node.open(QIODevice::WriteOnly));
    }
    int refreshes() { return h.count("Refreshing connected devices..."); }

    QTemporaryDir nodes;
    DeviceHomeHarness h;
};

TEST_F(HomeUsbNodesTest, APlugWakesAPausedWatcherAndRefreshesTheList)
{
    HomePageState &state = h.start();
    ASSERT_TRUE(state._usbDeviceNodeWatcher);
    h.clock.advanceSeconds(80);
    ASSERT_TRUE(state._autoRefreshPaused);
    ASSERT_EQ(refreshes(), 0);

    h.transports.adb->devices = {adbDevice(QStringLiteral("R58M123"), QStringLiteral("Pixel 7"))};
    createNode(QStringLiteral("001/004"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return state._devices.size() == 1; }, 5000));
    EXPECT_FALSE(state._autoRefreshPaused);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(state._devices.first().id, QStringLiteral("R58M123"));
    // The watcher runs again with its quiet period counted from the plug.
    EXPECT_EQ(h.clock.activeTimersWithInterval(4000), 1);
}

TEST_F(HomeUsbNodesTest, APhoneThatCannotBeUsedYetIsListedOnItsPlugToo)
{
    // Waiting for "Allow", the phone is in no transport's device list: only the plug tells.
    HomePageState &state = h.start();
    QTest::qWaitFor([&] { return !state._isRefreshingDevices; }, 2000);
    state._startupComplete = true;
    h.transports.adb->pending = {PendingDevice{adbDevice(QStringLiteral("R58LOCKED"), QStringLiteral("R58LOCKED")),
                                               DeviceState::unauthorized}};
    createNode(QStringLiteral("001/006"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state._pendingDevices.size() == 1; }, 5000));
    EXPECT_TRUE(h.logged(QStringLiteral("USB device list changed. Refreshing devices...")));
    ASSERT_TRUE(state._selectedPendingDevice);
    EXPECT_EQ(state._selectedPendingDevice->device.id, QStringLiteral("R58LOCKED"));
}

TEST_F(HomeUsbNodesTest, ANewBusFolderIsWatchedTooAndUnplugIsSeen)
{
    h.transports.adb->devices = {adbDevice(QStringLiteral("R58M123"), QStringLiteral("Pixel 7"))};
    HomePageState &state = h.start();
    QTest::qWaitFor([&] { return !state._isRefreshingDevices; }, 2000);
    syncWait(state._refreshDevices());
    ASSERT_EQ(state._devices.size(), 1);
    h.clock.advanceSeconds(80);
    ASSERT_TRUE(state._autoRefreshPaused);

    // A second controller's bus appears, then a device node inside it goes away (unplug).
    QDir(nodes.path()).mkpath(QStringLiteral("002"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state._autoRefreshPaused; }, 5000));
    h.clock.advanceSeconds(80);
    ASSERT_TRUE(state._autoRefreshPaused);
    createNode(QStringLiteral("002/001"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state._autoRefreshPaused; }, 5000));
    h.clock.advanceSeconds(80);
    ASSERT_TRUE(state._autoRefreshPaused);

    h.transports.adb->devices.clear();
    ASSERT_TRUE(QFile::remove(nodes.path() + QStringLiteral("/002/001")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state._devices.isEmpty(); }, 5000));
}

TEST_F(HomeUsbNodesTest, NothingHappensWithAutoRefreshOffOrWithoutTheFolder)
{
    HomePageState &state = h.start();
    state._setAutoUsbRefreshEnabled(false);
    QTest::qWait(0);
    const int scans = h.transports.adb->scanCount;
    createNode(QStringLiteral("001/005"));
    // The settle delay passes and no scan follows: the setting is off.
    QTest::qWait(700);
    EXPECT_EQ(h.transports.adb->scanCount, scans);
    EXPECT_FALSE(state._autoRefreshTimer);

    DeviceHomeHarness other;
    other.prepare = [](HomePageState &s) { s.usbDeviceNodeRoot = QStringLiteral("/nonexistent/bus/usb"); };
    EXPECT_FALSE(other.start()._usbDeviceNodeWatcher);
}

} // namespace
