#pragma once
// What a pilot wants to know of a mission at a glance: how far it flies, roughly how long it
// takes, between which altitudes, and how many pictures it takes.

#include "core/models/geo_points.h"

#include <optional>

namespace zelvo {

struct MissionFacts {
    double pathLengthMeters = 0;           // the great-circle legs between consecutive waypoints
    std::optional<double> flightSeconds;   // nullopt when some leg has no speed to fly it at
    std::optional<double> minAltitude;     // metres, over the waypoints that give one
    std::optional<double> maxAltitude;
    int photoActions = 0;
};

// Mean earth radius (IUGG), metres.
constexpr double kMeanEarthRadiusMeters = 6371008.8;

// Great-circle distance between two positions in degrees (haversine), metres.
double greatCircleMeters(double lat1, double lon1, double lat2, double lon2);

// Legs in the waypoints' order (sorted by index); each leg is flown at the speed of the waypoint
// it starts from, else at the mission's global speed. Turns, climbs, hovering and actions are
// not counted, so the time is a lower estimate.
MissionFacts missionFactsOf(const MissionDetailsData &details);

} // namespace zelvo
