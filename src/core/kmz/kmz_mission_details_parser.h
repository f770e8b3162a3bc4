#pragma once
// Waypoints (with indices and altitudes) and points of interest for the mission details map.

#include "core/models/geo_points.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace zelvo {

class KmzMissionDetailsParser {
public:
    static std::optional<MissionDetailsData> parse(const QByteArray &kmzBytes);
    static std::optional<MissionDetailsData> parseWpmlXml(const QString &wpmlText);
};

} // namespace zelvo
