// The preview machinery of the home controller: cache keys, the local render lanes and disk cache,
// device preview reads and re-checks, background waypoint counting.
#include "core/async/sync_wait.h"
#include "support/preview_rig.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QCoro/QCoroFuture>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Creates the one application object the tests share, before the first of them runs. The previews
// arrive through futures and posted events, and the tests call processEvents directly, so an
// application must exist by then. An instance that is already there is kept, since Qt allows only
// one per process.
class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QGuiApplication keeps a reference to argc and the argv pointer for its whole life, so
        // these must outlive SetUp. As plain locals they would dangle once it returned.
        static int argc = 1;
        static char name[] = "home_preview_pipeline_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            app = new QGuiApplication(argc, argv);
    }
    // Stays null when SetUp found an application already running.
    QGuiApplication *app = nullptr;
};
// The variable exists only so that its initialiser runs before main, early enough for the test
// runner to call SetUp. GoogleTest takes ownership of the environment, so it must not be deleted
// here.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment);

// Puts a file on disk and returns the mission that points to it. The content is not a real
// archive, which is enough because the tests supply the render themselves. No fingerprint is
// registered, so a test that depends on one has to insert it into _localMissionFingerprints
// itself.
LocalMission writeKmz(const QString &folder, const QString &name, const QByteArray &content = "PK-fake-kmz")
{
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    file.close();
    LocalMission mission;
    mission.fileName = name;
    mission.path = path;
    mission.modifiedAt = QDateTime::currentDateTimeUtc();
    return mission;
}

// Blocks until the future has its answer. None means there is no picture, which is a normal result
// here and not an error.
std::optional<QByteArray> await(const HomePageState::PreviewFuture &future)
{
    // The future is passed as a parameter instead of being captured: a coroutine copies its
    // parameters into its own frame, while captures stay in the lambda object and die with it.
    return zelvo::syncWait([](HomePageState::PreviewFuture f) -> QCoro::Task<std::optional<QByteArray>> {
        co_return co_await f;
    }(future));
}

// Builds a mission whose two paths both follow from the uuid, so different uuids give different
// cache keys. The modified time is the last part of the full key. Without a preview the path stays
// unset, and the key then falls back to the kmz path.
Mission deviceMission(const QString &uuid, qint64 modifiedMs, bool hasPreview = true)
{
    Mission m;
    m.uuid = uuid;
    m.kmzPath = QStringLiteral("/sdcard/waypoint/") + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    if (hasPreview)
        m.previewPath = QStringLiteral("/sdcard/waypoint/map_preview/") + uuid + QLatin1Char('/') + uuid + QStringLiteral(".jpg");
    m.hasPreview = hasPreview;
    m.modifiedAt = QDateTime::fromMSecsSinceEpoch(modifiedMs, Qt::UTC);
    return m;
}

// The serial is the same for each connection type, so in these tests keys differ by mission and
// time and not by device.
Device device(ConnectionType type)
{
    return Device{QStringLiteral("SER123"), QStringLiteral("Pixel"), type};
}

// Returns bare file names, not paths, and an empty list when nothing matches. The tests use it to
// count cache slots by extension.
QStringList filesIn(const QString &folder, const QString &pattern)
{
    return QDir(folder).entryList({pattern}, QDir::Files);
}

// Tile counterpart of await. A mission without a picture gives a null image, so callers check
// isNull or the size before trusting a pixel.
QImage awaitTile(const HomePageState::PreviewTileFuture &future)
{
    return zelvo::syncWait([](HomePageState::PreviewTileFuture f) -> QCoro::Task<QImage> {
        co_return co_await f;
    }(future));
}

// A 300x90 picture in three vertical bands: red, green, blue, 100 pixels each. Covering a 4:3 tile
// keeps the full height and cuts the middle, so a tile shows a sliver of red, green, then blue.
QByteArray threeBandPng()
{
    // The format has no transparency, so pixel() reports an alpha of ff and the tiles can be
    // compared with full values such as 0xffff0000.
    QImage image(300, 90, QImage::Format_RGB32);
    for (int x = 0; x < 300; ++x) {
        const QRgb colour = x < 100 ? 0xffff0000 : x < 200 ? 0xff00ff00 : 0xff0000ff;
        for (int y = 0; y < 90; ++y)
            image.setPixel(x, y, colour);
    }
    // PNG loses nothing, so the band colours come back exactly after decoding. With JPEG the exact
    // comparisons in the tile tests would fail.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// ---- Keys -------------------------------------------------------------------------------

TEST(PreviewCacheKeys, StableKeyIsSignedFnv1aHexPaddedTo16)
{
    // The hash is read as a signed 64-bit number and written as sign and magnitude. For "a" FNV-1a
    // gives af63dc4c8601ec8c; its top bit is set, so the slot is a minus and 2^64 less that value,
    // 509c23b379fe1374. The minus comes on top of the 16 digits. Slots become file names in the
    // disk cache, so another hash or format would leave existing cache files unfound.
    const struct {
        const char *text;
        const char *slot;
    } cases[] = {
        {"", "-340d631b7bdddcdb"},   // top bit set: a leading minus and the magnitude
        {"a", "-509c23b379fe1374"},
        {"foobar", "-7a6bbe8e08c69818"},
        {"k0", "08be0e07b562230e"},  // positive, padded with a leading zero
    };
    for (const auto &c : cases)
        EXPECT_EQ(HomePageState::_stableCacheKey(QString::fromUtf8(c.text)), QString::fromLatin1(c.slot)) << c.text;
}

// Pins the exact text of the keys. Each part separates pictures that must not be mixed up: the app
// version, the device serial, the path, and the time or fingerprint. Changing the text of a key
// makes the pictures stored under the old one unreachable.
TEST(PreviewCacheKeys, KeysCarryVersionDeviceAndTimes)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path(), QStringLiteral("2.1.0+9"));
    auto &home = rig.home();
    const Mission m = deviceMission(QStringLiteral("u1"), 1234);
    const Device d = device(ConnectionType::adb);
    // The full key is the namespace, the serial, the preview path and the modified time in
    // milliseconds, so a mission saved again at another time gets a new key.
    EXPECT_EQ(home._deviceMissionPreviewCacheKey(d, m),
              QStringLiteral("preview_cache_v1|app:2.1.0+9|SER123:") + *m.previewPath + QStringLiteral("|1234"));
    // The base key leaves out the time, and it uses the kmz path when the mission has no preview
    // path.
    Mission noPreview = m;
    noPreview.previewPath.reset();
    EXPECT_EQ(home._deviceMissionPreviewCacheBaseKey(d, noPreview),
              QStringLiteral("preview_cache_v1|app:2.1.0+9|SER123:") + m.kmzPath);
    // The runtime key takes the fingerprint from the map and not from the file, so neither path
    // has to exist. A path without a fingerprint gets 0 in its place.
    home._localMissionFingerprints.insert(QStringLiteral("/x.kmz"), QStringLiteral("10:20"));
    EXPECT_EQ(home._localPreviewRuntimeCacheKey(QStringLiteral("/x.kmz")), QStringLiteral("bundle_bg_v4|/x.kmz|10:20"));
    EXPECT_EQ(home._localPreviewRuntimeCacheKey(QStringLiteral("/y.kmz")), QStringLiteral("bundle_bg_v4|/y.kmz|0"));
    // With the version unset the namespace still has a fixed form, ending in app:unknown.
    home._appVersion.reset();
    EXPECT_EQ(home._previewCacheNamespace(), QStringLiteral("preview_cache_v1|app:unknown"));
}

