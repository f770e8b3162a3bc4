/*
 * Runs a script of file commands, one per line, against a device store and prints the answers as
 * text. Each line is split into words and handed to one handler, which calls the store and reports
 * failures through shared flags; these decide whether the loop goes on and which exit code it
 * returns. Replacing live files takes several steps: new files are first put under staged names,
 * then commit sets the old ones aside and renames the staged ones into place. If that is cut off,
 * repair tells from the hidden names left behind whether to finish or to undo.
 */
#include "afc_interpreter.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <istream>
#include <memory>
#include <ostream>

namespace afc {

std::string describe(int code)
{
    switch (code) {
    case kSuccess: return "Success (0)";
    case kUnknownError: return "Unknown error (1)";
    case kReadError: return "Read error (4)";
    case kWriteError: return "Write error (5)";
    case kInvalidArg: return "Invalid argument (7)";
    case kObjectNotFound: return "Object not found (8)";
    case kObjectIsDir: return "Object is a directory (9)";
    case kPermDenied: return "Permission denied (10)";
    case kNotConnected: return "Service not connected (11)";
    case kObjectExists: return "Object exists (17)";
    case kObjectBusy: return "Object busy (AFC code 17)";
    case kNoSpaceLeft: return "No space left on device (18)";
    case kIoError: return "I/O error (20)";
    case kMuxError: return "Connection to the device lost (30)";
    case kNoMem: return "Out of memory (31)";
    case kDirNotEmpty: return "Directory not empty (33)";
    // A code without a text of its own keeps its number, so 12 reads "AFC error (12)".
    default: return "AFC error (" + std::to_string(code) + ")";
    }
}

// Splits at blanks outside double quotes, so put "a b" c gives three words. An unclosed quote
// gives nullopt, while a blank line gives an empty list; the caller treats the first as an error
// and skips the second.
std::optional<std::vector<std::string>> splitCommandLine(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty string still counts as a word.
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a backslash escapes only another backslash or a quote, and before
            // anything else it stays as it is. Outside quotes it is an ordinary character.
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
                word += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = true;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord)
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

namespace {

// Trailing slashes are dropped first: "a/b//" gives "b". For "/" the result is empty.
std::string baseName(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Returns an empty string both for "a" and for "/a"; joinPath turns that back into a bare name,
// which the store reads from its root.
std::string dirName(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash);
}

std::string joinPath(const std::string &dir, const std::string &name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// The same columns as "ls -l": mode, links, owner, group, size, then the date as "DD Mon YYYY HH:MM:SS".
std::string longListingLine(const std::string &name, const StatInfo &info)
{
    // The store counts in nanoseconds: 1700000000500000000 becomes 1700000000 and the fraction is
    // lost.
    const std::time_t seconds = static_cast<std::time_t>(info.mtimeNs / 1000000000LL);
    std::tm tm{};
    // The date is UTC, so a listing does not depend on the time zone of the machine that runs
    // this.
    gmtime_r(&seconds, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%d %b %Y %H:%M:%S", &tm);
    // The mode string reflects the kind of entry only, not its real permissions; owner and group
    // are fixed words too.
    const char *mode = info.isDirectory ? "drwxr-xr-x" : (info.isLink ? "lrwxr-xr-x" : "-rw-r--r--");
    return std::string(mode) + " " + std::to_string(info.nlink) + " mobile mobile " + std::to_string(info.size) + " "
           + date + " " + name;
}

// Maps an errno from a local call to the store's codes, so local and device failures end in the
// same wording. The system's own text goes into the detail. A path that runs through a non-folder
// counts as missing.
Status localStatus(int err)
{
    switch (err) {
    case ENOENT: case ENOTDIR: return Status::fail(kObjectNotFound, std::strerror(err));
    case EEXIST: return Status::fail(kObjectExists, std::strerror(err));
    case EACCES: case EPERM: return Status::fail(kPermDenied, std::strerror(err));
    case EISDIR: return Status::fail(kObjectIsDir, std::strerror(err));
    case ENOSPC: return Status::fail(kNoSpaceLeft, std::strerror(err));
    default: return Status::fail(kIoError, std::strerror(err));
    }
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

// Drops the command word and the flags before the first path. Once a path has been seen, a leading
// dash is part of a name: rm -rf a -b leaves "a" and "-b". A single "-" is not a flag.
std::vector<std::string> Interpreter::withoutFlags(const std::vector<std::string> &args)
{
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].size() > 1 && args[i][0] == '-' && rest.empty())
            continue;
        rest.push_back(args[i]);
    }
    return rest;
}

// "missions/Plan.kmz" gives "missions/.Plan.kmz.zelvo-new". The caller puts the new file there
// before commit. With another suffix, repair would no longer find what an earlier run left on the
// device.
std::string stagedName(const std::string &target)
{
    return joinPath(dirName(target), "." + baseName(target) + ".zelvo-new");
}

// Holds the previous file while its replacement moves in. Finding this name on the device tells
// repair that a live file had already been moved away.
std::string setAsideName(const std::string &target)
{
    return joinPath(dirName(target), "." + baseName(target) + ".zelvo-old");
}

namespace {

// What "put" leaves behind when it is cut off while writing the staged file.
std::string partialName(const std::string &path)
{
    // Must build the same name as putFile does for its temporary file, or removeStaged will miss
    // the leftover.
    return joinPath(dirName(path), "." + baseName(path) + ".afcclient-part");
}

bool isConnectionLoss(int code)
{
    return code == kMuxError || code == kNotConnected;
}

bool hasControlByte(const std::string &text)
{
    // Read as unsigned: with a signed char the bytes of a UTF-8 name would be negative and count
    // as control bytes.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

std::string visibleName(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped as well, so a shown \x0a always stands for a real line break
        // and never for those four characters in the name.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            // The high four bits come first, then the low four: 0x1b gives "1b".
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

// The common way for a handler to fail. It marks the run as failed, and a lost connection also
// makes run stop after the current command. The line ends with the text and number from describe,
// after the store's own detail if there is one.
void Interpreter::error(const std::string &what, const std::string &path, const Status &status)
{
    _failed = true;
    if (isConnectionLoss(status.code))
        _lost = true;
    _out << "Error: " << what << " '" << path << "'";
    if (!status.detail.empty())
        _out << ": " << status.detail;
    _out << ": " << describe(status.code) << "\n";
}

int Interpreter::run(std::istream &in)
{
    std::string line;
    while (std::getline(in, line)) {
        // execute answers false only for exit and quit; a failed command still answers true and
        // the script goes on.
        if (!execute(line))
            break;
        if (_lost) {
            // Every further request would fail the same way; the caller must not take the
            // answers so far for a finished script.
            _out << "Error: The connection to the device was lost; the remaining commands were not run: "
                 << describe(kMuxError) << "\n";
            break;
        }
        // Flushed after each command, so a caller on a pipe can read one answer before it sends
        // the next line.
        _out.flush();
    }
    _out.flush();
    // In script mode a failed command shows only in the output, and the exit code is 1 just for a
    // lost connection. Otherwise a single failed command is enough for 1.
    if (_scriptMode)
        return _lost ? 1 : 0;
    return _failed ? 1 : 0;
}

bool Interpreter::execute(const std::string &line)
{
    const auto words = splitCommandLine(line);
    if (!words) {
        _failed = true;
        _out << "Error: unterminated quote in command: " << line << "\n";
        return true;
    }
    if (words->empty())
        return true;
    // The hook, if one is set, gets the command word before anything is printed or run for this
    // line. Blank and unterminated lines never reach it.
    if (_beforeCommand)
        _beforeCommand((*words)[0]);
    if (_echoPrompt)
        _out << "afc:/> ";
    const std::string &command = (*words)[0];
    if (command == "exit" || command == "quit")
        return false;
    if (command == "ls" || command == "list")
        list(*words);
    else if (command == "info" || command == "stat")
        info(*words);
    else if (command == "get")
        get(*words);
    else if (command == "put")
        put(*words);
    else if (command == "mkdir")
        makeDirectory(*words);
    else if (command == "rm" || command == "remove")
        remove(*words);
    else if (command == "mv" || command == "rename")
        move(*words);
    else if (command == "commit")
        commit(*words);
    else if (command == "repair")
        repair(*words);
    else if (command == "help")
        _out << "Commands: ls [-l] PATH, info PATH, get [-rf] DEVICE_PATH LOCAL_PATH, "
                "put [-rf] LOCAL_PATH DEVICE_PATH, mkdir PATH, rm PATH, mv FROM TO, "
                "commit SIZE TARGET [SIZE TARGET ...], repair TARGET [TARGET ...], exit\n";
    else
        _out << "Unknown command '" << command << "'.\n";
    return true;
}

void Interpreter::list(const std::vector<std::string> &args)
{
    bool longFormat = false;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "-l")
            longFormat = true;
    const auto rest = withoutFlags(args);
    // Without a path the empty string is listed, which is the store's root.
    const std::string path = rest.empty() ? std::string() : rest[0];
    std::vector<std::string> names;
    if (Status st = _fs.readDirectory(path, names); !st.ok())
        return error("Failed to read directory", path, st);
    for (const auto &name : names) {
        // The answer is one entry per line: a name holding a line break (or another control
        // byte) would read as two entries, the second one made up. It is reported instead, in
        // a line that is neither an entry nor an error.
        if (hasControlByte(name)) {
            _out << "Skipped an entry whose name holds control characters: " << visibleName(name) << "\n";
            continue;
        }
        if (!longFormat) {
            _out << name << "\n";
            continue;
        }
        // An entry that cannot be read is reported, never left out: a shorter listing would
        // look complete to the caller.
        StatInfo info;
        if (Status st = _fs.stat(joinPath(path, name), info); st.ok())
            _out << longListingLine(name, info) << "\n";
        else
            error("Failed to get info for", joinPath(path, name), st);
        // With the connection gone, each remaining entry would add the same error.
        if (_lost)
            return;
    }
}

void Interpreter::info(const std::vector<std::string> &args)
{
    const auto rest = withoutFlags(args);
    if (rest.size() != 1) {
        _failed = true;
        _out << "Error: usage: info PATH\n";
        return;
    }
    StatInfo st;
    if (Status status = _fs.stat(rest[0], st); !status.ok())
        return error("Failed to get info for", rest[0], status);
    // The directory flag is looked at first, so an entry that is both a directory and a link is
    // reported as a directory.
    const char *ifmt = st.isDirectory ? "S_IFDIR" : (st.isLink ? "S_IFLNK" : "S_IFREG");
    // The text form carries only type, size and modification time; the JSON form adds blocks, link
    // count and birth time. Times are in nanoseconds in both.
    if (_infoAsText) {
        _out << "st_ifmt: " << ifmt << "\nst_size: " << st.size << "\nst_mtime: " << st.mtimeNs << "\n";
        return;
    }
    _out << "{\n"
         << "  \"st_ifmt\": \"" << ifmt << "\",\n"
         << "  \"st_size\": " << st.size << ",\n"
         << "  \"st_blocks\": " << st.blocks << ",\n"
         << "  \"st_nlink\": " << st.nlink << ",\n"
         << "  \"st_mtime\": " << st.mtimeNs << ",\n"
         << "  \"st_birthtime\": " << st.birthtimeNs << "\n"
         << "}\n";
}

// Copies a file or a whole tree and stops at the first failure, leaving the files already copied.
// maxBytes applies to each file and not to their sum; 0 means no limit.
Status Interpreter::getRecursive(const std::string &devicePath, const std::string &localPath, std::uint64_t maxBytes)
{
    StatInfo st;
    if (Status status = _fs.stat(devicePath, st); !status.ok())
        return status;
    // Checked before the local file is opened, because opening it would empty an existing one.
    if (!st.isDirectory && maxBytes > 0 && st.size > maxBytes)
        return Status::fail(kInvalidArg, "the file holds " + std::to_string(st.size) + " bytes, more than the limit of "
                                             + std::to_string(maxBytes));
    if (st.isDirectory) {
        // A folder that is already there is fine, so getting a tree twice merges into the first
        // copy.
        if (::mkdir(localPath.c_str(), 0755) != 0 && errno != EEXIST)
            return localStatus(errno);
        std::vector<std::string> names;
        if (Status status = _fs.readDirectory(devicePath, names); !status.ok())
            return status;
        for (const auto &name : names)
            if (Status status = getRecursive(joinPath(devicePath, name), joinPath(localPath, name), maxBytes); !status.ok())
                return status;
        return {};
    }
    FilePtr out(std::fopen(localPath.c_str(), "wb"));
    if (!out)
        return localStatus(errno);
    bool writeFailed = false;
    bool tooLarge = false;
    std::uint64_t received = 0;
    Status status = _fs.readFile(devicePath, [&](const char *data, std::size_t size) {
        // A file that grows while it is read stops at the limit too.
        received += size;
        // Tested before writing, so the local file never exceeds the limit. With a limit of 10 and
        // two chunks of 6 bytes, the second brings the count to 12 and is not written.
        if (maxBytes > 0 && received > maxBytes) {
            tooLarge = true;
            return false;
        }
        writeFailed = std::fwrite(data, 1, size, out.get()) != size;
        return !writeFailed;
    });
    // fwrite may only have filled stdio's buffer, so a full disk can first show up here.
    if (std::fflush(out.get()) != 0)
        writeFailed = true;
    // Closed before the result is judged, because a failed copy is deleted by name below.
    out.reset();
    // Comes first because a refusal by the sink reaches us as a write error from the store, which
    // would hide the real reason.
    if (tooLarge)
        status = Status::fail(kInvalidArg, "the file grew past the limit of " + std::to_string(maxBytes) + " bytes");
    else if (status.ok() && writeFailed)
        status = Status::fail(kWriteError, "cannot write the local file");
    // A partial copy is not left behind, where it could pass for the whole file.
    if (!status.ok())
        std::remove(localPath.c_str());
    return status;
}

void Interpreter::get(const std::vector<std::string> &args)
{
    // --max-bytes=N: refuse a file larger than N bytes instead of copying it.
    std::uint64_t maxBytes = 0;
    const std::string maxFlag = "--max-bytes=";
    // Looks only at the flags before the first path, the same stretch that withoutFlags drops, so
    // a path that resembles the flag stays a path.
    for (std::size_t i = 1; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i)
        if (args[i].rfind(maxFlag, 0) == 0)
            maxBytes = std::strtoull(args[i].c_str() + maxFlag.size(), nullptr, 10);
    const auto rest = withoutFlags(args);
    if (rest.empty() || rest.size() > 2) {
        _failed = true;
        _out << "Error: usage: get [-rf] DEVICE_PATH [LOCAL_PATH]\n";
        return;
    }
    std::string local = rest.size() == 2 ? rest[1] : baseName(rest[0]);
    struct stat localInfo {};
    // An existing local folder receives the item under its own name: get Docs/a.kmz /tmp writes
    // /tmp/a.kmz. This holds for device folders too.
    if (::stat(local.c_str(), &localInfo) == 0 && S_ISDIR(localInfo.st_mode))
        local = joinPath(local, baseName(rest[0]));
    if (Status status = getRecursive(rest[0], local, maxBytes); !status.ok())
        error("Failed to get", rest[0], status);
}

// A write never lands on the target itself: the bytes go to a hidden name beside it and replace
// the target in one rename once they are all there, so an interrupted transfer leaves the old file.
Status Interpreter::putFile(const std::string &localPath, const std::string &devicePath)
{
    // The local file is opened first, so a missing source leaves the device untouched.
    FilePtr in(std::fopen(localPath.c_str(), "rb"));
    if (!in)
        return Status::fail(kReadError, std::string("cannot open local file ") + localPath + ": " + std::strerror(errno));
    const std::string dir = dirName(devicePath);
    const std::string temp = joinPath(dir, "." + baseName(devicePath) + ".afcclient-part");
    Status status = _fs.writeFile(temp, [&](char *buffer, std::size_t size) -> long {
        const std::size_t n = std::fread(buffer, 1, size, in.get());
        // fread returns 0 both at the end and on an error. Without this check a failed read would
        // look like the end, and a cut-off file would be renamed over the target.
        if (n == 0 && std::ferror(in.get()))
            return -1;
        return static_cast<long>(n);
    });
    if (status.ok())
        status = _fs.rename(temp, devicePath);
    if (!status.ok())
        _fs.remove(temp); // best effort: after a lost connection the leftover is replaced by the next put
    return status;
}

Status Interpreter::putRecursive(const std::string &localPath, const std::string &devicePath)
{
    struct stat localInfo {};
    if (::stat(localPath.c_str(), &localInfo) != 0)
        return Status::fail(kReadError, std::string("cannot read local path ") + localPath + ": " + std::strerror(errno));
    if (!S_ISDIR(localInfo.st_mode))
        return putFile(localPath, devicePath);
    // An existing folder is accepted and its other contents stay, so put merges trees and does not
    // mirror them.
    if (Status status = _fs.makeDirectory(devicePath); !status.ok() && status.code != kObjectExists)
        return status;
    // Owned by a unique_ptr so that the early returns in the loop close it too. Each level of the
    // recursion keeps one directory open.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(localPath.c_str()), ::closedir);
    if (!dir)
        return localStatus(errno);
    while (dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Following "." would make the recursion enter the same folder without end, and ".." would
        // climb out of the tree.
        if (name == "." || name == "..")
            continue;
        if (Status status = putRecursive(joinPath(localPath, name), joinPath(devicePath, name)); !status.ok())
            return status;
    }
    return {};
}

void Interpreter::put(const std::vector<std::string> &args)
{
    const auto rest = withoutFlags(args);
    if (rest.empty() || rest.size() > 2) {
        _failed = true;
        _out << "Error: usage: put [-rf] LOCAL_PATH [DEVICE_PATH]\n";
        return;
    }
    std::string target = rest.size() == 2 ? rest[1] : baseName(rest[0]);
    StatInfo st;
    // A file put onto a device folder goes inside it under its own name. A local folder does not:
    // its contents merge into the target folder, whereas get would create a subfolder. If the
    // target cannot be read, it is taken as the final name.
    if (_fs.stat(target, st).ok() && st.isDirectory) {
        struct stat localInfo {};
        if (::stat(rest[0].c_str(), &localInfo) != 0 || !S_ISDIR(localInfo.st_mode))
            target = joinPath(target, baseName(rest[0]));
    }
    if (Status status = putRecursive(rest[0], target); !status.ok())
        error("Failed to put", target, status);
}

void Interpreter::makeDirectory(const std::vector<std::string> &args)
{
    const auto rest = withoutFlags(args);
    if (rest.size() != 1) {
        _failed = true;
        _out << "Error: usage: mkdir PATH\n";
        return;
    }
    if (Status status = _fs.makeDirectory(rest[0]); !status.ok())
        error("Failed to create directory", rest[0], status);
}

void Interpreter::remove(const std::vector<std::string> &args)
{
    const auto rest = withoutFlags(args);
    if (rest.size() != 1) {
        _failed = true;
        _out << "Error: usage: rm PATH\n";
        return;
    }
    // Flags were dropped above, so rm -rf a does the same as rm a: one file or one empty folder.
    if (Status status = _fs.remove(rest[0]); !status.ok())
        error("Failed to remove", rest[0], status);
}

void Interpreter::move(const std::vector<std::string> &args)
{
    const auto rest = withoutFlags(args);
    if (rest.size() != 2) {
        _failed = true;
        _out << "Error: usage: mv FROM TO\n";
        return;
    }
    // An existing file at the second path is replaced, as the store's rename promises.
    if (Status status = _fs.rename(rest[0], rest[1]); !status.ok())
        error("Failed to rename", rest[0], status);
}

// Separates "not there" from "could not tell". A missing path is a success with exists set to
// false, and other failures are returned, so that callers do not take a lost connection for an
// absent file.
Status Interpreter::probe(const std::string &path, bool &exists)
{
    StatInfo st;
    const Status status = _fs.stat(path, st);
    exists = status.ok();
    if (status.ok() || status.code == kObjectNotFound)
        return {};
    return status;
}

// Puts every set-aside copy back over its target, last target first.
Status Interpreter::restoreSetAside(const std::vector<std::string> &targets, std::string &failedPath)
{
    // Targets without a set-aside copy are skipped, so this can run again after being cut off
    // halfway. It stops at the first failure and names the path in failedPath.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        bool exists = false;
        if (Status st = probe(setAsideName(*it), exists); !st.ok()) {
            failedPath = setAsideName(*it);
            return st;
        }
        if (!exists)
            continue;
        if (Status st = _fs.rename(setAsideName(*it), *it); !st.ok()) {
            failedPath = *it;
            return st;
        }
    }
    return {};
}

// Removes staged files and what an interrupted put left of them, last target first.
Status Interpreter::removeStaged(const std::vector<std::string> &targets, std::string &failedPath)
{
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        // Two names per target: the finished staged file and the temporary one that putFile used
        // while writing it.
        for (const std::string &path : {partialName(stagedName(*it)), stagedName(*it)}) {
            bool exists = false;
            if (Status st = probe(path, exists); !st.ok()) {
                failedPath = path;
                return st;
            }
            if (!exists)
                continue;
            if (Status st = _fs.remove(path); !st.ok()) {
                failedPath = path;
                return st;
            }
        }
    }
    return {};
}

// Replaces a set of files as one step as far as the store allows: check all staged files, swap
// them in one by one, then delete the old copies. Each target needs its staged file on the device
// beforehand, with exactly the given size.
void Interpreter::commit(const std::vector<std::string> &args)
{
    // The count includes the command word, so valid calls have an odd number of words: commit 10 a
    // 20 b has 5, and the remaining 4 form two pairs.
    if (args.size() < 3 || (args.size() - 1) % 2 != 0) {
        _failed = true;
        _out << "Error: usage: commit SIZE TARGET [SIZE TARGET ...]\n";
        return;
    }
    std::vector<std::string> targets;
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        char *end = nullptr;
        const std::uint64_t size = std::strtoull(args[i].c_str(), &end, 10);
        // The number must fill the whole word: for "12x" parsing stops at the x and the word is
        // refused. Nothing on the device has changed yet, so no rollback is needed here.
        if (args[i].empty() || !end || *end != '\0') {
            _failed = true;
            _out << "Error: usage: commit SIZE TARGET [SIZE TARGET ...] (not a size: " << args[i] << ")\n";
            return;
        }
        sizes.push_back(size);
        targets.push_back(args[i + 1]);
    }

