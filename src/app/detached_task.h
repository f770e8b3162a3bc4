#pragma once
// Starting a task without waiting for it: nobody awaits its result, so a failure would vanish.
// It is written to the diagnostics log instead, as the error hooks do for other uncaught errors.
// Every task started from a button, a timer or a signal goes through runDetached.

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"

#include <QCoro/QCoroTask>

#include <utility>

namespace zelvo {

namespace detail {

// Detached tasks that have not ended yet (a command-line run waits for them before it exits).
inline int &runningDetachedTasks()
{
    static int count = 0;
    return count;
}

struct DetachedTaskCount {
    DetachedTaskCount() { ++runningDetachedTasks(); }
    ~DetachedTaskCount() { --runningDetachedTasks(); }
    DetachedTaskCount(const DetachedTaskCount &) = delete;
    DetachedTaskCount &operator=(const DetachedTaskCount &) = delete;
};

template<typename T>
QCoro::Task<void> awaitAndLogFailure(QCoro::Task<T> task, QString source)
{
    const DetachedTaskCount counted;
    QString failure;
    try {
        co_await std::move(task);
        co_return;
    } catch (const std::exception &e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // The log must not throw back into a coroutine nobody awaits either.
    try {
        co_await StartupDiagnostics::instance().logError(source, failure);
    } catch (...) {
    }
}

} // namespace detail

// Keeps the task running to its end (QCoro frees a dropped task's frame when it finishes) and
// logs "source: error" when it fails. The result of a task that has one is discarded.
template<typename T>
void runDetached(QCoro::Task<T> task, QString source)
{
    auto running = detail::awaitAndLogFailure(std::move(task), std::move(source));
    static_cast<void>(running);
}

// How many detached tasks are still running.
inline int runningDetachedTaskCount()
{
    return detail::runningDetachedTasks();
}

} // namespace zelvo
