// About, change log, settings, connection guide, the iPhone support guard and the gates, driven
// through the real widgets over a home view, with the preference files on disk.
#include "app/home_page_state.h"
#include "core/l10n/app_localizations.h"
#include "core/l10n/locale_settings_controller.h"
#include "core/platform/app_paths.h"
#include "core/platform/external_url.h"
#include "support/preview_rig.h"
#include "support/qt_app.h"
#include "ui/general_dialogs.h"
#include "ui/home_view.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QToolTip>

#include <QPromise>
#include <QCoro/QCoroFuture>

#include <cmath>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The initializer runs before main(), which is early enough for GoogleTest to pick the environment
// up. GoogleTest takes ownership of the object, so the pointer must not be deleted here.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

// A file that cannot be opened reads as "<missing>" instead of an empty string, so a failed
// comparison tells a preference that was not written from one that was written empty.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing>");
}

// The top-level dialogs of a kind (object name) that are on screen.
QList<QDialog *> shownDialogs(const QString &kind)
{
    // Qt's top-level list also holds hidden widgets, including dialogs that are closed but not yet
    // deleted. The visibility test keeps those out, which the "is it gone" checks depend on.
    QList<QDialog *> result;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QDialog *>(w);
        if (dialog && dialog->isVisible() && dialog->objectName() == kind)
            result << dialog;
    }
    return result;
}

// Keeps the event loop running for up to three seconds until a dialog of that kind is visible. The
// result is null on timeout, so callers assert on it before use. With several matches the first in
// Qt's list is taken.
QDialog *waitForDialog(const QString &kind)
{
    QDialog *found = nullptr;
    QTest::qWaitFor([&] {
        const auto list = shownDialogs(kind);
        // Assigned afresh on each poll, so a dialog seen in one round and gone in the next cannot
        // be returned.
        found = list.isEmpty() ? nullptr : list.first();
        return found != nullptr;
    }, 3000);
    return found;
}

// Gives each test its own window, state and temporary folders. The theme, language, URL opener and
// support directory are process-wide, so the constructor and destructor put them into a known
// condition around each test.
class GeneralDialogsTest : public ::testing::Test {
protected:
    GeneralDialogsTest()
    {
        // The theme is applied to the application object, which outlives the fixture, so one
        // application per process is enough. GoogleTest sets up global environments before it
        // constructs a fixture, hence qApp can be used here.
        static bool themed = false;
        if (!themed) {
            applyDarkTheme(*qApp);
            themed = true;
        }
        AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
        // HOME and the support directory are redirected before the controller and the state are
        // built, so paths resolved during their startup point into the temporary folders.
        qputenv("HOME", home.path().toUtf8());
        QDir(home.path()).mkpath(QStringLiteral("Downloads/Alps"));
        setApplicationSupportDirectoryOverride(support.path());
        // The file sits in the same support folder as the other preferences, which lets pref()
        // read it by name.
        locale = std::make_unique<LocaleSettingsController>(support.path() + QStringLiteral("/locale_override.txt"));
        // What the root application object does when the choice changes.
        QObject::connect(locale.get(), &LocaleSettingsController::changed, [this] {
            // English stands in for the system language. When the override is cleared the texts
            // therefore return to English whatever the host uses, and the language test can expect
            // the title "Settings" again.
            AppLocalizations::setCurrent(effectiveLocale(locale->localeOverride(), QLocale(QStringLiteral("en"))));
        });
        window.resize(1000, 640);
        ui = std::make_unique<WidgetHomeUi>(&window);
        state = std::make_unique<HomePageState>(emptyTransportTable(), locale.get(), ui.get(), nullptr);
        state->usbDeviceNodeRoot.clear();
        // The window is the parent, yet the destructor deletes the view by hand, because the view
        // was given a raw pointer to the state and should go while the state still exists.
        view = new HomeView(state.get(), ui.get(), &window);
        view->resize(window.size());
        window.show();
        state->initState();
        // Waits for startup and the first folder scan to end, so a late scan line cannot disturb
        // tests that count log lines. This is EXPECT because a fatal ASSERT returns from its
        // function and cannot be used in a constructor.
        EXPECT_TRUE(QTest::qWaitFor([this] { return state->_startupComplete && !state->_isScanningLocalMissions; }, 10000));
        // Set after startup has completed, so nothing stored during it can replace the fixed
        // version that the About test compares with.
        state->_appVersion = QStringLiteral("1.4.2+37");
    }
    // The order matters: open dialogs are rejected first, the event loop then lets the code
    // waiting on them continue, and after that the state is disposed and the view deleted. The
    // process-wide overrides are reset last.
    ~GeneralDialogsTest() override
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible())
                d->reject();
        }
        QTest::qWait(0);
        state->dispose();
        delete view;
        setApplicationSupportDirectoryOverride(std::nullopt);
        setExternalUrlOpenerForTesting({});
        AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
    }
    QString pref(const QString &name) const { return readFile(support.path() + QLatin1Char('/') + name); }
    // Counts matching lines, not occurrences: a line that holds the fragment twice adds one.
    int logCount(const QString &fragment) const
    {
        int n = 0;
        for (const QString &line : state->_uiLogLines)
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order of declaration. The state thus goes before the ui,
    // the window and the locale controller, to which it or the ui was given pointers, and the
    // temporary folders are removed last.
    QTemporaryDir home;
    QTemporaryDir support;
    std::unique_ptr<LocaleSettingsController> locale;
    QWidget window;
    std::unique_ptr<WidgetHomeUi> ui;
    std::unique_ptr<HomePageState> state;
    HomeView *view = nullptr;
};

