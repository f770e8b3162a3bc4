// Replacing a mission over MTP never loses it: the home controller's send over the real
// mtp_bridge (--root) with a fault at every step, a mounted phone whose file system refuses a
// rename onto an existing file with the replacing program killed at every step, links planted
// in a mounted phone, a Samsung-style storage name, and hostile names in a bridge listing.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/missions/mission_service.h"
#include "core/platform/app_paths.h"
#include "core/transports/mtp_transport.h"
#include "support/qt_app.h"
#include "support/mtp_home_rig.h"
#include "support/scripted_home_ui.h"
#include "support/xfer_fakes.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const auto *const qtEnv = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

const QString kUuid = QStringLiteral("6A0F7C1E-2B3D-4E5F-8A9B-0C1D2E3F4A5B");
const QString kRootTail = QStringLiteral("/Android/data/dji.go.v5/files/waypoint");

// Hidden files (leftovers of a replace) below a folder.
QStringList hiddenFilesBelow(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QLatin1Char('.')))
            found << path;
    }
    return found;
}

// A phone folder with one mission: its KMZ and its JPEG preview.
struct PhoneMission {
    QString storage; // host folder of the storage
    QString kmz;
    QString preview;
    QByteArray oldKmz = "old mission KMZ, whole";
    QByteArray oldPreview = "old preview picture";

    void lay(const QString &storageFolder)
    {
        storage = storageFolder;
        const QString root = storage + kRootTail;
        kmz = root + QLatin1Char('/') + kUuid + QLatin1Char('/') + kUuid + QStringLiteral(".kmz");
        preview = root + QStringLiteral("/map_preview/") + kUuid + QLatin1Char('/') + kUuid + QStringLiteral(".jpg");
        QDir(root).removeRecursively();
        xferWriteFile(kmz, oldKmz);
        xferWriteFile(preview, oldPreview);
    }
    // "old", "new" or "mixed" (with what each file holds).
    QString state(const QByteArray &newKmz) const
    {
        const QByteArray k = xferReadFile(kmz);
        const QByteArray p = xferReadFile(preview);
        if (k == oldKmz && p == oldPreview)
            return QStringLiteral("old");
        if (k == newKmz && !p.isEmpty() && p != oldPreview)
            return QStringLiteral("new");
        return QStringLiteral("mixed: kmz ") + (k == oldKmz ? QStringLiteral("old") : k == newKmz ? QStringLiteral("new") : QStringLiteral("other"))
               + QStringLiteral(", preview ") + (p == oldPreview ? QStringLiteral("old") : p.isEmpty() ? QStringLiteral("missing") : QStringLiteral("new"));
    }
};

// ---------------------------------------------------------------------------- the bridge

class MtpBridgeSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        setUpMtpSandbox(dir.path(), 10, 5, QStringList{});
        tmp = dir.path() + QStringLiteral("/tmp");
        phone = dir.path() + QStringLiteral("/phone");
        faults = dir.path() + QStringLiteral("/faults.txt");
        useBridgePhone(dir.path(), phone, faults, QStringLiteral("ZBSEND1"));
        localPath = dir.path() + QStringLiteral("/local/Lake loop.kmz");
        localBytes = xferMakeKmz(QStringLiteral("ZelvoRoute"), 6);
        xferWriteFile(localPath, localBytes);
    }

    void TearDown() override
    {
        endHome(home);
        tearDownMtpSandbox();
    }

    void startHome()
    {
        ui = std::make_unique<ScriptedHomeUi>();
        home = makeMtpHome(ui.get());
        ui->acceptEverything();
    }

    // Lists the phone and selects the mission; answers false when it is not listed.
    bool selectMission()
    {
        zelvo::syncWait(home->_refreshDevices());
        for (const Mission &m : home->_missions) {
            if (m.uuid == kUuid) {
                home->_selectedMission = m;
                return true;
            }
        }
        return false;
    }

    void send()
    {
        LocalMission local;
        local.fileName = QStringLiteral("Lake loop.kmz");
        local.path = localPath;
        local.modifiedAt = QFileInfo(localPath).lastModified();
        zelvo::syncWait(home->_sendLocalMissionToSelectedDevice(local));
    }

    QString shownText() const
    {
        QStringList texts;
        for (const MessageRecord &m : ui->messages)
            texts << m.text;
        return texts.join(QStringLiteral(" | "));
    }

    QTemporaryDir dir;
    QString tmp;
    QString phone;
    QString faults;
    QString localPath;
    QByteArray localBytes;
    std::unique_ptr<ScriptedHomeUi> ui;
    std::unique_ptr<HomePageState> home;
};

