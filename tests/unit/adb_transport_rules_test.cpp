// The ADB transport's text rules: device listing, friendly names, quoting, path pieces, and the
// phrases that trigger the daemon-wake retry and the MTP hint.

#include "core/transports/adb_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// Feeds AdbTransport adb output as plain strings and checks what it makes of them. _parseDevices
// returns the usable devices and also leaves shared state behind, the controller serials and the
// pending devices, which each new listing replaces; the listing tests therefore begin with
// resetForTesting. The other tests call static helpers that turn text or a process outcome into a
// string, a yes or no, or an optional whose nullopt means "nothing to offer".
QStringList idsAndNames(const QList<Device> &devices)
{
    QStringList out;
    for (const Device &device : devices) {
        EXPECT_EQ(device.connectionType, ConnectionType::adb);
        out << device.id + QLatin1Char('=') + device.name;
    }
    return out;
}

// Builds a finished process from its exit code and both output streams, since the rules under test
// depend on all three; fields not set here keep their defaults.
ProcessOutcome outcome(int exitCode, const QString &out, const QString &err = {})
{
    ProcessOutcome o;
    o.exitCode = exitCode;
    o.standardOutput = out;
    o.standardError = err;
    return o;
}

} // namespace

TEST(AdbDeviceListing, KeepsOnlyAuthorisedDevicesOnceEach)
{
    // The controller serials are static and outlive a test, so leftovers from an earlier listing
    // must be cleared first.
    AdbTransport::resetForTesting();
    // Each row tries one rule. Unauthorised, offline, one-field and blank rows give no device, and
    // the second R58M12345 row loses to the first, so "Other" never appears. Underscores in a
    // model become spaces: SM_G991B gives "SM G991B". Fields may be parted by a tab, as for
    // NOMODEL1, and a missing or empty model falls back to the serial, as for NOMODEL1 and SPACEY.
    const QString listing = QStringLiteral(
        "* daemon not running; starting now at tcp:5037\n"
        "List of devices attached\n"
        "R58M12345              device usb:1-1 product:o1sxxx model:SM_G991B device:o1s transport_id:1\n"
        "LOCKED99               unauthorized usb:1-2 transport_id:2\n"
        "emulator-5554          offline transport_id:3\n"
        "R58M12345              device product:x model:Other transport_id:4\n"
        "lonelyfield\n"
        "\n"
        "5RC0PRO2               device product:rc model:DJI_RC_Pro_2 device:rc520 transport_id:5\n"
        "NOMODEL1\tdevice\n"
        "RCONLY                 device product:p device:RC520 transport_id:6\n"
        "RCMINI                 device model:DJI_RC_N1 device:wm transport_id:7\n"
        "SPACEY                 device model: device: transport_id:8\n");

    const QList<Device> devices = AdbTransport::_parseDevices(listing);

    // ElementsAre also checks the order, which must stay that of the listing.
    EXPECT_THAT(idsAndNames(devices),
                ::testing::ElementsAre(QStringLiteral("R58M12345=SM G991B"), QStringLiteral("5RC0PRO2=DJI RC Pro 2"),
                                       QStringLiteral("NOMODEL1=NOMODEL1"), QStringLiteral("RCONLY=RCONLY"),
                                       QStringLiteral("RCMINI=DJI RC N1"), QStringLiteral("SPACEY=SPACEY")));
    EXPECT_TRUE(AdbTransport::isDjiRcControllerSerial(QStringLiteral("5RC0PRO2")));
    // RCONLY has no model and shows RC520 only in its device field, in capitals; RCMINI has the
    // mark only in its model. Either field is enough.
    EXPECT_TRUE(AdbTransport::isDjiRcControllerSerial(QStringLiteral("RCONLY")));
    EXPECT_TRUE(AdbTransport::isDjiRcControllerSerial(QStringLiteral("RCMINI")));
    EXPECT_FALSE(AdbTransport::isDjiRcControllerSerial(QStringLiteral("R58M12345")));

    // The set follows the latest listing only.
    AdbTransport::_parseDevices(QStringLiteral("List of devices attached\nR58M12345 device model:x\n"));
    EXPECT_FALSE(AdbTransport::isDjiRcControllerSerial(QStringLiteral("5RC0PRO2")));
}

