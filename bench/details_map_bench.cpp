// Time from opening the details of a 100-waypoint mission to its map drawn (fitted, nudged and its
// tiles loaded), first open (empty tile cache) and second open (tiles from the disk cache), and
// the memory with the dialog open and after it closed. Tiles come from a loopback server.
// Run: details_map_bench [runs]   (under xvfb-run or QT_QPA_PLATFORM=offscreen)

#include "core/map/mission_map_page.h"
#include "support/loopback_http_server.h"
#include "ui/mission_details_dialog.h"
#include "ui/mission_map_view.h"
#include "ui/web_engine_setup.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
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
        w.altitude = 40 + (i % 5) * 10;
        w.index = i;
        d.waypoints.append(w);
    }
    return d;
}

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
        if (!ok)
            continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains("QtWebEngineProcess")) {
            ++count;
            total += rssKb(pid);
        }
    }
    return {count, total};
}

double openUntilDrawn(const MissionDetailsData &details, bool measureMemory)
{
    QElapsedTimer timer;
    timer.start();
    MissionDetailsDialogRequest request;
    request.title = QStringLiteral("hundred.kmz");
    request.details = details;
    auto dialog = std::make_unique<MissionDetailsDialog>(request);
    dialog->show();
    MissionMapBridge *bridge = dialog->mapView()->bridge();
    bool settled = false, tiles = false;
    QEventLoop loop;
    QObject::connect(bridge, &MissionMapBridge::settled, &loop, [&] { settled = true; if (tiles) loop.quit(); });
    QObject::connect(bridge, &MissionMapBridge::tilesDrawn, &loop, [&] { tiles = true; if (settled) loop.quit(); });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    const double ms = timer.nsecsElapsed() / 1e6;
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
    for (int run = 0; run < runs; ++run) {
        // A fresh cache folder per run, so that the first open really starts empty.
        const QString cache = MissionMapPage::tileCacheDirectory();
        QDir(cache).removeRecursively();
        const qsizetype before = server.requests().size();
        const double first = openUntilDrawn(details, run == 0);
        const qsizetype firstRequests = server.requests().size() - before;
        const double second = openUntilDrawn(details, false);
        const qsizetype secondRequests = server.requests().size() - before - firstRequests;
        std::printf("run %d: first open %.0f ms (%lld tile requests), second open %.0f ms (%lld tile requests)\n", run + 1,
                    first, (long long)firstRequests, second, (long long)secondRequests);
    }
    return 0;
}
