#include "map_engine/map_engine_plugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QTimer>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QWidget>

#include <atomic>

namespace zelvo {

namespace {

// Lets the page load its own resources and tiles from the configured server, nothing else.
class TileRequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    // The server can change between two maps (the setting is read when a map opens).
    void setTileServer(const QUrl &tileBase, const QByteArray &userAgent)
    {
        QMutexLocker lock(&_mutex);
        _tileBase = tileBase;
        _userAgent = userAgent;
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        const QString scheme = url.scheme();
        if (scheme == QStringLiteral("qrc") || scheme == QStringLiteral("data"))
            return;
        QMutexLocker lock(&_mutex);
        const bool tileServer = scheme == _tileBase.scheme() && url.host() == _tileBase.host()
                                && url.port(-1) == _tileBase.port(-1) && url.path().startsWith(_tileBase.path());
        if (tileServer) {
            info.setHttpHeader("User-Agent", _userAgent);
            return;
        }
        ++_blocked;
        info.block(true);
    }

    int blockedRequests() const { return _blocked.load(); }

private:
    QMutex _mutex;   // interceptRequest runs on the engine's IO thread
    QUrl _tileBase;
    QByteArray _userAgent;
    std::atomic<int> _blocked{0};
};

// One profile for all open maps (they share the tile cache); it goes away with the last map so
// that nothing of the web engine's page side stays behind once no dialog shows one.
QPointer<QWebEngineProfile> sharedProfile;
TileRequestInterceptor *sharedInterceptor = nullptr;
int profileUsers = 0;

QWebEngineProfile *acquireProfile(const MapSurfaceSettings &settings)
{
    ++profileUsers;
    if (sharedProfile) {
        sharedInterceptor->setTileServer(settings.tileBase, settings.userAgent.toUtf8());
        return sharedProfile;
    }
    auto *profile = new QWebEngineProfile(QStringLiteral("zelvobridge-map"));
    QDir().mkpath(settings.cacheDirectory);
    profile->setPersistentStoragePath(settings.storageDirectory);
    profile->setCachePath(settings.cacheDirectory);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setHttpCacheMaximumSize(int(settings.cacheMaxBytes));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setHttpUserAgent(settings.userAgent);
    profile->setSpellCheckEnabled(false);
    sharedInterceptor = new TileRequestInterceptor(profile);
    profile->setUrlRequestInterceptor(sharedInterceptor);
    sharedInterceptor->setTileServer(settings.tileBase, settings.userAgent.toUtf8());
    sharedProfile = profile;
    return profile;
}

void releaseProfile()
{
    if (--profileUsers > 0 || !sharedProfile)
        return;
    // Pages are gone by now; the profile itself is deleted once control is back in the loop.
    sharedProfile->deleteLater();
    sharedProfile = nullptr;
    sharedInterceptor = nullptr;
}

// The last closed map's view, kept for a while: the next map loads its page into it and so uses
// the renderer process that is already running, instead of starting one (most of the time it
// takes to open a map). Dropped after kSpareMs, or when the program quits.
constexpr int kSpareMs = 120000;
QWebEngineView *spareView = nullptr;
QTimer *spareExpiry = nullptr;

void dropSpare()
{
    if (!spareView)
        return;
    QWebEnginePage *page = spareView->page();
    delete spareView;
    delete page;
    spareView = nullptr;
    releaseProfile();
}

void keepAsSpare(QWebEngineView *view)
{
    dropSpare();
    QWebEnginePage *page = view->page();
    page->setWebChannel(nullptr);
    page->setParent(nullptr);
    view->setParent(nullptr);
    view->hide();
    // Nothing of the closed mission shows when the view is taken again.
    page->runJavaScript(QStringLiteral("document.body.textContent = '';"));
    spareView = view;
    if (!spareExpiry) {
        spareExpiry = new QTimer(QCoreApplication::instance());
        spareExpiry->setSingleShot(true);
        QObject::connect(spareExpiry, &QTimer::timeout, [] { dropSpare(); });
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { dropSpare(); });
    }
    spareExpiry->start(kSpareMs);
}

