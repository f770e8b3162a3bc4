// The USB access dialogs drawn with widgets, from the controller's own requests: one banner with
// its icon and the likely cause, chips in their order (the likely cause highlighted), a filled
// "Close blocking apps" and a flat "Close"; then the confirmation and the sensitive-apps warning
// of the close loop.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "support/qt_app.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace zelvo;

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

// Runs the event loop until a dialog of this kind is visible, which also lets the waiting task
// move on to its next dialog. Hidden dialogs are passed over, so one that was already answered is
// not returned. Gives null after five seconds, so callers check the result before using it.
QDialog *openDialog(QWidget &window, const QString &kind)
{
    QDialog *found = nullptr;
    QTest::qWaitFor(
        [&] {
            for (QDialog *d : window.findChildren<QDialog *>(kind)) {
                if (d->isVisible())
                    found = d;
            }
            return found != nullptr;
        },
        5000);
    return found;
}

// Where screenshots of the dialogs go when asked for (ZELVO_SCREENSHOT_DIR).
void keepScreenshot(QWidget *dialog, const QString &name)
{
    const QString dir = qEnvironmentVariable("ZELVO_SCREENSHOT_DIR");
    // With the variable unset, or a folder that cannot be created, nothing is saved and the test
    // does not pay for the wait below.
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return;
    QTest::qWait(100);   // let the layout settle as a user would see it
    dialog->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

class WidgetAccessDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both folders are redirected to temporary ones before the state is built, so its startup
        // already sees them and not the user's own.
        setApplicationSupportDirectoryOverride(support.path());
        StartupDiagnostics::instance().resetForTesting(QStringList{logs.path()});
        window.resize(900, 700);
        window.show();
        state = std::make_unique<HomePageState>(TransportTable{}, nullptr, &ui, nullptr);
        // Only what the dialogs need: the screen is shown, nothing is scanned.
        state->startupStepHook = [](const QString &step) {
            // Throws at the step named "version" to cut startup short. The hook is set before
            // initState, because set later it could miss that step.
            if (step == QStringLiteral("version"))
                throw std::runtime_error("stop here");
        };
        state->initState();
        UsbDiagnosisConfig config;
        // Fixed to macOS so that the dialogs do not change with the machine the tests run on.
        config.system = UsbHostSystem::macos;
        state->setUsbPlatform(std::make_shared<UsbDiagnosisPlatform>(config));
    }
    void TearDown() override
    {
        // The state goes first, while the folder override, the ui and the window it works with
        // still exist.
        state.reset();
        setApplicationSupportDirectoryOverride(std::nullopt);
    }

    QTemporaryDir support;
    QTemporaryDir logs;
    QWidget window;
    // Holds a pointer to the window, so it is declared after it. Members are destroyed in reverse
    // order: state, then ui, then window.
    WidgetHomeUi ui{&window};
    std::unique_ptr<HomePageState> state;
};

