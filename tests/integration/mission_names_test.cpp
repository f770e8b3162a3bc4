// Device missions under the names of the local files they were sent from, over the real MTP
// transport and the real mtp_bridge serving a folder: the name follows the KMZ's bytes, not the
// mission folder, and goes when the flight app re-saves the mission.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/missions/mission_name_store.h"
#include "core/missions/mission_service.h"
#include "core/platform/app_paths.h"
#include "core/transports/mtp_transport.h"
#include "support/mtp_home_rig.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"
#include "support/xfer_fakes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <cmath>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const auto *const qtEnv = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

class MissionNamesTest : public MtpHomeRig {
protected:
    // Lists the device again and lets the background reads finish (they bring the digests).
    void relist()
    {
        zelvo::syncWait(home->_loadMissionsForSelectedDevice());
        ASSERT_TRUE(home->_selectedDevice.has_value());
        const int generation = ++home->_missionWaypointBackgroundGeneration;
        zelvo::syncWait(home->_runMissionWaypointBackground(*home->_selectedDevice, generation));
    }

    QString hostKmzOf(const QString &id) const
    {
        return phone + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/") + id + QLatin1Char('/')
               + id + QStringLiteral(".kmz");
    }

    LocalMission localFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.path() + QStringLiteral("/local/") + name;
        xferWriteFile(path, bytes);
        LocalMission local;
        local.fileName = name;
        local.path = path;
        local.modifiedAt = QFileInfo(path).lastModified();
        return local;
    }

    void sendTo(const QString &id, const LocalMission &local)
    {
        const auto target = missionByUuid(id);
        ASSERT_TRUE(target.has_value());
        home->_selectedMission = target;
        home->_localMissions = {local};
        home->_selectedLocalMission = local;
        acceptEverything();
        int successes = 0;
        auto connection = QObject::connect(home.get(), &HomePageState::sendSucceeded, [&](const QString &) { ++successes; });
        zelvo::syncWait(home->_sendLocalMissionToSelectedDevice(local));
        QObject::disconnect(connection);
        ASSERT_EQ(successes, 1);
    }

    std::optional<QString> nameOf(const QString &id) const
    {
        const auto m = missionByUuid(id);
        return m ? home->_deviceMissionName(*m) : std::nullopt;
    }

};

TEST_F(MissionNamesTest, ASentMissionKeepsItsNameUntilTheDeviceCopyChanges)
{
    zelvo::syncWait(home->_refreshDevices());
    ASSERT_EQ(home->_missions.size(), 3);
    EXPECT_EQ(nameOf(uuid), std::nullopt) << "a mission the program never touched goes by its UUID";

    sendTo(uuid, localFile(QStringLiteral("Lake survey.kmz"), xferMakeKmz(QStringLiteral("ZelvoRoute"), 6)));
    EXPECT_EQ(nameOf(uuid), QStringLiteral("Lake survey.kmz")) << "at once, in the list the send updated";

    relist();
    EXPECT_EQ(nameOf(uuid), QStringLiteral("Lake survey.kmz")) << "and after a fresh listing of the device";
    EXPECT_EQ(home->_deviceMissionDisplayName(*missionByUuid(uuid)), QStringLiteral("Lake survey.kmz"));

    // The confirmation of the next send names the mission it replaces.
    DialogRequest confirmation;
    ui.fallback = [&](const DialogRequest &request) {
        if (request.kind == QStringLiteral("confirmOverwrite"))
            confirmation = request;
        return DialogAnswer{};
    };
    home->_selectedMission = missionByUuid(uuid);
    zelvo::syncWait(home->_sendLocalMissionToSelectedDevice(localFile(QStringLiteral("Other.kmz"), xferMakeKmz(QStringLiteral("ZelvoRoute"), 4))));
    ASSERT_EQ(confirmation.cards.size(), 2);
    EXPECT_TRUE(confirmation.cards.at(0).subtitle.startsWith(QStringLiteral("Lake survey.kmz\n") + uuid))
        << confirmation.cards.at(0).subtitle.toStdString();

    // The details dialog is titled with the name too.
    zelvo::syncWait(home->_showDeviceMissionDetails(*missionByUuid(uuid)));
    ASSERT_EQ(ui.detailsDialogs.size(), 1);
    EXPECT_EQ(ui.detailsDialogs.last().title, QStringLiteral("Lake survey.kmz"));

    // The flight app re-saves the mission: other bytes in the same folder.
    xferWriteFile(hostKmzOf(uuid), xferMakeKmz(QStringLiteral("DJI Fly"), 7));
    // The details read the device copy afresh, so they drop the name before any new listing.
    zelvo::syncWait(home->_showDeviceMissionDetails(*missionByUuid(uuid)));
    ASSERT_EQ(ui.detailsDialogs.size(), 2);
    EXPECT_EQ(ui.detailsDialogs.last().title, uuid);
    relist();
    ASSERT_TRUE(missionByUuid(uuid).has_value());
    EXPECT_FALSE(missionByUuid(uuid)->kmzSha256.isEmpty()) << "the listing read the KMZ";
    EXPECT_EQ(nameOf(uuid), std::nullopt);
    EXPECT_EQ(home->_deviceMissionDisplayName(*missionByUuid(uuid)), uuid);
}

