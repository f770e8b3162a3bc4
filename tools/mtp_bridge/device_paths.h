#pragma once
// Device paths as the transport writes them: the first segment names a storage, the rest walk
// its folders ("Internal shared storage/Android/data/...", "mtp-storage-65537/...").

#include "mtp_store.h"

#include <optional>
#include <string>
#include <vector>

namespace mtpbridge {

std::vector<std::string> splitPath(const std::string &path);

// The storage named by a path's first segment: "mtp-storage-<id>", its description, its volume
// identifier; the names the transport uses for the phone's main storage ("Internal shared
// storage", "Internal storage") also reach it when the maker calls it otherwise.
std::optional<StorageRecord> findStorage(MtpStore &store, const std::string &segment);

struct Resolved {
    StorageRecord storage;
    std::optional<ObjectRecord> object; // none: the top of the storage
    uint32_t parent = kStorageTop;      // folder that holds `object`
};

std::optional<ObjectRecord> findChild(MtpStore &store, uint32_t storage, uint32_t parent, const std::string &name);
// Walks the path; none when a segment does not exist (or is a file before the last segment).
std::optional<Resolved> resolve(MtpStore &store, const std::string &path);
Resolved requireExisting(MtpStore &store, const std::string &path);
// Creates every missing folder of parts[1 .. count-1] below the storage; answers the last one.
uint32_t ensureFolders(MtpStore &store, const StorageRecord &storage, const std::vector<std::string> &parts,
                       size_t count);
// Walks parts[1 .. count-1] without creating anything; none when a folder is missing.
std::optional<uint32_t> findFolders(MtpStore &store, const StorageRecord &storage, const std::vector<std::string> &parts,
                                    size_t count);
StorageRecord requireStorage(MtpStore &store, const std::vector<std::string> &parts, const std::string &path);

} // namespace mtpbridge
