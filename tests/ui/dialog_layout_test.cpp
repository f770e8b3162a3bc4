// Every dialog of the main window, opened in every language at the size it opens with: no text
// cut off or pushed outside, the title whole, margins around the text, Settings without a
// scroll bar. With ZELVO_SCREENSHOT_DIR set, each dialog is also saved there (English and French).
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

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QFontDatabase>
#include <QPainter>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTextEdit>
#include "ui/mission_rows.h"

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Registered while static objects are initialised, so it is in place before the tests start.
// GoogleTest takes ownership of the environment; the pointer exists only to make the call happen.
// The tests without a fixture rely on it for qApp.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

// Names a widget in failure messages by its class and the first 60 characters of its text, for
// example QLabel "Settings". A widget without a text property shows empty quotes.
QString where(const QWidget *w)
{
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()),
                                          w->property("text").toString().left(60));
}

// The part of a widget the user can see: inside every ancestor up to the dialog.
QRect visibleRectIn(const QWidget *w, const QWidget *top)
{
    // Starts from the whole widget in the dialog's coordinates and cuts it down by each parent in
    // turn. A label 200 wide at x = 250 inside a panel that ends at 300 keeps a width of 50, which
    // no longer equals its own size.
    QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
    for (const QWidget *p = w->parentWidget(); p && p != top; p = p->parentWidget())
        r &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
    return r;
}

