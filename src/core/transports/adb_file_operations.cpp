// The ADB transport's single-file operations: tests, reads, pulls, pushes with their fallback
// through the Download folder and the check of what arrived.

#include "core/transports/adb_transport.h"

#include "core/transports/adb_transport_state.h"
#include "core/errors/app_error.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

namespace zelvo {

using namespace adb_internal;

QCoro::Task<QStringList> AdbTransport::listDirectories(Device device, QString path)
{
    const QString q = _shellQuote(path);
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("if [ -d ") + q + QStringLiteral(" ]; then for d in ") + q
                               + QStringLiteral("/*; do if [ -d \"$d\" ]; then echo \"${d##*/}\"; fi; done; fi")};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
    QStringList names;
    for (const QString &line : outcome.standardOutput.split(QLatin1Char('\n'))) {
        // Trimming also removes a carriage return that some device shells put before the newline.
        const QString name = line.trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    co_return names;
}

// The shell prints 1 or 0 instead of leaving the answer in its exit code, so a test that is merely
// false is not taken for a failed run.
QCoro::Task<bool> AdbTransport::_testPath(Device device, QString path, QString flag)
{
    const QString test = QStringLiteral("[ ") + flag + QLatin1Char(' ') + _shellQuote(path) + QStringLiteral(" ]");
    const QStringList testArgs{QStringLiteral("-s"), device.id, QStringLiteral("shell"), test + QStringLiteral(" && echo 1 || echo 0")};
    const ProcessOutcome outcome = co_await _runAdb(testArgs);
    _throwIfFailed(outcome, {QStringLiteral("-s"), device.id, QStringLiteral("shell"), test});
    // Only the end is compared, so a warning printed ahead of the answer does not change the
    // result.
    co_return outcome.standardOutput.trimmed().endsWith(QLatin1Char('1'));
}

// -f follows links and accepts regular files only: a folder at this path gives false.
QCoro::Task<bool> AdbTransport::fileExists(Device device, QString path)
{
    co_return co_await _testPath(device, path, QStringLiteral("-f"));
}

QCoro::Task<bool> AdbTransport::directoryExists(Device device, QString path)
{
    co_return co_await _testPath(device, path, QStringLiteral("-d"));
}

// %Y is the modification time in seconds since 1970. The toybox call is the second try for devices
// whose plain stat is missing or does not know -c. A path that does not exist prints nothing and
// exits 0, so it ends as nullopt at the number check and not as an error.
QCoro::Task<std::optional<QDateTime>> AdbTransport::getLastModified(Device device, QString path)
{
    const QString q = _shellQuote(path);
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("if [ -e ") + q + QStringLiteral(" ]; then (stat -c %Y ") + q
                               + QStringLiteral(" 2>/dev/null || toybox stat -c %Y ") + q
                               + QStringLiteral(" 2>/dev/null); fi")};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
    bool ok = false;
    const qint64 seconds = outcome.standardOutput.trimmed().toLongLong(&ok);
    if (!ok)
        co_return std::nullopt;
    // The count itself does not depend on a time zone; only the returned value is expressed in
    // local time.
    co_return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

QCoro::Task<std::optional<QByteArray>> AdbTransport::readFileBytes(Device device, QString path)
{
    // exec-out hands the words to the device shell and folds its error text into the bytes while
    // still exiting 0, so the path is quoted and error text is kept out of the file's bytes.
    const QStringList readArgs{QStringLiteral("-s"), device.id, QStringLiteral("exec-out"),
         QStringLiteral("cat ") + _shellQuote(path) + QStringLiteral(" 2>/dev/null")};
    const ProcessOutcome outcome = co_await _runAdb(readArgs,
        true);
    // With the error text dropped, an answer without bytes is how a missing or unreadable file
    // shows up. A file that exists but is empty therefore gives nullopt as well.
    if (outcome.exitCode != 0 || outcome.standardOutputBytes.isEmpty())
        co_return std::nullopt;
    co_return outcome.standardOutputBytes;
}

QCoro::Task<void> AdbTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    // adb pull takes the remote path as an argument of its own and does not pass it through the
    // device shell, so it must not be shell-quoted here.
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("pull"), remotePath, localPath};
    const ProcessOutcome outcome = co_await _runAdb(args);
    if (outcome.exitCode == 0)
        co_return;
    // The check for a broken transfer comes before the general error handling, so that its plain
    // advice replaces adb's own words. The full text still goes to the log.
    if (const auto broken = _brokenTransferMessage(outcome)) {
        logLine(QStringLiteral("[ADB] pull of ") + remotePath + QStringLiteral(" broke off: ") + errorTextOf(outcome));
        throw ProcessError(QStringLiteral("adb"), args, *broken, outcome.exitCode);
    }
    _throwIfFailed(outcome, args);
}

