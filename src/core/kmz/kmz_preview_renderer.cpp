// The mission preview: a smooth thick path through the waypoints, a marker on each waypoint and
// a diamond on each point of interest, on a 1200x900 background.
//
// Strokes are defined as discs stamped along the path (one per pixel of length). Stamping them one
// by one repaints the same pixels dozens of times, so each stroke collects its disc centres first
// and fills the union of the discs row by row: same pixels, a fraction of the work.

#include "core/kmz/kmz_waypoint_parser.h"
#include "core/log/terminal_text.h"

#include "core/kmz/bezier_path.h"
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_png_encoder.h"
#include "core/kmz/kmz_wpml.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>

namespace zelvo {

namespace {

constexpr int kWidth = KmzWaypointParser::kImageWidth;
constexpr int kHeight = KmzWaypointParser::kImageHeight;
// Kept free on all four sides when the route is fitted. A marker centred on the edge of the fitted
// area reaches at most 25 pixels further out, so it stays whole.
constexpr int kMargin = 60;
constexpr double kEarthRadius = 6378137.0;
constexpr double kDegToRad = 0.017453292519943295;
// Limits on how many straight pieces stand in for one curve. Discs are stamped about a pixel apart
// along each piece, so a low count flattens the curve but leaves no gaps.
constexpr int kBezierMin = 6;
constexpr int kBezierMax = 24;

constexpr QRgb kOutlineColour = 0xFF000000u | (18u << 16) | (45u << 8) | 12u;
constexpr QRgb kLineColour = 0xFF000000u | (83u << 16) | (185u << 8) | 0u;
constexpr QRgb kWhite = 0xFFFFFFFFu;
constexpr QRgb kPoiFill = 0xFF000000u | (135u << 16) | (206u << 8) | 250u;
constexpr QRgb kPoiOutline = 0xFF000000u | (20u << 16) | (60u << 8) | 160u;

// Stroke sizes: a base size times 0.75, rounded half away from zero.
constexpr int kOutlineStroke = 21;
// Radii come from round(stroke / 2): 21 gives 11 and 15 gives 8, so the outline shows as a 3-pixel
// rim on each side of the line.
constexpr int kLineStroke = 15;
constexpr int kMarkerOuterRadius = 25;
constexpr int kMarkerInnerRadius = 19;
constexpr int kDiamondOutlineRadius = 3;
constexpr int kDiamondSize = 21;

using bezier::PointD;
using bezier::length;
using bezier::segmentAt;

// Pixel centres far outside the picture are pulled in to a value that still misses it, so that the
// integer arithmetic below cannot overflow. Positions without a value (no finite coordinates) are
// not drawn at all.
constexpr qint64 kFarAway = 1'000'000'000;

// Gives no value for NaN and for both infinities, and limits finite input to plus or minus
// kFarAway: 1e12 becomes 1000000000.
std::optional<qint64> roundCoord(double v)
{
    if (!std::isfinite(v))
        return std::nullopt;
    // The limits are compared as doubles, before the cast, because converting a double that does
    // not fit into qint64 is undefined behaviour.
    const double r = std::round(v);
    if (r > double(kFarAway))
        return kFarAway;
    if (r < -double(kFarAway))
        return -kFarAway;
    return qint64(r);
}

struct Centre {
    qint64 x;
    qint64 y;
    bool operator==(const Centre &) const = default;
};

std::optional<Centre> roundPoint(PointD p)
{
    const auto x = roundCoord(p.x);
    const auto y = roundCoord(p.y);
    if (!x || !y)
        return std::nullopt;
    return Centre{*x, *y};
}

// Half widths of a disc's rows: pixel offsets k with k^2 + dy^2 < r^2.
std::vector<int> discHalfWidths(int r)
{
    // Entry 0 belongs to dy = -(r - 1) and there are 2r - 1 entries, so callers index by the
    // distance from the disc's top row. For r = 4 the table is 2, 3, 3, 3, 3, 3, 2: at dy = 3, k =
    // 2 passes (4 + 9 < 16) and k = 3 does not (9 + 9).
    std::vector<int> widths;
    for (int dy = -(r - 1); dy <= r - 1; ++dy) {
        int k = 0;
        while (qint64(k + 1) * (k + 1) + qint64(dy) * dy < qint64(r) * r)
            ++k;
        widths.push_back(k);
    }
    return widths;
}

// Writes straight into the memory of a QImage through a raw pointer, so the image has to outlive
// the canvas and must not be reassigned or detached meanwhile. Pixels are stored as 32-bit QRgb
// values, which requires a format of four bytes per pixel. Colours replace what is there, without
// blending.
class Canvas {
public:
    explicit Canvas(QImage &image)
        : _bits(image.bits()), _stride(image.bytesPerLine()), _width(image.width()), _height(image.height())
    {
    }

