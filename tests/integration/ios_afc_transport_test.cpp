// The iOS transport against the simulated iPhone, which is our real afcclient serving a folder:
// quoting, listing, the three-run mission scan, folder creation, deletes, reads, writes that
// survive a lost connection, the time limit and the messages for a locked phone.

#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/missions/mission_service.h"
#include "core/transports/ios_afc_transport.h"
#include "support/adb_sim.h"
#include "support/ios_sim.h"
#include "support/qt_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>

using namespace zelvo;
using zelvo::test::IosSim;
using zelvo::test::LogCapture;
using ::testing::HasSubstr;

namespace {

// Drives the iOS transport, and the mission service on top of it, against a simulated iPhone whose
// storage is a local folder. A test prepares files in that folder or sets a fault on the device,
// waits for a transport call to finish, then checks the answer, the files and often how many tool
// runs it cost. The run counter, time limit and pairing pause are static, so they are shared by
// all transport objects in the process. The second fixture reuses the first for odd names,
// oversized files, untrusted phones and floods of devices.
const auto *const qtApp = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment(true));

const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");
// Device paths have no leading slash here; they are relative to the app container, which is what
// host() relies on when it joins them.
const QString kRoot = QStringLiteral("Documents/wayline_mission");

// Builds the device by hand with the "ios-afc:" prefix, the same id form that getConnectedDevices
// is expected to report, so tests need no listing first.
Device iphone(const QString &udid = kUdid)
{
    return Device{QStringLiteral("ios-afc:") + udid, QStringLiteral("iPhone"), ConnectionType::iosAfc};
}

// Creates missing parent folders and replaces old content. The file is closed when the function
// returns, so a tool started afterwards sees all the bytes.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

// A file that cannot be opened reads as empty, so an empty result does not prove that the file
// exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Blocks until the coroutine is done and hands back its value. An exception from the task comes
// out here, which the tests with their own try blocks depend on.
template <typename T>
T await(QCoro::Task<T> &&task)
{
    return zelvo::syncWait(std::move(task));
}

// Turns an expected failure into a value: the ProcessError if one was thrown, nullopt if the task
// succeeded. The task's own result is dropped, and an exception of an unrelated type passes
// through and fails the test.
template <typename T>
std::optional<ProcessError> failureOf(QCoro::Task<T> &&task)
{
    try {
        zelvo::syncWait(std::move(task));
    } catch (const ProcessError &e) {
        return e;
    }
    return std::nullopt;
}

class IosAfcTransportTest : public ::testing::Test {
protected:
    IosSim sim;
    // Members are initialised in order of declaration, so sim must stay above container, whose
    // initialiser registers the phone and receives its folder.
    QString container = sim.addDevice(kUdid, QStringLiteral("Marco's iPhone"));
    IosAfcTransport transport;

    // Maps a device path to the local file behind it, so a test can plant or inspect files without
    // going through the transport under test.
    QString host(const QString &devicePath) const { return container + QLatin1Char('/') + devicePath; }
};

TEST_F(IosAfcTransportTest, PathsWithQuotesBackslashesAndSpacesReachTheToolIntact)
{
    // The last name holds a backslash directly before a quote. If only quotes were escaped, \"
    // would become \\", which a parser reads as one backslash followed by the closing quote,
    // cutting the name short.
    const QStringList names{QStringLiteral("plain.kmz"), QStringLiteral("with space.kmz"), QStringLiteral("quote \"q\".kmz"),
                            QStringLiteral("back\\slash.kmz"), QStringLiteral("both \\\" mixed.kmz")};
    QTemporaryDir local;
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString devicePath = QStringLiteral("Documents/odd dir/") + name;
        // The content includes the name, so bytes that ended up under another name would not
        // match.
        const QByteArray bytes = "bytes of " + name.toUtf8();
        writeFile(local.path() + QStringLiteral("/src"), bytes);
        QDir().mkpath(host(QStringLiteral("Documents/odd dir")));

        await(transport.pushFile(iphone(), local.path() + QStringLiteral("/src"), devicePath));
        EXPECT_EQ(readFile(host(devicePath)), bytes);
        EXPECT_TRUE(await(transport.fileExists(iphone(), devicePath)));
        EXPECT_EQ(await(transport.readFileBytes(iphone(), devicePath)), std::optional<QByteArray>(bytes));
        // The local target contains a space as well, so the quoting of both arguments of a get is
        // exercised. The index keeps the targets of the five names apart.
        const QString pulled = local.path() + QStringLiteral("/pulled ") + QString::number(names.indexOf(name));
        await(transport.pullFile(iphone(), pulled, devicePath));
        EXPECT_EQ(readFile(pulled), bytes);
    }
    QDir().mkpath(host(QStringLiteral("Documents/odd dir/sub \"folder\" two")));
    // The pushed files lie in the same folder, so this also shows that the listing leaves plain
    // files out.
    EXPECT_EQ(await(transport.listDirectories(iphone(), QStringLiteral("Documents/odd dir"))),
              QStringList{QStringLiteral("sub \"folder\" two")});
}

