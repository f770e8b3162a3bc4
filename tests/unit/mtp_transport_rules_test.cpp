// How the MTP transport reads the bridge's output and classifies its failures.

#include "core/transports/device_limits.h"
#include "core/transports/mtp_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// The defaults describe a plain failure, exit code 1 with nothing on standard output, so a case
// spells out only what it varies. Passing 0 as the exit code gives the same error text on a run
// that succeeded.
ProcessOutcome failed(const QString &stderrText, int exitCode = 1, const QString &stdoutText = {})
{
    ProcessOutcome o;
    o.exitCode = exitCode;
    o.standardOutput = stdoutText;
    o.standardError = stderrText;
    return o;
}

TEST(MtpBridgeOutput, JsonArrayIsFoundAmongNoise)
{
    struct Case {
        const char *name;
        QString text;
        // nullopt means that no array may be found at all, which differs from finding an empty
        // one.
        std::optional<int> size;
    };
    // In the second row both [1] and [1,2] parse and the expected size 2 picks the later one. The
    // last row holds an opening bracket but no valid JSON, so a bracket alone must not count as an
    // answer.
    const QList<Case> cases{
        {"array between log lines", QStringLiteral("libusb: warning\n[{\"id\":\"a\"}]\nDevice 0 done\n"), 1},
        {"last array line wins", QStringLiteral("[1]\nnoise\n[1,2]\n"), 2},
        {"array spread over lines", QStringLiteral("PTP: opening\n[\n  {\"id\": \"a\"},\n  {\"id\": \"b\"}\n]\n"), 2},
        {"bracket inside a log line before the array", QStringLiteral("[warn] x\n[ {\"id\":\"a\"} ]"), 1},
        {"no array", QStringLiteral("No raw devices found.\n"), std::nullopt},
        {"broken array", QStringLiteral("[{\"id\":]"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto array = MtpTransport::_extractJsonArray(c.text);
        // This has to be an ASSERT: once both sides agree, a found array implies that c.size holds
        // a value, so the dereference below never reads an empty optional.
        ASSERT_EQ(array.has_value(), c.size.has_value());
        if (array)
            EXPECT_EQ(array->size(), *c.size);
    }
}

TEST(MtpBridgeOutput, DeviceRecordsFromArrayLoneObjectOrFragments)
{
    // Elements that are not objects are dropped: of the object, the number and the string only the
    // first becomes a record.
    EXPECT_EQ(MtpTransport::_extractDeviceEntries(QStringLiteral("[{\"id\":\"k\"}, 3, \"x\"]")).size(), 1);

    // Without an array, a line that is one whole object is taken, spaces around it included. Two
    // such lines stand here and only the first, with serial S1, comes back.
    const auto lone = MtpTransport::_extractDeviceEntries(
        QStringLiteral("Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel.\n  {\"id\":\"k1\",\"serial\":\"S1\"}  \n{\"id\":\"k2\"}\n"));
    ASSERT_EQ(lone.size(), 1);
    EXPECT_EQ(lone[0].value(QStringLiteral("serial")).toString(), QStringLiteral("S1"));

    // Objects buried inside a line of text are picked out one by one. The third has a null id and
    // is dropped, which leaves two of three.
    const auto fragments = MtpTransport::_extractDeviceEntries(
        QStringLiteral("found {\"id\": \"k1\", \"model\": \"A\"} and {\"id\":\"k2\"} and {\"id\":null}"));
    ASSERT_EQ(fragments.size(), 2);
    EXPECT_EQ(fragments[1].value(QStringLiteral("id")).toString(), QStringLiteral("k2"));
}

TEST(MtpBridgeOutput, DevicesFromRecords)
{
    // Builds one bridge record. friendly is a QVariant so that a case can pass a null value as
    // well as text.
    auto entry = [](const char *id, const char *serial, const QVariant &friendly, const char *model) {
        QVariantMap m{{QStringLiteral("id"), QString::fromUtf8(id)}, {QStringLiteral("serial"), QString::fromUtf8(serial)},
                      {QStringLiteral("friendly"), friendly}};
        // A null model leaves the key out of the map, which is a different input from a key with
        // empty text.
        if (model)
            m.insert(QStringLiteral("model"), QString::fromUtf8(model));
        return m;
    };
    const QString adbName = QStringLiteral("Pilot's Pixel");

    // The blank serial makes the device id fall back to the record's id, and the friendly name
    // "null" counts as no name. With a single device the ADB name then wins over the model.
    auto one = MtpTransport::_devicesFromEntries({entry("mtp-18d1-4ee1-b1-d4", "  ", QStringLiteral("null"), "Pixel 7")}, adbName);
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].id, QStringLiteral("mtp-native:mtp-18d1-4ee1-b1-d4"));
    EXPECT_EQ(one[0].name, QStringLiteral("MTP Pilot's Pixel"));

    // Four records give three devices, since the last has neither id nor serial. The names show
    // the order of choice: the friendly name, trimmed, then the model, then "Unknown".
    auto two = MtpTransport::_devicesFromEntries({entry("k1", "S1", QStringLiteral("null"), "Pixel 7"),
                                                  entry("k2", "S2", QStringLiteral(" Work phone "), "X"),
                                                  entry("k3", "S3", QVariant(), nullptr),
                                                  entry("", "", QVariant(), "gone")},
                                                 adbName);
    ASSERT_EQ(two.size(), 3);
    EXPECT_EQ(two[0].name, QStringLiteral("MTP Pixel 7")); // several devices: no ADB name
    EXPECT_EQ(two[1].name, QStringLiteral("MTP Work phone"));
    EXPECT_EQ(two[2].name, QStringLiteral("MTP Unknown"));

    // A bridge that answers with thousands of phones gets the first few believed.
    QList<QVariantMap> flood;
    // Each record gets its own id and serial, so a shorter result can only come from the cap and
    // not from merged duplicates.
    for (int i = 0; i < 2000; ++i)
        flood << entry(QByteArray("k" + QByteArray::number(i)).constData(), QByteArray("S" + QByteArray::number(i)).constData(),
                       QVariant(), "Pixel");
    const auto capped = MtpTransport::_devicesFromEntries(flood, std::nullopt);
    ASSERT_EQ(capped.size(), kMaxDevicesPerTransport);
    // The first record survives, so the cap cuts the tail. The id is built from serial S0 although
    // the record also has the id k0.
    EXPECT_EQ(capped.first().id, QStringLiteral("mtp-native:S0"));
}

