// What a phone holds and what the tools answer is somebody else's data. zelvobridge-cli over the
// adb simulator (and stand-in tools), with hostile contents planted on the device: every command
// ends, memory stays bounded, the good missions are listed, nothing the device says drives the
// terminal, and a restore puts back the bytes of the folder the version came from.

#include "support/adb_sim.h"
#include "support/cli_harness.h"
#include "support/ios_sim.h"
#include "support/kmz_fixture.h"
#include "support/qt_app.h"
#include "support/test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const QString kSerial = QStringLiteral("HOST001");

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A byte a terminal would obey: C0 controls but newline and tab, DEL, C1 controls (UTF-8 or
// 8-bit). A carriage return is allowed only where `allowedAfterCr` follows it (our own
// progress line).
QString terminalControlIn(const QByteArray &bytes, const QByteArray &allowedAfterCr = {})
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\r' && !allowedAfterCr.isEmpty() && bytes.mid(i + 1, allowedAfterCr.size()) == allowedAfterCr)
            continue;
        const bool c1 = b >= 0x80 && b <= 0x9f
                        && (i == 0 || static_cast<unsigned char>(bytes[i - 1]) < 0x80
                            || static_cast<unsigned char>(bytes[i - 1]) == 0xc2);
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f || c1)
            return QStringLiteral("byte 0x%1 at %2 in: %3").arg(b, 2, 16, QLatin1Char('0')).arg(i)
                .arg(QString::fromUtf8(bytes.mid(std::max<qsizetype>(0, i - 40), 80).toPercentEncoding(" /:'().,-_")));
    }
    return {};
}

// The largest resident size of any child this test has waited for (the CLI runs, the tools they
// started), in megabytes.
long largestChildMegabytes()
{
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss / 1024;
}

// Case twins on a storage that tells case apart: the mission in upper case as the device has it,
// a lower-case twin with other bytes beside it, and two plans to send to them.
struct CaseTwins {
    QString upper, lower, upperKmz, lowerKmz, planA, planB;
    QByteArray upperOld, lowerOld;
};

class CliHostileDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureQtApp();
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(work.isValid());
    }

    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
        QString text() const { return QString::fromUtf8(out + err); }
    };

    Run cli(const QStringList &arguments, const QMap<QString, QString> &extraEnv = {})
    {
        QMap<QString, QString> env = extraEnv;
        if (!env.contains(QStringLiteral("HOME")))
            env.insert(QStringLiteral("HOME"), work.path());
        const CliRun run = runCli(arguments, data.path(), 120000, env);
        return {run.exitCode, run.outBytes, run.errBytes};
    }

    // A phone with `count` missions under one waypoint root; their UUIDs.
    QStringList addPhone(int count, const QJsonObject &fields = {})
    {
        sim.addDevice(kSerial, fields);
        QStringList uuids;
        for (const QJsonObject &m : sim.makeMissions(kSerial, {QStringLiteral("--missions"), QString::number(count),
                                                               QStringLiteral("--upper-case-root"), QStringLiteral("0")}))
            uuids << m.value(QStringLiteral("uuid")).toString();
        sim.write();
        return uuids;
    }

    CaseTwins layCaseTwins(const QString &root, const QString &uuid)
    {
        CaseTwins t;
        t.upper = uuid.toUpper();
        t.lower = t.upper.toLower();
        t.upperKmz = root + QLatin1Char('/') + t.upper + QLatin1Char('/') + t.upper + QStringLiteral(".kmz");
        t.lowerKmz = root + QLatin1Char('/') + t.lower + QLatin1Char('/') + t.lower + QStringLiteral(".kmz");
        t.upperOld = readFile(t.upperKmz);
        t.lowerOld = makeTypicalMissionKmz(9);
        writeFile(t.lowerKmz, t.lowerOld);
        t.planA = work.filePath(QStringLiteral("A.kmz"));
        t.planB = work.filePath(QStringLiteral("B.kmz"));
        writeFile(t.planA, makeTypicalMissionKmz(3, 0, QStringLiteral("zelvoBridge")));
        writeFile(t.planB, makeTypicalMissionKmz(11, 0, QStringLiteral("zelvoBridge")));
        return t;
    }

    QString waypointRoot() const
    {
        return sim.hostPath(kSerial, QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint"));
    }

    // A gvfs-style mounted phone named `folderName` under work/gvfs, with `count` missions under
    // its waypoint root; its waypoint root on this computer. No adb and no bridge device.
    QString addMountedPhone(const QString &folderName, int count, QStringList *uuids)
    {
        const QString storage = work.filePath(QStringLiteral("gvfs/") + folderName + QStringLiteral("/Internal shared storage"));
        QProcess make;
        make.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                   {storage, QStringLiteral("--missions"), QString::number(count), QStringLiteral("--upper-case-root"),
                    QStringLiteral("0")});
        EXPECT_TRUE(make.waitForFinished(60000));
        for (const QByteArray &line : make.readAllStandardOutput().split('\n')) {
            if (!line.trimmed().isEmpty())
                *uuids << QJsonDocument::fromJson(line).object().value(QStringLiteral("uuid")).toString();
        }
        mountEnv = {{QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), work.filePath(QStringLiteral("gvfs"))},
                    {QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), QStringLiteral("/bin/false")},
                    {QStringLiteral("ZELVOBRIDGE_ADB"), QStringLiteral("/bin/false")}};
        return storage + QStringLiteral("/Android/data/dji.go.v5/files/waypoint");
    }

    AdbSim sim;
    QTemporaryDir data;
    QTemporaryDir work;
    QMap<QString, QString> mountEnv;
};

