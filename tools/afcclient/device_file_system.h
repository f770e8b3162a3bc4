#pragma once
// The app container of an iPhone or iPad, through usbmuxd, lockdown, house_arrest and AFC.

#include "afc_file_system.h"

#include <memory>
#include <string>

namespace afc {

struct DeviceTarget {
    std::string udid;        // empty: the first device usbmuxd reports
    std::string bundleId;    // empty: the media folder instead of an app container
    bool wholeContainer = false; // VendContainer instead of VendDocuments
    // false: a device without a pair record for this computer is reported, not asked to pair
    // (libimobiledevice pairs on its own, which shows the Trust prompt on the phone every time).
    bool allowPairing = true;
};

// nullptr with `error` set (a line beginning "Error: ") when the device cannot be reached.
std::unique_ptr<AfcFileSystem> openDeviceFileSystem(const DeviceTarget &target, std::string &error);

} // namespace afc
