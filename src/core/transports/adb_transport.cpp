#include "core/transports/adb_transport.h"
#include "core/transports/device_limits.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include <chrono>

Q_LOGGING_CATEGORY(zelvoBridgeLog, "ZelvoBridge")

namespace zelvo {

namespace {

struct AdbState {
    std::optional<QString> managedAdbPath;
    std::optional<QString> resolvedAdbPath;
    int inFlightCommands = 0;
    bool selectedDeviceUsesAdb = false;
    QTimer *idleShutdownTimer = nullptr;
    QSet<QString> djiRcControllerSerials;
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

AdbState &state()
{
    static AdbState s;
    return s;
}

constexpr int kGraceMs = 300;
// kill-server and the locator run without the command limit; a day stands in for "no limit".
constexpr int kUnboundedMs = 24 * 60 * 60 * 1000;

#ifdef Q_OS_MACOS
const QString kBundledAssetPath = QStringLiteral("asset/native_tools/macos/adb");
#else
const QString kBundledAssetPath = QStringLiteral("asset/native_tools/linux/adb");
#endif

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

void logErrorEntry(const QString &source, const QString &error)
{
    StartupDiagnostics::instance().logError(source, error);
}

QString joined(const QString &executable, const QStringList &arguments)
{
    return (executable + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
}

QString secondsText(int ms)
{
    return QString::number(ms / 1000.0);
}

void stopIdleTimer()
{
    if (state().idleShutdownTimer)
        state().idleShutdownTimer->stop();
}

// The copy of adb that ships inside the installed application, next to the executable.
QString bundledAdbCopyPath()
{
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
    if (!QDir().mkpath(dir))
        return std::nullopt;
    logLine(QStringLiteral("[ADB] using temp fallback native tools dir: ") + dir);
    return dir;
}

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
        if (info.isFile() && info.size() == bytes.size()) {
            logLine(QStringLiteral("[ADB] managed adb asset already up to date: ") + destination);
            co_return destination;
        }
        QFile out(destination);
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
    if (!sourceInfo.isFile())
        co_return std::nullopt;
    try {
        const auto dir = nativeToolsDirectory();
        if (!dir)
            throw StateError(QStringLiteral("no native tools folder"));
        const QString destination = *dir + QStringLiteral("/adb_managed");
        const QFileInfo destInfo(destination);
        if (destInfo.isFile() && sourceInfo.lastModified() <= destInfo.lastModified()
            && sourceInfo.size() == destInfo.size()) {
            logLine(QStringLiteral("[ADB] managed adb reused: ") + destination);
            co_return destination;
        }
        // Copy next to the destination first, then rename: a command that is already running the
        // old copy keeps its inode, and a reader never sees half a file.
        const QString partial = destination + QStringLiteral(".partial");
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

bool containsAny(const QString &text, std::initializer_list<const char *> phrases)
{
    for (const char *phrase : phrases) {
        if (text.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

// Push and pull print their errors on standard output and leave standard error empty.
QString errorTextOf(const ProcessOutcome &outcome)
{
    const QString err = outcome.standardError.trimmed();
    return err.isEmpty() ? outcome.standardOutput.trimmed() : err;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Small pure helpers

QString AdbTransport::_shellQuote(const QString &path)
{
    QString inner = path;
    inner.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString AdbTransport::_parentDirectory(const QString &path)
{
    const QString p = path.trimmed();
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return p.left(slash);
}

QString AdbTransport::_basename(const QString &path)
{
    const QString p = path.trimmed();
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash == p.size() - 1)
        return p;
    return p.mid(slash + 1);
}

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

bool AdbTransport::_shouldRetryAfterDaemonWake(const ProcessOutcome &outcome)
{
    if (outcome.exitCode == 0)
        return false;
    const QString text = (outcome.standardOutput + QLatin1Char('\n') + outcome.standardError).toLower();
    return containsAny(text, {"daemon not running", "starting it now", "cannot connect to daemon",
                              "failed to connect to daemon", "adb server didn't ack", "cannot connect to daemon at"});
}

std::optional<QString> AdbTransport::_mtpHintForStderr(const QString &errorText)
{
    const QString lower = errorText.toLower();
    if (containsAny(lower, {"operation not permitted", "permission denied", "remote fchown failed", "/android/data/"}))
        return QStringLiteral("Hint: if ADB write fails on this device, try reconnecting with MTP mode and retry.");
    return std::nullopt;
}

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

QList<Device> AdbTransport::_parseDevices(const QString &output)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QList<Device> devices;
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
        if (serial.isEmpty() || fields.at(1) != QStringLiteral("device") || seen.contains(serial))
            continue;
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
        const bool isDjiRc = m.startsWith(QStringLiteral("dji_rc")) || m.contains(QStringLiteral("dji-rc"))
                             || m.contains(QStringLiteral("djirc")) || d == QStringLiteral("rc520");
        const bool isRcPro2 = m == QStringLiteral("dji_rc_pro_2") || d == QStringLiteral("rc520");
        if (isDjiRc) {
            djiRc.insert(serial);
            const QString line2 = (isRcPro2 ? QStringLiteral("[ADB] detected RC Pro 2 on ADB: serial=")
                                            : QStringLiteral("[ADB] detected DJI RC controller on ADB: serial="))
                                  + serial + QStringLiteral(" model=")
                                  + (model.isEmpty() ? QStringLiteral("unknown") : model) + QStringLiteral(" device=")
                                  + (product.isEmpty() ? QStringLiteral("unknown") : product);
            logLine(line2);
            qCDebug(zelvoBridgeLog).noquote() << line2;
        }
        Device device;
        device.id = serial;
        device.name = model.isEmpty() ? serial : QString(model).replace(QLatin1Char('_'), QLatin1Char(' '));
        device.connectionType = ConnectionType::adb;
        devices.append(device);
    }
    state().djiRcControllerSerials = djiRc;
    return devices;
}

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

void AdbTransport::rememberDownloadCopyPreference(const QString &serial, const QString &detail)
{
    if (state().sessionPreferDownloadCopySerials.contains(serial))
        return;
    state().sessionPreferDownloadCopySerials.insert(serial);
    logLine(QStringLiteral("[ADB] enabling session workaround for ") + serial
            + QStringLiteral(" after fallback success: direct push failed ") + detail);
}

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
void AdbTransport::setIdleDelaysMs(int idleMs, int adbSelectedIdleMs)
{
    state().idleDelayMs = idleMs;
    state().adbSelectedIdleDelayMs = adbSelectedIdleMs;
}
void AdbTransport::setDaemonWakeRetryDelayMs(int delayMs) { state().daemonWakeRetryDelayMs = delayMs; }
void AdbTransport::setFramedScriptLimitBytes(int bytes) { state().framedScriptLimitBytes = std::max(1024, bytes); }
bool AdbTransport::serverStartedByUs() { return state().serverStartedByUs; }

void AdbTransport::resetForTesting()
{
    stopIdleTimer();
    QTimer *timer = state().idleShutdownTimer;
    state() = AdbState{};
    state().idleShutdownTimer = timer;
}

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
    if (state().inFlightCommands >= 1)
        return;
    if (!state().idleShutdownTimer) {
        if (!QCoreApplication::instance())
            return;
        auto *timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, [] {
            if (state().inFlightCommands < 1)
                _shutdownServerIfRunningInternal(QStringLiteral("idle"));
        });
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] { state().idleShutdownTimer = nullptr; });
        state().idleShutdownTimer = timer;
    }
    state().idleShutdownTimer->stop();
    state().idleShutdownTimer->start(state().selectedDeviceUsesAdb ? state().adbSelectedIdleDelayMs
                                                                   : state().idleDelayMs);
}

QCoro::Task<void> AdbTransport::shutdownServerIfRunning()
{
    stopIdleTimer();
    co_await _shutdownServerIfRunningInternal(QStringLiteral("explicit"));
}

QCoro::Task<void> AdbTransport::shutdownServerIfIdle()
{
    if (state().inFlightCommands >= 1)
        co_return;
    stopIdleTimer();
    co_await _shutdownServerIfRunningInternal(QStringLiteral("idle-immediate"));
}

void AdbTransport::_noteServerStart(const ProcessOutcome &outcome)
{
    if (!outcome.standardError.contains(QStringLiteral("daemon started successfully"))
        && !outcome.standardOutput.contains(QStringLiteral("daemon started successfully")))
        return;
    if (!state().serverStartedByUs)
        logLine(QStringLiteral("[ADB] this program started the adb server; it will stop it when idle or at exit"));
    state().serverStartedByUs = true;
}

QCoro::Task<void> AdbTransport::_shutdownServerIfRunningInternal(QString reason)
{
    // A server that was already running belongs to someone else (another tool, a phone
    // connected with `adb connect`): stopping it would cut them off.
    if (!state().serverStartedByUs) {
        logLine(QStringLiteral("[ADB] shutdown(") + reason
                + QStringLiteral("): skipped, the adb server was not started by this program"));
        co_return;
    }
    state().serverStartedByUs = false;
    QStringList paths;
    for (const auto &candidate : {state().managedAdbPath, state().resolvedAdbPath, std::optional<QString>(bundledAdbCopyPath())}) {
        if (candidate && !candidate->isEmpty() && !paths.contains(*candidate))
            paths.append(*candidate);
    }
    for (const QString &path : paths) {
        if (!QFileInfo(path).isFile())
            continue;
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
    const QString override = qEnvironmentVariable("ZELVOBRIDGE_ADB").trimmed();
    return override.isEmpty() ? _executableName : override;
}

QCoro::Task<std::optional<QString>> AdbTransport::_resolveAdbExecutable()
{
    auto &s = state();
    if (s.managedAdbPath) {
        // A copy: returning the member itself from a coroutine may move it out of the state.
        const std::optional<QString> managed = s.managedAdbPath;
        co_return managed;
    }

    if (auto bundled = co_await prepareManagedAdbFromBundledAsset()) {
        s.managedAdbPath = bundled;
        s.resolvedAdbPath = bundled;
        co_return bundled;
    }

    if (s.resolvedAdbPath) {
        const QString resolved = *s.resolvedAdbPath;
        if (auto copy = co_await prepareManagedAdbExecutable(resolved)) {
            s.managedAdbPath = copy;
            co_return copy;
        }
        co_return resolved;
    }

    const QString configured = _configuredName();
    if (configured.contains(QLatin1Char('/'))) {
        s.resolvedAdbPath = configured;
        co_return configured;
    }

    QStringList candidates;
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
        if (candidate.isEmpty() || candidate == QStringLiteral("adb") || !QFileInfo(candidate).isFile())
            continue;
        s.resolvedAdbPath = candidate;
        logLine(QStringLiteral("[ADB] resolved candidate: ") + candidate);
        if (auto copy = co_await prepareManagedAdbExecutable(candidate)) {
            s.managedAdbPath = copy;
            co_return copy;
        }
        co_return candidate;
    }

    try {
        logLine(QStringLiteral("[ADB] run: which ") + configured);
        ProcessRequest request;
        request.program = QStringLiteral("which");
        request.arguments = {configured};
        request.timeLimitMs = kUnboundedMs;
        const ProcessOutcome outcome = co_await runProcess(request);
        if (outcome.exitCode == 0) {
            for (const QString &rawLine : outcome.standardOutput.split(QLatin1Char('\n'))) {
                const QString line = rawLine.trimmed();
                if (line.isEmpty() || !QFileInfo(line).isFile())
                    continue;
                s.resolvedAdbPath = line;
                logLine(QStringLiteral("[ADB] locator resolved: ") + line);
                if (auto copy = co_await prepareManagedAdbExecutable(line)) {
                    s.managedAdbPath = copy;
                    co_return copy;
                }
                co_return line;
            }
        }
    } catch (const std::exception &) {
        // No locator: fall through to the bare name.
    }
    s.resolvedAdbPath = QStringLiteral("adb");
    logLine(QStringLiteral("[ADB] fallback executable: ") + configured);
    co_return std::nullopt;
}

QCoro::Task<ProcessOutcome> AdbTransport::_runAdbOnce(QString executable, QStringList arguments, bool rawOutput)
{
    ProcessOutcome outcome;
    try {
        ProcessRequest request;
        request.program = executable;
        request.arguments = arguments;
        request.rawStandardOutput = rawOutput;
        // Raw output carries file contents (one mission file and its preview at most); text
        // answers are listings and names.
        if (rawOutput)
            request.maxStandardOutputBytes = kMaxDeviceFileBytes + kMaxHelperAnswerBytes;
        request.timeLimitMs = state().commandTimeLimitMs;
        request.graceMs = kGraceMs;
        outcome = co_await runProcess(request);
        if (outcome.timedOut) {
            outcome.exitCode = 124;
            outcome.standardError = (outcome.standardError.trimmed() + QLatin1Char(' ')
                                     + QStringLiteral("ADB command timed out after ")
                                     + secondsText(request.timeLimitMs) + QStringLiteral("s: ")
                                     + joined(executable, arguments))
                                        .trimmed();
        }
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[ADB] Process.run failed"), errorText(e));
        outcome = ProcessOutcome{};
        outcome.exitCode = 127;
        outcome.standardError = errorText(e);
    }
    co_return outcome;
}

QCoro::Task<ProcessOutcome> AdbTransport::_runAdb(QStringList arguments, bool rawOutput)
{
    stopIdleTimer();
    ++state().inFlightCommands;
    // Leaves the counter and the idle timer right on every way out, exceptions included.
    struct InFlightGuard {
        ~InFlightGuard()
        {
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
    ProcessOutcome outcome = co_await _runAdbOnce(exe, arguments, rawOutput);
    _noteServerStart(outcome);
    logLine(QStringLiteral("[ADB] exit=") + QString::number(outcome.exitCode) + QStringLiteral(" stderr=")
            + outcome.standardError.trimmed());
    if (_shouldRetryAfterDaemonWake(outcome)) {
        logLine(QStringLiteral("[ADB] retry after daemon wake: ") + joined(exe, arguments));
        co_await QCoro::sleepFor(std::chrono::milliseconds(state().daemonWakeRetryDelayMs));
        outcome = co_await _runAdbOnce(exe, arguments, rawOutput);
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
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
    co_return _parseDevices(outcome.standardOutput);
}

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
    for (qsizetype i = 0; i < commands.size(); ++i)
        body += QStringLiteral("zb_run ") + QString::number(i) + QLatin1Char(' ') + commands.at(i) + QLatin1Char('\n');
    QList<Device> named;
    for (const Device &device : devices) {
        Device result = device;
        const FramedOutput out = co_await runFramedScript(device.id, body);
        for (qsizetype i = 0; i < commands.size(); ++i) {
            const auto it = out.commands.constFind(QString::number(i));
            if (it == out.commands.cend())
                continue;
            ProcessOutcome answer;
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
        const QString name = line.trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    co_return names;
}

QCoro::Task<bool> AdbTransport::_testPath(Device device, QString path, QString flag)
{
    const QString test = QStringLiteral("[ ") + flag + QLatin1Char(' ') + _shellQuote(path) + QStringLiteral(" ]");
    const QStringList testArgs{QStringLiteral("-s"), device.id, QStringLiteral("shell"), test + QStringLiteral(" && echo 1 || echo 0")};
    const ProcessOutcome outcome = co_await _runAdb(testArgs);
    _throwIfFailed(outcome, {QStringLiteral("-s"), device.id, QStringLiteral("shell"), test});
    co_return outcome.standardOutput.trimmed().endsWith(QLatin1Char('1'));
}

QCoro::Task<bool> AdbTransport::fileExists(Device device, QString path)
{
    co_return co_await _testPath(device, path, QStringLiteral("-f"));
}

QCoro::Task<bool> AdbTransport::directoryExists(Device device, QString path)
{
    co_return co_await _testPath(device, path, QStringLiteral("-d"));
}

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
    if (outcome.exitCode != 0 || outcome.standardOutputBytes.isEmpty())
        co_return std::nullopt;
    co_return outcome.standardOutputBytes;
}

QCoro::Task<void> AdbTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("pull"), remotePath, localPath};
    const ProcessOutcome outcome = co_await _runAdb(args);
    if (outcome.exitCode == 0)
        co_return;
    if (const auto broken = _brokenTransferMessage(outcome)) {
        logLine(QStringLiteral("[ADB] pull of ") + remotePath + QStringLiteral(" broke off: ") + errorTextOf(outcome));
        throw ProcessError(QStringLiteral("adb"), args, *broken, outcome.exitCode);
    }
    _throwIfFailed(outcome, args);
}

std::optional<QString> AdbTransport::_brokenTransferMessage(const ProcessOutcome &outcome)
{
    const QString text = (outcome.standardOutput + QLatin1Char('\n') + outcome.standardError).toLower();
    // A missing file, a local problem or a missing device are told as adb tells them.
    if (containsAny(text, {"does not exist", "no such file", "cannot create", "cannot open", "not found",
                           "permission denied", "read-only file system", "no space left"}))
        return std::nullopt;
    if (outcome.exitCode == 124 || containsAny(text, {"couldn't read from device", "no response", "connection reset",
                                                      "device offline", "protocol fault", "%]", "closed"}))
        return QStringLiteral("The device stopped answering during the transfer. Check the cable and that USB "
                              "debugging is still allowed, then try again.");
    return std::nullopt;
}

QCoro::Task<void> AdbTransport::createDirectory(Device device, QString path)
{
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("mkdir -p ") + _shellQuote(path)};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

QCoro::Task<void> AdbTransport::deleteFile(Device device, QString path)
{
    const QString q = _shellQuote(path);
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("if [ -f ") + q + QStringLiteral(" ]; then rm -f ") + q + QStringLiteral("; fi")};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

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
// Batched reads for the mission catalogue: one process start per batch instead of per test, as
// each adb launch costs far more than the test it runs.

namespace {

// A whole mission-UUID name as a shell pattern (8-4-4-4-12 hex digits of either case); spelled
// out because ranges in brackets follow the device's locale.
QString uuidShellPattern()
{
    const QString hex = QStringLiteral("[0123456789ABCDEFabcdef]");
    QString pattern;
    for (const int group : {8, 4, 4, 4, 12}) {
        if (!pattern.isEmpty())
            pattern += QLatin1Char('-');
        pattern += hex.repeated(group);
    }
    return pattern;
}

// The lines of a stat over mission paths relative to their root: "<root> <mtime> <size> <path>".
const char *const kStatTimesFunction
    = "zb_times() { stat -c \"$zb_m T S $zb_ri %Y %s %n\" \"$@\" 2>/dev/null; [ $? -ne 127 ] || toybox stat -c \"$zb_m T S $zb_ri %Y %s %n\" \"$@\" 2>/dev/null; }\n";

std::optional<QDateTime> secondsToTime(const QString &text)
{
    bool ok = false;
    const qint64 seconds = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

[[noreturn]] void throwScriptFailure(const QString &serial, const QString &body, const QString &standardError, int exitCode)
{
    const QString text = standardError.trimmed();
    throw ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), serial, QStringLiteral("shell"), body},
                       text.isEmpty() ? QStringLiteral("ADB command failed") : text, exitCode != 0 ? exitCode : 1);
}

} // namespace

QString AdbTransport::_missionRepairFunction()
{
    const QString s = stagedSuffix;
    const QString a = asideSuffix;
    // A set-aside KMZ goes back when the new files were not all in place (the KMZ is missing or
    // a staged preview is still waiting); otherwise the commit got past its moves and it is only
    // removed. Then the staged files go.
    return QStringLiteral("zb_fix() {\n"
                          "  zb_o=\"$1/$2/.$2.kmz") + a + QStringLiteral("\"; zb_w=0\n"
                          "  for zb_e in jpg jpeg png; do [ ! -f \"$1/map_preview/$2/.$2.$zb_e") + s + QStringLiteral("\" ] || zb_w=1; done\n"
                          "  if [ -f \"$zb_o\" ]; then\n"
                          "    if [ ! -f \"$1/$2/$2.kmz\" ] || [ $zb_w = 1 ]; then mv -f \"$zb_o\" \"$1/$2/$2.kmz\" && zb_rec FIX $3 \"$2\" back\n"
                          "    else rm -f \"$zb_o\" && zb_rec FIX $3 \"$2\" old; fi\n"
                          "  fi\n"
                          "  [ ! -e \"$1/$2/.$2.kmz") + s + QStringLiteral("\" ] || { rm -f \"$1/$2/.$2.kmz") + s + QStringLiteral("\" && zb_rec FIX $3 \"$2\" kmz; }\n"
                          "  for zb_e in jpg jpeg png; do [ ! -e \"$1/map_preview/$2/.$2.$zb_e") + s
           + QStringLiteral("\" ] || { rm -f \"$1/map_preview/$2/.$2.$zb_e") + s + QStringLiteral("\" && zb_rec FIX $3 \"$2\" $zb_e; }; done\n"
                          "  return 0\n}\n");
}

QString AdbTransport::_missionLookupBody(bool withKmz, bool withPreview, bool repairLeftovers)
{
    QString body = QString::fromLatin1(kStatTimesFunction) + QStringLiteral("u=$1; shift\n");
    if (repairLeftovers)
        body += _missionRepairFunction() + QStringLiteral("zb_ri=0\nfor r; do zb_fix \"$r\" \"$u\" $zb_ri; zb_ri=$((zb_ri+1)); done\n");
    body += QStringLiteral("zb_ri=0\nfor r; do\n"
                           "  if [ -f \"$r/$u/$u.kmz\" ]; then\n"
                           "    p=-; for e in jpg jpeg png; do if [ -f \"$r/map_preview/$u/$u.$e\" ]; then p=$e; break; fi; done\n"
                           "    zb_rec M $zb_ri H $p\n"
                           "    (cd \"$r\" && zb_times \"$u/$u.kmz\" \"$u\")\n");
    if (withKmz)
        body += QStringLiteral("    zb_file 0 \"$r/$u/$u.kmz\"\n");
    if (withPreview)
        body += QStringLiteral("    [ \"$p\" = - ] || zb_file 1 \"$r/map_preview/$u/$u.$p\"\n");
    body += QStringLiteral("    break\n  fi\n  zb_ri=$((zb_ri+1))\ndone\n:");
    return body;
}

QStringList AdbTransport::_repairNotes(const FramedOutput &out, const QStringList &roots)
{
    QStringList notes;
    for (const QStringList &record : out.recordsTagged(QStringLiteral("FIX"))) {
        bool ok = false;
        const qsizetype index = record.value(0).toLongLong(&ok);
        if (!ok || index < 0 || index >= roots.size() || record.size() < 3)
            continue;
        const QString root = roots.at(index);
        const QString uuid = record.at(1);
        const QString what = record.at(2);
        const QString folder = root + QLatin1Char('/') + uuid;
        if (what == QStringLiteral("back"))
            notes << QStringLiteral("put back ") + folder + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
        else if (what == QStringLiteral("old"))
            notes << QStringLiteral("removed ") + folder + QStringLiteral("/.") + uuid + QStringLiteral(".kmz") + asideSuffix;
        else if (what == QStringLiteral("kmz"))
            notes << QStringLiteral("removed ") + folder + QStringLiteral("/.") + uuid + QStringLiteral(".kmz") + stagedSuffix;
        else
            notes << QStringLiteral("removed ") + root + QStringLiteral("/map_preview/") + uuid + QStringLiteral("/.") + uuid
                         + QLatin1Char('.') + what + stagedSuffix;
    }
    return notes;
}

std::shared_ptr<void> AdbTransport::holdDeviceWrites(const QString &serial)
{
    ++state().deviceWrites[serial];
    return std::shared_ptr<void>(nullptr, [serial](void *) {
        auto &writes = state().deviceWrites;
        if (--writes[serial] <= 0)
            writes.remove(serial);
    });
}

bool AdbTransport::deviceWritesInFlight(const QString &serial)
{
    return state().deviceWrites.value(serial) > 0;
}

void AdbTransport::forgetLeftoverCleanup(const QString &serial)
{
    state().cleanedLeftoverSerials.remove(serial);
}

QString AdbTransport::_leftoverCleanupFor(const QString &serial)
{
    auto &s = state();
    if (s.cleanedLeftoverSerials.contains(serial) || s.writesInFlight > 0 || deviceWritesInFlight(serial))
        return {};
    s.cleanedLeftoverSerials.insert(serial);
    logLine(QStringLiteral("[ADB] removing leftover temporary push files in /sdcard/Download on ") + serial);
    return _downloadLeftoverCleanup();
}

QString AdbTransport::_downloadLeftoverCleanup()
{
    return QStringLiteral("rm -f /sdcard/Download/.zelvobridge_push_*.tmp 2>/dev/null\n");
}

QCoro::Task<AdbTransport::MissionRootScan> AdbTransport::scanMissionRoots(Device device, QStringList roots)
{
    MissionRootScan scan;
    scan.rootExists = QList<bool>(roots.size(), false);
    if (roots.isEmpty())
        co_return scan;
    // Per root, in a subshell inside it: shell globbing and tests only, and one stat per 400
    // paths for the times and sizes, so thousands of folders cost no process each.
    // What an interrupted replace left is repaired on the way (before the KMZ test, so a mission
    // whose KMZ was set aside is put back and listed), unless a replace of ours is under way.
    const bool repair = !deviceWritesInFlight(device.id);
    const QString body = _leftoverCleanupFor(device.id) + QString::fromLatin1(kStatTimesFunction)
                         + (repair ? _missionRepairFunction() : QString())
                         + QStringLiteral("zb_ri=$zb_base\nfor r; do\n"
                                          "  if [ -d \"$r\" ]; then zb_rec R $zb_ri; (\n"
                                          "    cd \"$r\" 2>/dev/null || exit 0\n    set --\n"
                                          "    for d in *; do\n      [ -d \"$d\" ] || continue\n"
                                          "      case \"$d\" in ")
                         + uuidShellPattern()
                         + QStringLiteral(") ;; *) continue;; esac\n")
                         + (repair ? QStringLiteral("      zb_fix . \"$d\" $zb_ri\n") : QString())
                         + QStringLiteral("      [ -f \"$d/$d.kmz\" ] || continue\n"
                                          "      p=-; for e in jpg jpeg png; do if [ -f \"map_preview/$d/$d.$e\" ]; then p=$e; break; fi; done\n"
                                          "      zb_rec M $zb_ri \"$d\" $p\n"
                                          "      set -- \"$@\" \"$d/$d.kmz\" \"$d\"\n"
                                          "      if [ $# -ge 400 ]; then zb_times \"$@\"; set --; fi\n"
                                          "    done\n    [ $# -eq 0 ] || zb_times \"$@\"\n  ); fi\n"
                                          "  zb_ri=$((zb_ri+1))\ndone");
    const FramedOutput out = co_await runFramedScript(device.id, body, roots);
    if (out.exitCode != 0 && out.records.isEmpty())
        throwScriptFailure(device.id, body, out.standardError, out.exitCode);
    for (const QString &note : _repairNotes(out, roots))
        logLine(QStringLiteral("[ADB] cleanup of an earlier interrupted send on ") + device.id + QStringLiteral(": ") + note);
    scan.complete = out.complete;
    QHash<QString, qsizetype> entryIndex; // "<root> <uuid>"
    for (const QStringList &record : out.records) {
        const QString tag = record.value(0);
        bool ok = false;
        const qsizetype root = record.value(1).toLongLong(&ok);
        if (!ok || root < 0 || root >= roots.size())
            continue;
        if (tag == QStringLiteral("R")) {
            scan.rootExists[root] = true;
        } else if (tag == QStringLiteral("M") && record.size() == 4) {
            MissionFolderEntry entry;
            entry.root = root;
            entry.uuid = record.at(2);
            if (record.at(3) != QStringLiteral("-"))
                entry.previewExtension = QLatin1Char('.') + record.at(3);
            entryIndex.insert(QString::number(root) + QLatin1Char(' ') + entry.uuid, scan.entries.size());
            scan.entries << entry;
        }
    }
    for (const QStringList &record : out.recordsTagged(QStringLiteral("S"))) {
        // root, mtime, size, relative path ("<uuid>/<uuid>.kmz" or "<uuid>")
        if (record.size() != 4)
            continue;
        const QString path = record.at(3);
        const QString uuid = path.section(QLatin1Char('/'), 0, 0);
        const auto it = entryIndex.constFind(record.at(0) + QLatin1Char(' ') + uuid);
        if (it == entryIndex.cend())
            continue;
        MissionFolderEntry &entry = scan.entries[*it];
        if (path.contains(QLatin1Char('/'))) {
            entry.kmzModified = secondsToTime(record.at(1));
            bool ok = false;
            const qint64 size = record.at(2).toLongLong(&ok);
            if (ok)
                entry.kmzSize = size;
        } else {
            entry.folderModified = secondsToTime(record.at(1));
        }
    }
    co_return scan;
}

std::optional<AdbTransport::MissionLookup> AdbTransport::_parseMissionLookup(const FramedOutput &out, const QString &uuid,
                                                                            bool withKmz, bool withPreview)
{
    const QList<QStringList> hits = out.recordsTagged(QStringLiteral("M"));
    if (hits.isEmpty())
        return std::nullopt;
    MissionLookup lookup;
    lookup.entry.root = hits.first().value(0).toLongLong();
    lookup.entry.uuid = uuid;
    if (hits.first().value(2) != QStringLiteral("-"))
        lookup.entry.previewExtension = QLatin1Char('.') + hits.first().value(2);
    for (const QStringList &record : out.recordsTagged(QStringLiteral("S"))) {
        if (record.size() != 4)
            continue;
        if (record.at(3).contains(QLatin1Char('/'))) {
            lookup.entry.kmzModified = secondsToTime(record.at(1));
            bool ok = false;
            const qint64 size = record.at(2).toLongLong(&ok);
            if (ok)
                lookup.entry.kmzSize = size;
        } else {
            lookup.entry.folderModified = secondsToTime(record.at(1));
        }
    }
    if (withKmz) {
        const auto bytes = out.files.value(0);
        if (bytes && !bytes->isEmpty())
            lookup.kmzBytes = bytes;
    }
    if (withPreview && lookup.entry.previewExtension) {
        const auto bytes = out.files.value(1);
        if (bytes && !bytes->isEmpty())
            lookup.previewBytes = bytes;
    }
    return lookup;
}

QCoro::Task<std::optional<AdbTransport::MissionLookup>> AdbTransport::lookupMission(Device device, QString uuid,
                                                                                    QStringList roots, bool withKmz)
{
    // The UUID goes in as the first argument; the roots follow.
    const QString body = _leftoverCleanupFor(device.id) + _missionLookupBody(withKmz, false, !deviceWritesInFlight(device.id));
    QStringList arguments = roots;
    arguments.prepend(uuid);
    const FramedOutput out = co_await runFramedScript(device.id, body, arguments);
    if (out.exitCode != 0 && !out.complete)
        throwScriptFailure(device.id, body, out.standardError, out.exitCode);
    for (const QString &note : _repairNotes(out, roots))
        logLine(QStringLiteral("[ADB] cleanup of an earlier interrupted send on ") + device.id + QStringLiteral(": ") + note);
    const std::optional<MissionLookup> lookup = _parseMissionLookup(out, uuid, withKmz);
    co_return lookup;
}

QCoro::Task<QList<std::optional<QByteArray>>> AdbTransport::readFilesBytes(Device device, QStringList paths)
{
    QList<std::optional<QByteArray>> results(paths.size());
    if (paths.isEmpty())
        co_return results;
    const FramedOutput out = co_await runFramedScript(device.id, QStringLiteral("zb_cat \"$zb_base\" \"$@\""), paths);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const auto bytes = out.files.value(i);
        if (bytes && !bytes->isEmpty())
            results[i] = bytes;
    }
    co_return results;
}

// ---------------------------------------------------------------------------------------------
// Framed scripts: one adb run answers for many files and items.

namespace {

// Defined ahead of every framed body. Frames start with the run's own marker at the start of a
// line; file bytes are counted, never searched, so file content cannot forge a frame. zb_cat
// hands its whole list to one stat and one cat (a missing file shows in neither); only when a
// path exists but is no readable file does it build the list again without those, since
// rebuilding "$@" one item at a time costs time in the square of its length.
const char *const kFramedPrelude = R"ZB(zb_size() { stat -c %s "$1" 2>/dev/null || toybox stat -c %s "$1" 2>/dev/null || wc -c < "$1" 2>/dev/null; }
zb_rec() { echo "$zb_m T $*"; }
zb_file() { if [ -f "$2" ] && [ -r "$2" ]; then zb_s=$(zb_size "$2"); if [ -n "$zb_s" ]; then echo "$zb_m F $1 "$zb_s; cat "$2" 2>/dev/null; echo; else echo "$zb_m U $1"; fi; else echo "$zb_m N $1"; fi; }
zb_cat() { zb_k=$1; shift; zb_j=$zb_k; zb_any=; zb_odd=; for zb_f; do if [ -f "$zb_f" ] && [ -r "$zb_f" ]; then echo "$zb_m S $zb_j"; zb_any=1; else echo "$zb_m N $zb_j"; [ ! -e "$zb_f" ] || zb_odd=1; fi; zb_j=$((zb_j+1)); done; [ -n "$zb_any" ] || return 0; if [ -n "$zb_odd" ]; then zb_n=$#; zb_j=0; while [ $zb_j -lt $zb_n ]; do zb_f=$1; shift; if [ -f "$zb_f" ] && [ -r "$zb_f" ]; then set -- "$@" "$zb_f"; fi; zb_j=$((zb_j+1)); done; fi; stat -c "$zb_m Z %s" "$@" 2>/dev/null; [ $? -ne 127 ] || toybox stat -c "$zb_m Z %s" "$@" 2>/dev/null; echo "$zb_m B"; cat "$@" 2>/dev/null; echo; echo "$zb_m E"; }
zb_run() { zb_r=$1; shift; echo "$zb_m O $zb_r"; "$@"; zb_x=$?; printf '\n%s X %s %s\n' "$zb_m" "$zb_r" "$zb_x"; }
)ZB";

QByteArray framedMarker()
{
    return "ZB" + QByteArray::number(QRandomGenerator::global()->generate() | 0x10000000u, 16);
}

qsizetype lineEnd(const QByteArray &bytes, qsizetype from)
{
    const qsizetype end = bytes.indexOf('\n', from);
    return end < 0 ? bytes.size() : end;
}

} // namespace

QList<QStringList> AdbTransport::FramedOutput::recordsTagged(const QString &tag) const
{
    QList<QStringList> out;
    for (const QStringList &record : records) {
        if (!record.isEmpty() && record.first() == tag)
            out << record.mid(1);
    }
    return out;
}

QString AdbTransport::_framedScript(const QString &marker, qsizetype base, const QString &body,
                                    const QStringList &arguments)
{
    QStringList quoted;
    for (const QString &argument : arguments)
        quoted << _shellQuote(argument);
    return QStringLiteral("zb_m=") + marker + QStringLiteral("; zb_base=") + QString::number(base)
           + QStringLiteral("\n") + QString::fromLatin1(kFramedPrelude) + QStringLiteral("echo \"$zb_m H\"\nset --")
           + (quoted.isEmpty() ? QString() : QLatin1Char(' ') + quoted.join(QLatin1Char(' '))) + QStringLiteral("\n{\n")
           + body + QStringLiteral("\n}\nzb_rc=$?; echo \"$zb_m END $zb_rc\"; exit $zb_rc");
}

AdbTransport::FramedOutput AdbTransport::_parseFramedOutput(const QByteArray &bytes, const QByteArray &marker)
{
    FramedOutput result;
    result.complete = false;
    const QByteArray head = marker + ' ';
    const QByteArray lineHead = '\n' + marker + ' ';
    QList<qsizetype> streamIndexes;
    QList<qsizetype> streamSizes;
    qsizetype at = 0;
    // The next frame line at or after `from`.
    auto resync = [&](qsizetype from) -> qsizetype {
        if (from <= 0 && bytes.startsWith(head))
            return 0;
        const qsizetype found = bytes.indexOf(lineHead, std::max<qsizetype>(0, from - 1));
        return found < 0 ? bytes.size() : found + 1;
    };
    at = resync(0);
    while (at < bytes.size()) {
        const qsizetype end = lineEnd(bytes, at);
        const QByteArray line = bytes.mid(at + head.size(), end - at - head.size());
        const QList<QByteArray> words = line.trimmed().split(' ');
        const QByteArray kind = words.value(0);
        qsizetype next = end + 1;
        bool ok = false;
        if (kind == "T") {
            QStringList record;
            for (qsizetype i = 1; i < words.size(); ++i) {
                if (!words.at(i).isEmpty())
                    record << QString::fromUtf8(words.at(i));
            }
            result.records << record;
        } else if (kind == "N") {
            const qsizetype index = words.value(1).toLongLong(&ok);
            if (ok)
                result.files.insert(index, std::nullopt);
        } else if (kind == "F") {
            const qsizetype index = words.value(1).toLongLong(&ok);
            bool sizeOk = false;
            const qsizetype size = words.value(2).toLongLong(&sizeOk);
            // The bytes, then the newline the script adds, then the next frame (or the end).
            if (ok && sizeOk && size >= 0 && next + size < bytes.size() && bytes.at(next + size) == '\n'
                && (next + size + 1 == bytes.size() || bytes.mid(next + size + 1, head.size()) == head)) {
                result.files.insert(index, bytes.mid(next, size));
                next = next + size + 1;
            } else {
                next = resync(next);
            }
        } else if (kind == "S") {
            const qsizetype index = words.value(1).toLongLong(&ok);
            if (ok)
                streamIndexes << index;
        } else if (kind == "Z") {
            const qsizetype size = words.value(1).toLongLong(&ok);
            streamSizes << (ok ? size : -1);
        } else if (kind == "B") {
            qsizetype total = 0;
            bool sane = streamIndexes.size() == streamSizes.size();
            for (const qsizetype size : streamSizes) {
                sane = sane && size >= 0;
                total += std::max<qsizetype>(0, size);
            }
            const QByteArray endFrame = "\n" + marker + " E";
            if (sane && next + total + endFrame.size() <= bytes.size() && bytes.mid(next + total, endFrame.size()) == endFrame) {
                qsizetype from = next;
                for (qsizetype i = 0; i < streamIndexes.size(); ++i) {
                    result.files.insert(streamIndexes.at(i), bytes.mid(from, streamSizes.at(i)));
                    from += streamSizes.at(i);
                }
                next = from + 1;
            } else {
                // Out of step (a file changed between stat and cat): those files are unknown.
                const qsizetype found = bytes.indexOf(endFrame, next > 0 ? next - 1 : 0);
                next = found < 0 ? bytes.size() : found + 1;
            }
            streamIndexes.clear();
            streamSizes.clear();
        } else if (kind == "O") {
            const QString key = QString::fromUtf8(words.value(1));
            const QByteArray closing = "\n" + marker + " X " + words.value(1) + ' ';
            const qsizetype found = bytes.indexOf(closing, end);
            if (found >= 0) {
                FramedCommandOutput command;
                command.standardOutput = bytes.mid(next, std::max<qsizetype>(0, found - next));
                const qsizetype xEnd = lineEnd(bytes, found + 1);
                command.exitCode = bytes.mid(found + closing.size(), xEnd - found - closing.size()).trimmed().toInt(&ok);
                if (!ok)
                    command.exitCode = -1;
                result.commands.insert(key, command);
                next = xEnd + 1;
            }
        } else if (kind == "END") {
            result.exitCode = words.value(1).toInt(&ok);
            result.complete = ok;
        }
        at = next >= bytes.size() ? bytes.size() : (bytes.mid(next, head.size()) == head ? next : resync(next));
    }
    return result;
}

QCoro::Task<void> AdbTransport::_runFramedSlice(QString serial, QString body, QStringList arguments, qsizetype base,
                                                std::shared_ptr<FramedOutput> into, FramedRun mode)
{
    const QByteArray marker = framedMarker();
    const QString script = _framedScript(QString::fromLatin1(marker), base, body, arguments);
    const bool viaExecOut = state().mangledShellSerials.contains(serial);
    const QStringList args{QStringLiteral("-s"), serial, viaExecOut ? QStringLiteral("exec-out") : QStringLiteral("shell"),
                           script};
    const ProcessOutcome outcome = co_await _runAdb(args, true);
    ++into->adbRuns;
    QByteArray output = outcome.standardOutputBytes;
    if (!viaExecOut && output.contains(marker + " H\r\n")) {
        // A terminal between us and the shell rewrites line ends, file bytes included.
        logLine(QStringLiteral("[ADB] shell output of ") + serial + QStringLiteral(" is not binary-safe: using exec-out"));
        state().mangledShellSerials.insert(serial);
        if (mode == FramedRun::batched) {
            co_await _runFramedSlice(serial, body, arguments, base, into, mode);
            co_return;
        }
        // It has run: read what it said rather than run it twice.
        output.replace("\r\n", "\n");
    }
    if (outcome.exitCode == 124 && arguments.size() > 1 && mode == FramedRun::batched) {
        // Too much for one run: the halves are asked again on their own.
        const qsizetype half = arguments.size() / 2;
        logLine(QStringLiteral("[ADB] framed script timed out on ") + QString::number(arguments.size())
                + QStringLiteral(" items: retrying in two halves"));
        co_await _runFramedSlice(serial, body, arguments.mid(0, half), base, into, mode);
        co_await _runFramedSlice(serial, body, arguments.mid(half), base + half, into, mode);
        co_return;
    }
    FramedOutput part = _parseFramedOutput(output, marker);
    if (!outcome.standardError.trimmed().isEmpty()) {
        if (!into->standardError.isEmpty())
            into->standardError += QLatin1Char('\n');
        into->standardError += outcome.standardError.trimmed();
    }
    const int exitCode = part.complete ? part.exitCode : (outcome.exitCode != 0 ? outcome.exitCode : 1);
    if (exitCode != 0 || into->exitCode == 0)
        into->exitCode = exitCode;
    into->complete = into->complete && part.complete;
    into->records << part.records;
    for (auto it = part.files.cbegin(); it != part.files.cend(); ++it)
        into->files.insert(it.key(), it.value());
    for (auto it = part.commands.cbegin(); it != part.commands.cend(); ++it)
        into->commands.insert(it.key(), it.value());
}

QCoro::Task<AdbTransport::FramedOutput> AdbTransport::runFramedScript(QString serial, QString body, QStringList arguments,
                                                                    FramedRun mode)
{
    auto into = std::make_shared<FramedOutput>();
    if (mode == FramedRun::once) {
        co_await _runFramedSlice(serial, body, arguments, 0, into, mode);
        FramedOutput result = *into;
        co_return result;
    }
    // Slices that keep the script (one argument of the device's `sh -c`) under the limit.
    const int limit = state().framedScriptLimitBytes;
    const qsizetype fixed = _framedScript(QStringLiteral("ZB00000000"), 0, body, {}).toUtf8().size() + 16;
    qsizetype from = 0;
    do {
        qsizetype size = fixed;
        qsizetype to = from;
        while (to < arguments.size()) {
            const qsizetype item = _shellQuote(arguments.at(to)).toUtf8().size() + 1;
            if (to > from && size + item > limit)
                break;
            size += item;
            ++to;
        }
        co_await _runFramedSlice(serial, body, arguments.mid(from, to - from), from, into, mode);
        from = to;
    } while (from < arguments.size());
    FramedOutput result = *into;
    co_return result;
}

QCoro::Task<AdbTransport::FramedOutput> AdbTransport::runFramedScriptStrict(QString serial, QString body,
                                                                          QStringList arguments, FramedRun mode)
{
    FramedOutput result = co_await runFramedScript(serial, body, arguments, mode);
    if (result.exitCode != 0 || !result.complete) {
        QString message = result.standardError.trimmed();
        if (message.isEmpty())
            message = result.complete ? QStringLiteral("ADB command failed")
                                      : QStringLiteral("ADB command ended before its answer was complete");
        throw ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), serial, QStringLiteral("shell"), body}, message,
                           result.exitCode != 0 ? result.exitCode : 1);
    }
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool AdbTransport::_shouldForceCatOverwrite(const QString &serial, const QString &remotePath)
{
    if (!isDjiRcControllerSerial(serial))
        return false;
    const QString lower = remotePath.toLower();
    if (!lower.contains(QStringLiteral("/android/data/dji.go.v5/files/")))
        return false;
    if (lower.contains(QStringLiteral("/waypoint/")) && lower.endsWith(QStringLiteral(".kmz")))
        return true;
    return lower.contains(QStringLiteral("/map_preview/"))
           && (lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg"))
               || lower.endsWith(QStringLiteral(".png")));
}

