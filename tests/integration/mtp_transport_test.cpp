// The MTP transport against the real mtp_bridge serving a folder (--root), with the bridge's
// fault injection and run trace; and the mounted-volume back end on real folders.

#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/platform/app_paths.h"
#include "core/transports/mtp_transport.h"
#include "support/adb_sim.h"
#include "support/qt_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <utime.h>

using namespace zelvo;
using zelvo::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Registering from a namespace-scope initializer puts the environment in place before
// RUN_ALL_TESTS starts, so its setup runs ahead of the first test. GoogleTest owns the object
// passed to it, so nothing here may delete the pointer.
const auto *const qtEnv = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment(true));

// The wrapper script gives this serial to the bridge and nativeDevice puts it into the device id,
// so both sides must use this one constant for requests to find the device.
const QString kSerial = QStringLiteral("ZBMTP0001");
// This is both a folder under the served root and the storage name that device paths begin with.
// Changing it means changing kWaypoint too, which repeats the text.
const QString kStorage = QStringLiteral("Internal shared storage");
const QString kWaypoint = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");

// ASSERT_TRUE returns from this helper alone: when the file cannot be opened the test is marked
// failed, but the calling test body carries on. Existing content is truncated, so a second call
// replaces the file.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A missing file and an empty file both give an empty array. Comparing the result with non-empty
// bytes therefore also proves that the file exists, and tracedRuns can be called before a trace
// has been written.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Builds the id by hand instead of listing devices, so that no "devices" run is added to the trace
// and tests can count just the runs of the operation they call.
Device nativeDevice(const QString &selector = kSerial)
{
    return Device{QStringLiteral("mtp-native:") + selector, QStringLiteral("MTP Phone"), ConnectionType::mtp};
}

// One start/end pair of a bridge run from the trace.
struct TracedRun {
    qint64 pid = 0;
    // Both times are in nanoseconds, as the retry-wait test relies on when it compares their
    // difference with 1400LL * 1000 * 1000.
    qint64 start = 0;
    // Stays 0 when the trace has no end line for the process, which is how the ordering test spots
    // a run that did not finish.
    qint64 end = 0;
    // The whole command line after the time, so the wrapper's fixed options come before the
    // transport's own command.
    QString arguments;
};

