// The store behind device mission names (records that survive a restart, a broken file, the
// bound) and the search and order of the mission lists.

#include "core/missions/mission_name_store.h"
#include "core/models/mission.h"
#include "core/models/mission_order.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// Gives the raw 32-byte SHA-256, not hex text. The input is a C string, so hashing stops at its
// first NUL; short strings such as "a" stand in for the bytes of a KMZ.
QByteArray digestOf(const char *text)
{
    return QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256);
}

// Must stay declared before kKmz, which is built from it when the file's constants are initialised
// in order.
const QString kUuid = QStringLiteral("6822A6B2-4735-4F2B-87A1-149075139237");
const QString kKmz = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint/") + kUuid + QLatin1Char('/') + kUuid
                     + QStringLiteral(".kmz");

// UUID and path are fixed, so two missions made here differ only in their digest, and a different
// answer from nameFor can come only from that.
Mission missionWith(const QByteArray &digest)
{
    Mission m;
    m.uuid = kUuid;
    m.kmzPath = kKmz;
    m.kmzSha256 = digest;
    return m;
}

TEST(MissionNameStore, RecordsSurviveAReopenAndFollowTheDigest)
{
    QTemporaryDir dir;
    const QString file = MissionNameStore::fileForVersionRoot(dir.path());
    {
        // The inner scope destroys this store before the next one opens the same file, so the
        // names checked below must have been read back from disk.
        MissionNameStore store(file);
        store.record(QStringLiteral("SERIAL1"), kKmz, QStringLiteral("Lake survey.kmz"), digestOf("a"));
        // Same serial and path as the record above but another digest: it has to be added beside
        // the first, not replace it.
        store.record(QStringLiteral("SERIAL1"), kKmz, QStringLiteral("Facade.kmz"), digestOf("b"));
    }
    MissionNameStore store(file);
    EXPECT_EQ(store.nameFor(missionWith(digestOf("b"))), QStringLiteral("Facade.kmz"));
    EXPECT_EQ(store.nameFor(missionWith(digestOf("a"))), QStringLiteral("Lake survey.kmz")) << "an earlier send, put back";
    EXPECT_EQ(store.nameFor(missionWith(digestOf("c"))), std::nullopt) << "re-saved by the flight app";
    EXPECT_EQ(store.nameFor(missionWith(QByteArray())), std::nullopt) << "not read yet";
    // The same phone over another connection: other device id and path, same UUID and bytes.
    EXPECT_EQ(store.nameFor(QStringLiteral("Internal shared storage/DJI/") + kUuid + QLatin1Char('/') + kUuid
                                + QStringLiteral(".kmz"),
                            digestOf("b")),
              QStringLiteral("Facade.kmz"));
    // An unknown digest yields no name, while a digest recorded earlier gives back the name stored
    // with it.
    EXPECT_EQ(store.recordKnownDigest(QStringLiteral("SERIAL1"), kKmz, digestOf("zzz")), std::nullopt);
    EXPECT_EQ(store.recordKnownDigest(QStringLiteral("SERIAL1"), kKmz, digestOf("a")), QStringLiteral("Lake survey.kmz"));
}

TEST(MissionNameStore, ABrokenOrHostileFileCostsOnlyTheNames)
{
    QTemporaryDir dir;
    const QString file = MissionNameStore::fileForVersionRoot(dir.path());
    // Each case spoils one thing. "abcd" is 4 hex digits where a SHA-256 has 64; the blank-name
    // entry carries the valid digest of "a", so only its name can rule it out.
    const struct {
        const char *what;
        QByteArray content;
    } cases[] = {
        {"not JSON", QByteArray("{{{ nope")},
        {"entries of the wrong type", QByteArray(R"({"entries":[1,"x",null,{"uuid":5}]})")},
        {"a digest of the wrong length",
         QByteArray(R"({"entries":[{"uuid":"6822A6B2-4735-4F2B-87A1-149075139237","name":"X.kmz","sha256":"abcd"}]})")},
        {"a blank name", QByteArray(R"({"entries":[{"uuid":"6822A6B2-4735-4F2B-87A1-149075139237","name":"  ","sha256":")")
                                        + digestOf("a").toHex() + QByteArray(R"("}]})")},
    };
    for (const auto &c : cases) {
        // Every case reuses one path, and the previous round ended by saving a valid record there.
        // Truncate clears that, and close() flushes the new content before the store reads it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.content);
        f.close();
        MissionNameStore store(file);
        EXPECT_TRUE(store.records().isEmpty()) << c.what;
        EXPECT_EQ(store.nameFor(missionWith(digestOf("a"))), std::nullopt) << c.what;
        // And it is usable again after the next record.
        store.record(QStringLiteral("S"), kKmz, QStringLiteral("Ok.kmz"), digestOf("a"));
        // A fresh store is opened here so that the name has to come from the rewritten file, not
        // from memory.
        EXPECT_EQ(MissionNameStore(file).nameFor(missionWith(digestOf("a"))), QStringLiteral("Ok.kmz")) << c.what;
    }
}