// The search stops at the dialog, so a scroll area further out would not count.
bool insideScrollArea(const QWidget *w, const QWidget *top)
{
    for (const QWidget *p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (qobject_cast<const QScrollArea *>(p))
            return true;
    return false;
}

// Long texts (the change log, the guide) scroll on purpose; everything else shows whole.
void expectFits(QDialog *dialog, const QString &language, const QString &kind, bool scrollsOnPurpose)
{
    const std::string context = (language + QLatin1Char('/') + kind).toStdString();
    const QRect area = dialog->rect();
    // The window title: the frame shows it in a bold face with room for its buttons.
    QFont titleFont = dialog->font();
    // Bold text is wider, so measuring in the regular face would let some titles through that get
    // cut. With a bold title of 190 pixels the dialog must be at least 300 wide.
    titleFont.setBold(true);
    EXPECT_GE(dialog->width(), QFontMetrics(titleFont).horizontalAdvance(dialog->windowTitle()) + 110)
        << context << ": window title " << dialog->windowTitle().toStdString() << " cut";
    for (QLabel *label : dialog->findChildren<QLabel *>()) {
        // Hidden labels may never have been laid out, so their sizes say nothing.
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        const std::string what = context + ": " + where(label).toStdString();
        // The height a wrapped label needs depends on the width it was given, so that is asked for
        // at its actual width. A label without wrapping needs its full hint in width and one line
        // of text in height.
        if (label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what << " cut at the bottom";
        } else {
            EXPECT_GE(label->width(), label->sizeHint().width()) << what << " cut at the side";
            EXPECT_GE(label->height(), label->fontMetrics().height()) << what << " sliced";
        }
        // Skips only the position checks. The size checks above still hold for text that has to be
        // scrolled to.
        if (scrollsOnPurpose && insideScrollArea(label, dialog))
            continue;
        const QRect shown = visibleRectIn(label, dialog);
        EXPECT_EQ(shown.size(), label->size()) << what << " partly outside the dialog";
        EXPECT_GE(shown.left(), 16) << what << " runs to the left edge";
        // QRect::right() is the last pixel inside, not the one after it. In a dialog 400 wide it
        // is 399, so a label may end at 383 and leaves 16 free pixels, the same as on the left.
        EXPECT_LE(shown.right(), area.right() - 16) << what << " runs to the right edge";
    }
    // Text that cannot be edited shows no blinking cursor.
    for (QTextEdit *text : dialog->findChildren<QTextEdit *>()) {
        // Selecting with the mouse is still allowed; the flags tested here are the ones that bring
        // a text cursor.
        if (text->isReadOnly())
            EXPECT_FALSE(text->textInteractionFlags() & (Qt::TextSelectableByKeyboard | Qt::TextEditable)) << context;
    }
    for (QAbstractButton *button : dialog->findChildren<QAbstractButton *>()) {
        if (!button->isVisible() || button->text().isEmpty())
            continue;
        EXPECT_GE(button->width(), button->sizeHint().width()) << context << ": " << where(button).toStdString();
        // A button wholly hidden by a parent gives a null rectangle, and contains() refuses that
        // as well.
        EXPECT_TRUE(area.contains(visibleRectIn(button, dialog))) << context << ": " << where(button).toStdString();
    }
}

// Starts the real window, home view and page state on temporary folders, with one local mission
// and an empty transport table. Each test gets its own set, already past start-up, with a device
// and an update filled in by hand so the dialogs that need them can open. Tests may change the
// state and the language freely, since the destructor resets what is shared by the process.
class DialogLayoutTest : public ::testing::Test {
protected:
    DialogLayoutTest()
    {
        // The theme belongs to the application, which all the tests share, so once per process is
        // enough.
        static bool themed = false;
        if (!themed) {
            applyDarkTheme(*qApp);
            themed = true;
        }
        AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
        // Both places are redirected before the locale controller and the page state are created,
        // so that neither starts from the real user's files.
        qputenv("HOME", home.path().toUtf8());
        setApplicationSupportDirectoryOverride(support.path());
        const QString folder = home.path() + QStringLiteral("/missions");
        QDir().mkpath(folder);
        writeLocalKmz(folder + QStringLiteral("/Lake survey over the northern ridge.kmz"), 4);
        QFile pathFile(support.path() + QStringLiteral("/local_missions_folder_path.txt"));
        if (pathFile.open(QIODevice::WriteOnly))
            pathFile.write(folder.toUtf8());
        // Closing flushes the path to disk. It must be there before initState() starts, because
        // the wait below needs the mission from that folder to be listed.
        pathFile.close();
        locale = std::make_unique<LocaleSettingsController>(support.path() + QStringLiteral("/locale_override.txt"));
        window.resize(1180, 760);
        ui = std::make_unique<WidgetHomeUi>(&window);
        state = std::make_unique<HomePageState>(emptyTransportTable(), locale.get(), ui.get(), nullptr);
        state->usbDeviceNodeRoot.clear();
        window.setCentralWidget(new HomeView(state.get(), ui.get()));
        window.show();
        state->initState();
        // Runs the event loop for up to 10 seconds. An empty list does not count as done, since
        // the dialogs for deleting a mission take the first entry.
        EXPECT_TRUE(QTest::qWaitFor([this] {
            return state->_startupComplete && !state->_isScanningLocalMissions && !state->_localMissions.isEmpty();
        }, 10000));
        // First no new automatic refresh, then the end of one that may be running, so that no scan
        // is under way when the device is set by hand below.
        state->_setAutoUsbRefreshEnabled(false);
        EXPECT_TRUE(QTest::qWaitFor([this] { return !state->_isRefreshingDevices; }, 10000));
        state->_appVersion = QStringLiteral("1.4.2+37");
        state->_selectedDevice = Device{QStringLiteral("ZB1"), QStringLiteral("DJI RC 2"), ConnectionType::adb};
        UpdateInfo update;
        update.updateAvailable = true;
        update.latestVersion = QStringLiteral("2.0.0");
        update.downloadUrl = QStringLiteral("https://example.invalid/download");
        state->_availableUpdate = update;
    }
    ~DialogLayoutTest() override
    {
        // Dialogs go first, while the state their tasks use is still alive. The folder override
        // and the language are global, so they are reset for the next test.
        closeDialogs();
        state->dispose();
        setApplicationSupportDirectoryOverride(std::nullopt);
        AppLocalizations::setCurrent(QLocale(QStringLiteral("en")));
    }
    static void closeDialogs()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *d = qobject_cast<QDialog *>(w); d && d->isVisible())
                d->done(QDialog::Rejected);
        }
        // One turn of the event loop, so that tasks waiting for a dialog's answer can go on and
        // deferred deletions take place.
        QTest::qWait(0);
    }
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

    QTemporaryDir home;
    QTemporaryDir support;
    std::unique_ptr<LocaleSettingsController> locale;
    // Members are destroyed from the bottom up: the state, then the UI object that points at this
    // window, then the window, and the temporary folders last.
    MainWindow window{nullptr};
    std::unique_ptr<WidgetHomeUi> ui;
    std::unique_ptr<HomePageState> state;
};

