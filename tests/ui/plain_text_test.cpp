// Names that come from devices and folders are shown literally, never as markup: in the device
// box, the status bar, message bars and tooltips.
#include "support/qt_app.h"
#include "support/preview_rig.h"
#include "ui/home_view.h"
#include "ui/plain_text_guard.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Runs the widgets with the plain text guard installed on the application, then puts a name full
// of markup where the user would read it: labels, a tooltip and a message bar. labelsShowing finds
// the labels by their raw text and shownText works out what each one displays, so a label that
// renders the markup is found and then fails. The last test marks the guard's limit: a label that
// asks for rich text keeps it.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new zelvo::test::QtAppEnvironment(false, zelvo::test::TestDisplay::offscreen, [] { installPlainTextGuard(*qApp); }));

// Qt takes this for rich text, so an unguarded label would show a bold x and lose the tags. Seeing
// the tags therefore proves literal display.
const QString hostile = QStringLiteral("<b>x</b><img src=file:///etc/hostname>");

// What a user reads in a label: the text itself when plain, the rendered text when rich.
QString shownText(const QLabel *label)
{
    // Follows QLabel's own rule: with AutoText the content decides, so the format alone does not
    // tell whether tags are rendered.
    const bool rich = label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

QList<QLabel *> labelsShowing(const QWidget *root, const QString &fragment)
{
    QList<QLabel *> found;
    for (QLabel *label : root->findChildren<QLabel *>()) {
        // text() returns the source string whether or not it is rendered, so wrongly rendered
        // labels are not missed here.
        if (label->text().contains(fragment))
            found << label;
    }
    return found;
}

TEST(PlainText, DeviceAndFolderNamesShowLiterallyInTheWindow)
{
    QTemporaryDir dir;
    PreviewRig rig(dir.path());
    HomeView view(&rig.home(), &rig.ui);
    view.resize(1100, 700);
    const Device device{QStringLiteral("SER1"), hostile, ConnectionType::adb};
    rig.home()._smartMode = false;
    // The fields are assigned directly, so refreshNow must run before the labels are looked up.
    // The name sits in both the device and the folder path to reach two separate labels.
    rig.home()._devices = {device};
    rig.home()._selectedDevice = device;
    rig.home()._localFolderPath = QStringLiteral("/home/pilot/") + hostile;
    view.refreshNow();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));

    const QList<QLabel *> labels = labelsShowing(&view, QStringLiteral("<b>x</b>"));
    // The single-device box and the status bar's folder path at least.
    ASSERT_GE(labels.size(), 2);
    for (const QLabel *label : labels) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_TRUE(shownText(label).contains(QStringLiteral("<img src=file:///etc/hostname>")));
    }

    // The device box's tooltip (its full name) is shown as written too.
    auto *box = view.findChild<QLabel *>(QStringLiteral("singleDeviceBox"));
    ASSERT_NE(box, nullptr);
    box->setToolTip(hostile);
    // Sending the help event by hand opens the tooltip at once, with no real mouse hover.
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), box->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(box, &help);
    ASSERT_TRUE(QToolTip::isVisible());
    QTextDocument tip;
    // The tooltip is read back as HTML: escaped text decodes to the original name, while unescaped
    // markup would lose its tags and differ.
    tip.setHtml(QToolTip::text());
    EXPECT_EQ(tip.toPlainText(), hostile);
    // The tooltip belongs to the whole application, so it is closed before another test runs.
    QToolTip::hideText();
}

TEST(PlainText, MessageBarsShowErrorTextsLiterally)
{
    QMainWindow window;
    window.resize(900, 600);
    WidgetHomeUi ui(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ui.showMessageBar(QStringLiteral("Failed to send to device: ") + hostile, MessageKind::failure);
    // Handles the events already queued for the new bar before its labels are searched.
    QApplication::processEvents();

    const QList<QLabel *> labels = labelsShowing(&window, QStringLiteral("<b>x</b>"));
    ASSERT_FALSE(labels.isEmpty());
    for (const QLabel *label : labels)
        EXPECT_TRUE(shownText(label).endsWith(hostile));
}

TEST(PlainText, ALabelThatChoseRichTextKeepsIt)
{
    QLabel link;
    link.setTextFormat(Qt::RichText);
    link.setText(QStringLiteral("<a href=\"https://zelvo.example\">site</a>"));
    // Showing the label gives the guard its chance to act; the format must still be RichText
    // afterwards, and the link must read as "site".
    link.show();
    EXPECT_EQ(link.textFormat(), Qt::RichText);
    EXPECT_EQ(shownText(&link), QStringLiteral("site"));
}

} // namespace
