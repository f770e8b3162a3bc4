// The context menus of both mission lists and the actions behind them: preview pictures,
// deleting a local mission, the details entries.

#include "core/async/sync_wait.h"
#include "support/xfer_fixture.h"

#include <QFileInfo>
#include <QTest>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// googletest takes ownership of the registered environment, so nothing here deletes it.
// Registering during static initialization puts it in place before RUN_ALL_TESTS, which is when
// global environments are set up.
const auto *const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new XferQtEnvironment);

// The explicit length counts four escaped bytes plus the nine letters of jpeg-body, 13 in all. The
// text after the last escape must not begin with a hex digit, or the compiler would read it as
// part of the escape.
const QByteArray kJpeg("\xFF\xD8\xFF\xE0jpeg-body", 13);
const QByteArray kPng("\x89PNG\r\n\x1A\nIHDR....", 16);

// Starts each test with one mission on the fake device that has a preview and is already selected,
// and with the local folder pointed at localDir, so an action can be judged by adb->calls, ui and
// the files in that folder.
class ActionsTest : public XferFixture {
protected:
    Mission deviceMission;

    void SetUp() override
    {
        XferFixture::SetUp();
        deviceMission = putDeviceMission(*adb, adbRoot, xferMakeKmz(QStringLiteral("ZelvoRoute")));
        select(adbDevice, deviceMission);
        home->_localFolderPath = localDir;
    }

    // Reduces a menu to its values in order, so one comparison covers the number of entries, their
    // order and which ones they are.
    static QStringList values(const QList<MenuItem> &items)
    {
        QStringList out;
        for (const auto &item : items)
            out << item.value;
        return out;
    }
};

// An unavailable entry stays in the menu with enabled set to false instead of being left out, so
// positions do not shift: index 2 is the preview and index 3 the restore entry in each menu built
// here.
TEST_F(ActionsTest, DeviceMenuOffersPreviewDownloadOnlyWithAPreview)
{
    const QList<MenuItem> items = home->_deviceMissionMenuItems(deviceMission);
    EXPECT_EQ(values(items), (QStringList{QStringLiteral("download_kmz"), QStringLiteral("details"),
                                          QStringLiteral("download_preview"), QStringLiteral("restore_version")}));
    EXPECT_EQ(items[0].label, QStringLiteral("Send to local missions (add)"));
    EXPECT_TRUE(items[2].enabled);
    EXPECT_EQ(items[3].label, QStringLiteral("Restore previous version"));
    EXPECT_FALSE(items[3].enabled) << "nothing saved yet";
    ASSERT_TRUE(home->_selectedDevice);
    // The version is saved under the same device id, uuid and KMZ path that the menu is asked
    // about, and through a separate store object, so the data is not tied to one instance. The
    // menu is built again afterwards because items is a snapshot from before the save.
    MissionVersionStore().save(home->_selectedDevice->id, deviceMission.uuid, deviceMission.kmzPath, QByteArray("PK old"),
                               QString(), QByteArray());
    EXPECT_TRUE(home->_deviceMissionMenuItems(deviceMission)[3].enabled);

    Mission noPreview = deviceMission;
    // The preview entry needs both hasPreview and a previewPath. Each copy takes away just one of
    // them, and the KMZ download stays enabled without the path.
    noPreview.hasPreview = false;
    EXPECT_FALSE(home->_deviceMissionMenuItems(noPreview)[2].enabled);
    Mission noPath = deviceMission;
    noPath.previewPath.reset();
    EXPECT_FALSE(home->_deviceMissionMenuItems(noPath)[2].enabled);
    EXPECT_TRUE(home->_deviceMissionMenuItems(noPath)[0].enabled);
}

