// zelvobridge-cli usb-diagnose [--json]: why a USB phone or controller does not show up. For
// every candidate of the USB registry: its key, name, whether it reads over MTP or ADB, the
// issue the window would show; and the programs found holding USB (closable or sensitive).

#include "app/default_transports.h"
#include "app/home_page_state.h"
#include "cli/cli_commands.h"
#include "cli/terminal_home_ui.h"
#include "cli/terminal_text.h"
#include "core/async/sync_wait.h"
#include "core/transports/adb_transport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zelvo::cli {

namespace {

// These names appear in the JSON output, so changing one changes what scripts read. The switch has
// no default, which lets a compiler warn about an enumerator without a case; the empty string is
// only for a value outside the enumeration.
QString issueName(MtpUsbReadabilityIssue issue)
{
    switch (issue) {
    case MtpUsbReadabilityIssue::none:
        return QStringLiteral("none");
    case MtpUsbReadabilityIssue::blockedByApps:
        return QStringLiteral("blockedByApps");
    case MtpUsbReadabilityIssue::needsUsbReenumeration:
        return QStringLiteral("needsUsbReenumeration");
    case MtpUsbReadabilityIssue::likelyNotFileTransfer:
        return QStringLiteral("likelyNotFileTransfer");
    case MtpUsbReadabilityIssue::djiRcUnsupported:
        return QStringLiteral("djiRcUnsupported");
    }
    return {};
}

// The candidate must stay the first member, because reportFor initialises the struct with the
// candidate alone. The other members start as "not readable, no issue" and are filled in
// afterwards.
struct CandidateReport {
    IoregAndroidMtpDevice candidate;
    bool readableMtp = false;
    bool readableAdb = false;
    MtpUsbReadabilityIssue issue = MtpUsbReadabilityIssue::none;
};

// Judges one registry candidate against the controller's device list, so that list must have been
// refreshed beforehand. Readability over ADB and over MTP is decided separately, and a candidate
// can have both.
CandidateReport reportFor(const HomePageState &home, const IoregAndroidMtpDevice &c,
                          const QList<UsbBlockingProcess> &blockers)
{
    CandidateReport r{c};
    const QString serial = c.serial.trimmed();
    const QString normalizedName = HomePageState::_normalizeForDeviceMatch(c.name);
    std::optional<Device> placeholder;
    for (const Device &d : home._devices) {
        if (d.connectionType == ConnectionType::adb) {
            // An ADB device is matched by its id, which is compared with the USB serial. A
            // candidate without a serial cannot be matched this way and stays unreadable over ADB.
            if (!serial.isEmpty() && d.id == serial)
                r.readableAdb = true;
            continue;
        }
        if (d.connectionType != ConnectionType::mtp)
            continue;
        // This is the candidate's own registry entry: serial "AB12" gives "mtp-ioreg:AB12", and
        // with no serial and key "k7" it is "mtp-ioreg:k7". It is kept for its issue and does not
        // count as proof that the device can be read.
        if (d.id == QStringLiteral("mtp-ioreg:") + (serial.isEmpty() ? c.key : serial)) {
            placeholder = d;
            continue;
        }
        // Skips registry entries of other candidates, and MTP entries that have an issue
        // themselves, since neither shows a readable device.
        if (d.id.startsWith(QStringLiteral("mtp-ioreg:")) || home._mtpReadabilityIssueFor(d) != MtpUsbReadabilityIssue::none)
            continue;
        // The id may carry the serial in either of two forms; the second is tried only if the
        // first yields nothing. With neither, the value stays empty and cannot equal a real
        // serial.
        const std::optional<QString> deviceSerial = HomePageState::_mtpSerialFromDeviceId(d.id)
                                                        ? HomePageState::_mtpSerialFromDeviceId(d.id)
                                                        : HomePageState::_gvfsMountSerialFromDeviceId(d.id);
        const QString name = HomePageState::_normalizeForDeviceMatch(d.name);
        // A known serial decides alone; names are compared only when the candidate has none.
        // Either name may contain the other, so "abc" matches "xabc". Both must be non-empty,
        // because every string contains the empty one and an unnamed device would match anything.
        if ((!serial.isEmpty() && deviceSerial == serial) ||
            (serial.isEmpty() && !name.isEmpty() && !normalizedName.isEmpty() &&
             (name.contains(normalizedName) || normalizedName.contains(name))))
            r.readableMtp = true;
    }
    // The issue of the candidate's own entry comes first. Without such an entry, the controller
    // test runs on a device built just for it, and only then is the issue worked out from the
    // blocking programs and the MTP result.
    if (placeholder)
        r.issue = home._mtpReadabilityIssueFor(*placeholder);
    else if (HomePageState::_isExactDjiRcMtp(Device{QStringLiteral("mtp-ioreg:") + c.key, QStringLiteral("MTP ") + c.name,
                                                    ConnectionType::mtp}))
        r.issue = MtpUsbReadabilityIssue::djiRcUnsupported;
    else
        r.issue = home._unreadableMtpIssueForContext(blockers, true, r.readableMtp);
    return r;
}

// Gathers everything first and prints afterwards, as JSON or as text. Returns 0 even when devices
// have issues, since finding them is the purpose; 2 is for a wrong command line.
int usbDiagnoseCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    QStringList args = arguments;
    // removeAll both tells whether the option was given and takes it out, so whatever remains is
    // an unknown argument.
    const bool json = args.removeAll(QStringLiteral("--json")) > 0;
    if (!args.isEmpty()) {
        err << "Usage: zelvobridge-cli usb-diagnose [--json]\n";
        return 2;
    }
    QTextStream in(stdin);
    TerminalHomeUi ui(out, err, in, false);
    HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
    home.initHeadless();
    // Every entry of every transport, as the detailed mode of the window lists them.
    home._smartMode = false;
    try {
        syncWait(home._refreshDevices(false));
    } catch (const std::exception &) {
        // The lists below still say what the registry and the process table show.
    }
    // Candidates and blocking programs are each collected once and shared by all reports, so the
    // devices are judged against the same state.
    const QList<IoregAndroidMtpDevice> candidates = syncWait(home._scanAndroidMtpDevicesFromIoreg());
    const QList<UsbBlockingProcess> blockers = syncWait(home._detectMtpBlockingProcesses());
    // Comes after the refresh and both scans; the reports below start from the lists already
    // gathered.
    syncWait(AdbTransport::shutdownServerIfRunning());

