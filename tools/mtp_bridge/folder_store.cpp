/*
 * Serves the subfolders of a local directory as the storages of one phone, with plain file calls
 * in place of MTP. Objects get a number the first time a listing, upload or new folder meets their
 * path; later calls turn that number back into the path, so an id means something only to the
 * store that gave it and a caller must list or create before it can act on an object. The four
 * changing calls first pass through one step counter, where a planned fault strikes before the
 * disk is touched. Once a fault has made the phone go away, listings, transfers and changes fail
 * for the rest of the run.
 */
#include "folder_store.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace mtpbridge {

namespace fs = std::filesystem;

namespace {

// The result depends on nothing but the bytes, so the same root gives the same device id in every
// run, which std::hash does not promise. The loop variable is unsigned because a negative char
// would be sign-extended and change the upper bits as well.
uint32_t fnv1a(const std::string &text)
{
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

class FolderStore : public MtpStore {
public:
    FolderStore(std::string root, FolderDeviceIdentity identity, Fault fault)
        : _root(std::move(root)), _identity(std::move(identity)), _fault(std::move(fault))
    {
    }

    std::vector<DeviceRecord> devices(std::vector<std::string> &diagnostics) override
    {
        // A missing root is a diagnostic with an empty list here, while open() turns the same
        // state into an error with the exit code for a device that is gone.
        if (!fs::is_directory(_root)) {
            diagnostics.push_back("No raw devices found.");
            return {};
        }
        return {record()};
    }

    void open(const std::string &selector) override
    {
        if (!fs::is_directory(_root))
            throw BridgeError("No raw devices found: device not found: " + selector, kExitDeviceGone);
        const DeviceRecord me = record();
        if (selector != me.serial && selector != me.id)
            throw BridgeError("device not found: " + selector, kExitDeviceGone);
        // What libmtp's open costs a phone: device info, session, 28 property descriptions,
        // storage ids and one storage info each.
        countOperations(31 + static_cast<long long>(storages().size()) + 1);
    }

    std::vector<StorageRecord> storages() override
    {
        requirePresent();
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code given, a root that cannot be opened yields an empty range, so the
        // answer is no storages and not an exception.
        for (const auto &entry : fs::directory_iterator(_root, ec)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory() && !name.empty() && name[0] != '.')
                names.push_back(name);
        }
        // Directory order is unspecified and the ids come from the position, so the names are
        // sorted before numbering. With "disk" and "sdcard", index 0 gives 0x00010001 and index 1
        // gives 0x00020001; the ids hold while the set of folders stays the same.
        std::sort(names.begin(), names.end());
        std::vector<StorageRecord> storages;
        for (size_t i = 0; i < names.size(); ++i)
            storages.push_back({static_cast<uint32_t>(((i + 1) << 16) | 1u), names[i], std::string()});
        return storages;
    }

    std::vector<ObjectRecord> children(uint32_t storage, uint32_t parent) override
    {
        requirePresent();
        const fs::path folder = pathOf(storage, parent);
        std::vector<ObjectRecord> out;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(folder, ec)) {
            const fs::path path = entry.path();
            struct stat info {};
            // lstat does not follow links, so a symbolic link is seen as one and left out, as is
            // an entry that vanished since the directory was read.
            if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
                continue;
            ObjectRecord record;
            record.id = idFor(path);
            record.name = path.filename().string();
            record.folder = S_ISDIR(info.st_mode);
            // The size a file system reports for a directory is its own bookkeeping, so folders
            // answer 0.
            record.size = record.folder ? 0 : static_cast<uint64_t>(info.st_size);
            record.modified = static_cast<int64_t>(info.st_mtime);
            out.push_back(record);
        }
        std::sort(out.begin(), out.end(), [](const ObjectRecord &a, const ObjectRecord &b) { return a.name < b.name; });
        countOperations(1 + static_cast<long long>(out.size())); // the handles, then one info each
        return out;
    }

    void download(uint32_t storage, const ObjectRecord &object, const std::string &localPath) override
    {
        // Reading is no device change: it is not counted as a step and no fault strikes here, but
        // a phone that an earlier step took away is noticed.
        requirePresent();
        countOperations(1);
        std::error_code ec;
        fs::copy_file(pathOf(storage, object.id), localPath, fs::copy_options::overwrite_existing, ec);
        if (ec)
            throw BridgeError("LIBMTP_Get_File_To_File failed: " + ec.message());
    }

    uint32_t upload(uint32_t storage, uint32_t parent, const std::string &name, const std::string &localPath,
                    uint64_t size) override
    {
        // The step comes before the target is opened, because opening truncates it: a fault that
        // kills, hangs or removes the phone here leaves an existing file of that name as it was.
        const bool cut = step(true);
        const fs::path target = pathOf(storage, parent) / name;
        std::ifstream in(localPath, std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!in || !out)
            throw BridgeError("LIBMTP_Send_File_From_File failed: cannot open " + target.string());
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cut) {
            // The first half stays on disk under the target name, as after a broken transfer: 9
            // bytes leave 4. No id is given out for it; a later listing will find it.
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
            out.close();
            throw BridgeError(_fault.message.empty()
                                  ? "LIBMTP_Send_File_From_File: PTP_ERROR_IO: the device stopped answering during the transfer"
                                  : _fault.message,
                              _fault.exitCode);
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // The stream is closed before this test so that a failed flush shows too. A local file
        // whose length differs from the announced size also fails, although its bytes are already
        // written.
        if (!out || bytes.size() != size)
            throw BridgeError("LIBMTP_Send_File_From_File failed: short write to " + target.string());
        return idFor(target);
    }