TEST_F(ActionsTest, DisabledPreviewItemDoesNothingEvenWhenChosen)
{
    Mission noPreview = deviceMission;
    noPreview.hasPreview = false;
    // The queued answer names an entry that is disabled for this mission, so availability has to
    // be checked after the choice too, without relying on the menu to refuse it.
    ui.menuAnswers.enqueue(QStringLiteral("download_preview"));
    zelvo::syncWait(home->_runMissionContextMenu(noPreview, QPoint(10, 20)));
    ASSERT_EQ(ui.menus.size(), 1);
    EXPECT_EQ(ui.menus.first().globalPos, QPoint(10, 20));
    EXPECT_TRUE(adb->calls.isEmpty());
    EXPECT_TRUE(QDir(localDir).isEmpty());
}

TEST_F(ActionsTest, DeviceMenuDoesNotChangeTheSelection)
{
    Mission other = deviceMission;
    // The selection is compared by KMZ path, so the second mission needs a path of its own; with
    // the same path the check would pass even if the menu had moved the selection.
    other.uuid = QStringLiteral("OTHER");
    other.kmzPath = adbRoot + QStringLiteral("/OTHER/OTHER.kmz");
    zelvo::syncWait(home->_runMissionContextMenu(other, QPoint()));
    EXPECT_EQ(home->_selectedMission->kmzPath, deviceMission.kmzPath);
}

// Unlike the device menu, opening the local one moves the selection to the clicked mission, here
// without a queued choice.
TEST_F(ActionsTest, LocalMenuSelectsTheMissionAndAllItemsAreEnabled)
{
    const LocalMission local = putLocalMission(QStringLiteral("a.kmz"), xferMakeKmz(std::nullopt));
    zelvo::syncWait(home->_runLocalMissionContextMenu(local, QPoint(3, 4)));
    ASSERT_TRUE(home->_selectedLocalMission);
    EXPECT_EQ(home->_selectedLocalMission->path, local.path);
    ASSERT_EQ(ui.menus.size(), 1);
    EXPECT_EQ(values(ui.menus.first().items),
              (QStringList{QStringLiteral("send_to_device"), QStringLiteral("download_local_preview"), QStringLiteral("details"),
                           QStringLiteral("delete_local_mission")}));
    for (const auto &item : ui.menus.first().items)
        EXPECT_TRUE(item.enabled) << item.value.toStdString();
}

// jpg is the fallback for data that is not recognized, such as the GIF header. Four bytes of a PNG
// signature are not enough, so the truncated input on the last line ends up as jpg as well.
TEST(ImageExtension, FromMagicBytes)
{
    EXPECT_EQ(HomePageState::_detectImageExtension(kJpeg), QStringLiteral("jpg"));
    EXPECT_EQ(HomePageState::_detectImageExtension(kPng), QStringLiteral("png"));
    EXPECT_EQ(HomePageState::_detectImageExtension(QByteArray("GIF89a")), QStringLiteral("jpg"));
    EXPECT_EQ(HomePageState::_detectImageExtension(QByteArray("\xFF\xD8", 2)), QStringLiteral("jpg"));
    EXPECT_EQ(HomePageState::_detectImageExtension(QByteArray("\x89PNG", 4)), QStringLiteral("jpg"));
}

TEST_F(ActionsTest, DevicePreviewIsSavedWithItsRealExtensionAndReplacedOnRepeat)
{
    // The name is built from the uuid, _preview and an extension taken from the downloaded bytes,
    // not from the name of the file on the device.
    const QString jpgTarget = localDir + QLatin1Char('/') + uuid + QStringLiteral("_preview.jpg");
    adb->putFile(*deviceMission.previewPath, kJpeg);
    zelvo::syncWait(home->_downloadMissionPreview(deviceMission));
    EXPECT_EQ(xferReadFile(jpgTarget), kJpeg);
    EXPECT_EQ(ui.messages.value(0).text, QStringLiteral("Preview saved to ") + jpgTarget);

    const QByteArray newer = kJpeg + QByteArray("v2");
    adb->putFile(*deviceMission.previewPath, newer);
    zelvo::syncWait(home->_downloadMissionPreview(deviceMission));
    EXPECT_EQ(xferReadFile(jpgTarget), newer);

    adb->putFile(*deviceMission.previewPath, kPng);   // a PNG stored under a .jpg name
    zelvo::syncWait(home->_downloadMissionPreview(deviceMission));
    EXPECT_EQ(xferReadFile(localDir + QLatin1Char('/') + uuid + QStringLiteral("_preview.png")), kPng);
    // Three downloads leave two files: the jpg, written twice, and the png. Hidden files are
    // counted too, so a leftover temporary file with a leading dot would show up here.
    EXPECT_EQ(QDir(localDir).entryList(QDir::Files | QDir::Hidden).size(), 2);
    EXPECT_FALSE(home->_isDownloading);
}

