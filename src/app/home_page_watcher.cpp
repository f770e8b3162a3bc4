// The automatic USB refresh: a short timer compares what the transports report with the list
// seen last and refreshes only on a change. It pauses itself after a quiet period so that USB
// tools do not run for ever on an idle machine; any click or manual refresh wakes it again.
// Also the repaint that keeps relative times current and the warning about pressing Refresh
// too often.
#include "app/home_page_state.h"

#include "app/detached_task.h"
#include "app/home_texts.h"

#include <QDebug>

#include <algorithm>

namespace zelvo {

namespace {
constexpr int kForegroundTickMs = 4000;
constexpr int kBackgroundTickMs = 8000;
// At 4 s a tick, 80 s is about twenty unchanged looks before the watcher pauses; in the background
// 40 s at 8 s a tick is about five.
constexpr qint64 kForegroundQuietLimitMs = 80 * 1000;
constexpr qint64 kBackgroundQuietLimitMs = 40 * 1000;
constexpr int kRelativeTimeRepaintMs = 60 * 1000;
constexpr qint64 kRapidRefreshWindowMs = 25 * 1000;
constexpr int kRapidRefreshThreshold = 5;
constexpr qint64 kRapidRefreshWarningGapMs = 20 * 1000;

// A set drops order and repeats, so "a|| b ||a" and "b||a" give the same parts. An empty signature
// gives an empty set.
QSet<QString> signatureParts(const QString &signature)
{
    QSet<QString> parts;
    for (const QString &part : signature.split(QStringLiteral("||"))) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            parts.insert(trimmed);
    }
    return parts;
}

QString joinedOrDash(QSet<QString> set)
{
    if (set.isEmpty())
        return QStringLiteral("-");
    QStringList list(set.cbegin(), set.cend());
    // QSet has no fixed iteration order; sorting keeps log lines for the same devices identical.
    std::sort(list.begin(), list.end());
    return list.join(QStringLiteral(", "));
}
} // namespace

// Null selects the system clock. The quiet period restarts because a time taken from the previous
// clock cannot be compared with the new one's.
void HomePageState::setClock(Clock *clock)
{
    _clock = clock ? clock : &Clock::system();
    _lastActivityAt = _clock->now();
}

// Starts, restarts or stops the watcher according to the flags, so callers set
// _autoUsbRefreshEnabled and _autoRefreshPaused first. The old timer goes in every case, which
// leaves at most one running.
void HomePageState::_startAutoDeviceRefreshWatcher()
{
    if (_autoRefreshTimer) {
        // The tick that pauses the watcher runs inside this timer's own timeout: let Qt delete
        // it once the signal has returned.
        _autoRefreshTimer->stop();
        _autoRefreshTimer->deleteLater();
        _autoRefreshTimer = nullptr;
    }
    if (!_autoUsbRefreshEnabled || _autoRefreshPaused)
        return;
    ClockTimer *timer = _clock->createTimer(this);
    connect(timer, &ClockTimer::timeout, this, [this] {
        runDetached(_runAutoDeviceRefreshTick(), QStringLiteral("[AUTO_USB] watcher tick failed"));
    });
    // The interval is fixed here: a change of _appInForeground alters the pace only when this
    // method runs again.
    timer->start(_appInForeground ? kForegroundTickMs : kBackgroundTickMs);
    _autoRefreshTimer = timer;
}

QCoro::Task<QString> HomePageState::_buildConnectedDevicesSignatureFromTransports()
{
    // A copy, because the loop suspends at each co_await and _transports may be changed before it
    // resumes.
    const TransportTable table = _transports;
    if (table.isEmpty())
        co_return QString();
    QList<Device> all;
    QList<PendingDevice> pending;
    for (const auto &entry : table) {
        try {
            // If this throws, the pending devices of the same transport are skipped too, while the
            // other transports still count.
            all.append(co_await entry.second->getConnectedDevices());
            pending.append(entry.second->pendingDevices());
        } catch (const std::exception &) {
            // Left out: the signature then differs and the refresh reports the failure.
        }
    }
    co_return _watcherSignature(all, pending);
}