// Returns advice for a transfer that broke off midway, or nullopt when adb's own text should
// stand. The ordinary causes are tested first because their text can also hold one of the later
// marks: a pull that prints "[ 40%]" and then "no space left" must be reported as a full disk, not
// as a silent device.
std::optional<QString> AdbTransport::_brokenTransferMessage(const ProcessOutcome &outcome)
{
    const QString text = (outcome.standardOutput + QLatin1Char('\n') + outcome.standardError).toLower();
    // A missing file, a local problem or a missing device are told as adb tells them.
    if (containsAny(text, {"does not exist", "no such file", "cannot create", "cannot open", "not found",
                           "permission denied", "read-only file system", "no space left"}))
        return std::nullopt;
    // "%]" matches adb's progress marks such as "[ 42%]": a failed run that printed one had
    // already begun to move data.
    if (outcome.exitCode == 124 || containsAny(text, {"couldn't read from device", "no response", "connection reset",
                                                      "device offline", "protocol fault", "%]", "closed"}))
        return QStringLiteral("The device stopped answering during the transfer. Check the cable and that USB "
                              "debugging is still allowed, then try again.");
    return std::nullopt;
}

// With -p, missing parent folders are created too and an existing folder is not an error, so the
// call can be repeated.
QCoro::Task<void> AdbTransport::createDirectory(Device device, QString path)
{
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("mkdir -p ") + _shellQuote(path)};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

// The -f test makes a missing file a success with nothing done and leaves a folder at the same
// path alone.
QCoro::Task<void> AdbTransport::deleteFile(Device device, QString path)
{
    const QString q = _shellQuote(path);
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("if [ -f ") + q + QStringLiteral(" ]; then rm -f ") + q + QStringLiteral("; fi")};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

// The -e test is needed because touch would otherwise create an empty file. The three tools are
// tried in turn until one works, and the time set comes from the device's clock. The exit code is
// that of the last tool tried, so the run fails only when none of them worked.
QCoro::Task<void> AdbTransport::setFileModifiedNow(Device device, QString path)
{
    const QString q = _shellQuote(path);
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("if [ -e ") + q + QStringLiteral(" ]; then (touch ") + q
                               + QStringLiteral(" 2>/dev/null || toybox touch ") + q
                               + QStringLiteral(" 2>/dev/null || busybox touch ") + q + QStringLiteral(" 2>/dev/null); fi")};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

// ---------------------------------------------------------------------------------------------
// Writing

bool AdbTransport::_shouldForceCatOverwrite(const QString &serial, const QString &remotePath)
{
    // Both this serial test and the path rules below must hold; pushFile then skips the direct
    // push altogether.
    if (!isDjiRcControllerSerial(serial))
        return false;
    const QString lower = remotePath.toLower();
    if (!lower.contains(QStringLiteral("/android/data/dji.go.v5/files/")))
        return false;
    if (lower.contains(QStringLiteral("/waypoint/")) && lower.endsWith(QStringLiteral(".kmz")))
        return true;
    // Previews count only below a map_preview folder: ".../files/waypoint/map_preview/A/A.jpg"
    // gives true, ".../files/waypoint/A/A.jpg" gives false. The comparison is made on the
    // lower-cased path, so the spelling of the folders does not matter.
    return lower.contains(QStringLiteral("/map_preview/"))
           && (lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg"))
               || lower.endsWith(QStringLiteral(".png")));
}

