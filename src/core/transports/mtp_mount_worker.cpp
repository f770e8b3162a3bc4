#include "core/transports/mtp_mount_worker.h"

#include <QHash>

#include <QCoreApplication>
#include <QTimer>

#include <coroutine>

#include <deque>
#include <thread>

namespace zelvo::mtpmount {

bool MountGate::pass(bool changesMission)
{
    std::lock_guard lock(_mutex);
    if (_abandoned && !_changed)
        return false;
    _changed = _changed || changesMission;
    return true;
}

bool MountGate::abandon()
{
    std::lock_guard lock(_mutex);
    _abandoned = true;
    return _changed;
}

bool MountGate::abandoned() const
{
    std::lock_guard lock(_mutex);
    return _abandoned;
}

namespace {

struct Job {
    std::shared_ptr<MountGate> gate;
    std::function<void()> work;
    std::shared_ptr<MountCompletion> completion;
};

// One lane per mount. Its thread exists only while work is queued, so an idle program holds no
// thread, and a thread stuck in a call to a phone that stopped answering holds up only its own
// mount. The lanes are never freed: a stuck thread may still use its lane at exit.
struct Lane {
    std::mutex mutex;
    std::deque<Job> jobs;
    bool running = false;
};

std::shared_ptr<Lane> laneNamed(const QString &name)
{
    static std::mutex mutex;
    static auto *lanes = new QHash<QString, std::shared_ptr<Lane>>();
    std::lock_guard lock(mutex);
    auto &lane = (*lanes)[name];
    if (!lane)
        lane = std::make_shared<Lane>();
    return lane;
}

void drain(std::shared_ptr<Lane> lane)
{
    for (;;) {
        Job job;
        {
            std::lock_guard lock(lane->mutex);
            if (lane->jobs.empty()) {
                lane->running = false;
                return;
            }
            job = std::move(lane->jobs.front());
            lane->jobs.pop_front();
        }
        // Work whose caller gave up before its turn is not started at all.
        if (job.gate->pass(false))
            job.work();
        job.work = nullptr; // what it captured goes now, on this thread
        job.completion->finish();
    }
}

} // namespace

void MountCompletion::finish()
{
    {
        std::lock_guard lock(_mutex);
        _finished = true;
    }
    // Handed to the UI thread's event loop; whoever waits there is resumed from it.
    std::shared_ptr<MountCompletion> self = shared_from_this();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self] { self->resume(true); }, Qt::QueuedConnection);
}

bool MountCompletion::finished() const
{
    std::lock_guard lock(_mutex);
    return _finished;
}

void MountCompletion::resume(bool finished)
{
    // UI thread only: the first of the finish and the limit resumes the waiter, once.
    if (!_waiting)
        return;
    const std::coroutine_handle<> waiting = _waiting;
    _waiting = {};
    _resumedByFinish = finished;
    waiting.resume();
}

std::shared_ptr<MountCompletion> submitToLane(const QString &lane, std::shared_ptr<MountGate> gate, std::function<void()> work)
{
    auto completion = std::make_shared<MountCompletion>();
    const std::shared_ptr<Lane> target = laneNamed(lane);
    bool start = false;
    {
        std::lock_guard lock(target->mutex);
        target->jobs.push_back(Job{std::move(gate), std::move(work), completion});
        start = !target->running;
        target->running = true;
    }
    if (start)
        std::thread(drain, target).detach();
    return completion;
}

namespace {

struct FinishedOrLimit {
    std::shared_ptr<MountCompletion> completion;
    int limitMs;

    bool await_ready() const { return completion->finished(); }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        completion->_waiting = waiting;
        std::shared_ptr<MountCompletion> c = completion;
        QTimer::singleShot(limitMs, QCoreApplication::instance(), [c] { c->resume(false); });
    }
    bool await_resume() const { return completion->finished(); }
};

} // namespace

QCoro::Task<bool> finishedWithin(std::shared_ptr<MountCompletion> done, int limitMs)
{
    FinishedOrLimit waiting{std::move(done), limitMs};
    co_return co_await waiting;
}

} // namespace zelvo::mtpmount
