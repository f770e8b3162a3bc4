// Sending a local mission over a device mission and downloading a device mission, driven
// through the home controller with a scripted screen and in-memory devices.

#include "core/async/sync_wait.h"
#include "support/xfer_fixture.h"

#include "core/errors/app_error.h"
#include "core/missions/local_mission_scanner.h"
#include "core/models/update_info.h"
#include "core/platform/external_url.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QTest>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The initializer runs before main starts the tests, which is when GoogleTest needs its
// environments registered. GoogleTest takes ownership of the pointer, so nothing here deletes it.
const auto *const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new XferQtEnvironment);

// SetUp writes this author into the local mission, so a send from SendTest meets the mission
// source warning unless a test replaces local. The download tests use it as the author that has to
// be rewritten.
const QString kForeignAuthor = QStringLiteral("DJI Pilot 2");

// Shared ground for the send tests. A test first scripts answers in ui or failures in the fake
// transports, then calls send(), then reads the dialogs, messages, log lines and device files that
// are left. SetUp starts on ADB with a foreign local mission, and tests that need MTP call
// useMtp() before anything that reads deviceMission.
class SendTest : public XferFixture {
protected:
    // Follows the transport in use: useMtp() assigns it again, so a path taken from it earlier
    // belongs to the ADB fake.
    Mission deviceMission;
    LocalMission local;
    // Built from different authors and arguments than deviceBytes, so comparing the device file
    // with either one tells whether the send replaced it.
    QByteArray localBytes;
    QByteArray deviceBytes;

    void SetUp() override
    {
        // The base goes first because the lines below already use adb, adbRoot and the selection
        // helper.
        XferFixture::SetUp();
        deviceBytes = xferMakeKmz(QStringLiteral("ZelvoRoute"), 2);
        localBytes = xferMakeKmz(kForeignAuthor, 5);
        deviceMission = putDeviceMission(*adb, adbRoot, deviceBytes);
        local = putLocalMission(QStringLiteral("Lake loop.kmz"), localBytes);
        select(adbDevice, deviceMission);
    }

    // Puts the same mission bytes on the MTP fake and moves the selection there. The ADB copy made
    // by SetUp stays in place, so the selection alone decides which transport a send uses.
    void useMtp()
    {
        deviceMission = putDeviceMission(*mtp, mtpRoot, deviceBytes);
        select(mtpDevice, deviceMission);
    }

    void acceptEverything() { ui.acceptEverything(); }

    // Waits for the whole send, so a test can assert on the next line. local is read at the time
    // of the call, which lets a test swap the mission or delete its file first.
    void send() { zelvo::syncWait(home->_sendLocalMissionToSelectedDevice(local)); }

    // The end state that cancelled, failed and successful sends share: no staging folder left on
    // disk, the sending flag lowered, and the background reads running again.
    void expectEndedCleanly()
    {
        EXPECT_TRUE(stagingFolders().isEmpty()) << stagingFolders().join(QLatin1Char(',')).toStdString();
        EXPECT_FALSE(home->_isSending);
        // After a failure the device list is refreshed first; the background reads resume
        // when that refresh ends.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !home->_deviceBackgroundFetchesPaused; }, 10000));
    }
};

// ---- Gates and confirmation ------------------------------------------------------------------

struct CancelCase {
    // Becomes the suffix of the test name, so it has to be unique in the table and made of letters
    // and digits.
    const char *name;
    // Compared with DialogRequest::kind. Dialogs of other kinds are accepted, so the send reaches
    // this one.
    const char *dialogToCancel;
    const char *logLine;
};

class SendCancelTest : public SendTest, public ::testing::WithParamInterface<CancelCase> {};

// One send can raise three dialogs: the mandatory update gate, the source warning and the
// overwrite confirmation. Each case accepts those that come before its own and refuses that one,
// so the later cases also show that accepting an earlier gate leaves nothing behind.
TEST_P(SendCancelTest, CancellingLogsItsLineTouchesNothingAndResumesBackgroundReads)
{
    const CancelCase c = GetParam();
    // The second true makes the update mandatory. Together with the foreign author of local it
    // brings up both gates before the confirmation.
    home->_availableUpdate = UpdateInfo{true, true, QStringLiteral("9.9.9"), QStringLiteral("https://example.test/download")};
    // A copy taken before the send, so the comparison below catches an added, removed or changed
    // device file.
    const auto filesBefore = adb->files;
    ui.fallback = [&](const DialogRequest &request) {
        // The first action is taken as the refusal and the emphasized one as consent. This fits
        // the confirmation only while DJI Fly is not known to be open, because the close action
        // then takes the first place.
        if (request.kind == QLatin1String(c.dialogToCancel))
            return DialogAnswer{request.actions.first().id, false};
        for (const DialogAction &action : request.actions) {
            if (action.emphasized)
                return DialogAnswer{action.id, false};
        }
        return DialogAnswer{};
    };

    send();

    EXPECT_TRUE(ui.dialogKinds().contains(QLatin1String(c.dialogToCancel)));
    EXPECT_TRUE(logged(QLatin1String(c.logLine))) << home->_uiLogLines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(adb->files, filesBefore);
    EXPECT_EQ(pushes(*adb), 0);
    EXPECT_TRUE(ui.messages.isEmpty());
    // Both counters stay at 0 even in the Confirmation case, where both warnings were accepted.
    // Accepting a warning does not count by itself; the send has to go through.
    EXPECT_EQ(home->_nonZelvoTransferCount, 0);
    EXPECT_EQ(home->_mandatoryUpdateTransferCount, 0);
    expectEndedCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Gates, SendCancelTest,
    ::testing::Values(CancelCase{"MandatoryUpdate", "mandatoryUpdateTransfer", "Send to device cancelled due to mandatory update warning."},
                      CancelCase{"Author", "nonZelvoAuthorWarning", "Send to device cancelled after mission source warning."},
                      CancelCase{"Confirmation", "confirmOverwrite", "Send to device cancelled."}),
    [](const auto &info) { return std::string(info.param.name); });

// Closing the confirmation without choosing must end like pressing "no": the same log line as in
// the Confirmation case, and nothing pushed.
TEST_F(SendTest, DismissingTheConfirmationCountsAsNo)
{
    ui.answer(QStringLiteral("nonZelvoAuthorWarning"), QStringLiteral("proceed"));
    send();   // the confirmation gets no scripted answer: dismissed
    EXPECT_TRUE(logged(QStringLiteral("Send to device cancelled.")));
    EXPECT_EQ(pushes(*adb), 0);
    expectEndedCleanly();
}

