// The host window's channel contract and the quit path through the home controller.

#include "app/app_channel.h"
#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/platform/app_paths.h"
#include "host/main_window.h"
#include "host/native_log.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"

#include <QCloseEvent>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// Puts a main window, a home controller with a scripted UI, or both on one channel and checks what
// crosses it. Calls through invokeOnHost end at the window and set its details-dialog flag, while
// calls through invokeOnLibrary are answered by the controller once initState has run. On close
// the window goes by that flag: it either asks the library to close the dialog or asks for
// permission to exit. The channel is a fixture member, so it outlives the windows and controllers
// that the tests build around its address.
class HostWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::ensureQtApp();
        ASSERT_TRUE(support.isValid());
        setApplicationSupportDirectoryOverride(support.path());
    }
    // The override lives outside the fixture, so it is cleared here, before the temporary folder
    // is deleted along with the fixture.
    void TearDown() override { setApplicationSupportDirectoryOverride(std::nullopt); }

    QTemporaryDir support;
    AppChannel channel;
};

TEST_F(HostWindowTest, SetDetailsDialogOpenChecksItsArgument)
{
    MainWindow window(&channel);
    auto call = [&](const QVariant &arg) { return channel.invokeOnHost(QStringLiteral("setDetailsDialogOpen"), arg); };

    EXPECT_EQ(call(QVariantMap{{QStringLiteral("isOpen"), true}}).kind, ChannelResult::Kind::value);
    EXPECT_TRUE(window.isMissionDetailsDialogOpen());

    // Read loosely, each of these would come out as false and clear the flag that was just set.
    // The text "false" and the number 0 are refused too: the field has to hold a real bool.
    const QList<QVariant> badArguments = {
        QVariantMap{{QStringLiteral("isOpen"), QStringLiteral("false")}},
        QVariantMap{{QStringLiteral("open"), false}},
        QVariant(false),
        QVariant(),
        QVariantMap{{QStringLiteral("isOpen"), 0}},
    };
    for (const QVariant &arg : badArguments) {
        const ChannelResult result = call(arg);
        EXPECT_EQ(result.kind, ChannelResult::Kind::error);
        EXPECT_EQ(result.errorCode, QStringLiteral("bad_args"));
        EXPECT_EQ(result.errorMessage, QStringLiteral("Expected map with bool field 'isOpen'"));
        EXPECT_TRUE(window.isMissionDetailsDialogOpen()) << "a bad call must leave the flag alone";
    }
    EXPECT_EQ(channel.invokeOnHost(QStringLiteral("somethingElse")).kind, ChannelResult::Kind::notImplemented);
}

TEST_F(HostWindowTest, WindowKeepsItsTitleAndMinimumSize)
{
    MainWindow window(&channel);
    window.setWindowTitle(QStringLiteral("renamed"));
    // Gives a title reset that is queued as an event its turn before the title is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("ZelvoBridge"));
    EXPECT_EQ(window.minimumSize(), QSize(780, 483));
}

TEST_F(HostWindowTest, CloseWithADetailsDialogOpenAsksTheLibraryAndKeepsTheWindow)
{
    MainWindow window(&channel);
    QStringList libraryCalls;
    channel.setLibraryHandler([&libraryCalls](QString method, QVariant) -> QCoro::Task<ChannelResult> {
        libraryCalls << method;
        co_return ChannelResult::ok(true);
    });
    int exitRequests = 0;
    // Answers no before returning, so the outcome is already known when close() comes back.
    window.exitRequestHandler = [&exitRequests](std::function<void(bool)> answer) {
        ++exitRequests;
        answer(false);
    };
    // A window that was never shown reports itself as not visible, which would make the later
    // visibility checks meaningless.
    window.show();
    channel.invokeOnHost(QStringLiteral("setDetailsDialogOpen"), QVariantMap{{QStringLiteral("isOpen"), true}});

    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(libraryCalls, QStringList{QStringLiteral("requestCloseDetailsDialog")});
    EXPECT_EQ(exitRequests, 0);

    // Answering the close request did not clear the flag. The host learns that the dialog is gone
    // only through this call, and the next close then takes the exit path.
    channel.invokeOnHost(QStringLiteral("setDetailsDialogOpen"), QVariantMap{{QStringLiteral("isOpen"), false}});
    window.close();
    EXPECT_EQ(exitRequests, 1);
    EXPECT_TRUE(window.isVisible()) << "the library answered cancel";
}

