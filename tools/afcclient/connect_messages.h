#pragma once
// What a user reads when the phone cannot be reached, and what to do about it. The test store
// prints the same lines for its injected faults, so callers are proven against the real words.
// None of them may contain "not found" or "(8)": callers read those as a missing path.

#include <string>

namespace afc {

inline std::string lockedOrUntrustedMessage(int lockdownCode)
{
    return "Error: Could not open a session with the iPhone: it is locked or does not trust this computer. "
           "Unlock the iPhone and tap Trust on it, then try again. (lockdown error "
           + std::to_string(lockdownCode) + ")";
}

// No pair record yet and pairing was not asked for: the Trust prompt is (or was) on the phone.
inline std::string notPairedMessage()
{
    return "Error: The iPhone does not trust this computer yet. Unlock the iPhone and tap Trust on it, then try "
           "again. (lockdown error -19, not paired)";
}

inline std::string appNotInstalledMessage(const std::string &bundleId, const std::string &reason)
{
    return "Error: The app " + bundleId + " is not installed on this iPhone or does not share its documents (house_arrest: "
           + reason + "). Install the app and open it once, then try again.";
}

inline std::string usbmuxdNotRunningMessage()
{
    return "Error: usbmuxd is not running, so no iPhone can be reached. Plug the iPhone in again (usbmuxd starts when "
           "an iPhone is connected) or start the usbmuxd service, then try again.";
}

inline std::string noDeviceMessage(const std::string &udid)
{
    return "Error: No iPhone " + (udid.empty() ? std::string() : "with UDID " + udid + " ")
           + "is connected. Check the cable and unlock the iPhone, then try again. (device error -3)";
}

} // namespace afc
