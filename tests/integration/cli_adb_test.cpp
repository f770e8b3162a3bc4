// zelvobridge-cli over the adb simulator, counted as a device's command log counts: how many adb
// runs and device requests a command costs, what it leaves on disk when the device breaks off,
// and whose adb server it stops.

#include "support/adb_sim.h"
#include "support/cli_harness.h"
#include "support/qt_app.h"
#include "support/test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The folder must already exist, since opening a QFile does not create parent folders. ASSERT_TRUE
// returns only from this helper, so after a failed open the calling test runs on with the failure
// recorded.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Looks at one folder level, without subfolders. Hidden files are included so that a leftover
// partial file with a dot name shows up too, and the names are sorted because QDirIterator
// promises no order. A folder that does not exist gives an empty list, the same as an empty one.
QStringList filesIn(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        names << QFileInfo(it.next()).fileName();
    names.sort();
    return names;
}

// GoogleTest builds a new fixture object for each test. Checks on absolute counts, such as exactly
// one device request after the first pull, rely on the simulator's log being empty when the test
// starts.
class CliAdbTest : public CliAdbFixture {
protected:
    // Returns the UUID of the first mission made, however many were asked for, or an empty string
    // when none were made. The device is added before its missions because makeMissions refers to
    // it by serial.
    QString addPhone(const QString &serial, int missions, const QJsonObject &fields = {})
    {
        sim.addDevice(serial, fields);
        const auto made = sim.makeMissions(serial, {QStringLiteral("--missions"), QString::number(missions)});
        return made.isEmpty() ? QString() : made.first().value(QStringLiteral("uuid")).toString();
    }

    int killServers() const
    {
        int count = 0;
        // The whole argument list has to equal the single word kill-server; a run with any further
        // argument is not counted.
        for (const QStringList &argv : sim.invocations())
            count += argv == QStringList{QStringLiteral("kill-server")} ? 1 : 0;
        return count;
    }

};