// Goes through all dialogs once per language and reports each misfit with the language and the
// dialog's name. The same openers run again for every language, so each has to set up whatever it
// depends on.
TEST_F(DialogLayoutTest, EveryDialogFitsItsTextInEveryLanguage)
{
    struct Case {
        QString kind;
        std::function<void()> open;
    };
    // The openers copy this plain pointer, which stays valid because the fixture's state outlives
    // the test body.
    HomePageState *s = state.get();
    // Each opener starts a detached task and returns while the dialog is still up, which leaves
    // the loop below free to measure it.
    const QList<Case> cases = {
        {QStringLiteral("about"), [s] { runDetached(s->_showNativeAboutPanel(), QString()); }},
        {QStringLiteral("settings"), [s] { runDetached(s->_showSettingsDialog(), QString()); }},
        {QStringLiteral("smartModeInfo"), [s] { runDetached(s->_showSmartModeInfoDialog(), QString()); }},
        {QStringLiteral("connectionGuide"), [s] { runDetached(s->_showConnectionHelpDialog(), QString()); }},
        {QStringLiteral("changeLog"), [s] { runDetached(s->_showChangeLogDialog(), QString()); }},
        {QStringLiteral("confirmSinglePreview"),
         [s] { runDetached(s->_deleteLocalMission(s->_localMissions.first()), QString()); }},
        {QStringLiteral("djiFlyUnknown"), [s] {
             // Both Fly cases call the same method and differ by this field. It is set inside the
             // opener because the next case changes it to open, and the following language would
             // otherwise start with that value.
             s->_djiFlyCheckState = DjiFlyCheckState::unknown;
             runDetached(s->_showDjiFlyStateDialog(), QString());
         }},
        {QStringLiteral("djiFlyOpen"), [s] {
             s->_djiFlyCheckState = DjiFlyCheckState::open;
             s->_djiFlyAdbSerial = QStringLiteral("ZB1");
             runDetached(s->_showDjiFlyStateDialog(), QString());
         }},
        {QStringLiteral("updateDetails"), [s] { runDetached(s->_showUpdateDetails(), QString()); }},
        {QStringLiteral("mandatoryUpdate"), [s] { runDetached(s->_showMandatoryUpdateDialog(*s->_availableUpdate), QString()); }},
        {QStringLiteral("mtpUnreadableHint"), [s] { runDetached(s->_showMtpUnreadableHintDialog(), QString()); }},
        {QStringLiteral("mtpModeHint"), [s] { runDetached(s->_showMtpModeHintDialog(), QString()); }},
        {QStringLiteral("djiRcMtpUnsupported"), [s] { runDetached(s->_showDjiRcMtpUnsupportedDialog(), QString()); }},
        {QStringLiteral("mtpPhoneLockedHint"), [s] { runDetached(s->_showMtpPhoneLockedHintDialog(), QString()); }},
        // The desktop's MTP backend holds the phone, a cloud client runs beside it.
        {QStringLiteral("mtpAccessBlocked"), [s] {
             runDetached(s->_showMtpAccessBlockedDialog({{QStringLiteral("USB owner: gvfsd-mtp"), 2211},
                                                         {QStringLiteral("Dropbox"), 3100}},
                                                        true),
                         QString());
         }},
        {QStringLiteral("closeUsbApps"), [s] {
             runDetached(s->_confirmCloseUsbApps({QStringLiteral("GNOME MTP backend (gvfsd-mtp)")}), QString());
         }},
        {QStringLiteral("sensitiveUsbApps"), [s] {
             runDetached(s->_showSensitiveUsbAppsWarningDialog({QStringLiteral("Dropbox"), QStringLiteral("Nextcloud")}),
                         QString());
         }},
    };
    const QString shots = qEnvironmentVariable("ZELVO_SCREENSHOT_DIR");
    for (const QString &language : AppLocalizations::supportedLanguageCodes()) {
        // Switched before the dialog is opened, so its texts are fetched in the new language from
        // the start.
        AppLocalizations::setCurrent(QLocale(language));
        for (const Case &c : cases) {
            c.open();
            QDialog *dialog = nullptr;
            // Whatever kind the dialog names itself, it is the one on top.
            (void)QTest::qWaitFor([&] {
                dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
                return dialog != nullptr && dialog->isVisible();
            }, 3000);
            // Stops the whole test, since the checks below would use the null pointer. The
            // fixture's destructor still runs.
            ASSERT_NE(dialog, nullptr) << language.toStdString() << "/" << c.kind.toStdString();
            // A short wait lets the layout settle, so the sizes measured are the final ones.
            QTest::qWait(10);
            expectFits(dialog, language, c.kind,
                       c.kind == QStringLiteral("changeLog") || c.kind == QStringLiteral("connectionGuide"));
            if (c.kind == QStringLiteral("settings")) {
                // A scroll bar whose maximum is 0 has nowhere to go, which means that the whole
                // content fits.
                for (QScrollArea *scroll : dialog->findChildren<QScrollArea *>())
                    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << language.toStdString() << ": Settings scrolls";
            }
            // Taken after the checks, so it shows the measured state. The about dialog in French
            // becomes dialog_fr_about.png.
            if (!shots.isEmpty() && (language == QStringLiteral("en") || language == QStringLiteral("fr"))) {
                QDir().mkpath(shots);
                dialog->grab().save(shots + QStringLiteral("/dialog_%1_%2.png").arg(language, c.kind));
            }
            // The dialog must be gone before the next case, or the wait there could pick this one
            // up as the active modal widget.
            closeDialogs();
        }
    }
}

