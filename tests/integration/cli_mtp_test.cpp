// zelvobridge-cli with MTP devices, as a user runs it: a phone served by the real mtp_bridge on a
// folder ("mtp-native:" id) and a gvfs-style mounted phone ("mtp-fs:" id).

#include "support/cli_harness.h"
#include "support/kmz_fixture.h"
#include "support/qt_app.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Replaces the whole content of the file, first creating its folder: for "/x/y/Plan.kmz" the
// section call drops the last part and leaves "/x/y". The path therefore needs a slash. QFile
// closes when the helper returns, so the bytes are on disk before a following cli() starts. A
// failed open records a fatal failure but leaves only this helper, since ASSERT_TRUE is a plain
// return.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class CliMtpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(work.isValid());
        phone = work.path() + QStringLiteral("/phone");
        // Sits directly under the folder that cli() passes as the mount root. The full path is
        // also the tail of the "mtp-fs:" id, so renaming it changes the id the tests expect.
        mount = work.path() + QStringLiteral("/gvfs/mtp:host=Google_Pixel_8_ZBCLI1");
        nativeUuid = makeMissions(phone + QStringLiteral("/Internal shared storage"), 2);
        mountUuid = makeMissions(mount + QStringLiteral("/Internal shared storage"), 1);
        tmp = work.path() + QStringLiteral("/tmp");
        QDir().mkpath(tmp);
        faults = work.path() + QStringLiteral("/faults.txt");
        bridge = work.path() + QStringLiteral("/bridge.sh");
        // Wrapper that pins root, serial and model, then hands on the arguments it was called with
        // through "$@". The serial here is what makes the id "mtp-native:ZBCLI1". Single quotes
        // keep paths with spaces in one piece, and exec replaces the shell, so the process that
        // was started becomes the bridge itself. The two-argument arg() fills both places in one
        // pass, so a "%2" inside the first path would stay untouched.
        writeFile(bridge, QStringLiteral("#!/bin/sh\nexec '%1' --root '%2' --serial ZBCLI1 --model 'Pixel 8' \"$@\"\n")
                              .arg(QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/mtp_bridge"), phone)
                              .toUtf8());
        // A file created by QFile has no execute bit, and the script has to be started as a
        // program.
        QFile::setPermissions(bridge, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Fills a storage folder through the Python simulator and returns the uuid from the first line
    // of its output only; with a count of 2, the other mission exists but its uuid is not kept. If
    // the output is empty or not JSON, the result is an empty string, not a test failure here.
    QString makeMissions(const QString &storage, int count)
    {
        QProcess process;
        process.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                      {storage, QStringLiteral("--missions"), QString::number(count), QStringLiteral("--upper-case-root"),
                       QStringLiteral("0")});
        process.waitForFinished(60000);
        const QByteArray first = process.readAllStandardOutput().split('\n').first();
        return QJsonDocument::fromJson(first).object().value(QStringLiteral("uuid")).toString();
    }

    using Run = CliRun;

    // Every call in a test shares one data folder, so what one command stores is there for the
    // next. /bin/false as adb prints nothing and fails, which keeps a phone attached to the build
    // machine through adb out of the results. TMPDIR points at a private folder so that leftovers
    // can be counted.
    Run cli(const QStringList &arguments)
    {
        return runCli(arguments, work.path() + QStringLiteral("/data"), 120000,
                      {{QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), bridge},
                       {QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), work.path() + QStringLiteral("/gvfs")},
                       {QStringLiteral("ZELVOBRIDGE_ADB"), QStringLiteral("/bin/false")},
                       {QStringLiteral("TMPDIR"), tmp},
                       {QStringLiteral("ZELVO_MTP_BRIDGE_FAULTS"), faults}});
    }

    // The uuid names both the folder and the file: uuid U gives ".../waypoint/U/U.kmz". Works for
    // either phone, as both have the same storage layout.
    QString hostKmz(const QString &storageFolder, const QString &uuid) const
    {
        return storageFolder + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint/") + uuid
               + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    }

    // gtest builds a new fixture for each test, so phones, data and faults never carry over; the
    // folder is deleted with the fixture.
    QTemporaryDir work;
    QString tmp;
    QString faults;
    QString phone;
    QString mount;
    QString bridge;
    QString nativeUuid;
    QString mountUuid;
};

