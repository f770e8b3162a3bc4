// The web engine (Chromium, Qt Quick) and the OpenGL driver are loaded only when a map is opened:
// the program itself starts and runs without them, and opening the first map brings them in.

#include "core/models/geo_points.h"
#include "support/loopback_http_server.h"
#include "support/qt_app.h"
#include "support/window_process.h"
#include "ui/mission_details_dialog.h"
#include "ui/mission_map_view.h"
#include "ui/web_engine_setup.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Libraries that only the map needs: the engine and its Qt Quick scene, the plugin that holds it,
// and the OpenGL driver an OpenGL context brings (Mesa's on these machines).
const QStringList kMapOnlyLibraries{QStringLiteral("libQt6WebEngineCore"), QStringLiteral("libQt6WebEngineWidgets"),
                                    QStringLiteral("libQt6Quick."),        QStringLiteral("zelvobridge_map"),
                                    QStringLiteral("libGLX_mesa"),         QStringLiteral("libEGL_mesa"),
                                    QStringLiteral("_dri.so"),             QStringLiteral("libgallium")};

// The files mapped into a process, from its /proc/PID/maps.
QStringList mappedFiles(const QString &mapsPath)
{
    QFile maps(mapsPath);
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList files;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash >= 0) {
            const QString file = QString::fromLocal8Bit(line.mid(slash));
            if (!files.contains(file))
                files << file;
        }
    }
    return files;
}

// The map-only libraries among them, as one line ("" when none).
std::string mapOnly(const QStringList &files)
{
    QStringList found;
    for (const QString &file : files)
        for (const QString &name : kMapOnlyLibraries)
            if (file.contains(name))
                found << file;
    return found.join(QLatin1Char(' ')).toStdString();
}

bool mapsWidgets(const QStringList &files)
{
    return std::any_of(files.begin(), files.end(),
                       [](const QString &f) { return f.contains(QStringLiteral("libQt6Widgets")); });
}

} // namespace

TEST(MapEngineOnDemand, TheProgramRunsWithoutTheEngineUntilAMapIsOpened)
{
    ensureQtApp();
    WindowProcessHome home;
    ASSERT_TRUE(home.valid());
    const QString missions = home.path(QStringLiteral("missions"));
    QDir().mkpath(missions);
    ASSERT_TRUE(writeFileBytes(home.support + QStringLiteral("/local_missions_folder_path.txt"), missions.toUtf8()));

    QProcessEnvironment env = home.environment(home.empty);
    // On a display (the test run under Xvfb) the program uses the X11 platform, where an OpenGL
    // context at start-up would show as Mesa's libraries; without one, the offscreen platform.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"),
               env.contains(QStringLiteral("DISPLAY")) ? QStringLiteral("xcb") : QStringLiteral("offscreen"));

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(ZELVO_BINARY_DIR "/ZelvoBridge"), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    const QString log = home.startupLog();
    const bool startedUp = QTest::qWaitFor([&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("Total devices found: ");
    }, 60000);
    const QStringList programFiles = mappedFiles(QStringLiteral("/proc/%1/maps").arg(program.processId()));
    program.terminate();
    if (!program.waitForFinished(10000))
        program.kill();
    ASSERT_TRUE(startedUp) << "the program did not finish its start-up";
    ASSERT_TRUE(mapsWidgets(programFiles)) << "the program's libraries could not be read";
    EXPECT_EQ(mapOnly(programFiles), "") << "loaded by a run that shows no map";

    // This test process is in the same state: window toolkit up, no map yet.
    const QStringList before = mappedFiles(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(mapsWidgets(before));
    ASSERT_EQ(mapOnly(before), "");
    EXPECT_FALSE(mapEngineLoaded());

    // Opening a map brings the engine in.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    qputenv("TMPDIR", home.path().toLocal8Bit());
    qputenv("ZELVOBRIDGE_TILE_URL",
            QStringLiteral("http://127.0.0.1:%1").arg(LoopbackHttpServer::closedPort()).toUtf8());
    addMapEngineSearchDirectory(QStringLiteral(ZELVO_BINARY_DIR));
    MissionDetailsDialogRequest request;
    request.title = QStringLiteral("one.kmz");
    MissionWaypointPoint waypoint;
    waypoint.latitude = 45.81;
    waypoint.longitude = 9.08;
    request.details.waypoints.append(waypoint);
    {
        MissionDetailsDialog dialog(request);
        dialog.show();
        QSignalSpy settled(dialog.mapView()->bridge(), &MissionMapBridge::settled);
        ASSERT_TRUE(settled.wait(30000)) << "the map never settled";
    }
    EXPECT_TRUE(mapEngineLoaded());
    const std::string after = mapOnly(mappedFiles(QStringLiteral("/proc/self/maps")));
    EXPECT_NE(after.find("libQt6WebEngineCore"), std::string::npos) << after;
    EXPECT_NE(after.find("zelvobridge_map"), std::string::npos) << after;
}
