#pragma once
// What the MTP readability diagnosis needs from the operating system: the USB registry text,
// the processes that hold a phone's USB device, the table of programs known to grab phones, and
// the way such a program is closed. macOS asks ioreg, pgrep, killall and pkill; Linux reads
// /sys/bus/usb and /proc, asks pgrep, and releases gvfs mounts with gio before it signals
// anything. Tool names, folder roots and the wait between SIGTERM and SIGKILL are settings, so
// that tests and the demo run every step against stand-ins.

#include "core/models/home_types.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace zelvo {

enum class UsbHostSystem { macos, linuxOs };

// One row of the blocking-program table: the label shown to the user and the pgrep pattern.
struct BlockingAppPattern {
    QString label;
    QString pattern;
};

struct UsbDiagnosisConfig {
    UsbHostSystem system = UsbHostSystem::linuxOs;
    QString ioregProgram = QStringLiteral("ioreg");
    QString pgrepProgram = QStringLiteral("pgrep");
    QString pkillProgram = QStringLiteral("pkill");
    QString killallProgram = QStringLiteral("killall");
    QString gioProgram = QStringLiteral("gio");
    QString sysfsDevicesRoot = QStringLiteral("/sys/bus/usb/devices");
    QString procRoot = QStringLiteral("/proc");
    // Replaces the system's blocking-program table (an empty one searches for no program).
    std::optional<QList<BlockingAppPattern>> blockingAppPatterns;
    int toolTimeLimitMs = 10000;
    // Between the polite and the forced stop of a program.
    int killGraceMs = 350;
    // Waits of the close sequence; a QTimer-based sleep unless a test drives it.
    std::function<QCoro::Task<void>(int milliseconds)> sleep;
    // Lines for the diagnostics log (what was run, what was skipped and why).
    std::function<void(const QString &line)> log;
};

class UsbDiagnosisPlatform {
public:
    explicit UsbDiagnosisPlatform(UsbDiagnosisConfig config);

    // The system this program runs on, with the real tools and folders. On Linux the simulation
    // variables ZELVOBRIDGE_USB_SYSFS_ROOT and ZELVOBRIDGE_USB_PROC_ROOT point the scans at
    // fixture folders (the demo's blocked phone).
    static std::shared_ptr<UsbDiagnosisPlatform> forCurrentSystem();

    const UsbDiagnosisConfig &config() const { return _config; }
    bool isMacos() const { return _config.system == UsbHostSystem::macos; }

    // The registry in ioreg's block form; nullopt when the tool fails or answers nothing.
    // Throws only on unexpected failures (callers log them).
    QCoro::Task<std::optional<QString>> registryText();
    // Processes holding a phone's USB device exclusively: ioreg's UsbExclusiveOwner lines on
    // macOS; on Linux the processes with a candidate's /dev/bus/usb node open (ours skipped).
    QCoro::Task<QList<UsbBlockingProcess>> exclusiveOwners();

    const QList<BlockingAppPattern> &blockingAppPatterns() const;
    // pgrep with the options that print pid and command line, then the pattern.
    QStringList pgrepArguments(const QString &pattern) const;
    // Runs pgrep for one table row; nullopt when pgrep did not answer 0 (nothing found).
    QCoro::Task<std::optional<QString>> runPgrep(QString pattern);

    // Labels that on their own make a blocked device likely (lower-case substrings).
    const QStringList &strongSignalWords() const;
    // The labels of the "likely app" chips of the access dialog (lower-case substrings).
    const QStringList &likelyAppWords() const;
    // Programs that only ever open a phone that offers MTP (File transfer).
    const QStringList &mtpProgramWords() const;
    // Programs this program may stop, in the order closing offers them.
    const QStringList &closableNames() const;
    // Programs only named, never stopped.
    const QStringList &sensitiveNames() const;
    bool isCameraUsbStackApp(const QString &name) const;
    std::optional<QString> blockerToClosableAppName(const QString &label) const;

    // Stops one closable program. `blockers` are the processes found for the device (Linux stops
    // the pids behind the name; macOS works by name). `deviceSerial` picks the phone's mount.
    QCoro::Task<void> closeApp(QString name, QList<UsbBlockingProcess> blockers, QString deviceSerial);

    // macOS: the camera daemon's two names.
    QCoro::Task<void> killPtpcameraSilently();
    // macOS: the helper that keeps the camera stack alive after the daemon stopped.
    QCoro::Task<void> killImageCaptureExtensionSilently();

    // The configured sleep (a timer unless a test drives it).
    QCoro::Task<void> sleep(int milliseconds);

    // Linux: gio's MTP (or gphoto2) mount URIs from `gio mount -l`.
    static QStringList parseGioMountUris(const QString &output, const QString &scheme);

private:
    QCoro::Task<void> _closeMacosApp(QString name);
    QCoro::Task<void> _closeLinuxApp(QString name, QList<UsbBlockingProcess> blockers, QString deviceSerial);
    QCoro::Task<bool> _releaseGvfsMounts(QString scheme, QString deviceSerial);
    QCoro::Task<void> _terminatePids(QList<int> pids);
    QCoro::Task<bool> _isNamedAppProcessRunning(QString name);
    QCoro::Task<int> _runIgnoringFailure(QString program, QStringList arguments);
    bool _isOwnProcess(int pid) const;
    bool _isProcessAlive(int pid) const;
    void _log(const QString &line) const;

    UsbDiagnosisConfig _config;
};

} // namespace zelvo
