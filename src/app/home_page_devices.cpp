// Device discovery and selection: the refresh that merges every transport's devices into one
// list, the rules that recognise one physical device behind several entries, the choice of the
// selected device, its mission load, the DJI Fly check and the device picker's support.
#include "app/home_page_state.h"
#include "core/platform/usb_registry.h"

#include "app/detached_task.h"
#include "app/home_texts.h"
#include "core/errors/app_error.h"
#include "core/errors/process_start_error.h"
#include "core/process/process_runner.h"
#include "core/transports/adb_transport.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace zelvo {

namespace {

// An MTP id's prefix says where the entry came from. "mtp-native:" marks one the MTP bridge reads,
// while "mtp-ioreg:" ids are built below for placeholders that appear in the list but cannot be
// read. A third form, a desktop mount, has neither prefix and is recognised by
// _gvfsMountSerialFromDeviceId.
const QString kMtpNativePrefix = QStringLiteral("mtp-native:");
const QString kMtpIoregPrefix = QStringLiteral("mtp-ioreg:");
const QString kDjiFlyPackage = QStringLiteral("dji.go.v5");

// The name is left out of the comparison because it can change for the same entry, for example
// when it is humanized or taken from the USB list. The ADB and MTP entries of one phone are
// different entries here; joining those is the work of _isSamePhone.
bool sameEntry(const Device &a, const Device &b)
{
    return a.connectionType == b.connectionType && a.id == b.id;
}

// Names match when both are non-empty and one contains the other.
bool namesOverlap(const QString &a, const QString &b)
{
    // The two empty tests are needed because in Qt every string contains the empty string, so a
    // nameless device would match all others. The test is loose: "pixel7" overlaps "googlepixel7"
    // but also "pixel7pro", which is why _isSamePhone compares USB serials before names.
    return !a.isEmpty() && !b.isEmpty() && (a.contains(b) || b.contains(a));
}

QString withoutMtpWordPrefix(const QString &name)
{
    // Trimming first means a bare "MTP " becomes "MTP", no longer starts with "MTP " and is
    // returned as "MTP" instead of an empty name.
    const QString trimmed = name.trimmed();
    if (trimmed.toUpper().startsWith(QStringLiteral("MTP ")))
        return trimmed.mid(4).trimmed();
    return trimmed;
}

// Tells whether a registry model is too vague to identify a phone by name: it is empty or holds a
// word such as android, mtp, ptp or undefined. "SAMSUNG_Android" is vague, "Pixel 7" is not.
// _addRegistryPlaceholders refuses name matches for vague models, except those whose normalized
// name starts with "djirc".
bool isGenericIoregModel(const QString &model)
{
    const QString m = model.trimmed().toLower();
    return m.isEmpty() || m == QStringLiteral("android") || m == QStringLiteral("samsung_android")
           || m.endsWith(QStringLiteral("_android")) || m.contains(QStringLiteral("undefined"))
           || m.contains(QStringLiteral("mtp")) || m.contains(QStringLiteral("ptp"))
           || m.contains(QStringLiteral("android"));
}

QList<Device> devicesOfType(const QList<Device> &devices, ConnectionType type)
{
    QList<Device> result;
    for (const auto &d : devices) {
        if (d.connectionType == type)
            result.append(d);
    }
    return result;
}

// The iterator returned by erase is the next element, so the loop advances by hand in the other
// branch only; incrementing an erased iterator would be undefined. The predicate sees the key, not
// the value.
template <typename Map, typename Pred>
void removeKeysIf(Map &map, Pred pred)
{
    for (auto it = map.begin(); it != map.end();) {
        if (pred(it.key()))
            it = map.erase(it);
        else
            ++it;
    }
}

// Overload for sets, whose iterator gives the key by dereferencing and has no key() member. Both
// overloads let the mission load drop stale previews with the same predicate from maps and sets.
template <typename Pred>
void removeKeysIf(QSet<QString> &set, Pred pred)
{
    for (auto it = set.begin(); it != set.end();) {
        if (pred(*it))
            it = set.erase(it);
        else
            ++it;
    }
}

} // namespace

// ---- Identity, names and matching ---------------------------------------------------------

QString HomePageState::_deviceKey(const Device &device)
{
    // Names one exact entry and indexes the issue, blocker and locked-phone tables. For a bridge
    // id it includes the bus and device numbers, so it changes on a replug; use
    // _deviceStableIdentity to recognise a phone across refreshes.
    return connectionTypeText(device.connectionType) + QLatin1Char(':') + device.id;
}

// Gives an identity that survives a replug by cutting the bus and device numbers off bridge ids.
// "mtp-native:mtp-12AB-00CD-b1-d7" becomes "mtp|mtp-native:mtp-12ab-00cd", and
// "mtp-native:ABC123-b1-d7" becomes "mtp|mtp-native:ABC123". Other ids are kept whole apart from
// trimming.
QString HomePageState::_deviceStableIdentity(const Device &device)
{
    const QString id = device.id.trimmed();
    if (device.connectionType == ConnectionType::mtp && id.startsWith(kMtpNativePrefix)) {
        // The bridge appends the USB bus and device numbers, which change on every replug.
        static const QRegularExpression vendorProduct(
            QStringLiteral("^mtp-native:mtp-([0-9a-fA-F]{4})-([0-9a-fA-F]{4})-b\\d+-d\\d+$"));
        // This pattern would also match the vendor and product form, so that one is tried first:
        // it lower-cases the hex digits, which this one leaves as they are.
        static const QRegularExpression busDevice(QStringLiteral("^(mtp-native:.+)-b\\d+-d\\d+$"));
        const auto vp = vendorProduct.match(id);
        if (vp.hasMatch()) {
            return QStringLiteral("mtp|mtp-native:mtp-") + vp.captured(1).toLower() + QLatin1Char('-')
                   + vp.captured(2).toLower();
        }
        const auto bd = busDevice.match(id);
        if (bd.hasMatch())
            return QStringLiteral("mtp|") + bd.captured(1);
    }
    return connectionTypeName(device.connectionType) + QLatin1Char('|') + id;
}

// Sorting makes the result independent of the order in which transports answered: lists A, B and
// B, A both give "A||B". An empty list gives an empty string. _onRefreshPressed compares two of
// these to see whether a refresh changed anything.
QString HomePageState::_deviceListSignature(const QList<Device> &devices)
{
    QStringList identities;
    identities.reserve(devices.size());
    for (const auto &d : devices)
        identities.append(_deviceStableIdentity(d));
    std::sort(identities.begin(), identities.end());
    return identities.join(QStringLiteral("||"));
}

// Covers listed devices only; phones that are connected but not yet usable are left out, unlike in
// _watcherSignature.
QString HomePageState::_autoWatcherSignatureFromDeviceList(const QList<Device> &devices) const
{
    // Registry placeholders are never reported by a transport, so the watcher cannot see them.
    QList<Device> reported;
    for (const auto &d : devices) {
        if (d.connectionType == ConnectionType::mtp && d.id.startsWith(kMtpIoregPrefix))
            continue;
        reported.append(d);
    }
    return _deviceListSignature(reported);
}

// A pending phone adds its identity plus "#" and its state name, so a change from one pending
// state to another alters the signature even though the same phones are plugged in.
// _refreshDevices stores the result and counts a difference as activity.
QString HomePageState::_watcherSignature(const QList<Device> &devices, const QList<PendingDevice> &pending)
{
    QStringList parts;
    for (const auto &d : devices) {
        if (d.connectionType == ConnectionType::mtp && d.id.startsWith(kMtpIoregPrefix))
            continue;
        parts.append(_deviceStableIdentity(d));
    }
    for (const auto &p : pending)
        parts.append(_deviceStableIdentity(p.device) + QLatin1Char('#') + deviceStateName(p.state));
    std::sort(parts.begin(), parts.end());
    return parts.join(QStringLiteral("||"));
}

// Extracts a serial that can be compared across transports, trimmed and in upper case. An empty
// result means the id carries no serial, not that the phones differ; callers then fall back on
// names or treat the phones as separate.
std::optional<QString> HomePageState::_deviceUsbSerial(const Device &device)
{
    const QString id = device.id.trimmed();
    QString serial;
    switch (device.connectionType) {
    case ConnectionType::adb:
        // "host:port" is a phone on the network: it has no USB serial.
        if (id.contains(QLatin1Char(':')))
            return std::nullopt;
        serial = id;
        break;
    // The id prefix "ios-afc:" is 8 characters long, hence mid(8); an id without it is taken as
    // the UDID itself.
    case ConnectionType::iosAfc:
        // The USB serial of an iPhone is its UDID without the dash.
        serial = id.startsWith(QStringLiteral("ios-afc:")) ? id.mid(8) : id;
        serial.remove(QLatin1Char('-'));
        break;
    case ConnectionType::mtp:
        if (id.startsWith(kMtpNativePrefix)) {
            static const QRegularExpression busDevice(QStringLiteral("-b\\d+-d\\d+$"));
            static const QRegularExpression bridgeKey(QStringLiteral("^mtp-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}$"));
            serial = id.mid(kMtpNativePrefix.size()).trimmed();
            // The bus ending has to go before the bridge key test, whose pattern is anchored at
            // the end. "ABC123-b1-d7" leaves "ABC123", a serial; "mtp-12ab-00cd-b1-d7" leaves
            // "mtp-12ab-00cd", which only names the model and is rejected.
            serial.remove(busDevice);
            // The bridge's own key when the phone reported no serial.
            if (bridgeKey.match(serial).hasMatch())
                return std::nullopt;
        } else if (id.startsWith(kMtpIoregPrefix)) {
            serial = id.mid(kMtpIoregPrefix.size()).trimmed();
            // A registry key made from the USB location or the product name.
            if (serial.startsWith(QStringLiteral("usb-")))
                return std::nullopt;
        } else if (const auto mounted = _gvfsMountSerialFromDeviceId(id)) {
            serial = *mounted;
        } else {
            // An MTP id of an unknown form gives no serial, so such an entry can be matched by
            // identity or name only.
            return std::nullopt;
        }
        break;
    }
    // Transports may write the same serial in different case. Code that compares its own serial
    // with this result must upper-case it too, as _addRegistryPlaceholders does.
    serial = serial.trimmed().toUpper();
    if (serial.isEmpty())
        return std::nullopt;
    return serial;
}

