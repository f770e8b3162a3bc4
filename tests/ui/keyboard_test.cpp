// The keyboard in the real widgets: a visible focus ring on every control Tab reaches (measured
// from rendered pixels), a Tab order that reads like the screen, and the window's shortcuts.
#include "app/detached_task.h"
#include "app/home_page_state.h"
#include "core/l10n/app_localizations.h"
#include "core/l10n/locale_settings_controller.h"
#include "core/platform/app_paths.h"
#include "host/main_window.h"
#include "support/local_kmz_files.h"
#include "support/preview_rig.h"
#include "support/qt_app.h"
#include "ui/home_view.h"
#include "ui/mission_list.h"
#include "ui/theme.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <cmath>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. Each channel is turned
// from its sRGB value into linear light before weighting, so a channel of 0.5 counts as about
// 0.21.
double luminance(QColor c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
// give 1, and black against white gives 1.05 / 0.05 = 21.
double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Pixels that focus changed by at least 3:1 against what they showed without it: the focus
// indicator as a user sees it.
int focusIndicatorPixels(const QImage &unfocused, const QImage &focused)
{
    // Pictures of different sizes cannot be compared pixel by pixel. Answering 0 makes the
    // caller's check fail instead of reading outside an image.
    if (unfocused.size() != focused.size())
        return 0;
    int count = 0;
    // Faint changes are not counted. A pixel going from luminance 0.02 to 0.2 has a contrast of
    // 0.25 / 0.07, about 3.6, and counts; one going from 0.02 to 0.1 reaches about 2.1 and does
    // not.
    for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
            if (contrast(unfocused.pixelColor(x, y), focused.pixelColor(x, y)) >= 3.0)
                ++count;
    return count;
}

QString describe(const QWidget *w)
{
    // The three texts go in through a single arg() call, so a percent sign followed by a digit in
    // a tooltip is not taken for another placeholder.
    return QStringLiteral("%1 \"%2\" (%3)")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), w->toolTip());
}

// The rectangle is in global coordinates and is taken while the widget has the focus, so controls
// with different parents can be compared by position.
struct Visit {
    QWidget *widget;
    QRect globalRect;
};

// Tabs from the current focus until it comes back around; checks that every stop shows a ring of
// at least 3:1 as wide as a one-pixel line around the control, and answers the stops in order.
QList<Visit> tabAround(QWidget *top)
{
    QList<Visit> visits;
    // The limit ends the walk if the focus moves among widgets without coming back to the first
    // one.
    for (int step = 0; step < 60; ++step) {
        QWidget *focused = QApplication::focusWidget();
        // The walk also ends when nothing has the focus or when it has left the window under test.
        if (!focused || !top->isAncestorOf(focused))
            break;
        if (!visits.isEmpty() && visits.first().widget == focused)
            break;
        // The picture with focus has to be taken before Tab is pressed; the one without is taken
        // from the same widget once the focus has moved on.
        const QImage withFocus = focused->grab().toImage();
        visits.append({focused, QRect(focused->mapToGlobal(QPoint(0, 0)), focused->size())});
        QTest::keyClick(focused, Qt::Key_Tab);
        QTest::qWait(0);
        // A widget that keeps Tab for itself would be visited again and again. It stays in the
        // answer, but there is no unfocused picture to compare it with.
        if (QApplication::focusWidget() == focused)
            break;
        const QImage withoutFocus = focused->grab().toImage();
        // A control of 40 by 30 pixels has a perimeter of 140, so at least 105 pixels must change
        // clearly. The missing quarter leaves room for rounded corners and edges with less
        // contrast.
        const int perimeter = 2 * (focused->width() + focused->height());
        EXPECT_GE(focusIndicatorPixels(withoutFocus, withFocus), perimeter * 3 / 4)
            << "no visible focus on " << describe(focused).toStdString();
    }
    return visits;
}