TEST(MtpBridgeOutput, DetectedButUnreadable)
{
    // Two signs are needed together: a line that names a numbered device and a line that tells of
    // a failed open. The last two checks give one sign each and must be false.
    EXPECT_TRUE(MtpTransport::_looksLikeDetectedButUnreadable(
        QStringLiteral("Device 0 (VID=2ca3 and PID=0020) is a DJI RC.\nlibusb_claim_interface() = -3\n")));
    EXPECT_TRUE(MtpTransport::_looksLikeDetectedButUnreadable(
        QStringLiteral("device 1 is a Samsung Galaxy\nLIBMTP PANIC: Unable to initialize device")));
    EXPECT_FALSE(MtpTransport::_looksLikeDetectedButUnreadable(QStringLiteral("libusb_claim_interface() = -3")));
    EXPECT_FALSE(MtpTransport::_looksLikeDetectedButUnreadable(QStringLiteral("Device 0 (VID=2ca3 and PID=0020) is a DJI RC.")));
}

TEST(MtpBridgeOutput, TransientFailures)
{
    struct Case {
        ProcessOutcome outcome;
        bool transient;
    };
    // Both output streams are searched, as the second row has its text on standard output only.
    // The fourth row mixes a transient sign with a final one and the final one wins. The last row
    // repeats the first with exit code 0, and a success is never transient.
    const QList<Case> cases{
        {failed(QStringLiteral("PTP_ERROR_IO")), true},
        {failed(QString(), 1, QStringLiteral("LIBMTP: Operation timed out")), true},
        {failed(QStringLiteral("please report this VID/PID")), true},
        {failed(QStringLiteral("ptp_error_io but No raw devices found")), false}, // the device is gone
        {failed(QStringLiteral("device not found: X")), false},
        {failed(QStringLiteral("permission denied")), false},
        {failed(QStringLiteral("PTP_ERROR_IO"), 0), false},
    };
    // The rows carry no names, so the index goes into the message to tell which one failed.
    for (int i = 0; i < cases.size(); ++i)
        EXPECT_EQ(MtpTransport::_isTransientBridgeFailure(cases[i].outcome), cases[i].transient) << "case " << i;
}

