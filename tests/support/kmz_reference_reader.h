#pragma once
// The waypoint inspection as it stood before the quick path: libzip for the archive, a lenient
// pugixml parse (it takes markup that is not well-formed XML), and a walk that copies text. Kept
// only to compare the program's reader against, in tests and in the differential fuzz target.

#include "core/kmz/kmz_waypoint_parser.h"

#include <QByteArray>

#include <optional>

namespace zelvo::test {

KmzInspection referenceInspect(const QByteArray &kmzBytes);

// The waylines entry's bytes as the reference reads them (nullopt: no entry, empty or unreadable).
std::optional<QByteArray> referenceWaylines(const QByteArray &kmzBytes);

// Whether the lenient parse accepts the text while the program's well-formedness rules refuse it:
// the one case in which the two readers may disagree.
bool acceptedOnlyByLenientParse(const QByteArray &waylines);

} // namespace zelvo::test