TEST(MissionNameStore, KeepsTheNewestRecordsWithinItsBound)
{
    QTemporaryDir dir;
    const QString file = MissionNameStore::fileForVersionRoot(dir.path());
    constexpr int kBound = 40;
    MissionNameStore store(file);
    store.maxEntries = kBound;
    // Records 0 to 44 share serial and path and differ by digest and name. With room for 40, 0 to
    // 4 are dropped and 5 to 44 stay, so the checks on 4 and 5 sit on either side of the cut.
    for (int i = 0; i < kBound + 5; ++i)
        store.record(QStringLiteral("S"), kKmz, QStringLiteral("M%1.kmz").arg(i), digestOf(QByteArray::number(i).constData()));
    EXPECT_EQ(store.records().size(), kBound);
    MissionNameStore reopened(file);
    EXPECT_EQ(reopened.records().size(), kBound);
    EXPECT_EQ(reopened.nameFor(missionWith(digestOf("4"))), std::nullopt) << "the oldest went first";
    EXPECT_EQ(reopened.nameFor(missionWith(digestOf("5"))), QStringLiteral("M5.kmz"));
    EXPECT_EQ(reopened.nameFor(missionWith(digestOf(QByteArray::number(kBound + 4).constData()))),
              QStringLiteral("M%1.kmz").arg(kBound + 4));
}

TEST(MissionOrder, FilterMatchesEveryWordInNameOrUuid)
{
    // Words may come in any order and match in different fields: in "lake 149075" the first is
    // found in the name and the second in the UUID. "lake orbit" fails because one word is in
    // neither.
    const struct {
        const char *filter;
        bool matches;
    } cases[] = {
        {"", true},          {"   ", true},        {"lake", true},       {"LAKE SURVEY", true}, {"survey lake", true},
        {"6822a6b2", true},  {"lake 149075", true}, {"orbit", false},     {"lake orbit", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(missionMatchesFilter(QString::fromUtf8(c.filter), QStringLiteral("Lake survey.kmz"), kUuid), c.matches)
            << c.filter;
}

TEST(MissionOrder, OrdersByDateNameOrWaypoints)
{
    // Positions are the newest-first order the lists are given.
    const QList<MissionSortKey> keys = {
        {QStringLiteral("field 10.kmz"), 12, 0},
        {QStringLiteral("Field 2.kmz"), std::nullopt, 1},
        {QStringLiteral("alpha.kmz"), 40, 2},
        {QStringLiteral("Beta.kmz"), 12, 3},
    };
    // The result lists indexes into keys, not the keys themselves.
    EXPECT_EQ(orderMissions(keys, MissionSortOrder::date), (QList<qsizetype>{0, 1, 2, 3}));
    // Plain text order would put "Beta" before "alpha" and "field 10" before "Field 2".
    EXPECT_EQ(orderMissions(keys, MissionSortOrder::name), (QList<qsizetype>{2, 3, 1, 0})) << "case-blind, numbers by value";
    // 40 waypoints put index 2 first; 0 and 3 tie at 12 and keep their given order; index 1 has no
    // count.
    EXPECT_EQ(orderMissions(keys, MissionSortOrder::waypoints), (QList<qsizetype>{2, 0, 3, 1}))
        << "most first, ties newest first, uncounted last";
    // Names written by missionSortOrderName must parse back to the same order; unknown text gives
    // nullopt rather than a default.
    for (MissionSortOrder order : {MissionSortOrder::date, MissionSortOrder::name, MissionSortOrder::waypoints})
        EXPECT_EQ(parseMissionSortOrder(missionSortOrderName(order)), order);
    EXPECT_EQ(parseMissionSortOrder(QStringLiteral("sideways")), std::nullopt);
}

} // namespace
