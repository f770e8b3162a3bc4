// The home controller's version, update check, update dialogs and usage events, against a
// server on 127.0.0.1.

#include "core/async/sync_wait.h"
#include "app/home_page_state.h"
#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/net/maker_server.h"
#include "core/platform/app_version_info.h"
#include "support/loopback_http_server.h"
#include "support/scripted_home_ui.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include "support/qt_app.h"

#include "core/platform/app_paths.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace zelvo;
using zelvo::test::LoopbackHttpServer;
using zelvo::test::ScriptedHomeUi;
using zelvo::test::ScriptedHttpResponse;

namespace {

// Initialising this variable is what registers the environment, and it happens before main() runs
// the tests. Nothing reads the pointer afterwards, hence the attribute. GoogleTest takes ownership
// of the object, so it must not be deleted here.
[[maybe_unused]] auto *const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment(true));

// The arguments are pasted in as raw JSON, so a text value must bring its own quotes:
// answer("\"yes\"", "1", "\"2.0\"") gives "update_available":"yes", "mandatory":1 and
// "latest_version":"2.0". This lets a test vary the JSON type of a field as well as its value.
QByteArray answer(const char *updateAvailable, const char *mandatory, const char *latestVersion)
{
    return QByteArray("{\"update_available\":") + updateAvailable + ",\"mandatory\":" + mandatory
        + ",\"latest_version\":" + latestVersion + ",\"download_url\":\"https://zelvo.example/dl\"}";
}

// Title, message and download address keep their defaults; tests that need them fill them in
// afterwards.
UpdateInfo updateFor(const QString &version, bool mandatory = false)
{
    UpdateInfo info;
    info.updateAvailable = true;
    info.mandatory = mandatory;
    info.latestVersion = version;
    return info;
}

