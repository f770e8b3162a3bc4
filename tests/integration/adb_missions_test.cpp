// The mission catalogue and mission file operations end to end: MissionService over the ADB
// transport over the adb simulator, with missions made by tests/sim/make_demo_device.py.

#include "core/kmz/kmz_waypoint_parser.h"
#include "core/missions/mission_service.h"
#include "core/transports/adb_transport.h"
#include "support/qt_app.h"
#include "support/adb_sim.h"
#include "core/async/sync_wait.h"
#include "support/kmz_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QDirIterator>

#include <functional>

using namespace zelvo;
using zelvo::test::AdbSim;


namespace {

// Registering from a static initialiser puts the environment in place before any test body starts.
// GoogleTest takes ownership of it and deletes it, hence the plain new with no matching delete.
const auto *const coreApp = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

// A file that cannot be opened comes back as empty bytes, so a result from here does not tell a
// missing file from an empty one. Tests that care check for existence separately.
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
    // Shares ownership of the wrapped transport, so the test can use the same AdbTransport
    // directly while this wrapper is alive. Each forwarder hands back the inner task itself, which
    // adds no adb traffic of its own and keeps the run counts comparable.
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

// Creates missing parent folders and replaces earlier content, so a test can plant the same path
// again and again. The QFile closes on return, which puts the bytes on disk before the next
// simulator call. Empty input still makes a file, of zero length.
void writeHostFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

// The preferred roots are reset through a static call, so they outlive a single MissionService.
// Clearing them before and after each test keeps one test's findings from steering the root choice
// in the next.
class AdbMissionsTest : public ::testing::Test {
protected:
    void SetUp() override { MissionService::resetPreferredRootsForTesting(); }
    void TearDown() override { MissionService::resetPreferredRootsForTesting(); }

    // Declared first so that it is built before the transport and the service, and destroyed after
    // them.
    AdbSim sim;
    std::shared_ptr<AdbTransport> adb = std::make_shared<AdbTransport>();
    // Uses the same transport object as the tests' direct calls; the callback drops the text it is
    // given.
    MissionService service{adb, [](const QString &) {}};
};

} // namespace

// The generator's JSON records serve as the expected values: the listing must match them position
// by position, so the comparison checks the sort order as well as the fields.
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
        // The expected path is wrapped in an optional, so a mission listed with no preview path
        // fails here instead of being dereferenced.
        EXPECT_EQ(mission.previewPath, std::optional<QString>(expected.value(QStringLiteral("preview")).toString()));
        EXPECT_TRUE(mission.hasPreview);
        // The generator records whole seconds, so the comparison is made in seconds too.
        EXPECT_EQ(mission.modifiedAt.toSecsSinceEpoch(), expected.value(QStringLiteral("mtime")).toInteger());
        const QByteArray kmz = readLocal(sim.hostPath(QStringLiteral("PHONE"), mission.kmzPath));
        const auto parsed = KmzWaypointParser::countWaypoints(kmz);
        // When the parser finds no count, the mission must carry none either. The generator's
        // number is compared only where there is a parsed count to dereference.
        EXPECT_EQ(mission.waypointCount, parsed);
        if (parsed)
            EXPECT_EQ(*parsed, expected.value(QStringLiteral("waypoints")).toInt());
    }
    const auto preview = syncWait(service.loadPreviewBytes(device, missions.first()));
    ASSERT_TRUE(preview.has_value());
    EXPECT_TRUE(preview->startsWith("\xFF\xD8"));
}

