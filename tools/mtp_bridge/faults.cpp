/*
 * Supplies simulated failures from a rule file and writes a trace of process starts and ends.
 * takeFault reads the rule and counts a matching run off in the same file, so the count carries
 * over from one process to the next. startTrace stores the trace path for the handler that writes
 * the end line at exit.
 */
#include "faults.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mtpbridge {

namespace {

// Held globally because an atexit handler receives no arguments.
std::string g_traceFile;

long long monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void appendLine(const std::string &file, const std::string &line)
{
    // Append mode and a single write per line let several processes share the file. A trace that
    // cannot be opened is skipped without failing the run.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void traceEnd()
{
    appendLine(g_traceFile, "end " + std::to_string(::getpid()) + " " + std::to_string(monotonicNs()));
}

Fault::Mode modeFromText(const std::string &text)
{
    if (text == "hang")
        return Fault::Mode::hang;
    if (text == "interrupt")
        return Fault::Mode::interrupt;
    if (text == "refuse-rename")
        return Fault::Mode::refuseRename;
    // Any other text, misspellings included, means a plain failure.
    return Fault::Mode::fail;
}

} // namespace

Fault takeFault(const std::string &ruleFile, const std::string &subcommand)
{
    Fault none;
    if (ruleFile.empty())
        return none;
    const int fd = ::open(ruleFile.c_str(), O_RDWR);
    if (fd < 0)
        return none;
    ::flock(fd, LOCK_EX);
    // The lock is held from before this read until after the rewrite, so two runs at once cannot
    // use up the same count.
    std::string content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<size_t>(n));
    std::map<std::string, std::string> rule;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            rule[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Fault fault;
    // A missing or zero count means no fault; a negative one is never counted down and so applies
    // to every matching run.
    const long runs = rule.count("runs") ? std::strtol(rule["runs"].c_str(), nullptr, 10) : 0;
    const bool matches = !rule.count("only") || rule["only"].empty() || rule["only"] == subcommand;
    if (runs != 0 && matches) {
        fault.mode = modeFromText(rule.count("mode") ? rule["mode"] : "fail");
        fault.message = rule["message"];
        if (rule.count("exit"))
            fault.exitCode = std::atoi(rule["exit"].c_str());
        // With runs=2 the file then says runs=1. It is rebuilt from the map, so keys come out
        // sorted and lines without "=" are gone.
        if (runs > 0) {
            rule["runs"] = std::to_string(runs - 1);
            std::string out;
            for (const auto &[key, value] : rule)
                out += key + "=" + value + "\n";
            (void)!::ftruncate(fd, 0);
            (void)!::pwrite(fd, out.data(), out.size(), 0);
        }
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return fault;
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
    // Runs on a normal exit only; a process killed by a signal leaves a start line without an end.
    std::atexit(traceEnd);
}

} // namespace mtpbridge
