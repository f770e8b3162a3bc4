/*
 * Gives connection types and device states their fixed English names, as plain switches without
 * shared state.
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
    // Reached only by a value outside the named ones, such as a cast integer; the answer is then a
    // null string.
    return {};
}

// Gives "ConnectionType.adb" for adb; a value without a name leaves the bare prefix.
QString connectionTypeText(ConnectionType type)
{
    return QStringLiteral("ConnectionType.") + connectionTypeName(type);
}

QString deviceStateName(DeviceState state)
{
    switch (state) {
    case DeviceState::ready:
        return QStringLiteral("ready");
    case DeviceState::unauthorized:
        return QStringLiteral("unauthorized");
    case DeviceState::offline:
        return QStringLiteral("offline");
    case DeviceState::noPermissions:
        return QStringLiteral("no permissions");
    case DeviceState::held:
        return QStringLiteral("held");
    case DeviceState::notReadable:
        return QStringLiteral("not readable");
    case DeviceState::locked:
        return QStringLiteral("locked");
    }
    return {};
}

} // namespace zelvo
