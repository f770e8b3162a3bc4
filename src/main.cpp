// ZelvoBridge: moves DJI Fly waypoint missions between a folder on the computer and the device.

#include "core/l10n/locale_settings_controller.h"
#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "ui/web_engine_setup.h"
#include "ui/zelvo_bridge_app.h"

#include <QApplication>
#include <QDir>
#include <QCoro/QCoroTask>

#include <exception>

namespace {

QtMessageHandler previousHandler = nullptr;

// Qt's warnings of the critical and fatal kinds are the toolkit's error reports: print them as
// usual, then keep them in the diagnostics log.
void toolkitMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (previousHandler)
        previousHandler(type, context, message);
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        QString trace;
        if (context.file)
            trace = QStringLiteral("at %1:%2 (%3)").arg(QString::fromUtf8(context.file)).arg(context.line)
                        .arg(QString::fromUtf8(context.function ? context.function : ""));
        zelvo::StartupDiagnostics::instance().logError(QStringLiteral("Qt message handler"), message, trace);
    }
}

// Exceptions that escape an event handler end up here instead of terminating the program.
class ZelvoApplication : public QApplication {
public:
    using QApplication::QApplication;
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

} // namespace

int main(int argc, char **argv)
{
    zelvo::prepareWebEngineEnvironment();
    ZelvoApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZelvoBridge"));
    QApplication::setOrganizationName(QStringLiteral("Zelvo"));
    QApplication::setApplicationVersion(QStringLiteral(ZELVO_VERSION "+" ZELVO_BUILD_NUMBER));

    auto &diagnostics = zelvo::StartupDiagnostics::instance();
    QCoro::waitFor(diagnostics.initialize());
    QCoro::waitFor(diagnostics.log(QStringLiteral("App startup: cwd=") + QDir::currentPath()
                                   + QStringLiteral(" exec=") + QCoreApplication::applicationFilePath()));

    previousHandler = qInstallMessageHandler(toolkitMessageHandler);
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

    auto localeController = QCoro::waitFor(zelvo::LocaleSettingsController::load());
    zelvo::ZelvoBridgeApp root(app, localeController.get());
    root.run();
    return app.exec();
}