// Weighs the evidence from strongest to weakest: same entry or stable identity, then USB serials,
// then names. It does not look at whether an MTP side can be read, so it also joins a held entry
// with the readable one that replaces it.
bool HomePageState::_isSamePhone(const Device &a, const Device &b)
{
    if (sameEntry(a, b) || _deviceStableIdentity(a) == _deviceStableIdentity(b))
        return true;
    const auto serialA = _deviceUsbSerial(a);
    const auto serialB = _deviceUsbSerial(b);
    // When both serials are known they settle the question in both directions: two phones with the
    // same name but serials "ABC" and "DEF" stay apart.
    if (serialA && serialB)
        return *serialA == *serialB;
    // Without a serial on one side only the names are left, and they are only worth something
    // between an Android phone's ADB and MTP entries.
    if (a.connectionType == ConnectionType::iosAfc || b.connectionType == ConnectionType::iosAfc)
        return false;
    // Two ADB entries get this far when at least one has no USB serial, such as a network one.
    // They are kept apart even if their names agree.
    if (a.connectionType == ConnectionType::adb && b.connectionType == ConnectionType::adb)
        return false;
    // Two MTP entries reach this line as well, so a placeholder without a serial can still be
    // matched by name.
    return _isLikelySamePhysicalDeviceIgnoringMtpReadability(a, b);
}

QString HomePageState::_connectionLabel(ConnectionType type)
{
    switch (type) {
    case ConnectionType::adb:
        return QStringLiteral("ADB");
    case ConnectionType::mtp:
        return QStringLiteral("MTP");
    case ConnectionType::iosAfc:
        return QStringLiteral("iOS");
    }
    return {};
}

// Reduces a name to lower-case letters a to z and digits, so spelling differences between
// transports vanish: "MTP Pixel 7 (Generic)" becomes "pixel7". A name with none of these
// characters, or just "undefined", becomes empty, and namesOverlap never matches an empty name.
QString HomePageState::_normalizeForDeviceMatch(const QString &text)
{
    QString s = text.toLower().trimmed();
    if (s.startsWith(QStringLiteral("mtp ")))
        s = s.mid(4).trimmed();
    s.replace(QStringLiteral("undefined"), QStringLiteral(" "));
    static const QRegularExpression generic(QStringLiteral("\\s*\\(generic\\)\\s*"),
                                            QRegularExpression::CaseInsensitiveOption);
    s.replace(generic, QStringLiteral(" "));
    s = s.trimmed();
    static const QRegularExpression nonAlnum(QStringLiteral("[^a-z0-9]+"));
    s.remove(nonAlnum);
    return s;
}

QString HomePageState::_humanizeUsbDeviceName(const QString &name)
{
    return _humanizeUsbDeviceNameWithVendor(name, QString());
}

QString HomePageState::_humanizeUsbDeviceNameWithVendor(const QString &name, const QString &vendor)
{
    return usb::humanizeUsbDeviceNameWithVendor(name, vendor);
}

// The whole name must be equal once a leading "MTP " is removed: "MTP DJI RC" and "dji rc"
// qualify, "DJI RC 2" does not. A match is marked djiRcUnsupported during the scan, which keeps
// its missions from being loaded.
bool HomePageState::_isExactDjiRcMtp(const Device &device)
{
    if (device.connectionType != ConnectionType::mtp)
        return false;
    return withoutMtpWordPrefix(device.name).compare(QStringLiteral("dji rc"), Qt::CaseInsensitive) == 0;
}

// Returns the text behind the prefix as it stands: its case and any bus and device ending are
// kept, unlike in _deviceUsbSerial. Ids without one of the two prefixes, or with nothing after it,
// give no value.
std::optional<QString> HomePageState::_mtpSerialFromDeviceId(const QString &id)
{
    QString rest;
    if (id.startsWith(kMtpNativePrefix))
        rest = id.mid(kMtpNativePrefix.size()).trimmed();
    else if (id.startsWith(kMtpIoregPrefix))
        rest = id.mid(kMtpIoregPrefix.size()).trimmed();
    else
        return std::nullopt;
    if (rest.isEmpty())
        return std::nullopt;
    return rest;
}

// Matches two entries without asking whether the MTP side can be read, which is what lets an ADB
// phone stand in for its own unreadable MTP entry in the picker. The order is the same entry, USB
// serials across transports, raw id text, then names.
bool HomePageState::_isLikelySamePhysicalDeviceIgnoringMtpReadability(const Device &a, const Device &b)
{
    if (sameEntry(a, b))
        return true;
    const Device *mtp = nullptr;
    const Device *adb = nullptr;
    if (a.connectionType == ConnectionType::mtp && b.connectionType == ConnectionType::adb) {
        mtp = &a;
        adb = &b;
    } else if (a.connectionType == ConnectionType::adb && b.connectionType == ConnectionType::mtp) {
        mtp = &b;
        adb = &a;
    }
    // Two USB serials that differ are two phones, whatever their names say.
    if (const auto sa = _deviceUsbSerial(a), sb = _deviceUsbSerial(b); sa && sb && a.connectionType != b.connectionType)
        return *sa == *sb;
    // For an ADB and MTP pair this is reached only when one side has no USB serial, for instance a
    // network ADB id. The raw id texts are then compared, case included, before names get their
    // say.
    if (mtp && adb) {
        QString serial = mtp->id.trimmed();
        if (serial.startsWith(kMtpNativePrefix))
            serial = serial.mid(kMtpNativePrefix.size());
        else if (serial.startsWith(kMtpIoregPrefix))
            serial = serial.mid(kMtpIoregPrefix.size());
        serial = serial.trimmed();
        if (!serial.isEmpty() && serial == adb->id.trimmed())
            return true;
    }
    return namesOverlap(_normalizeForDeviceMatch(a.name), _normalizeForDeviceMatch(b.name));
}

// The stricter variant: an MTP entry with a readability issue matches nothing but itself. The
// picker relies on this when it hides an ADB entry behind its MTP twin, since hiding it behind an
// unreadable twin would leave no usable entry.
bool HomePageState::_isLikelySamePhysicalDevice(const Device &a, const Device &b) const
{
    if (sameEntry(a, b))
        return true;
    for (const Device *d : {&a, &b}) {
        if (d->connectionType == ConnectionType::mtp && _mtpReadabilityIssueFor(*d) != MtpUsbReadabilityIssue::none)
            return false;
    }
    if (const auto sa = _deviceUsbSerial(a), sb = _deviceUsbSerial(b); sa && sb && a.connectionType != b.connectionType)
        return *sa == *sb;
    return namesOverlap(_normalizeForDeviceMatch(a.name), _normalizeForDeviceMatch(b.name));
}

// Takes the issue map as an argument because _selectionAfterScan asks about a scan whose results
// have not been committed to the members yet. ADB counts as readable without a check, and iOS is
// false because the question concerns only the two Android routes.
bool HomePageState::_isReadableViaAdbOrMtp(const Device &device, const MtpIssueMap &issues) const
{
    switch (device.connectionType) {
    case ConnectionType::adb:
        return true;
    case ConnectionType::mtp:
        return _mtpReadabilityIssueFor(device, &issues) == MtpUsbReadabilityIssue::none;
    case ConnectionType::iosAfc:
        return false;
    }
    return false;
}

// Lower is better. In smart mode the order is iOS 0, readable MTP 1, ADB 2, unreadable MTP 3.
// Otherwise it is iOS 0, ADB 1 and MTP 2 whether readable or not, so between two MTP entries the
// list order decides.
int HomePageState::_smartConnectionRank(const Device &device, const MtpIssueMap &issues) const
{
    switch (device.connectionType) {
    case ConnectionType::iosAfc:
        return 0;
    case ConnectionType::adb:
        return _smartMode ? 2 : 1;
    case ConnectionType::mtp:
        if (_mtpReadabilityIssueFor(device, &issues) == MtpUsbReadabilityIssue::none)
            return _smartMode ? 1 : 2;
        return _smartMode ? 3 : 2;
    }
    return 3;
}

std::optional<Device> HomePageState::_pickPreferredDevice(const QList<Device> &devices, const MtpIssueMap &issues) const
{
    std::optional<Device> best;
    int bestRank = 0;
    for (const auto &d : devices) {
        const int rank = _smartConnectionRank(d, issues);
        // The strict comparison lets the earlier entry win a tie, so the choice depends on the
        // order in which the scan added devices. An empty list leaves best without a value.
        if (!best || rank < bestRank) {
            best = d;
            bestRank = rank;
        }
    }
    return best;
}

std::shared_ptr<MissionService> HomePageState::_missionServiceForDevice(const Device &device) const
{
    // A connection type without a service gives null, so callers have to test the result before
    // using it.
    auto it = _missionServices.find(device.connectionType);
    return it == _missionServices.end() ? nullptr : it->second;
}

