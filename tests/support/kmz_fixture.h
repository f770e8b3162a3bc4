#pragma once
// Builds KMZ archives in memory for tests, benchmarks and fuzz seeds.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace zelvo::test {

// A ZIP (Deflate) with the given entries in that order. A name ending in "/" is a folder.
QByteArray makeKmz(QList<QPair<QString, QByteArray>> entries);

// The waylines markup of a mission shaped like DJI Fly's: one Placemark per waypoint along a
// wavy track near Lake Como, indices 0..n-1, a height per waypoint, and every waypoint after the
// first poiCount ones turned toward one of poiCount points of interest.
QByteArray makeWaylinesWpml(int waypointCount, int poiCount = 0);
// A template.kml whose author element holds the given text.
QByteArray makeTemplateKml(const QString &author = QStringLiteral("DJI Fly"), int waypointCount = 0);
// "wpmz/template.kml" + "wpmz/waylines.wpml", as DJI Fly writes them.
QByteArray makeTypicalMissionKmz(int waypointCount, int poiCount = 0, const QString &author = QStringLiteral("DJI Fly"));

} // namespace zelvo::test
