// afcclient: file commands on an iPhone's app container over Apple File Conduit, read from
// standard input (or given once on the command line).

#include "afc_interpreter.h"
#include "connect_messages.h"
#include "device_file_system.h"
#include "local_file_system.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The text is printf's format, with name for its one %s, so a literal percent sign added here must
// be doubled. Both --help and a wrong option print it to standard output; main tells them apart by
// exit code 0 or 2.
void print_usage(const char *name)
{
    std::printf(
        "Usage: %s [OPTIONS] [COMMAND [ARGS...]]\n"
        "\n"
        "File commands on an iPhone or iPad over Apple File Conduit. Without COMMAND, commands are\n"
        "read from standard input, one per line, until \"exit\".\n"
        "\n"
        "Commands:\n"
        "  ls [-l] PATH                      list a folder (-l: long listing)\n"
        "  info PATH                         file information as JSON (st_ifmt, st_size, st_mtime in ns, ...)\n"
        "  get [-rf] DEVICE_PATH LOCAL_PATH  copy from the device\n"
        "  put [-rf] LOCAL_PATH DEVICE_PATH  copy to the device; the target is replaced only once the\n"
        "                                    whole file has arrived\n"
        "  mkdir PATH | rm PATH | mv FROM TO | help | exit\n"
        "  commit SIZE TARGET [SIZE TARGET ...]\n"
        "                                    put files staged beside their targets (.NAME.zelvo-new)\n"
        "                                    into place together, or roll all of them back\n"
        "  repair TARGET [TARGET ...]        finish or undo what an interrupted commit left\n"
        "With commands from standard input the exit code is 0 when the session held to the end (a\n"
        "failing command only prints its \"Error: \" line) and 1 when the device could not be reached\n"
        "or the connection was lost.\n"
        "Arguments may be double-quoted; inside quotes \\\\ is a backslash and \\\" a quote.\n"
        "\n"
        "Options:\n"
        "  -u, --udid UDID          the device to use (default: the first one connected)\n"
        "      --documents BUNDLE   the Documents folder of the app BUNDLE (house_arrest VendDocuments)\n"
        "      --container BUNDLE   the whole container of the app BUNDLE (house_arrest VendContainer)\n"
        "      --prompt             print the \"afc:/> \" prompt before each answer\n"
        "      --no-pair            do not ask a device that does not trust this computer to pair\n"
        "                           (no Trust prompt on the phone); report it instead\n"
        "  -h, --help               this text\n"
        "  -v, --version            the version\n"
        "\n"
        "For testing and demonstrations only:\n"
        "      --root DIR           serve this folder as the app's container instead of a device\n"
        "      --latency-ms N       wait N ms before each command (with --root)\n"
        "      --fault FAULT        with --root, behave like a failing phone; FAULT is one of\n"
        "                           locked, not-installed, no-usbmuxd, no-device, hang, info-as-text,\n"
        "                           put-interrupt-after=BYTES (the connection is lost after BYTES\n"
        "                           bytes of a file have been written),\n"
        "                           kill-at-put-byte=BYTES, kill-at-get-byte=BYTES (killed by SIGKILL\n"
        "                           once BYTES of a file are written / read),\n"
        "                           gone-before=COMMAND[:N], kill-before=COMMAND[:N] (before the Nth\n"
        "                           COMMAND the connection is lost / the process is killed),\n"
        "                           gone-after-op=OP:N, kill-after-op=OP:N (after N operations OP:\n"
        "                           rename, remove, write, read, stat, readdir, mkdir),\n"
        "                           stat-fail=TEXT, write-fail=TEXT (stat / writing a path\n"
        "                           containing TEXT fails)\n",
        name);
}

// What the command line asked for, filled by the option loop in main. An empty root selects a real
// device through target; an empty command means that commands come from standard input.
struct Options {
    afc::DeviceTarget target;
    std::string root;
    bool prompt = false;
    long latencyMs = 0;
    std::vector<std::string> faults;
    std::vector<std::string> command;
};

