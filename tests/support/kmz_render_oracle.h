#pragma once
// Reference preview renderer: stamps every disc pixel by pixel, exactly as the drawing rules read.
// Slow on purpose; the real renderer must produce the same pixels.

#include "core/models/geo_points.h"

#include <QImage>
#include <QList>

namespace zelvo::test {

// Draws on a copy of background (1200x900, RGB32 or ARGB32) and returns it.
QImage renderPreviewOracle(const QList<MissionWaypointPoint> &waypoints, const QList<MissionPoiPoint> &pois,
                           const QImage &background);

} // namespace zelvo::test
