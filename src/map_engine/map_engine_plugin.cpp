#include "map_engine/map_engine_plugin.h"

#include <QDir>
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
    TileRequestInterceptor(QUrl tileBase, QByteArray userAgent, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent), _tileBase(std::move(tileBase)), _userAgent(std::move(userAgent))
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        const QString scheme = url.scheme();
        if (scheme == QStringLiteral("qrc") || scheme == QStringLiteral("data"))
            return;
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
    QUrl _tileBase;
    QByteArray _userAgent;
    std::atomic<int> _blocked{0};   // interceptRequest runs on the engine's IO thread
};

// One profile for all open maps (they share the tile cache); it goes away with the last map so
// that nothing of the web engine's page side stays behind once no dialog shows one.
QPointer<QWebEngineProfile> sharedProfile;
TileRequestInterceptor *sharedInterceptor = nullptr;
int profileUsers = 0;

QWebEngineProfile *acquireProfile(const MapSurfaceSettings &settings)
{
    ++profileUsers;
    if (sharedProfile)
        return sharedProfile;
    auto *profile = new QWebEngineProfile(QStringLiteral("zelvobridge-map"));
    QDir().mkpath(settings.cacheDirectory);
    profile->setPersistentStoragePath(settings.storageDirectory);
    profile->setCachePath(settings.cacheDirectory);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setHttpCacheMaximumSize(int(settings.cacheMaxBytes));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setHttpUserAgent(settings.userAgent);
    profile->setSpellCheckEnabled(false);
    sharedInterceptor = new TileRequestInterceptor(settings.tileBase, settings.userAgent.toUtf8(), profile);
    profile->setUrlRequestInterceptor(sharedInterceptor);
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

private:
    QUrl _pageUrl;
    std::function<void(const QString &)> _log;
};

class MapSurfaceWidget : public QWidget, public MapWebSurface {
public:
    MapSurfaceWidget(const MapSurfaceSettings &settings, QObject *channelObject, QWidget *parent) : QWidget(parent)
    {
        _profile = acquireProfile(settings);
        _interceptor = sharedInterceptor;
        auto *page = new MapPage(_profile, settings.pageUrl, settings.log, this);
        page->setBackgroundColor(settings.background);
        QWebEngineSettings *web = page->settings();
        web->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
        web->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        web->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        web->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);

        _channel = new QWebChannel(this);
        _channel->registerObject(settings.channelObjectName, channelObject);
        page->setWebChannel(_channel);

        _view = new QWebEngineView(this);
        _view->setPage(page);
        _view->setContextMenuPolicy(Qt::NoContextMenu);
        _view->setAcceptDrops(false);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_view);
        page->load(settings.pageUrl);
    }

    ~MapSurfaceWidget() override
    {
        // The page must go before the profile it was made with.
        QWebEnginePage *page = _view->page();
        delete _view;
        delete page;
        releaseProfile();
    }

    QWidget *widget() override { return this; }

    void runJavaScript(const QString &script, std::function<void(const QVariant &)> done) override
    {
        if (done)
            _view->page()->runJavaScript(script, [done = std::move(done)](const QVariant &v) { done(v); });
        else
            _view->page()->runJavaScript(script);
    }

    int blockedRequests() const override { return _interceptor ? _interceptor->blockedRequests() : 0; }

private:
    QWebEngineProfile *_profile = nullptr;
    TileRequestInterceptor *_interceptor = nullptr;
    QWebEngineView *_view = nullptr;
    QWebChannel *_channel = nullptr;
};

} // namespace

MapWebSurface *MapEnginePlugin::createSurface(const MapSurfaceSettings &settings, QObject *channelObject,
                                              QWidget *parent)
{
    return new MapSurfaceWidget(settings, channelObject, parent);
}

} // namespace zelvo
