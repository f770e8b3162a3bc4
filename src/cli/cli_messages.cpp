/*
 * Decides how much of a failure or log message the command line shows, with one process-wide flag
 * switching between short and full output. Errors are cut to their summary with a hint where to
 * find the rest, and debug and info messages are dropped. The flag is read at each call, so
 * setting it affects later messages even after the handler is installed.
 */
#include "cli/cli_messages.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/log/terminal_text.h"

namespace zelvo::cli {

namespace {
bool verboseFlag = false;

void cliMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if ((type == QtDebugMsg || type == QtInfoMsg) && !verboseFlag)
        return;
    writeTerminalSafeMessage(type, context, message);
}
} // namespace

bool verbose() { return verboseFlag; }
void setVerbose(bool on) { verboseFlag = on; }

QString shownError(const QString &errorText)
{
    if (verboseFlag)
        return errorText;
    QString shown = errorSummary(errorText);
    if (shown.isEmpty())
        shown = errorText.trimmed();
    // The hint appears only when the summary lost something; trimmed outer whitespace does not
    // count. The log path is left out when it is empty or already in the text.
    if (shown != errorText.trimmed()) {
        const QString log = StartupDiagnostics::instance().logFilePath();
        shown += log.isEmpty() || shown.contains(log) ? QStringLiteral(" (more with --verbose)")
                                                      : QStringLiteral(" (more with --verbose, or in ") + log + QLatin1Char(')');
    }
    return shown;
}

QString shownError(const std::exception &e)
{
    return shownError(errorText(e));
}

QString noSuchDeviceMessage(const QString &deviceId)
{
    return QStringLiteral("No device '") + terminalField(deviceId)
           + QStringLiteral("' is connected. `zelvobridge-cli devices` lists them.");
}

bool saysDeviceIsMissing(const QString &errorText)
{
    const QString lower = errorText.toLower();
    return lower.contains(QStringLiteral("' not found")) && lower.contains(QStringLiteral("error: device '"));
}

void installCliMessageHandler()
{
    qInstallMessageHandler(cliMessageHandler);
}

} // namespace zelvo::cli
