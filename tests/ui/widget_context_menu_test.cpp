// The widget pop-up menu: items in order with their enabled state, and the chosen value once the
// menu has closed (a click hides the menu before it triggers the action).

#include "core/async/sync_wait.h"
#include "support/qt_app.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QMenu>
#include <QWidget>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

// Opens the pop-up menu through WidgetHomeUi and plays the user's part on the real QMenu.
// showContextMenu returns a task while the menu is still open; the test finds the menu as the
// active popup, hides it with or without triggering an action, and then waits for the task's
// answer. The answer is the chosen item's value, or an empty string when nothing was chosen.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

// The last item is disabled, so the tests can see that the enabled flag reaches the action.
QList<MenuItem> sampleItems()
{
    return {MenuItem{QStringLiteral("download_kmz"), QStringLiteral("Send to local missions (add)"), true},
            MenuItem{QStringLiteral("details"), QStringLiteral("Details"), true},
            MenuItem{QStringLiteral("download_preview"), QStringLiteral("Download preview image"), false}};
}

TEST(WidgetContextMenu, AnswersTheChosenItemAfterTheMenuCloses)
{
    QWidget window;
    window.show();
    WidgetHomeUi ui(&window);
    auto task = ui.showContextMenu(sampleItems(), QPoint(40, 40));
    // The menu must already be open when showContextMenu hands back its task, since no event loop
    // has run in between.
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Send to local missions (add)"));
    EXPECT_FALSE(menu->actions()[2]->isEnabled());
    // Hiding first copies the order of a real click. If hiding alone settled the answer, the task
    // would return empty instead of "details".
    menu->hide();
    menu->actions()[1]->trigger();
    EXPECT_EQ(zelvo::syncWait(std::move(task)), QStringLiteral("details"));
}

TEST(WidgetContextMenu, ClosingWithoutAChoiceAnswersEmpty)
{
    QWidget window;
    window.show();
    WidgetHomeUi ui(&window);
    auto task = ui.showContextMenu(sampleItems(), QPoint(10, 10));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    // No action follows the hide, so the task must still finish rather than wait for a choice that
    // never comes.
    menu->hide();
    EXPECT_EQ(zelvo::syncWait(std::move(task)), QString());
}

} // namespace
