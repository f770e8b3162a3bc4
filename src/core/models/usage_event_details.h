#pragma once

#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace zelvo {

// Optional named values of a usage event.
struct UsageEventDetails {
    std::optional<QString> detectedAuthor;
    std::optional<QString> device;
    std::optional<qint64> durationMs;
    std::exception_ptr error;             // the failure, if any
    QVariantMap extra;
    std::optional<QString> result;
    std::optional<QString> stackTrace;
};

} // namespace zelvo