// Quotes a word of the command line so the interpreter reads it back unchanged.
std::string quoted(const std::string &word)
{
    // Backslashes and quotes get a backslash in front, and the whole is wrapped in quotes: a"b
    // becomes "a\"b". An empty word becomes "", so it still takes its place in the line.
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The value of a fault written "name=value", or nothing.
std::optional<std::string> faultValue(const std::string &fault, const std::string &prefix)
{
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest. Callers pass the prefix with its "="; "stat-fail=" alone yields an empty
    // value, not nullopt.
    if (fault.rfind(prefix, 0) != 0)
        return std::nullopt;
    return fault.substr(prefix.size());
}

// "put:2" -> ("put", 2); "put" -> ("put", 1).
std::pair<std::string, int> stepOf(const std::string &value)
{
    const auto colon = value.find(':');
    if (colon == std::string::npos)
        return {value, 1};
    // atoi gives 0 for text that is no number, and max lifts that to 1, so "put:x" and "put:0"
    // both mean the first put. A step of 0 could not match, as counts start at 1.
    return {value.substr(0, colon), std::max(1, std::atoi(value.c_str() + colon + 1))};
}

bool hasFault(const Options &options, const std::string &name)
{
    // Compares whole words, which suits the faults without a value; those written name=value go
    // through faultValue.
    for (const auto &fault : options.faults)
        if (fault == name)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Values from 1000 up lie beyond the character codes, so the long-only options cannot collide
    // with 'u', 'h' or 'v' in the switch.
    enum { kDocuments = 1000, kContainer, kRoot, kPrompt, kLatency, kFault, kNoPair };
    static const option longOptions[] = {
        {"udid", required_argument, nullptr, 'u'},
        {"documents", required_argument, nullptr, kDocuments},
        {"container", required_argument, nullptr, kContainer},
        {"root", required_argument, nullptr, kRoot},
        {"prompt", no_argument, nullptr, kPrompt},
        {"no-pair", no_argument, nullptr, kNoPair},
        {"latency-ms", required_argument, nullptr, kLatency},
        {"fault", required_argument, nullptr, kFault},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    int c = 0;
    // "+": options end at the first command word, so a command's own flags (ls -l) stay its own.
    while ((c = getopt_long(argc, argv, "+u:hv", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'u': options.target.udid = optarg; break;
        // This option and the next set the same two fields, so the last one given decides both
        // bundle and scope.
        case kDocuments: options.target.bundleId = optarg; options.target.wholeContainer = false; break;
        case kContainer: options.target.bundleId = optarg; options.target.wholeContainer = true; break;
        case kRoot: options.root = optarg; break;
        case kPrompt: options.prompt = true; break;
        case kNoPair: options.target.allowPairing = false; break;
        case kLatency: options.latencyMs = std::strtol(optarg, nullptr, 10); break;
        case kFault: options.faults.push_back(optarg); break;
        case 'h': print_usage(argv[0]); return 0;
        case 'v': std::printf("afcclient (ZelvoBridge) 1.0\n"); return 0;
        // getopt_long has already named the bad option on standard error. Code 2 sets a wrong call
        // apart from the 1 returned when no file system could be opened.
        default: print_usage(argv[0]); return 2;
        }
    }
    // optind stands at the first word that is no option; from there on everything belongs to the
    // command.
    for (int i = optind; i < argc; ++i)
        options.command.push_back(argv[i]);

    // An empty fs after the block below means failure, and error then holds the line to print.
    std::unique_ptr<afc::AfcFileSystem> fs;
    std::string error;
    if (!options.root.empty()) {
        // These faults stand for a connection that does not come about, so no file system is made.
        // The first match in this order wins, whatever the order on the command line.
        if (hasFault(options, "no-usbmuxd"))
            error = afc::usbmuxdNotRunningMessage();
        else if (hasFault(options, "no-device"))
            error = afc::noDeviceMessage(options.target.udid);
        else if (hasFault(options, "locked"))
            error = afc::lockedOrUntrustedMessage(-17);
        else if (hasFault(options, "untrusted"))
            error = options.target.allowPairing ? afc::lockedOrUntrustedMessage(-19) : afc::notPairedMessage();
        else if (hasFault(options, "not-installed"))
            error = afc::appNotInstalledMessage(options.target.bundleId.empty() ? "(none)" : options.target.bundleId,
                                                "ApplicationLookupFailed");
        if (error.empty()) {
            auto local = std::make_unique<afc::LocalFileSystem>(options.root);
            // A fault given twice overwrites its earlier value, since each setter holds one. Names
            // that match no prefix are passed over here; some of them are picked up further down.
            for (const auto &fault : options.faults) {
                if (auto v = faultValue(fault, "put-interrupt-after="))
                    local->setInterruptWriteAfter(std::strtoull(v->c_str(), nullptr, 10));
                else if (auto v = faultValue(fault, "kill-at-put-byte="))
                    local->setKillAtWriteByte(std::strtoull(v->c_str(), nullptr, 10));
                else if (auto v = faultValue(fault, "kill-at-get-byte="))
                    local->setKillAtReadByte(std::strtoull(v->c_str(), nullptr, 10));
                else if (auto v = faultValue(fault, "gone-after-op=")) {
                    const auto [kind, count] = stepOf(*v);
                    local->setGoneAfterOperation(kind, count);
                } else if (auto v = faultValue(fault, "kill-after-op=")) {
                    const auto [kind, count] = stepOf(*v);
                    local->setKillAfterOperation(kind, count);
                } else if (auto v = faultValue(fault, "stat-fail="))
                    local->setStatFailure(*v);
                else if (auto v = faultValue(fault, "write-fail="))
                    local->setWriteFailure(*v);
            }
            fs = std::move(local);
        }
    } else {
        fs = afc::openDeviceFileSystem(options.target, error);
    }
    if (!fs) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // Declared after fs, so it is destroyed first and the file system outlives it.
    afc::Interpreter interpreter(*fs, std::cout);
    interpreter.setInfoAsText(hasFault(options, "info-as-text"));
    // The prompt is on by request, or when someone types commands at a terminal; piped input and a
    // command given as arguments get none by default.
    interpreter.setEchoPrompt(options.prompt || (options.command.empty() && isatty(STDIN_FILENO)));
    interpreter.setScriptMode(options.command.empty());
    const bool hang = hasFault(options, "hang");
    const long latencyMs = options.root.empty() ? 0 : options.latencyMs;
    // These two lists count command words as they come up, whereas the -after-op faults count
    // single file operations inside LocalFileSystem.
    std::vector<std::pair<std::string, int>> goneBefore;
    std::vector<std::pair<std::string, int>> killBefore;
    if (!options.root.empty()) {
        for (const auto &fault : options.faults) {
            if (auto v = faultValue(fault, "gone-before="))
                goneBefore.push_back(stepOf(*v));
            else if (auto v = faultValue(fault, "kill-before="))
                killBefore.push_back(stepOf(*v));
        }
    }
    // Null for a real device; the hook below tests it before it calls disconnect.
    auto *local = dynamic_cast<afc::LocalFileSystem *>(fs.get());
    if (hang || latencyMs > 0 || !goneBefore.empty() || !killBefore.empty()) {
        // Shared, because the lambda captures by value: copies of the hook then count in the same
        // map, and its const call operator can still change the counts.
        auto seen = std::make_shared<std::map<std::string, int>>();
        interpreter.setBeforeCommand([=](const std::string &command) {
            // The wait stands for the phone's round trip: a section marker or "exit" never
            // reaches the phone.
            if (latencyMs > 0 && command[0] != '#' && command != "exit")
                std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
            // pause returns after a handled signal, so the loop puts the process back to sleep;
            // only a signal that ends the process gets out.
            while (hang)
                ::pause();
            // Counted before the command runs: with gone-before=put:2 the first put counts 1 and
            // passes, the second counts 2 and finds the connection gone. Each word has its own
            // count.
            const int count = ++(*seen)[command];
            for (const auto &[name, n] : killBefore)
                if (name == command && n == count)
                    ::kill(::getpid(), SIGKILL);
            for (const auto &[name, n] : goneBefore)
                if (name == command && n == count && local)
                    local->disconnect();
        });
    }

    if (!options.command.empty()) {
        std::string line;
        // Words of two or more characters that start with '-' stay bare and the rest are quoted:
        // ls, -l and /My Docs become "ls" -l "/My Docs". A lone "-" is quoted as well.
        for (const auto &word : options.command)
            line += (line.empty() ? "" : " ") + (word.size() > 1 && word[0] == '-' ? word : quoted(word));
        // The stream holds one line and then ends, so run gets a single command, and its result
        // becomes the exit code.
        std::istringstream in(line + "\n");
        return interpreter.run(in);
    }
    return interpreter.run(std::cin);
}
