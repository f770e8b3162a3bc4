#pragma once
// One mission on a map: a header with its preview, name, date, path and counts, and below it the
// interactive map with the flight path, waypoint and point-of-interest pins.

#include "app/home_ui.h"

#include <QDialog>

class QLabel;

namespace zelvo {

class MissionAltitudeProfile;
class MissionMapView;

class MissionDetailsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 1220;
    static constexpr int kHeight = 860;

    explicit MissionDetailsDialog(const MissionDetailsDialogRequest &request, QWidget *parent = nullptr);
    ~MissionDetailsDialog() override;

    MissionMapView *mapView() const { return _map; }
    MissionAltitudeProfile *altitudeProfile() const { return _profile; }

    // Writes the mission as a standalone page (the same as "kmz map") into the temporary folder
    // and opens it in the browser. Answers the page's path, or "" when it could not be written.
    QString openInBrowser();

private:
    QWidget *_buildHeader(const MissionDetailsDialogRequest &request);

    MissionDetailsData _details;
    QString _title;
    MissionMapView *_map = nullptr;
    MissionAltitudeProfile *_profile = nullptr;
};

} // namespace zelvo