bool AdbTransport::_shouldUseSessionDownloadCopy(const QString &serial, const QString &remotePath)
{
    return state().sessionPreferDownloadCopySerials.contains(serial)
           && remotePath.toLower().contains(QStringLiteral("/android/data/"));
}

bool AdbTransport::_shouldAttemptPushFallback(const QString &remotePath, const QString &errorText,
                                              const QString &outputText)
{
    if (!remotePath.toLower().contains(QStringLiteral("/android/data/")))
        return false;
    const QString text = (errorText + QLatin1Char('\n') + outputText).toLower();
    if (text.trimmed().isEmpty())
        return true;
    return containsAny(text, {"operation not permitted", "permission denied", "remote fchown failed", "failed to copy"});
}

QCoro::Task<void> AdbTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    const QString serial = device.id;
    // While it runs, a temporary file of ours in the Download folder is in use, not a leftover.
    ++state().writesInFlight;
    struct WriteGuard {
        ~WriteGuard() { state().writesInFlight = std::max(0, state().writesInFlight - 1); }
    } writeGuard;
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
    if (remotePath.toLower().contains(QStringLiteral("/android/data/"))
        && !state().sessionPreferDownloadCopySerials.contains(serial)) {
        state().sessionPreferDownloadCopySerials.insert(serial);
        logLine(QStringLiteral("[ADB] enabling session workaround for ") + serial
                + QStringLiteral(" after fallback success: direct push failed ") + detail);
    }
}

