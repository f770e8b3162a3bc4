// Usage events: the JSON the server receives, the error fields, and giving up on dead servers.

#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/errors/process_start_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/net/maker_server.h"
#include "core/net/update_client.h"
#include "core/net/usage_analytics.h"
#include "support/loopback_http_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zelvo;
using zelvo::test::LoopbackHttpServer;
using zelvo::test::ScriptedHttpResponse;

namespace {

// The namespace-scope initialiser registers the environment before any test runs, and googletest
// then owns and deletes it. The pointer exists just to give that call a place, so nothing reads
// it.
[[maybe_unused]] auto *const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment(true));

// The milliseconds are 89, below 100 on purpose for the exact comparison: ts_utc has to show them
// padded, as 07.089.
const QDateTime fixedNow = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);

// Fills five texts and leaves the rest at its defaults. The tests depend on that: a further key in
// the JSON comes either from a default, such as is_debug and run_context, or from a field the test
// set itself.
UsageEvent baseEvent()
{
    UsageEvent event;
    event.event = QStringLiteral("import_fail");
    event.appVersion = QStringLiteral("1.4.2");
    event.osVersion = QStringLiteral("Debian 12");
    event.lang = QStringLiteral("en-US");
    event.screen = QStringLiteral("home_overwrite");
    return event;
}

// A parse error is recorded without ending the test, and the caller then gets an empty object. The
// check matters for tests that look for absent keys, because an empty object would satisfy them.
QJsonObject parsed(const QByteArray &json)
{
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(json, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.toStdString();
    return document.object();
}

// ---- The event body ------------------------------------------------------------------------

TEST(UsageEventJson, KeysComeInTheDocumentedOrderWithOptionalOnesOnlyWhenPresent)
{
    UsageEvent event = baseEvent();
    event.uiMode = QStringLiteral("smart");
    event.build = QStringLiteral("37");
    event.result = QStringLiteral("exception");
    event.detectedAuthor = QStringLiteral("Litchi");
    event.durationMs = 1520;
    // The fields are filled by position: type, message, stack, code, context. The number 3
    // therefore belongs between the stack and the context.
    event.error = {QStringLiteral("ProcessError"), QStringLiteral("boom"), QStringLiteral("#0 main"), 3,
                   QStringLiteral("adb")};
    event.device = Device{QStringLiteral("R58M"), QStringLiteral("Pixel 7"), ConnectionType::adb};
    // The phase is entered before the attempt, but the expected text has the attempt first: the
    // order of entry does not survive into the JSON.
    event.extra = {{QStringLiteral("phase"), QStringLiteral("upload_kmz")}, {QStringLiteral("attempt"), 2}};

    // The comparison is on raw bytes, because parsing into a QJsonObject would lose the order of
    // the keys. The platform key is spliced in by a call, since it depends on where the test runs.
    const QByteArray expected = QByteArrayLiteral(
        R"({"event":"import_fail","app_version":"1.4.2","platform":")") + serverPlatformKey().toUtf8()
        + QByteArrayLiteral(R"(","os_version":"Debian 12","lang":"en-US","screen":"home_overwrite",)"
                            R"("is_debug":false,"run_context":"release","ts_utc":"2026-03-04T05:06:07.089Z",)"
                            R"("ui_mode":"smart","build":"37","result":"exception","detected_author":"Litchi",)"
                            R"("duration_ms":1520,"error_type":"ProcessError","error_message":"boom",)"
                            R"("error_stack":"#0 main","error_code":3,"error_context":"adb",)"
                            R"("device_connection_type":"adb","device_id":"R58M","device_name":"Pixel 7",)"
                            R"("extra":{"attempt":2,"phase":"upload_kmz"}})");
    EXPECT_EQ(UsageAnalytics::eventJson(event, fixedNow).toStdString(), expected.toStdString());
}