// The wait on the proceed button steps from 0 to 3 seconds between 19 and 20 warned sends and does
// not grow after that: 57 still gives 3.
TEST_F(SendTest, AuthorWarningCountdownStartsAtTwentyWarnedSends)
{
    // The element type is deduced from the first entry, so that one has to spell out std::pair;
    // the bare braces after it convert to the same type.
    for (const auto &[count, expectedWait] : {std::pair{0, 0}, {19, 0}, {20, 3}, {57, 3}}) {
        // Without this the list would still hold the previous round's dialog, and both the exact
        // comparison and first() would look at the wrong one.
        ui.dialogs.clear();
        home->_nonZelvoTransferCount = count;
        send();   // dismissed: the send stops at the warning
        ASSERT_EQ(ui.dialogKinds(), QStringList{QStringLiteral("nonZelvoAuthorWarning")}) << count;
        // This reference and proceed point into ui.dialogs, so they are good only until the list
        // changes in the next round.
        const DialogRequest &warning = ui.dialogs.first();
        EXPECT_FALSE(warning.barrierDismissible);
        const DialogAction &proceed = warning.actions.last();
        EXPECT_TRUE(proceed.emphasized);
        EXPECT_EQ(proceed.countdownSeconds, expectedWait) << count;
        EXPECT_EQ(proceed.label, QStringLiteral("Proceed with mission transfer"));
        // The label is a template with a {seconds} placeholder. It is copied into a new QString
        // because replace() changes the string it is called on, and the request is const.
        EXPECT_EQ(QString(proceed.countdownLabel).replace(QStringLiteral("{seconds}"), QStringLiteral("3")),
                  QStringLiteral("Proceed with mission transfer (3s)"));
    }
}

// The expected waits are 0 below five prompted sends, then the count minus 2, held at 10: 5 gives
// 3, 9 gives 7, 12 gives 10, and 15 stays at 10.
TEST_F(SendTest, MandatoryUpdateWaitGrowsWithPromptedSends)
{
    // The blanks around the address are deliberate: the dialog has to offer it trimmed, as the
    // linkUrl check below expects.
    home->_availableUpdate = UpdateInfo{true, true, QStringLiteral("9.9.9"), QStringLiteral("  https://example.test/download  ")};
    for (const auto &[count, expectedWait] : {std::pair{0, 0}, {4, 0}, {5, 3}, {9, 7}, {12, 10}, {15, 10}}) {
        ui.dialogs.clear();
        home->_mandatoryUpdateTransferCount = count;
        send();
        // The local mission has a foreign author, yet only this gate appears. It comes before the
        // source warning, and dismissing it ends the send.
        ASSERT_EQ(ui.dialogKinds(), QStringList{QStringLiteral("mandatoryUpdateTransfer")}) << count;
        const DialogRequest &gate = ui.dialogs.first();
        EXPECT_EQ(gate.actions.last().countdownSeconds, expectedWait) << count;
        EXPECT_EQ(gate.extra.value(QStringLiteral("linkUrl")).toString(), QStringLiteral("https://example.test/download"));
        EXPECT_FALSE(gate.barrierDismissible);
    }
}

TEST_F(SendTest, OptionalUpdateNeverShowsTheMandatoryGate)
{
    // The second flag is false, so the update is optional. The count of 15 would give the longest
    // wait at the gate, which shows that the count alone never brings the gate up.
    home->_availableUpdate = UpdateInfo{true, false, QStringLiteral("9.9.9"), QString()};
    home->_mandatoryUpdateTransferCount = 15;
    send();
    EXPECT_FALSE(ui.dialogKinds().contains(QStringLiteral("mandatoryUpdateTransfer")));
    EXPECT_TRUE(ui.dialogKinds().contains(QStringLiteral("nonZelvoAuthorWarning")));
}

TEST_F(SendTest, ZelvoAuthoredMissionGoesStraightToTheConfirmation)
{
    // The author is padded with blanks, which must not make it count as foreign.
    local = putLocalMission(QStringLiteral("zelvo.kmz"), xferMakeKmz(QStringLiteral("  ZelvoRoute  ")));
    send();
    EXPECT_EQ(ui.dialogKinds(), QStringList{QStringLiteral("confirmOverwrite")});
}

// Three ways to have no readable author: an empty file, a KMZ built without an author, and bytes
// that are not a zip. Each has to lead to the warning, neither passing as a Zelvo mission nor
// stopping the send with an error.
TEST_F(SendTest, EmptyOrAuthorlessFilesShowTheWarning)
{
    for (const QByteArray &bytes : {QByteArray(), xferMakeKmz(std::nullopt), QByteArray("not a zip")}) {
        ui.dialogs.clear();
        local = putLocalMission(QStringLiteral("odd.kmz"), bytes);
        send();
        EXPECT_EQ(ui.dialogKinds(), QStringList{QStringLiteral("nonZelvoAuthorWarning")});
    }
}

TEST_F(SendTest, ConfirmationShowsDeviceCardLeftOfLocalCard)
{
    ui.answer(QStringLiteral("nonZelvoAuthorWarning"), QStringLiteral("proceed"));
    send();
    ASSERT_EQ(ui.dialogKinds().last(), QStringLiteral("confirmOverwrite"));
    const DialogRequest &confirm = ui.dialogs.last();
    // Stops the test here if a card is missing, because the next two lines index the list without
    // a check of their own.
    ASSERT_EQ(confirm.cards.size(), 2);
    EXPECT_EQ(confirm.cards[0].title, QStringLiteral("Device"));
    EXPECT_EQ(confirm.cards[1].title, QStringLiteral("Local"));
    EXPECT_EQ(confirm.title, QStringLiteral("Confirm overwrite?"));
    // The question, then what becomes of the mission that is replaced.
    EXPECT_TRUE(confirm.body.startsWith(QStringLiteral("Do you want to overwrite this mission?\n")));
    EXPECT_TRUE(confirm.body.contains(QStringLiteral("saved on this computer first: “Restore previous version”")));
    EXPECT_TRUE(confirm.blocks.isEmpty()) << "no DJI Fly warning while the app is not known to be open";
    QStringList ids;
    for (const auto &a : confirm.actions)
        ids << a.id;
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("no"), QStringLiteral("yes")}));
}

