/*
 * Turns the waylines markup of a mission into waypoints, points of interest and a global speed.
 * The two public entry points differ only in how they get a parsed document, from KMZ bytes or
 * from text, and both hand it to detailsOf. That function visits the Placemarks in document order,
 * lets the extract helpers search each one, and carries the waypoint numbering and the set of
 * known POIs from one Placemark to the next. No result means there was no markup to parse, whereas
 * a parsed document without usable Placemarks gives empty lists.
 */
#include "core/kmz/kmz_mission_details_parser.h"

#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_wpml.h"

#include <QHash>

#include <algorithm>
#include <cmath>

namespace zelvo {

namespace {

using namespace kmz;

// A POI as one waypoint refers to it, before duplicates are merged. Whether poiIndex is set
// decides both the duplicate key and the label in detailsOf.
struct PoiRef {
    MissionGeoPoint point;
    std::optional<qint64> poiIndex;
};

bool inRange(double latitude, double longitude)
{
    return !(latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180);
}

// Longitude first, as in KML "coordinates".
std::optional<MissionGeoPoint> _parseCoordinateTuple(std::string_view text)
{
    const std::vector<std::string_view> parts = splitComma(text);
    if (parts.size() < 2)
        return std::nullopt;
    const std::optional<double> longitude = parseDouble(parts[0]);
    const std::optional<double> latitude = parseDouble(parts[1]);
    // The range check also catches some swapped pairs: "22.1,113.5" would mean latitude 113.5 and
    // is rejected.
    if (!longitude || !latitude || !inRange(*latitude, *longitude))
        return std::nullopt;
    MissionGeoPoint point;
    point.latitude = *latitude;
    point.longitude = *longitude;
    // The altitude is optional: a third part that is not a number leaves it empty and the point
    // still counts.
    if (parts.size() >= 3)
        point.altitude = parseDouble(parts[2]);
    return point;
}

// Latitude first, as in the heading block's POI point.
std::optional<MissionGeoPoint> _parsePoiLatLonTuple(std::string_view text)
{
    const std::optional<Poi> poi = parsePoiTuple(text);
    if (!poi)
        return std::nullopt;
    MissionGeoPoint point;
    point.latitude = poi->latitude;
    point.longitude = poi->longitude;
    point.altitude = poi->altitude;
    return point;
}

std::optional<MissionGeoPoint> _extractPlacemarkPrimaryPoint(const pugi::xml_node &placemark)
{
    std::optional<MissionGeoPoint> found;
    forEachDescendantElement(placemark, [&](const pugi::xml_node &node) {
        if (localName(node) != "coordinates")
            return true;
        // The text needs a name of its own, because t and the tokens are views into it.
        const std::string text = innerText(node);
        const std::string_view t = trimmed(text);
        if (t.empty())
            return true;
        const std::vector<std::string_view> tokens = splitWhitespace(t);
        if (tokens.empty())
            return true;
        // Only the first tuple of a list is tried: "10,20,5 11,21,6" gives longitude 10, latitude
        // 20. If it is invalid, the search moves on to the next coordinates element, not to the
        // next tuple.
        found = _parseCoordinateTuple(tokens.front());
        return !found.has_value();
    });
    return found;
}

// Accepts any element whose name contains "waypointindex", or is exactly "index", in any case. A
// value that is not an integer does not end the search.
std::optional<qint64> _extractWaypointIndex(const pugi::xml_node &placemark)
{
    std::optional<qint64> found;
    forEachDescendantElement(placemark, [&](const pugi::xml_node &node) {
        const std::string name = toLowerAscii(localName(node));
        if (name.find("waypointindex") == std::string::npos && name != "index")
            return true;
        found = parseInteger(innerText(node));
        return !found.has_value();
    });
    return found;
}

// Document order decides, not the order of the names below: a readable height that stands before
// executeHeight wins.
std::optional<double> _extractAltitude(const pugi::xml_node &placemark)
{
    std::optional<double> found;
    forEachDescendantElement(placemark, [&](const pugi::xml_node &node) {
        const std::string_view name = localName(node);
        if (!equalsLower(name, "executeheight") && !equalsLower(name, "waypointheight") && !equalsLower(name, "ellipsoidheight")
            && !equalsLower(name, "height") && !equalsLower(name, "heightinmeter"))
            return true;
        found = parseDouble(innerText(node));
        return !found.has_value();
    });
    return found;
}

std::vector<PoiRef> _extractHeadingPoiRefs(const pugi::xml_node &placemark)
{
    std::vector<PoiRef> refs;
    forEachTowardPoiPoint(placemark, [&](const std::string &text, const std::optional<qint64> &poiIndex) {
        const std::optional<MissionGeoPoint> point = _parsePoiLatLonTuple(text);
        // A point at 0,0 counts as not set. Both coordinates must be near zero, so a point on the
        // equator at longitude 0.5 is kept.
        if (!point || (std::abs(point->latitude) < 1e-8 && std::abs(point->longitude) < 1e-8))
            return;
        refs.push_back(PoiRef{*point, poiIndex});
    });
    return refs;
}

// A speed the aircraft can fly: a positive number of metres per second, at most what any
// DJI aircraft does (anything else is ignored as a broken value).
std::optional<double> plausibleSpeed(const std::optional<double> &value)
{
    // The finite check is needed for NaN, which would pass both comparisons. Exactly 40 is still
    // accepted.
    if (!value || !std::isfinite(*value) || *value <= 0 || *value > 40)
        return std::nullopt;
    return value;
}

// The leg speed a Placemark sets: its waypointSpeed, unless useGlobalSpeed says the mission's.
std::optional<double> _extractWaypointSpeed(const pugi::xml_node &placemark)
{
    std::optional<double> speed;
    bool useGlobal = false;
    forEachDescendantElement(placemark, [&](const pugi::xml_node &node) {
        const std::string_view name = localName(node);
        if (!speed && equalsLower(name, "waypointspeed"))
            speed = parseDouble(innerText(node));
        else if (equalsLower(name, "useglobalspeed"))
            useGlobal = trimmed(innerText(node)) == "1";
        // The walk runs to the end because useGlobalSpeed may stand before or after the speed it
        // overrides.
        return true;
    });
    return useGlobal ? std::nullopt : plausibleSpeed(speed);
}

// Actions that take a picture: a single shot, an oriented shot, a panorama.
int _countPhotoActions(const pugi::xml_node &root)
{
    int count = 0;
    forEachDescendantElement(root, [&](const pugi::xml_node &node) {
        if (equalsLower(localName(node), "actionactuatorfunc")) {
            // The view from trimmed points into a temporary string, so it is copied within the
            // same statement.
            const std::string func = toLowerAscii(std::string(trimmed(innerText(node))));
            if (func == "takephoto" || func == "orientedshoot" || func == "panoshot")
                ++count;
        }
        return true;
    });
    return count;
}

// The mission's automatic flight speed: the first autoFlightSpeed before the Placemarks (DJI
// writes it in the wayline's Folder, ahead of the waypoints).
std::optional<double> _extractGlobalSpeed(const pugi::xml_document &doc)
{
    std::optional<double> found;
    forEachDescendantElement(doc, [&](const pugi::xml_node &node) {
        const std::string_view name = localName(node);
        // Returning false ends the whole walk, so a speed after the first Placemark is not seen.
        if (name == "Placemark")
            return false;
        // An implausible value such as 0 leaves found empty, and the search goes on to the next
        // candidate.
        if (equalsLower(name, "autoflightspeed"))
            found = plausibleSpeed(parseDouble(innerText(node)));
        return !found.has_value();
    });
    return found;
}

// Saturates where a plain cast to a 32-bit int would wrap, turning 4294967297 into 1.
int clampToInt(qint64 v)
{
    return int(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

MissionDetailsData detailsOf(const pugi::xml_document &doc)
{
    MissionDetailsData data;
    QHash<QString, bool> seenPois;
    qint64 nextNumber = 1;
    qint64 nextLabel = 1;
    forEachPlacemark(doc, [&](const pugi::xml_node &placemark) {
        const std::optional<MissionGeoPoint> position = _extractPlacemarkPrimaryPoint(placemark);
        // A Placemark without a position adds neither waypoint nor POIs and uses up no number.
        if (!position)
            return;
        // A missing index continues after the highest one so far: Placemarks with none, 5, 2, none
        // become 1, 5, 2, 6.
        const qint64 index = _extractWaypointIndex(placemark).value_or(nextNumber);
        MissionWaypointPoint waypoint;
        waypoint.latitude = position->latitude;
        waypoint.longitude = position->longitude;
        waypoint.altitude = _extractAltitude(placemark);
        // The third coordinate is only the fallback when no height element could be read.
        if (!waypoint.altitude)
            waypoint.altitude = position->altitude;
        waypoint.index = clampToInt(index);
        waypoint.speed = _extractWaypointSpeed(placemark);
        waypoint.photoActions = _countPhotoActions(placemark);
        data.waypoints.append(waypoint);

        for (const PoiRef &ref : _extractHeadingPoiRefs(placemark)) {
            // With an index, the first point seen for it wins, even if later ones lie elsewhere.
            // Without one, points are the same when they agree to 7 decimals in position and 2 in
            // altitude, a missing altitude counting as 0.
            const QString key = ref.poiIndex
                ? QStringLiteral("idx:") + QString::number(*ref.poiIndex)
                : QStringLiteral("coord:") + formatFixed(ref.point.latitude, 7) + QLatin1Char(':')
                    + formatFixed(ref.point.longitude, 7) + QLatin1Char(':') + formatFixed(ref.point.altitude.value_or(0), 2);
            if (seenPois.contains(key))
                continue;
            seenPois.insert(key, true);
            MissionPoiPoint poi;
            poi.latitude = ref.point.latitude;
            poi.longitude = ref.point.longitude;
            poi.altitude = ref.point.altitude;
            // Stored indices are shown one higher, so index 0 becomes "POI 1".
            if (ref.poiIndex) {
                // Saturating: an absurd index must not wrap around into a negative label.
                const qint64 shown = *ref.poiIndex == std::numeric_limits<qint64>::max() ? *ref.poiIndex : *ref.poiIndex + 1;
                poi.label = QStringLiteral("POI ") + QString::number(shown);
            } else {
                poi.label = QStringLiteral("POI ") + QString::number(nextLabel++);
            }
            data.pois.append(poi);
        }
        // The guard keeps index + 1 from overflowing, and max keeps a low index from moving the
        // numbering back.
        if (index < std::numeric_limits<qint64>::max())
            nextNumber = std::max(nextNumber, index + 1);
    });
    // Stable, so waypoints with equal indices stay in document order.
    std::stable_sort(data.waypoints.begin(), data.waypoints.end(),
                     [](const MissionWaypointPoint &a, const MissionWaypointPoint &b) { return a.index < b.index; });
    data.globalSpeed = _extractGlobalSpeed(doc);
    return data;
}

} // namespace

std::optional<MissionDetailsData> KmzMissionDetailsParser::parse(const QByteArray &kmzBytes)
{
    // Declared before doc and so destroyed after it: a document parsed in place may still point
    // into this buffer.
    std::vector<char> waylines;
    size_t size = 0;
    if (readWaylines(kmzBytes, waylines, size) != WaylinesRead::read || size == 0)
        return std::nullopt;
    // One character per byte; text that is only white space fails to parse and gives none.
    pugi::xml_document doc;
    if (!parseLatin1DocumentInPlace(doc, waylines.data(), size, nullptr))
        return std::nullopt;
    return detailsOf(doc);
}

std::optional<MissionDetailsData> KmzMissionDetailsParser::parseWpmlXml(const QString &wpmlText)
{
    if (wpmlText.trimmed().isEmpty())
        return std::nullopt;
    pugi::xml_document doc;
    if (!parseTextDocument(doc, wpmlText, nullptr))
        return std::nullopt;
    return detailsOf(doc);
}

} // namespace zelvo
