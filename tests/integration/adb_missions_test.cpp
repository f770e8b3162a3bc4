// The mission catalogue and mission file operations end to end: MissionService over the ADB
// transport over the adb simulator, with missions made by tests/sim/make_demo_device.py.

#include "core/kmz/kmz_waypoint_parser.h"
#include "core/missions/mission_service.h"
#include "core/transports/adb_transport.h"
#include "support/adb_sim.h"
#include "core/async/sync_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>

using namespace zelvo;
using zelvo::test::AdbSim;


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

// Reaches the device through an AdbTransport without being one, so the catalogue takes the
// transport-neutral path of one call per test.
class NeutralTransport : public DeviceTransport {
public:
    explicit NeutralTransport(std::shared_ptr<AdbTransport> inner) : _inner(std::move(inner)) {}
    QCoro::Task<QList<Device>> getConnectedDevices() override { return _inner->getConnectedDevices(); }
    QCoro::Task<QStringList> listDirectories(Device d, QString p) override { return _inner->listDirectories(d, p); }
    QCoro::Task<bool> fileExists(Device d, QString p) override { return _inner->fileExists(d, p); }
    QCoro::Task<bool> directoryExists(Device d, QString p) override { return _inner->directoryExists(d, p); }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device d, QString p) override { return _inner->getLastModified(d, p); }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device d, QString p) override { return _inner->readFileBytes(d, p); }
    QCoro::Task<void> pullFile(Device d, QString l, QString r) override { return _inner->pullFile(d, l, r); }
    QCoro::Task<void> pushFile(Device d, QString l, QString r) override { return _inner->pushFile(d, l, r); }
    QCoro::Task<void> createDirectory(Device d, QString p) override { return _inner->createDirectory(d, p); }
    QCoro::Task<void> deleteFile(Device d, QString p) override { return _inner->deleteFile(d, p); }
    QCoro::Task<void> setFileModifiedNow(Device d, QString p) override { return _inner->setFileModifiedNow(d, p); }

private:
    std::shared_ptr<AdbTransport> _inner;
};

void writeHostFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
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

    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(device));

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
    const auto preview = syncWait(service.loadPreviewBytes(device, missions.first()));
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
    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(device));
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

    syncWait(service.uploadMissionKmz(device, localKmz, target, true));
    syncWait(service.uploadMissionPreview(device, localJpg, target, true));
    syncWait(service.touchWaypointRootsForMission(device, target));
    syncWait(service.invalidateWaypointPreviewTempCache(device, target));

    EXPECT_TRUE(AdbTransport::prefersDownloadCopy(QStringLiteral("STRICT")));
    EXPECT_FALSE(QFileInfo::exists(sim.hostPath(QStringLiteral("STRICT"), tempPreview)));
    const auto reread = syncWait(service.loadMissionByUuid(device, target.uuid, QString()));
    ASSERT_TRUE(reread.has_value());
    EXPECT_GT(reread->modifiedAt, target.modifiedAt);
    EXPECT_EQ(syncWait(service.loadMissionKmzBytes(device, *reread)), std::optional<QByteArray>(readLocal(localKmz)));
    EXPECT_EQ(syncWait(service.loadPreviewBytes(device, *reread)), std::optional<QByteArray>(readLocal(localJpg)));
    const QString downloaded = sim.tempPath() + QStringLiteral("/downloaded.kmz");
    syncWait(service.downloadMissionKmz(device, downloaded, *reread));
    EXPECT_EQ(readLocal(downloaded), readLocal(localKmz));
    EXPECT_EQ(syncWait(service.loadWaypointCountForMission(device, *reread)),
              KmzWaypointParser::countWaypoints(readLocal(localKmz)));
}

TEST_F(AdbMissionsTest, BatchedFolderReadsGiveTheListOfTheOneByOneWalk)
{
    const QString root = sim.addDevice(QStringLiteral("BATCH"));
    sim.makeMissions(QStringLiteral("BATCH"), {QStringLiteral("--missions"), QStringLiteral("30")});
    const QString base = root + QStringLiteral("/Android/data/dji.go.v5/files/waypoint/");
    const QString noKmz = QStringLiteral("0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D");
    const QString pngOnly = QStringLiteral("1A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D");
    const QString emptyKmz = QStringLiteral("2a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d");
    QDir().mkpath(base + noKmz);
    writeHostFile(base + pngOnly + QLatin1Char('/') + pngOnly + QStringLiteral(".kmz"), QByteArray("not a zip"));
    writeHostFile(base + QStringLiteral("map_preview/") + pngOnly + QLatin1Char('/') + pngOnly + QStringLiteral(".png"), "png");
    writeHostFile(base + QStringLiteral("map_preview/") + pngOnly + QLatin1Char('/') + pngOnly + QStringLiteral(".jpeg"), "jpeg");
    writeHostFile(base + emptyKmz + QLatin1Char('/') + emptyKmz + QStringLiteral(".kmz"), QByteArray());
    const Device device{QStringLiteral("BATCH"), QStringLiteral("Phone"), ConnectionType::adb};

    const qsizetype start = sim.invocations().size();
    const QList<Mission> batched = syncWait(service.loadMissionsForDevice(device));
    const qsizetype batchedRuns = sim.invocations().size() - start;
    MissionService::resetPreferredRootsForTesting();
    MissionService neutral(std::make_shared<NeutralTransport>(adb), [](const QString &) {});
    const QList<Mission> walked = syncWait(neutral.loadMissionsForDevice(device));
    const qsizetype walkedRuns = sim.invocations().size() - start - batchedRuns;
    EXPECT_LT(batchedRuns * 4, walkedRuns);

    ASSERT_EQ(batched.size(), 32);
    ASSERT_EQ(walked.size(), batched.size());
    for (int i = 0; i < batched.size(); ++i) {
        SCOPED_TRACE(batched[i].uuid.toStdString());
        EXPECT_EQ(batched[i].uuid, walked[i].uuid);
        EXPECT_EQ(batched[i].kmzPath, walked[i].kmzPath);
        EXPECT_EQ(batched[i].previewPath, walked[i].previewPath);
        EXPECT_EQ(batched[i].hasPreview, walked[i].hasPreview);
        EXPECT_EQ(batched[i].modifiedAt, walked[i].modifiedAt);
        EXPECT_EQ(batched[i].waypointCount, walked[i].waypointCount);
        EXPECT_EQ(batched[i].storageLabel, walked[i].storageLabel);
    }
    const auto png = std::find_if(batched.cbegin(), batched.cend(), [&](const Mission &m) { return m.uuid == pngOnly; });
    ASSERT_NE(png, batched.cend());
    EXPECT_TRUE(png->previewPath->endsWith(QStringLiteral(".jpeg")));
}
