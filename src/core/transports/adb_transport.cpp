// The ADB transport: the adb program (finding it, running it, its server's idle shutdown), the
// device listing with friendly names, and the flight-app checks. The file operations, the mission
// listing and the framed script runner live beside it in adb_*.cpp.

#include "core/transports/adb_transport.h"
#include "core/transports/device_limits.h"

#include "core/transports/adb_scripts.h"
#include "core/transports/adb_transport_state.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include <chrono>

Q_LOGGING_CATEGORY(zelvoBridgeLog, "ZelvoBridge")

namespace zelvo {

namespace adb_internal {

// One state for the whole process, shared by all AdbTransport objects and created on first use.
// The reference is handed out without a lock, so its users have to stay on one thread.
AdbState &state()
{
    static AdbState s;
    return s;
}

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

// The comparison is case-sensitive. The callers here pass text that is already lower-cased, so the
// phrases must be in lower case as well.
bool containsAny(const QString &text, std::initializer_list<const char *> phrases)
{
    for (const char *phrase : phrases) {
        if (text.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

// Both streams blank gives an empty string, for which _throwIfFailed puts in a general message.
QString errorTextOf(const ProcessOutcome &outcome)
{
    const QString err = outcome.standardError.trimmed();
    return err.isEmpty() ? outcome.standardOutput.trimmed() : err;
}

// Text that is not a whole number, an empty field included, gives nullopt so that a caller can try
// another source. "0" is a valid value and gives the epoch itself, not a missing time.
std::optional<QDateTime> timeFromSeconds(const QString &text)
{
    bool ok = false;
    const qint64 seconds = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

} // namespace adb_internal

using namespace adb_internal;

namespace {

constexpr int kGraceMs = 300;
// kill-server and the locator run without the command limit; a day stands in for "no limit".
constexpr int kUnboundedMs = 24 * 60 * 60 * 1000;

#ifdef Q_OS_MACOS
// Used both as a resource path behind ":/" and as a path inside the installed application, so the
// two places must keep the same folder layout.
const QString kBundledAssetPath = QStringLiteral("asset/native_tools/macos/adb");
#else
const QString kBundledAssetPath = QStringLiteral("asset/native_tools/linux/adb");
#endif

void logErrorEntry(const QString &source, const QString &error)
{
    StartupDiagnostics::instance().logError(source, error);
}

QString joined(const QString &executable, const QStringList &arguments)
{
    return (executable + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
}

// Dividing by 1000.0 keeps fractions: 1500 gives "1.5" and 30000 gives "30".
QString secondsText(int ms)
{
    return QString::number(ms / 1000.0);
}

// The timer is created only when a shutdown is first scheduled, so it may not exist yet.
void stopIdleTimer()
{
    if (state().idleShutdownTimer)
        state().idleShutdownTimer->stop();
}

// The copy of adb that ships inside the installed application, next to the executable.
QString bundledAdbCopyPath()
{
    // Without an application object there is no executable folder to start from. Both users of
    // this path skip an empty result.
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (appDir.isEmpty())
        return {};
#ifdef Q_OS_MACOS
    return appDir + QStringLiteral("/../Frameworks/App.framework/Resources/assets/") + kBundledAssetPath;
#else
    return appDir + QStringLiteral("/../share/zelvobridge/") + kBundledAssetPath;
#endif
}

// "native_tools" in the application-support folder, with its two fallbacks.
std::optional<QString> nativeToolsDirectory()
{
    // Each location handles its own failure so that the next can be tried: application support,
    // then the home folder, then the temporary folder. The throws inside the two try blocks only
    // lead to the handler that logs them.
    try {
        const auto support = applicationSupportDirectory();
        if (!support)
            throw StateError(QStringLiteral("application support directory unavailable"));
        const QString dir = *support + QStringLiteral("/native_tools");
        if (!QDir().mkpath(dir))
            throw FileSystemError(QStringLiteral("Cannot create directory"), dir);
        return dir;
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[ADB] native tools dir (app support) unavailable"), errorText(e));
    }
    try {
        // A missing home directory is no error; nothing is logged and the temporary folder is
        // tried next.
        if (const auto home = homeDirectoryFromEnvironment()) {
            const QString dir = *home + homeRelativeSupportPath() + QStringLiteral("/native_tools");
            if (!QDir().mkpath(dir))
                throw FileSystemError(QStringLiteral("Cannot create directory"), dir);
            logLine(QStringLiteral("[ADB] using macOS fallback native tools dir: ") + dir);
            return dir;
        }
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[ADB] macOS fallback native tools dir failed"), errorText(e));
    }
    const QString dir = QDir::tempPath() + QStringLiteral("/zelvobridge_native_tools");
    // Nothing is left to try after this, so the failure goes back as nullopt. Both callers turn it
    // into a StateError that their own handler logs.
    if (!QDir().mkpath(dir))
        return std::nullopt;
    logLine(QStringLiteral("[ADB] using temp fallback native tools dir: ") + dir);
    return dir;
}

// A nonzero exit is thrown and lands in the caller's handler, which then reports that no managed
// copy is available.
QCoro::Task<void> runChmod755(QString path)
{
    ProcessRequest request;
    request.program = QStringLiteral("chmod");
    request.arguments = {QStringLiteral("755"), path};
    request.timeLimitMs = kUnboundedMs;
    const ProcessOutcome outcome = co_await runProcess(request);
    if (outcome.exitCode != 0)
        throw ProcessError(request.program, request.arguments, outcome.standardError.trimmed(), outcome.exitCode);
}

// The application asset, written out as "adb_managed" (nullopt when the build carries none).
QCoro::Task<std::optional<QString>> prepareManagedAdbFromBundledAsset()
{
    QFile asset(QStringLiteral(":/") + kBundledAssetPath);
    if (!asset.exists())
        co_return std::nullopt;
    try {
        if (!asset.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("Cannot open asset"), kBundledAssetPath);
        const QByteArray bytes = asset.readAll();
        const auto dir = nativeToolsDirectory();
        if (!dir)
            throw StateError(QStringLiteral("no native tools folder"));
        const QString destination = *dir + QStringLiteral("/adb_managed");
        const QFileInfo info(destination);
        // An existing file of the same size is taken as current and returned without being written
        // or passed to chmod again.
        if (info.isFile() && info.size() == bytes.size()) {
            logLine(QStringLiteral("[ADB] managed adb asset already up to date: ") + destination);
            co_return destination;
        }
        QFile out(destination);
        // Opening, the full byte count and the flush must all succeed before the file is made
        // executable; a short write, as on a full disk, counts as a failure.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush())
            throw FileSystemError(QStringLiteral("Cannot write managed adb"), destination);
        out.close();
        co_await runChmod755(destination);
        logLine(QStringLiteral("[ADB] managed adb extracted from asset: ") + kBundledAssetPath + QStringLiteral(" -> ")
                + destination);
        co_return destination;
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[ADB] bundled adb setup failed"), errorText(e));
    }
    co_return std::nullopt;
}

// Our own copy of an adb found on the computer, so the server we start and stop is always ours.
QCoro::Task<std::optional<QString>> prepareManagedAdbExecutable(QString source)
{
    const QFileInfo sourceInfo(source);
    // A bare command name normally fails this test, and adoptFoundAdb then goes on with the name
    // as it was given.
    if (!sourceInfo.isFile())
        co_return std::nullopt;
    try {
        const auto dir = nativeToolsDirectory();
        if (!dir)
            throw StateError(QStringLiteral("no native tools folder"));
        const QString destination = *dir + QStringLiteral("/adb_managed");
        const QFileInfo destInfo(destination);
        // The copy is reused only when it is at least as new as the source and has the same size.
        // A source updated after the copy was made fails the time test and is copied again.
        if (destInfo.isFile() && sourceInfo.lastModified() <= destInfo.lastModified()
            && sourceInfo.size() == destInfo.size()) {
            logLine(QStringLiteral("[ADB] managed adb reused: ") + destination);
            co_return destination;
        }
        // Copy next to the destination first, then rename: a command that is already running the
        // old copy keeps its inode, and a reader never sees half a file.
        const QString partial = destination + QStringLiteral(".partial");
        // QFile::copy and QFile::rename both refuse to overwrite, so a partial file from an
        // earlier attempt is removed here and the old destination just before the rename.
        QFile::remove(partial);
        if (!QFile::copy(source, partial))
            throw FileSystemError(QStringLiteral("Cannot copy adb"), partial);
        QFile::remove(destination);
        if (!QFile::rename(partial, destination))
            throw FileSystemError(QStringLiteral("Cannot place managed adb"), destination);
        co_await runChmod755(destination);
        logLine(QStringLiteral("[ADB] managed adb copied: ") + destination + QStringLiteral(" (from ") + source
                + QStringLiteral(")"));
        co_return destination;
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[ADB] managed adb setup failed"), errorText(e));
    }
    co_return std::nullopt;
}

// Takes the adb found at path as the one to use: the program to run is our copy of it when one can
// be made, else path itself.
QCoro::Task<std::optional<QString>> adoptFoundAdb(QString path)
{
    auto &s = state();
    // Recorded even when a copy is made: shutdown sends kill-server through this path too, and a
    // later resolve starts from it when copying failed.
    s.resolvedAdbPath = path;
    if (auto copy = co_await prepareManagedAdbExecutable(path)) {
        s.managedAdbPath = copy;
        co_return copy;
    }
    co_return path;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Small pure helpers

QString AdbTransport::_shellQuote(const QString &path)
{
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // one closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
    // empty path becomes '' and still counts as one argument.
    QString inner = path;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

// "/a/b" gives "/a", while "/a", "a" and blank text all give "/". A trailing slash is not skipped:
// "/a/b/" gives "/a/b".
QString AdbTransport::_parentDirectory(const QString &path)
{
    const QString p = path.trimmed();
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return p.left(slash);
}

// "/a/b" gives "b". A path that ends in a slash or has none comes back whole apart from trimming,
// so the result is empty only for blank input.
QString AdbTransport::_basename(const QString &path)
{
    const QString p = path.trimmed();
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash == p.size() - 1)
        return p;
    return p.mid(slash + 1);
}

// Changes one folder name at its first occurrence: /x/Waypoint/y becomes /x/waypoint/y and the
// other way round. The capitalised form is looked for first. Both slashes are part of the match,
// so a path ending in /waypoint gives nullopt.
std::optional<QString> AdbTransport::_swapWaypointCaseInPath(const QString &path)
{
    const QString upper = QStringLiteral("/Waypoint/");
    const QString lower = QStringLiteral("/waypoint/");
    int at = path.indexOf(upper);
    if (at >= 0)
        return QString(path).replace(at, upper.size(), lower);
    at = path.indexOf(lower);
    if (at >= 0)
        return QString(path).replace(at, lower.size(), upper);
    return std::nullopt;
}

// A successful command is never repeated, even if it mentions the daemon, because adb prints such
// lines too when it starts the server and then does the work. Both streams are searched.
bool AdbTransport::_shouldRetryAfterDaemonWake(const ProcessOutcome &outcome)
{
    if (outcome.exitCode == 0)
        return false;
    const QString text = (outcome.standardOutput + QLatin1Char('\n') + outcome.standardError).toLower();
    return containsAny(text, {"daemon not running", "starting it now", "cannot connect to daemon",
                              "failed to connect to daemon", "adb server didn't ack", "cannot connect to daemon at"});
}

// The folder name counts as a sign by itself, so a message that merely names a path under
// /android/data/ gets the hint, whatever else it says.
std::optional<QString> AdbTransport::_mtpHintForStderr(const QString &errorText)
{
    const QString lower = errorText.toLower();
    if (containsAny(lower, {"operation not permitted", "permission denied", "remote fchown failed", "/android/data/"}))
        return QStringLiteral("Hint: if ADB write fails on this device, try reconnecting with MTP mode and retry.");
    return std::nullopt;
}

// Does nothing on exit code 0, so it can follow any run directly. The optional hint goes on a line
// of its own below adb's text, and the error keeps the arguments that were run.
void AdbTransport::_throwIfFailed(const ProcessOutcome &outcome, const QStringList &arguments,
                                  const std::optional<QString> &hint)
{
    if (outcome.exitCode == 0)
        return;
    QString message = errorTextOf(outcome);
    if (message.isEmpty())
        message = QStringLiteral("ADB command failed");
    if (hint && !hint->isEmpty())
        message += QLatin1Char('\n') + *hint;
    throw ProcessError(QStringLiteral("adb"), arguments, message, outcome.exitCode);
}

// Returns the usable devices and also replaces the shared pending list and controller serials, so
// a device that was unplugged drops out of both. In "ABC device model:My_Phone device:abc" the
// serial and state come first and the rest are key:value fields.
QList<Device> AdbTransport::_parseDevices(const QString &output)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QList<Device> devices;
    QList<PendingDevice> pending;
    QSet<QString> seen;
    QSet<QString> djiRc;
    for (const QString &rawLine : output.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QStringLiteral("List of devices attached")))
            continue;
        const QStringList fields = line.split(whitespace, Qt::SkipEmptyParts);
        if (fields.size() < 2)
            continue;
        const QString serial = fields.at(0);
        // A serial is taken once, from its first usable or pending line. The set covers both
        // lists, so no device can appear as ready and pending at the same time.
        if (serial.isEmpty() || seen.contains(serial))
            continue;
        // Server messages end up here too: "* daemon started successfully *" has "daemon" as its
        // second field, matches no pending state and is dropped.
        if (fields.at(1) != QStringLiteral("device")) {
            // Not usable, but plugged in: the window shows it with what the user has to do.
            if (const auto pendingState = _pendingStateOf(fields)) {
                seen.insert(serial);
                QString model;
                for (const QString &field : fields.mid(2)) {
                    // More than six characters means there is a value after "model:"; otherwise
                    // the serial serves as the name. adb writes spaces in a model as underscores,
                    // so they are turned back.
                    if (field.startsWith(QStringLiteral("model:")) && field.size() > 6)
                        model = field.mid(6).trimmed().replace(QLatin1Char('_'), QLatin1Char(' '));
                }
                pending.append(PendingDevice{Device{serial, model.isEmpty() ? serial : model, ConnectionType::adb}, *pendingState});
            }
            continue;
        }
        seen.insert(serial);
        QString model;
        QString product;
        for (const QString &field : fields.mid(2)) {
            if (field.startsWith(QStringLiteral("model:")) && field.size() > 6)
                model = field.mid(6).trimmed();
            else if (field.startsWith(QStringLiteral("device:")) && field.size() > 7)
                product = field.mid(7).trimmed();
        }
        const QString m = model.toLower();
        const QString d = product.toLower();
        // The model is matched by prefix or substring and the device field exactly. Either is
        // enough, so a listing without a model field can still be recognised.
        const bool isDjiRc = m.startsWith(QStringLiteral("dji_rc")) || m.contains(QStringLiteral("dji-rc"))
                             || m.contains(QStringLiteral("djirc")) || d == QStringLiteral("rc520");
        // Only the wording of the log line depends on this; both kinds go into the same set of
        // serials.
        const bool isRcPro2 = m == QStringLiteral("dji_rc_pro_2") || d == QStringLiteral("rc520");
        if (isDjiRc) {
            djiRc.insert(serial);
            // Said once per connection, not on every listing of the watcher.
            const bool known = state().djiRcControllerSerials.contains(serial);
            const QString line2 = (isRcPro2 ? QStringLiteral("[ADB] detected RC Pro 2 on ADB: serial=")
                                            : QStringLiteral("[ADB] detected DJI RC controller on ADB: serial="))
                                  + serial + QStringLiteral(" model=")
                                  + (model.isEmpty() ? QStringLiteral("unknown") : model) + QStringLiteral(" device=")
                                  + (product.isEmpty() ? QStringLiteral("unknown") : product);
            if (!known) {
                logLine(line2);
                qCDebug(zelvoBridgeLog).noquote() << line2;
            }
        }
        Device device;
        device.id = serial;
        // The readable name has spaces where the listing has underscores: My_Phone becomes "My
        // Phone". The serial stays in id, which is what later commands address.
        device.name = model.isEmpty() ? serial : QString(model).replace(QLatin1Char('_'), QLatin1Char(' '));
        device.connectionType = ConnectionType::adb;
        devices.append(device);
    }
    // Stored after the loop and not during it, because the check for an already known controller
    // must still see the serials of the previous listing.
    state().djiRcControllerSerials = djiRc;
    state().pendingDevices = pending;
    return devices;
}

std::optional<DeviceState> AdbTransport::_pendingStateOf(const QStringList &fields)
{
    // "SERIAL unauthorized usb:1-1 transport_id:2", "SERIAL offline ...", and on Linux without
    // access to the USB node "SERIAL no permissions (user in plugdev group; are your udev rules
    // wrong?); see [http://developer.android.com/tools/device.html] usb:1-1 transport_id:3".
    const QString st = fields.value(1);
    if (st == QStringLiteral("unauthorized") || st == QStringLiteral("authorizing"))
        return DeviceState::unauthorized;
    if (st == QStringLiteral("offline") || st == QStringLiteral("connecting"))
        return DeviceState::offline;
    // Splitting at whitespace breaks "no permissions" into two fields, so "no" counts only when
    // the next one starts with "permissions". States not named here give nullopt and the device is
    // left out.
    if (st == QStringLiteral("no") && fields.value(2).startsWith(QStringLiteral("permissions")))
        return DeviceState::noPermissions;
    return std::nullopt;
}

// Reflects the last listing: filled by _parseDevices and emptied when listDevices fails, so it is
// current only after a listing has run.
QList<PendingDevice> AdbTransport::pendingDevices() const
{
    return state().pendingDevices;
}

// Returns the first line that can be a name. "null" is what the settings command prints for an
// unset key, and error or daemon lines are passed over. Output without a usable line gives
// nullopt, so the caller moves on to its next source.
std::optional<QString> AdbTransport::_sanitizeDeviceName(const ProcessOutcome &outcome)
{
    if (outcome.exitCode != 0)
        return std::nullopt;
    QString text = outcome.standardOutput;
    text.remove(QLatin1Char('\r'));
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty())
            continue;
        const QString lower = line.toLower();
        if (lower == QStringLiteral("null") || lower == QStringLiteral("unknown") || lower.startsWith(QStringLiteral("error:"))
            || lower.startsWith(QStringLiteral("* daemon ")))
            continue;
        return line;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Class-level state and seams

int AdbTransport::inFlightCommands() { return state().inFlightCommands; }
std::optional<QString> AdbTransport::managedAdbPath() { return state().managedAdbPath; }
std::optional<QString> AdbTransport::resolvedAdbPath() { return state().resolvedAdbPath; }
bool AdbTransport::idleShutdownPending() { return state().idleShutdownTimer && state().idleShutdownTimer->isActive(); }
bool AdbTransport::isDjiRcControllerSerial(const QString &serial) { return state().djiRcControllerSerials.contains(serial); }
bool AdbTransport::prefersDownloadCopy(const QString &serial)
{
    return state().sessionPreferDownloadCopySerials.contains(serial);
}

// Held in memory only, so the preference lasts until the program ends or the state is reset. The
// early return keeps the log to one line per serial.
void AdbTransport::rememberDownloadCopyPreference(const QString &serial, const QString &detail)
{
    if (state().sessionPreferDownloadCopySerials.contains(serial))
        return;
    state().sessionPreferDownloadCopySerials.insert(serial);
    logLine(QStringLiteral("[ADB] enabling session workaround for ") + serial
            + QStringLiteral(" after fallback success: direct push failed ") + detail);
}

// True tells the caller to skip the direct push. redirectOnly must point to a variable and is
// written only when the result is true, so the caller has to initialise it. The forced overwrite
// is tested first because it also decides how the file is copied, which the session preference
// does not.
bool AdbTransport::writesThroughDownloadCopy(const QString &serial, const QString &remotePath, bool *redirectOnly)
{
    if (_shouldForceCatOverwrite(serial, remotePath)) {
        logLine(QStringLiteral("[ADB] force cat-overwrite strategy on ") + remotePath + QStringLiteral(" (rc_pro_2)"));
        *redirectOnly = true;
        return true;
    }
    if (_shouldUseSessionDownloadCopy(serial, remotePath)) {
        logLine(QStringLiteral("[ADB] session workaround active on ") + serial + QStringLiteral(": direct push skipped for ")
                + remotePath);
        *redirectOnly = false;
        return true;
    }
    return false;
}

void AdbTransport::setCommandTimeLimitMs(int limitMs) { state().commandTimeLimitMs = limitMs; }
// The new delays count from the next scheduling; a timer that is already running keeps the
// interval it was started with.
void AdbTransport::setIdleDelaysMs(int idleMs, int adbSelectedIdleMs)
{
    state().idleDelayMs = idleMs;
    state().adbSelectedIdleDelayMs = adbSelectedIdleMs;
}
void AdbTransport::setDaemonWakeRetryDelayMs(int delayMs) { state().daemonWakeRetryDelayMs = delayMs; }
// Smaller values, zero and negative ones included, are raised to 1024.
void AdbTransport::setFramedScriptLimitBytes(int bytes) { state().framedScriptLimitBytes = std::max(1024, bytes); }
bool AdbTransport::serverStartedByUs() { return state().serverStartedByUs; }

void AdbTransport::resetForTesting()
{
    stopIdleTimer();
    // The timer belongs to the application object and has its handlers connected, so it outlives
    // the reset. Losing the pointer would leave it alive and make the next scheduling create a
    // second one.
    QTimer *timer = state().idleShutdownTimer;
    state() = AdbState{};
    state().idleShutdownTimer = timer;
}

// A change restarts the idle delay with the length for the new choice. While a command runs
// nothing is started here; the end of the last command schedules the timer and reads the new flag.
void AdbTransport::setSelectedDeviceUsesAdb(bool uses)
{
    if (state().selectedDeviceUsesAdb == uses)
        return;
    state().selectedDeviceUsesAdb = uses;
    if (state().inFlightCommands < 1)
        _scheduleIdleShutdownIfNeeded();
}

void AdbTransport::_scheduleIdleShutdownIfNeeded()
{
    // The server must not be stopped under a running command. The guard in _runAdb calls this
    // again each time a command ends, so the last one starts the delay.
    if (state().inFlightCommands >= 1)
        return;
    if (!state().idleShutdownTimer) {
        if (!QCoreApplication::instance())
            return;
        auto *timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        // The counter is checked again when the timer fires. The shutdown task is not awaited: it
        // starts at once and continues from the event loop.
        QObject::connect(timer, &QTimer::timeout, [] {
            if (state().inFlightCommands < 1)
                _shutdownServerIfRunningInternal(QStringLiteral("idle"));
        });
        // The timer is deleted together with its parent, the application object. Clearing the
        // pointer keeps later calls from stopping or starting a deleted timer.
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] { state().idleShutdownTimer = nullptr; });
        state().idleShutdownTimer = timer;
    }
    // Each call begins the full delay anew, so the server is stopped only after an unbroken pause.
    // The length depends on whether the selected device is used through adb.
    state().idleShutdownTimer->stop();
    state().idleShutdownTimer->start(state().selectedDeviceUsesAdb ? state().adbSelectedIdleDelayMs
                                                                   : state().idleDelayMs);
}

// Does not look at the in-flight counter, so running commands can lose their server;
// shutdownServerIfIdle is the variant that respects them.
QCoro::Task<void> AdbTransport::shutdownServerIfRunning()
{
    stopIdleTimer();
    co_await _shutdownServerIfRunningInternal(QStringLiteral("explicit"));
}

// Returns without waiting when a command is running; the idle timer started at the end of that
// command takes over.
QCoro::Task<void> AdbTransport::shutdownServerIfIdle()
{
    if (state().inFlightCommands >= 1)
        co_return;
    stopIdleTimer();
    co_await _shutdownServerIfRunningInternal(QStringLiteral("idle-immediate"));
}

// adb prints this phrase when a command had to start the server, and it may be in either stream.
// Every run has to be passed through here, the retry included, because the flag decides whether a
// shutdown may stop the server at all.
void AdbTransport::_noteServerStart(const ProcessOutcome &outcome)
{
    if (!outcome.standardError.contains(QStringLiteral("daemon started successfully"))
        && !outcome.standardOutput.contains(QStringLiteral("daemon started successfully")))
        return;
    if (!state().serverStartedByUs)
        logLine(QStringLiteral("[ADB] this program started the adb server; it will stop it when idle or at exit"));
    state().serverStartedByUs = true;
}

// The reason is taken by value because the idle timer starts this coroutine without awaiting it,
// and a reference could outlive its string.
QCoro::Task<void> AdbTransport::_shutdownServerIfRunningInternal(QString reason)
{
    // A server that was already running belongs to someone else (another tool, a phone
    // connected with `adb connect`): stopping it would cut them off.
    if (!state().serverStartedByUs) {
        logLine(QStringLiteral("[ADB] shutdown(") + reason
                + QStringLiteral("): skipped, the adb server was not started by this program"));
        co_return;
    }
    // Cleared before the first co_await, so a second shutdown started meanwhile returns at the
    // check above. A command that starts a new server during the wait can set it again without
    // that being overwritten.
    state().serverStartedByUs = false;
    QStringList paths;
    // The three paths may be unset or name the same file, as after a bundled setup, where managed
    // and resolved are equal. Filtering them keeps kill-server to one run per path.
    for (const auto &candidate : {state().managedAdbPath, state().resolvedAdbPath, std::optional<QString>(bundledAdbCopyPath())}) {
        if (candidate && !candidate->isEmpty() && !paths.contains(*candidate))
            paths.append(*candidate);
    }
    for (const QString &path : paths) {
        if (!QFileInfo(path).isFile())
            continue;
        // Errors are caught for each path separately, so a program that cannot be run does not
        // keep the remaining ones from being tried.
        try {
            logLine(QStringLiteral("[ADB] shutdown(") + reason + QStringLiteral("): ") + path + QStringLiteral(" kill-server"));
            ProcessRequest request;
            request.program = path;
            request.arguments = {QStringLiteral("kill-server")};
            request.timeLimitMs = kUnboundedMs;
            const ProcessOutcome outcome = co_await runProcess(request);
            logLine(QStringLiteral("[ADB] shutdown(") + reason + QStringLiteral(") exit=") + QString::number(outcome.exitCode)
                    + QStringLiteral(" stderr=") + outcome.standardError.trimmed());
        } catch (const std::exception &e) {
            logErrorEntry(QStringLiteral("[ADB] shutdown failed for ") + path, errorText(e));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Executable resolution and the command runner

QString AdbTransport::_configuredName() const
{
    // The environment variable wins over _executableName; blank text in it counts as unset.
    const QString override = qEnvironmentVariable("ZELVOBRIDGE_ADB").trimmed();
    return override.isEmpty() ? _executableName : override;
}

// Goes from the cheapest source to the widest search: the known managed copy, the bundled asset, a
// path found earlier, a configured path, the usual install folders and at last which. What is
// found is stored in the shared state, and once managedAdbPath is set later calls return at once.
// nullopt makes _runAdb give up with exit code 127.
QCoro::Task<std::optional<QString>> AdbTransport::_resolveAdbExecutable()
{
    auto &s = state();
    if (s.managedAdbPath) {
        // A copy: returning the member itself from a coroutine may move it out of the state.
        const std::optional<QString> managed = s.managedAdbPath;
        co_return managed;
    }

    if (auto bundled = co_await prepareManagedAdbFromBundledAsset()) {
        // Both members get the same path here, since the bundled program has no separate original
        // on the computer.
        s.managedAdbPath = bundled;
        s.resolvedAdbPath = bundled;
        co_return bundled;
    }

    if (s.resolvedAdbPath) {
        // Reached when a path was recorded but no managed copy exists, for example because copying
        // failed; the copy is then tried again.
        const QString resolved = *s.resolvedAdbPath;
        co_return co_await adoptFoundAdb(resolved);
    }

    const QString configured = _configuredName();
    // A slash marks a path as opposed to a command name, so the search through folders and which
    // is skipped.
    if (configured.contains(QLatin1Char('/'))) {
        s.resolvedAdbPath = configured;
        co_return configured;
    }

    QStringList candidates;
    // The order is the priority, since the loop below stops at the first existing file: the copy
    // shipped with the application comes before the configured name and the SDK folders.
    candidates << bundledAdbCopyPath() << configured;
    const QString sdkRoot = qEnvironmentVariable("ANDROID_SDK_ROOT");
    if (!sdkRoot.isEmpty())
        candidates << sdkRoot + QStringLiteral("/platform-tools/adb");
    const QString androidHome = qEnvironmentVariable("ANDROID_HOME");
    if (!androidHome.isEmpty())
        candidates << androidHome + QStringLiteral("/platform-tools/adb");
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        candidates << home + QStringLiteral("/Library/Android/sdk/platform-tools/adb");
    candidates << QStringLiteral("/opt/homebrew/bin/adb") << QStringLiteral("/usr/local/bin/adb");
    for (const QString &candidate : candidates) {
        // The bare name is left to which, because testing it as a file would look in the current
        // working directory.
        if (candidate.isEmpty() || candidate == QStringLiteral("adb") || !QFileInfo(candidate).isFile())
            continue;
        logLine(QStringLiteral("[ADB] resolved candidate: ") + candidate);
        co_return co_await adoptFoundAdb(candidate);
    }

    try {
        logLine(QStringLiteral("[ADB] run: which ") + configured);
        ProcessRequest request;
        request.program = QStringLiteral("which");
        request.arguments = {configured};
        request.timeLimitMs = kUnboundedMs;
        const ProcessOutcome outcome = co_await runProcess(request);
        if (outcome.exitCode == 0) {
            // The first line that names an existing file is taken, so any other text the locator
            // prints is passed over.
            for (const QString &rawLine : outcome.standardOutput.split(QLatin1Char('\n'))) {
                const QString line = rawLine.trimmed();
                if (line.isEmpty() || !QFileInfo(line).isFile())
                    continue;
                logLine(QStringLiteral("[ADB] locator resolved: ") + line);
                co_return co_await adoptFoundAdb(line);
            }
        }
    } catch (const std::exception &) {
        // No locator: fall through to the bare name.
    }
    s.resolvedAdbPath = QStringLiteral("adb");
    logLine(QStringLiteral("[ADB] fallback executable: ") + configured);
    co_return std::nullopt;
}

// Failures to run come back as an outcome, not as an exception: 124 for the time limit and 127
// when the process could not be run. Callers therefore have a single thing to check, the exit
// code.
QCoro::Task<ProcessOutcome> AdbTransport::_runAdbOnce(QString executable, QStringList arguments, bool rawOutput,
                                                      qint64 maxOutputBytes)
{
    ProcessOutcome outcome;
    try {
        ProcessRequest request;
        request.program = executable;
        request.arguments = arguments;
        request.rawStandardOutput = rawOutput;
        // Raw output carries file contents (one mission file and its preview at most); text
        // answers are listings and names.
        request.maxStandardOutputBytes = maxOutputBytes > 0 ? maxOutputBytes
                                         : rawOutput      ? kMaxDeviceFileBytes + kMaxHelperAnswerBytes
                                                          : kMaxHelperAnswerBytes;
        request.timeLimitMs = state().commandTimeLimitMs;
        request.graceMs = kGraceMs;
        outcome = co_await runProcess(request);
        if (outcome.timedOut) {
            // AdbMissionWriter::isConnectionLoss looks for "timed out after" in this text, so the
            // wording has to stay. A limit of 30000 ms reads "ADB command timed out after 30s: "
            // followed by the command, behind whatever the process had written to standard error.
            outcome.exitCode = 124;
            outcome.standardError = (outcome.standardError.trimmed() + QLatin1Char(' ')
                                     + QStringLiteral("ADB command timed out after ")
                                     + secondsText(request.timeLimitMs) + QStringLiteral("s: ")
                                     + joined(executable, arguments))
                                        .trimmed();
        }
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[ADB] Process.run failed"), errorText(e));
        // Starts from an empty outcome, so nothing from the failed attempt is mixed with the error
        // text.
        outcome = ProcessOutcome{};
        outcome.exitCode = 127;
        outcome.standardError = errorText(e);
    }
    co_return outcome;
}

// Finds the program, runs it, and repeats the command once if the daemon was only just waking. A
// nonzero exit is returned and not thrown, so callers choose between _throwIfFailed and a handling
// of their own.
QCoro::Task<ProcessOutcome> AdbTransport::_runAdb(QStringList arguments, bool rawOutput, qint64 maxOutputBytes)
{
    // The timer is stopped and the counter raised before the first co_await, so an idle shutdown
    // cannot begin while the program is still being looked up.
    stopIdleTimer();
    ++state().inFlightCommands;
    // Leaves the counter and the idle timer right on every way out, exceptions included.
    struct InFlightGuard {
        ~InFlightGuard()
        {
            // resetForTesting can set the counter to 0 while a command is running; the lower bound
            // keeps it from going to -1 when that command ends.
            state().inFlightCommands = std::max(0, state().inFlightCommands - 1);
            _scheduleIdleShutdownIfNeeded();
        }
    } guard;

    const auto executable = co_await _resolveAdbExecutable();
    if (!executable || executable->isEmpty()) {
        logLine(QStringLiteral("[ADB] skip run: executable unresolved"));
        ProcessOutcome skipped;
        skipped.exitCode = 127;
        skipped.standardError = QStringLiteral("adb executable unresolved");
        co_return skipped;
    }
    const QString exe = *executable;
    logLine(QStringLiteral("[ADB] run: ") + joined(exe, arguments));
    ProcessOutcome outcome = co_await _runAdbOnce(exe, arguments, rawOutput, maxOutputBytes);
    _noteServerStart(outcome);
    logLine(QStringLiteral("[ADB] exit=") + QString::number(outcome.exitCode) + QStringLiteral(" stderr=")
            + outcome.standardError.trimmed());
    // There is one retry at most. If the second run fails in the same way, its outcome is returned
    // as it is.
    if (_shouldRetryAfterDaemonWake(outcome)) {
        logLine(QStringLiteral("[ADB] retry after daemon wake: ") + joined(exe, arguments));
        co_await QCoro::sleepFor(std::chrono::milliseconds(state().daemonWakeRetryDelayMs));
        outcome = co_await _runAdbOnce(exe, arguments, rawOutput, maxOutputBytes);
        _noteServerStart(outcome);
        logLine(QStringLiteral("[ADB] retry exit=") + QString::number(outcome.exitCode) + QStringLiteral(" stderr=")
                + outcome.standardError.trimmed());
    }
    co_return outcome;
}

// ---------------------------------------------------------------------------------------------
// Contract operations

QCoro::Task<QList<Device>> AdbTransport::listDevices()
{
    const QStringList args{QStringLiteral("devices"), QStringLiteral("-l")};
    // Raw output leaves the bytes undecoded for the line-by-line decoding below. The explicit
    // limit keeps the size allowed for text answers, since raw output would otherwise get the
    // larger one meant for file contents.
    const ProcessOutcome outcome = co_await _runAdb(args, true, kMaxHelperAnswerBytes);
    // A failed listing knows nothing about pending phones either.
    if (outcome.exitCode != 0)
        state().pendingDevices.clear();
    _throwIfFailed(outcome, args);
    // A model name that is not UTF-8 costs that device's line, not the listing.
    int undecodable = 0;
    const QStringList lines = decodeUtf8Lines(outcome.standardOutputBytes, &undecodable);
    if (undecodable > 0)
        logLine(QStringLiteral("[ADB] ") + QString::number(undecodable) + QStringLiteral(" device line(s) are not UTF-8: left out"));
    QList<Device> devices = _parseDevices(lines.join(QLatin1Char('\n')));
    // Only the returned list is cut. The pending devices and controller serials stored by
    // _parseDevices still cover the whole listing.
    if (devices.size() > kMaxDevicesPerTransport) {
        logLine(QStringLiteral("[ADB] ") + QString::number(devices.size()) + QStringLiteral(" devices listed: only the first ")
                + QString::number(kMaxDevicesPerTransport) + QStringLiteral(" are used"));
        devices = devices.mid(0, kMaxDevicesPerTransport);
    }
    co_return devices;
}

// Needs a further device request for each listed device, so listDevices is the cheaper choice
// where names do not matter.
QCoro::Task<QList<Device>> AdbTransport::getConnectedDevices()
{
    QList<Device> devices = co_await listDevices();
    co_return co_await _withFriendlyNames(devices);
}

QCoro::Task<QList<Device>> AdbTransport::_withFriendlyNames(QList<Device> devices)
{
    static const QStringList commands{
        QStringLiteral("settings get global device_name"),
        QStringLiteral("settings get secure bluetooth_name"),
        QStringLiteral("getprop persist.sys.device_name"),
        QStringLiteral("getprop ro.config.marketing_name"),
    };
    // The four name sources of a device in one request, judged in their order as before.
    QString body;
    // Each command runs under its index as a key, as in "zb_run 0 settings get global
    // device_name", and the loop below finds its answer under the same number.
    for (qsizetype i = 0; i < commands.size(); ++i)
        body += QStringLiteral("zb_run ") + QString::number(i) + QLatin1Char(' ') + commands.at(i) + QLatin1Char('\n');
    QList<Device> named;
    for (const Device &device : devices) {
        // Starts as a copy of the listed device, so one that yields no name keeps its model or
        // serial, and the result has the same length and order as the input.
        Device result = device;
        const FramedOutput out = co_await runFramedScript(device.id, body);
        for (qsizetype i = 0; i < commands.size(); ++i) {
            // An answer that broke off may lack some commands. Those are skipped, and a device
            // that did not answer does not fail the whole list.
            const auto it = out.commands.constFind(QString::number(i));
            if (it == out.commands.cend())
                continue;
            ProcessOutcome answer;
            // Wrapped as a ProcessOutcome so that _sanitizeDeviceName can judge it; a failed
            // command has a nonzero exit code there and gives no name.
            answer.exitCode = it->exitCode;
            answer.standardOutput = QString::fromUtf8(it->standardOutput);
            if (const auto name = _sanitizeDeviceName(answer)) {
                logLine(QStringLiteral("[ADB] friendly name for ") + device.id + QStringLiteral(" resolved via \"")
                        + commands.at(i) + QStringLiteral("\": ") + *name);
                result.name = *name;
                break;
            }
        }
        named.append(result);
    }
    co_return named;
}

// ---------------------------------------------------------------------------------------------
// Flight app

namespace {

// Package and tag must be on the same line, since dumpsys also names packages that are not in
// front. Only the line is lower-cased here, so the package must arrive in lower case, as both
// public checks pass it.
bool foregroundIn(const QByteArray &output, const QString &package, std::initializer_list<const char *> tags)
{
    for (const QString &line : QString::fromUtf8(output).split(QLatin1Char('\n'))) {
        const QString lower = line.toLower();
        if (lower.contains(package) && containsAny(lower, tags))
            return true;
    }
    return false;
}

} // namespace

// The process check and both window-manager checks in one request: the dumpsys runs happen only
// when the package has no process.
QCoro::Task<bool> AdbTransport::isPackageOpen(QString serial, QString packageName)
{
    const QString body = adb_scripts::assemble({"flight_app_open"});
    const QStringList arguments{packageName};
    const FramedOutput out = co_await runFramedScript(serial, body, arguments);
    // "p" holds the process check. Exit code 0 with blank output does not count as running, and
    // the window-manager answers decide then.
    const auto pid = out.commands.constFind(QStringLiteral("p"));
    if (pid != out.commands.cend() && pid->exitCode == 0 && !pid->standardOutput.trimmed().isEmpty())
        co_return true;
    co_return _foregroundFromFramed(out, packageName.toLower());
}

// One positive check is enough: the activities under "a" are read first, the windows under "w"
// only if those did not settle it. A missing or failed check counts as not in the foreground and
// raises no error.
bool AdbTransport::_foregroundFromFramed(const FramedOutput &out, const QString &package)
{
    const auto activities = out.commands.constFind(QStringLiteral("a"));
    if (activities != out.commands.cend() && activities->exitCode == 0
        && foregroundIn(activities->standardOutput, package, {"topresumedactivity", "mresumedactivity", "resumedactivity"}))
        return true;
    const auto windows = out.commands.constFind(QStringLiteral("w"));
    if (windows == out.commands.cend() || windows->exitCode != 0)
        return false;
    return foregroundIn(windows->standardOutput, package, {"mcurrentfocus", "mfocusedapp"});
}

// Stricter than isPackageOpen, for which a background process is enough. The script gets no
// package name; the match is made here on its output.
QCoro::Task<bool> AdbTransport::isPackageInForeground(QString serial, QString packageName)
{
    const QString body = adb_scripts::assemble({"flight_app_foreground"});
    const FramedOutput out = co_await runFramedScript(serial, body);
    co_return _foregroundFromFramed(out, packageName.toLower());
}

QCoro::Task<void> AdbTransport::forceStopPackage(QString serial, QString packageName)
{
    // adb joins everything after "shell" with spaces into one command line for the device, so
    // packageName has to be a single plain word.
    const QStringList args{QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("am"),
                           QStringLiteral("force-stop"), packageName};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

} // namespace zelvo