QCoro::Task<void> AdbTransport::_pushFileViaDownloadCopy(QString serial, QString localPath, QString remotePath,
                                                         bool redirectOnly)
{
    const QString temp = QStringLiteral("/sdcard/Download/.zelvobridge_push_")
                         + QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_')
                         + QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".tmp");
    const QStringList pushArgs{QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, temp};
    const ProcessOutcome pushed = co_await _runAdb(pushArgs);
    if (pushed.exitCode != 0)
        state().cleanedLeftoverSerials.remove(serial); // a break may have left the file behind
    _throwIfFailed(pushed, pushArgs);

    const QString qt = _shellQuote(temp);
    const QString qr = _shellQuote(remotePath);
    const QString copy = redirectOnly
                             ? QStringLiteral("cat ") + qt + QStringLiteral(" > ") + qr
                             : QStringLiteral("(cp ") + qt + QLatin1Char(' ') + qr + QStringLiteral(" || cat ") + qt
                                   + QStringLiteral(" > ") + qr + QStringLiteral(")");
    const QStringList shellArgs{QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                QStringLiteral("mkdir -p ") + _shellQuote(_parentDirectory(remotePath))
                                    + QStringLiteral(" && ") + copy + QStringLiteral("; rc=$?; rm -f ") + qt
                                    + QStringLiteral("; exit $rc")};
    const ProcessOutcome copied = co_await _runAdb(shellArgs);
    _throwIfFailed(copied, shellArgs, _mtpHintForStderr(copied.standardError.trimmed()));
    co_await _verifyRemoteWrite(serial, localPath, remotePath);
}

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
    const auto match = digits.match(outcome.standardOutput.trimmed());
    if (!match.hasMatch())
        co_return std::nullopt;
    co_return match.captured(0).toLongLong();
}

