// The waypoint inspection against the reader it replaced: both must give the same answer on any
// input, except that markup which is not well-formed XML is no longer a mission.
#include "core/kmz/kmz_waypoint_parser.h"
#include "kmz_fuzz_input.h"
#include "support/kmz_reference_reader.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace zelvo;
    const QByteArray kmz = fuzz::kmzFromFuzzInput(data, size, "wpmz/waylines.wpml");
    const KmzInspection now = KmzWaypointParser::inspect(kmz);
    const KmzInspection before = test::referenceInspect(kmz);
    if (now.isMission == before.isMission && now.waypointCount == before.waypointCount)
        return 0;
    if (before.isMission && !now.isMission) {
        const std::optional<QByteArray> waylines = test::referenceWaylines(kmz);
        if (waylines && test::acceptedOnlyByLenientParse(*waylines))
            return 0;
    }
    std::fprintf(stderr, "disagreement: now (%d, %d) before (%d, %d)\n", int(now.isMission), now.waypointCount.value_or(-1),
                 int(before.isMission), before.waypointCount.value_or(-1));
    __builtin_trap();
}
