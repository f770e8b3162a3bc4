// The mission catalogue and mission file operations end to end: MissionService over the ADB
// transport over the adb simulator, with missions made by tests/sim/make_demo_device.py.

#include "core/kmz/kmz_waypoint_parser.h"
#include "core/missions/mission_service.h"
#include "core/transports/adb_transport.h"
#include "support/adb_sim.h"
#include "support/task_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

using namespace zelvo;
using zelvo::test::AdbSim;
using zelvo::test::waitForTask;

namespace {

class CoreAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "adb_missions_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
};
const auto *const coreApp = ::testing::AddGlobalTestEnvironment(new CoreAppEnvironment);

QByteArray readLocal(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

class AdbMissionsTest : public ::testing::Test {
protected:
    void SetUp() override { MissionService::resetPreferredRootsForTesting(); }
    void TearDown() override { MissionService::resetPreferredRootsForTesting(); }

    AdbSim sim;
    std::shared_ptr<AdbTransport> adb = std::make_shared<AdbTransport>();
    MissionService service{adb, [](const QString &) {}};
};

} // namespace

TEST_F(AdbMissionsTest, CatalogueListsEveryMissionOfBothRootsNewestFirst)
{
    sim.addDevice(QStringLiteral("PHONE"));
    const QList<QJsonObject> made = sim.makeMissions(QStringLiteral("PHONE"), {QStringLiteral("--missions"), QStringLiteral("6")});
    ASSERT_EQ(made.size(), 6);
    const Device device{QStringLiteral("PHONE"), QStringLiteral("Pixel"), ConnectionType::adb};

    const QList<Mission> missions = waitForTask(service.loadMissionsForDevice(device));

    ASSERT_EQ(missions.size(), 6);
    for (int i = 0; i < 6; ++i) {
        // The generator writes them newest first.
        const QJsonObject &expected = made[i];
        const Mission &mission = missions[i];
        EXPECT_EQ(mission.uuid, expected.value(QStringLiteral("uuid")).toString());
        EXPECT_EQ(mission.kmzPath, expected.value(QStringLiteral("kmz")).toString());
        EXPECT_EQ(mission.previewPath, std::optional<QString>(expected.value(QStringLiteral("preview")).toString()));
        EXPECT_TRUE(mission.hasPreview);
        EXPECT_EQ(mission.modifiedAt.toSecsSinceEpoch(), expected.value(QStringLiteral("mtime")).toInteger());
        const QByteArray kmz = readLocal(sim.hostPath(QStringLiteral("PHONE"), mission.kmzPath));
        const auto parsed = KmzWaypointParser::countWaypoints(kmz);
        EXPECT_EQ(mission.waypointCount, parsed);
        if (parsed)
            EXPECT_EQ(*parsed, expected.value(QStringLiteral("waypoints")).toInt());
    }
    const auto preview = waitForTask(service.loadPreviewBytes(device, missions.first()));
    ASSERT_TRUE(preview.has_value());
    EXPECT_TRUE(preview->startsWith("\xFF\xD8"));
}

TEST_F(AdbMissionsTest, ReplacingAMissionOnADeviceThatRefusesDirectWrites)
{
    sim.addDevice(QStringLiteral("STRICT"),
                  {{QStringLiteral("faults"),
                    QJsonObject{{QStringLiteral("push_denied"), QJsonArray{QStringLiteral("/sdcard/Android/data/")}}}}});
    const QList<QJsonObject> made = sim.makeMissions(QStringLiteral("STRICT"), {QStringLiteral("--missions"), QStringLiteral("2")});
    const Device device{QStringLiteral("STRICT"), QStringLiteral("Phone"), ConnectionType::adb};
    const QList<Mission> missions = waitForTask(service.loadMissionsForDevice(device));
    ASSERT_EQ(missions.size(), 2);
    const Mission target = missions.last();
    // The replacement: the other mission's files.
    const QString localKmz = sim.tempPath() + QStringLiteral("/replacement.kmz");
    const QString localJpg = sim.tempPath() + QStringLiteral("/replacement.jpg");
    ASSERT_TRUE(QFile::copy(sim.hostPath(QStringLiteral("STRICT"), missions.first().kmzPath), localKmz));
    ASSERT_TRUE(QFile::copy(sim.hostPath(QStringLiteral("STRICT"), *missions.first().previewPath), localJpg));
    const QString tempPreview = AdbTransport::_parentDirectory(AdbTransport::_parentDirectory(target.kmzPath))
                                + QStringLiteral("/map_preview/temp/temp.jpg");
    QFile::copy(localJpg, sim.hostPath(QStringLiteral("STRICT"), tempPreview));

    waitForTask(service.uploadMissionKmz(device, localKmz, target, true));
    waitForTask(service.uploadMissionPreview(device, localJpg, target, true));
    waitForTask(service.touchWaypointRootsForMission(device, target));
    waitForTask(service.invalidateWaypointPreviewTempCache(device, target));

    EXPECT_TRUE(AdbTransport::prefersDownloadCopy(QStringLiteral("STRICT")));
    EXPECT_FALSE(QFileInfo::exists(sim.hostPath(QStringLiteral("STRICT"), tempPreview)));
    const auto reread = waitForTask(service.loadMissionByUuid(device, target.uuid, QString()));
    ASSERT_TRUE(reread.has_value());
    EXPECT_GT(reread->modifiedAt, target.modifiedAt);
    EXPECT_EQ(waitForTask(service.loadMissionKmzBytes(device, *reread)), std::optional<QByteArray>(readLocal(localKmz)));
    EXPECT_EQ(waitForTask(service.loadPreviewBytes(device, *reread)), std::optional<QByteArray>(readLocal(localJpg)));
    const QString downloaded = sim.tempPath() + QStringLiteral("/downloaded.kmz");
    waitForTask(service.downloadMissionKmz(device, downloaded, *reread));
    EXPECT_EQ(readLocal(downloaded), readLocal(localKmz));
    EXPECT_EQ(waitForTask(service.loadWaypointCountForMission(device, *reread)),
              KmzWaypointParser::countWaypoints(readLocal(localKmz)));
}
