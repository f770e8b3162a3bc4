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

    // The tile server's base address: ZELVOBRIDGE_TILE_URL, else the one the program was built
    // with. Only http(s) addresses are accepted; anything else falls back to the built-in one.
    static QString tileServerBaseUrl();
    // The tile URL template handed to the map ("<base>/{z}/{x}/{y}.png").
    static QString tileUrlTemplate();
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
