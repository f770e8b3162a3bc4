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
// data[size] must be there to write into (readWaylines leaves that byte spare).
// extraFlags: pugixml parse flags on top of the reading ones. With rawHighBytes given, a text
// without character references is parsed as it stands, bytes from 0x80 up unconverted, and
// *rawHighBytes says so: such a document's text is Latin-1, not UTF-8.
bool parseLatin1DocumentInPlace(pugi::xml_document &doc, char *data, size_t size, QString *error, unsigned extraFlags = 0,
                                bool *rawHighBytes = nullptr);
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
// Offsets of the names of every "<Placemark" in raw waylines text: a superset of where the
// Placemark elements start, since markup inside comments or text also matches.
void findPlacemarkStarts(std::string_view raw, std::vector<size_t> &starts);
// The length of waypointsOf(doc), without building the list or copying text. doc was parsed in
// place from raw, and placemarkStarts are findPlacemarkStarts(raw) taken before that parse: they
// let the count skip content that holds no Placemark. latin1Text: doc's text is Latin-1 (see
// parseLatin1DocumentInPlace's rawHighBytes).
size_t waypointCountOf(const pugi::xml_document &doc, std::string_view raw, const std::vector<size_t> &placemarkStarts,
                       bool latin1Text);
std::vector<Poi> poisOf(const pugi::xml_document &doc);
std::optional<Poi> parsePoiTuple(std::string_view text);

} // namespace zelvo::kmz
