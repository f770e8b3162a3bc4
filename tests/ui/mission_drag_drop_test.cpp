// Drag and drop between the two lists and from the file manager: a local mission dropped on a
// device mission sends it there, a device mission dropped on the local list downloads it, and
// KMZ files dropped on the local list are copied into the folder without overwriting anything
// unasked.
#include "core/async/sync_wait.h"
#include "core/l10n/app_localizations.h"
#include "support/local_kmz_files.h"
#include "support/preview_rig.h"
#include "ui/home_view.h"
#include "ui/mission_list.h"
#include "ui/mission_rows.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Gives the widgets the QApplication they need. gtest runs SetUp once, before the first test, and
// the application is never deleted, so it outlives every fixture.
class QtWidgetsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Static because QApplication keeps a reference to argc and uses argv for as long as it
        // lives; locals would dangle once SetUp returns.
        static int argc = 1;
        static char name[] = "mission_drag_drop_test";
        static char *argv[] = {name, nullptr};
        // Qt allows one application object per process, so an existing one is kept.
        if (!QCoreApplication::instance())
            new QApplication(argc, argv);
    }
};
// The initializer runs before main, so the environment is registered by the time gtest starts the
// tests. gtest takes ownership of the object.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtWidgetsEnvironment);

// A file that can't be opened reads as empty, so a comparison means something only when one side
// is known to exist.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Drops the data on a row of a list (or below its rows with row -1); answers whether it was taken.
bool dropOn(MissionListBase *list, QMimeData *data, int row)
{
    MissionRowsView *view = list->view();
    // Both points are in viewport coordinates. The one for row -1 sits 2 pixels above the bottom
    // edge, which is empty only while the rows don't fill the viewport.
    const QPoint at = row >= 0 ? view->visualRect(list->model()->index(row)).center() : QPoint(5, view->viewport()->height() - 2);
    // The sequence a real drag delivers: enter, move, drop.
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    // Sent to the viewport, the widget that receives drag events in an item view. The events only
    // borrow the data, so the caller still owns it and deletes it.
    QApplication::sendEvent(view->viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
    // A drag refused at its last move gets no drop in real use either, so the answer is already
    // no.
    if (!move.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &drop);
    return drop.isAccepted();
}

// Starts each test with two device missions, AAAA1111 and BBBB2222, put straight into the state,
// and one local mission, Harbour.kmz, read from a real file. The window is really shown because
// the drops aim at row positions.
class MissionDragDropTest : public ::testing::Test {
protected:
    MissionDragDropTest() : rig(dir.path() + QStringLiteral("/support")), view(&rig.home(), &rig.ui)
    {
        view.resize(1100, 700);
        folder = dir.path() + QStringLiteral("/missions");
        writeLocalKmz(folder + QStringLiteral("/Harbour.kmz"), 4);
        home()._localFolderPath = folder;
        const Device d{QStringLiteral("SERIAL"), QStringLiteral("Pixel 7"), ConnectionType::adb};
        home()._devices = {d};
        home()._selectedDevice = d;
        for (const QString &uuid : {QStringLiteral("AAAA1111"), QStringLiteral("BBBB2222")}) {
            Mission m;
            m.uuid = uuid;
            // Gives for example /w/AAAA1111/AAAA1111.kmz. This path is also what a dragged device
            // mission carries.
            m.kmzPath = QStringLiteral("/w/") + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
            m.modifiedAt = QDateTime::currentDateTime();
            home()._missions.append(m);
        }
        // Needs the file and the folder path set above. Waiting for the scan to finish lets the
        // tests take the first local mission as Harbour.kmz.
        zelvo::syncWait(home()._scanLocalMissions());
        view.refreshNow();
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    HomePageState &home() { return rig.home(); }

    // Declaration order matters: the rig stores its data under the directory and the view points
    // into the rig. Destruction runs backwards, so the view goes first and the files last.
    QTemporaryDir dir;
    PreviewRig rig;
    HomeView view;
    QString folder;
};

TEST_F(MissionDragDropTest, ALocalMissionDroppedOnADeviceMissionIsSentThere)
{
    ASSERT_EQ(view.missionList()->model()->rowCount(), 2);
    auto *data = new QMimeData;
    data->setData(QString::fromLatin1(kLocalMissionMime), home()._localMissions.first().path.toUtf8());
    // Row 1 rather than row 0, so that a drop which just took the first mission would fail the
    // UUID check below.
    EXPECT_TRUE(dropOn(view.missionList(), data, 1));
    ASSERT_TRUE(home()._selectedMission.has_value());
    EXPECT_EQ(home()._selectedMission->uuid, QStringLiteral("BBBB2222")) << "the row it was dropped on";
    ASSERT_TRUE(home()._selectedLocalMission.has_value());
    EXPECT_EQ(home()._selectedLocalMission->fileName, QStringLiteral("Harbour.kmz"));
    // The send itself starts, through its own checks (here: no mission service for the device).
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.hasLog(QStringLiteral("Mission service not configured for ADB.")); }, 3000));

    // Below the rows there is no mission to replace, and files from elsewhere are not sends.
    auto *below = new QMimeData;
    below->setData(QString::fromLatin1(kLocalMissionMime), home()._localMissions.first().path.toUtf8());
    EXPECT_FALSE(dropOn(view.missionList(), below, -1));
    auto *files = new QMimeData;
    files->setUrls({QUrl::fromLocalFile(folder + QStringLiteral("/Harbour.kmz"))});
    // Refused even on a real row and with a valid KMZ: the device list wants the program's own
    // mime type, not file URLs.
    EXPECT_FALSE(dropOn(view.missionList(), files, 0));
    delete below;
    delete files;
    delete data;
}

