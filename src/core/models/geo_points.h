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
    // The speed the waypoint sets for the leg that starts at it, m/s; nullopt when it uses the
    // mission's global speed or sets none.
    std::optional<double> speed;
    int photoActions = 0;   // photo-taking actions of the waypoint's action groups
};

struct MissionPoiPoint : MissionGeoPoint {
    QString label;
};

struct MissionDetailsData {
    QList<MissionWaypointPoint> waypoints;
    QList<MissionPoiPoint> pois;
    std::optional<double> globalSpeed;   // the mission's automatic flight speed, m/s
};

} // namespace zelvo
