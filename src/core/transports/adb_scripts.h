#pragma once
// The shell programs the ADB transport runs on the device. Each lives as a commented file in
// adb_scripts/ (compiled in at ":/adb_scripts/<name>.sh"), so it can be read, linted and run
// under the shells phones use; the transport assembles what one request needs from them.

#include <QString>

#include <initializer_list>
#include <utility>

namespace zelvo::adb_scripts {

// NAME=VALUE, put in front of the scripts. Values are plain words of the program's own (flags,
// suffixes), never outside input: names from the device or the user travel as arguments.
using Setting = std::pair<QString, QString>;

// The named scripts in order, after one line per setting. Comment lines, blank lines and
// indentation are left out, since the whole text travels with every request. Throws StateError
// when a script is missing from the build.
QString assemble(std::initializer_list<const char *> names, std::initializer_list<Setting> settings = {});

} // namespace zelvo::adb_scripts
