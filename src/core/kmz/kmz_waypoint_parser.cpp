#include "core/kmz/kmz_waypoint_parser.h"

#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_wpml.h"

#include <QHash>

#include <cmath>

namespace zelvo {

namespace kmz {

bool parseLatin1Document(pugi::xml_document &doc, const QByteArray &bytes, QString *error)
{
    return parseDocument(doc, bytes.constData(), size_t(bytes.size()), pugi::encoding_latin1, error, kReadFlags);
}

static bool isAscii(const QByteArray &bytes)
{
    unsigned char any = 0;
    for (const char c : bytes)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

bool parseLatin1DocumentInPlace(pugi::xml_document &doc, QByteArray &bytes, QString *error)
{
    // Plain ASCII reads the same either way, and skips the parser's conversion pass.
    const pugi::xml_encoding encoding = isAscii(bytes) ? pugi::encoding_utf8 : pugi::encoding_latin1;
    return parseDocumentInPlace(doc, bytes, encoding, error, kReadFlags);
}

bool parseTextDocument(pugi::xml_document &doc, const QString &text, QString *error)
{
    // A UTF-8 byte-order mark taken one character per byte.
    static const QString latin1Bom = QStringLiteral("\u00EF\u00BB\u00BF");
    const QByteArray utf8 = text.startsWith(latin1Bom) ? QStringView(text).mid(3).toUtf8() : text.toUtf8();
    return parseDocument(doc, utf8.constData(), size_t(utf8.size()), pugi::encoding_utf8, error, kReadFlags);
}

static void appendTokens(std::string_view text, std::vector<Waypoint> &out)
{
    for (std::string_view token : splitWhitespace(text)) {
        if (trimmed(token).empty())
            continue;
        const std::vector<std::string_view> parts = splitComma(token);
        if (parts.size() < 2)
            continue;
        const std::optional<double> longitude = parseDouble(parts[0]);
        const std::optional<double> latitude = parseDouble(parts[1]);
        if (!longitude || !latitude)
            continue;
        out.push_back(Waypoint{*longitude, *latitude});
    }
}

// Each Placemark takes its waypoints from the first descendant "coordinates" element (any prefix,
// exact case) whose trimmed text is not empty. One pass over the document serves every Placemark,
// nested ones included: a qualifying element answers all open Placemarks still waiting for one.
std::vector<Waypoint> waypointsOf(const pugi::xml_document &doc)
{
    struct Waiting {
        size_t slot;
        int depth;
    };
    std::vector<std::string> found;    // per Placemark, in document order
    std::vector<Waiting> waiting;      // open Placemarks without coordinates yet, outermost first
    forEachElementWithDepth(doc, [&](const pugi::xml_node &node, int depth) {
        while (!waiting.empty() && waiting.back().depth >= depth)
            waiting.pop_back();   // no longer an ancestor: it ended without coordinates
        if (std::strcmp(node.name(), "Placemark") == 0) {
            found.emplace_back();
            waiting.push_back({found.size() - 1, depth});
            return;
        }
        if (waiting.empty() || localName(node) != "coordinates")
            return;
        const std::string text = innerText(node);
        const std::string_view t = trimmed(text);
        if (t.empty())
            return;
        for (const Waiting &w : waiting)
            found[w.slot] = std::string(t);
        waiting.clear();
    });
    std::vector<Waypoint> out;
    for (const std::string &text : found)
        appendTokens(text, out);
    return out;
}

std::optional<Poi> parsePoiTuple(std::string_view text)
{
    const std::vector<std::string_view> parts = splitComma(text);
    if (parts.size() < 2)
        return std::nullopt;
    const std::optional<double> latitude = parseDouble(parts[0]);
    const std::optional<double> longitude = parseDouble(parts[1]);
    if (!latitude || !longitude)
        return std::nullopt;
    if (*latitude < -90 || *latitude > 90 || *longitude < -180 || *longitude > 180)
        return std::nullopt;
    Poi poi{*longitude, *latitude, std::nullopt};
    if (parts.size() >= 3)
        poi.altitude = parseDouble(parts[2]);
    return poi;
}

std::vector<Poi> poisOf(const pugi::xml_document &doc)
{
    std::vector<Poi> out;
    QHash<QString, int> seen;
    forEachPlacemark(doc, [&](const pugi::xml_node &placemark) {
        forEachTowardPoiPoint(placemark, [&](const std::string &text, const std::optional<qint64> &poiIndex) {
            const std::optional<Poi> poi = parsePoiTuple(text);
            if (!poi)
                return;
            if (std::abs(poi->latitude) < 1e-8 && std::abs(poi->longitude) < 1e-8)
                return;
            const QString key = poiIndex
                ? QStringLiteral("idx:") + QString::number(*poiIndex)
                : QStringLiteral("coord:") + formatFixed(poi->latitude, 7) + QLatin1Char(':')
                    + formatFixed(poi->longitude, 7) + QLatin1Char(':') + formatFixed(poi->altitude.value_or(0), 2);
            if (seen.contains(key))
                return;
            seen.insert(key, int(out.size()));
            out.push_back(*poi);
        });
    });
    return out;
}

} // namespace kmz

using namespace kmz;

std::optional<QString> KmzWaypointParser::readWaylinesText(const QByteArray &kmzBytes)
{
    const std::optional<QByteArray> bytes = readWaylinesEntry(kmzBytes);
    if (!bytes)
        return std::nullopt;
    return QString::fromLatin1(*bytes);
}

KmzInspection KmzWaypointParser::inspect(const QByteArray &kmzBytes)
{
    if (kmzBytes.isEmpty())
        return {};
    ZipReader archive(kmzBytes);
    if (!archive.isOpen())
        return {};
    // Any name ending in "waylines.wpml" also ends in "/waylines.wpml" or is that name: one test.
    const std::optional<ZipEntryInfo> entry = archive.findBySuffix("waylines.wpml", false);
    if (!entry)
        return {};
    std::optional<QByteArray> bytes = archive.read(entry->index);
    if (!bytes)
        return {};
    if (bytes->isEmpty())
        return KmzInspection{true, std::nullopt};
    pugi::xml_document doc;
    if (!parseLatin1DocumentInPlace(doc, *bytes, nullptr))
        return {};
    const std::vector<Waypoint> waypoints = waypointsOf(doc);
    if (waypoints.size() > size_t(std::numeric_limits<int>::max()))
        return {};
    return KmzInspection{true, int(waypoints.size())};
}

std::optional<int> KmzWaypointParser::countWaypoints(const QByteArray &kmzBytes)
{
    const KmzInspection result = inspect(kmzBytes);
    return result.isMission ? result.waypointCount : std::nullopt;
}

QList<KmzWaypointParser::Waypoint> KmzWaypointParser::_parseWaypointsFromWpml(const QString &wpmlText)
{
    pugi::xml_document doc;
    QString error;
    if (!parseTextDocument(doc, wpmlText, &error))
        throw KmzXmlError(error);
    const std::vector<Waypoint> waypoints = waypointsOf(doc);
    return QList<Waypoint>(waypoints.begin(), waypoints.end());
}

QList<KmzWaypointParser::Poi> KmzWaypointParser::_parsePoisFromWpml(const QString &wpmlText)
{
    pugi::xml_document doc;
    QString error;
    if (!parseTextDocument(doc, wpmlText, &error))
        throw KmzXmlError(error);
    const std::vector<Poi> pois = poisOf(doc);
    return QList<Poi>(pois.begin(), pois.end());
}

std::optional<KmzWaypointParser::Poi> KmzWaypointParser::_parsePoiLatLonTuple(const QString &text)
{
    return parsePoiTuple(text.toStdString());
}

} // namespace zelvo