TEST(AdbDeviceListing, PhonesThatCannotBeUsedYetAreKeptAsPendingWithTheirState)
{
    AdbTransport::resetForTesting();
    // _parseDevices is static, yet pendingDevices is asked of an instance: the object reports what
    // the latest parse stored.
    AdbTransport adb;
    // The "no permissions" state is two words followed by free text with spaces and brackets, so
    // taking the second column alone would yield just "no". The two literals around "see" form one
    // row. The ready phone is not pending, and LOCKED99 comes twice to test that it is kept once.
    AdbTransport::_parseDevices(QStringLiteral(
        "List of devices attached\n"
        "R58M12345              device usb:1-1 product:o1sxxx model:SM_G991B device:o1s transport_id:1\n"
        "LOCKED99               unauthorized usb:1-2 transport_id:2\n"
        "GONE01                 offline product:p model:Pixel_7 device:panther transport_id:3\n"
        "0123456789ABCDEF       no permissions (user in plugdev group; are your udev rules wrong?); see "
        "[http://developer.android.com/tools/device.html] usb:1-3 transport_id:4\n"
        "BOOT01                 bootloader usb:1-4 transport_id:5\n"
        "LOCKED99               unauthorized usb:1-2 transport_id:6\n"));
    QStringList pending;
    for (const PendingDevice &p : adb.pendingDevices())
        pending << p.device.id + QLatin1Char('=') + p.device.name + QLatin1Char('/') + deviceStateName(p.state);
    // Each once; a model the listing gives names it; states the window cannot help with are left out.
    EXPECT_THAT(pending, ::testing::ElementsAre(QStringLiteral("LOCKED99=LOCKED99/unauthorized"),
                                                QStringLiteral("GONE01=Pixel 7/offline"),
                                                QStringLiteral("0123456789ABCDEF=0123456789ABCDEF/no permissions")));
    // The next listing replaces them: a phone that was allowed is no longer pending.
    AdbTransport::_parseDevices(QStringLiteral("List of devices attached\nLOCKED99 device model:x\n"));
    EXPECT_TRUE(adb.pendingDevices().isEmpty());
}