// Queries answer a missing path with an empty list, false or nullopt, and a delete accepts it. A
// pull has to deliver a file, so there the same situation is an error.
TEST_F(IosAfcTransportTest, MissingPathsAreEmptyAnswersNotErrors)
{
    writeFile(host(QStringLiteral("Documents/empty.bin")), {});
    EXPECT_EQ(await(transport.listDirectories(iphone(), QStringLiteral("Documents/nope"))), QStringList{});
    EXPECT_FALSE(await(transport.fileExists(iphone(), QStringLiteral("Documents/nope.kmz"))));
    EXPECT_FALSE(await(transport.directoryExists(iphone(), QStringLiteral("Documents/nope"))));
    EXPECT_TRUE(await(transport.directoryExists(iphone(), QStringLiteral("Documents"))));
    // The folder that directoryExists just confirmed must not pass as a file: the two queries
    // check the type, not mere presence.
    EXPECT_FALSE(await(transport.fileExists(iphone(), QStringLiteral("Documents"))));
    EXPECT_EQ(await(transport.getLastModified(iphone(), QStringLiteral("Documents/nope"))), std::nullopt);
    EXPECT_EQ(await(transport.readFileBytes(iphone(), QStringLiteral("Documents/nope.jpg"))), std::nullopt);
    // An empty file gives nullopt just like a missing one, so callers of readFileBytes cannot tell
    // the two apart.
    EXPECT_EQ(await(transport.readFileBytes(iphone(), QStringLiteral("Documents/empty.bin"))), std::nullopt);
    // Deleting what is not there succeeds; deleting what is there removes it.
    await(transport.deleteFile(iphone(), QStringLiteral("Documents/nope.kmz")));
    await(transport.deleteFile(iphone(), QStringLiteral("Documents/empty.bin")));
    EXPECT_FALSE(QFileInfo::exists(host(QStringLiteral("Documents/empty.bin"))));
    // A pull of a missing file is an error, and says so.
    QTemporaryDir local;
    const auto error = failureOf(transport.pullFile(iphone(), local.path() + QStringLiteral("/x"), QStringLiteral("Documents/nope.kmz")));
    ASSERT_TRUE(error);
    EXPECT_THAT(error->text().toLower().toStdString(), HasSubstr("not found"));
}

TEST_F(IosAfcTransportTest, APreviewSavedUnderAnotherExtensionIsStillFound)
{
    // The scan assumes UUID.jpg; a missing file must not end the search for .jpeg and .png.
    const QString uuid = QStringLiteral("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
    const QString base = kRoot + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid;
    // The hex escape ends at P, which is not a hex digit, so the literal starts with byte 89
    // followed by the letters PNG.
    writeFile(host(base + QStringLiteral(".png")), "\x89PNG preview");
    Mission mission;
    mission.uuid = uuid;
    mission.kmzPath = kRoot + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    // The mission claims a .jpg that does not exist, while only the .png is on the phone. The
    // service has to go on to the other extensions instead of taking the first miss as the answer.
    mission.previewPath = base + QStringLiteral(".jpg");
    mission.hasPreview = true;
    MissionService service(std::make_shared<IosAfcTransport>(), [](const QString &) {});
    EXPECT_EQ(await(service.loadPreviewBytes(iphone(), mission)), std::optional<QByteArray>("\x89PNG preview"));
}

TEST_F(IosAfcTransportTest, LastModifiedComesFromTheToolsNanosecondTime)
{
    const QString path = host(QStringLiteral("Documents/a.kmz"));
    writeFile(path, "x");
    const QDateTime when = QDateTime::fromSecsSinceEpoch(1700000123, Qt::UTC);
    QFile file(path);
    // setFileTime works on an open file, hence the reopening after writeFile has closed it.
    file.open(QIODevice::ReadWrite);
    file.setFileTime(when, QFileDevice::FileModificationTime);
    file.close();
    const auto modified = await(transport.getLastModified(iphone(), QStringLiteral("Documents/a.kmz")));
    ASSERT_TRUE(modified);
    // Comparing milliseconds since the epoch checks the instant regardless of time zone:
    // 1700000123 s must come back as 1700000123000 ms. The next check then requires the value to
    // be expressed in local time.
    EXPECT_EQ(modified->toMSecsSinceEpoch(), when.toMSecsSinceEpoch());
    EXPECT_EQ(modified->timeSpec(), Qt::LocalTime);
}

TEST_F(IosAfcTransportTest, InfoWithoutJsonBodyIsNeitherFileNorFolder)
{
    writeFile(host(QStringLiteral("Documents/a.kmz")), "x");
    // Both paths exist on the phone, so the two false answers come from the reply lacking its JSON
    // body. Such a reply is not an error either, since await would have thrown.
    sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QStringLiteral("info-as-text")});
    EXPECT_FALSE(await(transport.fileExists(iphone(), QStringLiteral("Documents/a.kmz"))));
    EXPECT_FALSE(await(transport.directoryExists(iphone(), QStringLiteral("Documents"))));
}

