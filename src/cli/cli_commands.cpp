#include "cli/cli_commands.h"

#include "app/detached_task.h"
#include "core/async/sync_wait.h"
#include "core/process/process_runner.h"

#include <QElapsedTimer>
#include <QCoro/QCoroTimer>

#include <chrono>
#include "cli/terminal_text.h"

#include <QCoreApplication>

#include <algorithm>

namespace zelvo::cli {

namespace {
QList<Command> &commands()
{
    // Created on first use, so a registration in another file's static initialiser finds it ready
    // whatever the initialisation order.
    static QList<Command> table;
    return table;
}

void printHelp(QTextStream &out)
{
    out << "Usage: zelvobridge-cli COMMAND [ARGS...]\n\n"
        << "Moves DJI Fly waypoint missions between this computer and a device, from a terminal.\n\n"
        << "Commands:\n";
    // Sorts a copy: the table itself keeps registration order.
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

namespace {

QCoro::Task<bool> waitForDetachedTasks(int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (runningDetachedTaskCount() > 0 && clock.elapsed() < limitMs)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_return runningDetachedTaskCount() == 0;
}

} // namespace

bool settleDetachedTasks(int limitMs)
{
    if (runningDetachedTaskCount() == 0)
        return true;
    return syncWait(waitForDetachedTasks(limitMs));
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
            // Reads the command started in the background (waypoint counts, previews, a refresh
            // after a failure) end before the program does: a helper left running would hold
            // the phone and leave its temporary folder behind.
            if (!settleDetachedTasks(30000))
                err << "zelvobridge-cli: background device work did not end in time.\n";
            // Whatever still waits on a helper then (a task that never settled) is stopped:
            // none outlives the command.
            stopRunningChildProcesses();
            return code;
        }
    }
    err << "zelvobridge-cli: unknown command '" << arguments.first() << "'. Try --help.\n";
    return 2;
}

} // namespace zelvo::cli