TEST_F(ActionsTest, UnreadableDevicePreviewReportsTheFailure)
{
    adb->files.remove(*deviceMission.previewPath);
    zelvo::syncWait(home->_downloadMissionPreview(deviceMission));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.first().kind, MessageKind::failure);
    EXPECT_TRUE(ui.messages.first().text.startsWith(QStringLiteral("Preview download failed: ")));
    EXPECT_TRUE(ui.messages.first().text.contains(QStringLiteral("Preview image not readable from device")));
    EXPECT_TRUE(QDir(localDir).isEmpty());
    // The flag has to be cleared on the failing path as well; while it is set,
    // _downloadMissionPreview returns without doing anything.
    EXPECT_FALSE(home->_isDownloading);
}

TEST_F(ActionsTest, PreviewSaveIsIgnoredWhileADownloadRunsOrWithoutAPreview)
{
    // Setting the flag by hand stands for a download in progress. It is reset before the second
    // half, which would otherwise stop at this same guard and never reach the check for a missing
    // preview.
    home->_isDownloading = true;
    zelvo::syncWait(home->_downloadMissionPreview(deviceMission));
    EXPECT_TRUE(adb->calls.isEmpty());
    home->_isDownloading = false;

    Mission noPreview = deviceMission;
    noPreview.hasPreview = false;
    zelvo::syncWait(home->_downloadMissionPreview(noPreview));
    EXPECT_TRUE(logged(QStringLiteral("Preview not available for mission ") + uuid + QLatin1Char('.')));
    EXPECT_TRUE(adb->calls.isEmpty());
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(ActionsTest, LocalPreviewIsWrittenNextToTheKmz)
{
    QDir().mkpath(localDir + QStringLiteral("/sub"));
    // The extension is removed whatever its case: Flight.KMZ becomes Flight_preview.png and not
    // Flight.KMZ_preview.png. The picture goes to the mission's own folder, here sub, and not to
    // the top of localDir.
    LocalMission local = putLocalMission(QStringLiteral("sub/Flight.KMZ"), xferMakeKmz(QStringLiteral("ZelvoRoute"), 6));
    local.fileName = QStringLiteral("Flight.KMZ");
    zelvo::syncWait(home->_downloadLocalMissionPreview(local));
    const QString target = localDir + QStringLiteral("/sub/Flight_preview.png");
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(ui.messages.value(0).text, QStringLiteral("Preview saved to ") + target);
}

TEST_F(ActionsTest, DeletingTheSelectedLocalMissionAsksFirstAndClearsTheSelection)
{
    const LocalMission local = putLocalMission(QStringLiteral("old.kmz"), xferMakeKmz(std::nullopt));
    home->_selectedLocalMission = local;

    // Declining comes first, while the file still exists: it must leave both the file and the
    // selection alone. The same mission is then deleted with yes.
    ui.answer(QStringLiteral("confirmSinglePreview"), QStringLiteral("no"));
    zelvo::syncWait(home->_deleteLocalMission(local));
    EXPECT_TRUE(QFileInfo::exists(local.path));
    EXPECT_TRUE(home->_selectedLocalMission);

    ui.answer(QStringLiteral("confirmSinglePreview"), QStringLiteral("yes"));
    zelvo::syncWait(home->_deleteLocalMission(local));
    EXPECT_FALSE(QFileInfo::exists(local.path));
    EXPECT_FALSE(home->_selectedLocalMission);
    EXPECT_TRUE(logged(QStringLiteral("Local mission deleted: old.kmz")));
    // Not gone for good: the trash holds it.
    const QString trashed = loggedAfter(QStringLiteral("Moved to the trash: "));
    ASSERT_FALSE(trashed.isEmpty());
    EXPECT_NE(trashed, local.path);
    EXPECT_TRUE(QFileInfo::exists(trashed));

    const DialogRequest &confirm = ui.dialogs.last();
    EXPECT_EQ(confirm.title, QStringLiteral("Delete local mission?"));
    // The question, then which file and where it goes; the safe answer is the one Enter gives.
    EXPECT_TRUE(confirm.body.startsWith(QStringLiteral("Do you want to delete this local mission?\n\n")));
    EXPECT_TRUE(confirm.body.contains(QStringLiteral("\"old.kmz\" will be moved to the trash")));
    ASSERT_EQ(confirm.actions.size(), 2);
    EXPECT_TRUE(confirm.actions.first().isDefault);
    EXPECT_EQ(confirm.actions.first().id, QStringLiteral("no"));
    EXPECT_FALSE(confirm.actions.last().emphasized);
    ASSERT_EQ(confirm.cards.size(), 1);
    EXPECT_EQ(confirm.cards.first().title, QStringLiteral("Local"));
}

TEST_F(ActionsTest, DeletingAMissingFileReportsTheFailure)
{
    // This mission is built by hand and has no file on disk. The answer is yes, so the failure
    // comes from the deletion itself and not from the question.
    LocalMission ghost;
    ghost.fileName = QStringLiteral("ghost.kmz");
    ghost.path = localDir + QStringLiteral("/ghost.kmz");
    ui.answer(QStringLiteral("confirmSinglePreview"), QStringLiteral("yes"));
    zelvo::syncWait(home->_deleteLocalMission(ghost));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages.first().text.startsWith(QStringLiteral("Failed to delete local mission: ")));
}