TEST_F(CliMtpTest, DevicesMissionsSendPullAndDownloadWithBothKindsOfId)
{
    const Run devices = cli({QStringLiteral("devices"), QStringLiteral("--json")});
    ASSERT_EQ(devices.exitCode, 0) << devices.err.toStdString();
    QStringList ids;
    for (const QJsonValue &v : QJsonDocument::fromJson(devices.out.toUtf8()).array())
        ids << v.toObject().value(QStringLiteral("id")).toString();
    const QString nativeId = QStringLiteral("mtp-native:ZBCLI1");
    const QString fsId = QStringLiteral("mtp-fs:") + mount;
    // Compares the exact list, so an extra device or a changed order fails too. Output that isn't
    // JSON gives an empty list.
    EXPECT_EQ(ids, (QStringList{nativeId, fsId}));

    const QString local = work.path() + QStringLiteral("/Plan.kmz");
    const QByteArray kmz = makeTypicalMissionKmz(7, 0, QStringLiteral("zelvoBridge"));
    writeFile(local, kmz);

    struct Target {
        QString id;
        QString uuid;
        // Where the mission lies on this machine's disk, to check it without going through the
        // CLI.
        QString kmzOnHost;
    };
    for (const Target &t : {Target{nativeId, nativeUuid, hostKmz(phone, nativeUuid)},
                            Target{fsId, mountUuid, hostKmz(mount, mountUuid)}}) {
        SCOPED_TRACE(t.id.toStdString());
        const Run missions = cli({QStringLiteral("missions"), t.id, QStringLiteral("--json")});
        ASSERT_EQ(missions.exitCode, 0) << missions.err.toStdString();
        EXPECT_TRUE(missions.out.contains(t.uuid));

        const Run send = cli({QStringLiteral("send"), t.id, local, t.uuid, QStringLiteral("--yes")});
        ASSERT_EQ(send.exitCode, 0) << send.err.toStdString();
        // Reads the phone's folder directly, so a send that reports success without storing the
        // same bytes is caught.
        EXPECT_EQ(readFile(t.kmzOnHost), kmz);

        const QString pulled = work.path() + QStringLiteral("/pulled.kmz");
        // Both rounds pull to the same path; without this, the second could pass on the first
        // one's file.
        QFile::remove(pulled);
        const Run pull = cli({QStringLiteral("pull"), t.id, t.uuid, pulled});
        ASSERT_EQ(pull.exitCode, 0) << pull.err.toStdString();
        EXPECT_EQ(readFile(pulled), kmz);

        const QString folder = work.path() + QStringLiteral("/downloads");
        QDir().mkpath(folder);
        const Run download = cli({QStringLiteral("download"), t.id, t.uuid, folder, QStringLiteral("--yes")});
        ASSERT_EQ(download.exitCode, 0) << download.err.toStdString();
        EXPECT_TRUE(QFile::exists(folder + QLatin1Char('/') + t.uuid + QStringLiteral(".kmz")));
    }
}

TEST_F(CliMtpTest, HeldAndLockedPhonesAreToldWhatToDo)
{
    // Another phone that some program holds: listed as held, with what to do about it.
    writeFile(faults, "runs=1\nonly=devices\nexit=0\nmessage=Device 1 (VID=04e8 and PID=6860) is a Samsung Galaxy S23, "
                      "serial=ZBHELD2: unable to initialize device. libusb_claim_interface() = -3\n");
    const Run devices = cli({QStringLiteral("devices")});
    // The id comes from the "serial=" part of the faked message, and the name checked next from
    // the text after "is a".
    EXPECT_TRUE(devices.out.contains(QStringLiteral("mtp-native:ZBHELD2"))) << devices.out.toStdString();
    EXPECT_TRUE(devices.out.contains(QStringLiteral("Samsung Galaxy S23 is held by another program"))) << devices.out.toStdString();
    EXPECT_TRUE(devices.out.contains(QStringLiteral("Close that program and keep the phone unlocked")))
        << devices.out.toStdString();

    // A locked phone shows no storage: the listing fails and says to unlock it.
    writeFile(faults, "");
    // Moves the storage out of the served folder but leaves the folder itself, so the bridge still
    // has a valid root with nothing in it.
    ASSERT_TRUE(QDir().rename(phone + QStringLiteral("/Internal shared storage"), work.path() + QStringLiteral("/locked")));
    const Run missions = cli({QStringLiteral("missions"), QStringLiteral("mtp-native:ZBCLI1")});
    EXPECT_NE(missions.exitCode, 0);
    EXPECT_TRUE(missions.err.contains(QStringLiteral("unlock the phone and choose File transfer"))) << missions.err.toStdString();
}