// ---- Start-up ---------------------------------------------------------------------------

TEST(PreviewStartup, CreatesBothCacheFoldersAndKeepsTheBundledBackground)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    auto &home = rig.home();
    // Both folders are optionals that initDiskCaches fills, so they are asserted before being
    // dereferenced below.
    ASSERT_TRUE(home._localPreviewDiskCacheDir && home._devicePreviewDiskCacheDir);
    EXPECT_TRUE(home._localPreviewDiskCacheDir->endsWith(QStringLiteral("/preview_cache_local_kmz")));
    EXPECT_TRUE(QFileInfo(*home._devicePreviewDiskCacheDir).isDir());
    ASSERT_TRUE(home._sharedPreviewBackgroundPng.has_value());
    QImage background;
    EXPECT_TRUE(background.loadFromData(*home._sharedPreviewBackgroundPng));
    // The background is kept twice, in memory and in the local cache folder, and both copies must
    // hold the same bytes.
    QFile copy(*home._localPreviewDiskCacheDir + QStringLiteral("/preview_bg_1200x900_v3.bin"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), *home._sharedPreviewBackgroundPng);
    EXPECT_TRUE(rig.hasLog(QStringLiteral("[PREVIEW] cache dirs ready: local=")));
}

// Covers the fallback when the support folder can't be used: the caches move below the temporary
// folder and previews keep their disk cache.
TEST(PreviewStartup, UnusableSupportFolderFallsBackToTheTemporaryFolder)
{
    QTemporaryDir dir;
    // A file where the support folder should be: no sub-folder can be made below it.
    const QString blocked = dir.path() + QStringLiteral("/blocked");
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(blocked).open(QIODevice::WriteOnly);
    // On Unix QDir::tempPath follows TMPDIR, so pointing it at the test's own folder keeps the
    // fallback caches out of the system's. The change has to come after QTemporaryDir has picked
    // its place and before initDiskCaches looks for one.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", dir.path().toUtf8());
    PreviewRig rig(blocked);
    rig.initDiskCaches();
    // Put back before the first assertion, because a failed ASSERT leaves the test at once and
    // would hand the changed folder on to later tests.
    qputenv("TMPDIR", savedTmp);
    ASSERT_TRUE(rig.home()._localPreviewDiskCacheDir.has_value());
    EXPECT_EQ(*rig.home()._localPreviewDiskCacheDir,
              dir.path() + QStringLiteral("/zelvobridge_preview_cache/preview_cache_local_kmz"));
    EXPECT_TRUE(rig.hasLog(QStringLiteral("[PREVIEW] cache dir init failed on app support path: ")));
    EXPECT_TRUE(rig.hasLog(QStringLiteral("[PREVIEW] fallback cache dirs ready: local=")));
}

// ---- Local previews ---------------------------------------------------------------------

TEST(LocalPreview, NothingBeforeTheVersionIsKnown)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path(), QString());
    // The version is part of the device cache namespace, and local previews wait for it too. The
    // request then answers none without starting a render.
    rig.home()._appVersion.reset();
    rig.initDiskCaches();
    const LocalMission m = writeKmz(dir.path(), QStringLiteral("a.kmz"));
    EXPECT_EQ(await(rig.home()._localPreviewFuture(m)), std::nullopt);
    EXPECT_TRUE(rig.renders.isEmpty());
    // This early none must not be remembered. A stored none counts as a final answer, so the
    // mission would stay without a picture even after the version arrived.
    EXPECT_TRUE(rig.home()._localPreviewCache.isEmpty());
}

// Three rigs in turn share one support folder, which stands for three runs of the program. What
// lives in memory ends with each block, so anything that a later rig knows must have come from
// disk.
TEST(LocalPreview, RenderedOnceThenServedFromDiskAfterRestartAndRenderedAgainWhenTouched)
{
    QTemporaryDir dir;
    const LocalMission m = writeKmz(dir.path(), QStringLiteral("alpha.kmz"), "kmz-bytes");
    const QByteArray png = previewRigPng(0xff336699);
    {
        PreviewRig rig(dir.path());
        rig.initDiskCaches();
        // The fingerprint is planted by hand. Changing the map entry is therefore enough to make
        // the file count as touched, although its bytes stay the same in all three runs.
        rig.home()._localMissionFingerprints.insert(m.path, QStringLiteral("1700000000:9"));
        auto future = rig.home()._localPreviewFuture(m);
        // The render is asked for asynchronously, so renders[0] exists only after this wait. The
        // request then stays open until finish supplies its bytes, which lets a test act while a
        // render is running.
        ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 1; }));
        EXPECT_EQ(rig.renders[0]->kmz, QByteArray("kmz-bytes"));
        EXPECT_EQ(rig.renders[0]->label, QStringLiteral("alpha.kmz"));
        rig.renders[0]->finish(png);
        EXPECT_EQ(await(future), png);
        EXPECT_TRUE(rig.hasLog(QStringLiteral("[PREVIEW] disk cache miss alpha.kmz")));
        EXPECT_TRUE(rig.hasLog(QStringLiteral("[PREVIEW] cache write alpha.kmz")));
        // Asked again: the same answer from memory, no second render.
        EXPECT_EQ(await(rig.home()._localPreviewFuture(m)), png);
        EXPECT_EQ(rig.renders.size(), 1);
    }
    {
        PreviewRig restarted(dir.path());
        restarted.initDiskCaches();
        // The same fingerprint as in the first run is what makes the stored picture valid. The new
        // rig starts with nothing in memory, so a hit can only come from the folder.
        restarted.home()._localMissionFingerprints.insert(m.path, QStringLiteral("1700000000:9"));
        EXPECT_EQ(await(restarted.home()._localPreviewFuture(m)), png);
        EXPECT_TRUE(restarted.renders.isEmpty());
        EXPECT_TRUE(restarted.hasLog(QStringLiteral("[PREVIEW] disk cache hit alpha.kmz")));
    }
    {
        PreviewRig touched(dir.path());
        touched.initDiskCaches();
        touched.home()._localMissionFingerprints.insert(m.path, QStringLiteral("1700000500:9"));
        auto future = touched.home()._localPreviewFuture(m);
        ASSERT_TRUE(previewRigWaitUntil([&] { return touched.renders.size() == 1; }));
        // Stale and not miss: the old picture is still found for this path, but the fingerprint
        // stored with it, 1700000000:9, no longer matches.
        EXPECT_TRUE(touched.hasLog(QStringLiteral("[PREVIEW] disk cache stale alpha.kmz")));
        EXPECT_TRUE(touched.hasLog(QStringLiteral("current=1700000500:9")));
        const QByteArray fresh = previewRigPng(0xff993366);
        touched.renders[0]->finish(fresh);
        EXPECT_EQ(await(future), fresh);
        // The .meta file beside the picture holds the fingerprint it was rendered from. It must
        // change together with the picture, or the next run would call the fresh render stale and
        // make it again.
        QFile meta(*touched.home()._localPreviewDiskCacheDir + QLatin1Char('/')
                   + touched.home()._localPreviewDiskSlot(m.path) + QStringLiteral(".meta"));
        ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
        EXPECT_EQ(meta.readAll(), QByteArray("1700000500:9"));
    }
}