TEST_F(ActionsTest, MenuChoicesReachTheirActions)
{
    const LocalMission local = putLocalMission(QStringLiteral("x.kmz"), xferMakeKmz(std::nullopt));
    ui.menuAnswers.enqueue(QStringLiteral("delete_local_mission"));
    // Choosing the menu entry does not skip the confirmation, so the dialog needs its own answer
    // beside the queued menu choice.
    ui.answer(QStringLiteral("confirmSinglePreview"), QStringLiteral("yes"));
    zelvo::syncWait(home->_runLocalMissionContextMenu(local, QPoint()));
    EXPECT_FALSE(QFileInfo::exists(local.path));

    ui.menuAnswers.enqueue(QStringLiteral("details"));
    zelvo::syncWait(home->_runMissionContextMenu(deviceMission, QPoint()));
    ASSERT_EQ(ui.detailsDialogs.size(), 1);
    EXPECT_EQ(ui.detailsDialogs.first().title, deviceMission.uuid);

    adb->calls.clear();
    ui.menuAnswers.enqueue(QString());   // closed without a choice
    zelvo::syncWait(home->_runMissionContextMenu(deviceMission, QPoint()));
    EXPECT_TRUE(adb->calls.isEmpty());
}

// ---- Details ----------------------------------------------------------------------------