TEST(UsageEventJson, BlankNegativeAndEmptyValuesAreLeftOut)
{
    UsageEvent event = baseEvent();
    // Three forms of "no value" are tried in a row: spaces, a null string and an empty string.
    // Each has to drop its key rather than write an empty text.
    event.uiMode = QStringLiteral("  ");
    event.build = QString();
    event.result = QStringLiteral("");
    event.durationMs = -5;
    event.error.message = QStringLiteral(" \n ");
    // The device itself is set while its id and name are blank, so those two keys go away and the
    // connection type stays.
    event.device = Device{QStringLiteral("  "), QString(), ConnectionType::iosAfc};
    const QJsonObject json = parsed(UsageAnalytics::eventJson(event, fixedNow));
    for (const char *key : {"ui_mode", "build", "result", "detected_author", "duration_ms", "error_type",
                            "error_message", "error_code", "device_id", "device_name", "extra"})
        EXPECT_FALSE(json.contains(QLatin1String(key))) << key;
    EXPECT_EQ(json.value("device_connection_type").toString(), QStringLiteral("iosAfc"));

    event.durationMs = 0;
    EXPECT_EQ(parsed(UsageAnalytics::eventJson(event, fixedNow)).value("duration_ms").toInteger(), 0);
}

TEST(UsageEventJson, ErrorAndDeviceTextsAreTrimmedAndCut)
{
    // One row per text field: the key in the JSON, the longest text it may hold, and how to put a
    // text into the event.
    struct Case {
        const char *key;
        int limit;
        // Writes the text under test into one field. The two device rows replace the whole device
        // and give the other text a short filler, so a row exercises a single limit.
        std::function<void(UsageEvent &, const QString &)> set;
    };
    const Case cases[] = {
        {"error_type", 180, [](UsageEvent &e, const QString &t) { e.error.type = t; }},
        {"error_message", 2000, [](UsageEvent &e, const QString &t) { e.error.message = t; }},
        {"error_stack", 6000, [](UsageEvent &e, const QString &t) { e.error.stack = t; }},
        {"error_context", 200, [](UsageEvent &e, const QString &t) { e.error.context = t; }},
        {"device_id", 260, [](UsageEvent &e, const QString &t) { e.device = Device{t, QStringLiteral("n")}; }},
        {"device_name", 260, [](UsageEvent &e, const QString &t) { e.device = Device{QStringLiteral("i"), t}; }},
    };
    // With 7000 letters the text is longer than the largest limit, 6000. The alphabet cycles so
    // that a cut starting at the wrong place gives a different text, which one repeated letter
    // would hide.
    QString longText;
    for (int i = 0; i < 7000; ++i)
        longText += QChar(u'a' + i % 26);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        UsageEvent event = baseEvent();
        // The leading spaces settle the order of the two steps. For error_type, trimming first
        // leaves 180 letters; cutting to 180 first would use up three places on spaces and leave
        // 177.
        c.set(event, QStringLiteral("   ") + longText + QStringLiteral("  "));
        const QString written = parsed(UsageAnalytics::eventJson(event, fixedNow)).value(QLatin1String(c.key)).toString();
        EXPECT_EQ(written, longText.left(c.limit));

        // The same event is used again, so the setter has to overwrite the long text completely.
        c.set(event, QStringLiteral("  short \t"));
        EXPECT_EQ(parsed(UsageAnalytics::eventJson(event, fixedNow)).value(QLatin1String(c.key)).toString(),
                  QStringLiteral("short"));
    }
}

TEST(UsageEventJson, CuttingNeverSplitsACharacterOutsideTheBasicPlane)
{
    UsageEvent event = baseEvent();
    // Each of the two symbols takes two UTF-16 units. After 179 letters, a plain cut at 180 would
    // keep the first half of a symbol, so the expected text stops at 179 and drops the symbol
    // whole.
    event.error.type = QString(179, QLatin1Char('x')) + QStringLiteral("\U0001F681\U0001F681");
    const QByteArray json = UsageAnalytics::eventJson(event, fixedNow);
    EXPECT_EQ(parsed(json).value("error_type").toString(), QString(179, QLatin1Char('x')));
}

// ---- Error fields --------------------------------------------------------------------------