TEST_F(CliMtpTest, MissionsNamesAMissionSentFromAFile)
{
    const QString nativeId = QStringLiteral("mtp-native:ZBCLI1");
    const QString local = work.path() + QStringLiteral("/Lake survey.kmz");
    writeFile(local, makeTypicalMissionKmz(5, 0, QStringLiteral("zelvoBridge")));
    const Run send = cli({QStringLiteral("send"), nativeId, local, nativeUuid, QStringLiteral("--yes")});
    ASSERT_EQ(send.exitCode, 0) << send.err.toStdString();

    // Runs a fresh listing on each call, so it sees changes made to the phone in between. It uses
    // EXPECT because ASSERT can't be used in a lambda that returns a value.
    auto nameOf = [&](const QString &uuid) {
        const Run missions = cli({QStringLiteral("missions"), nativeId, QStringLiteral("--json")});
        EXPECT_EQ(missions.exitCode, 0) << missions.err.toStdString();
        for (const QJsonValue &v : QJsonDocument::fromJson(missions.out.toUtf8()).array()) {
            if (v.toObject().value(QStringLiteral("uuid")).toString() == uuid)
                return v.toObject().value(QStringLiteral("name"));
        }
        // Undefined means the mission wasn't listed, which differs from a listed mission whose
        // name is null.
        return QJsonValue(QJsonValue::Undefined);
    };
    EXPECT_EQ(nameOf(nativeUuid).toString(), QStringLiteral("Lake survey.kmz"));
    const Run table = cli({QStringLiteral("missions"), nativeId});
    EXPECT_TRUE(table.out.contains(QStringLiteral("\"Lake survey.kmz\""))) << table.out.toStdString();

    // The flight app re-saves it: the UUID only.
    writeFile(hostKmz(phone, nativeUuid), makeTypicalMissionKmz(6, 0, QStringLiteral("DJI Fly")));
    // Holds only for an explicit JSON null: a missing "name" key or a mission gone from the list
    // gives Undefined, for which isNull() is false.
    EXPECT_TRUE(nameOf(nativeUuid).isNull());
}

TEST_F(CliMtpTest, NothingOutlivesACommand)
{
    const QString local = work.path() + QStringLiteral("/Plan.kmz");
    writeFile(local, makeTypicalMissionKmz(5, 0, QStringLiteral("zelvoBridge")));
    const QString nativeId = QStringLiteral("mtp-native:ZBCLI1");
    // A send that fails (the phone goes away in the middle of the put) starts a refresh in the
    // background; a listing reads every mission's KMZ for the waypoint counts.
    writeFile(faults, "runs=1\nonly=put\nmode=gone\nafter=2\n");
    const Run failed = cli({QStringLiteral("send"), nativeId, local, nativeUuid, QStringLiteral("--yes")});
    EXPECT_NE(failed.exitCode, 0);
    // The failed send must leave the mission listed and the device usable. The faults file is
    // still in place here, but it names only put.
    const Run missions = cli({QStringLiteral("missions"), nativeId});
    EXPECT_EQ(missions.exitCode, 0) << missions.err.toStdString();
    EXPECT_TRUE(missions.out.contains(nativeUuid));
    writeFile(faults, QByteArray());
    const Run sent = cli({QStringLiteral("send"), nativeId, local, nativeUuid, QStringLiteral("--yes")});
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();

    // Right after the last command returned: no bridge runs on, no temporary folder is left.
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), QStringLiteral("--root ") + phone});
    pgrep.waitForFinished(10000);
    EXPECT_EQ(pgrep.readAllStandardOutput().trimmed(), QByteArray());
    // Hidden makes dot-folders count as leftovers; without NoDotAndDotDot the list would never be
    // empty. There is no wait before it, so cleanup must be finished when the command returns.
    EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
}

} // namespace