TEST_F(CliAdbTest, ACommandStopsOnlyTheAdbServerItStarted)
{
    addPhone(QStringLiteral("SRV1"), 1);
    // Another tool's server is running: it stays up after the command.
    CliRun run = cli({QStringLiteral("devices")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("SRV1")));
    EXPECT_EQ(killServers(), 0);

    // No server yet: this command starts it, so it stops it again.
    sim.setGlobal(QStringLiteral("server_running"), false);
    sim.setGlobal(QStringLiteral("state"), sim.tempPath() + QStringLiteral("/fresh.state"));
    run = cli({QStringLiteral("devices")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The earlier check found no kill-server run, so one counted here can only come from the
    // second command.
    EXPECT_GE(killServers(), 1);
}

TEST_F(CliAdbTest, DevicesListsPhonesThatCannotBeUsedYetWithTheirStateAndAdvice)
{
    addPhone(QStringLiteral("READY1"), 1, {{QStringLiteral("model"), QStringLiteral("Pixel 7")}});
    sim.addDevice(QStringLiteral("LOCKED1"), {{QStringLiteral("state"), QStringLiteral("unauthorized")}});
    sim.addDevice(QStringLiteral("GONE1"), {{QStringLiteral("state"), QStringLiteral("offline")}});
    // What adb prints on Linux when the USB node cannot be opened.
    sim.addDevice(QStringLiteral("NOPERM1"),
                  {{QStringLiteral("state"), QStringLiteral("no permissions (user in plugdev group; are your udev rules "
                                                            "wrong?); see [http://developer.android.com/tools/device.html]")}});
    sim.write();

    const CliRun json = cli({QStringLiteral("devices"), QStringLiteral("--json")});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    QMap<QString, QString> states;
    QMap<QString, QString> advice;
    // Output that is not valid JSON parses to an empty array, which leaves both maps empty and
    // makes the comparison of states below fail.
    for (const QJsonValue &v : QJsonDocument::fromJson(json.out.toUtf8()).array()) {
        const QJsonObject o = v.toObject();
        // Entries of other connection types are passed over, so the exact comparison below depends
        // on the adb phones alone.
        if (o.value(QStringLiteral("connectionType")).toString() != QStringLiteral("adb"))
            continue;
        states.insert(o.value(QStringLiteral("id")).toString(), o.value(QStringLiteral("state")).toString());
        advice.insert(o.value(QStringLiteral("id")).toString(), o.value(QStringLiteral("advice")).toString());
    }
    // Comparing the whole map also catches an adb phone too many or too few. The long text planted
    // for NOPERM1 has to come out as the short state "no permissions".
    EXPECT_EQ(states, (QMap<QString, QString>{{QStringLiteral("READY1"), QStringLiteral("ready")},
                                              {QStringLiteral("LOCKED1"), QStringLiteral("unauthorized")},
                                              {QStringLiteral("GONE1"), QStringLiteral("offline")},
                                              {QStringLiteral("NOPERM1"), QStringLiteral("no permissions")}}));
    // value() gives an empty string for a missing key as well, so this check means something only
    // because the comparison above has shown that READY1 is listed.
    EXPECT_TRUE(advice.value(QStringLiteral("READY1")).isEmpty());
    EXPECT_TRUE(advice.value(QStringLiteral("LOCKED1")).contains(QStringLiteral("tap Allow on the USB debugging prompt")));
    EXPECT_TRUE(advice.value(QStringLiteral("GONE1")).contains(QStringLiteral("Reconnect the cable")));
    EXPECT_TRUE(advice.value(QStringLiteral("NOPERM1")).contains(QStringLiteral("android-sdk-platform-tools-common")));
    EXPECT_TRUE(advice.value(QStringLiteral("NOPERM1")).contains(QStringLiteral("plugdev")));

    // The table says the same in a STATE column, with what to do below it; the step lines of the
    // refresh stay in the log.
    const CliRun table = cli({QStringLiteral("devices")});
    ASSERT_EQ(table.exitCode, 0) << table.err.toStdString();
    const QStringList lines = table.out.split(QLatin1Char('\n'));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral("STATE"))) << lines.first().toStdString();
    // The space after the id keeps a longer id with the same beginning from matching. The advice
    // line for LOCKED1 starts with "LOCKED1 " too, so the lookup relies on the table row coming
    // first. simplified() squeezes the column padding to single spaces, which is why the expected
    // endings can be written as "adb ready".
    const auto rowOf = [&](const QString &id) {
        for (const QString &line : lines) {
            if (line.startsWith(id + QLatin1Char(' ')))
                return line.simplified();
        }
        return QString();
    };
    EXPECT_TRUE(rowOf(QStringLiteral("LOCKED1")).endsWith(QStringLiteral("adb unauthorized")));
    EXPECT_TRUE(rowOf(QStringLiteral("READY1")).endsWith(QStringLiteral("adb ready")));
    EXPECT_TRUE(table.out.contains(QStringLiteral("LOCKED1 is connected but has not allowed this computer yet.")));
    EXPECT_FALSE(table.err.contains(QStringLiteral("Refreshing connected devices")));
}

// A send or a download does not list the phones first; when its read fails, a phone that is
// there but cannot be used yet gets the advice `devices` gives, not adb's own words.
TEST_F(CliAdbTest, ATransferToAPhoneThatCannotBeUsedYetSaysWhatToDo)
{
    sim.addDevice(QStringLiteral("LOCKED1"), {{QStringLiteral("state"), QStringLiteral("unauthorized")}});
    sim.addDevice(QStringLiteral("GONE1"), {{QStringLiteral("state"), QStringLiteral("offline")}});
    sim.write();
    const QString local = work.path() + QStringLiteral("/plan.kmz");
    // The space after \x04 matters: a hex escape takes in every hex digit that follows it, so a
    // letter from a to f placed there would change the byte.
    writeFile(local, "PK\x03\x04 not read before the device is");
    // A well-formed UUID is needed although neither phone holds any mission: a malformed one is
    // refused with exit code 2 before the device is asked, and the advice would never be reached.
    const QString uuid = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
    const struct {
        const char *serial;
        const char *advice;
    } phones[] = {
        {"LOCKED1", "LOCKED1 is connected but has not allowed this computer yet."},
        {"GONE1", "Reconnect the cable"},
    };
    for (const auto &phone : phones) {
        const QString serial = QString::fromLatin1(phone.serial);
        for (const QStringList &command : {QStringList{QStringLiteral("send"), serial, local, uuid, QStringLiteral("--yes")},
                                           QStringList{QStringLiteral("download"), serial, uuid, work.path(), QStringLiteral("--yes")}}) {
            SCOPED_TRACE((serial + QLatin1Char(' ') + command.first()).toStdString());
            const CliRun run = cli(command);
            EXPECT_NE(run.exitCode, 0);
            // Both streams are joined because the checks are about what the user reads, whichever
            // stream carries it.
            const QString text = run.out + run.err;
            EXPECT_TRUE(text.contains(QString::fromLatin1(phone.advice))) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("error: device"))) << text.toStdString();
            // trimmed() drops the final line break, so a count of zero means that both streams
            // together hold a single line. Empty output would pass here, but the advice check
            // above rules that out.
            EXPECT_EQ(text.trimmed().count(QLatin1Char('\n')), 0) << text.toStdString();
        }
    }
}

