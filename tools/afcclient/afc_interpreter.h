#pragma once
// The command language read from standard input, one command per line:
//   ls [-l] PATH | info PATH | get [-rf] DEVICE_PATH LOCAL_PATH | put [-rf] LOCAL_PATH DEVICE_PATH
//   mkdir PATH | rm PATH | mv FROM TO | help | exit
//   commit SIZE TARGET [SIZE TARGET ...] | repair TARGET [TARGET ...]
// Arguments may be double-quoted, with \\ and \" inside quotes. Every answer goes to standard
// output in command order, so a caller can feed many commands and split the answers; failures
// are lines beginning "Error: " that end with the AFC error text and code.
//
// "commit" puts files that were written beside their targets (".NAME.zelvo-new", see
// stagedName) into place together: it checks every staged file's size, sets each live file
// aside (".NAME.zelvo-old"), renames the staged one in, and only then removes the set-aside
// copies. A failure rolls every step back in the same run. "repair" finishes or undoes what an
// interrupted commit left: with set-aside copies and no staged file left the commit had put
// everything in place and only the clean-up is missing; otherwise the set-aside copies go back.
// Both work on the targets in reverse order, so the first target's leftovers are the last to go
// and a caller only has to look beside the first target to know that a repair is due.

#include "afc_file_system.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace afc {

// Splits one command line into words; nullopt when a quote is left open.
std::optional<std::vector<std::string>> splitCommandLine(const std::string &line);

// Where "commit" expects the new file for `target`, and where it sets the old one aside.
std::string stagedName(const std::string &target);
std::string setAsideName(const std::string &target);

class Interpreter {
public:
    Interpreter(AfcFileSystem &fs, std::ostream &out) : _fs(fs), _out(out) {}

    // Prints "afc:/> " before each answer, as an interactive session does.
    void setEchoPrompt(bool echo) { _echoPrompt = echo; }
    // Answers "info" with "key: value" lines instead of a JSON body (a tool of another make).
    void setInfoAsText(bool text) { _infoAsText = text; }
    // Called with the command word before each command is carried out (the test store's
    // latency, hang and step faults).
    void setBeforeCommand(std::function<void(const std::string &)> hook) { _beforeCommand = std::move(hook); }
    // Script mode (commands from standard input): the exit code says whether the session held
    // to the end, not whether each command worked (their failures are in the answer text).
    void setScriptMode(bool script) { _scriptMode = script; }
    // Runs commands until "exit" or the end of input. Answers 0, or 1 when a command failed (in
    // script mode: only when the connection to the device was lost; the rest is not run).
    int run(std::istream &in);
    // One command line; false when it asked to stop.
    bool execute(const std::string &line);

private:
    void list(const std::vector<std::string> &args);
    void info(const std::vector<std::string> &args);
    void get(const std::vector<std::string> &args);
    void put(const std::vector<std::string> &args);
    void makeDirectory(const std::vector<std::string> &args);
    void remove(const std::vector<std::string> &args);
    void move(const std::vector<std::string> &args);
    void commit(const std::vector<std::string> &args);
    void repair(const std::vector<std::string> &args);
    Status probe(const std::string &path, bool &exists);
    Status restoreSetAside(const std::vector<std::string> &targets, std::string &failedPath);
    Status removeStaged(const std::vector<std::string> &targets, std::string &failedPath);
    Status getRecursive(const std::string &devicePath, const std::string &localPath, std::uint64_t maxBytes);
    Status putFile(const std::string &localPath, const std::string &devicePath);
    Status putRecursive(const std::string &localPath, const std::string &devicePath);
    void error(const std::string &what, const std::string &path, const Status &status);
    static std::vector<std::string> withoutFlags(const std::vector<std::string> &args);

    AfcFileSystem &_fs;
    std::ostream &_out;
    bool _echoPrompt = false;
    std::function<void(const std::string &)> _beforeCommand;
    bool _failed = false;
    bool _lost = false;
    bool _scriptMode = false;
    bool _infoAsText = false;
};

} // namespace afc
