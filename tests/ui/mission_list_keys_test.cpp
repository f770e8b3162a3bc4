// The mission lists from the keyboard, dates that keep their room, a selection scrolled into
// view, the folder-less empty state and the confirmation cards that show a ring while a
// preview is made.
#include "support/qt_app.h"
#include "ui/general_dialogs.h"
#include "ui/mission_list.h"
#include "ui/mission_rows.h"
#include "ui/widget_home_ui.h"

#include <QBuffer>
#include <QImage>
#include <QPromise>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Drives the local mission list with synthetic keys and clicks, then checks a confirmation dialog
// whose picture arrives late. The list keeps no link to the test other than its callbacks: a key
// makes it call onSelect, the test stores the path and hands it back through setState, and the
// checks read that stored path. The dialog test holds an unfinished promise, so it decides when
// the picture comes. Waits run the event loop, because windows, dialogs and future results only
// move on while events are handled.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtAppEnvironment(true));

// Times fall by one minute per index, so index 0 is the newest and the list is already in
// newest-first order. Index 2, for example, gets 1'699'999'880'000 ms. The tests rely on model row
// i being missions[i].
QList<LocalMission> localMissions(int count)
{
    QList<LocalMission> list;
    for (int i = 0; i < count; ++i) {
        LocalMission m;
        m.fileName = QStringLiteral("Mission %1.kmz").arg(i);
        m.path = QStringLiteral("/missions/") + m.fileName;
        m.modifiedAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL - i * 60'000LL, Qt::UTC);
        m.waypointCount = i;
        list << m;
    }
    return list;
}

// A local list that behaves as the main window wires it: a click or key selects.
struct KeyedList {
    // The callbacks are set before the first setState and show, so no row is drawn with another
    // date format and no event goes unheard.
    KeyedList(int count)
    {
        missions = localMissions(count);
        list.resize(480, 400);
        // A fixed text keeps the date column's width independent of the clock; the width test
        // below measures this same string.
        list.formatDate = [](const QDateTime &) { return QStringLiteral("23 minutes ago"); };
        // Closes the loop: the new path goes back in through setState, so the next key starts from
        // the row just chosen. Without that call the list would not be told of its own selection.
        list.onSelect = [this](const LocalMission &m) {
            selected = m.path;
            list.setState(missions, selected);
        };
        list.onDetails = [this](const LocalMission &m) { opened << m.path; };
        list.onContextMenu = [this](const LocalMission &m, QPoint) { menus << m.path; };
        list.setState(missions, std::nullopt);
        list.show();
        (void)QTest::qWaitForWindowExposed(&list);
        list.view()->setFocus();
    }
    // Looks the stored path up among the missions. An empty optional equals no path, so "nothing
    // selected" comes out as -1.
    int selectedRow() const
    {
        for (int i = 0; i < missions.size(); ++i)
            if (selected == missions[i].path)
                return i;
        return -1;
    }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(list.view(), Qt::Key(key), modifiers);
    }

    QList<LocalMission> missions;
    LocalMissionList list;
    std::optional<QString> selected;
    QStringList opened;
    QStringList menus;
};

TEST(MissionListKeys, ArrowsHomeEndAndPageKeysMoveTheSelection)
{
    KeyedList k(40);
    // Counts the whole rows that fit in the viewport. The lower bound of 1 keeps the expected
    // PageDown target ahead of row 0 even if the viewport is shorter than a row.
    const int page = std::max(1, k.list.view()->viewport()->height() / kMissionRowHeight);
    struct Step {
        int key;
        int expectedRow;
    };
    // The steps form one chain, each starting at the row the previous one left. The first Down
    // starts with no selection and lands on row 0, not 1. The second Up at row 0 and the Down at
    // row 39 stay put, so the selection stops at the ends and does not wrap.
    const Step steps[] = {
        {Qt::Key_Down, 0}, {Qt::Key_Down, 1}, {Qt::Key_Up, 0}, {Qt::Key_Up, 0},
        {Qt::Key_End, 39}, {Qt::Key_Down, 39}, {Qt::Key_Home, 0},
        {Qt::Key_PageDown, page}, {Qt::Key_PageUp, 0},
    };
    for (const Step &s : steps) {
        k.key(s.key);
        EXPECT_EQ(k.selectedRow(), s.expectedRow) << "key " << s.key;
    }
    // The selected row is always brought into view.
    k.key(Qt::Key_End);
    const QRect last = k.list.view()->visualRect(k.list.model()->index(39));
    // Overlap is enough here: a row that is partly cut off at the edge still counts as in view.
    EXPECT_TRUE(k.list.view()->viewport()->rect().intersects(last));
}

TEST(MissionListKeys, EnterOpensDetailsAndMenuKeysOpenTheContextMenu)
{
    KeyedList k(3);
    k.key(Qt::Key_Return);
    EXPECT_TRUE(k.opened.isEmpty()); // nothing selected yet
    // The first Down selects row 0 and the second row 1, which is why Mission 1 is expected from
    // here on.
    k.key(Qt::Key_Down);
    k.key(Qt::Key_Down);
    k.key(Qt::Key_Return);
    // Return and the keypad's Enter are separate Qt keys; each must open the details once, giving
    // two equal entries.
    k.key(Qt::Key_Enter);
    EXPECT_EQ(k.opened, (QStringList{"/missions/Mission 1.kmz", "/missions/Mission 1.kmz"}));
    k.key(Qt::Key_Menu);
    k.key(Qt::Key_F10, Qt::ShiftModifier);
    // F10 without Shift must do nothing. The two entries expected below come from Menu and
    // Shift+F10, so a third would show that the modifier was ignored.
    k.key(Qt::Key_F10);
    EXPECT_EQ(k.menus, (QStringList{"/missions/Mission 1.kmz", "/missions/Mission 1.kmz"}));
}

