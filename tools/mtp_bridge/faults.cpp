/*
 * Reads rules that make a run misbehave, and traces when a run starts and ends. takeFault picks a
 * rule, uses up one of its runs and hands back a Fault for the caller to act on. startTrace
 * registers traceEnd for exit, which reports the total countOperations has gathered by then.
 */
#include "faults.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mtpbridge {

namespace {

// Kept globally because an atexit handler takes no arguments; startTrace fills it before
// registering traceEnd.
std::string g_traceFile;
long long g_operations = 0;

long long monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void appendLine(const std::string &file, const std::string &line)
{
    // With O_APPEND each write lands at the current end, so processes sharing the file do not
    // overwrite each other's lines. A file that cannot be opened is skipped silently.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void traceEnd()
{
    appendLine(g_traceFile, "end " + std::to_string(::getpid()) + " " + std::to_string(monotonicNs()) + " ops="
                                + std::to_string(g_operations));
}

Fault::Mode modeFromText(const std::string &text)
{
    if (text == "hang")
        return Fault::Mode::hang;
    if (text == "interrupt")
        return Fault::Mode::interrupt;
    if (text == "gone")
        return Fault::Mode::gone;
    if (text == "kill")
        return Fault::Mode::kill;
    // The refusal travels in Fault::refuseRename instead, so the mode itself stays none.
    if (text == "refuse-rename")
        return Fault::Mode::none;
    return Fault::Mode::fail;
}

} // namespace

Fault takeFault(const std::string &ruleFile, const std::string &subcommand)
{
    Fault none;
    if (ruleFile.empty())
        return none;
    // Opened for writing too, because the lowered run count goes back into the same file. The
    // exclusive lock spans reading and rewriting, so two processes calling this cannot spend the
    // same run.
    const int fd = ::open(ruleFile.c_str(), O_RDWR);
    if (fd < 0)
        return none;
    ::flock(fd, LOCK_EX);
    std::string content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<size_t>(n));
    // Blocks of rules separated by "---" lines; the first block that matches this run applies.
    std::vector<std::map<std::string, std::string>> blocks(1);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (line == "---") {
            blocks.emplace_back();
            continue;
        }
        // Splits at the first '=', so a value may contain more of them. A line without one is
        // ignored and disappears when the file is rewritten.
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            blocks.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Fault fault;
    for (auto &rule : blocks) {
        // A missing or non-numeric count gives 0, which disables the block; a negative count
        // applies without ever being used up.
        const long runs = rule.count("runs") ? std::strtol(rule["runs"].c_str(), nullptr, 10) : 0;
        const bool matches = !rule.count("only") || rule["only"].empty() || rule["only"] == subcommand;
        if (runs == 0 || !matches)
            continue;
        fault.mode = modeFromText(rule.count("mode") ? rule["mode"] : "fail");
        // Indexing adds an empty entry for a missing key, which is then written back as
        // "message=". An empty mode still reads as fail next time.
        fault.message = rule["message"];
        if (rule.count("exit"))
            fault.exitCode = std::atoi(rule["exit"].c_str());
        if (rule.count("after"))
            fault.after = std::atoi(rule["after"].c_str());
        fault.refuseRename = rule["mode"] == "refuse-rename" || rule["refuse"] == "rename";
        if (runs > 0) {
            // With runs=2 the file then holds 1, then 0, after which the search passes on to later
            // blocks.
            rule["runs"] = std::to_string(runs - 1);
            std::string out;
            // All blocks are written back, not just the one used. pwrite names offset 0 because
            // reading left the file position at the end.
            for (size_t b = 0; b < blocks.size(); ++b) {
                if (b)
                    out += "---\n";
                for (const auto &[key, value] : blocks[b])
                    out += key + "=" + value + "\n";
            }
            (void)!::ftruncate(fd, 0);
            (void)!::pwrite(fd, out.data(), out.size(), 0);
        }
        break;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return fault;
}

void countOperations(long long count)
{
    g_operations += count;
    // A phone takes its time over each operation; the folder device can be told to as well.
    static const long delayUs = [] {
        const char *text = std::getenv("ZELVO_MTP_BRIDGE_OP_DELAY_US");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    // The pause grows with the count: a delay of 500 and 3 operations sleep 1500 microseconds.
    if (delayUs > 0 && count > 0)
        ::usleep(static_cast<useconds_t>(delayUs * count));
}

void startTrace(const std::string &traceFile, int argc, char **argv)
{
    if (traceFile.empty())
        return;
    g_traceFile = traceFile;
    std::string line = "start " + std::to_string(::getpid()) + " " + std::to_string(monotonicNs());
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    appendLine(traceFile, line);
    // Runs on return from main or exit(); a process ended by a signal leaves a start line without
    // its end line.
    std::atexit(traceEnd);
}

} // namespace mtpbridge
