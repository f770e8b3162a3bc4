#pragma once
// Blocking file work on a mounted phone, off the UI thread and with a time limit.
//
// A phone mount (gvfs over MTP, a /Volumes mount) can stop answering in the middle of any file
// call, and a thread inside such a call cannot be stopped. So every piece of work on a mount runs
// on a worker thread of that mount's own lane, one piece after the other in request order (a
// replace and a listing never overlap, as they did not on the UI thread), and the caller waits for
// it only up to a limit. A caller that stops waiting abandons the work through its MountGate: work
// that has not yet touched the mission's files stops at its next step and leaves them as they
// were; work that has begun changing them finishes on its own (whole old or whole new), and the
// caller says that it cannot tell which yet. Work queued behind a stuck call waits its turn and
// is dropped when its own caller has given up on it.

#include "core/errors/app_error.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zelvo::mtpmount {

class MountGate {
public:
    // Worker side, before a step. False when the caller has given up and the step must not
    // start; once a step that changes the mission's files has passed, every later one passes
    // too, so a begun replace always ends whole.
    bool pass(bool changesMission);
    // Caller side: gives up waiting. Answers whether the mission's files may have been changed.
    bool abandon();
    bool abandoned() const;

private:
    mutable std::mutex _mutex;
    bool _abandoned = false;
    bool _changed = false;
};

// Thrown to the caller when the work did not finish in time.
class MountTimeout : public TimeoutError {
public:
    MountTimeout(int limitMs, QString message, bool missionMayHaveChanged)
        : TimeoutError(limitMs, std::move(message)), _changed(missionMayHaveChanged) {}
    bool missionMayHaveChanged() const { return _changed; }

private:
    bool _changed;
};

// The end of one piece of work, as the UI thread learns it.
class MountCompletion : public std::enable_shared_from_this<MountCompletion> {
public:
    void finish();         // worker: the work has run (or was dropped)
    bool finished() const; // any thread
    void resume(bool finished); // UI thread: wakes the waiter, once

    std::coroutine_handle<> _waiting; // UI thread only
    bool _resumedByFinish = false;

private:
    mutable std::mutex _mutex;
    bool _finished = false;
};

// Queues `work` on the lane named `lane` (one per mount). It completes when the work has run,
// or has been dropped because its gate was abandoned before its turn came.
std::shared_ptr<MountCompletion> submitToLane(const QString &lane, std::shared_ptr<MountGate> gate, std::function<void()> work);
// Waits on the UI thread's event loop (never blocking it) until `done` completes or `limitMs`
// passes; answers whether it completed.
QCoro::Task<bool> finishedWithin(std::shared_ptr<MountCompletion> done, int limitMs);

// Runs `work` on the mount's lane and hands back its result or its error; throws MountTimeout
// when it takes longer than `limitMs`. `what` names the work in the timeout's message.
template<typename T>
QCoro::Task<T> runOnMount(QString lane, int limitMs, QString what, std::shared_ptr<MountGate> gate, std::function<T()> work)
{
    struct Result {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto result = std::make_shared<Result>();
    std::shared_ptr<MountCompletion> done = submitToLane(lane, gate, [result, work = std::move(work)] {
        try {
            result->value.emplace(work());
        } catch (...) {
            result->error = std::current_exception();
        }
    });
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto waiting = finishedWithin(done, limitMs);
    if (!co_await std::move(waiting)) {
        const bool changed = gate->abandon();
        throw MountTimeout(limitMs, QStringLiteral("the phone did not answer while ") + what, changed);
    }
    if (result->error)
        std::rethrow_exception(result->error);
    if (!result->value) // dropped: only when abandoned, which the caller did not do here
        throw MountTimeout(limitMs, QStringLiteral("the phone did not answer while ") + what, false);
    co_return std::move(*result->value);
}

} // namespace zelvo::mtpmount
