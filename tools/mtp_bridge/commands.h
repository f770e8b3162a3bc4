#pragma once
// The subcommands the MTP transport runs, over any MtpStore. Each prints its answer on standard
// output and throws BridgeError with the reason on failure.

#include "mtp_store.h"

#include <sstream>
#include <string>
#include <vector>

namespace mtpbridge {

int runCommand(MtpStore &store, const std::string &command, const std::vector<std::string> &args);

// The run's answer, written to the answer channel (the original standard output) at the end;
// libmtp's own chatter goes to standard error instead.
std::ostringstream &answer();

// JSON string literal for `text` (quotes included); bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string &text);
// Valid UTF-8 without control characters: safe as one line of a line-based answer.
bool isCleanName(const std::string &text);


} // namespace mtpbridge
