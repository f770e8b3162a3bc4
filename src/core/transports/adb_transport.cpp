#include "core/transports/adb_transport.h"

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

QCoro::Task<void> AdbTransport::_shutdownServerIfRunningInternal(QString reason)
{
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
    logLine(QStringLiteral("[ADB] exit=") + QString::number(outcome.exitCode) + QStringLiteral(" stderr=")
            + outcome.standardError.trimmed());
    if (_shouldRetryAfterDaemonWake(outcome)) {
        logLine(QStringLiteral("[ADB] retry after daemon wake: ") + joined(exe, arguments));
        co_await QCoro::sleepFor(std::chrono::milliseconds(state().daemonWakeRetryDelayMs));
        outcome = co_await _runAdbOnce(exe, arguments, rawOutput);
        logLine(QStringLiteral("[ADB] retry exit=") + QString::number(outcome.exitCode) + QStringLiteral(" stderr=")
                + outcome.standardError.trimmed());
    }
    co_return outcome;
}

// ---------------------------------------------------------------------------------------------
// Contract operations

QCoro::Task<QList<Device>> AdbTransport::getConnectedDevices()
{
    const QStringList args{QStringLiteral("devices"), QStringLiteral("-l")};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
    co_return co_await _withFriendlyNames(_parseDevices(outcome.standardOutput));
}

QCoro::Task<QList<Device>> AdbTransport::_withFriendlyNames(QList<Device> devices)
{
    static const QStringList commands{
        QStringLiteral("settings get global device_name"),
        QStringLiteral("settings get secure bluetooth_name"),
        QStringLiteral("getprop persist.sys.device_name"),
        QStringLiteral("getprop ro.config.marketing_name"),
    };
    QList<Device> named;
    for (const Device &device : devices) {
        Device result = device;
        for (const QString &command : commands) {
            const QStringList nameArgs{QStringLiteral("-s"), device.id, QStringLiteral("shell"), command};
            const ProcessOutcome outcome
                = co_await _runAdb(nameArgs);
            if (const auto name = _sanitizeDeviceName(outcome)) {
                logLine(QStringLiteral("[ADB] friendly name for ") + device.id + QStringLiteral(" resolved via \"")
                        + command + QStringLiteral("\": ") + *name);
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
                               + QStringLiteral("/*; do if [ -d \"$d\" ]; then basename \"$d\"; fi; done; fi")};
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
    _throwIfFailed(outcome, args);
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

QCoro::Task<QList<AdbTransport::MissionFolderProbe>> AdbTransport::probeMissionFolders(Device device, QString root,
                                                                                       QStringList names)
{
    QList<MissionFolderProbe> probes;
    if (names.isEmpty())
        co_return probes;
    QStringList quoted;
    for (const QString &name : names)
        quoted << _shellQuote(name);
    const QString mtime = QStringLiteral("(stat -c %Y \"$1\" 2>/dev/null || toybox stat -c %Y \"$1\" 2>/dev/null)");
    const QString script
        = QStringLiteral("m() { if [ -e \"$1\" ]; then ") + mtime + QStringLiteral("; fi; }; r=") + _shellQuote(root)
          + QStringLiteral("; for n in ") + quoted.join(QLatin1Char(' '))
          + QStringLiteral("; do k=\"$r/$n/$n.kmz\"; if [ -f \"$k\" ]; then t=$(m \"$k\"); f=$(m \"$r/$n\"); p=; "
                           "for e in jpg jpeg png; do if [ -f \"$r/map_preview/$n/$n.$e\" ]; then p=$e; break; fi; done; "
                           "echo \"ZBM|$n|1|$t|$f|$p\"; else echo \"ZBM|$n|0||||\"; fi; done");
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"), script};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
    auto parseTime = [](const QString &text) -> std::optional<QDateTime> {
        bool ok = false;
        const qint64 seconds = text.trimmed().toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
    };
    for (const QString &line : outcome.standardOutput.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('|'));
        if (fields.size() != 6 || fields.at(0) != QStringLiteral("ZBM") || !names.contains(fields.at(1)))
            continue;
        MissionFolderProbe probe;
        probe.name = fields.at(1);
        probe.kmzExists = fields.at(2) == QStringLiteral("1");
        if (probe.kmzExists) {
            probe.kmzModified = parseTime(fields.at(3));
            probe.folderModified = parseTime(fields.at(4));
            if (!fields.at(5).isEmpty())
                probe.previewExtension = QLatin1Char('.') + fields.at(5);
        }
        probes << probe;
    }
    co_return probes;
}

QCoro::Task<QList<bool>> AdbTransport::directoriesExist(Device device, QStringList paths)
{
    QList<bool> exists(paths.size(), false);
    if (paths.isEmpty())
        co_return exists;
    QStringList quoted;
    for (const QString &path : paths)
        quoted << _shellQuote(path);
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"),
                           QStringLiteral("i=0; for d in ") + quoted.join(QLatin1Char(' '))
                               + QStringLiteral("; do i=$((i+1)); if [ -d \"$d\" ]; then echo \"ZBD $i\"; fi; done")};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
    for (const QString &line : outcome.standardOutput.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.startsWith(QStringLiteral("ZBD ")))
            continue;
        bool ok = false;
        const int index = trimmed.mid(4).toInt(&ok);
        if (ok && index >= 1 && index <= paths.size())
            exists[index - 1] = true;
    }
    co_return exists;
}