// Reads a translation table from the resources built into the program. A missing or broken one
// gives an empty object, which for English is caught by the size check in the test below.
QJsonObject table(const QString &code)
{
    QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
    return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
}

// Splits text into lower-case runs of at least four ASCII letters, so "Send to RC 2" gives only
// "send". An accented letter ends a run: "Paramètres" gives "param" and "tres". That does no harm
// to the comparison, because the tables and the screen texts are split the same way.
QSet<QString> wordsOf(const QString &text)
{
    QSet<QString> words;
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{4,}"));
    for (auto it = word.globalMatch(text); it.hasNext();)
        words.insert(it.next().captured(0).toLower());
    return words;
}

// Every text a widget shows: labels, buttons, tooltips, titles, list entries, placeholders.
QStringList shownTexts(QWidget *top)
{
    // The top widget is read here because findChildren() returns only what lies below it.
    QStringList texts{top->windowTitle(), top->toolTip()};
    for (QWidget *w : top->findChildren<QWidget *>()) {
        // Asks whether the widget would show if the top one did, so hidden pages are left out.
        if (!w->isVisibleTo(top))
            continue;
        texts << w->toolTip() << w->accessibleName();
        if (auto *label = qobject_cast<QLabel *>(w))
            texts << label->text();
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            texts << button->text();
        if (auto *combo = qobject_cast<QComboBox *>(w)) {
            texts << combo->placeholderText();
            // Takes the entries of a closed list too, as the user sees them on opening it.
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        }
    }
    return texts;
}

TEST_F(DialogLayoutTest, InFrenchNoEnglishWordIsLeftOnScreen)
{
    // Words of the English table that the French one never uses: any of them on screen is a
    // text that did not come from the table. Names (of the program, apps, protocols) are in both.
    QSet<QString> english;
    // Iterating a JSON object this way gives the values, so the keys, which are not shown, add no
    // words.
    for (const QJsonValue &v : table(QStringLiteral("en")))
        english += wordsOf(v.toString());
    // A word used in both tables cannot prove anything and is dropped. If "mission" stands in
    // both, finding it on screen is no failure.
    for (const QJsonValue &v : table(QStringLiteral("fr")))
        english -= wordsOf(v.toString());
    // With an empty or tiny set the checks below would pass whatever is on screen, so a table that
    // failed to load must stop the test here.
    ASSERT_GT(english.size(), 100);
    // Fixed names: the languages in their own words, and this test's own mission and device.
    for (const QString &code : AppLocalizations::supportedLanguageCodes())
        english -= wordsOf(AppLocalizations::languageName(code));
    // The test's own file name would otherwise count as English: "lake", "survey", "over",
    // "northern" and "ridge" are long enough to be words, while "the" is not.
    for (const LocalMission &m : state->_localMissions)
        english -= wordsOf(m.fileName);
    english -= wordsOf(state->_selectedDevice->name);

    AppLocalizations::setCurrent(QLocale(QStringLiteral("fr")));
    state->_setSmartMode(false);
    // Gives the window time to take over the new language and mode before its texts are read.
    QTest::qWait(20);
    auto check = [&](QWidget *top, const QString &where) {
        for (const QString &text : shownTexts(top)) {
            // Only the words common to the text and the set remain, and the message names them.
            // EXPECT lets the check go on, so one run lists all the leftover texts.
            const QSet<QString> found = wordsOf(text) & english;
            EXPECT_TRUE(found.isEmpty()) << where.toStdString() << ": \"" << text.toStdString() << "\" has "
                                         << QStringList(found.cbegin(), found.cend()).join(QLatin1Char(' ')).toStdString();
        }
    };
    check(&window, QStringLiteral("main window"));
    HomePageState *s = state.get();
    // Just the openers, without names: the messages take the dialog's own object name.
    const QList<std::function<void()>> dialogs = {
        [s] { runDetached(s->_showNativeAboutPanel(), QString()); },
        [s] { runDetached(s->_showSettingsDialog(), QString()); },
        [s] { runDetached(s->_showConnectionHelpDialog(), QString()); },
        [s] { runDetached(s->_showChangeLogDialog(), QString()); },
        [s] { runDetached(s->_deleteLocalMission(s->_localMissions.first()), QString()); },
        [s] {
            s->_djiFlyCheckState = DjiFlyCheckState::open;
            runDetached(s->_showDjiFlyStateDialog(), QString());
        },
        [s] { runDetached(s->_showUpdateDetails(), QString()); },
    };
    for (const auto &open : dialogs) {
        open();
        QDialog *dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            return dialog != nullptr && dialog->isVisible();
        }, 3000));
        check(dialog, dialog->objectName());
        closeDialogs();
    }
}

