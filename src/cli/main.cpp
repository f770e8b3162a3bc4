// zelvobridge-cli: the program's core from a terminal.

#include "cli/cli_commands.h"

#include <QCoreApplication>
#include <QTextStream>

// The application object must exist before a command runs, because timers and waiting need it.
// mid(1) drops the program's own path.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelvobridge-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZELVO_VERSION "+" ZELVO_BUILD_NUMBER));
    return zelvo::cli::run(app.arguments().mid(1));
}
