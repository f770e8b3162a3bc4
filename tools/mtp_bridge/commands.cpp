/*
 * Runs one subcommand against an MtpStore. runCommand checks the word, opens the device named by
 * the first argument and passes the remaining arguments to one handler; "devices" alone runs
 * without an open device. Handlers append their result to the one buffer behind answer() and send
 * remarks to standard error, so the two do not mix. Failures travel as exceptions, with an exit
 * code where the kind of failure matters. Scan and fetch read folders through ListingCache, which
 * has to be told when a folder's content has changed.
 */
#include "commands.h"
#include "device_paths.h"
#include "replace.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include <unistd.h>

namespace mtpbridge {

namespace fs = std::filesystem;

namespace {

// Demands the exact number of arguments, not a minimum; commands that take a variable number check
// it themselves in runCommand.
void requireArgs(const std::vector<std::string> &args, size_t count, const char *usage)
{
    if (args.size() != count)
        throw BridgeError(std::string("usage: mtp_bridge ") + usage, kExitUsage);
}

int cmdDevices(MtpStore &store)
{
    std::vector<std::string> diagnostics;
    const std::vector<DeviceRecord> devices = store.devices(diagnostics);
    // Kept out of the answer, which has to stay a single JSON array.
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
    answer() << out.str() << std::endl;
    return 0;
}

int cmdStorages(MtpStore &store)
{
    const std::vector<StorageRecord> storages = store.storages();
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < storages.size(); ++i) {
        out << (i ? "," : "") << "{\"id\":" << jsonString(std::to_string(storages[i].id))
            << ",\"description\":" << jsonString(storages[i].description)
            << ",\"volume\":" << jsonString(storages[i].volume) << "}";
    }
    out << "]";
    answer() << out.str() << std::endl;
    return 0;
}

int cmdListDirs(MtpStore &store, const std::string &path)
{
    const std::vector<std::string> parts = splitPath(path);
    // An empty path has no storage to resolve, so it is answered from the storage list. Storages
    // whose description is not clean are left out, as one name per line must hold here too.
    if (parts.empty()) {
        // The top of the device: its storages, as the folders a path may begin with.
        for (const StorageRecord &s : store.storages())
            if (isCleanName(s.description))
                answer() << s.description << "\n";
        return 0;
    }
    // A result without an object is the storage itself; its children are then read from
    // kStorageTop instead of an object id.
    const Resolved r = requireExisting(store, path);
    if (r.object && !r.object->folder)
        throw BridgeError("Not a folder: " + path);
    for (const ObjectRecord &child : store.children(r.storage.id, r.object ? r.object->id : kStorageTop)) {
        if (!child.folder || child.name.empty())
            continue;
        // One name per line: a name with a line break (or bytes that are not UTF-8) would turn
        // into other names; it is left out and said so.
        if (!isCleanName(child.name)) {
            std::cerr << "mtp_bridge: skipped a folder whose name is not plain text: " << jsonString(child.name) << std::endl;
            continue;
        }
        answer() << child.name << "\n";
    }
    return 0;
}

int cmdExists(MtpStore &store, const std::string &path, const std::string &kind)
{
    if (kind != "file" && kind != "dir")
        throw BridgeError("usage: mtp_bridge exists DEVICE PATH file|dir", kExitUsage);
    const auto r = resolve(store, path);
    bool exists = false;
    // A storage itself has no object and counts as a "dir". A path that does not resolve is
    // answered with 0 and is not an error, so the exit code stays 0 either way.
    if (r)
        exists = kind == "dir" ? (!r->object || r->object->folder) : (r->object && !r->object->folder);
    answer() << (exists ? 1 : 0) << std::endl;
    return 0;
}

int cmdMtime(MtpStore &store, const std::string &path)
{
    const Resolved r = requireExisting(store, path);
    // Only objects carry a time; a path that names just a storage ends here with the code for "not
    // found".
    if (!r.object)
        throw BridgeError("A storage has no modification time: " + path, kExitNotFound);
    answer() << r.object->modified << std::endl;
    return 0;
}

int cmdGet(MtpStore &store, const std::string &remote, const std::string &local)
{
    const Resolved r = requireExisting(store, remote);
    if (!r.object || r.object->folder)
        throw BridgeError("Remote file not found: " + remote, kExitNotFound);
    const fs::path target(local);
    // A bare file name such as "a.kmz" has an empty parent path, and there is no folder to create
    // for it.
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());
    store.download(r.storage.id, *r.object, local);
    return 0;
}