// Runs the transport against a bridge process that serves a temporary folder as if it were a
// phone. SetUp writes a wrapper script that binds the bridge to this test's root, fault file and
// trace file; a test then prepares files on the host, optionally injects a fault, calls the
// transport and checks the host folder, the result or the trace. The transport's settings are
// static, so they are reset around every test.
class MtpBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        MtpTransport::resetForTesting();
        root = dir.path() + QStringLiteral("/phone");
        // The folders directly under the root become the device's storages, so these two account
        // for the two entries the listing test expects.
        QDir().mkpath(root + QLatin1Char('/') + kStorage);
        QDir().mkpath(root + QStringLiteral("/disk"));
        faults = dir.path() + QStringLiteral("/faults.txt");
        trace = dir.path() + QStringLiteral("/trace.txt");
        // Has to follow the assignments above, because the script text takes in root, faults and
        // trace as they are at the time of the call.
        writeWrapper(QStringLiteral("--serial"), kSerial, QStringLiteral("--model"), QStringLiteral("Pixel 7"));
        // With no adb devices there is no name to borrow, and the results do not depend on a phone
        // plugged into the test machine. A test that needs an adb name installs its own lister.
        MtpTransport::setAdbDeviceLister([]() -> QCoro::Task<QList<Device>> { co_return QList<Device>{}; });
        // Short waits keep the retry tests fast. The first value is the wait before a put is
        // retried, which the 1500 ms test sets back to a long one.
        MtpTransport::setRetryWaitsMs(30, 10);
        // The machine's own mounts stay out of these tests.
        MtpTransport::setMountContainerFoldersOverride(QStringList{});
    }
    void TearDown() override { MtpTransport::resetForTesting(); }

    // The transport runs this script, which runs the real bridge on the test's folder.
    void writeWrapper(const QString &a, const QString &b, const QString &c, const QString &d)
    {
        // The file name is fixed, so another call rewrites the same script. That lets a test
        // change the device's identity after SetUp, and error texts can be matched against
        // "bridge.sh".
        const QString wrapper = dir.path() + QStringLiteral("/bridge.sh");
        // exec replaces the shell with the bridge, so the process the transport started is the
        // bridge itself and stopping it on a timeout leaves no child behind. The quotes keep
        // "Pixel 7" one argument and turn an empty value into an empty argument instead of
        // dropping it. The multi-argument arg() substitutes in a single pass, so a percent sign in
        // a path is not taken for a placeholder. "$@" adds the transport's own command last.
        const QString script = QStringLiteral("#!/bin/sh\nexec '%1' --root '%2' --faults '%3' --trace '%4' %5 '%6' %7 '%8' \"$@\"\n")
                                   .arg(QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/mtp_bridge"), root, faults, trace, a, b, c, d);
        writeFile(wrapper, script.toUtf8());
        // A newly written file has no execute permission, and without it the transport could not
        // start the script.
        QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        MtpTransport::setBridgePathOverride(wrapper);
    }

    // Overwrites the whole rule file, so a new rule replaces the former one. In the tests below
    // runs=1 spoils a single run, runs=-1 spoils them all, and only= limits the fault to one
    // bridge command.
    void injectFault(const QString &rule) { writeFile(faults, rule.toUtf8()); }

    // Maps a device path that starts with a storage name to the served folder, so tests can
    // prepare and inspect files without a bridge run that would show up in the trace.
    QString hostPath(const QString &devicePath) const { return root + QLatin1Char('/') + devicePath; }

    // Pairs the trace lines by process id. For example "start 41 100 mtime S a b" followed by "end
    // 41 180" gives one run with pid 41, start 100, end 180 and arguments "mtime S a b".
    QList<TracedRun> tracedRuns() const
    {
        QMap<qint64, TracedRun> byPid;
        // The map sorts by process id, which says nothing about time, so the sequence of the start
        // lines is kept separately.
        QList<qint64> order;
        for (const QString &line : QString::fromUtf8(readFile(trace)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList parts = line.split(QLatin1Char(' '));
            // value() gives an empty string for a missing field, which converts to 0, so a short
            // line does not cause an out-of-range access.
            const qint64 pid = parts.value(1).toLongLong();
            if (parts.first() == QStringLiteral("start")) {
                order << pid;
                // Splitting on spaces also broke up arguments that contain them, such as the
                // storage name; joining from the fourth field on restores the text.
                byPid[pid] = TracedRun{pid, parts.value(2).toLongLong(), 0, parts.mid(3).join(QLatin1Char(' '))};
            } else {
                // An end without a start creates a map entry, but its pid is not in order, so it
                // does not appear in the result.
                byPid[pid].end = parts.value(2).toLongLong();
            }
        }
        QList<TracedRun> runs;
        for (qint64 pid : order)
            runs << byPid.value(pid);
        return runs;
    }

    QTemporaryDir dir;
    QString root;
    QString faults;
    QString trace;
    // Constructed before SetUp runs, so the transport has to pick up the static settings when it
    // is called and not in its constructor.
    MtpTransport transport;
};

// ---------------------------------------------------------------------------- listing

TEST_F(MtpBridgeTest, ListsTheBridgeDeviceAndItsStorages)
{
    const QList<Device> devices = zelvo::syncWait(transport.getConnectedDevices());
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0].id, QStringLiteral("mtp-native:ZBMTP0001"));
    EXPECT_EQ(devices[0].name, QStringLiteral("MTP Pixel 7"));
    EXPECT_EQ(devices[0].connectionType, ConnectionType::mtp);

    const QList<MtpStorageInfo> storages = zelvo::syncWait(transport.listNativeStorages(devices[0]));
    ASSERT_EQ(storages.size(), 2);
    // The same id can stand in for the storage name in a path: the read and write test below uses
    // "mtp-storage-65537/Android".
    EXPECT_EQ(storages[0].id, QStringLiteral("65537"));
    EXPECT_EQ(storages[0].description, kStorage);
    EXPECT_EQ(storages[1].description, QStringLiteral("disk"));
}

TEST_F(MtpBridgeTest, LoneDeviceWithoutNamesBorrowsTheSingleAdbName)
{
    // Replaces the SetUp script, so the model name is gone as well: the bridge gets an empty
    // serial and the literal text "null" as its friendly name, and neither may end up in the
    // device's name.
    writeWrapper(QStringLiteral("--serial"), QString(), QStringLiteral("--friendly"), QStringLiteral("null"));
    MtpTransport::setAdbDeviceLister([]() -> QCoro::Task<QList<Device>> {
        // The padding is deliberate: the expected name "MTP Demo Pixel" shows that the borrowed
        // name is trimmed.
        co_return QList<Device>{Device{QStringLiteral("R5CT"), QStringLiteral("  Demo Pixel  "), ConnectionType::adb}};
    });
    const QList<Device> devices = zelvo::syncWait(transport.getConnectedDevices());
    ASSERT_EQ(devices.size(), 1);
    // No serial: the bridge's own key (vendor, product, bus, device) names it.
    EXPECT_THAT(devices[0].id.toStdString(), ::testing::MatchesRegex("mtp-native:mtp-1d6b-0104-b1-d[0-9]+"));
    EXPECT_EQ(devices[0].name, QStringLiteral("MTP Demo Pixel"));
}