// A render belongs to the fingerprint that was current when it started. If that has changed by the
// time it finishes, the picture may show old content, so it is thrown away and not stored under
// either version.
TEST(LocalPreview, FileChangedDuringItsRenderGivesNoneAndCachesNothing)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    auto &home = rig.home();
    const LocalMission m = writeKmz(dir.path(), QStringLiteral("moving.kmz"));
    home._localMissionFingerprints.insert(m.path, QStringLiteral("100:11"));
    auto future = home._localPreviewFuture(m);
    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 1; }));
    // This has to happen between the start and the finish of the render: earlier, the render would
    // already belong to the new version; later, the result would have been accepted.
    home._localMissionFingerprints.insert(m.path, QStringLiteral("160:12"));   // a rescan saw a new version
    rig.renders[0]->finish(previewRigPng(0xff00ff00));
    EXPECT_EQ(await(future), std::nullopt);
    EXPECT_TRUE(home._localPreviewCache.isEmpty());
    // The two-argument form names the old fingerprint explicitly, since the one-argument form
    // would now build the key for 160:12. The entry must be gone, or it would go on holding the
    // discarded answer.
    EXPECT_FALSE(home._localPreviewInFlight.contains(home._localPreviewRuntimeCacheKey(m.path, QStringLiteral("100:11"))));
    EXPECT_TRUE(filesIn(*home._localPreviewDiskCacheDir, QStringLiteral("*.png")).isEmpty());
    // The new version renders afresh.
    auto again = home._localPreviewFuture(m);
    // The discarded attempt leaves no none behind that could block the new version, so a second
    // render is requested.
    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 2; }));
    rig.renders[1]->finish(previewRigPng(0xff0000ff));
    EXPECT_TRUE(await(again).has_value());
}

// There are two render lanes, and a request is bound to one when it is made, not when a lane falls
// free. Here "one" and "three" share a lane and "two" has the other. At most two renders run at
// once, and those on the same lane keep the order of their requests.
TEST(LocalPreview, ThreeRequestsRenderTwoAtOnceAndQueueTheThird)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    auto &home = rig.home();
    QList<LocalMission> missions;
    QList<HomePageState::PreviewFuture> futures;
    for (const char *name : {"one.kmz", "two.kmz", "three.kmz"})
        missions.append(writeKmz(dir.path(), QString::fromLatin1(name)));
    for (const LocalMission &m : missions)
        futures.append(home._localPreviewFuture(m));
    // Several tiles asking for the same mission share its one render.
    auto shared = home._localPreviewFuture(missions[0]);

    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 2; }));
    // Proving that something doesn't happen needs a time limit. The wait is expected to run out
    // after 100 ms, which the test pays in full each time.
    EXPECT_FALSE(previewRigWaitUntil([&] { return rig.renders.size() > 2; }, 100));
    EXPECT_EQ(rig.renders[0]->label, QStringLiteral("one.kmz"));
    EXPECT_EQ(rig.renders[1]->label, QStringLiteral("two.kmz"));

    // The third waits for the first lane, not for the second.
    rig.renders[1]->finish(previewRigPng(0xff111111));
    // One lane is idle now and "three" still doesn't start, which shows that queued work does not
    // move over to a free lane.
    EXPECT_FALSE(previewRigWaitUntil([&] { return rig.renders.size() > 2; }, 100));
    const QByteArray first = previewRigPng(0xff222222);
    rig.renders[0]->finish(first);
    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 3; }));
    EXPECT_EQ(rig.renders[2]->label, QStringLiteral("three.kmz"));
    // Finishing with nothing stands for a failed render.
    rig.renders[2]->finish(std::nullopt);

    EXPECT_EQ(await(futures[0]), first);
    // Four requests were made for three missions, and the fourth gets the bytes of the render that
    // the first one started.
    EXPECT_EQ(await(shared), first);
    EXPECT_EQ(await(futures[2]), std::nullopt);
    EXPECT_TRUE(rig.hasLog(QStringLiteral("(worker=0)")));
    EXPECT_TRUE(rig.hasLog(QStringLiteral("(worker=1)")));
    // A failed render is remembered as none: asking again does not render again.
    EXPECT_EQ(await(home._localPreviewFuture(missions[2])), std::nullopt);
    EXPECT_EQ(rig.renders.size(), 3);
}

// The picture for a device is made from the local preview. The requested extension decides only
// the encoding, not what the picture shows.
TEST(LocalPreview, DevicePictureIsJpegForJpegTargetsAndThePngOtherwise)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    auto &home = rig.home();
    const LocalMission m = writeKmz(dir.path(), QStringLiteral("send.kmz"));
    const QByteArray png = previewRigPng(0xff4080c0, 64, 48);
    // Replaces the recording render with one that answers at once, so syncWait can run a whole
    // build without a finish call from outside. The captured bytes live in the stored function and
    // not in the coroutine, so it may be swapped only while no build is running, as further down.
    rig.home().previewEnvironment.render = [png](QByteArray, std::optional<QByteArray>, QString)
        -> QCoro::Task<std::optional<QByteArray>> { co_return png; };

    // The extension is matched without regard to case or surrounding blanks, and an empty one
    // counts as JPEG.
    for (const char *extension : {"jpg", "JPEG", "", " jpeg "}) {
        const auto bytes = zelvo::syncWait(home._buildDevicePreviewBytesFromLocalKmz(m, QString::fromLatin1(extension)));
        ASSERT_TRUE(bytes.has_value()) << extension;
        // FF D8 are the two bytes that open a JPEG stream. Checking them proves the encoding
        // itself, where the decoded size alone would fit a PNG as well.
        EXPECT_TRUE(bytes->startsWith("\xFF\xD8")) << extension;
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(*bytes, "JPEG"));
        EXPECT_EQ(decoded.size(), QSize(64, 48));
    }
    EXPECT_EQ(zelvo::syncWait(home._buildDevicePreviewBytesFromLocalKmz(m, QStringLiteral("png"))), png);

    // A second mission is needed here: the picture of the first is already cached, so asking for
    // it again would not reach the failing render.
    const LocalMission broken = writeKmz(dir.path(), QStringLiteral("broken.kmz"));
    rig.home().previewEnvironment.render = [](QByteArray, std::optional<QByteArray>, QString)
        -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
    EXPECT_EQ(zelvo::syncWait(home._buildDevicePreviewBytesFromLocalKmz(broken, QStringLiteral("jpg"))), std::nullopt);
}

