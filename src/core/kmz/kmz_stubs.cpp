// Placeholder definitions until the KMZ readers land; replaced wholesale by the real ones.
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/kmz_mission_rewriter.h"
#include "core/kmz/kmz_waypoint_parser.h"

namespace zelvo {

// Answers the KMZ calls with fixed results and ignores their input, except the rewriter, which
// returns its bytes. Callers see nothing found: nullopt for counts, previews, details and authors,
// an empty array for the background PNG and a default-built inspection.
KmzInspection KmzWaypointParser::inspect(const QByteArray &) { return {}; }
std::optional<int> KmzWaypointParser::countWaypoints(const QByteArray &) { return std::nullopt; }
std::optional<QByteArray> KmzWaypointParser::generatePreviewPng(const QByteArray &, const std::optional<QByteArray> &, const QString &) { return std::nullopt; }
QCoro::Task<std::optional<QByteArray>> KmzWaypointParser::generatePreviewPngInBackground(QByteArray, std::optional<QByteArray>, QString) { co_return std::nullopt; }
QByteArray KmzWaypointParser::getOrCreateBackgroundPng() { return {}; }
std::optional<MissionDetailsData> KmzMissionDetailsParser::parse(const QByteArray &) { return std::nullopt; }
std::optional<MissionDetailsData> KmzMissionDetailsParser::parseWpmlXml(const QString &) { return std::nullopt; }
std::optional<QString> KmzMissionRewriter::readTemplateAuthor(const QByteArray &) { return std::nullopt; }
bool KmzMissionRewriter::authorContainsZelvo(const std::optional<QString> &) { return false; }
// Hands the archive back unchanged; the returned QByteArray shares its buffer with the argument
// until one of them is modified.
QByteArray KmzMissionRewriter::rewriteTemplateAuthor(const QByteArray &b) { return b; }

} // namespace zelvo
