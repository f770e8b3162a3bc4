#pragma once
// Replacing files on a phone without ever leaving a file missing or half-written, and repairing
// what an interrupted replace left behind.
//
// A mission is two files (the KMZ and its preview) that change together. Each new file goes up
// under a temporary name that records its size (".NAME.zbpart-SIZE") and is checked; then every
// old file is renamed aside (".NAME.zbold"), every new one renamed into place, and only then are
// the old ones deleted. A phone that refuses renames gets its old files copied to the computer
// first and marked (".NAME.zbswap") while they are rewritten under their own names.
//
// The leftovers of an interruption tell how far it got, so the next contact finishes it or
// rolls it back for all files of the group alike: a mission is never half old, half new.

#include "mtp_store.h"

#include <string>
#include <vector>

namespace mtpbridge {

// What the device holds after a replace or a repair; printed as "state <word>".
enum class GroupState { untouched, old, fresh, unknown };
const char *stateWord(GroupState state);

struct ReplaceItem {
    std::string local;  // file on the computer
    std::string remote; // device path
};

// Throws BridgeError (with `state` set in `outState`) when the group could not be replaced.
void replaceGroup(MtpStore &store, const std::vector<ReplaceItem> &items, GroupState &outState);

// Repairs the leftovers of the given device files, treated as one group. Answers what the
// device now holds (untouched: there was nothing to repair).
GroupState repairGroup(MtpStore &store, const std::vector<std::string> &remotes);

// True for a name that belongs to an interrupted replace (and is never a mission's own file).
bool isLeftoverName(const std::string &name);
// The file name a leftover belongs to ("M.kmz" for ".M.kmz.zbold"); empty when it is none.
std::string leftoverOwner(const std::string &name);

} // namespace mtpbridge
