/*
 * Turns waiting into arithmetic: start() stores a due time, and advance() jumps from one due time
 * to the next, emitting timeouts without an event loop.
 */
#include "support/fake_clock.h"

namespace zelvo::test {

void FakeClockTimer::start(int intervalMs)
{
    _interval = intervalMs;
    _active = true;
    _due = _clock->now().addMSecs(intervalMs);
}

FakeClock::FakeClock(QDateTime start) : _now(std::move(start)) {}

ClockTimer *FakeClock::createTimer(QObject *parent)
{
    auto *timer = new FakeClockTimer(this, parent);
    _timers.append(timer);
    return timer;
}

void FakeClock::advance(qint64 ms)
{
    const QDateTime target = _now.addMSecs(ms);
    // The search starts over after each timeout, because a handler may start, stop or delete
    // timers. A repeating 400 ms timer fires at 400 and 800 during advance(1000).
    for (;;) {
        FakeClockTimer *next = nullptr;
        for (const auto &timer : std::as_const(_timers)) {
            if (timer && timer->_active && timer->_due <= target && (!next || timer->_due < next->_due))
                next = timer;
        }
        if (!next)
            break;
        _now = next->_due;
        // Updated before the emit, so start() or stop() in a handler has the last word. The 1 ms
        // minimum keeps a zero interval from looping forever.
        if (next->_singleShot)
            next->_active = false;
        else
            next->_due = _now.addMSecs(qMax(1, next->_interval));
        Q_EMIT next->timeout();
    }
    _now = target;
}

QList<FakeClockTimer *> FakeClock::activeTimers() const
{
    QList<FakeClockTimer *> result;
    for (const auto &timer : _timers) {
        if (timer && timer->_active)
            result.append(timer);
    }
    return result;
}

int FakeClock::activeTimersWithInterval(int intervalMs) const
{
    int count = 0;
    for (auto *timer : activeTimers()) {
        if (timer->interval() == intervalMs)
            ++count;
    }
    return count;
}

} // namespace zelvo::test
