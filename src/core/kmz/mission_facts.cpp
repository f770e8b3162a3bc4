#include "core/kmz/mission_facts.h"

#include <algorithm>
#include <cmath>

namespace zelvo {

double greatCircleMeters(double lat1, double lon1, double lat2, double lon2)
{
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double p1 = lat1 * kRad;
    const double p2 = lat2 * kRad;
    const double dp = (lat2 - lat1) * kRad;
    const double dl = (lon2 - lon1) * kRad;
    const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 2 * kMeanEarthRadiusMeters * std::atan2(std::sqrt(a), std::sqrt(std::max(0.0, 1 - a)));
}

MissionFacts missionFactsOf(const MissionDetailsData &details)
{
    MissionFacts facts;
    const QList<MissionWaypointPoint> &w = details.waypoints;
    bool timeKnown = true;
    double seconds = 0;
    for (qsizetype i = 0; i < w.size(); ++i) {
        facts.photoActions += w.at(i).photoActions;
        if (const auto &alt = w.at(i).altitude; alt && std::isfinite(*alt)) {
            facts.minAltitude = facts.minAltitude ? std::min(*facts.minAltitude, *alt) : *alt;
            facts.maxAltitude = facts.maxAltitude ? std::max(*facts.maxAltitude, *alt) : *alt;
        }
        if (i + 1 >= w.size())
            continue;
        const double leg = greatCircleMeters(w.at(i).latitude, w.at(i).longitude, w.at(i + 1).latitude, w.at(i + 1).longitude);
        facts.pathLengthMeters += leg;
        const std::optional<double> speed = w.at(i).speed ? w.at(i).speed : details.globalSpeed;
        if (speed && *speed > 0)
            seconds += leg / *speed;
        else if (leg > 0)
            timeKnown = false;
    }
    if (timeKnown && w.size() >= 2)
        facts.flightSeconds = seconds;
    else if (w.size() < 2)
        facts.flightSeconds = 0.0;
    return facts;
}

} // namespace zelvo
