// The mission details dialog in a real web engine, with tiles from a loopback server: what the page
// draws, how the camera is fitted and held, which requests leave the page, and the tile cache.

#include "core/map/mission_map_geometry.h"
#include "core/map/mission_map_page.h"
#include "support/loopback_http_server.h"
#include "support/qt_app.h"
#include "ui/mission_details_dialog.h"
#include "ui/mission_map_view.h"
#include "ui/web_engine_setup.h"
#include "core/platform/external_url.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPushButton>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <memory>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Tests run as root in CI, where Chromium's sandbox cannot start, and have no GPU. Nothing else
// is set up before the application object: the engine is loaded when the first dialog opens.
const bool kWebEngineFlags = [] {
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return true;
}();

// Created on first use and kept until the process ends, when the folder is removed with everything
// cached in it.
QTemporaryDir &tempRoot()
{
    static QTemporaryDir dir;
    return dir;
}

QByteArray smallPng()
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor(0x9c, 0xc8, 0xe8));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // QImage writes into the byte array through the buffer, which has to be open for writing
    // first.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class MapEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The tile cache lives in the temporary folder: give the program one of its own.
        qputenv("TMPDIR", tempRoot().path().toLocal8Bit());
        ensureQtApp();
        addMapEngineSearchDirectory(QStringLiteral(ZELVO_BINARY_DIR));
        server = std::make_unique<LoopbackHttpServer>();
        ASSERT_TRUE(server->listen());
        ScriptedHttpResponse tile;
        tile.body = smallPng();
        tile.contentType = "image/png";
        tile.headers = {{"Cache-Control", "public, max-age=86400"}};
        server->defaultResponse = tile;
        qputenv("ZELVOBRIDGE_TILE_URL", server->baseUrl().toUtf8());
    }
    void TearDown() override { server.reset(); }

    static inline std::unique_ptr<LoopbackHttpServer> server;
};

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new MapEnvironment);

QVariant evalJs(MissionMapView *page, const QString &script)
{
    QVariant result;
    bool done = false;
    QEventLoop loop;
    page->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
    EXPECT_TRUE(done) << "script did not answer: " << script.toStdString();
    return result;
}

QJsonValue evalJson(MissionMapView *page, const QString &expression)
{
    const QString text = evalJs(page, QStringLiteral("JSON.stringify(%1)").arg(expression)).toString();
    return QJsonDocument::fromJson(QStringLiteral("{\"v\":%1}").arg(text).toUtf8()).object().value(QStringLiteral("v"));
}

MissionDetailsData lakeMission()
{
    MissionDetailsData d;
    const double pts[][2] = {{45.8100, 9.0800}, {45.8110, 9.0820}, {45.8125, 9.0835}, {45.8140, 9.0830},
                             {45.8150, 9.0810}, {45.8130, 9.0780}};
    int index = 0;
    for (const auto &p : pts) {
        MissionWaypointPoint w;
        w.latitude = p[0];
        w.longitude = p[1];
        w.index = index++;   // numbered from 0 in the file; pins count from 1
        // The index has already been raised here, so 3 means the third waypoint, which stays
        // without an altitude. The first gets 50 + 1 * 2.5 = 52.5 and the fourth gets 60.
        if (index != 3)
            w.altitude = 50 + index * 2.5;
        d.waypoints.append(w);
    }
    MissionPoiPoint poi;
    poi.latitude = 45.8127;
    poi.longitude = 9.0808;
    poi.label = QStringLiteral("POI 1");
    d.pois.append(poi);
    poi.latitude = 45.8135;
    poi.longitude = 9.0795;
    poi.label = QStringLiteral("<b>Tower</b> & \"mast\"");   // shown as text, never as markup
    d.pois.append(poi);
    return d;
}

std::unique_ptr<MissionDetailsDialog> openDialog(const MissionDetailsData &details)
{
    MissionDetailsDialogRequest request;
    request.title = QStringLiteral("lake.kmz");
    request.dateText = QStringLiteral("2025-06-01 10:00:00");
    request.path = QStringLiteral("/missions/lake.kmz");
    request.details = details;
    auto dialog = std::make_unique<MissionDetailsDialog>(request);
    // Shown without blocking, so the test goes on and can drive the page itself.
    dialog->show();
    return dialog;
}