TEST_F(MtpBridgeTest, DeviceHeldByAnotherProgramIsReportedAsDetectedButUnreadable)
{
    // The run exits with 0, so the exit code reveals nothing and the transport has to recognise
    // the locked device from the message text.
    injectFault(QStringLiteral("runs=1\nonly=devices\nexit=0\nmessage=Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel 7, "
                               "serial=2B201FDH: unable to initialize device. libusb_claim_interface() = -3\n"));
    try {
        zelvo::syncWait(transport.getConnectedDevices());
        // Reached when nothing was thrown. An exception of another type passes the catch below and
        // GoogleTest reports it as a failure.
        FAIL() << "expected an error";
    } catch (const StateError &e) {
        EXPECT_THAT(e.text().toStdString(), HasSubstr("MTP_DETECTED_BUT_UNREADABLE: MTP device detected but cannot be accessed."));
    }
}

TEST_F(MtpBridgeTest, StuckBridgeListingStillListsMountedPhones)
{
    const QString gvfs = dir.path() + QStringLiteral("/gvfs");
    // The Android folder inside the storage marks this mount as a phone; the mount tests below
    // show that a mount without phone storage is not listed.
    QDir().mkpath(gvfs + QStringLiteral("/mtp:host=Google_Pixel_7_2B201FDH/Internal shared storage/Android"));
    MtpTransport::setTimeLimitScalePercent(1); // 40 s -> 400 ms
    // The device list is requested twice in this test and both bridge runs must hang, hence
    // runs=-1.
    injectFault(QStringLiteral("runs=-1\nonly=devices\nmode=hang\n"));

    MtpTransport::setMountContainerFoldersOverride(QStringList{gvfs});
    const QList<Device> devices = zelvo::syncWait(transport.getConnectedDevices());
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(devices[0].id.startsWith(QStringLiteral("mtp-fs:")));

    // With no mount the failure is the caller's.
    MtpTransport::setMountContainerFoldersOverride(QStringList{});
    EXPECT_THROW(zelvo::syncWait(transport.getConnectedDevices()), TimeoutError);
}

// ---------------------------------------------------------------------------- file operations

TEST_F(MtpBridgeTest, ReadsListsAndWritesThroughTheBridge)
{
    const Device device = nativeDevice();
    const QString mission = kWaypoint + QStringLiteral("/0B7F3A1E-1111-4222-8333-944455556666");
    writeFile(hostPath(mission + QStringLiteral("/0B7F3A1E-1111-4222-8333-944455556666.kmz")), "old kmz");
    writeFile(hostPath(mission + QStringLiteral("/empty.bin")), QByteArray());
    QDir().mkpath(hostPath(kWaypoint + QStringLiteral("/map_preview")));
    // The time is set after the files are in place, because creating an entry in a folder updates
    // the folder's own modification time.
    const utimbuf times{1700000000, 1700000000};
    ASSERT_EQ(::utime(QFile::encodeName(hostPath(mission)).constData(), &times), 0);

    // The expected list holds the two folders by bare name, without their parent path.
    EXPECT_THAT(zelvo::syncWait(transport.listDirectories(device, kWaypoint)),
                ElementsAre(QStringLiteral("0B7F3A1E-1111-4222-8333-944455556666"), QStringLiteral("map_preview")));
    EXPECT_TRUE(zelvo::syncWait(transport.listDirectories(device, kWaypoint + QStringLiteral("/nope"))).isEmpty());
    // Android was never created explicitly: it exists because writeFile makes all the parent
    // folders of the mission path.
    EXPECT_TRUE(zelvo::syncWait(transport.directoryExists(device, QStringLiteral("mtp-storage-65537/Android"))));
    EXPECT_FALSE(zelvo::syncWait(transport.fileExists(device, mission)));
    EXPECT_TRUE(zelvo::syncWait(transport.fileExists(device, mission + QStringLiteral("/empty.bin"))));
    EXPECT_EQ(zelvo::syncWait(transport.getLastModified(device, mission)), QDateTime::fromSecsSinceEpoch(1700000000));
    EXPECT_EQ(zelvo::syncWait(transport.getLastModified(device, mission + QStringLiteral("/nope"))), std::nullopt);

    // An empty device file is an empty byte array, not "nothing".
    const auto empty = zelvo::syncWait(transport.readFileBytes(device, mission + QStringLiteral("/empty.bin")));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->isEmpty());

    const QString local = dir.path() + QStringLiteral("/new.kmz");
    writeFile(local, "new kmz bytes");
    const QString kmz = mission + QStringLiteral("/0B7F3A1E-1111-4222-8333-944455556666.kmz");
    zelvo::syncWait(transport.pushFile(device, local, kmz));
    EXPECT_EQ(readFile(hostPath(kmz)), QByteArray("new kmz bytes"));
    // The two files are the replaced kmz and empty.bin. QDir::Hidden is needed so that a leftover
    // with a leading dot would be counted too.
    EXPECT_EQ(QDir(hostPath(mission)).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary left behind";

    const QString pulled = dir.path() + QStringLiteral("/out/pulled.kmz");
    QDir().mkpath(dir.path() + QStringLiteral("/out"));
    zelvo::syncWait(transport.pullFile(device, pulled, kmz));
    EXPECT_EQ(readFile(pulled), QByteArray("new kmz bytes"));

    // Neither X nor Y exists yet, so one call has to create both levels.
    zelvo::syncWait(transport.createDirectory(device, kWaypoint + QStringLiteral("/map_preview/X/Y")));
    EXPECT_TRUE(QFileInfo(hostPath(kWaypoint + QStringLiteral("/map_preview/X/Y"))).isDir());
    zelvo::syncWait(transport.deleteFile(device, kmz));
    EXPECT_FALSE(QFileInfo::exists(hostPath(kmz)));
    zelvo::syncWait(transport.deleteFile(device, kmz)); // already gone: no error
}

