#pragma once
// A clock that moves only when the test says so. Timers created on it fire, in due order,
// while advance() crosses their due times; each timeout runs synchronously.

#include "core/platform/clock.h"

#include <QList>
#include <QPointer>

namespace zelvo::test {

class FakeClock;

class FakeClockTimer : public ClockTimer {
    Q_OBJECT
public:
    FakeClockTimer(FakeClock *clock, QObject *parent) : ClockTimer(parent), _clock(clock) {}

    void start(int intervalMs) override;
    void stop() override { _active = false; }
    bool isActive() const override { return _active; }
    int interval() const override { return _interval; }
    void setSingleShot(bool singleShot) override { _singleShot = singleShot; }
    bool isSingleShot() const override { return _singleShot; }

private:
    friend class FakeClock;
    FakeClock *_clock;
    bool _active = false;
    bool _singleShot = false;
    int _interval = 0;
    QDateTime _due;
};

class FakeClock : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0)));

    QDateTime now() const override { return _now; }
    ClockTimer *createTimer(QObject *parent) override;

    // Moves time forward, firing every timer that falls due on the way.
    void advance(qint64 ms);
    void advanceSeconds(double seconds) { advance(qint64(seconds * 1000)); }

    // Active timers created on this clock, oldest first.
    QList<FakeClockTimer *> activeTimers() const;
    // Active timers with the given interval.
    int activeTimersWithInterval(int intervalMs) const;

private:
    QDateTime _now;
    QList<QPointer<FakeClockTimer>> _timers;
};

} // namespace zelvo::test
