/*
 * Tells which programs hold a phone's USB device and closes the ones that may be closed, on macOS
 * and Linux alike. Both systems deliver the USB registry in one text form, so exclusiveOwners
 * starts from registryText on either. The word and name lists then classify blocker labels, and
 * blockerToClosableAppName turns a label into the exact name that closeApp accepts. Closing goes
 * from gentle to forced: a polite stop, a wait of killGraceMs, then a forced stop for what is
 * still running. The configuration held by the object decides the tools, folders and waits for all
 * of these steps.
 */
#include "core/platform/usb_diagnosis_platform.h"

#include "core/platform/usb_registry.h"
#include "core/process/process_runner.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include <chrono>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace zelvo {

namespace {

// These three strings serve as table labels, as results of the closable rules and as the names
// _closeLinuxApp compares with. Each keeps the process name in parentheses because the rules find
// it there: the label "GNOME MTP backend (gvfsd-mtp)" contains "gvfsd-mtp" and so maps back to
// itself.
const QString kGvfsMtpBackend = QStringLiteral("GNOME MTP backend (gvfsd-mtp)");
const QString kGvfsCameraBackend = QStringLiteral("GNOME camera backend (gvfsd-gphoto2)");
const QString kKdeMtpWorker = QStringLiteral("KDE MTP worker (kio_mtp)");

// The patterns are matched against whole command lines (pgrep -f). Rows with a bundle path narrow
// a common word such as "Preview" or "Photos" down to the app's own executable.
const QList<BlockingAppPattern> &macosPatterns()
{
    static const QList<BlockingAppPattern> rows = {
        {QStringLiteral("PTPCamera"), QStringLiteral("PTPCamera")},
        {QStringLiteral("PTPCamera daemon"), QStringLiteral("/usr/libexec/ptpcamerad")},
        {QStringLiteral("Apple Preview"), QStringLiteral("Preview.app/Contents/MacOS/Preview")},
        {QStringLiteral("Image Capture"), QStringLiteral("Image Capture.app/Contents/MacOS/Image Capture")},
        {QStringLiteral("Photos"), QStringLiteral("Photos.app/Contents/MacOS/Photos")},
        {QStringLiteral("Google Drive"), QStringLiteral("Google Drive")},
        {QStringLiteral("Dropbox"), QStringLiteral("Dropbox")},
        {QStringLiteral("OneDrive"), QStringLiteral("OneDrive")},
        {QStringLiteral("Android File Transfer"), QStringLiteral("Android File Transfer")},
        {QStringLiteral("OpenMTP"), QStringLiteral("OpenMTP")},
        {QStringLiteral("MacDroid"), QStringLiteral("MacDroid")},
        {QStringLiteral("Litchi Hub Bridge"), QStringLiteral("Litchi Hub Bridge.app/Contents/MacOS/Litchi Hub Bridge")},
    };
    return rows;
}

// Anchored on the program's file name so that, say, an editor with "shotwell.txt" open is
// not taken for the photo manager.
QString programPattern(const QString &program)
{
    // "shotwell" gives "(^|/)shotwell( |$)", which matches "/usr/bin/shotwell --help" and plain
    // "shotwell" but not "gedit shotwell.txt", where a space precedes the name and a dot follows
    // it. The name goes in unescaped, so it must hold no regular expression characters.
    return QStringLiteral("(^|/)") + program + QStringLiteral("( |$)");
}

// Rows without programPattern match anywhere in the command line, so kio_mtp is also found inside
// an argument such as a library path. OneDrive needs two alternatives because the anchored
// "onedrive" demands a space or the end after the name and therefore does not match "onedriver".
const QList<BlockingAppPattern> &linuxPatterns()
{
    static const QList<BlockingAppPattern> rows = {
        {kGvfsMtpBackend, QStringLiteral("gvfsd-mtp")},
        {kGvfsCameraBackend, QStringLiteral("gvfsd-gphoto2")},
        {kKdeMtpWorker, QStringLiteral("kio_mtp")},
        {QStringLiteral("jmtpfs"), programPattern(QStringLiteral("jmtpfs"))},
        {QStringLiteral("simple-mtpfs"), programPattern(QStringLiteral("simple-mtpfs"))},
        {QStringLiteral("go-mtpfs"), programPattern(QStringLiteral("go-mtpfs"))},
        {QStringLiteral("Android File Transfer (aft-mtp-mount)"), programPattern(QStringLiteral("aft-mtp-mount"))},
        {QStringLiteral("Android File Transfer"), programPattern(QStringLiteral("android-file-transfer"))},
        {QStringLiteral("Shotwell"), programPattern(QStringLiteral("shotwell"))},
        {QStringLiteral("digiKam"), programPattern(QStringLiteral("digikam"))},
        {QStringLiteral("gThumb"), programPattern(QStringLiteral("gthumb"))},
        {QStringLiteral("Rapid Photo Downloader"), QStringLiteral("rapid-photo-downloader")},
        {QStringLiteral("Dropbox"), programPattern(QStringLiteral("dropbox"))},
        {QStringLiteral("Nextcloud"), programPattern(QStringLiteral("nextcloud"))},
        {QStringLiteral("Insync"), programPattern(QStringLiteral("insync"))},
        {QStringLiteral("OneDrive"), programPattern(QStringLiteral("onedrive")) + QLatin1Char('|') +
                                         programPattern(QStringLiteral("onedriver"))},
    };
    return rows;
}

// Linux: which closable name a blocker label (table label or "USB owner: " + process name)
// stands for; the first rule that applies wins.
const QList<QPair<QStringList, QString>> &linuxClosableRules()
{
    // Order matters: the label "Android File Transfer (aft-mtp-mount)" contains the words of two
    // rules, and the aft-mtp-mount rule has to come first to win. "android-file-tr" and
    // "rapid-photo-dow" are cut to 15 characters, the longest process name the Linux kernel keeps,
    // so that owners reported under the short name are recognised too. Words must be lower case,
    // since they are compared with a lower-cased label.
    static const QList<QPair<QStringList, QString>> rules = {
        {{QStringLiteral("gvfsd-mtp")}, kGvfsMtpBackend},
        {{QStringLiteral("gvfsd-gphoto2")}, kGvfsCameraBackend},
        {{QStringLiteral("kio_mtp")}, kKdeMtpWorker},
        {{QStringLiteral("simple-mtpfs")}, QStringLiteral("simple-mtpfs")},
        {{QStringLiteral("go-mtpfs")}, QStringLiteral("go-mtpfs")},
        {{QStringLiteral("jmtpfs")}, QStringLiteral("jmtpfs")},
        {{QStringLiteral("aft-mtp-mount")}, QStringLiteral("Android File Transfer (aft-mtp-mount)")},
        {{QStringLiteral("android-file-transfer"), QStringLiteral("android file transfer"),
          QStringLiteral("android-file-tr")},
         QStringLiteral("Android File Transfer")},
        {{QStringLiteral("shotwell")}, QStringLiteral("Shotwell")},
        {{QStringLiteral("digikam")}, QStringLiteral("digiKam")},
        {{QStringLiteral("gthumb")}, QStringLiteral("gThumb")},
        {{QStringLiteral("rapid photo downloader"), QStringLiteral("rapid-photo-dow")},
         QStringLiteral("Rapid Photo Downloader")},
    };
    return rules;
}

} // namespace