std::shared_ptr<MissionService> HomePageState::_missionServiceOrLog(const Device &device)
{
    auto service = _missionServiceForDevice(device);
    if (!service)
        _log(QStringLiteral("Mission service not configured for ") + _connectionLabel(device.connectionType)
             + QLatin1Char('.'));
    return service;
}

// ---- Refresh ------------------------------------------------------------------------------

QCoro::Task<HomePageState::TransportScanResult> HomePageState::_runDeviceScan(ConnectionType type,
                                                                             DeviceTransportPtr transport)
{
    _log(QStringLiteral("Starting ") + _connectionLabel(type) + QStringLiteral(" device scan..."));
    TransportScanResult result;
    try {
        // The transport pointer is a by-value parameter and therefore lives in the coroutine frame
        // for the whole wait, whatever happens to the transport table meanwhile.
        result.devices = co_await transport->getConnectedDevices();
    } catch (const std::exception &e) {
        // A failing transport is turned into a result with an error text and no devices. The
        // refresh can then go on with the other transports instead of ending at the first
        // exception.
        result.devices.clear();
        result.error = errorText(e);
    }
    co_return result;
}

QCoro::Task<void> HomePageState::processScanResult(ConnectionType transportType, TransportScanResult scanResult,
                                                   DeviceRefreshScan &scan)
{
    // The page can be destroyed while a coroutine waits. The guarded pointer turns null in that
    // case, so it is tested after each wait before a member is touched. The scan is held by
    // reference and belongs to the awaiting _refreshDevices, which keeps it alive until this
    // returns.
    QPointer<HomePageState> self(this);
    const QString label = _connectionLabel(transportType);
    if (scanResult.error) {
        const QString text = *scanResult.error;
        _lastRefreshScanErrors.append({transportType, text});
        _log(label + QStringLiteral(" device scan error: ") + text);
        if (transportType == ConnectionType::adb && text.contains(QStringLiteral("Operation not permitted")))
            _log(QStringLiteral("Hint: on macOS this usually means app sandbox blocks ADB subprocesses."));
        // Looking for blocking programs is done once per refresh where possible: a list already
        // filled by an earlier step is reused, here and in the later steps.
        if (transportType == ConnectionType::mtp && _isMtpDetectedButUnreadableError(text) && scan.blockers.isEmpty()) {
            scan.blockers = co_await _detectMtpBlockingProcesses();
            if (!self)
                co_return;
        }
        if (transportType == ConnectionType::iosAfc) {
            // Run detached so that the refresh does not wait for the user to close a dialog. The
            // same holds for the tools dialog below.
            if (text.contains(QStringLiteral("IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING")))
                runDetached(_showIosDriverMissingDialog(), QStringLiteral("[UI] iOS driver dialog failed"));
            if (text.contains(QStringLiteral("IOS_AFC_WINDOWS_TOOLS_MISSING")))
                runDetached(_showIosToolsMissingDialog(), QStringLiteral("[UI] iOS tools dialog failed"));
        }
        co_return;
    }

    if (transportType == ConnectionType::mtp) {
        for (const auto &d : scanResult.devices) {
            // These serials tell _addRegistryPlaceholders and _addAdbMatchPlaceholders which
            // phones MTP already reads, so that they add no unreadable twin. They are stored in
            // their original case and looked up that way.
            if (auto serial = _mtpSerialFromDeviceId(d.id))
                scan.nativeMtpSerials.insert(*serial);
            // A phone read through its desktop mount is as readable as one the bridge reads.
            else if (auto mounted = _gvfsMountSerialFromDeviceId(d.id))
                scan.nativeMtpSerials.insert(*mounted);
        }
        // An empty answer without an error may also mean that another program holds the phone, so
        // the blockers are looked up here as they are for an unreadable-device error.
        if (scanResult.devices.isEmpty() && scan.blockers.isEmpty()) {
            scan.blockers = co_await _detectMtpBlockingProcesses();
            if (!self)
                co_return;
            if (!scan.blockers.isEmpty()) {
                _log(QStringLiteral("MTP scan returned no devices. Possible USB/MTP blockers detected: ")
                     + _summarizeUsbBlockingProcesses(scan.blockers).join(QStringLiteral(", ")));
                if (_hasPreviewBlocker(scan.blockers))
                    _log(usbPlatform().isMacos()
                             ? QStringLiteral("Apple Preview is active and may be locking MTP. Close Preview and press Refresh.")
                             : QStringLiteral("The desktop's MTP backend (gvfsd-mtp) is holding the phone. Release it from the "
                                              "USB-not-readable indicator, then press Refresh."));
            }
        }
    }

    // Replaces the transport's name with a readable one while keeping the id, so keys and
    // identities are unaffected. The first entry with a given key wins; a repeated one is not
    // added again.
    for (const auto &reported : scanResult.devices) {
        Device device = reported;
        const QString humanized = _humanizeUsbDeviceName(reported.name);
        if (humanized != reported.name)
            device = Device{reported.id, humanized, reported.connectionType};
        const QString key = _deviceKey(device);
        if (!scan.keys.contains(key)) {
            scan.keys.insert(key);
            scan.devices.append(device);
        }
        // The transport did report this device, but the issue marks it as unreadable all the same.
        // _loadMissionsForSelectedDevice then stops before it asks the mission service.
        if (_isExactDjiRcMtp(device))
            scan.issues.insert(key, MtpUsbReadabilityIssue::djiRcUnsupported);
    }
    _log(label + QStringLiteral(" devices found: ") + QString::number(scanResult.devices.size()) + QLatin1Char('.'));
}

QCoro::Task<void> HomePageState::_addRegistryPlaceholders(DeviceRefreshScan &scan,
                                                          QList<IoregAndroidMtpDevice> candidates)
{
    // Turns phones seen on USB into unreadable placeholder entries, after dropping those already
    // listed by another route. For each candidate the tests run from certain to vague: serial read
    // over MTP, serial of a pending phone, then serial or name of a connected entry. It must run
    // after the transport scans, whose devices and serials it looks up.
    QPointer<HomePageState> self(this);
    if (scan.blockers.isEmpty()) {
        scan.blockers = co_await _detectMtpBlockingProcesses();
        if (!self)
            co_return;
    }
    const QList<Device> adbDevices = devicesOfType(scan.devices, ConnectionType::adb);
    QList<Device> nativeMtp;
    for (const auto &d : scan.devices) {
        if (d.connectionType == ConnectionType::mtp && d.id.startsWith(kMtpNativePrefix))
            nativeMtp.append(d);
    }
    // A name match is no match with an entry whose own USB serial differs from the candidate's.
    QString candidateSerial;
    // candidateSerial is captured by reference and set at the top of the candidate loop, so the
    // helpers below judge the current candidate. Calling them before that assignment would use the
    // previous candidate's serial.
    auto matchesByName = [&candidateSerial](const Device &d, const QString &normalizedModel) {
        if (!candidateSerial.isEmpty()) {
            if (const auto own = _deviceUsbSerial(d); own && *own != candidateSerial.toUpper())
                return false;
        }
        return namesOverlap(_normalizeForDeviceMatch(d.name), normalizedModel);
    };
    QSet<QString> pendingSerials;
    for (const auto &p : scan.pending) {
        if (const auto serial = _deviceUsbSerial(p.device))
            pendingSerials.insert(*serial);
    }
    // Serials are tried first, against ADB ids and the serials read over MTP. Names come second
    // and are refused for vague models, because "android" would overlap with many unrelated
    // phones.
    auto hasConnectedVariantForSameDevice = [&](const QString &serial, const QString &model) {
        if (!serial.isEmpty()) {
            for (const auto &a : adbDevices) {
                if (a.id == serial)
                    return true;
            }
            if (scan.nativeMtpSerials.contains(serial))
                return true;
        }
        const QString p = _normalizeForDeviceMatch(model);
        if (p.isEmpty())
            return false;
        if (isGenericIoregModel(model) && !p.startsWith(QStringLiteral("djirc")))
            return false;
        for (const auto &d : adbDevices) {
            if (matchesByName(d, p))
                return true;
        }
        for (const auto &d : nativeMtp) {
            if (matchesByName(d, p))
                return true;
        }
        return false;
    };
    // Finds a match in two hops for an MTP entry that has no serial: the candidate's serial finds
    // the ADB phone, and that phone's name finds the MTP entry. Without an ADB phone of that
    // serial there is no first hop and the answer is no.
    auto hasLikelyReadableNativeMatchForAdbSerial = [&](const QString &serial) {
        const Device *first = nullptr;
        for (const auto &a : adbDevices) {
            if (a.id == serial) {
                first = &a;
                break;
            }
        }
        if (!first)
            return false;
        const QString p = _normalizeForDeviceMatch(first->name);
        if (p.isEmpty())
            return false;
        for (const auto &d : nativeMtp) {
            if (matchesByName(d, p))
                return true;
        }
        return false;
    };

    for (const auto &c : candidates) {
        const QString serial = c.serial.trimmed();
        // A candidate without a name is shown by its registry key, and one without a serial gets
        // that key into its id. With a serial the id is, for example, "mtp-ioreg:ABC123", from
        // which _deviceUsbSerial can read the serial back.
        const QString model = c.name.isEmpty() ? c.key : c.name;
        const QString idPart = serial.isEmpty() ? c.key : serial;
        candidateSerial = serial;
        const bool nativelyReadable = !serial.isEmpty() && scan.nativeMtpSerials.contains(serial);
        // The MTP transport lists this phone already: a placeholder would be a second entry that
        // cannot be read.
        if (nativelyReadable)
            continue;
        // A phone that adb sees but cannot use yet is explained by that state. A phone the MTP
        // bridge found but could not open is listed once, as that held entry: it takes over what
        // the USB diagnosis found (the red "!" and the programs to close).
        if (!serial.isEmpty() && pendingSerials.contains(serial.toUpper())) {
            _carryUsbDiagnosisToHeldMtpEntry(scan, serial.toUpper());
            continue;
        }
        const MtpUsbReadabilityIssue issue = _unreadableMtpIssueForContext(scan.blockers, true, nativelyReadable);
        const bool unreadable = issue != MtpUsbReadabilityIssue::none;
        // The bridge reads this phone already, as the detour over its ADB name shows, so an
        // unreadable entry would contradict the readable one.
        if (unreadable && !serial.isEmpty() && hasLikelyReadableNativeMatchForAdbSerial(serial))
            continue;
        // A vague name adds nothing beside a connected entry of the same phone, in either mode.
        // With serial "ABC123" on ADB, a candidate "SAMSUNG_Android" is dropped here, while "Pixel
        // 7" gets past this test and outside smart mode becomes "MTP Pixel 7".
        if (unreadable && hasConnectedVariantForSameDevice(serial, model) && isGenericIoregModel(model))
            continue;
        // Smart mode shows one entry per phone, so any connected variant is enough to leave the
        // placeholder out, whatever its model name.
        if (_smartMode && hasConnectedVariantForSameDevice(serial, model))
            continue;
        const Device placeholder{kMtpIoregPrefix + idPart, QStringLiteral("MTP ") + model, ConnectionType::mtp};
        const QString key = _deviceKey(placeholder);
        if (!scan.keys.contains(key)) {
            scan.keys.insert(key);
            scan.devices.append(placeholder);
        }
        // Written even when the key was already present, so the newest diagnosis stands. The DJI
        // RC verdict goes first because closing programs would not make that device usable here.
        scan.issues.insert(key, _isExactDjiRcMtp(placeholder) ? MtpUsbReadabilityIssue::djiRcUnsupported : issue);
        scan.blockersByKey.insert(key, scan.blockers);
    }
}

