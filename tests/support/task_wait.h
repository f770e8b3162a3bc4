#pragma once
// Runs a coroutine to completion from a test, like QCoro::waitFor, but hands back an exception
// the task ended with (QCoro 0.8's waitFor never returns when the task throws).

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <utility>

namespace zelvo::test {

namespace detail {
template <typename T>
QCoro::Task<void> captureOutcome(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
}

inline QCoro::Task<void> captureOutcome(QCoro::Task<void> task, std::exception_ptr &error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
}
} // namespace detail

template <typename T>
T waitForTask(QCoro::Task<T> &&task)
{
    std::optional<T> value;
    std::exception_ptr error;
    QCoro::waitFor(detail::captureOutcome(std::move(task), value, error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void waitForTask(QCoro::Task<void> &&task)
{
    std::exception_ptr error;
    QCoro::waitFor(detail::captureOutcome(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
}

} // namespace zelvo::test