UsbDiagnosisPlatform::UsbDiagnosisPlatform(UsbDiagnosisConfig config) : _config(std::move(config)) {}

// An unset or empty variable keeps the default folder. Pointing the process folder elsewhere also
// turns off signalling, because _terminatePids acts only when procRoot is exactly "/proc".
std::shared_ptr<UsbDiagnosisPlatform> UsbDiagnosisPlatform::forCurrentSystem()
{
    UsbDiagnosisConfig config;
#ifdef Q_OS_MACOS
    config.system = UsbHostSystem::macos;
#else
    config.system = UsbHostSystem::linuxOs;
    const QString sysfs = qEnvironmentVariable("ZELVOBRIDGE_USB_SYSFS_ROOT");
    if (!sysfs.isEmpty())
        config.sysfsDevicesRoot = sysfs;
    const QString proc = qEnvironmentVariable("ZELVOBRIDGE_USB_PROC_ROOT");
    if (!proc.isEmpty())
        config.procRoot = proc;
#endif
    return std::make_shared<UsbDiagnosisPlatform>(std::move(config));
}

// The log callback is optional; calling an empty std::function would throw, hence the test.
void UsbDiagnosisPlatform::_log(const QString &line) const
{
    if (_config.log)
        _config.log(line);
}

QCoro::Task<void> UsbDiagnosisPlatform::sleep(int milliseconds)
{
    if (_config.sleep) {
        co_await _config.sleep(milliseconds);
        co_return;
    }
    // The timer lives in the coroutine frame, so it survives the suspension and is destroyed once
    // the wait is over. It needs a running event loop to fire.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    co_await timer;
}

