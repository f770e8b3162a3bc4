/*
 * Works out the program's application-support folder, either from the platform or from an override
 * guarded by a mutex, and the matching path below HOME.
 */
#include "core/platform/app_paths.h"

#include <QStandardPaths>
#include <QtGlobal>

#include <mutex>

namespace zelvo {

namespace {
std::mutex overrideMutex;
// The outer level tells whether an override is set, the inner one holds its path.
std::optional<std::optional<QString>> supportOverride;
} // namespace

QString appIdentifier()
{
    return QStringLiteral("com.zelvo.zelvobridge");
}

void setApplicationSupportDirectoryOverride(std::optional<QString> path)
{
    std::lock_guard lock(overrideMutex);
    // Assigning an empty path would leave the outer optional set, and the lookup would then answer
    // none instead of asking the platform; hence the separate reset.
    if (path)
        supportOverride = path;
    else
        supportOverride.reset();
}

std::optional<QString> applicationSupportDirectory()
{
    {
        std::lock_guard lock(overrideMutex);
        // A blank override stands for a platform that cannot name the folder.
        if (supportOverride)
            return (*supportOverride && !(*supportOverride)->trimmed().isEmpty()) ? *supportOverride : std::nullopt;
    }
    // GenericDataLocation is ~/Library/Application Support on macOS and ~/.local/share on Linux.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return std::nullopt;
    return base + QLatin1Char('/') + appIdentifier();
}

std::optional<QString> homeDirectoryFromEnvironment()
{
    const QString home = qEnvironmentVariable("HOME").trimmed();
    if (home.isEmpty())
        return std::nullopt;
    return home;
}

// Begins with a slash so that it can be appended to HOME directly; unlike
// applicationSupportDirectory it ignores XDG_DATA_HOME and the override.
QString homeRelativeSupportPath()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("/Library/Application Support/") + appIdentifier();
#else
    return QStringLiteral("/.local/share/") + appIdentifier();
#endif
}

} // namespace zelvo