TEST_F(SendTest, WithDjiFlyOpenTheConfirmationSaysSoAndOffersToCloseIt)
{
    // A phone and a controller alike: whatever the device, the warning names it.
    for (const QString &name : {QStringLiteral("Pixel 7"), QStringLiteral("DJI RC Pro 2")}) {
        SCOPED_TRACE(name.toStdString());
        ui.dialogs.clear();
        // A renamed copy, so the fixture's own adbDevice keeps its name.
        Device device = adbDevice;
        device.name = name;
        home->_selectedDevice = device;
        home->_djiFlyCheckState = DjiFlyCheckState::open;
        // The open state comes with the serial of the device it was found on, here the selected
        // one. The dialog can offer to close the app only when it has such a serial.
        home->_djiFlyAdbSerial = device.id;
        ui.answer(QStringLiteral("confirmOverwrite"), QStringLiteral("no"));
        // Calls the confirmation directly, so no gate has to be answered first. The scripted "no"
        // comes back as false.
        EXPECT_FALSE(zelvo::syncWait(home->_confirmOverwriteDialog(deviceMission, local)));
        ASSERT_EQ(ui.dialogKinds(), QStringList{QStringLiteral("confirmOverwrite")});
        const DialogRequest &confirm = ui.dialogs.last();
        ASSERT_EQ(confirm.blocks.size(), 1);
        EXPECT_EQ(confirm.blocks.first().role, DialogColorRole::warning);
        EXPECT_TRUE(confirm.blocks.first().text.startsWith(QStringLiteral("DJI Fly is open on ") + name));
        ASSERT_FALSE(confirm.actions.isEmpty());
        // The close action goes in front of the answers while "yes" stays last. Code that picks an
        // answer by position must not take first() for the refusal in this state.
        EXPECT_EQ(confirm.actions.first().id, QStringLiteral("closeDjiFly"));
        EXPECT_EQ(confirm.actions.first().label, QStringLiteral("Close DJI Fly"));
        // Closing the app keeps the question open: the user still answers it.
        EXPECT_TRUE(confirm.keepOpenActions.contains(QStringLiteral("closeDjiFly")));
        EXPECT_EQ(confirm.actions.last().id, QStringLiteral("yes"));
    }
}

// ---- Preflight ---------------------------------------------------------------------------------

TEST_F(SendTest, MissingLocalFileFailsBeforeAnyDialog)
{
    // The file is gone before the send starts, so the check has to fail ahead of the dialogs. The
    // stage_kmz case below covers a file that disappears later, once this check has passed.
    QFile::remove(local.path);
    send();
    EXPECT_TRUE(ui.dialogs.isEmpty());
    EXPECT_TRUE(logged(QStringLiteral("Local mission file not found: ") + local.path));
    EXPECT_EQ(messageTexts(MessageKind::failure),
              QStringList{QStringLiteral("Failed to send to device: FileSystemException: Local mission file not found, path = '")
                          + local.path + QLatin1Char('\'')});
    EXPECT_EQ(pushes(*adb), 0);
}

TEST_F(SendTest, NothingSelectedOnlyLogs)
{
    // send() still passes local, so only the device side is missing here.
    home->_selectedMission.reset();
    send();
    EXPECT_TRUE(logged(QStringLiteral("Select both a device mission and a local mission first.")));
    home->_selectedLocalMission.reset();
    // This entry point takes the mission from the controller's own selection, not from an
    // argument, which is why clearing that selection leads to a different log line.
    zelvo::syncWait(home->_sendSelectedLocalMissionToDevice());
    EXPECT_TRUE(logged(QStringLiteral("No local mission selected.")));
    EXPECT_TRUE(ui.dialogs.isEmpty());
}

// ---- The transfer ------------------------------------------------------------------------------

TEST_F(SendTest, AdbSendReplacesTheDeviceKmzAndCountsTheWarnedSend)
{
    home->_availableUpdate = UpdateInfo{true, true, QStringLiteral("9.9.9"), QString()};
    // Loading also sets the path of each count file. The checks on the files' content below
    // dereference those paths, and a count without a path stays in memory only.
    zelvo::syncWait(home->_initNonZelvoTransferCounter());
    zelvo::syncWait(home->_initMandatoryUpdateTransferCounter());
    acceptEverything();

    send();

    EXPECT_TRUE(failedPhases.isEmpty()) << failedPhases.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(successes, 1);
    // The device receives the local bytes unchanged, foreign author included. Only downloads
    // rewrite the author.
    EXPECT_EQ(adb->files.value(deviceMission.kmzPath), localBytes);
    EXPECT_EQ(messageTexts(MessageKind::success), QStringList{QStringLiteral("Mission sent to device")});
    ASSERT_FALSE(adb->pushedLocalPaths.isEmpty());
    // What gets pushed is a staged copy named after the device mission's UUID, not "Lake
    // loop.kmz". QFileInfo is used just to take the path apart, since the staging folder is
    // expected to be gone by now.
    const QFileInfo staged(adb->pushedLocalPaths.first());
    EXPECT_EQ(staged.fileName(), uuid + QStringLiteral(".kmz"));
    EXPECT_TRUE(staged.absolutePath().startsWith(tmpRoot + QStringLiteral("/zelvobridge_overwrite_")));
    EXPECT_TRUE(logged(QStringLiteral("Overwrite completed: ") + local.path + QStringLiteral(" -> ") + deviceMission.kmzPath));
    EXPECT_EQ(home->_nonZelvoTransferCount, 1);
    EXPECT_EQ(home->_mandatoryUpdateTransferCount, 1);
    EXPECT_EQ(xferReadFile(*home->_nonZelvoTransferCountFile), QByteArray("1"));
    EXPECT_EQ(xferReadFile(*home->_mandatoryUpdateTransferCountFile), QByteArray("1"));
    expectEndedCleanly();
}

struct PhaseCase {
    // The single entry expected in failedPhases, and the first half of the test name. It may
    // repeat in the table as long as mtpDevice differs.
    const char *phase;
    bool mtpDevice;
    // Arranges the failure; gets the fixture.
    std::function<void(SendTest &)> arrange;
};

// GoogleTest finds this overload by argument type and uses it when it prints a parameter. Without
// it, a failing case would be shown as the raw bytes of the struct.
void PrintTo(const PhaseCase &c, std::ostream *os)
{
    *os << c.phase << (c.mtpDevice ? " over MTP" : " over ADB");
}

void PrintTo(const CancelCase &c, std::ostream *os)
{
    *os << c.name;
}