// Both branches answer nullopt rather than an empty text, so callers have a single "nothing known"
// case to handle. The Linux branch renders the sysfs scan in ioreg's block form, which lets
// findAndroidMtpCandidates work on its result.
QCoro::Task<std::optional<QString>> UsbDiagnosisPlatform::registryText()
{
    if (isMacos()) {
        ProcessRequest request;
        request.program = _config.ioregProgram;
        // "-l" adds the properties of each entry, which the owner lines are read from, and "-w 0"
        // lifts the limit on line width so that long properties are not cut off.
        request.arguments = {QStringLiteral("-p"), QStringLiteral("IOUSB"), QStringLiteral("-l"), QStringLiteral("-w"),
                             QStringLiteral("0")};
        request.timeLimitMs = _config.toolTimeLimitMs;
        const ProcessOutcome outcome = co_await runProcess(std::move(request));
        // Output of nothing but white space counts as no answer, even with exit code 0.
        if (outcome.exitCode != 0 || outcome.standardOutput.trimmed().isEmpty())
            co_return std::nullopt;
        co_return outcome.standardOutput;
    }
    const QList<usb::SysfsUsbDevice> devices = usb::scanSysfsUsbDevices(_config.sysfsDevicesRoot);
    if (devices.isEmpty())
        co_return std::nullopt;
    co_return usb::renderRegistryText(devices);
}

// On macOS the registry text itself names the owners. On Linux it only gives the device nodes of
// the candidate phones, and a second step looks through the process folder for whoever has one of
// those nodes open. No registry text means an empty list, not an error.
QCoro::Task<QList<UsbBlockingProcess>> UsbDiagnosisPlatform::exclusiveOwners()
{
    const std::optional<QString> text = co_await registryText();
    QList<UsbBlockingProcess> owners;
    if (!text)
        co_return owners;
    if (isMacos())
        co_return usb::parseUsbExclusiveOwners(*text);

    // A set, so that a node shared by several candidates is looked up once; candidates without a
    // node are left out because there is no file to search for.
    QSet<QString> nodes;
    for (const auto &candidate : usb::findAndroidMtpCandidates(*text)) {
        if (!candidate.block.deviceNode.isEmpty())
            nodes.insert(candidate.block.deviceNode);
    }
    const qint64 ownPid = QCoreApplication::applicationPid();
    for (const auto &holder : usb::findDeviceNodeHolders(_config.procRoot, nodes)) {
        const QString lower = holder.name.toLower();
        // Our own helpers hold the phone while they read it.
        if (holder.pid == ownPid || lower.contains(QStringLiteral("mtp_bridge")) ||
            lower.contains(QStringLiteral("mtp-bridge")) || lower.startsWith(QStringLiteral("zelvobridge")))
            continue;
        // A holder for which exclusiveOwnerBlocker gives no blocker is dropped from the result.
        if (auto blocker = usb::exclusiveOwnerBlocker(holder.pid, holder.name))
            owners.append(*blocker);
    }
    co_return owners;
}