// pushFile adds a serial to this set once the fallback has worked for it. Later writes below
// Android/data then go straight to the copy, while other paths on the same device are still pushed
// directly.
bool AdbTransport::_shouldUseSessionDownloadCopy(const QString &serial, const QString &remotePath)
{
    return state().sessionPreferDownloadCopySerials.contains(serial)
           && remotePath.toLower().contains(QStringLiteral("/android/data/"));
}

// Decides from the failed push whether the detour through the Download folder is worth trying. It
// is limited to Android/data, where the device can refuse a direct push and still let its shell
// write.
bool AdbTransport::_shouldAttemptPushFallback(const QString &remotePath, const QString &errorText,
                                              const QString &outputText)
{
    if (!remotePath.toLower().contains(QStringLiteral("/android/data/")))
        return false;
    const QString text = (errorText + QLatin1Char('\n') + outputText).toLower();
    // A push that failed without any text gives no ground to rule the fallback out, so it is
    // tried.
    if (text.trimmed().isEmpty())
        return true;
    return containsAny(text, {"operation not permitted", "permission denied", "remote fchown failed", "failed to copy"});
}

// Picks one of three routes: the forced redirect, the copy already known to be needed for this
// device, or a direct push that may fall back to the copy. The direct push and the copy both end
// in _verifyRemoteWrite, because an exit code of 0 alone is not accepted as proof of a write.
QCoro::Task<void> AdbTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    const QString serial = device.id;
    // While it runs, a temporary file of ours in the Download folder is in use, not a leftover.
    ++state().writesInFlight;
    // The destructor runs on every co_return, on an exception and when a suspended coroutine is
    // destroyed, so the count cannot stay raised. The floor of 0 keeps it from going negative.
    struct WriteGuard {
        ~WriteGuard() { state().writesInFlight = std::max(0, state().writesInFlight - 1); }
    } writeGuard;
    // This test must stay ahead of the session test: a path can satisfy both, and only this branch
    // asks for the redirect without cp.
    if (_shouldForceCatOverwrite(serial, remotePath)) {
        logLine(QStringLiteral("[ADB] force cat-overwrite strategy on ") + remotePath + QStringLiteral(" (rc_pro_2)"));
        co_await _pushFileViaDownloadCopy(serial, localPath, remotePath, true);
        co_return;
    }
    if (_shouldUseSessionDownloadCopy(serial, remotePath)) {
        logLine(QStringLiteral("[ADB] session workaround active on ") + serial + QStringLiteral(": direct push skipped for ")
                + remotePath);
        co_await _pushFileViaDownloadCopy(serial, localPath, remotePath, false);
        co_return;
    }

    const QStringList args{QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, remotePath};
    const ProcessOutcome outcome = co_await _runAdb(args);
    if (outcome.exitCode == 0) {
        co_await _verifyRemoteWrite(serial, localPath, remotePath);
        co_return;
    }
    const QString e = outcome.standardError.trimmed();
    const QString o = outcome.standardOutput.trimmed();
    if (!_shouldAttemptPushFallback(remotePath, e, o)) {
        _throwIfFailed(outcome, args, _mtpHintForStderr(errorTextOf(outcome)));
        co_return;
    }
    const QString detail = QStringLiteral("(exit=") + QString::number(outcome.exitCode) + QStringLiteral(") stderr=\"") + e
                           + QStringLiteral("\" stdout=\"") + o + QStringLiteral("\"");
    logLine(QStringLiteral("[ADB] push fallback on ") + remotePath + QLatin1Char(' ') + detail);
    co_await _pushFileViaDownloadCopy(serial, localPath, remotePath, false);
    // A failed check of the copy throws before this point, so a device is remembered only after a
    // fallback write whose size matched.
    if (remotePath.toLower().contains(QStringLiteral("/android/data/"))
        && !state().sessionPreferDownloadCopySerials.contains(serial)) {
        state().sessionPreferDownloadCopySerials.insert(serial);
        logLine(QStringLiteral("[ADB] enabling session workaround for ") + serial
                + QStringLiteral(" after fallback success: direct push failed ") + detail);
    }
}

