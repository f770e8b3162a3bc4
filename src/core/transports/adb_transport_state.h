#pragma once
// What the pieces of the ADB transport share inside the program: the class-wide state and a few
// small helpers. Not for use outside src/core/transports/adb_*.cpp.

#include "core/models/device.h"
#include "core/process/process_runner.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QTimer>

#include <initializer_list>
#include <optional>

namespace zelvo::adb_internal {

struct AdbState {
    std::optional<QString> managedAdbPath;
    std::optional<QString> resolvedAdbPath;
    int inFlightCommands = 0;
    bool selectedDeviceUsesAdb = false;
    QTimer *idleShutdownTimer = nullptr;
    QSet<QString> djiRcControllerSerials;
    // Phones the last listing saw in a state that cannot be used ("unauthorized", ...).
    QList<PendingDevice> pendingDevices;
    QSet<QString> sessionPreferDownloadCopySerials;

    int commandTimeLimitMs = 12000;
    int idleDelayMs = 20000;
    int adbSelectedIdleDelayMs = 120000;
    int daemonWakeRetryDelayMs = 900;
    int framedScriptLimitBytes = 65536;
    bool serverStartedByUs = false;
    // Devices whose `adb shell` turns "\n" into "\r\n" (a terminal on old Android): framed
    // scripts read them through exec-out instead.
    QSet<QString> mangledShellSerials;
    // Devices whose leftover temporary push files were removed in this run of the program.
    QSet<QString> cleanedLeftoverSerials;
    int writesInFlight = 0;
    // Mission replaces under way, per device.
    QHash<QString, int> deviceWrites;
};

// One for the whole program: every AdbTransport instance behaves as one.
AdbState &state();

void logLine(const QString &line);
bool containsAny(const QString &text, std::initializer_list<const char *> phrases);
// Push and pull print their errors on standard output and leave standard error empty.
QString errorTextOf(const ProcessOutcome &outcome);
// A device's seconds since the epoch ("stat -c %Y") as local time; nullopt when not a number.
std::optional<QDateTime> timeFromSeconds(const QString &text);

} // namespace zelvo::adb_internal
