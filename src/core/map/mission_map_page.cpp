#include "core/map/mission_map_page.h"

#include "core/l10n/app_localizations.h"
#include "core/platform/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cmath>

namespace zelvo {

namespace {

QByteArray readResource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QJsonArray latLng(double latitude, double longitude)
{
    return QJsonArray{latitude, longitude};
}

QString htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// Marks where the standalone page's inlined parts go; a "</script" inside inlined code would end
// its block early, so it is split (valid JS either way: it only ever appears in strings).
QByteArray inlineScript(QByteArray code)
{
    code.replace("</script", "<\\/script");
    return code;
}

} // namespace

QString MissionMapPage::tileServerBaseUrl()
{
    const QString builtIn = QStringLiteral(ZELVO_TILE_URL);
    QString value = qEnvironmentVariable("ZELVOBRIDGE_TILE_URL").trimmed();
    if (value.isEmpty())
        value = builtIn;
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QStringLiteral("https") && scheme != QStringLiteral("http")))
        value = builtIn;
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

QString MissionMapPage::tileUrlTemplate()
{
    return tileServerBaseUrl() + QStringLiteral("/{z}/{x}/{y}.png");
}

QString MissionMapPage::userAgent()
{
    QString version = QCoreApplication::applicationVersion().trimmed();
    if (version.isEmpty())
        version = QStringLiteral(ZELVO_VERSION);
    return QStringLiteral("ZelvoBridge/%1 (%2; mission map view)").arg(version, appIdentifier());
}

QString MissionMapPage::tileCacheDirectory()
{
    return QDir(QDir::tempPath()).filePath(QString::fromLatin1(kTileCacheFolderName));
}

QString MissionMapPage::waypointLabelLine1(int number)
{
    return QStringLiteral("WP: %1").arg(number);
}

QString MissionMapPage::waypointLabelLine2(const std::optional<double> &altitude)
{
    const QString value = altitude && std::isfinite(*altitude) ? QString::number(*altitude, 'f', 1) : QStringLiteral("-");
    return QStringLiteral("Alt: ") + value + QStringLiteral(" m");
}

QJsonObject MissionMapPage::pageData(const MissionDetailsData &details)
{
    using G = MissionMapGeometry;
    const GeoBox bounds = G::missionBounds(details);
    const GeoLatLng center = bounds.center();

    QJsonArray line;
    if (details.waypoints.size() >= 2) {
        for (const GeoLatLng &p : G::_buildCurvedWaypointPolylinePoints(G::waypointPositions(details)))
            line.append(latLng(p.latitude, p.longitude));
    }
    QJsonArray waypoints;
    int number = 0;
    for (const MissionWaypointPoint &w : details.waypoints) {
        ++number;
        waypoints.append(QJsonObject{{QStringLiteral("lat"), w.latitude},
                                     {QStringLiteral("lng"), w.longitude},
                                     {QStringLiteral("number"), number},
                                     {QStringLiteral("line1"), waypointLabelLine1(number)},
                                     {QStringLiteral("line2"), waypointLabelLine2(w.altitude)}});
    }
    QJsonArray pois;
    for (const MissionPoiPoint &p : details.pois)
        pois.append(QJsonObject{{QStringLiteral("lat"), p.latitude},
                                {QStringLiteral("lng"), p.longitude},
                                {QStringLiteral("label"), p.label}});

    return QJsonObject{
        {QStringLiteral("tileUrl"), tileUrlTemplate()},
        {QStringLiteral("attribution"), QString::fromLatin1(kAttribution)},
        {QStringLiteral("initialZoom"), G::kInitialZoom},
        {QStringLiteral("maxZoom"), G::kMaxZoom},
        {QStringLiteral("maxNativeZoom"), G::kHighestTileZoom},
        {QStringLiteral("fitMargin"), G::kFitMargin},
        {QStringLiteral("center"), latLng(center.latitude, center.longitude)},
        {QStringLiteral("bounds"), QJsonObject{{QStringLiteral("north"), bounds.north},
                                               {QStringLiteral("south"), bounds.south},
                                               {QStringLiteral("east"), bounds.east},
                                               {QStringLiteral("west"), bounds.west}}},
        {QStringLiteral("line"), line},
        {QStringLiteral("waypoints"), waypoints},
        {QStringLiteral("pois"), pois},
        // The page's own few words, in the program's language.
        {QStringLiteral("texts"), QJsonObject{{QStringLiteral("zoomIn"), tr(QStringLiteral("zoomIn"))},
                                              {QStringLiteral("zoomOut"), tr(QStringLiteral("zoomOut"))},
                                              {QStringLiteral("tilesOffline"), tr(QStringLiteral("mapTilesOffline"))}}},
    };
}

QByteArray MissionMapPage::scriptSafeJson(const QJsonObject &object)
{
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    json.replace('<', "\\u003c");
    json.replace('>', "\\u003e");
    json.replace('&', "\\u0026");
    return json;
}

QByteArray MissionMapPage::standaloneHtml(const MissionDetailsData &details, const QString &title)
{
    QByteArray html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>" + htmlEscaped(title).toUtf8() + "</title>\n";
    html += "<style>\n" + readResource(QStringLiteral(":/leaflet/leaflet.css")) + "\n</style>\n";
    html += "<style>\n" + readResource(QStringLiteral(":/map/mission_map.css")) + "\n</style>\n";
    html += "</head>\n<body>\n<div id=\"map\"></div>\n";
    html += "<script>\n" + inlineScript(readResource(QStringLiteral(":/leaflet/leaflet.js"))) + "\n</script>\n";
    html += "<script>window.zelvoMission = " + scriptSafeJson(pageData(details)) + ";</script>\n";
    html += "<script>\n" + inlineScript(readResource(QStringLiteral(":/map/mission_map.js"))) + "\n</script>\n";
    html += "</body>\n</html>\n";
    return html;
}

} // namespace zelvo
