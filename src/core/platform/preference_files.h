#pragma once
// Small one-value preference files in the application-support folder: where they live and how
// they are read and written. Writes are atomic so a crash never leaves an empty file behind.

#include <QString>

#include <functional>
#include <optional>

namespace zelvo {

using PrefsLog = std::function<void(const QString &)>;

// The application-support folder, else HOME + the same relative path, else nullopt.
std::optional<QString> resolveAppSupportBaseDir(const PrefsLog &log = {});

// Base folder + "/" + name, or nullopt (logging "[PREFS] no base directory for " + name).
std::optional<QString> resolvePreferenceFile(const QString &fileName, const PrefsLog &log = {});

// Whole file text, or nullopt when missing or unreadable.
std::optional<QString> readPreferenceText(const QString &path);

// Creates missing parent folders and replaces the whole content; false on any failure.
bool writePreferenceText(const QString &path, const QString &text);

// "on"/"true"/"1" → true, "off"/"false"/"0" → false (trimmed, case ignored), else nullopt.
std::optional<bool> parseOnOffPreference(const QString &text);

// Trimmed decimal integer; not a number or negative gives 0.
int parseCounterPreference(const QString &text);

} // namespace zelvo