TEST_F(GeneralDialogsTest, AboutShowsVersionLinkAndLegalLineAndSettingsReplacesIt)
{
    QList<QUrl> opened;
    // The fake opener records the address and reports success, so no browser starts. It refers to
    // a local list, so it must not be called after the test body; the fixture destructor replaces
    // it.
    setExternalUrlOpenerForTesting([&](const QUrl &url) {
        opened << url;
        return true;
    });
    QTest::mouseClick(view->logoButton(), Qt::LeftButton);
    QDialog *about = waitForDialog(QStringLiteral("about"));
    ASSERT_TRUE(about);
    EXPECT_EQ(about->windowTitle(), QStringLiteral("ZelvoBridge"));
    // The version, then what the program sends (here no server is set: nothing).
    EXPECT_EQ(about->findChild<QLabel *>(QStringLiteral("body"))->text(),
              QStringLiteral("Version 1.4.2+37\n\nNo usage events are sent."));
    EXPECT_EQ(about->findChild<QLabel *>(QStringLiteral("footnote"))->text(), QStringLiteral("© 2026 Zelvo. All rights reserved."));

    // The website link opens the site and leaves the dialog open.
    QPushButton *link = nullptr;
    // The button is identified by its text. The pointer stays null when no text matches, which the
    // assertion below catches before the click.
    for (auto *b : about->findChildren<QPushButton *>())
        link = b->text() == QStringLiteral(ZELVO_WEBSITE_URL) ? b : link;
    ASSERT_TRUE(link);
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(QStringLiteral(ZELVO_WEBSITE_URL)));
    EXPECT_TRUE(about->isVisible());

    QTest::mouseClick(about->findChild<QPushButton *>(QStringLiteral("settings")), Qt::LeftButton);
    auto *settings = qobject_cast<SettingsDialog *>(waitForDialog(QStringLiteral("settings")));
    ASSERT_TRUE(settings);
    EXPECT_TRUE(shownDialogs(QStringLiteral("about")).isEmpty());
    QTest::mouseClick(settings->closeButton(), Qt::LeftButton);
    // With no modal widget left, closing the settings has not brought the About dialog back
    // underneath.
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 2000));
    EXPECT_TRUE(shownDialogs(QStringLiteral("about")).isEmpty());
    // The flag is polled because it may be cleared after the dialog has disappeared, once the code
    // that waited for the dialog runs on.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !state->_settingsDialogOpen; }, 2000));
}