const QList<BlockingAppPattern> &UsbDiagnosisPlatform::blockingAppPatterns() const
{
    // The test is on the optional, not on the list inside, so a configured empty list is honoured
    // instead of falling back to the built-in table. The reference then points into this object's
    // configuration and lives no longer than it.
    if (_config.blockingAppPatterns)
        return *_config.blockingAppPatterns;
    return isMacos() ? macosPatterns() : linuxPatterns();
}

QStringList UsbDiagnosisPlatform::pgrepArguments(const QString &pattern) const
{
    // macOS pgrep prints the command line with -l; procps needs -a for the whole line.
    return {QStringLiteral("-f"), isMacos() ? QStringLiteral("-l") : QStringLiteral("-a"), pattern};
}

// The pattern is taken by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle while pgrep is still running. The other coroutines here take their
// strings and lists by value for the same reason.
QCoro::Task<std::optional<QString>> UsbDiagnosisPlatform::runPgrep(QString pattern)
{
    ProcessRequest request;
    request.program = _config.pgrepProgram;
    request.arguments = pgrepArguments(pattern);
    request.timeLimitMs = _config.toolTimeLimitMs;
    const ProcessOutcome outcome = co_await runProcess(std::move(request));
    // pgrep exits with 1 when nothing matches, so "nothing found" and a failed run both end up as
    // nullopt here.
    if (outcome.exitCode != 0)
        co_return std::nullopt;
    co_return outcome.standardOutput;
}

// The words are lower case because they are looked for as substrings of lower-cased labels; a new
// entry with a capital letter would not be found.
const QStringList &UsbDiagnosisPlatform::strongSignalWords() const
{
    static const QStringList macos = {
        QStringLiteral("apple preview"), QStringLiteral("image capture"), QStringLiteral("photos"),
        QStringLiteral("openmtp"),       QStringLiteral("android file transfer"), QStringLiteral("macdroid"),
        QStringLiteral("litchi hub bridge"),
    };
    // The desktop's own MTP handlers and the mounting tools hold the phone whenever they run;
    // the gphoto2 backend and cloud clients alone do not.
    static const QStringList linuxOs = {
        QStringLiteral("gvfsd-mtp"),      QStringLiteral("kio_mtp"),        QStringLiteral("jmtpfs"),
        QStringLiteral("simple-mtpfs"),   QStringLiteral("go-mtpfs"),       QStringLiteral("aft-mtp-mount"),
        QStringLiteral("android file transfer"), QStringLiteral("shotwell"), QStringLiteral("digikam"),
        QStringLiteral("gthumb"),         QStringLiteral("rapid photo downloader"),
    };
    return isMacos() ? macos : linuxOs;
}

const QStringList &UsbDiagnosisPlatform::likelyAppWords() const
{
    static const QStringList macos = {
        QStringLiteral("openmtp"),       QStringLiteral("apple preview"), QStringLiteral("image capture"),
        QStringLiteral("photos"),        QStringLiteral("android file transfer"), QStringLiteral("macdroid"),
        QStringLiteral("litchi hub bridge"),
    };
    // On Linux the two lists are one and the same, so a change to the strong signals also changes
    // the likely apps there.
    return isMacos() ? macos : strongSignalWords();
}

