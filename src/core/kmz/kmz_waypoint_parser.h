#pragma once
// Reading waypoints and points of interest from KMZ bytes, and rendering the mission preview.
// Every function is stateless and never throws: unreadable input answers nullopt / false.

#include "core/models/geo_points.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace zelvo {

struct KmzInspection {
    bool isMission = false;
    std::optional<int> waypointCount;
};

class KmzWaypointParser {
public:
    static KmzInspection inspect(const QByteArray &kmzBytes);
    static std::optional<int> countWaypoints(const QByteArray &kmzBytes);

    // 1200x900 PNG of the flight path on the background (nullopt background = generated one).
    // traceLabel: when not empty, timing lines are traced with that label.
    static std::optional<QByteArray> generatePreviewPng(const QByteArray &kmzBytes,
                                                        const std::optional<QByteArray> &backgroundImageBytes,
                                                        const QString &traceLabel = {});
    // Same, on a worker thread with copied inputs.
    static QCoro::Task<std::optional<QByteArray>> generatePreviewPngInBackground(
        QByteArray kmzBytes, std::optional<QByteArray> backgroundImageBytes, QString traceLabel = {});
    // PNG of the generated background (a fresh copy of the cached bytes).
    static QByteArray getOrCreateBackgroundPng();
};

} // namespace zelvo
