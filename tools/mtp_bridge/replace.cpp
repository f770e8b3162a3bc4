#include "replace.h"

#include "device_paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include <unistd.h>

namespace mtpbridge {

namespace fs = std::filesystem;

namespace {

const std::string kTempTag = ".zbpart-";
const std::string kLegacyTempTag = ".zbpart"; // an earlier bridge's temporary, size unknown
const std::string kAsideTag = ".zbold";
const std::string kMarkerTag = ".zbswap";

std::string tempName(const std::string &name, uint64_t size) { return "." + name + kTempTag + std::to_string(size); }
std::string asideName(const std::string &name) { return "." + name + kAsideTag; }
std::string markerName(const std::string &name) { return "." + name + kMarkerTag; }

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The size a temporary's name promises, when it has one.
std::optional<uint64_t> promisedSize(const std::string &leftover, const std::string &name)
{
    const std::string prefix = "." + name + kTempTag;
    if (leftover.rfind(prefix, 0) != 0 || leftover.size() == prefix.size())
        return std::nullopt;
    const std::string digits = leftover.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 19)
        return std::nullopt;
    return std::stoull(digits);
}

// One file of a group, with what its folder holds now.
struct Slot {
    std::string remote;
    std::string local;
    uint64_t size = 0;
    StorageRecord storage;
    uint32_t parent = kStorageTop;
    std::string name;
    bool located = false;

    std::optional<ObjectRecord> current; // the file under its own name
    std::optional<ObjectRecord> aside;
    std::optional<ObjectRecord> marker;
    std::optional<ObjectRecord> legacyTemp;
    std::vector<ObjectRecord> temps;
    std::optional<ObjectRecord> completeTemp; // a temporary whose size is the one its name promises