    // Undoes every step so far and says whether the previous files are all in place. Until a
    // live file has been renamed they are, whatever happens to the staged copies.
    bool touchedLive = false;
    auto rollBack = [&](const std::string &what, const std::string &path, const Status &cause) {
        std::string failedPath;
        // Restoring has to come before the staged files are removed. Cut off in the other order,
        // the device could hold set-aside copies and no staged file, which repair reads as a
        // finished replace.
        Status st = touchedLive ? restoreSetAside(targets, failedPath) : Status{};
        // Taken before st is reused, so trouble while deleting staged files is not reported as a
        // missing previous file.
        const bool previousInPlace = st.ok();
        if (st.ok())
            st = removeStaged(targets, failedPath);
        _failed = true;
        if (isConnectionLoss(cause.code) || isConnectionLoss(st.code))
            _lost = true;
        _out << "Error: Commit failed: " << what << " '" << path << "': "
             << (cause.detail.empty() ? std::string() : cause.detail + ": ") << describe(cause.code);
        if (previousInPlace)
            _out << "; rolled back, the previous files are in place\n";
        else
            _out << "; rollback incomplete at '" << failedPath << "' (" << describe(st.code)
                 << "), repaired at the next connection\n";
    };

    // Every staged file must be whole before anything live is touched.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        StatInfo st;
        const std::string staged = stagedName(targets[i]);
        if (Status status = _fs.stat(staged, st); !status.ok())
            return rollBack("cannot read the staged file", staged, status);
        // The size given by the caller exposes a staged file that is shorter or longer than the
        // one it meant to send.
        if (st.isDirectory || st.size != sizes[i])
            return rollBack("the staged file holds " + std::to_string(st.size) + " bytes instead of "
                                + std::to_string(sizes[i]) + " at",
                            staged, Status::fail(kWriteError));
    }
    for (const std::string &target : targets) {
        bool exists = false;
        if (Status st = probe(target, exists); !st.ok())
            return rollBack("cannot read", target, st);
        if (!touchedLive) {
            // Said (and flushed) before the first live rename: a caller that sees this line
            // and no outcome knows the mission may be half-replaced.
            _out << "Replacing the live files." << std::endl;
        }
        touchedLive = true;
        // A target that does not exist yet has nothing to set aside and goes straight to the
        // second rename.
        if (exists) {
            if (Status st = _fs.rename(target, setAsideName(target)); !st.ok())
                return rollBack("cannot set aside", target, st);
        }
        // Between the two renames nothing exists under the target's name, and the set-aside copy
        // is the only old version. Once the last staged file has moved, no staged name is left,
        // and from then on repair completes the replace instead of undoing it.
        if (Status st = _fs.rename(stagedName(target), target); !st.ok())
            return rollBack("cannot rename into place", target, st);
    }
    // Everything is in place: the set-aside copies go, the first target's last.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        bool exists = false;
        if (probe(setAsideName(*it), exists).ok() && exists) {
            // A failed removal does not mark the run as failed, because the new files are already
            // live; only a lost connection is noted. The remaining copies are left for repair.
            if (Status st = _fs.remove(setAsideName(*it)); !st.ok()) {
                if (isConnectionLoss(st.code))
                    _lost = true;
                _out << "Committed " << targets.size() << " file(s); the previous copy '" << setAsideName(*it)
                     << "' is removed at the next connection (" << describe(st.code) << ").\n";
                return;
            }
        }
    }
    _out << "Committed " << targets.size() << " file(s).\n";
}