// The table's lambdas only get a SendTest reference, whose fixture members are protected. The
// accessors cast it down to this class to reach them, which is valid because the test body passes
// *this; handing them a plain SendTest would be undefined behaviour.
class SendPhaseFailureTest : public SendTest, public ::testing::WithParamInterface<PhaseCase> {
public:
    // Gives the fixture's protected members to the case table.
    static XferFakeTransport &adbOf(SendTest &t) { return *static_cast<SendPhaseFailureTest &>(t).adb; }
    static XferFakeTransport &mtpOf(SendTest &t) { return *static_cast<SendPhaseFailureTest &>(t).mtp; }
    // Returned by value, unlike the transports and the ui: a row only reads the mission, but has
    // to change the live fakes.
    static Mission missionOf(SendTest &t) { return static_cast<SendPhaseFailureTest &>(t).deviceMission; }
    static LocalMission localOf(SendTest &t) { return static_cast<SendPhaseFailureTest &>(t).local; }
    static ScriptedHomeUi &uiOf(SendTest &t) { return static_cast<SendPhaseFailureTest &>(t).ui; }
    static QString adbRootOf(SendTest &t) { return static_cast<SendPhaseFailureTest &>(t).adbRoot; }
};

// The command part names adb even when the hook sits on the MTP fake. The tests tell failures
// apart by the message alone.
ProcessError deviceError(const QString &message)
{
    return ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), QStringLiteral("R58M123ABC")}, message, 1);
}

// Builds a hook that throws when both the operation and the path match, and otherwise returns so
// that the call goes on. The arguments are captured by copy, since the hook outlives this call.
// The predicate runs only once the operation has matched, so one that counts its calls sees that
// operation alone.
std::function<void(const QString &, const QString &)> failOn(QString op, std::function<bool(const QString &)> pathMatches,
                                                             QString message)
{
    return [op, pathMatches, message](const QString &calledOp, const QString &path) {
        if (calledOp == op && pathMatches(path))
            throw deviceError(message);
    };
}

TEST_P(SendPhaseFailureTest, FailureNamesThePhaseShowsTheErrorAndCleansUp)
{
    const PhaseCase c = GetParam();
    // The transport has to be settled before arrange, because rows read the mission's path to
    // decide what should fail.
    if (c.mtpDevice)
        useMtp();
    acceptEverything();
    // Comes after acceptEverything() so that a row can put its own dialog script in place, as
    // stage_kmz does.
    c.arrange(*this);

    send();

    EXPECT_EQ(failedPhases, QStringList{QLatin1String(c.phase)});
    EXPECT_EQ(successes, 0);
    const QStringList failures = messageTexts(MessageKind::failure);
    // Exactly one message: the failure must be neither swallowed nor reported twice.
    ASSERT_EQ(failures.size(), 1);
    // The device is named: the list refreshed after the failure may show another one.
    const QString deviceName = c.mtpDevice ? mtpDevice.name : adbDevice.name;
    EXPECT_TRUE(failures.first().startsWith(QStringLiteral("Sending to ") + deviceName + QStringLiteral(" failed. ")))
        << failures.first().toStdString();
    ASSERT_EQ(ui.failureDetails.size(), 1);
    EXPECT_FALSE(ui.failureDetails.first().trimmed().isEmpty());
    EXPECT_FALSE(messageTexts(MessageKind::success).contains(QStringLiteral("Mission sent to device")));
    EXPECT_TRUE(loggedContaining(QStringLiteral("Send to device error: ")));
    // The source warning was accepted, but a failed send is not counted as a warned send.
    EXPECT_EQ(home->_nonZelvoTransferCount, 0);
    expectEndedCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SendPhaseFailureTest,
    ::testing::Values(
        PhaseCase{"resolve_destination", false,
                  [](SendTest &t) {
                      const QString kmz = SendPhaseFailureTest::missionOf(t).kmzPath;
                      // Only the check on the mission's own KMZ fails; checks on other paths still
                      // get their answer.
                      SendPhaseFailureTest::adbOf(t).failHook =
                          failOn(QStringLiteral("fileExists"), [kmz](const QString &p) { return p == kmz; },
                                 QStringLiteral("device offline"));
                  }},
        PhaseCase{"stage_kmz", false,
                  [](SendTest &t) {
                      // The local file goes away while the confirmation is open.
                      const QString path = SendPhaseFailureTest::localOf(t).path;
                      // The file is deleted before the confirmation is answered with its last
                      // action. The send therefore goes on with a mission that passed the first
                      // check and is missing when it has to be staged.
                      SendPhaseFailureTest::uiOf(t).fallback = [path](const DialogRequest &request) {
                          if (request.kind == QStringLiteral("confirmOverwrite"))
                              QFile::remove(path);
                          return DialogAnswer{request.actions.last().id, false};
                      };
                  }},
        PhaseCase{"upload_kmz", false,
                  [](SendTest &t) {
                      // A push that breaks off half-way through.
                      SendPhaseFailureTest::adbOf(t).interruptedOps.insert(QStringLiteral("pushFile"));
                  }},
        PhaseCase{"upload_kmz", true,
                  [](SendTest &t) {
                      // Limited to KMZ paths, so the error belongs to the mission upload and not
                      // to the preview upload.
                      SendPhaseFailureTest::mtpOf(t).failHook =
                          failOn(QStringLiteral("pushFile"), [](const QString &p) { return p.endsWith(QStringLiteral(".kmz")); },
                                 QStringLiteral("LIBMTP_Send_File_From_File failed"));
                  }},
        PhaseCase{"upload_preview", false,
                  [](SendTest &t) {
                      // Limited to pictures, so the KMZ push goes through and the error falls into
                      // the preview phase.
                      SendPhaseFailureTest::adbOf(t).failHook =
                          failOn(QStringLiteral("pushFile"), [](const QString &p) { return p.endsWith(QStringLiteral(".jpg")); },
                                 QStringLiteral("preview push failed"));
                  }},
        PhaseCase{"invalidate_preview_cache", false,
                  [](SendTest &t) {
                      SendPhaseFailureTest::adbOf(t).failHook = failOn(
                          QStringLiteral("deleteFile"), [](const QString &p) { return p.endsWith(QStringLiteral("/map_preview/temp/temp.jpg")); },
                          QStringLiteral("rm failed"));
                  }},
        PhaseCase{"touch_waypoint_roots", false,
                  [](SendTest &t) {
                      const QString root = SendPhaseFailureTest::adbRootOf(t);
                      // Matches the waypoint root exactly, so touching any other path still works.
                      SendPhaseFailureTest::adbOf(t).failHook =
                          failOn(QStringLiteral("setFileModifiedNow"), [root](const QString &p) { return p == root; },
                                 QStringLiteral("touch failed"));
                  }}),
    [](const auto &info) {
        // upload_kmz is in the table twice and GoogleTest refuses duplicate names, so the
        // transport is added: upload_kmz_mtp and upload_kmz_adb.
        return std::string(info.param.phase) + (info.param.mtpDevice ? "_mtp" : "_adb");
    });