TEST(MtpBridgeOutput, LinesAndNumbers)
{
    EXPECT_TRUE(MtpTransport::_looksLikeBridgeNoiseLine(QStringLiteral("Device 0 (VID=18d1) is a Pixel")));
    EXPECT_TRUE(MtpTransport::_looksLikeBridgeNoiseLine(QStringLiteral("libusb_get_string: -1")));
    EXPECT_TRUE(MtpTransport::_looksLikeBridgeNoiseLine(QStringLiteral("Google Pixel (MTP)")));
    // A word that merely begins like a device line is kept, because no number follows "Device"
    // here.
    EXPECT_FALSE(MtpTransport::_looksLikeBridgeNoiseLine(QStringLiteral("Devices")));

    // Only a line that is an integer as a whole counts, after trimming, and the last such line
    // wins: -7 and not 12. Below, "1.5" and "12 files" are passed over.
    EXPECT_EQ(MtpTransport::_extractLastIntLine(QStringLiteral("12\nnoise\n -7 \n\n")), -7);
    EXPECT_EQ(MtpTransport::_extractLastIntLine(QStringLiteral("+1700000000\n1.5\n")), 1700000000);
    EXPECT_EQ(MtpTransport::_extractLastIntLine(QStringLiteral("none\n12 files\n")), std::nullopt);
}

TEST(MtpBridgeOutput, LimitsAndAttemptsPerSubcommand)
{
    // "put" gets one attempt fewer than the 3 that an empty argument list gets.
    EXPECT_EQ(MtpTransport::_nativeBridgeMaxAttemptsForArgs({QStringLiteral("put")}), 2);
    EXPECT_EQ(MtpTransport::_nativeBridgeMaxAttemptsForArgs({}), 3);
    EXPECT_EQ(MtpTransport::_nativeBridgeTimeoutForArgs({QStringLiteral("get")}), 15000);
    EXPECT_EQ(MtpTransport::_nativeBridgeTimeoutForArgs({QStringLiteral("mtime")}), 12000);
    EXPECT_EQ(MtpTransport::_nativeBridgeTimeoutForArgs({QStringLiteral("storages")}), 40000);
}

TEST(MtpMountPaths, PrefixesAndForeignIds)
{
    EXPECT_EQ(MtpTransport::_stripRemotePrefix(QStringLiteral("/sdcard/Android")), QStringLiteral("Android"));
    EXPECT_EQ(MtpTransport::_stripRemotePrefix(QStringLiteral("storage/emulated/0/DCIM")), QStringLiteral("DCIM"));
    // Stripping does not repeat, so "//x" loses one slash and keeps the other.
    EXPECT_EQ(MtpTransport::_stripRemotePrefix(QStringLiteral("//x")), QStringLiteral("/x")); // only one prefix
    // An id with the "mtp-ioreg:" prefix has no folder to resolve to here, so the call must throw
    // and not return a path.
    EXPECT_THROW(MtpTransport::_resolveFilesystemPath(Device{QStringLiteral("mtp-ioreg:ABC"), {}, ConnectionType::mtp},
                                                      QStringLiteral("Android")),
                 ArgumentError);
}

} // namespace
