#pragma once
// Bounds on what a device and the helper programs may make this program hold or wait for.
// A phone is somebody else's storage: its files, folder names and the answers of the tools
// that read it can be anything, of any size, or never come. Every transport uses these.

#include "core/process/device_deadline.h"

#include <QString>
#include <QtGlobal>

namespace zelvo {

// A device file larger than this is not a mission (as for a local file) and is never read into
// memory or into the version store.
inline constexpr qint64 kMaxDeviceFileBytes = 64LL * 1024 * 1024;

// What one helper run may print on one stream (listings, names, JSON answers). File contents
// read through a helper's standard output may take kMaxDeviceFileBytes plus this.
inline constexpr qint64 kMaxHelperAnswerBytes = 16LL * 1024 * 1024;

// No computer has more phones plugged in than this; a tool that lists more is answering
// nonsense, and each device costs name look-ups.
inline constexpr int kMaxDevicesPerTransport = 64;

// A device that answers nothing at all makes any one operation fail within this time; the
// total bound of one operation is DeviceOperationDeadline's (device_deadline.h), which every
// transport's runs are tagged for.
inline constexpr int kDeviceSilenceDeadlineMs = kDeviceOperationDeadlineMs;

// The phrase callers and users see for a device that went silent (callers match it lower-cased).
inline QString deviceStoppedAnsweringMessage()
{
    return QStringLiteral("The device stopped answering. Check the cable and that the device is unlocked, then try again.");
}

// The size as text for messages: "64 MiB".
inline QString mebibytesText(qint64 bytes)
{
    return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MiB");
}

} // namespace zelvo
