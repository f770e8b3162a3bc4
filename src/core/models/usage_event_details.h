#pragma once

#include "core/models/device.h"

#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace zelvo {

// Optional named values of a usage event.
struct UsageEventDetails {
    std::optional<QString> detectedAuthor;
    std::optional<Device> device;         // none: the selected device, if any
    std::optional<qint64> durationMs;
    std::exception_ptr error;             // the failure, if any
    QVariantMap extra;
    std::optional<QString> result;
    std::optional<QString> stackTrace;
};

} // namespace zelvo