    // Both ends are inclusive. Clipping happens here, so callers may pass spans that lie partly or
    // wholly outside the picture.
    void fillSpan(int y, qint64 left, qint64 right, QRgb colour)
    {
        left = std::max<qint64>(left, 0);
        right = std::min<qint64>(right, _width - 1);
        if (y < 0 || y >= _height || left > right)
            return;
        // The stride counts bytes, so the row offset is added to the byte pointer before the cast
        // to QRgb.
        auto *line = reinterpret_cast<QRgb *>(_bits + qsizetype(y) * _stride);
        std::fill(line + left, line + right + 1, colour);
    }

    // The union of discs of radius r at the given centres, in one colour.
    void fillDiscs(const std::vector<Centre> &centres, int r, QRgb colour)
    {
        if (centres.empty() || r <= 0)
            return;
        const std::vector<int> &widths = halfWidths(r);
        // One open span per image row; a disc row that touches it extends it, one that does not
        // paints it and takes its place. Neighbouring discs overlap, so most rows merge.
        _openLeft.assign(size_t(_height), 0);
        // A right end below the left end marks a row with no open span yet. The vectors are
        // members so that their storage is reused from stroke to stroke.
        _openRight.assign(size_t(_height), -1);
        int minRow = _height;
        int maxRow = -1;
        for (const Centre &c : centres) {
            const qint64 top = c.y - (r - 1);
            // Only the visible rows are walked, while the table index still counts from the
            // unclipped top. With c.y = 2 and r = 11, top is -8, so row 0 reads entry 8.
            const qint64 first = std::max<qint64>(top, 0);
            const qint64 last = std::min<qint64>(c.y + (r - 1), _height - 1);
            for (qint64 y = first; y <= last; ++y) {
                const int w = widths[size_t(y - top)];
                qint64 left = std::max<qint64>(c.x - w, 0);
                qint64 right = std::min<qint64>(c.x + w, _width - 1);
                if (left > right)
                    continue;
                const int row = int(y);
                int &openLeft = _openLeft[size_t(row)];
                int &openRight = _openRight[size_t(row)];
                // First span on this row. The row range grows only here, because a row that has an
                // open span is already inside it.
                if (openRight < openLeft) {
                    openLeft = int(left);
                    openRight = int(right);
                    minRow = std::min(minRow, row);
                    maxRow = std::max(maxRow, row);
                } else if (left <= openRight + 1 && right >= openLeft - 1) {
                    // Spans that merely sit side by side merge too: 10..20 and 21..30 become
                    // 10..30. A span starting at 22 would leave pixel 21 uncovered, so it goes to
                    // the branch below instead.
                    openLeft = std::min(openLeft, int(left));
                    openRight = std::max(openRight, int(right));
                } else {
                    // Painting early is harmless: the whole call uses one colour, so neither the
                    // order of the spans nor an overlap between them changes the result.
                    fillSpan(row, openLeft, openRight, colour);
                    openLeft = int(left);
                    openRight = int(right);
                }
            }
        }
        // Paints the span still open on each row. If no disc touched the picture, minRow is
        // _height and maxRow is -1, so the loop does not run.
        for (int row = minRow; row <= maxRow; ++row) {
            if (_openRight[size_t(row)] >= _openLeft[size_t(row)])
                fillSpan(row, _openLeft[size_t(row)], _openRight[size_t(row)], colour);
        }
    }