// The picture a send encoded is kept beside the local preview and sent again for the same
// preview; a kept picture of another preview, or one that lost or changed bytes, is never sent.
TEST(LocalPreview, TheEncodedDevicePictureIsReusedOnlyForTheSamePreviewAndWhole)
{
    // Follows the .send record through its life: written by the first build, used again while it
    // is whole and belongs to the same preview, ignored when damaged, and passed over once the
    // mission file has a new fingerprint.
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    auto &home = rig.home();
    const LocalMission m = writeKmz(dir.path(), QStringLiteral("again.kmz"));
    home._localMissionFingerprints.insert(m.path, QStringLiteral("1700000000:11"));
    QRgb colour = 0xff2060a0;
    // The colour is captured by reference, so assigning the variable later changes what the next
    // render paints.
    home.previewEnvironment.render = [&colour](QByteArray, std::optional<QByteArray>, QString)
        -> QCoro::Task<std::optional<QByteArray>> { co_return previewRigPng(colour, 64, 48); };
    auto build = [&] { return zelvo::syncWait(home._buildDevicePreviewBytesFromLocalKmz(m, QStringLiteral("jpg"))); };
    // Reads the centre of the 64x48 picture, away from its borders. No picture, or one that can't
    // be decoded, gives 0, which is near neither of the two test colours.
    auto colourOf = [](const std::optional<QByteArray> &jpeg) {
        const QImage image = jpeg ? QImage::fromData(*jpeg, "JPEG") : QImage();
        return image.isNull() ? QRgb(0) : image.pixel(32, 24);
    };
    // JPEG changes colours slightly, so each channel may be off by up to 7 out of 255. The two
    // colours compared at the end differ by far more: red is 0x20 in one and 0xc0 in the other.
    auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) < 8 && std::abs(qGreen(a) - qGreen(b)) < 8 && std::abs(qBlue(a) - qBlue(b)) < 8;
    };

    const std::optional<QByteArray> first = build();
    ASSERT_TRUE(first && first->startsWith("\xFF\xD8"));
    const QStringList kept = filesIn(*home._localPreviewDiskCacheDir, QStringLiteral("*.send"));
    ASSERT_EQ(kept.size(), 1);
    const QString record = *home._localPreviewDiskCacheDir + QLatin1Char('/') + kept.first();
    const QByteArray whole = [&] {
        QFile f(record);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    auto writeRecord = [&](const QByteArray &bytes) {
        QFile f(record);
        // Truncating matters for the short records below. Without it a cut record could keep the
        // tail of the longer one before it and be whole again.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    // The record: a header line, the key, the digest of the picture, the picture.
    const qsizetype header = whole.indexOf('\n', whole.indexOf('\n', whole.indexOf('\n') + 1) + 1) + 1;
    // The nested searches find the third line break, and one past it is the first byte of the
    // picture. If a break is missing the search gives -1 and header becomes 0, which this
    // assertion catches before the offset is used.
    ASSERT_GT(header, 0);
    ASSERT_EQ(whole.mid(header), *first);

    // Reused: a valid record of the same preview is what is sent (here a picture of another
    // colour, with its own digest, stands for "not encoded again").
    const QByteArray other = [&] {
        // Green, while the render paints blue, so the two sources can't be confused: if the next
        // build returns these bytes, they can only have come from the record.
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(0xff10c010);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 92);
        return bytes;
    }();
    // Takes the first two lines, up to and including the second line break. Keeping them unchanged
    // makes the forged record count as one for the same preview; only the digest and the picture
    // are replaced.
    const QByteArray keyLines = whole.left(whole.indexOf('\n', whole.indexOf('\n') + 1) + 1);
    writeRecord(keyLines + QCryptographicHash::hash(other, QCryptographicHash::Sha256).toHex() + '\n' + other);
    EXPECT_EQ(build(), other);

    struct Case {
        const char *name;
        QByteArray record;
    };
    // XOR with 0x55 is sure to change the byte whatever its value was. The stored digest stays as
    // it was, so it no longer fits the picture.
    QByteArray flipped = whole;
    flipped[header + first->size() / 2] = char(flipped[header + first->size() / 2] ^ 0x55);
    const Case broken[] = {
        {"a byte of the picture changed", flipped},
        {"the picture cut short", whole.left(header + first->size() / 2)},
        {"only the header", whole.left(header)},
        {"empty", QByteArray()},
    };
    for (const Case &c : broken) {
        SCOPED_TRACE(c.name);
        // Written anew before each build, so a case doesn't depend on what the build before it
        // left in the file.
        writeRecord(c.record);
        const std::optional<QByteArray> sent = build();
        // The same preview encoded with the same settings gives the same bytes, so the new
        // encoding can be compared with the first one byte for byte.
        EXPECT_EQ(sent, first) << "encoded again from the preview";
    }

    // A new preview (the file changed): its own picture, not the one kept for the old preview.
    colour = 0xffc03020;
    // The new fingerprint is what makes the preview render again in the new colour. It also means
    // that the kept record, though whole, belongs to another preview.
    home._localMissionFingerprints.insert(m.path, QStringLiteral("1700000999:12"));
    const std::optional<QByteArray> changed = build();
    EXPECT_TRUE(near(colourOf(changed), 0xffc03020)) << std::hex << colourOf(changed);
    EXPECT_FALSE(near(colourOf(changed), 0xff2060a0));
}

// ---- List tiles -------------------------------------------------------------------------

