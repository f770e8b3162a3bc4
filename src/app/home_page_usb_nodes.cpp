// Plugging a phone in while the USB watcher has paused itself would go unnoticed until the next
// click. On Linux the kernel's device nodes tell us at once and cost nothing while idle, so a
// change there wakes the watcher and checks the transports right away.
#include "app/detached_task.h"
#include "app/home_page_state.h"

#include <QDebug>

namespace zelvo {

namespace {
// Device nodes of one plug come in a burst (the device, then its interfaces' drivers settle).
constexpr int kUsbNodeSettleMs = 400;
} // namespace

void HomePageState::_startUsbDeviceNodeWatch()
{
    if (usbDeviceNodeRoot.isEmpty() || _usbDeviceNodeWatcher)
        return;
    auto *watcher = new UsbDeviceNodeWatcher(usbDeviceNodeRoot, this);
    if (!watcher->start()) {
        qDebug().noquote() << "[AUTO_USB] USB device nodes cannot be watched in" << usbDeviceNodeRoot;
        delete watcher;
        return;
    }
    auto *settle = new QTimer(this);
    settle->setSingleShot(true);
    settle->setInterval(kUsbNodeSettleMs);
    connect(settle, &QTimer::timeout, this, &HomePageState::_onUsbDeviceNodesChanged);
    connect(watcher, &UsbDeviceNodeWatcher::changed, settle, qOverload<>(&QTimer::start));
    _usbDeviceNodeWatcher = watcher;
    _usbDeviceNodeSettleTimer = settle;
}

void HomePageState::_onUsbDeviceNodesChanged()
{
    if (!_mounted || !_autoUsbRefreshEnabled)
        return;
    // A plug counts as activity: the quiet period starts again from here.
    _lastActivityAt = clock().now();
    if (_autoRefreshPaused) {
        _autoRefreshPaused = false;
        _repaint();
        _log(QStringLiteral("USB device change detected. Auto USB refresh resumed."));
        _startAutoDeviceRefreshWatcher();
    }
    // A node came or went: that is a change already, so the device list is refreshed at once
    // instead of first asking every transport whether anything changed (which would cost the
    // same scans twice before the phone is listed). Busy moments are left to the next tick.
    if (!_startupComplete || _autoRefreshTickRunning || _isRefreshingDevices || _deviceBackgroundFetchesPaused
        || _isSending || _isDownloading) {
        return;
    }
    _log(QStringLiteral("USB device list changed. Refreshing devices..."));
    QPointer<HomePageState> self(this);
    runDetached([](QPointer<HomePageState> state) -> QCoro::Task<void> {
        co_await state->_refreshDevices();
        if (state)
            state->_unchangedRefreshStreak = 0;
    }(self), QStringLiteral("[AUTO_USB] device refresh failed"));
}

} // namespace zelvo
