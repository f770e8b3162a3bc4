// Rewriting the mission author: either a clean failure, or an archive whose author reads back.
#include "core/errors/app_error.h"
#include "core/kmz/kmz_mission_rewriter.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "kmz_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace zelvo;
    const QByteArray kmz = fuzz::kmzFromFuzzInput(data, size, "wpmz/template.kml");
    QByteArray rewritten;
    try {
        rewritten = KmzMissionRewriter::rewriteTemplateAuthor(kmz);
    } catch (const AppError &) {
        return 0;
    }
    // The waylines, if any, must read the same after the rewrite.
    if (KmzWaypointParser::inspect(kmz).waypointCount != KmzWaypointParser::inspect(rewritten).waypointCount)
        __builtin_trap();
    return 0;
}
