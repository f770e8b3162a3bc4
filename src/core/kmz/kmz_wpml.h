#pragma once
// Reading the waylines markup of a mission (shared by the waypoint reader and the preview).

#include "core/kmz/kmz_waypoint_parser.h"
#include "core/kmz/kmz_xml.h"

#include <cstring>
#include <vector>

namespace zelvo::kmz {

using Waypoint = KmzWaypointParser::Waypoint;
using Poi = KmzWaypointParser::Poi;

// Waylines bytes taken one character per byte.
bool parseLatin1Document(pugi::xml_document &doc, const QByteArray &bytes, QString *error);
// Same, parsing inside bytes (which must outlive the document).
bool parseLatin1DocumentInPlace(pugi::xml_document &doc, QByteArray &bytes, QString *error);
// extraFlags: pugixml parse flags on top of the reading ones.
bool parseLatin1DocumentInPlace(pugi::xml_document &doc, char *data, size_t size, QString *error, unsigned extraFlags = 0);
// Text that already holds those characters (e.g. from readWaylinesText).
bool parseTextDocument(pugi::xml_document &doc, const QString &text, QString *error);

// Visits every element with the qualified name "Placemark" in document order.
template <typename F>
void forEachPlacemark(const pugi::xml_document &doc, F &&visit)
{
    forEachDescendantElement(doc, [&](const pugi::xml_node &node) {
        if (std::strcmp(node.name(), "Placemark") == 0)
            visit(node);
        return true;
    });
}

std::vector<Waypoint> waypointsOf(const pugi::xml_document &doc);
size_t waypointCountOf(const pugi::xml_document &doc);
std::vector<Poi> poisOf(const pugi::xml_document &doc);
std::optional<Poi> parsePoiTuple(std::string_view text);

} // namespace zelvo::kmz
