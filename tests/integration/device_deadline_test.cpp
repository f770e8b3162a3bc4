// A phone that answers every step slowly: each helper run stays inside its own time limit, yet
// one command must not take longer than the bound of one device operation. zelvobridge-cli over
// the three simulated phones (adb simulator, our mtp_bridge on a folder, our afcclient on a
// folder), each slowed at every step, with the bound set low for the test. At the bound the
// command stops, says the device stopped answering, and a send leaves the whole old mission or
// the whole new one on the phone and says which.

#include "support/adb_sim.h"
#include "support/cli_harness.h"
#include "support/ios_sim.h"
#include "support/kmz_fixture.h"
#include "support/qt_app.h"
#include "support/test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

constexpr int kBoundMs = 2000;

enum class Kind { adb, mtpBridge, ios };

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::adb: return "adb";
    case Kind::mtpBridge: return "mtp bridge";
    case Kind::ios: return "iPhone";
    }
    return "?";
}

// One phone with one mission, slowed at every step; where its mission lies on this computer.
struct SlowPhone {
    QString id;
    QString uuid;
    QString kmzHost;
    QString previewHost;
    QMap<QString, QString> env;
};

class DeviceDeadlineTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(work.isValid());
        tmp = work.filePath(QStringLiteral("tmp"));
        QDir().mkpath(tmp);
    }

    // `slowness`: per adb or afcclient command in ms, per MTP operation in microseconds.
    SlowPhone makePhone(Kind kind, int slowness)
    {
        SlowPhone phone;
        phone.env.insert(QStringLiteral("ZELVOBRIDGE_DEVICE_DEADLINE_MS"), QString::number(kBoundMs));
        phone.env.insert(QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), work.filePath(QStringLiteral("no-mounts")));
        phone.env.insert(QStringLiteral("TMPDIR"), tmp);
        if (kind == Kind::adb) {
            adb.addDevice(QStringLiteral("SLOW01"), QJsonObject{{QStringLiteral("latency_ms"), slowness}});
            const QJsonObject m = adb.makeMissions(QStringLiteral("SLOW01"), {QStringLiteral("--missions"), QStringLiteral("1"),
                                                                               QStringLiteral("--upper-case-root"), QStringLiteral("0")})
                                      .first();
            adb.write();
            phone.id = QStringLiteral("SLOW01");
            phone.uuid = m.value(QStringLiteral("uuid")).toString();
            phone.kmzHost = adb.hostPath(phone.id, m.value(QStringLiteral("kmz")).toString());
            phone.previewHost = adb.hostPath(phone.id, m.value(QStringLiteral("preview")).toString());
            return phone;
        }
        phone.env.insert(QStringLiteral("ZELVOBRIDGE_ADB"), QStringLiteral("/bin/false"));
        if (kind == Kind::mtpBridge) {
            const QString root = work.filePath(QStringLiteral("phone"));
            const QJsonObject m = makeMissions(root + QStringLiteral("/Internal shared storage"), {});
            const QString bridge = work.filePath(QStringLiteral("bridge.sh"));
            EXPECT_TRUE(writeFileBytes(bridge, QStringLiteral("#!/bin/sh\nexec '%1' --root '%2' --serial SLOWMTP --model 'Pixel 8' \"$@\"\n")
                                  .arg(QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/mtp_bridge"), root)
                                  .toUtf8()));
            QFile::setPermissions(bridge, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            phone.env.insert(QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), bridge);
            phone.env.insert(QStringLiteral("ZELVO_MTP_BRIDGE_OP_DELAY_US"), QString::number(slowness));
            phone.id = QStringLiteral("mtp-native:SLOWMTP");
            phone.uuid = m.value(QStringLiteral("uuid")).toString();
            const QString storage = root + QStringLiteral("/Internal shared storage");
            phone.kmzHost = storage + m.value(QStringLiteral("kmz")).toString().mid(QStringLiteral("/sdcard").size());
            phone.previewHost = storage + m.value(QStringLiteral("preview")).toString().mid(QStringLiteral("/sdcard").size());
            return phone;
        }
        const QString container = ios.addDevice(QStringLiteral("00008110-SLOW"), QStringLiteral("Slow iPhone"),
                                                QJsonObject{{QStringLiteral("latency_ms"), slowness}});
        const QJsonObject m = ios.makeMissions(QStringLiteral("00008110-SLOW"), {QStringLiteral("--missions"), QStringLiteral("1")}).first();
        phone.id = QStringLiteral("ios-afc:00008110-SLOW");
        phone.uuid = m.value(QStringLiteral("uuid")).toString();
        phone.kmzHost = container + QLatin1Char('/') + m.value(QStringLiteral("kmz")).toString();
        phone.previewHost = container + QLatin1Char('/') + m.value(QStringLiteral("preview")).toString();
        return phone;
    }

    QJsonObject makeMissions(const QString &storage, const QStringList &extra)
    {
        QProcess process;
        process.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                      QStringList{storage, QStringLiteral("--missions"), QStringLiteral("1"), QStringLiteral("--upper-case-root"),
                                  QStringLiteral("0")}
                          + extra);
        process.waitForFinished(60000);
        return QJsonDocument::fromJson(process.readAllStandardOutput().split('\n').first()).object();
    }

    CliRun cli(const QStringList &arguments, const QMap<QString, QString> &env)
    {
        return runCli(arguments, work.filePath(QStringLiteral("data")), 120000, env);
    }

    // Leftovers a broken transfer may leave: staged or set-aside files beside the mission.
    QStringList hiddenFilesNear(const QString &path) const
    {
        QStringList hidden;
        QDirIterator it(QFileInfo(path).path(), QDir::Files | QDir::Hidden);
        while (it.hasNext()) {
            const QString name = QFileInfo(it.next()).fileName();
            if (name.startsWith(QLatin1Char('.')))
                hidden << name;
        }
        return hidden;
    }

    AdbSim adb;
    IosSim ios;
    QTemporaryDir work;
    QString tmp;
};

