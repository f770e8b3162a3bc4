// Waypoint reader: inspect, and the WPML readers on the waylines text.
#include "core/kmz/kmz_waypoint_parser.h"
#include "kmz_fuzz_input.h"

// Holds the inspection and the text readers to the same answer on the same bytes: no negative
// count, equal waypoint counts when the text parses, and no mission reported when a reader throws
// KmzXmlError.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace zelvo;
    const QByteArray kmz = fuzz::kmzFromFuzzInput(data, size, "wpmz/waylines.wpml");
    const KmzInspection result = KmzWaypointParser::inspect(kmz);
    if (result.waypointCount && *result.waypointCount < 0)
        __builtin_trap();
    if (const std::optional<QString> text = KmzWaypointParser::readWaylinesText(kmz)) {
        try {
            const auto waypoints = KmzWaypointParser::_parseWaypointsFromWpml(*text);
            // An empty optional differs from any number, so text that parses must give a count in
            // the inspection too, even if it is 0.
            if (result.waypointCount != waypoints.size())
                __builtin_trap();   // inspect and the reader must agree
            for (const auto &poi : KmzWaypointParser::_parsePoisFromWpml(*text)) {
                if (poi.latitude < -90 || poi.latitude > 90 || poi.longitude < -180 || poi.longitude > 180)
                    __builtin_trap();
            }
        } catch (const KmzXmlError &) {
            if (result.isMission)
                __builtin_trap();
        }
    }
    return 0;
}