// Replaces one file or a group of files (a mission's KMZ and preview) as one: see replace.h.
// The answer's last line says what the device holds: "state new", "state old" or "state unknown".
int cmdPut(MtpStore &store, const std::vector<std::string> &args)
{
    // The arguments alternate local path, device path, the opposite order of cmdFetch. runCommand
    // has already refused an odd number, so no last word is dropped here.
    std::vector<ReplaceItem> items;
    for (size_t i = 0; i + 1 < args.size(); i += 2)
        items.push_back({args[i], args[i + 1]});
    // Starts as old, so an exception thrown before replaceGroup changes it is answered as "state
    // old".
    GroupState state = GroupState::old;
    try {
        replaceGroup(store, items, state);
    } catch (...) {
        // The state is written before the exception goes on, so the caller learns both that the
        // replacement failed and what the device now holds.
        answer() << "state " << stateWord(state) << "\n";
        throw;
    }
    answer() << "state " << stateWord(state) << "\n";
    return 0;
}

// isxdigit is undefined for negative values other than EOF, and a char above 0x7f may be negative;
// hence the cast.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A mission folder's name: a UUID, hex digits of either case in groups of 8-4-4-4-12.
bool isUuidName(const std::string &name)
{
    // 32 hex digits and 4 dashes make 36 characters. The first group fills positions 0 to 7, so
    // the dashes fall on 8, 13, 18 and 23.
    if (name.size() != 36)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !isHex(name[i]))
            return false;
    }
    return true;
}

// Folder listings of one run, each read from the phone once.
class ListingCache {
public:
    // Keeps a reference, so the store must outlive the cache.
    explicit ListingCache(MtpStore &store) : _store(store) {}
    // Returns a reference into the map. Reading other folders leaves it valid, but forget on the
    // same folder destroys the list behind it. An empty listing is cached like a full one; if the
    // store throws, nothing is cached and the next call asks again.
    const std::vector<ObjectRecord> &children(uint32_t storage, uint32_t parent)
    {
        const auto key = std::make_pair(storage, parent);
        auto it = _cache.find(key);
        if (it == _cache.end())
            it = _cache.emplace(key, _store.children(storage, parent)).first;
        return it->second;
    }
    // Has to follow a change to the folder on the device, or later look-ups answer from the old
    // list.
    void forget(uint32_t storage, uint32_t parent) { _cache.erase(std::make_pair(storage, parent)); }
    // Compares names exactly, case included, and takes the first of several equal ones. The result
    // is a copy, so it stays usable after forget.
    std::optional<ObjectRecord> child(uint32_t storage, uint32_t parent, const std::string &name)
    {
        for (const ObjectRecord &c : children(storage, parent))
            if (c.name == name)
                return c;
        return std::nullopt;
    }
    // Walks down from the storage's top, one listing per level. Callers pass from = 1 because
    // parts[0] names the storage; with nothing after it the result is kStorageTop. A missing part,
    // or a file where a folder is needed, gives nullopt.
    std::optional<uint32_t> folder(uint32_t storage, const std::vector<std::string> &parts, size_t from)
    {
        uint32_t parent = kStorageTop;
        for (size_t i = from; i < parts.size(); ++i) {
            const auto c = child(storage, parent, parts[i]);
            if (!c || !c->folder)
                return std::nullopt;
            parent = c->id;
        }
        return parent;
    }

private:
    MtpStore &_store;
    std::map<std::pair<uint32_t, uint32_t>, std::vector<ObjectRecord>> _cache;
};

