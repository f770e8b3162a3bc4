#pragma once
// Small enumerations and records shared by the home controller and its screens.

#include <QString>

namespace zelvo {

enum class MtpUsbReadabilityIssue { none, blockedByApps, needsUsbReenumeration, likelyNotFileTransfer, djiRcUnsupported };

struct UsbBlockingProcess {
    QString label;
    int pid = 0;
};

// An Android phone or DJI controller that the USB registry lists as a possible MTP device.
struct IoregAndroidMtpDevice {
    QString key;     // unique within one registry scan
    QString serial;  // possibly empty
    QString name;    // shown after "MTP "
};

enum class DjiFlyCheckState { hidden, open, unknown };

enum class ExistingFileAction { overwrite, add, cancel };

} // namespace zelvo
