#pragma once

#include <QByteArray>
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
    // SHA-256 of the KMZ bytes read for the waypoint count; empty while they were not read. It
    // ties the mission to the local file it was sent from (MissionNameStore).
    QByteArray kmzSha256;

    bool hasStorageLabel() const { return storageLabel && !storageLabel->isEmpty(); }

    Mission withModifiedAt(QDateTime value) const { Mission m = *this; m.modifiedAt = std::move(value); return m; }
    Mission withWaypointCount(std::optional<int> value) const { Mission m = *this; m.waypointCount = value; return m; }
    // The count and the digest of KMZ bytes just read (empty bytes: neither).
    Mission withKmzBytes(const QByteArray &kmz) const;
};

// The epoch in local time: the marker for a missing modification time.
QDateTime missingMissionTime();
bool isMissingMissionTime(const QDateTime &time);

} // namespace zelvo
