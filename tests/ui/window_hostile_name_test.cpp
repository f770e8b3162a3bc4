// The window writes its step log to standard error as well as to its log file. A mounted phone
// whose folder name carries a carriage return and escape sequences reaches the program raw: the
// window still lists the phone and its missions, and nothing it writes to the terminal is a
// control byte the terminal would obey.

#include "support/qt_app.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace zelvo::test;

namespace {

void writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The first byte a terminal would obey (C0 controls but newline and tab, DEL, C1 controls), or
// an empty text.
QString firstControlByte(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const bool c1 = b >= 0x80 && b <= 0x9f && (i == 0 || static_cast<unsigned char>(bytes[i - 1]) == 0xc2);
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f || c1)
            return QStringLiteral("byte 0x%1 in: %2").arg(b, 2, 16, QLatin1Char('0'))
                .arg(QString::fromUtf8(bytes.mid(std::max<qsizetype>(0, i - 60), 120).toPercentEncoding(" /:'().,-_[]")));
    }
    return {};
}

} // namespace

TEST(WindowHostileName, AMountedPhoneNamedWithControlBytesIsListedAndNeverDrivesTheTerminal)
{
    ensureQtApp();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString tools = home.filePath(QStringLiteral("tools"));
    QDir().mkpath(tools);
    writeScript(tools + QStringLiteral("/adb"), "#!/bin/sh\n[ \"$1\" = devices ] && echo 'List of devices attached'\nexit 0\n");
    writeScript(tools + QStringLiteral("/mtp_bridge"), "#!/bin/sh\necho '[]'\n");
    writeScript(tools + QStringLiteral("/idevice_id"), "#!/bin/sh\nexit 0\n");
    const QString empty = home.filePath(QStringLiteral("empty"));
    QDir().mkpath(empty);
    const QString gvfs = home.filePath(QStringLiteral("gvfs"));
    const QString phone = gvfs + QStringLiteral("/mtp:host=Marco\rFAKE\x1b]0;TITLE\x07\x1b[2J_Phone_ZBW1");
    QProcess make;
    make.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
               {phone + QStringLiteral("/Internal shared storage"), QStringLiteral("--missions"), QStringLiteral("2")});
    ASSERT_TRUE(make.waitForFinished(60000));
    const QString support = home.filePath(QStringLiteral("data/com.zelvo.zelvobridge"));
    QDir().mkpath(support);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("TMPDIR"), home.path());
    env.insert(QStringLiteral("PATH"), tools + QStringLiteral(":/usr/bin:/bin"));
    env.insert(QStringLiteral("ZELVOBRIDGE_ADB"), tools + QStringLiteral("/adb"));
    env.insert(QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), tools + QStringLiteral("/mtp_bridge"));
    env.insert(QStringLiteral("ZELVOBRIDGE_IOS_TOOLS_DIR"), tools);
    env.insert(QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), gvfs);
    env.insert(QStringLiteral("ZELVOBRIDGE_USB_SYSFS_ROOT"), empty);
    env.insert(QStringLiteral("ZELVOBRIDGE_USB_PROC_ROOT"), empty);
    env.insert(QStringLiteral("ZELVOBRIDGE_SERVER_URL"), QString());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(ZELVO_BINARY_DIR "/ZelvoBridge"), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    const QString log = support + QStringLiteral("/logs/startup.log");
    // The step log names the phone when it scans it; the scan ends with the count it found.
    const bool listed = QTest::qWaitFor([&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("Missions found: 2.");
    }, 60000);
    program.terminate();
    if (!program.waitForFinished(10000))
        program.kill();
    const QByteArray err = program.readAllStandardError();
    const QByteArray out = program.readAllStandardOutput();
    ASSERT_TRUE(listed) << "the window did not list the phone's missions:\n" << err.right(3000).toStdString();
    EXPECT_TRUE(err.contains("Scanning DJI waypoint missions on mtp-fs:")) << "the step log reaches standard error";
    EXPECT_TRUE(err.contains("Marco\\x0dFAKE\\x1b]0;TITLE\\x07")) << err.right(3000).toStdString();
    EXPECT_EQ(firstControlByte(err).toStdString(), std::string());
    EXPECT_EQ(firstControlByte(out).toStdString(), std::string());
}