QWebEngineView *takeSpare()
{
    QWebEngineView *view = spareView;
    spareView = nullptr;
    if (spareExpiry)
        spareExpiry->stop();
    return view;
}

// The page never navigates: links (the attribution) and dropped files must not replace the map.
class MapPage : public QWebEnginePage {
public:
    MapPage(QWebEngineProfile *profile, QUrl pageUrl, std::function<void(const QString &)> log, QObject *parent)
        : QWebEnginePage(profile, parent), _pageUrl(std::move(pageUrl)), _log(std::move(log))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        return !isMainFrame || url == _pageUrl;
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int line,
                                  const QString &source) override
    {
        if (level == ErrorMessageLevel && _log)
            _log(QStringLiteral("[UI] Map page error: ") + message + QStringLiteral(" (") + source
                 + QLatin1Char(':') + QString::number(line) + QLatin1Char(')'));
    }

public:
    void setLog(std::function<void(const QString &)> log) { _log = std::move(log); }

private:
    QUrl _pageUrl;
    std::function<void(const QString &)> _log;
};

class MapSurfaceWidget : public QWidget, public MapWebSurface {
public:
    MapSurfaceWidget(const MapSurfaceSettings &settings, QObject *channelObject, QWidget *parent) : QWidget(parent)
    {
        _view = takeSpare();
        MapPage *page = nullptr;
        if (_view) {
            // The spare still counts as a user of the profile: that use passes to this map.
            --profileUsers;
            page = static_cast<MapPage *>(_view->page());
            page->setParent(this);
            _view->setParent(this);
            _view->show();
        }
        _profile = acquireProfile(settings);
        _interceptor = sharedInterceptor;
        _blockedBefore = _interceptor->blockedRequests();
        if (!page) {
            page = new MapPage(_profile, settings.pageUrl, settings.log, this);
            QWebEngineSettings *web = page->settings();
            web->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
            web->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
            web->setAttribute(QWebEngineSettings::PluginsEnabled, false);
            web->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
            _view = new QWebEngineView(this);
            _view->setPage(page);
            _view->setContextMenuPolicy(Qt::NoContextMenu);
            _view->setAcceptDrops(false);
        }
        page->setBackgroundColor(settings.background);
        page->setLog(settings.log);

        _channel = new QWebChannel(this);
        _channel->registerObject(settings.channelObjectName, channelObject);
        page->setWebChannel(_channel);

        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_view);
        page->load(settings.pageUrl);
    }

    ~MapSurfaceWidget() override
    {
        // The page stops talking to the channel object (it goes with the dialog) and waits for
        // the next map.
        keepAsSpare(_view);
    }

    QWidget *widget() override { return this; }

    void runJavaScript(const QString &script, std::function<void(const QVariant &)> done) override
    {
        if (done)
            _view->page()->runJavaScript(script, [done = std::move(done)](const QVariant &v) { done(v); });
        else
            _view->page()->runJavaScript(script);
    }

    int blockedRequests() const override
    {
        return _interceptor ? _interceptor->blockedRequests() - _blockedBefore : 0;
    }

private:
    QWebEngineProfile *_profile = nullptr;
    TileRequestInterceptor *_interceptor = nullptr;
    int _blockedBefore = 0;
    QWebEngineView *_view = nullptr;
    QWebChannel *_channel = nullptr;
};

} // namespace

void MapEnginePlugin::releaseIdle()
{
    dropSpare();
}

MapWebSurface *MapEnginePlugin::createSurface(const MapSurfaceSettings &settings, QObject *channelObject,
                                              QWidget *parent)
{
    return new MapSurfaceWidget(settings, channelObject, parent);
}

} // namespace zelvo