TEST_F(GeneralDialogsTest, ChangeLogShowsTheShippedTextOrTheFallback)
{
    struct Case {
        QString asset;
        QString expectedStart;
    };
    // The first case reads the text built into the program as a Qt resource. The second names a
    // path that does not exist, which must lead to the fallback sentence and not to an empty
    // dialog.
    const Case cases[] = {
        {QStringLiteral(":/asset/changelog.txt"), QStringLiteral("ZelvoBridge change log (newest first)")},
        {QStringLiteral("/nonexistent/changelog.txt"), QStringLiteral("Changelog not available.")},
    };
    for (const Case &c : cases) {
        state->changeLogAssetPath = c.asset;
        QTest::mouseClick(view->logoButton(), Qt::LeftButton);
        QDialog *about = waitForDialog(QStringLiteral("about"));
        ASSERT_TRUE(about);
        QTest::mouseClick(about->findChild<QPushButton *>(QStringLiteral("changeLog")), Qt::LeftButton);
        QDialog *log = waitForDialog(QStringLiteral("changeLog"));
        ASSERT_TRUE(log) << c.asset.toStdString();
        EXPECT_EQ(log->windowTitle(), QStringLiteral("Change Log"));
        const QString text = log->findChild<QTextEdit *>(QStringLiteral("plainText"))->toPlainText();
        EXPECT_TRUE(text.startsWith(c.expectedStart)) << text.left(80).toStdString();
        // Escape closes a plain dialog.
        QTest::keyClick(log, Qt::Key_Escape);
        // The next round clicks the logo in the main window, and a modal dialog still open would
        // block that click.
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() == nullptr; }, 2000));
    }
}