TEST(PreviewTiles, LocalTileIsCutAtItsDrawnSizeAndTheFullPictureComesBackFromDisk)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    auto &home = rig.home();
    const LocalMission m = writeKmz(dir.path(), QStringLiteral("bands.kmz"));
    home._localMissionFingerprints.insert(m.path, QStringLiteral("1700000000:11"));
    const QByteArray png = threeBandPng();
    const QString key = home._localPreviewRuntimeCacheKey(m.path);

    // The screen's pixel ratio sets the size: 1 and 2 (the band edges scale with it).
    const struct {
        // The picture is scaled to cover the tile and cut evenly at the sides. For 120x90 the
        // scale is 1 and columns 90 to 209 remain: red fills tile columns 0 to 9, green 10 to 109,
        // blue starts at 110. For 240x180 the scale is 2, columns 180 to 419 of 600 remain, and
        // the edges move to 19 and 220.
        QSize size;
        int lastRed, firstBlue;
    } cases[] = {{QSize(120, 90), 9, 110}, {QSize(240, 180), 19, 220}};
    for (const auto &c : cases) {
        auto pending = home._localPreviewTile(m, c.size);
        // On the second pass the one render is already there, so this returns at once. It would
        // also hold if a second one were about to start, which is why the count is checked again
        // after the loop.
        ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 1; }));
        rig.renders[0]->finish(png);   // once: the second size is cut from the disk copy
        const QImage tile = awaitTile(pending);
        ASSERT_EQ(tile.size(), c.size);
        // The bands are vertical, so one row shows them all. The middle row stays clear of the top
        // and bottom edges.
        const int y = c.size.height() / 2;
        EXPECT_EQ(tile.pixel(0, y), 0xffff0000u) << c.size.width();
        // A few pixels off each band edge (smooth scaling blends the edges themselves).
        EXPECT_EQ(tile.pixel(c.lastRed - 3, y), 0xffff0000u) << c.size.width();
        EXPECT_EQ(tile.pixel(c.lastRed + 4, y), 0xff00ff00u) << c.size.width();
        EXPECT_EQ(tile.pixel(c.size.width() / 2, y), 0xff00ff00u) << c.size.width();
        EXPECT_EQ(tile.pixel(c.firstBlue - 4, y), 0xff00ff00u) << c.size.width();
        EXPECT_EQ(tile.pixel(c.firstBlue + 4, y), 0xff0000ffu) << c.size.width();
        EXPECT_EQ(tile.pixel(c.size.width() - 1, y), 0xff0000ffu) << c.size.width();

        // The full picture is on disk, not in memory; a repaint gets the same tile at once.
        EXPECT_TRUE(home._localPreviewCache.isEmpty());
        // The in-flight entry outlives the load and holds the tile. Released marks that it has let
        // go of the full picture, which can be read back from disk.
        ASSERT_TRUE(home._localPreviewInFlight.contains(key));
        EXPECT_TRUE(home._localPreviewInFlight.value(key).released);
        auto again = home._localPreviewTile(m, c.size);
        ASSERT_TRUE(again.isFinished());
        // QImage copies that share their data have the same cacheKey. Equal keys therefore mean
        // the kept tile was handed out, where equal pixels would also fit a tile cut again.
        EXPECT_EQ(again.result().cacheKey(), tile.cacheKey());
    }
    EXPECT_EQ(rig.renders.size(), 1);

    // The large preview, the dialogs and the send still get the whole picture, read from disk.
    const int hitsBefore = rig.countLogs(QStringLiteral("[PREVIEW] disk cache hit bands.kmz"));
    EXPECT_EQ(await(home._localPreviewFuture(m)), png);
    EXPECT_EQ(rig.countLogs(QStringLiteral("[PREVIEW] disk cache hit bands.kmz")), hitsBefore + 1);
    EXPECT_EQ(rig.renders.size(), 1);
    // Handing out the whole picture doesn't bring it back into memory for good: the entry stays
    // released.
    EXPECT_TRUE(home._localPreviewInFlight.value(key).released);
}

// The full picture may be dropped from memory only when a disk copy can replace it. Here
// initDiskCaches is left out, so memory holds the only copy and later requests must be served from
// it.
TEST(PreviewTiles, WithoutADiskCacheTheFullPictureStaysInMemory)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());   // no disk cache folders
    auto &home = rig.home();
    const LocalMission m = writeKmz(dir.path(), QStringLiteral("memory.kmz"));
    const QByteArray png = previewRigPng(0xff123456, 160, 120);
    auto tile = home._localPreviewTile(m, QSize(120, 90));
    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 1; }));
    rig.renders[0]->finish(png);
    // The 160x120 picture and the tile are both 4:3 and the picture has one colour, so scaling
    // can't change the pixel and an exact comparison works.
    EXPECT_EQ(awaitTile(tile).pixel(60, 45), 0xff123456u);
    EXPECT_TRUE(rig.hasLog(QStringLiteral("[PREVIEW] disk cache disabled for memory.kmz")));
    EXPECT_EQ(home._localPreviewCache.value(home._localPreviewRuntimeCacheKey(m.path)), png);
    EXPECT_EQ(await(home._localPreviewFuture(m)), png);
    EXPECT_EQ(rig.renders.size(), 1);
}

// The picture changes while the mission keeps its path and modified time, so the cache key stays
// the same. Only a re-check of the device can notice this, and it must then replace the tile as
// well as the bytes.
TEST(PreviewTiles, DeviceTileIsMadeAgainWhenARecheckFindsNewBytesAndPlaceholderWithoutPicture)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    home._selectedDevice = device(ConnectionType::adb);
    const Mission m = deviceMission(QStringLiteral("tile"), 9000);
    // Captured by reference below, so assigning it later plays the part of a picture being
    // replaced on the device.
    QByteArray onDevice = previewRigPng(0xff101010, 160, 120);
    rig.deviceRead = [&](const Device &, const Mission &) { return std::optional<QByteArray>(onDevice); };

    const QImage first = awaitTile(home._devicePreviewTile(m, QSize(120, 90)));
    ASSERT_EQ(first.size(), QSize(120, 90));
    EXPECT_EQ(first.pixel(60, 45), 0xff101010u);
    EXPECT_EQ(rig.deviceReads, 1);

    // The picture changes on the device; a forced re-check finds it and the next repaint shows it.
    onDevice = previewRigPng(0xff707070, 160, 120);
    home._triggerForcedLazyPreviewRefreshForMissions(*home._selectedDevice, {m});
    // The re-check runs in the background. Asking for the tile before this log line appears could
    // still give the old one.
    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.hasLog(QStringLiteral("Preview cache refreshed from device for tile.")); }));
    const QImage second = awaitTile(home._devicePreviewTile(m, QSize(120, 90)));
    EXPECT_EQ(second.pixel(60, 45), 0xff707070u);

    // No picture on the device: a null tile (the placeholder).
    rig.deviceRead = [](const Device &, const Mission &) { return std::optional<QByteArray>(); };
    // The mission claims a preview path but the read gives nothing. Its uuid is new, so no earlier
    // picture can answer instead.
    EXPECT_TRUE(awaitTile(home._devicePreviewTile(deviceMission(QStringLiteral("bare"), 1), QSize(120, 90))).isNull());
}

TEST(PreviewTiles, ATileTheListLetGoIsMadeAgainAlikeWithoutNewWork)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    const QSize size(240, 180);

    // Local: the second tile is cut from the disk copy, not rendered again.
    const LocalMission local = writeKmz(dir.path(), QStringLiteral("again.kmz"));
    home._localMissionFingerprints.insert(local.path, QStringLiteral("1700000000:11"));
    auto pending = home._localPreviewTile(local, size);
    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.renders.size() == 1; }));
    rig.renders[0]->finish(threeBandPng());
    const QImage localFirst = awaitTile(pending);
    // Drops the kept tile only. The picture on disk stays, which is what the next tile is cut
    // from.
    home._releaseLocalPreviewTile(local);
    const QString localKey = home._localPreviewRuntimeCacheKey(local.path);
    EXPECT_FALSE(home._localPreviewInFlight.value(localKey).tile.has_value());
    const int hits = rig.countLogs(QStringLiteral("[PREVIEW] disk cache hit again.kmz"));
    const QImage localSecond = awaitTile(home._localPreviewTile(local, size));
    // Different cacheKeys show that the tile really was made anew, while the equality below
    // compares pixels and shows that it looks the same. Either check alone would miss half of
    // that.
    EXPECT_NE(localSecond.cacheKey(), localFirst.cacheKey());
    EXPECT_EQ(localSecond, localFirst);
    EXPECT_EQ(rig.countLogs(QStringLiteral("[PREVIEW] disk cache hit again.kmz")), hits + 1);
    EXPECT_EQ(rig.renders.size(), 1);
    // Kept again: the next repaint is answered at once.
    EXPECT_EQ(home._localPreviewTile(local, size).result().cacheKey(), localSecond.cacheKey());

    // Device: made again from the picture already read, without another device read.
    home._selectedDevice = device(ConnectionType::adb);
    const Mission remote = deviceMission(QStringLiteral("again"), 9000);
    rig.deviceRead = [](const Device &, const Mission &) { return std::optional<QByteArray>(threeBandPng()); };
    const QImage deviceFirst = awaitTile(home._devicePreviewTile(remote, size));
    ASSERT_EQ(rig.deviceReads, 1);
    home._releaseDevicePreviewTile(remote);
    // The read count stays at one because the release dropped only the tile; the picture behind it
    // can still be served from the cache.
    const QImage deviceSecond = awaitTile(home._devicePreviewTile(remote, size));
    EXPECT_NE(deviceSecond.cacheKey(), deviceFirst.cacheKey());
    EXPECT_EQ(deviceSecond, deviceFirst);
    EXPECT_EQ(rig.deviceReads, 1);

    // Letting go of a tile nobody made, or with no device selected, is harmless.
    home._releaseLocalPreviewTile(writeKmz(dir.path(), QStringLiteral("never.kmz")));
    // The device cache key needs a device, so a release without one has no entry to look for and
    // must simply return.
    home._selectedDevice.reset();
    home._releaseDevicePreviewTile(remote);
}

