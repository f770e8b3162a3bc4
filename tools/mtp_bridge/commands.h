#pragma once
// The subcommands the MTP transport runs, over any MtpStore. Each prints its answer on standard
// output and throws BridgeError with the reason on failure.

#include "mtp_store.h"

#include <string>
#include <vector>

namespace mtpbridge {

int runCommand(MtpStore &store, const std::string &command, const std::vector<std::string> &args);

// JSON string literal for `text` (quotes included).
std::string jsonString(const std::string &text);

} // namespace mtpbridge