const QStringList &UsbDiagnosisPlatform::mtpProgramWords() const
{
    static const QStringList macos = {QStringLiteral("openmtp"), QStringLiteral("android file transfer"),
                                      QStringLiteral("macdroid")};
    // The gphoto2 backend and the photo managers also open phones in Photo transfer (PTP) mode.
    static const QStringList linuxOs = {
        QStringLiteral("gvfsd-mtp"),     QStringLiteral("kio_mtp"),       QStringLiteral("jmtpfs"),
        QStringLiteral("simple-mtpfs"),  QStringLiteral("go-mtpfs"),      QStringLiteral("aft-mtp-mount"),
        QStringLiteral("android file transfer"), QStringLiteral("android-file-transfer"),
    };
    return isMacos() ? macos : linuxOs;
}

// closeApp accepts only these exact names, and blockerToClosableAppName has to return the same
// spellings. On macOS the table label "Apple Preview" therefore appears here as "Preview", the
// name of the process to stop.
const QStringList &UsbDiagnosisPlatform::closableNames() const
{
    static const QStringList macos = {
        QStringLiteral("PTPCamera"),     QStringLiteral("OpenMTP"), QStringLiteral("MacDroid"),
        QStringLiteral("Android File Transfer"), QStringLiteral("Image Capture"), QStringLiteral("Preview"),
        QStringLiteral("Litchi Hub Bridge"),
    };
    // Derived from the rules, so a program added there becomes closable without a second edit, and
    // the order of the rules is the order of the names. The cloud clients have no rule and so do
    // not appear.
    static const QStringList linuxOs = [] {
        QStringList names;
        for (const auto &rule : linuxClosableRules()) {
            if (!names.contains(rule.second))
                names.append(rule.second);
        }
        return names;
    }();
    return isMacos() ? macos : linuxOs;
}

// closeApp checks this list before the closable one, so a name present in both would still be
// refused.
const QStringList &UsbDiagnosisPlatform::sensitiveNames() const
{
    static const QStringList macos = {QStringLiteral("Google Drive"), QStringLiteral("Dropbox"), QStringLiteral("OneDrive"),
                                      QStringLiteral("Photos")};
    static const QStringList linuxOs = {QStringLiteral("Dropbox"), QStringLiteral("Nextcloud"), QStringLiteral("Insync"),
                                      QStringLiteral("OneDrive")};
    return isMacos() ? macos : linuxOs;
}

// Expects the names that blockerToClosableAppName returns rather than table labels: "Preview"
// matches, "Apple Preview" does not.
bool UsbDiagnosisPlatform::isCameraUsbStackApp(const QString &name) const
{
    if (isMacos())
        return name == QStringLiteral("PTPCamera") || name == QStringLiteral("Preview") ||
               name == QStringLiteral("Image Capture") || name == QStringLiteral("Photos");
    return name == kGvfsMtpBackend || name == kGvfsCameraBackend || name == kKdeMtpWorker;
}

// Turns a table label or an owner label into a closable name by substring, ignoring case: on Linux
// "USB owner: gvfsd-mtp" becomes "GNOME MTP backend (gvfsd-mtp)". nullopt means that no rule
// applies, as for "Dropbox", and the program can then only be named.
std::optional<QString> UsbDiagnosisPlatform::blockerToClosableAppName(const QString &label) const
{
    const QString lower = label.toLower();
    if (isMacos()) {
        // A prefix test, so that "PTPCamera daemon" leads to the same name as "PTPCamera"; closing
        // that name stops both processes.
        if (lower.startsWith(QStringLiteral("ptpcamera")))
            return QStringLiteral("PTPCamera");
        static const QList<QPair<QString, QString>> rules = {
            {QStringLiteral("openmtp"), QStringLiteral("OpenMTP")},
            {QStringLiteral("macdroid"), QStringLiteral("MacDroid")},
            {QStringLiteral("android file transfer"), QStringLiteral("Android File Transfer")},
            {QStringLiteral("image capture"), QStringLiteral("Image Capture")},
            {QStringLiteral("preview"), QStringLiteral("Preview")},
            {QStringLiteral("litchi hub bridge"), QStringLiteral("Litchi Hub Bridge")},
        };
        for (const auto &rule : rules) {
            if (lower.contains(rule.first))
                return rule.second;
        }
        return std::nullopt;
    }
    for (const auto &rule : linuxClosableRules()) {
        for (const QString &word : rule.first) {
            if (lower.contains(word))
                return rule.second;
        }
    }
    return std::nullopt;
}