TEST_F(MtpBridgeTest, FailedReadLeavesNoTemporaryFolder)
{
    // A temporary folder of its own, so that other programs' runs in the shared one do not count.
    const QString tmp = dir.path() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    const QByteArray oldTmp = qgetenv("TMPDIR");
    // qgetenv returns an empty array both for an unset variable and for an empty one, so a
    // separate flag decides between restoring and unsetting it.
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    // QDir::tempPath() follows TMPDIR on Unix, which sends both the transport's temporary folders
    // and the checks below to the private folder.
    qputenv("TMPDIR", tmp.toLocal8Bit());
    // The guard runs on every way out, including an early return from an assertion, so the changed
    // variable does not leak into later tests.
    const auto restoreTmp = qScopeGuard([&] { hadTmp ? qputenv("TMPDIR", oldTmp) : qunsetenv("TMPDIR"); });
    const auto before = QDir(QDir::tempPath()).entryList({QStringLiteral("zelvobridge_mtp_*")});
    EXPECT_EQ(zelvo::syncWait(transport.readFileBytes(nativeDevice(), kWaypoint + QStringLiteral("/missing.kmz"))),
              std::nullopt);
    // The first read ended with a normal answer from the bridge. This one has to be stopped by the
    // time limit, which is a different path through the clean-up.
    injectFault(QStringLiteral("runs=1\nmode=hang\n"));
    MtpTransport::setTimeLimitScalePercent(3);
    EXPECT_THROW(zelvo::syncWait(transport.readFileBytes(nativeDevice(), kWaypoint + QStringLiteral("/missing.kmz"))),
                 TimeoutError);
    EXPECT_EQ(QDir(QDir::tempPath()).entryList({QStringLiteral("zelvobridge_mtp_*")}), before);
}

TEST_F(MtpBridgeTest, PullOfAMissingFileFailsWithTheBridgeReason)
{
    try {
        zelvo::syncWait(transport.pullFile(nativeDevice(), dir.path() + QStringLiteral("/x.kmz"), kWaypoint + QStringLiteral("/x.kmz")));
        FAIL() << "expected an error";
    } catch (const ProcessError &e) {
        EXPECT_THAT(e.text().toLower().toStdString(), HasSubstr("remote file not found"));
        // The command in the error text starts with the overridden path, which is the wrapper and
        // not the bridge binary, followed by the bridge command "get".
        EXPECT_THAT(e.text().toStdString(), HasSubstr("Command: " + (dir.path() + QStringLiteral("/bridge.sh get")).toStdString()));
    }
    EXPECT_EQ(tracedRuns().size(), 1) << "a missing file is not a transient failure";
}