// Needs the same targets as the interrupted commit, because the decision rests on all of them
// together. If a target whose staged file is still there were left out, a half-done replace could
// pass for a finished one.
void Interpreter::repair(const std::vector<std::string> &args)
{
    if (args.size() < 2) {
        _failed = true;
        _out << "Error: usage: repair TARGET [TARGET ...]\n";
        return;
    }
    const std::vector<std::string> targets(args.begin() + 1, args.end());
    bool anySetAside = false;
    bool anyStaged = false;
    for (const std::string &target : targets) {
        bool aside = false;
        bool staged = false;
        // This first pass only reads. If any name cannot be checked, repair stops before it
        // changes something on partial knowledge.
        if (Status st = probe(setAsideName(target), aside); !st.ok())
            return error("Failed to repair", target, st);
        if (Status st = probe(stagedName(target), staged); !st.ok())
            return error("Failed to repair", target, st);
        anySetAside = anySetAside || aside;
        anyStaged = anyStaged || staged;
    }
    std::string failedPath;
    // With targets a and b, an old copy of a beside a staged b means the swap stopped midway and
    // is rolled back below. An old copy of a with nothing staged means every swap was done.
    if (anySetAside && !anyStaged) {
        // Every staged file was renamed into place: only the clean-up is missing.
        for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
            bool aside = false;
            bool live = false;
            if (Status st = probe(setAsideName(*it), aside); !st.ok())
                return error("Failed to repair", *it, st);
            if (!aside)
                continue;
            if (Status st = probe(*it, live); !st.ok())
                return error("Failed to repair", *it, st);
            // With a live file present the old copy is outdated and is deleted. Without one it is
            // the only version left, so it is moved back under the target's name.
            const Status st = live ? _fs.remove(setAsideName(*it)) : _fs.rename(setAsideName(*it), *it);
            if (!st.ok())
                return error("Failed to repair", *it, st);
        }
        _out << "Repaired: completed the interrupted replace of '" << targets.front() << "'.\n";
        return;
    }
    // Reached when a staged file remains or when no old copy exists. In the second case there is
    // nothing to restore, and only staged leftovers, if any, are removed.
    if (Status st = restoreSetAside(targets, failedPath); !st.ok())
        return error("Failed to repair", failedPath, st);
    if (Status st = removeStaged(targets, failedPath); !st.ok())
        return error("Failed to repair", failedPath, st);
    _out << (anySetAside ? "Repaired: rolled back the interrupted replace of '" : "Repaired: nothing half-done at '")
         << targets.front() << "'.\n";
}

} // namespace afc
