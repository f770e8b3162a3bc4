// The message bar at the bottom of the window: a failure waits for the user, keeps its technical
// text one click away, and goes when the user dismisses it or a new attempt starts.
#include "support/qt_app.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace zelvo;

namespace {

// Registered during static initialisation, so it is in place before the first test runs;
// GoogleTest owns the object and deletes it.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

class MessageBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        window->resize(780, 483);
        ui = std::make_unique<WidgetHomeUi>(window.get());
        auto *layout = new QVBoxLayout(window.get());
        // The stretch takes the spare height and so keeps the bar at the bottom edge.
        layout->addStretch(1);
        layout->addWidget(ui->messageBarWidget());
        window->show();
        // isVisible() is true only when the parents are shown too, so the window must be up before
        // a test asks about the bar. A failed assertion here skips the test body.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        // A test that stops at a failed assertion can leave its details dialog open, and the next
        // test, which searches all top-level widgets by name, could then find the old one.
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top != window.get())
                top->close();
        }
        // ui was built on window, so it goes first; the reverse order of the members below gives
        // the same sequence.
        ui.reset();
        window.reset();
    }

    QWidget *bar() const { return ui->messageBarWidget(); }
    QPushButton *button(const char *name) const { return bar()->findChild<QPushButton *>(QLatin1String(name)); }
    // Takes the first QLabel found under the bar, so another label placed ahead of the message
    // would change what the tests compare.
    QString barText() const { return bar()->findChild<QLabel *>()->text(); }

    std::unique_ptr<QWidget> window;
    std::unique_ptr<WidgetHomeUi> ui;
};

const QString kFailure = QStringLiteral("Sending to Pixel 7 failed. The mission on the device is unchanged. Check the cable "
                                        "and that the device is unlocked, then try again.");
// Two lines, so the comparison with the dialog's text also covers the line break.
const QString kDetails = QStringLiteral("ProcessException: adb: error: failed to copy ... couldn't read from device\n"
                                        "  Command: adb -s ZB0DEMO01 push /tmp/x.kmz /sdcard/...");

TEST_F(MessageBarTest, FailureOffersDetailsAndDismissAndGoesWhenDismissed)
{
    ui->showFailure(kFailure, kDetails);
    ASSERT_TRUE(bar()->isVisible());
    EXPECT_EQ(barText(), kFailure);
    ASSERT_TRUE(button("messageBarDetails")->isVisible());
    ASSERT_TRUE(button("messageBarDismiss")->isVisible());

    QTest::mouseClick(button("messageBarDetails"), Qt::LeftButton);
    QDialog *details = nullptr;
    // The dialog is a window of its own, not a child to look up in the bar. qWaitFor keeps events
    // running between tries, and the lambda leaves the match in details for the checks that
    // follow.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->objectName() == QStringLiteral("failureDetails") && top->isVisible())
                details = qobject_cast<QDialog *>(top);
        }
        return details != nullptr;
    }));
    EXPECT_EQ(details->findChild<QPlainTextEdit *>()->toPlainText(), kDetails);
    details->close();
    EXPECT_TRUE(bar()->isVisible()) << "reading the details does not take the message away";

    QTest::mouseClick(button("messageBarDismiss"), Qt::LeftButton);
    EXPECT_FALSE(bar()->isVisible());
}

TEST_F(MessageBarTest, ANewAttemptTakesDownAFailureButNotAShortMessage)
{
    ui->showFailure(kFailure, kDetails);
    ui->dismissFailure();
    EXPECT_FALSE(bar()->isVisible());

    // The same dismissFailure() call that hid the failure above must leave a success message
    // standing.
    ui->showMessageBar(QStringLiteral("Mission sent to device"), MessageKind::success);
    ui->dismissFailure();
    EXPECT_TRUE(bar()->isVisible());
    EXPECT_FALSE(button("messageBarDismiss")->isVisible());
    EXPECT_EQ(barText(), QStringLiteral("Mission sent to device"));
}

} // namespace