    // Progress of this run.
    std::optional<ObjectRecord> staged;
    bool setAside = false;
    bool placed = false;
};

void discover(MtpStore &store, Slot &slot)
{
    slot.current.reset();
    slot.aside.reset();
    slot.marker.reset();
    slot.legacyTemp.reset();
    slot.temps.clear();
    slot.completeTemp.reset();
    for (const ObjectRecord &child : store.children(slot.storage.id, slot.parent)) {
        if (child.folder)
            continue;
        if (child.name == slot.name)
            slot.current = child;
        else if (child.name == asideName(slot.name))
            slot.aside = child;
        else if (child.name == markerName(slot.name))
            slot.marker = child;
        else if (child.name == "." + slot.name + kLegacyTempTag)
            slot.legacyTemp = child;
        else if (const auto promised = promisedSize(child.name, slot.name)) {
            slot.temps.push_back(child);
            if (*promised == child.size)
                slot.completeTemp = child;
        }
    }
}

// Locates the folder of each remote path; creates missing folders when `create` is set.
std::vector<Slot> locate(MtpStore &store, const std::vector<std::string> &remotes, bool create)
{
    std::vector<Slot> slots;
    for (const std::string &remote : remotes) {
        Slot slot;
        slot.remote = remote;
        const std::vector<std::string> parts = splitPath(remote);
        if (parts.size() < 2)
            throw BridgeError("Not a file path: " + remote);
        if (create) {
            slot.storage = requireStorage(store, parts, remote);
            slot.parent = ensureFolders(store, slot.storage, parts, parts.size() - 1);
            slot.located = true;
        } else if (const auto storage = findStorage(store, parts[0])) {
            slot.storage = *storage;
            if (const auto parent = findFolders(store, *storage, parts, parts.size() - 1)) {
                slot.parent = *parent;
                slot.located = true;
            }
        }
        slot.name = parts.back();
        if (slot.located)
            discover(store, slot);
        slots.push_back(slot);
    }
    return slots;
}

// A folder on the computer for copies of device files, removed with everything in it.
class LocalScratch {
public:
    LocalScratch()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvobridge_mtp_bridge_XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw BridgeError("Cannot create a temporary folder on the computer for the undo copy");
        _path = pattern;
    }
    ~LocalScratch()
    {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    std::string file(const std::string &name) const { return _path + "/" + name; }

private:
    std::string _path;
};

uint64_t localSize(const std::string &path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? UINT64_MAX : static_cast<uint64_t>(size);
}

std::string emptyLocalFile(const LocalScratch &scratch)
{
    const std::string path = scratch.file("empty");
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    return path;
}

// Uploads `local` as `name` into the slot's folder and checks the size the phone reports.
ObjectRecord uploadChecked(MtpStore &store, const Slot &slot, const std::string &name, const std::string &local,
                           uint64_t size)
{
    store.upload(slot.storage.id, slot.parent, name, local, size);
    auto sent = findChild(store, slot.storage.id, slot.parent, name);
    if (!sent || sent->size != size) {
        if (sent)
            store.remove(slot.storage.id, *sent);
        throw BridgeError("Sent file has the wrong size on the device (" + std::to_string(sent ? sent->size : 0) + " of "
                          + std::to_string(size) + " bytes): " + slot.remote);
    }
    return *sent;
}

void removeIfThere(MtpStore &store, const Slot &slot, const std::optional<ObjectRecord> &object)
{
    if (object)
        store.remove(slot.storage.id, *object);
}

// By name: a cut upload may have left an object this run never got an id for.
void removeNamed(MtpStore &store, const Slot &slot, const std::string &name)
{
    if (auto found = findChild(store, slot.storage.id, slot.parent, name))
        store.remove(slot.storage.id, *found);
}

// Rewrites a file under its own name from a copy on the computer (a phone that refuses renames).
void rewriteInPlace(MtpStore &store, Slot &slot, const std::string &local, uint64_t size)
{
    if (auto current = findChild(store, slot.storage.id, slot.parent, slot.name))
        store.remove(slot.storage.id, *current);
    uploadChecked(store, slot, slot.name, local, size);
}

// --- repair -------------------------------------------------------------------------------

GroupState repairSlots(MtpStore &store, std::vector<Slot> &slots)
{
    bool anyLeftover = false;
    bool anyMarker = false;
    bool anyAside = false;
    bool anyTemp = false;
    for (const Slot &s : slots) {
        if (!s.located)
            continue;
        anyMarker = anyMarker || s.marker;
        anyAside = anyAside || s.aside;
        anyTemp = anyTemp || !s.temps.empty();
        anyLeftover = anyLeftover || s.marker || s.aside || s.legacyTemp || !s.temps.empty();
    }
    if (!anyLeftover)
        return GroupState::untouched;

    if (anyMarker) {
        // A phone that refuses renames was rewriting the files under their own names. While a
        // marker is there, the complete temporaries hold the new files (they go only after the
        // rewritten files are checked, or after the old ones are back and the markers gone):
        // every file is written from its temporary, so the whole group ends new.
        LocalScratch scratch;
        for (Slot &s : slots) {
            if (!s.located || !s.completeTemp)
                continue;
            const std::string copy = scratch.file("new-" + s.name);
            store.download(s.storage.id, *s.completeTemp, copy);
            if (localSize(copy) != s.completeTemp->size)
                throw BridgeError("Reading " + s.completeTemp->name + " back from the device gave a short copy");
            rewriteInPlace(store, s, copy, s.completeTemp->size);
        }
        for (Slot &s : slots)
            for (const ObjectRecord &t : s.temps)
                store.remove(s.storage.id, t);
        for (Slot &s : slots)
            if (s.located)
                removeIfThere(store, s, s.marker);
        return GroupState::fresh;
    }

    if (anyAside) {
        // The swap had begun. It had finished when every new file is in place (no temporary
        // left, every file set aside has a successor): then only the old files go. Otherwise
        // every file goes back to its old self.
        bool committed = !anyTemp;
        for (const Slot &s : slots)
            if (s.located && s.aside && !s.current)
                committed = false;
        if (committed) {
            for (Slot &s : slots)
                if (s.located)
                    removeIfThere(store, s, s.aside);
            return GroupState::fresh;
        }
        for (Slot &s : slots) {
            if (!s.located || !s.aside)
                continue;
            if (s.current)
                store.remove(s.storage.id, *s.current);
            store.rename(s.storage.id, *s.aside, s.name);
        }
        for (Slot &s : slots)
            for (const ObjectRecord &t : s.temps)
                store.remove(s.storage.id, t);
        return GroupState::old;
    }

    // Nothing was set aside: every file under its own name is its old self. A temporary of an
    // earlier bridge, with no file beside it, is the only complete copy left (that bridge
    // removed the old file only after checking the new one): it takes the file's place.
    for (Slot &s : slots) {
        if (!s.located)
            continue;
        if (s.legacyTemp) {
            if (!s.current)
                store.rename(s.storage.id, *s.legacyTemp, s.name);
            else
                store.remove(s.storage.id, *s.legacyTemp);
        }
        for (const ObjectRecord &t : s.temps)
            store.remove(s.storage.id, t);
    }
    return GroupState::old;
}

// --- replace ------------------------------------------------------------------------------

// Puts every file back as it was before this run; throws when the phone does not let it.
void rollBack(MtpStore &store, std::vector<Slot> &slots)
{
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        Slot &s = *it;
        if (s.placed && s.staged) {
            store.remove(s.storage.id, *s.staged);
            s.placed = false;
            s.staged.reset();
        }
        if (s.setAside && s.aside) {
            store.rename(s.storage.id, *s.aside, s.name);
            s.setAside = false;
        }
    }
    for (Slot &s : slots) {
        if (s.staged) {
            store.remove(s.storage.id, *s.staged);
            s.staged.reset();
        }
    }
}

