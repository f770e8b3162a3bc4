/*
 * Serves file operations from a folder on this computer, with faults injected on request. Each
 * operation first asks checkConnected, then maps its path below the root with resolve, makes the
 * system call and turns a failure into a Status. A success ends in done, which counts it by kind
 * and may then kill the process or drop the connection. Once _disconnected is set nothing here
 * clears it, so each later call fails with kMuxError before it touches the disk.
 */
#include "local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace afc {

namespace {

Status fromErrno(int err)
{
    switch (err) {
    case ENOENT: case ENOTDIR: return Status::fail(kObjectNotFound);
    case EEXIST: return Status::fail(kObjectExists);
    case EACCES: case EPERM: return Status::fail(kPermDenied, std::strerror(err));
    case EISDIR: return Status::fail(kObjectIsDir);
    case ENOTEMPTY: return Status::fail(kDirNotEmpty);
    case ENOSPC: return Status::fail(kNoSpaceLeft);
    default: return Status::fail(kIoError, std::strerror(err));
    }
}

std::int64_t nanoseconds(const timespec &ts)
{
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Closes the descriptor on each way out of readFile and writeFile; a negative value from a failed
// open is left alone. It must not be copied, or the same number would be closed twice.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<std::string> LocalFileSystem::resolve(const std::string &path) const
{
    // Rebuilds the path segment by segment: with the root /srv/app, "/a//./b/" gives /srv/app/a/b
    // and an empty path gives the root itself. A ".." is refused even in "a/../b", which would
    // stay inside.
    std::string result = _root;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string segment = path.substr(start, end - start);
        if (segment == "..")
            return std::nullopt;
        if (!segment.empty() && segment != ".")
            result += "/" + segment;
        start = end + 1;
    }
    return result;
}

Status LocalFileSystem::checkConnected() const
{
    return _disconnected ? Status::fail(kMuxError) : Status{};
}

void LocalFileSystem::done(const char *kind)
{
    // The fault fires when the count equals its limit, so a limit of 0 leaves it off. The
    // operation that reaches the limit still reports success; a lost connection shows from the
    // next one on.
    const int count = ++_counts[kind];
    if (_killAfter.second > 0 && _killAfter.first == kind && count == _killAfter.second)
        ::kill(::getpid(), SIGKILL);
    if (_goneAfter.second > 0 && _goneAfter.first == kind && count == _goneAfter.second)
        _disconnected = true;
}

Status LocalFileSystem::readDirectory(const std::string &path, std::vector<std::string> &names)
{
    if (Status st = checkConnected(); !st.ok())
        return st;
    const auto local = resolve(path);
    if (!local)
        return Status::fail(kInvalidArg);
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(local->c_str()), ::closedir);
    if (!dir)
        return fromErrno(errno);
    // Cleared only once the folder is open, so a failed call leaves the caller's list as it was.
    names.clear();
    while (dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    done("readdir");
    return {};
}

Status LocalFileSystem::stat(const std::string &path, StatInfo &info)
{
    if (Status st = checkConnected(); !st.ok())
        return st;
    const auto local = resolve(path);
    if (!local)
        return Status::fail(kInvalidArg);
    // Checked before the disk is asked, so a matching path fails whether or not it exists, and the
    // failed call is not counted.
    if (!_statFailure.empty() && path.find(_statFailure) != std::string::npos)
        return Status::fail(kIoError, "injected stat failure");
    struct stat st {};
    // lstat describes a link itself instead of its target; with a call that follows links, isLink
    // could not become true.
    if (::lstat(local->c_str(), &st) != 0)
        return fromErrno(errno);
    done("stat");
    info.isDirectory = S_ISDIR(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.blocks = static_cast<std::uint64_t>(st.st_blocks);
    info.nlink = static_cast<std::uint64_t>(st.st_nlink);
    info.mtimeNs = nanoseconds(st.st_mtim);
    info.birthtimeNs = nanoseconds(st.st_ctim);
    return {};
}

Status LocalFileSystem::makeDirectory(const std::string &path)
{
    if (Status st = checkConnected(); !st.ok())
        return st;
    const auto local = resolve(path);
    if (!local)
        return Status::fail(kInvalidArg);
    if (::mkdir(local->c_str(), 0755) != 0)
        return fromErrno(errno);
    done("mkdir");
    return {};
}

Status LocalFileSystem::remove(const std::string &path)
{
    if (Status st = checkConnected(); !st.ok())
        return st;
    const auto local = resolve(path);
    // For paths such as "" or "/" resolve returns the root unchanged; refusing it keeps the served
    // folder itself in place.
    if (!local || *local == _root)
        return Status::fail(kInvalidArg);
    if (::unlink(local->c_str()) == 0) {
        done("remove");
        return {};
    }
    // unlink refuses a folder with EISDIR on Linux and EPERM by POSIX, so only then is rmdir
    // tried. If that fails too, its errno is the one reported, such as ENOTEMPTY for a folder with
    // entries.
    if (errno == EISDIR || errno == EPERM) {
        if (::rmdir(local->c_str()) == 0) {
            done("remove");
            return {};
        }
    }
    return fromErrno(errno);
}

Status LocalFileSystem::rename(const std::string &from, const std::string &to)
{
    if (Status st = checkConnected(); !st.ok())
        return st;
    const auto a = resolve(from);
    const auto b = resolve(to);
    if (!a || !b)
        return Status::fail(kInvalidArg);
    if (::rename(a->c_str(), b->c_str()) != 0)
        return fromErrno(errno);
    done("rename");
    return {};
}

Status LocalFileSystem::readFile(const std::string &path, const std::function<bool(const char *, std::size_t)> &sink)
{
    if (Status st = checkConnected(); !st.ok())
        return st;
    const auto local = resolve(path);
    if (!local)
        return Status::fail(kInvalidArg);
    FdCloser fd{::open(local->c_str(), O_RDONLY)};
    if (fd.fd < 0)
        return fromErrno(errno);
    // Opening a folder with O_RDONLY succeeds, so this case has to be asked for separately.
    struct stat st {};
    if (::fstat(fd.fd, &st) == 0 && S_ISDIR(st.st_mode))
        return Status::fail(kObjectIsDir);
    char buffer[65536];
    std::uint64_t delivered = 0;
    for (;;) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0)
            return Status::fail(kReadError, std::strerror(errno));
        if (n == 0) {
            done("read");
            return {};
        }
        // With a limit of 70000 the first full block of 65536 passes whole; the second is cut to
        // 4464 bytes, which still reach the sink before the process dies.
        const bool kill = _killAtRead && delivered + static_cast<std::uint64_t>(n) >= *_killAtRead;
        if (kill)
            n = static_cast<ssize_t>(*_killAtRead - delivered);
        if (n > 0 && !sink(buffer, static_cast<std::size_t>(n)))
            return Status::fail(kWriteError, "cannot write the local file");
        delivered += static_cast<std::uint64_t>(n);
        if (kill)
            ::kill(::getpid(), SIGKILL);
    }
}

