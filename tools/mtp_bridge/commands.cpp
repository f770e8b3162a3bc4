/*
 * Runs one subcommand against an MtpStore, which identifies objects by number while the user gives
 * paths. runCommand checks the name, opens the device and passes the remaining arguments to one
 * handler. The handlers split the path, match its first segment to a storage and walk down by
 * listing one folder after another, since the store offers no lookup by path. Answers go to
 * standard output, and failures leave as BridgeError, in many cases with an exit code that tells
 * the kind of failure. The store must be open before any path is resolved; only the device list
 * works without that.
 */
#include "commands.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include <unistd.h>

namespace mtpbridge {

namespace fs = std::filesystem;

namespace {

// Both slash and backslash separate, and empty pieces are dropped, so "/disk//Music\a.mp3" gives
// disk, Music, a.mp3. A path of separators alone gives an empty list, which callers must check
// before using parts[0]. "." and ".." get no special meaning and are looked up as ordinary names.
std::vector<std::string> splitPath(const std::string &path)
{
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
    // A segment with this prefix is matched by number alone and never falls through to the names
    // below. "mtp-storage-65537" finds the storage with id 65537; the comparison is on decimal
    // text, so leading zeros do not match.
    if (segment.rfind(idPrefix, 0) == 0) {
        const std::string number = segment.substr(idPrefix.size());
        for (const StorageRecord &s : storages) {
            if (std::to_string(s.id) == number)
                return s;
        }
        return std::nullopt;
    }
    // Descriptions are tried across all storages before any volume identifier. When two storages
    // share a description, the first in the store's order is taken.
    for (const StorageRecord &s : storages) {
        if (s.description == segment)
            return s;
    }
    // A storage may have no volume identifier; skipping empty ones keeps them from taking part in
    // the match.
    for (const StorageRecord &s : storages) {
        if (!s.volume.empty() && s.volume == segment)
            return s;
    }
    return std::nullopt;
}

// The result of walking a path, held as copies of the records. It describes the moment of the
// listing, so after a change on the device the object has to be looked up again.
struct Resolved {
    StorageRecord storage;
    std::optional<ObjectRecord> object; // none: the top of the storage
    uint32_t parent = kStorageTop;      // folder that holds `object`
};

// Lists the whole folder on each call and compares names exactly, including case. If the store
// reports the same name twice, the first one is answered.
std::optional<ObjectRecord> findChild(MtpStore &store, uint32_t storage, uint32_t parent, const std::string &name)
{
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
    Resolved resolved{*storage, std::nullopt, kStorageTop};
    // Starts at 1 because parts[0] was the storage. For "disk/Music/a.mp3" the first round finds
    // Music at the top, and the second finds a.mp3 with Music's id as parent.
    for (size_t i = 1; i < parts.size(); ++i) {
        const uint32_t parent = resolved.object ? resolved.object->id : kStorageTop;
        // The previous segment was a file but more segments follow, so the path cannot exist.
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

// For commands that cannot go on without the path: turns the empty answer of resolve into an error
// with the not-found exit code.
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
    // count is the end index into parts, not the number of folders, and index 0 is the storage.
    // With disk, Music, Live and count 3, Music and Live are found or made in turn, each becoming
    // the parent of the next.
    uint32_t parent = kStorageTop;
    for (size_t i = 1; i < count; ++i) {
        auto child = findChild(store, storage.id, parent, parts[i]);
        // A file where a folder is needed stops the walk; folders made in earlier rounds stay.
        if (child && !child->folder)
            throw BridgeError("Not a folder: " + parts[i]);
        parent = child ? child->id : store.makeFolder(storage.id, parent, parts[i]);
    }
    return parent;
}

StorageRecord requireStorage(MtpStore &store, const std::vector<std::string> &parts, const std::string &path)
{
    if (parts.empty())
        throw BridgeError("No storage named in path: " + path);
    auto storage = findStorage(store, parts[0]);
    if (!storage)
        throw BridgeError("Storage not found: " + parts[0], kExitNotFound);
    return *storage;
}

// The count leaves out the device selector, which runCommand has already taken off, although the
// usage text names it.
void requireArgs(const std::vector<std::string> &args, size_t count, const char *usage)
{
    if (args.size() != count)
        throw BridgeError(std::string("usage: mtp_bridge ") + usage, kExitUsage);
}

int cmdDevices(MtpStore &store)
{
    std::vector<std::string> diagnostics;
    const std::vector<DeviceRecord> devices = store.devices(diagnostics);
    // Diagnostics go to standard error so that standard output holds nothing but the JSON array,
    // even when no device was found.
    for (const std::string &line : diagnostics)
        std::cerr << line << "\n";
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceRecord &d = devices[i];
        out << (i ? "," : "") << "{\"id\":" << jsonString(d.id) << ",\"serial\":" << jsonString(d.serial)
            << ",\"model\":" << jsonString(d.model) << ",\"friendly\":" << jsonString(d.friendly)
            << ",\"vendor\":" << jsonString(d.vendor) << "}";
    }
    out << "]";
    std::cout << out.str() << std::endl;
    return 0;
}

int cmdStorages(MtpStore &store)
{
    const std::vector<StorageRecord> storages = store.storages();
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < storages.size(); ++i) {
        // The id is written as a JSON string in decimal, the same form findStorage accepts after
        // "mtp-storage-".
        out << (i ? "," : "") << "{\"id\":" << jsonString(std::to_string(storages[i].id))
            << ",\"description\":" << jsonString(storages[i].description)
            << ",\"volume\":" << jsonString(storages[i].volume) << "}";
    }
    out << "]";
    std::cout << out.str() << std::endl;
    return 0;
}

int cmdListDirs(MtpStore &store, const std::string &path)
{
    const std::vector<std::string> parts = splitPath(path);
    if (parts.empty()) {
        // The top of the device: its storages, as the folders a path may begin with.
        for (const StorageRecord &s : store.storages())
            std::cout << s.description << "\n";
        return 0;
    }
    const Resolved r = requireExisting(store, path);
    if (r.object && !r.object->folder)
        throw BridgeError("Not a folder: " + path);
    for (const ObjectRecord &child : store.children(r.storage.id, r.object ? r.object->id : kStorageTop)) {
        // Files are left out, and so are folders without a name, which would print as blank lines.
        if (child.folder && !child.name.empty())
            std::cout << child.name << "\n";
    }
    return 0;
}

int cmdExists(MtpStore &store, const std::string &path, const std::string &kind)
{
    if (kind != "file" && kind != "dir")
        throw BridgeError("usage: mtp_bridge exists DEVICE PATH file|dir", kExitUsage);
    const auto r = resolve(store, path);
    bool exists = false;
    // A path that names only a storage counts as a dir. A path that does not resolve prints 0 and
    // still exits with success, so callers must read the output and not the exit code.
    if (r)
        exists = kind == "dir" ? (!r->object || r->object->folder) : (r->object && !r->object->folder);
    std::cout << (exists ? 1 : 0) << std::endl;
    return 0;
}

int cmdMtime(MtpStore &store, const std::string &path)
{
    const Resolved r = requireExisting(store, path);
    if (!r.object)
        throw BridgeError("A storage has no modification time: " + path, kExitNotFound);
    std::cout << r.object->modified << std::endl;
    return 0;
}

int cmdGet(MtpStore &store, const std::string &remote, const std::string &local)
{
    const Resolved r = requireExisting(store, remote);
    if (!r.object || r.object->folder)
        throw BridgeError("Remote file not found: " + remote, kExitNotFound);
    const fs::path target(local);
    // Runs after the remote file was found, so a wrong device path leaves no empty local folders
    // behind. A bare file name has no parent path and needs no folder.
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());
    store.download(r.storage.id, *r.object, local);
    return 0;
}