TEST_F(CliAdbTest, PullReadsTheMissionInOneRequestAndReplacesTheTargetOnlyWhenWhole)
{
    const QString uuid = addPhone(QStringLiteral("PULL1"), 3);
    const QString target = work.path() + QStringLiteral("/out.kmz");
    writeFile(target, "the pilot's own file");

    const qsizetype before = sim.invocations().size();
    CliRun run = cli({QStringLiteral("pull"), QStringLiteral("PULL1"), uuid, target});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_LE(sim.invocations().size() - before, 3);
    // Counted from the start of the test, not from the baseline taken above, so a device command
    // added before this pull would break the check.
    EXPECT_EQ(sim.deviceRequests().size(), 1);
    QByteArray onDevice;
    // The whole device tree is searched for the file named after the UUID, so the test does not
    // depend on where the mission store lies.
    QDirIterator it(sim.deviceRoot(QStringLiteral("PULL1")), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(uuid + QStringLiteral(".kmz")))
            onDevice = readFile(path);
    }
    // Without this stop, a file not found on the device would leave empty bytes, and an empty
    // target would then compare as equal.
    ASSERT_FALSE(onDevice.isEmpty());
    EXPECT_EQ(readFile(target), onDevice);
    EXPECT_EQ(filesIn(work.path()), QStringList{QStringLiteral("out.kmz")});

    // The device is gone before the file came: the old file stays, no partial file is left.
    writeFile(target, "the pilot's own file");
    sim.setGlobal(QStringLiteral("state"), sim.tempPath() + QStringLiteral("/gone.state"));
    sim.addDevice(QStringLiteral("PULL2"), {{QStringLiteral("faults"), QJsonObject{{QStringLiteral("vanish_after"), 0}}}});
    sim.makeMissions(QStringLiteral("PULL2"), {QStringLiteral("--missions"), QStringLiteral("1")});
    run = cli({QStringLiteral("pull"), QStringLiteral("PULL2"), uuid, target});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(readFile(target), QByteArray("the pilot's own file"));
    EXPECT_EQ(filesIn(work.path()), QStringList{QStringLiteral("out.kmz")});
}

