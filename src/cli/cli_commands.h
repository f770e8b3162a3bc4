#pragma once
// The command table of zelvobridge-cli. Each area registers its commands in its own file
// (cli_kmz.cpp, cli_devices.cpp, ...) through registerCommand.

#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

namespace zelvo::cli {

struct Command {
    QString name;          // first word, e.g. "kmz"
    QString usage;         // one line per form, shown by --help
    std::function<int(const QStringList &args, QTextStream &out, QTextStream &err)> run;
};

// Registered at static initialisation; returns true so it can initialise a static.
bool registerCommand(Command command);

int run(const QStringList &arguments);

// Waits (running the event loop) until every detached task has ended, at most `limitMs`;
// answers whether they all did.
bool settleDetachedTasks(int limitMs);

} // namespace zelvo::cli