// Must keep the same fields as the entries of cmdStorages, with the id as a string.
std::string storageJson(const StorageRecord &s)
{
    return "{\"id\":" + jsonString(std::to_string(s.id)) + ",\"description\":" + jsonString(s.description)
           + ",\"volume\":" + jsonString(s.volume) + "}";
}

// The whole listing in one run: the storages and, for every waypoint root, its missions with
// their times, KMZ sizes and preview names. A root that begins with "*/" is looked for on every
// storage (and answered as "mtp-storage-<id>/..."). Leftovers of an interrupted replace are
// repaired on the way. With `onlyUuid`, only that mission is looked for (the look-up by UUID).
// With `fetch`, the KMZ of the first mission found is also copied to fetch->local in the same
// connection (a pull in one run); its entry says "fetched": its size, or "too-large".
struct ScanFetch {
    uint64_t maxBytes = 0;
    std::string local;
    bool done = false;
};

// Goes through roots, then targets, then missions, and writes the JSON as it goes into a stream of
// its own. Only the finished text is handed to answer(), so an exception half way leaves no broken
// JSON there.
int cmdScan(MtpStore &store, const std::vector<std::string> &roots, const std::string &onlyUuid, ScanFetch *fetch = nullptr)
{
    const std::vector<StorageRecord> storages = store.storages();
    if (storages.empty())
        throw BridgeError("The phone shows no storage: unlock the phone and choose File transfer (USB for file transfer).",
                          kExitLocked);
    ListingCache cache(store);
    std::ostringstream out;
    out << "{\"storages\":[";
    for (size_t i = 0; i < storages.size(); ++i)
        out << (i ? "," : "") << storageJson(storages[i]);
    out << "],\"roots\":[";
    bool firstRoot = true;
    // Keyed by storage and folder id, because two spellings of a root differ as text but lead to
    // the same id.
    std::set<std::pair<uint32_t, uint32_t>> seenRoots;
    for (const std::string &rootSpec : roots) {
        const std::vector<std::string> parts = splitPath(rootSpec);
        if (parts.empty())
            continue;
        std::vector<std::pair<StorageRecord, std::string>> targets; // storage, root as answered
        std::string rest;
        for (size_t i = 1; i < parts.size(); ++i)
            rest += "/" + parts[i];
        if (parts[0] == "*") {
            for (const StorageRecord &s : storages)
                targets.push_back({s, "mtp-storage-" + std::to_string(s.id) + rest});
        } else if (const auto s = findStorage(store, parts[0])) {
            // The root keeps the spelling the caller gave. If no storage has that name, targets
            // stays empty and the answer has no entry for this root, unlike a missing folder,
            // which is listed with "exists":false.
            targets.push_back({*s, rootSpec});
        }
        for (const auto &[storage, rootName] : targets) {
            auto rootFolder = cache.folder(storage.id, parts, 1);
            // "Waypoint" and "waypoint" may be one folder on a phone that ignores case.
            if (rootFolder && !seenRoots.insert({storage.id, *rootFolder}).second)
                rootFolder.reset();
            out << (firstRoot ? "" : ",") << "{\"root\":" << jsonString(rootName)
                << ",\"storage\":" << jsonString(std::to_string(storage.id)) << ",\"exists\":" << (rootFolder ? "true" : "false")
                << ",\"missions\":[";
            firstRoot = false;
            if (!rootFolder) {
                out << "]}";
                continue;
            }
            const auto previewTop = cache.child(storage.id, *rootFolder, "map_preview");
            bool firstMission = true;
            // The loop runs over a copy, so what its body does to the cache cannot touch the list
            // being walked.
            for (const ObjectRecord &folder : std::vector<ObjectRecord>(cache.children(storage.id, *rootFolder))) {
                if (!folder.folder || !isUuidName(folder.name)) // a UUID is plain ASCII
                    continue;
                if (!onlyUuid.empty() && folder.name != onlyUuid)
                    continue;
                const std::string uuid = folder.name;
                std::optional<ObjectRecord> previewFolder;
                // The entry with this name may also be a file; that is why later steps test
                // previewFolder->folder again.
                if (previewTop && previewTop->folder)
                    previewFolder = cache.child(storage.id, previewTop->id, uuid);
                // Leftovers of an interrupted replace, in either folder of the mission.
                std::vector<std::string> group{rootName + "/" + uuid + "/" + uuid + ".kmz"};
                // The group begins with the KMZ even when only a preview left something behind, so
                // that both are repaired together as one mission.
                bool leftovers = false;
                for (const ObjectRecord &f : cache.children(storage.id, folder.id))
                    leftovers = leftovers || isLeftoverName(f.name);
                if (previewFolder && previewFolder->folder) {
                    for (const ObjectRecord &f : cache.children(storage.id, previewFolder->id)) {
                        const std::string owner = leftoverOwner(f.name);
                        if (!owner.empty()) {
                            leftovers = true;
                            const std::string path = rootName + "/map_preview/" + uuid + "/" + owner;
                            // Several leftovers can belong to one target; its path must go into
                            // the group only once.
                            if (std::find(group.begin(), group.end(), path) == group.end())
                                group.push_back(path);
                        }
                    }
                }
                std::string repaired;
                if (leftovers) {
                    try {
                        repaired = stateWord(repairGroup(store, group));
                    } catch (const DeviceGone &) {
                        // With the device gone the remaining missions cannot be read either, so
                        // this ends the scan. It has to be caught ahead of the general handler,
                        // which would turn it into one "failed" mission.
                        throw;
                    } catch (const std::exception &e) {
                        // Other errors concern this mission alone: it is marked and the scan goes
                        // on with what the folders now hold.
                        repaired = "failed";
                        std::cerr << "mtp_bridge: repairing mission " << uuid << " failed: " << e.what() << std::endl;
                    }
                    // A repair may have changed names in both folders, even one that failed part
                    // of the way, so the look-ups below must read them afresh.
                    cache.forget(storage.id, folder.id);
                    if (previewFolder)
                        cache.forget(storage.id, previewFolder->id);
                }
                // Looked up only after the repair, so size and time belong to the file now in
                // place. A missing KMZ, or a folder of that name, gives the size -1; without an
                // entry the time is 0.
                std::optional<ObjectRecord> kmz = cache.child(storage.id, folder.id, uuid + ".kmz");
                out << (firstMission ? "" : ",") << "{\"uuid\":" << jsonString(uuid) << ",\"mtime\":" << folder.modified
                    << ",\"kmzSize\":" << (kmz && !kmz->folder ? std::to_string(kmz->size) : std::string("-1"))
                    << ",\"kmzMtime\":" << (kmz ? kmz->modified : 0) << ",\"previews\":[";
                firstMission = false;
                bool firstPreview = true;
                if (previewFolder && previewFolder->folder) {
                    for (const ObjectRecord &f : cache.children(storage.id, previewFolder->id)) {
                        // A preview is a file named after the mission plus a dot and some ending;
                        // leftovers that survived a repair are not shown as previews.
                        if (f.folder || f.name.rfind(uuid + ".", 0) != 0 || isLeftoverName(f.name))
                            continue;
                        out << (firstPreview ? "" : ",") << jsonString(f.name);
                        firstPreview = false;
                    }
                }
                out << "]";
                if (fetch && !fetch->done && kmz && !kmz->folder) {
                    // Set before the size is looked at, so a KMZ over the limit also uses up the
                    // one fetch. A mission without a KMZ does not, and the next one gets its
                    // chance.
                    fetch->done = true;
                    if (kmz->size > fetch->maxBytes) {
                        out << ",\"fetched\":\"too-large\"";
                    } else {
                        const fs::path target(fetch->local);
                        if (target.has_parent_path())
                            fs::create_directories(target.parent_path());
                        // An exception from here leaves cmdScan, so a failed copy gives no listing
                        // at all rather than one without "fetched".
                        store.download(storage.id, *kmz, fetch->local);
                        out << ",\"fetched\":" << kmz->size;
                    }
                }
                if (!repaired.empty())
                    out << ",\"repaired\":" << jsonString(repaired);
                out << "}";
            }
            out << "]}";
        }
    }
    out << "]}";
    answer() << out.str() << "\n";
    return 0;
}

