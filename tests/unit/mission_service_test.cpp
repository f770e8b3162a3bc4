// The device mission catalogue and the mission file operations over in-memory transports.

#include "core/errors/app_error.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/missions/mission_service.h"
#include "support/fake_transport.h"
#include "core/async/sync_wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QCoro/QCoroTimer>

using namespace zelvo;
using namespace zelvo::test;
using ::testing::ElementsAre;

namespace {

// The service's coroutines and the timers of SlowTransport need a Qt application object. This
// environment creates one before the first test runs.
class CoreAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so
        // these are static and outlast SetUp. The name is a writable array because argv takes char
        // pointers.
        static int argc = 1;
        static char name[] = "mission_service_test";
        static char *argv[] = {name, nullptr};
        // A process may hold one application object, so an existing one is kept. The new one is
        // not deleted and stays until the process ends.
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
};
// Registration happens while statics are initialised, before the tests start; GoogleTest then owns
// the environment.
const auto *const coreApp = ::testing::AddGlobalTestEnvironment(new CoreAppEnvironment);

QString uuidFor(int n, bool lower = false)
{
    // The first group is n as eight hex digits and the last ends in n as four decimal digits. For
    // 10 that is 0000000A-1A2B-4C3D-8E9F-000000000010, so different numbers give different UUIDs,
    // and they sort by n.
    const QString id = QStringLiteral("%1-1A2B-4C3D-8E9F-00000000%2").arg(n, 8, 16, QLatin1Char('0')).arg(n, 4, 10, QLatin1Char('0'));
    return lower ? id.toLower() : id.toUpper();
}

