#pragma once
// The command language read from standard input, one command per line:
//   ls [-l] PATH | info PATH | get [-rf] DEVICE_PATH LOCAL_PATH | put [-rf] LOCAL_PATH DEVICE_PATH
//   mkdir PATH | rm PATH | mv FROM TO | help | exit
// Arguments may be double-quoted, with \\ and \" inside quotes. Every answer goes to standard
// output in command order, so a caller can feed many commands and split the answers; failures
// are lines beginning "Error: " that end with the AFC error text and code.

#include "afc_file_system.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace afc {

// Splits one command line into words; nullopt when a quote is left open.
std::optional<std::vector<std::string>> splitCommandLine(const std::string &line);

class Interpreter {
public:
    Interpreter(AfcFileSystem &fs, std::ostream &out) : _fs(fs), _out(out) {}

    // Prints "afc:/> " before each answer, as an interactive session does.
    void setEchoPrompt(bool echo) { _echoPrompt = echo; }
    // Answers "info" with "key: value" lines instead of a JSON body (a tool of another make).
    void setInfoAsText(bool text) { _infoAsText = text; }
    // Called before each command is carried out (the test store's latency and hang faults).
    void setBeforeCommand(std::function<void()> hook) { _beforeCommand = std::move(hook); }
    // Runs commands until "exit" or the end of input. Answers 0, or 1 when a command failed.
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
    Status getRecursive(const std::string &devicePath, const std::string &localPath);
    Status putFile(const std::string &localPath, const std::string &devicePath);
    Status putRecursive(const std::string &localPath, const std::string &devicePath);
    void error(const std::string &what, const std::string &path, const Status &status);
    static std::vector<std::string> withoutFlags(const std::vector<std::string> &args);

    AfcFileSystem &_fs;
    std::ostream &_out;
    bool _echoPrompt = false;
    std::function<void()> _beforeCommand;
    bool _failed = false;
    bool _infoAsText = false;
};

} // namespace afc