TEST_F(HostWindowTest, QuitRequestClosesOnlyTheDetailsDialogThenStopsTheProgram)
{
    test::ScriptedHomeUi ui;
    HomePageState home({}, nullptr, &ui, &channel);
    // Set before initState so that the first start-up step to call it throws and the rest of
    // start-up is cut short.
    home.startupStepHook = [](const QString &) { throw std::runtime_error("start-up not needed here"); };
    home.initState();

    // The counter and the route depth are set by hand in place of opening a dialog: one says a
    // details dialog is open, the other gives the scripted UI a route to pop.
    home._openMissionDetailsDialogs = 1;
    ui.routeDepth = 1;
    EXPECT_FALSE(syncWait(home.onExitRequested()));
    EXPECT_EQ(ui.popCount, 1);

    home._openMissionDetailsDialogs = 0;
    // With the counter at zero the answer turns to true and nothing more is popped, so the count
    // stays at 1.
    EXPECT_TRUE(syncWait(home.onExitRequested()));
    EXPECT_EQ(ui.popCount, 1);
    home.dispose();
}

TEST_F(HostWindowTest, RequestCloseDetailsDialogIsAnsweredTrueEvenWithNothingOpen)
{
    test::ScriptedHomeUi ui;
    HomePageState home({}, nullptr, &ui, &channel);
    home.startupStepHook = [](const QString &) { throw std::runtime_error("start-up not needed here"); };
    home.initState();
    ui.routeDepth = 1;   // some other dialog is open: it must stay

    const ChannelResult result = syncWait(channel.invokeOnLibrary(QStringLiteral("requestCloseDetailsDialog")));
    EXPECT_EQ(result.value, QVariant(true));
    EXPECT_EQ(ui.popCount, 0);

    home._openMissionDetailsDialogs = 1;
    syncWait(channel.invokeOnLibrary(QStringLiteral("requestCloseDetailsDialog")));
    EXPECT_EQ(ui.popCount, 1);

    // The library side answers an unknown method with an empty value, whereas the host side
    // reports notImplemented.
    const ChannelResult other = syncWait(channel.invokeOnLibrary(QStringLiteral("unknownMethod")));
    EXPECT_EQ(other.kind, ChannelResult::Kind::value);
    EXPECT_FALSE(other.value.isValid());
    home.dispose();
}

TEST_F(HostWindowTest, DetailsDialogStateReachesTheHost)
{
    MainWindow window(&channel);
    test::ScriptedHomeUi ui;
    HomePageState home({}, nullptr, &ui, &channel);
    // Two open dialogs must still arrive as a plain true: the host gets open or not open, not the
    // count.
    home._openMissionDetailsDialogs = 2;
    home._syncMissionDetailsOpenStateToNative();
    EXPECT_TRUE(window.isMissionDetailsDialogOpen());
    home._openMissionDetailsDialogs = 0;
    home._syncMissionDetailsOpenStateToNative();
    EXPECT_FALSE(window.isMissionDetailsDialogOpen());
}

TEST_F(HostWindowTest, NativeLogCreatesItsFolderAndAppendsOneLinePerEvent)
{
    nativeLog(QStringLiteral("applicationDidFinishLaunching"));
    nativeLog(QStringLiteral("applicationWillTerminate"));
    QFile file(support.path() + QStringLiteral("/logs/native_startup.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Skipping empty parts drops the piece after the final newline, so two events give exactly two
    // lines.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QLatin1Char('[')));
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("Z] applicationDidFinishLaunching")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("] applicationWillTerminate")));
}

} // namespace
