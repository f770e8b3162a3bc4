/*
 * Marks a missing modification time with the Unix epoch, and derives a mission's waypoint count
 * and digest together from the same KMZ bytes.
 */
#include "core/models/mission.h"

#include "core/kmz/kmz_waypoint_parser.h"

#include <QCryptographicHash>

namespace zelvo {

QDateTime missingMissionTime()
{
    return QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime);
}

bool isMissingMissionTime(const QDateTime &time)
{
    return !time.isValid() || time.toMSecsSinceEpoch() == 0;
}

Mission Mission::withKmzBytes(const QByteArray &kmz) const
{
    Mission m = *this;
    if (kmz.isEmpty()) {
        // Both are cleared together, so nothing from earlier bytes survives in the copy.
        m.waypointCount.reset();
        m.kmzSha256.clear();
        return m;
    }
    m.waypointCount = KmzWaypointParser::countWaypoints(kmz);
    m.kmzSha256 = QCryptographicHash::hash(kmz, QCryptographicHash::Sha256);
    return m;
}

} // namespace zelvo
