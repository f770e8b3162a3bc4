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

// The stream is a parameter because requested help goes to standard output, while a usage mistake
// prints the same text on standard error and leaves standard output empty for the reader of
// results.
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
           "  put DEVICE LOCAL DEVICE-PATH    creates or replaces a device file; the old file stays\n"
           "                                  until the new one is complete on the device\n"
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
           "                                  only=SUBCOMMAND, mode=fail|hang|interrupt|refuse-rename,\n"
           "                                  message=TEXT (printed on standard error), exit=CODE\n"
           "  --trace FILE                    with --root: append run start and end lines to FILE\n"
           "                                  (also ZELVO_MTP_BRIDGE_TRACE)\n"
           "\n"
           "Exit codes: 0 success, 1 failure, 2 not found, 3 device not connected, 64 usage.\n";
}

// The environment wins over the fallback, so a variable overrides the matching command-line
// option. A variable set to nothing counts as unset.
std::string envOr(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace mtpbridge;
    // Numbering starts above every character code, so a long option can't be mistaken for a short
    // one such as 'h'.
    enum { optRoot = 1000, optSerial, optModel, optFriendly, optFaults, optTrace };
    // With a null flag field getopt_long returns the last field, which the switch below tests. The
    // all-zero entry ends the table and must stay last.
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
    // Empty means that no folder was chosen, and this alone decides between folder and phone
    // further down.
    std::string root;
    std::string faultsFile;
    std::string traceFile;
    // Tells `--serial ""` from no --serial at all: an explicitly empty serial is kept, a missing
    // one gets the default.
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
        // getopt_long has already printed what was wrong with an unknown option or a missing
        // argument, so the usage text follows it.
        default: printUsage(std::cerr); return kExitUsage;
        }
    }
    // optind is the index of the first word that is not an option; reaching argc means no
    // subcommand was given.
    if (optind >= argc) {
        printUsage(std::cerr);
        return kExitUsage;
    }
    const std::string command = argv[optind];
    // For `mtp_bridge --root d mtime S -x`, optind is 3: the command is "mtime" and the arguments
    // are "S" and "-x".
    const std::vector<std::string> args(argv + optind + 1, argv + argc);

    std::unique_ptr<MtpStore> store;
    Fault fault;
    if (!root.empty()) {
        // Faults and traces exist for the folder device only: a real phone is never made to fail.
        startTrace(envOr("ZELVO_MTP_BRIDGE_TRACE", traceFile), argc, argv);
        // Asked once per run and with the subcommand, since a rule may be limited to one. The
        // trace is started before this, ahead of the early exits below.
        fault = takeFault(envOr("ZELVO_MTP_BRIDGE_FAULTS", faultsFile), command);
        if (!serialGiven)
            identity.serial = "ZBFOLDER01";
        // Ends the run before a store exists, so the folder is left untouched. The message is
        // printed as given, without the "mtp_bridge: " prefix of real errors.
        if (fault.mode == Fault::Mode::fail) {
            std::cerr << fault.message << std::endl;
            return fault.exitCode;
        }
        if (fault.mode == Fault::Mode::hang) {
            // pause() returns after a handled signal, so the loop puts the process back to sleep;
            // it takes a terminating signal to end it.
            for (;;)
                ::pause();
        }
        // The remaining fault modes take effect during the operation, so the fault is handed to
        // the store.
        store = makeFolderStore(root, identity, fault);
    } else {
        // On this path the identity options, fault rules and trace file have no effect.
        store = makeLibmtpStore();
    }
    try {
        // The subcommand's return value becomes the exit status; it works through the MtpStore
        // interface and does not depend on which store was made.
        return runCommand(*store, command, args);
    } catch (const BridgeError &e) {
        std::cerr << "mtp_bridge: " << e.what() << std::endl;
        // BridgeError has to be caught before std::exception, its base, or its code would be lost:
        // a phone that is not connected exits with 3, not 1.
        return e.exitCode();
    } catch (const std::exception &e) {
        std::cerr << "mtp_bridge: " << e.what() << std::endl;
        return kExitFailure;
    }
}