// ---- Device previews --------------------------------------------------------------------

TEST(DevicePreview, MtpMissingPreviewCostsThreeReadsWithGrowingWaitsThenNoneIsCached)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    home._selectedDevice = device(ConnectionType::mtp);
    const Mission m = deviceMission(QStringLiteral("mtp-1"), 5000);
    EXPECT_EQ(await(home._devicePreviewFuture(m)), std::nullopt);
    // Three reads with two waits between them, 180 ms and then 360 ms. The last miss is not
    // followed by a wait.
    EXPECT_EQ(rig.deviceReads, 3);
    EXPECT_EQ(rig.waits, (QList<int>{180, 360}));
    const QString key = home._deviceMissionPreviewCacheKey(*home._selectedDevice, m);
    // The cache maps a key to optional bytes, so "known to have none" and "not asked yet" are
    // different states. value() gives none for both, so contains has to be checked first.
    ASSERT_TRUE(home._devicePreviewCache.contains(key));
    EXPECT_EQ(home._devicePreviewCache.value(key), std::nullopt);
    // Remembered: asking again reads nothing.
    EXPECT_EQ(await(home._devicePreviewFuture(m)), std::nullopt);
    EXPECT_EQ(rig.deviceReads, 3);
}

// The retries belong to MTP. Over the iPhone connection one miss settles it: a single read, no
// wait, and a log line that names the mission and its path.
TEST(DevicePreview, OtherConnectionsReadOnceAndAnIphoneLogsTheMiss)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    home._selectedDevice = device(ConnectionType::iosAfc);
    const Mission m = deviceMission(QStringLiteral("ios-1"), 5000);
    EXPECT_EQ(await(home._devicePreviewFuture(m)), std::nullopt);
    EXPECT_EQ(rig.deviceReads, 1);
    EXPECT_TRUE(rig.waits.isEmpty());
    EXPECT_TRUE(rig.hasLog(QStringLiteral("Preview load failed for ios-1 (") + *m.previewPath + QStringLiteral(")")));
}

// Two rigs on one folder again stand for two runs, this time for pictures that come from a device.
TEST(DevicePreview, ReadBytesGoToDiskAndServeTheNextRunWithoutAnyRead)
{
    QTemporaryDir dir;
    const Mission m = deviceMission(QStringLiteral("adb-1"), 7000);
    const QByteArray jpeg = previewRigPng(0xffabcdef);
    {
        PreviewRig rig(dir.path());
        rig.initDiskCaches();
        rig.addMissionServices();
        rig.deviceRead = [&](const Device &, const Mission &) { return std::optional<QByteArray>(jpeg); };
        rig.home()._selectedDevice = device(ConnectionType::adb);
        EXPECT_EQ(await(rig.home()._devicePreviewFuture(m)), jpeg);
        EXPECT_EQ(rig.deviceReads, 1);
        EXPECT_EQ(filesIn(*rig.home()._devicePreviewDiskCacheDir, QStringLiteral("*.bin")).size(), 1);
    }
    PreviewRig restarted(dir.path());
    restarted.initDiskCaches();
    restarted.addMissionServices();
    // The device offers the same bytes as in the first run. The read count below, not the returned
    // picture, tells where the answer came from.
    restarted.deviceRead = [&](const Device &, const Mission &) { return std::optional<QByteArray>(jpeg); };
    restarted.home()._selectedDevice = device(ConnectionType::adb);
    EXPECT_EQ(await(restarted.home()._devicePreviewFuture(m)), jpeg);
    // Served from disk; the quiet re-check reads once and, finding the same bytes, changes nothing.
    ASSERT_TRUE(previewRigWaitUntil([&] { return restarted.home()._lazyPreviewRefreshScheduled.isEmpty(); }));
    EXPECT_EQ(restarted.deviceReads, 1);
    EXPECT_FALSE(restarted.hasLog(QStringLiteral("Preview cache refreshed from device")));
}

// The clock is rig.now, which this test moves by hand. The first re-check sets the mark, 5 s later
// is too early, and 5 + 4 = 9 s is past the limit of eight. A hit is answered with what is cached,
// and the re-check comes after it.
TEST(DevicePreview, MemoryHitIsRecheckedAtMostEveryEightSecondsAndReplacedOnlyWhenDifferent)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    home._selectedDevice = device(ConnectionType::adb);
    const Mission m = deviceMission(QStringLiteral("lazy"), 9000);
    const QString key = home._deviceMissionPreviewCacheKey(*home._selectedDevice, m);
    const QByteArray original = previewRigPng(0xff010101);
    const QByteArray updated = previewRigPng(0xff020202);
    QByteArray onDevice = original;
    rig.deviceRead = [&](const Device &, const Mission &) { return std::optional<QByteArray>(onDevice); };
    // Planted directly in memory, so that the first read counted below is a re-check and not a
    // first load.
    home._devicePreviewCache.insert(key, original);
    int repaints = 0;
    QObject::connect(&home, &HomePageState::changed, [&] { ++repaints; });

    auto ask = [&] {
        // The finished in-flight entry would otherwise answer by itself. Removing it sends the
        // request through the memory cache, where the re-check is started.
        home._devicePreviewInFlight.remove(key);   // a tile built anew after the entry was dropped
        auto value = await(home._devicePreviewFuture(m));
        // Waits for the background re-check to end, so the read and repaint counts are settled
        // when ask returns.
        previewRigWaitUntil([&] { return home._lazyPreviewRefreshScheduled.isEmpty(); });
        return value;
    };

    EXPECT_EQ(ask(), original);
    EXPECT_EQ(rig.deviceReads, 1);                           // first re-check: same bytes
    EXPECT_EQ(home._devicePreviewCache.value(key), original);
    EXPECT_EQ(repaints, 0);

    rig.now = rig.now.addSecs(5);
    onDevice = updated;
    EXPECT_EQ(ask(), original);
    EXPECT_EQ(rig.deviceReads, 1);                           // within 8 s: no read

    rig.now = rig.now.addSecs(4);
    EXPECT_EQ(ask(), original);                              // served first, then re-checked
    EXPECT_EQ(rig.deviceReads, 2);
    // The outer optional says whether an answer is remembered, the inner one whether it has a
    // picture. The lookup is used instead of the memory map because a refreshed picture may be
    // held on disk only.
    EXPECT_EQ(home._cachedDevicePreview(key), std::optional<std::optional<QByteArray>>(updated));
    EXPECT_GE(repaints, 1);
    EXPECT_TRUE(rig.hasLog(QStringLiteral("Preview cache refreshed from device for lazy.")));
    EXPECT_EQ(await(home._devicePreviewFuture(m)), updated);
}