TEST(AnalyticsErrorInfo, FieldsDependOnTheKindOfError)
{
    // A null exception pointer gives no message, even though a stack text is passed along with it.
    EXPECT_FALSE(analyticsErrorInfo(nullptr, QStringLiteral("ignored")).message.has_value());

    // The executable path becomes the context and the exit code becomes the code. The arguments do
    // not appear in the context.
    const ProcessError process(QStringLiteral("/usr/bin/adb"), {QStringLiteral("devices")}, QStringLiteral("exit 1"), 1);
    auto info = analyticsErrorInfo(std::make_exception_ptr(process), QStringLiteral("#0 send"));
    EXPECT_EQ(info.type, QStringLiteral("ProcessError"));
    EXPECT_EQ(info.message, process.text());
    EXPECT_EQ(info.code, 1);
    EXPECT_EQ(info.context, QStringLiteral("/usr/bin/adb"));
    EXPECT_EQ(info.stack, QStringLiteral("#0 send"));

    // The constructor call passes no number, yet the code has to be 127. A missing stack stays
    // absent instead of turning into an empty text.
    info = analyticsErrorInfo(std::make_exception_ptr(ProcessStartError(QStringLiteral("afcclient"), {}, QStringLiteral("missing"))),
                              std::nullopt);
    EXPECT_EQ(info.type, QStringLiteral("ProcessStartError"));
    EXPECT_EQ(info.code, 127);
    EXPECT_FALSE(info.stack.has_value());

    // The error is built from texts alone, so the code 2 can only come from the "errno = 2" at the
    // end of the system's message.
    const FileSystemError withOs(QStringLiteral("Cannot open file"), QStringLiteral("/tmp/a.kmz"),
                                 QStringLiteral("No such file or directory, errno = 2"));
    info = analyticsErrorInfo(std::make_exception_ptr(withOs), std::nullopt);
    EXPECT_EQ(info.type, QStringLiteral("FileSystemError"));
    EXPECT_EQ(info.code, 2);
    EXPECT_EQ(info.context, QStringLiteral("/tmp/a.kmz"));

    // Without a system message there is no number to find, so the code stays absent while the path
    // is still the context.
    info = analyticsErrorInfo(std::make_exception_ptr(FileSystemError(QStringLiteral("gone"), QStringLiteral("/x"))), std::nullopt);
    EXPECT_FALSE(info.code.has_value());
    EXPECT_EQ(info.context, QStringLiteral("/x"));

    // The message carries the prefix the error adds to its text: "busy" becomes "Bad state: busy".
    info = analyticsErrorInfo(std::make_exception_ptr(StateError(QStringLiteral("busy"))), std::nullopt);
    EXPECT_EQ(info.type, QStringLiteral("StateError"));
    EXPECT_EQ(info.message, QStringLiteral("Bad state: busy"));
    EXPECT_FALSE(info.code.has_value());
    EXPECT_FALSE(info.context.has_value());

    // An exception from the standard library is reported under its qualified type name, with its
    // what() text as the message.
    info = analyticsErrorInfo(std::make_exception_ptr(std::runtime_error("disk full")), std::nullopt);
    EXPECT_EQ(info.type, QStringLiteral("std::runtime_error"));
    EXPECT_EQ(info.message, QStringLiteral("disk full"));
}

// ---- Posting -------------------------------------------------------------------------------

class UsagePost : public ::testing::Test {
protected:
    // The server has to be listening before its base URL is handed on. The listener collects
    // diagnostic lines, which lets the tests show that sending an event writes none.
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        setMakerServerAddressForTesting(server.baseUrl());
        listenerId = StartupDiagnostics::newListenerId();
        StartupDiagnostics::instance().addListener(listenerId, [this](const QString &line) { logLines << line; });
    }
    // The listener captures this fixture, so it must be gone before the fixture is destroyed.
    // Passing nullopt ends the address override, which would otherwise outlive the test and point
    // later ones at a stopped server.
    void TearDown() override
    {
        StartupDiagnostics::instance().removeListener(listenerId);
        setMakerServerAddressForTesting(std::nullopt);
    }

    LoopbackHttpServer server;
    QStringList logLines;
    StartupDiagnostics::ListenerId listenerId = 0;
};