TEST_F(MtpBridgeTest, LibmtpChatterStaysInTheLogAndOutOfTheMessage)
{
    // libusb's and libmtp's own lines share the bridge's standard error after a cable cut.
    const QString wrapper = dir.path() + QStringLiteral("/chatty.sh");
    // This script writes two lines to standard error and then execs the first wrapper, which execs
    // the bridge. All of them share one standard error stream, so the noise arrives ahead of the
    // bridge's real reason.
    writeFile(wrapper, QStringLiteral("#!/bin/sh\necho 'inep: usb_get_endpoint_status(): No such device' >&2\n"
                                      "echo 'ERROR: Could not close session!' >&2\nexec '%1' \"$@\"\n")
                           .arg(dir.path() + QStringLiteral("/bridge.sh"))
                           .toUtf8());
    QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    MtpTransport::setBridgePathOverride(wrapper);
    // The capture has to exist before the call whose log lines it is to collect.
    LogCapture log;
    try {
        zelvo::syncWait(transport.pullFile(nativeDevice(), dir.path() + QStringLiteral("/x.kmz"), kWaypoint + QStringLiteral("/x.kmz")));
        FAIL() << "expected an error";
    } catch (const ProcessError &e) {
        EXPECT_THAT(e.message().toStdString(), HasSubstr("Remote file not found"));
        EXPECT_EQ(e.message().indexOf(QStringLiteral("inep:")), -1) << e.message().toStdString();
        EXPECT_EQ(e.message().indexOf(QStringLiteral("Could not close session")), -1);
    }
    EXPECT_TRUE(log.contains(QStringLiteral("inep: usb_get_endpoint_status(): No such device")));
}

// ---------------------------------------------------------------------------- retries and faults

TEST_F(MtpBridgeTest, RetriesFollowTheFailureKind)
{
    struct Case {
        const char *name;
        QString rule;
        std::function<void(MtpTransport &)> call;
        // Counts every bridge start for the call, the first attempt included, so 1 means that
        // there was no retry.
        int expectedRuns;
    };
    const Device device = nativeDevice();
    // These calls report failure as false, nothing or an empty list instead of throwing, so the
    // result alone cannot tell one attempt from three. The trace supplies the number of attempts.
    const QList<Case> cases{
        {"transient list-dirs succeeds on the second attempt",
         QStringLiteral("runs=1\nmessage=LIBMTP PANIC: PTP_ERROR_IO reading the folder\n"),
         [&](MtpTransport &t) { EXPECT_TRUE(zelvo::syncWait(t.directoryExists(device, kStorage))); }, 2},
        {"get on a vanished device is not retried",
         QStringLiteral("runs=-1\nonly=get\nmessage=LIBMTP: No raw devices found.\n"),
         [&](MtpTransport &t) { EXPECT_EQ(zelvo::syncWait(t.readFileBytes(device, kWaypoint + QStringLiteral("/a"))), std::nullopt); }, 1},
        {"exists keeps failing: three attempts, then the last answer",
         QStringLiteral("runs=-1\nmessage=libmtp: Operation timed out\n"),
         [&](MtpTransport &t) { EXPECT_FALSE(zelvo::syncWait(t.directoryExists(device, kStorage))); }, 3},
        {"an unknown failure is final",
         QStringLiteral("runs=-1\nmessage=permission denied\n"),
         [&](MtpTransport &t) { EXPECT_TRUE(zelvo::syncWait(t.listDirectories(device, kStorage)).isEmpty()); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the runs of the earlier cases would still be in the trace and be added to
        // this case's count.
        QFile::remove(trace);
        injectFault(c.rule);
        c.call(transport);
        EXPECT_EQ(tracedRuns().size(), c.expectedRuns);
    }
}

TEST_F(MtpBridgeTest, PutOnPtpIoErrorIsTriedTwice1500MsApartThenFails)
{
    // Replaces the short waits from SetUp, since the length of the pause is what this test
    // measures.
    MtpTransport::setRetryWaitsMs(1500, 220);
    injectFault(QStringLiteral("runs=-1\nonly=put\nmessage=Send failed: PTP_ERROR_IO\n"));
    const QString local = dir.path() + QStringLiteral("/a.kmz");
    writeFile(local, "x");
    LogCapture log;
    EXPECT_THROW(zelvo::syncWait(transport.pushFile(nativeDevice(), local, kWaypoint + QStringLiteral("/a.kmz"))), ProcessError);
    const QList<TracedRun> runs = tracedRuns();
    // ASSERT stops the test here when the count is wrong, since the next check indexes both runs.
    ASSERT_EQ(runs.size(), 2);
    // Measures from the end of the first run to the start of the second, so the bridge's own
    // running time is not counted. The bound is 1.4 billion nanoseconds, or 1400 ms, which leaves
    // 100 ms of slack below the configured 1500 ms.
    EXPECT_GE(runs[1].start - runs[0].end, 1400LL * 1000 * 1000);
    EXPECT_TRUE(log.contains(QStringLiteral("[MTP] transient put failure; retrying attempt 2/2")));
}

TEST_F(MtpBridgeTest, InterruptedPutLeavesThePreviousFileWhole)
{
    const QString kmz = kWaypoint + QStringLiteral("/M/M.kmz");
    writeFile(hostPath(kmz), "the previous mission, intact");
    const QString local = dir.path() + QStringLiteral("/new.kmz");
    writeFile(local, QByteArray(4096, 'n'));
    // A put gets two attempts, so runs=2 interrupts both and makes the push fail. The fault is
    // then used up, and the second push below runs undisturbed.
    injectFault(QStringLiteral("runs=2\nonly=put\nmode=interrupt\n"));

    EXPECT_THROW(zelvo::syncWait(transport.pushFile(nativeDevice(), local, kmz)), ProcessError);
    EXPECT_EQ(readFile(hostPath(kmz)), QByteArray("the previous mission, intact"));

    // The next put replaces it and clears the half-sent leftover.
    zelvo::syncWait(transport.pushFile(nativeDevice(), local, kmz));
    EXPECT_EQ(readFile(hostPath(kmz)), QByteArray(4096, 'n'));
    EXPECT_EQ(QDir(hostPath(kWaypoint + QStringLiteral("/M"))).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("M.kmz")});
}

TEST_F(MtpBridgeTest, DeviceThatRefusesRenamesGetsDeleteThenSend)
{
    const QString kmz = kWaypoint + QStringLiteral("/M/M.kmz");
    writeFile(hostPath(kmz), "old");
    const QString local = dir.path() + QStringLiteral("/new.kmz");
    writeFile(local, "new bytes");
    injectFault(QStringLiteral("runs=1\nonly=put\nmode=refuse-rename\n"));
    LogCapture log;
    zelvo::syncWait(transport.pushFile(nativeDevice(), local, kmz));
    EXPECT_EQ(readFile(hostPath(kmz)), QByteArray("new bytes"));
    EXPECT_EQ(QDir(hostPath(kWaypoint + QStringLiteral("/M"))).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("M.kmz")});
    bool logged = false;
    for (const QString &line : log.lines())
        logged = logged || (line.contains(QStringLiteral("[MTP] exit=0")) && line.contains(QStringLiteral("refuses renames")));
    EXPECT_TRUE(logged);
}