// The serial must already be in upper case, since it is compared with the result of
// _deviceUsbSerial. A pending phone without a serial never equals it and is passed over.
void HomePageState::_carryUsbDiagnosisToHeldMtpEntry(DeviceRefreshScan &scan, const QString &serial) const
{
    // Only a diagnosis that names programs holding the phone: the bridge saw it as an MTP phone,
    // so the "not in File transfer" explanation would be wrong for it.
    const MtpUsbReadabilityIssue issue = _unreadableMtpIssueForContext(scan.blockers, true, false);
    if (issue != MtpUsbReadabilityIssue::blockedByApps && issue != MtpUsbReadabilityIssue::needsUsbReenumeration)
        return;
    for (const auto &p : scan.pending) {
        if (p.device.connectionType != ConnectionType::mtp || p.state != DeviceState::held
            || _deviceUsbSerial(p.device) != serial)
            continue;
        const QString key = _deviceKey(p.device);
        scan.issues.insert(key, issue);
        scan.blockersByKey.insert(key, scan.blockers);
    }
}

// An ADB device without a readable MTP side gets an unreadable MTP placeholder, so that
// the user sees why the phone's storage is not listed.
void HomePageState::_addAdbMatchPlaceholders(DeviceRefreshScan &scan, bool registryHasCandidates)
{
    // Entries with an issue do not count, including the placeholders added just before, so an
    // unreadable twin does not pass for a readable one. A name that normalizes to nothing matches
    // no entry.
    auto hasReadableMtpMatchFor = [&](const QString &adbName) {
        const QString p = _normalizeForDeviceMatch(adbName);
        if (p.isEmpty())
            return false;
        for (const auto &d : scan.devices) {
            if (d.connectionType != ConnectionType::mtp)
                continue;
            if (scan.issues.value(_deviceKey(d), MtpUsbReadabilityIssue::none) != MtpUsbReadabilityIssue::none)
                continue;
            if (namesOverlap(_normalizeForDeviceMatch(d.name), p))
                return true;
        }
        return false;
    };
    // This is a separate list, so appending placeholders to scan.devices inside the loop does not
    // disturb the iteration.
    const QList<Device> adbDevices = devicesOfType(scan.devices, ConnectionType::adb);
    for (const auto &a : adbDevices) {
        const QString serial = a.id.trimmed();
        if (serial.isEmpty() || hasReadableMtpMatchFor(a.name) || scan.nativeMtpSerials.contains(serial))
            continue;
        const QString placeholderId = kMtpIoregPrefix + serial;
        // The registry step builds ids in the same form. If it already listed this serial, its
        // entry and diagnosis are kept, which is why this method has to run after
        // _addRegistryPlaceholders.
        const bool present = std::any_of(scan.devices.cbegin(), scan.devices.cend(), [&](const Device &d) {
            return d.connectionType == ConnectionType::mtp && d.id == placeholderId;
        });
        if (present)
            continue;
        // The ending " (ADB match)" is more than display text: _deviceStateFor looks for it to
        // report such an entry as not readable rather than held. Changing it here means changing
        // it there.
        const Device placeholder{placeholderId, QStringLiteral("MTP ") + a.name + QStringLiteral(" (ADB match)"),
                                 ConnectionType::mtp};
        const QString key = _deviceKey(placeholder);
        if (!scan.keys.contains(key)) {
            scan.keys.insert(key);
            scan.devices.append(placeholder);
        }
        scan.issues.insert(key, _isExactDjiRcMtp(placeholder)
                                    ? MtpUsbReadabilityIssue::djiRcUnsupported
                                    : _unreadableMtpIssueForContext(scan.blockers, registryHasCandidates,
                                                                    scan.nativeMtpSerials.contains(serial)));
        scan.blockersByKey.insert(key, scan.blockers);
    }
}

// Selection: stay with the chosen phone. It keeps its place when it changes route (held ->
// readable, ADB <-> MTP, a pending phone that turns usable), moving to its best entry where the
// previous one is gone or cannot be read; when the phone itself is gone nothing is selected,
// so that nothing is ever sent to another phone without the user's choice. The program picks
// by its preference rules only when nothing was chosen yet.
HomePageState::SelectionOutcome HomePageState::_selectionAfterScan(const DeviceRefreshScan &scan,
                                                                   const std::optional<Device> &previous,
                                                                   bool previousUnreadable) const
{
    const QList<Device> &found = scan.devices;
    // At most one of device, pending and disconnected is set on return. With chooseDeviceOnRefresh
    // off all three stay empty, and _refreshDevices then commits an empty selection.
    SelectionOutcome outcome;
    if (!chooseDeviceOnRefresh)
        return outcome;
    // The phone that vanished in an earlier refresh still serves as the anchor, so it is selected
    // again when it is plugged back in. With neither a choice nor a lost phone, the preference
    // rules below decide, and a pending phone is taken only if no usable one was found.
    const std::optional<Device> anchor = previous ? previous : _disconnectedDevice;
    if (!anchor) {
        if (const auto preferred = _pickPreferredDevice(found, scan.issues))
            outcome.device = preferred;
        else if (!scan.pending.isEmpty())
            outcome.pending = scan.pending.first();
        return outcome;
    }

    const QString anchorIdentity = _deviceStableIdentity(*anchor);
    QList<Device> samePhone;
    std::optional<Device> exact;
    for (const auto &d : found) {
        // Comparing stable identities lets a replugged phone count as the same entry although its
        // bus and device numbers have changed.
        const bool isExact = sameEntry(d, *anchor) || _deviceStableIdentity(d) == anchorIdentity;
        if (isExact && !exact)
            exact = d;
        if (isExact || _isSamePhone(d, *anchor))
            samePhone.append(d);
    }
    if (!samePhone.isEmpty()) {
        const std::optional<Device> best = _pickPreferredDevice(samePhone, scan.issues);
        // The entry chosen before is kept if it is still there. samePhone is not empty at this
        // point, so best has a value whenever exact has none and the candidate can be dereferenced
        // below.
        std::optional<Device> candidate = exact ? exact : best;
        // Smart mode moves to a better route of the same phone: with ADB chosen at rank 2, an MTP
        // side that has become readable ranks 1 and takes over. Outside smart mode the user's
        // route stays.
        if (_smartMode && best && _smartConnectionRank(*best, scan.issues) < _smartConnectionRank(*candidate, scan.issues))
            candidate = best;
        // The chosen MTP entry could not be read before and still cannot, so another route of the
        // same phone is taken if one can be read. This applies in both modes and never leads to a
        // different phone.
        if (previousUnreadable && !_isReadableViaAdbOrMtp(*candidate, scan.issues)) {
            QList<Device> readable;
            for (const auto &d : samePhone) {
                if (_isReadableViaAdbOrMtp(d, scan.issues))
                    readable.append(d);
            }
            if (!readable.isEmpty())
                candidate = _pickPreferredDevice(readable, scan.issues);
        }
        outcome.device = candidate;
        return outcome;
    }
    for (const auto &p : scan.pending) {
        if (_isSamePhone(p.device, *anchor)) {
            outcome.pending = p;
            return outcome;
        }
    }
    // Keeping the lost phone rather than just clearing the selection gives the next refresh its
    // anchor and the page a name for its advice text.
    outcome.disconnected = anchor;
    return outcome;
}

