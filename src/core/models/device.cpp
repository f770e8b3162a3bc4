/*
 * Turns a connection type into fixed text, the longer form adding a prefix to the shorter; a value
 * outside the enum gives an empty name.
 */
#include "core/models/device.h"

namespace zelvo {

QString connectionTypeName(ConnectionType type)
{
    switch (type) {
    case ConnectionType::adb:
        return QStringLiteral("adb");
    case ConnectionType::mtp:
        return QStringLiteral("mtp");
    case ConnectionType::iosAfc:
        return QStringLiteral("iosAfc");
    }
    return {};
}

QString connectionTypeText(ConnectionType type)
{
    return QStringLiteral("ConnectionType.") + connectionTypeName(type);
}

} // namespace zelvo