QDateTime at(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

// The two ADB roots differ only in the case of the last folder, and the service has to look in
// both. The MTP root begins with the storage's display name and, like the iOS root, has no leading
// slash.
const QString kAdbLower = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");
const QString kAdbUpper = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/Waypoint");
const QString kMtpInternal = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");
const QString kIosRoot = QStringLiteral("Documents/wayline_mission");

QByteArray kmzBytesFor(const QString &uuid)
{
    // The bytes start with the ZIP signature but do not form a whole archive. Tests therefore
    // compare counts with what KmzWaypointParser makes of the same bytes and do not assume a
    // number. The UUID makes each file's content different.
    return QByteArray("PK\x03\x04 mission ", 12) + uuid.toUtf8();
}

// A mission folder as DJI Fly lays it out.
void addMission(FakeDeviceFiles &files, const QString &root, const QString &uuid, std::optional<QDateTime> kmzTime,
                const QString &previewExtension = QStringLiteral(".jpg"))
{
    // The mission is root/uuid/uuid.kmz and its picture is root/map_preview/uuid/uuid plus
    // extension. Both files get the same time; an empty extension leaves the picture out.
    files.addFile(root + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz"), kmzBytesFor(uuid),
                  kmzTime);
    if (!previewExtension.isEmpty())
        files.addFile(root + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid + previewExtension,
                      QByteArray("image"), kmzTime);
}

// Keeps the order of the list, so a single comparison checks both which missions were found and
// how they were sorted.
QStringList uuids(const QList<Mission> &missions)
{
    QStringList out;
    for (const Mission &m : missions)
        out << m.uuid;
    return out;
}

class MissionServiceTest : public ::testing::Test {
protected:
    // The remembered roots are static in MissionService and shared by all its instances. Without a
    // reset on both sides, a root found in one test would change which folders the next one
    // probes, and in what order.
    void SetUp() override { MissionService::resetPreferredRootsForTesting(); }
    void TearDown() override { MissionService::resetPreferredRootsForTesting(); }

    MissionService serviceFor(DeviceTransportPtr transport)
    {
        // The log callback captures the fixture, so a service made here must not outlive the test
        // it belongs to.
        return MissionService(std::move(transport), [this](const QString &line) { log << line; });
    }
    // Matches a complete log line. Tests that know just part of a line use log.filter instead.
    bool logged(const QString &line) const { return log.contains(line); }

    QStringList log;
    // The id is the key under which a device's preferred root is remembered, and the connection
    // type decides which roots and rules apply.
    const Device adb{QStringLiteral("SERIAL1"), QStringLiteral("Pixel 7"), ConnectionType::adb};
    const Device mtp{QStringLiteral("mtp-native:ABC"), QStringLiteral("Pixel 7"), ConnectionType::mtp};
    const Device ios{QStringLiteral("ios-afc:UDID1"), QStringLiteral("iPhone"), ConnectionType::iosAfc};
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Full scan (ADB)

TEST_F(MissionServiceTest, FullScanFindsMissionFoldersWithTheirTimesPreviewsAndCounts)
{
    auto transport = std::make_shared<FakeTransport>();
    FakeDeviceFiles &files = *transport->files;
    addMission(files, kAdbLower, uuidFor(1), at(1000));
    // A lower-case UUID must be found and kept as written, because the device paths are built from
    // it.
    addMission(files, kAdbLower, uuidFor(2, true), at(3000), QStringLiteral(".jpeg"));
    addMission(files, kAdbUpper, uuidFor(3), std::nullopt, QStringLiteral(".png"));
    files.setModifiedAt(kAdbUpper + QLatin1Char('/') + uuidFor(3), at(2000)); // the folder tells the time
    addMission(files, kAdbUpper, uuidFor(4), std::nullopt, QString());        // no time anywhere, no preview
    files.addDirectory(kAdbLower + QLatin1Char('/') + uuidFor(5));             // UUID folder without its KMZ
    files.addFile(kAdbLower + QLatin1Char('/') + uuidFor(6) + QStringLiteral("/other.kmz"), "x");
    // Each name breaks the UUID pattern in one way: a different word, a character in front, a
    // digit too many, and underscores for hyphens. Their time of 9000 is later than all the
    // others, so a wrongly accepted one would show up at the head of the list.
    for (const QString &name : {QStringLiteral("map_preview2"), QStringLiteral("x") + uuidFor(7),
                                uuidFor(8) + QStringLiteral("0"), uuidFor(9).replace(QLatin1Char('-'), QLatin1Char('_'))})
        addMission(files, kAdbLower, name, at(9000));
    MissionService service = serviceFor(transport);

    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(adb));

    // The order follows the times 3000, 2000 (taken from the folder), 1000 and none.
    ASSERT_THAT(uuids(missions), ElementsAre(uuidFor(2, true), uuidFor(3), uuidFor(1), uuidFor(4)));
    const Mission &m2 = missions[0];
    EXPECT_EQ(m2.kmzPath, kAdbLower + QLatin1Char('/') + uuidFor(2, true) + QLatin1Char('/') + uuidFor(2, true) + QStringLiteral(".kmz"));
    EXPECT_EQ(m2.previewPath, kAdbLower + QStringLiteral("/map_preview/") + uuidFor(2, true) + QLatin1Char('/') + uuidFor(2, true) + QStringLiteral(".jpeg"));
    EXPECT_TRUE(m2.hasPreview);
    EXPECT_EQ(m2.modifiedAt, at(3000));
    EXPECT_FALSE(m2.storageLabel.has_value());
    EXPECT_EQ(m2.waypointCount, KmzWaypointParser::countWaypoints(kmzBytesFor(uuidFor(2, true))));
    EXPECT_EQ(missions[1].modifiedAt, at(2000));
    EXPECT_TRUE(missions[1].previewPath->endsWith(QStringLiteral(".png")));
    // With no time on the KMZ or its folder, an ADB mission gets the epoch, which sorts it behind
    // every dated one.
    EXPECT_EQ(missions[3].modifiedAt.toMSecsSinceEpoch(), 0);
    EXPECT_FALSE(missions[3].hasPreview);
    EXPECT_FALSE(missions[3].previewPath.has_value());
    // Every KMZ was read for its count; the most recent successful root is remembered.
    EXPECT_EQ(files.calls.filter(QStringLiteral("readFileBytes ")).size(), 4);
    EXPECT_EQ(MissionService::preferredWaypointRootFor(adb.id), std::optional<QString>(kAdbLower));
    // Both spellings held missions. The list puts the latest success first, so the lower-case root
    // was the last of the two to be scanned.
    EXPECT_THAT(MissionService::preferredWaypointRootPriority(), ElementsAre(kAdbLower, kAdbUpper));
}

TEST_F(MissionServiceTest, FullScanLooksInTheRememberedRootFirstAndVisitsEveryRoot)
{
    auto transport = std::make_shared<FakeTransport>();
    addMission(*transport->files, kAdbLower, uuidFor(1), at(1000));
    // This root is also one of the six defaults. It must move to the front without being probed a
    // second time, hence six probes and not seven.
    MissionService::_rememberPreferredWaypointRoot(adb, kAdbLower);
    MissionService service = serviceFor(transport);

    syncWait(service.loadMissionsForDevice(adb));

    const QStringList rootProbes = transport->files->calls.filter(QStringLiteral("directoryExists "));
    ASSERT_EQ(rootProbes.size(), 6);
    EXPECT_EQ(rootProbes.first(), QStringLiteral("directoryExists ") + kAdbLower);
}

TEST_F(MissionServiceTest, AnEmptyRememberedRootIsForgottenAfterASecondPass)
{
    auto transport = std::make_shared<FakeTransport>();
    // The folder exists but holds no missions. The root is thus reachable, and it is its emptiness
    // that makes the service forget it and run the default roots again.
    transport->files->addDirectory(QStringLiteral("/sdcard/Old/waypoint"));
    MissionService::_rememberPreferredWaypointRoot(adb, QStringLiteral("/sdcard/Old/waypoint"));
    MissionService service = serviceFor(transport);

    EXPECT_TRUE(syncWait(service.loadMissionsForDevice(adb)).isEmpty());

    EXPECT_FALSE(MissionService::preferredWaypointRootFor(adb.id).has_value());
    // First pass: the remembered root and the six defaults; second pass: the six defaults.
    EXPECT_EQ(transport->files->calls.filter(QStringLiteral("directoryExists ")).size(), 13);
    // The global priority list keeps it.
    EXPECT_THAT(MissionService::preferredWaypointRootPriority(), ElementsAre(QStringLiteral("/sdcard/Old/waypoint")));
}

TEST_F(MissionServiceTest, ATransportFailureFailsTheScan)
{
    auto transport = std::make_shared<FakeTransport>();
    addMission(*transport->files, kAdbLower, uuidFor(1), at(1000));
    // A time that cannot be read because the transport failed is different from a file without a
    // time: the first must surface as ProcessError, the second merely gives the epoch. Otherwise a
    // lost device would look like a list of undated missions.
    transport->files->failOn(QStringLiteral("getLastModified"), QString(), QStringLiteral("error: device offline"));
    MissionService service = serviceFor(transport);
    EXPECT_THROW(syncWait(service.loadMissionsForDevice(adb)), ProcessError);
}

// The scan reads several missions at once; the list must be the one a one-by-one walk gives.
class SlowTransport : public FakeTransport {
public:
    using FakeTransport::FakeTransport;
    // Counts the calls now running in the three overridden operations; maxInFlight keeps the peak.
    // Both are public so the test can compare the peak with the service's limit.
    int inFlight = 0;
    int maxInFlight = 0;

    // The three overrides work alike: pause() raises the counter, and it drops again once the base
    // call is done. The arguments are taken by value because the coroutine is suspended and needs
    // them after the caller's expression has ended.
    QCoro::Task<bool> fileExists(Device d, QString path) override
    {
        co_await pause();
        const bool result = co_await FakeTransport::fileExists(d, path);
        --inFlight;
        co_return result;
    }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device d, QString path) override
    {
        co_await pause();
        const auto result = co_await FakeTransport::getLastModified(d, path);
        --inFlight;
        co_return result;
    }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device d, QString path) override
    {
        co_await pause();
        const auto result = co_await FakeTransport::readFileBytes(d, path);
        --inFlight;
        co_return result;
    }