TEST_F(GeneralDialogsTest, EverySettingsControlChangesTheProgramAndItsFileAtOnce)
{
    // Starts from the state where both the status bar and the log console are visible. Otherwise
    // the later check that Smart mode hides them would pass without proving anything.
    state->_setSmartMode(false);
    state->_showLogs = true;
    // The log flag was written straight to the field, so the view is refreshed by hand before its
    // widgets are checked.
    view->refreshNow();
    ASSERT_FALSE(view->statusBar()->isHidden());
    ASSERT_FALSE(view->logConsole()->isHidden());

    QTest::mouseClick(view->logoButton(), Qt::LeftButton);
    QDialog *about = waitForDialog(QStringLiteral("about"));
    ASSERT_TRUE(about);
    QTest::mouseClick(about->findChild<QPushButton *>(QStringLiteral("settings")), Qt::LeftButton);
    auto *dialog = qobject_cast<SettingsDialog *>(waitForDialog(QStringLiteral("settings")));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->modeCombo()->currentText(), QStringLiteral("Nerd"));
    // Every setting is in view when the dialog opens: the last one needs no scrolling.
    QWidget *viewport = dialog->findChild<QScrollArea *>()->viewport();
    // The combo box position is translated into viewport coordinates, so the containment test
    // covers its whole rectangle: a box cut off at the bottom edge fails too.
    const QRect languageRect(dialog->languageCombo()->mapTo(viewport, QPoint(0, 0)), dialog->languageCombo()->size());
    EXPECT_TRUE(viewport->rect().contains(languageRect)) << languageRect.bottom() << " > " << viewport->height();

    // Mode: Smart hides the log console and the status bar while the dialog stays open.
    QTest::keyClick(dialog->modeCombo(), Qt::Key_Up);
    EXPECT_TRUE(state->_smartMode);
    // Read without waiting, so the mode must already be on disk when the key press returns. The
    // USB setting below is polled instead.
    EXPECT_EQ(pref(QStringLiteral("ui_mode.txt")), QStringLiteral("smart"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return view->statusBar()->isHidden() && view->logConsole()->isHidden(); }, 2000));
    EXPECT_TRUE(dialog->isVisible());
    QTest::keyClick(dialog->modeCombo(), Qt::Key_Down);
    EXPECT_FALSE(state->_smartMode);
    EXPECT_EQ(pref(QStringLiteral("ui_mode.txt")), QStringLiteral("nerd"));

    // USB auto-refresh.
    QTest::mouseClick(dialog->autoUsbRefreshSwitch(), Qt::LeftButton);
    EXPECT_FALSE(state->_autoUsbRefreshEnabled);
    // Switching the refresh off must also drop the running timer, not just change the flag.
    EXPECT_FALSE(state->_autoRefreshTimer);
    EXPECT_TRUE(QTest::qWaitFor([this] { return pref(QStringLiteral("auto_usb_refresh.txt")) == QStringLiteral("off"); }, 2000));
    // The way back uses the keyboard, so the switch has to react to Space as well as to the mouse.
    dialog->autoUsbRefreshSwitch()->setFocus();
    QTest::keyClick(dialog->autoUsbRefreshSwitch(), Qt::Key_Space);
    EXPECT_TRUE(state->_autoUsbRefreshEnabled);
    EXPECT_TRUE(QTest::qWaitFor([this] { return pref(QStringLiteral("auto_usb_refresh.txt")) == QStringLiteral("on"); }, 2000));

    // Subfolders: each switch rescans the folder at once, both ways.
    const QString scanLine = QStringLiteral("Scanning local KMZ folder: ");
    // The scans are counted from here, because the log can already hold lines from startup. Each
    // click below must bring the total one higher: scans + 1, then scans + 2.
    const int scans = logCount(scanLine);
    QTest::mouseClick(dialog->subfoldersSwitch(), Qt::LeftButton);
    EXPECT_FALSE(state->_includeLocalMissionSubfolders);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCount(scanLine) == scans + 1; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([this] { return pref(QStringLiteral("local_mission_subfolders.txt")) == QStringLiteral("off"); }, 2000));
    QTest::mouseClick(dialog->subfoldersSwitch(), Qt::LeftButton);
    EXPECT_TRUE(state->_includeLocalMissionSubfolders);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCount(scanLine) == scans + 2; }, 3000));
    EXPECT_EQ(pref(QStringLiteral("local_mission_subfolders.txt")), QStringLiteral("on"));

    // Language: "System default" first, then the 14 languages in their order, with flags.
    QComboBox *language = dialog->languageCombo();
    ASSERT_EQ(language->count(), 15);
    EXPECT_EQ(language->itemText(0), QStringLiteral("🌐 System default"));
    // The empty value stands for "no override"; the language entries carry their language code
    // instead.
    EXPECT_EQ(language->itemData(0).toString(), QString());
    const QStringList order = {"en", "it", "es", "fr", "de", "pl", "nl", "ro", "tr", "pt", "ru", "ja", "zh", "ko"};
    // The entry at 0 is the system default, so order[i] belongs to entry i + 1. For example "ja"
    // is order[11] and therefore entry 12, the one whose flag and name are checked next.
    for (int i = 0; i < order.size(); ++i)
        EXPECT_EQ(language->itemData(i + 1).toString(), order[i]);
    EXPECT_EQ(language->itemText(12), QStringLiteral("🇯🇵 日本語"));

    language->setFocus();
    // Home goes to entry 0, and twelve steps down end on entry 12, "ja". The selection passes
    // through eleven other languages on the way, so the last choice has to win both in the
    // controller and in the file.
    QTest::keyClick(language, Qt::Key_Home);
    for (int i = 0; i < 12; ++i)
        QTest::keyClick(language, Qt::Key_Down);
    ASSERT_EQ(language->currentData().toString(), QStringLiteral("ja"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return locale->localeOverride() == QStringLiteral("ja"); }, 2000));
    EXPECT_EQ(pref(QStringLiteral("locale_override.txt")), QStringLiteral("ja"));
    // The open dialog follows the new language.
    EXPECT_EQ(dialog->windowTitle(), zelvo::tr(QStringLiteral("settings")));
    // The comparison with tr() above would also hold if the language had never changed. This line
    // rules that out.
    EXPECT_NE(dialog->windowTitle(), QStringLiteral("Settings"));
    EXPECT_TRUE(language->itemText(0).startsWith(QStringLiteral("🌐 ")));
    EXPECT_NE(language->itemText(0), QStringLiteral("🌐 System default"));

    QTest::keyClick(language, Qt::Key_Home);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !locale->localeOverride().has_value(); }, 2000));
    // Going back to the default writes the word "system"; the file is neither removed nor left
    // empty.
    EXPECT_EQ(pref(QStringLiteral("locale_override.txt")), QStringLiteral("system"));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Settings"));

    // The information button opens the explanation over the settings, which stay open.
    QTest::mouseClick(dialog->smartModeInfoButton(), Qt::LeftButton);
    QDialog *info = waitForDialog(QStringLiteral("smartModeInfo"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->windowTitle(), QStringLiteral("What Smart mode does"));
    QTest::keyClick(info, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([] { return shownDialogs(QStringLiteral("smartModeInfo")).isEmpty(); }, 2000));
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(GeneralDialogsTest, TheHelpButtonOpensTheConnectionGuide)
{
    state->_setSmartMode(false);
    view->refreshNow();
    QTest::mouseClick(view->connectionHelpButton(), Qt::LeftButton);
    QDialog *guide = waitForDialog(QStringLiteral("connectionGuide"));
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->windowTitle(), QStringLiteral("Connection guide (ADB + MTP + iOS AFC)"));
    QStringList headings;
    for (auto *h : guide->findChildren<QLabel *>(QStringLiteral("helpHeading")))
        headings << h->text();
    // On this desktop the guide names what it has: no iTunes, no Apple Preview.
    for (auto *bullet : guide->findChildren<QLabel *>(QStringLiteral("helpBullet"))) {
        EXPECT_FALSE(bullet->text().contains(QStringLiteral("iTunes"))) << bullet->text().toStdString();
        EXPECT_FALSE(bullet->text().contains(QStringLiteral("Apple Preview"))) << bullet->text().toStdString();
    }
    // Comparing whole lists checks the order of the sections along with their wording.
    EXPECT_EQ(headings, (QStringList{"ADB (Android Debug Bridge)", "MTP (Media Transfer Protocol)",
                                     "iPhone and iPad (Apple File Conduit)", "Tips and Tricks"}));
    // Three body texts go with four headings, so one section consists of a heading and bullets
    // alone. The exact counts make a lost or added paragraph fail the test.
    EXPECT_EQ(guide->findChildren<QLabel *>(QStringLiteral("helpBody")).size(), 3);
    EXPECT_EQ(guide->findChildren<QLabel *>(QStringLiteral("helpBullet")).size(), 13);
}

