// What the maker's server (or anyone who answers in its place) can make the program do: huge or
// trickled answers, and redirects to addresses the server setting would refuse. Real loopback
// servers, short limits.

#include "core/async/sync_wait.h"
#include "core/net/maker_server.h"
#include "core/net/update_client.h"
#include "core/net/usage_analytics.h"
#include "support/loopback_http_server.h"

#include "support/qt_app.h"

#include <gtest/gtest.h>

using namespace zelvo;
using zelvo::test::LoopbackHttpServer;
using zelvo::test::ScriptedHttpResponse;

namespace {

[[maybe_unused]] auto *const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment());

const QByteArray validAnswer = R"({"update_available":"yes","latest_version":"2.0"})";

class NetLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(second.listen());
    }
    void TearDown() override
    {
        UsageAnalytics::instance().setLimits({});
        setMakerServerAddressForTesting(std::nullopt);
    }
    std::optional<UpdateInfo> check(UpdateFetchLimits limits = {})
    {
        return syncWait(fetchUpdateInfo(QUrl(server.baseUrl()), QStringLiteral("1.0.0+1"), limits));
    }
    LoopbackHttpServer server;
    LoopbackHttpServer second;
};

TEST_F(NetLimits, AnUpdateAnswerOverTheCapIsAbortedNotReadWhole)
{
    struct Case {
        const char *name;
        ScriptedHttpResponse response;
    };
    // A valid answer padded past the cap would parse if it were read whole.
    ScriptedHttpResponse padded = ScriptedHttpResponse::json(validAnswer);
    padded.fillerBytes = 8 * 1024;
    // Announced as 1 GiB: the transfer must stop long before that.
    ScriptedHttpResponse endless = ScriptedHttpResponse::json(validAnswer);
    endless.fillerBytes = qint64(1) << 30;
    const Case cases[] = {{"padded", padded}, {"endless", endless}};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.response);
        const qint64 sentBefore = server.bodyBytesSent();
        EXPECT_FALSE(check({.deadlineMs = 20000, .maxBodyBytes = 4 * 1024}).has_value());
        EXPECT_LT(server.bodyBytesSent() - sentBefore, qint64(64) << 20);
    }

    // The same padded answer within a larger cap is read and understood.
    server.enqueue(padded);
    EXPECT_TRUE(check({.deadlineMs = 20000, .maxBodyBytes = 16 * 1024}).has_value());
}

TEST_F(NetLimits, ATrickledUpdateAnswerEndsAtTheDeadline)
{
    // One byte every 50 ms never trips an inactivity timer; only a total deadline stops it.
    ScriptedHttpResponse trickle = ScriptedHttpResponse::json(validAnswer);
    trickle.trickleIntervalMs = 50;
    server.enqueue(trickle);
    EXPECT_FALSE(check({.deadlineMs = 400, .maxBodyBytes = 16 * 1024}).has_value());
    EXPECT_LT(server.bodyBytesSent(), validAnswer.size());
}

TEST_F(NetLimits, EveryRedirectHopMustPassTheAddressRule)
{
    struct Case {
        const char *name;
        QString target;
        bool followed;
    };
    const QString path = QStringLiteral("/ZelvoBridge/update_check.php");
    const Case cases[] = {
        // Plain http anywhere but 127.0.0.1 is refused, whatever the name resolves to.
        {"plain http to another host", QStringLiteral("http://localhost:%1%2").arg(second.port()).arg(path), false},
        {"plain http on loopback", QStringLiteral("http://127.0.0.1:%1%2").arg(second.port()).arg(path), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = second.requests().size();
        server.enqueue(ScriptedHttpResponse::redirect(c.target));
        second.defaultResponse = ScriptedHttpResponse::json(validAnswer);
        const auto answer = check();
        EXPECT_EQ(answer.has_value(), c.followed);
        EXPECT_EQ(second.requests().size() - before, c.followed ? 1 : 0);
    }
}

TEST_F(NetLimits, AUsageEventNeverFollowsARedirectAndStopsAtItsTotalDeadline)
{
    setMakerServerAddressForTesting(server.baseUrl());
    UsageEvent event;
    event.event = QStringLiteral("app_open");

    server.enqueue(ScriptedHttpResponse::redirect(QStringLiteral("http://127.0.0.1:%1/elsewhere").arg(second.port()), 307));
    syncWait(UsageAnalytics::instance().logEvent(event));
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(second.requests().isEmpty());

    // Headers at once, then a body one byte per 50 ms: the reading phase (200 ms here) and the
    // total (100 + 3 x 200 ms) both end it long before the body is through.
    UsageAnalytics::instance().setLimits({.connectMs = 100, .phaseMs = 200});
    ScriptedHttpResponse trickle = ScriptedHttpResponse::json(QByteArray(200, 'x'));
    trickle.trickleIntervalMs = 50;
    server.enqueue(trickle);
    const qint64 sentBefore = server.bodyBytesSent();
    syncWait(UsageAnalytics::instance().logEvent(event));
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_LT(server.bodyBytesSent() - sentBefore, 200);
}

} // namespace