TEST_F(SendTest, InterruptedUploadIsReportedWithTheTransportError)
{
    acceptEverything();
    adb->interruptedOps.insert(QStringLiteral("pushFile"));
    adb->interruptionMessage = QStringLiteral("adb: error: failed to copy: connection reset");
    send();
    // The message says what happened to the mission; the transport's own text is one click away.
    EXPECT_EQ(messageTexts(MessageKind::failure),
              QStringList{QStringLiteral("Sending to Pixel failed. The mission on the device is unchanged. Check the cable and that "
                                         "the device is unlocked, then try again.")});
    ASSERT_EQ(ui.failureDetails.size(), 1);
    const QString expected = deviceError(adb->interruptionMessage).text();
    // Only the start of the details has to match the summary of the transport error; the rest is
    // left open.
    EXPECT_TRUE(ui.failureDetails.first().startsWith(errorSummary(expected)))
        << ui.failureDetails.first().toStdString();
    EXPECT_TRUE(messageTexts(MessageKind::success).isEmpty());
}

TEST_F(SendTest, ANewAttemptTakesDownTheFailureStillOnScreen)
{
    acceptEverything();
    adb->interruptedOps.insert(QStringLiteral("pushFile"));
    send();
    // Also waits for the refresh that follows a failure, so it cannot run into the second attempt.
    expectEndedCleanly();
    ASSERT_EQ(messageTexts(MessageKind::failure).size(), 1);

    // The cable is back: the retry's own outcome is the only one left on screen.
    adb->interruptedOps.clear();
    // The refresh after the failure may have changed the selection, so the device and mission are
    // chosen again.
    select(adbDevice, deviceMission);
    send();
    EXPECT_EQ(successes, 1);
    // Each attempt takes down what was showing once it starts: nothing at first, then the failure.
    EXPECT_EQ(ui.failureDismissals, (QList<qsizetype>{0, 1}));
    ASSERT_FALSE(ui.messages.isEmpty());
    EXPECT_EQ(ui.messages.last().kind, MessageKind::success);
}

TEST_F(SendTest, BackupThatMissedAMissionKeepsWhichAndWhyOnScreen)
{
    useMtp();
    // The backup needs a local folder set, because it derives its own place from it. The send
    // tests get by without one.
    home->_localFolderPath = localDir;
    const QString kmz = deviceMission.kmzPath;
    // A backup reads missions with readFileBytes, so that is the operation to break here, where
    // the send tests break pushFile.
    mtp->failHook = failOn(QStringLiteral("readFileBytes"), [kmz](const QString &p) { return p == kmz; },
                           QStringLiteral("device stopped answering"));

    zelvo::syncWait(home->_backupSelectedDevice());

    const QStringList failures = messageTexts(MessageKind::failure);
    ASSERT_EQ(failures.size(), 1) << ui.messages.size();
    // The device holds one mission and its read fails, hence nothing copied, nothing unchanged and
    // one failed.
    EXPECT_TRUE(failures.first().endsWith(QStringLiteral("0 copied, 0 unchanged, 1 failed"))) << failures.first().toStdString();
    // Shown as a failure that waits to be dismissed, with the mission and the reason one click away.
    ASSERT_EQ(ui.failureDetails.size(), 1);
    EXPECT_TRUE(ui.failureDetails.first().contains(deviceMission.uuid + QStringLiteral(": ")));
    EXPECT_TRUE(ui.failureDetails.first().contains(QStringLiteral("device stopped answering")));
    EXPECT_FALSE(home->_isBackingUp);
}