TEST_F(MissionDragDropTest, ADeviceMissionDroppedOnTheLocalListIsDownloaded)
{
    // The send test leaves these services out and ends at the "not configured" message; here the
    // work has to get as far as the download.
    rig.addMissionServices();
    auto *data = new QMimeData;
    data->setData(QString::fromLatin1(kDeviceMissionMime), home()._missions.at(1).kmzPath.toUtf8());
    // Unlike the device list, the local list takes a drop below its rows, as no row has to be
    // replaced.
    EXPECT_TRUE(dropOn(view.localMissionList(), data, -1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.hasLog(QStringLiteral("Downloading mission BBBB2222 KMZ...")); }, 3000));
    delete data;
}

TEST_F(MissionDragDropTest, KmzFilesFromTheFileManagerAreCopiedInAndNothingIsOverwrittenUnasked)
{
    const QString outside = dir.path() + QStringLiteral("/outside");
    writeLocalKmz(outside + QStringLiteral("/Lake survey.kmz"), 5);
    writeLocalKmz(outside + QStringLiteral("/Harbour.kmz"), 9);   // a different mission, same name
    writeLocalFile(outside + QStringLiteral("/notes.kmz"), "not a zip");
    // Read before the drop, to compare with the bytes found afterwards.
    const QByteArray harbourBefore = readAll(folder + QStringLiteral("/Harbour.kmz"));
    // Has to be set before the drop, because the question about Harbour.kmz comes up while the
    // files are being copied.
    rig.ui.answer(QStringLiteral("existingFileChoice"), QStringLiteral("cancel"));

    auto *data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(outside + QStringLiteral("/Lake survey.kmz")),
                   QUrl::fromLocalFile(outside + QStringLiteral("/Harbour.kmz")),
                   QUrl::fromLocalFile(outside + QStringLiteral("/notes.kmz"))});
    EXPECT_TRUE(dropOn(view.localMissionList(), data, -1));
    // The copying goes on after the drop returns, so the checks on the folder wait until the new
    // mission is selected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return home()._selectedLocalMission && home()._selectedLocalMission->fileName == QStringLiteral("Lake survey.kmz"); }, 5000));
    EXPECT_EQ(readAll(folder + QStringLiteral("/Lake survey.kmz")), readAll(outside + QStringLiteral("/Lake survey.kmz")));
    EXPECT_EQ(readAll(folder + QStringLiteral("/Harbour.kmz")), harbourBefore) << "the existing file was kept (Cancel)";
    // Without this check, an import that skipped the clash without asking would pass too.
    EXPECT_TRUE(rig.ui.dialogKinds().contains(QStringLiteral("existingFileChoice")));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/notes.kmz"))) << "not a mission";
    ASSERT_TRUE(home()._selectedLocalMission.has_value());
    EXPECT_EQ(home()._selectedLocalMission->fileName, QStringLiteral("Lake survey.kmz"));

    // Only things that are not missions: refused.
    auto *junk = new QMimeData;
    junk->setUrls({QUrl::fromLocalFile(outside + QStringLiteral("/notes.kmz"))});
    // The drop itself is accepted, although the file is no mission; the refusal shows in the log
    // and in the folder.
    EXPECT_TRUE(dropOn(view.localMissionList(), junk, -1));
    // Two in total: notes.kmz was already turned down once in the first drop, and this drop adds
    // the second message.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.countLogs(QStringLiteral("Dropped file is not a KMZ mission")) == 2; }, 3000));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/notes.kmz")));
    delete junk;
    delete data;
}

} // namespace
