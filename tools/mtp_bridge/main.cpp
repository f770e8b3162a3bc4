// mtp_bridge: one MTP operation per run, for ZelvoBridge's MTP transport.

#include "commands.h"
#include "faults.h"
#include "folder_store.h"
#include "mtp_store.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The stream is a parameter because help that was asked for goes to standard output with code 0,
// and a usage mistake goes to standard error. Both happen before standard output is redirected.
void printUsage(std::ostream &out)
{
    out << "Usage: mtp_bridge [OPTIONS] SUBCOMMAND [ARGUMENTS]\n"
           "\n"
           "Runs one operation on an Android phone over MTP (libmtp) and prints the result.\n"
           "DEVICE is a device's serial number or its key (mtp-VVVV-PPPP-bBUS-dDEV) from \"devices\".\n"
           "A device path begins with a storage: its description (\"Internal shared storage\", \"disk\")\n"
           "or mtp-storage-<id> from \"storages\".\n"
           "\n"
           "Subcommands:\n"
           "  devices                         JSON array of {id, serial, model, friendly, vendor}\n"
           "  storages DEVICE                 JSON array of {id, description, volume}\n"
           "  list-dirs DEVICE PATH           names of the folders in PATH, one per line\n"
           "  exists DEVICE PATH file|dir     prints 1 when PATH exists as that kind, else 0\n"
           "  mtime DEVICE PATH               modification time, seconds since 1970 UTC\n"
           "  get DEVICE DEVICE-PATH LOCAL    copies a device file to LOCAL\n"
           "  put DEVICE LOCAL DEVICE-PATH [LOCAL DEVICE-PATH ...]\n"
           "                                  creates or replaces device files as one group: the old\n"
           "                                  files stay until every new one is complete on the device;\n"
           "                                  the last line says \"state new\", \"state old\" or\n"
           "                                  \"state unknown\" (the next contact finishes the job)\n"
           "  repair DEVICE DEVICE-PATH...    finishes or undoes an interrupted put of these files\n"
           "  scan DEVICE ROOT...             JSON: the storages and the missions of every waypoint\n"
           "                                  ROOT (\"*/...\" on every storage), with times, KMZ sizes\n"
           "                                  and preview names; repairs interrupted puts on the way\n"
           "  mission DEVICE UUID ROOT...     the same for one mission\n"
           "  mission-fetch DEVICE UUID MAX-BYTES LOCAL ROOT...\n"
           "                                  the same, and copies the mission's KMZ to LOCAL in\n"
           "                                  the same connection (\"fetched\": its size)\n"
           "  fetch DEVICE MAX-BYTES DEVICE-PATH LOCAL [DEVICE-PATH LOCAL ...]\n"
           "                                  copies several files; one line each: \"ok SIZE\",\n"
           "                                  \"missing\" or \"too-large SIZE\"\n"
           "  mkdirp DEVICE PATH              creates PATH and its missing parents\n"
           "  rm DEVICE PATH                  removes a file (a missing file is no error)\n"
           "\n"
           "Options:\n"
           "  -h, --help                      this text\n"
           "  --root DIR                      for testing and demonstrations: serve the folder DIR as\n"
           "                                  one MTP device instead of a phone; its subfolders are\n"
           "                                  the storages\n"
           "  --serial S, --model M, --friendly F\n"
           "                                  with --root: what \"devices\" reports for the folder\n"
           "  --faults FILE                   with --root: failure rules (also ZELVO_MTP_BRIDGE_FAULTS);\n"
           "                                  lines key=value: runs=N (next N matching runs; -1 all),\n"
           "                                  only=SUBCOMMAND, mode=fail|hang|interrupt|gone|kill|\n"
           "                                  refuse-rename, after=N (strike at the device change N+1:\n"
           "                                  upload, rename, removal, new folder), refuse=rename,\n"
           "                                  message=TEXT (printed on standard error), exit=CODE;\n"
           "                                  several rule blocks are separated by \"---\" lines\n"
           "  --trace FILE                    with --root: append run start and end lines to FILE\n"
           "                                  (also ZELVO_MTP_BRIDGE_TRACE)\n"
           "\n"
           "Exit codes: 0 success, 1 failure, 2 not found, 3 device not connected, 4 no storage\n"
           "(phone locked or not in file transfer), 64 usage.\n";
}

