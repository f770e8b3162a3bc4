#pragma once
// Serves a local folder as the app's container, for tests and demonstrations. It can inject the
// faults a phone produces: a connection lost in the middle of a write, after which every further
// operation fails as it would over a pulled cable.

#include "afc_file_system.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace afc {

class LocalFileSystem : public AfcFileSystem {
public:
    explicit LocalFileSystem(std::string root) : _root(std::move(root)) {}

    // The connection is lost once this many bytes of one file have been written.
    void setInterruptWriteAfter(std::optional<std::uint64_t> bytes) { _interruptAfter = bytes; }
    // The process is killed (SIGKILL) once this many bytes of a written / read file have passed.
    void setKillAtWriteByte(std::optional<std::uint64_t> bytes) { _killAtWrite = bytes; }
    void setKillAtReadByte(std::optional<std::uint64_t> bytes) { _killAtRead = bytes; }
    // After `count` successful operations of a kind ("rename", "remove", "write", "read", "stat",
    // "readdir", "mkdir") the connection is lost, or the process is killed.
    void setGoneAfterOperation(std::string kind, int count) { _goneAfter = {std::move(kind), count}; }
    void setKillAfterOperation(std::string kind, int count) { _killAfter = {std::move(kind), count}; }
    // stat of a path containing this text fails with an I/O error (an entry a listing cannot read).
    void setStatFailure(std::string substring) { _statFailure = std::move(substring); }
    // Writing a file whose path contains this text fails as on a full phone.
    void setWriteFailure(std::string substring) { _writeFailure = std::move(substring); }
    // From now on every operation fails as over a pulled cable.
    void disconnect() { _disconnected = true; }

    Status readDirectory(const std::string &path, std::vector<std::string> &names) override;
    Status stat(const std::string &path, StatInfo &info) override;
    Status makeDirectory(const std::string &path) override;
    Status remove(const std::string &path) override;
    Status rename(const std::string &from, const std::string &to) override;
    Status readFile(const std::string &path, const std::function<bool(const char *, std::size_t)> &sink) override;
    Status writeFile(const std::string &path, const std::function<long(char *, std::size_t)> &source) override;

private:
    // Folder path under the root; nullopt for a path that climbs out of it.
    std::optional<std::string> resolve(const std::string &path) const;
    Status checkConnected() const;
    // Counts a successful operation for the step faults.
    void done(const char *kind);

    std::string _root;
    std::optional<std::uint64_t> _interruptAfter;
    std::optional<std::uint64_t> _killAtWrite;
    std::optional<std::uint64_t> _killAtRead;
    std::pair<std::string, int> _goneAfter{{}, 0};
    std::pair<std::string, int> _killAfter{{}, 0};
    std::string _statFailure;
    std::string _writeFailure;
    std::map<std::string, int> _counts;
    bool _disconnected = false;
};

} // namespace afc
