/*
 * Supplies the one-after-the-other default for batch reads, the look-up from connection type to
 * transport, and the strings that group runs so they can be ended together.
 */
#include "core/transports/device_transport.h"

namespace zelvo {

QCoro::Task<QList<std::optional<QByteArray>>> DeviceTransport::readFilesBytes(Device device, QStringList paths)
{
    QList<std::optional<QByteArray>> files;
    for (const QString &path : paths) {
        try {
            files << co_await readFileBytes(device, path);
        } catch (const std::exception &) {
            // An empty slot keeps the results lined up with the paths, and the loop goes on.
            files << std::nullopt;
        }
    }
    co_return files;
}

DeviceTransportPtr transportFor(const TransportTable &table, ConnectionType type)
{
    for (const auto &entry : table) {
        if (entry.first == type)
            return entry.second;
    }
    return nullptr;
}

QString deviceReadGroup(const Device &device)
{
    return QStringLiteral("device:") + connectionTypeName(device.connectionType) + QLatin1Char(':') + device.id;
}

QString deviceListingReadGroup()
{
    return QStringLiteral("device-listing");
}

} // namespace zelvo