QCoro::Task<void> HomePageState::_refreshDevices(bool showLoadingIndicator)
{
    // Only one refresh runs at a time; a call made during another returns at once and is not
    // queued. The flag is set before the first wait, so a second call cannot slip in between.
    if (_isRefreshingDevices)
        co_return;
    if (_transports.isEmpty()) {
        _log(QStringLiteral("No transport configured."));
        co_return;
    }
    QPointer<HomePageState> self(this);
    _isRefreshingDevices = true;
    if (showLoadingIndicator && _mounted) {
        _isScanningDevices = true;
        _repaint();
    }

    // The exception is held back until the busy flags below have been cleared, then thrown on.
    // Without that, one failed refresh would leave _isRefreshingDevices set and block the later
    // ones.
    std::exception_ptr failure;
    try {
        _log(QStringLiteral("Refreshing connected devices..."));
        _lastRefreshScanErrors.clear();

        QSet<QString> previousIdentities;
        for (const auto &d : _devices)
            previousIdentities.insert(_deviceStableIdentity(d));
        const std::optional<Device> previous = _selectedDevice;
        // previous is a usable device only, while previousChoice may also be a pending phone. When
        // a pending phone turns usable, it is recognised through previousChoice, but previous is
        // empty, so the selection counts as changed and its missions are loaded.
        const std::optional<Device> previousChoice =
            previous ? previous : (_selectedPendingDevice ? std::optional<Device>(_selectedPendingDevice->device) : std::nullopt);
        const QString previousIdentity = previous ? _deviceStableIdentity(*previous) : QString();
        const bool previousUnreadable = previous && previous->connectionType == ConnectionType::mtp
                                        && _mtpReadabilityIssueFor(*previous) != MtpUsbReadabilityIssue::none;

        DeviceRefreshScan scan;

        // ADB and iOS answer independently of each other, so they are asked together; MTP comes
        // last because its processing looks at the ADB devices already found.
        std::vector<std::pair<ConnectionType, QCoro::Task<TransportScanResult>>> priority;
        QStringList priorityLabels;
        for (ConnectionType type : {ConnectionType::adb, ConnectionType::iosAfc}) {
            if (auto transport = transportFor(_transports, type)) {
                priorityLabels.append(_connectionLabel(type));
                // A QCoro task starts running when it is created, so both scans are under way
                // before the first one is awaited below. The wait then lasts about as long as the
                // slower scan, not the sum of both.
                priority.emplace_back(type, _runDeviceScan(type, transport));
            }
        }
        if (priority.size() > 1) {
            _log(QStringLiteral("Priority device scans running in parallel: ") + priorityLabels.join(QStringLiteral(" -> "))
                 + QLatin1Char('.'));
        }
        QList<QPair<ConnectionType, TransportScanResult>> priorityResults;
        for (auto &entry : priority) {
            TransportScanResult result = co_await std::move(entry.second);
            if (!self)
                co_return;
            priorityResults.append({entry.first, std::move(result)});
        }
        // Processing starts after both answers are in and goes one by one, because each call
        // changes the same scan. ADB devices therefore come before iOS ones in the list.
        for (auto &entry : priorityResults) {
            co_await processScanResult(entry.first, std::move(entry.second), scan);
            if (!self)
                co_return;
        }
        // A copy, because the loop waits inside its body and the member table could be rebuilt
        // during that time. It also keeps the transport pointers for the pending-device query
        // below.
        const TransportTable table = _transports;
        for (const auto &entry : table) {
            if (entry.first == ConnectionType::adb || entry.first == ConnectionType::iosAfc)
                continue;
            TransportScanResult result = co_await _runDeviceScan(entry.first, entry.second);
            if (!self)
                co_return;
            co_await processScanResult(entry.first, std::move(result), scan);
            if (!self)
                co_return;
        }

        const bool smartWithAdb = _smartMode && !devicesOfType(scan.devices, ConnectionType::adb).isEmpty();
        for (const auto &entry : table)
            scan.pending.append(entry.second->pendingDevices());

        const QList<IoregAndroidMtpDevice> candidates = co_await _scanAndroidMtpDevicesFromIoreg();
        if (!self)
            co_return;
        _log((usbPlatform().isMacos() ? QStringLiteral("ioreg USB candidates found: ")
                                      : QStringLiteral("USB device list candidates found: "))
             + QString::number(candidates.size()) + QLatin1Char('.'));
        // A pending phone that adb knows only by its serial takes the name the USB list gives it.
        for (auto &p : scan.pending) {
            // A name that is empty or equal to the id tells the user nothing, so it may be
            // replaced; a real name is left alone. The serials are compared without regard to
            // case, and the first candidate with a name is used.
            if (p.device.name != p.device.id && !p.device.name.isEmpty())
                continue;
            for (const auto &c : candidates) {
                if (!c.serial.trimmed().isEmpty() && c.serial.trimmed().compare(p.device.id.trimmed(), Qt::CaseInsensitive) == 0
                    && !c.name.trimmed().isEmpty()) {
                    p.device.name = c.name.trimmed();
                    break;
                }
            }
        }

        // Registry placeholders: devices the USB registry shows but no transport could read. In
        // smart mode with an ADB phone only for other phones: the same phone is reached over ADB.
        if (!candidates.isEmpty()) {
            co_await _addRegistryPlaceholders(scan, candidates);
            if (!self)
                co_return;
        }
        // In smart mode with an ADB phone present this step is skipped: it would add a second,
        // unreadable entry for a phone that ADB already reaches.
        if (!smartWithAdb)
            _addAdbMatchPlaceholders(scan, !candidates.isEmpty());

        const QList<Device> &found = scan.devices;
        const SelectionOutcome outcome = _selectionAfterScan(scan, previousChoice, previousUnreadable);
        const std::optional<Device> &candidate = outcome.device;
        // Needs a device both before and after, so going from nothing to nothing is not
        // "unchanged"; that case clears the missions further down. Identities are compared so that
        // a replug alone does not reload them.
        const bool selectionUnchanged = candidate && previous && _deviceStableIdentity(*candidate) == previousIdentity;
        // Must come before _pendingDevices is replaced below, because it logs the differences
        // between that member and the new list.
        _logPendingDeviceChanges(scan.pending);
        // The member still holds the previous refresh's result here, so a phone that stays away is
        // logged once and not on each refresh.
        if (outcome.disconnected && !_disconnectedDevice)
            _log(QStringLiteral("Selected device ") + outcome.disconnected->name
                 + QStringLiteral(" was disconnected. No device is selected until one is chosen."));

        if (previous && !selectionUnchanged)
            _stopDeviceReads(*previous);
        // Commit: nothing of the scan is visible before this point.
        _devices = found;
        _selectedDevice = candidate;
        _selectedPendingDevice = outcome.pending;
        _disconnectedDevice = outcome.disconnected;
        _pendingDevices = scan.pending;
        if (!selectionUnchanged)
            _selectedMission.reset();
        _mtpReadabilityIssues = scan.issues;
        _mtpBlockersByDevice = scan.blockersByKey;
        // A phone that is gone loses its locked mark, so it does not come back with a state from
        // its last connection.
        for (auto it = _lockedDeviceKeys.begin(); it != _lockedDeviceKeys.end();) {
            const bool present = std::any_of(found.cbegin(), found.cend(), [&](const Device &d) { return _deviceKey(d) == *it; });
            it = present ? std::next(it) : _lockedDeviceKeys.erase(it);
        }
        _repaint();

        _dismissMtpAccessDialogOnNewDevice(_devices, previousIdentities);
        const QString watcherSignature = _watcherSignature(_devices, _pendingDevices);
        if (watcherSignature != _lastAutoWatcherSignature)
            _lastActivityAt = _clock->now();
        _lastAutoWatcherSignature = watcherSignature;
        AdbTransport::setSelectedDeviceUsesAdb(_selectedDevice && _selectedDevice->connectionType == ConnectionType::adb);
        // Runs on its own so that the mission load need not wait for it. Overlapping checks are
        // sorted out by the generation number in _refreshDjiFlyCheckState.
        runDetached(_refreshDjiFlyCheckState(), QStringLiteral("[UI] DJI Fly state check failed"));
        _log(QStringLiteral("Total devices found: ") + QString::number(_devices.size()) + QLatin1Char('.'));
        const auto nativeCount = std::count_if(_devices.cbegin(), _devices.cend(),
                                               [](const Device &d) { return d.id.startsWith(kMtpNativePrefix); });
        if (nativeCount > 0) {
            _log(QStringLiteral("MTP: native libmtp backend active for ") + QString::number(nativeCount)
                 + QStringLiteral(" device(s)."));
        }

        if (!_selectedDevice) {
            _missions.clear();
            _repaint();
        } else if (selectionUnchanged) {
            _log(QStringLiteral("Selected device unchanged. Mission refresh skipped."));
        } else {
            co_await _loadMissionsForSelectedDevice();
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!self)
        co_return;
    // Reached after the mission load as well, so another refresh is refused until that has ended
    // too. If the page was destroyed, the return above leaves the members alone.
    _isRefreshingDevices = false;
    if (showLoadingIndicator && _mounted) {
        _isScanningDevices = false;
        _repaint();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// ---- Missions of the selected device ------------------------------------------------------

QCoro::Task<void> HomePageState::_loadMissionsForSelectedDevice(bool forcePreviewLazyRefresh)
{
    if (!_selectedDevice)
        co_return;
    const Device device = *_selectedDevice;
    const MtpUsbReadabilityIssue issue = _mtpReadabilityIssueFor(device);
    // An entry with an issue is not asked for missions at all. The old list is emptied so that
    // missions of another device do not stay visible under this one.
    if (issue != MtpUsbReadabilityIssue::none) {
        if (issue == MtpUsbReadabilityIssue::djiRcUnsupported) {
            _log(QStringLiteral("DJI RC is connected in MTP mode but treated as not connected: this device is blocked "
                                "for ZelvoBridge over MTP."));
        }
        _log(QStringLiteral("Selected MTP device is visible but not readable via USB protocol. Close blocking apps or "
                            "switch USB mode to File transfer (MTP), then refresh."));
        if (_mounted) {
            _missions.clear();
            _selectedMission.reset();
            _repaint();
        }
        co_return;
    }

    const QString key = _deviceKey(device);
    // A second load of the same device is dropped, while a load of another device goes on and
    // takes over through the generation number.
    if (_isLoadingMissions && _missionLoadInFlightKey == key)
        co_return;
    const std::shared_ptr<MissionService> service = _missionServiceOrLog(device);
    if (!service)
        co_return;

    QPointer<HomePageState> self(this);
    // Has to be read before _selectedMission is reset below; it lets the same mission be selected
    // again once the new list arrives.
    const std::optional<QString> rememberedKmzPath =
        _selectedMission ? std::optional<QString>(_selectedMission->kmzPath) : std::nullopt;
    // Each load takes a new number, and after its wait it publishes results only if the number is
    // still current. If load 4 is waiting when load 5 starts, load 4 finds 5 in the member and
    // drops its missions.
    const int generation = ++_missionLoadGeneration;
    ++_missionWaypointBackgroundGeneration;
    _missionWaypointCountsDone.clear();
    _missionLoadInFlightKey = key;
    _missionScanFailedKey.reset();
    _missionScanNeedsTrust = false;
    _isLoadingMissions = true;
    // A scan that fails part-way must not leave an empty or shorter list behind: the one read
    // before stays, and the user is told that it could not be read again.
    const QList<Mission> previousMissions = _missionsDeviceKey == key ? _missions : QList<Mission>{};
    // Kept only when the list on screen belongs to this device, so a failed scan cannot bring back
    // missions of another one.
    const std::optional<Mission> previousSelection = _missionsDeviceKey == key ? _selectedMission : std::nullopt;
    auto keepPreviousList = [&](const QString &failure) {
        if (!_mounted || _missionLoadGeneration != generation)
            return;
        // Set before the check for an empty list, so the page learns that the phone wants to be
        // trusted even when there is no earlier list to restore.
        _missionScanNeedsTrust = failure.contains(QStringLiteral("tap Trust"));
        if (previousMissions.isEmpty())
            return;
        _missions = previousMissions;
        _selectedMission = previousSelection;
        _missionsDeviceKey = key;
        if (_ui)
            _ui->showMessageBar(trKey(QStringLiteral("missionListIncomplete"), {{QStringLiteral("device"), device.name}}),
                                MessageKind::failure);
    };
    _missions.clear();
    _missionsDeviceKey.reset();
    _selectedMission.reset();
    _repaint();
    _log(QStringLiteral("Scanning DJI waypoint missions on ") + device.id + QStringLiteral("..."));

    try {
        const QList<Mission> missions = co_await service->loadMissionsForDevice(device);
        // Three things may have changed during the wait: the page was destroyed, it was unmounted,
        // or a newer load began. The pointer is tested first because the other two tests read
        // members.
        if (self && _mounted && _missionLoadGeneration == generation) {
            std::optional<Mission> selection;
            if (rememberedKmzPath) {
                for (const auto &m : missions) {
                    if (m.kmzPath == *rememberedKmzPath) {
                        selection = m;
                        break;
                    }
                }
            }
            // The mission selected before is found again by its path; if it no longer exists the
            // first one is taken, and an empty list leaves nothing selected.
            if (!selection && !missions.isEmpty())
                selection = missions.first();

            // Previews of missions that are gone (or changed) would only take memory.
            const QString prefix = _devicePreviewCachePrefix(device);
            QSet<QString> keep;
            for (const auto &m : missions)
                keep.insert(_deviceMissionPreviewCacheKey(device, m));
            // The prefix limits the cleanup to this device, so previews of other phones survive. A
            // key of this device goes when no mission in the new list produces it.
            auto stale = [&](const QString &k) { return k.startsWith(prefix) && !keep.contains(k); };
            removeKeysIf(_devicePreviewCache, stale);
            removeKeysIf(_devicePreviewOnDisk, stale);
            removeKeysIf(_devicePreviewInFlight, stale);
            removeKeysIf(_lazyPreviewLastRefreshAt, stale);
            removeKeysIf(_lazyPreviewRefreshScheduled, stale);

            _missions = missions;
            _missionsDeviceKey = key;
            _selectedMission = selection;
            // A scan that succeeds proves the phone is unlocked, which ends the retries of
            // _retryLockedSelectedDevice.
            _lockedDeviceKeys.remove(key);
            _repaint();
            _log(QStringLiteral("Missions found: ") + QString::number(missions.size()) + QLatin1Char('.'));
            if (forcePreviewLazyRefresh)
                _triggerForcedLazyPreviewRefreshForMissions(device, missions);
            _startMissionWaypointBackground(device);
        }
    } catch (const ProcessStoppedError &) {
        // A stopped read is intended, as when _stopDeviceReads ends it for a newly chosen device.
        // It is therefore not recorded as a failed scan and shows no message. This handler stands
        // before the general one so that the stop is not treated as an error.
        if (self)
            _log(QStringLiteral("Mission scan of ") + device.id + QStringLiteral(" stopped."));
    } catch (const TimeoutError &) {
        if (self) {
            _log(QStringLiteral("Mission scan timeout on Windows MTP (45s). Please refresh again or reconnect the device."));
            // A failure of an outdated load must not mark the scan as failed while a newer one is
            // running.
            if (_missionLoadGeneration == generation)
                _missionScanFailedKey = key;
            keepPreviousList(QString());
        }
    } catch (const std::exception &e) {
        if (self) {
            const QString text = errorText(e);
            // A locked Android phone shows no storage over MTP, as a locked iPhone refuses its files.
            const bool locked = (device.connectionType == ConnectionType::iosAfc && _isIosLockedOrUntrustedError(text))
                                || (device.connectionType == ConnectionType::mtp && text.contains(QStringLiteral("shows no storage")));
            if (locked) {
                // Tried again on every watcher tick until it reads: log it once, not every time.
                if (!_lockedDeviceKeys.contains(key))
                    _log(QStringLiteral("Mission scan error: ") + text);
                _lockedDeviceKeys.insert(key);
            } else {
                _log(QStringLiteral("Mission scan error: ") + text);
            }
            if (_missionLoadGeneration == generation)
                _missionScanFailedKey = key;
            keepPreviousList(errorText(e));
        }
    }

    // Only the latest load clears the busy state. An older one leaves it to its successor, or to
    // _stopDeviceReads, which clears it when it cancels a load.
    if (self && _mounted && _missionLoadGeneration == generation) {
        _isLoadingMissions = false;
        _missionLoadInFlightKey.reset();
        _repaint();
    }
}

// ---- DJI Fly check ------------------------------------------------------------------------

HomePageState::AdbPeerResolution HomePageState::_resolveAdbPeerForSelectedDevice(const Device &device) const
{
    // Finds the ADB serial through which the selected phone can be queried. An ADB phone is its
    // own peer and an iPhone has none; an MTP phone is looked up by serial, then by a name that
    // fits exactly one ADB device.
    switch (device.connectionType) {
    case ConnectionType::adb:
        return {true, device.id};
    case ConnectionType::iosAfc:
        return {};
    case ConnectionType::mtp:
        break;
    }
    const QList<Device> adbDevices = devicesOfType(_devices, ConnectionType::adb);
    if (adbDevices.isEmpty())
        return {};
    if (device.id.startsWith(kMtpNativePrefix)) {
        const QString serial = device.id.mid(kMtpNativePrefix.size());
        if (!serial.isEmpty()) {
            for (const auto &a : adbDevices) {
                // Here the text after the prefix must equal the ADB id exactly; an id with a bus
                // ending fails this test and goes on to the name comparison.
                if (a.id == serial)
                    return {true, serial};
            }
        }
    }
    const QString p = _normalizeForDeviceMatch(device.name);
    QList<Device> matches;
    for (const auto &a : adbDevices) {
        if (namesOverlap(_normalizeForDeviceMatch(a.name), p))
            matches.append(a);
    }
    // Two phones of the same model cannot be told apart by name.
    if (matches.size() == 1)
        return {true, matches.first().id};
    return {};
}

QCoro::Task<void> HomePageState::_refreshDjiFlyCheckState()
{
    // Raised before anything else, even when no device is selected, so that a check still waiting
    // for the previous phone finds itself outdated and writes nothing.
    const int generation = ++_djiFlyCheckGeneration;
    if (!_selectedDevice) {
        if (_mounted) {
            _djiFlyCheckState = DjiFlyCheckState::hidden;
            _djiFlyAdbSerial.reset();
            _repaint();
        }
        co_return;
    }
    const AdbPeerResolution peer = _resolveAdbPeerForSelectedDevice(*_selectedDevice);
    AdbTransport *adb = adbTransport();
    // Without an ADB route the state is unknown, which differs from hidden: hidden means that no
    // device is selected or that the app was found not to be open.
    if (!peer.found || !peer.serial || !adb) {
        if (_mounted && generation == _djiFlyCheckGeneration) {
            _djiFlyCheckState = DjiFlyCheckState::unknown;
            _djiFlyAdbSerial.reset();
            _repaint();
        }
        co_return;
    }

    QPointer<HomePageState> self(this);
    const QString serial = *peer.serial;
    // Keep the transport alive across the wait even if the table is rebuilt.
    const DeviceTransportPtr keepAlive = transportFor(_transports, ConnectionType::adb);
    try {
        const bool open = co_await adb->isPackageOpen(serial, kDjiFlyPackage);
        // Another device may have been chosen during the wait. The answer belongs to the serial
        // asked for, so an outdated one is dropped instead of being shown for the new phone.
        if (!self || !_mounted || generation != _djiFlyCheckGeneration)
            co_return;
        _djiFlyCheckState = open ? DjiFlyCheckState::open : DjiFlyCheckState::hidden;
        _djiFlyAdbSerial = serial;
        _repaint();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        _log(QStringLiteral("DJI Fly state check failed on ") + serial + QStringLiteral(": ") + errorText(e));
        if (_mounted && generation == _djiFlyCheckGeneration) {
            _djiFlyCheckState = DjiFlyCheckState::unknown;
            _djiFlyAdbSerial.reset();
            _repaint();
        }
    }
}

// ---- Refresh button and interface mode ----------------------------------------------------

QCoro::Task<void> HomePageState::_onRefreshPressed()
{
    if (_isRefreshingDevices)
        co_return;
    QPointer<HomePageState> self(this);
    // The identity, issue and signature are taken before the refresh because it replaces the
    // members they come from. They are compared with the new state further down.
    const std::optional<QString> previousIdentity =
        _selectedDevice ? std::optional<QString>(_deviceStableIdentity(*_selectedDevice)) : std::nullopt;
    const bool previousHadIssue = _selectedDevice && _selectedDevice->connectionType == ConnectionType::mtp
                                  && _mtpReadabilityIssueFor(*_selectedDevice) != MtpUsbReadabilityIssue::none;
    const bool hadDevices = !_devices.isEmpty();
    const QString previousSignature = _deviceListSignature(_devices);

    _trackRapidRefreshesAndWarnIfNeeded();
    co_await _refreshDevices();
    if (!self)
        co_return;

    // Pressing the button also ends a paused automatic refresh. The activity time is renewed
    // before the watcher starts, so it begins from a fresh idle period.
    if (_autoUsbRefreshEnabled && _autoRefreshPaused) {
        _autoRefreshPaused = false;
        _lastActivityAt = _clock->now();
        _repaint();
        _startAutoDeviceRefreshWatcher();
        if (_smartMode && _mounted && _ui)
            _ui->showMessageBar(trKey(QStringLiteral("autoRefreshRestarted")), MessageKind::info);
    }

    co_await _refreshDjiFlyCheckState();
    if (!self)
        co_return;

    // The dialog appears only if the same phone was unreadable before the press and still is. A
    // phone that has just turned unreadable, or a different one, does not open it.
    if (previousHadIssue && _selectedDevice && previousIdentity
        && _deviceStableIdentity(*_selectedDevice) == *previousIdentity) {
        const MtpUsbReadabilityIssue issue = _mtpReadabilityIssueFor(*_selectedDevice);
        if (issue == MtpUsbReadabilityIssue::blockedByApps || issue == MtpUsbReadabilityIssue::needsUsbReenumeration) {
            co_await _showMtpAccessBlockedDialog(_mtpBlockersFor(*_selectedDevice),
                                                 issue == MtpUsbReadabilityIssue::needsUsbReenumeration);
            if (!self)
                co_return;
        }
    }

    // Pressing Refresh twice without any change usually means the user is missing a mission
    // that the device list cannot show: reload the missions then.
    if (hadDevices && _deviceListSignature(_devices) == previousSignature) {
        // The first unchanged refresh makes the streak 1 and only logs; the second makes it 2,
        // which passes the test below, resets it to 0 and reloads the missions. A changed list, or
        // having had no devices before, sets it back to 0.
        ++_unchangedRefreshStreak;
        _log(QStringLiteral("Device list unchanged after refresh (") + QString::number(_unchangedRefreshStreak)
             + QStringLiteral("/2)."));
        if (_unchangedRefreshStreak > 1) {
            _unchangedRefreshStreak = 0;
            if (_selectedDevice && !_isLoadingMissions) {
                _log(QStringLiteral("Device list unchanged for 2 consecutive refreshes. Refreshing missions."));
                co_await _loadMissionsForSelectedDevice();
            }
        }
    } else {
        _unchangedRefreshStreak = 0;
    }
}

void HomePageState::_setSmartMode(bool smart)
{
    const bool changed = smart != _smartMode;
    // Choosing smart mode again while the log is open is not a no-op: it still has to close the
    // log. Such a call saves the preference but starts no refresh.
    if (!changed && !(smart && _showLogs))
        return;
    _smartMode = smart;
    if (smart)
        _showLogs = false;
    _repaint();
    _persistUiModePreference();
    if (changed) {
        // Smart and nerd mode prefer different connections for the same phone.
        _startAutoDeviceRefreshWatcher();
        runDetached(_refreshDevices(), QStringLiteral("[UI] Device refresh after mode change failed"));
    }
}

// ---- Device picker ------------------------------------------------------------------------

QList<Device> HomePageState::_devicesForCurrentMode() const
{
    // Smart mode lists one route per phone. A readable MTP entry hides its ADB twin, and an ADB
    // entry hides its unreadable MTP twin. The two rules cannot remove both routes of a pair,
    // because they require opposite readability of the MTP side.
    if (!_smartMode)
        return _devices;
    QList<Device> result;
    for (const auto &d : _devices) {
        bool hidden = false;
        if (d.connectionType == ConnectionType::adb) {
            hidden = std::any_of(_devices.cbegin(), _devices.cend(), [&](const Device &m) {
                return m.connectionType == ConnectionType::mtp && _mtpReadabilityIssueFor(m) == MtpUsbReadabilityIssue::none
                       && _isLikelySamePhysicalDevice(d, m);
            });
        } else if (d.connectionType == ConnectionType::mtp && _mtpReadabilityIssueFor(d) != MtpUsbReadabilityIssue::none) {
            hidden = std::any_of(_devices.cbegin(), _devices.cend(), [&](const Device &a) {
                return a.connectionType == ConnectionType::adb && _isLikelySamePhysicalDeviceIgnoringMtpReadability(d, a);
            });
        }
        if (!hidden)
            result.append(d);
    }
    return result;
}

std::optional<Device> HomePageState::_dropdownSelectedDevice(const QList<Device> &devices) const
{
    // A pending selection has no usable device behind it, so it is matched by entry alone; if the
    // picker does not list it, nothing is shown as selected.
    if (_selectedPendingDevice && !_selectedDevice) {
        for (const auto &d : devices) {
            if (sameEntry(d, _selectedPendingDevice->device))
                return d;
        }
        return std::nullopt;
    }
    if (!_selectedDevice)
        return std::nullopt;
    const Device &selected = *_selectedDevice;
    for (const auto &d : devices) {
        if (sameEntry(d, selected))
            return d;
    }
    if (!_smartMode)
        return std::nullopt;
    // In smart mode the selected entry may be hidden by _devicesForCurrentMode. These branches
    // follow the same two rules to find the twin that is listed instead, so the picker still shows
    // the user's phone.
    if (selected.connectionType == ConnectionType::adb) {
        for (const auto &d : devices) {
            if (d.connectionType == ConnectionType::mtp && _mtpReadabilityIssueFor(d) == MtpUsbReadabilityIssue::none
                && _isLikelySamePhysicalDevice(selected, d)) {
                return d;
            }
        }
    } else if (selected.connectionType == ConnectionType::mtp
               && _mtpReadabilityIssueFor(selected) != MtpUsbReadabilityIssue::none) {
        for (const auto &d : devices) {
            if (d.connectionType == ConnectionType::adb && _isLikelySamePhysicalDeviceIgnoringMtpReadability(selected, d))
                return d;
        }
    }
    return std::nullopt;
}

QString HomePageState::_deviceLabel(const Device &device) const
{
    if (device.connectionType == ConnectionType::adb)
        return QStringLiteral("ADB - ") + device.name;
    // "MTP Pixel 7" reads as "MTP - Pixel 7" next to the "ADB - Pixel 7" of the same phone.
    const QString name = device.connectionType == ConnectionType::mtp ? withoutMtpWordPrefix(device.name) : device.name;
    return _connectionLabel(device.connectionType) + QStringLiteral(" - ") + name;
}

QString HomePageState::_deviceSmartLabel(const Device &device) const
{
    const QString name = withoutMtpWordPrefix(device.name);
    if (name.isEmpty())
        return trKey(QStringLiteral("unknownDevice"));
    return name;
}

QCoro::Task<void> HomePageState::_onDeviceChosen(Device device)
{
    // Choosing the current device again does nothing, so its running reads and its missions are
    // kept.
    if (_selectedDevice && sameEntry(*_selectedDevice, device))
        co_return;
    if (_selectedDevice)
        _stopDeviceReads(*_selectedDevice);
    // A new choice replaces the lost phone; otherwise that phone's disconnection notice could
    // remain on a page whose user has moved on.
    _disconnectedDevice.reset();
    if (const auto pending = _pendingDeviceFor(device)) {
        // Not usable yet: the panel says what to do, and nothing can be sent to it.
        _selectedPendingDevice = pending;
        _selectedDevice.reset();
        // The missions on screen belong to the device that was selected before, and no load
        // follows on this path that would replace them.
        _missions.clear();
        _selectedMission.reset();
        _repaint();
        AdbTransport::setSelectedDeviceUsesAdb(false);
        runDetached(_refreshDjiFlyCheckState(), QStringLiteral("[UI] DJI Fly state check failed"));
        co_return;
    }
    _selectedPendingDevice.reset();
    _selectedDevice = device;
    _repaint();
    AdbTransport::setSelectedDeviceUsesAdb(device.connectionType == ConnectionType::adb);
    runDetached(_refreshDjiFlyCheckState(), QStringLiteral("[UI] DJI Fly state check failed"));
    co_await _loadMissionsForSelectedDevice();
}

void HomePageState::_stopDeviceReads(const Device &device)
{
    // A transfer reads too (the undo copy): it must run out, and while it runs no background
    // read is started anyway.
    if (_deviceBackgroundBusy())
        return;
    // Raising both generation numbers comes before the child processes are stopped, so that
    // background work ending because of the stop already counts as outdated.
    ++_devicePreviewGeneration;
    ++_missionWaypointBackgroundGeneration;
    const QString prefix = _devicePreviewCachePrefix(device);
    // A preview still loading answers nothing now: asked for again, it is read again.
    for (auto it = _devicePreviewInFlight.begin(); it != _devicePreviewInFlight.end();) {
        // Entries that are finished or released are kept; dropping only those still being read
        // lets a later request start a fresh read instead of waiting for one that will not answer.
        if (it.key().startsWith(prefix) && !it->released && !it->future.isFinished())
            it = _devicePreviewInFlight.erase(it);
        else
            ++it;
    }
    removeKeysIf(_lazyPreviewRefreshScheduled, [&](const QString &key) { return key.startsWith(prefix); });
    // The cancelled load no longer holds the current number and so will not clear the busy state
    // itself. It is cleared here, or a later load of the same device would be taken for a
    // duplicate and dropped.
    if (_isLoadingMissions && _missionLoadInFlightKey == _deviceKey(device)) {
        ++_missionLoadGeneration;
        _isLoadingMissions = false;
        _missionLoadInFlightKey.reset();
    }
    // Asked before the stop, since the list of running processes is what shows whether there was
    // anything to report.
    if (!runningChildProcessIds(deviceReadGroup(device)).isEmpty())
        _log(QStringLiteral("Reads of ") + device.name + QStringLiteral(" stopped: another device was chosen."));
    stopChildProcessGroup(deviceReadGroup(device));
}

// ---- Phones that cannot be used yet ----------------------------------------------------------

bool HomePageState::_isIosLockedOrUntrustedError(const QString &errorText)
{
    // Our afcclient's words, and libimobiledevice's lockdown errors where another tool answers.
    const QString t = errorText.toLower();
    // The patterns are written in lower case because the text was lower-cased above; a capital
    // letter in a new one would never match.
    return t.contains(QStringLiteral("locked or does not trust")) || t.contains(QStringLiteral("passwordprotected"))
           || t.contains(QStringLiteral("password protected")) || t.contains(QStringLiteral("pairingdialogresponsepending"))
           || t.contains(QStringLiteral("userdeniedpairing")) || t.contains(QStringLiteral("lockdown error -17"))
           || t.contains(QStringLiteral("lockdown error -18")) || t.contains(QStringLiteral("lockdown error -19"));
}

QList<Device> HomePageState::_pickerDevices() const
{
    QList<Device> entries = _devicesForCurrentMode();
    // Outside smart mode each pending phone is listed, even beside a usable entry of the same
    // phone. In both modes they follow the usable entries.
    for (const auto &p : _pendingDevices) {
        // One entry per phone in smart mode: a phone reachable another way is listed by that way.
        if (_smartMode && std::any_of(entries.cbegin(), entries.cend(), [&](const Device &d) { return _isSamePhone(d, p.device); }))
            continue;
        entries.append(p.device);
    }
    return entries;
}

std::optional<PendingDevice> HomePageState::_pendingDeviceFor(const Device &device) const
{
    for (const auto &p : _pendingDevices) {
        if (sameEntry(p.device, device))
            return p;
    }
    return std::nullopt;
}

DeviceState HomePageState::_deviceStateFor(const Device &device) const
{
    // The order decides which state wins: a transport's own pending state first, then a lock
    // noticed while reading files, then the MTP diagnosis. A locked phone with a readability issue
    // is thus reported as locked.
    if (const auto pending = _pendingDeviceFor(device))
        return pending->state;
    // ADB entries are not looked up, so a failed read over ADB never makes a phone appear locked
    // here.
    if (device.connectionType != ConnectionType::adb && _lockedDeviceKeys.contains(_deviceKey(device)))
        return DeviceState::locked;
    if (device.connectionType == ConnectionType::mtp) {
        // The assumed MTP side of an ADB phone: nothing is known to hold it, it is simply not
        // reachable that way (the blockers found belong to whatever else is plugged in).
        if (_mtpReadabilityIssueFor(device) != MtpUsbReadabilityIssue::none && device.id.startsWith(kMtpIoregPrefix)
            && device.name.endsWith(QStringLiteral(" (ADB match)")))
            return DeviceState::notReadable;
        switch (_mtpReadabilityIssueFor(device)) {
        case MtpUsbReadabilityIssue::none:
            return DeviceState::ready;
        case MtpUsbReadabilityIssue::blockedByApps:
        case MtpUsbReadabilityIssue::needsUsbReenumeration:
            return DeviceState::held;
        case MtpUsbReadabilityIssue::likelyNotFileTransfer:
        case MtpUsbReadabilityIssue::djiRcUnsupported:
            return DeviceState::notReadable;
        }
    }
    return DeviceState::ready;
}

DeviceState HomePageState::_selectedDeviceState() const
{
    // With nothing selected the state is ready, so callers that need to know whether there is a
    // device must test the selection itself.
    if (_selectedPendingDevice && !_selectedDevice)
        return _selectedPendingDevice->state;
    return _selectedDevice ? _deviceStateFor(*_selectedDevice) : DeviceState::ready;
}

namespace {
QString adviceNamed(const QString &key, const Device &device)
{
    // The connection word is removed so that the sentence names the phone; if no name is left, the
    // id stands in and the text has no gap.
    const QString name = withoutMtpWordPrefix(device.name);
    return trKey(key, {{QStringLiteral("device"), name.isEmpty() ? device.id : name}});
}
} // namespace

std::optional<QString> HomePageState::_deviceAdviceFor(const Device &device) const
{
    switch (_deviceStateFor(device)) {
    case DeviceState::ready:
        return std::nullopt;
    case DeviceState::unauthorized:
        return adviceNamed(QStringLiteral("deviceStateUnauthorizedAdvice"), device);
    case DeviceState::offline:
        return adviceNamed(QStringLiteral("deviceStateOfflineAdvice"), device);
    case DeviceState::noPermissions:
        return adviceNamed(QStringLiteral("deviceStateNoPermissionsAdvice"), device);
    case DeviceState::locked:
        return adviceNamed(device.connectionType == ConnectionType::mtp ? QStringLiteral("deviceStateMtpLockedAdvice")
                                                                        : QStringLiteral("deviceStateLockedAdvice"),
                           device);
    case DeviceState::held:
        // A phone the MTP bridge found but could not open: the text names the likely programs
        // too, as the USB diagnosis may have found none to put behind the red "!".
        return adviceNamed(device.id.startsWith(QStringLiteral("mtp-native:")) ? QStringLiteral("deviceStateMtpBusyAdvice")
                                                                                : QStringLiteral("deviceStateHeldAdvice"),
                           device);
    case DeviceState::notReadable:
        return adviceNamed(QStringLiteral("deviceStateNotReadableAdvice"), device);
    }
    return std::nullopt;
}

std::optional<QString> HomePageState::_deviceAdviceText() const
{
    // The first two cases apply only without a usable selection, and a pending phone goes before a
    // lost one. No value means there is nothing to advise, either because no phone is concerned or
    // because the selected one is ready.
    if (!_selectedDevice && _selectedPendingDevice)
        return _deviceAdviceFor(_selectedPendingDevice->device);
    if (!_selectedDevice && _disconnectedDevice)
        return adviceNamed(QStringLiteral("deviceDisconnected"), *_disconnectedDevice);
    if (!_selectedDevice)
        return std::nullopt;
    return _deviceAdviceFor(*_selectedDevice);
}

QCoro::Task<void> HomePageState::_probeIosLockState(Device device)
{
    const auto transport = transportFor(_transports, ConnectionType::iosAfc);
    if (!transport || device.connectionType != ConnectionType::iosAfc)
        co_return;
    QPointer<HomePageState> self(this);
    try {
        // The answer to the question is ignored: that the phone answered at all shows it is
        // unlocked. An error that does not speak of a lock or missing trust, such as a lost
        // connection, leaves the mark as it was.
        co_await transport->directoryExists(device, QStringLiteral("Documents"));
        if (self)
            _lockedDeviceKeys.remove(_deviceKey(device));
    } catch (const std::exception &e) {
        if (self && _isIosLockedOrUntrustedError(errorText(e)))
            _lockedDeviceKeys.insert(_deviceKey(device));
    }
}

void HomePageState::_logPendingDeviceChanges(const QList<PendingDevice> &pending)
{
    for (const auto &p : pending) {
        // A phone counts as known only with the same state, so one that goes from unauthorized to
        // offline is logged again, while an unchanged one stays quiet on repeated refreshes.
        const bool known = std::any_of(_pendingDevices.cbegin(), _pendingDevices.cend(), [&](const PendingDevice &old) {
            return sameEntry(old.device, p.device) && old.state == p.state;
        });
        if (known)
            continue;
        _log(_connectionLabel(p.device.connectionType) + QStringLiteral(" device ") + p.device.id
             + QStringLiteral(" is connected but not usable yet: ") + deviceStateName(p.state) + QLatin1Char('.'));
    }
}

void HomePageState::_retryLockedSelectedDevice()
{
    // Does nothing while a load is running, so retries do not pile up. Once a load succeeds it
    // removes the locked mark, and this test then ends the retries.
    if (!_selectedDevice || _isLoadingMissions || _deviceStateFor(*_selectedDevice) != DeviceState::locked)
        return;
    runDetached(_loadMissionsForSelectedDevice(), QStringLiteral("[UI] Mission load failed"));
}

} // namespace zelvo
