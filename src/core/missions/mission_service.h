#pragma once
// The catalogue of missions on one device, reached through its transport.
// (Shell: lists nothing until the catalogue lands.)

#include "core/models/mission.h"
#include "core/transports/device_transport.h"

#include <functional>

namespace zelvo {

class MissionService {
public:
    using LogCallback = std::function<void(const QString &)>;

    MissionService(DeviceTransportPtr transport, LogCallback onLog)
        : transport(std::move(transport)), onLog(std::move(onLog)) {}

    QCoro::Task<QList<Mission>> loadMissionsForDevice(Device device) { Q_UNUSED(device); co_return QList<Mission>{}; }

    DeviceTransportPtr transport;
    LogCallback onLog;
};

} // namespace zelvo
