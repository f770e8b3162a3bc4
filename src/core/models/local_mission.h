#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace zelvo {

// One valid KMZ of the local missions folder. `path` identifies it (selection, caches).
struct LocalMission {
    QString fileName;
    QString path;
    QDateTime modifiedAt;
    std::optional<int> waypointCount;
    std::optional<QString> directoryBadge;
};

} // namespace zelvo
