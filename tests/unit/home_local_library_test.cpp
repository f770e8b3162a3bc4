// The home controller's local mission library: choosing the folder at start-up, the picker,
// the subfolder setting, and what a scan does to the list, the selection and the preview caches.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "support/local_kmz_files.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QTemporaryDir>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Readable QString values in failure messages (guarded: shared helpers may print QString too).
#ifndef ZELVO_TEST_QSTRING_PRINTTO
#define ZELVO_TEST_QSTRING_PRINTTO
// QString's own namespace is where GoogleTest's argument-dependent lookup searches for PrintTo.
// The macros open that namespace when Qt is built with one and expand to nothing otherwise. The
// guard above stops a second definition, which would not compile.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
#endif

using namespace zelvo;
using namespace zelvo::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to run this registration during static initialisation, before the tests start.
[[maybe_unused]] auto *const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment());

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    // qgetenv returns an empty array both for an unset variable and for one set to nothing, so
    // _had is recorded separately to let the destructor tell the two apart.
    explicit ScopedEnv(const char *name) : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {}
    ~ScopedEnv()
    {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    // The pointer is stored without copying the text, so the name must outlive the guard. String
    // literals do.
    const char *_name;
    bool _had;
    QByteArray _old;
};

// Lets gmock containers such as Contains match a QString by its beginning, for log lines whose
// tail depends on the machine. The description is assembled as std::string because that is the
// type gmock expects.
MATCHER_P(QStartsWith, prefix, "starts with " + prefix.toStdString())
{
    return arg.startsWith(prefix);
}

const QString folderPreferenceName = QStringLiteral("local_missions_folder_path.txt");

// Suspends until the busy flag drops. The flag is tested before the first wait, so a scan that has
// already finished returns at once instead of waiting for a signal that may not come, and it is
// tested again after each signal because a change need not mean the scan is over.
QCoro::Task<void> untilLocalScanEnds(HomePageState *state)
{
    while (state->_isScanningLocalMissions)
        co_await qCoro(state, &HomePageState::changed);
}

class HomeLocalLibraryTest : public ::testing::Test {
protected:
    // The environment, the support folder override and the log listener are in place before the
    // controller is built, so nothing it does can reach the real home folder settings or go
    // unrecorded in logLines.
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // folder that could not be created.
        ASSERT_TRUE(home.isValid() && support.isValid() && logs.isValid());
        qputenv("HOME", home.path().toUtf8());
        // Keep the platform's Downloads/Documents answers inside the temporary HOME.
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DOWNLOAD_DIR");
        qunsetenv("XDG_DOCUMENTS_DIR");
        setApplicationSupportDirectoryOverride(support.path());
        StartupDiagnostics::instance().resetForTesting(QStringList{logs.path()});
        listenerId = StartupDiagnostics::newListenerId();
        // Keeps the lines tagged for the UI and cuts the five-character tag: "[UI] Local missions
        // found: 0." is stored as "Local missions found: 0.". The lambda captures the fixture, so
        // TearDown has to remove the listener before the fixture is destroyed.
        StartupDiagnostics::instance().addListener(listenerId, [this](const QString &line) {
            if (line.startsWith(QStringLiteral("[UI] ")))
                logLines << line.mid(5);
        });
        // Building the controller is kept apart from initialising it: each test then calls the
        // step it examines, such as _initLocalFolder or _scanLocalMissions. The controller holds a
        // pointer to ui, which therefore has to outlive it.
        state = std::make_unique<HomePageState>(TransportTable{}, nullptr, &ui, nullptr);
    }

    void TearDown() override
    {
        // The controller goes first, while the listener, the support override and the scripted ui
        // it may still use are in place.
        state.reset();
        StartupDiagnostics::instance().removeListener(listenerId);
        setApplicationSupportDirectoryOverride(std::nullopt);
    }

    QString homePath(const QString &relative) const { return home.path() + QLatin1Char('/') + relative; }
    QString preferencePath() const { return support.path() + QLatin1Char('/') + folderPreferenceName; }
    // An empty optional means the preference file could not be opened, which is how tests see that
    // nothing was saved. A file that exists but is empty gives an empty string instead.
    std::optional<QString> savedFolder() const
    {
        QFile file(preferencePath());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return QString::fromUtf8(file.readAll());
    }
    // Takes raw bytes rather than a QString so that tests can store stray whitespace and invalid
    // UTF-8 exactly as given.
    void writePreference(const QByteArray &bytes) { writeLocalFile(preferencePath(), bytes); }

    // Sets the folder directly, bypassing the picker and the preference file, so nothing is saved.
    // The wait runs the scan to its end, and the list can be checked straight afterwards.
    void scanFolder(const QString &folder)
    {
        state->_localFolderPath = folder;
        syncWait(state->_scanLocalMissions());
    }
    // Keeps the order of the controller's list, so comparing with ElementsAre checks the sorting
    // as well as the content.
    QStringList missionNames() const
    {
        QStringList names;
        for (const auto &m : state->_localMissions)
            names << m.fileName;
        return names;
    }

    // The guards are constructed with the fixture, before SetUp changes the variables, so they
    // hold the original values. Being declared first, they are destroyed last, after the
    // controller and the temporary folders.
    ScopedEnv homeEnv{"HOME"};
    ScopedEnv xdgConfig{"XDG_CONFIG_HOME"};
    QTemporaryDir home;
    QTemporaryDir support;
    QTemporaryDir logs;
    ScriptedHomeUi ui;
    std::unique_ptr<HomePageState> state;
    StartupDiagnostics::ListenerId listenerId = 0;
    QStringList logLines;
};

