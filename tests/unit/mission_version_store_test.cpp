// The local copies kept before a device mission is replaced: exact bytes back, bounds kept.

#include "core/missions/mission_version_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

using namespace zelvo;

namespace {

const QString kDevice = QStringLiteral("127.0.0.1:5555");
const QString kUuid = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
const QString kOther = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000B");
const QString kKmzPath = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/x/x.kmz");
const QString kPreviewPath = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/map_preview/x/x.jpg");

// Distinct fill letters stand in for mission content: the store is handed plain bytes, so a
// repeated 'a' is accepted as a KMZ and a later check can tell by letter which save survived.
QByteArray bytes(int size, char fill)
{
    return QByteArray(size, fill);
}

// A file that can't be opened reads as an empty array, so a missing file fails a comparison with
// non-empty content instead of stopping the test. It can't tell a missing file from an empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class MissionVersionStoreTest : public ::testing::Test {
protected:
    // Must stay declared before the store: members are built in declaration order and the store's
    // root is taken from this path. Destruction runs in reverse, so the store is gone before the
    // folder is deleted.
    QTemporaryDir dir;
    MissionVersionStore store{dir.path() + QStringLiteral("/versions")};
};

TEST_F(MissionVersionStoreTest, KeepsExactBytesNewestFirst)
{
    const QByteArray kmz1 = QByteArray("PK\x03\x04 first \x00\xff", 16);
    const QByteArray preview1 = QByteArray("\xff\xd8\xff jpeg one", 13);
    const QByteArray kmz2 = QByteArray("PK\x03\x04 second", 13);
    store.save(kDevice, kUuid, kKmzPath, kmz1, kPreviewPath, preview1);
    store.save(kDevice, kUuid, kKmzPath, kmz2, QString(), QByteArray());

    const QList<MissionVersion> versions = store.versionsAt(kDevice, kUuid, kKmzPath);
    ASSERT_EQ(versions.size(), 2);
    EXPECT_EQ(readAll(versions.at(0).kmzFile), kmz2);
    EXPECT_TRUE(versions.at(0).previewFile.isEmpty());
    EXPECT_EQ(readAll(versions.at(1).kmzFile), kmz1);
    EXPECT_EQ(readAll(versions.at(1).previewFile), preview1);
    EXPECT_EQ(versions.at(1).kmzPath, kKmzPath);
    EXPECT_EQ(versions.at(1).previewPath, kPreviewPath);
    EXPECT_EQ(versions.at(1).deviceId, kDevice);
    // The device id is one safe folder name, whatever characters it holds.
    EXPECT_EQ(QDir(store.root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    EXPECT_FALSE(store.hasVersionAt(kDevice, kOther, kKmzPath));
    EXPECT_FALSE(store.hasVersionAt(QStringLiteral("other-device"), kUuid, kKmzPath));
}

// The copy the pilot goes back to must survive a power cut right after the send: every file of a
// new version and the folder entries that make it visible are synced to disk before save() returns,
// the files before the version is listed at all.
TEST_F(MissionVersionStoreTest, ANewVersionIsOnDiskBeforeSaveReturns)
{
    struct Sync {
        QString path;
        qsizetype listed;
    };
    QList<Sync> syncs;
    store.syncObserver = [&](const QString &path) { syncs.append({path, store.versionsAt(kDevice, kUuid, kKmzPath).size()}); };
    auto synced = [&](const QString &path) {
        return std::find_if(syncs.cbegin(), syncs.cend(), [&](const Sync &s) { return QDir::cleanPath(s.path) == QDir::cleanPath(path); });
    };

    // The first version of the store: its folders are new too.
    const MissionVersion first = store.save(kDevice, kUuid, kKmzPath, bytes(100, 'a'), kPreviewPath, bytes(50, 'p'));
    const QString missionFolder = QFileInfo(first.folder).path();
    for (const QString &name : {QStringLiteral("mission.kmz"), QStringLiteral("preview.jpg"), QStringLiteral("version.json")}) {
        SCOPED_TRACE(name.toStdString());
        const auto it = std::find_if(syncs.cbegin(), syncs.cend(), [&](const Sync &s) { return s.path.endsWith(QLatin1Char('/') + name); });
        ASSERT_NE(it, syncs.cend());
        EXPECT_EQ(it->listed, 0) << "synced before the version is visible";
    }
    for (const QString &folder : {missionFolder, QFileInfo(missionFolder).path(), store.root(), dir.path()}) {
        SCOPED_TRACE(folder.toStdString());
        const auto it = synced(folder);
        ASSERT_NE(it, syncs.cend()) << "the folder's new entry is synced";
        EXPECT_EQ(it->listed, 1);
    }

    // The next version of the same mission syncs its own files and its mission folder only; the
    // same content again writes and syncs nothing.
    syncs.clear();
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'b'), QString(), QByteArray());
    EXPECT_NE(synced(missionFolder), syncs.cend());
    EXPECT_EQ(synced(store.root()), syncs.cend());
    syncs.clear();
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'b'), QString(), QByteArray());
    EXPECT_TRUE(syncs.isEmpty());
}

