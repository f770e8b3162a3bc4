/*
 * Builds the table from connection type to transport once, on the first call; later calls hand out
 * copies of that table, which share the same three transport objects through their shared
 * pointers.
 */
#include "app/default_transports.h"

#include "core/transports/adb_transport.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/mtp_transport.h"

namespace zelvo {

TransportTable buildDefaultTransportTable()
{
    static const TransportTable table = {
        {ConnectionType::adb, std::make_shared<AdbTransport>(QStringLiteral("adb"))},
        {ConnectionType::mtp, std::make_shared<MtpTransport>()},
        {ConnectionType::iosAfc, std::make_shared<IosAfcTransport>(QStringLiteral("idevice_id"), QStringLiteral("idevicename"),
                                                                   QStringLiteral("afcclient"), QStringLiteral("com.dji.golite"))},
    };
    return table;
}

} // namespace zelvo
