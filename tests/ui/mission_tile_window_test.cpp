// A long mission list keeps decoded tiles only near the screen, makes them again when their rows
// come back, and never has more than a handful of tiles in the making while it scrolls.
#include "support/qt_app.h"
#include "support/preview_rig.h"
#include "ui/mission_list.h"
#include "ui/mission_rows.h"

#include <QApplication>
#include <QPromise>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

constexpr int kRows = 300;

QList<LocalMission> manyMissions()
{
    QList<LocalMission> missions;
    for (int i = 0; i < kRows; ++i) {
        LocalMission m;
        m.fileName = QStringLiteral("m%1.kmz").arg(i, 3, 10, QLatin1Char('0'));
        m.path = QStringLiteral("/missions/") + m.fileName;
        m.modifiedAt = QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC);
        missions.append(m);
    }
    return missions;
}

int rowOf(const LocalMission &m)
{
    return m.fileName.mid(1, 3).toInt();
}

QImage tileFor(int row, QSize size)
{
    QImage tile(size, QImage::Format_ARGB32_Premultiplied);
    tile.fill(qRgb(row % 256, 40, 200));
    return tile;
}

QFuture<QImage> ready(const QImage &image)
{
    QPromise<QImage> promise;
    promise.start();
    promise.addResult(image);
    promise.finish();
    return promise.future();
}

// Shows the list and paints it at every step of the scroll bar, as a scrolling user sees it.
struct ScrolledList {
    LocalMissionList list;
    // After the list's callbacks are set.
    void show()
    {
        list.setState(manyMissions(), std::nullopt);
        list.resize(600, 420);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
        paint();
    }
    MissionRowsModel *model() { return list.model(); }
    QScrollBar *bar() { return list.view()->verticalScrollBar(); }
    void paint()
    {
        list.view()->viewport()->repaint();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    void scrollTo(int value)
    {
        bar()->setValue(value);
        paint();
    }
    int firstVisibleRow() { return list.view()->indexAt(QPoint(1, 0)).row(); }
    int lastVisibleRow() { return list.view()->indexAt(QPoint(1, list.view()->viewport()->height() - 1)).row(); }
};

} // namespace

TEST(MissionTileWindow, OnlyTilesNearTheScreenStayAndAFarTileComesBackWhenScrolledTo)
{
    ScrolledList s;
    QHash<int, int> asks;
    QList<int> released;
    s.list.loadPreview = [&](const LocalMission &m, QSize size) {
        ++asks[rowOf(m)];
        return ready(tileFor(rowOf(m), size));
    };
    s.list.releasePreview = [&](const LocalMission &m) { released.append(rowOf(m)); };
    s.show();
    ASSERT_TRUE(previewRigWaitUntil([&] {
        s.paint();
        return s.model()->tileState(0) == MissionRowsModel::TileState::image;
    }));

    // Down to the end, one screen at a time.
    for (int v = 0; v <= s.bar()->maximum(); v += s.list.view()->viewport()->height())
        s.scrollTo(v);
    s.scrollTo(s.bar()->maximum());
    const int last = kRows - 1;
    ASSERT_TRUE(previewRigWaitUntil([&] {
        s.paint();
        return s.model()->tileState(last) == MissionRowsModel::TileState::image;
    }));
    const int onScreen = s.lastVisibleRow() - s.firstVisibleRow() + 1;
    const int margin = s.model()->keptRowMargin();
    ASSERT_GT(margin, 0);
    EXPECT_LE(s.model()->keptTileCount(), onScreen + 2 * margin);
    EXPECT_TRUE(released.contains(0));
    EXPECT_FALSE(released.contains(last));
    // The top rows' tiles are gone from the list, the rows themselves are not.
    EXPECT_TRUE(s.model()->tileImage(0).isNull());
    EXPECT_EQ(s.model()->rowCount(), kRows);

    // Back at the top: the first tile is asked for once more and shows the same picture.
    const int firstAsks = asks.value(0);
    s.scrollTo(0);
    ASSERT_TRUE(previewRigWaitUntil([&] {
        s.paint();
        return s.model()->tileState(0) == MissionRowsModel::TileState::image;
    }));
    EXPECT_EQ(asks.value(0), firstAsks + 1);
    EXPECT_EQ(s.model()->tileImage(0), tileFor(0, s.model()->tilePixelSize()));
    // ... and the bottom ones are let go in turn.
    ASSERT_TRUE(previewRigWaitUntil([&] { return released.contains(last); }));
}

TEST(MissionTileWindow, AFastScrollKeepsFewTilesInTheMakingAndSkipsRowsItLeftBehind)
{
    ScrolledList s;
    struct Pending {
        int row;
        QSize size;
        std::shared_ptr<QPromise<QImage>> promise;
    };
    QList<Pending> pending;
    QSet<int> asked;
    int mostInTheMaking = 0;
    auto inTheMaking = [&] {
        int n = 0;
        for (const Pending &p : pending)
            n += p.promise->future().isFinished() ? 0 : 1;
        return n;
    };
    s.list.loadPreview = [&](const LocalMission &m, QSize size) {
        auto promise = std::make_shared<QPromise<QImage>>();
        promise->start();
        pending.append({rowOf(m), size, promise});
        asked.insert(rowOf(m));
        mostInTheMaking = std::max(mostInTheMaking, inTheMaking());
        return promise->future();
    };
    s.show();

    // A flick to the end while nothing is done yet.
    for (int v = 0; v <= s.bar()->maximum(); v += s.list.view()->viewport()->height() / 2)
        s.scrollTo(v);
    s.scrollTo(s.bar()->maximum());
    const int limit = s.model()->maxTilesInFlight();
    EXPECT_LE(mostInTheMaking, limit);
    EXPECT_LE(asked.size(), limit);
    // The visible rows wait with the pending look, not with a placeholder.
    const int last = kRows - 1;
    EXPECT_EQ(s.model()->tileState(last), MissionRowsModel::TileState::pending);
    EXPECT_GT(s.model()->pendingTileCount(), 0);

    // The work finishes: the rows on screen get their turn and their pictures; rows the scroll
    // passed on the way were never asked for.
    ASSERT_TRUE(previewRigWaitUntil([&] {
        for (Pending &p : pending) {
            if (!p.promise->future().isFinished()) {
                p.promise->addResult(tileFor(p.row, p.size));
                p.promise->finish();
            }
        }
        s.paint();
        mostInTheMaking = std::max(mostInTheMaking, inTheMaking());
        for (int row = s.firstVisibleRow(); row <= last; ++row) {
            if (s.model()->tileState(row) != MissionRowsModel::TileState::image)
                return false;
        }
        return true;
    }));
    EXPECT_LE(mostInTheMaking, limit);
    for (int row = s.firstVisibleRow(); row <= last; ++row)
        EXPECT_EQ(s.model()->tileImage(row), tileFor(row, s.model()->tilePixelSize())) << row;
    EXPECT_FALSE(asked.contains(kRows / 2));
    // Tiles finished for rows far behind are not kept.
    EXPECT_LE(s.model()->keptTileCount(), (last - s.firstVisibleRow() + 1) + 2 * s.model()->keptRowMargin());
    for (const Pending &p : pending) {
        if (p.row < s.firstVisibleRow() - s.model()->keptRowMargin())
            EXPECT_TRUE(s.model()->tileImage(p.row).isNull()) << p.row;
    }
}