    void fillDisc(Centre c, int r, QRgb colour) { fillDiscs({c}, r, colour); }

private:
    // The returned reference stays valid when other radii are added later, because std::map does
    // not move its elements on insertion.
    const std::vector<int> &halfWidths(int r)
    {
        auto it = _widthCache.find(r);
        if (it == _widthCache.end())
            it = _widthCache.emplace(r, discHalfWidths(r)).first;
        return it->second;
    }

    uchar *_bits;
    qsizetype _stride;
    int _width;
    int _height;
    std::vector<int> _openLeft;
    std::vector<int> _openRight;
    std::map<int, std::vector<int>> _widthCache;
};

// Collects the disc centres of one stroke, skipping repeats of the previous one.
class DiscRun {
public:
    void add(PointD p)
    {
        const std::optional<Centre> c = roundPoint(p);
        if (!c)
            return;
        // Steps of about one pixel often round to the same centre, and joined segments share an
        // end point. Only the latest centre is compared, so a path that comes back to a pixel
        // stores it again; that costs time but leaves the union of discs unchanged.
        if (!centres.empty() && centres.back() == *c)
            return;
        centres.push_back(*c);
    }
    std::vector<Centre> centres;
};

// Disc centres of a thick straight segment (one per pixel of length, both ends included).
void _drawThickLineSegment(DiscRun &run, PointD a, PointD b)
{
    const PointD delta = b - a;
    const double d = length(delta);
    // A segment without length still leaves one disc, so coinciding points remain visible.
    if (d == 0) {
        run.add(a);
        return;
    }
    // A NaN or infinite length cannot be turned into a step count, so such a segment adds nothing.
    if (!std::isfinite(d))
        return;
    // At least one step, so the division below is defined and both ends are added. From (0, 0) to
    // (3, 4), d is 5 and m is 5, giving six centres one pixel apart; a length of 0.3 gives m = 1
    // and just the two ends.
    const qint64 m = std::max<qint64>(qint64(std::round(d)), 1);
    for (qint64 i = 0; i <= m; ++i)
        run.add({a.x + delta.x * double(i) / double(m), a.y + delta.y * double(i) / double(m)});
}

// Samples the curve at n + 1 parameters, joins the samples with straight segments and gathers all
// their centres in one run, so the curve is filled in a single pass.
void _drawThickCubicBezier(Canvas &canvas, QRgb colour, PointD p0, PointD c1, PointD c2, PointD p3, int stroke)
{
    // The path through the control points is at least as long as the curve, so it serves as a
    // cheap estimate of the length. An extent of 2 gives 6 pieces, 10 gives 10 and 500 gives 24;
    // an extent that is not finite falls back to the minimum.
    const double extent = std::max(length(p3 - p0), length(c1 - p0) + length(c2 - c1) + length(p3 - c2));
    const int n = std::isfinite(extent) ? int(std::clamp<double>(std::round(extent), kBezierMin, kBezierMax)) : kBezierMin;
    const int r = int(std::round(stroke / 2.0));
    DiscRun run;
    run.add(p0);
    PointD previous = p0;
    for (int i = 1; i <= n; ++i) {
        const double t = double(i) / double(n);
        const double u = 1 - t;
        // Bernstein weights of the cubic, which add up to 1. At i = n, t is exactly 1 and only b3
        // remains, so the stroke ends on p3 and meets the start of the next one.
        const double b0 = u * u * u;
        const double b1 = 3 * u * u * t;
        const double b2 = 3 * u * t * t;
        const double b3 = t * t * t;
        const PointD q{b0 * p0.x + b1 * c1.x + b2 * c2.x + b3 * p3.x, b0 * p0.y + b1 * c1.y + b2 * c2.y + b3 * p3.y};
        _drawThickLineSegment(run, previous, q);
        previous = q;
    }
    canvas.fillDiscs(run.centres, r, colour);
}

// Fills the diamond first and strokes its four edges afterwards, so the outline covers the stepped
// rim of the fill.
void _drawDiamondMarker(Canvas &canvas, QRgb outlineColour, int outlineRadius, double cx, double cy, QRgb fillColour, int size)
{
    if (size <= 0)
        return;
    const std::optional<Centre> c = roundPoint({cx, cy});
    if (!c)
        return;
    for (int dy = -size; dy <= size; ++dy) {
        // The row is checked in 64 bits before it is narrowed to int for fillSpan.
        const qint64 y = c->y + dy;
        if (y < 0 || y >= kHeight)
            continue;
        // The half width grows by one per row towards the middle: with size 21 the tips are 1
        // pixel wide and the centre row is 43.
        const int half = size - std::abs(dy);
        canvas.fillSpan(int(y), c->x - half, c->x + half, fillColour);
    }
    // The corners are built from the rounded centre, not from cx and cy, so the outline lines up
    // with the filled rows.
    const PointD centre{double(c->x), double(c->y)};
    const PointD top = centre + PointD{0, double(-size)};
    const PointD right = centre + PointD{double(size), 0};
    const PointD bottom = centre + PointD{0, double(size)};
    const PointD left = centre + PointD{double(-size), 0};
    DiscRun run;
    _drawThickLineSegment(run, top, right);
    _drawThickLineSegment(run, right, bottom);
    _drawThickLineSegment(run, bottom, left);
    _drawThickLineSegment(run, left, top);
    canvas.fillDiscs(run.centres, outlineRadius, outlineColour);
}

// Deterministic on every platform, unlike the standard distributions.
class SplitMix64 {
public:
    explicit SplitMix64(quint64 seed) : _state(seed) {}
    double nextUnit()
    {
        // The state advances by a fixed odd constant and wraps modulo 2^64, which is well defined
        // for unsigned values. The following shifts and multiplications mix it into the output.
        quint64 z = (_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The
        // result is at least 0 and below 1.
        return double(z >> 11) * 0x1.0p-53;
    }

private:
    quint64 _state;
};

QString backgroundKey()
{
    return QStringLiteral("%1 x %2").arg(kWidth).arg(kHeight);
}

// Each worker thread keeps its own caches.
thread_local QHash<QString, QByteArray> _backgroundPngCache;
// The images returned from these caches share their pixels with the cached copy, so a caller has
// to detach or copy before drawing.
thread_local QImage t_generatedBackground;
// The bytes and the image below form a pair and are replaced together. Just one supplied
// background is remembered per thread, so alternating between two decodes each time.
thread_local QByteArray t_lastBackgroundBytes;
thread_local QImage t_lastBackgroundImage;

QImage generatedBackgroundImage()
{
    if (t_generatedBackground.isNull())
        t_generatedBackground = KmzWaypointParser::_createBackground();
    return t_generatedBackground;
}

// Returns a kWidth by kHeight picture in a 32-bit format, as Canvas needs. Missing or undecodable
// bytes lead to the generated background; a failed decode is not remembered and is tried again on
// the next call.
QImage backgroundFor(const std::optional<QByteArray> &bytes)
{
    if (!bytes)
        return generatedBackgroundImage();
    // The full contents are compared, so equal bytes in a different buffer also hit the cache.
    if (!t_lastBackgroundImage.isNull() && t_lastBackgroundBytes == *bytes)
        return t_lastBackgroundImage;
    QImage decoded = QImage::fromData(*bytes);
    if (decoded.isNull())
        return generatedBackgroundImage();
    if (decoded.width() != kWidth || decoded.height() != kHeight)
        decoded = decoded.scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    decoded = decoded.convertToFormat(decoded.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    t_lastBackgroundBytes = *bytes;
    t_lastBackgroundImage = decoded;
    return decoded;
}

// Shared by all threads, so that trace lines from previews rendered at the same time do not mix.
std::mutex g_traceMutex;

class Tracer {
public:
    explicit Tracer(const QString &label) : _label(label) { _clock.start(); }
    // An empty label switches tracing off, though callers have built the message by then.
    void operator()(const QString &message) const
    {
        if (_label.isEmpty())
            return;
        // The label is a file name: escaped like everything else this program prints.
        const QByteArray line = (terminalField(QStringLiteral("[PREVIEW][") + _label + QStringLiteral("] ")
                                               + QString::number(_clock.elapsed()) + QStringLiteral("ms ") + message)
                                 + QLatin1Char('\n'))
                                    .toUtf8();
        std::lock_guard lock(g_traceMutex);
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    }

    qint64 elapsed() const { return _clock.elapsed(); }

private:
    QString _label;
    QElapsedTimer _clock;
};

} // namespace

QImage KmzWaypointParser::_createBackground()
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    // The fixed seed, together with the row-by-row order of the draws, gives every thread the same
    // picture. Changing the loop order or drawing another number per pixel would change the noise.
    SplitMix64 random(42);
    for (int y = 0; y < kHeight; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const double fy = double(y) / (kHeight - 1);
        for (int x = 0; x < kWidth; ++x) {
            const double fx = double(x) / (kWidth - 1);
            // Moves the coordinates to -1..1 around the centre, so r is 0 in the middle and
            // reaches 1 at the edge midpoints; the corners, at about 1.41, are clamped to 1.
            const double nx = (fx - 0.5) * 2;
            const double ny = (fy - 0.5) * 2;
            const double r = std::clamp(std::sqrt(nx * nx + ny * ny), 0.0, 1.0);
            // One value from -3 up to 3 per pixel, added to all three channels, so the noise
            // varies brightness rather than hue.
            const double noise = (random.nextUnit() - 0.5) * 6;
            // Runs from 0 at the top left to 1 at the bottom right, since the weights add up to 1.
            // Before noise, red goes from 243 - 10 = 233 in the first corner to 243 - 12 - 10 =
            // 221 in the last.
            const double t = fx * 0.58 + fy * 0.42;
            const auto channel = [](double v) { return int(std::clamp(std::round(v), 0.0, 255.0)); };
            line[x] = qRgb(channel(243 - 12 * t - 10 * r + noise), channel(241 - 6 * t - 10 * r + noise),
                           channel(234 + 5 * t - 10 * r + noise));
        }
    }
    return image;
}

QByteArray KmzWaypointParser::encodePng(const QImage &source)
{
    return kmz::encodePngFast(source);
}

QByteArray KmzWaypointParser::getOrCreateBackgroundPng()
{
    const QString key = backgroundKey();
    auto it = _backgroundPngCache.constFind(key);
    if (it == _backgroundPngCache.constEnd())
        it = _backgroundPngCache.insert(key, encodePng(generatedBackgroundImage()));
    // The detached copy has a buffer of its own, so the result shares nothing with this thread's
    // cache.
    QByteArray copy = *it;
    copy.detach();
    return copy;
}

namespace {

// Draws the mission onto image, which already holds the background.
void drawMission(QImage &image, const QList<MissionWaypointPoint> &waypoints, const QList<MissionPoiPoint> &pois)
{
    // Paints in layers: strokes, then waypoint markers, then points of interest, each covering
    // what came before. Without waypoints there is nothing to fit the view to, so the background
    // stays as it is, even if there are points of interest.
    Canvas canvas(image);
    if (waypoints.isEmpty())
        return;

    double minLat = waypoints.first().latitude;
    double maxLat = minLat;
    for (const MissionWaypointPoint &w : waypoints) {
        minLat = std::min(minLat, w.latitude);
        maxLat = std::max(maxLat, w.latitude);
    }
    // Degrees of longitude shrink with the cosine of the latitude, so x is scaled by its value at
    // the middle latitude. At 60 degrees k is 0.5: a degree east counts for about 55.7 km, a
    // degree north for about 111.3 km.
    const double phi0 = (minLat + maxLat) / 2;
    const double k = std::abs(std::cos(phi0 * kDegToRad));
    const auto project = [k](const MissionGeoPoint &p) {
        return PointD{p.longitude * kEarthRadius * kDegToRad * k, p.latitude * kEarthRadius * kDegToRad};
    };

    std::vector<PointD> metres;
    metres.reserve(size_t(waypoints.size()));
    for (const MissionWaypointPoint &w : waypoints)
        metres.push_back(project(w));
    // The bounds cover the waypoints only. Points of interest use the same mapping later but do
    // not influence the scale.
    double minX = metres.front().x, maxX = minX, minY = metres.front().y, maxY = minY;
    for (const PointD &p : metres) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double spanX = std::abs(maxX - minX);
    const double spanY = std::abs(maxY - minY);
    const double drawW = kWidth - 2 * kMargin;
    const double drawH = kHeight - 2 * kMargin;
    const double sx = spanX != 0 ? drawW / spanX : 1;
    const double sy = spanY != 0 ? drawH / spanY : 1;
    // One scale for both axes keeps the shape of the route. For an area of 100 by 100 metres the
    // candidates are 10.8 and 7.8; 7.8 wins, the drawing is 780 pixels square, and the offsets ox
    // = 210 and oy = 60 centre it.
    const double s = std::min(sx, sy);
    const double drawnW = spanX != 0 ? spanX * s : 0;
    const double drawnH = spanY != 0 ? spanY * s : 0;
    const double ox = (drawW - drawnW) / 2 + kMargin;
    const double oy = (drawH - drawnH) / 2 + kMargin;
    // Northing grows upwards while rows grow downwards, so y is measured from maxY. An axis
    // without extent maps to the middle of the picture.
    const auto toPixel = [&](PointD m) {
        return PointD{spanX != 0 ? (m.x - minX) * s + ox : kWidth / 2.0, spanY != 0 ? (maxY - m.y) * s + oy : kHeight / 2.0};
    };

    std::vector<PointD> points;
    points.reserve(metres.size());
    for (const PointD &m : metres)
        points.push_back(toPixel(m));

    // Written as i + 1 < size because size - 1 would wrap around for an empty vector. A single
    // waypoint draws no stroke, just its marker.
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const bezier::Segment seg = segmentAt(points, i);
        const PointD p0 = seg.p0, c1 = seg.c1, c2 = seg.c2, p1 = seg.p1;
        // Each segment gets its outline and then its line, so where the route crosses itself the
        // later segment passes over the earlier one with its rim intact. The outline's round end
        // also covers the end of the previous line, but its radius of 11 disappears under the
        // marker of radius 25.
        _drawThickCubicBezier(canvas, kOutlineColour, p0, c1, c2, p1, kOutlineStroke);
        _drawThickCubicBezier(canvas, kLineColour, p0, c1, c2, p1, kLineStroke);
    }

