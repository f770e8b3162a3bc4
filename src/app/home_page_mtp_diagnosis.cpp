// Why an MTP device that USB shows cannot be read. The classification rules are complete; the
// USB registry scan, the search for blocking programs and the explanation dialogs do not exist
// in this build yet and answer "nothing found".
#include "app/home_page_state.h"

#include <algorithm>

namespace zelvo {

QCoro::Task<QList<IoregAndroidMtpDevice>> HomePageState::_scanAndroidMtpDevicesFromIoreg()
{
    co_return QList<IoregAndroidMtpDevice>{};
}

QCoro::Task<QList<UsbBlockingProcess>> HomePageState::_detectMtpBlockingProcesses()
{
    co_return QList<UsbBlockingProcess>{};
}

bool HomePageState::_hasStrongMtpBlockerSignals(const QList<UsbBlockingProcess> &blockers)
{
    // Cloud-sync clients and the camera daemon alone do not hold the device.
    static const QStringList strong = {
        QStringLiteral("apple preview"), QStringLiteral("image capture"), QStringLiteral("photos"),
        QStringLiteral("openmtp"),       QStringLiteral("android file transfer"), QStringLiteral("macdroid"),
        QStringLiteral("litchi hub bridge"),
    };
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

QStringList HomePageState::_summarizeUsbBlockingProcesses(const QList<UsbBlockingProcess> &blockers)
{
    QStringList labels;
    for (const auto &b : blockers) {
        if (!labels.contains(b.label))
            labels.append(b.label);
    }
    return labels;
}

bool HomePageState::_hasPreviewBlocker(const QList<UsbBlockingProcess> &blockers)
{
    return std::any_of(blockers.cbegin(), blockers.cend(),
                       [](const UsbBlockingProcess &b) { return b.label == QStringLiteral("Apple Preview"); });
}

bool HomePageState::_isMtpDetectedButUnreadableError(const QString &errorText)
{
    return errorText.contains(QStringLiteral("MTP_DETECTED_BUT_UNREADABLE"));
}

QCoro::Task<void> HomePageState::_showMtpAccessBlockedDialog(QList<UsbBlockingProcess>, bool)
{
    co_return;
}

void HomePageState::_dismissMtpAccessDialogOnNewDevice(const QList<Device> &, const QSet<QString> &) {}

} // namespace zelvo