TEST_F(IosAfcTransportTest, CreateDirectoryRunsOncePerLevelAndExistingLevelsAreFine)
{
    QDir().mkpath(host(kRoot));
    const QString uuid = QStringLiteral("0B5E1C6A-7D2F-4E3A-9C1B-2A3D4E5F6A7B");
    const int before = IosAfcTransport::afcRunCount();
    await(transport.createDirectory(iphone(), kRoot + QLatin1Char('/') + uuid));
    // Documents, wayline_mission and the UUID folder make three levels. The first two already
    // exist, yet each level still costs one run.
    EXPECT_EQ(IosAfcTransport::afcRunCount() - before, 3);
    EXPECT_TRUE(QFileInfo(host(kRoot + QLatin1Char('/') + uuid)).isDir());
    // A second time every level exists.
    await(transport.createDirectory(iphone(), QStringLiteral("/") + kRoot + QLatin1Char('/') + uuid + QLatin1Char('/')));
    // A file in the way is a real failure.
    writeFile(host(QStringLiteral("Documents/blocker")), "x");
    // The blocker is a plain file, so no folder can be made beneath it. Tolerating existing levels
    // must not hide this failure.
    EXPECT_TRUE(failureOf(transport.createDirectory(iphone(), QStringLiteral("Documents/blocker/inner"))));
}