private:
    QCoro::Task<void> pause()
    {
        // The count goes up before the sleep. Counting afterwards would miss calls that are
        // waiting at the same time.
        maxInFlight = std::max(maxInFlight, ++inFlight);
        // Waits of 0 to 3 ms let later calls finish before earlier ones, so a list built in order
        // of completion would differ from the sequential one.
        co_await QCoro::sleepFor(std::chrono::milliseconds(QRandomGenerator::global()->bounded(4)));
    }
};

TEST_F(MissionServiceTest, ConcurrentReadsGiveTheSameListAsOneByOne)
{
    // Both transports read the same set of files, so any difference between the two lists comes
    // from timing.
    auto files = std::make_shared<FakeDeviceFiles>();
    for (int i = 0; i < 30; ++i) {
        const QString ext = i % 3 == 0 ? QStringLiteral(".png") : i % 3 == 1 ? QStringLiteral(".jpg") : QString();
        // Even numbers go to the upper-case root and odd ones to the lower-case root. Every fifth
        // mission has no time and the rest share seven values from 1000 to 1060, so many missions
        // tie on time and their order depends on the later sort keys.
        addMission(*files, i % 2 ? kAdbLower : kAdbUpper, uuidFor(i), i % 5 ? std::optional(at(1000 + (i % 7) * 10)) : std::nullopt, ext);
    }
    auto slow = std::make_shared<SlowTransport>(files);
    auto plain = std::make_shared<FakeTransport>(files);
    MissionService slowService = serviceFor(slow);
    MissionService plainService = serviceFor(plain);

    const QList<Mission> concurrent = syncWait(slowService.loadMissionsForDevice(adb));
    // The first scan has remembered its roots. They must be cleared so that the second one starts
    // from the same state.
    MissionService::resetPreferredRootsForTesting();
    const QList<Mission> sequential = syncWait(plainService.loadMissionsForDevice(adb));

    ASSERT_EQ(concurrent.size(), 30);
    // Lists that differ in length or order end the test here, before the loop compares entries by
    // index.
    ASSERT_EQ(uuids(concurrent), uuids(sequential));
    for (int i = 0; i < concurrent.size(); ++i) {
        EXPECT_EQ(concurrent[i].kmzPath, sequential[i].kmzPath);
        EXPECT_EQ(concurrent[i].previewPath, sequential[i].previewPath);
        EXPECT_EQ(concurrent[i].modifiedAt, sequential[i].modifiedAt);
    }
    EXPECT_LE(slow->maxInFlight, MissionService::kConcurrentMissionReads);
    // Proves that reads did overlap. With a peak of 1 the comparison above would say nothing about
    // concurrency.
    EXPECT_GT(slow->maxInFlight, 1);
}

// ---------------------------------------------------------------------------------------------
// Order and remembered roots

TEST_F(MissionServiceTest, OrderIsNewestFirstThenUuidThenKmzPath)
{
    auto mission = [](const QString &uuid, const QString &path, qint64 t) {
        Mission m;
        m.uuid = uuid;
        m.kmzPath = path;
        m.modifiedAt = at(t);
        return m;
    };
    // The four missions at time 10 are separated by UUID and then by path. The comparison is
    // case-sensitive, so "a" comes after "B", and the two missions called "A" are ordered /y
    // before /z.
    QList<Mission> list{mission(QStringLiteral("B"), QStringLiteral("/b"), 10), mission(QStringLiteral("A"), QStringLiteral("/z"), 10),
                        mission(QStringLiteral("a"), QStringLiteral("/a"), 10), mission(QStringLiteral("A"), QStringLiteral("/y"), 10),
                        mission(QStringLiteral("C"), QStringLiteral("/c"), 20)};
    MissionService::sortMissions(list);
    QStringList order;
    for (const Mission &m : list)
        order << m.uuid + m.kmzPath;
    EXPECT_THAT(order, ElementsAre(QStringLiteral("C/c"), QStringLiteral("A/y"), QStringLiteral("A/z"), QStringLiteral("B/b"),
                                   QStringLiteral("a/a")));
}

