/*
 * Picks the first table entry of a connection type; nullptr when there is none.
 */
#include "core/transports/device_transport.h"

namespace zelvo {

DeviceTransportPtr transportFor(const TransportTable &table, ConnectionType type)
{
    for (const auto &entry : table) {
        if (entry.first == type)
            return entry.second;
    }
    return nullptr;
}

} // namespace zelvo
