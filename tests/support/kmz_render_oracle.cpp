/*
 * Draws a mission preview pixel by pixel over a copy of the background. Waypoints are projected to
 * a plane and fitted into a 1200 by 900 frame with a margin of 60; smooth curves then join them,
 * and discs and diamonds go on top. Every shape but the diamond's fill comes down to stamped
 * discs, which overwrite pixels without blending. The layout ignores the background's size, and
 * what falls outside the image is clipped.
 */
#include "support/kmz_render_oracle.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zelvo::test {

namespace {

// Holds projected coordinates before the fit and pixels after it.
struct P {
    double x, y;
};

struct Oracle {
    QImage img;

    void disc(double fx, double fy, int r, QRgb colour)
    {
        if (!std::isfinite(fx) || !std::isfinite(fy))
            return;
        // The loops count in doubles, where adding 1 to a huge value changes nothing, so the clamp
        // lets them end. Conversion to int comes only after the bounds check.
        const double cx = std::clamp(std::round(fx), -1e9, 1e9);
        const double cy = std::clamp(std::round(fy), -1e9, 1e9);
        for (double y = cy - r; y <= cy + r; ++y) {
            for (double x = cx - r; x <= cx + r; ++x) {
                if (x < 0 || y < 0 || x >= img.width() || y >= img.height())
                    continue;
                // The strict comparison leaves out the rim: radius 3 reaches offsets -2 to 2, five
                // pixels across.
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < double(r) * r)
                    img.setPixel(int(x), int(y), colour);
            }
        }
    }

    void line(P a, P b, QRgb colour, int r)
    {
        const double d = std::hypot(b.x - a.x, b.y - a.y);
        if (d == 0) {
            disc(a.x, a.y, r, colour);
            return;
        }
        if (!std::isfinite(d))
            return;
        // Steps are about one pixel long, and at least one step is made so that both ends are
        // stamped.
        const long m = std::max<long>(long(std::round(d)), 1);
        for (long i = 0; i <= m; ++i)
            disc(a.x + (b.x - a.x) * double(i) / double(m), a.y + (b.y - a.y) * double(i) / double(m), r, colour);
    }

    void bezier(QRgb colour, P p0, P c1, P c2, P p3, int stroke)
    {
        const auto dist = [](P a, P b) { return std::hypot(a.x - b.x, a.y - b.y); };
        const double extent = std::max(dist(p3, p0), dist(c1, p0) + dist(c2, c1) + dist(p3, c2));
        // The longer of the chord and the path through the control points sets the number of
        // straight pieces: 15 pixels give 15 pieces, 100 give 24.
        const int n = std::isfinite(extent) ? int(std::clamp(std::round(extent), 6.0, 24.0)) : 6;
        // Stroke 21 rounds 10.5 up to radius 11, which disc draws 21 pixels wide; 15 likewise
        // gives 8 and 15 pixels.
        const int r = int(std::round(stroke / 2.0));
        disc(p0.x, p0.y, r, colour);
        P prev = p0;
        for (int i = 1; i <= n; ++i) {
            const double t = double(i) / double(n);
            const double u = 1 - t;
            const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
            const P q{b0 * p0.x + b1 * c1.x + b2 * c2.x + b3 * p3.x, b0 * p0.y + b1 * c1.y + b2 * c2.y + b3 * p3.y};
            line(prev, q, colour, r);
            prev = q;
        }
    }

    void diamond(double fx, double fy, int size)
    {
        if (!std::isfinite(fx) || !std::isfinite(fy))
            return;
        const double cx = std::clamp(std::round(fx), -1e9, 1e9);
        const double cy = std::clamp(std::round(fy), -1e9, 1e9);
        const QRgb fill = qRgb(135, 206, 250);
        const QRgb outline = qRgb(20, 60, 160);
        for (int dy = -size; dy <= size; ++dy) {
            // Rows narrow by one pixel on each side: size 21 is 43 wide in the middle and 1 at the
            // tips.
            const int half = size - std::abs(dy);
            for (double x = cx - half; x <= cx + half; ++x) {
                const double y = cy + dy;
                if (x >= 0 && y >= 0 && x < img.width() && y < img.height())
                    img.setPixel(int(x), int(y), fill);
            }
        }
        const P top{cx, cy - size}, right{cx + size, cy}, bottom{cx, cy + size}, left{cx - size, cy};
        line(top, right, outline, 3);
        line(right, bottom, outline, 3);
        line(bottom, left, outline, 3);
        line(left, top, outline, 3);
    }
};

// The direction from b to a, or a zero vector when the points practically coincide.
P unit(P a, P b)
{
    const double dx = a.x - b.x, dy = a.y - b.y;
    const double len = std::sqrt(dx * dx + dy * dy);
    return len < 1e-6 ? P{0, 0} : P{dx / len, dy / len};
}

} // namespace