TEST_F(IosAfcTransportTest, MissionScanFindsKmzInAnyCaseSkipsFoldersWithoutOneAndTakesTimes)
{
    const QString upper = QStringLiteral("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
    const QString lower = QStringLiteral("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5e");
    const QString noKmz = QStringLiteral("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5F");
    writeFile(host(kRoot + QLatin1Char('/') + upper + QLatin1Char('/') + upper + QStringLiteral(".KMZ")), "k1");
    writeFile(host(kRoot + QLatin1Char('/') + lower + QLatin1Char('/') + lower + QStringLiteral(".kmz")), "k2");
    // Four entries must be passed over or kept apart here: this folder has a UUID name but no KMZ,
    // not-a-uuid has a KMZ but no UUID name, and map_preview holds pictures. Only the upper and
    // lower case missions count, hence the expected two.
    writeFile(host(kRoot + QLatin1Char('/') + noKmz + QStringLiteral("/notes.txt")), "n");
    writeFile(host(kRoot + QStringLiteral("/map_preview/") + upper + QLatin1Char('/') + upper + QStringLiteral(".jpg")), "j");
    writeFile(host(kRoot + QStringLiteral("/not-a-uuid/not-a-uuid.kmz")), "k");
    QFile kmz(host(kRoot + QLatin1Char('/') + upper + QLatin1Char('/') + upper + QStringLiteral(".KMZ")));
    kmz.open(QIODevice::ReadWrite);
    kmz.setFileTime(QDateTime::fromSecsSinceEpoch(1765000000, Qt::UTC), QFileDevice::FileModificationTime);
    kmz.close();

    // The same scan runs with and without the tool's prompt in its output, so the parser must find
    // the same entries either way.
    for (bool prompt : {false, true}) {
        SCOPED_TRACE(prompt ? "tool echoes its prompt" : "no prompt");
        sim.setDeviceField(kUdid, QStringLiteral("prompt"), prompt);
        const QList<QVariantMap> entries = await(transport.scanDjiFlyMissions(iphone()));
        ASSERT_EQ(entries.size(), 2);
        // Keyed by UUID so the checks do not depend on the order of the scan. The UUIDs differ in
        // their last digit as well as in case.
        QMap<QString, QVariantMap> byUuid;
        for (const auto &entry : entries)
            byUuid.insert(entry.value(QStringLiteral("uuid")).toString(), entry);
        ASSERT_TRUE(byUuid.contains(upper));
        ASSERT_TRUE(byUuid.contains(lower));
        // The path must keep the .KMZ spelling found on the phone rather than one rebuilt from the
        // UUID with a lower case extension.
        EXPECT_EQ(byUuid[upper].value(QStringLiteral("missionPath")).toString(),
                  kRoot + QLatin1Char('/') + upper + QLatin1Char('/') + upper + QStringLiteral(".KMZ"));
        EXPECT_EQ(byUuid[upper].value(QStringLiteral("previewPath")).toString(),
                  kRoot + QStringLiteral("/map_preview/") + upper + QLatin1Char('/') + upper + QStringLiteral(".jpg"));
        // Comparing with QVariant(true) also fails when the key is absent, because an invalid
        // variant is not equal to true.
        EXPECT_EQ(byUuid[upper].value(QStringLiteral("previewAvailable")), QVariant(true));
        EXPECT_EQ(byUuid[upper].value(QStringLiteral("unixSeconds")).toLongLong(), 1765000000);
    }
}

TEST_F(IosAfcTransportTest, FiftyMissionsCostThreeAfcclientRuns)
{
    sim.makeMissions(kUdid, {QStringLiteral("--missions"), QStringLiteral("50"), QStringLiteral("--seed"), QStringLiteral("3")});
    // The counter keeps growing across tests and transport objects, so only the difference between
    // two readings means anything.
    const int before = IosAfcTransport::afcRunCount();
    const QList<QVariantMap> entries = await(transport.scanDjiFlyMissions(iphone()));
    EXPECT_EQ(entries.size(), 50);
    // Three runs for fifty missions shows that the cost does not grow with one run per mission,
    // which would need at least fifty.
    EXPECT_EQ(IosAfcTransport::afcRunCount() - before, 3);

    // The catalogue takes the same path, and the missions arrive newest first with their times.
    MissionService service(std::make_shared<IosAfcTransport>(), [](const QString &) {});
    // The service owns a different transport object, but the static counter includes its runs, so
    // a new starting value is enough.
    const int beforeCatalogue = IosAfcTransport::afcRunCount();
    const QList<Mission> missions = await(service.loadMissionsForDevice(iphone()));
    EXPECT_EQ(IosAfcTransport::afcRunCount() - beforeCatalogue, 3);
    ASSERT_EQ(missions.size(), 50);
    EXPECT_EQ(missions.first().modifiedAt.toSecsSinceEpoch(), 1765000000);
    EXPECT_TRUE(missions.first().hasPreview);
}

TEST_F(IosAfcTransportTest, AHangingToolIsKilledAtItsLimitAndReportedWith124)
{
    // The limit is static and therefore reaches the transport that the fixture has already built.
    // 1000 ms is also what makes the message below read "after 1s".
    IosAfcTransport::setDefaultTimeLimitMs(1000);
    sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QStringLiteral("hang")});
    QElapsedTimer timer;
    timer.start();
    const auto error = failureOf(transport.fileExists(iphone(), QStringLiteral("Documents")));
    ASSERT_TRUE(error);
    // 124 is the exit code the timeout command uses, which lets callers tell a time limit from a
    // failure of the tool itself.
    EXPECT_EQ(error->exitCode(), 124);
    EXPECT_EQ(error->message(), QStringLiteral("afcclient timeout after 1s"));
    // Ten times the limit leaves room for a slow machine while still proving that the hanging tool
    // was not waited for.
    EXPECT_LT(timer.elapsed(), 10000);
}

