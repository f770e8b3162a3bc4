// An iPhone that fails at every step of a send, a pull, a download, a restore and a listing, as
// zelvobridge-cli meets it: our real afcclient serving a folder, killed at a byte of a put or a
// get, losing the phone between two commands or between two renames, unable to read an entry.
// Afterwards the phone holds the whole old mission or the whole new one, the message says which,
// no local file is ever partial and a listing that could not be read whole is never complete.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/platform/app_paths.h"
#include "core/process/process_runner.h"
#include "core/transports/ios_afc_transport.h"
#include "support/ios_sim.h"
#include "support/ios_window.h"
#include "support/kmz_fixture.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <signal.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const auto *const qtApp = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");
const QString kId = QStringLiteral("ios-afc:") + kUdid;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

// Runs the event loop until the condition holds; false when it still does not after limitMs.
bool eventually(const std::function<bool()> &condition, int limitMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

class IosFaultTableTest : public ::testing::Test {
protected:
    struct Run {
        int exitCode = -1;
        QString out;
    };

    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        container = ios.addDevice(kUdid, QStringLiteral("Demo iPhone 15"));
        missions = ios.makeMissions(kUdid, {QStringLiteral("--missions"), QStringLiteral("3"), QStringLiteral("--seed"), QStringLiteral("9")});
        ASSERT_EQ(missions.size(), 3);
        uuid = missions[2].value(QStringLiteral("uuid")).toString();
        kmzHost = host(missions[2].value(QStringLiteral("kmz")).toString());
        previewHost = host(missions[2].value(QStringLiteral("preview")).toString());
        oldKmz = readFile(kmzHost);
        oldPreview = readFile(previewHost);
        ASSERT_FALSE(oldKmz.isEmpty());
        ASSERT_FALSE(oldPreview.isEmpty());
        localKmz = makeTypicalMissionKmz(40, 2, QStringLiteral("zelvoBridge"));
        ASSERT_GT(localKmz.size(), 2000);
        localFile = work.path() + QStringLiteral("/Plan.kmz");
        writeFile(localFile, localKmz);
    }

    QString host(const QString &devicePath) const
    {
        QString path = devicePath;
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        return container + QLatin1Char('/') + path;
    }

    void setFaults(const QStringList &faults)
    {
        ios.setDeviceField(kUdid, QStringLiteral("faults"), QJsonArray::fromStringList(faults));
    }

    Run cli(const QStringList &arguments)
    {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), work.path() + QStringLiteral("/data"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(ZELVO_BINARY_DIR "/zelvobridge-cli"), arguments);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(120000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
    }

    // The mission's two files as they were, nothing beside them.
    void resetMission()
    {
        setFaults({});
        for (const QString &folder : {QFileInfo(kmzHost).path(), QFileInfo(previewHost).path()}) {
            for (const QString &name : entriesOf(folder))
                QFile::remove(folder + QLatin1Char('/') + name);
        }
        writeFile(kmzHost, oldKmz);
        writeFile(previewHost, oldPreview);
    }

    enum class Held { oldMission, newMission, mixed };
    Held held() const
    {
        const QByteArray kmz = readFile(kmzHost);
        const QByteArray preview = readFile(previewHost);
        if (kmz == oldKmz && preview == oldPreview)
            return Held::oldMission;
        if (kmz == localKmz && preview != oldPreview && preview.startsWith("\xff\xd8"))
            return Held::newMission;
        return Held::mixed;
    }

    QStringList leftovers() const
    {
        QStringList found;
        for (const QString &folder : {QFileInfo(kmzHost).path(), QFileInfo(previewHost).path()}) {
            for (const QString &name : entriesOf(folder)) {
                if (name.startsWith(QLatin1Char('.')))
                    found << name;
            }
        }
        return found;
    }

    QTemporaryDir work;
    IosSim ios;
    QString container;
    QList<QJsonObject> missions;
    QString uuid;
    QString kmzHost;
    QString previewHost;
    QByteArray oldKmz;
    QByteArray oldPreview;
    QByteArray localKmz;
    QString localFile;
};

