/*
 * Runs a small line-based command language against a file store. Each input line is split into
 * words, the first word picks the command, and the command calls the store and writes its answer
 * or an error line to one output stream. A failed command does not end the session: it sets a
 * shared flag that becomes the exit code once the input ends. Folder transfers walk the tree
 * recursively and stop at the first entry that fails. Local system errors are translated into the
 * store's codes, so both sides end up in the same kind of message.
 */
#include "afc_interpreter.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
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
    // The enum value is 16 but the text says 17, so the printed number cannot be turned back into
    // a Code.
    case kObjectExists: return "Object exists (17)";
    case kObjectBusy: return "Object busy (AFC code 17)";
    case kNoSpaceLeft: return "No space left on device (18)";
    case kIoError: return "I/O error (20)";
    case kMuxError: return "Connection to the device lost (30)";
    case kNoMem: return "Out of memory (31)";
    case kDirNotEmpty: return "Directory not empty (33)";
    // Codes outside the enum keep their number: 12 gives "AFC error (12)".
    default: return "AFC error (" + std::to_string(code) + ")";
    }
}

// Splits at blanks outside double quotes, so get "my file" x gives three words. Returns nothing
// when a quote is still open at the end, which callers must keep apart from an empty list for a
// blank line.
std::optional<std::vector<std::string>> splitCommandLine(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() because a quoted empty string is a word of its own: ls "" gives
    // two words, the second one empty.
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a backslash escapes just a quote or another backslash; in "a\b" it
            // stays as it is. Outside quotes it is an ordinary character.
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
                word += line[++i];
            } else if (c == '"') {
                // Closing the quote does not end the word, so "my dir"/a becomes the single word
                // my dir/a.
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
            // The string may just have been moved from, which leaves its content unspecified;
            // clearing makes it reliably empty for the next word.
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    // A last word with no blank after it is still pending here.
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

namespace {

// Trailing slashes are dropped first, so "docs/maps/" gives "maps". The loop keeps a lone "/",
// whose name then comes out empty.
std::string baseName(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "docs/a.kmz" gives "docs". A name without a slash gives an empty string, which joinPath treats
// as the root.
std::string dirName(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash);
}

std::string joinPath(const std::string &dir, const std::string &name)
{
    // An empty folder adds no slash, so names in the store's root stay relative.
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// The same columns as "ls -l": mode, links, owner, group, size, then the date as "DD Mon YYYY HH:MM:SS".
std::string longListingLine(const std::string &name, const StatInfo &info)
{
    // The store counts in nanoseconds, so 1500000000 becomes second 1. The date is then formatted
    // in UTC and does not depend on the computer's time zone.
    const std::time_t seconds = static_cast<std::time_t>(info.mtimeNs / 1000000000LL);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%d %b %Y %H:%M:%S", &tm);
    // StatInfo has no permission bits or owner, so these columns are fixed texts chosen by the
    // kind of entry.
    const char *mode = info.isDirectory ? "drwxr-xr-x" : (info.isLink ? "lrwxr-xr-x" : "-rw-r--r--");
    return std::string(mode) + " " + std::to_string(info.nlink) + " mobile mobile " + std::to_string(info.size) + " "
           + date + " " + name;
}

// Maps errno values to the store's codes and keeps the system's own words as detail. A path that
// runs through a plain file (ENOTDIR) counts as not found.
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

// Lets a unique_ptr close the file on each way out of a function. The deleter is not called for a
// null pointer, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

// Drops the command word and the dash words before the first path. In "get -rf a -b" the words
// left are a and -b, and a lone "-" counts as a path. The flags are not checked, so a misspelt one
// is ignored.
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

// Builds lines such as "Error: Failed to remove 'a.txt': Object not found (8)", with the store's
// detail before the final text if there is one. It also marks the whole session as failed.
void Interpreter::error(const std::string &what, const std::string &path, const Status &status)
{
    _failed = true;
    _out << "Error: " << what << " '" << path << "'";
    if (!status.detail.empty())
        _out << ": " << status.detail;
    _out << ": " << describe(status.code) << "\n";
}

int Interpreter::run(std::istream &in)
{
    std::string line;
    while (std::getline(in, line)) {
        if (!execute(line))
            break;
        // Flushing after each command lets a program on the other end of a pipe read the answer
        // before it sends the next line.
        _out.flush();
    }
    _out.flush();
    // One failed command is enough for exit code 1, even if later ones succeed.
    return _failed ? 1 : 0;
}

// The result says whether to go on reading, not whether the command worked: false comes from exit
// and quit alone.
bool Interpreter::execute(const std::string &line)
{
    const auto words = splitCommandLine(line);
    if (!words) {
        _failed = true;
        _out << "Error: unterminated quote in command: " << line << "\n";
        return true;
    }
    // Blank lines end here, before the hook and the prompt, so they leave no trace in the output.
    if (words->empty())
        return true;
    if (_beforeCommand)
        _beforeCommand();
    // The prompt is written after the line has been read, so it marks where the answer to a
    // command begins.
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
    else if (command == "help")
        _out << "Commands: ls [-l] PATH, info PATH, get [-rf] DEVICE_PATH LOCAL_PATH, "
                "put [-rf] LOCAL_PATH DEVICE_PATH, mkdir PATH, rm PATH, mv FROM TO, exit\n";
    else
        _out << "Unknown command '" << command << "'.\n";
    return true;
}

void Interpreter::list(const std::vector<std::string> &args)
{
    bool longFormat = false;
    // This looks at all words, so "ls docs -l" works too, although withoutFlags would keep a dash
    // word that follows the path.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "-l")
            longFormat = true;
    const auto rest = withoutFlags(args);
    // Without a path the store's root is listed, which is the empty string.
    const std::string path = rest.empty() ? std::string() : rest[0];
    std::vector<std::string> names;
    if (Status st = _fs.readDirectory(path, names); !st.ok())
        return error("Failed to read directory", path, st);
    for (const auto &name : names) {
        if (!longFormat) {
            _out << name << "\n";
            continue;
        }
        StatInfo info;
        if (_fs.stat(joinPath(path, name), info).ok())
            _out << longListingLine(name, info) << "\n";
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
    // A directory is tested before a link, so an entry flagged as both is reported as a directory,
    // as in the long listing.
    const char *ifmt = st.isDirectory ? "S_IFDIR" : (st.isLink ? "S_IFLNK" : "S_IFREG");
    // The text form carries three of the fields. The modification time is in nanoseconds in both
    // forms.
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

// Copies one file, or a folder with its content, and returns the first failure. Entries copied
// before that stay on the local disk.
Status Interpreter::getRecursive(const std::string &devicePath, const std::string &localPath)
{
    StatInfo st;
    if (Status status = _fs.stat(devicePath, st); !status.ok())
        return status;
    if (st.isDirectory) {
        // A local folder that is already there is accepted, so a repeated get merges into it.
        if (::mkdir(localPath.c_str(), 0755) != 0 && errno != EEXIST)
            return localStatus(errno);
        std::vector<std::string> names;
        if (Status status = _fs.readDirectory(devicePath, names); !status.ok())
            return status;
        for (const auto &name : names)
            if (Status status = getRecursive(joinPath(devicePath, name), joinPath(localPath, name)); !status.ok())
                return status;
        return {};
    }
    FilePtr out(std::fopen(localPath.c_str(), "wb"));
    if (!out)
        return localStatus(errno);
    bool writeFailed = false;
    Status status = _fs.readFile(devicePath, [&](const char *data, std::size_t size) {
        // A short write makes the sink answer false, which tells the store to stop sending data
        // that can no longer be saved.
        writeFailed = std::fwrite(data, 1, size, out.get()) != size;
        return !writeFailed;
    });
    // Bytes may still sit in the stream's buffer, so a full disk may show up only now. The stream
    // is flushed before closing because the deleter ignores the result of fclose.
    if (std::fflush(out.get()) != 0)
        writeFailed = true;
    out.reset();
    // An error from the store takes precedence; the local write failure is used when the store
    // itself saw nothing wrong.
    if (status.ok() && writeFailed)
        status = Status::fail(kWriteError, "cannot write the local file");
    // Removes the incomplete file, so that it cannot be taken for a finished copy. The stream has
    // been closed just before.
    if (!status.ok())
        std::remove(localPath.c_str());
    return status;
}

void Interpreter::get(const std::vector<std::string> &args)
{
    const auto rest = withoutFlags(args);
    if (rest.empty() || rest.size() > 2) {
        _failed = true;
        _out << "Error: usage: get [-rf] DEVICE_PATH [LOCAL_PATH]\n";
        return;
    }
    std::string local = rest.size() == 2 ? rest[1] : baseName(rest[0]);
    struct stat localInfo {};
    // An existing local folder receives the item under its own name: "get docs/a.kmz /tmp" writes
    // /tmp/a.kmz. This holds for device folders as well, unlike in put.
    if (::stat(local.c_str(), &localInfo) == 0 && S_ISDIR(localInfo.st_mode))
        local = joinPath(local, baseName(rest[0]));
    if (Status status = getRecursive(rest[0], local); !status.ok())
        error("Failed to get", rest[0], status);
}

// A write never lands on the target itself: the bytes go to a hidden name beside it and replace
// the target in one rename once they are all there, so an interrupted transfer leaves the old file.
Status Interpreter::putFile(const std::string &localPath, const std::string &devicePath)
{
    // The local file is opened before the store is touched, so a wrong local path changes nothing
    // on the device.
    FilePtr in(std::fopen(localPath.c_str(), "rb"));
    if (!in)
        return Status::fail(kReadError, std::string("cannot open local file ") + localPath + ": " + std::strerror(errno));
    const std::string dir = dirName(devicePath);
    // For "docs/a.kmz" this is "docs/.a.kmz.afcclient-part". Staying in the same folder means that
    // the final rename does not need a second folder.
    const std::string temp = joinPath(dir, "." + baseName(devicePath) + ".afcclient-part");
    Status status = _fs.writeFile(temp, [&](char *buffer, std::size_t size) -> long {
        const std::size_t n = std::fread(buffer, 1, size, in.get());
        // A read that fails after some bytes still delivers them; the error is reported by the
        // next call that gets none. Zero without an error means the end of the file.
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

// Since stat follows links, a local link to a folder is uploaded as a folder. The first failure
// ends the walk, and files already sent stay on the device.
Status Interpreter::putRecursive(const std::string &localPath, const std::string &devicePath)
{
    struct stat localInfo {};
    if (::stat(localPath.c_str(), &localInfo) != 0)
        return Status::fail(kReadError, std::string("cannot read local path ") + localPath + ": " + std::strerror(errno));
    if (!S_ISDIR(localInfo.st_mode))
        return putFile(localPath, devicePath);
    // An existing device folder is no failure here, so its content is merged with the local one.
    if (Status status = _fs.makeDirectory(devicePath); !status.ok() && status.code != kObjectExists)
        return status;
    // The handle is closed on each return. It stays open while subfolders are handled, so the
    // depth of the tree decides how many are open at once.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(localPath.c_str()), ::closedir);
    if (!dir)
        return localStatus(errno);
    while (dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Without this test the walk would enter the same folder again through "." and climb out
        // of it through "..".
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
    if (_fs.stat(target, st).ok() && st.isDirectory) {
        struct stat localInfo {};
        // A file sent to an existing folder goes inside it: "put a.kmz docs" writes docs/a.kmz. A
        // local folder is merged into the target instead, so "put maps docs" adds no docs/maps.
        if (::stat(rest[0].c_str(), &localInfo) != 0 || !S_ISDIR(localInfo.st_mode))
            target = joinPath(target, baseName(rest[0]));
    }
    // The line names the device path. If the local side could not be read, the local path is in
    // the detail.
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
    // Unlike put, this reports a folder that already exists as an error, and the line then ends in
    // "(17)".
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
    // There is no recursion here: "rm -rf docs" loses its flag and asks the store for one removal,
    // which covers a file or an empty folder.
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
    // Both paths go to the store as given. An existing folder as the target does not get the
    // source's name appended, unlike in get and put.
    if (Status status = _fs.rename(rest[0], rest[1]); !status.ok())
        error("Failed to rename", rest[0], status);
}

} // namespace afc