TEST_F(MissionVersionStoreTest, TheSameContentTwiceIsStoredOnce)
{
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'a'), kPreviewPath, bytes(10, 'p'));
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'a'), kPreviewPath, bytes(10, 'p'));
    EXPECT_EQ(store.versionsAt(kDevice, kUuid, kKmzPath).size(), 1);
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'a'), kPreviewPath, bytes(10, 'q'));
    EXPECT_EQ(store.versionsAt(kDevice, kUuid, kKmzPath).size(), 2);
}

TEST_F(MissionVersionStoreTest, KeepsTheNewestTenPerMission)
{
    for (int i = 0; i < 13; ++i)
        store.save(kDevice, kUuid, kKmzPath, bytes(50, char('a' + i)), QString(), QByteArray());
    store.save(kDevice, kOther, kKmzPath, bytes(50, 'z'), QString(), QByteArray());

    const QList<MissionVersion> versions = store.versionsAt(kDevice, kUuid, kKmzPath);
    ASSERT_EQ(versions.size(), 10);
    EXPECT_EQ(readAll(versions.first().kmzFile), bytes(50, char('a' + 12)));
    EXPECT_EQ(readAll(versions.last().kmzFile), bytes(50, char('a' + 3)));
    EXPECT_EQ(store.versionsAt(kDevice, kOther, kKmzPath).size(), 1);
}

TEST_F(MissionVersionStoreTest, StaysWithinTheTotalSizeDroppingTheOldestFirst)
{
    store.maxTotalBytes = 1000;
    store.save(kDevice, kUuid, kKmzPath, bytes(400, 'a'), QString(), QByteArray());
    store.save(kDevice, kOther, kKmzPath, bytes(400, 'b'), QString(), QByteArray());
    store.save(kDevice, kUuid, kKmzPath, bytes(300, 'c'), kPreviewPath, bytes(100, 'p'));

    EXPECT_LE(store.totalBytes(), 1000);
    const QList<MissionVersion> first = store.versionsAt(kDevice, kUuid, kKmzPath);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(readAll(first.first().kmzFile), bytes(300, 'c'));
    EXPECT_EQ(store.versionsAt(kDevice, kOther, kKmzPath).size(), 1);

    // A version larger than the whole budget is still kept: it is the only way back.
    store.save(kDevice, kUuid, kKmzPath, bytes(1500, 'd'), QString(), QByteArray());
    const QList<MissionVersion> all = store.allVersions();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(readAll(all.first().kmzFile), bytes(1500, 'd'));
}