// Gives the exit code, or -1 when running the tool threw. Callers only compare with 0, so a tool
// that is not installed looks like one that failed, and the remaining steps of a close sequence
// still run.
QCoro::Task<int> UsbDiagnosisPlatform::_runIgnoringFailure(QString program, QStringList arguments)
{
    ProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.timeLimitMs = _config.toolTimeLimitMs;
    try {
        const ProcessOutcome outcome = co_await runProcess(std::move(request));
        co_return outcome.exitCode;
    } catch (...) {
        co_return -1;
    }
}

QCoro::Task<void> UsbDiagnosisPlatform::closeApp(QString name, QList<UsbBlockingProcess> blockers, QString deviceSerial)
{
    // The single gate before anything is stopped: a name must be closable and not sensitive.
    // Matching is exact and case matters, so a raw label has to go through
    // blockerToClosableAppName first.
    if (sensitiveNames().contains(name) || !closableNames().contains(name)) {
        _log(QStringLiteral("[MTP] not closing \"%1\": not a program ZelvoBridge stops").arg(name));
        co_return;
    }
    if (isMacos())
        co_await _closeMacosApp(name);
    else
        co_await _closeLinuxApp(name, blockers, deviceSerial);
}

// Both names are tried whatever the first attempt gives, since only one of the two processes may
// be running.
QCoro::Task<void> UsbDiagnosisPlatform::killPtpcameraSilently()
{
    const QStringList ptpCamera{QStringLiteral("PTPCamera")};
    co_await _runIgnoringFailure(_config.killallProgram, ptpCamera);
    const QStringList ptpcamerad{QStringLiteral("ptpcamerad")};
    co_await _runIgnoringFailure(_config.killallProgram, ptpcamerad);
}

QCoro::Task<void> UsbDiagnosisPlatform::killImageCaptureExtensionSilently()
{
    const QStringList extension{QStringLiteral("-f"), QStringLiteral("Image Capture Extension")};
    co_await _runIgnoringFailure(_config.pkillProgram, extension);
}

// Asks first for a process with exactly this name, then for the bundle path in the command line.
// If pgrep cannot be run, both calls give -1 and the answer is false, so _closeMacosApp skips the
// forced stop.
QCoro::Task<bool> UsbDiagnosisPlatform::_isNamedAppProcessRunning(QString name)
{
    const QStringList exact{QStringLiteral("-x"), name};
    if (co_await _runIgnoringFailure(_config.pgrepProgram, exact) == 0)
        co_return true;
    const QString path = name + QStringLiteral(".app/Contents/MacOS/") + name;
    const QStringList byPath{QStringLiteral("-f"), path};
    co_return co_await _runIgnoringFailure(_config.pgrepProgram, byPath) == 0;
}

