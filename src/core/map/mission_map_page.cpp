/*
 * Mission details become the JSON a map page draws from, and optionally one HTML document with
 * styles, scripts and that JSON inlined. The tile address comes from an environment variable or
 * the built-in value, both put through the same parser, and the result supplies the template, the
 * base address and the reason for a refusal. Positions, bounds and the curved line come from
 * MissionMapGeometry; labels and translated texts are added here. No state is kept between calls,
 * so the setting and the language are read afresh each time page data is built.
 */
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
#include <optional>

namespace zelvo {

namespace {

// A resource that cannot be opened gives empty bytes, so the page gets an empty block rather than
// an error.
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

// Tries the configured value first and the built-in one second, through one lambda that either
// returns a complete source or sets the problem text. The configured value is kept in the result
// in both cases, so a caller can show what was set beside why it was refused.
MissionMapPage::TileSource MissionMapPage::parseTileSetting(const QString &rawValue, const QString &builtIn)
{
    auto parse = [](QString value, QString *problem) -> std::optional<TileSource> {
        value = value.trimmed();
        const QString tile = QStringLiteral("/{z}/{x}/{y}.png");
        const bool isTemplate = value.contains(QLatin1Char('{'));
        QString urlTemplate = value;
        if (!isTemplate) {
            while (urlTemplate.endsWith(QLatin1Char('/')))
                urlTemplate.chop(1);
            urlTemplate += tile;
        }
        // Check the address with neutral numbers in place of the placeholders.
        QString probe = urlTemplate;
        // Strict URL parsing would reject the braces, so the check runs on a copy with zeros
        // filled in; urlTemplate itself keeps its placeholders.
        for (const char *name : {"{z}", "{x}", "{y}"}) {
            if (!probe.contains(QLatin1String(name))) {
                *problem = QStringLiteral("the template has no %1").arg(QLatin1String(name));
                return std::nullopt;
            }
            probe.replace(QLatin1String(name), QStringLiteral("0"));
        }
        // The three known placeholders are gone by now, so any brace left belongs to something the
        // map cannot fill in.
        if (probe.contains(QLatin1Char('{')) || probe.contains(QLatin1Char('}'))) {
            *problem = QStringLiteral("only {z}, {x} and {y} can be filled in (no {s} or {r}: name one server)");
            return std::nullopt;
        }
        const QUrl url(probe, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() || (scheme != QStringLiteral("https") && scheme != QStringLiteral("http"))) {
            *problem = QStringLiteral("not an http or https address with a host");
            return std::nullopt;
        }
        TileSource source;
        source.urlTemplate = urlTemplate;
        // Requests below the fixed part of the path are the tile server's.
        QString base = urlTemplate.left(urlTemplate.indexOf(QLatin1Char('{')));
        base = base.left(base.lastIndexOf(QLatin1Char('/')) + 1);
        while (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        source.base = base;
        return source;
    };
    TileSource result;
    const QString value = rawValue.trimmed();
    result.configuredValue = value;
    QString problem;
    if (!value.isEmpty()) {
        if (const auto parsed = parse(value, &problem)) {
            // Assigning the parsed source overwrites every field, including configuredValue, which
            // the lambda leaves empty; hence the copy before and the restore after.
            const QString configured = result.configuredValue;
            result = *parsed;
            result.configuredValue = configured;
            return result;
        }
    }
    // A failure of the built-in address goes into a separate string so that it cannot replace the
    // reason the user's value was refused. In that case urlTemplate and base stay empty.
    QString ignored;
    if (const auto fallback = parse(builtIn, &ignored)) {
        const QString configured = result.configuredValue;
        result = *fallback;
        result.configuredValue = configured;
    }
    // Stays empty when nothing was configured: using the built-in server is then the normal case,
    // not a problem to report.
    result.problem = problem;
    return result;
}

MissionMapPage::TileSource MissionMapPage::tileSource()
{
    return parseTileSetting(qEnvironmentVariable("ZELVOBRIDGE_TILE_URL"), QStringLiteral(ZELVO_TILE_URL));
}

QString MissionMapPage::tileServerBaseUrl()
{
    return tileSource().base;
}

QString MissionMapPage::tileUrlTemplate()
{
    return tileSource().urlTemplate;
}

QString MissionMapPage::tileUrlProblem()
{
    return tileSource().problem;
}

QString MissionMapPage::userAgent()
{
    QString version = QCoreApplication::applicationVersion().trimmed();
    if (version.isEmpty())
        version = QStringLiteral(ZELVO_VERSION);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the version text
    // would not be replaced.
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
    // A missing altitude and a NaN or infinite one both show as "-"; 60 shows as "60.0".
    const QString value = altitude && std::isfinite(*altitude) ? QString::number(*altitude, 'f', 1) : QStringLiteral("-");
    return QStringLiteral("Alt: ") + value + QStringLiteral(" m");
}

// Bounds and centre come from the same box, so the starting view and the later fit agree. The
// waypoint and point-of-interest arrays keep the order of the details, and every entry is included
// even when its position was left out of the bounds as a stray.
QJsonObject MissionMapPage::pageData(const MissionDetailsData &details)
{
    using G = MissionMapGeometry;
    const GeoBox bounds = G::missionBounds(details);
    const GeoLatLng center = bounds.center();

    QJsonArray line;
    // One waypoint has no path to draw, so the line stays an empty array and the page still
    // receives the key.
    if (details.waypoints.size() >= 2) {
        for (const GeoLatLng &p : G::_buildCurvedWaypointPolylinePoints(G::waypointPositions(details)))
            line.append(latLng(p.latitude, p.longitude));
    }
    QJsonArray waypoints;
    int number = 0;
    for (const MissionWaypointPoint &w : details.waypoints) {
        // Numbers are positions in the list, starting at 1, and the same number goes into the
        // pin's label.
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

// Builds the page top to bottom, and the order of the script blocks matters: browsers run them in
// sequence, so Leaflet and window.zelvoMission are both in place before the map script starts.
QByteArray MissionMapPage::standaloneHtml(const MissionDetailsData &details, const QString &title)
{
    QByteArray html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The title is the only caller's text placed directly in markup, so it needs HTML escaping;
    // mission texts travel inside the JSON and use its escaping instead.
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
