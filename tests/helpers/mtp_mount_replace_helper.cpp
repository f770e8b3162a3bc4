// Test helper: replaces files on a mounted-phone folder the way the MTP transport does, and is
// killed (SIGKILL, no clean-up of any kind) just before its change number STEP.
//   mtp_mount_replace_helper MOUNT-ROOT STEP LOCAL TARGET [LOCAL TARGET ...]
// STEP -1 runs to the end. Prints "state old|new|unknown" when it ends on its own.

#include "core/transports/mtp_mount_files.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <exception>

#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5 || (args.size() - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: mtp_mount_replace_helper MOUNT-ROOT STEP LOCAL TARGET [LOCAL TARGET ...]\n");
        return 64;
    }
    const int killAt = args.at(2).toInt();
    zelvo::mtpmount::Options options;
    options.mountRoot = args.at(1);
    // The fixture behaves like gvfs over MTP: no rename onto an existing file.
    options.refuseReplacingRename = true;
    options.stepHook = [killAt](int step) {
        if (step == killAt)
            ::kill(::getpid(), SIGKILL);
    };
    QList<zelvo::mtpmount::Item> items;
    for (qsizetype i = 3; i + 1 < args.size(); i += 2)
        items << zelvo::mtpmount::Item{args.at(i), args.at(i + 1)};
    zelvo::mtpmount::GroupState state = zelvo::mtpmount::GroupState::old;
    int code = 0;
    try {
        zelvo::mtpmount::replaceGroup(items, options, state);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        code = 1;
    }
    const char *word = state == zelvo::mtpmount::GroupState::fresh ? "new"
                       : state == zelvo::mtpmount::GroupState::unknown ? "unknown" : "old";
    std::printf("state %s\n", word);
    return code;
}
