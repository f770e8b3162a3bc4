#pragma once
// The facts of a mission as one short line ("1.24 km · ~6 min · Alt. 45–120 m · Photos: 12")
// and the rule behind the numbers, for a tooltip.

#include "core/kmz/mission_facts.h"

#include <QString>

namespace zelvo {

QString missionFactsLine(const MissionFacts &facts);
QString missionFactsRule();
// Parts of the line, for places that show only some of them (a list row).
QString missionDistanceText(double meters);
QString missionFlightTimeText(double seconds);

} // namespace zelvo