// Folders a hostile (or broken) phone may hold in its waypoint store: none of them may hide the
// good missions, appear as a mission, or reach memory.
TEST_F(CliHostileDeviceTest, HostileFoldersNeverHideTheGoodMissions)
{
    const QStringList good = addPhone(3);
    ASSERT_EQ(good.size(), 3);
    const QString root = waypointRoot();
    const QString big = QStringLiteral("9B16B16B-0000-4000-8000-00000000B16B");
    struct Planted {
        const char *name;
        QByteArray folder; // raw bytes of the folder name
        bool sparseHuge = false;
    };
    const Planted planted[] = {
        {"a 2 GiB sparse KMZ", big.toUtf8(), true},
        {"a name that is not UTF-8", QByteArray("SD\xff\xfe"), false},
        {"a UUID and a line break", (good.first() + QStringLiteral("\nrm -rf ZZ")).toUtf8(), false},
        {"a carriage return", QByteArray("11111111-1111-4111-8111-111111111111\r"), false},
    };
    for (const Planted &p : planted) {
        const QByteArray dir = QFile::encodeName(root) + '/' + p.folder;
        ASSERT_EQ(::mkdir(dir.constData(), 0755), 0) << p.name;
        // Raw bytes all the way: the names need not be text.
        const QByteArray kmz = dir + '/' + p.folder + ".kmz";
        const int fd = ::open(kmz.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << p.name;
        if (p.sparseHuge) {
            EXPECT_EQ(::ftruncate(fd, 2LL * 1024 * 1024 * 1024), 0) << p.name;
        } else {
            const QByteArray bytes = makeTypicalMissionKmz(4);
            EXPECT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size()) << p.name;
        }
        ::close(fd);
    }

    const Run missions = cli({QStringLiteral("missions"), kSerial, QStringLiteral("--json")});
    ASSERT_EQ(missions.exitCode, 0) << missions.text().toStdString();
    const QJsonArray listed = QJsonDocument::fromJson(missions.out).array();
    QStringList uuids;
    for (const QJsonValue &value : listed)
        uuids << value.toObject().value(QStringLiteral("uuid")).toString();
    uuids.sort();
    QStringList expected = good;
    expected.sort();
    EXPECT_EQ(uuids, expected);

    // The huge file is no mission to pull either, and is never read.
    const Run pull = cli({QStringLiteral("pull"), kSerial, big, work.filePath(QStringLiteral("big.kmz"))});
    EXPECT_EQ(pull.exitCode, 1);
    EXPECT_TRUE(pull.text().contains(QStringLiteral("not found"))) << pull.text().toStdString();
    EXPECT_FALSE(QFile::exists(work.filePath(QStringLiteral("big.kmz"))));
    const Run backup = cli({QStringLiteral("backup"), kSerial, work.filePath(QStringLiteral("backup"))});
    EXPECT_EQ(backup.exitCode, 0) << backup.text().toStdString();
    int copied = 0;
    for (QDirIterator it(work.filePath(QStringLiteral("backup")), {QStringLiteral("*.kmz")}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext(); it.next())
        ++copied;
    EXPECT_EQ(copied, 3);
    EXPECT_LT(largestChildMegabytes(), 300);

    // The temporary folder's own clean-up cannot name folders that are not UTF-8.
    for (const Planted &p : planted) {
        const QByteArray dir = QFile::encodeName(root) + '/' + p.folder;
        ::unlink((dir + '/' + p.folder + ".kmz").constData());
        ::rmdir(dir.constData());
    }
}

// The same 2 GiB sparse KMZ on the other kinds of phone (our mtp_bridge serving a folder, a
// mounted phone, the simulated iPhone): it is no mission, a pull of it reads nothing, the good
// missions are listed and no program grows past the memory bound.
TEST_F(CliHostileDeviceTest, AHugeSparseKmzIsNoMissionOnEveryKindOfPhone)
{
    IosSim ios;
    const QString big = QStringLiteral("9B16B16B-0000-4000-8000-00000000B16B");
    auto plantHuge = [&](const QString &waypointRoot) {
        const QString kmz = waypointRoot + QLatin1Char('/') + big + QLatin1Char('/') + big + QStringLiteral(".kmz");
        QDir().mkpath(QFileInfo(kmz).path());
        QFile file(kmz);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(2LL * 1024 * 1024 * 1024));
    };
    struct Phone {
        const char *kind;
        QString id;
        QStringList good;
        QMap<QString, QString> env;
    };
    QList<Phone> phones;
    {
        QStringList uuids;
        const QString root = addMountedPhone(QStringLiteral("mtp:host=Google_Pixel_8_ZBBIG"), 2, &uuids);
        plantHuge(root);
        phones << Phone{"mounted phone", QStringLiteral("mtp-fs:") + work.filePath(QStringLiteral("gvfs/mtp:host=Google_Pixel_8_ZBBIG")),
                        uuids, mountEnv};
    }
    {
        const QString phone = work.filePath(QStringLiteral("bridge-phone"));
        QStringList uuids;
        QProcess make;
        make.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                   {phone + QStringLiteral("/Internal shared storage"), QStringLiteral("--missions"), QStringLiteral("2"),
                    QStringLiteral("--upper-case-root"), QStringLiteral("0")});
        ASSERT_TRUE(make.waitForFinished(60000));
        for (const QByteArray &line : make.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                uuids << QJsonDocument::fromJson(line).object().value(QStringLiteral("uuid")).toString();
        plantHuge(phone + QStringLiteral("/Internal shared storage/Android/data/dji.go.v5/files/waypoint"));
        const QString bridge = work.filePath(QStringLiteral("big-bridge.sh"));
        writeFile(bridge, QStringLiteral("#!/bin/sh\nexec '%1' --root '%2' --serial ZBBIG2 --model 'Pixel 8' \"$@\"\n")
                              .arg(QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/mtp_bridge"), phone)
                              .toUtf8());
        ASSERT_TRUE(QFile::setPermissions(bridge, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QMap<QString, QString> env = mountEnv;
        env.insert(QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), bridge);
        env.insert(QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), work.filePath(QStringLiteral("no-mounts")));
        phones << Phone{"mtp bridge", QStringLiteral("mtp-native:ZBBIG2"), uuids, env};
    }
    {
        const QString container = ios.addDevice(QStringLiteral("00008110-BIG"), QStringLiteral("Big iPhone"));
        QStringList uuids;
        for (const QJsonObject &m : ios.makeMissions(QStringLiteral("00008110-BIG"), {QStringLiteral("--missions"), QStringLiteral("2")}))
            uuids << m.value(QStringLiteral("uuid")).toString();
        plantHuge(container + QStringLiteral("/Documents/wayline_mission"));
        phones << Phone{"iPhone", QStringLiteral("ios-afc:00008110-BIG"), uuids,
                        {{QStringLiteral("ZELVOBRIDGE_ADB"), QStringLiteral("/bin/false")},
                         {QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), QStringLiteral("/bin/false")},
                         {QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), work.filePath(QStringLiteral("no-mounts"))}}};
    }
    for (const Phone &phone : phones) {
        SCOPED_TRACE(phone.kind);
        const Run missions = cli({QStringLiteral("missions"), phone.id, QStringLiteral("--json")}, phone.env);
        ASSERT_EQ(missions.exitCode, 0) << missions.text().toStdString();
        QStringList uuids;
        for (const QJsonValue &value : QJsonDocument::fromJson(missions.out).array())
            uuids << value.toObject().value(QStringLiteral("uuid")).toString();
        uuids.sort();
        QStringList expected = phone.good;
        expected.sort();
        EXPECT_EQ(uuids, expected) << missions.text().toStdString();

        const QString target = work.filePath(QStringLiteral("big-") + QString::fromLatin1(phone.kind).remove(QLatin1Char(' ')) + QStringLiteral(".kmz"));
        const Run pull = cli({QStringLiteral("pull"), phone.id, big, target}, phone.env);
        EXPECT_EQ(pull.exitCode, 1) << pull.text().toStdString();
        EXPECT_FALSE(QFile::exists(target));
    }
    EXPECT_LT(largestChildMegabytes(), 300);
}

