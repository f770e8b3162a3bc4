// The demo phones' missions, read by the program's own readers: what tests/sim/make_demo_device.py
// says of each mission (waypoints, time) is what the program finds, its previews decode as the
// colour pictures the flight app shows, and the kinds of flight it promises are really there.

#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/kmz/mission_facts.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <cmath>

using namespace zelvo;

namespace {

const auto *const qtApp = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment);

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The spread of hue in a picture: zero for grey, high for a map with fields, water and a path.
int colourfulness(const QImage &image)
{
    int most = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            const QColor c = image.pixelColor(x, y);
            most = std::max(most, std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}));
        }
    }
    return most;
}

} // namespace

TEST(DemoDevice, EveryMissionIsWhatTheListingSaysAndLooksLikeTheFlightApps)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess make;
    make.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
               {dir.path(), QStringLiteral("--missions"), QStringLiteral("12"), QStringLiteral("--newest"),
                QStringLiteral("1800000000")});
    ASSERT_TRUE(make.waitForFinished(60000));
    ASSERT_EQ(make.exitCode(), 0) << make.readAllStandardError().toStdString();

    QSet<QString> kinds;
    qint64 previousTime = 0;
    QList<qint64> times;
    int lines = 0;
    for (const QByteArray &line : make.readAllStandardOutput().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        ++lines;
        const QJsonObject m = QJsonDocument::fromJson(line).object();
        const QString kind = m.value(QStringLiteral("kind")).toString();
        SCOPED_TRACE(kind.toStdString() + " " + m.value(QStringLiteral("uuid")).toString().toStdString());
        kinds.insert(kind);
        const QString kmzPath = dir.path() + m.value(QStringLiteral("kmz")).toString().mid(QStringLiteral("/sdcard").size());
        const QString previewPath = dir.path() + m.value(QStringLiteral("preview")).toString().mid(QStringLiteral("/sdcard").size());

        // Newest first, each saved at its own time, and the files carry that time.
        const qint64 time = m.value(QStringLiteral("mtime")).toInteger();
        EXPECT_TRUE(previousTime == 0 || time < previousTime);
        previousTime = time;
        times << time;
        EXPECT_EQ(QFileInfo(kmzPath).lastModified().toSecsSinceEpoch(), time);

        const QByteArray kmz = readAll(kmzPath);
        EXPECT_TRUE(KmzWaypointParser::inspect(kmz).isMission);
        EXPECT_EQ(KmzWaypointParser::countWaypoints(kmz), m.value(QStringLiteral("waypoints")).toInt());
        const auto details = KmzMissionDetailsParser::parse(kmz);
        ASSERT_TRUE(details.has_value());
        const MissionFacts facts = missionFactsOf(*details);
        EXPECT_GT(facts.pathLengthMeters, 40);
        EXPECT_LT(facts.pathLengthMeters, 3000) << "a mission flown in one battery";
        EXPECT_TRUE(facts.flightSeconds.has_value());
        EXPECT_GT(facts.photoActions, 0);
        if (kind == QLatin1String("orbit")) {
            // Every heading toward one point of interest, at the centre of the circle.
            ASSERT_EQ(details->pois.size(), 1);
            const MissionPoiPoint &poi = details->pois.first();
            QList<double> radii;
            for (const auto &w : details->waypoints)
                radii << greatCircleMeters(w.latitude, w.longitude, poi.latitude, poi.longitude);
            const auto [low, high] = std::minmax_element(radii.begin(), radii.end());
            EXPECT_LT(*high - *low, 1.0) << "the waypoints lie on a circle around the point of interest";
            EXPECT_LT(greatCircleMeters(details->waypoints.first().latitude, details->waypoints.first().longitude,
                                        details->waypoints.last().latitude, details->waypoints.last().longitude),
                      0.5)
                << "the orbit closes where it began";
        } else {
            EXPECT_TRUE(details->pois.isEmpty());
        }
        if (kind == QLatin1String("facade"))
            EXPECT_GT(*facts.maxAltitude - *facts.minAltitude, 10) << "columns up and down the building";

        const QImage preview(previewPath);
        ASSERT_FALSE(preview.isNull()) << "the preview decodes";
        EXPECT_EQ(preview.size(), QSize(320, 240));
        EXPECT_GT(colourfulness(preview), 60) << "a colour map, not a grey drawing";
    }
    EXPECT_EQ(lines, 12);
    // From minutes to months before the newest.
    ASSERT_EQ(times.size(), 12);
    EXPECT_LT(times.at(0) - times.at(1), 3600);
    EXPECT_GT(times.at(0) - times.last(), 60 * 86400);
    EXPECT_EQ(kinds, (QSet<QString>{QStringLiteral("survey"), QStringLiteral("orbit"), QStringLiteral("corridor"),
                                    QStringLiteral("facade")}));
}
