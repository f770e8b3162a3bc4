#pragma once
// The time source of the home controller: "now" and the timers that fire on it. The program
// uses the system clock; tests drive a manual one so that quiet periods and refresh windows
// can be crossed without waiting.

#include <QDateTime>
#include <QObject>

namespace zelvo {

// A timer created by a Clock. Periodic unless made single-shot; fires timeout() on the
// thread that created it.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // (Re)starts the timer; the first timeout comes one interval from now.
    virtual void start(int intervalMs) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    virtual int interval() const = 0;
    virtual void setSingleShot(bool singleShot) = 0;
    virtual bool isSingleShot() const = 0;

Q_SIGNALS:
    void timeout();
};

class Clock {
public:
    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;
    // A stopped timer owned by parent.
    virtual ClockTimer *createTimer(QObject *parent) = 0;

    // Wall-clock time and QTimer.
    static Clock &system();
};

} // namespace zelvo
