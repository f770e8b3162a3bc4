#pragma once
// Finding and ordering missions in the two lists: the search text and the sort order the user
// picked. Pure functions, so both lists and the command line agree.

#include <QList>
#include <QString>

#include <optional>

namespace zelvo {

enum class MissionSortOrder { date, name, waypoints };

// "date", "name", "waypoints" (the preference file's words).
QString missionSortOrderName(MissionSortOrder order);
std::optional<MissionSortOrder> parseMissionSortOrder(const QString &text);

// True when every word of `filter` (split at white space) occurs in the name or in the UUID,
// without regard to letter case. An empty filter matches everything.
bool missionMatchesFilter(const QString &filter, const QString &name, const QString &uuid = QString());

// One row as the ordering sees it; `position` is its place in the newest-first list.
struct MissionSortKey {
    QString name;
    std::optional<int> waypointCount;
    qsizetype position = 0;
};

// The positions of the keys in display order: date keeps newest first; name is A to Z in the
// user's language, numbers by value ("Field 2" before "Field 10"); waypoints is most first,
// uncounted last. Ties keep newest first.
QList<qsizetype> orderMissions(const QList<MissionSortKey> &keys, MissionSortOrder order);

} // namespace zelvo