TEST(AdbFriendlyName, SkipsPlaceholdersAndErrors)
{
    // A name of nullopt means the output held nothing fit to show as a device name.
    struct Case {
        ProcessOutcome outcome;
        std::optional<QString> name;
    };
    // The first usable line wins: carriage returns, blank lines and daemon notices starting with
    // "*" are passed over, so "Kitchen tablet" is found on the third line and "Phone" on the
    // second. Placeholders and error texts give no name, and a non-zero exit code rejects even a
    // good-looking "Phone".
    const QList<Case> cases{
        {outcome(0, QStringLiteral("Marco's Pixel\n")), QStringLiteral("Marco's Pixel")},
        {outcome(0, QStringLiteral("\r\n  \r\nKitchen tablet\r\n")), QStringLiteral("Kitchen tablet")},
        {outcome(0, QStringLiteral("null\n")), std::nullopt},
        {outcome(0, QStringLiteral("Unknown\n")), std::nullopt},
        {outcome(0, QStringLiteral("Error: no such setting\n")), std::nullopt},
        {outcome(0, QStringLiteral("* daemon started successfully\nPhone\n")), QStringLiteral("Phone")},
        {outcome(0, QStringLiteral("\n")), std::nullopt},
        {outcome(1, QStringLiteral("Phone\n")), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AdbTransport::_sanitizeDeviceName(c.outcome), c.name) << c.outcome.standardOutput.toStdString();
}

TEST(AdbShellQuote, WrapsInSingleQuotesAndEscapesThem)
{
    EXPECT_EQ(AdbTransport::_shellQuote(QStringLiteral("/sdcard/a b")), QStringLiteral("'/sdcard/a b'"));
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote is added and it is reopened: it's becomes 'it'\''s'. The backslash is doubled here
    // only for C++.
    EXPECT_EQ(AdbTransport::_shellQuote(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
    // Inside single quotes the shell expands nothing, so the dollar sign, backticks and backslash
    // pass through unchanged.
    EXPECT_EQ(AdbTransport::_shellQuote(QStringLiteral("$(x) `y` \\z")), QStringLiteral("'$(x) `y` \\z'"));
    // Without the empty pair of quotes, an empty argument would vanish from the command line.
    EXPECT_EQ(AdbTransport::_shellQuote(QString()), QStringLiteral("''"));
}

TEST(AdbPathPieces, ParentBasenameAndWaypointCaseSwap)
{
    // Surrounding spaces are trimmed before the path is cut. A file in the root and a bare name
    // both answer "/", so the result is never empty in these cases.
    EXPECT_EQ(AdbTransport::_parentDirectory(QStringLiteral(" /sdcard/a/b.kmz ")), QStringLiteral("/sdcard/a"));
    EXPECT_EQ(AdbTransport::_parentDirectory(QStringLiteral("/b.kmz")), QStringLiteral("/"));
    EXPECT_EQ(AdbTransport::_parentDirectory(QStringLiteral("b.kmz")), QStringLiteral("/"));
    EXPECT_EQ(AdbTransport::_basename(QStringLiteral("/sdcard/a/b.kmz")), QStringLiteral("b.kmz"));
    // After a trailing slash there is no last piece, so the whole path comes back instead of an
    // empty name.
    EXPECT_EQ(AdbTransport::_basename(QStringLiteral("/sdcard/a/")), QStringLiteral("/sdcard/a/"));
    EXPECT_EQ(AdbTransport::_basename(QStringLiteral("b.kmz")), QStringLiteral("b.kmz"));
    // Only the capitalised folder changes; the later lower-case "waypoint" stays as it was. The
    // next check swaps in the other direction.
    EXPECT_EQ(AdbTransport::_swapWaypointCaseInPath(QStringLiteral("/x/Waypoint/U/waypoint/")),
              std::optional<QString>(QStringLiteral("/x/waypoint/U/waypoint/")));
    EXPECT_EQ(AdbTransport::_swapWaypointCaseInPath(QStringLiteral("/x/waypoint/U")),
              std::optional<QString>(QStringLiteral("/x/Waypoint/U")));
    // The folder name must match as a whole: "waypoints" is a different folder, so there is no
    // other spelling to try.
    EXPECT_EQ(AdbTransport::_swapWaypointCaseInPath(QStringLiteral("/x/waypoints/U")), std::nullopt);
}

TEST(AdbPhrases, DaemonWakeRetryAndMtpHint)
{
    // A retry needs both a failed exit code and a daemon phrase, which may stand in either stream:
    // here it is in standard error, in the next check in standard output.
    EXPECT_TRUE(AdbTransport::_shouldRetryAfterDaemonWake(
        outcome(1, {}, QStringLiteral("* daemon not running; starting now at tcp:5037"))));
    EXPECT_TRUE(AdbTransport::_shouldRetryAfterDaemonWake(
        outcome(1, QStringLiteral("adb: failed to check server version: Cannot connect to daemon"))));
    EXPECT_TRUE(AdbTransport::_shouldRetryAfterDaemonWake(outcome(255, {}, QStringLiteral("ADB server didn't ACK"))));
    // The same phrase with exit code 0 means that the command worked after the daemon started, so
    // repeating it would run it twice.
    EXPECT_FALSE(AdbTransport::_shouldRetryAfterDaemonWake(
        outcome(0, {}, QStringLiteral("* daemon not running; starting now at tcp:5037"))));
    // A failure that has nothing to do with the daemon is not retried.
    EXPECT_FALSE(AdbTransport::_shouldRetryAfterDaemonWake(outcome(1, {}, QStringLiteral("error: device offline"))));

    // Three different write failures lead to this one hint, the third without any permission
    // wording. An offline device gets none, as it is not a write error.
    const QString hint = QStringLiteral("Hint: if ADB write fails on this device, try reconnecting with MTP mode and retry.");
    EXPECT_EQ(AdbTransport::_mtpHintForStderr(QStringLiteral("remote couldn't create file: Permission denied")), hint);
    EXPECT_EQ(AdbTransport::_mtpHintForStderr(QStringLiteral("remote fchown failed: Operation not permitted")), hint);
    EXPECT_EQ(AdbTransport::_mtpHintForStderr(QStringLiteral("cp: /sdcard/Android/data/x: No space left")), hint);
    EXPECT_EQ(AdbTransport::_mtpHintForStderr(QStringLiteral("error: device offline")), std::nullopt);
}