QCoro::Task<void> HomePageState::_runAutoDeviceRefreshTick()
{
    // Another tick can arrive while one is suspended in a co_await; _autoRefreshTickRunning turns
    // it away. A skipped tick is not queued.
    if (!_mounted || !_startupComplete || !_autoUsbRefreshEnabled || _autoRefreshPaused || _autoRefreshTickRunning
        || _isRefreshingDevices || _deviceBackgroundFetchesPaused || _isSending || _isDownloading) {
        co_return;
    }
    // The page may be destroyed during a co_await, so self is tested before members are touched
    // again.
    QPointer<HomePageState> self(this);
    _autoRefreshTickRunning = true;
    // The exception is held until _autoRefreshTickRunning is cleared. Left set, that flag would
    // make every later tick return at the guard.
    std::exception_ptr failure;
    try {
        const QString live = co_await _buildConnectedDevicesSignatureFromTransports();
        if (self && _mounted) {
            if (live == _lastAutoWatcherSignature)
                _retryLockedSelectedDevice();
            if (live == _lastAutoWatcherSignature) {
                const bool foreground = _appInForeground;
                const qint64 limitMs = foreground ? kForegroundQuietLimitMs : kBackgroundQuietLimitMs;
                const qint64 quietMs = _lastActivityAt.msecsTo(_clock->now());
                // A phone waiting for "Allow", offline, or a locked iPhone turns usable without
                // any USB event: the watcher keeps looking while one is listed.
                const bool waitingForAPhone = !_pendingDevices.isEmpty()
                                              || (_selectedDevice && _deviceStateFor(*_selectedDevice) == DeviceState::locked);
                // In the foreground, 79 s without activity keeps the watcher going and 80 s pauses
                // it, unless a phone is being waited for.
                if (quietMs >= limitMs && !waitingForAPhone) {
                    _autoRefreshPaused = true;
                    _repaint();
                    // With the paused flag already set, this call only removes the timer and
                    // creates no new one.
                    _startAutoDeviceRefreshWatcher();
                    _log(trKey(QStringLiteral("autoUsbRefreshPausedAfterNoChanges"),
                               {{QStringLiteral("seconds"), QString::number(limitMs / 1000)}}));
                }
            } else {
                const QString previous = _lastAutoWatcherSignature;
                qDebug().noquote() << QStringLiteral("[AUTO_USB] signature changed\nprev=") + previous
                                              + QStringLiteral("\nlive=") + live + QLatin1Char('\n')
                                              + _describeSignatureDiff(previous, live);
                _log(QStringLiteral("USB change detected. Refreshing devices automatically..."));
                _lastActivityAt = _clock->now();
                co_await _refreshDevices();
                if (self)
                    _unchangedRefreshStreak = 0;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        _autoRefreshTickRunning = false;
    if (failure)
        std::rethrow_exception(failure);
}

// "A||B" followed by "B||C" gives added=C removed=A. If only the order differs, both sides read
// "-".
QString HomePageState::_describeSignatureDiff(const QString &previous, const QString &live)
{
    const QSet<QString> before = signatureParts(previous);
    const QSet<QString> now = signatureParts(live);
    return QStringLiteral("[AUTO_USB] added=") + joinedOrDash(now - before) + QStringLiteral(" removed=")
           + joinedOrDash(before - now);
}

// The activity time moves even when nothing is paused, which postpones the next pause. Waking only
// restarts the timer, so the first look comes one full interval later.
void HomePageState::_markUserActivity()
{
    _lastActivityAt = _clock->now();
    if (_autoUsbRefreshEnabled && _autoRefreshPaused) {
        _autoRefreshPaused = false;
        _repaint();
        _startAutoDeviceRefreshWatcher();
    }
}

void HomePageState::_setAutoUsbRefreshEnabled(bool enabled)
{
    if (enabled == _autoUsbRefreshEnabled)
        return;
    _autoUsbRefreshEnabled = enabled;
    // Cleared in both directions, so switching on never starts in a paused state left from before.
    _autoRefreshPaused = false;
    _repaint();
    _persistAutoUsbRefreshPreference();
    _startAutoDeviceRefreshWatcher();
    if (enabled) {
        // Renewed before the immediate tick: with an old time, that tick could find the quiet
        // limit exceeded and pause the watcher at once.
        _lastActivityAt = _clock->now();
        runDetached(_runAutoDeviceRefreshTick(), QStringLiteral("[AUTO_USB] watcher tick failed"));
    }
}

// Counts presses in a sliding 25 s window. Presses at 0, 5, 10, 15, 20 and 24 s make six, above
// the threshold of five, so the last one warns. A press at 26 s drops the first but still leaves
// six; it stays silent because the last warning was 2 s ago.
void HomePageState::_trackRapidRefreshesAndWarnIfNeeded()
{
    const QDateTime now = _clock->now();
    _manualRefreshTimes.append(now);
    _manualRefreshTimes.removeIf(
        [&](const QDateTime &pressed) { return pressed.msecsTo(now) > kRapidRefreshWindowMs; });
    if (_manualRefreshTimes.size() <= kRapidRefreshThreshold)
        return;
    if (_lastRapidRefreshWarningAt && _lastRapidRefreshWarningAt->msecsTo(now) < kRapidRefreshWarningGapMs)
        return;
    _lastRapidRefreshWarningAt = now;
    _log(QStringLiteral("Frequent refresh detected. MTP can fail if Google Drive or Apple Preview is using USB resources."));
    // The log line repeats after each gap, but the dialog opens only when none is showing. The
    // flag is set before the coroutine starts, so a further press cannot open a second one.
    if (!_rapidRefreshWarningShown && _mounted && _ui) {
        _rapidRefreshWarningShown = true;
        runDetached(_showRapidRefreshDialog(), QStringLiteral("[UI] Rapid refresh dialog failed"));
    }
}

QCoro::Task<void> HomePageState::_showRapidRefreshDialog()
{
    QPointer<HomePageState> self(this);
    DialogRequest request;
    request.kind = QStringLiteral("rapidRefreshWarning");
    request.title = trKey(QStringLiteral("deviceNotFoundTitle"));
    request.body = trKey(QStringLiteral("deviceNotFoundBody"));
    request.actions = {DialogAction{QStringLiteral("close"), trKey(QStringLiteral("close"))}};
    request.extra.insert(QStringLiteral("width"), 520);
    try {
        co_await _ui->showDialog(request);
    } catch (...) {
        // Cleared on failure as well as on normal closing; otherwise the dialog could not appear
        // again for this page.
        if (self)
            _rapidRefreshWarningShown = false;
        throw;
    }
    if (self)
        _rapidRefreshWarningShown = false;
}

// Calling this again replaces the timer, so repaints do not multiply.
void HomePageState::_startRelativeTimeRefresh()
{
    if (_relativeTimeTimer) {
        _relativeTimeTimer->stop();
        _relativeTimeTimer->deleteLater();
        _relativeTimeTimer = nullptr;
    }
    ClockTimer *timer = _clock->createTimer(this);
    // Relative times ("5 minutes ago") are computed on every repaint; nothing else changes.
    connect(timer, &ClockTimer::timeout, this, [this] {
        if (_mounted)
            _repaint();
    });
    timer->start(kRelativeTimeRepaintMs);
    _relativeTimeTimer = timer;
}

} // namespace zelvo