// Waits until the map is fitted, limited and nudged, and its tiles have loaded.
void waitUntilDrawn(MissionDetailsDialog &dialog)
{
    MissionMapBridge *bridge = dialog.mapView()->bridge();
    QSignalSpy settled(bridge, &MissionMapBridge::settled);
    QSignalSpy tiles(bridge, &MissionMapBridge::tilesDrawn);
    ASSERT_TRUE(settled.count() > 0 || settled.wait(30000)) << "the map never settled";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return evalJs(dialog.mapView(), QStringLiteral("zelvoMap.state.tilesLoaded")).toBool(); }, 20000));
}

bool near(double a, double b, double tolerance) { return std::abs(a - b) <= tolerance; }

} // namespace

TEST(MissionDetailsMap, DrawsWhatWasComputedFitsAndHoldsTheViewAndCachesTiles)
{
    const MissionDetailsData details = lakeMission();
    auto dialog = openDialog(details);
    waitUntilDrawn(*dialog);
    MissionMapView *page = dialog->mapView();
    MissionMapBridge *bridge = dialog->mapView()->bridge();

    // One polyline, with exactly the points computed in C++.
    EXPECT_EQ(evalJs(page, QStringLiteral("(function(){var n=0;zelvoMap.map.eachLayer(function(l){"
                                          "if(l instanceof L.Polyline)n++;});return n;})()")).toInt(),
              1);
    const QJsonArray line = evalJson(page, QStringLiteral("zelvoMap.line.getLatLngs().map(function(p){return [p.lat,p.lng];})")).toArray();
    const QList<GeoLatLng> expected =
        MissionMapGeometry::_buildCurvedWaypointPolylinePoints(MissionMapGeometry::waypointPositions(details));
    ASSERT_EQ(line.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(line.at(i).toArray().at(0).toDouble(), expected.at(i).latitude, 1e-12);
        EXPECT_NEAR(line.at(i).toArray().at(1).toDouble(), expected.at(i).longitude, 1e-12);
    }

    // One marker per waypoint and per POI, with their texts, in order.
    const QString pinTexts = QStringLiteral(
        "%1.map(function(m){return [m.getLatLng().lat, m.getLatLng().lng,"
        " Array.prototype.map.call(m.getElement().querySelectorAll('.zb-pin-label > div'),"
        " function(d){return d.textContent;}).join('|'), m.getElement().querySelectorAll('b').length];})");
    const QJsonArray wps = evalJson(page, pinTexts.arg(QStringLiteral("zelvoMap.waypointMarkers"))).toArray();
    const QStringList wpTexts{QStringLiteral("WP: 1|Alt: 52.5 m"), QStringLiteral("WP: 2|Alt: 55.0 m"),
                              QStringLiteral("WP: 3|Alt: - m"),   QStringLiteral("WP: 4|Alt: 60.0 m"),
                              QStringLiteral("WP: 5|Alt: 62.5 m"), QStringLiteral("WP: 6|Alt: 65.0 m")};
    ASSERT_EQ(wps.size(), wpTexts.size());
    for (qsizetype i = 0; i < wps.size(); ++i) {
        EXPECT_EQ(wps.at(i).toArray().at(2).toString(), wpTexts.at(i));
        EXPECT_DOUBLE_EQ(wps.at(i).toArray().at(0).toDouble(), details.waypoints.at(i).latitude);
    }
    const QJsonArray pois = evalJson(page, pinTexts.arg(QStringLiteral("zelvoMap.poiMarkers"))).toArray();
    ASSERT_EQ(pois.size(), 2);
    EXPECT_EQ(pois.at(0).toArray().at(2).toString(), QStringLiteral("POI 1"));
    EXPECT_EQ(pois.at(1).toArray().at(2).toString(), details.pois.at(1).label);
    EXPECT_EQ(pois.at(1).toArray().at(3).toInt(), 0);
    EXPECT_EQ(evalJs(page, QStringLiteral("document.querySelector('.leaflet-control-attribution').textContent")).toString(),
              QStringLiteral("OpenStreetMap contributors"));

    // The view is fitted to the mission's bounds with the margin: it contains them, and it is the
    // closest zoom that does.
    const GeoBox box = MissionMapGeometry::missionBounds(details);
    const QString boundsJs = QStringLiteral("L.latLngBounds([[%1,%2],[%3,%4]])").arg(box.south, 0, 'g', 17)
                                 .arg(box.west, 0, 'g', 17).arg(box.north, 0, 'g', 17).arg(box.east, 0, 'g', 17);
    EXPECT_TRUE(evalJs(page, QStringLiteral("zelvoMap.map.getBounds().contains(%1)").arg(boundsJs)).toBool());
    const double zoom = evalJs(page, QStringLiteral("zelvoMap.map.getZoom()")).toDouble();
    // The fit leaves room for the pins' labels above and beside the positions (the margin, half
    // a waypoint pin's width on each side, its height on top) and for the notice strip below.
    const double fitZoom =
        evalJs(page, QStringLiteral("zelvoMap.map.getBoundsZoom(%1, false, L.point(2 * (10 + 61), 10 + 66 + 10 + 34))").arg(boundsJs))
            .toDouble();
    EXPECT_NEAR(zoom, fitZoom, 1e-6);
    // So no label is cut at an edge of the map.
    const QJsonArray outside = evalJson(page, QStringLiteral(
        "(function(){var c=zelvoMap.map.getContainer().getBoundingClientRect(), out=[];"
        "zelvoMap.waypointMarkers.concat(zelvoMap.poiMarkers).forEach(function(m,i){"
        " m.getElement().querySelectorAll('.zb-pin-label,.zb-pin-short').forEach(function(e){"
        "  var r=e.getBoundingClientRect(); if(r.width===0)return;"
        "  if(r.left<c.left||r.right>c.right||r.top<c.top||r.bottom>c.bottom)out.push(i);});});return out;})()")).toArray();
    EXPECT_TRUE(outside.isEmpty()) << QJsonDocument(outside).toJson().toStdString();
    // Online, no notice covers the map.
    EXPECT_TRUE(evalJs(page, QStringLiteral("zelvoMap.notice.hidden")).toBool());
    // Zoom buttons, and the zoom-out one stops at the limit.
    EXPECT_EQ(evalJs(page, QStringLiteral("document.querySelectorAll('.leaflet-control-zoom a').length")).toInt(), 2);
    ASSERT_TRUE(bridge->limits());
    const PostFitLimits limits = *bridge->limits();
    EXPECT_NEAR(limits.minZoomAfterFit, zoom - std::log2(1.2), 1e-6);
    EXPECT_NEAR(evalJs(page, QStringLiteral("zelvoMap.map.getMinZoom()")).toDouble(), limits.minZoomAfterFit, 1e-9);

    // The waypoint under the pointer is reported to the program, and one the program names is
    // highlighted on the map.
    QSignalSpy hovered(bridge, &MissionMapBridge::waypointHoverChanged);
    evalJs(page, QStringLiteral("zelvoMap.waypointMarkers[3].fire('mouseover'); true"));
    ASSERT_TRUE(hovered.count() > 0 || hovered.wait(10000));
    EXPECT_EQ(hovered.last().at(0).toInt(), 3);
    Q_EMIT bridge->highlightRequested(1);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return evalJs(page, QStringLiteral("Array.prototype.map.call(document.querySelectorAll('.zb-highlight'),"
                                           "function(e){return zelvoMap.waypointMarkers.findIndex(function(m){"
                                           "return m.getElement()===e;});}).join(',')")).toString() == QStringLiteral("1");
    }, 10000));
    Q_EMIT bridge->highlightRequested(-1);

    // Zooming out past the limit, and panning far away, are pulled back.
    evalJs(page, QStringLiteral("zelvoMap.map.setZoom(zelvoMap.map.getZoom() - 2, {animate: false}); true"));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const auto c = bridge->lastCamera();
        return c && near(c->zoom, limits.minZoomAfterFit, 1e-6);
    }, 10000));
    evalJs(page, QStringLiteral("zelvoMap.map.panTo([46.5, 10.5], {animate: false}); true"));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const auto c = bridge->lastCamera();
        return c && near(c->latitude, limits.panLimitBounds.north, 1e-9)
               && near(c->longitude, limits.panLimitBounds.east, 1e-9);
    }, 10000));

    // Tiles: only from the configured server, in its path pattern, with the program's User-Agent.
    auto &server = *MapEnvironment::server;
    ASSERT_FALSE(server.requests().isEmpty());
    const QRegularExpression tilePath(QStringLiteral("^/\\d+/\\d+/\\d+\\.png$"));
    for (const RecordedHttpRequest &r : server.requests()) {
        EXPECT_TRUE(tilePath.match(r.path).hasMatch()) << r.path.toStdString();
        EXPECT_EQ(QString::fromUtf8(r.header("user-agent")), MissionMapPage::userAgent());
    }
    EXPECT_TRUE(MissionMapPage::userAgent().startsWith(QStringLiteral("ZelvoBridge/")));
    EXPECT_EQ(dialog->mapView()->blockedRequests(), 0);
    // Anything else the page might ask for is refused before it leaves the program.
    evalJs(page, QStringLiteral("fetch('http://127.0.0.2:9/elsewhere').catch(function(){}); true"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->mapView()->blockedRequests() == 1; }, 10000));

}

