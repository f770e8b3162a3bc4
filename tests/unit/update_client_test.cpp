// The update check's request and the reading of its answer, against a server on 127.0.0.1.

#include "core/net/maker_server.h"
#include "core/net/update_client.h"
#include "support/loopback_http_server.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QCoro/QCoroTask>

#include "support/qt_app.h"

#include <gtest/gtest.h>

using namespace zelvo;
using zelvo::test::LoopbackHttpServer;
using zelvo::test::ScriptedHttpResponse;

namespace {

// The variable exists only so that the registration runs before main(); nothing reads it, hence
// the attribute. GoogleTest owns the environment.
[[maybe_unused]] auto *const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment());

std::optional<UpdateInfo> answerOf(const char *json)
{
    return parseUpdateAnswer(QByteArray(json));
}

// ---- Reading the answer --------------------------------------------------------------------

struct FlagCase {
    const char *json;
    bool updateAvailable;
    bool mandatory;
};

TEST(UpdateAnswer, FlagsAcceptBooleansAndTheWordsOneTrueYesInAnyCase)
{
    // Flags may be true, the number 1, or the words "1", "true" and "yes" in any letter case.
    // Nothing is trimmed, so " yes" is false, as are 2, null and an absent key. The two flags are
    // read independently: the fifth row is mandatory with no update available.
    const FlagCase cases[] = {
        {R"({"update_available":"yes","mandatory":1})", true, true},
        {R"({"update_available":"YES","mandatory":"True"})", true, true},
        {R"({"update_available":true,"mandatory":false})", true, false},
        {R"({"update_available":"1","mandatory":"0"})", true, false},
        {R"({"update_available":"no","mandatory":"yes"})", false, true},
        {R"({"update_available":"sure","mandatory":2})", false, false},
        {R"({"update_available":" yes","mandatory":null})", false, false},
        {R"({"update_available":0})", false, false},
        {R"({})", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const auto info = answerOf(c.json);
        // Has to be a fatal check, because the next lines dereference the answer.
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->updateAvailable, c.updateAvailable);
        EXPECT_EQ(info->mandatory, c.mandatory);
    }
}

TEST(UpdateAnswer, TextsTakeTheValuesTextFormAndAreEmptyWhenAbsentOrNull)
{
    // Numbers become their shortest text, so 2.1 gives "2.1" and 7 gives "7". A null gives an
    // empty text and not the word "null", and the unknown key "x" is ignored.
    const auto info = answerOf(R"({"latest_version":2.1,"download_url":null,"title":"New","message":7,"x":1})");
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->latestVersion, QStringLiteral("2.1"));
    EXPECT_EQ(info->downloadUrl, QString());
    EXPECT_EQ(info->title, QStringLiteral("New"));
    EXPECT_EQ(info->message, QStringLiteral("7"));

    // A whole number must not gain a fraction: 3 reads as "3", not "3.0".
    EXPECT_EQ(answerOf(R"({"latest_version":3})")->latestVersion, QStringLiteral("3"));
    EXPECT_EQ(answerOf(R"({"latest_version":"2.0.1"})")->latestVersion, QStringLiteral("2.0.1"));
    EXPECT_EQ(answerOf(R"({})")->latestVersion, QString());
}

TEST(UpdateAnswer, AnythingButAUtf8JsonObjectIsNoAnswer)
{
    // Valid JSON that is not an object is refused just like broken text, and an empty or cut-off
    // body counts as broken. The last two bodies are well-formed apart from bytes that are not
    // valid UTF-8.
    const QByteArray bodies[] = {
        "[]",
        "\"update\"",
        "42",
        "null",
        "",
        "<html>maintenance</html>",
        "{\"update_available\":\"yes\"",
        "{\"update_available\":\"yes\",\"title\":\"caf\xe9\"}", // Latin-1, not UTF-8
        "{\"title\":\"\xff\xfe\"}",
    };
    for (const QByteArray &body : bodies) {
        SCOPED_TRACE(body.toStdString());
        EXPECT_FALSE(parseUpdateAnswer(body).has_value());
    }
    // The same word in proper UTF-8 is accepted, which shows that the encoding and not the accent
    // caused the refusal above.
    const auto utf8 = parseUpdateAnswer("{\"title\":\"caf\xc3\xa9\"}");
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->title, QStringLiteral("caf\u00e9"));
}

// ---- The server setting --------------------------------------------------------------------

