#pragma once
// Runs a task to completion in a nested event loop and hands back its result or rethrows its
// error. For the command-line tool and tests; QCoro::waitFor would wait for ever on an error.

#include <QEventLoop>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

namespace zelvo {

template<typename T>
T syncWait(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace zelvo