TEST_F(MtpBridgeTest, HungRunTimesOutAndTheChainGoesOn)
{
    MtpTransport::setTimeLimitScalePercent(3); // 12 s -> 360 ms
    injectFault(QStringLiteral("runs=1\nmode=hang\n"));
    const Device device = nativeDevice();
    // QCoro tasks start when they are created, so both requests are queued before either is waited
    // for. The single hang therefore hits the first one, and the second has to wait its turn
    // behind it.
    auto first = transport.directoryExists(device, kStorage);
    auto second = transport.directoryExists(device, kStorage);
    EXPECT_THROW(zelvo::syncWait(std::move(first)), TimeoutError);
    EXPECT_TRUE(zelvo::syncWait(std::move(second)));
}

// ---------------------------------------------------------------------------- serialisation

TEST_F(MtpBridgeTest, ConcurrentRequestsRunOneAtATimeInRequestOrder)
{
    const Device device = nativeDevice();
    // A failing run in the middle must not break the chain.
    injectFault(QStringLiteral("runs=1\nonly=mtime\nmessage=permission denied\n"));
    // Tasks can be moved but not copied, which std::vector supports and QList does not.
    std::vector<QCoro::Task<bool>> exists;
    std::vector<QCoro::Task<std::optional<QDateTime>>> times;
    QStringList expected;
    // Each round issues an exists and an mtime request, giving 24 expected runs. The injected
    // failure hits the first mtime and is of a kind that is not retried, so it adds no run.
    for (int i = 0; i < 12; ++i) {
        const QString path = kStorage + QStringLiteral("/f") + QString::number(i);
        exists.push_back(transport.directoryExists(device, path));
        expected << QStringLiteral("exists ") + kSerial + QLatin1Char(' ') + path + QStringLiteral(" dir");
        times.push_back(transport.getLastModified(device, path));
        expected << QStringLiteral("mtime ") + kSerial + QLatin1Char(' ') + path;
    }
    // Waits for all the exists tasks before any mtime task, an order unlike that of the requests.
    // An alternating trace therefore comes from the transport's queue and not from the waiting.
    for (auto &task : exists)
        EXPECT_FALSE(zelvo::syncWait(std::move(task)));
    for (auto &task : times)
        EXPECT_EQ(zelvo::syncWait(std::move(task)), std::nullopt);

    const QList<TracedRun> runs = tracedRuns();
    ASSERT_EQ(runs.size(), expected.size());
    int overlaps = 0;
    for (int i = 0; i < runs.size(); ++i) {
        const QString marker = QStringLiteral("Pixel 7 "); // the wrapper's last option value
        // Cuts off the wrapper's options: "... --model Pixel 7 mtime ZBMTP0001 ..." becomes "mtime
        // ZBMTP0001 ...", the form kept in expected.
        const QString args = runs[i].arguments.mid(runs[i].arguments.indexOf(marker) + marker.size());
        EXPECT_EQ(args, expected[i]) << "run " << i;
        ASSERT_GT(runs[i].end, 0) << "run " << i << " never ended";
        // The runs are in start order, so comparing neighbours is enough: if every run starts
        // after the one before it has ended, no two can overlap.
        if (i > 0 && runs[i].start < runs[i - 1].end)
            ++overlaps;
    }
    EXPECT_EQ(overlaps, 0);
}

