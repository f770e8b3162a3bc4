// Why an MTP device that USB shows cannot be read: the USB registry scan, the search for the
// programs that hold the device, the classification of every unreadable entry, and the dialogs
// that explain it and offer to close those programs one by one.
#include "app/detached_task.h"
#include "app/home_page_state.h"
#include "app/home_texts.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/usb_registry.h"

#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace zelvo {

namespace {

const QString kMacosAppsToClose = QStringLiteral(
    "• OpenMTP\n• Android File Transfer\n• Apple Preview\n• iMovie\n• Litchi Hub Bridge\n• Google Drive\n• Dropbox\n• OneDrive");

QString bulletList(const QStringList &names)
{
    QStringList lines;
    for (const QString &name : names)
        lines.append(QStringLiteral("• ") + name);
    return lines.join(QLatin1Char('\n'));
}

bool isUsbOwnerLabel(const QString &label)
{
    const QString lower = label.toLower();
    return lower.startsWith(QStringLiteral("usb owner:")) || lower.startsWith(QStringLiteral("usb exclusive owner"));
}

QString localizedBlockerName(const QString &label)
{
    if (!isUsbOwnerLabel(label))
        return label;
    const int colon = label.indexOf(QLatin1Char(':'));
    const QString owner = colon >= 0 ? label.mid(colon + 1).trimmed() : QString();
    if (owner.isEmpty())
        return trKey(QStringLiteral("usbExclusiveOwnerGeneric"));
    return trKey(QStringLiteral("usbExclusiveOwnerBy"), {{QStringLiteral("owner"), owner}});
}

DialogBlock box(DialogColorRole role, DialogIcon icon, const QString &text)
{
    DialogBlock block;
    block.kind = DialogBlock::Kind::box;
    block.role = role;
    block.icon = icon;
    block.text = text;
    block.bold = true;
    return block;
}

DialogBlock textBlock(const QString &text, bool bold = false, DialogBlock::Kind kind = DialogBlock::Kind::text)
{
    DialogBlock block;
    block.kind = kind;
    block.text = text;
    block.bold = bold;
    return block;
}

// One dialog of a kind at a time: the flag is set while it shows and cleared however it closes.
QCoro::Task<DialogAnswer> showFlaggedDialog(HomePageState &state, bool HomePageState::*flag, DialogRequest request)
{
    QPointer<HomePageState> self(&state);
    if (flag)
        state.*flag = true;
    DialogAnswer answer;
    try {
        answer = co_await state.ui()->showDialog(std::move(request));
    } catch (...) {
        if (self && flag)
            self.data()->*flag = false;
        throw;
    }
    if (self && flag)
        self.data()->*flag = false;
    co_return answer;
}

} // namespace

UsbDiagnosisPlatform &HomePageState::usbPlatform()
{
    if (!_usbPlatform)
        _usbPlatform = UsbDiagnosisPlatform::forCurrentSystem();
    return *_usbPlatform;
}

// ---- Scans ---------------------------------------------------------------------------------