    QList<CandidateReport> reports;
    for (const auto &c : candidates)
        reports.append(reportFor(home, c, blockers));
    // Used only by the closing line of the text output; the JSON marks each program separately.
    const QStringList sensitive = home._sensitiveUsbAppsFromBlockers(blockers);

    if (json) {
        QJsonArray devices;
        for (const CandidateReport &r : reports) {
            devices.append(QJsonObject{{QStringLiteral("key"), r.candidate.key},
                                       {QStringLiteral("serial"), r.candidate.serial},
                                       {QStringLiteral("name"), r.candidate.name},
                                       {QStringLiteral("readableOverMtp"), r.readableMtp},
                                       {QStringLiteral("readableOverAdb"), r.readableAdb},
                                       {QStringLiteral("issue"), issueName(r.issue)}});
        }
        QJsonArray found;
        for (const UsbBlockingProcess &b : blockers) {
            const std::optional<QString> closable = home._blockerToClosableAppName(b.label);
            // Passing a list of one asks the question about this program alone.
            const bool isSensitive = !home._sensitiveUsbAppsFromBlockers({b}).isEmpty();
            // A sensitive program that has an application name is reported as not closable, yet
            // closeAs still gives the name. With no name, closeAs is null.
            found.append(QJsonObject{{QStringLiteral("label"), b.label},
                                     {QStringLiteral("pid"), b.pid},
                                     {QStringLiteral("closable"), bool(closable) && !isSensitive},
                                     {QStringLiteral("closeAs"), closable ? QJsonValue(*closable) : QJsonValue()},
                                     {QStringLiteral("sensitive"), isSensitive}});
        }
        out << QJsonDocument(QJsonObject{{QStringLiteral("devices"), devices}, {QStringLiteral("blockers"), found}})
                   .toJson(QJsonDocument::Indented);
        return 0;
    }

    // An empty list does not end the command: the programs holding USB are still printed.
    if (reports.isEmpty())
        out << "No USB phone or controller found in the USB registry.\n";
    for (const CandidateReport &r : reports) {
        out << terminalField(r.candidate.name) << "  (key " << terminalField(r.candidate.key) << ")\n";
        out << "  readable over MTP: " << (r.readableMtp ? "yes" : "no") << "   over ADB: "
            << (r.readableAdb ? "yes" : "no") << "\n";
        out << "  issue: " << issueName(r.issue) << "\n";
    }
    if (blockers.isEmpty()) {
        out << "No program found holding USB.\n";
        return 0;
    }
    out << "Programs that may hold USB:\n";
    for (const UsbBlockingProcess &b : blockers) {
        const std::optional<QString> closable = home._blockerToClosableAppName(b.label);
        const bool isSensitive = !home._sensitiveUsbAppsFromBlockers({b}).isEmpty();
        out << "  " << terminalField(b.label) << "  pid " << b.pid << "  ";
        // Sensitive is tested before closable, so a program that is both is never described as
        // closable, in line with the JSON flag.
        if (isSensitive)
            out << "sensitive: never stopped, close it yourself";
        else if (closable)
            out << "closable as \"" << terminalField(*closable) << "\"";
        else
            out << "not closed by ZelvoBridge";
        out << "\n";
    }
    if (!sensitive.isEmpty())
        out << "Sensitive: " << terminalField(sensitive.join(QStringLiteral(", "))) << "\n";
    return 0;
}

const bool usbDiagnoseRegistered = registerCommand({
    QStringLiteral("usb-diagnose"),
    QStringLiteral("usb-diagnose [--json]   why a USB phone or controller cannot be read"),
    usbDiagnoseCommand,
});

} // namespace

} // namespace zelvo::cli
