#pragma once

#include <QString>

namespace zelvo {

// Appends "[<UTC ISO 8601>] message" to native_startup.log beside startup.log. Never throws.
void nativeLog(const QString &message);
QString nativeLogPath();

} // namespace zelvo
