#pragma once
// What the command interpreter needs from an Apple File Conduit store: one implementation talks
// to a phone through libimobiledevice, one serves a local folder (tests and demonstrations).
// Paths are relative to the store's root (the app container), "/"-separated.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace afc {

// Codes are AFC's own (afc_error_t), so a message names the same number whichever store answered.
enum Code : int {
    kSuccess = 0,
    kUnknownError = 1,
    kReadError = 4,
    kWriteError = 5,
    kInvalidArg = 7,
    kObjectNotFound = 8,
    kObjectIsDir = 9,
    kPermDenied = 10,
    kNotConnected = 11,
    kObjectExists = 16,
    kObjectBusy = 17,
    kNoSpaceLeft = 18,
    kIoError = 20,
    kMuxError = 30,
    kNoMem = 31,
    kDirNotEmpty = 33,
};

struct Status {
    int code = kSuccess;
    std::string detail; // extra words from the store (an OS error text), may be empty
    bool ok() const { return code == kSuccess; }
    static Status fail(int code, std::string detail = {}) { return Status{code, std::move(detail)}; }
};

// "Object not found (8)": the text and number that end every error line. Callers of this tool
// read "not found"/"(8)" as a missing path and "exists"/"(17)" as a folder that is already there,
// so an existing object is reported with the POSIX EEXIST number and a busy one without its bare
// number (AFC's busy code is also 17).
std::string describe(int code);

struct StatInfo {
    bool isDirectory = false;
    bool isLink = false;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    std::uint64_t nlink = 1;
    std::int64_t mtimeNs = 0;
    std::int64_t birthtimeNs = 0;
};

class AfcFileSystem {
public:
    virtual ~AfcFileSystem() = default;

    // Entry names without "." and "..".
    virtual Status readDirectory(const std::string &path, std::vector<std::string> &names) = 0;
    virtual Status stat(const std::string &path, StatInfo &info) = 0;
    virtual Status makeDirectory(const std::string &path) = 0;
    // One file or one empty folder.
    virtual Status remove(const std::string &path) = 0;
    // Replaces an existing file at `to`.
    virtual Status rename(const std::string &from, const std::string &to) = 0;
    // Streams the file's bytes to `sink` in chunks; a false answer from the sink stops with kWriteError.
    virtual Status readFile(const std::string &path, const std::function<bool(const char *, std::size_t)> &sink) = 0;
    // Creates or truncates `path` and fills it from `source`, which answers how many bytes it put
    // into the buffer (0 at the end, negative on a local read failure).
    virtual Status writeFile(const std::string &path, const std::function<long(char *, std::size_t)> &source) = 0;
};

} // namespace afc