// The environment wins over the fallback, so a variable that is set overrides the matching option.
// A variable set to nothing counts as unset.
std::string envOr(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace mtpbridge;
    // Options without a short form are numbered from 1000, out of the range of the characters
    // getopt_long also returns, such as 'h' (104) or '?' (63).
    enum { optRoot = 1000, optSerial, optModel, optFriendly, optFaults, optTrace };
    static const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"root", required_argument, nullptr, optRoot},
        {"serial", required_argument, nullptr, optSerial},
        {"model", required_argument, nullptr, optModel},
        {"friendly", required_argument, nullptr, optFriendly},
        {"faults", required_argument, nullptr, optFaults},
        {"trace", required_argument, nullptr, optTrace},
        {nullptr, 0, nullptr, 0},
    };
    std::string root;
    std::string faultsFile;
    std::string traceFile;
    // Remembered apart from the text, so that an empty serial given on purpose is kept and not
    // replaced by the default below.
    bool serialGiven = false;
    FolderDeviceIdentity identity{"", "Folder MTP device", ""};
    // "+": stop at the first subcommand argument, so device paths that begin with "-" stay paths.
    for (int c; (c = getopt_long(argc, argv, "+h", options, nullptr)) != -1;) {
        switch (c) {
        case 'h': printUsage(std::cout); return 0;
        case optRoot: root = optarg; break;
        case optSerial: identity.serial = optarg; serialGiven = true; break;
        case optModel: identity.model = optarg; break;
        case optFriendly: identity.friendly = optarg; break;
        case optFaults: faultsFile = optarg; break;
        case optTrace: traceFile = optarg; break;
        // Reached for an unknown option or a missing argument; getopt_long has already printed
        // which one.
        default: printUsage(std::cerr); return kExitUsage;
        }
    }
    if (optind >= argc) {
        printUsage(std::cerr);
        return kExitUsage;
    }
    const std::string command = argv[optind];
    // optind is below argc here, so the range is valid and simply empty when nothing follows the
    // subcommand: "get A B C" gives the three arguments A, B and C.
    const std::vector<std::string> args(argv + optind + 1, argv + argc);

    // The answer goes out on a copy of standard output; standard output itself is pointed at
    // standard error, where libmtp's own lines ("Android device detected, assigning default bug
    // flags") then land instead of in the answer.
    const int answerFd = ::dup(STDOUT_FILENO);
    if (answerFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::cerr << "mtp_bridge: cannot set up the answer channel" << std::endl;
        return kExitFailure;
    }
    // The whole answer is collected in memory and written in one go at the end of the run, so a
    // part of it cannot reach the reader while the work is still going on.
    const auto sendAnswer = [answerFd] {
        const std::string text = answer().str();
        for (size_t done = 0; done < text.size();) {
            // write() may take less than it was given, so the loop goes on from the first unsent
            // byte: 100 bytes of which 60 were taken leave a second call for 40. An error ends the
            // sending, for example when the reader has gone.
            const ssize_t n = ::write(answerFd, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Emptied after sending, so a second call would not repeat the text.
        answer().str(std::string());
    };

    std::unique_ptr<MtpStore> store;
    Fault fault;
    // An empty root counts as none, and the run then goes to the real phone.
    if (!root.empty()) {
        // Faults and traces exist for the folder device only: a real phone is never made to fail.
        startTrace(envOr("ZELVO_MTP_BRIDGE_TRACE", traceFile), argc, argv);
        // Called once per run, since a matching rule is counted off each time.
        fault = takeFault(envOr("ZELVO_MTP_BRIDGE_FAULTS", faultsFile), command);
        if (!serialGiven)
            identity.serial = "ZBFOLDER01";
        // The run ends before a store exists, so nothing on the device can have changed; that is
        // why a put may state that the old files are in place.
        if (fault.mode == Fault::Mode::fail) {
            std::cerr << fault.message << std::endl;
            if (command == "put")
                answer() << "state old\n";
            sendAnswer();
            return fault.exitCode;
        }
        // A hang with a step number is left to the store, which stops at that change. Without one
        // the run stops here, before any answer is written.
        if (fault.mode == Fault::Mode::hang && fault.after < 0) {
            for (;;)
                ::pause();
        }
        store = makeFolderStore(root, identity, fault);
    } else {
        store = makeLibmtpStore();
    }
    // Starts as failure because the assignment below happens only when the command returns; an
    // exception that carries no code of its own leaves this value.
    int code = kExitFailure;
    // Exceptions are caught here and not left to end the program, so that what the command had
    // already put in the answer is still sent and the store is still released.
    try {
        code = runCommand(*store, command, args);
    } catch (const BridgeError &e) {
        std::cerr << "mtp_bridge: " << e.what() << std::endl;
        // The error brings its own exit code, which lets the caller tell a phone that is gone from
        // another failure.
        code = e.exitCode();
    } catch (const std::exception &e) {
        std::cerr << "mtp_bridge: " << e.what() << std::endl;
    }
    // A put that failed before it began (the phone could not be opened) changed nothing.
    if (command == "put" && code != 0 && answer().str().find("state ") == std::string::npos)
        answer() << "state old\n";
    // Standard output now leads to standard error, so this flushes stray text and not the answer,
    // which takes its own descriptor.
    std::cout.flush();
    sendAnswer();
    // The phone is released (session closed, USB reset) before the answer's end is seen.
    store.reset();
    ::close(answerFd);
    // The code is returned even when the answer could not be written in full.
    return code;
}