TEST(MissionDetailsMap, ASecondOpenOfTheSameAreaComesFromTheDiskCache)
{
    // Somewhere the other test never looked.
    MissionDetailsData details = lakeMission();
    for (MissionWaypointPoint &w : details.waypoints)
        w.latitude += 1;
    // The waypoints moved one degree north but the POIs did not, and keeping them would stretch
    // the fitted box across both places.
    details.pois.clear();
    auto &server = *MapEnvironment::server;
    const qsizetype before = server.requests().size();
    auto dialog = openDialog(details);
    waitUntilDrawn(*dialog);
    // The first view is destroyed before the second is made, so the two pages are never alive
    // together.
    dialog.reset();
    const qsizetype firstOpen = server.requests().size();
    // Proves that the first open really fetched tiles. Otherwise the absence of requests on the
    // second open would say nothing about the cache.
    ASSERT_GT(firstOpen, before);

    auto again = openDialog(details);
    waitUntilDrawn(*again);
    // The same mission in the same dialog needs the same tiles, so any request past this point is
    // one the cache failed to answer. Each is reported with its path.
    for (qsizetype i = firstOpen; i < server.requests().size(); ++i)
        ADD_FAILURE() << "asked again: " << server.requests().at(i).path.toStdString();
    EXPECT_TRUE(QDir(MissionMapPage::tileCacheDirectory()).exists());
}