TEST_F(MtpBridgeSendTest, AFaultAtAnyStepLeavesTheWholeOldOrTheWholeNewMissionAndSaysWhich)
{
    // The bridge's changes in a put of KMZ and preview: 0-1 stage both, 2-3 set both old files
    // aside, 4-5 put both new ones in place, 6-7 delete the old ones. With renames refused:
    // 2 the refused rename, 3-4 markers, 5-8 rewrite both files, 9-12 clean up.
    struct Row {
        QString name;
        QString rule;
        int timeScale = 100;
        QString expect = QStringLiteral("either"); // or "old", "new"
    };
    QList<Row> rows{
        {QStringLiteral("cut during the KMZ"), QStringLiteral("runs=1\nonly=put\nmode=interrupt\nafter=0\n")},
        {QStringLiteral("cut during the preview"), QStringLiteral("runs=1\nonly=put\nmode=interrupt\nafter=1\n")},
        {QStringLiteral("rename refused"), QStringLiteral("runs=1\nonly=put\nmode=refuse-rename\n"), 100, QStringLiteral("new")},
        {QStringLiteral("rename refused, then a cut"), QStringLiteral("runs=1\nonly=put\nrefuse=rename\nmode=interrupt\nafter=5\n")},
        {QStringLiteral("rename refused, then a cut in the preview"),
         QStringLiteral("runs=1\nonly=put\nrefuse=rename\nmode=interrupt\nafter=7\n")},
        // No destructive step without the undo copy: the send stops with the device untouched.
        {QStringLiteral("the undo read fails"), QStringLiteral("runs=3\nonly=fetch\nmode=fail\nmessage=PTP_ERROR_IO while reading\n"),
         100, QStringLiteral("old")},
        {QStringLiteral("a stalled rename killed by the limit"), QStringLiteral("runs=1\nonly=put\nmode=hang\nafter=3\n"), 5},
    };
    for (int step = 0; step <= 8; ++step) {
        rows.append({QStringLiteral("phone gone before change %1").arg(step),
                     QStringLiteral("runs=1\nonly=put\nmode=gone\nafter=%1\n").arg(step)});
        rows.append({QStringLiteral("bridge killed before change %1").arg(step),
                     QStringLiteral("runs=1\nonly=put\nmode=kill\nafter=%1\n").arg(step)});
    }
    for (int step = 0; step <= 12; ++step)
        rows.append({QStringLiteral("renames refused, phone gone before change %1").arg(step),
                     QStringLiteral("runs=1\nonly=put\nrefuse=rename\nmode=gone\nafter=%1\n").arg(step)});

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        PhoneMission mission;
        mission.lay(phone + QStringLiteral("/Internal shared storage"));
        xferWriteFile(faults, QByteArray());
        MtpTransport::setTimeLimitScalePercent(100);
        startHome();
        ASSERT_TRUE(selectMission());
        int successes = 0;
        QObject::connect(home.get(), &HomePageState::sendSucceeded, [&](const QString &) { ++successes; });
        xferWriteFile(faults, row.rule.toUtf8());
        MtpTransport::setTimeLimitScalePercent(row.timeScale);

        send();

        // Right after the send: one whole mission, and the message says which.
        const QString after = mission.state(localBytes);
        if (row.expect != QStringLiteral("either"))
            EXPECT_EQ(after, row.expect);
        const QString shown = shownText();
        if (after == QStringLiteral("new")) {
            EXPECT_EQ(successes, 1) << shown.toStdString();
            EXPECT_TRUE(shown.contains(QStringLiteral("Mission sent to device"))) << shown.toStdString();
        } else {
            ASSERT_EQ(after, QStringLiteral("old"));
            EXPECT_EQ(successes, 0);
            EXPECT_TRUE(shown.contains(QStringLiteral("The mission on the device is unchanged."))
                        || shown.contains(QStringLiteral("The previous version of the mission was put back")))
                << shown.toStdString();
            EXPECT_FALSE(shown.contains(QStringLiteral("Mission sent to device")));
        }
        // The next listing leaves nothing behind, and the mission is listed.
        MtpTransport::setTimeLimitScalePercent(100);
        xferWriteFile(faults, QByteArray());
        zelvo::syncWait(MtpTransport().scanWaypointRoots(Device{QStringLiteral("mtp-native:ZBSEND1"), QStringLiteral("MTP"),
                                                                ConnectionType::mtp},
                                                         {QStringLiteral("*") + kRootTail}, QString()));
        EXPECT_EQ(mission.state(localBytes), after);
        EXPECT_EQ(hiddenFilesBelow(phone), QStringList{});
        endHome(home);
    }
}