// While a mission is being sent the device must not be read for previews. What is cached is still
// shown, and anything else answers none for the moment.
TEST(DevicePreview, DuringASendOnlyCachedPreviewsAreServedAndNoReadStarts)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    home._selectedDevice = device(ConnectionType::adb);
    rig.deviceRead = [](const Device &, const Mission &) { return std::optional<QByteArray>("bytes"); };
    const Mission cached = deviceMission(QStringLiteral("cached"), 100);
    const Mission fresh = deviceMission(QStringLiteral("fresh"), 200);
    home._devicePreviewCache.insert(home._deviceMissionPreviewCacheKey(*home._selectedDevice, cached), QByteArray("old"));
    home._isSending = true;

    EXPECT_EQ(await(home._devicePreviewFuture(cached)), QByteArray("old"));
    EXPECT_EQ(await(home._devicePreviewFuture(fresh)), std::nullopt);
    // Even a forced re-check gives way to a running send.
    home._triggerForcedLazyPreviewRefreshForMissions(*home._selectedDevice, {cached, fresh});
    // Gives any queued read the chance to run. Without this a count of zero would prove little.
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.deviceReads, 0);
    // The none given during the send must leave no entry behind. Otherwise the request after the
    // send would get it again and "fresh" would stay without its picture.
    EXPECT_TRUE(home._devicePreviewInFlight.isEmpty());

    home._isSending = false;
    EXPECT_EQ(await(home._devicePreviewFuture(fresh)), QByteArray("bytes"));
    EXPECT_EQ(rig.deviceReads, 1);
}

// A load that was running when the pause came must stop without leaving a result. Its none says
// only that it was interrupted, not that the mission has no picture, so it must not be cached.
TEST(DevicePreview, PauseDropsLoadsStartedBeforeIt)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    home._selectedDevice = device(ConnectionType::mtp);
    const Mission m = deviceMission(QStringLiteral("paused"), 300);
    // The first read misses; the pause lands while the load waits to try again.
    rig.deviceRead = [&](const Device &, const Mission &) {
        // Pausing from inside the read puts the pause at an exact point: after the first attempt
        // has begun and before its retry.
        home._pauseDeviceBackgroundFetches();
        return std::optional<QByteArray>();
    };
    EXPECT_EQ(await(home._devicePreviewFuture(m)), std::nullopt);
    // MTP would normally try three times, so a single read shows that the load noticed the pause.
    EXPECT_EQ(rig.deviceReads, 1);
    EXPECT_TRUE(home._devicePreviewInFlight.isEmpty());
    EXPECT_TRUE(home._devicePreviewCache.isEmpty());
    EXPECT_TRUE(rig.hasLog(QStringLiteral("Device background fetches paused.")));
}

// Once the bytes are in a disk slot, memory keeps just their SHA-256. That is enough to tell
// whether a later device read brought something new, and the picture itself is read back when
// asked for.
TEST(DevicePreview, APreviewSafeOnDiskIsKeptInMemoryOnlyAsADigestAndRechecksStillSeeChanges)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    home._selectedDevice = device(ConnectionType::adb);
    const Mission m = deviceMission(QStringLiteral("digest"), 9000);
    const QString key = home._deviceMissionPreviewCacheKey(*home._selectedDevice, m);
    const QByteArray first = previewRigPng(0xff202020, 160, 120);
    const QByteArray second = previewRigPng(0xff909090, 160, 120);
    QByteArray onDevice = first;
    rig.deviceRead = [&](const Device &, const Mission &) { return std::optional<QByteArray>(onDevice); };
    // The slot name is the stable hash of the full key, so the test can find the file without
    // going through the home page.
    const QString slot = *home._devicePreviewDiskCacheDir + QLatin1Char('/') + HomePageState::_stableCacheKey(key)
        + QStringLiteral(".bin");
    auto slotBytes = [&] {
        QFile file(slot);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    EXPECT_EQ(await(home._devicePreviewFuture(m)), first);
    EXPECT_EQ(slotBytes(), first);
    EXPECT_FALSE(home._devicePreviewCache.contains(key));
    EXPECT_EQ(home._devicePreviewOnDisk.value(key), QCryptographicHash::hash(first, QCryptographicHash::Sha256));
    EXPECT_TRUE(home._devicePreviewInFlight.value(key).released);

    // Asked again (a dialog, a tile made anew): read back from the slot, with no device read.
    EXPECT_EQ(await(home._devicePreviewFuture(m)), first);
    EXPECT_EQ(rig.deviceReads, 1);

    // The re-check compares digests: the same picture changes nothing, a new one replaces it.
    const struct {
        QByteArray device;
        // The counts are running totals. The last step offers the second picture again and stays
        // at 1, which shows that the refresh replaced the remembered digest too; against the old
        // one it would count as a change again.
        int refreshes;
    } steps[] = {{first, 0}, {second, 1}, {second, 1}};
    for (const auto &step : steps) {
        onDevice = step.device;
        // rig.now isn't moved between the steps, so the forced re-check is not held back by the
        // eight-second limit.
        home._triggerForcedLazyPreviewRefreshForMissions(*home._selectedDevice, {m});
        ASSERT_TRUE(previewRigWaitUntil([&] { return home._lazyPreviewRefreshScheduled.isEmpty(); }));
        EXPECT_EQ(rig.countLogs(QStringLiteral("Preview cache refreshed from device for digest.")), step.refreshes);
        EXPECT_EQ(await(home._devicePreviewFuture(m)), step.device);
        EXPECT_EQ(slotBytes(), step.device);
        EXPECT_FALSE(home._devicePreviewCache.contains(key));
    }

    // Without a disk cache the bytes stay in memory, as before.
    QTemporaryDir bare;
    PreviewRig memoryOnly(bare.path());
    memoryOnly.addMissionServices();
    memoryOnly.home()._selectedDevice = device(ConnectionType::adb);
    memoryOnly.deviceRead = [&](const Device &, const Mission &) { return std::optional<QByteArray>(first); };
    EXPECT_EQ(await(memoryOnly.home()._devicePreviewFuture(m)), first);
    EXPECT_EQ(memoryOnly.home()._devicePreviewCache.value(key), first);
    EXPECT_TRUE(memoryOnly.home()._devicePreviewOnDisk.isEmpty());
}

