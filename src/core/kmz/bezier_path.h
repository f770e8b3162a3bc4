/*
 * Computes the curve one piece at a time and keeps nothing between calls. segmentAt derives the
 * control points from two waypoints and their outer neighbours, and cubicAt evaluates the piece
 * for t from 0 to 1. The two pieces that meet at a waypoint derive its tangent from the same three
 * points, so they join without a corner, though each handle scales with its own chord.
 */
#pragma once
// The smooth path through a mission's waypoints, shared by the preview picture and the details
// map so both draw the same curve: each pair of neighbours is joined by a cubic Bezier whose
// handles follow the bisector of the turn and shrink on sharp reversals.

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace zelvo::bezier {

inline constexpr double kNearZero = 1e-6;

struct PointD {
    double x = 0;
    double y = 0;
};

inline PointD operator+(PointD a, PointD b) { return {a.x + b.x, a.y + b.y}; }
inline PointD operator-(PointD a, PointD b) { return {a.x - b.x, a.y - b.y}; }
inline PointD operator*(PointD a, double k) { return {a.x * k, a.y * k}; }
inline double length(PointD a) { return std::sqrt(a.x * a.x + a.y * a.y); }

inline PointD _normalizedVector(PointD a, PointD b)
{
    const PointD d = a - b;
    const double len = length(d);
    if (len < kNearZero)
        return {0, 0};
    return {d.x / len, d.y / len};
}

inline PointD _tangentDirAtWaypoint(PointD fallback, PointD point, const std::optional<PointD> &next,
                                    const std::optional<PointD> &previous)
{
    if (!previous || !next)
        return fallback;
    const PointD a = _normalizedVector(point, *previous);
    const PointD b = _normalizedVector(*next, point);
    const PointD s = a + b;
    const double len = length(s);
    // On an exact reversal the unit vectors cancel and have no bisector, so the outgoing direction
    // is used.
    if (len < kNearZero)
        return b;
    return {s.x / len, s.y / len};
}

inline double _computeHandleLength(PointD point, const std::optional<PointD> &next, const std::optional<PointD> &previous,
                                   double chordLength)
{
    const double h = chordLength * 0.5;
    if (!previous || !next)
        return h;
    const PointD a = _normalizedVector(point, *previous);
    const PointD b = _normalizedVector(*next, point);
    const double d = std::clamp(a.x * b.x + a.y * b.y, -1.0, 1.0);
    // The factor falls from 1 to 0.35 as the turn sharpens. For a chord of 10, h is 5: straight on
    // gives 5, a right angle 3.375 and a full reversal 1.75.
    return std::min(h, h * (0.35 + 0.65 * (d + 1) / 2));
}

// One curve piece from points[i] to points[i + 1].
struct Segment {
    PointD p0, c1, c2, p1;
    double chordLength = 0;
};

// Needs i + 1 < points.size(), which is not checked. At either end of the path the missing
// neighbour makes the tangent fall back to the chord; coincident points give a zero chord instead
// of a division by zero.
inline Segment segmentAt(const std::vector<PointD> &points, size_t i)
{
    const PointD p0 = points[i];
    const PointD p1 = points[i + 1];
    const std::optional<PointD> prev = i > 0 ? std::optional<PointD>(points[i - 1]) : std::nullopt;
    const std::optional<PointD> next = i + 2 < points.size() ? std::optional<PointD>(points[i + 2]) : std::nullopt;
    const double L = length(p1 - p0);
    const PointD chord = L < kNearZero ? PointD{0, 0} : PointD{(p1.x - p0.x) / L, (p1.y - p0.y) / L};
    const PointD t0 = _tangentDirAtWaypoint(chord, p0, p1, prev);
    const PointD t1 = _tangentDirAtWaypoint(chord, p1, next, p0);
    const double h0 = _computeHandleLength(p0, p1, prev, L);
    const double h1 = _computeHandleLength(p1, next, p0, L);
    return {p0, p0 + t0 * h0, p1 - t1 * h1, p1, L};
}

inline PointD cubicAt(const Segment &s, double t)
{
    const double u = 1 - t;
    return s.p0 * (u * u * u) + s.c1 * (3 * u * u * t) + s.c2 * (3 * u * t * t) + s.p1 * (t * t * t);
}

} // namespace zelvo::bezier