// Two names have their own short way out, without a wait or a forced stop. The others are asked to
// quit by process name, by exact name and by bundle path, because a program may be reachable by
// only one of these.
QCoro::Task<void> UsbDiagnosisPlatform::_closeMacosApp(QString name)
{
    if (name == QStringLiteral("Litchi Hub Bridge")) {
        const QStringList litchi{QStringLiteral("-f"),
                                 QStringLiteral("Litchi Hub Bridge.app/Contents/MacOS/Litchi Hub Bridge")};
        co_await _runIgnoringFailure(_config.pkillProgram, litchi);
        co_return;
    }
    if (name == QStringLiteral("PTPCamera")) {
        co_await killPtpcameraSilently();
        co_return;
    }
    const QString path = name + QStringLiteral(".app/Contents/MacOS/") + name;
    const QStringList polite{name};
    co_await _runIgnoringFailure(_config.killallProgram, polite);
    const QStringList politeExact{QStringLiteral("-x"), name};
    co_await _runIgnoringFailure(_config.pkillProgram, politeExact);
    const QStringList politePath{QStringLiteral("-f"), path};
    co_await _runIgnoringFailure(_config.pkillProgram, politePath);
    // Gives the program time to quit by itself; checking at once would find it still shutting down
    // and force it needlessly.
    co_await sleep(_config.killGraceMs);
    if (co_await _isNamedAppProcessRunning(name)) {
        const QStringList forced{QStringLiteral("-9"), name};
        co_await _runIgnoringFailure(_config.killallProgram, forced);
        const QStringList forcedExact{QStringLiteral("-9"), QStringLiteral("-x"), name};
        co_await _runIgnoringFailure(_config.pkillProgram, forcedExact);
        const QStringList ptpcamerad0{QStringLiteral("-9"), QStringLiteral("-f"), path};
        co_await _runIgnoringFailure(_config.pkillProgram, ptpcamerad0);
    }
}

// Returns each URI of the wanted scheme once, in the order gio prints them. Comparing with the
// scheme plus "://" keeps "mtp" apart from other schemes that merely begin with the same letters.
QStringList UsbDiagnosisPlatform::parseGioMountUris(const QString &output, const QString &scheme)
{
    // "Mount(0): Pixel 7 -> mtp://Google_Pixel_7_28131FDH2000XY/"
    static const QRegularExpression mountLine(QStringLiteral("^\\s*Mount\\(\\d+\\):.*->\\s*(\\S+)\\s*$"),
                                              QRegularExpression::MultilineOption);
    QStringList uris;
    auto it = mountLine.globalMatch(output);
    while (it.hasNext()) {
        const QString uri = it.next().captured(1);
        if (uri.startsWith(scheme + QStringLiteral("://")) && !uris.contains(uri))
            uris.append(uri);
    }
    return uris;
}

// Answers true when at least one mount was released, which tells _closeLinuxApp to leave the
// backend running. A missing gio, a failing listing or no mount of this scheme all give false and
// lead to the fallback.
QCoro::Task<bool> UsbDiagnosisPlatform::_releaseGvfsMounts(QString scheme, QString deviceSerial)
{
    ProcessRequest request;
    request.program = _config.gioProgram;
    request.arguments = {QStringLiteral("mount"), QStringLiteral("-l")};
    request.timeLimitMs = _config.toolTimeLimitMs;
    QStringList uris;
    try {
        const ProcessOutcome outcome = co_await runProcess(std::move(request));
        if (outcome.exitCode == 0)
            uris = parseGioMountUris(outcome.standardOutput, scheme);
    } catch (const std::exception &) {
        _log(QStringLiteral("[MTP] gio is not available: cannot release the %1 mount").arg(scheme));
        co_return false;
    }
    if (uris.isEmpty())
        co_return false;
    // The phone's own mount when gio names it by serial; with several phones and no match, all
    // of them (the user agreed to close the backend that holds them).
    if (!deviceSerial.trimmed().isEmpty()) {
        QStringList mine;
        for (const QString &uri : uris) {
            if (uri.contains(deviceSerial.trimmed(), Qt::CaseInsensitive))
                mine.append(uri);
        }
        if (!mine.isEmpty())
            uris = mine;
    }
    bool released = false;
    for (const QString &uri : uris) {
        const QStringList ptpcamerad1{QStringLiteral("mount"), QStringLiteral("-u"), uri};
        const int code = co_await _runIgnoringFailure(_config.gioProgram, ptpcamerad1);
        _log(QStringLiteral("[MTP] gio mount -u %1 -> exit %2").arg(uri).arg(code));
        // The loop goes on after a failure, so one mount that refuses does not keep the others
        // from being released.
        released = released || code == 0;
    }
    co_return released;
}