// Answers of the MTP bridge can be hostile too: 400 KB of nesting, an array opened 300,000 times
// before a real object, 300 MB of brackets. Each command ends, says nothing a terminal would obey,
// the flood is cut at the answer limit, and memory stays bounded. (How fast is measured by hand and
// noted, not timed here.)
TEST_F(CliHostileDeviceTest, DeepAndHugeBridgeAnswersEndWithinTheMemoryBound)
{
    const QString bridge = work.filePath(QStringLiteral("hostile-bridge.sh"));
    writeFile(bridge, QByteArray("#!/bin/sh\n"
                                 "case \"$ZB_ANSWER\" in\n"
                                 "nested) head -c 400000 /dev/zero | tr '\\0' '[' ;;\n"
                                 "opened) head -c 300000 /dev/zero | tr '\\0' '['; printf ' {\"id\":\"k1\"}\\n' ;;\n"
                                 "huge) head -c 300000000 /dev/zero | tr '\\0' '[' ;;\n"
                                 "esac\n"));
    ASSERT_TRUE(QFile::setPermissions(bridge, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (const char *answer : {"nested", "opened", "huge"}) {
        SCOPED_TRACE(answer);
        const QMap<QString, QString> env{{QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), bridge},
                                         {QStringLiteral("ZB_ANSWER"), QString::fromLatin1(answer)},
                                         {QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), work.filePath(QStringLiteral("none"))},
                                         {QStringLiteral("ZELVOBRIDGE_ADB"), QStringLiteral("/bin/false")}};
        const Run devices = cli({QStringLiteral("devices"), QStringLiteral("--verbose")}, env);
        EXPECT_EQ(terminalControlIn(devices.out + devices.err).toStdString(), std::string());
        const Run missions = cli({QStringLiteral("missions"), QStringLiteral("mtp-native:ZBX1")}, env);
        EXPECT_EQ(terminalControlIn(missions.out + missions.err).toStdString(), std::string());
        // An answer that is not a listing is a failure, never "0 missions".
        EXPECT_EQ(missions.exitCode, 1) << missions.text().toStdString();
        EXPECT_FALSE(missions.out.contains("0 missions")) << missions.text().toStdString();
        if (QByteArray(answer) == "huge")
            EXPECT_TRUE(devices.text().contains(QStringLiteral("Output limit passed"))) << devices.err.left(2000).toStdString();
    }
    EXPECT_LT(largestChildMegabytes(), 300);
}