// The simulator refuses pushes into the folder that holds the missions, so both uploads have to
// get there by another way. The test then reads everything back and checks that the transport has
// noted the detour for this serial.
TEST_F(AdbMissionsTest, ReplacingAMissionOnADeviceThatRefusesDirectWrites)
{
    // The fault is given as a path prefix: it covers the mission folders below Android/data, while
    // Download lies outside it.
    sim.addDevice(QStringLiteral("STRICT"),
                  {{QStringLiteral("faults"),
                    QJsonObject{{QStringLiteral("push_denied"), QJsonArray{QStringLiteral("/sdcard/Android/data/")}}}}});
    const QList<QJsonObject> made = sim.makeMissions(QStringLiteral("STRICT"), {QStringLiteral("--missions"), QStringLiteral("2")});
    const Device device{QStringLiteral("STRICT"), QStringLiteral("Phone"), ConnectionType::adb};
    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(device));
    ASSERT_EQ(missions.size(), 2);
    // The list runs newest first, so the last entry is the older mission. It is overwritten with
    // the files of the newer one, which gives it content that can be told from its own.
    const Mission target = missions.last();
    // The replacement: the other mission's files.
    const QString localKmz = sim.tempPath() + QStringLiteral("/replacement.kmz");
    const QString localJpg = sim.tempPath() + QStringLiteral("/replacement.jpg");
    ASSERT_TRUE(QFile::copy(sim.hostPath(QStringLiteral("STRICT"), missions.first().kmzPath), localKmz));
    ASSERT_TRUE(QFile::copy(sim.hostPath(QStringLiteral("STRICT"), *missions.first().previewPath), localJpg));
    // Going up twice from the KMZ leads to the root: waypoint/UUID/UUID.kmz gives waypoint/UUID,
    // then waypoint. The preview cache hangs below that root, not below the mission's folder.
    const QString tempPreview = AdbTransport::_parentDirectory(AdbTransport::_parentDirectory(target.kmzPath))
                                + QStringLiteral("/map_preview/temp/temp.jpg");
    QFile::copy(localJpg, sim.hostPath(QStringLiteral("STRICT"), tempPreview));

    // Each syncWait blocks until its task is done, so the four steps run strictly one after
    // another: both files are in place before the folders are touched and the cached preview is
    // dropped.
    syncWait(service.uploadMissionKmz(device, localKmz, target, true));
    syncWait(service.uploadMissionPreview(device, localJpg, target, true));
    syncWait(service.touchWaypointRootsForMission(device, target));
    syncWait(service.invalidateWaypointPreviewTempCache(device, target));

    // Asked by serial through a static function, so the answer belongs to the device and not to
    // the transport object that did the upload.
    EXPECT_TRUE(AdbTransport::prefersDownloadCopy(QStringLiteral("STRICT")));
    EXPECT_FALSE(QFileInfo::exists(sim.hostPath(QStringLiteral("STRICT"), tempPreview)));
    // Looked up afresh with no preferred root, so the checks below use what the device now holds
    // and not the Mission object from before the upload.
    const auto reread = syncWait(service.loadMissionByUuid(device, target.uuid, QString()));
    ASSERT_TRUE(reread.has_value());
    EXPECT_GT(reread->modifiedAt, target.modifiedAt);
    EXPECT_EQ(syncWait(service.loadMissionKmzBytes(device, *reread)), std::optional<QByteArray>(readLocal(localKmz)));
    EXPECT_EQ(syncWait(service.loadPreviewBytes(device, *reread)), std::optional<QByteArray>(readLocal(localJpg)));
    const QString downloaded = sim.tempPath() + QStringLiteral("/downloaded.kmz");
    // Downloading writes to a host file, a different route from the byte read above, so it is
    // checked on its own.
    syncWait(service.downloadMissionKmz(device, downloaded, *reread));
    EXPECT_EQ(readLocal(downloaded), readLocal(localKmz));
    EXPECT_EQ(syncWait(service.loadWaypointCountForMission(device, *reread)),
              KmzWaypointParser::countWaypoints(readLocal(localKmz)));
}

// Uses EXPECT and not ASSERT, so one run reports every field that differs; the trace adds the
// UUID, since callers run this in a loop over many missions. Optional fields must agree on being
// absent as well.
void expectSameMission(const Mission &batched, const Mission &walked)
{
    SCOPED_TRACE(batched.uuid.toStdString());
    EXPECT_EQ(batched.uuid, walked.uuid);
    EXPECT_EQ(batched.kmzPath, walked.kmzPath);
    EXPECT_EQ(batched.previewPath, walked.previewPath);
    EXPECT_EQ(batched.hasPreview, walked.hasPreview);
    EXPECT_EQ(batched.modifiedAt, walked.modifiedAt);
    EXPECT_EQ(batched.waypointCount, walked.waypointCount);
    EXPECT_EQ(batched.storageLabel, walked.storageLabel);
}

