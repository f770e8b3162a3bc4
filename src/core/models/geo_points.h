/*
 * Plain coordinate records for a mission's details: indexed waypoints and labelled points extend
 * one base point, whose altitude is optional and starts unset.
 */
#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace zelvo {

struct MissionGeoPoint {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> altitude;
};

struct MissionWaypointPoint : MissionGeoPoint {
    int index = 0;   // 0-based position unless the file numbers it
};

struct MissionPoiPoint : MissionGeoPoint {
    QString label;
};

struct MissionDetailsData {
    QList<MissionWaypointPoint> waypoints;
    QList<MissionPoiPoint> pois;
};

} // namespace zelvo
