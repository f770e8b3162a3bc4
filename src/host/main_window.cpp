/*
 * Shows the main window, answers calls arriving over the app channel and decides whether a close
 * request goes through. The channel call "setDetailsDialogOpen" sets a flag that closeEvent reads
 * later, so the guard is only as current as the last report. With no dialog open, closing is
 * handed to exitRequestHandler, and a positive answer closes the window a second time with the
 * confirmation flag set.
 */
#include "host/main_window.h"
#include "app/detached_task.h"

#include "host/native_log.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>

namespace zelvo {

MainWindow::MainWindow(AppChannel *channel, QWidget *parent) : QMainWindow(parent), _appChannel(channel)
{
    setMinimumSize(_fixedMinWindowSize);
    if (_appChannel) {
        // The channel keeps this handler and may outlive the window, so it holds a guarded pointer
        // and answers "not implemented" once the window is gone.
        QPointer<MainWindow> self(this);
        _appChannel->setHostHandler([self](const QString &method, const QVariant &argument) {
            if (!self)
                return ChannelResult::notImplemented();
            return self->handleChannelCall(method, argument);
        });
    }
    setWindowTitle(QStringLiteral("ZelvoBridge"));
    // Set once more after the event loop runs, in case anything renamed the window meanwhile.
    QPointer<MainWindow> weak(this);
    QTimer::singleShot(0, this, [weak] {
        if (weak)
            weak->setWindowTitle(QStringLiteral("ZelvoBridge"));
    });
}

ChannelResult MainWindow::handleChannelCall(const QString &method, const QVariant &argument)
{
    if (method == QStringLiteral("setDetailsDialogOpen")) {
        const QVariantMap map = argument.toMap();
        // toMap gives an empty map for other types, so the type is checked separately. The value
        // must be a real bool: 1 or "true" gives bad_args and leaves the flag unchanged.
        const bool isMap = argument.typeId() == QMetaType::QVariantMap;
        const QVariant value = map.value(QStringLiteral("isOpen"));
        if (!isMap || !map.contains(QStringLiteral("isOpen")) || value.typeId() != QMetaType::Bool)
            return ChannelResult::error(QStringLiteral("bad_args"), QStringLiteral("Expected map with bool field 'isOpen'"));
        _isMissionDetailsDialogOpen = value.toBool();
        return ChannelResult::ok();
    }
    if (method == QStringLiteral("showAboutPanel")) {
        showAboutPanel();
        return ChannelResult::ok();
    }
    return ChannelResult::notImplemented();
}

void MainWindow::showAboutPanel()
{
    QString version = QCoreApplication::applicationVersion();
    // Splits at the first plus sign: "1.4.0+27" gives "1.4.0" and "27", while "1.4.0" alone gets
    // build "1".
    QString shortVersion = version.section(QLatin1Char('+'), 0, 0);
    QString build = version.contains(QLatin1Char('+')) ? version.section(QLatin1Char('+'), 1) : QString();
    if (shortVersion.isEmpty())
        shortVersion = QStringLiteral("1.0.0");
    if (build.isEmpty())
        build = QStringLiteral("1");
    // Shown without a nested event loop: the channel handler that asks for it returns at once.
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("About ZelvoBridge"));
    box->setTextFormat(Qt::RichText);
    const QUrl site(QStringLiteral(ZELVO_WEBSITE_URL));
    // The texts are escaped because the box renders HTML. One arg call fills all four places in a
    // single pass, so a percent sign inside the address is not taken for a placeholder.
    box->setText(QStringLiteral("<div style='text-align:center; font-size:13px'><b>ZelvoBridge</b><br>Version %1 (%2)"
                               "<br><br>Zelvo<br><a href='%3'>%4</a></div>")
                     .arg(shortVersion.toHtmlEscaped(), build.toHtmlEscaped(),
                          site.toString(QUrl::FullyEncoded).toHtmlEscaped(), site.host().toHtmlEscaped()));
    box->setIconPixmap(windowIcon().pixmap(64, 64));
    box->open();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (_exitConfirmed) {
        event->accept();
        return;
    }
    // The window stays open after this request; closing it takes another attempt once the dialog
    // has been reported closed.
    if (_isMissionDetailsDialogOpen) {
        if (_appChannel)
            runDetached(_appChannel->invokeOnLibrary(QStringLiteral("requestCloseDetailsDialog")), QStringLiteral("[LIFECYCLE] Closing the details dialog failed"));
        event->ignore();
        return;
    }
    if (!exitRequestHandler) {
        event->accept();
        return;
    }
    // The library decides asynchronously (it may stop the adb server first).
    event->ignore();
    QPointer<MainWindow> self(this);
    exitRequestHandler([self](bool mayExit) {
        if (!self || !mayExit)
            return;
        // Must be set before close(), which sends a new close event that would otherwise ask the
        // handler again.
        self->_exitConfirmed = true;
        nativeLog(QStringLiteral("applicationWillTerminate"));
        self->close();
        // Ends the event loop even if another window is still open.
        QCoreApplication::quit();
    });
}

} // namespace zelvo
