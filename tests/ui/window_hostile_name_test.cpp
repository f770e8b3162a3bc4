// The window writes its step log to standard error as well as to its log file. A mounted phone
// whose folder name carries a carriage return and escape sequences reaches the program raw: the
// window still lists the phone and its missions, and nothing it writes to the terminal is a
// control byte the terminal would obey.

#include "support/qt_app.h"
#include "support/window_process.h"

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
    WindowProcessHome home;
    ASSERT_TRUE(home.valid());
    const QString gvfs = home.path(QStringLiteral("gvfs"));
    const QString phone = gvfs + QStringLiteral("/mtp:host=Marco\rFAKE\x1b]0;TITLE\x07\x1b[2J_Phone_ZBW1");
    QProcess make;
    make.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
               {phone + QStringLiteral("/Internal shared storage"), QStringLiteral("--missions"), QStringLiteral("2")});
    ASSERT_TRUE(make.waitForFinished(60000));

    QProcessEnvironment env = home.environment(gvfs);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(ZELVO_BINARY_DIR "/ZelvoBridge"), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    const QString log = home.startupLog();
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