TEST_F(MtpBridgeSendTest, AKilledPutWhoseRepairFailsIsPutRightBeforeTheUserIsTold)
{
    // Killed between setting the old files aside and putting the new ones in place: no file is
    // under the mission's own names. The repair right after fails too (the phone is away for
    // that run); putting the saved copy back goes through a put that repairs first.
    PhoneMission mission;
    mission.lay(phone + QStringLiteral("/Internal shared storage"));
    startHome();
    ASSERT_TRUE(selectMission());
    xferWriteFile(faults, "runs=1\nonly=put\nmode=kill\nafter=4\n---\nruns=1\nonly=repair\nmode=fail\nexit=3\nmessage=No raw devices found.\n");
    send();
    const QString shown = shownText();
    EXPECT_FALSE(shown.contains(QStringLiteral("Mission sent to device"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("The previous version of the mission was put back"))) << shown.toStdString();
    EXPECT_EQ(mission.state(localBytes), QStringLiteral("old"));
    EXPECT_EQ(hiddenFilesBelow(phone), QStringList{});
    // And the next send goes through.
    ASSERT_TRUE(selectMission());
    send();
    EXPECT_EQ(mission.state(localBytes), QStringLiteral("new"));
    EXPECT_EQ(hiddenFilesBelow(phone), QStringList{});
}

TEST_F(MtpBridgeSendTest, SamsungStorageNameListsPullsAndSends)
{
    PhoneMission mission;
    mission.lay(phone + QStringLiteral("/Internal storage"));
    startHome();
    ASSERT_TRUE(selectMission());
    EXPECT_EQ(home->_selectedMission->storageLabel, QStringLiteral("Internal storage"));

    // Looked up by UUID through the roots the transport's own defaults name too.
    MissionService service(std::make_shared<MtpTransport>(), nullptr);
    const Device device{QStringLiteral("mtp-native:ZBSEND1"), QStringLiteral("MTP Pixel 8"), ConnectionType::mtp};
    const auto found = zelvo::syncWait(service.loadMissionByUuid(
        device, kUuid, QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint")));
    ASSERT_TRUE(found.has_value());
    const QString pulled = dir.path() + QStringLiteral("/pulled.kmz");
    zelvo::syncWait(service.downloadMissionKmz(device, pulled, *found));
    EXPECT_EQ(xferReadFile(pulled), mission.oldKmz);

    send();
    EXPECT_EQ(mission.state(localBytes), QStringLiteral("new")) << shownText().toStdString();
}

TEST_F(MtpBridgeSendTest, NamesThatAreNotTextNeitherHideNorAddMissions)
{
    PhoneMission mission;
    mission.lay(phone + QStringLiteral("/Internal shared storage"));
    const QString root = mission.storage + kRootTail;
    // Not UTF-8, a line break that would read as a second (UUID) name, and a storage whose
    // name is not UTF-8 either.
    QDir().mkpath(root + QLatin1Char('/') + QString::fromLatin1("caf\xe9"));
    ASSERT_EQ(::mkdir((QFile::encodeName(root) + "/bad\xff\xfe").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((QFile::encodeName(root) + "/" + kUuid.toLatin1() + "\n11111111-2222-3333-4444-555555555555").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((QFile::encodeName(phone) + "/SD\xff\xfe").constData(), 0755), 0);
    startHome();
    ASSERT_TRUE(selectMission());
    QStringList uuids;
    for (const Mission &m : home->_missions)
        uuids << m.uuid;
    EXPECT_EQ(uuids, QStringList{kUuid});
    // The folder listing of the transport drops the lines that are not names.
    const Device device{QStringLiteral("mtp-native:ZBSEND1"), QStringLiteral("MTP"), ConnectionType::mtp};
    const QStringList names = zelvo::syncWait(MtpTransport().listDirectories(device, QStringLiteral("Internal shared storage") + kRootTail));
    EXPECT_FALSE(names.contains(QStringLiteral("11111111-2222-3333-4444-555555555555")));
    EXPECT_TRUE(names.contains(kUuid));
}

// ---------------------------------------------------------------------------- mounted phones

class MtpMountReplaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        MtpTransport::resetForTesting();
        mount = dir.path() + QStringLiteral("/gvfs/mtp:host=Google_Pixel_8_ZBMOUNT1");
        QDir().mkpath(mount + QStringLiteral("/Internal shared storage/Android"));
        device = Device{QStringLiteral("mtp-fs:") + mount, QStringLiteral("MTP Google Pixel 8"), ConnectionType::mtp};
        outside = dir.path() + QStringLiteral("/outside");
        QDir().mkpath(outside);
        xferWriteFile(outside + QStringLiteral("/passwd"), "outside the phone");
        newKmz = dir.path() + QStringLiteral("/new.kmz");
        newPreview = dir.path() + QStringLiteral("/new.jpg");
        xferWriteFile(newKmz, "the new mission KMZ, longer than the old one");
        xferWriteFile(newPreview, "the new preview");
    }
    void TearDown() override { MtpTransport::resetForTesting(); }

    QString devicePath(const QString &hostPath) const { return hostPath.mid(mount.size() + 1); }

    void listing()
    {
        zelvo::syncWait(MtpTransport().scanWaypointRoots(device, {QStringLiteral("*") + kRootTail}, QString()));
    }

    QTemporaryDir dir;
    QString mount;
    QString outside;
    Device device;
    QString newKmz;
    QString newPreview;
};

TEST_F(MtpMountReplaceTest, KilledAtEveryStepOnAMountThatRefusesReplacingRenames)
{
    const QByteArray newBytes = xferReadFile(newKmz);
    PhoneMission mission;
    bool ranToTheEnd = false;
    for (int step = 0; step < 40 && !ranToTheEnd; ++step) {
        SCOPED_TRACE(step);
        mission.lay(mount + QStringLiteral("/Internal shared storage"));
        QProcess helper;
        helper.start(QStringLiteral(ZELVO_BINARY_DIR "/tests/mtp_mount_replace_helper"),
                     {mount, QString::number(step), newKmz, mission.kmz, newPreview, mission.preview});
        ASSERT_TRUE(helper.waitForFinished(30000));
        ranToTheEnd = helper.exitStatus() == QProcess::NormalExit;
        if (ranToTheEnd)
            EXPECT_EQ(helper.readAllStandardOutput().trimmed(), QByteArray("state new"));
        listing();
        const QString state = mission.state(newBytes);
        EXPECT_TRUE(state == QStringLiteral("old") || state == QStringLiteral("new")) << state.toStdString();
        EXPECT_EQ(hiddenFilesBelow(mount), QStringList{});
    }
    EXPECT_TRUE(ranToTheEnd);
    EXPECT_EQ(mission.state(newBytes), QStringLiteral("new"));
}

TEST_F(MtpMountReplaceTest, LinksInsideThePhoneAreNeverFollowed)
{
    PhoneMission mission;
    mission.lay(mount + QStringLiteral("/Internal shared storage"));
    const QString root = mission.storage + kRootTail;
    const QByteArray outsideBefore = xferReadFile(outside + QStringLiteral("/passwd"));

    // A KMZ that is a link to a file outside the phone.
    const QString linkedUuid = QStringLiteral("11111111-2222-3333-4444-555555555555");
    const QString linkedKmz = root + QLatin1Char('/') + linkedUuid + QLatin1Char('/') + linkedUuid + QStringLiteral(".kmz");
    QDir().mkpath(QFileInfo(linkedKmz).absolutePath());
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/passwd"), linkedKmz));
    // A mission folder that is a link to a folder outside.
    const QString folderUuid = QStringLiteral("22222222-2222-3333-4444-555555555555");
    ASSERT_TRUE(QFile::link(outside, root + QLatin1Char('/') + folderUuid));
    // Links planted under the names a replace uses.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/passwd"), QFileInfo(mission.kmz).absolutePath() + QStringLiteral("/.") + kUuid
                                                                      + QStringLiteral(".kmz.zbold")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/passwd"), QFileInfo(mission.kmz).absolutePath() + QStringLiteral("/.") + kUuid
                                                                      + QStringLiteral(".kmz.zbpart-44-planted")));

    MtpTransport transport;
    const MtpScan scan = zelvo::syncWait(transport.scanWaypointRoots(device, {QStringLiteral("*") + kRootTail}, QString()));
    QStringList listed;
    for (const MtpScannedRoot &r : scan.roots)
        for (const MtpScannedMission &m : r.missions)
            listed << m.uuid + QLatin1Char(':') + QString::number(m.kmzSize);
    listed.sort();
    // The linked folder is no mission; the linked KMZ has no size (it is not read).
    EXPECT_EQ(listed, (QStringList{QStringLiteral("11111111-2222-3333-4444-555555555555:-1"),
                                   kUuid + QLatin1Char(':') + QString::number(mission.oldKmz.size())}));

    const QString linkedKmzPath = devicePath(linkedKmz);
    EXPECT_FALSE(zelvo::syncWait(transport.readFileBytes(device, linkedKmzPath)).has_value());
    EXPECT_THROW(zelvo::syncWait(transport.pullFile(device, dir.path() + QStringLiteral("/pulled.kmz"), linkedKmzPath)),
                 FileSystemError);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/pulled.kmz")));
    QList<QPair<QString, QString>> intoLink{qMakePair(newKmz, linkedKmzPath)};
    EXPECT_THROW(zelvo::syncWait(transport.replaceFiles(device, intoLink)), MtpReplaceError);
    const QString throughFolder = devicePath(root + QLatin1Char('/') + folderUuid + QLatin1Char('/') + folderUuid + QStringLiteral(".kmz"));
    QList<QPair<QString, QString>> intoLinkedFolder{qMakePair(newKmz, throughFolder)};
    EXPECT_THROW(zelvo::syncWait(transport.replaceFiles(device, intoLinkedFolder)), MtpReplaceError);

    // A real mission beside the planted links is replaced, and the links are gone, unfollowed.
    QList<QPair<QString, QString>> real{qMakePair(newKmz, devicePath(mission.kmz)), qMakePair(newPreview, devicePath(mission.preview))};
    zelvo::syncWait(transport.replaceFiles(device, real));
    EXPECT_EQ(xferReadFile(mission.kmz), xferReadFile(newKmz));
    EXPECT_EQ(QDir(outside).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("passwd")});
    EXPECT_EQ(xferReadFile(outside + QStringLiteral("/passwd")), outsideBefore);
    EXPECT_EQ(hiddenFilesBelow(QFileInfo(mission.kmz).absolutePath()), QStringList{});
}