TEST_F(MissionServiceTest, PriorityListKeepsEightMostRecentRootsWithoutDuplicates)
{
    // Of the ten roots, /r0 and /r1 drop off the end, leaving /r9 to /r2. Remembering /r5 again
    // moves it to the front without a second entry, and a null root changes nothing.
    for (int i = 0; i < 10; ++i)
        MissionService::_rememberPreferredWaypointRoot(adb, QStringLiteral("/r%1").arg(i));
    MissionService::_rememberPreferredWaypointRoot(adb, QStringLiteral("/r5"));
    MissionService::_rememberPreferredWaypointRoot(adb, QString());
    EXPECT_THAT(MissionService::preferredWaypointRootPriority(),
                ElementsAre(QStringLiteral("/r5"), QStringLiteral("/r9"), QStringLiteral("/r8"), QStringLiteral("/r7"),
                            QStringLiteral("/r6"), QStringLiteral("/r4"), QStringLiteral("/r3"), QStringLiteral("/r2")));
    // Another device starts with the global list, then its own defaults.
    const QStringList ordered = MissionService::_orderedWaypointRoots(mtp);
    // The MTP device has no root of its own yet, so the eight shared roots come first and its six
    // defaults follow from index 8.
    EXPECT_EQ(ordered.size(), 8 + 6);
    EXPECT_EQ(ordered.first(), QStringLiteral("/r5"));
    EXPECT_EQ(ordered.at(8), kMtpInternal);
    EXPECT_EQ(ordered.at(9), QStringLiteral("disk/Android/data/dji.go.v5/files/waypoint"));
}

TEST_F(MissionServiceTest, UuidPatternAcceptsWholeHexUuidsOfEitherCase)
{
    // The pattern has to cover the whole name: a leading space, an added .kmz, a last group of
    // eleven digits and the non-hex letter g each make it fail. Upper and lower case may be mixed.
    const QList<std::pair<QString, bool>> cases{
        {QStringLiteral("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"), true},
        {QStringLiteral("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"), true},
        {QStringLiteral("0a1b2c3d-4E5F-6a7b-8C9D-0e1f2a3b4c5d"), true},
        {QStringLiteral(" 0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"), false},
        {QStringLiteral("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d.kmz"), false},
        {QStringLiteral("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5"), false},
        {QStringLiteral("0a1b2c3g-4e5f-6a7b-8c9d-0e1f2a3b4c5d"), false},
        {QStringLiteral("map_preview"), false},
    };
    for (const auto &[name, ok] : cases)
        EXPECT_EQ(MissionService::_uuidPattern().match(name).hasMatch(), ok) << name.toStdString();
}

// ---------------------------------------------------------------------------------------------
// MTP

TEST_F(MissionServiceTest, MtpWithoutReportedStoragesScansTheTwoDefaultStorages)
{
    auto transport = std::make_shared<FakeMtpTransport>();
    FakeDeviceFiles &files = *transport->files;
    const QString root = QStringLiteral("mtp-storage-65537/Android/data/dji.go.v5/files/waypoint");
    // On MTP the UUID folder alone is enough for a mission; the KMZ path is built from the folder
    // name without checking that the file is there.
    files.addDirectory(root + QLatin1Char('/') + uuidFor(1), at(500)); // folder only: still listed
    // Without a folder time an MTP mission counts as changed now and sorts first, the opposite of
    // ADB, where it gets the epoch and sorts last.
    files.addDirectory(root + QLatin1Char('/') + uuidFor(2));           // no time: now
    MissionService service = serviceFor(transport);
    // Taken before the scan, as a lower bound for the time the service fills in.
    const QDateTime before = QDateTime::currentDateTime();

    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(mtp));

    EXPECT_TRUE(logged(QStringLiteral("[MTP] native storage roots: 131073:Internal shared storage | 65537:SD card")));
    ASSERT_THAT(uuids(missions), ElementsAre(uuidFor(2), uuidFor(1)));
    EXPECT_GE(missions[0].modifiedAt, before);
    const Mission &m1 = missions[1];
    EXPECT_EQ(m1.kmzPath, root + QLatin1Char('/') + uuidFor(1) + QLatin1Char('/') + uuidFor(1) + QStringLiteral(".kmz"));
    // No picture exists on the fake device. The path follows the naming rule with .jpg, and
    // hasPreview is set without a check, so a later attempt to load the picture may find nothing.
    EXPECT_EQ(m1.previewPath, root + QStringLiteral("/map_preview/") + uuidFor(1) + QLatin1Char('/') + uuidFor(1) + QStringLiteral(".jpg"));
    EXPECT_TRUE(m1.hasPreview);
    // The label belongs to storage 65537, the number in the root's mtp-storage prefix.
    EXPECT_EQ(m1.storageLabel, std::optional<QString>(QStringLiteral("SD card")));
    // The count stays unknown because getting it would mean reading the KMZ, and an MTP scan makes
    // no readFileBytes or fileExists calls at all.
    EXPECT_FALSE(m1.waypointCount.has_value());
    EXPECT_TRUE(files.calls.filter(QStringLiteral("readFileBytes")).isEmpty());
    EXPECT_TRUE(files.calls.filter(QStringLiteral("fileExists")).isEmpty());
    EXPECT_EQ(MissionService::preferredWaypointRootFor(mtp.id), std::optional<QString>(root));
}