TEST_F(SendTest, ABackupGoesBesideTheMissionsFolderAndTheLocalScanLeavesBackupsOut)
{
    useMtp();
    home->_localFolderPath = localDir;
    zelvo::syncWait(home->_backupSelectedDevice());

    // "<parent of the missions folder>/ZelvoBridge backups/<device> <date>", never inside the library.
    const QString backups = root.path() + QStringLiteral("/ZelvoBridge backups");
    // NoDotAndDotDot matters: with "." and ".." in the list, the count of one below could not
    // hold.
    const QStringList made = QDir(backups).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(made.size(), 1);
    const QString folder = backups + QLatin1Char('/') + made.first();
    EXPECT_TRUE(made.first().endsWith(QDate::currentDate().toString(Qt::ISODate)));
    EXPECT_TRUE(QFileInfo::exists(folder + QLatin1Char('/') + deviceMission.uuid + QLatin1Char('/') + deviceMission.uuid
                                  + QStringLiteral(".kmz")));
    EXPECT_TRUE(QDir(localDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    // The summary can open the folder.
    ASSERT_EQ(ui.messageActionLabels, QStringList{QStringLiteral("Open folder")});
    ASSERT_TRUE(ui.lastMessageAction);
    // Runs the action behind the message button by hand; the folder it opens has to be the one
    // just made.
    ui.lastMessageAction();
    EXPECT_EQ(ui.openedFolders, QStringList{folder});

    // Backups that sit inside a library anyway (an earlier version's, or the user moved one there)
    // are not the pilot's missions: the scan leaves them out, and keeps a folder of the pilot's own.
    const QByteArray kmz = xferMakeKmz(QStringLiteral("ZelvoRoute"), 3);
    // One folder for each rule: the first is known as a backup by its name, "moved copy" by the
    // marker file written below, and "Alps" has neither and must be kept.
    for (const QString &sub : {QStringLiteral("ZelvoBridge backup Pixel 7 2026-12-01"), QStringLiteral("moved copy"),
                               QStringLiteral("Alps")}) {
        QDir().mkpath(localDir + QLatin1Char('/') + sub);
        xferWriteFile(localDir + QLatin1Char('/') + sub + QStringLiteral("/2F1E0D5C-0000-4000-8000-00000000000A.kmz"), kmz);
    }
    xferWriteFile(localDir + QStringLiteral("/moved copy/.zelvobridge-backup"), "ZelvoBridge device backup\n");
    QStringList listed;
    LocalMissionScanner::listLocalMissionFiles(localDir, true, [&](const QString &path) {
        // The three files share one name, so the parent folder is recorded to tell them apart.
        listed << QFileInfo(path).dir().dirName();
        return true;
    }, [](const QString &) {});
    // The pilot's own: the fixture's mission at the top of the folder, and the one in "Alps".
    EXPECT_EQ(listed, QStringList({QStringLiteral("local"), QStringLiteral("Alps")}));
}

TEST_F(SendTest, PreviewUploadFailureFailsTheSendOverMtpAndPutsTheOldMissionBack)
{
    useMtp();
    acceptEverything();
    // Read after useMtp(), so it is the MTP file's content from before the send and can be
    // compared with what is put back.
    const QByteArray before = mtp->files.value(deviceMission.kmzPath);
    // The first picture write fails; putting the old mission back then works.
    auto failures = std::make_shared<int>(0);
    // The counter is shared because failOn copies the predicate and calls it as const; a plain
    // captured int could not be changed there. The first picture push finds 0 and fails, the next
    // finds 1 and passes. KMZ pushes never touch the counter, since the suffix test comes first.
    mtp->failHook = failOn(QStringLiteral("pushFile"),
                           [failures](const QString &p) { return p.endsWith(QStringLiteral(".jpg")) && (*failures)++ == 0; },
                           QStringLiteral("preview push failed"));
    send();
    // A new KMZ beside the old picture is no mission: never "Mission sent to device".
    EXPECT_EQ(failedPhases, QStringList{QStringLiteral("upload_preview")});
    EXPECT_EQ(successes, 0);
    EXPECT_TRUE(messageTexts(MessageKind::success).isEmpty());
    EXPECT_EQ(mtp->files.value(deviceMission.kmzPath), before);
    EXPECT_TRUE(loggedContaining(QStringLiteral("after the failed send: restored from the saved copy")));
    EXPECT_FALSE(home->_isSending);
}

TEST_F(SendTest, EveryFailedSendRefreshesTheDeviceListAndALostMtpDeviceIsNamed)
{
    const QString lostLine = QStringLiteral("MTP device/path disappeared during transfer. Refreshing devices.");
    for (const bool overMtp : {true, false}) {
        // The log keeps growing, so without this the MTP round's lines would still be there when
        // the ADB round is checked.
        home->_uiLogLines.clear();
        if (overMtp)
            useMtp();
        else
            select(adbDevice, putDeviceMission(*adb, adbRoot, deviceBytes));
        acceptEverything();
        // The predicate accepts any path, so the very first push fails.
        auto lost = failOn(QStringLiteral("pushFile"), [](const QString &) { return true; },
                           QStringLiteral("Error: No MTP Devices have been found"));
        mtp->failHook = lost;
        adb->failHook = lost;
        send();
        // Both rounds get the same error text. It counts as a lost MTP device only when the send
        // went over MTP; over ADB the general line is logged instead.
        EXPECT_EQ(logged(lostLine), overMtp) << (overMtp ? "mtp" : "adb");
        EXPECT_EQ(logged(QStringLiteral("Send failed. Refreshing devices.")), !overMtp);
        EXPECT_TRUE(logged(QStringLiteral("Refreshing connected devices..."))) << (overMtp ? "mtp" : "adb");
        EXPECT_FALSE(home->_isSending);
    }
}

TEST_F(SendTest, SecondSendWhileOneRunsIsRefused)
{
    // Raising the flag by hand stands in for a send that is still running. The refusal uses the
    // same log line as a missing selection.
    home->_isSending = true;
    send();
    EXPECT_TRUE(logged(QStringLiteral("Select both a device mission and a local mission first.")));
    EXPECT_TRUE(ui.dialogs.isEmpty());
}

// ---- Counters ----------------------------------------------------------------------------------

TEST_F(XferFixture, CountersLoadFromTheirFilesAndIgnoreJunk)
{
    const QString file = root.path() + QStringLiteral("/support/non_zelvo_transfer_count.txt");
    // Blanks and line ends around the number are ignored: "7\n" gives 7 and " 21 " gives 21.
    // Negative, non-numeric and empty content all count as 0.
    for (const auto &[content, expected] :
         {std::pair{QByteArray("7\n"), 7}, {QByteArray(" 21 "), 21}, {QByteArray("-3"), 0}, {QByteArray("lots"), 0}, {QByteArray(), 0}}) {
        xferWriteFile(file, content);
        // Loads again in each round. Going from 21 to "-3" must give 0, so junk resets the count
        // and does not leave the earlier value standing.
        zelvo::syncWait(home->_initNonZelvoTransferCounter());
        EXPECT_EQ(home->_nonZelvoTransferCount, expected) << content.toStdString();
        EXPECT_EQ(home->_nonZelvoTransferCountFile, file);
    }
    QFile::remove(file);
    zelvo::syncWait(home->_initMandatoryUpdateTransferCounter());
    EXPECT_EQ(home->_mandatoryUpdateTransferCount, 0);
    // Each increment also writes the file before it returns, so two calls leave "2" there with no
    // waiting.
    home->_incrementMandatoryUpdateTransferCounter();
    home->_incrementMandatoryUpdateTransferCounter();
    EXPECT_EQ(xferReadFile(root.path() + QStringLiteral("/support/mandatory_update_transfer_count.txt")), QByteArray("2"));
}

TEST_F(XferFixture, ACounterFileThatCannotBeReadIsForgottenAndNeverOverwritten)
{
    // A folder in the file's place: it exists and cannot be read as a file.
    const QString file = root.path() + QStringLiteral("/support/non_zelvo_transfer_count.txt");
    // mkpath cannot make a folder where a file already exists, so any file is removed first.
    QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(file));
    zelvo::syncWait(home->_initNonZelvoTransferCounter());
    EXPECT_EQ(home->_nonZelvoTransferCount, 0);
    // With the path dropped, later increments have nowhere to write. The count still goes up in
    // memory, but what is on disk stays as it was.
    EXPECT_FALSE(home->_nonZelvoTransferCountFile.has_value());
    home->_incrementNonZelvoTransferCounter(); // what a warned send does
    EXPECT_EQ(home->_nonZelvoTransferCount, 1);
    EXPECT_TRUE(QFileInfo(file).isDir());
    QDir(file).removeRecursively();
}

// ---- Downloading -------------------------------------------------------------------------------

class DownloadTest : public XferFixture {
protected:
    Mission deviceMission;
    QByteArray deviceBytes;

    void SetUp() override
    {
        XferFixture::SetUp();
        // The author is spelled with a lower-case z, unlike in SendTest. It still counts as
        // Zelvo's own, since the downloads below expect these bytes unchanged.
        deviceBytes = xferMakeKmz(QStringLiteral("zelvoRoute"), 4);
        deviceMission = putDeviceMission(*adb, adbRoot, deviceBytes);
        // A download needs a device, its mission list and a local folder. They are set directly,
        // as no local mission has to be selected.
        home->_selectedDevice = adbDevice;
        home->_missions = {deviceMission};
        home->_localFolderPath = localDir;
    }

    void download() { zelvo::syncWait(home->_downloadMissionKmz(deviceMission)); }
    // The suffix goes between the UUID and the extension, so " (1)" gives "<uuid> (1).kmz".
    QString target(const QString &suffix = QString()) const { return localDir + QLatin1Char('/') + uuid + suffix + QStringLiteral(".kmz"); }

    // Every file of the local folder (hidden ones too) with its content.
    QMap<QString, QByteArray> localFiles() const
    {
        QMap<QString, QByteArray> out;
        for (const QString &name : QDir(localDir).entryList(QDir::Files | QDir::Hidden))
            out.insert(name, xferReadFile(localDir + QLatin1Char('/') + name));
        return out;
    }
};

TEST_F(DownloadTest, NewFileIsSavedUnderTheUuid)
{
    download();
    // Comparing the whole folder, not just the target, also catches a temporary file left beside
    // it.
    EXPECT_EQ(localFiles(), (QMap<QString, QByteArray>{{uuid + QStringLiteral(".kmz"), deviceBytes}}));
    EXPECT_EQ(messageTexts(MessageKind::success), QStringList{QStringLiteral("KMZ saved to ") + target()});
    EXPECT_TRUE(logged(QStringLiteral("Download completed: ") + deviceMission.kmzPath + QStringLiteral(" -> ") + target()));
    EXPECT_TRUE(ui.dialogs.isEmpty());
    EXPECT_FALSE(home->_isDownloading);
    EXPECT_FALSE(home->_deviceBackgroundFetchesPaused);
}

TEST_F(DownloadTest, AddPicksTheNextFreeNumberedName)
{
    xferWriteFile(target(), "mine");
    // Two answers are queued for the same dialog kind and each download uses one. The first
    // download takes " (1)"; the second finds that name in use and takes " (2)".
    ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("add"));
    ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("add"));
    download();
    download();
    EXPECT_EQ(xferReadFile(target()), QByteArray("mine"));
    EXPECT_EQ(xferReadFile(target(QStringLiteral(" (1)"))), deviceBytes);
    EXPECT_EQ(xferReadFile(target(QStringLiteral(" (2)"))), deviceBytes);
    EXPECT_EQ(localFiles().size(), 3);
    ASSERT_FALSE(ui.dialogs.isEmpty());
    EXPECT_EQ(ui.dialogs.first().body,
              QStringLiteral("The file \"") + uuid + QStringLiteral(".kmz\" already exists in the local folder.\n\nChoose what to do."));
}

