// A phone's name is chosen by whoever owns the phone. zelvobridge-cli prints it into the user's
// terminal, which must never receive it as control sequences.

#include "support/adb_sim.h"
#include "support/cli_harness.h"
#include "support/qt_app.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

CliRun cli(const QStringList &arguments, const QString &dataHome)
{
    return runCli(arguments, dataHome, 60000);
}

// Looks for the C0 controls except newline, tab and carriage return, for DEL, and for the C1
// controls U+0080 to U+009F. In UTF-8 the latter are 0xc2 followed by 0x80 to 0x9f, so U+009B
// arrives as c2 9b.
bool hasTerminalControl(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and break the
        // comparisons.
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b < 0x20 && b != '\n' && b != '\t' && b != '\r') || b == 0x7f)
            return true;
        if (b == 0xc2 && i + 1 < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

TEST(CliTerminal, DeviceNamesWithControlSequencesArePrintedAsVisibleEscapes)
{
    ensureQtApp();
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    struct Case {
        const char *serial;
        QString name;
        QString shown; // what the table must show instead
    };
    const Case cases[] = {
        {"TITLE01", QStringLiteral("\x1b]0;pwned\x07Pixel"), QStringLiteral("\\x1b]0;pwned\\x07Pixel")},
        {"CLEAR01", QStringLiteral("\x1b[2JPhone"), QStringLiteral("\\x1b[2JPhone")},
        {"CSI0001", QStringLiteral("A\u009b31mB"), QStringLiteral("A\\u009b31mB")},
        {"TABS001", QStringLiteral("Fake\tSER9\bOther"), QStringLiteral("Fake\\x09SER9\\x08Other")},
    };

    AdbSim sim;
    for (const Case &c : cases) {
        sim.addDevice(QString::fromLatin1(c.serial),
                      QJsonObject{{QStringLiteral("names"),
                                   QJsonObject{{QStringLiteral("settings get global device_name"), c.name}}}});
    }
    sim.write();

    const CliRun table = cli({QStringLiteral("devices")}, data.path());
    EXPECT_EQ(table.exitCode, 0) << table.errBytes.toStdString();
    EXPECT_FALSE(hasTerminalControl(table.outBytes)) << table.outBytes.toStdString();
    EXPECT_FALSE(hasTerminalControl(table.errBytes)) << table.errBytes.toStdString();
    const QString text = QString::fromUtf8(table.outBytes);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_TRUE(text.contains(c.shown)) << text.toStdString();
    }
    // One header line and one line per device: no name moves the cursor or adds a line.
    EXPECT_EQ(text.count(QLatin1Char('\n')), 1 + int(std::size(cases)));

    // The JSON form keeps the names exactly, escaped the JSON way.
    const CliRun json = cli({QStringLiteral("devices"), QStringLiteral("--json")}, data.path());
    EXPECT_FALSE(hasTerminalControl(json.outBytes));
    const QJsonArray devices = QJsonDocument::fromJson(json.outBytes).array();
    QStringList names;
    for (const QJsonValue &value : devices)
        names << value.toObject().value(QStringLiteral("name")).toString();
    for (const Case &c : cases)
        EXPECT_TRUE(names.contains(c.name)) << c.serial;
}

} // namespace