TEST_F(MissionVersionStoreTest, AVersionLeftHalfWrittenIsNeverListed)
{
    store.save(kDevice, kUuid, kKmzPath, bytes(10, 'a'), QString(), QByteArray());
    const QString missionDir = QFileInfo(store.versionsAt(kDevice, kUuid, kKmzPath).first().folder).dir().path();
    // What a crash in the middle of a save leaves: a hidden folder and a folder without metadata.
    ASSERT_TRUE(QDir().mkpath(missionDir + QStringLiteral("/.20990101T000000000")));
    ASSERT_TRUE(QDir().mkpath(missionDir + QStringLiteral("/20990101T000000001")));
    QFile stray(missionDir + QStringLiteral("/20990101T000000001/mission.kmz"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write("partial");
    stray.close();
    EXPECT_EQ(store.versionsAt(kDevice, kUuid, kKmzPath).size(), 1);
}

// Case-sensitive storages can hold twins that differ only in letter case, and one UUID under two
// waypoint roots: each is its own mission, and its versions are never another's.
TEST_F(MissionVersionStoreTest, VersionsBelongToTheExactDevicePath)
{
    const QString upper = QStringLiteral("7EF85D5B-0000-4000-8000-0000000000AA");
    const QString lower = upper.toLower();
    const QString root = QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/");
    const QString otherRoot = QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/Waypoint/");
    const struct {
        QString uuid;
        QString path;
        QByteArray kmz;
    } twins[] = {
        {upper, root + upper + QLatin1Char('/') + upper + QStringLiteral(".kmz"), "PK upper"},
        {lower, root + lower + QLatin1Char('/') + lower + QStringLiteral(".kmz"), "PK lower"},
        {upper, otherRoot + upper + QLatin1Char('/') + upper + QStringLiteral(".kmz"), "PK other root"},
    };
    for (const auto &twin : twins)
        store.save(kDevice, twin.uuid, twin.path, twin.kmz, QString(), QByteArray());
    for (const auto &twin : twins) {
        SCOPED_TRACE(twin.path.toStdString());
        const QList<MissionVersion> versions = store.versionsAt(kDevice, twin.uuid, twin.path);
        ASSERT_EQ(versions.size(), 1);
        EXPECT_EQ(readAll(versions.first().kmzFile), twin.kmz);
        EXPECT_EQ(versions.first().kmzPath, twin.path);
    }
    // Looked up by UUID alone (a mission gone from the device), every twin is there, each with
    // the path it came from.
    const QList<MissionVersion> all = store.versionsOfUuid(kDevice, upper);
    ASSERT_EQ(all.size(), 3);
    QStringList paths;
    for (const MissionVersion &version : all)
        paths << version.kmzPath;
    for (const auto &twin : twins)
        EXPECT_TRUE(paths.contains(twin.path));
}

// Versions kept by an earlier release sit in one folder per upper-cased UUID, whatever path they
// were read from: they stay readable, but only for the path they name.
TEST_F(MissionVersionStoreTest, VersionsOfEarlierReleasesStayReadableForTheirOwnPath)
{
    const QString upper = QStringLiteral("7EF85D5B-0000-4000-8000-0000000000AA");
    const QString lower = upper.toLower();
    const QString upperPath = QStringLiteral("/sdcard/w/") + upper + QLatin1Char('/') + upper + QStringLiteral(".kmz");
    const QString lowerPath = QStringLiteral("/sdcard/w/") + lower + QLatin1Char('/') + lower + QStringLiteral(".kmz");
    const QString legacy = store.root() + QLatin1Char('/') + MissionVersionStore::deviceFolderName(kDevice) + QLatin1Char('/') + upper;
    auto writeLegacy = [&](const QString &stamp, const QString &uuid, const QString &path, const QByteArray &kmz, double ms) {
        const QString folder = legacy + QLatin1Char('/') + stamp;
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile k(folder + QStringLiteral("/mission.kmz"));
        ASSERT_TRUE(k.open(QIODevice::WriteOnly));
        k.write(kmz);
        k.close();
        QFile meta(folder + QStringLiteral("/version.json"));
        ASSERT_TRUE(meta.open(QIODevice::WriteOnly));
        meta.write(QStringLiteral(R"({"deviceId":"%1","uuid":"%2","kmzPath":"%3","previewPath":"","previewFile":"","savedAtMs":%4})")
                       .arg(kDevice, uuid, path).arg(ms, 0, 'f', 0).toUtf8());
        meta.close();
    };
    writeLegacy(QStringLiteral("20260101T000000000"), upper, upperPath, "PK old upper", 1.7e12);
    writeLegacy(QStringLiteral("20260102T000000000"), lower, lowerPath, "PK old lower", 1.7e12 + 86400000);

    const QList<MissionVersion> forUpper = store.versionsAt(kDevice, upper, upperPath);
    ASSERT_EQ(forUpper.size(), 1);
    EXPECT_EQ(readAll(forUpper.first().kmzFile), QByteArray("PK old upper"));
    const QList<MissionVersion> forLower = store.versionsAt(kDevice, lower, lowerPath);
    ASSERT_EQ(forLower.size(), 1);
    EXPECT_EQ(readAll(forLower.first().kmzFile), QByteArray("PK old lower"));

    // A new version of the upper-case twin goes beside the old ones and comes first.
    store.save(kDevice, upper, upperPath, "PK new upper", QString(), QByteArray());
    const QList<MissionVersion> after = store.versionsAt(kDevice, upper, upperPath);
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(readAll(after.first().kmzFile), QByteArray("PK new upper"));
    EXPECT_EQ(store.versionsAt(kDevice, lower, lowerPath).size(), 1);
}

TEST_F(MissionVersionStoreTest, RefusesANameThatIsNotAMissionUuid)
{
    // Everything but the mission name is valid, so the name alone has to cause the throw. The
    // exception type is left open.
    EXPECT_ANY_THROW(store.save(kDevice, QStringLiteral("../escape"), kKmzPath, bytes(10, 'a'), QString(), QByteArray()));
    EXPECT_FALSE(QFileInfo::exists(store.root() + QStringLiteral("/escape")));
}

} // namespace