TEST(MakerServer, OnlyHttpsAddressesAreUsedExceptPlainHttpOnLoopback)
{
    struct Case {
        const char *address;
        bool accepted;
    };
    const Case cases[] = {
        {"https://updates.zelvo.example", true},
        {"https://updates.zelvo.example:8443/base", true},
        {"  https://updates.zelvo.example  ", true},
        {"http://127.0.0.1:8080", true},
        {"http://updates.zelvo.example", false},
        {"http://localhost:8080", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://192.168.1.10", false},
        {"ftp://updates.zelvo.example", false},
        {"updates.zelvo.example", false},
        {"https://", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        QString why;
        const auto url = parseMakerServerAddress(QString::fromUtf8(c.address), &why);
        EXPECT_EQ(url.has_value(), c.accepted);
        // A reason is given exactly when the address is refused.
        EXPECT_EQ(why.isEmpty(), c.accepted);
    }
}

TEST(MakerServer, SettingComesFromTheOverrideAndSaysWhyItIsOff)
{
    // The address ends in a slash and the endpoint path starts with one; the joined URL must
    // contain only one of them.
    setMakerServerAddressForTesting(QStringLiteral("https://updates.zelvo.example/"));
    auto setting = makerServerSetting();
    ASSERT_TRUE(setting.url.has_value());
    EXPECT_EQ(makerServerEndpoint(*setting.url, QStringLiteral("/ZelvoBridge/update_check.php")).toString(),
              QStringLiteral("https://updates.zelvo.example/ZelvoBridge/update_check.php"));

    // An empty override means "no address set", which differs from the std::nullopt at the end
    // that removes the override.
    setMakerServerAddressForTesting(QString());
    setting = makerServerSetting();
    EXPECT_FALSE(setting.url.has_value());
    EXPECT_EQ(setting.offReason,
              QStringLiteral("Update check and usage events are off: no server address is set (ZELVOBRIDGE_SERVER_URL)."));

    setMakerServerAddressForTesting(QStringLiteral("http://updates.zelvo.example"));
    setting = makerServerSetting();
    EXPECT_FALSE(setting.url.has_value());
    EXPECT_EQ(setting.offReason,
              QStringLiteral("Update check and usage events are off: the server address must start with https://."));

    // The setting is still off because of the refused address above. The notice is handed out
    // once: the first call takes it and the second finds nothing.
    EXPECT_TRUE(takeMakerServerOffNotice());
    EXPECT_FALSE(takeMakerServerOffNotice());
    // The override is shared by the whole process and would otherwise carry over into later tests.
    setMakerServerAddressForTesting(std::nullopt);
}

TEST(MakerServer, APathPrefixOfTheAddressIsKept)
{
    // The prefix /api stays in front of the endpoint path, while the query and the fragment of the
    // configured address are dropped.
    const QUrl server(QStringLiteral("https://zelvo.example/api/?x=1#top"));
    EXPECT_EQ(makerServerEndpoint(server, QStringLiteral("/zelvoBridgeStats/track.php")).toString(),
              QStringLiteral("https://zelvo.example/api/zelvoBridgeStats/track.php"));
}

// ---- The request, as the server receives it ------------------------------------------------

class UpdateFetch : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a server
    // that does not listen.
    void SetUp() override { ASSERT_TRUE(server.listen()); }
    QUrl serverUrl() const { return QUrl(server.baseUrl()); }
    LoopbackHttpServer server;
};

TEST_F(UpdateFetch, SendsTheDocumentedPathQueryAndAcceptHeader)
{
    server.enqueue(ScriptedHttpResponse::json(R"({"update_available":"yes","latest_version":"2.0"})"));
    // Runs the event loop until the task is done, so the client and the test server can both work
    // in this one thread.
    const auto info = QCoro::waitFor(fetchUpdateInfo(serverUrl(), QStringLiteral("1.4.2+37")));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->updateAvailable);
    EXPECT_EQ(info->latestVersion, QStringLiteral("2.0"));

    // Fatal, because the next line takes the first request from the list.
    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, QByteArray("GET"));
    EXPECT_EQ(request.path, QStringLiteral("/ZelvoBridge/update_check.php"));
    EXPECT_EQ(request.queryKeys(), (QStringList{"app", "platform", "platform_key", "version"}));
    EXPECT_EQ(request.queryValue("app"), QStringLiteral("ZelvoBridge"));
    // Both platform parameters carry the same key. They are compared with the function's own
    // result, and the literal value is checked for Linux only.
    EXPECT_EQ(request.queryValue("platform"), serverPlatformKey());
    EXPECT_EQ(request.queryValue("platform_key"), serverPlatformKey());
    // "+" must arrive as a plus, not as the space a bare "+" means in a query.
    EXPECT_EQ(request.queryValue("version"), QStringLiteral("1.4.2+37"));
    EXPECT_EQ(request.header("accept"), QByteArray("application/json"));
#if defined(Q_OS_LINUX)
    EXPECT_EQ(serverPlatformKey(), QStringLiteral("linux"));
#endif
}

TEST_F(UpdateFetch, FailedStatusesAndUnreadableBodiesGiveNoAnswer)
{
    // A complete answer that would be accepted with a normal status, so in the first three cases
    // only the status can be the cause of the refusal. The last two have a body that cannot be
    // used: an array around the object, and a byte 0xC3 without the continuation byte UTF-8
    // requires.
    const QByteArray object = R"({"update_available":"yes","mandatory":"yes","latest_version":"9.9"})";
    const ScriptedHttpResponse responses[] = {
        ScriptedHttpResponse::json(object, 500),
        ScriptedHttpResponse::json(object, 404),
        ScriptedHttpResponse::json(object, 301),
        ScriptedHttpResponse::json("[" + object + "]"),
        ScriptedHttpResponse::json("{\"update_available\":\"yes\",\"title\":\"\xc3\x28\"}"),
    };
    for (const auto &response : responses) {
        SCOPED_TRACE(response.status);
        server.enqueue(response);
        EXPECT_FALSE(QCoro::waitFor(fetchUpdateInfo(serverUrl(), QStringLiteral("1.0.0+1"))).has_value());
    }
}

TEST_F(UpdateFetch, ClosedPortAndSilentServerEndWithoutAnswer)
{
    // Nothing listens on this port, so the connection itself fails and the call must end with an
    // empty result.
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(LoopbackHttpServer::closedPort()));
    EXPECT_FALSE(QCoro::waitFor(fetchUpdateInfo(closed, QStringLiteral("1.0.0+1"))).has_value());

    // A server that takes the request and never answers must not hold the caller for ever.
    server.defaultResponse = ScriptedHttpResponse::silence();
    // A deadline of 300 ms keeps the test short, as waiting it out is the only way this call can
    // end.
    EXPECT_FALSE(QCoro::waitFor(fetchUpdateInfo(serverUrl(), QStringLiteral("1.0.0+1"), {.deadlineMs = 300})).has_value());
    // Shows that the request did reach the server, so the empty result comes from the missing
    // answer and not from a failed connection.
    EXPECT_GE(server.requests().size(), 1);
}

} // namespace