// Fixed modification times: at(0) is 08:00 UTC and at(3) is 08:03. Newest-first order then depends
// on the minute given and not on how quickly the files were written.
QDateTime at(int minute)
{
    return QDateTime::fromString(QStringLiteral("2025-06-01T08:00:00Z"), Qt::ISODate).addSecs(minute * 60);
}

} // namespace

// ---- Choosing the folder at start-up -----------------------------------------------------------

TEST_F(HomeLocalLibraryTest, TheFolderPickerOpensAtTheMissionsFolderElseAtHome)
{
    struct Case {
        std::optional<QString> current;
        QString expectedStart;
    };
    const QString existing = home.path() + QStringLiteral("/Missions");
    QDir().mkpath(existing);
    const QList<Case> cases = {
        {existing, existing},
        {std::nullopt, QDir::homePath()},
        {home.path() + QStringLiteral("/gone"), QDir::homePath()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expectedStart.toStdString());
        state->_localFolderPath = c.current;
        ui.folderToPick.reset();
        syncWait(state->_browseLocalFolder());
        EXPECT_EQ(ui.folderPickerStart, c.expectedStart);
        EXPECT_EQ(ui.folderPickerTitle, QStringLiteral("Change missions folder…"));
    }
}

TEST_F(HomeLocalLibraryTest, ASavedFolderThatStillExistsIsUsedAndScanned)
{
    const QString saved = homePath(QStringLiteral("Missions"));
    writeLocalKmz(saved + QStringLiteral("/a.kmz"), 3);
    // Downloads exists as well, so the result shows that the saved folder takes precedence over
    // the default and is not merely the one choice left.
    QDir().mkpath(homePath(QStringLiteral("Downloads")));
    // The spaces and the newline around the path must be trimmed before the folder is looked up.
    // The check of savedFolder below expects the bare path, so the file ends up rewritten without
    // them.
    writePreference(("  " + saved + "\n").toUtf8());

    syncWait(state->_initLocalFolder());

    EXPECT_EQ(state->_localFolderPath, saved);
    EXPECT_EQ(state->_localFolderPreferenceFile, preferencePath());
    EXPECT_THAT(logLines, Contains(QStringLiteral("Using saved local missions folder: ") + saved));
    EXPECT_THAT(logLines, Contains(QStringLiteral("Scanning local KMZ folder: ") + saved));
    EXPECT_EQ(savedFolder(), saved);
    EXPECT_THAT(missionNames(), ElementsAre("a.kmz"));
}