Status LocalFileSystem::writeFile(const std::string &path, const std::function<long(char *, std::size_t)> &source)
{
    if (Status st = checkConnected(); !st.ok())
        return st;
    const auto local = resolve(path);
    if (!local)
        return Status::fail(kInvalidArg);
    if (!_writeFailure.empty() && path.find(_writeFailure) != std::string::npos)
        return Status::fail(kNoSpaceLeft, "injected write failure");
    // O_TRUNC empties an existing target before the first byte arrives, so a cut transfer leaves a
    // short file under this name.
    FdCloser fd{::open(local->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (fd.fd < 0)
        return fromErrno(errno);
    char buffer[65536];
    std::uint64_t written = 0;
    for (;;) {
        const long n = source(buffer, sizeof buffer);
        if (n < 0)
            return Status::fail(kReadError, "cannot read the local file");
        if (n == 0)
            break;
        std::size_t count = static_cast<std::size_t>(n);
        bool interrupt = false;
        // At a limit of 100000 the second full block of 65536 is cut to 34464 bytes and the
        // connection drops. A file of exactly 100000 bytes passes, whereas the kill limit below
        // uses >= and also strikes at an exact end.
        if (_interruptAfter && written + count > *_interruptAfter) {
            count = static_cast<std::size_t>(*_interruptAfter - written);
            interrupt = true;
        }
        const bool kill = _killAtWrite && written + count >= *_killAtWrite;
        if (kill) {
            count = static_cast<std::size_t>(*_killAtWrite - written);
            interrupt = false;
        }
        if (count > 0 && ::write(fd.fd, buffer, count) != static_cast<ssize_t>(count))
            return fromErrno(errno);
        written += count;
        if (kill)
            ::kill(::getpid(), SIGKILL);
        if (interrupt) {
            _disconnected = true;
            return Status::fail(kMuxError);
        }
    }
    // Synced before done, so that a kill counted on "write" comes after the whole file was handed
    // to the disk.
    if (::fsync(fd.fd) != 0)
        return fromErrno(errno);
    done("write");
    return {};
}

} // namespace afc
