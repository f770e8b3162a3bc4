#pragma once

#include "core/errors/app_error.h"

namespace zelvo {

// The operating system could not start the program (missing, not executable).
class ProcessStartError : public ProcessError {
public:
    ProcessStartError(QString executable, QStringList arguments, QString reason)
        : ProcessError(std::move(executable), std::move(arguments),
                       QStringLiteral("Failed to start process: ") + reason, 127) {}
};

// The run was ended early because its result was no longer wanted (its read group was
// stopped): not a failure of the program or the device, and not worth another try.
class ProcessStoppedError : public ProcessError {
public:
    ProcessStoppedError(QString executable, QStringList arguments)
        : ProcessError(std::move(executable), std::move(arguments),
                       QStringLiteral("Stopped: the read is no longer needed"), -1) {}
};

} // namespace zelvo
