#pragma once
// Finding the device a command names among the connected ones.

#include "core/transports/device_transport.h"

#include <QTextStream>
#include <QCoro/QCoroTask>

#include <optional>

namespace zelvo::cli {

// The transport kind a device id belongs to, from its prefix.
ConnectionType connectionTypeForId(const QString &id);

// The connected device with this id, asked only of the transport the id belongs to; none when it
// is not connected. Without `withName` an ADB serial is not listed at all: it needs no listing to
// be reached, and the command's own request says soon enough when the device is not there. With
// it, an ADB device is named by its model from `adb devices -l`.
QCoro::Task<std::optional<Device>> findConnectedDevice(TransportTable transports, QString deviceId, bool withName,
                                                       QTextStream *err);

} // namespace zelvo::cli