// A mounted phone that stops answering at one step of a replace (as a hung gvfs does inside a
// file call): the step blocks until the test lets it go.
class StallAtStep {
public:
    explicit StallAtStep(int step) : _step(step) {}
    void operator()(int step)
    {
        if (step != _step)
            return;
        std::unique_lock lock(_mutex);
        _reached = true;
        // A stall on the UI thread would stop the whole program: note it and go on, so the
        // test fails instead of hanging.
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            _onUiThread = true;
            return;
        }
        _released.wait_for(lock, std::chrono::seconds(60), [this] { return _release; });
    }
    void release()
    {
        std::lock_guard lock(_mutex);
        _release = true;
        _released.notify_all();
    }
    bool reached()
    {
        std::lock_guard lock(_mutex);
        return _reached;
    }
    bool onUiThread()
    {
        std::lock_guard lock(_mutex);
        return _onUiThread;
    }

private:
    int _step;
    std::mutex _mutex;
    std::condition_variable _released;
    bool _release = false;
    bool _reached = false;
    bool _onUiThread = false;
};

TEST_F(MtpMountReplaceTest, AMountThatStopsAnsweringTimesOutAndSaysWhatThePhoneHolds)
{
    // The changes of a replace of KMZ and preview: 0-1 stage both, 2-3 set both old files aside,
    // 4-5 put both new ones in place, 6-7 delete the old ones.
    const QByteArray newBytes = xferReadFile(newKmz);
    for (int step = 0; step <= 7; ++step) {
        SCOPED_TRACE(step);
        PhoneMission mission;
        mission.lay(mount + QStringLiteral("/Internal shared storage"));
        auto stall = std::make_shared<StallAtStep>(step);
        MtpTransport::setMountReplaceStepHook([stall](int s) { (*stall)(s); });
        MtpTransport::setTimeLimitScalePercent(10); // 15 s -> 1.5 s: room for the steps before the stall on a busy machine
        MtpTransport transport;
        QList<QPair<QString, QString>> files{qMakePair(newKmz, devicePath(mission.kmz)),
                                             qMakePair(newPreview, devicePath(mission.preview))};
        std::optional<MtpReplaceState> reported;
        QString message;
        try {
            zelvo::syncWait(transport.replaceFiles(device, files));
        } catch (const MtpReplaceError &e) {
            reported = e.state();
            message = e.text();
        }
        EXPECT_TRUE(stall->reached());
        EXPECT_FALSE(stall->onUiThread());
        ASSERT_TRUE(reported.has_value()) << "the replace did not time out";
        EXPECT_TRUE(message.contains(QStringLiteral("did not answer"))) << message.toStdString();
        if (step <= 1) {
            // Still staging: the mission's own files were never touched, and the stuck work
            // stops before it touches them.
            EXPECT_EQ(*reported, MtpReplaceState::old);
            EXPECT_EQ(mission.state(newBytes), QStringLiteral("old"));
        } else {
            // The swap had begun: only its end can tell, and it ends whole.
            EXPECT_EQ(*reported, MtpReplaceState::unknown);
        }

        stall->release();
        MtpTransport::setTimeLimitScalePercent(100);
        MtpTransport::setMountReplaceStepHook(nullptr);
        // The listing waits for the stuck work on the same phone and repairs what it left.
        listing();
        const QString state = mission.state(newBytes);
        EXPECT_EQ(state, step <= 1 ? QStringLiteral("old") : QStringLiteral("new"));
        EXPECT_EQ(hiddenFilesBelow(mount), QStringList{});
    }
}