// ---------------------------------------------------------------------------- no bridge, mounts

class MtpMountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        MtpTransport::resetForTesting();
        gvfs = dir.path() + QStringLiteral("/gvfs");
        media = dir.path() + QStringLiteral("/media");
        // The last folder is never created, so discovery also has to cope with a container that
        // does not exist.
        MtpTransport::setMountContainerFoldersOverride(QStringList{gvfs, media, dir.path() + QStringLiteral("/absent")});
        // Nothing staged and nothing named by the environment: the bridge is unusable.
        setApplicationSupportDirectoryOverride(dir.path() + QStringLiteral("/support"));
        qunsetenv("ZELVOBRIDGE_MTP_BRIDGE");
    }
    // Both overrides are process-wide and would otherwise point later tests at a folder that is
    // deleted together with this fixture.
    void TearDown() override
    {
        MtpTransport::resetForTesting();
        setApplicationSupportDirectoryOverride(std::nullopt);
    }
    QTemporaryDir dir;
    QString gvfs;
    QString media;
};

TEST_F(MtpMountTest, ListsPhoneStorageMountsOnly)
{
    const QString phone = gvfs + QStringLiteral("/mtp:host=Google_Pixel_7_2B201FDH");
    QDir().mkpath(phone + QStringLiteral("/Internal shared storage/Android"));
    QDir().mkpath(gvfs + QStringLiteral("/mtp:host=Empty_Player_1/Music Box")); // no phone storage
    // CARD is listed because of its DCIM folder. BACKUP has neither DCIM nor Android and must be
    // left out.
    QDir().mkpath(media + QStringLiteral("/CARD/DCIM"));
    QDir().mkpath(media + QStringLiteral("/BACKUP/stuff"));
    ASSERT_FALSE(zelvo::syncWait(MtpTransport::_canUseNativeBridge())) << "no bridge is staged in this test";

    const QList<Device> devices = zelvo::syncWait(MtpTransport().getConnectedDevices());
    ASSERT_EQ(devices.size(), 2);
    // The result follows the order of the container folders given in SetUp, gvfs before media, and
    // the id carries the full host path of the mount.
    EXPECT_EQ(devices[0].id, QStringLiteral("mtp-fs:") + phone);
    // The name comes from the folder "mtp:host=Google_Pixel_7_2B201FDH": the prefix and the last
    // part, the serial, are dropped and the underscores become spaces.
    EXPECT_EQ(devices[0].name, QStringLiteral("MTP Google Pixel 7"));
    EXPECT_EQ(devices[1].id, QStringLiteral("mtp-fs:") + media + QStringLiteral("/CARD"));
    EXPECT_EQ(devices[1].name, QStringLiteral("MTP CARD"));
}

TEST_F(MtpMountTest, MountedPhoneCoversTheBridgesUnreadableDevice)
{
    const QString phone = gvfs + QStringLiteral("/mtp:host=Google_Pixel_7_2B201FDH");
    QDir().mkpath(phone + QStringLiteral("/Internal shared storage/Android"));
    // The serial in this message also ends the mount's folder name, and that is what links the
    // two. The second check swaps the serial and expects no match, although the model is still the
    // same.
    const QString locked = QStringLiteral("Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel 7, serial=2B201FDH: unable to "
                                          "initialize device");
    const QList<Device> mounts = MtpTransport::_discoverMountedDevices();
    EXPECT_TRUE(MtpTransport::_unreadableDevicesCoveredByMounts(locked, mounts));
    EXPECT_FALSE(MtpTransport::_unreadableDevicesCoveredByMounts(QString(locked).replace(QStringLiteral("2B201FDH"), QStringLiteral("OTHER1")), mounts));
    EXPECT_FALSE(MtpTransport::_unreadableDevicesCoveredByMounts(locked, {}));
}

