#pragma once
// Usage events posted to the maker's web server: fire-and-forget, short time limits, every
// failure ignored. One process-wide sender.

#include "core/models/device.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace zelvo {

// The error fields of an event (all none when the event carries no error).
struct AnalyticsErrorInfo {
    std::optional<QString> type;
    std::optional<QString> message;
    std::optional<QString> stack;
    std::optional<qint64> code;
    std::optional<QString> context;
};

// type = the error's class name; message = its text; code/context for process failures (exit
// code, executable) and file-system failures (OS error number when known, path).
AnalyticsErrorInfo analyticsErrorInfo(std::exception_ptr error, const std::optional<QString> &stackTrace);

struct UsageEvent {
    QString event;
    QString appVersion;        // without "+build"
    QString osVersion;
    QString lang;              // BCP 47, e.g. "en-US"
    QString screen;
    std::optional<QString> uiMode;
    std::optional<QString> build;
    std::optional<QString> result;
    std::optional<QString> detectedAuthor;
    std::optional<qint64> durationMs;
    AnalyticsErrorInfo error;
    std::optional<Device> device;
    QVariantMap extra;
};

// The operating system's name and version, e.g. "Debian GNU/Linux 12 (bookworm)".
QString operatingSystemVersionText();
// The operating system's locale (not the program's chosen language) as a BCP 47 tag.
QString systemLanguageTag();

class UsageAnalytics {
public:
    static UsageAnalytics &instance();

    static constexpr int connectionTimeoutMs = 900;
    static constexpr int phaseTimeoutMs = 1200;

    // Connecting, then opening and sending, then reading: each phase has its limit, and the
    // whole exchange their sum, so a peer that keeps a phase alive byte by byte is cut off too.
    struct Limits {
        int connectMs = connectionTimeoutMs;
        int phaseMs = phaseTimeoutMs;
        int totalMs() const { return connectMs + 3 * phaseMs; }
    };
    // Tests shorten the limits; every event uses the limits in force when it starts.
    void setLimits(Limits limits) { _limits = limits; }
    Limits limits() const { return _limits; }

    // The event address on the maker's web server; none when no server is configured.
    static std::optional<QUrl> _endpoint();

    // Posts one event and completes when the exchange has ended or was given up. Never throws,
    // never logs; nothing is sent without an endpoint.
    QCoro::Task<void> logEvent(UsageEvent event);

    // The JSON body for an event, keys in the server's documented order.
    static QByteArray eventJson(const UsageEvent &event, const QDateTime &nowUtc);

private:
    UsageAnalytics() = default;
    Limits _limits;
};

} // namespace zelvo