QCoro::Task<void> AdbTransport::_verifyRemoteWrite(QString serial, QString localPath, QString remotePath)
{
    const qint64 length = QFileInfo(localPath).size();
    const auto size = co_await _readRemoteFileSize(serial, remotePath);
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
    throw ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, remotePath},
                       message + QStringLiteral("\nHint: if ADB write is unreliable on this device, prefer MTP mode."), 1);
}

QCoro::Task<void> AdbTransport::_logMissionArtifactSnapshot(QString serial, QString remotePath)
{
    const QString lower = remotePath.toLower();
    const bool isKmz = lower.endsWith(QStringLiteral(".kmz"));
    const bool isImage = lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg"))
                         || lower.endsWith(QStringLiteral(".png"));
    if (!lower.contains(QStringLiteral("/android/data/")) || (!isKmz && !isImage))
        co_return;
    const QString folder = _parentDirectory(remotePath);
    const QString base = _basename(folder);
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
            if (!candidates.contains(candidate))
                candidates << candidate;
        }
    }
    QStringList entries;
    for (const QString &candidate : candidates) {
        const auto size = co_await _readRemoteFileSize(serial, candidate);
        entries << QString::number(size.value_or(0)) + QStringLiteral("B:") + candidate;
    }
    logLine(QStringLiteral("[ADB] snapshot ") + (isKmz ? QStringLiteral("kmz") : QStringLiteral("preview"))
            + QStringLiteral(" for ") + remotePath + QStringLiteral(" -> ") + entries.join(QStringLiteral(" | ")));
}

// ---------------------------------------------------------------------------------------------
// Flight app

namespace {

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
    const QString body = QStringLiteral("zb_run p pidof \"$1\"; if [ \"$zb_x\" != 0 ]; then zb_run a dumpsys activity "
                                        "activities; zb_run w dumpsys window windows; fi");
    const QStringList arguments{packageName};
    const FramedOutput out = co_await runFramedScript(serial, body, arguments);
    const auto pid = out.commands.constFind(QStringLiteral("p"));
    if (pid != out.commands.cend() && pid->exitCode == 0 && !pid->standardOutput.trimmed().isEmpty())
        co_return true;
    co_return _foregroundFromFramed(out, packageName.toLower());
}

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

QCoro::Task<bool> AdbTransport::isPackageInForeground(QString serial, QString packageName)
{
    const FramedOutput out = co_await runFramedScript(
        serial, QStringLiteral("zb_run a dumpsys activity activities; zb_run w dumpsys window windows"));
    co_return _foregroundFromFramed(out, packageName.toLower());
}

QCoro::Task<void> AdbTransport::forceStopPackage(QString serial, QString packageName)
{
    const QStringList args{QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("am"),
                           QStringLiteral("force-stop"), packageName};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

} // namespace zelvo
