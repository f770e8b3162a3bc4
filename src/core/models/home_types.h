#pragma once
// Small enumerations and records shared by the home controller and its screens.

#include <QString>

namespace zelvo {

enum class MtpUsbReadabilityIssue { none, blockedByApps, needsUsbReenumeration, likelyNotFileTransfer, djiRcUnsupported };

struct UsbBlockingProcess {
    QString label;
    int pid = 0;
};

enum class DjiFlyCheckState { hidden, open, unknown };

enum class ExistingFileAction { overwrite, add, cancel };

} // namespace zelvo