TEST_F(MissionNamesTest, NamesFollowTheBytesNotTheFolder)
{
    zelvo::syncWait(home->_refreshDevices());
    ASSERT_EQ(home->_missions.size(), 3);
    const QString other = home->_missions.at(1).uuid == uuid ? home->_missions.at(0).uuid : home->_missions.at(1).uuid;
    const QByteArray bytes = xferMakeKmz(QStringLiteral("ZelvoRoute"), 5);
    sendTo(uuid, localFile(QStringLiteral("Orbit.kmz"), bytes));

    // The same bytes copied into another mission's folder by hand are not "Orbit" there: names
    // belong to the mission they were sent to.
    xferWriteFile(hostKmzOf(other), bytes);
    relist();
    EXPECT_EQ(nameOf(uuid), QStringLiteral("Orbit.kmz"));
    EXPECT_EQ(nameOf(other), std::nullopt);

    // A download of the named mission is saved under its name, and the folder keeps it.
    const QString downloads = dir.path() + QStringLiteral("/downloads");
    QDir().mkpath(downloads);
    home->_localFolderPath = downloads;
    zelvo::syncWait(home->_downloadMissionKmz(*missionByUuid(uuid)));
    EXPECT_EQ(xferReadFile(downloads + QStringLiteral("/Orbit.kmz")), bytes);
    relist();
    EXPECT_EQ(nameOf(uuid), QStringLiteral("Orbit.kmz"));
}

TEST_F(MissionNamesTest, ARestoredVersionGetsTheNameItWasSentUnder)
{
    zelvo::syncWait(home->_refreshDevices());
    sendTo(uuid, localFile(QStringLiteral("First.kmz"), xferMakeKmz(QStringLiteral("ZelvoRoute"), 3)));
    relist();
    sendTo(uuid, localFile(QStringLiteral("Second.kmz"), xferMakeKmz(QStringLiteral("ZelvoRoute"), 8)));
    EXPECT_EQ(nameOf(uuid), QStringLiteral("Second.kmz"));

    acceptEverything();
    home->_selectedMission = missionByUuid(uuid);
    zelvo::syncWait(home->_restoreMissionVersion(*missionByUuid(uuid)));
    EXPECT_EQ(nameOf(uuid), QStringLiteral("First.kmz")) << "version 1 is the copy taken before the second send";
    relist();
    EXPECT_EQ(nameOf(uuid), QStringLiteral("First.kmz"));
}

TEST_F(MissionNamesTest, WithTheSettingOnThePictureSentCarriesTheName)
{
    zelvo::syncWait(home->_refreshDevices());
    const QString hostPreview = phone + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/map_preview/")
                                + uuid + QLatin1Char('/') + uuid + QStringLiteral(".jpg");
    const LocalMission local = localFile(QStringLiteral("Lake survey.kmz"), xferMakeKmz(QStringLiteral("ZelvoRoute"), 6));
    // How much two pictures differ, on average per pixel, between two heights (percent).
    auto difference = [](const QImage &a, const QImage &b, int fromPercent, int toPercent) {
        qint64 sum = 0;
        qint64 count = 0;
        for (int y = a.height() * fromPercent / 100; y < a.height() * toPercent / 100; ++y)
            for (int x = 0; x < a.width(); x += 2, ++count)
                sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
        return count ? double(sum) / count : 0.0;
    };
    EXPECT_FALSE(home->_writeMissionNameOnDevicePreview) << "off unless the pilot turns it on";
    sendTo(uuid, local);
    const QImage plain = QImage::fromData(xferReadFile(hostPreview));

    home->_writeMissionNameOnDevicePreview = true;
    relist();
    sendTo(uuid, local);
    const QImage named = QImage::fromData(xferReadFile(hostPreview));
    ASSERT_FALSE(plain.isNull());
    ASSERT_EQ(named.size(), plain.size());
    EXPECT_LT(difference(plain, named, 0, 70), 3.0) << "the map and path stay as they were";
    EXPECT_GT(difference(plain, named, 80, 100), 15.0) << "the band along the bottom";
    EXPECT_TRUE(xferReadFile(hostPreview).startsWith("\xFF\xD8")) << "still the device's JPEG";
}

} // namespace