// The serial doubles as the test name's suffix, so it must be unique and made of letters, digits
// or underscores only. Both fields point to string literals, which stay valid however often the
// parameter is copied.
struct EqualityCase {
    const char *serial;
    const char *model;
};

// Adds GetParam to the existing fixture, so the parameterised test gets the same simulator,
// service and root resets.
class AdbBatchEqualityTest : public AdbMissionsTest, public ::testing::WithParamInterface<EqualityCase> {};

// Every grouped read against the one-call-per-test walk of the same device: the list, each look-up
// by UUID, the KMZ and preview bytes; with the fixtures that trip scripts up.
TEST_P(AdbBatchEqualityTest, GroupedReadsGiveWhatTheOneByOneWalkGives)
{
    const QString serial = QString::fromLatin1(GetParam().serial);
    const QString root = sim.addDevice(serial, {{QStringLiteral("model"), QString::fromLatin1(GetParam().model)}});
    sim.makeMissions(serial, {QStringLiteral("--missions"), QStringLiteral("30")});
    // The two roots differ only in the case of one letter. The host file system must tell case
    // apart, or both copies of the shared UUID would land in one file.
    const QString lower = root + QStringLiteral("/Android/data/dji.go.v5/files/waypoint/");
    const QString upper = root + QStringLiteral("/Android/data/dji.go.v5/files/Waypoint/");
    const QString noKmz = QStringLiteral("0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D");
    const QString pngOnly = QStringLiteral("1A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D");
    const QString emptyKmz = QStringLiteral("2a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d");
    const QString inBoth = QStringLiteral("3A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D");
    // A mission folder with nothing in it: it must stay out of the list, and a look-up by its UUID
    // must find nothing.
    QDir().mkpath(lower + noKmz);
    writeHostFile(lower + pngOnly + QLatin1Char('/') + pngOnly + QStringLiteral(".kmz"), QByteArray("not a zip"));
    // This mission gets a .png and a .jpeg preview side by side, so the listing has to choose; the
    // check further down expects the .jpeg.
    writeHostFile(lower + QStringLiteral("map_preview/") + pngOnly + QLatin1Char('/') + pngOnly + QStringLiteral(".png"), "png");
    writeHostFile(lower + QStringLiteral("map_preview/") + pngOnly + QLatin1Char('/') + pngOnly + QStringLiteral(".jpeg"), "jpeg");
    writeHostFile(lower + emptyKmz + QLatin1Char('/') + emptyKmz + QStringLiteral(".kmz"), QByteArray());
    // The same UUID under both roots, and folders whose names no script may trip over.
    writeHostFile(lower + inBoth + QLatin1Char('/') + inBoth + QStringLiteral(".kmz"), QByteArray("lower"));
    // The two copies differ in content, so comparing KMZ bytes later shows which root a look-up
    // took its answer from.
    writeHostFile(upper + inBoth + QLatin1Char('/') + inBoth + QStringLiteral(".kmz"), QByteArray("upper"));
    // These names hold quotes, a newline, a backslash and command substitutions. A script that let
    // the shell evaluate one would create a file called pwned, which is looked for after the
    // listings.
    for (const QString &odd : {QStringLiteral("it's a $(touch pwned) folder"), QStringLiteral("new\nline"),
                               QStringLiteral("back\\slash \"quoted\""), QStringLiteral("`touch pwned`")}) {
        QDir().mkpath(lower + odd);
        writeHostFile(lower + odd + QLatin1Char('/') + odd + QStringLiteral(".kmz"), "odd");
    }
    const Device device{serial, QStringLiteral("Device"), ConnectionType::adb};
    MissionService neutral(std::make_shared<NeutralTransport>(adb), [](const QString &) {});

    const qsizetype start = sim.invocations().size();
    const QList<Mission> batched = syncWait(service.loadMissionsForDevice(device));
    const qsizetype batchedRuns = sim.invocations().size() - start;
    // The first listing may have left a preferred root behind. Without this reset the walk would
    // start from a different state than the grouped read did.
    MissionService::resetPreferredRootsForTesting();
    const QList<Mission> walked = syncWait(neutral.loadMissionsForDevice(device));
    // Takes the grouped runs off the total since the start. With 5 runs before, 7 after the
    // grouped listing and 207 after the walk, the grouped read took 2 and the walk 200.
    const qsizetype walkedRuns = sim.invocations().size() - start - batchedRuns;
    EXPECT_LE(batchedRuns, 2); // the folders in one request, every KMZ in one more
    // With two grouped runs, the walk must need more than 40 for this to hold.
    EXPECT_LT(batchedRuns * 20, walkedRuns);

    // The 30 generated missions, the one with two previews, the one with the empty KMZ and the
    // shared UUID once per root make 34. The folder without a KMZ and the oddly named ones do not
    // count.
    ASSERT_EQ(batched.size(), 34);
    // Fatal on purpose: the loop below indexes both lists with one counter.
    ASSERT_EQ(walked.size(), batched.size());
    for (int i = 0; i < batched.size(); ++i)
        expectSameMission(batched[i], walked[i]);
    const auto png = std::find_if(batched.cbegin(), batched.cend(), [&](const Mission &m) { return m.uuid == pngOnly; });
    ASSERT_NE(png, batched.cend());
    EXPECT_TRUE(png->previewPath->endsWith(QStringLiteral(".jpeg")));
    EXPECT_FALSE(QFile::exists(lower + QStringLiteral("pwned")));

    // Each mission again by its UUID, through the remembered root and without one.
    for (const QString &preferred : {QString(), QStringLiteral("/sdcard/Android/data/dji.go.v5/files/Waypoint")}) {
        // The UUID found in both roots appears twice in this list, so it is looked up under each
        // preference, and both services must settle on the same copy.
        for (const Mission &mission : batched) {
            const qsizetype before = sim.invocations().size();
            const auto one = syncWait(service.loadMissionAndKmzByUuid(device, mission.uuid, preferred));
            // The mission's details and its KMZ bytes have to arrive in a single adb run.
            EXPECT_EQ(sim.invocations().size() - before, 1);
            const auto other = syncWait(neutral.loadMissionByUuid(device, mission.uuid, preferred));
            ASSERT_TRUE(one && other) << mission.uuid.toStdString();
            expectSameMission(one->mission, *other);
            EXPECT_EQ(one->kmzBytes, syncWait(neutral.loadMissionKmzBytes(device, *other)));
            EXPECT_EQ(syncWait(service.loadPreviewBytes(device, one->mission)),
                      syncWait(neutral.loadPreviewBytes(device, *other)));
        }
    }
    EXPECT_FALSE(syncWait(service.loadMissionByUuid(device, noKmz, QString())).has_value());

    // Many files at once against one by one, missing and empty ones included.
    QStringList paths;
    // Adds two paths per mission, 68 for the 34. A mission without a preview contributes a name
    // that does not exist, so missing files sit between present ones and a shifted result would
    // show.
    for (const Mission &mission : batched)
        paths << mission.kmzPath << mission.previewPath.value_or(mission.kmzPath + QStringLiteral(".none"));
    const auto many = syncWait(adb->readFilesBytes(device, paths));
    // The results are matched to the paths by position, so the counts must agree before the loop
    // indexes them.
    ASSERT_EQ(many.size(), paths.size());
    for (qsizetype i = 0; i < paths.size(); ++i)
        EXPECT_EQ(many.at(i), syncWait(adb->readFileBytes(device, paths.at(i)))) << paths.at(i).toStdString();
}

