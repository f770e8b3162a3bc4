// zelvobridge-cli: the program's core from a terminal.

#include "cli/cli_commands.h"
#include "cli/cli_messages.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    // The "[UI]" lines of the shared workflows and Qt's own warnings reach the terminal through
    // the same filter as everything else (the step log only with --verbose).
    zelvo::cli::installCliMessageHandler();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvobridge-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELVO_VERSION "+" ZELVO_BUILD_NUMBER));
    return zelvo::cli::run(app.arguments().mid(1));
}