void replaceWithoutRenames(MtpStore &store, std::vector<Slot> &slots, GroupState &outState)
{
    std::cerr << "mtp_bridge: the device refuses renames; rewriting the files under their own names, "
                 "with copies of the old ones on the computer"
              << std::endl;
    LocalScratch scratch;
    // The undo copies: nothing is deleted before the old files are safe on the computer.
    std::vector<std::string> undo(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        Slot &s = slots[i];
        if (!s.current)
            continue;
        undo[i] = scratch.file("old-" + std::to_string(i));
        store.download(s.storage.id, *s.current, undo[i]);
        if (localSize(undo[i]) != s.current->size) {
            rollBack(store, slots);
            outState = GroupState::old;
            throw BridgeError("Reading the old " + s.name + " back from the device gave a short copy; nothing was changed");
        }
    }
    const std::string empty = emptyLocalFile(scratch);
    std::vector<std::optional<ObjectRecord>> markers(slots.size());
    size_t touched = 0; // files whose own name has been (or is being) rewritten
    try {
        for (size_t i = 0; i < slots.size(); ++i)
            markers[i] = uploadChecked(store, slots[i], markerName(slots[i].name), empty, 0);
        for (size_t i = 0; i < slots.size(); ++i) {
            touched = i + 1;
            rewriteInPlace(store, slots[i], slots[i].local, slots[i].size);
        }
    } catch (const DeviceGone &) {
        // The markers and the complete temporaries finish the job at the next contact.
        outState = GroupState::unknown;
        throw;
    } catch (const std::exception &e) {
        try {
            for (size_t i = 0; i < touched; ++i) {
                Slot &s = slots[i];
                if (!undo[i].empty())
                    rewriteInPlace(store, s, undo[i], s.current->size);
                else if (auto made = findChild(store, s.storage.id, s.parent, s.name))
                    store.remove(s.storage.id, *made);
            }
            // Markers before temporaries: a marker is only ever seen beside complete temporaries.
            for (Slot &s : slots)
                removeNamed(store, s, markerName(s.name));
            for (Slot &s : slots)
                removeIfThere(store, s, s.staged);
            outState = GroupState::old;
        } catch (const std::exception &) {
            outState = GroupState::unknown;
        }
        throw BridgeError(std::string(e.what()) + (outState == GroupState::old ? "; the old files were written back"
                                                                               : "; the old files could not be written back"));
    }
    // Temporaries before markers: a marker with no temporary beside it means the files are new.
    outState = GroupState::fresh;
    try {
        for (Slot &s : slots)
            removeIfThere(store, s, s.staged);
        for (size_t i = 0; i < slots.size(); ++i)
            removeIfThere(store, slots[i], markers[i]);
    } catch (const std::exception &e) {
        std::cerr << "mtp_bridge: the new files are in place; a marker stays until the next contact (" << e.what()
                  << ")" << std::endl;
    }
}

} // namespace

const char *stateWord(GroupState state)
{
    switch (state) {
    case GroupState::untouched: return "untouched";
    case GroupState::old: return "old";
    case GroupState::fresh: return "new";
    case GroupState::unknown: return "unknown";
    }
    return "unknown";
}

bool isLeftoverName(const std::string &name) { return !leftoverOwner(name).empty(); }