// The device keeps a file under its name all the time: the new content goes up under a temporary
// name, its size is checked, and only then does it take the old file's place.
int cmdPut(MtpStore &store, const std::string &local, const std::string &remote)
{
    // Measured once, before anything is sent; both size checks further down compare the device's
    // answer with this number.
    std::error_code ec;
    const auto size = fs::file_size(local, ec);
    if (ec || !fs::is_regular_file(local))
        throw BridgeError("Local file not found: " + local, kExitNotFound);
    const std::vector<std::string> parts = splitPath(remote);
    // At least a storage and a file name are needed; "disk" alone is refused.
    if (parts.size() < 2)
        throw BridgeError("Not a file path: " + remote);
    const StorageRecord storage = requireStorage(store, parts, remote);
    // The last part is the file name, so it is left out of the folders to create.
    const uint32_t parent = ensureFolders(store, storage, parts, parts.size() - 1);
    const std::string name = parts.back();
    // For a.mp3 this is .a.mp3.zbpart, in the same folder as the target, so the final step is a
    // change of name and not a move.
    const std::string tempName = "." + name + ".zbpart";

    // A temporary left by an earlier interrupted put goes first.
    if (auto stale = findChild(store, storage.id, parent, tempName))
        store.remove(storage.id, *stale);

    store.upload(storage.id, parent, tempName, local, size);
    // Looked up again in a fresh listing instead of relying on upload's return, so the size
    // compared is the one the device reports.
    auto sent = findChild(store, storage.id, parent, tempName);
    // On a mismatch the partial copy is removed and the put fails before the old file has been
    // touched. With no entry at all, the message reports 0 bytes.
    if (!sent || sent->size != size) {
        if (sent)
            store.remove(storage.id, *sent);
        throw BridgeError("Sent file has the wrong size on the device (" + std::to_string(sent ? sent->size : 0)
                          + " of " + std::to_string(size) + " bytes): " + remote);
    }
    // The old file may go only now, when a copy of the right size is on the device. A folder with
    // the target's name is never removed; it ends the put.
    if (auto old = findChild(store, storage.id, parent, name)) {
        if (old->folder)
            throw BridgeError("A folder is in the way: " + remote);
        store.remove(storage.id, *old);
    }
    // Only a refused rename leads to the second upload; any other error from rename passes on to
    // the caller.
    try {
        store.rename(storage.id, *sent, name);
    } catch (const RenameRefused &refused) {
        // The new content stays on the device under the temporary name until the plain send
        // below has put it under the real one.
        std::cerr << "mtp_bridge: device refused the rename (" << refused.what()
                  << "); sending under the final name instead" << std::endl;
        store.upload(storage.id, parent, name, local, size);
        // If this check fails, the throw comes before the removal below, so the complete copy
        // under the temporary name is still on the device.
        auto placed = findChild(store, storage.id, parent, name);
        if (!placed || placed->size != size)
            throw BridgeError("Sent file has the wrong size on the device: " + remote);
        store.remove(storage.id, *sent);
    }
    return 0;
}