// In Smart mode with the automatic USB refresh running there is no Refresh button (F1 still opens
// the guide): its steps then say that the list follows by itself.
TEST_F(GeneralDialogsTest, TheGuideNamesRefreshOnlyWhileTheToolbarShowsIt)
{
    // Runs both modes with the automatic refresh on, so the mode is what differs between the
    // rounds.
    for (const bool smart : {false, true}) {
        state->_setSmartMode(smart);
        state->_autoUsbRefreshEnabled = true;
        state->_autoRefreshPaused = false;
        view->refreshNow();
        ASSERT_EQ(view->findChild<QWidget *>(QStringLiteral("refreshDevices"))->isVisible(), !smart);
        // Opened by a direct call, so the test does not depend on which toolbar buttons the
        // current mode shows.
        auto task = state->_showConnectionHelpDialog();
        QDialog *guide = waitForDialog(QStringLiteral("connectionGuide"));
        ASSERT_TRUE(guide);
        QStringList bullets;
        for (auto *bullet : guide->findChildren<QLabel *>(QStringLiteral("helpBullet")))
            bullets << bullet->text();
        const QString all = bullets.join(QLatin1Char('\n'));
        // The same three steps change their wording: three mentions of "Refresh" and none of
        // "updates by itself" in Nerd mode, and the reverse in Smart mode.
        EXPECT_EQ(all.count(QStringLiteral("Refresh")), smart ? 0 : 3) << all.toStdString();
        EXPECT_EQ(all.count(QStringLiteral("updates by itself")), smart ? 3 : 0) << all.toStdString();
        guide->done(QDialog::Rejected);
        // The old guide must be off screen before the next round, or waitForDialog() could return
        // it with the texts of the previous mode.
        ASSERT_TRUE(QTest::qWaitFor([] { return shownDialogs(QStringLiteral("connectionGuide")).isEmpty(); }, 2000));
    }
}

// The tools dialog and the driver dialog share one guard, so while either is open a request for
// the same or the other kind must end without a dialog.
TEST_F(GeneralDialogsTest, ASecondIphoneSupportRequestWhileOneIsOpenShowsNothing)
{
    auto first = state->_showIosToolsMissingDialog();
    QDialog *tools = waitForDialog(QStringLiteral("iosToolsMissing"));
    ASSERT_TRUE(tools);
    auto second = state->_showIosToolsMissingDialog();
    auto third = state->_showIosDriverMissingDialog();
    // Lets pending events run, so a dialog whose opening was merely queued would show up in the
    // checks below.
    QTest::qWait(0);
    EXPECT_EQ(shownDialogs(QStringLiteral("iosToolsMissing")).size(), 1);
    EXPECT_TRUE(shownDialogs(QStringLiteral("iosDriverMissing")).isEmpty());

    QTest::mouseClick(tools->findChild<QPushButton *>(QStringLiteral("close")), Qt::LeftButton);
    // Waits for the guard flag and not for the dialog to vanish, because a new request is refused
    // until the flag is cleared. The fourth request then proves that the guard was released.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state->_iosHelpDialogOpen; }, 2000));
    auto fourth = state->_showIosDriverMissingDialog();
    EXPECT_TRUE(waitForDialog(QStringLiteral("iosDriverMissing")));
}

