#pragma once
// The application's version info, read the way a platform plug-in would report it: a version
// text and a separate build number. Tests put their own reader in place.

#include <QString>

#include <functional>

namespace zelvo {

struct AppVersionInfo {
    QString version;      // e.g. "1.4.2"
    QString buildNumber;  // e.g. "37"; may be empty
};

// The running program's version info. Throws AppError when it cannot be read.
// By default: QCoreApplication::applicationVersion() ("1.4.2+37" or "1.4.2"), else the version
// and build number this binary was built with.
AppVersionInfo readAppVersionInfo();

// Tests replace the reader; an empty function restores the default.
void setAppVersionInfoReaderForTesting(std::function<AppVersionInfo()> reader);

} // namespace zelvo
