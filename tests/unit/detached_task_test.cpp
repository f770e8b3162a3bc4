// Tasks started without anyone awaiting them: a failure is written to the diagnostics log and the
// program carries on; a success writes nothing.

#include "app/detached_task.h"
#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "support/xfer_fixture.h"

#include <QCoro/QCoroTimer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <stdexcept>

using namespace zelvo;
using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

// Initializing a namespace-scope constant registers the environment before main starts the tests.
// GoogleTest takes ownership of the pointer, so it must not be deleted here.
const auto *const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new XferQtEnvironment);

// Collects every line the diagnostics log writes, from a private log folder.
class LogCapture {
public:
    // The log is pointed at the private folder before it is initialized, and the listener joins
    // last. The listener captures this, so the object has to stay at one address while it is
    // registered.
    LogCapture()
    {
        StartupDiagnostics::instance().resetForTesting(QStringList{folder.path()});
        syncWait(StartupDiagnostics::instance().initialize());
        StartupDiagnostics::instance().addListener(id, [this](const QString &line) { lines << line; });
    }
    // The listener goes first because it writes to lines. The reset then runs while the folder
    // still exists, since members are destroyed after this body.
    ~LogCapture()
    {
        StartupDiagnostics::instance().removeListener(id);
        StartupDiagnostics::instance().resetForTesting(std::nullopt);
    }
    QStringList matching(const QString &text) const { return lines.filter(text); }

    QTemporaryDir folder;
    StartupDiagnostics::ListenerId id = StartupDiagnostics::newListenerId();
    QStringList lines;
};

// Gives a task a real suspension point: what follows the co_await runs later, from the event loop.
// The timer lives in the coroutine frame, so it survives the suspension.
QCoro::Task<void> pause()
{
    QTimer timer;
    timer.start(1ms);
    co_await timer;
}

struct DetachedCase {
    const char *name;
    // The flag is passed by reference into the coroutine, so it must outlive the task. The success
    // case sets it, and the throwing cases ignore it.
    std::function<QCoro::Task<void>(bool &finished)> start;
    const char *expectedLine;   // nullptr: nothing is logged
};

class DetachedTaskTest : public ::testing::TestWithParam<DetachedCase> {};

TEST_P(DetachedTaskTest, FailureIsLoggedOnceAndTheLoopCarriesOn)
{
    const DetachedCase c = GetParam();
    // Created before the task starts, because a QCoro task runs at once up to its first suspension
    // and may already have failed when runDetached receives it.
    LogCapture log;
    bool finished = false;
    runDetached(c.start(finished), QStringLiteral("[TEST] detached"));

    if (c.expectedLine) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !log.matching(QStringLiteral("[TEST] detached")).isEmpty(); }, 5000));
        // Comparing the whole list, not one entry, also catches a failure that is logged twice.
        EXPECT_EQ(log.matching(QStringLiteral("[TEST] detached")), QStringList{QLatin1String(c.expectedLine)});
    } else {
        // With no log line to wait for, the flag marks the end of the task; checking the log
        // earlier would prove nothing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 5000));
        EXPECT_TRUE(log.matching(QStringLiteral("[TEST] detached")).isEmpty());
    }
    // The failure did not take the event loop down with it: later work still runs.
    bool later = false;
    QTimer::singleShot(0, [&] { later = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return later; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetachedTaskTest,
    ::testing::Values(
        DetachedCase{"ThrowsAfterWaiting",
                     [](bool &) -> QCoro::Task<void> {
                         co_await pause();
                         throw StateError(QStringLiteral("device offline"));
                     },
                     "[TEST] detached: Bad state: device offline"},
        DetachedCase{"ThrowsBeforeWaiting",
                     [](bool &) -> QCoro::Task<void> {
                         // Thrown before any suspension, so the exception is already stored in the
                         // task when runDetached gets it.
                         throw std::runtime_error("no space left on device");
                         // Not reached, but its presence makes the lambda a coroutine. Without it
                         // the exception would leave start() directly and hit the test body.
                         co_return;
                     },
                     "[TEST] detached: no space left on device"},
        DetachedCase{"ThrowsSomethingElse",
                     [](bool &) -> QCoro::Task<void> {
                         co_await pause();
                         // An int has no what() text, so the expected line ends in the fixed words
                         // "unknown error".
                         throw 42;
                     },
                     "[TEST] detached: unknown error"},
        DetachedCase{"Succeeds",
                     [](bool &finished) -> QCoro::Task<void> {
                         co_await pause();
                         finished = true;
                     },
                     nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DetachedTaskResult, TaskWithAResultIsRunToItsEnd)
{
    LogCapture log;
    int value = 0;
    // The lambda object is gone after this statement while its coroutine is still suspended. That
    // works because it captures nothing and gets value as a parameter.
    runDetached([](int &out) -> QCoro::Task<int> {
        co_await pause();
        out = 7;
        co_return 7;
    }(value),
                QStringLiteral("[TEST] detached"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return value == 7; }, 5000));
    EXPECT_TRUE(log.matching(QStringLiteral("[TEST] detached")).isEmpty());
}

// A screen whose context menu fails after it was shown, as a broken platform menu would.
class FailingMenuUi : public ScriptedHomeUi {
public:
    QCoro::Task<QString> showContextMenu(QList<MenuItem>, QPoint) override
    {
        co_await pause();
        throw StateError(QStringLiteral("menu could not be shown"));
    }
};

TEST(DetachedTaskProgramPath, ContextMenuFailureFromAClickIsLogged)
{
    LogCapture log;
    QTemporaryDir support;
    setApplicationSupportDirectoryOverride(support.path());
    FailingMenuUi ui;
    auto adb = std::make_shared<XferFakeTransport>();
    auto home = std::make_unique<HomePageState>(TransportTable{{ConnectionType::adb, adb}}, nullptr, &ui, nullptr);
    home->initHeadless();
    Mission mission;
    mission.uuid = QStringLiteral("6A0F7C1E-2B3D-4E5F-8A9B-0C1D2E3F4A5B");
    mission.kmzPath = QStringLiteral("/sdcard/DJI/waypoint/") + mission.uuid + QLatin1Char('/') + mission.uuid + QStringLiteral(".kmz");

    // What a right click on a device mission runs; nobody awaits it.
    home->_showMissionContextMenu(mission, QPoint(5, 5));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.matching(QStringLiteral("[UI] Mission context menu failed")).isEmpty(); }, 5000));
    EXPECT_TRUE(log.matching(QStringLiteral("[UI] Mission context menu failed"))
                    .first()
                    .endsWith(QStringLiteral("menu could not be shown")));
    // The controller is destroyed while the temporary support folder is still in force, and before
    // ui, to which it holds a pointer.
    home.reset();
    setApplicationSupportDirectoryOverride(std::nullopt);
}

} // namespace