TEST(MissionListKeys, ASelectionSetFromOutsideIsScrolledIntoViewAndDatesKeepTheirRoom)
{
    KeyedList k(50);
    k.list.resize(366, 300);   // one panel's list at the window's minimum size (780 wide)
    // No key is pressed here: the selection comes in through setState alone. Row 45 of 50 lies far
    // below a list 300 pixels high, so it can only be visible if the list scrolled to it.
    k.list.setState(k.missions, k.missions[45].path);
    // Gives queued layout and scroll events a chance to run before the row's position is read.
    QTest::qWait(0);
    const QRect row = k.list.view()->visualRect(k.list.model()->index(45));
    EXPECT_TRUE(k.list.view()->viewport()->rect().intersects(row));

    const int needed = QFontMetrics(k.list.view()->font()).horizontalAdvance(QStringLiteral("23 minutes ago"));
    // The delegate's reserved width must cover the text that formatDate returns, measured in the
    // view's own font, so that the date is not cut short.
    const int minimum = k.list.view()->rowDelegate()->minimumModifiedWidth;
    EXPECT_GE(minimum, needed);
    // Splits the real row rectangle with that reserve. The date must get its full width even in
    // this narrow list, while the title still keeps at least 20 pixels.
    const MissionRowColumns columns = missionRowColumns(row, minimum);
    EXPECT_GE(columns.modified.width(), needed);
    EXPECT_GE(columns.title.width(), 20);
}

TEST(MissionListKeys, WithoutAFolderTheLocalListOffersToChooseOne)
{
    LocalMissionList list;
    int chosen = 0;
    list.onChooseFolder = [&] { ++chosen; };
    list.resize(400, 300);
    list.show();
    list.showNoFolder(QStringLiteral("No local folder selected"), QStringLiteral("Choose folder"));
    EXPECT_EQ(list.messageText(), QStringLiteral("No local folder selected"));
    ASSERT_FALSE(list.messageAction()->isHidden());
    EXPECT_EQ(list.messageAction()->text(), QStringLiteral("Choose folder"));
    QTest::mouseClick(list.messageAction(), Qt::LeftButton);
    EXPECT_EQ(chosen, 1);
    // Real missions replace the empty state, so the button offered by showNoFolder has to go away
    // with its message.
    list.setState(localMissions(1), std::nullopt);
    EXPECT_TRUE(list.messageAction()->isHidden());
}

TEST(ConfirmationCards, ACardShowsARingUntilItsPreviewArrivesAndTheDialogDoesNotWait)
{
    QWidget window;
    window.resize(900, 700);
    window.show();
    WidgetHomeUi ui(&window);
    // Started but not finished, so the future taken from it stays pending until the test adds the
    // picture further down.
    QPromise<std::optional<QByteArray>> pending;
    pending.start();
    DialogRequest request;
    request.kind = QStringLiteral("confirmOverwrite");
    request.title = QStringLiteral("Confirm overwrite?");
    DialogCard device;
    device.title = QStringLiteral("Device");
    device.subtitle = QStringLiteral("8f0c-uuid\nWaypoints: 12 · 2026-12-15 10:00");
    device.pendingImage = pending.future();
    DialogCard local;
    local.title = QStringLiteral("Local");
    request.cards = {device, local};
    request.actions = {DialogAction{QStringLiteral("no"), QStringLiteral("No")},
                       DialogAction{QStringLiteral("yes"), QStringLiteral("Yes"), true}};
    // The request is answered later through this task. The dialog has to appear while the device
    // picture is still pending, which shows that opening it does not wait for the future.
    auto answer = ui.showDialog(request);

    QDialog *dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        dialog = window.findChild<QDialog *>(QStringLiteral("confirmOverwrite"));
        return dialog && dialog->isVisible();
    }, 2000));
    const auto boxes = dialog->findChildren<QWidget *>(QStringLiteral("previewCard"));
    ASSERT_EQ(boxes.size(), 2);
    // The boxes are taken in the order of request.cards: 0 is the device card with the pending
    // picture, 1 the local card with none.
    ProgressRing *ring = boxes[0]->findChild<ProgressRing *>();
    ASSERT_TRUE(ring);
    EXPECT_FALSE(ring->isHidden());
    EXPECT_TRUE(boxes[1]->findChild<ProgressRing *>()->isHidden()); // no picture: placeholder
    EXPECT_FALSE(boxes[1]->property("hasImage").toBool());
    const auto subtitles = dialog->findChildren<QLabel *>(QStringLiteral("cardSubtitle"));
    // Two cards but one label: the local card has no subtitle, and no empty label is made for it.
    ASSERT_EQ(subtitles.size(), 1);
    EXPECT_TRUE(subtitles[0]->text().startsWith(QStringLiteral("8f0c-uuid")));

    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    // The card needs bytes it can decode, so a small red image is encoded as a real PNG in memory.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The result goes in before finish(), since a finished promise takes no more results and the
    // card would get no picture.
    pending.addResult(std::optional<QByteArray>(png));
    pending.finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ring->isHidden(); }, 2000));
    EXPECT_TRUE(boxes[0]->property("hasImage").toBool());
    // Answering ends the dialog, and the wait below lets the task complete before ui and window
    // are destroyed at the end of the test.
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("no")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.isReady(); }, 2000));
}

} // namespace
