#pragma once
// What zelvobridge-cli tells a person when something fails: what happened and what to do, in one
// line. The tool's command line, exit code and output go to the diagnostics log, and to the
// screen only with --verbose.

#include <QString>

#include <exception>

namespace zelvo::cli {

// Set by --verbose (anywhere on the command line).
bool verbose();
void setVerbose(bool on);

// The failure as a person reads it: what the tool said, without the "ProcessException: " form
// and the command line (errorSummary); with --verbose the whole text.
QString shownError(const std::exception &e);
QString shownError(const QString &errorText);

// "No device 'foo' is connected. `zelvobridge-cli devices` lists them."
QString noSuchDeviceMessage(const QString &deviceId);
// Whether a failure says that the device named is not there (adb's "device 'X' not found", ...).
bool saysDeviceIsMissing(const QString &errorText);

// Installs the message handler of the CLI: Qt's warnings always, the step log ("[UI] ...") only
// with --verbose; both through the terminal filter.
void installCliMessageHandler();

} // namespace zelvo::cli
