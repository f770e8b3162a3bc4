#pragma once
// One mission on a map: a header with its preview, name, date, path and counts, and below it the
// interactive map with the flight path, waypoint and point-of-interest pins.

#include "app/home_ui.h"

#include <QDialog>

class QLabel;

namespace zelvo {

class MissionMapView;

class MissionDetailsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 1220;
    static constexpr int kHeight = 860;

    explicit MissionDetailsDialog(const MissionDetailsDialogRequest &request, QWidget *parent = nullptr);
    ~MissionDetailsDialog() override;

    MissionMapView *mapView() const { return _map; }

private:
    QWidget *_buildHeader(const MissionDetailsDialogRequest &request);

    MissionMapView *_map = nullptr;
};

} // namespace zelvo
