#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace zelvo {

// One mission on a device. Immutable by convention: updates build a copy with with*().
struct Mission {
    QString uuid;
    QString kmzPath;                     // identifies the mission within one device
    std::optional<QString> previewPath;
    QDateTime modifiedAt;                // the Unix epoch (local time) means "time missing"
    bool hasPreview = false;
    std::optional<int> waypointCount;    // nullopt while not counted
    std::optional<QString> storageLabel;

    bool hasStorageLabel() const { return storageLabel && !storageLabel->isEmpty(); }

    Mission withModifiedAt(QDateTime value) const { Mission m = *this; m.modifiedAt = std::move(value); return m; }
    Mission withWaypointCount(std::optional<int> value) const { Mission m = *this; m.waypointCount = value; return m; }
};

// The epoch in local time: the marker for a missing modification time.
QDateTime missingMissionTime();
bool isMissingMissionTime(const QDateTime &time);

} // namespace zelvo
