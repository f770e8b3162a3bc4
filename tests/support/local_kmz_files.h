#pragma once
// Real KMZ files on disk for the local library tests and benchmarks: a ZIP holding
// wpmz/template.kml and wpmz/waylines.wpml with one <Placemark> per waypoint.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace zelvo::test {

struct LocalKmzSpec {
    int waypoints = 3;
    // Incompressible bytes stored next to the mission, to give the file a realistic size.
    int paddingBytes = 0;
    // Leave out the waylines entry (a ZIP that is not a mission).
    bool withoutWaylines = false;
};

QByteArray makeLocalKmzBytes(const LocalKmzSpec &spec = {});

// Writes bytes to path, creating missing parent folders; optionally sets the modification time.
void writeLocalFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modifiedAt = std::nullopt);

// A KMZ with the given number of waypoints at path.
void writeLocalKmz(const QString &path, int waypoints = 3, std::optional<QDateTime> modifiedAt = std::nullopt);

void setLocalFileModifiedAt(const QString &path, const QDateTime &modifiedAt);

} // namespace zelvo::test