// After a send the picture is already known, so seeding stores it in the caches and saves a device
// read. Invalidation is the reverse and has to clear memory, the in-flight entry and the disk slot
// together, since any one left over could bring the old picture back.
TEST(DevicePreview, SeedingServesAtOnceAndInvalidationForgetsMemoryAndDisk)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.initDiskCaches();
    rig.addMissionServices();
    auto &home = rig.home();
    const Device d = device(ConnectionType::adb);
    home._selectedDevice = d;
    const Mission m = deviceMission(QStringLiteral("seeded"), 400);
    // These bytes are no image at all, which works because the cache stores them without decoding.
    home._seedDevicePreviewCacheForMission(d, m, QByteArray("sent-picture"));
    auto future = home._devicePreviewFuture(m);
    EXPECT_TRUE(future.isFinished());
    EXPECT_EQ(await(future), QByteArray("sent-picture"));
    EXPECT_EQ(rig.deviceReads, 0);
    EXPECT_EQ(filesIn(*home._devicePreviewDiskCacheDir, QStringLiteral("*.bin")).size(), 1);

    // The time differs from the seeded mission, 999 instead of 400, and so does the full key. The
    // entry must be found all the same, because a mission changes its modified time when it is
    // written again.
    home._invalidateDevicePreviewCacheForMission(d, m.withModifiedAt(QDateTime::fromMSecsSinceEpoch(999)));
    EXPECT_TRUE(home._devicePreviewCache.isEmpty());
    EXPECT_TRUE(home._devicePreviewInFlight.isEmpty());
    EXPECT_TRUE(filesIn(*home._devicePreviewDiskCacheDir, QStringLiteral("*.bin")).isEmpty());
    EXPECT_TRUE(rig.hasLog(QStringLiteral("Device preview cache invalidated for mission seeded.")));
}

// ---- Mission list updates and background counting -----------------------------------------

TEST(DeviceMissions, UpsertKeepsTheOrderAndFollowsTheSelectionByPath)
{
    // The list is kept newest first, and missions are matched by their kmz path. The flag at the
    // end of the call decides whether the mission becomes the selected one.
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    auto &home = rig.home();
    home._missions = {deviceMission(QStringLiteral("b"), 300), deviceMission(QStringLiteral("a"), 100)};
    home._selectedMission = home._missions[1];
    // "a" moves from 100 to 500 and so passes "b" at 300. It replaces the old entry instead of
    // adding one, and the selection, which is a separate copy, has to be refreshed or it would
    // lack the new count.
    home._upsertDeviceMission(deviceMission(QStringLiteral("a"), 500).withWaypointCount(12), false);
    ASSERT_EQ(home._missions.size(), 2);
    EXPECT_EQ(home._missions[0].uuid, QStringLiteral("a"));
    EXPECT_EQ(home._selectedMission->waypointCount, 12);
    // At 200 "c" goes to the end of the list, and it becomes the selection only because of the
    // flag.
    home._upsertDeviceMission(deviceMission(QStringLiteral("c"), 200), true);
    QStringList order;
    for (const Mission &m : home._missions)
        order << m.uuid;
    EXPECT_EQ(order, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(home._selectedMission->uuid, QStringLiteral("c"));
}

// Five of six missions need a count. In twos they go as m0 m2, m3 m4, m5; in fours as m0 m2 m3 m4,
// then m5. The batch size depends on the connection type.
TEST(DeviceMissions, BackgroundCountingFillsCountsInBatchesAndDoesNotRetryFailures)
{
    const struct {
        ConnectionType type;
        int batch;
    } cases[] = {{ConnectionType::iosAfc, 2}, {ConnectionType::mtp, 4}};
    for (const auto &c : cases) {
        QTemporaryDir dir;
        PreviewRig rig(dir.path());
        rig.addMissionServices();
        auto &home = rig.home();
        const Device d = device(c.type);
        home._selectedDevice = d;
        for (int i = 0; i < 6; ++i)
            home._missions.append(deviceMission(QStringLiteral("m%1").arg(i), 1000 - i));
        home._missions[1] = home._missions[1].withWaypointCount(3);   // already counted by the listing
        int batchAtFirstAnswer = -1;
        rig.countWaypoints = [&](const Mission &m) -> std::optional<int> {
            // Notes how many counts had been requested when the first answer was given. Requests
            // of one batch start together, so this number is the batch size.
            if (batchAtFirstAnswer < 0)
                batchAtFirstAnswer = static_cast<int>(rig.countedKmzPaths.size());
            // One failure in the middle of the list must neither stop the batch nor keep the later
            // missions from being counted.
            if (m.uuid == QStringLiteral("m2"))
                throw std::runtime_error("read failed");
            return m.uuid.mid(1).toInt() + 10;
        };
        home._startMissionWaypointBackground(d);
        // m5 is in the last batch with either batch size, so once it has a count the earlier ones
        // have been dealt with.
        ASSERT_TRUE(previewRigWaitUntil([&] { return home._missions[5].waypointCount.has_value(); }));
        EXPECT_EQ(batchAtFirstAnswer, c.batch);
        EXPECT_EQ(home._missions[0].waypointCount, 10);
        EXPECT_EQ(home._missions[1].waypointCount, 3);
        EXPECT_EQ(home._missions[2].waypointCount, std::nullopt);
        // The fake count is the number in the uuid plus ten, so m5 gives 15. A result stored on
        // the wrong mission would show up as a wrong value.
        EXPECT_EQ(home._missions[5].waypointCount, 15);
        EXPECT_TRUE(rig.hasLog(QStringLiteral("Waypoint count load failed for m2 (")));
        // A second start finds nothing left to count: the failed one is not retried.
        home._startMissionWaypointBackground(d);
        QCoreApplication::processEvents();
        // Six missions less m1, which already had its count. m2 failed but appears only once, as
        // the second start asked for nothing.
        EXPECT_EQ(rig.countedKmzPaths.size(), 5);
    }
}

// Counting shares the device with transfers. While one runs, the background task keeps polling in
// steps of 250 ms and asks for no counts.
TEST(DeviceMissions, CountingWaitsWhileATransferRunsAndStopsWhenPaused)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    rig.addMissionServices();
    auto &home = rig.home();
    const Device d = device(ConnectionType::adb);
    home._selectedDevice = d;
    home._missions = {deviceMission(QStringLiteral("x"), 10)};
    home._isDownloading = true;
    home._startMissionWaypointBackground(d);
    // Several waits prove that the task is alive and polling, so the empty list of paths below is
    // not simply a task that never started.
    ASSERT_TRUE(previewRigWaitUntil([&] { return rig.waits.size() >= 3; }));
    EXPECT_TRUE(rig.countedKmzPaths.isEmpty());
    EXPECT_EQ(rig.waits.first(), 250);
    // The pause must come before the download flag is cleared. The other way round, the polling
    // task could see the device free and start counting.
    home._pauseMissionWaypointBackground();
    home._isDownloading = false;
    // Gives a task that is still pending a chance to go on, so the check below would catch one
    // that ignored the pause.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.countedKmzPaths.isEmpty());
    // The mission still has no count after the pause, so resuming takes it up again, this time
    // with no transfer in the way.
    home._resumeMissionWaypointBackgroundForSelectedDevice();
    ASSERT_TRUE(previewRigWaitUntil([&] { return home._missions[0].waypointCount.has_value(); }));
}