TEST_F(GeneralDialogsTest, DriverInstallationReportsProgressThenShowsTheResult)
{
    // The promise holds the fake installation open until the test finishes it, which gives time to
    // inspect the dialog in the middle of the work.
    auto finish = std::make_shared<QPromise<void>>();
    finish->start();
    HomePageState::AppleSupportProgress reporter;
    state->appleSupportInstaller = [&reporter, finish](HomePageState::AppleSupportProgress progress)
        -> QCoro::Task<HomePageState::AppleSupportSetupOutcome> {
        // Keeps the progress callback, so the test itself can play the installer and report phases
        // one at a time. A filled callback also shows that the installer has been started.
        reporter = progress;
        co_await finish->future();
        co_return HomePageState::AppleSupportSetupOutcome{QStringLiteral("installed"), false, QStringLiteral("done")};
    };
    auto task = state->_showIosDriverMissingDialog();
    QDialog *dialog = waitForDialog(QStringLiteral("iosDriverMissing"));
    ASSERT_TRUE(dialog);
    auto *install = dialog->findChild<QPushButton *>(QStringLiteral("install"));
    auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("cancel"));
    auto *body = dialog->findChild<QLabel *>(QStringLiteral("body"));
    auto *progressRow = dialog->findChild<QWidget *>(QStringLiteral("progressRow"));
    EXPECT_TRUE(body->text().startsWith(QStringLiteral("An iOS device is connected")));
    QTest::mouseClick(install, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(reporter); }, 2000));
    EXPECT_EQ(body->text(), QStringLiteral("Preparing installation..."));
    EXPECT_FALSE(install->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_EQ(install->text(), QStringLiteral("Installing..."));
    // During the installation Escape must not close the dialog, in line with the disabled Cancel
    // button.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());

    // Of the message just the percentage reaches the user: "Fetching 42.5% of 60 MB" becomes "...
    // 42.5%". The separate progress row stays hidden until the install phase, whose message
    // "msiexec" is not shown at all.
    reporter(QStringLiteral("download"), QStringLiteral("Fetching 42.5% of 60 MB"));
    EXPECT_EQ(body->text(), QStringLiteral("Downloading Apple components... 42.5%"));
    EXPECT_TRUE(progressRow->isHidden());
    reporter(QStringLiteral("install"), QStringLiteral("msiexec"));
    EXPECT_EQ(body->text(), QStringLiteral("Installing drivers..."));
    EXPECT_FALSE(progressRow->isHidden());

    // Resumes the fake installer, which returns its outcome. The progress dialog must then give
    // way to the result dialog, and the outcome's last text, "done", must appear in the log once.
    finish->finish();
    QDialog *result = waitForDialog(QStringLiteral("iosDriverSetupResult"));
    ASSERT_TRUE(result);
    EXPECT_TRUE(shownDialogs(QStringLiteral("iosDriverMissing")).isEmpty());
    EXPECT_EQ(result->windowTitle(), QStringLiteral("iPhone driver installation completed"));
    EXPECT_EQ(logCount(QStringLiteral("Apple support setup result: done")), 1);
}

TEST(IosInstallStatus, ProgressPhasesGiveTheStatusText)
{
    struct Case {
        QString phase, message;
        // The flag is passed by reference and serves as input and output: it remembers between
        // calls whether the driver step has been reached.
        bool driverBefore;
        QString status;
        bool driverAfter;
    };
    // A download clears the flag even if it was set, and an install sets it. Another phase such as
    // "verify" leaves it alone and takes its text from it: "Preparing installation..." when false,
    // "Installing drivers..." when true. A download message without a percentage gives the text
    // without a number.
    const Case cases[] = {
        {"download", "12% done", false, "Downloading Apple components... 12%", false},
        {"download", "3.75% of 20 MB", true, "Downloading Apple components... 3.75%", false},
        {"download", "connecting", false, "Downloading Apple components...", false},
        {"install", "", false, "Installing drivers...", true},
        {"verify", "", false, "Preparing installation...", false},
        {"verify", "", true, "Installing drivers...", true},
    };
    // This test does not use the fixture, so it has to choose the language of the expected texts
    // itself.
    AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
    for (const Case &c : cases) {
        bool driver = c.driverBefore;
        EXPECT_EQ(HomePageState::_iosInstallStatusForProgress(c.phase, c.message, driver), c.status);
        EXPECT_EQ(driver, c.driverAfter);
    }
}