TEST_F(HomeLocalLibraryTest, AnUnusableSavedFolderFallsBackToDownloadsAndIsReplaced)
{
    const QString downloads = homePath(QStringLiteral("Downloads"));
    QDir().mkpath(downloads);
    QDir().mkpath(homePath(QStringLiteral("Documents")));
    writeLocalFile(homePath(QStringLiteral("a-file")), "x");
    struct Case {
        const char *label;
        QByteArray content;
        std::optional<QString> logged;  // the "does not exist anymore" path, when one is logged
    };
    const QString deleted = homePath(QStringLiteral("Deleted"));
    // The length 14 in the garbage row counts the literal's terminating zero after its 13
    // characters, so the file contains that zero too, and the expected log text decodes the same
    // bytes. The "." row names a directory that does exist, yet a relative path must be refused.
    // The blank row holds no path at all, so no missing folder is reported.
    const QList<Case> cases{
        {"deleted folder", deleted.toUtf8(), deleted},
        {"a file, not a folder", homePath(QStringLiteral("a-file")).toUtf8(), homePath(QStringLiteral("a-file"))},
        {"garbage", QByteArray("\x01\xff\xfe garbage \x7f", 14), QString::fromUtf8(QByteArray("\x01\xff\xfe garbage \x7f", 14)).trimmed()},
        {"relative path", ".", QStringLiteral(".")},
        {"blank", "   \n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        logLines.clear();
        // A fresh controller for each row keeps the folder chosen in the previous row from hiding
        // a failure in this one. The preference file, which by then holds Downloads, is
        // overwritten just below.
        state = std::make_unique<HomePageState>(TransportTable{}, nullptr, &ui, nullptr);
        writePreference(c.content);

        syncWait(state->_initLocalFolder());

        EXPECT_EQ(state->_localFolderPath, downloads);
        EXPECT_EQ(savedFolder(), downloads);
        if (c.logged)
            EXPECT_THAT(logLines, Contains(QStringLiteral("Saved local folder does not exist anymore: ") + *c.logged));
        EXPECT_THAT(logLines, Not(Contains(QStartsWith(QStringLiteral("Using saved")))));
        // Downloads is empty, so a count of zero shows that the fallback folder was scanned too,
        // not just selected.
        EXPECT_THAT(logLines, Contains(QStringLiteral("Local missions found: 0.")));
    }
}

TEST_F(HomeLocalLibraryTest, WithoutDownloadsTheDocumentsFolderIsChosen)
{
    // Downloads is deliberately not created, which makes the first candidate fail and moves the
    // choice on to Documents.
    QDir().mkpath(homePath(QStringLiteral("Documents")));
    syncWait(state->_initLocalFolder());
    EXPECT_EQ(state->_localFolderPath, homePath(QStringLiteral("Documents")));
    EXPECT_THAT(logLines, Contains(QStartsWith(QStringLiteral("Downloads directory unavailable: "))));
    EXPECT_EQ(savedFolder(), homePath(QStringLiteral("Documents")));
}

TEST_F(HomeLocalLibraryTest, WithoutDownloadsOrDocumentsNoFolderIsInventedOrSaved)
{
    // The support folder override still stands, so the preference file has a usable location. Its
    // absence at the end therefore means that nothing was saved, not that there was nowhere to
    // save it.
    qunsetenv("HOME");
    syncWait(state->_initLocalFolder());

    // No temporary folder is made the missions folder: the panel asks the user to choose one.
    EXPECT_FALSE(state->_localFolderPath.has_value());
    EXPECT_THAT(logLines, Contains(QStartsWith(QStringLiteral("Documents directory unavailable: "))));
    EXPECT_THAT(logLines, Contains(QStringLiteral(
                              "No Downloads or Documents folder: waiting for a local missions folder to be chosen.")));
    EXPECT_THAT(logLines, Not(Contains(QStartsWith(QStringLiteral("Using temporary local missions folder: ")))));
    EXPECT_EQ(savedFolder(), std::nullopt);
    EXPECT_FALSE(state->_isScanningLocalMissions);
}

// ---- Picker and subfolder setting --------------------------------------------------------------

TEST_F(HomeLocalLibraryTest, PickingAFolderSavesAndScansItAndCancellingChangesNothing)
{
    const QString first = homePath(QStringLiteral("First"));
    const QString picked = homePath(QStringLiteral("Picked"));
    writeLocalKmz(first + QStringLiteral("/first.kmz"));
    writeLocalKmz(picked + QStringLiteral("/picked.kmz"));
    // This test skips _initLocalFolder, so the preference file has to be resolved by hand. Without
    // it, the picked folder could not be written.
    syncWait(state->_initLocalFolderPreferenceFile());
    scanFolder(first);

    // A missing answer stands for a cancelled picker, and a blank one must count as the same. The
    // first folder was set without saving, so the preference file must still be absent after both.
    for (const std::optional<QString> &answer : {std::optional<QString>{}, std::optional<QString>{"  "}}) {
        ui.folderToPick = answer;
        syncWait(state->_browseLocalFolder());
        EXPECT_EQ(state->_localFolderPath, first);
        EXPECT_THAT(missionNames(), ElementsAre("first.kmz"));
        EXPECT_EQ(savedFolder(), std::nullopt);
    }

    ui.folderToPick = picked;
    syncWait(state->_browseLocalFolder());
    EXPECT_EQ(state->_localFolderPath, picked);
    EXPECT_EQ(savedFolder(), picked);
    EXPECT_THAT(missionNames(), ElementsAre("picked.kmz"));
}

TEST_F(HomeLocalLibraryTest, ChangingTheSubfolderSettingRescansAtOnce)
{
    const QString folder = homePath(QStringLiteral("Missions"));
    writeLocalKmz(folder + QStringLiteral("/top.kmz"), 2, at(1));
    writeLocalKmz(folder + QStringLiteral("/2024/deep.kmz"), 2, at(2));
    scanFolder(folder);
    // Subfolders are included by default, and deep.kmz comes first because its time is a minute
    // later.
    EXPECT_THAT(missionNames(), ElementsAre("deep.kmz", "top.kmz"));

    logLines.clear();
    // The setting is already true, so this call must do nothing: the log was cleared just before,
    // and any rescan would leave a line in it.
    state->_setIncludeLocalMissionSubfolders(true);
    EXPECT_THAT(logLines, IsEmpty());
    EXPECT_FALSE(state->_isScanningLocalMissions);

    state->_setIncludeLocalMissionSubfolders(false);
    EXPECT_FALSE(state->_includeLocalMissionSubfolders);
    // The rescan has started (a scan of two files may even have finished by now on a busy
    // machine, so its start is read from the log rather than from the busy flag).
    EXPECT_THAT(logLines, Contains(QStringLiteral("Scanning local KMZ folder: ") + folder));
    // The setter starts the rescan without handing back a task to wait on, so the test follows the
    // busy flag instead.
    syncWait(untilLocalScanEnds(state.get()));
    EXPECT_THAT(missionNames(), ElementsAre("top.kmz"));
}

// ---- Scanning ----------------------------------------------------------------------------------

TEST_F(HomeLocalLibraryTest, AScanListsNewestFirstWithBadgesAndSelectsTheNewest)
{
    const QString folder = homePath(QStringLiteral("Missions"));
    writeLocalKmz(folder + QStringLiteral("/2024/Alps/ridge.kmz"), 5, at(1));
    writeLocalKmz(folder + QStringLiteral("/2025/Alps/ridge.kmz"), 6, at(3));
    writeLocalKmz(folder + QStringLiteral("/trips/Coast/bay.kmz"), 7, at(2));
    writeLocalKmz(folder + QStringLiteral("/home.kmz"), 8, at(0));
    writeLocalFile(folder + QStringLiteral("/broken.kmz"), "not a zip archive");
    // Given the latest time of all, this file would head the list and become the selection if
    // node_modules were not skipped.
    writeLocalKmz(folder + QStringLiteral("/node_modules/hidden.kmz"), 1, at(9));

    scanFolder(folder);

    // Of the six files, the broken archive and the one under node_modules are left out. The check
    // is fatal because the lines below index up to m[3].
    ASSERT_EQ(state->_localMissions.size(), 4);
    const auto &m = state->_localMissions;
    // Two files lie in folders called Alps, so the parent year is added to tell them apart, while
    // bay.kmz needs just "Coast" without "trips". A file directly in the missions folder gets no
    // badge.
    EXPECT_EQ(m[0].directoryBadge, QStringLiteral("2025/Alps"));
    EXPECT_EQ(m[0].waypointCount, 6);
    EXPECT_EQ(m[1].directoryBadge, QStringLiteral("Coast"));
    EXPECT_EQ(m[2].directoryBadge, QStringLiteral("2024/Alps"));
    EXPECT_EQ(m[3].fileName, QStringLiteral("home.kmz"));
    EXPECT_EQ(m[3].directoryBadge, std::nullopt);
    ASSERT_TRUE(state->_selectedLocalMission.has_value());
    EXPECT_EQ(state->_selectedLocalMission->path, m[0].path);
    EXPECT_EQ(state->_localMissionFingerprints.size(), 4);
    EXPECT_FALSE(state->_isScanningLocalMissions);
    EXPECT_THAT(logLines, Contains(QStringLiteral("Local missions found: 4.")));
}

TEST_F(HomeLocalLibraryTest, RescanKeepsTheSelectionWhileItsFileExists)
{
    const QString folder = homePath(QStringLiteral("Missions"));
    writeLocalKmz(folder + QStringLiteral("/old.kmz"), 2, at(1));
    writeLocalKmz(folder + QStringLiteral("/new.kmz"), 2, at(2));
    scanFolder(folder);
    ASSERT_THAT(missionNames(), ElementsAre("new.kmz", "old.kmz"));
    // Selects the older mission on purpose. A scan that simply took the newest each time would
    // move the selection and fail the next check.
    state->_selectedLocalMission = state->_localMissions[1];

    writeLocalKmz(folder + QStringLiteral("/newest.kmz"), 2, at(3));
    syncWait(state->_scanLocalMissions());
    ASSERT_TRUE(state->_selectedLocalMission.has_value());
    EXPECT_EQ(state->_selectedLocalMission->fileName, QStringLiteral("old.kmz"));

    // With the selected file gone, the selection falls back to the newest remaining mission. Once
    // the list is empty there is nothing to select, so it is cleared.
    QFile::remove(folder + QStringLiteral("/old.kmz"));
    syncWait(state->_scanLocalMissions());
    ASSERT_TRUE(state->_selectedLocalMission.has_value());
    EXPECT_EQ(state->_selectedLocalMission->fileName, QStringLiteral("newest.kmz"));

    for (const QString &name : {"new.kmz", "newest.kmz"})
        QFile::remove(folder + QLatin1Char('/') + name);
    syncWait(state->_scanLocalMissions());
    EXPECT_THAT(state->_localMissions, IsEmpty());
    EXPECT_EQ(state->_selectedLocalMission, std::nullopt);
}

TEST_F(HomeLocalLibraryTest, ATouchedKmzDropsItsCachedPreviewsOnTheNextScan)
{
    const QString folder = homePath(QStringLiteral("Missions"));
    // A "|" in the name must not confuse the key's path part.
    const QString touched = folder + QStringLiteral("/touched|v2.kmz");
    const QString kept = folder + QStringLiteral("/kept.kmz");
    const QString removed = folder + QStringLiteral("/removed.kmz");
    writeLocalKmz(touched, 2, at(1));
    writeLocalKmz(kept, 2, at(1));
    writeLocalKmz(removed, 2, at(1));
    // Builds a key as prefix, path and version joined by "|". For the touched file it ends in
    // "/touched|v2.kmz|v1", so the path runs up to the last separator. Cutting at the first "|"
    // after the prefix would yield a path ending in "/touched", which matches no file.
    auto keyOf = [](const QString &path, const QString &version) {
        return QStringLiteral("bundle_bg_v4|") + path + QLatin1Char('|') + version;
    };
    const QStringList seeded{keyOf(touched, "v1"), keyOf(touched, "v0"), keyOf(kept, "v1"), keyOf(removed, "v1"),
                             // Another file whose path merely starts with the touched one's.
                             keyOf(touched + QStringLiteral(".copy"), "v1")};
    // Finished previews and pending ones are seeded under the same keys because a scan has to
    // clean both. Ready futures stand in for pending work, so no preview is rendered.
    for (const QString &key : seeded) {
        state->_localPreviewCache.insert(key, QByteArray("png"));
        state->_localPreviewInFlight.insert(
            key, QtFuture::makeReadyFuture(std::optional<QByteArray>(QByteArray("png"))));
    }

    // The first scan has nothing to compare with and keeps everything.
    scanFolder(folder);
    // Three files exist on disk. The ".copy" path appears just in a cache key, so it has no
    // fingerprint.
    ASSERT_EQ(state->_localMissionFingerprints.size(), 3);
    EXPECT_EQ(state->_localPreviewCache.size(), seeded.size());
    EXPECT_EQ(state->_localPreviewInFlight.size(), seeded.size());
    const QString oldFingerprint = state->_localMissionFingerprints.value(touched);

    // The time moves from minute 1 to minute 5 while the content stays the same, so the
    // modification time alone must alter the fingerprint.
    setLocalFileModifiedAt(touched, at(5));
    QFile::remove(removed);
    syncWait(state->_scanLocalMissions());

    QStringList left = state->_localPreviewCache.keys();
    left.sort();
    // Five keys shrink to two: both versions of the touched file and the removed file's entry are
    // dropped. The ".copy" entry stays, which requires comparing whole paths and not prefixes.
    EXPECT_THAT(left, ElementsAre(keyOf(kept, "v1"), keyOf(touched + QStringLiteral(".copy"), "v1")));
    QStringList pending = state->_localPreviewInFlight.keys();
    pending.sort();
    EXPECT_EQ(pending, left);
    EXPECT_NE(state->_localMissionFingerprints.value(touched), oldFingerprint);
    EXPECT_FALSE(state->_localMissionFingerprints.contains(removed));

    // Unchanged files keep their entries on further scans.
    syncWait(state->_scanLocalMissions());
    EXPECT_EQ(state->_localPreviewCache.size(), 2);
    EXPECT_EQ(state->_localPreviewInFlight.size(), 2);
}

TEST_F(HomeLocalLibraryTest, AMissionsFolderThatVanishesEmptiesTheListUntilItIsBack)
{
    const QString folder = homePath(QStringLiteral("Missions"));
    writeLocalKmz(folder + QStringLiteral("/a.kmz"), 2, at(1));
    scanFolder(folder);
    ASSERT_EQ(state->_localMissions.size(), 1);
    const auto fingerprints = state->_localMissionFingerprints;

    const QString parked = homePath(QStringLiteral("Parked"));
    // Renaming makes the folder vanish without losing its files, so the same content can return
    // later.
    ASSERT_TRUE(QDir().rename(folder, parked));
    syncWait(state->_scanLocalMissions());
    EXPECT_THAT(state->_localMissions, IsEmpty());
    EXPECT_THAT(logLines, Contains(QStringLiteral("Local folder does not exist: ") + folder));
    EXPECT_EQ(state->_localFolderPath, folder);
    // The fingerprints survive while the folder is away, so a scan after its return can still
    // compare files with their earlier state.
    EXPECT_EQ(state->_localMissionFingerprints, fingerprints);
    EXPECT_FALSE(state->_isScanningLocalMissions);

    ASSERT_TRUE(QDir().rename(parked, folder));
    syncWait(state->_scanLocalMissions());
    EXPECT_THAT(missionNames(), ElementsAre("a.kmz"));
}

TEST_F(HomeLocalLibraryTest, NoFolderMeansNoScan)
{
    syncWait(state->_scanLocalMissions());
    // The first call ran with no path set, this one with an empty path. Both must end before
    // anything is logged.
    state->_localFolderPath = QString();
    syncWait(state->_scanLocalMissions());
    EXPECT_THAT(logLines, IsEmpty());
    EXPECT_FALSE(state->_isScanningLocalMissions);
}

TEST_F(HomeLocalLibraryTest, AScanThatFinishesAfterANewerOneLeavesTheNewerList)
{
    const QString a = homePath(QStringLiteral("A"));
    const QString b = homePath(QStringLiteral("B"));
    // Forty files in a subfolder give the older scan far more work than the single file in B, so
    // it is likely to finish second.
    for (int i = 0; i < 40; ++i)
        writeLocalKmz(a + QStringLiteral("/sub/a%1.kmz").arg(i));
    writeLocalKmz(b + QStringLiteral("/b.kmz"));

    state->_localFolderPath = a;
    // QCoro tasks begin running when called, so this scan starts while the path is still A. It is
    // not awaited until the newer scan of B is done.
    QCoro::Task<void> older = state->_scanLocalMissions();
    state->_localFolderPath = b;
    syncWait(state->_scanLocalMissions());
    // Waiting for the older scan before checking gives it the chance to overwrite the list. It
    // must discard its result and leave both the selection and the busy flag alone.
    syncWait(std::move(older));

    ASSERT_THAT(missionNames(), ElementsAre("b.kmz"));
    EXPECT_EQ(state->_selectedLocalMission->fileName, QStringLiteral("b.kmz"));
    EXPECT_FALSE(state->_isScanningLocalMissions);
}

TEST_F(HomeLocalLibraryTest, ADiskRootIsScannedWithoutSubfolders)
{
    // Not shown on screen: the fixed log line and no message bar.
    scanFolder(QStringLiteral("/"));
    EXPECT_THAT(logLines,
                Contains(QStringLiteral("Disk root selected as missions folder. Subfolders will not be scanned.")));
    EXPECT_THAT(ui.messages, IsEmpty());
    EXPECT_FALSE(state->_isScanningLocalMissions);
    // Only the start of the line is checked, since the number of missions directly under the disk
    // root depends on the machine.
    EXPECT_THAT(logLines, Contains(QStartsWith(QStringLiteral("Local missions found: "))));
}

TEST_F(HomeLocalLibraryTest, ADiskRootShowsItsMessageOnEveryScanWhenShown)
{
    const QString text = QStringLiteral(
        "You selected a disk root as the missions folder. Its subfolders will not be scanned: choose a dedicated "
        "folder for your mission archive, not a disk root.");
    QDir().mkpath(homePath(QStringLiteral("Downloads")));
    // This call is what sets the test apart from the previous one: after it the controller counts
    // as shown, and the warning reaches the message bar.
    state->initState();
    for (int scan = 1; scan <= 2; ++scan) {
        scanFolder(QStringLiteral("/"));
        // One new message per scan: one after the first, two after the second. The log check below
        // could be met by the first scan alone, so this count is what proves the repeat.
        ASSERT_EQ(ui.messages.size(), scan);
        EXPECT_EQ(ui.messages.last().text, text);
        EXPECT_THAT(logLines, Contains(text));
    }
}