QImage renderPreviewOracle(const QList<MissionWaypointPoint> &waypoints, const QList<MissionPoiPoint> &pois,
                           const QImage &background)
{
    Oracle o{background.copy()};
    // Without waypoints there is no box to fit, so points of interest are not drawn either.
    if (waypoints.isEmpty())
        return o.img;
    double minLat = waypoints[0].latitude, maxLat = minLat;
    for (const auto &w : waypoints) {
        minLat = std::min(minLat, w.latitude);
        maxLat = std::max(maxLat, w.latitude);
    }
    // Longitude is shrunk by the cosine of the middle latitude, one factor for the whole mission;
    // at 60 degrees it is a half.
    const double k = std::abs(std::cos((minLat + maxLat) / 2 * 0.017453292519943295));
    const auto proj = [&](const MissionGeoPoint &g) {
        return P{g.longitude * 6378137.0 * 0.017453292519943295 * k, g.latitude * 6378137.0 * 0.017453292519943295};
    };
    QList<P> m;
    for (const auto &w : waypoints)
        m.append(proj(w));
    double minX = m[0].x, maxX = minX, minY = m[0].y, maxY = minY;
    for (const P &p : m) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double spanX = std::abs(maxX - minX), spanY = std::abs(maxY - minY);
    const double sx = spanX != 0 ? 1080 / spanX : 1;
    const double sy = spanY != 0 ? 780 / spanY : 1;
    // The smaller factor keeps the proportions. Spans of 2000 by 500 give 0.54 and 1.56, so the
    // track is 1080 by 270 and starts at x 60, y 315. A zero span contributes factor 1, which caps
    // the scale at 1.
    const double s = std::min(sx, sy);
    const double ox = (1080 - (spanX != 0 ? spanX * s : 0)) / 2 + 60;
    const double oy = (780 - (spanY != 0 ? spanY * s : 0)) / 2 + 60;
    // Rows grow downward, so y is flipped. On an axis without span every point lands on the
    // middle, 600 or 450.
    const auto px = [&](P q) { return P{spanX != 0 ? (q.x - minX) * s + ox : 600, spanY != 0 ? (maxY - q.y) * s + oy : 450}; };
    QList<P> pts;
    for (const P &q : m)
        pts.append(px(q));

    const QRgb outline = qRgb(18, 45, 12), lineColour = qRgb(83, 185, 0);
    for (int i = 0; i + 1 < pts.size(); ++i) {
        const P p0 = pts[i], p1 = pts[i + 1];
        const double L = std::sqrt((p1.x - p0.x) * (p1.x - p0.x) + (p1.y - p0.y) * (p1.y - p0.y));
        const P chord = L < 1e-6 ? P{0, 0} : P{(p1.x - p0.x) / L, (p1.y - p0.y) / L};
        const std::optional<P> prev = i > 0 ? std::optional<P>(pts[i - 1]) : std::nullopt;
        const std::optional<P> next = i + 2 < pts.size() ? std::optional<P>(pts[i + 2]) : std::nullopt;
        // Inner waypoints take the bisector of the incoming and outgoing directions, so both
        // adjoining curves share one tangent there. If the two cancel out, as in a full reversal,
        // the outgoing one is used.
        const auto tangent = [](P fallback, P point, std::optional<P> nx, std::optional<P> pv) {
            if (!nx || !pv)
                return fallback;
            const P a = unit(point, *pv), b = unit(*nx, point);
            const P sum{a.x + b.x, a.y + b.y};
            const double len = std::sqrt(sum.x * sum.x + sum.y * sum.y);
            return len < 1e-6 ? b : P{sum.x / len, sum.y / len};
        };
        // Sharper turns get shorter handles. For a chord of 100, going straight on gives 50, a
        // right angle 33.75 and a reversal 17.5; the track's two ends use half the chord.
        const auto handle = [](P point, std::optional<P> nx, std::optional<P> pv, double chordLen) {
            const double h = chordLen * 0.5;
            if (!nx || !pv)
                return h;
            const P a = unit(point, *pv), b = unit(*nx, point);
            const double d = std::clamp(a.x * b.x + a.y * b.y, -1.0, 1.0);
            return std::min(h, h * (0.35 + 0.65 * (d + 1) / 2));
        };
        const P t0 = tangent(chord, p0, p1, prev), t1 = tangent(chord, p1, next, p0);
        const double h0 = handle(p0, p1, prev, L), h1 = handle(p1, next, p0, L);
        const P c1{p0.x + t0.x * h0, p0.y + t0.y * h0};
        const P c2{p1.x - t1.x * h1, p1.y - t1.y * h1};
        o.bezier(outline, p0, c1, c2, p1, 21);
        o.bezier(lineColour, p0, c1, c2, p1, 15);
    }
    // Drawn after all curves, because each segment's outline paints over the end of the line
    // before it, and these discs cover the joints.
    for (const P &p : pts) {
        o.disc(p.x, p.y, 25, outline);
        o.disc(p.x, p.y, 19, qRgb(255, 255, 255));
    }
    // These points use the waypoints' box and do not widen it, so a distant one may fall outside
    // the image.
    for (const auto &poi : pois) {
        const P p = px(proj(poi));
        o.diamond(p.x, p.y, 21);
    }
    return o.img;
}

} // namespace zelvo::test
