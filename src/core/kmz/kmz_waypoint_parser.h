#pragma once
// Reading waypoints and points of interest from KMZ bytes, and rendering the mission preview.
// Every function is stateless and never throws: unreadable input answers nullopt / false
// (the underscore helpers that take WPML text are the exception: they throw KmzXmlError).

#include "core/errors/app_error.h"
#include "core/models/geo_points.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace zelvo {

struct KmzInspection {
    bool isMission = false;
    std::optional<int> waypointCount;
};

// The waylines markup is not well-formed XML.
class KmzXmlError : public AppError {
public:
    using AppError::AppError;
};

class KmzWaypointParser {
public:
    struct Waypoint {
        double longitude = 0;
        double latitude = 0;
    };
    struct Poi {
        double longitude = 0;   // -180 ... 180
        double latitude = 0;    // -90 ... 90
        std::optional<double> altitude;
    };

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

    // ---- Reading internals (tests, fuzzers, the details parser) ----
    // The waylines entry's text, one character per byte; nullopt when the archive has no
    // waylines entry, it is empty, or it cannot be read.
    static std::optional<QString> readWaylinesText(const QByteArray &kmzBytes);
    static QList<Waypoint> _parseWaypointsFromWpml(const QString &wpmlText);
    static QList<Poi> _parsePoisFromWpml(const QString &wpmlText);
    static std::optional<Poi> _parsePoiLatLonTuple(const QString &text);

    // ---- Rendering internals (tests, benchmarks) ----
    static constexpr int kImageWidth = 1200;
    static constexpr int kImageHeight = 900;
    // The picture before PNG encoding: RGB32 on an opaque background, ARGB32 when the given
    // background has an alpha channel.
    static QImage renderPreviewImage(const QList<MissionWaypointPoint> &waypoints,
                                     const std::optional<QByteArray> &backgroundImageBytes,
                                     const QList<MissionPoiPoint> &pois);
    static QByteArray _renderPreview(const QList<MissionWaypointPoint> &waypoints,
                                     const std::optional<QByteArray> &backgroundImageBytes,
                                     const QList<MissionPoiPoint> &pois);
    static QImage _createBackground();
    // Fast PNG encoding (RGB, or RGBA when the image has alpha).
    static QByteArray encodePng(const QImage &image);
};

} // namespace zelvo
