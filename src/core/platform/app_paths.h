#pragma once
// Where the program keeps its files. On Linux the application-support folder is
// ~/.local/share/<identifier> (following XDG_DATA_HOME); on macOS ~/Library/Application Support/<identifier>.

#include <QString>
#include <optional>

namespace zelvo {

// Application identifier used in folder names.
QString appIdentifier();

// The platform's application-support folder for this program, or nullopt when the platform
// cannot name one. The folder is not created.
std::optional<QString> applicationSupportDirectory();

// HOME, trimmed, or nullopt when unset or blank.
std::optional<QString> homeDirectoryFromEnvironment();

// Path of the application-support folder below HOME ("/.local/share/<id>" on Linux,
// "/Library/Application Support/<id>" on macOS).
QString homeRelativeSupportPath();

// Tests point the application-support folder elsewhere (nullopt restores the platform's; a
// blank path makes the platform answer that it has none).
void setApplicationSupportDirectoryOverride(std::optional<QString> path);

} // namespace zelvo