// A device's name is set by whoever owns it; a carriage return in it must not let it overwrite
// what the line said before it, nor an escape sequence drive the terminal. (An MTP device, named
// by the bridge: adb's own listing cannot carry a carriage return.)
TEST_F(CliHostileDeviceTest, AControlCharacterInTheDeviceNameIsShownNotObeyed)
{
    const QString phone = work.filePath(QStringLiteral("phone"));
    QProcess make;
    make.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
               {phone + QStringLiteral("/Internal shared storage"), QStringLiteral("--missions"), QStringLiteral("2")});
    ASSERT_TRUE(make.waitForFinished(60000));
    const QString bridge = work.filePath(QStringLiteral("bridge.sh"));
    writeFile(bridge, QStringLiteral("#!/bin/sh\nexec '%1' --root '%2' --serial ZBCR1 --model 'Marco\rFAKE\x1b]0;TITLE\x07' \"$@\"\n")
                          .arg(QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/mtp_bridge"), phone)
                          .toUtf8());
    ASSERT_TRUE(QFile::setPermissions(bridge, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QMap<QString, QString> env{{QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), bridge},
                                     {QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), work.filePath(QStringLiteral("none"))},
                                     {QStringLiteral("ZELVOBRIDGE_ADB"), QStringLiteral("/bin/false")}};
    const QString id = QStringLiteral("mtp-native:ZBCR1");
    const QString shown = QStringLiteral("MTP Marco\\x0dFAKE\\x1b]0;TITLE\\x07");

    const Run missions = cli({QStringLiteral("missions"), id}, env);
    ASSERT_EQ(missions.exitCode, 0) << missions.text().toStdString();
    // Shown escaped (or, where the transport cleans names itself, without the controls), and the
    // header is one line.
    const QString header = QString::fromUtf8(missions.out).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(header.startsWith(QStringLiteral("2 missions on MTP "))) << missions.out.toStdString();
    EXPECT_TRUE(header == QStringLiteral("2 missions on ") + shown || !header.contains(QStringLiteral("FAKE")))
        << header.toStdString();
    EXPECT_EQ(terminalControlIn(missions.out + missions.err).toStdString(), std::string());

    const Run backup = cli({QStringLiteral("backup"), id, work.filePath(QStringLiteral("b"))}, env);
    ASSERT_EQ(backup.exitCode, 0) << backup.text().toStdString();
    // The progress line returns to its start by itself, and only there.
    EXPECT_TRUE(backup.err.contains(QByteArray("\rBacking up ") + header.mid(QStringLiteral("2 missions on ").size()).toUtf8()
                                    + ": 2/2 (100 %)"))
        << backup.err.toStdString();
    EXPECT_EQ(terminalControlIn(backup.err, QByteArray("Backing up ")).toStdString(), std::string());
    EXPECT_EQ(terminalControlIn(backup.out).toStdString(), std::string());
}

