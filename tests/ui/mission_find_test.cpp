// Finding and ordering missions in the main window: the search field filters both lists as the
// user types, the sort picker orders them and is remembered, and a device mission the program
// sent shows its local name above its UUID.
#include "support/qt_app.h"
#include "core/l10n/app_localizations.h"
#include "support/preview_rig.h"
#include "ui/home_view.h"
#include "ui/mission_list.h"
#include "ui/mission_rows.h"

#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

// Hashes a short text in place of a file's bytes: equal texts give equal digests, and another text
// counts as changed content.
QByteArray digestOf(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

// The digest is made from the UUID, so the fixture can record a name against the same digest. An
// empty waypoint count means the number is not known.
Mission deviceMission(const QString &uuid, qint64 modifiedMs, std::optional<int> waypoints)
{
    Mission m;
    m.uuid = uuid;
    m.kmzPath = QStringLiteral("/w/") + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    m.modifiedAt = QDateTime::fromMSecsSinceEpoch(modifiedMs, Qt::UTC);
    m.waypointCount = waypoints;
    m.kmzSha256 = digestOf(uuid);
    return m;
}

// The path is not written to disk; these tests put the missions straight into the state and do not
// scan for them.
LocalMission localMission(const QString &name, qint64 modifiedMs, std::optional<int> waypoints)
{
    LocalMission m;
    m.path = QStringLiteral("/l/") + name;
    m.fileName = name;
    m.modifiedAt = QDateTime::fromMSecsSinceEpoch(modifiedMs, Qt::UTC);
    m.waypointCount = waypoints;
    return m;
}

// Titles in the order the model shows them, so one comparison checks both the filter and the
// sorting.
QStringList titles(const MissionListBase *list)
{
    QStringList out;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        out << list->model()->rowAt(row).title;
    return out;
}

// Fills both lists with missions whose dates, names and waypoint counts each give a different
// order, so a sort that had no effect can't pass. For the device list, dates give AAAA1111,
// BBBB2222, CCCC3333, while waypoints (12, 40, unknown) put BBBB2222 first.
class MissionFindTest : public ::testing::Test {
protected:
    MissionFindTest() : rig(dir.path()), view(&rig.home(), &rig.ui)
    {
        view.resize(1100, 700);
        home().missionVersionStoreRoot = dir.path() + QStringLiteral("/versions");
        const Device d{QStringLiteral("SERIAL"), QStringLiteral("Pixel 7"), ConnectionType::adb};
        home()._devices = {d};
        home()._selectedDevice = d;
        home()._missions = {deviceMission(QStringLiteral("AAAA1111"), 900, 12), deviceMission(QStringLiteral("BBBB2222"), 500, 40),
                            deviceMission(QStringLiteral("CCCC3333"), 100, std::nullopt)};
        home()._localMissions = {localMission(QStringLiteral("Orbit tower.kmz"), 800, 20),
                                 localMission(QStringLiteral("field 10.kmz"), 600, 5),
                                 localMission(QStringLiteral("Field 2.kmz"), 400, 90)};
        // The middle device mission was sent from "Lake survey.kmz" and still holds those bytes.
        home()._recordDeviceMissionName(d, home()._missions.at(1).kmzPath, QStringLiteral("Lake survey.kmz"),
                                        digestOf(QStringLiteral("BBBB2222")));
        view.refreshNow();
    }
    HomePageState &home() { return rig.home(); }

    // The directory comes first because the rig keeps its data there, and the view last because it
    // points into the rig; they are destroyed in reverse.
    QTemporaryDir dir;
    PreviewRig rig;
    HomeView view;
};

// A recorded name counts only while the mission's digest equals the recorded one. With a name, the
// UUID moves to the subtitle; without one, it is the title and there is no subtitle.
TEST_F(MissionFindTest, ANamedDeviceMissionShowsItsNameAboveItsUuid)
{
    const MissionRowsModel *rows = view.missionList()->model();
    ASSERT_EQ(rows->rowCount(), 3);
    EXPECT_EQ(rows->rowAt(1).title, QStringLiteral("Lake survey.kmz"));
    EXPECT_EQ(rows->rowAt(1).subtitle, QStringLiteral("BBBB2222"));
    EXPECT_EQ(rows->rowAt(0).title, QStringLiteral("AAAA1111"));
    EXPECT_FALSE(rows->rowAt(0).subtitle.has_value());

    // Re-saved on the device: other bytes, back to the UUID.
    home()._missions[1].kmzSha256 = digestOf(QStringLiteral("changed"));
    view.refreshNow();
    EXPECT_EQ(rows->rowAt(1).title, QStringLiteral("BBBB2222"));
    EXPECT_FALSE(rows->rowAt(1).subtitle.has_value());
}

TEST_F(MissionFindTest, TypingFiltersBothListsByNameOrUuidAndClicksReachTheRightMission)
{
    QTest::keyClicks(view.searchField(), QStringLiteral("lake"));
    view.refreshNow();
    EXPECT_EQ(titles(view.missionList()), QStringList{QStringLiteral("Lake survey.kmz")}) << "found by its name";
    // With no match the list shows a message in place of rows, quoting the search text as it was
    // typed.
    EXPECT_FALSE(view.localMissionList()->showsRows());
    EXPECT_EQ(view.localMissionList()->messageText(), QStringLiteral("No missions match \"lake\"."));

    // The one row left is the second device mission: a click selects that one, not the first.
    Q_EMIT view.missionList()->view()->rowClicked(0);
    ASSERT_TRUE(home()._selectedMission.has_value());
    EXPECT_EQ(home()._selectedMission->uuid, QStringLiteral("BBBB2222"));

    // keyClicks adds to what is already in the field, so without clearing it the search would be
    // for "lakecccc".
    view.searchField()->clear();
    QTest::keyClicks(view.searchField(), QStringLiteral("cccc"));
    view.refreshNow();
    EXPECT_EQ(titles(view.missionList()), QStringList{QStringLiteral("CCCC3333")}) << "found by its UUID";

    view.searchField()->clear();
    QTest::keyClicks(view.searchField(), QStringLiteral("FIELD"));
    view.refreshNow();
    // Upper case finds both spellings, and the matches keep the date order, 600 before 400. The
    // outer parentheses stop the macro from splitting the list at its comma.
    EXPECT_EQ(titles(view.localMissionList()), (QStringList{QStringLiteral("field 10.kmz"), QStringLiteral("Field 2.kmz")}));
    EXPECT_EQ(view.missionList()->messageText(), QStringLiteral("No missions match \"FIELD\"."));

    // Escape in the field brings every mission back.
    view.show();
    // A widget gets keyboard focus only in the active window, so activation is awaited before the
    // field is focused. The field still holds "FIELD" here.
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    view.searchField()->setFocus();
    QTest::keyClick(view.searchField(), Qt::Key_Escape);
    view.refreshNow();
    EXPECT_EQ(view.missionList()->model()->rowCount(), 3);
    EXPECT_EQ(view.localMissionList()->model()->rowCount(), 3);
}

TEST_F(MissionFindTest, CtrlFPutsTheCursorInTheSearchField)
{
    view.show();
    QApplication::setActiveWindow(&view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // Focus starts on the list and the keys go there too, so only the shortcut can have moved it
    // to the field.
    view.missionList()->view()->setFocus();
    QTest::keyClick(view.missionList()->view(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(view.searchField()->hasFocus());
}

TEST_F(MissionFindTest, TheSortPickerOrdersBothListsAndIsRemembered)
{
    QComboBox *picker = view.sortPicker();
    // Names sort as shown, so BBBB2222 goes under "Lake survey.kmz", after CCCC3333. Case is
    // ignored and numbers compare by value: "Field 2" comes before "field 10". By waypoints the
    // largest count leads (90, 20, 5) and an unknown count goes last.
    const struct {
        const char *order;
        QStringList device;
        QStringList local;
    } cases[] = {
        {"name",
         {QStringLiteral("AAAA1111"), QStringLiteral("CCCC3333"), QStringLiteral("Lake survey.kmz")},
         {QStringLiteral("Field 2.kmz"), QStringLiteral("field 10.kmz"), QStringLiteral("Orbit tower.kmz")}},
        {"waypoints",
         {QStringLiteral("Lake survey.kmz"), QStringLiteral("AAAA1111"), QStringLiteral("CCCC3333")},
         {QStringLiteral("Field 2.kmz"), QStringLiteral("Orbit tower.kmz"), QStringLiteral("field 10.kmz")}},
        {"date",
         {QStringLiteral("AAAA1111"), QStringLiteral("Lake survey.kmz"), QStringLiteral("CCCC3333")},
         {QStringLiteral("Orbit tower.kmz"), QStringLiteral("field 10.kmz"), QStringLiteral("Field 2.kmz")}},
    };
    // "date" is tried last: it is the order a new state starts with, so here it has to be switched
    // back to.
    for (const auto &c : cases) {
        const int index = picker->findData(QString::fromLatin1(c.order));
        // findData answers -1 when no entry carries this value.
        ASSERT_GE(index, 0) << c.order;
        picker->setCurrentIndex(index);
        // Setting the index from code doesn't emit activated, which Qt sends only for a user's
        // choice, so the test emits it itself.
        Q_EMIT picker->activated(index);
        view.refreshNow();
        EXPECT_EQ(titles(view.missionList()), c.device) << c.order;
        EXPECT_EQ(titles(view.localMissionList()), c.local) << c.order;
    }

    // Chosen once, kept for the next start.
    const int byName = picker->findData(QStringLiteral("name"));
    picker->setCurrentIndex(byName);
    Q_EMIT picker->activated(byName);
    // A second rig on the same directory acts as the next start of the program, with the saved
    // preferences but a fresh state.
    PreviewRig restarted(dir.path());
    // Checked before loading, to show that "name" below comes from the saved preferences and not
    // from the default.
    EXPECT_EQ(restarted.home()._missionSortOrder, MissionSortOrder::date);
    restarted.home()._loadMissionListPreferences();
    EXPECT_EQ(restarted.home()._missionSortOrder, MissionSortOrder::name);
}

} // namespace