TEST_F(MtpMountTest, FileOperationsOnAMountWithNestedAndroidFolder)
{
    const QString phone = gvfs + QStringLiteral("/mtp:host=Demo_Phone_1");
    const QString storage = phone + QStringLiteral("/Internal shared storage");
    const QString waypoint = storage + QStringLiteral("/Android/data/dji.go.v5/files/waypoint");
    QDir().mkpath(waypoint + QStringLiteral("/U1"));
    // A second storage without an Android folder, so a path that names no storage requires a
    // choice between the two.
    QDir().mkpath(phone + QStringLiteral("/SD card/DCIM"));
    writeFile(waypoint + QStringLiteral("/U1/U1.kmz"), "kmz");
    writeFile(waypoint + QStringLiteral("/U1/empty"), QByteArray());
    const Device device{QStringLiteral("mtp-fs:") + phone, QStringLiteral("MTP phone"), ConnectionType::mtp};
    MtpTransport t;

    // "Android/..." reaches the storage that holds the Android folder; device-style prefixes go.
    EXPECT_EQ(MtpTransport::_resolveFilesystemPath(device, QStringLiteral("/sdcard/Android/data/")),
              storage + QStringLiteral("/Android/data"));
    EXPECT_THAT(zelvo::syncWait(t.listDirectories(device, QStringLiteral("Android/data/dji.go.v5/files/waypoint"))),
                ElementsAre(QStringLiteral("U1")));
    EXPECT_THAT(zelvo::syncWait(t.listDirectories(device, QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint/"))),
                ElementsAre(QStringLiteral("U1")));
    EXPECT_TRUE(zelvo::syncWait(t.listDirectories(device, QStringLiteral("nope"))).isEmpty());
    // Backslashes count as separators, and "/storage/emulated/0" is dropped in the same way as
    // "/sdcard".
    EXPECT_TRUE(zelvo::syncWait(t.fileExists(device, QStringLiteral("\\storage\\emulated\\0\\Android\\data\\dji.go.v5\\files\\waypoint\\U1\\U1.kmz"))));
    const auto empty = zelvo::syncWait(t.readFileBytes(device, QStringLiteral("Android/data/dji.go.v5/files/waypoint/U1/empty")));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(zelvo::syncWait(t.readFileBytes(device, QStringLiteral("Android/nothing"))), std::nullopt);

    const QString local = dir.path() + QStringLiteral("/n.kmz");
    writeFile(local, "replacement");
    zelvo::syncWait(t.pushFile(device, local, QStringLiteral("Android/data/dji.go.v5/files/waypoint/U1/U1.kmz")));
    EXPECT_EQ(readFile(waypoint + QStringLiteral("/U1/U1.kmz")), QByteArray("replacement"));
    // The two entries are U1.kmz and the empty file; a temporary file left by the push would make
    // three.
    EXPECT_EQ(QDir(waypoint + QStringLiteral("/U1")).entryList(QDir::Files | QDir::Hidden).size(), 2);

    try {
        zelvo::syncWait(t.pullFile(device, dir.path() + QStringLiteral("/o.kmz"), QStringLiteral("Android/x.kmz")));
        FAIL();
    } catch (const FileSystemError &e) {
        EXPECT_THAT(e.text().toStdString(), HasSubstr("Remote file not found"));
        // The error carries the path as the caller wrote it, not the resolved path on the host.
        EXPECT_EQ(e.path(), QStringLiteral("Android/x.kmz"));
    }
    try {
        zelvo::syncWait(t.pushFile(device, dir.path() + QStringLiteral("/absent.kmz"), QStringLiteral("Android/x.kmz")));
        FAIL();
    } catch (const FileSystemError &e) {
        EXPECT_THAT(e.text().toStdString(), HasSubstr("Local file not found"));
    }
    // Deleting something absent and creating a folder that already exists both count as success,
    // so these two calls pass as long as nothing is thrown.
    zelvo::syncWait(t.deleteFile(device, QStringLiteral("Android/not-there")));
    zelvo::syncWait(t.createDirectory(device, QStringLiteral("Android/data/dji.go.v5/files/waypoint/U1")));
}

TEST_F(MtpMountTest, NativeIdWithoutAUsableBridgeIsNotAFilesystemDevice)
{
    // The answer is discarded: the call makes the transport probe for a bridge, so that the check
    // on the next line looks at the path after a search has been made.
    zelvo::syncWait(MtpTransport::_canUseNativeBridge());
    ASSERT_FALSE(MtpTransport::nativeBridgePath().has_value());
    try {
        // Without a bridge the request falls to the mounted-volume back end, which must reject an
        // "mtp-native:" id instead of treating the serial as a folder.
        zelvo::syncWait(MtpTransport().listDirectories(nativeDevice(), kStorage));
        FAIL();
    } catch (const ArgumentError &e) {
        EXPECT_THAT(e.text().toStdString(), HasSubstr("Not a filesystem MTP device: mtp-native:ZBMTP0001"));
    }
}

} // namespace
