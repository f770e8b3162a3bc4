#include "cli/cli_device_lookup.h"

#include "core/errors/app_error.h"
#include "core/transports/adb_transport.h"

namespace zelvo::cli {

ConnectionType connectionTypeForId(const QString &id)
{
    if (id.startsWith(QStringLiteral("ios-afc:")))
        return ConnectionType::iosAfc;
    if (id.startsWith(QStringLiteral("mtp-")))
        return ConnectionType::mtp;
    return ConnectionType::adb;
}

QCoro::Task<std::optional<Device>> findConnectedDevice(TransportTable transports, QString deviceId, bool withName, QTextStream *err)
{
    const ConnectionType type = connectionTypeForId(deviceId);
    for (const auto &entry : transports) {
        if (entry.first != type)
            continue;
        if (!withName && dynamic_cast<AdbTransport *>(entry.second.get()))
            co_return Device{deviceId, deviceId, type};
        // A phone behind the bridge is reached by its serial: listing every phone would open
        // each of them (a session and a USB reset apiece) only to find this one.
        if (deviceId.startsWith(QStringLiteral("mtp-native:")) && deviceId.size() > 11)
            co_return Device{deviceId, QStringLiteral("MTP ") + deviceId.mid(11), type};
        try {
            // An ADB device is labelled with its model from the listing: asking the phone for its
            // own name would cost a device request of its own.
            // (No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.)
            QList<Device> devices;
            if (auto *adb = dynamic_cast<AdbTransport *>(entry.second.get()))
                devices = co_await adb->listDevices();
            else
                devices = co_await entry.second->getConnectedDevices();
            for (const Device &device : devices) {
                if (device.id == deviceId)
                    co_return device;
            }
        } catch (const std::exception &e) {
            *err << "Listing " << connectionTypeName(entry.first) << " devices failed: " << errorText(e) << "\n";
        }
    }
    co_return std::nullopt;
}

} // namespace zelvo::cli
