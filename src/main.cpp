// ZelvoBridge: moves DJI Fly waypoint missions between a folder on the computer and the device.

#include "core/async/sync_wait.h"
#include "core/l10n/locale_settings_controller.h"
#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/log/terminal_text.h"
#include "core/platform/heap_release.h"
#include "app/detached_task.h"
#include "app/home_page_state.h"
#include "ui/font_warmup.h"
#include "ui/single_instance.h"
#include "ui/zelvo_bridge_app.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QScopeGuard>
#include <QCoro/QCoroTask>

#include <cstdio>
#include <exception>

namespace {

// Qt's warnings of the critical and fatal kinds are the toolkit's error reports: print them as
// usual, then keep them in the diagnostics log. Every message goes to stderr through the terminal
// filter: "[UI]" lines carry device and file names, which must not drive the terminal.
void toolkitMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg)
        zelvo::writeTerminalSafeMessage(type, context, message);
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        QString trace;
        if (context.file)
            trace = QStringLiteral("at %1:%2 (%3)").arg(QString::fromUtf8(context.file)).arg(context.line)
                        .arg(QString::fromUtf8(context.function ? context.function : ""));
        zelvo::StartupDiagnostics::instance().logError(QStringLiteral("Qt message handler"), message, trace);
    }
    if (type == QtFatalMsg)
        zelvo::writeTerminalSafeMessage(type, context, message); // prints, then aborts
}

// Exceptions that escape an event handler end up here instead of terminating the program.
class ZelvoApplication : public QApplication {
public:
    using QApplication::QApplication;
    // Qt does not support exceptions passing through its event loop, so they are caught around
    // each delivery. The failed event is reported as not handled and the loop continues.
    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception &e) {
            zelvo::StartupDiagnostics::instance().logError(QStringLiteral("Uncaught exception in event loop"),
                                                           zelvo::errorText(e));
        } catch (...) {
            zelvo::StartupDiagnostics::instance().logError(QStringLiteral("Uncaught exception in event loop"),
                                                           QStringLiteral("unknown exception"));
        }
        return false;
    }
};

const char *const helpText =
    "Usage: zelvobridge [OPTION]... [FILE.kmz]\n"
    "Moves DJI Fly waypoint missions (KMZ files) between a folder on this computer and the flight\n"
    "app on an Android phone, a DJI RC controller or an iPhone, over ADB, MTP or Apple File Conduit.\n"
    "With FILE.kmz, shows that mission's folder with the mission selected (in the window already\n"
    "open, when there is one).\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Qt's own options (-platform, -style, ...) are accepted too.\n"
    "\n"
    "Environment:\n"
    "  ZELVOBRIDGE_SERVER_URL  the maker's web server for the update check and usage events\n"
    "                          (https only; empty turns both off)\n"
    "  ZELVOBRIDGE_TILE_URL    the map tile server of the mission details map\n"
    "\n"
    "Settings, logs and the previous versions of replaced missions are kept in\n"
    "~/.local/share/com.zelvo.zelvobridge. zelvobridge-cli(1) does the same work from a terminal.\n";

// --help and --version answer before the toolkit starts, so they work without a display (the
// manual page is made from them at build time).
bool answeredInformationOption(int argc, char **argv)
{
    // The first match in argument order wins: "--version --help" prints the version only.
    // Arguments that match neither are left for Qt.
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--help" || argument == "-h") {
            std::fputs(helpText, stdout);
            return true;
        }
        if (argument == "--version") {
            std::fputs("zelvobridge " ZELVO_VERSION "+" ZELVO_BUILD_NUMBER "\n", stdout);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (answeredInformationOption(argc, argv))
        return 0;
    zelvo::tuneHeapForPictures();
    // The fonts are prepared while the application object connects to the display and the
    // program sets itself up.
    zelvo::FontWarmup fonts;
    ZelvoApplication app(argc, argv);
    fonts.applicationReady();
    // However main returns, the worker is done with Qt before the application object goes.
    const auto fontsDone = qScopeGuard([&fonts] { fonts.wait(); });
    QApplication::setApplicationName(QStringLiteral("ZelvoBridge"));
    QApplication::setOrganizationName(QStringLiteral("Zelvo"));
    QApplication::setApplicationVersion(QStringLiteral(ZELVO_VERSION "+" ZELVO_BUILD_NUMBER));
    // The desktop entry's name: Wayland compositors and docks match the window to it.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.zelvo.zelvobridge"));
    // Loaded as a pixmap, so the toolbar's logo is drawn from the same decoded picture (the pixmap
    // cache) instead of reading the file a second time.
    QApplication::setWindowIcon(QIcon(QPixmap(QStringLiteral(":/asset/branding/logo.png"))));

    auto &diagnostics = zelvo::StartupDiagnostics::instance();
    zelvo::syncWait(diagnostics.initialize());
    zelvo::syncWait(diagnostics.log(QStringLiteral("App startup: cwd=") + QDir::currentPath()
                                    + QStringLiteral(" exec=") + QCoreApplication::applicationFilePath()));

    qInstallMessageHandler(toolkitMessageHandler);
    std::set_terminate([] {
        QString what = QStringLiteral("unknown error");
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception &e) {
                what = zelvo::errorText(e);
            } catch (...) {
            }
        }
        zelvo::StartupDiagnostics::instance().post(QStringLiteral("std::terminate handler: ") + what);
        std::abort();
    });

    // A second start (a double click on a KMZ) hands its file to the window already open.
    const QStringList files = zelvo::SingleInstance::kmzArguments(QCoreApplication::arguments());
    zelvo::SingleInstance instance;
    if (instance.forwardToRunning(files))
        return 0;
    instance.listen();

    auto localeController = zelvo::syncWait(zelvo::LocaleSettingsController::load());
    fonts.wait();   // the window's fonts are chosen next
    zelvo::ZelvoBridgeApp root(app, localeController.get());
    root.run();
    QObject::connect(&instance, &zelvo::SingleInstance::activationRequested, &root, [&root] {
        if (auto *window = root.window()) {
            window->show();
            window->raise();
            window->activateWindow();
        }
    });
    QObject::connect(&instance, &zelvo::SingleInstance::filesOpened, &root, [&root](const QStringList &opened) {
        if (root.homeState() && !opened.isEmpty())
            zelvo::runDetached(root.homeState()->_showLocalMissionFile(opened.first()), QStringLiteral("[UI] Opening a mission file failed"));
    });
    if (!files.isEmpty())
        zelvo::runDetached(root.homeState()->_showLocalMissionFile(files.first()), QStringLiteral("[UI] Opening a mission file failed"));
    return app.exec();
}