TEST_F(DownloadTest, OverwriteReplacesAndCancelKeepsTheExistingFile)
{
    xferWriteFile(target(), "mine");
    ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("cancel"));
    download();
    EXPECT_TRUE(logged(QStringLiteral("Download cancelled.")));
    EXPECT_EQ(xferReadFile(target()), QByteArray("mine"));
    // The choice is made before anything is pulled, so a cancelled download never reads from the
    // device.
    EXPECT_TRUE(adb->calls.filter(QStringLiteral("pullFile")).isEmpty());

    download();   // dismissed dialog: also a cancel
    EXPECT_EQ(xferReadFile(target()), QByteArray("mine"));

    ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("overwrite"));
    download();
    EXPECT_EQ(localFiles(), (QMap<QString, QByteArray>{{uuid + QStringLiteral(".kmz"), deviceBytes}}));
}

TEST_F(DownloadTest, OverwriteKeepsTheOldFileInTheTrash)
{
    xferWriteFile(target(), "mine");
    ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("overwrite"));
    download();
    EXPECT_EQ(xferReadFile(target()), deviceBytes);
    // The trash may store the file under another name, so the log line is the way to find it.
    const QString trashed = loggedAfter(QStringLiteral("Previous local file moved to the trash: "));
    ASSERT_FALSE(trashed.isEmpty());
    EXPECT_EQ(xferReadFile(trashed), QByteArray("mine"));
}

TEST_F(DownloadTest, ForeignAuthorIsRewrittenAndZelvoAuthorKeptByteForByte)
{
    download();
    EXPECT_EQ(xferReadFile(target()), deviceBytes);

    const QByteArray foreign = xferMakeKmz(kForeignAuthor, 4);
    // Replaces the content under the same device path, so the next download meets a foreign author
    // and an existing local file.
    adb->putFile(deviceMission.kmzPath, foreign);
    ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("overwrite"));
    download();
    // Rewriting the author builds a new archive, so single entries are compared instead of the
    // whole file. The template must carry the new author, and the waylines must be left as they
    // were.
    const auto entries = xferReadZip(xferReadFile(target()));
    const QString tpl = QString::fromUtf8(entries.value(QStringLiteral("wpmz/template.kml")));
    EXPECT_TRUE(tpl.contains(QStringLiteral("zelvoBridge"))) << tpl.toStdString();
    EXPECT_FALSE(tpl.contains(kForeignAuthor));
    EXPECT_EQ(entries.value(QStringLiteral("wpmz/waylines.wpml")), xferReadZip(foreign).value(QStringLiteral("wpmz/waylines.wpml")));
    EXPECT_TRUE(logged(QStringLiteral("Downloaded KMZ author normalized to \"zelvoBridge\" (previous author: ") + kForeignAuthor
                       + QStringLiteral(").")));
}

TEST_F(DownloadTest, InterruptedPullLeavesNoPartialFileAndNoDamagedOriginal)
{
    // Stays set for both rounds, so the pull breaks off each time.
    adb->interruptedOps.insert(QStringLiteral("pullFile"));
    for (const bool existing : {false, true}) {
        ui.messages.clear();
        if (existing) {
            xferWriteFile(target(), "mine");
            ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("overwrite"));
        }
        // Taken after "mine" is written: empty in the first round, that one file in the second.
        // Either way the failed download has to leave the folder exactly like this.
        const auto before = localFiles();
        download();
        EXPECT_EQ(localFiles(), before) << (existing ? "over an existing file" : "new file");
        const QStringList failures = messageTexts(MessageKind::failure);
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(failures.first().startsWith(QStringLiteral("Download failed: ")));
        EXPECT_TRUE(messageTexts(MessageKind::success).isEmpty());
        EXPECT_FALSE(home->_isDownloading);
    }
}

TEST_F(DownloadTest, MissingRemoteFileFailsWithoutLeftovers)
{
    adb->files.remove(deviceMission.kmzPath);
    download();
    // Not even an empty target file may stay behind, or the next download would ask about an
    // existing file.
    EXPECT_TRUE(localFiles().isEmpty());
    EXPECT_EQ(messageTexts(MessageKind::failure).size(), 1);
    EXPECT_TRUE(loggedContaining(QStringLiteral("KMZ download error: ")));
}