// The fixture runs the real window, controller and ui on temporary folders, lets the startup
// finish, and only then writes two phones and their missions into the controller's fields. It
// checks with EXPECT because googletest's ASSERT returns from the function, which a constructor
// does not allow.
class KeyboardTest : public ::testing::Test {
protected:
    KeyboardTest()
    {
        // The theme belongs to the application, which outlives a single test, so it is applied
        // once per run.
        static bool themed = false;
        if (!themed) {
            applyDarkTheme(*qApp);
            themed = true;
        }
        AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
        qputenv("HOME", home.path().toUtf8());
        setApplicationSupportDirectoryOverride(support.path());
        // The two mission files and the file naming their folder have to be on disk before
        // initState(), because the startup is expected to find that folder and list both missions.
        folder = home.path() + QStringLiteral("/missions");
        QDir().mkpath(folder);
        writeLocalKmz(folder + QStringLiteral("/Lake survey.kmz"), 4);
        writeLocalKmz(folder + QStringLiteral("/Harbour.kmz"), 6);
        QFile pathFile(support.path() + QStringLiteral("/local_missions_folder_path.txt"));
        if (pathFile.open(QIODevice::WriteOnly))
            pathFile.write(folder.toUtf8());
        // Closing writes out what is still buffered, so the controller reads the whole path.
        pathFile.close();
        locale = std::make_unique<LocaleSettingsController>(support.path() + QStringLiteral("/locale_override.txt"));
        window.resize(1100, 700);
        // The ui needs the window, the controller needs the locale and the ui, and the view needs
        // both of the latter, which fixes the order of these lines.
        ui = std::make_unique<WidgetHomeUi>(&window);
        state = std::make_unique<HomePageState>(emptyTransportTable(), locale.get(), ui.get(), nullptr);
        state->usbDeviceNodeRoot.clear();
        view = new HomeView(state.get(), ui.get());
        // The window takes ownership of the view, so the fixture keeps a plain pointer and must
        // not delete it.
        window.setCentralWidget(view);
        window.show();
        // Key presses and focus go to the active window, so the tests cannot start until this one
        // is active.
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        state->initState();
        EXPECT_TRUE(QTest::qWaitFor([this] {
            return state->_startupComplete && !state->_isScanningLocalMissions && state->_localMissions.size() == 2;
        }, 10000));
        // The watcher's own refreshes would disable the picker at random moments.
        state->_setAutoUsbRefreshEnabled(false);
        // Smart mode hides the connection help button and the log toggle, and the Tab test expects
        // to reach both.
        state->_setSmartMode(false);
        // A device refresh still running could replace the phones that are put in by hand below,
        // so it has to end first.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !state->_isRefreshingDevices; }, 10000));
        // Two connected phones (so the picker is a drop-down), the first with two missions; one of
        // them and one local mission selected.
        const Device phone{QStringLiteral("ZB1"), QStringLiteral("Pixel 7"), ConnectionType::adb};
        state->_devices = {phone, Device{QStringLiteral("ZB2"), QStringLiteral("DJI RC 2"), ConnectionType::adb}};
        state->_selectedDevice = phone;
        for (const QString &uuid : {QStringLiteral("AAAA-1"), QStringLiteral("BBBB-2")}) {
            Mission m;
            m.uuid = uuid;
            m.kmzPath = QStringLiteral("/w/") + uuid + QStringLiteral(".kmz");
            m.modifiedAt = QDateTime::currentDateTimeUtc();
            state->_missions.append(m);
        }
        // The buttons that copy missions are enabled only with something selected, and Tab skips
        // disabled widgets. Without these two lines they would drop out of the Tab order.
        state->_selectedMission = state->_missions.first();
        state->_selectedLocalMission = state->_localMissions.first();
        // The fields were written directly, so the view is told to catch up.
        view->refreshNow();
    }
    ~KeyboardTest() override
    {
        // Dialogs are closed while the controller that opened them is still working; then it is
        // disposed of. The folder override is lifted last, since its directory goes away with this
        // fixture.
        closeDialogs();
        state->dispose();
        setApplicationSupportDirectoryOverride(std::nullopt);
    }
    // reject() gives whoever waits for the dialog a refusing answer, so closing the delete
    // question deletes nothing. The short wait lets the waiting code carry on.
    static void closeDialogs()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible())
                d->reject();
        }
        QTest::qWait(0);
    }
    // Dialogs are told apart by object name. The answer is null when none of that kind appears
    // within three seconds, so callers have to check it before using it.
    static QDialog *waitForDialog(const QString &kind)
    {
        QDialog *found = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *d = qobject_cast<QDialog *>(w);
                if (d && d->isVisible() && d->objectName() == kind)
                    found = d;
            }
            return found != nullptr;
        }, 3000);
        return found;
    }
    // This looks once and does not wait, so a caller that expects no dialog must first give one
    // time to appear.
    static bool anyDialogShown()
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog *>(w) && w->isVisible())
                return true;
        return false;
    }
    // Scans are counted by their line in the log, so a change to that wording has to be made here
    // as well. Callers compare two counts, because the startup may already have logged scans of
    // its own.
    int deviceScans() const
    {
        return int(std::count_if(state->_uiLogLines.cbegin(), state->_uiLogLines.cend(), [](const QString &line) {
            return line.contains(QStringLiteral("Refreshing connected devices"));
        }));
    }
    void activate()
    {
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // The Tab reason makes the widget treat the focus as coming from the keyboard, as it would for
    // a user. The window is activated first because a widget in an inactive window does not get
    // the focus.
    void focus(QWidget *w)
    {
        activate();
        w->setFocus(Qt::TabFocusReason);
        QTest::qWait(0);
        ASSERT_TRUE(w->hasFocus()) << describe(w).toStdString();
    }

    // The two directories are declared first and are therefore removed last, after the window, ui
    // and controller that use them.
    QTemporaryDir home;
    QTemporaryDir support;
    QString folder;
    std::unique_ptr<LocaleSettingsController> locale;
    MainWindow window{nullptr};
    std::unique_ptr<WidgetHomeUi> ui;
    std::unique_ptr<HomePageState> state;
    HomeView *view = nullptr;
};