// A mounted phone's name is the name of its folder, which nobody cleaned: a carriage return and
// escape sequences in it reach the program as they are. The listing works, and what the terminal
// gets shows them instead of obeying them.
TEST_F(CliHostileDeviceTest, ARawControlCharacterInAMountedPhoneNameIsShownNotObeyed)
{
    QStringList uuids;
    const QString folder = QStringLiteral("mtp:host=Marco\rFAKE\x1b]0;TITLE\x07\x1b[2J_Phone_ZBM1");
    addMountedPhone(folder, 2, &uuids);
    const QString id = QStringLiteral("mtp-fs:") + work.filePath(QStringLiteral("gvfs/") + folder);

    const Run devices = cli({QStringLiteral("devices")}, mountEnv);
    EXPECT_EQ(devices.exitCode, 0) << devices.text().toStdString();
    EXPECT_TRUE(devices.out.contains("Marco\\x0dFAKE\\x1b]0;TITLE\\x07")) << devices.out.toStdString();
    EXPECT_EQ(terminalControlIn(devices.out + devices.err).toStdString(), std::string());

    const Run missions = cli({QStringLiteral("missions"), id}, mountEnv);
    ASSERT_EQ(missions.exitCode, 0) << missions.text().toStdString();
    const QString header = QString::fromUtf8(missions.out).section(QLatin1Char('\n'), 0, 0);
    EXPECT_EQ(header, QStringLiteral("2 missions on MTP Marco\\x0dFAKE\\x1b]0;TITLE\\x07\\x1b[2J Phone")) << header.toStdString();
    for (const QString &uuid : uuids)
        EXPECT_TRUE(missions.out.contains(uuid.toUtf8())) << missions.out.toStdString();
    EXPECT_EQ(terminalControlIn(missions.out + missions.err).toStdString(), std::string());

    const Run backup = cli({QStringLiteral("backup"), id, work.filePath(QStringLiteral("b"))}, mountEnv);
    ASSERT_EQ(backup.exitCode, 0) << backup.text().toStdString();
    EXPECT_TRUE(backup.err.contains("\rBacking up MTP Marco\\x0dFAKE")) << backup.err.toStdString();
    EXPECT_EQ(terminalControlIn(backup.err, QByteArray("Backing up ")).toStdString(), std::string());
    EXPECT_EQ(terminalControlIn(backup.out).toStdString(), std::string());

    // A failure names the device too: with the phone gone, the message is one safe line.
    QDir(work.filePath(QStringLiteral("gvfs/") + folder)).removeRecursively();
    const Run gone = cli({QStringLiteral("missions"), id, QStringLiteral("--verbose")}, mountEnv);
    EXPECT_NE(gone.exitCode, 0);
    EXPECT_EQ(terminalControlIn(gone.out + gone.err).toStdString(), std::string());
}

