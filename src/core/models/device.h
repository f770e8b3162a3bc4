#pragma once

#include <QString>

namespace zelvo {

enum class ConnectionType { adb, mtp, iosAfc };

// "adb", "mtp", "iosAfc"
QString connectionTypeName(ConnectionType type);
// "ConnectionType." + value name
QString connectionTypeText(ConnectionType type);

// One reachable phone or controller. Deliberately without operator==: code that needs to
// recognise the same device compares connectionType and id.
struct Device {
    QString id;
    QString name;
    ConnectionType connectionType = ConnectionType::adb;
};

} // namespace zelvo
