// The context menus of both mission lists and the actions behind them: preview pictures,
// deleting a local mission, the details entries.

#include "core/async/sync_wait.h"
#include "support/xfer_fixture.h"

#include <QFileInfo>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const auto *const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new XferQtEnvironment);

const QByteArray kJpeg("\xFF\xD8\xFF\xE0jpeg-body", 13);
const QByteArray kPng("\x89PNG\r\n\x1A\nIHDR....", 16);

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

    static QStringList values(const QList<MenuItem> &items)
    {
        QStringList out;
        for (const auto &item : items)
            out << item.value;
        return out;
    }
};

TEST_F(ActionsTest, DeviceMenuOffersPreviewDownloadOnlyWithAPreview)
{
    const QList<MenuItem> items = home->_deviceMissionMenuItems(deviceMission);
    EXPECT_EQ(values(items),
              (QStringList{QStringLiteral("download_kmz"), QStringLiteral("details"), QStringLiteral("download_preview")}));
    EXPECT_EQ(items[0].label, QStringLiteral("Send to local missions (add)"));
    EXPECT_TRUE(items[2].enabled);

    Mission noPreview = deviceMission;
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
    other.uuid = QStringLiteral("OTHER");
    other.kmzPath = adbRoot + QStringLiteral("/OTHER/OTHER.kmz");
    zelvo::syncWait(home->_runMissionContextMenu(other, QPoint()));
    EXPECT_EQ(home->_selectedMission->kmzPath, deviceMission.kmzPath);
}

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
    EXPECT_FALSE(home->_isDownloading);
}

TEST_F(ActionsTest, PreviewSaveIsIgnoredWhileADownloadRunsOrWithoutAPreview)
{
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

    ui.answer(QStringLiteral("confirmSinglePreview"), QStringLiteral("no"));
    zelvo::syncWait(home->_deleteLocalMission(local));
    EXPECT_TRUE(QFileInfo::exists(local.path));
    EXPECT_TRUE(home->_selectedLocalMission);

    ui.answer(QStringLiteral("confirmSinglePreview"), QStringLiteral("yes"));
    zelvo::syncWait(home->_deleteLocalMission(local));
    EXPECT_FALSE(QFileInfo::exists(local.path));
    EXPECT_FALSE(home->_selectedLocalMission);
    EXPECT_TRUE(logged(QStringLiteral("Local mission deleted: old.kmz")));

    const DialogRequest &confirm = ui.dialogs.last();
    EXPECT_EQ(confirm.title, QStringLiteral("Delete local mission?"));
    EXPECT_EQ(confirm.body, QStringLiteral("Do you want to delete this local mission?"));
    ASSERT_EQ(confirm.cards.size(), 1);
    EXPECT_EQ(confirm.cards.first().title, QStringLiteral("Local"));
}

TEST_F(ActionsTest, DeletingAMissingFileReportsTheFailure)
{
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
    ui.answer(QStringLiteral("confirmSinglePreview"), QStringLiteral("yes"));
    zelvo::syncWait(home->_runLocalMissionContextMenu(local, QPoint()));
    EXPECT_FALSE(QFileInfo::exists(local.path));

    ui.menuAnswers.enqueue(QStringLiteral("details"));
    zelvo::syncWait(home->_runMissionContextMenu(deviceMission, QPoint()));
    EXPECT_EQ(ui.messages.last().text,
              QStringLiteral("Unable to open mission details: Mission details are not available in this build"));
    EXPECT_EQ(ui.messages.last().kind, MessageKind::failure);

    ui.menuAnswers.enqueue(QString());   // closed without a choice
    zelvo::syncWait(home->_runMissionContextMenu(deviceMission, QPoint()));
    EXPECT_TRUE(adb->calls.isEmpty());
}

} // namespace