    for (const PointD &p : points) {
        const std::optional<Centre> c = roundPoint(p);
        if (!c)
            continue;
        // The order matters: the white disc goes on top and leaves a dark ring 6 pixels wide.
        canvas.fillDisc(*c, kMarkerOuterRadius, kOutlineColour);
        canvas.fillDisc(*c, kMarkerInnerRadius, kWhite);
    }

    for (const MissionPoiPoint &poi : pois) {
        // May land outside the picture, in which case the marker is clipped or not visible at all.
        const PointD p = toPixel(project(poi));
        _drawDiamondMarker(canvas, kPoiOutline, kDiamondOutlineRadius, p.x, p.y, kPoiFill, kDiamondSize);
    }
}

// Each worker draws into its own canvas, kept between calls: a fresh 4 MB picture per preview
// would be mapped, faulted in page by page and handed back to the kernel every time.
thread_local QImage t_canvas;

} // namespace

QImage KmzWaypointParser::renderPreviewImage(const QList<MissionWaypointPoint> &waypoints,
                                             const std::optional<QByteArray> &backgroundImageBytes,
                                             const QList<MissionPoiPoint> &pois)
{
    // The generated background decodes to exactly the generated image, so it is used directly.
    QImage image = backgroundFor(backgroundImageBytes);
    // The image still shares its pixels with a thread's cached background; detaching gives the
    // mission its own copy to draw on.
    image.detach();
    drawMission(image, waypoints, pois);
    return image;
}

QByteArray KmzWaypointParser::_renderPreview(const QList<MissionWaypointPoint> &waypoints,
                                             const std::optional<QByteArray> &backgroundImageBytes,
                                             const QList<MissionPoiPoint> &pois)
{
    const QImage background = backgroundFor(backgroundImageBytes);
    // Reallocates only when the layout changes, for example between a background with an alpha
    // channel and one without. The copy below then overwrites the whole previous preview.
    if (t_canvas.size() != background.size() || t_canvas.format() != background.format())
        t_canvas = QImage(background.size(), background.format());
    // Same size and format, so the same row length: one copy of the whole picture.
    std::memcpy(t_canvas.bits(), background.constBits(), size_t(background.sizeInBytes()));
    drawMission(t_canvas, waypoints, pois);
    return encodePng(t_canvas);
}

// Problems are reported as an empty result: a std::exception thrown inside the try block is traced
// and swallowed. The reason appears only in the trace, so with an empty label it is lost.
std::optional<QByteArray> KmzWaypointParser::generatePreviewPng(const QByteArray &kmzBytes,
                                                                const std::optional<QByteArray> &backgroundImageBytes,
                                                                const QString &traceLabel)
{
    if (kmzBytes.isEmpty())
        return std::nullopt;
    const Tracer trace(traceLabel);
    // Times the single phases, as each restart() returns the time since the last one and begins
    // anew. The tracer's own clock keeps running for the total.
    QElapsedTimer step;
    step.start();
    try {
        trace(QStringLiteral("start bytes=%1 width=%2 height=%3 bezierMax=%4").arg(kmzBytes.size()).arg(kWidth).arg(kHeight).arg(kBezierMax));
        std::vector<char> waylines;
        size_t size = 0;
        QString zipError;
        switch (kmz::readWaylines(kmzBytes, waylines, size, &zipError)) {
        case kmz::WaylinesRead::notArchive:
            throw AppError(QStringLiteral("not a ZIP archive (%1)").arg(zipError));
        case kmz::WaylinesRead::absent:
            trace(QStringLiteral("no waylines.wpml found"));
            return std::nullopt;
        case kmz::WaylinesRead::unreadable:
            throw AppError(QStringLiteral("cannot read waylines.wpml"));
        case kmz::WaylinesRead::read:
            break;
        }
        trace(QStringLiteral("read wpml done in %1ms").arg(step.restart()));
        if (size == 0) {
            trace(QStringLiteral("wpml unreadable"));
            return std::nullopt;
        }
        pugi::xml_document doc;
        QString error;
        // Parsing in place leaves the document referring to the text in waylines, so that buffer
        // has to stay unchanged and outlive doc. Its earlier declaration ensures that it is
        // destroyed later.
        if (!kmz::parseLatin1DocumentInPlace(doc, waylines.data(), size, &error))
            throw KmzXmlError(error);
        const std::vector<kmz::Waypoint> parsedWaypoints = kmz::waypointsOf(doc);
        const std::vector<kmz::Poi> parsedPois = kmz::poisOf(doc);
        QList<MissionWaypointPoint> waypoints;
        waypoints.reserve(qsizetype(parsedWaypoints.size()));
        for (size_t i = 0; i < parsedWaypoints.size(); ++i) {
            MissionWaypointPoint w;
            w.latitude = parsedWaypoints[i].latitude;
            w.longitude = parsedWaypoints[i].longitude;
            // Limited before the cast so that a huge count cannot overflow int.
            w.index = int(std::min<size_t>(i, size_t(std::numeric_limits<int>::max())));
            waypoints.append(w);
        }
        QList<MissionPoiPoint> pois;
        for (size_t i = 0; i < parsedPois.size(); ++i) {
            MissionPoiPoint p;
            p.latitude = parsedPois[i].latitude;
            p.longitude = parsedPois[i].longitude;
            p.altitude = parsedPois[i].altitude;
            // Labels count from 1, while the waypoint index above counts from 0.
            p.label = QStringLiteral("POI %1").arg(qulonglong(i) + 1);
            pois.append(p);
        }
        trace(QStringLiteral("parse waypoints done in %1ms (count=%2)").arg(step.restart()).arg(waypoints.size()));
        // Points of interest alone do not make a preview.
        if (waypoints.isEmpty()) {
            trace(QStringLiteral("no waypoints found"));
            return std::nullopt;
        }
        QByteArray png = _renderPreview(waypoints, backgroundImageBytes, pois);
        trace(QStringLiteral("render done in %1ms (out=%2B)").arg(step.restart()).arg(png.size()));
        trace(QStringLiteral("total done in %1ms").arg(trace.elapsed()));
        return png;
    } catch (const std::exception &e) {
        trace(QStringLiteral("error: ") + errorText(e));
        return std::nullopt;
    }
}

namespace {

QThreadPool *previewPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool();   // lives as long as the process
        // At most two previews render at once and further ones queue. This also bounds how many
        // sets of per-thread caches exist.
        p->setMaxThreadCount(2);
        // A worker keeps its canvas, background and encoder buffers (about 15 MB) while previews
        // keep coming; once they stop for a while it ends and its memory goes back.
        p->setExpiryTimeout(20000);
        return p;
    }();
    return pool;
}

