#pragma once
// Starting a task without waiting for it: nobody awaits its result, so a failure would vanish.
// It is written to the diagnostics log instead, as the error hooks do for other uncaught errors.

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"

#include <QCoro/QCoroTask>

namespace zelvo {

inline QCoro::Task<void> runDetached(QCoro::Task<void> task, QString source)
{
    QString failure;
    try {
        co_await std::move(task);
        co_return;
    } catch (const std::exception &e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    co_await StartupDiagnostics::instance().logError(source, failure);
}

} // namespace zelvo
