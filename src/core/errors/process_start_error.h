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

} // namespace zelvo