// Deliberately not a coroutine: the copies and the worker's lambda are built in an ordinary frame.
QFuture<std::optional<QByteArray>> startPreviewRender(const QByteArray &kmzBytes, const std::optional<QByteArray> &backgroundImageBytes,
                                                      const QString &traceLabel)
{
    // Deep copies: the worker must not share buffers with the caller's thread.
    QByteArray kmz(kmzBytes.constData(), kmzBytes.size());
    std::optional<QByteArray> background;
    if (backgroundImageBytes)
        background = QByteArray(backgroundImageBytes->constData(), backgroundImageBytes->size());
    QString label(traceLabel.constData(), traceLabel.size());
    // The copies are moved into the lambda, which owns them until the work is finished, so the
    // caller may change or release its own data as soon as this returns.
    return QtConcurrent::run(previewPool(), [kmz = std::move(kmz), background = std::move(background), label = std::move(label)]() {
        return KmzWaypointParser::generatePreviewPng(kmz, background, label);
    });
}

} // namespace

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle once the caller moves on while this is suspended.
QCoro::Task<std::optional<QByteArray>> KmzWaypointParser::generatePreviewPngInBackground(
    QByteArray kmzBytes, std::optional<QByteArray> backgroundImageBytes, QString traceLabel)
{
    if (kmzBytes.isEmpty())
        co_return std::nullopt;
    QFuture<std::optional<QByteArray>> pending = startPreviewRender(kmzBytes, backgroundImageBytes, traceLabel);
    // Suspends until the worker has finished instead of blocking the calling thread.
    co_return co_await pending;
}

} // namespace zelvo