// A body that is not a JSON object yields an empty object, so a bad request shows up as failed
// field comparisons in the test.
QJsonObject json(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// A mounted controller (start-up is stopped at its first step) with a scripted screen, and a
// server that it reaches as the maker's.
class HomeUpdate : public ::testing::Test {
protected:
    // The order matters: the server must listen before its address is read, and the start-up hook
    // must be in place before initState() runs. The log listener is added after initState(), so
    // lines logged during that call stay out of logLines and tests can compare the whole list.
    void SetUp() override
    {
        // A failed assertion here makes GoogleTest skip the test body but still run TearDown(),
        // which then finds a null state and a listener id of 0.
        ASSERT_TRUE(server.listen());
        setMakerServerAddressForTesting(server.baseUrl());
        state = std::make_unique<HomePageState>(TransportTable{}, nullptr, &ui, nullptr);
        state->startupStepHook = [](const QString &) { throw std::runtime_error("not under test"); };
        state->initState();
        listenerId = StartupDiagnostics::newListenerId();
        StartupDiagnostics::instance().addListener(listenerId, [this](const QString &line) { logLines << line; });
        // Set by hand so that tests start with a known version and build; those about a missing
        // version reset it first.
        state->_appVersion = QStringLiteral("1.4.2+37");
    }
    // The listener goes first because its callback captures this fixture and writes to logLines,
    // while the diagnostics instance is shared by the whole process. The server address and the
    // version reader are process-wide too and would otherwise carry over into the next test.
    void TearDown() override
    {
        StartupDiagnostics::instance().removeListener(listenerId);
        state.reset();
        setMakerServerAddressForTesting(std::nullopt);
        setAppVersionInfoReaderForTesting({});
    }

    // Queues the answer before the check starts, then blocks until the check has finished, so
    // callers can read the controller's state on the next line.
    void check(const QByteArray &body, int status = 200)
    {
        server.enqueue(ScriptedHttpResponse::json(body, status));
        zelvo::syncWait(state->_checkForUpdates());
    }

    // The events the server received so far, waiting for `count` of them.
    QList<QJsonObject> events(int count)
    {
        // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning
        // void. If the wait fails, the failure is recorded and the list is simply shorter. The
        // list holds every request since the server started, not just the newest `count`, so
        // callers pass a running total.
        EXPECT_TRUE(server.waitForRequests(count));
        QList<QJsonObject> out;
        for (const auto &request : server.requests())
            out << json(request.body);
        return out;
    }

    // The controller is given a plain pointer to this object, so it is declared before `state` and
    // outlives it.
    ScriptedHomeUi ui;
    LoopbackHttpServer server;
    std::unique_ptr<HomePageState> state;
    QStringList logLines;
    StartupDiagnostics::ListenerId listenerId = 0;
};

// ---- The program's version -----------------------------------------------------------------

TEST_F(HomeUpdate, VersionIsRetriedUntilTheVersionInfoAnswers)
{
    // Drops the version set by the fixture, so the resolver has to ask the reader.
    state->_appVersion.reset();
    // One stale entry goes into each finished-preview cache and each in-flight table; all four
    // must be emptied once a build is known.
    state->_devicePreviewCache.insert(QStringLiteral("old"), QByteArray("png"));
    state->_localPreviewCache.insert(QStringLiteral("old"), QByteArray("png"));
    state->_devicePreviewInFlight.insert(QStringLiteral("old"), HomePageState::PreviewFuture());
    state->_localPreviewInFlight.insert(QStringLiteral("old"), HomePageState::PreviewFuture());
    int calls = 0;
    setAppVersionInfoReaderForTesting([&calls]() -> AppVersionInfo {
        // Calls 1 and 2 throw and call 3 answers. Each failed attempt logs one line, which is why
        // the expected log has two identical lines before the one about the cache namespace.
        if (++calls < 3)
            throw AppError(QStringLiteral("bundle not ready"));
        return {QStringLiteral("1.4.2"), QStringLiteral("37")};
    });

    zelvo::syncWait(state->_resolveAppVersionWithRetry());

    EXPECT_EQ(calls, 3);
    EXPECT_EQ(state->_appVersion, QStringLiteral("1.4.2+37"));
    EXPECT_TRUE(state->_hasResolvedAppVersion());
    EXPECT_TRUE(state->_devicePreviewCache.isEmpty());
    EXPECT_TRUE(state->_localPreviewCache.isEmpty());
    EXPECT_TRUE(state->_devicePreviewInFlight.isEmpty());
    EXPECT_TRUE(state->_localPreviewInFlight.isEmpty());
    EXPECT_EQ(logLines, (QStringList{
                            "[UI] Unable to resolve app version from platform metadata: bundle not ready",
                            "[UI] Unable to resolve app version from platform metadata: bundle not ready",
                            "[UI] Preview cache namespace updated to app build 1.4.2+37.",
                        }));

    // The same build again keeps the caches.
    state->_devicePreviewCache.insert(QStringLiteral("current"), QByteArray("png"));
    logLines.clear();
    // The reader is still installed and returns the same 1.4.2 and 37. The result is true although
    // nothing changed, so it says that a version is available, not that it is new.
    EXPECT_TRUE(state->_loadAppVersion());
    EXPECT_EQ(state->_devicePreviewCache.size(), 1);
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(HomeUpdate, WithoutAVersionNothingIsCheckedOrSent)
{
    state->_appVersion.reset();
    int calls = 0;
    setAppVersionInfoReaderForTesting([&calls]() -> AppVersionInfo {
        ++calls;
        // A version made only of spaces counts as missing, even with a valid build number. The
        // reader does not throw, so no line is logged per attempt, only the final one.
        return {QStringLiteral("  "), QStringLiteral("37")};
    });

    zelvo::syncWait(state->_resolveAppVersionWithRetry());

    // Six attempts is where the retry gives up when no usable version arrives.
    EXPECT_EQ(calls, 6);
    EXPECT_FALSE(state->_hasResolvedAppVersion());
    EXPECT_EQ(logLines, QStringList{"[UI] App version unavailable. Preview rendering and update checks are disabled."});

    zelvo::syncWait(state->_checkForUpdates());
    zelvo::syncWait(state->_trackAppOpenOnce());
    state->_trackUsageEvent(QStringLiteral("import_start"), QStringLiteral("home_overwrite"));
    // The skipped event must not use up the once-per-run mark, or app_open could no longer be sent
    // after the version turns up.
    EXPECT_FALSE(state->_appOpenTracked);

    // Once the version is there, the next event is the first the server sees.
    state->_appVersion = QStringLiteral("1.4.2+37");
    state->_trackUsageEvent(QStringLiteral("sentinel"), QStringLiteral("home"));
    // That nothing was sent cannot be waited for directly. A sentinel event is sent last instead:
    // had one of the calls above reached the server, it would be expected ahead of the sentinel.
    const auto received = events(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.first().value("event").toString(), QStringLiteral("sentinel"));
}

TEST(AppVersionInfo, DefaultsToTheApplicationVersionElseTheBuild)
{
    // An empty reader brings back the default one, which is what this test examines.
    setAppVersionInfoReaderForTesting({});
    // With no application version set in Qt, the values fixed at build time are used.
    QCoreApplication::setApplicationVersion(QString());
    auto info = readAppVersionInfo();
    EXPECT_EQ(info.version, QStringLiteral(ZELVO_VERSION));
    EXPECT_EQ(info.buildNumber, QStringLiteral(ZELVO_BUILD_NUMBER));

    // The text is split at the plus: 3.1.0 becomes the version and 99 the build number.
    QCoreApplication::setApplicationVersion(QStringLiteral("3.1.0+99"));
    info = readAppVersionInfo();
    EXPECT_EQ(info.version, QStringLiteral("3.1.0"));
    EXPECT_EQ(info.buildNumber, QStringLiteral("99"));
    // The application version is global to the process, so it is cleared again for the tests that
    // follow.
    QCoreApplication::setApplicationVersion(QString());
}

// ---- Update check --------------------------------------------------------------------------

TEST_F(HomeUpdate, AnswersDecideTheBanner)
{
    // `mandatory` and `latestVersion` are compared only when a banner is expected.
    struct Case {
        QByteArray body;
        bool banner;
        bool mandatory;
        QString latestVersion;
    };
    // The flags are accepted as words, numbers or booleans, and a bare number 2.1 is read as the
    // text "2.1". An unknown word such as "perhaps" counts as no. Without an available update the
    // mandatory flag has no effect, as the third and fifth rows show.
    const Case cases[] = {
        {answer("\"yes\"", "1", "\"2.0\""), true, true, "2.0"},
        {answer("true", "false", "2.1"), true, false, "2.1"},
        {answer("\"no\"", "1", "\"2.0\""), false, false, {}},
        {answer("\"perhaps\"", "0", "\"2.0\""), false, false, {}},
        {answer("false", "true", "\"2.0\""), false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        // Each round starts with a banner for 1.9 on show, so a "no" has to remove it actively and
        // a "yes" has to replace it. Starting empty, a check that did nothing would pass the
        // negative rows.
        state->_availableUpdate = updateFor(QStringLiteral("1.9"));
        check(c.body);
        // ASSERT, because the lines below dereference the optional.
        ASSERT_EQ(state->_availableUpdate.has_value(), c.banner);
        if (c.banner) {
            EXPECT_EQ(state->_availableUpdate->mandatory, c.mandatory);
            EXPECT_EQ(state->_availableUpdate->latestVersion, c.latestVersion);
            EXPECT_EQ(state->_availableUpdate->downloadUrl, QStringLiteral("https://zelvo.example/dl"));
        }
    }
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join('\n').toStdString();
}

TEST_F(HomeUpdate, TheServerReceivesTheVersionWithItsBuildNumber)
{
    check(answer("\"no\"", "0", "\"\""));
    ASSERT_EQ(server.requests().size(), 1);
    const auto &request = server.requests().first();
    EXPECT_EQ(request.method, QByteArray("GET"));
    EXPECT_EQ(request.path, QStringLiteral("/ZelvoBridge/update_check.php"));
    // The full list of keys is compared, so an added or dropped parameter fails the test.
    EXPECT_EQ(request.queryKeys(), (QStringList{"app", "platform", "platform_key", "version"}));
    EXPECT_EQ(request.queryValue("app"), QStringLiteral("ZelvoBridge"));
    // Version and build travel as one value here, unlike in usage events, where they are separate
    // fields. A plus in a query string is commonly read as a space, so the value must also survive
    // encoding.
    EXPECT_EQ(request.queryValue("version"), QStringLiteral("1.4.2+37"));
    EXPECT_EQ(request.header("accept"), QByteArray("application/json"));
}

TEST_F(HomeUpdate, AClosedOptionalBannerStaysAwayForThatVersionOnly)
{
    check(answer("\"yes\"", "0", "\"2.0\""));
    ASSERT_TRUE(state->_availableUpdate.has_value());
    state->_dismissUpdateBanner();
    EXPECT_FALSE(state->_availableUpdate.has_value());
    // Closing the banner records which version was refused; later checks compare against this
    // value.
    EXPECT_EQ(state->_dismissedUpdateVersion, QStringLiteral("2.0"));

    // The same optional version is offered again and suppressed.
    check(answer("\"yes\"", "0", "\"2.0\""));
    EXPECT_FALSE(state->_availableUpdate.has_value());

    // 2.1 differs from the refused 2.0, so the banner returns. The refusal of 2.0 is tied to that
    // version and is no general opt-out.
    check(answer("\"yes\"", "0", "\"2.1\""));
    ASSERT_TRUE(state->_availableUpdate.has_value());
    EXPECT_EQ(state->_availableUpdate->latestVersion, QStringLiteral("2.1"));

    // A mandatory update of the dismissed version is shown all the same, and cannot be closed.
    check(answer("\"yes\"", "1", "\"2.0\""));
    ASSERT_TRUE(state->_availableUpdate.has_value());
    // For a mandatory update this call leaves the banner in place.
    state->_dismissUpdateBanner();
    EXPECT_TRUE(state->_availableUpdate.has_value());
}

TEST_F(HomeUpdate, TheMandatoryNoticeAppearsOncePerVersionAndRun)
{
    // Scripts the reply to the notice with the id of its only action, so the check can run to its
    // end without a user.
    ui.answer(QStringLiteral("mandatoryUpdate"), QStringLiteral("ok"));
    check(answer("\"yes\"", "\"yes\"", "\"3.0\""));
    ASSERT_EQ(ui.dialogs.size(), 1);
    // This reference points into ui.dialogs, which grows when the 3.1 check below opens another
    // dialog. Read it only before that point.
    const DialogRequest &dialog = ui.dialogs.first();
    EXPECT_EQ(dialog.kind, QStringLiteral("mandatoryUpdate"));
    EXPECT_EQ(dialog.title, QStringLiteral("Mandatory update available"));
    EXPECT_EQ(dialog.body, QStringLiteral("An update is required. App behavior may be unstable until updated.\n\n"
                                          "Latest version: 3.0"));
    // A click outside the notice must not close it; the single "ok" action is the way out.
    EXPECT_FALSE(dialog.barrierDismissible);
    ASSERT_EQ(dialog.actions.size(), 1);
    EXPECT_EQ(dialog.actions.first().id, QStringLiteral("ok"));
    EXPECT_TRUE(dialog.actions.first().emphasized);
    // The version is remembered once the notice is answered, and this is what holds back a second
    // notice for 3.0.
    EXPECT_EQ(state->_acceptedMandatoryUpdateVersion, QStringLiteral("3.0"));
    EXPECT_TRUE(state->_availableUpdate && state->_availableUpdate->mandatory);

    // The same version again opens no dialog, yet the banner stays and is still mandatory.
    check(answer("\"yes\"", "\"yes\"", "\"3.0\""));
    EXPECT_EQ(ui.dialogs.size(), 1);
    EXPECT_TRUE(state->_availableUpdate && state->_availableUpdate->mandatory);

    // 3.1 is not the accepted 3.0, so a second notice appears and the remembered version moves on.
    check(answer("\"yes\"", "\"yes\"", "\"3.1\""));
    EXPECT_EQ(ui.dialogs.size(), 2);
    EXPECT_EQ(state->_acceptedMandatoryUpdateVersion, QStringLiteral("3.1"));
}

TEST_F(HomeUpdate, UnusableAnswersChangeNothingAndLogNothing)
{
    // A complete, valid offer of a mandatory 9.0. If a check used it in spite of the error status
    // or the array around it, 9.0 would replace 2.0 and a notice would open.
    const QByteArray mandatory = answer("\"yes\"", "1", "\"9.0\"");
    // Two error statuses with a usable body, then three bad bodies with a good status: an array, a
    // bare string, and an object holding the byte 0xFF, which is not valid UTF-8.
    const ScriptedHttpResponse responses[] = {
        ScriptedHttpResponse::json(mandatory, 500),
        ScriptedHttpResponse::json(mandatory, 404),
        ScriptedHttpResponse::json("[" + mandatory + "]"),
        ScriptedHttpResponse::json("\"yes\""),
        ScriptedHttpResponse::json("{\"update_available\":\"yes\",\"title\":\"\xff\"}"),
    };
    const UpdateInfo before = updateFor(QStringLiteral("2.0"));
    for (const auto &response : responses) {
        SCOPED_TRACE(response.body.toStdString());
        // Restored every round, so that one bad answer cannot hide behind the effect of another.
        state->_availableUpdate = before;
        server.enqueue(response);
        zelvo::syncWait(state->_checkForUpdates());
        ASSERT_TRUE(state->_availableUpdate.has_value());
        EXPECT_EQ(state->_availableUpdate->latestVersion, QStringLiteral("2.0"));
    }
    // Exactly one request per check: an unusable answer is not followed by a retry.
    EXPECT_EQ(server.requests().size(), int(std::size(responses)));
    EXPECT_TRUE(ui.dialogs.isEmpty());
    EXPECT_FALSE(state->_acceptedMandatoryUpdateVersion.has_value());
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join('\n').toStdString();
}

TEST_F(HomeUpdate, AServerThatNeverAnswersChangesNothing)
{
    state->_availableUpdate = updateFor(QStringLiteral("2.0"));
    server.defaultResponse = ScriptedHttpResponse::silence();
    // The task is kept rather than waited for, since it cannot finish while the server stays
    // silent. It starts running at the call, which is why the request can arrive before syncWait()
    // is reached.
    auto pending = state->_checkForUpdates();
    ASSERT_TRUE(server.waitForRequests(1));
    // Looked at while the request is still open: starting a check must not clear the banner
    // already on show.
    EXPECT_EQ(state->_availableUpdate->latestVersion, QStringLiteral("2.0"));

    // Closing the server ends the open request, so the wait on the next line can return.
    server.close();
    zelvo::syncWait(std::move(pending));
    ASSERT_TRUE(state->_availableUpdate.has_value());
    EXPECT_EQ(state->_availableUpdate->latestVersion, QStringLiteral("2.0"));
    EXPECT_TRUE(ui.dialogs.isEmpty());
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join('\n').toStdString();
}

TEST_F(HomeUpdate, AnAnswerArrivingAfterTheScreenClosedIsDropped)
{
    // initState() is not called on this controller, so it counts as not mounted. It shares the
    // fixture's screen and server.
    HomePageState unmounted(TransportTable{}, nullptr, &ui, nullptr);
    unmounted._appVersion = QStringLiteral("1.4.2+37");
    server.enqueue(ScriptedHttpResponse::json(answer("\"yes\"", "1", "\"2.0\"")));
    zelvo::syncWait(unmounted._checkForUpdates());
    // The request did go out, so the answer was dropped on arrival and the check was not skipped.
    // The answer is a mandatory one, which on a mounted controller would also have opened the
    // notice.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(unmounted._availableUpdate.has_value());
    EXPECT_TRUE(ui.dialogs.isEmpty());
}

TEST_F(HomeUpdate, PeriodicChecksRunEverySixHours)
{
    state->_startUpdateChecks();
    // A QPointer turns null when its object is deleted, so the old timer can be examined after it
    // has been replaced.
    QPointer<QTimer> first = state->_updateCheckTimer;
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isActive());
    // The interval is in milliseconds: 21600 s × 1000 = 21,600,000 ms, or six hours.
    EXPECT_EQ(first->interval(), 21600 * 1000);

    // Starting again must replace the timer; two active ones would double the checks.
    state->_startUpdateChecks();
    ASSERT_TRUE(state->_updateCheckTimer);
    EXPECT_NE(state->_updateCheckTimer.data(), first.data());
    // Either outcome is fine: the old timer is already deleted, or it still exists, for instance
    // awaiting deferred deletion, but no longer fires.
    EXPECT_TRUE(!first || !first->isActive());

    state->dispose();
    // After dispose() the timer object is still there but stopped, so no further check starts on a
    // closed screen.
    EXPECT_FALSE(state->_updateCheckTimer->isActive());
}

// ---- Update details ------------------------------------------------------------------------

TEST_F(HomeUpdate, DetailsShowTheServersTextsOrTheDefaults)
{
    // Title and message stay empty in the first round, which brings out the default texts; the
    // second round fills both and removes the address instead.
    UpdateInfo update = updateFor(QStringLiteral("2.1"));
    update.downloadUrl = QStringLiteral("https://zelvo.example/dl");
    state->_availableUpdate = update;
    zelvo::syncWait(state->_showUpdateDetails());

    update.title = QStringLiteral("ZelvoBridge 2.1");
    update.message = QStringLiteral("Faster MTP transfers.");
    update.downloadUrl.clear();
    state->_availableUpdate = update;
    zelvo::syncWait(state->_showUpdateDetails());

    // Both dialogs are examined only after the second was opened, so the references below are not
    // disturbed by the list growing.
    ASSERT_EQ(ui.dialogs.size(), 2);
    const DialogRequest &plain = ui.dialogs[0];
    EXPECT_EQ(plain.kind, QStringLiteral("updateDetails"));
    EXPECT_EQ(plain.title, QStringLiteral("Update available"));
    EXPECT_EQ(plain.body, QStringLiteral("A new update is available.\n\nLatest version: 2.1\n"
                                         "Download: https://zelvo.example/dl"));
    ASSERT_EQ(plain.actions.size(), 2);
    EXPECT_EQ(plain.actions[0].id, QStringLiteral("close"));
    EXPECT_EQ(plain.actions[0].label, QStringLiteral("Close"));
    EXPECT_EQ(plain.actions[1].id, QStringLiteral("openSite"));
    EXPECT_EQ(plain.actions[1].label, QStringLiteral("Open site"));
    EXPECT_TRUE(plain.actions[1].emphasized);
    EXPECT_TRUE(plain.actions[1].enabled);

    const DialogRequest &custom = ui.dialogs[1];
    EXPECT_EQ(custom.title, QStringLiteral("ZelvoBridge 2.1"));
    // The download line stays in the text even when the address is empty.
    EXPECT_EQ(custom.body, QStringLiteral("Faster MTP transfers.\n\nLatest version: 2.1\nDownload: "));
    // Nothing to open without an address.
    EXPECT_FALSE(custom.actions[1].enabled);
}

// ---- Usage events --------------------------------------------------------------------------

TEST_F(HomeUpdate, EventsCarryTheVersionSplitAtThePlus)
{
    // No value in `build` means that the key must be absent from the event, not present and empty.
    struct Case {
        QString appVersion;
        QString version;
        std::optional<QString> build;
    };
    // Only the first plus splits the text: "2.0.0+rc1+7" gives version 2.0.0 and build "rc1+7".
    const Case cases[] = {
        {"1.4.2+37", "1.4.2", QStringLiteral("37")},
        {"1.4.2", "1.4.2", std::nullopt},
        {"2.0.0+rc1+7", "2.0.0", QStringLiteral("rc1+7")},
    };
    int sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appVersion.toStdString());
        state->_appVersion = c.appVersion;
        state->_trackUsageEvent(QStringLiteral("import_start"), QStringLiteral("home_overwrite"));
        // The server keeps all earlier requests, so the wait is for the running total and the
        // newest event is the last one.
        const QJsonObject event = events(++sent).last();
        EXPECT_EQ(event.value("event").toString(), QStringLiteral("import_start"));
        EXPECT_EQ(event.value("screen").toString(), QStringLiteral("home_overwrite"));
        EXPECT_EQ(event.value("app_version").toString(), c.version);
        EXPECT_EQ(event.contains("build"), c.build.has_value());
        if (c.build)
            EXPECT_EQ(event.value("build").toString(), *c.build);
    }
}

