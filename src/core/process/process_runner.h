#pragma once
// Runs one child program directly (never through a shell), reads both streams completely and
// waits for it with a time limit: SIGTERM at the limit, SIGKILL after the grace period.
// Never blocks the calling (UI) thread. Each output stream is bounded: a program that prints
// more than its limit is killed at once and the run fails, so a hostile or runaway helper cannot
// make this program's memory grow without end.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <optional>

namespace zelvo {

struct ProcessRequest {
    QString program;
    QStringList arguments;
    QMap<QString, QString> extraEnvironment;   // added to the inherited environment
    std::optional<QByteArray> standardInput;   // written, then the channel is closed
    bool rawStandardOutput = false;            // keep stdout as bytes instead of strict UTF-8 text
    int timeLimitMs = 12000;
    int graceMs = 300;
    qint64 maxStandardOutputBytes = 16LL * 1024 * 1024;
    qint64 maxStandardErrorBytes = 16LL * 1024 * 1024;
    QString workingDirectory;
    // The device this run talks to (the Device's id), if any: an open device operation on it
    // (DeviceOperationDeadline) then caps the run at the time the operation has left.
    QString deviceId;
    // A read that may be ended early: stopChildProcessGroup ends every running child of its
    // group at once (a device's reads, once another device is chosen), and
    // stopChildProcessGroups ends them all (the window closes). Empty: the run is never ended
    // early by either. A write to a device never carries a group.
    QString readGroup;
};

struct ProcessOutcome {
    int exitCode = 0;               // -1 when the run was killed after its time limit
    QString standardOutput;         // strict UTF-8, unless raw output was asked for
    QByteArray standardOutputBytes; // filled only with rawStandardOutput
    QString standardError;
    bool timedOut = false;
    bool deadlinePassed = false;    // stopped by its device operation's bound (timedOut too)
};

// Throws ProcessStartError when the program cannot be started (missing, not executable),
// ProcessStoppedError when its group was stopped while it ran, ProcessError when an output
// stream is not valid UTF-8 or passes its limit (the message then begins "Output limit passed:"),
// and TimeoutError without starting anything when the device operation the run belongs to is
// already out of time.
QCoro::Task<ProcessOutcome> runProcess(ProcessRequest request);

// Children started by runProcess that have not been reaped yet.
int runningChildProcessCount();
// Stops every such child: SIGTERM, then SIGKILL after graceMs. Blocks; for a program about to
// end with tasks still waiting on their children.
void stopRunningChildProcesses(int graceMs = 250);

// Ends the running children of one read group: SIGTERM now, SIGKILL after graceMs if one is
// still there. Does not block; each run's waiter then throws ProcessStoppedError.
void stopChildProcessGroup(const QString &group, int graceMs = 250);
// Ends the children of every read group and waits for them (at most about graceMs): for a
// window that closes while reads are still under way.
void stopChildProcessGroups(int graceMs = 250);
// Process ids of the running children of a read group (all children for an empty group).
QList<qint64> runningChildProcessIds(const QString &group = {});
// How often the group has been stopped so far (stopChildProcessGroups counts for every group).
// A caller whose read waits its turn (a queue of runs to one device) compares it before and
// after the wait, and does not start a read whose group was stopped meanwhile.
int childProcessGroupStops(const QString &group);

// Strict UTF-8 decoding; nullopt on any invalid sequence.
std::optional<QString> decodeUtf8Strict(const QByteArray &bytes);

// Line-based output decoded line by line: a line that is not UTF-8 is left out (and counted in
// `skipped`) instead of failing the whole answer. Lines are split at "\n" only.
QStringList decodeUtf8Lines(const QByteArray &bytes, int *skipped = nullptr);

} // namespace zelvo