TEST_F(KeyboardTest, TabVisitsTheMainWindowInReadingOrderWithAVisibleFocusEverywhere)
{
    focus(view->logoButton());
    const QList<Visit> visits = tabAround(&window);
    // The expected controls are matched by widget or by ancestor, because in a mission list it is
    // the inner view that takes the focus and not the list itself.
    QList<QWidget *> reached;
    for (const Visit &v : visits) {
        reached << v.widget;
    }
    // Every working control of the toolbar and both panels is on the way.
    for (QWidget *expected : std::initializer_list<QWidget *>{
             view->logoButton(), view->devicePicker(), view->connectionHelpButton(), view->logToggleButton(),
             view->refreshMissionsButton(), view->sendToLocalButton(), view->missionList(),
             view->sendToDeviceButton(), view->refreshLocalButton(), view->browseButton(), view->localMissionList()})
        EXPECT_TRUE(std::any_of(reached.cbegin(), reached.cend(), [&](QWidget *w) { return w == expected || expected->isAncestorOf(w); }))
            << describe(expected).toStdString();

    // Toolbar first, then the left panel, then the right one; within a region left to right and
    // top to bottom.
    const int middle = window.mapToGlobal(QPoint(window.width() / 2, 0)).x();
    // A control belongs to the toolbar when its top lies above the logo's lower edge plus 12
    // pixels. With that edge at y = 60, a control starting at 40 counts and one starting at 90
    // belongs to a panel.
    const int toolbarBottom = view->logoButton()->mapToGlobal(QPoint(0, view->logoButton()->height())).y() + 12;
    auto region = [&](const QRect &r) { return r.top() < toolbarBottom ? 0 : (r.center().x() < middle ? 1 : 2); };
    for (int i = 1; i < visits.size(); ++i) {
        const QRect a = visits[i - 1].globalRect, b = visits[i].globalRect;
        // The region number may stay or grow but not fall, so the focus cannot return to a panel
        // it has left.
        ASSERT_LE(region(a), region(b)) << describe(visits[i].widget).toStdString();
        // Going from the bottom of the left panel to the top of the right one moves upwards, so
        // the rule for rows applies only within a region.
        if (region(a) != region(b))
            continue;
        // Centres are compared because controls in one row can differ in height. Centres at 100
        // and 108 make one row, and the next control must start further right; at 100 and 130 it
        // must start further down.
        const bool sameRow = std::abs(a.center().y() - b.center().y()) <= 12;
        EXPECT_TRUE(sameRow ? b.left() > a.left() : b.top() > a.top())
            << describe(visits[i - 1].widget).toStdString() << " then " << describe(visits[i].widget).toStdString();
    }
}