TEST_F(MissionServiceTest, MtpFallsBackToTheNamedStorageRootsWhenTheNativeOnesAreEmpty)
{
    auto transport = std::make_shared<FakeMtpTransport>();
    // The spaces around the id are trimmed, and as the second field is null the third supplies the
    // name, which gives 42:Phone in the log.
    transport->storages = {MtpStorageInfo{QStringLiteral(" 42 "), QString(), QStringLiteral("Phone")}};
    addMission(*transport->files, kMtpInternal, uuidFor(1), at(700));
    // An MTP scan takes the time from the mission folder, so setting it on the KMZ, as addMission
    // does, is not enough.
    transport->files->setModifiedAt(kMtpInternal + QLatin1Char('/') + uuidFor(1), at(700));
    MissionService service = serviceFor(transport);

    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(mtp));

    EXPECT_TRUE(logged(QStringLiteral("[MTP] native storage roots: 42:Phone")));
    ASSERT_THAT(uuids(missions), ElementsAre(uuidFor(1)));
    // This label comes from the root's path, not from the reported storage name Phone: the mission
    // was found through the named root.
    EXPECT_EQ(missions[0].storageLabel, std::optional<QString>(QStringLiteral("Internal")));
    EXPECT_EQ(missions[0].modifiedAt, at(700));
}