// A two-second countdown keeps the test short while still passing through a visible middle value,
// "(1s)". Escape is tried both during the countdown and after it, since reaching zero must not
// make the gate dismissible.
TEST_F(GeneralDialogsTest, AGateCountsDownIgnoresEscapeAndEnablesProceedAtZero)
{
    auto gate = state->_showMandatoryUpdateTransferDialog(2, QStringLiteral("https://zelvo.app/download"));
    QDialog *dialog = waitForDialog(QStringLiteral("mandatoryUpdateTransfer"));
    ASSERT_TRUE(dialog);
    auto *proceed = dialog->findChild<QPushButton *>(QStringLiteral("proceed"));
    EXPECT_EQ(proceed->text(), QStringLiteral("Proceed with mission transfer (2s)"));
    EXPECT_FALSE(proceed->isEnabled());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return proceed->text() == QStringLiteral("Proceed with mission transfer (1s)"); }, 3000));
    EXPECT_FALSE(proceed->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return proceed->isEnabled(); }, 3000));
    EXPECT_EQ(proceed->text(), QStringLiteral("Proceed with mission transfer"));
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    QTest::mouseClick(proceed, Qt::LeftButton);
    // The task becomes ready after the click on Proceed, so the caller waiting at the gate can
    // continue.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.isReady(); }, 2000));
}

TEST_F(GeneralDialogsTest, TooltipsAreReadableAndIconButtonsHaveNames)
{
    state->_setSmartMode(false);
    view->refreshNow();
    for (QToolButton *button : view->findChildren<QToolButton *>()) {
        // Buttons that show text already have something for a screen reader to say. The check is
        // therefore limited to visible buttons that show nothing but an icon.
        if (!button->icon().isNull() && button->toolButtonStyle() == Qt::ToolButtonIconOnly && button->isVisibleTo(view))
            EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
    }
    EXPECT_EQ(view->logoButton()->accessibleName(), QStringLiteral("About ZelvoBridge"));
    // Says what it does: it changes the missions folder.
    EXPECT_EQ(view->browseButton()->accessibleName(), QStringLiteral("Change missions folder…"));

    // The tooltip is requested directly, which avoids depending on mouse hovering and its delay.
    QToolTip::showText(view->browseButton()->mapToGlobal(QPoint(5, 5)), QStringLiteral("Browse local folder"),
                       view->browseButton());
    QWidget *tip = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // QTipLabel is a private Qt class without a public header, so it is recognised by its
        // class name.
        for (QWidget *w : QApplication::topLevelWidgets())
            tip = (w->inherits("QTipLabel") && w->isVisible()) ? w : tip;
        return tip != nullptr;
    }, 2000));
    const QImage image = tip->grab().toImage();
    // Relative luminance as defined by WCAG: each sRGB channel is made linear, then weighted by
    // how bright the eye sees it. Black gives 0 and white gives 1.
    auto luminance = [](QColor c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // A pixel just inside the corner is taken as the background, which assumes that neither the
    // border nor the text reaches it.
    const double background = luminance(image.pixelColor(2, 2));
    // A ratio of 1 means two equal colours, the lowest possible value, so a tooltip without
    // visible text would stay at 1 and fail.
    double best = 1.0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double l = luminance(image.pixelColor(x, y));
            // The lighter colour goes on top, so the ratio is at least 1 whichever of the two is
            // the background. White on black gives (1 + 0.05) / (0 + 0.05) = 21.
            const double ratio = (std::max(l, background) + 0.05) / (std::min(l, background) + 0.05);
            best = std::max(best, ratio);
        }
    }
    // The strongest contrast counts, because smoothed glyph edges blend into the background and
    // would pull an average down. WCAG asks for 4.5 for normal text at level AA.
    EXPECT_GE(best, 4.5);
    QToolTip::hideText();
}

} // namespace