// The last argument names the cases after their serials, which gives test names ending in /PHONE
// and /RC instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Devices, AdbBatchEqualityTest,
                         ::testing::Values(EqualityCase{"PHONE", "Pixel 7"}, EqualityCase{"RC", "DJI RC Pro 2"}),
                         [](const auto &info) { return std::string(info.param.serial); });

// A send cut off part-way leaves hidden files in the mission's folders (the old KMZ set aside,
// staged new files) and in Download. The next listing repairs them in its own request, so the
// list shows the whole old mission, or the whole new one when the commit got past its moves.
TEST_F(AdbMissionsTest, TheNextListingRepairsWhatAnInterruptedReplaceLeft)
{
    const QString serial = QStringLiteral("CUT");
    sim.addDevice(serial);
    const QList<QJsonObject> made = sim.makeMissions(serial, {QStringLiteral("--missions"), QStringLiteral("2")});
    ASSERT_EQ(made.size(), 2);
    const QString uuid = made.first().value(QStringLiteral("uuid")).toString();
    const QString kmz = sim.hostPath(serial, made.first().value(QStringLiteral("kmz")).toString());
    const QString preview = sim.hostPath(serial, made.first().value(QStringLiteral("preview")).toString());
    // The set-aside and staged names start with a dot and sit in the same folder as the file they
    // belong to, so putting one in place is a rename within a folder.
    const QString aside = QFileInfo(kmz).path() + QStringLiteral("/.") + uuid + QStringLiteral(".kmz.zelvobridge_old");
    const QString stagedKmz = QFileInfo(kmz).path() + QStringLiteral("/.") + uuid + QStringLiteral(".kmz.zelvobridge_tmp");
    const QString stagedPreview = QFileInfo(preview).path() + QStringLiteral("/.") + uuid + QStringLiteral(".jpg.zelvobridge_tmp");
    const QString download = sim.deviceRoot(serial) + QStringLiteral("/Download/.zelvobridge_push_1_2_3.tmp");
    // Kept in memory because every cut below starts by writing these originals back.
    const QByteArray oldKmz = readLocal(kmz);
    const QByteArray oldPreview = readLocal(preview);
    // Five waypoints more than the old KMZ, so the count alone tells which version is listed: an
    // old count of 12 gives 17.
    const QByteArray newKmz = zelvo::test::makeTypicalMissionKmz(KmzWaypointParser::countWaypoints(oldKmz).value_or(0) + 5);
    ASSERT_NE(KmzWaypointParser::countWaypoints(oldKmz), KmzWaypointParser::countWaypoints(newKmz));
    const Device device{serial, QStringLiteral("Phone"), ConnectionType::adb};

    struct Cut {
        const char *name;
        QByteArray kmzAfter;            // what the mission's KMZ is once repaired
        std::function<void()> plant;
    };
    // The second and third cuts both have the new KMZ in place and the old one aside. What
    // separates them is the staged preview: while it is still there the moves are unfinished and
    // the old mission returns; once it is gone the new KMZ stays and only the old copy is removed.
    const QList<Cut> cuts = {
        {"after the old KMZ was set aside", oldKmz, [&] { QFile::rename(kmz, aside); }},
        {"between the KMZ move and the preview move", oldKmz,
         [&] {
             QFile::rename(kmz, aside);
             writeHostFile(kmz, newKmz);
             writeHostFile(stagedPreview, "new preview");
         }},
        {"after both moves", newKmz,
         [&] {
             writeHostFile(aside, oldKmz);
             writeHostFile(kmz, newKmz);
         }},
        {"before the commit", oldKmz,
         [&] {
             writeHostFile(stagedKmz, newKmz);
             writeHostFile(stagedPreview, "new preview");
             writeHostFile(download, "copy");
         }},
    };
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.name);
        // Undoes the previous cut, which may have left the new KMZ in place, so the cuts do not
        // depend on their order.
        writeHostFile(kmz, oldKmz);
        writeHostFile(preview, oldPreview);
        cut.plant();
        // Clears what the transport remembers about cleaning up this serial, so the listing below
        // does the repair again for each cut.
        AdbTransport::forgetLeftoverCleanup(serial);

        const qsizetype before = sim.deviceRequests(serial).size();
        const QList<Mission> missions = syncWait(service.loadMissionsForDevice(device));
        // The repair has to fit into the requests of a normal listing; a separate clean-up request
        // would exceed the limit.
        EXPECT_LE(sim.deviceRequests(serial).size() - before, 2); // no request of its own

        EXPECT_EQ(readLocal(kmz), cut.kmzAfter);
        // No cut changes the preview file itself, so the old bytes are expected in all four, even
        // where the new KMZ wins.
        EXPECT_EQ(readLocal(preview), oldPreview);
        QStringList leftovers;
        // Hidden files must be asked for, since the leftovers start with a dot. The walk covers
        // the whole device root, so the copy in Download is searched for too.
        QDirIterator it(sim.deviceRoot(serial), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains(QStringLiteral("zelvobridge")))
                leftovers << path;
        }
        EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(QLatin1Char(' ')).toStdString();
        ASSERT_EQ(missions.size(), 2);
        const auto listed = std::find_if(missions.cbegin(), missions.cend(), [&](const Mission &m) { return m.uuid == uuid; });
        ASSERT_NE(listed, missions.cend());
        // The count must match the repaired KMZ, so the repair has to come before the listing
        // reads the file, not after it.
        EXPECT_EQ(listed->waypointCount, KmzWaypointParser::countWaypoints(cut.kmzAfter));
        EXPECT_TRUE(listed->hasPreview);
    }

    // While a replace of ours is under way its staged files are not leftovers.
    writeHostFile(stagedKmz, newKmz);
    {
        // The hold lasts until the closing brace. A listing inside the block must leave the staged
        // file alone; the one after it, with the hold released, must remove it.
        const auto hold = AdbTransport::holdDeviceWrites(serial);
        syncWait(service.loadMissionsForDevice(device));
        EXPECT_TRUE(QFile::exists(stagedKmz));
    }
    syncWait(service.loadMissionsForDevice(device));
    EXPECT_FALSE(QFile::exists(stagedKmz));
}

