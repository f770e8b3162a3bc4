/*
 * Keeps a table of the open operations on each device id, so that a run can be limited by the
 * operation that ends first. The constructor adds an entry and the destructor takes it out, so an
 * operation counts as long as its object lives. budgetFor reads the smallest remaining time from
 * the table; markPassed sets the flags that passed() and explain() look at afterwards.
 */
#include "core/process/device_deadline.h"

#include <QHash>
#include <QList>

#include <algorithm>

namespace zelvo {

namespace {

// The flag is shared with the owning object, so markPassed can reach it through the table alone.
// The deadline is a copy with the same end time.
struct OpenOperation {
    const DeviceOperationDeadline *owner;
    QDeadlineTimer deadline;
    int boundMs;
    std::shared_ptr<bool> passed;
};

QHash<QString, QList<OpenOperation>> &openOperations()
{
    static QHash<QString, QList<OpenOperation>> table;
    return table;
}

} // namespace

int deviceOperationDeadlineMs()
{
    bool ok = false;
    const int fromEnvironment = qEnvironmentVariableIntValue("ZELVOBRIDGE_DEVICE_DEADLINE_MS", &ok);
    return ok && fromEnvironment > 0 ? fromEnvironment : kDeviceOperationDeadlineMs;
}

QString deviceOperationTimedOutMessage(int boundMs)
{
    // Whole seconds print without a decimal: 30000 gives "30", 1500 gives "1.5".
    const QString seconds = boundMs % 1000 == 0 ? QString::number(boundMs / 1000) : QString::number(boundMs / 1000.0, 'f', 1);
    return QStringLiteral("The device stopped answering: the operation was stopped after ") + seconds
           + QStringLiteral(" s. Check the cable and that the device is unlocked, then try again.");
}

DeviceOperationDeadline::DeviceOperationDeadline(QString deviceId) : DeviceOperationDeadline(std::move(deviceId), deviceOperationDeadlineMs()) {}

DeviceOperationDeadline::DeviceOperationDeadline(QString deviceId, int boundMs)
    : _deviceId(std::move(deviceId)), _boundMs(boundMs), _deadline(boundMs, Qt::PreciseTimer)
{
    openOperations()[_deviceId].append(OpenOperation{this, _deadline, _boundMs, _passed});
}

DeviceOperationDeadline::~DeviceOperationDeadline()
{
    auto it = openOperations().find(_deviceId);
    if (it == openOperations().end())
        return;
    // Nested operations on one device share this list, so the entry is matched by its owner.
    it->removeIf([this](const OpenOperation &op) { return op.owner == this; });
    if (it->isEmpty())
        openOperations().erase(it);
}

QString DeviceOperationDeadline::explain(const QString &text) const
{
    if (!passed())
        return text;
    const QString reason = deviceOperationTimedOutMessage(_boundMs);
    // A text that already holds the reason gives the reason alone, so it is not shown twice.
    return text.isEmpty() || text.contains(reason) ? reason : reason + QLatin1Char('\n') + text;
}

std::optional<DeviceOperationDeadline::Budget> DeviceOperationDeadline::budgetFor(const QString &deviceId)
{
    const auto it = openOperations().constFind(deviceId);
    if (it == openOperations().cend() || it->isEmpty())
        return std::nullopt;
    std::optional<Budget> budget;
    for (const OpenOperation &op : *it) {
        // With 20000 ms left on an outer operation and 5000 on an inner one, the result is 5000
        // with the inner bound.
        const qint64 left = std::max<qint64>(0, op.deadline.remainingTime());
        if (!budget || left < budget->remainingMs)
            budget = Budget{left, op.boundMs};
    }
    return budget;
}

void DeviceOperationDeadline::markPassed(const QString &deviceId)
{
    const auto it = openOperations().constFind(deviceId);
    if (it == openOperations().cend())
        return;
    // Every open operation of the device ran out with the one that ended first: the outer ones
    // cannot finish either.
    for (const OpenOperation &op : *it)
        *op.passed = true;
}

} // namespace zelvo