TEST_F(HomeUpdate, AFailedTransferReportsItsErrorAndDevice)
{
    // With smart mode off, the event reports "nerd" as its ui_mode.
    state->_smartMode = false;
    state->_selectedDevice = Device{QStringLiteral("R58M"), QStringLiteral("Pixel 7"), ConnectionType::adb};
    // Well above the 2000 characters that an event's error message may hold, so the cut is
    // exercised.
    const QString longMessage = QString(5000, QLatin1Char('e'));
    UsageEventDetails details;
    details.durationMs = 1234;
    // The error is handed over as an exception pointer, and the event's type, message, code and
    // context are all taken from it.
    details.error = std::make_exception_ptr(
        ProcessError(QStringLiteral("/usr/bin/adb"), {QStringLiteral("push")}, longMessage, 1));
    details.result = QStringLiteral("exception");
    details.extra = {{QStringLiteral("phase"), QStringLiteral("upload_kmz")}};
    state->_trackUsageEvent(QStringLiteral("import_fail"), QStringLiteral("home_overwrite"), details);

    const QJsonObject event = events(1).first();
    EXPECT_EQ(event.value("ui_mode").toString(), QStringLiteral("nerd"));
    EXPECT_EQ(event.value("result").toString(), QStringLiteral("exception"));
    EXPECT_EQ(event.value("duration_ms").toInteger(), 1234);
    EXPECT_EQ(event.value("error_type").toString(), QStringLiteral("ProcessError"));
    // The cut applies to the whole text including its prefix: "ProcessException: " takes 18
    // characters, which leaves 1982 of the 5000 letters. The prefix differs from the name in
    // error_type, so the two fields must not be derived from each other.
    EXPECT_EQ(event.value("error_message").toString(), (QStringLiteral("ProcessException: ") + longMessage).left(2000));
    // Qt reports every JSON number as a double, so this rules out a code sent as text.
    EXPECT_TRUE(event.value("error_code").isDouble());
    EXPECT_EQ(event.value("error_code").toInteger(), 1);
    // Checked on the raw bytes, because parsing would hide the difference between 1 and 1.0. The
    // comma makes sure the number ends right there.
    EXPECT_TRUE(server.requests().first().body.contains("\"error_code\":1,"));
    EXPECT_EQ(event.value("error_context").toString(), QStringLiteral("/usr/bin/adb"));
    EXPECT_EQ(event.value("device_connection_type").toString(), QStringLiteral("adb"));
    EXPECT_EQ(event.value("device_id").toString(), QStringLiteral("R58M"));
    EXPECT_EQ(event.value("device_name").toString(), QStringLiteral("Pixel 7"));
    EXPECT_EQ(event.value("extra").toObject().value("phase").toString(), QStringLiteral("upload_kmz"));

    // A device given with the event wins over the selected one.
    details = {};
    // The details were just emptied, so this event carries a device but no error. The selected
    // Pixel 7 is still set and must not show up.
    details.device = Device{QStringLiteral("00008110-ABC"), QStringLiteral("iPhone"), ConnectionType::iosAfc};
    state->_trackUsageEvent(QStringLiteral("mission_details_fail"), QStringLiteral("device_missions"), details);
    const QJsonObject second = events(2).last();
    EXPECT_EQ(second.value("device_connection_type").toString(), QStringLiteral("iosAfc"));
    EXPECT_EQ(second.value("device_id").toString(), QStringLiteral("00008110-ABC"));
    EXPECT_FALSE(second.contains("error_type"));
}