TEST_F(KeyboardTest, EveryDialogShowsWhereTheFocusIs)
{
    struct Case {
        QString kind;
        std::function<void()> open;
    };
    // Each call waits for its dialog to be answered, so it is run detached and the test goes on
    // while the dialog is open. The last one is the question before a deletion.
    const QList<Case> cases = {
        {QStringLiteral("about"), [this] { runDetached(state->_showNativeAboutPanel(), QString()); }},
        {QStringLiteral("settings"), [this] { runDetached(state->_showSettingsDialog(), QString()); }},
        {QStringLiteral("connectionGuide"), [this] { runDetached(state->_showConnectionHelpDialog(), QString()); }},
        {QStringLiteral("changeLog"), [this] { runDetached(state->_showChangeLogDialog(), QString()); }},
        {QStringLiteral("confirmSinglePreview"),
         [this] { runDetached(state->_deleteLocalMission(state->_localMissions.first()), QString()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        c.open();
        QDialog *dialog = waitForDialog(c.kind);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        QTest::qWait(20);
        // tabAround() starts from the current focus, so a dialog that opens without one would give
        // an empty walk.
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        const QList<Visit> visits = tabAround(dialog);
        // Every button of the dialog can be reached.
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            // Hidden and disabled buttons cannot take the focus and are not expected.
            if (!button->isVisible() || !button->isEnabled())
                continue;
            EXPECT_TRUE(std::any_of(visits.cbegin(), visits.cend(), [&](const Visit &v) { return v.widget == button; }))
                << describe(button).toStdString();
        }
        // The dialog is closed before the next case so that two are not open at once and the focus
        // belongs to the one under test.
        closeDialogs();
    }
}

TEST_F(KeyboardTest, DeleteAsksAboutTheFocusedLocalMissionAndOnlyThere)
{
    // The path is copied now, so the file can still be checked if the selection changes later.
    const QString path = state->_selectedLocalMission->path;
    // In the device list Delete does nothing at all.
    focus(view->missionList()->findChild<QAbstractItemView *>());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    // A dialog would open with a delay, so the test waits before it concludes that none did.
    QTest::qWait(50);
    EXPECT_FALSE(anyDialogShown());

    focus(view->localMissionList()->findChild<QAbstractItemView *>());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    QDialog *dialog = waitForDialog(QStringLiteral("confirmSinglePreview"));
    ASSERT_NE(dialog, nullptr);
    // Enter takes the safe answer: the mission stays.
    QTest::qWait(20);
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, 2000));
    // The file is checked a little after the dialog has closed, so that a deletion started by the
    // answer would have shown.
    QTest::qWait(50);
    EXPECT_TRUE(QFile::exists(path));
}

TEST_F(KeyboardTest, RefreshKeysRefreshThePanelThatHasTheFocus)
{
    for (const QKeySequence keys : {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        // The key goes into the name, giving "New F5.kmz" and "New CtrlR.kmz". Each round
        // therefore adds a file that was not there before, and the list must grow by exactly one.
        const QString added = folder + QStringLiteral("/New ") + keys.toString().remove(QLatin1Char('+')) + QStringLiteral(".kmz");
        writeLocalKmz(added, 3);
        const qsizetype before = state->_localMissions.size();
        // Taken before the local refresh, so the same number serves for both halves: it must not
        // change with the focus in the local list and must rise with the focus on the logo.
        const int scansBefore = deviceScans();
        focus(view->localMissionList()->findChild<QAbstractItemView *>());
        QTest::keySequence(QApplication::focusWidget(), keys);
        ASSERT_TRUE(QTest::qWaitFor([&] { return state->_localMissions.size() == before + 1; }, 3000));
        EXPECT_EQ(deviceScans(), scansBefore) << "a local refresh must not scan for devices";

        focus(view->logoButton());
        QTest::keySequence(QApplication::focusWidget(), keys);
        // The wait also covers the end of the scan, so it cannot run into the next round and upset
        // its count.
        ASSERT_TRUE(QTest::qWaitFor([&] { return deviceScans() > scansBefore && !state->_isRefreshingDevices; }, 3000));
    }
    EXPECT_TRUE(view->refreshLocalButton()->toolTip().endsWith(QStringLiteral("(F5)")));
    EXPECT_TRUE(view->refreshDevicesButton()->toolTip().endsWith(QStringLiteral("(F5)")));
}

TEST_F(KeyboardTest, SettingsGuideAndQuitKeys)
{
    focus(view->logoButton());
    QTest::keySequence(&window, QKeySequence(Qt::CTRL | Qt::Key_Comma));
    ASSERT_NE(waitForDialog(QStringLiteral("settings")), nullptr);
    closeDialogs();

    // The dialog had taken the focus, so the window is activated again before the next key.
    focus(view->logoButton());
    QTest::keyClick(&window, Qt::Key_F1);
    ASSERT_NE(waitForDialog(QStringLiteral("connectionGuide")), nullptr);
    closeDialogs();
    EXPECT_TRUE(view->connectionHelpButton()->toolTip().endsWith(QStringLiteral("(F1)")));

    // Ctrl+Q asks the same exit request as the window's close button; a refusal keeps it open.
    int asked = 0;
    // The handler gets a callback for its decision and refuses at once, so the result can be
    // checked directly after the key press.
    window.exitRequestHandler = [&](std::function<void(bool)> answer) {
        ++asked;
        answer(false);
    };
    focus(view->logoButton());
    QTest::keySequence(&window, QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Exactly one request shows that the shortcut reaches the handler and is not handled twice.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window.isVisible());
}

} // namespace
