/*
 * Implements Clock with the system's wall clock and wraps QTimer as a ClockTimer, so code written
 * against the two interfaces runs on real time.
 */
#include "core/platform/clock.h"

#include <QTimer>

namespace zelvo {

namespace {

class SystemClockTimer : public ClockTimer {
public:
    // The QTimer is a child of this object and is destroyed with it; its timeout is passed on as
    // the ClockTimer signal.
    explicit SystemClockTimer(QObject *parent) : ClockTimer(parent), _timer(new QTimer(this))
    {
        connect(_timer, &QTimer::timeout, this, &ClockTimer::timeout);
    }

    void start(int intervalMs) override { _timer->start(intervalMs); }
    void stop() override { _timer->stop(); }
    bool isActive() const override { return _timer->isActive(); }
    int interval() const override { return _timer->interval(); }
    void setSingleShot(bool singleShot) override { _timer->setSingleShot(singleShot); }
    bool isSingleShot() const override { return _timer->isSingleShot(); }

private:
    QTimer *_timer;
};

class SystemClock : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    ClockTimer *createTimer(QObject *parent) override { return new SystemClockTimer(parent); }
};

} // namespace

Clock &Clock::system()
{
    // Created on first use and shared by all callers; the language makes this initialisation
    // thread-safe.
    static SystemClock clock;
    return clock;
}

} // namespace zelvo