// Records where both lists are, shows a message and compares. A bar that took part in the layout
// would push the lists, and the geometries would differ.
TEST_F(DialogLayoutTest, AMessageFloatsOverTheListsWithoutMovingThem)
{
    auto *view = qobject_cast<HomeView *>(window.centralWidget());
    ASSERT_NE(view, nullptr);
    // The positions must be settled before they are recorded, or a late layout pass would look
    // like movement caused by the bar.
    QTest::qWait(10);
    const QRect deviceList = view->missionList()->geometry();
    const QRect localList = view->localMissionList()->geometry();
    ui->showMessageBar(QStringLiteral("Mission sent to device"), MessageKind::success);
    QWidget *bar = ui->messageBarWidget();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 1000));
    QTest::qWait(10);
    EXPECT_EQ(view->missionList()->geometry(), deviceList);
    EXPECT_EQ(view->localMissionList()->geometry(), localList);
    // On screen, inside the window, near its bottom, with its text whole.
    const QRect barRect(bar->mapTo(view, QPoint(0, 0)), bar->size());
    EXPECT_TRUE(view->rect().contains(barRect));
    // For a view 700 high, the bar's top has to lie below 350.
    EXPECT_GT(barRect.top(), view->height() / 2);
    auto *label = bar->findChild<QLabel *>();
    ASSERT_NE(label, nullptr);
    // Compares with the width of the text itself, so a shortened or squeezed label fails even if
    // its layout is content.
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
    bar->hide();
    // Taking the bar away must not shift the list either.
    EXPECT_EQ(view->localMissionList()->geometry(), localList);
}

// Measures the real list at a small window size and feeds that width to the column calculation, so
// the result reflects the margins and scroll bars actually in place.
TEST_F(DialogLayoutTest, AtTheMinimumSizeTheNameKeepsMoreRoomThanThePicture)
{
    window.resize(window.minimumSize().expandedTo(QSize(780, 483)));
    // A resize below the window's minimum is raised to that minimum, so this asks for 780 by 483
    // and gets the nearest size allowed.
    window.resize(780, 483);
    QTest::qWait(20);
    auto *view = qobject_cast<HomeView *>(window.centralWidget());
    auto *rows = view->localMissionList()->findChild<MissionRowsView *>();
    ASSERT_NE(rows, nullptr);
    const int width = rows->viewport()->width();
    // Makes sure that the row really is narrow; with a wide one the comparison below would say
    // nothing about the tight case.
    ASSERT_LT(width, 400);
    // The second argument is the room for the date, measured with a long example in the list's own
    // font.
    const MissionRowColumns c = missionRowColumns(QRect(0, 0, width, kMissionRowHeight),
                                                  rows->fontMetrics().horizontalAdvance(QStringLiteral("12 months ago")));
    EXPECT_GT(c.title.width(), c.preview.width());
    // The picture stays a picture: 4:3 and not smaller than a thumbnail.
    EXPECT_GE(c.preview.width(), 64);
    // A preview 64 wide should be 48 high; one pixel of tolerance covers rounding to whole pixels.
    EXPECT_NEAR(c.preview.width() * 3.0 / 4.0, c.preview.height(), 1.0);
    // At a comfortable width nothing changes.
    const MissionRowColumns wide = missionRowColumns(QRect(0, 0, 700, kMissionRowHeight), 80);
    // With 700 pixels for the row and 80 for the date, the preview has its full tile size.
    EXPECT_EQ(wide.preview.size(), QSize(kPreviewTileWidth, kPreviewTileHeight));
}