// Unlike cmdPut, it writes no state line when the repair throws; the exception is then the only
// result.
int cmdRepair(MtpStore &store, const std::vector<std::string> &remotes)
{
    const GroupState state = repairGroup(store, remotes);
    answer() << "state " << stateWord(state) << "\n";
    return 0;
}

// Several files in one run (a mission's KMZ and preview for the undo copy). One answer line per
// file: "ok SIZE" or "missing"; files larger than MAX-BYTES are not copied ("too-large SIZE").
int cmdFetch(MtpStore &store, uint64_t maxBytes, const std::vector<std::string> &args)
{
    // The files of one job share most of their path: each folder is listed once.
    ListingCache cache(store);
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::vector<std::string> parts = splitPath(args[i]);
        // At least a storage and a file name are needed; a shorter path is answered as "missing",
        // like an unknown storage.
        const auto storage = parts.size() >= 2 ? findStorage(store, parts[0]) : std::nullopt;
        std::optional<ObjectRecord> file;
        if (storage) {
            // For "S/a/b.kmz" this holds S and a; the walk starts at index 1, finds a, and b.kmz
            // is then looked up in it.
            const std::vector<std::string> folders(parts.begin(), parts.end() - 1);
            if (const auto parent = cache.folder(storage->id, folders, 1))
                file = cache.child(storage->id, *parent, parts.back());
        }
        if (!file || file->folder) {
            // One line per pair even here, so the caller can match the answers to its arguments by
            // position.
            answer() << "missing\n";
            continue;
        }
        // A file of exactly maxBytes is still copied.
        if (file->size > maxBytes) {
            answer() << "too-large " << file->size << "\n";
            continue;
        }
        const fs::path target(args[i + 1]);
        if (target.has_parent_path())
            fs::create_directories(target.parent_path());
        // The "ok" line follows only after the copy. If the download throws, the run ends and the
        // later pairs are not tried.
        store.download(storage->id, *file, args[i + 1]);
        answer() << "ok " << file->size << "\n";
    }
    return 0;
}

