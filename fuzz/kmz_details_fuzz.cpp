// Mission details parser.
#include "core/kmz/kmz_mission_details_parser.h"
#include "kmz_fuzz_input.h"

#include <algorithm>

// Parses the input as an archive or as its waylines.wpml entry and traps when a parsed mission
// breaks one of two rules: waypoints sorted by index, with equal neighbours allowed, and
// coordinates within 90 and 180 degrees of zero. A failed parse is an accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace zelvo;
    const QByteArray kmz = fuzz::kmzFromFuzzInput(data, size, "waylines.wpml");
    if (const std::optional<MissionDetailsData> details = KmzMissionDetailsParser::parse(kmz)) {
        if (!std::is_sorted(details->waypoints.begin(), details->waypoints.end(),
                            [](const MissionWaypointPoint &a, const MissionWaypointPoint &b) { return a.index < b.index; }))
            __builtin_trap();
        for (const MissionWaypointPoint &w : details->waypoints) {
            if (w.latitude < -90 || w.latitude > 90 || w.longitude < -180 || w.longitude > 180)
                __builtin_trap();
        }
    }
    return 0;
}