TEST_F(IosAfcTransportTest, APutCutOffHalfWayLeavesThePreviousFileWhole)
{
    const QString target = kRoot + QStringLiteral("/M/M.kmz");
    // Old and new content differ in both letter and length, so a truncated or partly overwritten
    // target cannot pass for either.
    const QByteArray previous(4000, 'p');
    writeFile(host(target), previous);
    QTemporaryDir local;
    const QByteArray next(200000, 'n');
    writeFile(local.path() + QStringLiteral("/new.kmz"), next);

    // The put breaks off after 100000 of the 200000 bytes, well past the size of the old file.
    // Writing straight into the target would already have destroyed it by then.
    sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QStringLiteral("put-interrupt-after=100000")});
    const auto error = failureOf(transport.pushFile(iphone(), local.path() + QStringLiteral("/new.kmz"), target));
    ASSERT_TRUE(error);
    EXPECT_EQ(readFile(host(target)), previous);

    // The next complete put replaces it, leftovers included.
    sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{});
    await(transport.pushFile(iphone(), local.path() + QStringLiteral("/new.kmz"), target));
    EXPECT_EQ(readFile(host(target)), next);
    // Hidden files are listed too, so a temporary file left by the broken put would show up beside
    // M.kmz.
    EXPECT_EQ(QDir(host(kRoot + QStringLiteral("/M"))).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("M.kmz")});
}

TEST_F(IosAfcTransportTest, ALockedPhoneOrAMissingAppTellsTheUserWhatToDo)
{
    struct Case {
        const char *fault;
        const char *phrase;
    };
    for (const Case &c : {Case{"locked", "Unlock the iPhone and tap Trust on it, then try again"},
                          Case{"not-installed", "is not installed on this iPhone"},
                          Case{"no-usbmuxd", "usbmuxd is not running"}}) {
        SCOPED_TRACE(c.fault);
        sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QString::fromLatin1(c.fault)});
        MissionService service(std::make_shared<IosAfcTransport>(), [](const QString &) {});
        // The service reports an AppError, while failureOf catches ProcessError, so the exception
        // is handled here by hand. ADD_FAILURE does not end the test, and the remaining cases
        // still run.
        try {
            await(service.loadMissionsForDevice(iphone()));
            ADD_FAILURE() << "the mission load succeeded";
        } catch (const AppError &e) {
            EXPECT_THAT(e.text().toStdString(), HasSubstr(c.phrase));
            // Not mistaken for a missing file or an existing folder.
            EXPECT_FALSE(IosAfcTransport::_containsNotFound(e.text()));
        }
    }
}

TEST_F(IosAfcTransportTest, DevicesAreListedWithTheirNamesAndNothingWithoutUsbmuxd)
{
    sim.addDevice(QStringLiteral("00008030-001122334455002E"), QStringLiteral("iPad Pro"));
    // The fixture's phone was registered first, so the checks by index expect the listing to keep
    // the order of registration.
    const QList<Device> devices = await(transport.getConnectedDevices());
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].id, QStringLiteral("ios-afc:") + kUdid);
    EXPECT_EQ(devices[0].name, QStringLiteral("Marco's iPhone"));
    EXPECT_EQ(devices[0].connectionType, ConnectionType::iosAfc);
    EXPECT_EQ(devices[1].name, QStringLiteral("iPad Pro"));

    sim.setUsbmuxdRunning(false);
    LogCapture log;
    EXPECT_TRUE(await(transport.getConnectedDevices()).isEmpty());
    // The second query finds the same condition again; the single captured line shows that it is
    // logged once, not per query.
    EXPECT_TRUE(await(transport.getConnectedDevices()).isEmpty());
    const auto lines = log.lines().filter(QStringLiteral("usbmuxd"));
    EXPECT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
}

} // namespace