int cmdMkdirp(MtpStore &store, const std::string &path)
{
    const std::vector<std::string> parts = splitPath(path);
    const StorageRecord storage = requireStorage(store, parts, path);
    // Here every part is a folder, so the full size is passed. A path of just the storage creates
    // nothing and succeeds.
    ensureFolders(store, storage, parts, parts.size());
    return 0;
}

int cmdRm(MtpStore &store, const std::string &path)
{
    const auto r = resolve(store, path);
    // Removing something twice therefore succeeds both times. A path that names only a storage
    // also ends here, with nothing removed.
    if (!r || !r->object)
        return 0; // already gone
    if (r->object->folder)
        throw BridgeError("Is a folder, not removed: " + path);
    store.remove(r->storage.id, *r->object);
    return 0;
}

} // namespace

// Bytes from 0x20 up, apart from quote and backslash, are copied as they are, so UTF-8 text stays
// intact. The loop uses unsigned char because a signed one would make bytes above 0x7f negative
// and send them into the control-character branch.
std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

int runCommand(MtpStore &store, const std::string &command, const std::vector<std::string> &args)
{
    // Handled before the selector check and before open, since listing devices is how a selector
    // is found in the first place.
    if (command == "devices") {
        requireArgs(args, 0, "devices");
        return cmdDevices(store);
    }
    // Checked before open, so a mistyped command fails without contacting the device. The list
    // also guards the end of this method, where anything not matched runs as rm: a name added here
    // needs its own branch too.
    static const std::vector<std::string> known{"storages", "list-dirs", "exists", "mtime", "get", "put", "mkdirp", "rm"};
    bool isKnown = false;
    for (const std::string &k : known)
        isKnown = isKnown || k == command;
    if (!isKnown)
        throw BridgeError("unknown subcommand: " + command + " (see --help)", kExitUsage);
    if (args.empty())
        throw BridgeError("missing device selector (see --help)", kExitUsage);
    // args[0] selects the device; the handlers see only what follows it.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    store.open(args[0]);
    if (command == "storages") {
        requireArgs(rest, 0, "storages DEVICE");
        return cmdStorages(store);
    }
    if (command == "list-dirs") {
        requireArgs(rest, 1, "list-dirs DEVICE PATH");
        return cmdListDirs(store, rest[0]);
    }
    if (command == "exists") {
        requireArgs(rest, 2, "exists DEVICE PATH file|dir");
        return cmdExists(store, rest[0], rest[1]);
    }
    if (command == "mtime") {
        requireArgs(rest, 1, "mtime DEVICE PATH");
        return cmdMtime(store, rest[0]);
    }
    if (command == "get") {
        requireArgs(rest, 2, "get DEVICE DEVICE-PATH LOCAL-PATH");
        return cmdGet(store, rest[0], rest[1]);
    }
    if (command == "put") {
        requireArgs(rest, 2, "put DEVICE LOCAL-PATH DEVICE-PATH");
        return cmdPut(store, rest[0], rest[1]);
    }
    if (command == "mkdirp") {
        requireArgs(rest, 1, "mkdirp DEVICE PATH");
        return cmdMkdirp(store, rest[0]);
    }
    // Only "rm" can get this far, because every other name in the known list has returned above.
    requireArgs(rest, 1, "rm DEVICE PATH");
    return cmdRm(store, rest[0]);
}

} // namespace mtpbridge