int cmdMkdirp(MtpStore &store, const std::string &path)
{
    const std::vector<std::string> parts = splitPath(path);
    const StorageRecord storage = requireStorage(store, parts, path);
    // The full count is passed, so the last part of the path is meant as a folder too and not as a
    // file name.
    ensureFolders(store, storage, parts, parts.size());
    return 0;
}

int cmdRm(MtpStore &store, const std::string &path)
{
    const auto r = resolve(store, path);
    // Success for a missing file lets a caller repeat the command without harm. A path that names
    // only a storage also ends here, with nothing removed.
    if (!r || !r->object)
        return 0; // already gone
    if (r->object->folder)
        throw BridgeError("Is a folder, not removed: " + path);
    store.remove(r->storage.id, *r->object);
    return 0;
}

} // namespace

// The static local is created on first use and shared by the whole process. Text stays in it after
// an exception, which is what cmdPut relies on for its state line.
std::ostringstream &answer()
{
    static std::ostringstream text;
    return text;
}

// Length of the valid UTF-8 sequence at `at`, 0 when the bytes there are not one.
size_t utf8SequenceLength(const std::string &text, size_t at)
{
    // Without the cast a byte such as 0xc3 could be negative, and the comparisons and shifts below
    // would go wrong.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    // The lead byte's high bits give the length, its low bits the first part of the code. C3 A9 is
    // traced as length 2, code 3, then 3 << 6 | 0x29 = 0xE9. min is the smallest code that really
    // needs this length.
    if ((lead & 0xe0) == 0xc0) {
        length = 2, min = 0x80, code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, min = 0x800, code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; testing it here keeps the loop inside
    // the string.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3f);
    }
    // Rejects longer forms than needed (C0 80 gives 0, below 0x80), codes past the end of Unicode,
    // and the surrogates, for example ED A0 80, which gives 0xD800.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// True for text that is valid UTF-8 without control characters, and so fits on one line of an
// answer. An empty text passes as well; cmdListDirs therefore tests for that itself.
bool isCleanName(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
        const size_t n = utf8SequenceLength(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            // Bytes a phone sent that are not UTF-8: the answer stays valid JSON.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            // Valid longer sequences are copied as they are, as JSON may hold UTF-8 directly; only
            // single bytes reach the switch.
            out.append(text, i, n);
            i += n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out + "\"";
}

int runCommand(MtpStore &store, const std::string &command, const std::vector<std::string> &args)
{
    // Handled ahead of the rest, because it takes no device selector and must work before a device
    // is chosen.
    if (command == "devices") {
        requireArgs(args, 0, "devices");
        return cmdDevices(store);
    }
    // Tested before the device is opened, so a mistyped command costs no connection. Each name
    // here except "rm" needs its own branch below: a name without one would reach the last lines
    // and be run as rm.
    static const std::vector<std::string> known{"storages", "list-dirs", "exists", "mtime", "get",  "put",
                                                "mkdirp",   "rm",        "repair", "scan",  "mission", "fetch",
                                                "mission-fetch"};
    bool isKnown = false;
    for (const std::string &k : known)
        isKnown = isKnown || k == command;
    if (!isKnown)
        throw BridgeError("unknown subcommand: " + command + " (see --help)", kExitUsage);
    if (args.empty())
        throw BridgeError("missing device selector (see --help)", kExitUsage);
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
        // The files come in pairs, so at least two words and an even number are required.
        if (rest.size() < 2 || rest.size() % 2 != 0)
            throw BridgeError("usage: mtp_bridge put DEVICE LOCAL-PATH DEVICE-PATH [LOCAL-PATH DEVICE-PATH ...]", kExitUsage);
        return cmdPut(store, rest);
    }
    if (command == "fetch") {
        // One limit plus pairs makes an odd number: 3 words for one file, 5 for two.
        if (rest.size() < 3 || rest.size() % 2 != 1)
            throw BridgeError("usage: mtp_bridge fetch DEVICE MAX-BYTES DEVICE-PATH LOCAL-PATH [DEVICE-PATH LOCAL-PATH ...]",
                              kExitUsage);
        return cmdFetch(store, std::stoull(rest[0]), std::vector<std::string>(rest.begin() + 1, rest.end()));
    }
    if (command == "repair") {
        if (rest.empty())
            throw BridgeError("usage: mtp_bridge repair DEVICE DEVICE-PATH...", kExitUsage);
        return cmdRepair(store, rest);
    }
    if (command == "scan") {
        if (rest.empty())
            throw BridgeError("usage: mtp_bridge scan DEVICE ROOT...", kExitUsage);
        // The empty UUID means no filter, so all missions are listed.
        return cmdScan(store, rest, std::string());
    }
    if (command == "mission") {
        if (rest.size() < 2)
            throw BridgeError("usage: mtp_bridge mission DEVICE UUID ROOT...", kExitUsage);
        return cmdScan(store, std::vector<std::string>(rest.begin() + 1, rest.end()), rest[0]);
    }
    if (command == "mission-fetch") {
        if (rest.size() < 4)
            throw BridgeError("usage: mtp_bridge mission-fetch DEVICE UUID MAX-BYTES LOCAL ROOT...", kExitUsage);
        // Fills maxBytes and local in the order they are declared; done keeps its default of
        // false.
        ScanFetch fetch{std::stoull(rest[1]), rest[2]};
        return cmdScan(store, std::vector<std::string>(rest.begin() + 3, rest.end()), rest[0], &fetch);
    }
    if (command == "mkdirp") {
        requireArgs(rest, 1, "mkdirp DEVICE PATH");
        return cmdMkdirp(store, rest[0]);
    }
    // Only "rm" is left at this point, as the other known commands have returned above.
    requireArgs(rest, 1, "rm DEVICE PATH");
    return cmdRm(store, rest[0]);
}

} // namespace mtpbridge