// Names of local files and the author inside a device's mission end up in the step log of a send
// or a download: with the step log shown (--verbose), it passes the same filter.
TEST_F(CliHostileDeviceTest, TheStepLogOfASendAndADownloadPassesTheTerminalFilter)
{
    const QStringList uuids = addPhone(2);
    const QString hostile = QStringLiteral("\x1b]0;TITLE\x07\x1b[2J\u009b31m");
    // The device mission's author and a local file name, both hostile.
    const QString kmzHost = waypointRoot() + QLatin1Char('/') + uuids.at(1) + QLatin1Char('/') + uuids.at(1) + QStringLiteral(".kmz");
    writeFile(kmzHost, makeTypicalMissionKmz(5, 0, hostile));
    const QString local = work.filePath(hostile + QStringLiteral("plan.kmz"));
    writeFile(local, makeTypicalMissionKmz(6));

    const Run send = cli({QStringLiteral("send"), kSerial, local, uuids.at(0), QStringLiteral("--yes"), QStringLiteral("--verbose")});
    EXPECT_EQ(send.exitCode, 0) << send.text().toStdString();
    EXPECT_TRUE(send.err.contains("[UI]")) << "the step log is shown with --verbose";
    EXPECT_EQ(terminalControlIn(send.out + send.err).toStdString(), std::string());

    const Run download = cli({QStringLiteral("download"), kSerial, uuids.at(1), work.filePath(QStringLiteral("dl")),
                              QStringLiteral("--yes"), QStringLiteral("--verbose")});
    EXPECT_EQ(download.exitCode, 0) << download.text().toStdString();
    EXPECT_EQ(terminalControlIn(download.out + download.err).toStdString(), std::string());

    // Without --verbose the step log stays in the log file.
    const Run quiet = cli({QStringLiteral("download"), kSerial, uuids.at(1), work.filePath(QStringLiteral("dl2")), QStringLiteral("--yes")});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.text().toStdString();
    EXPECT_FALSE(quiet.err.contains("[UI]")) << quiet.err.toStdString();
}

// A name nobody has: one line that says so and what to do, not the device script.
TEST_F(CliHostileDeviceTest, AnUnknownDeviceGetsOneLineThatSaysWhatToDo)
{
    addPhone(1);
    const QString expected = QStringLiteral("No device 'foo' is connected. `zelvobridge-cli devices` lists them.");
    const QString uuid = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");
    const QString local = work.filePath(QStringLiteral("plan.kmz"));
    writeFile(local, makeTypicalMissionKmz(4));
    const QList<QStringList> commands = {
        {QStringLiteral("missions"), QStringLiteral("foo")},
        // A send is not preceded by a listing: its first read is what finds the phone missing.
        {QStringLiteral("send"), QStringLiteral("foo"), local, uuid, QStringLiteral("--yes")},
        {QStringLiteral("pull"), QStringLiteral("foo"), uuid, work.filePath(QStringLiteral("x.kmz"))},
        {QStringLiteral("backup"), QStringLiteral("foo"), work.filePath(QStringLiteral("b"))},
        {QStringLiteral("download"), QStringLiteral("foo"), uuid, work.path(), QStringLiteral("--yes")},
        {QStringLiteral("restore"), QStringLiteral("foo"), uuid, QStringLiteral("--yes")},
    };
    for (const QStringList &command : commands) {
        SCOPED_TRACE(command.first().toStdString());
        const Run run = cli(command);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.text().contains(expected)) << run.text().toStdString();
        EXPECT_FALSE(run.text().contains(QStringLiteral("zb_"))) << run.text().toStdString();
        EXPECT_FALSE(run.text().contains(QStringLiteral("Command:"))) << run.text().toStdString();
        EXPECT_LE(run.text().trimmed().count(QLatin1Char('\n')), 1) << run.text().toStdString();
    }
    // With --verbose the tool's own words come too.
    const Run verbose = cli({QStringLiteral("pull"), QStringLiteral("foo"), uuid, work.filePath(QStringLiteral("x.kmz")),
                             QStringLiteral("--verbose")});
    EXPECT_TRUE(verbose.text().contains(QStringLiteral("error: device 'foo' not found"))) << verbose.text().toStdString();
    EXPECT_TRUE(verbose.text().contains(QStringLiteral("Command: adb -s foo shell"))) << verbose.text().toStdString();
}

