// The local copies kept before a device mission is replaced: exact bytes back, bounds kept.

#include "core/missions/mission_version_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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
    // Saved straight after the first with no wait, so newest-first order has to hold even for
    // saves that fall very close together. The empty preview must come back as an empty path, not
    // as a path to an empty file.
    store.save(kDevice, kUuid, kKmzPath, kmz2, QString(), QByteArray());

    const QList<MissionVersion> versions = store.versions(kDevice, kUuid);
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
    // Both halves of the key have to match: another mission on the same device and the same
    // mission on another device each find nothing.
    EXPECT_FALSE(store.hasVersion(kDevice, kOther));
    EXPECT_FALSE(store.hasVersion(QStringLiteral("other-device"), kUuid));
}

TEST_F(MissionVersionStoreTest, TheSameContentTwiceIsStoredOnce)
{
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'a'), kPreviewPath, bytes(10, 'p'));
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'a'), kPreviewPath, bytes(10, 'p'));
    EXPECT_EQ(store.versions(kDevice, kUuid).size(), 1);
    // Only the preview differs here, 'p' against 'q', and that is enough for a new version.
    // Comparing the KMZ alone would lose the changed picture.
    store.save(kDevice, kUuid, kKmzPath, bytes(100, 'a'), kPreviewPath, bytes(10, 'q'));
    EXPECT_EQ(store.versions(kDevice, kUuid).size(), 2);
}

TEST_F(MissionVersionStoreTest, KeepsTheNewestTenPerMission)
{
    // Thirteen saves fill with 'a' to 'm'. Keeping ten drops 'a', 'b' and 'c', so the list runs
    // from 'm' (12) down to 'd' (3).
    for (int i = 0; i < 13; ++i)
        store.save(kDevice, kUuid, kKmzPath, bytes(50, char('a' + i)), QString(), QByteArray());
    // The limit counts per mission: this save neither pushes out one of the other mission's ten
    // nor is pushed out by them.
    store.save(kDevice, kOther, kKmzPath, bytes(50, 'z'), QString(), QByteArray());

    const QList<MissionVersion> versions = store.versions(kDevice, kUuid);
    ASSERT_EQ(versions.size(), 10);
    EXPECT_EQ(readAll(versions.first().kmzFile), bytes(50, char('a' + 12)));
    EXPECT_EQ(readAll(versions.last().kmzFile), bytes(50, char('a' + 3)));
    EXPECT_EQ(store.versions(kDevice, kOther).size(), 1);
}

TEST_F(MissionVersionStoreTest, StaysWithinTheTotalSizeDroppingTheOldestFirst)
{
    // The first two saves use 800 bytes; the third adds 300 + 100 and would make 1200. Dropping
    // the oldest, 'a', brings it back to 800. Age is judged across missions, so 'b' stays although
    // it belongs to another one.
    store.maxTotalBytes = 1000;
    store.save(kDevice, kUuid, kKmzPath, bytes(400, 'a'), QString(), QByteArray());
    store.save(kDevice, kOther, kKmzPath, bytes(400, 'b'), QString(), QByteArray());
    store.save(kDevice, kUuid, kKmzPath, bytes(300, 'c'), kPreviewPath, bytes(100, 'p'));

    EXPECT_LE(store.totalBytes(), 1000);
    const QList<MissionVersion> first = store.versions(kDevice, kUuid);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(readAll(first.first().kmzFile), bytes(300, 'c'));
    EXPECT_EQ(store.versions(kDevice, kOther).size(), 1);

    // A version larger than the whole budget is still kept: it is the only way back.
    store.save(kDevice, kUuid, kKmzPath, bytes(1500, 'd'), QString(), QByteArray());
    // Listing across all missions shows that 'b' and 'c' both went to make room, while the 1500
    // bytes just saved stay despite the limit of 1000.
    const QList<MissionVersion> all = store.allVersions();
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(readAll(all.first().kmzFile), bytes(1500, 'd'));
}

TEST_F(MissionVersionStoreTest, AVersionLeftHalfWrittenIsNeverListed)
{
    store.save(kDevice, kUuid, kKmzPath, bytes(10, 'a'), QString(), QByteArray());
    // The mission folder is taken from a listed version, so the test needn't know how a device id
    // is turned into a folder name.
    const QString missionDir = QFileInfo(store.versions(kDevice, kUuid).first().folder).dir().path();
    // What a crash in the middle of a save leaves: a hidden folder and a folder without metadata.
    ASSERT_TRUE(QDir().mkpath(missionDir + QStringLiteral("/.20990101T000000000")));
    ASSERT_TRUE(QDir().mkpath(missionDir + QStringLiteral("/20990101T000000001")));
    // This folder has a visible, timestamp-like name and even a KMZ inside; only the metadata is
    // absent, so the presence of a mission file must not be enough to list it.
    QFile stray(missionDir + QStringLiteral("/20990101T000000001/mission.kmz"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write("partial");
    stray.close();
    EXPECT_EQ(store.versions(kDevice, kUuid).size(), 1);
}

TEST_F(MissionVersionStoreTest, RefusesANameThatIsNotAMissionUuid)
{
    // Everything but the mission name is valid, so the name alone has to cause the throw. The
    // exception type is left open.
    EXPECT_ANY_THROW(store.save(kDevice, QStringLiteral("../escape"), kKmzPath, bytes(10, 'a'), QString(), QByteArray()));
    EXPECT_FALSE(QFileInfo::exists(store.root() + QStringLiteral("/escape")));
}

} // namespace
