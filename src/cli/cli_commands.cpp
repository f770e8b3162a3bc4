#include "cli/cli_commands.h"

#include "core/process/process_runner.h"
#include "cli/terminal_text.h"

#include <QCoreApplication>

#include <algorithm>

namespace zelvo::cli {

namespace {
QList<Command> &commands()
{
    static QList<Command> table;
    return table;
}

void printHelp(QTextStream &out)
{
    out << "Usage: zelvobridge-cli COMMAND [ARGS...]\n\n"
        << "Moves DJI Fly waypoint missions between this computer and a device, from a terminal.\n\n"
        << "Commands:\n";
    auto sorted = commands();
    std::sort(sorted.begin(), sorted.end(), [](const Command &a, const Command &b) { return a.name < b.name; });
    for (const Command &command : sorted) {
        for (const QString &line : command.usage.split(QLatin1Char('\n')))
            out << "  " << line << "\n";
    }
    out << "  --version\n  --help\n";
}
} // namespace

bool registerCommand(Command command)
{
    commands().append(std::move(command));
    return true;
}

int run(const QStringList &arguments)
{
    // Everything a command prints passes the terminal filter: device names, paths and tool
    // messages come from outside and must not drive the user's terminal.
    TerminalSafeDevice safeOut(stdout);
    TerminalSafeDevice safeErr(stderr);
    QTextStream out(&safeOut);
    QTextStream err(&safeErr);
    if (arguments.isEmpty() || arguments.first() == QStringLiteral("--help") || arguments.first() == QStringLiteral("-h")) {
        printHelp(out);
        return arguments.isEmpty() ? 2 : 0;
    }
    if (arguments.first() == QStringLiteral("--version")) {
        out << "zelvobridge-cli " << QCoreApplication::applicationVersion() << "\n";
        return 0;
    }
    for (const Command &command : commands()) {
        if (command.name == arguments.first()) {
            const int code = command.run(arguments.mid(1), out, err);
            // Background reads a command started (preview loads, counts) may still wait on a
            // helper: none of them outlives the command.
            stopRunningChildProcesses();
            return code;
        }
    }
    err << "zelvobridge-cli: unknown command '" << arguments.first() << "'. Try --help.\n";
    return 2;
}

} // namespace zelvo::cli