TEST_F(ActionsTest, LocalDetailsOpenTheDialogAndCountIt)
{
    const LocalMission local = putLocalMission(QStringLiteral("Lake Loop.kmz"), xferMakeKmz(std::nullopt, 5));
    // Starting at -1 keeps a hook that never ran apart from a count of 0. The hook reads the
    // counter while the dialog is being shown: it must be 1 then and back at 0 once the task has
    // finished.
    int openWhileShown = -1;
    ui.onDetailsDialog = [&](const MissionDetailsDialogRequest &) { openWhileShown = home->_openMissionDetailsDialogs; };
    zelvo::syncWait(home->_showLocalMissionDetails(local));

    ASSERT_EQ(ui.detailsDialogs.size(), 1);
    const MissionDetailsDialogRequest &shown = ui.detailsDialogs.first();
    EXPECT_EQ(shown.title, QStringLiteral("Lake Loop.kmz"));
    EXPECT_EQ(shown.path, local.path);
    EXPECT_EQ(shown.dateText, home->_formatDateTimeExact(local.modifiedAt));
    EXPECT_EQ(shown.details.waypoints.size(), 5);
    EXPECT_TRUE(shown.previewBytes && shown.previewBytes->startsWith("\x89PNG"));
    EXPECT_EQ(openWhileShown, 1);
    EXPECT_EQ(home->_openMissionDetailsDialogs, 0);
    EXPECT_FALSE(home->_isLoadingMissionDetails);
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(ActionsTest, DeviceDetailsUseTheDeviceMission)
{
    zelvo::syncWait(home->_showDeviceMissionDetails(deviceMission));
    ASSERT_EQ(ui.detailsDialogs.size(), 1);
    EXPECT_EQ(ui.detailsDialogs.first().title, deviceMission.uuid);
    EXPECT_EQ(ui.detailsDialogs.first().path, deviceMission.kmzPath);
    EXPECT_EQ(ui.detailsDialogs.first().details.waypoints.size(), 3);
    EXPECT_EQ(home->_openMissionDetailsDialogs, 0);
}

TEST_F(ActionsTest, UnreadableMissionsReportWhyAndOpenNothing)
{
    // A file that is no archive and a KMZ with zero waypoints end in the same message, since a
    // mission without waypoints counts as unparsable.
    struct Case {
        const char *name;
        QByteArray kmz;
        QString message;
    } cases[] = {
        {"not a zip", QByteArray("this is not a mission"),
         QStringLiteral("Unable to open mission details: Bad state: Unable to parse mission details from KMZ")},
        {"no waypoints", xferMakeKmz(std::nullopt, 0),
         QStringLiteral("Unable to open mission details: Bad state: Unable to parse mission details from KMZ")},
    };
    for (const Case &c : cases) {
        ui.messages.clear();
        const LocalMission local = putLocalMission(QStringLiteral("broken.kmz"), c.kmz);
        zelvo::syncWait(home->_showLocalMissionDetails(local));
        EXPECT_TRUE(ui.detailsDialogs.isEmpty()) << c.name;
        ASSERT_EQ(ui.messages.size(), 1) << c.name;
        EXPECT_EQ(ui.messages.first().text, c.message) << c.name;
        EXPECT_EQ(ui.messages.first().kind, MessageKind::failure) << c.name;
        EXPECT_EQ(home->_openMissionDetailsDialogs, 0) << c.name;
    }

    // A device mission whose KMZ is gone from the device.
    ui.messages.clear();
    Mission gone = deviceMission;
    gone.kmzPath += QStringLiteral(".missing");
    zelvo::syncWait(home->_showDeviceMissionDetails(gone));
    EXPECT_TRUE(ui.detailsDialogs.isEmpty());
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages.first().text.startsWith(QStringLiteral("Unable to open mission details: ")));
}

TEST_F(ActionsTest, QuitWithADetailsDialogOpenClosesTheDialogFirst)
{
    // The fake keeps the dialog open, so the task started below stays suspended. Waiting for it
    // with syncWait would block, as the exit request that ends it comes later in the same
    // function.
    ui.holdDetailsDialogs = true;
    const LocalMission local = putLocalMission(QStringLiteral("a.kmz"), xferMakeKmz(std::nullopt, 4));
    auto showing = home->_showLocalMissionDetails(local);
    ASSERT_TRUE(QTest::qWaitFor([&] { return home->_openMissionDetailsDialogs == 1; }, 10000));
    // The exit request is answered with false and spent on closing the dialog. That resumes the
    // suspended task, which lowers the counter; the event loop may have to turn for it, hence
    // qWaitFor with a limit of ten seconds.
    EXPECT_FALSE(zelvo::syncWait(home->onExitRequested()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return home->_openMissionDetailsDialogs == 0; }, 10000));
    EXPECT_EQ(ui.popCount, 1);
    EXPECT_EQ(ui.detailsDialogs.size(), 1);
}

} // namespace
