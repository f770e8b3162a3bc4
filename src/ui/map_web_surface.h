#pragma once
// The seam between the program and the web engine. The engine (Qt WebEngine with Chromium, and
// the OpenGL stack under it) is a large set of libraries that most runs never need: it lives in a
// plugin (src/map_engine) that is loaded the first time a map is shown. Only plain values and Qt
// Core/Widgets types cross this interface, so the plugin carries no copy of the program's own code.

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtPlugin>

#include <functional>

class QWidget;

namespace zelvo {

struct MapSurfaceSettings {
    QUrl pageUrl;                 // the page to show; it is the only page the surface navigates to
    QUrl tileBase;                // requests below this address are let through, with userAgent
    QString userAgent;
    QString cacheDirectory;       // the tile disk cache
    qint64 cacheMaxBytes = 0;
    QString storageDirectory;     // the browser profile's own files
    QColor background;
    QString channelObjectName;    // the name the page reaches channelObject by
    std::function<void(const QString &)> log;   // page errors, for the diagnostics log
};

// One web view showing the map page. Owned by the widget it was created in.
class MapWebSurface {
public:
    virtual ~MapWebSurface() = default;
    virtual QWidget *widget() = 0;
    // Runs a script in the page; done (when set) receives its result on the UI thread.
    virtual void runJavaScript(const QString &script, std::function<void(const QVariant &)> done) = 0;
    // Requests the surface refused because they went anywhere but the page and the tile server.
    virtual int blockedRequests() const = 0;
};

class MapWebSurfaceFactory {
public:
    virtual ~MapWebSurfaceFactory() = default;
    // channelObject is published to the page over QWebChannel; it must outlive the surface.
    virtual MapWebSurface *createSurface(const MapSurfaceSettings &settings, QObject *channelObject,
                                         QWidget *parent) = 0;
    // Lets go of what the engine keeps between maps (the last page, for a quick next map).
    virtual void releaseIdle() = 0;
};

} // namespace zelvo

#define ZelvoMapWebSurfaceFactory_iid "com.zelvo.zelvobridge.MapWebSurfaceFactory/2"
Q_DECLARE_INTERFACE(zelvo::MapWebSurfaceFactory, ZelvoMapWebSurfaceFactory_iid)
