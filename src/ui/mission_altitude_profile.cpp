/*
 * Plots waypoint altitude against the distance along the path and reports which waypoint the mouse
 * is near. The constructor builds two lists, distances and altitudes, that share the waypoints'
 * indexes. dotPosition turns an index into widget coordinates, and both hit testing and painting
 * go through it, so the hovered dot is the drawn one. Mouse events change the highlight and emit
 * waypointHovered, while setHighlighted only repaints, so other code can set the highlight without
 * causing a signal.
 */
#include "ui/mission_altitude_profile.h"

#include "ui/theme_colors.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <limits>

namespace zelvo {

namespace {

constexpr double kMeanEarthRadius = 6371008.8;   // metres, for lengths along the ground
constexpr double kDegrees = 0.017453292519943295;
constexpr int kDotRadius = 4;

const QColor kLine(0x2a, 0x8a, 0x34);
const QColor kDot(0x1a, 0x6e, 0x23);
const QColor kHighlight(0xf2, 0xa9, 0x00);

// Not a number when either position is not one (std::min would turn NaN into a half circle).
double greatCircleMetres(const MissionWaypointPoint &a, const MissionWaypointPoint &b)
{
    if (!std::isfinite(a.latitude) || !std::isfinite(a.longitude) || !std::isfinite(b.latitude)
        || !std::isfinite(b.longitude))
        return std::numeric_limits<double>::quiet_NaN();
    const double lat1 = a.latitude * kDegrees, lat2 = b.latitude * kDegrees;
    const double dLat = lat2 - lat1, dLng = (b.longitude - a.longitude) * kDegrees;
    // The haversine formula, which stays accurate for waypoints close together. One degree of
    // latitude gives about 111195 metres.
    const double h = std::sin(dLat / 2) * std::sin(dLat / 2)
                     + std::cos(lat1) * std::cos(lat2) * std::sin(dLng / 2) * std::sin(dLng / 2);
    // Rounding can push the root slightly above 1, where asin would return NaN, hence the limit.
    return 2 * kMeanEarthRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

QString distanceText(double metres)
{
    // Decimals shrink as the number grows: 1234 gives "1.23 km", 12345 gives "12.3 km", and 250
    // stays "250 m".
    if (metres >= 1000)
        return QString::number(metres / 1000, 'f', metres >= 10000 ? 1 : 2) + QStringLiteral(" km");
    return QString::number(std::round(metres)) + QStringLiteral(" m");
}

QString altitudeText(double metres)
{
    return QString::number(metres, 'f', 0) + QStringLiteral(" m");
}

} // namespace

QList<double> MissionAltitudeProfile::distancesAlongPath(const QList<MissionWaypointPoint> &waypoints)
{
    QList<double> distances;
    distances.reserve(waypoints.size());
    double total = 0;
    // Gives one entry for each waypoint, starting at 0: legs of 100 and 50 metres yield 0, 100,
    // 150. A waypoint with a bad position repeats the total before it, and so does the next one,
    // since both legs touching it are skipped.
    for (qsizetype i = 0; i < waypoints.size(); ++i) {
        if (i > 0) {
            const double leg = greatCircleMetres(waypoints.at(i - 1), waypoints.at(i));
            // Positions that are not numbers add nothing rather than poisoning every later one.
            if (std::isfinite(leg))
                total += leg;
        }
        distances.append(total);
    }
    return distances;
}

MissionAltitudeProfile::MissionAltitudeProfile(const MissionDetailsData &details, QWidget *parent)
    : QWidget(parent), _distances(distancesAlongPath(details.waypoints))
{
    setObjectName(QStringLiteral("detailsAltitudeProfile"));
    // Without tracking, Qt sends move events only while a button is held, and hovering would do
    // nothing.
    setMouseTracking(true);
    for (const MissionWaypointPoint &w : details.waypoints) {
        std::optional<double> altitude = w.altitude;
        if (altitude && !std::isfinite(*altitude))
            altitude.reset();
        // Added even when empty, so that an index means the same waypoint here and in _distances.
        _altitudes.append(altitude);
        if (!altitude)
            continue;
        // The first usable altitude seeds both limits; starting from fixed zeros would stretch the
        // scale of a path that lies wholly above 0.
        if (!_hasAltitudes) {
            _minAltitude = _maxAltitude = *altitude;
            _hasAltitudes = true;
        }
        _minAltitude = std::min(_minAltitude, *altitude);
        _maxAltitude = std::max(_maxAltitude, *altitude);
    }
}

QRectF MissionAltitudeProfile::_plotArea() const
{
    const QFontMetrics metrics(font());
    const double left = metrics.horizontalAdvance(QStringLiteral("00000 m")) + 10;
    const double bottom = metrics.height() + 8;
    // The left margin fits a five-digit altitude label and the bottom one a line of text. The
    // lower limit of 10 keeps the area from turning negative in a very small widget.
    return QRectF(left, 10, std::max(10.0, width() - left - 16), std::max(10.0, height() - 10 - bottom));
}

std::optional<QPointF> MissionAltitudeProfile::dotPosition(int index) const
{
    // Any index outside the list, including the -1 for no highlight, gives nothing, so callers may
    // pass _highlighted unchecked.
    if (index < 0 || index >= _altitudes.size() || !_altitudes.at(index))
        return std::nullopt;
    const QRectF area = _plotArea();
    const double length = _distances.isEmpty() ? 0 : _distances.last();
    // A flat profile sits in the middle; a single point, or a path of no length, in the centre.
    const double span = _maxAltitude - _minAltitude;
    const double x = length > 0 ? area.left() + area.width() * _distances.at(index) / length : area.center().x();
    // Widget y grows downwards, so height is subtracted from the bottom. With limits 50 and 150, a
    // bottom of 110 and a height of 100, altitude 75 lands at 110 - 100 * 25 / 100 = 85.
    const double y = span > 1e-9 ? area.bottom() - area.height() * (*_altitudes.at(index) - _minAltitude) / span
                                 : area.center().y();
    return QPointF(x, y);
}

int MissionAltitudeProfile::_waypointNear(double x) const
{
    int best = -1;
    double bestDistance = 0;
    for (int i = 0; i < _altitudes.size(); ++i) {
        const auto dot = dotPosition(i);
        if (!dot)
            continue;
        // Only the horizontal distance counts, so the pointer may be at any height. When dots are
        // equally near, the earlier waypoint wins because the comparison is strict.
        const double d = std::abs(dot->x() - x);
        if (best < 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    // Only near a dot: between two far-apart waypoints nothing is highlighted.
    return best >= 0 && bestDistance <= 12 ? best : -1;
}

void MissionAltitudeProfile::setHighlighted(int index)
{
    if (index == _highlighted)
        return;
    _highlighted = index;
    update();
}

void MissionAltitudeProfile::mouseMoveEvent(QMouseEvent *event)
{
    const int index = _waypointNear(event->position().x());
    if (index != _highlighted) {
        // The highlight is set before the signal goes out, so a listener that calls setHighlighted
        // with the same index returns at once. The signal is sent only when the nearest waypoint
        // changes, not on each move.
        setHighlighted(index);
        Q_EMIT waypointHovered(index);
    }
}

void MissionAltitudeProfile::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // Reports -1 only if something was highlighted, so leaving an idle plot sends nothing.
    if (_highlighted != -1) {
        setHighlighted(-1);
        Q_EMIT waypointHovered(-1);
    }
}

void MissionAltitudeProfile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = _plotArea();
    const QColor text = QColor::fromRgba(theme::kOnSurfaceVariant);
    const QColor grid = QColor::fromRgba(theme::kOutlineVariant);
    const QFontMetrics metrics(font());

    p.setPen(QPen(grid, 1));
    p.drawLine(area.bottomLeft(), area.bottomRight());
    p.drawLine(area.topLeft(), area.bottomLeft());
    p.setPen(text);
    if (_hasAltitudes) {
        p.drawText(QRectF(0, area.top() - metrics.height() / 2.0, area.left() - 6, metrics.height()),
                   Qt::AlignRight | Qt::AlignVCenter, altitudeText(_maxAltitude));
        // On a flat profile the lower label would only repeat the upper one.
        if (_maxAltitude - _minAltitude > 1e-9)
            p.drawText(QRectF(0, area.bottom() - metrics.height() / 2.0, area.left() - 6, metrics.height()),
                       Qt::AlignRight | Qt::AlignVCenter, altitudeText(_minAltitude));
    }
    const QRectF axis(area.left(), area.bottom() + 4, area.width(), metrics.height());
    p.drawText(axis, Qt::AlignLeft | Qt::AlignTop, distanceText(0));
    p.drawText(axis, Qt::AlignRight | Qt::AlignTop, distanceText(_distances.isEmpty() ? 0 : _distances.last()));

    // The line joins consecutive waypoints that have an altitude; one without breaks it.
    QPainterPath path;
    // Tells whether the previous waypoint had a dot to draw from. A waypoint with gaps on both
    // sides gets only a moveTo, so it shows as a dot without a line.
    bool open = false;
    for (int i = 0; i < _altitudes.size(); ++i) {
        const auto dot = dotPosition(i);
        if (!dot) {
            open = false;
            continue;
        }
        if (open)
            path.lineTo(*dot);
        else
            path.moveTo(*dot);
        open = true;
    }
    p.setPen(QPen(kLine, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);

    p.setPen(Qt::NoPen);
    for (int i = 0; i < _altitudes.size(); ++i) {
        const auto dot = dotPosition(i);
        // The highlighted dot is left for later, so that it is drawn larger and on top of its
        // neighbours.
        if (!dot || i == _highlighted)
            continue;
        p.setBrush(kDot);
        p.drawEllipse(*dot, kDotRadius, kDotRadius);
    }
    // A position exists only for a valid index with an altitude, which is what allows the
    // unchecked reads of _altitudes and _distances below.
    if (const auto dot = dotPosition(_highlighted)) {
        p.setBrush(kHighlight);
        p.drawEllipse(*dot, kDotRadius + 2, kDotRadius + 2);
        const QString label = QStringLiteral("WP: %1 · %2 · %3")
                                  .arg(_highlighted + 1)
                                  .arg(altitudeText(*_altitudes.at(_highlighted)), distanceText(_distances.at(_highlighted)));
        p.setPen(text);
        const double w = metrics.horizontalAdvance(label) + 8;
        // Centres the label on the dot but keeps it inside the plot: with edges 60 and 300, width
        // 100 and a dot at 290, x becomes 200 instead of 240. The inner max keeps the upper bound
        // from falling below the lower one, which std::clamp does not allow, when the label is
        // wider than the plot.
        const double x = std::clamp(dot->x() - w / 2, area.left(), std::max(area.left(), area.right() - w));
        // The label goes above the dot unless it would leave the widget. A dot at y 15 with text
        // 16 high would put it at -9, so it is placed below, at 23.
        const double y = dot->y() - kDotRadius - 4 - metrics.height() < 0 ? dot->y() + kDotRadius + 4
                                                                         : dot->y() - kDotRadius - 4 - metrics.height();
        p.drawText(QRectF(x, y, w, metrics.height()), Qt::AlignCenter, label);
    }
}

} // namespace zelvo