namespace {

// Adds nothing to the fixture and exists to give these tests a suite name of their own. Each test
// still gets a new simulator, container and transport.
class IosAfcHostileTest : public IosAfcTransportTest {};

TEST_F(IosAfcHostileTest, APathWithALineBreakOrControlCharacterIsRefusedByEveryCommandAndRunsNothing)
{
    const QString victim = QStringLiteral("Documents/victim.kmz");
    writeFile(host(victim), "keep me");
    QTemporaryDir local;
    const QString goodLocal = local.path() + QStringLiteral("/good.kmz");
    writeFile(goodLocal, "local bytes");
    const QString goodRemote = QStringLiteral("Documents/good.kmz");
    writeFile(host(goodRemote), "remote bytes");

    // Besides the ASCII control characters the list holds U+0085 and U+2028, which Unicode treats
    // as line breaks and a check for codes below 0x20 would miss.
    for (const QString &separator : {QStringLiteral("\n"), QStringLiteral("\r"), QStringLiteral("\x1b"), QStringLiteral("\t"),
                                     QString(QChar(0x85)), QString(QChar(0x2028))}) {
        // With a newline as separator this path becomes three lines: Documents/a, then rm
        // Documents/victim.kmz, then z. A tool that reads one command per line would run the
        // middle one as a delete.
        const QString remote = QStringLiteral("Documents/a") + separator + QStringLiteral("rm ") + victim + separator + QStringLiteral("z");
        const QString localPath = local.path() + QStringLiteral("/dl") + separator + QStringLiteral("rm ") + victim + separator
                                  + QStringLiteral("z");
        // The lambdas capture by reference, so they must be called within this pass of the loop,
        // while remote and localPath still exist. Get and put appear twice because each takes a
        // device path and a local path, and either could carry the separator.
        const QList<std::pair<const char *, std::function<void()>>> commands{
            {"ls", [&] { await(transport.listDirectories(iphone(), remote)); }},
            {"info (file)", [&] { await(transport.fileExists(iphone(), remote)); }},
            {"info (folder)", [&] { await(transport.directoryExists(iphone(), remote)); }},
            {"info (time)", [&] { await(transport.getLastModified(iphone(), remote)); }},
            {"get (read)", [&] { await(transport.readFileBytes(iphone(), remote)); }},
            {"get (device path)", [&] { await(transport.pullFile(iphone(), goodLocal + QStringLiteral(".out"), remote)); }},
            {"get (local path)", [&] { await(transport.pullFile(iphone(), localPath, goodRemote)); }},
            {"put (device path)", [&] { await(transport.pushFile(iphone(), goodLocal, remote)); }},
            {"put (local path)", [&] { await(transport.pushFile(iphone(), localPath, goodRemote)); }},
            {"mkdir", [&] { await(transport.createDirectory(iphone(), remote)); }},
            {"rm", [&] { await(transport.deleteFile(iphone(), remote)); }},
            {"commit", [&] { await(transport.commitFiles(iphone(), {{goodLocal, remote}})); }},
        };
        for (const auto &[label, run] : commands) {
            SCOPED_TRACE(std::string(label) + " with U+" + QString::number(separator.at(0).unicode(), 16).toStdString());
            const int runsBefore = IosAfcTransport::afcRunCount();
            try {
                run();
                ADD_FAILURE() << "accepted";
            } catch (const ArgumentError &e) {
                EXPECT_THAT(e.text().toStdString(), HasSubstr("line break or another control character"));
            }
            // An unchanged counter shows that the path was refused before afcclient was started,
            // not rejected by the tool.
            EXPECT_EQ(IosAfcTransport::afcRunCount(), runsBefore);
            EXPECT_EQ(readFile(host(victim)), QByteArray("keep me"));
        }
    }
    // Nothing was left beside the local target either.
    EXPECT_EQ(QDir(local.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("good.kmz")});
}

TEST_F(IosAfcHostileTest, NamesThatLookLikeCommandLanguageReachTheToolAsTheirOwnFile)
{
    // Quoted by the transport, split by afcclient's own parser: each name must name exactly
    // its file, whatever quotes, backslashes, spaces or command words it holds.
    const QStringList names{QStringLiteral("plain.kmz"),        QStringLiteral(" leading and trailing "),
                            QStringLiteral("quote\"in"),        QStringLiteral("\""),
                            QStringLiteral("\\"),               QStringLiteral("ends with backslash\\"),
                            QStringLiteral("\\\" both"),        QStringLiteral("it's"),
                            QStringLiteral("#MB:END"),          QStringLiteral("x\" ; rm \"victim.kmz"),
                            QStringLiteral("$(touch pwned)"),   QStringLiteral("Ünïcødé 漢字 🚁"),
                            QStringLiteral("-rf"),              QStringLiteral("a  b\\\\c")};
    const QString folder = QStringLiteral("Documents/rt");
    writeFile(host(folder + QStringLiteral("/victim.kmz")), "victim");
    // All files exist before the first is handled, so a name wrongly split or shortened into
    // another one would hit a real file and be noticed.
    for (const QString &name : names)
        writeFile(host(folder + QLatin1Char('/') + name), "bytes of " + name.toUtf8());
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString path = folder + QLatin1Char('/') + name;
        EXPECT_TRUE(await(transport.fileExists(iphone(), path)));
        // Each file contains its own name, so reading the wrong one gives different bytes.
        EXPECT_EQ(await(transport.readFileBytes(iphone(), path)), std::optional<QByteArray>("bytes of " + name.toUtf8()));
        await(transport.deleteFile(iphone(), path));
        EXPECT_FALSE(QFileInfo::exists(host(path)));
        // Checked after each delete, since a name such as x" ; rm "victim.kmz would remove this
        // file if its quotes ended the argument.
        EXPECT_EQ(readFile(host(folder + QStringLiteral("/victim.kmz"))), QByteArray("victim"));
    }
    EXPECT_FALSE(QFileInfo::exists(host(QStringLiteral("pwned"))));
}

