#pragma once
// The web page of the mission details map: the data it draws (computed in C++ from the parsed
// details), the tile server it may use, and a standalone copy of the page for sharing.

#include "core/map/mission_map_geometry.h"
#include "core/models/geo_points.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zelvo {

class MissionMapPage {
public:
    static constexpr qint64 kTileCacheMaxBytes = 314572800;   // 300 MiB
    static constexpr const char *kTileCacheFolderName = "zelvobridge_tile_cache";
    static constexpr const char *kAttribution = "OpenStreetMap contributors";

    // The tile server: ZELVOBRIDGE_TILE_URL, else the one the program was built with. Either a
    // base address ("https://tiles.example.org", tiles below it as /{z}/{x}/{y}.png) or the
    // template map tools use ("https://tiles.example.org/{z}/{x}/{y}.png"). A value that cannot
    // be used (not http(s), no host, a template without {z}, {x} and {y}, other placeholders)
    // gives the built-in server, and tileUrlProblem() says why.
    struct TileSource {
        QString urlTemplate;      // with {z}, {x}, {y}
        QString base;             // scheme, host, port and the fixed path before the first placeholder
        QString problem;          // empty when the configured value is used
        QString configuredValue;  // the environment's value, trimmed
    };
    static TileSource tileSource();
    static TileSource parseTileSetting(const QString &value, const QString &builtIn);
    static QString tileServerBaseUrl();
    // The tile URL template handed to the map.
    static QString tileUrlTemplate();
    // Why ZELVOBRIDGE_TILE_URL is not used, or empty.
    static QString tileUrlProblem();
    // Names the program, its version and the map view, as tile usage policies ask.
    static QString userAgent();
    // The disk cache folder in the system temporary folder.
    static QString tileCacheDirectory();

    // Everything the page draws: camera settings, bounds, the curved line, pins with their texts.
    static QJsonObject pageData(const MissionDetailsData &details);
    // Text of a waypoint pin: "WP: 3" and "Alt: 60.0 m" (or "Alt: - m" without altitude).
    static QString waypointLabelLine1(int number);
    static QString waypointLabelLine2(const std::optional<double> &altitude);

    // A self-contained HTML file (Leaflet, the page's script and the mission inlined) that any
    // browser opens; only tiles come from the network.
    static QByteArray standaloneHtml(const MissionDetailsData &details, const QString &title);

    // JSON for a <script> block: "<", ">" and "&" escaped so no mission text can close the block.
    static QByteArray scriptSafeJson(const QJsonObject &object);
};

} // namespace zelvo
