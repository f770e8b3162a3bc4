/*
 * Turns a written device path into records of an MtpStore by listing one folder per segment.
 * splitPath cuts the text, findStorage matches the first part, and findChild steps down one level
 * at a time from kStorageTop. resolve and requireExisting look up something that should already
 * exist, while ensureFolders and findFolders stop before `count`, so a caller can leave off the
 * final name. No state is kept here between calls, so every lookup asks the store again.
 */
#include "device_paths.h"

#include <algorithm>
#include <cctype>

namespace mtpbridge {

std::vector<std::string> splitPath(const std::string &path)
{
    // Empty pieces are dropped: "/disk//a\b/" gives "disk", "a", "b", and "/" gives no parts at
    // all.
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

// The storage named by the first path segment: its description ("Internal shared storage",
// "disk", ...), its volume identifier, or "mtp-storage-<id>".
std::optional<StorageRecord> findStorage(MtpStore &store, const std::string &segment)
{
    const std::vector<StorageRecord> storages = store.storages();
    const std::string idPrefix = "mtp-storage-";
    // The prefix settles the matter: an unknown number answers none without trying descriptions.
    // Numbers are compared as text, so "mtp-storage-065537" does not find id 65537 and a
    // non-numeric tail cannot throw.
    if (segment.rfind(idPrefix, 0) == 0) {
        const std::string number = segment.substr(idPrefix.size());
        for (const StorageRecord &s : storages) {
            if (std::to_string(s.id) == number)
                return s;
        }
        return std::nullopt;
    }
    for (const StorageRecord &s : storages) {
        if (s.description == segment)
            return s;
    }
    // A separate pass, so a description match on a later storage still beats a volume match on an
    // earlier one.
    for (const StorageRecord &s : storages) {
        if (!s.volume.empty() && s.volume == segment)
            return s;
    }
    // Pixel phones and DJI controllers say "Internal shared storage", Samsung phones "Internal
    // storage": either name finds the phone's built-in storage.
    if (segment == "Internal shared storage" || segment == "Internal storage") {
        // Reached only when no exact name matched; the first description containing "internal" in
        // any letter case wins.
        for (const StorageRecord &s : storages) {
            std::string lower = s.description;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (lower.find("internal") != std::string::npos)
                return s;
        }
    }
    return std::nullopt;
}


std::optional<ObjectRecord> findChild(MtpStore &store, uint32_t storage, uint32_t parent, const std::string &name)
{
    // The comparison is exact, letter case included; among children with equal names the first one
    // listed wins.
    for (const ObjectRecord &child : store.children(storage, parent)) {
        if (child.name == name)
            return child;
    }
    return std::nullopt;
}

// Walks the path; none when a segment does not exist (or is a file before the last segment).
std::optional<Resolved> resolve(MtpStore &store, const std::string &path)
{
    const std::vector<std::string> parts = splitPath(path);
    if (parts.empty())
        return std::nullopt;
    const auto storage = findStorage(store, parts[0]);
    if (!storage)
        return std::nullopt;
    // A path of just a storage skips the loop and keeps this value: no object, parent at the top.
    Resolved resolved{*storage, std::nullopt, kStorageTop};
    for (size_t i = 1; i < parts.size(); ++i) {
        const uint32_t parent = resolved.object ? resolved.object->id : kStorageTop;
        // Tests the object found for the previous segment, so "disk/a.txt/b" ends here while
        // "disk/a.txt" resolves.
        if (resolved.object && !resolved.object->folder)
            return std::nullopt;
        auto child = findChild(store, storage->id, parent, parts[i]);
        if (!child)
            return std::nullopt;
        resolved.parent = parent;
        resolved.object = child;
    }
    return resolved;
}

Resolved requireExisting(MtpStore &store, const std::string &path)
{
    auto resolved = resolve(store, path);
    if (!resolved)
        throw BridgeError("Remote file not found: " + path, kExitNotFound);
    return *resolved;
}

// Creates every missing folder of `parts` below the storage; answers the last folder's id.
uint32_t ensureFolders(MtpStore &store, const StorageRecord &storage, const std::vector<std::string> &parts,
                       size_t count)
{
    uint32_t parent = kStorageTop;
    // parts[0] is the storage and `count` is exclusive: for disk, a, b, f.txt a count of 3 handles
    // a and b. A count of 0 or 1 answers the top; it must not exceed parts.size().
    for (size_t i = 1; i < count; ++i) {
        auto child = findChild(store, storage.id, parent, parts[i]);
        // A file in the way stops the walk, but folders made for earlier parts stay on the device.
        if (child && !child->folder)
            throw BridgeError("Not a folder: " + parts[i]);
        parent = child ? child->id : store.makeFolder(storage.id, parent, parts[i]);
    }
    return parent;
}

std::optional<uint32_t> findFolders(MtpStore &store, const StorageRecord &storage, const std::vector<std::string> &parts,
                                    size_t count)
{
    uint32_t parent = kStorageTop;
    for (size_t i = 1; i < count; ++i) {
        auto child = findChild(store, storage.id, parent, parts[i]);
        // A file with the wanted name counts as a missing folder here, where ensureFolders throws.
        if (!child || !child->folder)
            return std::nullopt;
        parent = child->id;
    }
    return parent;
}

StorageRecord requireStorage(MtpStore &store, const std::vector<std::string> &parts, const std::string &path)
{
    // Must come before parts[0] is read, since a path of only separators leaves the vector empty.
    if (parts.empty())
        throw BridgeError("No storage named in path: " + path);
    auto storage = findStorage(store, parts[0]);
    if (!storage)
        throw BridgeError("Storage not found: " + parts[0], kExitNotFound);
    return *storage;
}

} // namespace mtpbridge