TEST_F(IosFaultTableTest, ASendCutAtAnyStepLeavesTheWholeOldOrTheWholeNewMissionAndSaysWhich)
{
    enum class Expect { unchanged, replaced, whole };
    struct Case {
        QStringList faults;
        Expect expect;
        const char *phrase; // in the message, when the outcome is known
    };
    const QString unchanged = QStringLiteral("The mission on the device is unchanged.");
    const QList<Case> cases{
        {{}, Expect::replaced, "Mission sent to device"},
        // Reading the current files for the undo copy.
        {{QStringLiteral("kill-at-get-byte=600")}, Expect::unchanged, nullptr},
        // Writing the staged KMZ, between the two puts, and the staged preview.
        {{QStringLiteral("kill-at-put-byte=1000")}, Expect::unchanged, nullptr},
        {{QStringLiteral("kill-before=put:2")}, Expect::unchanged, nullptr},
        {{QStringLiteral("gone-before=put:2")}, Expect::unchanged, nullptr},
        {{QStringLiteral("write-fail=.jpg")}, Expect::unchanged, "No space left on device"},
        {{QStringLiteral("stat-fail=.zelvo-new")}, Expect::unchanged, nullptr},
        {{QStringLiteral("kill-before=commit")}, Expect::unchanged, nullptr},
        // Between the renames that put the files in place, and before the clean-up.
        {{QStringLiteral("gone-after-op=rename:1")}, Expect::whole, nullptr},
        {{QStringLiteral("kill-after-op=rename:2")}, Expect::whole, nullptr},
        {{QStringLiteral("kill-after-op=rename:3")}, Expect::whole, nullptr},
        {{QStringLiteral("kill-after-op=rename:4")}, Expect::whole, nullptr},
    };
    for (const Case &c : cases) {
        const QString label = c.faults.isEmpty() ? QStringLiteral("no fault") : c.faults.join(QLatin1Char(' '));
        SCOPED_TRACE(label.toStdString());
        resetMission();
        setFaults(c.faults);
        const Run send = cli({QStringLiteral("send"), kId, localFile, uuid, QStringLiteral("--yes")});
        setFaults({});

        switch (c.expect) {
        case Expect::replaced:
            EXPECT_EQ(send.exitCode, 0) << send.out.toStdString();
            EXPECT_EQ(held(), Held::newMission);
            break;
        case Expect::unchanged:
            EXPECT_NE(send.exitCode, 0) << send.out.toStdString();
            EXPECT_FALSE(send.out.contains(QStringLiteral("Mission sent to device"))) << send.out.toStdString();
            EXPECT_TRUE(send.out.contains(unchanged)) << send.out.toStdString();
            EXPECT_EQ(held(), Held::oldMission);
            break;
        case Expect::whole:
            EXPECT_NE(send.exitCode, 0) << send.out.toStdString();
            EXPECT_FALSE(send.out.contains(QStringLiteral("Mission sent to device"))) << send.out.toStdString();
            break;
        }
        if (c.phrase)
            EXPECT_TRUE(send.out.contains(QString::fromLatin1(c.phrase))) << send.out.toStdString();

        // The next contact (a listing) finishes or undoes what the cut left.
        const Run list = cli({QStringLiteral("missions"), kId});
        EXPECT_EQ(list.exitCode, 0) << list.out.toStdString();
        EXPECT_TRUE(list.out.contains(uuid)) << list.out.toStdString();
        EXPECT_NE(held(), Held::mixed) << "KMZ " << readFile(kmzHost).size() << " bytes, preview "
                                       << readFile(previewHost).size() << " bytes";
        EXPECT_EQ(leftovers(), QStringList{});
    }
}

TEST_F(IosFaultTableTest, PullAndDownloadCutShortLeaveNoPartialFile)
{
    const QString folder = work.path() + QStringLiteral("/out");
    const QString target = folder + QStringLiteral("/OUT.kmz");
    writeFile(target, "the previous file");
    const QString existing = folder + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    writeFile(existing, "an earlier download");
    const QStringList before = entriesOf(folder);

    for (const QString &fault : {QStringLiteral("kill-at-get-byte=600"), QStringLiteral("gone-before=get")}) {
        SCOPED_TRACE(fault.toStdString());
        setFaults({fault});
        const Run pull = cli({QStringLiteral("pull"), kId, uuid, target});
        EXPECT_NE(pull.exitCode, 0) << pull.out.toStdString();
        EXPECT_FALSE(pull.out.contains(QStringLiteral("Saved"))) << pull.out.toStdString();
        const Run download = cli({QStringLiteral("download"), kId, uuid, folder, QStringLiteral("--yes")});
        EXPECT_NE(download.exitCode, 0) << download.out.toStdString();
        EXPECT_EQ(readFile(target), QByteArray("the previous file"));
        EXPECT_EQ(readFile(existing), QByteArray("an earlier download"));
        EXPECT_EQ(entriesOf(folder), before);
    }

    setFaults({});
    const Run pull = cli({QStringLiteral("pull"), kId, uuid, target});
    EXPECT_EQ(pull.exitCode, 0) << pull.out.toStdString();
    EXPECT_EQ(readFile(target), oldKmz);
    EXPECT_EQ(entriesOf(folder), before);
}