TEST_F(MissionServiceTest, DjiRcOnMtpLogsWhatItCanSeeOfTheRoots)
{
    auto transport = std::make_shared<FakeMtpTransport>();
    transport->storages = {MtpStorageInfo{QStringLiteral("1"), QStringLiteral("Internal shared storage"), QString()}};
    transport->files->addDirectory(QStringLiteral("Internal shared storage/DCIM"));
    transport->files->addDirectory(QStringLiteral("Internal shared storage/Android"));
    // A probe that fails must be logged as unknown, not as missing, and must not end the scan: the
    // summary and the second pass still follow.
    transport->files->failOn(QStringLiteral("directoryExists"), QStringLiteral("mtp-storage-1/Android/data/dji.go.v4/files/waypoint"),
                             QStringLiteral("busy"), 1);
    const Device rc{QStringLiteral("mtp-native:RC"), QStringLiteral("DJI RC Pro 2"), ConnectionType::mtp};
    MissionService service = serviceFor(transport);

    EXPECT_TRUE(syncWait(service.loadMissionsForDevice(rc)).isEmpty());

    const QString tag = QStringLiteral("[DJI RC][MTP][mtp-priority]");
    EXPECT_TRUE(logged(tag + QStringLiteral(" Mission parent folder probe on 3 root(s).")));
    EXPECT_TRUE(logged(tag + QStringLiteral(" root=\"mtp-storage-1/Android/data/dji.go.v5/files/waypoint\" exists=false")));
    // The text after error= is left open, so the line is found by its beginning, and it must occur
    // exactly once.
    EXPECT_TRUE(log.filter(tag + QStringLiteral(" root=\"mtp-storage-1/Android/data/dji.go.v4/files/waypoint\" exists=unknown readable=false error=")).size() == 1);
    EXPECT_TRUE(logged(tag + QStringLiteral(" Mission parent folder summary: existsAny=false readableAny=false")));
    EXPECT_TRUE(logged(tag + QStringLiteral(" root dirs: Internal shared storage")));
    // The fallback pass ran too, under its own phase.
    EXPECT_FALSE(log.filter(QStringLiteral("[DJI RC][MTP][mtp-default-rescan]")).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// iOS

TEST_F(MissionServiceTest, IosScanEntriesBecomeMissionsAndMissingTimesAreFilledIn)
{
    auto transport = std::make_shared<FakeIosAfcTransport>();
    const QString p1 = kIosRoot + QLatin1Char('/') + uuidFor(1) + QLatin1Char('/') + uuidFor(1) + QStringLiteral(".kmz");
    const QString p2 = kIosRoot + QLatin1Char('/') + uuidFor(2) + QLatin1Char('/') + uuidFor(2) + QStringLiteral(".kmz");
    const QString p3 = kIosRoot + QLatin1Char('/') + uuidFor(3) + QLatin1Char('/') + uuidFor(3) + QStringLiteral(".kmz");
    // Neither entry 2 nor entry 3 below carries a time. Mission 2 has a dated KMZ, while mission 3
    // has just a dated folder, so each takes a different path to its time.
    transport->files->addFile(p2, "k", at(5000));
    transport->files->addDirectory(kIosRoot + QLatin1Char('/') + uuidFor(3), at(100));
    // The last two entries must be dropped: one has a name that is not a UUID, the other has a
    // UUID but no mission path.
    transport->scanEntries = QList<QVariantMap>{
        {{QStringLiteral("uuid"), uuidFor(1)}, {QStringLiteral("missionPath"), p1}, {QStringLiteral("unixSeconds"), 3000},
         {QStringLiteral("previewPath"), QStringLiteral("x.jpg")}, {QStringLiteral("previewAvailable"), true}},
        {{QStringLiteral("uuid"), uuidFor(2)}, {QStringLiteral("missionPath"), p2}, {QStringLiteral("previewAvailable"), true}},
        {{QStringLiteral("uuid"), uuidFor(3)}, {QStringLiteral("missionPath"), p3}, {QStringLiteral("storageLabel"), QStringLiteral("Phone")}},
        {{QStringLiteral("uuid"), QStringLiteral("not-a-uuid")}, {QStringLiteral("missionPath"), p1}},
        {{QStringLiteral("uuid"), uuidFor(4)}, {QStringLiteral("missionPath"), QString()}},
    };
    MissionService service = serviceFor(transport);

    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(ios));

    // The order is 5000, 3000, 100, so the times are filled in before the list is sorted.
    ASSERT_THAT(uuids(missions), ElementsAre(uuidFor(2), uuidFor(1), uuidFor(3)));
    EXPECT_EQ(missions[0].modifiedAt, at(5000));       // from the KMZ
    EXPECT_FALSE(missions[0].hasPreview);               // available, but no path
    EXPECT_EQ(missions[1].modifiedAt, at(3000));
    EXPECT_TRUE(missions[1].hasPreview);
    EXPECT_EQ(missions[2].modifiedAt, at(100));         // from the folder
    EXPECT_EQ(missions[2].storageLabel, std::optional<QString>(QStringLiteral("Phone")));
    EXPECT_EQ(MissionService::preferredWaypointRootFor(ios.id), std::optional<QString>(kIosRoot));
}

TEST_F(MissionServiceTest, IosWithoutTheOnePassScanWalksTheFolders)
{
    auto transport = std::make_shared<FakeIosAfcTransport>();
    addMission(*transport->files, kIosRoot, uuidFor(1), at(100));
    MissionService service = serviceFor(transport);

    const QList<Mission> missions = syncWait(service.loadMissionsForDevice(ios));

    ASSERT_THAT(uuids(missions), ElementsAre(uuidFor(1)));
    // The one-pass scan is tried first. The fake has no entries for it, and the service then goes
    // through the folders as on ADB, including reading each KMZ for its waypoint count.
    EXPECT_EQ(transport->files->calls.first(), QStringLiteral("scanDjiFlyMissions "));
    EXPECT_EQ(missions[0].waypointCount, KmzWaypointParser::countWaypoints(kmzBytesFor(uuidFor(1))));
}

TEST_F(MissionServiceTest, ScanEntriesAreDedupedAcrossSdcardSpellings)
{
    const QString id = uuidFor(1);
    // The three paths name the same folder, written as /sdcard, Internal shared storage and
    // sdcard. Time 20 beats time 10, and on the tie at 20 the earlier entry stays, so the second
    // path is the one kept.
    const QList<QVariantMap> entries{
        {{QStringLiteral("uuid"), id}, {QStringLiteral("missionPath"), QStringLiteral("/sdcard/w/") + id}, {QStringLiteral("unixSeconds"), 10}},
        {{QStringLiteral("uuid"), id}, {QStringLiteral("missionPath"), QStringLiteral("Internal shared storage/w/") + id}, {QStringLiteral("unixSeconds"), 20}},
        {{QStringLiteral("uuid"), id}, {QStringLiteral("missionPath"), QStringLiteral("sdcard/w/") + id}, {QStringLiteral("unixSeconds"), 20}},
    };
    const QList<Mission> missions = MissionService::_missionsFromWindowsScan(entries);
    ASSERT_EQ(missions.size(), 1);
    EXPECT_EQ(missions[0].kmzPath, QStringLiteral("Internal shared storage/w/") + id);
    EXPECT_EQ(missions[0].storageLabel, std::optional<QString>(QStringLiteral("Internal")));
}

// ---------------------------------------------------------------------------------------------
// One mission

TEST_F(MissionServiceTest, LoadByUuidTriesEveryRootAndRemembersTheOneThatHasIt)
{
    auto transport = std::make_shared<FakeTransport>();
    addMission(*transport->files, kAdbLower, uuidFor(1), at(100));
    MissionService service = serviceFor(transport);

    // No root is given, so the service has to search its own list. Unlike an MTP lookup, an ADB
    // lookup also reads the KMZ to count its waypoints.
    const auto mission = syncWait(service.loadMissionByUuid(adb, uuidFor(1), QString()));
    ASSERT_TRUE(mission.has_value());
    EXPECT_EQ(mission->modifiedAt, at(100));
    EXPECT_EQ(mission->waypointCount, KmzWaypointParser::countWaypoints(kmzBytesFor(uuidFor(1))));
    EXPECT_FALSE(transport->files->calls.filter(QStringLiteral("readFileBytes")).isEmpty());
    EXPECT_EQ(MissionService::preferredWaypointRootFor(adb.id), std::optional<QString>(kAdbLower));
    // A UUID that is in none of the roots gives an empty result, not an exception, even when the
    // suggested root does not exist.
    EXPECT_FALSE(syncWait(service.loadMissionByUuid(adb, uuidFor(2), QStringLiteral("/sdcard/x"))).has_value());

    auto mtpTransport = std::make_shared<FakeMtpTransport>();
    addMission(*mtpTransport->files, kMtpInternal, uuidFor(1), at(100));
    MissionService mtpService = serviceFor(mtpTransport);
    // On MTP the storage label is derived from the root, and the count stays unknown so that the
    // lookup does not have to read the file.
    const auto mtpMission = syncWait(mtpService.loadMissionByUuid(mtp, uuidFor(1), kMtpInternal));
    ASSERT_TRUE(mtpMission.has_value());
    EXPECT_FALSE(mtpMission->waypointCount.has_value());
    EXPECT_EQ(mtpMission->storageLabel, std::optional<QString>(QStringLiteral("Internal")));
    EXPECT_TRUE(mtpTransport->files->calls.filter(QStringLiteral("readFileBytes")).isEmpty());
}

TEST_F(MissionServiceTest, UploadsFollowEachConnectionTypesLayout)
{
    QTemporaryDir dir;
    const QString localKmz = dir.filePath(QStringLiteral("new.kmz"));
    const QString localImage = dir.filePath(QStringLiteral("new.jpg"));
    for (const auto &[path, bytes] : {std::pair{localKmz, QByteArray("NEWKMZ")}, std::pair{localImage, QByteArray("NEWJPG")}}) {
        // The file object is destroyed at the end of each pass, which flushes and closes it, so
        // both files are complete before the uploads read them.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString id = uuidFor(1);

    // ADB: the standard names, whatever the old files were called.
    auto transport = std::make_shared<FakeTransport>();
    FakeDeviceFiles &files = *transport->files;
    const QString oddKmz = kAdbLower + QLatin1Char('/') + id + QStringLiteral("/renamed.kmz");
    const QString oldPng = kAdbLower + QStringLiteral("/map_preview/") + id + QLatin1Char('/') + id + QStringLiteral(".png");
    files.addFile(oddKmz, "OLD", at(1));
    files.addFile(oldPng, "OLDPNG", at(1));
    Mission mission;
    mission.uuid = id;
    mission.kmzPath = oddKmz;
    mission.previewPath = oldPng;
    mission.hasPreview = true;
    MissionService service = serviceFor(transport);

    // The KMZ goes to uuid.kmz in the folder of the old file, although that file is called
    // renamed.kmz; the old file is left where it is.
    syncWait(service.uploadMissionKmz(adb, localKmz, mission, true));
    syncWait(service.uploadMissionPreview(adb, localImage, mission, true));

    const QString newKmz = kAdbLower + QLatin1Char('/') + id + QLatin1Char('/') + id + QStringLiteral(".kmz");
    const QString newJpg = kAdbLower + QStringLiteral("/map_preview/") + id + QLatin1Char('/') + id + QStringLiteral(".jpg");
    EXPECT_EQ(files.fileBytes(newKmz), QByteArray("NEWKMZ"));
    EXPECT_EQ(files.fileBytes(oddKmz), QByteArray("OLD"));
    EXPECT_EQ(files.fileBytes(newJpg), QByteArray("NEWJPG"));
    // The old .png has to go. Otherwise the mission would have two pictures, and a lookup by
    // extension might pick the outdated one.
    EXPECT_FALSE(files.hasFile(oldPng));
    // Each upload stamps the file first and then the folder that holds it, the KMZ before the
    // preview.
    EXPECT_THAT(files.calls.filter(QStringLiteral("setFileModifiedNow")),
                ElementsAre(QStringLiteral("setFileModifiedNow ") + newKmz,
                            QStringLiteral("setFileModifiedNow ") + kAdbLower + QLatin1Char('/') + id,
                            QStringLiteral("setFileModifiedNow ") + newJpg,
                            QStringLiteral("setFileModifiedNow ") + kAdbLower + QStringLiteral("/map_preview/") + id));

    // MTP: the existing files are replaced under their own names.
    auto mtpTransport = std::make_shared<FakeMtpTransport>();
    const QString mtpKmz = kMtpInternal + QLatin1Char('/') + id + QStringLiteral("/renamed.kmz");
    const QString mtpPng = kMtpInternal + QStringLiteral("/map_preview/") + id + QLatin1Char('/') + id + QStringLiteral(".png");
    mtpTransport->files->addFile(mtpKmz, "OLD");
    mtpTransport->files->addFile(mtpPng, "OLDPNG");
    Mission mtpMission = mission;
    mtpMission.kmzPath = mtpKmz;
    mtpMission.previewPath = mtpPng;
    MissionService mtpService = serviceFor(mtpTransport);
    syncWait(mtpService.uploadMissionKmz(mtp, localKmz, mtpMission, false));
    syncWait(mtpService.uploadMissionPreview(mtp, localImage, mtpMission, false));
    EXPECT_EQ(mtpTransport->files->fileBytes(mtpKmz), QByteArray("NEWKMZ"));
    // The .png name now holds the bytes of the .jpg: on MTP the existing name is kept and the
    // extension does not follow the new content.
    EXPECT_EQ(mtpTransport->files->fileBytes(mtpPng), QByteArray("NEWJPG"));
    EXPECT_TRUE(mtpTransport->files->calls.filter(QStringLiteral("setFileModifiedNow")).isEmpty());

    // No preview expected: nothing is written.
    Mission without = mission;
    // The preview path is still set, so it is the flag alone that stops the upload.
    without.hasPreview = false;
    // Comparing the number of calls is stricter than looking at the files: the transport must not
    // be contacted at all, not even for a check.
    const int before = files.calls.size();
    syncWait(service.uploadMissionPreview(adb, localImage, without, true));
    EXPECT_EQ(files.calls.size(), before);
}

TEST_F(MissionServiceTest, PreviewBytesTryOtherExtensionsOnlyOnIos)
{
    auto transport = std::make_shared<FakeIosAfcTransport>();
    const QString base = kIosRoot + QStringLiteral("/map_preview/") + uuidFor(1) + QLatin1Char('/') + uuidFor(1);
    // The .jpg is missing and the .jpeg is empty, so the search has to pass over both kinds of
    // miss before it reaches the .png.
    transport->files->addFile(base + QStringLiteral(".png"), "PNG");
    transport->files->addFile(base + QStringLiteral(".jpeg"), QByteArray()); // empty: not a picture
    Mission mission;
    mission.uuid = uuidFor(1);
    mission.previewPath = base + QStringLiteral(".jpg");
    mission.hasPreview = true;
    MissionService service = serviceFor(transport);

    EXPECT_EQ(syncWait(service.loadPreviewBytes(ios, mission)), std::optional<QByteArray>("PNG"));
    EXPECT_THAT(transport->files->calls, ElementsAre(QStringLiteral("readFileBytes ") + base + QStringLiteral(".jpg"),
                                                     QStringLiteral("readFileBytes ") + base + QStringLiteral(".jpeg"),
                                                     QStringLiteral("readFileBytes ") + base + QStringLiteral(".png")));
    // The transport and the mission are the same; only the device's type differs. Over ADB the
    // missing .jpg ends the search, although the .png is there.
    EXPECT_FALSE(syncWait(service.loadPreviewBytes(adb, mission)).has_value());
    mission.hasPreview = false;
    EXPECT_FALSE(syncWait(service.loadPreviewBytes(ios, mission)).has_value());

    // The current extension is recognised in either case and left out of the list; the others keep
    // their fixed order.
    EXPECT_THAT(MissionService::_alternatePreviewPaths(QStringLiteral("a/b.JPG")),
                ElementsAre(QStringLiteral("a/b.jpeg"), QStringLiteral("a/b.png")));
    // There is nothing to swap without a dot, without a name in front of the dot, or without an
    // extension behind it, and the list is then empty.
    EXPECT_TRUE(MissionService::_alternatePreviewPaths(QStringLiteral("a/b")).isEmpty());
    EXPECT_TRUE(MissionService::_alternatePreviewPaths(QStringLiteral(".jpg")).isEmpty());
    EXPECT_TRUE(MissionService::_alternatePreviewPaths(QStringLiteral("a/b.")).isEmpty());
}

TEST_F(MissionServiceTest, MaintenanceStepsTouchRootsAndDropTheTempPreviewOnAdbOnly)
{
    const QString id = uuidFor(1);
    Mission mission;
    mission.uuid = id;
    mission.kmzPath = kAdbLower + QLatin1Char('/') + id + QLatin1Char('/') + id + QStringLiteral(".kmz");
    mission.previewPath = kAdbLower + QStringLiteral("/map_preview/") + id + QLatin1Char('/') + id + QStringLiteral(".jpg");
    mission.hasPreview = true;
    auto transport = std::make_shared<FakeTransport>();
    // The temporary picture sits in a fixed folder beside the missions' previews, not in the
    // mission's own preview folder.
    transport->files->addFile(kAdbLower + QStringLiteral("/map_preview/temp/temp.jpg"), "T");
    MissionService service = serviceFor(transport);

    syncWait(service.touchWaypointRootsForMission(adb, mission));
    syncWait(service.invalidateWaypointPreviewTempCache(adb, mission));

    // The exact list also shows what is left alone: the mission's own folder and KMZ are not
    // stamped. The root is worked out from the mission's paths, and the folders are handled from
    // the outside in, with the deletion last.
    EXPECT_THAT(transport->files->calls,
                ElementsAre(QStringLiteral("setFileModifiedNow ") + kAdbLower,
                            QStringLiteral("setFileModifiedNow ") + kAdbLower + QStringLiteral("/map_preview"),
                            QStringLiteral("setFileModifiedNow ") + kAdbLower + QStringLiteral("/map_preview/") + id,
                            QStringLiteral("deleteFile ") + kAdbLower + QStringLiteral("/map_preview/temp/temp.jpg")));
    EXPECT_FALSE(transport->files->hasFile(kAdbLower + QStringLiteral("/map_preview/temp/temp.jpg")));

    auto mtpTransport = std::make_shared<FakeMtpTransport>();
    MissionService mtpService = serviceFor(mtpTransport);
    syncWait(mtpService.invalidateWaypointPreviewTempCache(mtp, mission));
    auto iosTransport = std::make_shared<FakeIosAfcTransport>();
    MissionService iosService = serviceFor(iosTransport);
    syncWait(iosService.invalidateWaypointPreviewTempCache(ios, mission));
    // On MTP and iOS the call has to return without any transport operation, although the mission
    // carries a preview path.
    EXPECT_TRUE(mtpTransport->files->calls.isEmpty());
    EXPECT_TRUE(iosTransport->files->calls.isEmpty());
}