// Draws on a fixed canvas with fixed colours, so two images of the same text can differ only
// through the font. That makes comparing whole images a test of which face was really used, which
// the font's name alone does not tell.
QImage renderText(const QString &text, const QFont &font)
{
    QImage image(200, 60, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

// Without a desktop the platform's font is the generic "Sans Serif", which is no installed family:
// Latin text must still be drawn in the face it resolves to, not in the first CJK face listed
// behind it.
TEST(CjkText, LatinTextKeepsThePlatformFace)
{
    // Without this family the counter-example below would be drawn in some substitute face and
    // prove nothing, so the test ends here as failed.
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK JP")))
        FAIL() << "Noto Sans CJK JP is not installed (Debian package fonts-noto-cjk)";
    applyFontForLanguage(*qApp, QStringLiteral("en"));
    // The first family in the application's list is the one tried first for each character; the
    // others fill in for what it lacks.
    const QString lead = qApp->font().families().value(0);
    EXPECT_TRUE(QFontDatabase::families().contains(lead)) << lead.toStdString();
    QFont platform(lead);
    // The size is copied from the application font, as a different one would change the image even
    // in the same face.
    platform.setPointSizeF(qApp->font().pointSizeF());
    QFont cjk(QStringLiteral("Noto Sans CJK JP"));
    cjk.setPointSizeF(qApp->font().pointSizeF());
    const QString sample = QStringLiteral("Missions on the device");
    const QImage shown = renderText(sample, qApp->font());
    EXPECT_EQ(shown, renderText(sample, platform));
    // The counterpart of the check above: it shows that the two faces can be told apart with this
    // sample.
    EXPECT_NE(shown, renderText(sample, cjk));
}

// Sets the application font for each language and compares its drawing with the named family in
// regular and in bold. Matching the first and differing from the second shows both the right
// regional face and the right weight.
TEST(CjkText, DrawsInTheRegularNotoFaceOfItsLanguage)
{
    struct Case {
        const char *language;
        QString sample;
        const char *family;
    };
    const QList<Case> cases = {
        {"ja", QStringLiteral("日本語の設定"), "Noto Sans CJK JP"},
        {"zh", QStringLiteral("中文设置"), "Noto Sans CJK SC"},
        {"ko", QStringLiteral("한국어 설정"), "Noto Sans CJK KR"},
        // Other languages still list the three names in the language picker.
        {"fr", QStringLiteral("日本語"), "Noto Sans CJK JP"},
    };
    for (const Case &c : cases) {
        // Adds the language to every failure message in this round of the loop.
        SCOPED_TRACE(c.language);
        // scripts/install-deps.sh installs fonts-noto-cjk; without it this row cannot say anything.
        if (!QFontDatabase::families().contains(QString::fromLatin1(c.family))) {
            ADD_FAILURE() << c.family << " is not installed (Debian package fonts-noto-cjk)";
            // The missing family counts as a failure, but the remaining languages are still
            // checked.
            continue;
        }
        applyFontForLanguage(*qApp, QString::fromLatin1(c.language));
        QFont regular(QString::fromLatin1(c.family));
        regular.setPointSizeF(qApp->font().pointSizeF());
        // Copied from the regular font, so family and size agree and only the weight differs.
        QFont bold = regular;
        bold.setBold(true);
        const QImage shown = renderText(c.sample, qApp->font());
        EXPECT_EQ(shown, renderText(c.sample, regular));
        EXPECT_NE(shown, renderText(c.sample, bold));
    }
    // The application font is shared by the whole process, so the one for English is set again for
    // tests that run later.
    applyFontForLanguage(*qApp, QStringLiteral("en"));
}

} // namespace
