// Opening a KMZ from the file manager: "zelvobridge FILE.kmz" shows that file's folder with the
// file selected, and a second start hands its file to the instance already running.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/platform/app_paths.h"
#include "support/local_kmz_files.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"
#include "ui/single_instance.h"

#include <QDir>
#include <QTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Follows a KMZ opened from outside the program, in two halves. The fixture tests start from a
// HomePageState that has already scanned a temporary missions folder, call _showLocalMissionFile,
// and read back the folder, the selection and the search text. The SingleInstance tests cover the
// hand-over between two starts that share a name, and the picking of files from a command line.
// Coroutines are run to their end with syncWait before anything is checked, so the expectations
// see settled state.
[[maybe_unused]] auto *const qtEnvironment = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment());

// Lays out one mission directly in the chosen folder, one two levels below it, and one in a
// sibling folder that the scan does not reach.
class OpenMissionFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the state is built and lifted only after it is destroyed, so the state lives
        // wholly under the temporary support folder.
        setApplicationSupportDirectoryOverride(support.path());
        state = std::make_unique<HomePageState>(TransportTable{}, nullptr, &ui, nullptr);
        writeLocalKmz(root.path() + QStringLiteral("/missions/Harbour.kmz"), 4);
        writeLocalKmz(root.path() + QStringLiteral("/missions/2025/Alps/Ridge.kmz"), 6);
        writeLocalKmz(root.path() + QStringLiteral("/elsewhere/Lake survey.kmz"), 5);
        // Putting the folder in by hand and scanning it stands for a finished start-up; without a
        // folder, an opened file would only be parked as pending.
        state->_localFolderPath = root.path() + QStringLiteral("/missions");
        syncWait(state->_scanLocalMissions());
    }
    void TearDown() override
    {
        state.reset();
        setApplicationSupportDirectoryOverride(std::nullopt);
    }
    // Empty when nothing is selected, so "selection unchanged" can be compared even if there was
    // none.
    QString selectedPath() const { return state->_selectedLocalMission ? state->_selectedLocalMission->path : QString(); }

    QTemporaryDir root;
    QTemporaryDir support;
    ScriptedHomeUi ui;
    // Declared last, so it is destroyed before ui, whose address it was given.
    std::unique_ptr<HomePageState> state;
};

TEST_F(OpenMissionFileTest, AFileElsewhereShowsItsFolderAndIsSelected)
{
    const QString file = root.path() + QStringLiteral("/elsewhere/Lake survey.kmz");
    syncWait(state->_showLocalMissionFile(file));
    EXPECT_EQ(state->_localFolderPath, root.path() + QStringLiteral("/elsewhere"));
    // Canonical paths resolve links, so a temporary folder reached through a symlink still
    // compares equal. A missing selection gives an empty path and fails.
    EXPECT_EQ(QFileInfo(selectedPath()).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
}

TEST_F(OpenMissionFileTest, AFileTheFolderListsKeepsTheFolderAndClearsAHidingSearch)
{
    // "harbour" does not match Ridge.kmz, so leaving this search in place would hide the very file
    // that was opened.
    state->_missionFilterText = QStringLiteral("harbour");
    const QString file = root.path() + QStringLiteral("/missions/2025/Alps/Ridge.kmz");
    syncWait(state->_showLocalMissionFile(file));
    EXPECT_EQ(state->_localFolderPath, root.path() + QStringLiteral("/missions")) << "a sub-folder file keeps the folder";
    EXPECT_EQ(QFileInfo(selectedPath()).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
    EXPECT_TRUE(state->_missionFilterText.isEmpty()) << "the opened file must be in sight";
}

TEST_F(OpenMissionFileTest, WhatIsNotAMissionChangesNothing)
{
    writeLocalFile(root.path() + QStringLiteral("/elsewhere/notes.txt"), "hello");
    writeLocalFile(root.path() + QStringLiteral("/elsewhere/broken.kmz"), "not a zip");
    const QString before = selectedPath();
    // Two different reasons to refuse: notes.txt exists but is no KMZ, while missing.kmz has the
    // right ending but no file behind it.
    for (const QString &name : {QStringLiteral("notes.txt"), QStringLiteral("missing.kmz")}) {
        syncWait(state->_showLocalMissionFile(root.path() + QStringLiteral("/elsewhere/") + name));
        EXPECT_EQ(state->_localFolderPath, root.path() + QStringLiteral("/missions")) << name.toStdString();
        EXPECT_EQ(selectedPath(), before) << name.toStdString();
    }
}

TEST_F(OpenMissionFileTest, BeforeStartUpHasChosenAFolderTheFileWaits)
{
    // Unlike the fixture's state, this one has no folder yet. The file must be remembered as an
    // absolute path, without its folder being taken as the chosen one.
    HomePageState fresh(TransportTable{}, nullptr, &ui, nullptr);
    const QString file = root.path() + QStringLiteral("/elsewhere/Lake survey.kmz");
    syncWait(fresh._showLocalMissionFile(file));
    EXPECT_EQ(fresh._pendingOpenFile, QFileInfo(file).absoluteFilePath());
    EXPECT_FALSE(fresh._localFolderPath.has_value());
}

TEST(SingleInstance, ASecondStartHandsItsFileToTheFirst)
{
    // A random name keeps the test away from a running program and from other test runs on the
    // same machine.
    const QString name = QStringLiteral("zelvo-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    SingleInstance first(name);
    ASSERT_TRUE(first.listen());
    QSignalSpy opened(&first, &SingleInstance::filesOpened);
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    // The second start blocks on its socket as a separate process would; the first answers from
    // the event loop once the second has let go.
    QStringList files{QStringLiteral("/data/Lake survey.kmz"), QStringLiteral("/data/Ümlaut.kmz")};
    bool handed = false;
    // A zero timer fires only once qWaitFor below runs the event loop, so the second start happens
    // inside that wait, with the spies already attached.
    QTimer::singleShot(0, [&] {
        SingleInstance second(name);
        handed = second.forwardToRunning(files, 200);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.count() == 1; }, 5000));
    // Both files arrive in a single signal, in their order and with the non-ASCII name intact.
    EXPECT_EQ(opened.at(0).at(0).toStringList(), files);
    EXPECT_EQ(raised.count(), 1);

    SingleInstance other(name);
    // The first instance is still in scope and holds the name, so a further listener must be
    // refused.
    EXPECT_FALSE(other.listen()) << "only one instance answers";
    SingleInstance nobody(name + QStringLiteral("-none"));
    EXPECT_FALSE(nobody.forwardToRunning(files, 200)) << "with none running the program starts itself";
}

TEST(SingleInstance, PicksTheKmzFilesOfACommandLine)
{
    // The ending matches in either case, and a file URL becomes a local path with %20 decoded to a
    // space. The program name, the option and notes.txt are dropped.
    const QStringList args{QStringLiteral("zelvobridge"), QStringLiteral("-platform"), QStringLiteral("/tmp/a.KMZ"),
                           QStringLiteral("notes.txt"), QStringLiteral("file:///tmp/b%20c.kmz")};
    EXPECT_EQ(SingleInstance::kmzArguments(args), (QStringList{QStringLiteral("/tmp/a.KMZ"), QStringLiteral("/tmp/b c.kmz")}));
}

} // namespace
