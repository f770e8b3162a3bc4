#pragma once
// One bound on the total time of a device operation: a listing, a look-up, a read, the device
// steps of a send. Each run of a helper program has its own time limit, but a phone that answers
// every run slowly (or a helper that waits forever for a phone) would otherwise make one
// operation take minutes. The operation opens a DeviceOperationDeadline for its device; the
// runner gives every run for that device only the time that is left, stops the run that is still
// going when the time is up and refuses to start another one.
//
// Operations nest: an inner one never gets more time than the outer one has left. Everything
// runs on the UI thread, so the open operations are kept in a plain table keyed by device id.

#include <QDeadlineTimer>
#include <QString>

#include <memory>
#include <optional>

namespace zelvo {

// The bound when nothing else is set.
inline constexpr int kDeviceOperationDeadlineMs = 30000;

// The bound in effect: ZELVOBRIDGE_DEVICE_DEADLINE_MS when it holds a positive number of
// milliseconds (a phone with a very large store may need more; tests need less), else
// kDeviceOperationDeadlineMs.
int deviceOperationDeadlineMs();

// What the user reads when the bound stopped an operation (callers match "the device stopped
// answering" lower-cased, as for a device that went silent).
QString deviceOperationTimedOutMessage(int boundMs);

class DeviceOperationDeadline {
public:
    // Opens an operation on `deviceId` (the Device's id) with the bound in effect.
    explicit DeviceOperationDeadline(QString deviceId);
    DeviceOperationDeadline(QString deviceId, int boundMs);
    ~DeviceOperationDeadline();
    DeviceOperationDeadline(const DeviceOperationDeadline &) = delete;
    DeviceOperationDeadline &operator=(const DeviceOperationDeadline &) = delete;

    // True once the bound stopped or refused a run of this operation.
    bool passed() const { return *_passed; }
    int boundMs() const { return _boundMs; }
    // `text` with the reason put first when the bound was reached, so a user reads why before
    // the tool's own words.
    QString explain(const QString &text) const;

    struct Budget {
        qint64 remainingMs; // <= 0: the time is up
        int boundMs;        // the bound of the operation that ends first
    };
    // The time left to the device's open operations; nullopt when none is open.
    static std::optional<Budget> budgetFor(const QString &deviceId);
    // Called by the runner when it stopped or refused a run of `deviceId` at the bound.
    static void markPassed(const QString &deviceId);

private:
    QString _deviceId;
    int _boundMs;
    QDeadlineTimer _deadline;
    std::shared_ptr<bool> _passed = std::make_shared<bool>(false);
};

} // namespace zelvo
