/*
 * Defines the missing-time marker and its test, which also accepts an invalid QDateTime.
 */
#include "core/models/mission.h"

namespace zelvo {

QDateTime missingMissionTime()
{
    return QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime);
}

bool isMissingMissionTime(const QDateTime &time)
{
    return !time.isValid() || time.toMSecsSinceEpoch() == 0;
}

} // namespace zelvo
