/*
 * Shows a mission on a web page inside a widget and keeps the user's camera within limits. The
 * view loads the page with a profile shared by all open maps and publishes the bridge to it
 * through a web channel. The page reports events by calling the bridge, and the bridge answers
 * with signals. The order is mapReady, one request to fit the mission, fitSettled, which fixes the
 * limits, and from then on a check of each reported camera. The interceptor limits what the page
 * may load.
 */
#include "ui/mission_map_view.h"

#include "core/log/startup_diagnostics.h"
#include "core/map/mission_map_page.h"

#include <QDir>
#include <QJsonDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineView>

namespace zelvo {

namespace {

const QUrl kPageUrl(QStringLiteral("qrc:/map/mission_map.html"));

// One profile for all open maps (they share the tile cache); it goes away with the last map so
// that nothing of the web engine's page side stays behind once no dialog shows one.
QPointer<QWebEngineProfile> sharedProfile;
QPointer<TileRequestInterceptor> sharedInterceptor;
int profileUsers = 0;

// Counts a user on each call, including when the profile exists, so each call needs exactly one
// releaseProfile(). The profile has no parent and lives until the count is back at 0.
QWebEngineProfile *acquireProfile()
{
    ++profileUsers;
    if (sharedProfile)
        return sharedProfile;
    auto *profile = new QWebEngineProfile(QStringLiteral("zelvobridge-map"));
    const QString cacheDir = MissionMapPage::tileCacheDirectory();
    QDir().mkpath(cacheDir);
    profile->setPersistentStoragePath(QDir(QDir::tempPath()).filePath(QStringLiteral("zelvobridge_map_profile")));
    profile->setCachePath(cacheDir);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    // The setter takes an int, so the limit must not exceed 2147483647 bytes.
    profile->setHttpCacheMaximumSize(int(MissionMapPage::kTileCacheMaxBytes));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setHttpUserAgent(MissionMapPage::userAgent());
    profile->setSpellCheckEnabled(false);
    // The interceptor is a child of the profile and goes away with it.
    auto *interceptor = new TileRequestInterceptor(profile);
    profile->setUrlRequestInterceptor(interceptor);
    sharedProfile = profile;
    sharedInterceptor = interceptor;
    return profile;
}

void releaseProfile()
{
    if (--profileUsers > 0 || !sharedProfile)
        return;
    // Pages are gone by now; the profile itself is deleted once control is back in the loop.
    sharedProfile->deleteLater();
    // Cleared at once, not when the deletion happens, so a map opened in between makes a new
    // profile instead of taking one about to be deleted.
    sharedProfile = nullptr;
}

// The page never navigates: links (the attribution) and dropped files must not replace the map.
class MapPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        // The first load of the page passes through here too, so its own address must be let in.
        // Subframes are not held to it.
        return !isMainFrame || url == kPageUrl;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                  const QString &source) override
    {
        // Only errors reach the log; messages of lower levels are dropped.
        if (level == ErrorMessageLevel)
            StartupDiagnostics::instance().post(QStringLiteral("[UI] Map page error: ") + message
                                                + QStringLiteral(" (") + source + QLatin1Char(':')
                                                + QString::number(line) + QLatin1Char(')'));
    }
};

} // namespace

// ---- Requests ------------------------------------------------------------------------------

TileRequestInterceptor::TileRequestInterceptor(QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), _tileBase(MissionMapPage::tileServerBaseUrl())
{
}

// Decides by address alone: the page's own resources and inline data pass, tile requests pass with
// the user agent set, and the rest is counted and blocked.
void TileRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo &info)
{
    const QUrl url = info.requestUrl();
    const QString scheme = url.scheme();
    if (scheme == QStringLiteral("qrc") || scheme == QStringLiteral("data"))
        return;
    // port(-1) yields -1 when an address names no port, so an address that spells out the default
    // port does not match a base that leaves it out.
    const bool tileServer = scheme == _tileBase.scheme() && url.host() == _tileBase.host()
                            && url.port(-1) == _tileBase.port(-1) && url.path().startsWith(_tileBase.path());
    if (tileServer) {
        info.setHttpHeader("User-Agent", MissionMapPage::userAgent().toUtf8());
        return;
    }
    ++_blocked;
    info.block(true);
}

// ---- Bridge --------------------------------------------------------------------------------

MissionMapBridge::MissionMapBridge(const MissionDetailsData &details, QObject *parent) : QObject(parent)
{
    const QJsonObject data = MissionMapPage::pageData(details);
    _pageDataJson = QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
    _bounds = MissionMapGeometry::missionBounds(details);
}

// Empty until the first fit has settled, which is what keeps the camera unchecked during the
// opening animation or jump.
std::optional<PostFitLimits> MissionMapBridge::limits() const
{
    if (!_panLimitBounds || !_minZoomAfterFit)
        return std::nullopt;
    return PostFitLimits{*_panLimitBounds, *_minZoomAfterFit};
}

void MissionMapBridge::mapReady()
{
    _fitMissionBounds();
}