TEST_F(IosFaultTableTest, ADamagedSavedVersionIsNeverWrittenOntoThePhone)
{
    const Run send = cli({QStringLiteral("send"), kId, localFile, uuid, QStringLiteral("--yes")});
    ASSERT_EQ(send.exitCode, 0) << send.out.toStdString();
    ASSERT_EQ(readFile(kmzHost), localKmz);

    // The copy kept before the send, cut to 600 bytes on disk.
    QString saved;
    QDirIterator it(work.path() + QStringLiteral("/data"), {QStringLiteral("*.kmz")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (readFile(path) == oldKmz)
            saved = path;
    }
    ASSERT_FALSE(saved.isEmpty());
    writeFile(saved, oldKmz.left(600));

    const Run restore = cli({QStringLiteral("restore"), kId, uuid, QStringLiteral("--yes")});
    EXPECT_NE(restore.exitCode, 0) << restore.out.toStdString();
    EXPECT_FALSE(restore.out.contains(QStringLiteral("restored"), Qt::CaseInsensitive) &&
                 !restore.out.contains(QStringLiteral("cannot be restored")))
        << restore.out.toStdString();
    EXPECT_TRUE(restore.out.contains(QStringLiteral("damaged"))) << restore.out.toStdString();
    EXPECT_EQ(readFile(kmzHost), localKmz);
}

TEST_F(IosFaultTableTest, AListingThatCannotBeReadWholeIsNeverReportedAsComplete)
{
    enum class Expect { fails, complete, completeOrFails };
    struct Case {
        const char *label;
        QJsonObject fields;
        Expect expect;
    };
    const auto faults = [](const QString &fault) { return QJsonObject{{QStringLiteral("faults"), QJsonArray{fault}}}; };
    const auto runFaults = [](const QString &runs, const QString &fault) {
        return QJsonObject{{QStringLiteral("run_faults"), QJsonObject{{runs, QJsonArray{fault}}}}};
    };
    const QList<Case> cases{
        // An entry of the mission folder whose information cannot be read.
        {"stat failure", faults(QStringLiteral("stat-fail=") + missions[1].value(QStringLiteral("uuid")).toString()), Expect::fails},
        // The phone gone right after the mission folder was read.
        {"phone gone after the first read", runFaults(QStringLiteral("2+"), QStringLiteral("no-device")), Expect::fails},
        // Lost or killed in the middle of every run that reads several folders: the slower
        // folder walk may still read everything, or the listing fails; never a part of it.
        {"phone lost mid-run", faults(QStringLiteral("gone-before=ls:2")), Expect::completeOrFails},
        {"killed mid-run", faults(QStringLiteral("kill-before=ls:3")), Expect::completeOrFails},
        // Lost for a moment: the second try reads everything.
        {"phone lost once", runFaults(QStringLiteral("2"), QStringLiteral("gone-before=ls:2")), Expect::complete},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        setFaults({});
        ios.setDeviceField(kUdid, QStringLiteral("run_faults"), QJsonObject{});
        for (auto field = c.fields.begin(); field != c.fields.end(); ++field)
            ios.setDeviceField(kUdid, field.key(), field.value());
        const Run run = cli({QStringLiteral("missions"), kId});
        int listed = 0;
        for (const QJsonObject &mission : missions)
            listed += run.out.contains(mission.value(QStringLiteral("uuid")).toString()) ? 1 : 0;
        const bool complete = run.exitCode == 0 && listed == 3;
        const bool failed = run.exitCode != 0;
        switch (c.expect) {
        case Expect::fails:
            EXPECT_TRUE(failed) << run.out.toStdString();
            break;
        case Expect::complete:
            EXPECT_TRUE(complete) << run.out.toStdString();
            break;
        case Expect::completeOrFails:
            EXPECT_TRUE(complete || failed) << run.out.toStdString();
            break;
        }
    }
    ios.setDeviceField(kUdid, QStringLiteral("run_faults"), QJsonObject{});
}

TEST_F(IosFaultTableTest, TheWindowKeepsTheListItHadWhenARescanFails)
{
    setApplicationSupportDirectoryOverride(work.path() + QStringLiteral("/support"));
    ScriptedHomeUi ui;
    auto home = iosWindow(ui);
    syncWait(home->_refreshDevices(false));
    ASSERT_TRUE(home->_selectedDevice);
    syncWait(home->_loadMissionsForSelectedDevice());
    ASSERT_EQ(home->_missions.size(), 3);

    ios.setDeviceField(kUdid, QStringLiteral("run_faults"), QJsonObject{{QStringLiteral("2+"), QJsonArray{QStringLiteral("no-device")}}});
    syncWait(home->_loadMissionsForSelectedDevice());
    EXPECT_EQ(home->_missions.size(), 3);
    ios.setDeviceField(kUdid, QStringLiteral("run_faults"), QJsonObject{});
    bool told = false;
    for (const auto &message : ui.messages)
        told = told || message.text.contains(QStringLiteral("Could not read all missions on Demo iPhone 15"));
    EXPECT_TRUE(told);

    // A phone that does not trust the computer is asked to tap Trust in the list itself.
    home->_missions.clear();
    home->_missionsDeviceKey.reset();
    setFaults({QStringLiteral("untrusted")});
    syncWait(home->_loadMissionsForSelectedDevice());
    EXPECT_TRUE(home->_missionScanNeedsTrust);

    home.reset();
    setApplicationSupportDirectoryOverride(std::nullopt);
}

TEST_F(IosFaultTableTest, AnotherDeviceChosenOrTheWindowClosedEndsTheReadsUnderWay)
{
    setApplicationSupportDirectoryOverride(work.path() + QStringLiteral("/support"));
    const QString udidB = QStringLiteral("00008120-0011223344556677");
    ios.addDevice(udidB, QStringLiteral("Second iPhone"));
    QStringList missionsOfB;
    for (const QJsonObject &m : ios.makeMissions(udidB, {QStringLiteral("--missions"), QStringLiteral("2"), QStringLiteral("--seed"), QStringLiteral("4")}))
        missionsOfB << m.value(QStringLiteral("uuid")).toString();
    ASSERT_EQ(missionsOfB.size(), 2);
    // A hung read would end at its own time limit otherwise: far beyond the wait below.
    IosAfcTransport::setDefaultTimeLimitMs(600000);
    ScriptedHomeUi ui;
    auto home = iosWindow(ui);
    home->_appVersion = QStringLiteral("1.0.0"); // previews are served only once it is known
    syncWait(home->_refreshDevices(false));
    auto deviceOf = [&](const QString &udid) {
        for (const Device &d : home->_devices) {
            if (d.id.endsWith(udid))
                return d;
        }
        ADD_FAILURE() << "no device " << udid.toStdString();
        return Device{};
    };
    const Device a = deviceOf(kUdid);
    const Device b = deviceOf(udidB);
    syncWait(home->_onDeviceChosen(b));
    syncWait(home->_onDeviceChosen(a));
    ASSERT_EQ(home->_missions.size(), 3);

    // From now on every afcclient command on A waits for ever: the preview read and the
    // waypoint counting stay under way until they are ended.
    setFaults({QStringLiteral("hang")});
    const Mission mission = home->_missions.first();
    const QString previewKey = home->_deviceMissionPreviewCacheKey(a, mission);
    ASSERT_FALSE(home->_cachedDevicePreview(previewKey));
    const auto preview = home->_devicePreviewFuture(mission);
    const QString groupA = deviceReadGroup(a);
    ASSERT_TRUE(eventually([&] { return !runningChildProcessIds(groupA).isEmpty(); }));
    const QList<qint64> readsOfA = runningChildProcessIds(groupA);
    ASSERT_FALSE(preview.isFinished());

    syncWait(home->_onDeviceChosen(b));
    ASSERT_TRUE(eventually([&] { return runningChildProcessIds(groupA).isEmpty() && preview.isFinished(); }));
    for (const qint64 pid : readsOfA)
        EXPECT_FALSE(processExists(pid)) << pid;
    // B's list stands, and nothing of A's ended reads was kept: no "no preview" for the mission,
    // so coming back to A reads it again.
    QStringList listed;
    for (const Mission &m : home->_missions)
        listed << m.uuid;
    listed.sort();
    missionsOfB.sort();
    EXPECT_EQ(listed, missionsOfB);
    EXPECT_FALSE(home->_cachedDevicePreview(previewKey));
    EXPECT_FALSE(home->_devicePreviewInFlight.contains(previewKey));
    for (const QString &line : home->_uiLogLines)
        EXPECT_FALSE(line.contains(QStringLiteral("Preview load failed"))) << line.toStdString();

    // A phone that hangs while the window closes: nothing of it is left running.
    ios.setDeviceField(udidB, QStringLiteral("faults"), QJsonArray{QStringLiteral("hang")});
    const auto previewB = home->_devicePreviewFuture(home->_missions.first());
    const QString groupB = deviceReadGroup(b);
    ASSERT_TRUE(eventually([&] { return !runningChildProcessIds(groupB).isEmpty(); }));
    const QList<qint64> readsOfB = runningChildProcessIds(groupB);
    ASSERT_FALSE(previewB.isFinished());
    home.reset();
    for (const qint64 pid : readsOfB)
        EXPECT_FALSE(processExists(pid)) << pid;
    EXPECT_TRUE(runningChildProcessIds(groupB).isEmpty());
    setApplicationSupportDirectoryOverride(std::nullopt);
}

} // namespace