TEST_F(IosAfcHostileTest, AnEntryWithALineBreakIsSkippedAndAnUnreadableOneFailsTheListing)
{
    const QString root = QStringLiteral("Documents/wayline_mission");
    const QString good = QStringLiteral("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
    writeFile(host(root + QLatin1Char('/') + good + QLatin1Char('/') + good + QStringLiteral(".kmz")), "k");
    // A folder named like a mission, a line break and a command: never a second entry.
    const QString phantom = QStringLiteral("11111111-2222-3333-4444-555555555555");
    // If the listing were split at the line break, the first half would look like a valid mission
    // folder named by the phantom UUID.
    QDir().mkpath(host(root + QLatin1Char('/') + phantom + QStringLiteral("\nrm -rf ZZ")));
    // A folder whose name is not UTF-8 costs only its own line.
    ASSERT_EQ(::mkdir((QFile::encodeName(host(root)) + "/SD\xff\xfe").constData(), 0755), 0);
    // Three folders lie under the root. The two whose names cannot be used are dropped without
    // failing the listing.
    EXPECT_EQ(await(transport.listDirectories(iphone(), root)), QStringList{good});
    const QList<QVariantMap> scanned = await(transport.scanDjiFlyMissions(iphone()));
    ASSERT_EQ(scanned.size(), 1);
    EXPECT_EQ(scanned.first().value(QStringLiteral("uuid")).toString(), good);

    // Here the good folder itself cannot be examined. That must fail the whole listing, because a
    // shorter list would look as if the mission were gone from the phone.
    sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QStringLiteral("stat-fail=") + good});
    const auto error = failureOf(transport.listDirectories(iphone(), root));
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message().toStdString(), HasSubstr("Could not read every entry"));
}

TEST_F(IosAfcHostileTest, AKmzLargerThanAMissionCanBeIsLeftOutAndNeverRead)
{
    const QString root = QStringLiteral("Documents/wayline_mission");
    const QString big = QStringLiteral("B1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D");
    const QString kmz = root + QLatin1Char('/') + big + QLatin1Char('/') + big + QStringLiteral(".kmz");
    writeFile(host(kmz), "PK");
    QFile file(host(kmz));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The LL suffix makes the product a 64-bit one; 2147483648 is one more than a 32-bit int can
    // hold.
    ASSERT_TRUE(file.resize(2LL * 1024 * 1024 * 1024)); // sparse: takes no disk
    file.close();
    EXPECT_TRUE(await(transport.scanDjiFlyMissions(iphone())).isEmpty());
    // The read is given the path directly, without the scan, so the size limit has to hold in both
    // places.
    const auto error = failureOf(transport.readFileBytes(iphone(), kmz));
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message().toStdString(), HasSubstr("more than the limit"));
}