QCoro::Task<QList<std::optional<QByteArray>>> AdbTransport::readFilesBytes(Device device, QStringList paths)
{
    QList<std::optional<QByteArray>> results(paths.size());
    if (paths.isEmpty())
        co_return results;
    QStringList quoted;
    for (const QString &path : paths)
        quoted << _shellQuote(path);
    // Each file comes as a header line with its size, then exactly that many bytes.
    const QString script = QStringLiteral("for k in ") + quoted.join(QLatin1Char(' '))
                           + QStringLiteral("; do if [ -f \"$k\" ]; then s=$(stat -c %s \"$k\" 2>/dev/null || toybox stat -c %s "
                                            "\"$k\" 2>/dev/null || wc -c < \"$k\" 2>/dev/null); echo \"ZBF $s\"; cat \"$k\" "
                                            "2>/dev/null; else echo ZBN; fi; done");
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("exec-out"), script};
    const ProcessOutcome outcome = co_await _runAdb(args, true);
    if (outcome.exitCode != 0)
        co_return results;
    const QByteArray &bytes = outcome.standardOutputBytes;
    qsizetype at = 0;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const qsizetype end = bytes.indexOf('\n', at);
        if (end < 0)
            break;
        const QByteArray header = bytes.mid(at, end - at).trimmed();
        at = end + 1;
        if (header == "ZBN")
            continue;
        bool ok = false;
        const qsizetype size = header.startsWith("ZBF ") ? header.mid(4).trimmed().toLongLong(&ok) : -1;
        if (!ok || size < 0 || at + size > bytes.size())
            break; // out of step: leave the rest to single reads
        if (size > 0)
            results[i] = bytes.mid(at, size);
        at += size;
    }
    co_return results;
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

QCoro::Task<bool> AdbTransport::isPackageOpen(QString serial, QString packageName)
{
    const QStringList pidofArgs{QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("pidof"), packageName};
    const ProcessOutcome outcome = co_await _runAdb(pidofArgs);
    if (outcome.exitCode == 0 && !outcome.standardOutput.trimmed().isEmpty())
        co_return true;
    co_return co_await isPackageInForeground(serial, packageName);
}

QCoro::Task<bool> AdbTransport::isPackageInForeground(QString serial, QString packageName)
{
    const QString package = packageName.toLower();
    const QStringList activityArgs{QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                                        QStringLiteral("dumpsys"), QStringLiteral("activity"),
                                                        QStringLiteral("activities")};
    const ProcessOutcome activities = co_await _runAdb(activityArgs);
    if (activities.exitCode == 0) {
        for (const QString &line : activities.standardOutput.split(QLatin1Char('\n'))) {
            const QString lower = line.toLower();
            if (lower.contains(package) && containsAny(lower, {"topresumedactivity", "mresumedactivity", "resumedactivity"}))
                co_return true;
        }
    }
    const QStringList windowArgs{QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                                     QStringLiteral("dumpsys"), QStringLiteral("window"),
                                                     QStringLiteral("windows")};
    const ProcessOutcome windows = co_await _runAdb(windowArgs);
    if (windows.exitCode != 0)
        co_return false;
    for (const QString &line : windows.standardOutput.split(QLatin1Char('\n'))) {
        const QString lower = line.toLower();
        if (lower.contains(package) && containsAny(lower, {"mcurrentfocus", "mfocusedapp"}))
            co_return true;
    }
    co_return false;
}

QCoro::Task<void> AdbTransport::forceStopPackage(QString serial, QString packageName)
{
    const QStringList args{QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("am"),
                           QStringLiteral("force-stop"), packageName};
    const ProcessOutcome outcome = co_await _runAdb(args);
    _throwIfFailed(outcome, args);
}

} // namespace zelvo