    void rename(uint32_t storage, const ObjectRecord &object, const std::string &newName) override
    {
        // Counted before the refusal, so a refused rename also moves the numbering that `after`
        // refers to.
        step(false);
        if (_fault.refuseRename) {
            // A phone that refuses renames still answers; one that is gone does not.
            requirePresent();
            throw RenameRefused(_fault.message.empty() ? "LIBMTP_Set_File_Name: operation not supported" : _fault.message);
        }
        const fs::path from = pathOf(storage, object.id);
        const fs::path to = from.parent_path() / newName;
        std::error_code ec;
        // MTP renames an object in place and never over another one.
        if (fs::exists(fs::symlink_status(to)))
            throw BridgeError("LIBMTP_Set_File_Name failed: an object named " + newName + " exists");
        fs::rename(from, to, ec);
        if (ec)
            throw BridgeError("LIBMTP_Set_File_Name failed: " + ec.message());
        // The object keeps its id under its new name, as on a phone.
        _ids.erase(from.string());
        _ids[to.string()] = object.id;
        _paths[object.id] = to;
    }

    void remove(uint32_t storage, const ObjectRecord &object) override
    {
        step(false);
        std::error_code ec;
        // An object that is already missing sets no error, and a folder that still has content
        // does.
        fs::remove(pathOf(storage, object.id), ec);
        if (ec)
            throw BridgeError("LIBMTP_Delete_Object failed: " + ec.message());
    }

    uint32_t makeFolder(uint32_t storage, uint32_t parent, const std::string &name) override
    {
        step(false);
        const fs::path folder = pathOf(storage, parent) / name;
        std::error_code ec;
        // A directory that exists already is no error and its known id is returned; a missing
        // parent is one, since only the last level is created.
        fs::create_directory(folder, ec);
        if (ec)
            throw BridgeError("LIBMTP_Create_Folder failed: " + ec.message());
        return idFor(folder);
    }

private:
    void requirePresent() const
    {
        if (_gone)
            throw DeviceGone("device not found: the phone stopped answering (LIBMTP PTP_ERROR_IO)");
    }

    // Counts one change to the device and lets the planned fault strike; answers whether this
    // upload is to be cut half-way.
    bool step(bool upload)
    {
        requirePresent();
        countOperations(upload ? 2 : 1); // an upload is the object's info, then its data
        const int index = _steps++;
        // Steps are numbered from 0, so with after = 2 the steps 0 and 1 pass and the third change
        // is the first one due.
        const bool due = _fault.after >= 0 && index >= _fault.after;
        switch (_fault.mode) {
        case Fault::Mode::gone:
            if (due) {
                _gone = true;
                requirePresent();
            }
            break;
        case Fault::Mode::kill:
            // The test is for equality, so with no step given (-1) it is never true. SIGKILL runs
            // no destructors or exit handlers, so nothing is tidied up.
            if (index == _fault.after)
                ::kill(::getpid(), SIGKILL);
            break;
        case Fault::Mode::hang:
            if (index == _fault.after) {
                // pause() returns after a handled signal, and the loop makes the hang outlast
                // that.
                for (;;)
                    ::pause();
            }
            break;
        case Fault::Mode::interrupt:
            // Only uploads can be cut, and one per run. Without a step number the first upload is
            // hit; with after = 1 and the order upload, rename, upload, it is the second upload,
            // since step 1 is a rename.
            if (upload && !_cutDone && (_fault.after < 0 || due)) {
                _cutDone = true;
                return true;
            }
            break;
        default:
            break;
        }
        return false;
    }

    DeviceRecord record() const
    {
        DeviceRecord r;
        // The remainder plus 2 gives a device number from 2 to 101. The root is hashed as it was
        // typed, so "dir" and "dir/" can get different ids.
        r.id = "mtp-1d6b-0104-b1-d" + std::to_string(fnv1a(_root) % 100 + 2);
        r.serial = _identity.serial;
        r.model = _identity.model;
        r.friendly = _identity.friendly;
        r.vendor = "ZelvoBridge";
        return r;
    }

    fs::path pathOf(uint32_t storage, uint32_t object)
    {
        if (object != kStorageTop) {
            const auto it = _paths.find(object);
            if (it == _paths.end())
                throw BridgeError("unknown object id " + std::to_string(object));
            return it->second;
        }
        // The top of a storage has no entry in the maps; its path is found by listing the storages
        // again and matching the id.
        for (const StorageRecord &s : storages()) {
            if (s.id == storage)
                return fs::path(_root) / s.description;
        }
        throw BridgeError("unknown storage id " + std::to_string(storage));
    }

    uint32_t idFor(const fs::path &path)
    {
        const std::string key = path.string();
        const auto it = _ids.find(key);
        if (it != _ids.end())
            return it->second;
        const uint32_t id = _nextId++;
        _ids[key] = id;
        _paths[id] = path;
        return id;
    }

    std::string _root;
    FolderDeviceIdentity _identity;
    Fault _fault;
    // The two maps mirror each other, path to id and id to path; a rename must update both or the
    // object's id would lead to its old place.
    std::map<std::string, uint32_t> _ids;
    std::map<uint32_t, fs::path> _paths;
    uint32_t _nextId = 1;
    int _steps = 0;
    bool _gone = false;
    bool _cutDone = false;
};

} // namespace

std::unique_ptr<MtpStore> makeFolderStore(const std::string &root, const FolderDeviceIdentity &identity,
                                          const Fault &fault)
{
    return std::make_unique<FolderStore>(root, identity, fault);
}

} // namespace mtpbridge