TEST(MissionDetailsMap, WithoutTilesThePathAndPinsStillShow)
{
    // A server that refuses connections: the map stays grey, the mission is drawn all the same.
    const QByteArray saved = qgetenv("ZELVOBRIDGE_TILE_URL");
    qputenv("ZELVOBRIDGE_TILE_URL", QStringLiteral("http://127.0.0.1:%1").arg(LoopbackHttpServer::closedPort()).toUtf8());
    MissionDetailsData details = lakeMission();
    details.waypoints = details.waypoints.mid(0, 1);   // one waypoint: no line, one pin
    auto dialog = openDialog(details);
    QSignalSpy settled(dialog->mapView()->bridge(), &MissionMapBridge::settled);
    ASSERT_TRUE(settled.wait(30000));
    MissionMapView *page = dialog->mapView();
    EXPECT_EQ(evalJs(page, QStringLiteral("zelvoMap.line === null")).toBool(), true);
    EXPECT_EQ(evalJs(page, QStringLiteral("zelvoMap.waypointMarkers.length")).toInt(), 1);
    EXPECT_EQ(evalJs(page, QStringLiteral("getComputedStyle(document.querySelector('.leaflet-container')).backgroundColor"))
                  .toString(),
              QStringLiteral("rgb(224, 224, 224)"));
    // And says why the map is empty.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !evalJs(page, QStringLiteral("zelvoMap.notice.hidden")).toBool(); }, 10000));
    EXPECT_EQ(evalJs(page, QStringLiteral("zelvoMap.notice.textContent")).toString(),
              QStringLiteral("Map tiles are not available offline; the path and pins are shown."));
    // It covers no pin of the fitted view.
    EXPECT_EQ(evalJs(page, QStringLiteral(
                  "(function(){var n=zelvoMap.notice.getBoundingClientRect(), hits=0;"
                  "document.querySelectorAll('.zb-pin-label,.zb-pin-short,.zb-pin-tip').forEach(function(e){"
                  " var r=e.getBoundingClientRect(); if(r.width>0&&r.left<n.right&&n.left<r.right&&r.top<n.bottom&&n.top<r.bottom)hits++;});"
                  "return hits;})()")).toInt(), 0);
    // One waypoint: the view is the 0.004-degree box around it.
    const QJsonArray b = evalJson(page, QStringLiteral("(function(){var b=zelvoMap.map.getBounds();"
                                                       "return [b.getNorth()-b.getSouth(), b.getEast()-b.getWest()];})()"))
                             .toArray();
    EXPECT_TRUE(b.at(0).toDouble() >= 0.004 - 1e-9 || b.at(1).toDouble() >= 0.004 - 1e-9);
    qputenv("ZELVOBRIDGE_TILE_URL", saved);
}