TEST_F(CliAdbTest, DownloadCostsAtMostThreeRunsAndABrokenPullSaysTheDeviceStoppedAnswering)
{
    const QString uuid = addPhone(QStringLiteral("DL1"), 2);
    const QString folder = work.path() + QStringLiteral("/missions");
    QDir().mkpath(folder);
    const qsizetype before = sim.invocations().size();
    CliRun run = cli({QStringLiteral("download"), QStringLiteral("DL1"), uuid, folder, QStringLiteral("--yes")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_LE(sim.invocations().size() - before, 3);
    // This is the total since the test began, while the limit on adb runs above is measured from a
    // baseline.
    EXPECT_LE(sim.deviceRequests().size(), 2);

    sim.setGlobal(QStringLiteral("state"), sim.tempPath() + QStringLiteral("/broken.state"));
    const QString uuid2 = addPhone(QStringLiteral("DL2"), 1, {{QStringLiteral("faults"), QJsonObject{{QStringLiteral("pull_break"), true}}}});
    const QString folder2 = work.path() + QStringLiteral("/other");
    QDir().mkpath(folder2);
    run = cli({QStringLiteral("download"), QStringLiteral("DL2"), uuid2, folder2, QStringLiteral("--yes")});
    EXPECT_NE(run.exitCode, 0);
    const QString all = run.out + run.err;
    EXPECT_TRUE(all.contains(QStringLiteral("stopped answering"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("50%"))) << all.toStdString();
    // The folder was created empty just before the command, so any name here, hidden ones
    // included, is something the broken download left behind.
    EXPECT_TRUE(filesIn(folder2).isEmpty()) << filesIn(folder2).join(QLatin1Char(' ')).toStdString();
}

TEST_F(CliAdbTest, TransfersAcceptOnlyAMissionUuid)
{
    const QString uuid = addPhone(QStringLiteral("UU1"), 1);
    const QString folder = work.path() + QStringLiteral("/missions");
    QDir().mkpath(folder);
    const QString local = work.path() + QStringLiteral("/Plan.kmz");
    writeFile(local, "PK");
    // Each value gets past a different careless check: the first is a path, the second passes a
    // pattern ending in $, which also matches before a final line break, and the third passes a
    // search that is not tied to the start of the text.
    for (const QString &bad : {QStringLiteral("../evil"), uuid + QLatin1Char('\n'), QStringLiteral("x") + uuid}) {
        SCOPED_TRACE(bad.toStdString());
        // The exact code 2 is expected, not just any failure, so a command that accepted the value
        // and failed later with another code does not pass.
        EXPECT_EQ(cli({QStringLiteral("download"), QStringLiteral("UU1"), bad, folder, QStringLiteral("--yes")}).exitCode, 2);
        EXPECT_EQ(cli({QStringLiteral("send"), QStringLiteral("UU1"), local, bad, QStringLiteral("--yes")}).exitCode, 2);
        EXPECT_EQ(cli({QStringLiteral("pull"), QStringLiteral("UU1"), bad, folder + QStringLiteral("/x.kmz")}).exitCode, 2);
    }
    EXPECT_TRUE(filesIn(folder).isEmpty());
    // With "../evil" joined to the missions folder, the file would land one level up, as evil.kmz
    // directly in the work folder.
    EXPECT_FALSE(QFile::exists(work.path() + QStringLiteral("/evil.kmz")));
    // No request reached the phone in any of the nine commands, so the refusal comes before the
    // device is asked.
    EXPECT_TRUE(sim.deviceRequests().isEmpty());
}

TEST_F(CliAdbTest, ABackupCopiesEveryMissionOnceAndARepeatCopiesNothing)
{
    addPhone(QStringLiteral("BK1"), 50);
    const QString folder = work.path() + QStringLiteral("/backup");
    CliRun run = cli({QStringLiteral("backup"), QStringLiteral("BK1"), folder});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("50 copied, 0 unchanged, 0 failed"))) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("50/50 (100 %)"))) << run.err.toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 50);
    // Every mission with its KMZ and its preview, byte for byte.
    QDirIterator it(sim.deviceRoot(QStringLiteral("BK1")), QDir::Files, QDirIterator::Subdirectories);
    int compared = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        // Only the last suffix is removed, so a mission's .kmz and .jpg both yield its UUID, which
        // is also the name of its folder in the backup.
        const QString uuid = QFileInfo(path).completeBaseName();
        if (!name.endsWith(QStringLiteral(".kmz")) && !name.endsWith(QStringLiteral(".jpg")))
            continue;
        EXPECT_EQ(readFile(folder + QLatin1Char('/') + uuid + QLatin1Char('/') + name), readFile(path)) << name.toStdString();
        ++compared;
    }
    // 50 missions with two files each make 100. The count also keeps the loop from passing when it
    // finds nothing to compare.
    EXPECT_EQ(compared, 100);

    // The first backup has already made requests, so the repeat is measured as a difference from
    // here.
    const qsizetype before = sim.deviceRequests().size();
    run = cli({QStringLiteral("backup"), QStringLiteral("BK1"), folder});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("0 copied, 50 unchanged, 0 failed"))) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("(100 %)")));
    // Four requests for 50 missions leave no room for asking about each mission separately, which
    // would take at least 50.
    EXPECT_LE(sim.deviceRequests().size() - before, 4);
}

} // namespace