// A mission without a preview, in a root that has no preview folder: the replace touches the
// folders the flight app watches, but only those that exist (touch would create an empty file
// where the app later needs its preview folder).
TEST_F(AdbMissionsTest, ReplacingAMissionWithoutPreviewCreatesNothingBesideIt)
{
    const QString serial = QStringLiteral("BARE");
    sim.addDevice(serial);
    const QString uuid = QStringLiteral("4A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D");
    const QString root = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");
    // The same folder seen from the host: the service is given the device path, while the test
    // plants and checks files through this one.
    const QString hostRoot = sim.hostPath(serial, root);
    writeHostFile(hostRoot + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz"),
                  zelvo::test::makeTypicalMissionKmz(4));
    const QString local = sim.tempPath() + QStringLiteral("/new.kmz");
    writeHostFile(local, zelvo::test::makeTypicalMissionKmz(9));
    const Device device{serial, QStringLiteral("Phone"), ConnectionType::adb};
    const auto mission = syncWait(service.loadMissionByUuid(device, uuid, QString()));
    ASSERT_TRUE(mission.has_value());
    // Guards the set-up: with a preview present, the checks at the end would prove nothing.
    ASSERT_FALSE(mission->hasPreview);

    // The value returned here ties the three steps together: the upload and the commit both take
    // it, and the commit hands back the mission as it then stands. No preview is uploaded in
    // between.
    const auto replace = syncWait(service.beginMissionReplace(device, *mission, root));
    syncWait(service.uploadReplacementKmz(replace, local, true));
    const auto committed = syncWait(service.commitMissionReplace(replace));

    ASSERT_TRUE(committed.has_value());
    // The planted KMZ had 4 waypoints and the replacement has 9, so this shows that the returned
    // mission was read after the swap.
    EXPECT_EQ(committed->waypointCount, 9);
    EXPECT_EQ(readLocal(hostRoot + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz")), readLocal(local));
    EXPECT_FALSE(QFileInfo::exists(hostRoot + QStringLiteral("/map_preview")));
    // Hidden entries are included, so a stray dot file in the root would fail this as well. Only
    // the root's own level is listed, not the inside of the mission's folder.
    EXPECT_EQ(QDir(hostRoot).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{uuid});
}