std::string leftoverOwner(const std::string &name)
{
    if (name.size() < 2 || name[0] != '.')
        return {};
    for (const std::string &tag : {kAsideTag, kMarkerTag, kLegacyTempTag}) {
        if (endsWith(name, tag) && name.size() > tag.size() + 1)
            return name.substr(1, name.size() - tag.size() - 1);
    }
    const auto at = name.rfind(kTempTag);
    if (at != std::string::npos && at > 1) {
        const std::string owner = name.substr(1, at - 1);
        if (promisedSize(name, owner))
            return owner;
    }
    return {};
}

GroupState repairGroup(MtpStore &store, const std::vector<std::string> &remotes)
{
    std::vector<Slot> slots = locate(store, remotes, false);
    return repairSlots(store, slots);
}

void replaceGroup(MtpStore &store, const std::vector<ReplaceItem> &items, GroupState &outState)
{
    outState = GroupState::old;
    std::vector<std::string> remotes;
    for (const ReplaceItem &item : items) {
        const uint64_t size = localSize(item.local);
        if (size == UINT64_MAX || !fs::is_regular_file(item.local))
            throw BridgeError("Local file not found: " + item.local, kExitNotFound);
        remotes.push_back(item.remote);
    }
    std::vector<Slot> slots = locate(store, remotes, true);
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].local = items[i].local;
        slots[i].size = localSize(items[i].local);
    }
    // What an earlier interrupted replace left goes first, so this one starts from whole files.
    if (repairSlots(store, slots) != GroupState::untouched) {
        std::cerr << "mtp_bridge: finished an interrupted replace before this one" << std::endl;
        for (Slot &s : slots)
            discover(store, s);
    }
    for (const Slot &s : slots) {
        if (auto in = findChild(store, s.storage.id, s.parent, s.name); in && in->folder)
            throw BridgeError("A folder is in the way: " + s.remote);
    }

    // 1. Stage and check every new file. The old files are untouched.
    try {
        for (Slot &s : slots)
            s.staged = uploadChecked(store, s, tempName(s.name, s.size), s.local, s.size);
    } catch (const DeviceGone &) {
        throw; // the temporaries go at the next contact
    } catch (const std::exception &) {
        try {
            for (Slot &s : slots)
                removeIfThere(store, s, s.staged);
        } catch (const std::exception &) {
        }
        throw;
    }

    // 2. Set every old file aside, 3. put every new one in place (files that had an old one
    // first, so that a break leaves a set-aside file to tell the swap had begun).
    std::vector<Slot *> order;
    for (Slot &s : slots)
        if (s.current)
            order.push_back(&s);
    for (Slot &s : slots)
        if (!s.current)
            order.push_back(&s);
    bool renamesRefused = false;
    try {
        for (Slot *s : order) {
            if (!s->current)
                continue;
            try {
                store.rename(s->storage.id, *s->current, asideName(s->name));
            } catch (const RenameRefused &) {
                bool anyAside = false;
                for (const Slot &t : slots)
                    anyAside = anyAside || t.setAside;
                if (anyAside)
                    throw;
                renamesRefused = true;
                break;
            }
            s->setAside = true;
            s->aside = *s->current;
            s->aside->name = asideName(s->name);
        }
        for (Slot *s : order) {
            if (renamesRefused)
                break;
            store.rename(s->storage.id, *s->staged, s->name);
            s->placed = true;
        }
    } catch (const DeviceGone &) {
        // The leftovers tell the next contact how far it got.
        bool anyAside = false;
        for (const Slot &t : slots)
            anyAside = anyAside || t.setAside;
        outState = anyAside ? GroupState::unknown : GroupState::old;
        throw;
    } catch (const std::exception &e) {
        try {
            rollBack(store, slots);
            outState = GroupState::old;
        } catch (const std::exception &) {
            outState = GroupState::unknown;
        }
        throw BridgeError(std::string(e.what()) + (outState == GroupState::old ? "; the old files were put back"
                                                                               : "; the old files could not be put back"));
    }
    if (renamesRefused) {
        replaceWithoutRenames(store, slots, outState);
        return;
    }
    outState = GroupState::fresh;

    // 4. The new files are in place: the old ones can go. A failure here leaves only a
    // set-aside file, which the next contact removes.
    try {
        for (Slot &s : slots)
            if (s.setAside)
                removeIfThere(store, s, s.aside);
    } catch (const std::exception &e) {
        std::cerr << "mtp_bridge: the new files are in place; an old copy stays until the next contact (" << e.what()
                  << ")" << std::endl;
    }
}

} // namespace mtpbridge