QCoro::Task<QList<IoregAndroidMtpDevice>> HomePageState::_scanAndroidMtpDevicesFromIoreg()
{
    usbPlatform();
    const std::shared_ptr<UsbDiagnosisPlatform> platform = _usbPlatform;
    QString failure;
    try {
        const std::optional<QString> text = co_await platform->registryText();
        if (!text)
            co_return QList<IoregAndroidMtpDevice>{};
        co_return usb::parseAndroidMtpCandidates(*text);
    } catch (const std::exception &e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // Linux reads its USB device list, not ioreg: the line says what was run.
    co_await StartupDiagnostics::instance().logError(platform->isMacos() ? QStringLiteral("[MTP] ioreg android scan failed")
                                                                         : QStringLiteral("[MTP] USB device list scan failed"),
                                                     failure);
    co_return QList<IoregAndroidMtpDevice>{};
}

QCoro::Task<QList<UsbBlockingProcess>> HomePageState::_detectUsbExclusiveOwnerBlockers()
{
    usbPlatform();
    const std::shared_ptr<UsbDiagnosisPlatform> platform = _usbPlatform;
    QString failure;
    try {
        co_return co_await platform->exclusiveOwners();
    } catch (const std::exception &e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    co_await StartupDiagnostics::instance().logError(QStringLiteral("[MTP] UsbExclusiveOwner detection failed"), failure);
    co_return QList<UsbBlockingProcess>{};
}

QCoro::Task<QList<UsbBlockingProcess>> HomePageState::_detectMtpBlockingProcesses()
{
    usbPlatform();
    const std::shared_ptr<UsbDiagnosisPlatform> platform = _usbPlatform;
    StartupDiagnostics &diagnostics = StartupDiagnostics::instance();
    QList<UsbBlockingProcess> result;
    QSet<int> seen;
    const QList<UsbBlockingProcess> owners = co_await _detectUsbExclusiveOwnerBlockers();
    for (const UsbBlockingProcess &owner : owners) {
        if (seen.contains(owner.pid))
            continue;
        seen.insert(owner.pid);
        result.append(owner);
        co_await diagnostics.log(QStringLiteral("[MTP] blocker lock-owner: ") + owner.label + QStringLiteral(" pid=") +
                                 QString::number(owner.pid));
    }
    const QList<BlockingAppPattern> rows = platform->blockingAppPatterns();
    for (const BlockingAppPattern &row : rows) {
        QString failure;
        try {
            const std::optional<QString> output = co_await platform->runPgrep(row.pattern);
            if (!output)
                continue;
            for (const usb::PgrepMatch &match : usb::parsePgrepOutput(*output)) {
                if (seen.contains(match.pid))
                    continue;
                seen.insert(match.pid);
                result.append({row.label, match.pid});
                co_await diagnostics.log(QStringLiteral("[MTP] blocker match: ") + row.label + QStringLiteral(" pid=") +
                                         QString::number(match.pid) + QStringLiteral(" cmd=") + match.command);
            }
            continue;
        } catch (const std::exception &e) {
            failure = errorText(e);
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        co_await diagnostics.logError(QStringLiteral("[MTP] blocker process detection failed for ") + row.label, failure);
    }
    if (!result.isEmpty()) {
        QStringList entries;
        for (const auto &b : result)
            entries.append(b.label + QStringLiteral("(pid=") + QString::number(b.pid) + QLatin1Char(')'));
        co_await diagnostics.log(QStringLiteral("[MTP] possible USB blockers detected: ") + entries.join(QStringLiteral(", ")));
    }
    co_return result;
}

// ---- Classification ------------------------------------------------------------------------

bool HomePageState::_hasStrongMtpBlockerSignals(const QList<UsbBlockingProcess> &blockers) const
{
    // Cloud-sync clients and the camera daemon alone do not hold the device.
    const QStringList strong = const_cast<HomePageState *>(this)->usbPlatform().strongSignalWords();
    for (const auto &b : blockers) {
        const QString label = b.label.toLower();
        if (label.startsWith(QStringLiteral("usb owner:")))
            return true;
        for (const auto &word : strong) {
            if (label.contains(word))
                return true;
        }
    }
    return false;
}

bool HomePageState::_recentlyClosedCameraUsbStackApp() const
{
    if (!_lastCameraUsbStackAppClosedAt)
        return false;
    return _lastCameraUsbStackAppClosedAt->msecsTo(_clock->now()) <= 120 * 1000;
}

MtpUsbReadabilityIssue HomePageState::_unreadableMtpIssueForContext(const QList<UsbBlockingProcess> &blockers,
                                                                    bool registryHasCandidates,
                                                                    bool nativelyReadable) const
{
    if (nativelyReadable)
        return MtpUsbReadabilityIssue::none;
    if (_hasStrongMtpBlockerSignals(blockers))
        return MtpUsbReadabilityIssue::blockedByApps;
    if (registryHasCandidates && _recentlyClosedCameraUsbStackApp())
        return MtpUsbReadabilityIssue::needsUsbReenumeration;
    return MtpUsbReadabilityIssue::likelyNotFileTransfer;
}

MtpUsbReadabilityIssue HomePageState::_mtpReadabilityIssueFor(const Device &device,
                                                              const MtpIssueMap *mtpReadabilityByKey) const
{
    if (_isExactDjiRcMtp(device))
        return MtpUsbReadabilityIssue::djiRcUnsupported;
    const MtpIssueMap &issues = mtpReadabilityByKey ? *mtpReadabilityByKey : _mtpReadabilityIssues;
    return issues.value(_deviceKey(device), MtpUsbReadabilityIssue::none);
}

QList<UsbBlockingProcess> HomePageState::_mtpBlockersFor(const Device &device) const
{
    return _mtpBlockersByDevice.value(_deviceKey(device));
}

MtpUsbReadabilityIssue HomePageState::_mtpIssueForDeviceKey(const QString &deviceKey) const
{
    if (_selectedDevice && _deviceKey(*_selectedDevice) == deviceKey)
        return _mtpReadabilityIssueFor(*_selectedDevice);
    for (const Device &d : _devices) {
        if (_deviceKey(d) == deviceKey)
            return _mtpReadabilityIssueFor(d);
    }
    return MtpUsbReadabilityIssue::none;
}

bool HomePageState::_isDeviceNowReadableByKey(const QString &deviceKey) const
{
    if (_selectedDevice && _deviceKey(*_selectedDevice) == deviceKey && _selectedDevice->connectionType == ConnectionType::mtp &&
        _mtpReadabilityIssueFor(*_selectedDevice) == MtpUsbReadabilityIssue::none)
        return true;
    for (const Device &d : _devices) {
        if (_deviceKey(d) != deviceKey)
            continue;
        if (d.connectionType == ConnectionType::mtp)
            return _mtpReadabilityIssueFor(d) == MtpUsbReadabilityIssue::none;
        return true;
    }
    return false;
}

std::optional<QString> HomePageState::_gvfsMountSerialFromDeviceId(const QString &id)
{
    // gvfs names an MTP mount "mtp:host=<vendor>_<model>_<serial>" (spaces as underscores).
    static const QString prefix = QStringLiteral("mtp-fs:");
    const int host = id.indexOf(QStringLiteral("mtp:host="));
    if (!id.startsWith(prefix) || host < 0)
        return std::nullopt;
    QString name = QUrl::fromPercentEncoding(id.mid(host + 9).toUtf8());
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    const int slash = name.indexOf(QLatin1Char('/'));
    if (slash >= 0)
        name = name.left(slash);
    const int underscore = name.lastIndexOf(QLatin1Char('_'));
    const QString serial = (underscore >= 0 ? name.mid(underscore + 1) : QString()).trimmed();
    if (serial.isEmpty() || serial.startsWith(QLatin1Char('[')))
        return std::nullopt;
    return serial;
}

QCoro::Task<void> HomePageState::_refreshLiveMtpReadabilityStateFor(Device device)
{
    if (!_mounted || device.connectionType != ConnectionType::mtp)
        co_return;
    const MtpUsbReadabilityIssue current = _mtpReadabilityIssueFor(device);
    if (current == MtpUsbReadabilityIssue::none || current == MtpUsbReadabilityIssue::djiRcUnsupported)
        co_return;
    QPointer<HomePageState> self(this);
    const QList<UsbBlockingProcess> blockers = co_await _detectMtpBlockingProcesses();
    if (!self || !_mounted)
        co_return;
    // Natively readable means this very phone is read by the bridge or through its mount now;
    // another phone that reads fine says nothing about this one.
    const std::optional<QString> serial = _mtpSerialFromDeviceId(device.id);
    bool nativelyReadable = false;
    bool registryHasCandidates = false;
    for (const Device &d : _devices) {
        if (d.connectionType != ConnectionType::mtp)
            continue;
        if (d.id.startsWith(QStringLiteral("mtp-ioreg:")))
            registryHasCandidates = true;
        if (!serial || _mtpReadabilityIssueFor(d) != MtpUsbReadabilityIssue::none)
            continue;
        if ((d.id.startsWith(QStringLiteral("mtp-native:")) && _mtpSerialFromDeviceId(d.id) == serial) ||
            _gvfsMountSerialFromDeviceId(d.id) == serial)
            nativelyReadable = true;
    }
    const MtpUsbReadabilityIssue issue =
        _isExactDjiRcMtp(device) ? MtpUsbReadabilityIssue::djiRcUnsupported
                                 : _unreadableMtpIssueForContext(blockers, registryHasCandidates, nativelyReadable);
    const QString key = _deviceKey(device);
    _mtpReadabilityIssues.insert(key, issue);
    _mtpBlockersByDevice.insert(key, blockers);
    _repaint();
}

QStringList HomePageState::_summarizeUsbBlockingProcesses(const QList<UsbBlockingProcess> &blockers)
{
    QStringList labels;
    for (const auto &b : blockers) {
        if (!labels.contains(b.label))
            labels.append(b.label);
    }
    return labels;
}

bool HomePageState::_hasPreviewBlocker(const QList<UsbBlockingProcess> &blockers) const
{
    UsbDiagnosisPlatform &platform = const_cast<HomePageState *>(this)->usbPlatform();
    if (platform.isMacos())
        return std::any_of(blockers.cbegin(), blockers.cend(),
                           [](const UsbBlockingProcess &b) { return b.label == QStringLiteral("Apple Preview"); });
    return std::any_of(blockers.cbegin(), blockers.cend(), [&](const UsbBlockingProcess &b) {
        return b.label.toLower().contains(QStringLiteral("gvfsd-mtp"));
    });
}

bool HomePageState::_isMtpDetectedButUnreadableError(const QString &errorText)
{
    return errorText.contains(QStringLiteral("MTP_DETECTED_BUT_UNREADABLE"));
}

bool HomePageState::_isLikelyAndroidGenericMtp(const Device &device)
{
    if (device.connectionType != ConnectionType::mtp)
        return false;
    const QString name = device.name.toLower();
    return name.contains(QStringLiteral("android")) || name.contains(QStringLiteral("samsung_")) ||
           name.contains(QStringLiteral("(adb match)"));
}

std::optional<Device> HomePageState::_selectedMtpEntry() const
{
    if (_selectedDevice)
        return _selectedDevice->connectionType == ConnectionType::mtp ? _selectedDevice : std::nullopt;
    if (_selectedPendingDevice && _selectedPendingDevice->device.connectionType == ConnectionType::mtp)
        return _selectedPendingDevice->device;
    return std::nullopt;
}

bool HomePageState::_showSelectedMtpUnreadableIndicator() const
{
    const std::optional<Device> entry = _selectedMtpEntry();
    return entry && _mtpReadabilityIssueFor(*entry) != MtpUsbReadabilityIssue::none;
}

// ---- Explanation dialogs -------------------------------------------------------------------

QCoro::Task<void> HomePageState::_showSelectedMtpReadabilityInfo()
{
    const std::optional<Device> entry = _selectedMtpEntry();
    if (!entry)
        co_return;
    QPointer<HomePageState> self(this);
    Device device = *entry;
    co_await _refreshLiveMtpReadabilityStateFor(device);
    if (!self)
        co_return;
    if (const auto now = _selectedMtpEntry(); now && now->id == device.id)
        device = *now;
    co_await _showMtpReadabilityWarningForDevice(device);
}

QCoro::Task<void> HomePageState::_showMtpReadabilityWarningForDevice(Device device)
{
    switch (_mtpReadabilityIssueFor(device)) {
    case MtpUsbReadabilityIssue::none:
        co_return;
    case MtpUsbReadabilityIssue::djiRcUnsupported:
        co_await _showDjiRcMtpUnsupportedDialog();
        co_return;
    case MtpUsbReadabilityIssue::blockedByApps:
        co_await _showMtpAccessBlockedDialog(_mtpBlockersFor(device));
        co_return;
    case MtpUsbReadabilityIssue::needsUsbReenumeration:
        co_await _showMtpAccessBlockedDialog(_mtpBlockersFor(device), true);
        co_return;
    case MtpUsbReadabilityIssue::likelyNotFileTransfer:
        if (_mtpPhoneInFileTransferMode(_mtpBlockersFor(device)))
            co_await _showMtpPhoneLockedHintDialog();
        else if (_isLikelyAndroidGenericMtp(device))
            co_await _showMtpModeHintDialog();
        else
            co_await _showMtpUnreadableHintDialog();
        co_return;
    }
}

namespace {

DialogRequest simpleDialog(const QString &kind, const QString &titleKey, const QString &body, const QString &buttonKey,
                           bool filled)
{
    DialogRequest request;
    request.kind = kind;
    request.title = trKey(titleKey);
    request.body = body;
    DialogAction action{buttonKey, trKey(buttonKey)};
    action.emphasized = filled;
    action.textButton = !filled;
    request.actions = {action};
    request.extra.insert(QStringLiteral("width"), 560);
    return request;
}

} // namespace

bool HomePageState::_refreshDevicesButtonShown() const
{
    return !(_smartMode && _autoUsbRefreshEnabled && !_autoRefreshPaused);
}

bool HomePageState::_mtpPhoneInFileTransferMode(const QList<UsbBlockingProcess> &blockers) const
{
    const QStringList &words = const_cast<HomePageState *>(this)->usbPlatform().mtpProgramWords();
    for (const UsbBlockingProcess &b : blockers) {
        const QString lower = b.label.toLower();
        if (std::any_of(words.cbegin(), words.cend(), [&](const QString &w) { return lower.contains(w); }))
            return true;
    }
    // The bridge only reports a phone it cannot open when the phone offers MTP.
    return std::any_of(_lastRefreshScanErrors.cbegin(), _lastRefreshScanErrors.cend(), [](const auto &e) {
        return e.first == ConnectionType::mtp && _isMtpDetectedButUnreadableError(e.second);
    });
}

QCoro::Task<void> HomePageState::_showMtpUnreadableHintDialog()
{
    if (!_mounted || _mtpUnreadableHintDialogOpen)
        co_return;
    // Without the Refresh button the list follows the phone by itself.
    const QString body = trKey(_refreshDevicesButtonShown() ? QStringLiteral("mtpUnreadableHintBody")
                                                            : QStringLiteral("mtpUnreadableHintBodyAutoRefresh"));
    co_await showFlaggedDialog(*this, &HomePageState::_mtpUnreadableHintDialogOpen,
                               simpleDialog(QStringLiteral("mtpUnreadableHint"), QStringLiteral("mtpNotReadableTitle"),
                                            body, QStringLiteral("close"), false));
}

QCoro::Task<void> HomePageState::_showMtpPhoneLockedHintDialog()
{
    if (!_mounted || _mtpModeHintDialogOpen)
        co_return;
    const QString body = trKey(QStringLiteral("mtpPhoneLockedHintBody")) + QStringLiteral("\n\n") +
                         trKey(_refreshDevicesButtonShown() ? QStringLiteral("usbThenPressRefresh")
                                                            : QStringLiteral("usbThenFoundByItself"));
    co_await showFlaggedDialog(*this, &HomePageState::_mtpModeHintDialogOpen,
                               simpleDialog(QStringLiteral("mtpPhoneLockedHint"), QStringLiteral("mtpNotReadableTitle"),
                                            body, QStringLiteral("close"), false));
}

QCoro::Task<void> HomePageState::_showMtpModeHintDialog()
{
    if (!_mounted || _mtpModeHintDialogOpen)
        co_return;
    co_await showFlaggedDialog(*this, &HomePageState::_mtpModeHintDialogOpen,
                               simpleDialog(QStringLiteral("mtpModeHint"), QStringLiteral("usbModeCheck"),
                                            trKey(QStringLiteral("mtpModeHintBody")), QStringLiteral("close"), false));
}

QCoro::Task<void> HomePageState::_showDjiRcMtpUnsupportedDialog()
{
    if (!_mounted || _mtpUnreadableHintDialogOpen)
        co_return;
    co_await showFlaggedDialog(*this, &HomePageState::_mtpUnreadableHintDialogOpen,
                               simpleDialog(QStringLiteral("djiRcMtpUnsupported"), QStringLiteral("djiRcNotSupported"),
                                            trKey(QStringLiteral("djiRcUnsupportedBody")), QStringLiteral("close"), false));
}

QCoro::Task<void> HomePageState::_showSensitiveUsbAppsWarningDialog(QStringList names)
{
    if (!_mounted || names.isEmpty())
        co_return;
    const TextParams params{{QStringLiteral("list"), bulletList(names)}};
    DialogRequest request = simpleDialog(QStringLiteral("sensitiveUsbApps"), QStringLiteral("sensitiveAppsDetected"),
                                         trKey(QStringLiteral("sensitiveAppsWarningBody"), params), QStringLiteral("ok"),
                                         true);
    co_await _ui->showDialog(std::move(request));
}

QCoro::Task<void> HomePageState::_showMtpAccessBlockedDialog(QList<UsbBlockingProcess> blockers, bool usbReenumerationHint)
{
    if (_mtpAccessDialogOpen || !_mounted)
        co_return;
    UsbDiagnosisPlatform &platform = usbPlatform();
    const QStringList labels = _summarizeUsbBlockingProcesses(blockers);
    QStringList ownerLabels;
    QStringList appLabels;
    QStringList otherLabels;
    for (const QString &label : labels) {
        const QString lower = label.toLower();
        if (isUsbOwnerLabel(label))
            ownerLabels.append(label);
        else if (std::any_of(platform.likelyAppWords().cbegin(), platform.likelyAppWords().cend(),
                             [&](const QString &w) { return lower.contains(w); }))
            appLabels.append(label);
        else
            otherLabels.append(label);
    }
    const bool hasPrimary = !ownerLabels.isEmpty() || !appLabels.isEmpty();
    const bool preview = _hasPreviewBlocker(blockers);
    const QStringList closable = _closableUsbAppsFromBlockers(blockers);

    DialogRequest request;
    request.kind = QStringLiteral("mtpAccessBlocked");
    request.title = trKey(QStringLiteral("mtpDetectedNotAccessible"));
    request.extra.insert(QStringLiteral("width"), 620);
    // One banner says what is wrong and, when known, why; the rest are the steps and the list.
    DialogBlock banner = box(hasPrimary ? DialogColorRole::warning : DialogColorRole::error, DialogIcon::usbOff,
                             trKey(QStringLiteral("mtpAccessBlockedIntro")));
    QStringList why;
    if (!ownerLabels.isEmpty())
        why.append(trKey(QStringLiteral("mtpUsbOwnerLikelyCause")));
    if (usbReenumerationHint)
        why.append(trKey(QStringLiteral("mtpReenumerationHintBody")));
    banner.detail = why.join(QLatin1Char('\n'));
    request.blocks.append(banner);
    request.blocks.append(textBlock(trKey(blockers.isEmpty() ? QStringLiteral("mtpAccessBlockedNoProcessIdentified")
                                                             : QStringLiteral("mtpAccessBlockedDetectedProcesses")),
                                    true, DialogBlock::Kind::heading));
    if (labels.isEmpty()) {
        request.blocks.append(textBlock(trKey(QStringLiteral("mtpAccessBlockedUnknownProcess"))));
    } else {
        DialogBlock chips;
        chips.kind = DialogBlock::Kind::chips;
        for (const QString &label : ownerLabels + appLabels)
            chips.chips.append({localizedBlockerName(label), true});
        for (const QString &label : otherLabels)
            chips.chips.append({localizedBlockerName(label), false});
        request.blocks.append(chips);
    }
    if (preview) {
        QString hint;
        if (!platform.isMacos())
            hint = QStringLiteral("mtpAccessBlockedGvfsHint");
        else if (_refreshDevicesButtonShown())
            hint = QStringLiteral("mtpAccessBlockedApplePreviewHint");
        else
            hint = QStringLiteral("mtpAccessBlockedApplePreviewHintAutoRefresh");
        request.blocks.append(textBlock(trKey(hint)));
    }
    request.blocks.append(textBlock(trKey(QStringLiteral("mtpAccessBlockedCloseAppsAndRefresh"))));
    // A phone that an MTP program holds is in File transfer mode already.
    if (!_mtpPhoneInFileTransferMode(blockers))
        request.blocks.append(textBlock(trKey(QStringLiteral("usbModeCheck")) + QStringLiteral(": ") +
                                        trKey(QStringLiteral("helpMtpBullet1"))));
    request.blocks.append(textBlock(trKey(QStringLiteral("appsToCloseIfOpen")) + QLatin1Char(':'), true));
    request.blocks.append(textBlock(platform.isMacos() ? kMacosAppsToClose : trKey(QStringLiteral("appsToCloseListLinux"))));
    request.blocks.append(textBlock(trKey(QStringLiteral("mtpAccessBlockedReconnectCableNote"))));

    if (!closable.isEmpty()) {
        DialogAction closeApps{QStringLiteral("closeBlockingApps"), trKey(QStringLiteral("closeBlockingApps"))};
        closeApps.emphasized = true;
        request.actions.append(closeApps);
    }
    DialogAction close{QStringLiteral("close"), trKey(QStringLiteral("close"))};
    close.textButton = true;
    request.actions.append(close);

    QPointer<HomePageState> self(this);
    const DialogAnswer answer = co_await showFlaggedDialog(*this, &HomePageState::_mtpAccessDialogOpen, request);
    if (!self || answer.actionId != QStringLiteral("closeBlockingApps"))
        co_return;
    co_await _closeBlockingAppsAction(blockers);
}

QCoro::Task<void> HomePageState::_closeBlockingAppsAction(QList<UsbBlockingProcess> blockers)
{
    QPointer<HomePageState> self(this);
    const QStringList closable = _closableUsbAppsFromBlockers(blockers);
    const QStringList sensitive = _sensitiveUsbAppsFromBlockers(blockers);
    const std::optional<Device> chosen = _selectedMtpEntry() ? _selectedMtpEntry() : _selectedDevice;
    const std::optional<QString> key = chosen ? std::optional<QString>(_deviceKey(*chosen)) : std::nullopt;
    QSet<QString> before;
    for (const Device &d : _devices)
        before.insert(_deviceStableIdentity(d));

    auto anyReadable = [this] {
        return std::any_of(_devices.cbegin(), _devices.cend(),
                           [this](const Device &d) { return _isReadableViaAdbOrMtp(d, _mtpReadabilityIssues); });
    };

    QStringList closed;
    bool stopped = false;
    for (const QString &name : closable) {
        const QStringList single{name};
        const bool confirmed = co_await _confirmCloseUsbApps(single);
        if (!self)
            co_return;
        if (!confirmed)
            continue;
        closed.append(name);
        // The pids behind a name can change between rounds: prefer what the last scan found.
        QList<UsbBlockingProcess> current = key ? _mtpBlockersByDevice.value(*key) : QList<UsbBlockingProcess>{};
        if (current.isEmpty())
            current = blockers;
        co_await _closeUsbApps(single, current);
        if (!self)
            co_return;
        co_await _refreshDevices();
        if (!self)
            co_return;
        co_await _refreshDjiFlyCheckState();
        if (!self)
            co_return;
        const bool newDevice = std::any_of(_devices.cbegin(), _devices.cend(),
                                           [&](const Device &d) { return !before.contains(_deviceStableIdentity(d)); });
        // The phone may now be listed under its readable route instead of its placeholder.
        const bool samePhoneReadable = chosen && _selectedDevice && _isSamePhone(*_selectedDevice, *chosen)
                                       && _isReadableViaAdbOrMtp(*_selectedDevice, _mtpReadabilityIssues);
        if ((key && _isDeviceNowReadableByKey(*key)) || samePhoneReadable) {
            _log(QStringLiteral("MTP became readable after closing \"") + name +
                 QStringLiteral("\". Stop closing additional apps."));
            stopped = true;
            break;
        }
        if (newDevice && anyReadable()) {
            _log(QStringLiteral("Device state changed after closing \"") + name +
                 QStringLiteral("\" and a new readable device appeared. Stop closing additional apps."));
            stopped = true;
            break;
        }
    }
    if (!closed.isEmpty())
        _log(QStringLiteral("Requested close for possible USB blockers: ") + closed.join(QStringLiteral(", ")));
    if (closed.isEmpty() || !stopped) {
        co_await _refreshDevices();
        if (!self)
            co_return;
    }
    const bool reenumeration =
        (key && _mtpIssueForDeviceKey(*key) == MtpUsbReadabilityIssue::needsUsbReenumeration) ||
        (_selectedDevice && _mtpReadabilityIssueFor(*_selectedDevice) == MtpUsbReadabilityIssue::needsUsbReenumeration);
    if (!anyReadable() && !sensitive.isEmpty() && !reenumeration)
        co_await _showSensitiveUsbAppsWarningDialog(sensitive);
}

QCoro::Task<bool> HomePageState::_confirmCloseUsbApps(QStringList names)
{
    if (!_mounted || _closeUsbAppsDialogOpen)
        co_return false;
    DialogRequest request;
    request.kind = QStringLiteral("closeUsbApps");
    request.title = trKey(QStringLiteral("closeUsbAppsTitle"));
    const TextParams params{{QStringLiteral("list"), bulletList(names)}};
    request.body = trKey(QStringLiteral("closeUsbAppsBody"), params);
    request.extra.insert(QStringLiteral("width"), 560);
    DialogAction no{QStringLiteral("no"), trKey(QStringLiteral("no"))};
    no.textButton = true;
    DialogAction yes{QStringLiteral("yesCloseApps"), trKey(QStringLiteral("yesCloseApps"))};
    yes.emphasized = true;
    request.actions = {no, yes};
    const DialogAnswer answer = co_await showFlaggedDialog(*this, &HomePageState::_closeUsbAppsDialogOpen, request);
    co_return answer.actionId == QStringLiteral("yesCloseApps");
}

QCoro::Task<void> HomePageState::_closeUsbApps(QStringList names, QList<UsbBlockingProcess> blockers)
{
    usbPlatform();
    const std::shared_ptr<UsbDiagnosisPlatform> platform = _usbPlatform;
    QPointer<HomePageState> self(this);
    QString serial;
    if (_selectedDevice)
        serial = _mtpSerialFromDeviceId(_selectedDevice->id).value_or(QString());
    for (const QString &name : names) {
        co_await platform->closeApp(name, blockers, serial);
        if (!self)
            co_return;
        if (platform->isCameraUsbStackApp(name))
            co_await _nudgeMtpStackAfterCameraAppClose(name);
        if (!self)
            co_return;
    }
}

QCoro::Task<void> HomePageState::_nudgeMtpStackAfterCameraAppClose(QString name)
{
    usbPlatform();
    const std::shared_ptr<UsbDiagnosisPlatform> platform = _usbPlatform;
    if (!platform->isCameraUsbStackApp(name))
        co_return;
    _lastCameraUsbStackAppClosedAt = _clock->now();
    if (platform->isMacos()) {
        co_await platform->killPtpcameraSilently();
        co_await platform->killImageCaptureExtensionSilently();
    }
    const DeviceTransportPtr transport = transportFor(_transports, ConnectionType::mtp);
    if (!transport)
        co_return;
    // Asking for devices again once the program is gone makes the USB stack let go of it.
    for (int i = 1; i <= 3; ++i) {
        co_await platform->sleep(i * 260);
        try {
            co_await transport->getConnectedDevices();
        } catch (...) {
        }
    }
}

QStringList HomePageState::_closableUsbAppsFromBlockers(const QList<UsbBlockingProcess> &blockers) const
{
    QStringList names;
    auto add = [&](const std::optional<QString> &name) {
        if (name && !names.contains(*name))
            names.append(*name);
    };
    for (const auto &b : blockers) {
        if (isUsbOwnerLabel(b.label))
            add(_blockerToClosableAppName(b.label));
    }
    for (const auto &b : blockers) {
        if (!isUsbOwnerLabel(b.label))
            add(_blockerToClosableAppName(b.label));
    }
    QStringList lowerLabels;
    for (const auto &b : blockers)
        lowerLabels.append(b.label.toLower());
    const QString joined = lowerLabels.join(QStringLiteral(" | "));
    for (const QString &name : const_cast<HomePageState *>(this)->usbPlatform().closableNames()) {
        if (!names.contains(name) && joined.contains(name.toLower()))
            names.append(name);
    }
    return names;
}

QStringList HomePageState::_sensitiveUsbAppsFromBlockers(const QList<UsbBlockingProcess> &blockers) const
{
    QStringList lowerLabels;
    for (const auto &b : blockers)
        lowerLabels.append(b.label.toLower());
    const QString joined = lowerLabels.join(QStringLiteral(" | "));
    QStringList names;
    for (const QString &name : const_cast<HomePageState *>(this)->usbPlatform().sensitiveNames()) {
        if (joined.contains(name.toLower()))
            names.append(name);
    }
    return names;
}

std::optional<QString> HomePageState::_blockerToClosableAppName(const QString &label) const
{
    return const_cast<HomePageState *>(this)->usbPlatform().blockerToClosableAppName(label);
}

void HomePageState::_dismissMtpAccessDialogOnNewDevice(const QList<Device> &devices, const QSet<QString> &previousIdentities)
{
    if (!_mtpAccessDialogOpen || !_mounted)
        return;
    const bool newDevice = std::any_of(devices.cbegin(), devices.cend(), [&](const Device &d) {
        return !previousIdentities.contains(_deviceStableIdentity(d));
    });
    if (!newDevice)
        return;
    // After the frame that shows the new list has been drawn.
    QTimer::singleShot(0, this, [this] {
        if (!_mounted || !_mtpAccessDialogOpen || !_ui->canPopRoute())
            return;
        _ui->popRoute();
        _log(QStringLiteral("Closing \"MTP detected but not accessible\" dialog automatically: a new connected device "
                            "was detected."));
    });
}

// ---- iOS driver dialogs (not part of this build yet) ---------------------------------------

} // namespace zelvo