TEST_F(DownloadTest, NothingHappensWithoutFolderOrWhileDownloading)
{
    // The first call is stopped by this flag although the folder is set. The second runs with the
    // flag lowered and is stopped by the missing folder, so each condition is tested alone.
    home->_isDownloading = true;
    download();
    home->_isDownloading = false;
    home->_localFolderPath.reset();
    download();
    EXPECT_TRUE(adb->calls.isEmpty());
    EXPECT_TRUE(ui.messages.isEmpty());
}

// ---- DJI Fly dialog and web addresses ---------------------------------------------------------

TEST_F(XferFixture, DjiFlyDialogOffersClosingOnlyWithAnAdbSerial)
{
    home->_selectedDevice = adbDevice;
    home->_djiFlyCheckState = DjiFlyCheckState::open;
    home->_djiFlyAdbSerial = adbDevice.id;
    zelvo::syncWait(home->_showDjiFlyStateDialog());
    // Closing the app needs the serial. Without it the dialog still opens and still shows the
    // close action, but disabled.
    home->_djiFlyAdbSerial.reset();
    zelvo::syncWait(home->_showDjiFlyStateDialog());
    home->_djiFlyCheckState = DjiFlyCheckState::unknown;
    zelvo::syncWait(home->_showDjiFlyStateDialog());

    ASSERT_EQ(ui.dialogKinds(), (QStringList{QStringLiteral("djiFlyOpen"), QStringLiteral("djiFlyOpen"), QStringLiteral("djiFlyUnknown")}));
    EXPECT_EQ(ui.dialogs[0].title, QStringLiteral("DJI Fly is open"));
    EXPECT_TRUE(ui.dialogs[0].actions.last().enabled);
    EXPECT_EQ(ui.dialogs[0].actions.last().id, QStringLiteral("closeDjiFly"));
    EXPECT_FALSE(ui.dialogs[1].actions.last().enabled);
    // With the state unknown there is no close action at all, so one button remains.
    EXPECT_EQ(ui.dialogs[2].actions.size(), 1);
    EXPECT_EQ(ui.dialogs[2].title, QStringLiteral("Unable to verify DJI Fly status"));
}

TEST_F(XferFixture, DjiFlyDialogNeedsASelectedDevice)
{
    // The open state alone is not enough: with no device selected, no dialog appears.
    home->_djiFlyCheckState = DjiFlyCheckState::open;
    zelvo::syncWait(home->_showDjiFlyStateDialog());
    EXPECT_TRUE(ui.dialogs.isEmpty());
}

TEST_F(SendTest, GateLinkOpensTheAddressAndKeepsTheDialog)
{
    QStringList opened;
    // Replaces the real opener, so no browser starts. The lambda holds a reference to the local
    // list opened, so it has to be taken out again before the test returns.
    setExternalUrlOpenerForTesting([&](const QUrl &url) {
        opened << url.toString();
        return true;
    });
    home->_availableUpdate = UpdateInfo{true, true, QStringLiteral("9.9.9"), QStringLiteral("https://example.test/download/app.dmg")};
    ui.fallback = [](const DialogRequest &request) {
        // Follows the link while the dialog is still waiting for its answer, then dismisses it.
        // The callback is checked first because calling an empty std::function throws.
        if (request.onLinkActivated)
            request.onLinkActivated(request.extra.value(QStringLiteral("linkUrl")).toString());
        return DialogAnswer{};
    };
    send();
    setExternalUrlOpenerForTesting({});
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://example.test/download/app.dmg")});
}

// ---- Small helpers -----------------------------------------------------------------------------

TEST_F(XferFixture, RelativeDates)
{
    const QDateTime now(QDate(2026, 3, 5), QTime(12, 0, 0));
    // A fixed clock, so the ages below are exact and do not depend on how fast the test runs.
    home->nowProvider = [now] { return now; };
    // The pairs sit at the borders. 44 seconds is still "now" and 45 is a minute; after that,
    // parts are cut off, so 119 seconds is 1 minute and 120 is 2. 30 hours gives 1 day, 59 days 1
    // month and 800 days 2 years. The negative entry is a time in the future, which also reads
    // "now".
    const struct {
        qint64 secondsAgo;
        const char *text;
    } cases[] = {
        {-30, "now"},          {44, "now"},
        {45, "1 min ago"},     {119, "1 min ago"},
        {120, "2 min ago"},    {59 * 60, "59 min ago"},
        {60 * 60, "1 hour ago"}, {5 * 3600, "5 hours ago"},
        {30 * 3600, "1 day ago"}, {10 * 86400, "10 days ago"},
        {59 * 86400, "1 month ago"}, {90 * 86400, "3 months ago"},
        {400 * 86400, "1 year ago"}, {800 * 86400, "2 years ago"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(home->_formatDate(now.addSecs(-c.secondsAgo)), QLatin1String(c.text)) << c.secondsAgo;
}

TEST_F(XferFixture, ExactDate)
{
    // Day before month, a 24-hour clock, and single digits padded with a zero.
    EXPECT_EQ(home->_formatDateTimeExact(QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9))), QStringLiteral("05/03/2026 14:07:09"));
}

TEST(TransferHelpers, PathsAndLostDeviceErrors)
{
    // The extension comes back in lower case. With no dot, or with nothing after it, the result is
    // png.
    EXPECT_EQ(HomePageState::_extensionFromPath(QStringLiteral("/a/b/U.JPG")), QStringLiteral("jpg"));
    EXPECT_EQ(HomePageState::_extensionFromPath(QStringLiteral("/a/b/U")), QStringLiteral("png"));
    EXPECT_EQ(HomePageState::_extensionFromPath(QStringLiteral("/a/b/U.")), QStringLiteral("png"));
    Mission m;
    m.kmzPath = QStringLiteral("/sdcard/waypoint/U/U.kmz");
    // The root is two levels above the KMZ: first the file name goes, then the mission's own
    // folder.
    EXPECT_EQ(HomePageState::_waypointRootFromMission(m), QStringLiteral("/sdcard/waypoint"));
    // The samples mix upper and lower case, so matching has to ignore case. Each one is a piece of
    // text that marks the device as lost, while an ordinary permission error must not.
    for (const char *text : {"Error 0x80070002", "Parent path NOT found", "LIBUSB_CLAIM_INTERFACE() = -3", "no mtp devices"})
        EXPECT_TRUE(HomePageState::_isLikelyMtpDeviceLostError(QLatin1String(text))) << text;
    EXPECT_FALSE(HomePageState::_isLikelyMtpDeviceLostError(QStringLiteral("permission denied")));
}

} // namespace