// Works in two steps: adb pushes to a temporary file in the Download folder, then the device shell
// writes that file to the target. With redirectOnly the shell goes straight to "cat >", which
// writes into the target that is already there; otherwise cp is tried first and cat only when cp
// fails.
QCoro::Task<void> AdbTransport::_pushFileViaDownloadCopy(QString serial, QString localPath, QString remotePath,
                                                         bool redirectOnly)
{
    // The process id keeps two running copies of the program apart even within the same
    // millisecond.
    const QString temp = QStringLiteral("/sdcard/Download/.zelvobridge_push_")
                         + QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_')
                         + QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".tmp");
    const QStringList pushArgs{QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, temp};
    const ProcessOutcome pushed = co_await _runAdb(pushArgs);
    // This must happen before _throwIfFailed leaves the function; afterwards the device no longer
    // counts as cleaned.
    if (pushed.exitCode != 0)
        state().cleanedLeftoverSerials.remove(serial); // a break may have left the file behind
    _throwIfFailed(pushed, pushArgs);

    const QString qt = _shellQuote(temp);
    const QString qr = _shellQuote(remotePath);
    // The parentheses tie cp and cat together. Without them "mkdir && cp || cat" would also run
    // cat after a failed mkdir.
    const QString copy = redirectOnly
                             ? QStringLiteral("cat ") + qt + QStringLiteral(" > ") + qr
                             : QStringLiteral("(cp ") + qt + QLatin1Char(' ') + qr + QStringLiteral(" || cat ") + qt
                                   + QStringLiteral(" > ") + qr + QStringLiteral(")");
    // The copy's exit code is saved in rc because the rm that follows would replace it and hide a
    // failed copy. When mkdir fails, the copy is skipped and rc holds mkdir's code, yet the
    // temporary file is still removed.
    const QStringList shellArgs{QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                QStringLiteral("mkdir -p ") + _shellQuote(_parentDirectory(remotePath))
                                    + QStringLiteral(" && ") + copy + QStringLiteral("; rc=$?; rm -f ") + qt
                                    + QStringLiteral("; exit $rc")};
    const ProcessOutcome copied = co_await _runAdb(shellArgs);
    _throwIfFailed(copied, shellArgs, _mtpHintForStderr(copied.standardError.trimmed()));
    co_await _verifyRemoteWrite(serial, localPath, remotePath);
}

// Tries stat, then toybox stat, then a byte count with wc. A missing file, a nonzero exit and an
// answer without digits all give nullopt, so callers cannot tell them apart.
QCoro::Task<std::optional<qint64>> AdbTransport::_readRemoteFileSize(QString serial, QString remotePath)
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const QString q = _shellQuote(remotePath);
    const QStringList sizeArgs{QStringLiteral("-s"), serial, QStringLiteral("shell"),
         QStringLiteral("if [ -f ") + q + QStringLiteral(" ]; then (stat -c %s ") + q
             + QStringLiteral(" 2>/dev/null || toybox stat -c %s ") + q + QStringLiteral(" 2>/dev/null || wc -c < ") + q
             + QStringLiteral(" 2>/dev/null); fi")};
    const ProcessOutcome outcome = co_await _runAdb(sizeArgs);
    if (outcome.exitCode != 0)
        co_return std::nullopt;
    // The first run of digits is taken, which also copes with the blanks some versions of wc put
    // before the number.
    const auto match = digits.match(outcome.standardOutput.trimmed());
    if (!match.hasMatch())
        co_return std::nullopt;
    co_return match.captured(0).toLongLong();
}