TEST_F(IosAfcHostileTest, APhoneThatDoesNotTrustThisComputerIsAskedToPairOnlyNowAndThen)
{
    const QString log = sim.tempPath() + QStringLiteral("/runs.jsonl");
    // The log receives one line per tool run, which lets the test see the arguments of runs that
    // failed.
    sim.setLogFile(log);
    sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{QStringLiteral("untrusted")});
    LogCapture capture;
    for (int i = 0; i < 3; ++i) {
        const auto error = failureOf(transport.fileExists(iphone(), QStringLiteral("Documents")));
        ASSERT_TRUE(error);
        EXPECT_THAT(error->message().toStdString(), HasSubstr("Unlock the iPhone and tap Trust"));
    }
    QStringList pairing;
    for (const QByteArray &line : readFile(log).split('\n')) {
        if (!line.trimmed().isEmpty())
            pairing << (line.contains("--no-pair") ? QStringLiteral("no-pair") : QStringLiteral("pair"));
    }
    // Only the first of three failing calls may make the phone show its pairing question; the two
    // after it fall within the pause and run with --no-pair.
    EXPECT_EQ(pairing, (QStringList{QStringLiteral("pair"), QStringLiteral("no-pair"), QStringLiteral("no-pair")}));
    // Told once, not at every request.
    EXPECT_EQ(capture.lines().filter(QStringLiteral("Asking again every")).size(), 1);

    // After the pause the phone is asked again; once it answers, nothing is held back.
    IosAfcTransport::setPairingRetryMsForTesting(0);
    failureOf(transport.fileExists(iphone(), QStringLiteral("Documents")));
    sim.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray{});
    // The long pause is back before the next call, so what lifts the restriction must be the
    // phone's successful answer and not the passing of time.
    IosAfcTransport::setPairingRetryMsForTesting(60000);
    EXPECT_TRUE(await(transport.directoryExists(iphone(), QStringLiteral("Documents"))));
    EXPECT_TRUE(await(transport.directoryExists(iphone(), QStringLiteral("Documents"))));
    const QList<QByteArray> lines = readFile(log).trimmed().split('\n');
    // Three failing calls, one retry and two successful ones make six runs. Index 3 is the retry,
    // and index 5 is the first call after a success, so both must be free to pair.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_FALSE(lines.at(3).contains("--no-pair"));
    EXPECT_FALSE(lines.at(5).contains("--no-pair"));
}

TEST_F(IosAfcHostileTest, TheRealLibraryTellsUsbmuxdNotRunningFromNoIphone)
{
    // Our afcclient on the real libimobiledevice, pointed at a usbmuxd socket that nothing
    // serves: the socket missing, and a socket file with nothing listening.
    QTemporaryDir dir;
    const QString socket = dir.path() + QStringLiteral("/usbmuxd");
    // The order matters: the first pass needs the path to be absent, and the second creates a file
    // there that stays.
    for (bool fileExists : {false, true}) {
        SCOPED_TRACE(fileExists ? "socket file without a listener" : "no socket");
        if (fileExists)
            writeFile(socket, {});
        QProcess tool;
        // Starting from the current environment keeps what the tool needs to run and changes just
        // the socket address.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), QStringLiteral("UNIX:") + socket);
        tool.setProcessEnvironment(env);
        tool.start(IosSim::afcclientBinary(), {QStringLiteral("--udid"), kUdid, QStringLiteral("--no-pair")});
        tool.write("ls /\nexit\n");
        // Closing the input gives the tool an end of file, so it cannot sit waiting for further
        // commands.
        tool.closeWriteChannel();
        ASSERT_TRUE(tool.waitForFinished(20000));
        EXPECT_NE(tool.exitCode(), 0);
        EXPECT_THAT(QString::fromUtf8(tool.readAllStandardError()).toStdString(), HasSubstr("usbmuxd is not running"));
    }
}

} // namespace

namespace {

TEST_F(IosAfcHostileTest, AFloodOfUdidsIsCutToASaneListWithEveryNameRead)
{
    // idevice_id reporting hundreds of devices (a broken usbmuxd, a hostile hub): the list stops
    // at 64, and the names of those are still read.
    for (int i = 0; i < 150; ++i)
        sim.addDevice(QStringLiteral("00008110-%1").arg(i, 16, 16, QLatin1Char('0')).toUpper(), QStringLiteral("Phone %1").arg(i));
    const QList<Device> devices = await(transport.getConnectedDevices());
    // The fixture's phone and the 150 added ones make 151, cut to 64. What remains is the
    // fixture's phone and Phone 0 to Phone 62.
    ASSERT_EQ(devices.size(), 64);
    EXPECT_EQ(devices.first().name, QStringLiteral("Marco's iPhone"));
    // The fixture's phone takes index 0, which shifts the others by one: index 63 must be Phone
    // 62. A name lookup that gave up early would show near the end of the list.
    for (qsizetype i = 1; i < devices.size(); ++i)
        EXPECT_EQ(devices.at(i).name, QStringLiteral("Phone %1").arg(i - 1));
}

} // namespace