// How slow each phone is made: every step inside its own time limit, the pull as a whole well
// past the bound (adb reads a mission in one run, so its one run is slowed past the bound).
int pullSlowness(Kind kind)
{
    switch (kind) {
    case Kind::adb: return 3 * kBoundMs;   // ms per adb command
    case Kind::mtpBridge: return 60000;   // us per MTP operation
    case Kind::ios: return 700;           // ms per afcclient command
    }
    return 0;
}

TEST_P(DeviceDeadlineTest, APullFromAPhoneSlowAtEveryStepStopsAtTheBound)
{
    const SlowPhone phone = makePhone(GetParam(), pullSlowness(GetParam()));
    const QString target = work.filePath(QStringLiteral("out/pulled.kmz"));
    QDir().mkpath(QFileInfo(target).path());
    const CliRun run = cli({QStringLiteral("pull"), phone.id, phone.uuid, target}, phone.env);
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.err.toLower().contains(QStringLiteral("the device stopped answering"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("after 2 s"))) << run.err.toStdString();
    // Nothing half-read is left where the file was to go.
    EXPECT_EQ(QDir(QFileInfo(target).path()).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString(),
              std::string());
}

// The device steps of a send share one bound. Wherever the bound falls, the phone holds the old
// mission or the new one, KMZ and picture together, and the message says which.
TEST_P(DeviceDeadlineTest, ASendStoppedAtTheBoundLeavesOneWholeMissionAndSaysWhich)
{
    // Slow enough that the send's steps together pass the bound, fast enough that finding out
    // what the phone holds afterwards fits in a bound of its own.
    const int slowness = GetParam() == Kind::adb ? 900 : GetParam() == Kind::mtpBridge ? 20000 : 200;
    const SlowPhone phone = makePhone(GetParam(), slowness);
    const QByteArray oldKmz = readFile(phone.kmzHost);
    const QByteArray oldPreview = readFile(phone.previewHost);
    ASSERT_FALSE(oldKmz.isEmpty());
    ASSERT_FALSE(oldPreview.isEmpty());
    const QString plan = work.filePath(QStringLiteral("Plan.kmz"));
    ASSERT_TRUE(writeFileBytes(plan, makeTypicalMissionKmz(8, 0, QStringLiteral("zelvoBridge"))));

    const CliRun run = cli({QStringLiteral("send"), phone.id, plan, phone.uuid, QStringLiteral("--yes")}, phone.env);
    const QString text = run.out + run.err;
    ASSERT_NE(run.exitCode, 0) << "the send should not fit in the bound: " << text.toStdString();
    EXPECT_TRUE(text.toLower().contains(QStringLiteral("the device stopped answering"))) << text.toStdString();
    // The bound fell on the send's own steps, not on the look-up before them.
    EXPECT_TRUE(text.contains(QStringLiteral("Send failed in phase"))) << text.toStdString();

    const QByteArray kmzNow = readFile(phone.kmzHost);
    const QByteArray previewNow = readFile(phone.previewHost);
    const bool oldWhole = kmzNow == oldKmz && previewNow == oldPreview;
    const bool newWhole = kmzNow == readFile(plan) && !previewNow.isEmpty() && previewNow != oldPreview;
    EXPECT_TRUE(oldWhole || newWhole) << "a mixed mission: kmz old=" << (kmzNow == oldKmz) << " preview old="
                                      << (previewNow == oldPreview) << "\n" << text.toStdString();
    const bool saysOld = text.contains(QStringLiteral("The mission on the device is unchanged."))
                         || text.contains(QStringLiteral("The previous version of the mission was put back on the device."));
    const bool saysNew = text.contains(QStringLiteral("The new mission is on the device"));
    EXPECT_TRUE(saysOld || saysNew) << "the message must say what the phone holds:\n" << text.toStdString();
    EXPECT_EQ(saysOld, oldWhole) << text.toStdString();
    EXPECT_EQ(saysNew, newWhole) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, DeviceDeadlineTest, ::testing::Values(Kind::adb, Kind::mtpBridge, Kind::ios),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             QString name = QString::fromLatin1(kindName(info.param));
                             name.remove(QLatin1Char(' '));
                             return name.toStdString();
                         });

} // namespace