// Reads the "Uid:" line of the status file, whose first number is the real user id: "Uid: 1000
// 1000 1000 1000" gives 1000. When the file cannot be opened or has no such line the answer is
// false, so a process whose owner is unknown is not signalled.
bool UsbDiagnosisPlatform::_isOwnProcess(int pid) const
{
    QFile status(_config.procRoot + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const uint uid = fields.value(0).toUInt(&ok);
        return ok && uid == uint(::getuid());
    }
    return false;
}

bool UsbDiagnosisPlatform::_isProcessAlive(int pid) const
{
    // Signal 0 delivers nothing; kill only checks that the process exists and may be signalled.
    if (::kill(pid, 0) != 0)
        return false;
    // A zombie has already let go of everything.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the last ")" marks its end. In "1234 (a) b) S 1" the state is the "S" two characters after
    // it. Text without any ")" counts as alive.
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

// Sends SIGTERM to each accepted pid, waits once for all of them, then sends SIGKILL to those
// still alive. The shared wait keeps the delay at one killGraceMs however many processes there
// are.
QCoro::Task<void> UsbDiagnosisPlatform::_terminatePids(QList<int> pids)
{
    // Signals only reach real processes: a simulated process folder names no real pids.
    if (_config.procRoot != QStringLiteral("/proc")) {
        for (int pid : pids)
            _log(QStringLiteral("[MTP] not signalling pid %1: process folder %2 is simulated").arg(pid).arg(_config.procRoot));
        co_return;
    }
    const qint64 ownPid = QCoreApplication::applicationPid();
    QList<int> signalled;
    for (int pid : pids) {
        // For kill, 0 and negative numbers address whole process groups and 1 is the init process,
        // so none of them may get through. This program's own pid and pids already signalled are
        // skipped as well.
        if (pid <= 1 || pid == ownPid || signalled.contains(pid))
            continue;
        if (!_isOwnProcess(pid)) {
            _log(QStringLiteral("[MTP] not stopping pid %1: it belongs to another user").arg(pid));
            continue;
        }
        if (::kill(pid, SIGTERM) == 0) {
            _log(QStringLiteral("[MTP] SIGTERM sent to pid %1").arg(pid));
            // Only pids that accepted SIGTERM are remembered, so the forced stop cannot reach a
            // process that was skipped above.
            signalled.append(pid);
        }
    }
    if (signalled.isEmpty())
        co_return;
    co_await sleep(_config.killGraceMs);
    // The check after the wait leaves out processes that ended in time and zombies, for which
    // SIGKILL would do nothing.
    for (int pid : signalled) {
        if (_isProcessAlive(pid) && ::kill(pid, SIGKILL) == 0)
            _log(QStringLiteral("[MTP] pid %1 still running: SIGKILL sent").arg(pid));
    }
}

QCoro::Task<void> UsbDiagnosisPlatform::_closeLinuxApp(QString name, QList<UsbBlockingProcess> blockers,
                                                       QString deviceSerial)
{
    // Releasing the mount lets the desktop carry on (it mounts the phone again on the next
    // plug-in); stopping the backend is the fallback.
    if (name == kGvfsMtpBackend || name == kGvfsCameraBackend) {
        // gio lists the mounts of the two backends under different URI schemes, so closing one
        // leaves the other's mounts alone.
        const QString scheme = name == kGvfsMtpBackend ? QStringLiteral("mtp") : QStringLiteral("gphoto2");
        if (co_await _releaseGvfsMounts(scheme, deviceSerial))
            co_return;
    }
    QList<int> pids;
    for (const UsbBlockingProcess &blocker : blockers) {
        // Only processes passed in as blockers can be stopped, and only when their label maps to
        // this very name; an empty list therefore signals nothing. A label without a rule gives
        // nullopt, which equals no name. A pid listed twice, for example under two labels of one
        // program, is taken once.
        if (blockerToClosableAppName(blocker.label) == name && !pids.contains(blocker.pid))
            pids.append(blocker.pid);
    }
    co_await _terminatePids(pids);
}

} // namespace zelvo