TEST_F(WidgetAccessDialogTest, DrawsBoxesChipsAndAFilledAndATextButton)
{
    auto task = state->_showMtpAccessBlockedDialog({{QStringLiteral("USB owner: Preview"), 812},
                                                    {QStringLiteral("Google Drive"), 901},
                                                    {QStringLiteral("OpenMTP"), 77}});
    QDialog *dialog = openDialog(window, QStringLiteral("mtpAccessBlocked"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(state->_mtpAccessDialogOpen);
    EXPECT_GE(dialog->minimumWidth(), 620);
    ASSERT_NE(dialog->findChild<QScrollArea *>(QStringLiteral("dialogBlocks")), nullptr);

    // One banner, with its icon, says what is wrong and why; no stack of coloured boxes.
    QList<QFrame *> boxes;
    for (QFrame *frame : dialog->findChildren<QFrame *>()) {
        if (frame->objectName().startsWith(QStringLiteral("dialogBox_")))
            boxes.append(frame);
    }
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.first()->objectName(), "dialogBox_warning");
    auto *icon = boxes.first()->findChild<QLabel *>(QStringLiteral("dialogBoxIcon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    auto *why = boxes.first()->findChild<QLabel *>(QStringLiteral("dialogBoxDetail"));
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->text(), "An exclusive USB lock was detected: this is the most likely root cause.");
    EXPECT_FALSE(why->font().bold());
    EXPECT_TRUE(why->isVisible());
    // OpenMTP only opens phones in File transfer mode: nothing asks to switch to it.
    for (QLabel *label : dialog->findChildren<QLabel *>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("set USB mode"))) << label->text().toStdString();

    // Chips: the owner and the app highlighted first, then the rest, in one flowing group.
    QStringList chips;
    for (QFrame *chip : dialog->findChildren<QFrame *>(QStringLiteral("blockerChip"))) {
        chips << chip->findChild<QLabel *>(QStringLiteral("blockerChipText"))->text() +
                     (chip->property("highlighted").toBool() ? QStringLiteral(" [!]") : QString());
    }
    EXPECT_EQ(chips, QStringList({"Exclusive USB lock holder: Preview [!]", "OpenMTP [!]", "Google Drive"}));

    auto *closeApps = dialog->findChild<QPushButton *>(QStringLiteral("closeBlockingApps"));
    auto *close = dialog->findChild<QPushButton *>(QStringLiteral("close"));
    ASSERT_NE(closeApps, nullptr);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(closeApps->text(), "Close blocking apps");
    EXPECT_TRUE(closeApps->isDefault());
    EXPECT_FALSE(closeApps->isFlat());
    EXPECT_TRUE(close->isFlat());
    keepScreenshot(dialog, QStringLiteral("access-dialog"));

    close->click();
    syncWait(std::move(task));
    EXPECT_FALSE(state->_mtpAccessDialogOpen);
}

TEST_F(WidgetAccessDialogTest, CloseBlockingAppsAsksPerProgramThenNamesSensitiveApps)
{
    // The same task runs through three dialogs in turn: access, confirmation and warning. Each
    // openDialog call below waits for the one that the previous click leads to.
    auto task = state->_showMtpAccessBlockedDialog({{QStringLiteral("Apple Preview"), 812},
                                                    {QStringLiteral("Google Drive"), 901}});
    QDialog *access = openDialog(window, QStringLiteral("mtpAccessBlocked"));
    ASSERT_NE(access, nullptr);
    access->findChild<QPushButton *>(QStringLiteral("closeBlockingApps"))->click();

    QDialog *confirm = openDialog(window, QStringLiteral("closeUsbApps"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(state->_closeUsbAppsDialogOpen);
    auto *no = confirm->findChild<QPushButton *>(QStringLiteral("no"));
    auto *yes = confirm->findChild<QPushButton *>(QStringLiteral("yesCloseApps"));
    ASSERT_NE(no, nullptr);
    ASSERT_NE(yes, nullptr);
    // Declining is the flat button and agreeing the default one, as in the access dialog.
    EXPECT_TRUE(no->isFlat());
    EXPECT_TRUE(yes->isDefault());
    keepScreenshot(confirm, QStringLiteral("confirm-close"));
    // One no is enough to reach the warning, although two programs were passed in.
    no->click();

    // Declined: nothing closed, nothing readable, so the programs never stopped are named.
    QDialog *warning = openDialog(window, QStringLiteral("sensitiveUsbApps"));
    ASSERT_NE(warning, nullptr);
    keepScreenshot(warning, QStringLiteral("sensitive-apps"));
    auto *ok = warning->findChild<QPushButton *>(QStringLiteral("ok"));
    ASSERT_NE(ok, nullptr);
    EXPECT_TRUE(ok->isDefault());
    ok->click();
    // The task ends only after the warning is answered; waiting for it earlier would block on a
    // dialog that nobody clicks.
    syncWait(std::move(task));
    EXPECT_FALSE(state->_closeUsbAppsDialogOpen);
}

} // namespace
