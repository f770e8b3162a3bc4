#pragma once
// Failures the folder device (--root) can be told to produce, so the transport's handling of
// them can be shown with the real bridge: "the next N runs fail with this text", "hang", "stop
// half-way through a put", "refuse renames". Also an optional trace of run starts and ends.

#include <string>

namespace mtpbridge {

struct Fault {
    // fail: the run fails at once. hang: it never answers. interrupt: an upload stops half-way.
    // gone: the phone goes away. kill: the bridge is killed (as by a time limit or a crash).
    // With `after` = N, interrupt, gone, kill and hang strike at the device change (upload,
    // rename, removal, new folder) numbered N + 1 of the run; fail and a plain hang strike at once.
    enum class Mode { none, fail, hang, interrupt, gone, kill };
    Mode mode = Mode::none;
    std::string message;
    int exitCode = 1;
    int after = -1;            // -1: no step given
    bool refuseRename = false; // renames are refused (mode=refuse-rename, or refuse=rename)
};

// Reads the rule file (lines "key=value": runs, only, mode, message, exit), and when this run
// matches, counts it off and answers the fault. A missing or empty file means no fault.
Fault takeFault(const std::string &ruleFile, const std::string &subcommand);

// The MTP operations a phone would have answered in this run (for the trace).
void countOperations(long long count);

// Appends "start <pid> <monotonic ns> <args>" now and "end <pid> <ns> ops=<operations>" when the process exits.
void startTrace(const std::string &traceFile, int argc, char **argv);

} // namespace mtpbridge