TEST_F(HomeUpdate, AppOpenIsSentOncePerRun)
{
    zelvo::syncWait(state->_trackAppOpenOnce());
    // The second call must send nothing; the sentinel after it makes an extra app_open noticeable.
    zelvo::syncWait(state->_trackAppOpenOnce());
    state->_trackUsageEvent(QStringLiteral("sentinel"), QStringLiteral("home"));
    const auto received = events(2);
    ASSERT_EQ(received.size(), 2);
    QStringList names{received[0].value("event").toString(), received[1].value("event").toString()};
    // The two events may reach the server in either order, so the names are sorted before they are
    // compared.
    names.sort();
    EXPECT_EQ(names, (QStringList{"app_open", "sentinel"}));
    for (const auto &event : received) {
        if (event.value("event").toString() == QStringLiteral("app_open"))
            EXPECT_EQ(event.value("screen").toString(), QStringLiteral("home"));
    }
    EXPECT_TRUE(state->_appOpenTracked);
}

TEST_F(HomeUpdate, TheUsageSwitchHoldsFromTheNextEventAndIsRemembered)
{
    // Points the application support directory at a temporary one, so the switch starts without an
    // earlier choice.
    QTemporaryDir support;
    setApplicationSupportDirectoryOverride(support.path());
    // On by default when a server is set.
    EXPECT_TRUE(state->_usageEventsEnabled());
    state->_trackUsageEvent(QStringLiteral("first"), QStringLiteral("home"));
    // Waiting here also settles the order: "first" has arrived before a later event can be sent.
    ASSERT_EQ(events(1).size(), 1);

    state->_setUsageEventsEnabled(false);
    state->_trackUsageEvent(QStringLiteral("while_off"), QStringLiteral("home"));
    // The next run reads the choice back.
    auto next = std::make_unique<HomePageState>(TransportTable{}, nullptr, &ui, nullptr);
    // This controller is not mounted and gets its version by hand, because without one its events
    // would be dropped whatever the switch says.
    next->_appVersion = QStringLiteral("1.4.2+37");
    EXPECT_FALSE(next->_usageEventsEnabled());
    next->_trackUsageEvent(QStringLiteral("next_run_off"), QStringLiteral("home"));

    next->_setUsageEventsEnabled(true);
    next->_trackUsageEvent(QStringLiteral("back_on"), QStringLiteral("home"));
    // If either event sent while the switch was off had got through, its name would break the
    // exact comparison below.
    const auto received = events(2);
    QStringList names;
    for (const auto &event : received)
        names << event.value("event").toString();
    EXPECT_EQ(names, (QStringList{"first", "back_on"}));
    // The second controller goes away while the temporary directory is still in force.
    next.reset();
    setApplicationSupportDirectoryOverride(std::nullopt);

    // Without a server the switch is off whatever was chosen.
    setMakerServerAddressForTesting(QString());
    EXPECT_FALSE(state->_usageEventsEnabled());
    setMakerServerAddressForTesting(server.baseUrl());
}

