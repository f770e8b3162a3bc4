#pragma once
// Serves a local folder as the app's container, for tests and demonstrations. It can inject the
// faults a phone produces: a connection lost in the middle of a write, after which every further
// operation fails as it would over a pulled cable.

#include "afc_file_system.h"

#include <optional>

namespace afc {

class LocalFileSystem : public AfcFileSystem {
public:
    explicit LocalFileSystem(std::string root) : _root(std::move(root)) {}

    // The connection is lost once this many bytes of one file have been written.
    void setInterruptWriteAfter(std::optional<std::uint64_t> bytes) { _interruptAfter = bytes; }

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

    std::string _root;
    std::optional<std::uint64_t> _interruptAfter;
    bool _disconnected = false;
};

} // namespace afc