TEST_F(MtpMountReplaceTest, AReadThatBlocksTimesOutWithoutHoldingTheProgram)
{
    // A KMZ whose open blocks (a named pipe with no writer stands in for a hung gvfs read).
    PhoneMission mission;
    mission.lay(mount + QStringLiteral("/Internal shared storage"));
    ASSERT_TRUE(QFile::remove(mission.kmz));
    ASSERT_EQ(::mkfifo(QFile::encodeName(mission.kmz).constData(), 0644), 0);
    MtpTransport::setTimeLimitScalePercent(2);
    MtpTransport transport;
    const QString pulled = dir.path() + QStringLiteral("/pulled.kmz");

    EXPECT_THROW(zelvo::syncWait(transport.readFileBytes(device, devicePath(mission.kmz))), TimeoutError);
    // Later work on the same phone waits behind the stuck read, and its caller is not held either.
    EXPECT_THROW(zelvo::syncWait(transport.pullFile(device, pulled, devicePath(mission.kmz))), TimeoutError);

    // Once the pipe answers, the stuck reads end (a pipe is no mission file), and the same
    // phone is served again.
    const int writer = ::open(QFile::encodeName(mission.kmz).constData(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ::close(writer);
    MtpTransport::setTimeLimitScalePercent(100);
    EXPECT_EQ(zelvo::syncWait(transport.readFileBytes(device, devicePath(mission.preview))), mission.oldPreview);
    EXPECT_FALSE(QFileInfo::exists(pulled));
}

} // namespace