// Compares sizes, not contents, and throws when they differ or the remote size cannot be read.
QCoro::Task<void> AdbTransport::_verifyRemoteWrite(QString serial, QString localPath, QString remotePath)
{
    const qint64 length = QFileInfo(localPath).size();
    const auto size = co_await _readRemoteFileSize(serial, remotePath);
    // QFileInfo reports 0 for a local file that does not exist, so without the test for more than
    // 0 an empty remote file would pass as its match. A write of an empty file is therefore not
    // accepted either.
    if (size && *size > 0 && *size == length) {
        logLine(QStringLiteral("[ADB] write verified for ") + remotePath + QStringLiteral(": local=")
                + QString::number(length) + QStringLiteral(" remote=") + QString::number(*size));
        co_await _logMissionArtifactSnapshot(serial, remotePath);
        co_return;
    }
    const QString message = QStringLiteral("ADB write verification failed for ") + remotePath + QStringLiteral(": local=")
                            + QString::number(length) + QStringLiteral(" remote=")
                            + (size ? QString::number(*size) : QStringLiteral("missing"));
    logLine(QStringLiteral("[ADB] ") + message);
    // The arguments name a plain push whichever route did the writing, and the exit code 1 is set
    // here because no failed run stands behind this error.
    throw ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, remotePath},
                       message + QStringLiteral("\nHint: if ADB write is unreliable on this device, prefer MTP mode."), 1);
}

// Only logs, for a mission or preview file just written, the sizes of the files that carry their
// folder's name. For ".../waypoint/AB/AB.kmz" the folder is ".../waypoint/AB" and the candidate is
// "AB.kmz" inside it.
QCoro::Task<void> AdbTransport::_logMissionArtifactSnapshot(QString serial, QString remotePath)
{
    const QString lower = remotePath.toLower();
    const bool isKmz = lower.endsWith(QStringLiteral(".kmz"));
    const bool isImage = lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg"))
                         || lower.endsWith(QStringLiteral(".png"));
    // Other paths leave here, before any further run is spent on the device.
    if (!lower.contains(QStringLiteral("/android/data/")) || (!isKmz && !isImage))
        co_return;
    const QString folder = _parentDirectory(remotePath);
    const QString base = _basename(folder);
    // When this gives a second folder, the same file names are looked up there too, so the log
    // shows both places side by side.
    const auto swapped = _swapWaypointCaseInPath(folder);
    QStringList folders{folder};
    if (swapped)
        folders << *swapped;
    QStringList candidates;
    const QStringList extensions = isKmz ? QStringList{QStringLiteral(".kmz")}
                                         : QStringList{QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png")};
    for (const QString &f : folders) {
        for (const QString &ext : extensions) {
            const QString candidate = f + QLatin1Char('/') + base + ext;
            // Keeps a path from being queried and logged twice should both folders turn out the
            // same.
            if (!candidates.contains(candidate))
                candidates << candidate;
        }
    }
    QStringList entries;
    for (const QString &candidate : candidates) {
        // Each candidate costs one adb run, one after the other: at most two for a kmz and six for
        // an image (two folders times three extensions).
        const auto size = co_await _readRemoteFileSize(serial, candidate);
        // A file that is missing or cannot be measured is logged as "0B", the same as an empty
        // one.
        entries << QString::number(size.value_or(0)) + QStringLiteral("B:") + candidate;
    }
    logLine(QStringLiteral("[ADB] snapshot ") + (isKmz ? QStringLiteral("kmz") : QStringLiteral("preview"))
            + QStringLiteral(" for ") + remotePath + QStringLiteral(" -> ") + entries.join(QStringLiteral(" | ")));
}

} // namespace zelvo