// A phone that stops answering costs one time limit, not one per retry: it is asked once.
TEST_F(CliHostileDeviceTest, ASilentDeviceIsAskedOnceAndSaysItStoppedAnswering)
{
    const QStringList uuids = addPhone(1);
    sim.setDeviceField(kSerial, QStringLiteral("faults"),
                       QJsonObject{{QStringLiteral("hang"), QJsonArray{QStringLiteral("shell"), QStringLiteral("exec-out"),
                                                                       QStringLiteral("pull")}}});
    sim.write();
    const Run pull = cli({QStringLiteral("pull"), kSerial, uuids.first(), work.filePath(QStringLiteral("x.kmz"))});
    EXPECT_EQ(pull.exitCode, 1);
    EXPECT_TRUE(pull.text().toLower().contains(QStringLiteral("the device stopped answering"))) << pull.text().toStdString();
    EXPECT_EQ(sim.deviceRequests(kSerial).size(), 1);
}

// What adb itself answers can be broken too: a model name that is not UTF-8 costs that device's
// line only, and an answer past the limit ends the listing instead of filling memory.
TEST_F(CliHostileDeviceTest, BrokenAdbAnswersCostOnlyWhatIsBroken)
{
    const QString fake = work.filePath(QStringLiteral("fake-adb"));
    writeFile(fake, QByteArray("#!/bin/sh\n"
                               "[ \"$1\" = devices ] || exit 1\n"
                               "if [ -n \"$ZELVO_FAKE_HUGE\" ]; then head -c 40000000 /dev/zero | tr '\\0' a; exit 0; fi\n"
                               "printf 'List of devices attached\\nBAD1 device model:Pixel\\377\\376 device:x\\n"
                               "GOOD1 device model:Pixel_7 device:panther\\n'\n"));
    ASSERT_TRUE(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QMap<QString, QString> env{{QStringLiteral("ZELVOBRIDGE_ADB"), fake}};

    const Run devices = cli({QStringLiteral("devices"), QStringLiteral("--json")}, env);
    const QJsonArray listed = QJsonDocument::fromJson(devices.out).array();
    QStringList ids;
    for (const QJsonValue &value : listed)
        ids << value.toObject().value(QStringLiteral("id")).toString();
    EXPECT_TRUE(ids.contains(QStringLiteral("GOOD1"))) << devices.text().toStdString();
    EXPECT_FALSE(ids.contains(QStringLiteral("BAD1")));

    QMap<QString, QString> huge = env;
    huge.insert(QStringLiteral("ZELVO_FAKE_HUGE"), QStringLiteral("1"));
    const Run flooded = cli({QStringLiteral("devices"), QStringLiteral("--verbose")}, huge);
    EXPECT_TRUE(flooded.text().contains(QStringLiteral("Output limit passed"))) << flooded.err.left(2000).toStdString();
    EXPECT_LT(largestChildMegabytes(), 300);
}

// Twins that differ only in letter case are two missions on a storage that tells case apart:
// a restore of one puts back that one's old bytes, into that one's folder.
TEST_F(CliHostileDeviceTest, RestorePutsBackTheBytesOfTheFolderTheVersionCameFrom)
{
    const QStringList uuids = addPhone(1);
    const CaseTwins twins = layCaseTwins(waypointRoot(), uuids.first());
    const QString &upper = twins.upper, &lower = twins.lower;
    const QString &upperKmz = twins.upperKmz, &lowerKmz = twins.lowerKmz;
    const QByteArray &upperOld = twins.upperOld, &lowerOld = twins.lowerOld;
    ASSERT_FALSE(upperOld.isEmpty());
    const QString &planA = twins.planA, &planB = twins.planB;
    // Each twin replaced once: the store now holds one old version of each.
    const Run sendUpper = cli({QStringLiteral("send"), kSerial, planA, upper, QStringLiteral("--yes")});
    ASSERT_EQ(sendUpper.exitCode, 0) << sendUpper.text().toStdString();
    const Run sendLower = cli({QStringLiteral("send"), kSerial, planB, lower, QStringLiteral("--yes")});
    ASSERT_EQ(sendLower.exitCode, 0) << sendLower.text().toStdString();
    const QByteArray lowerNow = readFile(lowerKmz);

    const Run restore = cli({QStringLiteral("restore"), kSerial, upper, QStringLiteral("--yes")});
    ASSERT_EQ(restore.exitCode, 0) << restore.text().toStdString();
    EXPECT_EQ(readFile(upperKmz), upperOld);
    EXPECT_EQ(readFile(lowerKmz), lowerNow) << "the twin is untouched";

    const Run restoreLower = cli({QStringLiteral("restore"), kSerial, lower, QStringLiteral("--yes")});
    ASSERT_EQ(restoreLower.exitCode, 0) << restoreLower.text().toStdString();
    EXPECT_EQ(readFile(lowerKmz), lowerOld);
}

// The same over a mounted phone (a folder tree on a storage that tells case apart): each twin's
// saved version goes back into that twin's folder, and only there.
TEST_F(CliHostileDeviceTest, RestoreOnAMountedPhonePutsBackTheBytesOfTheFolderTheVersionCameFrom)
{
    QStringList uuids;
    const QString folder = QStringLiteral("mtp:host=Google_Pixel_8_ZBTWIN");
    const QString root = addMountedPhone(folder, 1, &uuids);
    const QString id = QStringLiteral("mtp-fs:") + work.filePath(QStringLiteral("gvfs/") + folder);
    const CaseTwins twins = layCaseTwins(root, uuids.first());
    const QString &upper = twins.upper, &lower = twins.lower;
    const QString &upperKmz = twins.upperKmz, &lowerKmz = twins.lowerKmz;
    const QByteArray &upperOld = twins.upperOld, &lowerOld = twins.lowerOld;
    ASSERT_FALSE(upperOld.isEmpty());
    const QString &planA = twins.planA, &planB = twins.planB;
    const Run sendUpper = cli({QStringLiteral("send"), id, planA, upper, QStringLiteral("--yes")}, mountEnv);
    ASSERT_EQ(sendUpper.exitCode, 0) << sendUpper.text().toStdString();
    EXPECT_EQ(readFile(upperKmz), readFile(planA));
    EXPECT_EQ(readFile(lowerKmz), lowerOld) << "the send went into its own folder";
    const Run sendLower = cli({QStringLiteral("send"), id, planB, lower, QStringLiteral("--yes")}, mountEnv);
    ASSERT_EQ(sendLower.exitCode, 0) << sendLower.text().toStdString();
    EXPECT_EQ(readFile(lowerKmz), readFile(planB));
    EXPECT_EQ(readFile(upperKmz), readFile(planA));

    const Run restore = cli({QStringLiteral("restore"), id, upper, QStringLiteral("--yes")}, mountEnv);
    ASSERT_EQ(restore.exitCode, 0) << restore.text().toStdString();
    EXPECT_EQ(readFile(upperKmz), upperOld);
    EXPECT_EQ(readFile(lowerKmz), readFile(planB)) << "the twin is untouched";

    const Run restoreLower = cli({QStringLiteral("restore"), id, lower, QStringLiteral("--yes")}, mountEnv);
    ASSERT_EQ(restoreLower.exitCode, 0) << restoreLower.text().toStdString();
    EXPECT_EQ(readFile(lowerKmz), lowerOld);
    EXPECT_EQ(readFile(upperKmz), upperOld);
}

} // namespace