TEST_F(UsagePost, TheServerReceivesOneJsonPost)
{
    UsageEvent event = baseEvent();
    event.build = QStringLiteral("37");
    // syncWait returns once the coroutine has finished, so the request can be inspected straight
    // afterwards without another wait.
    zelvo::syncWait(UsageAnalytics::instance().logEvent(event));

    // This check is fatal because first() on an empty list would be invalid.
    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, QByteArray("POST"));
    EXPECT_EQ(request.path, QStringLiteral("/zelvoBridgeStats/track.php"));
    EXPECT_EQ(request.header("content-type"), QByteArray("application/json; charset=utf-8"));
    EXPECT_EQ(request.header("accept"), QByteArray("application/json"));

    // Same body as built, apart from the moment it was sent.
    static const QRegularExpression stamp(QStringLiteral("\"ts_utc\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)\""));
    const auto match = stamp.match(QString::fromUtf8(request.body));
    ASSERT_TRUE(match.hasMatch()) << request.body.toStdString();
    // The time of sending is read back from the body and fed to eventJson, which allows the whole
    // body to be compared byte for byte. Milliseconds have to be parsed too, or the rebuilt stamp
    // would end in .000.
    const QDateTime sentAt = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    EXPECT_EQ(request.body, UsageAnalytics::eventJson(event, sentAt));
    EXPECT_TRUE(logLines.isEmpty());
}

// Two kinds of dead server are tried: one that refuses the connection and one that takes the
// request but stays silent. With 1500 ms of slack on top of the phases, the ceiling is 900 + 2 *
// 1200 + 1500 = 4800 ms.
TEST_F(UsagePost, DeadServersAreGivenUpQuietlyWithinThePhaseLimits)
{
    // Connecting, then waiting for the answer, then reading it: 900 + 1200 + 1200 ms at most.
    constexpr qint64 ceilingMs = UsageAnalytics::connectionTimeoutMs + 2 * UsageAnalytics::phaseTimeoutMs + 1500;

    setMakerServerAddressForTesting(QStringLiteral("http://127.0.0.1:%1").arg(LoopbackHttpServer::closedPort()));
    QElapsedTimer clock;
    clock.start();
    zelvo::syncWait(UsageAnalytics::instance().logEvent(baseEvent()));
    EXPECT_LT(clock.elapsed(), ceilingMs);

    setMakerServerAddressForTesting(server.baseUrl());
    // From here on the request is accepted and left unanswered. The count of one checked below
    // shows that it arrived and was not sent again after the timeout.
    server.defaultResponse = ScriptedHttpResponse::silence();
    clock.restart();
    zelvo::syncWait(UsageAnalytics::instance().logEvent(baseEvent()));
    EXPECT_LT(clock.elapsed(), ceilingMs);
    EXPECT_EQ(server.requests().size(), 1);

    EXPECT_TRUE(logLines.isEmpty()) << logLines.join('\n').toStdString();
}

TEST_F(UsagePost, NothingIsSentWithoutAServerSetting)
{
    // An empty address and this example address both have to give no endpoint. Unlike nullopt in
    // TearDown, an empty string is still an override.
    for (const QString &address : {QString(), QStringLiteral("http://zelvo.example")}) {
        setMakerServerAddressForTesting(address);
        EXPECT_FALSE(UsageAnalytics::_endpoint().has_value());
        zelvo::syncWait(UsageAnalytics::instance().logEvent(baseEvent()));
    }
    // Absence is shown by a later event: once the real server is set, the sentinel must be the one
    // request it has seen. Had an earlier event been kept back and sent late, the count or the
    // name would differ.
    setMakerServerAddressForTesting(server.baseUrl());
    UsageEvent sentinel = baseEvent();
    sentinel.event = QStringLiteral("sentinel");
    zelvo::syncWait(UsageAnalytics::instance().logEvent(sentinel));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(parsed(server.requests().first().body).value("event").toString(), QStringLiteral("sentinel"));
}

} // namespace
