#pragma once
// A local folder shown as one MTP device (--root DIR): its subfolders are the storages. Used by
// the tests and the demo, so that they run this same program and its path handling.

#include "faults.h"
#include "mtp_store.h"

namespace mtpbridge {

std::unique_ptr<MtpStore> makeFolderStore(const std::string &root, const FolderDeviceIdentity &identity,
                                          const Fault &fault);

} // namespace mtpbridge
