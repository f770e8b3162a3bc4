#pragma once
// The web engine side of the mission map, built as a plugin that the program loads the first
// time a map is shown (see ui/map_web_surface.h).

#include "ui/map_web_surface.h"

#include <QObject>

namespace zelvo {

class MapEnginePlugin : public QObject, public MapWebSurfaceFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZelvoMapWebSurfaceFactory_iid)
    Q_INTERFACES(zelvo::MapWebSurfaceFactory)
public:
    MapWebSurface *createSurface(const MapSurfaceSettings &settings, QObject *channelObject,
                                 QWidget *parent) override;
    void releaseIdle() override;
};

} // namespace zelvo
