#pragma once
// Failures the folder device (--root) can be told to produce, so the transport's handling of
// them can be shown with the real bridge: "the next N runs fail with this text", "hang", "stop
// half-way through a put", "refuse renames". Also an optional trace of run starts and ends.

#include <string>

namespace mtpbridge {

struct Fault {
    enum class Mode { none, fail, hang, interrupt, refuseRename };
    Mode mode = Mode::none;
    std::string message;
    int exitCode = 1;
};

// Reads the rule file (lines "key=value": runs, only, mode, message, exit), and when this run
// matches, counts it off and answers the fault. A missing or empty file means no fault.
Fault takeFault(const std::string &ruleFile, const std::string &subcommand);

// Appends "start <pid> <monotonic ns> <args>" now and "end <pid> <ns>" when the process exits.
void startTrace(const std::string &traceFile, int argc, char **argv);

} // namespace mtpbridge
