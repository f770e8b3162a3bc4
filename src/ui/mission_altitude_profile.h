#pragma once
// The altitude profile under the details map: each waypoint's altitude against the distance
// flown to it along the path, one dot per waypoint. The waypoint under the pointer is
// highlighted here and on the map (and the other way round).

#include "core/models/geo_points.h"

#include <QList>
#include <QWidget>

#include <optional>

namespace zelvo {

class MissionAltitudeProfile : public QWidget {
    Q_OBJECT
public:
    explicit MissionAltitudeProfile(const MissionDetailsData &details, QWidget *parent = nullptr);

    // Distance along the path (great-circle legs between waypoints, metres) of every waypoint.
    static QList<double> distancesAlongPath(const QList<MissionWaypointPoint> &waypoints);

    // Whether there is anything to draw: at least one waypoint with an altitude.
    bool hasAltitudes() const { return _hasAltitudes; }
    int highlighted() const { return _highlighted; }
    // Where the dot of a waypoint is drawn (none for a waypoint without altitude).
    std::optional<QPointF> dotPosition(int index) const;

    QSize sizeHint() const override { return {600, 132}; }
    QSize minimumSizeHint() const override { return {200, 96}; }

public Q_SLOTS:
    void setHighlighted(int index);   // -1: none

Q_SIGNALS:
    // The pointer moved onto a waypoint's dot column (or off all of them: -1).
    void waypointHovered(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QRectF _plotArea() const;
    int _waypointNear(double x) const;

    QList<double> _distances;
    QList<std::optional<double>> _altitudes;
    double _minAltitude = 0;
    double _maxAltitude = 0;
    bool _hasAltitudes = false;
    int _highlighted = -1;
};

} // namespace zelvo
