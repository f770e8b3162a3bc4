#pragma once
// What the bridge's subcommands need from an MTP device. Two implementations: the phone over
// libmtp, and a local folder (--root) for tests and demonstrations.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mtpbridge {

// A failed operation; `what()` is printed on standard error as the run's reason.
class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const std::string &message, int exitCode = 1)
        : std::runtime_error(message), _exitCode(exitCode) {}
    int exitCode() const { return _exitCode; }

private:
    int _exitCode;
};

// Exit codes the transport does not read but a person at a terminal may.
constexpr int kExitFailure = 1;
constexpr int kExitNotFound = 2;
constexpr int kExitDeviceGone = 3;
constexpr int kExitLocked = 4; // the phone shows no storage (locked, or not in file transfer)
constexpr int kExitUsage = 64;

// The parent id that stands for the top of a storage.
constexpr uint32_t kStorageTop = 0xffffffffu;

struct DeviceRecord {
    std::string id;       // "mtp-VVVV-PPPP-bBUS-dDEV", or the folder device's key
    std::string serial;
    std::string model;
    std::string friendly;
    std::string vendor;
};

struct StorageRecord {
    uint32_t id = 0;
    std::string description;
    std::string volume;
};

struct ObjectRecord {
    uint32_t id = 0;
    std::string name;
    bool folder = false;
    uint64_t size = 0;
    int64_t modified = 0; // seconds since 1970 UTC
};

class MtpStore {
public:
    virtual ~MtpStore() = default;
    // Devices that could be opened; problems with the others go to `diagnostics` (one line each).
    virtual std::vector<DeviceRecord> devices(std::vector<std::string> &diagnostics) = 0;
    // Opens the device whose serial or key is `selector`; throws when it is not connected.
    virtual void open(const std::string &selector) = 0;
    virtual std::vector<StorageRecord> storages() = 0;
    virtual std::vector<ObjectRecord> children(uint32_t storage, uint32_t parent) = 0;
    virtual void download(uint32_t storage, const ObjectRecord &object, const std::string &localPath) = 0;
    // Returns the new object's id.
    virtual uint32_t upload(uint32_t storage, uint32_t parent, const std::string &name, const std::string &localPath,
                            uint64_t size) = 0;
    // Throws RenameRefused when the device answers but does not rename objects, DeviceGone when it
    // no longer answers.
    virtual void rename(uint32_t storage, const ObjectRecord &object, const std::string &newName) = 0;
    virtual void remove(uint32_t storage, const ObjectRecord &object) = 0;
    virtual uint32_t makeFolder(uint32_t storage, uint32_t parent, const std::string &name) = 0;
};

// The phone answered and declined the rename (it is still there).
class RenameRefused : public BridgeError {
public:
    using BridgeError::BridgeError;
};

// The phone stopped answering: nothing more can be done on it in this run.
class DeviceGone : public BridgeError {
public:
    explicit DeviceGone(const std::string &message) : BridgeError(message, kExitDeviceGone) {}
};

std::unique_ptr<MtpStore> makeLibmtpStore();
struct FolderDeviceIdentity {
    std::string serial;
    std::string model;
    std::string friendly;
};


} // namespace mtpbridge