TEST(MissionDetailsMap, CrowdedLabelsAreShortenedSoNoneCoversAnother)
{
    // Twelve waypoints a few metres apart around a square: at the fitted zoom their full labels
    // would lie on top of each other.
    MissionDetailsData details;
    for (int i = 0; i < 12; ++i) {
        MissionWaypointPoint w;
        w.latitude = 46.2 + 0.0001 * (i % 4);
        w.longitude = 8.9 + 0.00015 * (i / 4);
        w.altitude = 30 + i;
        w.index = i;
        details.waypoints.append(w);
    }
    auto dialog = openDialog(details);
    QSignalSpy settled(dialog->mapView()->bridge(), &MissionMapBridge::settled);
    ASSERT_TRUE(settled.wait(30000));
    MissionMapView *page = dialog->mapView();
    // (An earlier test's map was open before: this one shows this mission only.)
    EXPECT_EQ(evalJs(page, QStringLiteral("zelvoMap.waypointMarkers.length + zelvoMap.poiMarkers.length")).toInt(), 12);
    EXPECT_EQ(evalJs(page, QStringLiteral("document.querySelectorAll('.zb-pin').length")).toInt(), 12);
    const QString fullLabels = QStringLiteral(
        "(function(){var boxes=[];zelvoMap.waypointMarkers.forEach(function(m){"
        " var r=m.getElement().querySelector('.zb-pin-label').getBoundingClientRect();"
        " if(r.width>0)boxes.push(r);});var hits=0;"
        " for(var i=0;i<boxes.length;i++)for(var j=i+1;j<boxes.length;j++){var a=boxes[i],b=boxes[j];"
        "  if(a.left<b.right&&b.left<a.right&&a.top<b.bottom&&b.top<a.bottom)hits++;}"
        " return [boxes.length, hits, document.querySelectorAll('.zb-short').length];})()");
    const QJsonArray shown = evalJson(page, fullLabels).toArray();
    EXPECT_GE(shown.at(0).toInt(), 1);
    EXPECT_EQ(shown.at(1).toInt(), 0) << "full labels overlap";
    EXPECT_GT(shown.at(2).toInt(), 0) << "nothing was shortened";
    // The short form still names the waypoint, and a highlighted one shows its whole label.
    const int shortIndex = evalJs(page, QStringLiteral("zelvoMap.waypointMarkers.findIndex(function(m){"
                                                       "return m.getElement().classList.contains('zb-short');})")).toInt();
    ASSERT_GE(shortIndex, 0);
    EXPECT_EQ(evalJs(page, QStringLiteral("zelvoMap.waypointMarkers[%1].getElement().querySelector('.zb-pin-short').textContent")
                               .arg(shortIndex)).toString(),
              QString::number(shortIndex + 1));
    Q_EMIT dialog->mapView()->bridge()->highlightRequested(shortIndex);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return !evalJs(page, QStringLiteral("zelvoMap.waypointMarkers[%1].getElement().classList.contains('zb-short')")
                                 .arg(shortIndex)).toBool();
    }, 10000));
}

TEST(MissionDetailsMap, OpenInBrowserWritesTheStandalonePageAndOpensIt)
{
    QList<QUrl> opened;
    setExternalUrlOpenerForTesting([&](const QUrl &url) { opened << url; return true; });
    MissionDetailsData details = lakeMission();
    auto dialog = openDialog(details);
    auto *button = dialog->findChild<QPushButton *>(QStringLiteral("detailsOpenInBrowser"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Open in browser"));
    button->click();
    setExternalUrlOpenerForTesting({});
    ASSERT_EQ(opened.size(), 1);
    ASSERT_TRUE(opened.first().isLocalFile());
    QFile page(opened.first().toLocalFile());
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    EXPECT_EQ(page.readAll(), MissionMapPage::standaloneHtml(details, QStringLiteral("lake.kmz")));
    EXPECT_TRUE(opened.first().toLocalFile().startsWith(QDir::tempPath()));
}