TEST_F(HomeUpdate, WithoutAServerSettingNothingIsSentAndTheLogSaysSoOnce)
{
    // No address at all, and a plain http address on another host: both leave the update check and
    // the usage events off.
    for (const QString &address : {QString(), QStringLiteral("http://zelvo.example")}) {
        SCOPED_TRACE(address.toStdString());
        setMakerServerAddressForTesting(address);
        // Cleared in each round, because every newly set address is expected to log its own line.
        logLines.clear();
        zelvo::syncWait(state->_trackAppOpenOnce());
        state->_trackUsageEvent(QStringLiteral("import_start"), QStringLiteral("home_overwrite"));
        zelvo::syncWait(state->_checkForUpdates());
        zelvo::syncWait(state->_checkForUpdates());
        // Four calls, two for events and two for checks, share one line. ASSERT keeps first() from
        // running on an empty list.
        ASSERT_EQ(logLines.size(), 1);
        EXPECT_TRUE(logLines.first().startsWith(QStringLiteral("[UI] Update check and usage events are off: ")));
    }
    // With a usable address back, events flow again without a new controller, and the sentinel
    // should be the only request the server has seen.
    setMakerServerAddressForTesting(server.baseUrl());
    state->_trackUsageEvent(QStringLiteral("sentinel"), QStringLiteral("home"));
    const auto received = events(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.first().value("event").toString(), QStringLiteral("sentinel"));
}

} // namespace