void MissionMapBridge::_fitMissionBounds()
{
    // The fit is requested once per bridge, so a repeated mapReady does not throw away the user's
    // position.
    if (_didFitBounds)
        return;
    _didFitBounds = true;
    Q_EMIT fitBoundsRequested(_bounds.north, _bounds.south, _bounds.east, _bounds.west, MissionMapGeometry::kFitMargin,
                              MissionMapGeometry::kMaxZoom);
}

void MissionMapBridge::fitSettled(double zoom, double latitude, double longitude, double north, double south,
                                  double east, double west)
{
    // Ignores a report that comes before the fit was requested, and any after the first, so the
    // limits stay those of the opening view and do not tighten as the user zooms in.
    if (!_didFitBounds || _panLimitBounds)
        return;
    const PostFitLimits limits =
        MissionMapGeometry::postFitLimits({latitude, longitude, zoom}, GeoBox{north, south, east, west});
    _panLimitBounds = limits.panLimitBounds;
    _minZoomAfterFit = limits.minZoomAfterFit;
    // The limits go out before fitCompleted, so a listener to the latter finds limits() filled.
    Q_EMIT limitsChanged(limits.panLimitBounds.north, limits.panLimitBounds.south, limits.panLimitBounds.east,
                         limits.panLimitBounds.west, limits.minZoomAfterFit);
    Q_EMIT fitCompleted();
    _schedulePostOpenMapRefresh();
}

void MissionMapBridge::_schedulePostOpenMapRefresh()
{
    if (_postOpenRefreshScheduled)
        return;
    _postOpenRefreshScheduled = true;
    // Bound to this object: a dialog closed within the delay takes the nudge with it.
    QTimer::singleShot(MissionMapGeometry::kPostOpenNudgeDelayMs, this,
                       [this] { Q_EMIT nudgeRequested(MissionMapGeometry::kPostOpenNudgeLatitude); });
}

void MissionMapBridge::cameraChanged(double latitude, double longitude, double zoom)
{
    // Stored even while a correction is under way, because cameraCorrected checks this latest
    // position again.
    _lastCamera = MapCamera{latitude, longitude, zoom};
    _enforcePostFitConstraints(*_lastCamera);
    Q_EMIT cameraReported();
}

void MissionMapBridge::_enforcePostFitConstraints(const MapCamera &camera)
{
    const std::optional<PostFitLimits> current = limits();
    if (_isEnforcingConstraints || !current)
        return;
    // This calls the geometry helper of the same name, not this method. An empty result means the
    // camera is within the limits.
    const std::optional<MapCamera> fix = MissionMapGeometry::_enforcePostFitConstraints(*current, camera);
    if (!fix)
        return;
    // Set before the signal, since the corrected move may itself be reported as a camera change
    // and would start another correction. Only cameraCorrected clears it, so the page has to
    // answer each moveCameraRequested with that call or later moves go unchecked.
    _isEnforcingConstraints = true;
    Q_EMIT moveCameraRequested(fix->latitude, fix->longitude, fix->zoom);
}

void MissionMapBridge::cameraCorrected()
{
    _isEnforcingConstraints = false;
    // A move the user made while the correction was under way was not checked: check it now.
    if (_lastCamera)
        _enforcePostFitConstraints(*_lastCamera);
}

void MissionMapBridge::tilesLoaded()
{
    Q_EMIT tilesDrawn();
}

void MissionMapBridge::postOpenSettled()
{
    Q_EMIT settled();
}

// ---- View ----------------------------------------------------------------------------------

MissionMapView::MissionMapView(const MissionDetailsData &details, QWidget *parent) : QWidget(parent)
{
    _profile = acquireProfile();
    _interceptor = sharedInterceptor;
    auto *page = new MapPage(_profile, this);
    page->setBackgroundColor(QColor(0xE0, 0xE0, 0xE0));
    QWebEngineSettings *settings = page->settings();
    // The page comes from the program's resources but its tiles from a server, which local content
    // may not reach by default. The interceptor still decides which addresses are loaded.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);

    _bridge = new MissionMapBridge(details, this);
    _channel = new QWebChannel(this);
    // The object name is the one the page's script has to use. Registration and setWebChannel come
    // before load() so that the bridge is there when the script starts.
    _channel->registerObject(QStringLiteral("missionMap"), _bridge);
    page->setWebChannel(_channel);

    _view = new QWebEngineView(this);
    _view->setPage(page);
    _view->setContextMenuPolicy(Qt::NoContextMenu);
    _view->setAcceptDrops(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);
    page->load(kPageUrl);
}

QWebEnginePage *MissionMapView::page() const
{
    return _view ? _view->page() : nullptr;
}

// The page is a child of this widget, so left alone it would be deleted only after this body, when
// the profile had already been released. Its pointer is read first because it is reached through
// the view, which is deleted before it.
MissionMapView::~MissionMapView()
{
    // The page must go before the profile it was made with.
    QWebEnginePage *page = _view ? _view->page() : nullptr;
    delete _view;
    _view = nullptr;
    delete page;
    releaseProfile();
}

} // namespace zelvo
