// Time from opening the details of a 100-waypoint mission to its map drawn (fitted, nudged and its
// tiles loaded), first open (empty tile cache) and second open (tiles from the disk cache), and
// the memory with the dialog open and after it closed. Tiles come from a loopback server.
// Run: details_map_bench [runs] [SHOTS_DIR]   (under xvfb-run or QT_QPA_PLATFORM=offscreen)
// With SHOTS_DIR it also saves a picture of the dialog with tiles and one without (offline).

#include "core/map/mission_map_page.h"
#include "support/loopback_http_server.h"
#include "ui/mission_altitude_profile.h"
#include "ui/mission_details_dialog.h"
#include "ui/theme.h"
#include "ui/mission_map_view.h"
#include "ui/web_engine_setup.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace zelvo;

namespace {

MissionDetailsData hundredWaypoints()
{
    MissionDetailsData d;
    for (int i = 0; i < 100; ++i) {
        MissionWaypointPoint w;
        w.latitude = 45.81 + 0.004 * std::sin(i * 0.37) + i * 0.00005;
        w.longitude = 9.08 + 0.006 * std::cos(i * 0.29);
        w.altitude = 60 + 35 * std::sin(i * 0.11) + (i % 7) * 2;
        w.index = i;
        d.waypoints.append(w);
    }
    MissionPoiPoint poi;
    poi.latitude = 45.8125;
    poi.longitude = 9.0805;
    poi.label = QStringLiteral("Antenna");
    d.pois.append(poi);
    return d;
}

// Returns the resident size in kB, or 0 if the process has gone or the line is absent. From
// "VmRSS: 204800 kB" the label is cut off and the first word, 204800, is converted.
long rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// Resident memory of the web engine's helper processes (children of this one).
std::pair<int, long> helperRssKb()
{
    int count = 0;
    long total = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        // Entries whose names are not numbers do not stand for processes.
        if (!ok)
            continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains("QtWebEngineProcess")) {
            ++count;
            // Pages shared between processes are counted in each of them, so the sum can exceed
            // the memory really occupied.
            total += rssKb(pid);
        }
    }
    return {count, total};
}

double openUntilDrawn(const MissionDetailsData &details, bool measureMemory, const QString &shot = {},
                      bool expectTiles = true)
{
    QElapsedTimer timer;
    timer.start();
    MissionDetailsDialogRequest request;
    request.title = QStringLiteral("hundred.kmz");
    request.details = details;
    auto dialog = std::make_unique<MissionDetailsDialog>(request);
    dialog->show();
    MissionMapBridge *bridge = dialog->mapView()->bridge();
    const double built = timer.nsecsElapsed() / 1e6;
    bool settled = false, tiles = false;
    double fitted = -1, settledAt = -1, tilesAt = -1;
    QEventLoop loop;
    QObject::connect(bridge, &MissionMapBridge::fitCompleted, &loop, [&] { fitted = timer.nsecsElapsed() / 1e6; });
    QObject::connect(bridge, &MissionMapBridge::settled, &loop, [&] {
        settled = true;
        settledAt = timer.nsecsElapsed() / 1e6;
        if (tiles || !expectTiles)
            loop.quit();
    });
    QObject::connect(bridge, &MissionMapBridge::tilesDrawn, &loop, [&] {
        tiles = true;
        tilesAt = timer.nsecsElapsed() / 1e6;
        if (settled)
            loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    const double ms = timer.nsecsElapsed() / 1e6;
    if (!shot.isEmpty()) {
        // Hover a waypoint so the picture shows the highlight on the map and the profile.
        Q_EMIT bridge->highlightRequested(40);
        dialog->altitudeProfile()->setHighlighted(40);
        QEventLoop paint;
        QTimer::singleShot(1500, &paint, &QEventLoop::quit);
        paint.exec();
        const QRect frame = dialog->frameGeometry();
        dialog->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(shot);
    }
    // Where the time goes: building the dialog (the first one loads the engine), the page up to
    // its fitted view, the post-open nudge (at least 220 ms after the open, after the fit), the
    // tiles.
    std::printf("    dialog built %.0f ms, fitted %.0f ms, settled %.0f ms, tiles %.0f ms\n", built, fitted, settledAt,
                tilesAt);
    if (measureMemory) {
        const auto [n, kb] = helperRssKb();
        std::printf("  open:   program RSS %ld MB, %d web engine processes %ld MB\n", rssKb(QCoreApplication::applicationPid()) / 1024, n, kb / 1024);
    }
    dialog.reset();
    QEventLoop settle;
    QTimer::singleShot(3000, &settle, &QEventLoop::quit);
    settle.exec();
    if (measureMemory) {
        const auto [n, kb] = helperRssKb();
        std::printf("  closed: program RSS %ld MB, %d web engine processes %ld MB\n", rssKb(QCoreApplication::applicationPid()) / 1024, n, kb / 1024);
    }
    return settled && tiles ? ms : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    QApplication app(argc, argv);
    addMapEngineSearchDirectory(QStringLiteral(ZELVO_BINARY_DIR));
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    zelvo::test::LoopbackHttpServer server;
    if (!server.listen())
        return 1;
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor(0xec, 0xe8, 0xdc));
    {
        // A faint street grid, so that drawn tiles are told from the empty background.
        QPainter grid(&image);
        grid.setPen(QPen(QColor(0xff, 0xff, 0xff), 3));
        for (int i = 16; i < 256; i += 64) {
            grid.drawLine(i, 0, i, 256);
            grid.drawLine(0, i + 20, 256, i + 20);
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    zelvo::test::ScriptedHttpResponse tile;
    tile.body = png;
    tile.contentType = "image/png";
    tile.headers = {{"Cache-Control", "public, max-age=86400"}};
    server.defaultResponse = tile;
    qputenv("ZELVOBRIDGE_TILE_URL", server.baseUrl().toUtf8());

    std::printf("program RSS before any map: %ld MB\n", rssKb(QCoreApplication::applicationPid()) / 1024);
    const MissionDetailsData details = hundredWaypoints();
    for (int run = 0; run < (argc > 2 ? 0 : runs); ++run) {
        // A fresh cache folder per run, so that the first open really starts empty.
        const QString cache = MissionMapPage::tileCacheDirectory();
        if (mapEngineLoaded())
            mapEngine().releaseIdle();   // a first open starts from nothing
        QEventLoop drop;
        QTimer::singleShot(500, &drop, &QEventLoop::quit);
        drop.exec();
        QDir(cache).removeRecursively();
        const qsizetype before = server.requests().size();
        const double first = openUntilDrawn(details, run == 0);
        const qsizetype firstRequests = server.requests().size() - before;
        const double second = openUntilDrawn(details, false);
        const qsizetype secondRequests = server.requests().size() - before - firstRequests;
        std::printf("run %d: first open %.0f ms (%lld tile requests), second open %.0f ms (%lld tile requests)\n", run + 1,
                    first, (long long)firstRequests, second, (long long)secondRequests);
    }
    if (argc > 2) {
        applyDarkTheme(app);   // as the program shows it
        const QString shots = QString::fromLocal8Bit(argv[2]);
        QDir().mkpath(shots);
        openUntilDrawn(details, false, shots + QStringLiteral("/details_online.png"));
        qputenv("ZELVOBRIDGE_TILE_URL", QStringLiteral("http://127.0.0.1:%1").arg(zelvo::test::LoopbackHttpServer::closedPort()).toUtf8());
        openUntilDrawn(details, false, shots + QStringLiteral("/details_offline.png"), false);
    }
    return 0;
}
