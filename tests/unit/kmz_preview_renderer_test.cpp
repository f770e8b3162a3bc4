/*
 * Renders mission previews and checks them pixel by pixel, first against a separate reference
 * renderer and then against positions worked out by hand. Further tests cover the handling of
 * backgrounds and the PNG encoder, including symbol statistics that strain its Huffman codes. The
 * last group runs generatePreviewPng() from archive bytes to picture, with its trace output and
 * its background variant. Exact comparison works because the backgrounds are flat or reproducible
 * and PNG loses nothing. A QCoreApplication is created once, before the first test runs.
 */
#include "core/async/sync_wait.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "support/kmz_fixture.h"
#include "support/kmz_render_oracle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QImage>

#include <cstdio>
#include <unistd.h>

using namespace zelvo;

namespace {

// GoogleTest calls SetUp() once before the tests. The application object is not deleted here and
// lives until the process ends.
class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it exists, so
        // these must outlive SetUp().
        static int argc = 1;
        static char name[] = "unit_kmz_preview_renderer";
        static char *argv[] = {name, nullptr};
        app = new QCoreApplication(argc, argv);
    }
    QCoreApplication *app = nullptr;
};
// Registration happens during static initialisation. GoogleTest takes ownership of the
// environment, so it must not be deleted here.
const auto *const env = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// qRgb() sets alpha to 255, so a match with one of these colours also means that the pixel is
// opaque.
const QRgb kOutline = qRgb(18, 45, 12);
const QRgb kLine = qRgb(83, 185, 0);
const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kPoiFill = qRgb(135, 206, 250);
const QRgb kPoiOutline = qRgb(20, 60, 160);

// Latitude comes first here, the reverse of the order in KML coordinates.
MissionWaypointPoint wp(double lat, double lon, int index = 0)
{
    MissionWaypointPoint w;
    w.latitude = lat;
    w.longitude = lon;
    w.index = index;
    return w;
}

MissionPoiPoint poi(double lat, double lon)
{
    MissionPoiPoint p;
    p.latitude = lat;
    p.longitude = lon;
    p.label = QStringLiteral("POI");
    return p;
}

QList<MissionWaypointPoint> track(int n)
{
    QList<MissionWaypointPoint> out;
    // A wavy path that is the same on every run. It keeps moving east, because the sine term can
    // take back at most about 0.00017 of the 0.00045 degrees gained per step.
    for (int i = 0; i < n; ++i)
        out.append(wp(45.811 + 0.0003 * std::cos(i * 0.7) + i * 0.00005, 9.257 + i * 0.00045 + 0.0002 * std::sin(i * 0.9), i));
    return out;
}

QImage plainBackground(QImage::Format format = QImage::Format_RGB32)
{
    // This is the size of the finished preview, so the background is not scaled, and any pixel
    // still at grey 200 was not painted.
    QImage image(1200, 900, format);
    image.fill(qRgb(200, 200, 200));
    return image;
}

QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Index of the first differing pixel, or -1.
qint64 firstDifference(const QImage &a, const QImage &b)
{
    // Different sizes report index 0, so a check against -1 fails instead of reading outside the
    // smaller picture.
    if (a.size() != b.size())
        return 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            // pixel() returns plain ARGB whatever the storage format, so pictures of different
            // formats can be compared.
            if (a.pixel(x, y) != b.pixel(x, y))
                return qint64(y) * a.width() + x;
        }
    }
    return -1;
}

} // namespace

TEST(KmzPreviewRenderer, MatchesTheReferenceStampingPixelForPixel)
{
    const QImage background = plainBackground();
    const QByteArray backgroundPng = png(background);
    struct Case {
        const char *what;
        QList<MissionWaypointPoint> waypoints;
        QList<MissionPoiPoint> pois;
    };
    // The path turns back on itself at the third point and retraces both legs, ending where it
    // began.
    QList<MissionWaypointPoint> reversal = {wp(45.0, 8.0), wp(45.001, 8.0005), wp(45.0, 8.001), wp(45.001, 8.0005), wp(45.0, 8.0)};
    // These are shapes with a zero extent on one axis, a leg of zero length, overlapping legs and
    // clipped markers. In the last one 0.001 degrees fill 780 pixels, as in the square case
    // further down, so the POI lies about 57 pixels below row 840, near row 897 of 900, and the
    // picture cuts its diamond.
    const std::vector<Case> cases = {
        {"one waypoint", {wp(45.1, 8.2)}, {}},
        {"north-south line", {wp(45.0, 8.0), wp(45.002, 8.0), wp(45.005, 8.0)}, {}},
        {"east-west line", {wp(45.0, 8.0), wp(45.0, 8.01), wp(45.0, 8.004)}, {}},
        {"two identical consecutive waypoints", {wp(45.0, 8.0), wp(45.0, 8.0), wp(45.003, 8.002)}, {}},
        {"sharp reversals", reversal, {}},
        {"10 waypoints with POIs", track(10), {poi(45.8115, 9.2575), poi(45.812, 9.259)}},
        {"100 waypoints", track(100), {}},
        {"POIs outside the frame", track(5), {poi(45.9, 9.3), poi(45.811, 9.2565), poi(-10, 100)}},
        {"POI on the edge of the picture", {wp(0, 0), wp(0.001, 0.001)}, {poi(-0.0000725, 0.0005)}},
    };
    for (const Case &c : cases) {
        const QImage fast = KmzWaypointParser::renderPreviewImage(c.waypoints, backgroundPng, c.pois);
        const QImage oracle = test::renderPreviewOracle(c.waypoints, c.pois, background);
        // Both sides are brought to one format first, so that only colour can differ.
        EXPECT_EQ(firstDifference(fast.convertToFormat(QImage::Format_RGB32), oracle.convertToFormat(QImage::Format_RGB32)), -1) << c.what;
    }
}

TEST(KmzPreviewRenderer, PlacesMarkersWhereTheGeometrySays)
{
    // A single waypoint sits in the centre: white inside radius 19, outline up to radius 25.
    const QImage single = KmzWaypointParser::renderPreviewImage({wp(45.1, 8.2)}, png(plainBackground()), {});
    EXPECT_EQ(single.pixel(600, 450), kWhite);
    // Both radii are exclusive: 18 squared is 324, below 361, but 19 squared is exactly 361 and
    // already outline. In the same way 24 is still outline and 25 is background.
    EXPECT_EQ(single.pixel(600 + 18, 450), kWhite);
    EXPECT_EQ(single.pixel(600 + 19, 450), kOutline);
    EXPECT_EQ(single.pixel(600 + 24, 450), kOutline);
    EXPECT_EQ(single.pixel(600 + 25, 450), qRgb(200, 200, 200));
    EXPECT_EQ(single.pixel(600 + 13, 450 + 13), kWhite);     // 338 < 19^2
    EXPECT_EQ(single.pixel(600 + 14, 450 + 14), kOutline);   // 392 >= 19^2
    EXPECT_EQ(single.pixel(600 + 18, 450 + 18), qRgb(200, 200, 200));   // 648 >= 25^2

    // A north-south run of 100 m: scale capped at one pixel per metre on the degenerate axis.
    const double metresPerDegree = 6378137.0 * 0.017453292519943295;
    const QImage ns = KmzWaypointParser::renderPreviewImage({wp(45.0, 8.0), wp(45.0 + 100 / metresPerDegree, 8.0)},
                                                            png(plainBackground()), {});
    // Rows grow downwards, so the northern waypoint is the one at 400. At one pixel per metre the
    // 100 m run reaches 50 pixels to either side of the centre.
    EXPECT_EQ(ns.pixel(600, 450 - 50), kWhite);
    EXPECT_EQ(ns.pixel(600, 450 + 50), kWhite);
    // The discs around rows 400 and 500 end 25 pixels out, at 425 and 475, which leaves the line
    // visible in the middle.
    EXPECT_EQ(ns.pixel(600, 450), kLine);   // the path between them

    // Without a degenerate axis, a 10 m square fills the drawing area's height (78 px per metre).
    const double d = 10 / metresPerDegree;
    // At the equator a degree of longitude is as long as one of latitude, so the same d gives 10 m
    // on both axes. Half of 780 is 390, which puts the corners at 600 and 450 plus or minus 390.
    const QImage square = KmzWaypointParser::renderPreviewImage({wp(0, 0), wp(d, d)}, png(plainBackground()), {});
    EXPECT_EQ(square.pixel(210, 840), kWhite);   // first waypoint: bottom left of a 780 x 780 frame
    EXPECT_EQ(square.pixel(990, 60), kWhite);
}

TEST(KmzPreviewRenderer, PoiDiamondIsFilledAndOutlined)
{
    // The POI lies halfway along an east-west path, so its diamond is centred at 600,450 on top of
    // the line. The path shows again once the outline has ended, between 21 and 24 pixels to the
    // right.
    const QImage image = KmzWaypointParser::renderPreviewImage({wp(0, 0), wp(0, 0.01)}, png(plainBackground()), {poi(0, 0.005)});
    EXPECT_EQ(image.pixel(600, 450), kPoiFill);
    EXPECT_EQ(image.pixel(600, 450 - 21), kPoiOutline);
    EXPECT_EQ(image.pixel(600 + 21, 450), kPoiOutline);
    EXPECT_EQ(image.pixel(600 + 24, 450), kLine);   // beyond the outline discs: the path underneath
}

TEST(KmzPreviewRenderer, BackgroundHandling)
{
    // Stretched when its size differs.
    QImage small(800, 600, QImage::Format_RGB32);
    small.fill(qRgb(10, 20, 30));
    const QImage stretched = KmzWaypointParser::renderPreviewImage({wp(45, 8)}, png(small), {});
    EXPECT_EQ(stretched.size(), QSize(1200, 900));
    // A corner pixel is far from the single marker in the centre, so it shows the background
    // alone.
    EXPECT_EQ(stretched.pixel(5, 5), qRgb(10, 20, 30));

    // Not an image: the generated background, which is the same on every run.
    const QImage fallback = KmzWaypointParser::renderPreviewImage({wp(45, 8)}, QByteArray("not an image"), {});
    const QImage generated = KmzWaypointParser::_createBackground();
    EXPECT_EQ(fallback.pixel(5, 5), generated.pixel(5, 5));
    EXPECT_EQ(generated, KmzWaypointParser::_createBackground());
    // Compared by pixel, because the decoder may choose another image format than the one used for
    // drawing, and QImage equality takes the format into account.
    EXPECT_EQ(firstDifference(QImage::fromData(KmzWaypointParser::getOrCreateBackgroundPng()), generated), -1);

    // Pale in the middle, darker towards the bottom right.
    EXPECT_GT(qRed(generated.pixel(600, 450)), qRed(generated.pixel(1190, 890)) + 10);

    // Alpha survives into the PNG.
    const QImage translucent = plainBackground(QImage::Format_ARGB32);
    QImage clear = translucent;
    // Filling detaches this copy from the image it shares data with. Each background pixel is now
    // fully transparent, so any opacity in the result comes from drawing.
    clear.fill(qRgba(0, 0, 0, 0));
    const QByteArray out = KmzWaypointParser::_renderPreview({wp(45, 8)}, png(clear), {});
    const QImage decoded = QImage::fromData(out);
    EXPECT_TRUE(decoded.hasAlphaChannel());
    // The corner must stay transparent while the marker in the centre is opaque white; a flattened
    // picture would fail here.
    EXPECT_EQ(qAlpha(decoded.pixel(0, 0)), 0);
    EXPECT_EQ(decoded.pixel(600, 450), kWhite);
}

TEST(KmzPreviewRenderer, EncodedPngDecodesToTheRenderedPixels)
{
    const QImage rendered = KmzWaypointParser::renderPreviewImage(track(20), std::nullopt, {});
    const QImage decoded = QImage::fromData(KmzWaypointParser::encodePng(rendered));
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(firstDifference(decoded.convertToFormat(QImage::Format_RGB32), rendered), -1);

    // Degenerate symbol statistics: a single byte value, and a 1x1 picture.
    QImage uniform(64, 16, QImage::Format_RGB32);
    uniform.fill(qRgb(0, 0, 0));
    EXPECT_EQ(QImage::fromData(KmzWaypointParser::encodePng(uniform)).convertToFormat(QImage::Format_RGB32), uniform);
    QImage dot(1, 1, QImage::Format_ARGB32);
    // Non-premultiplied ARGB keeps 1, 2, 3 exactly even at alpha 4. Premultiplying would round
    // these colours away.
    dot.fill(qRgba(1, 2, 3, 4));
    EXPECT_EQ(QImage::fromData(KmzWaypointParser::encodePng(dot)).pixel(0, 0), qRgba(1, 2, 3, 4));
    // Every byte value, in skewed amounts, so that some codes would be longer than deflate allows.
    QImage skewed(1024, 64, QImage::Format_RGB32);
    quint32 state = 1;
    for (int y = 0; y < skewed.height(); ++y) {
        for (int x = 0; x < skewed.width(); ++x) {
            // Unsigned arithmetic wraps at 32 bits, so the sequence is well defined and the same
            // on every run.
            state = state * 1664525u + 1013904223u;
            // About 99 percent of the red values are zero and the rest are spread over the byte
            // range. Green follows red, while blue depends on the position.
            const int v = (state >> 8) % 1000 < 990 ? 0 : int(state >> 24);
            skewed.setPixel(x, y, qRgb(v, (v * 7) & 255, (x * y) & 255));
        }
    }
    EXPECT_EQ(QImage::fromData(KmzWaypointParser::encodePng(skewed)).convertToFormat(QImage::Format_RGB32), skewed);

    // Byte differences with Fibonacci frequencies give an unlimited Huffman tree 22 levels deep.
    std::vector<int> differences;
    int a = 1, b = 1;
    // Symbol k is added as often as the k-th Fibonacci number: 1, 1, 2, 3, 5 and so on up to 17711
    // for symbol 22. Deflate allows codes of at most 15 bits, so the encoder has to limit the
    // depth.
    for (int symbol = 1; symbol <= 22; ++symbol) {
        differences.insert(differences.end(), size_t(a), symbol);
        const int c = a + b;
        a = b;
        b = c;
    }
    // The counts add up to 46367, two more than a multiple of three, so one zero completes the
    // last of 15456 pixels.
    while (differences.size() % 3 != 0)
        differences.push_back(0);
    QImage deep(int(differences.size() / 3), 1, QImage::Format_RGB32);
    int channel[3] = {0, 0, 0};
    for (int x = 0; x < deep.width(); ++x) {
        // Running sums per channel turn the wanted differences into colours. The list begins 1, 2,
        // 3, 3, 4, 4, so the first pixel is (1, 2, 3) and the second (4, 6, 7). Masking with 255
        // wraps as byte subtraction does, which keeps the differences intact.
        for (int k = 0; k < 3; ++k)
            channel[k] = (channel[k] + differences[size_t(x * 3 + k)]) & 255;
        deep.setPixel(x, 0, qRgb(channel[0], channel[1], channel[2]));
    }
    EXPECT_EQ(QImage::fromData(KmzWaypointParser::encodePng(deep)).convertToFormat(QImage::Format_RGB32), deep);
}

TEST(KmzGeneratePreview, GivesAPngForAMissionAndNoneOtherwise)
{
    const std::optional<QByteArray> preview = KmzWaypointParser::generatePreviewPng(test::makeTypicalMissionKmz(12, 2), std::nullopt);
    ASSERT_TRUE(preview);
    EXPECT_EQ(QImage::fromData(*preview).size(), QSize(1200, 900));

    EXPECT_FALSE(KmzWaypointParser::generatePreviewPng(QByteArray(), std::nullopt));
    EXPECT_FALSE(KmzWaypointParser::generatePreviewPng(QByteArray("junk"), std::nullopt));
    // This file is well-formed but has no coordinates, and the next one is cut off. Both give no
    // picture rather than an empty one.
    EXPECT_FALSE(KmzWaypointParser::generatePreviewPng(test::makeKmz({{"waylines.wpml", "<kml><Placemark/></kml>"}}), std::nullopt));
    EXPECT_FALSE(KmzWaypointParser::generatePreviewPng(test::makeKmz({{"waylines.wpml", "<kml>"}}), std::nullopt));
}

TEST(KmzGeneratePreview, NonNumericAndExtremeCoordinatesNeverCrash)
{
    // These aim at the scaling arithmetic. 1e308 and -1e308 are finite, but their difference
    // overflows to infinity, and 1e-13 degrees is an extent of about ten nanometres to divide by.
    // The last body pairs a good waypoint with a POI that is not a number.
    const char *bodies[] = {
        "<Placemark><coordinates>NaN,NaN</coordinates></Placemark><Placemark><coordinates>8,45</coordinates></Placemark>",
        "<Placemark><coordinates>Infinity,-Infinity 8,45</coordinates></Placemark>",
        "<Placemark><coordinates>1e308,1e308 -1e308,-1e308</coordinates></Placemark>",
        "<Placemark><coordinates>8,45 8.0000000000001,45</coordinates></Placemark>",
        "<Placemark><coordinates>8,45</coordinates><waypointHeadingParam><waypointHeadingMode>towardPOI</waypointHeadingMode>"
        "<waypointPoiPoint>NaN,NaN,NaN</waypointPoiPoint></waypointHeadingParam></Placemark>",
    };
    for (const char *body : bodies) {
        const QByteArray kmz = test::makeKmz({{"waylines.wpml", QByteArray("<kml>") + body + "</kml>"}});
        const std::optional<QByteArray> preview = KmzWaypointParser::generatePreviewPng(kmz, std::nullopt);
        // Surviving is not enough: each body must still give a picture of full size.
        ASSERT_TRUE(preview) << body;
        EXPECT_EQ(QImage::fromData(*preview).size(), QSize(1200, 900)) << body;
    }
}

namespace {
// Captures what the process writes to its standard output while f runs.
template <typename F>
QString captureStdout(F &&f)
{
    // Text already buffered belongs to the real output, so it is flushed before the descriptor is
    // switched.
    std::fflush(stdout);
    // mkstemp() replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/kmz_trace_XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    f();
    // Must come before the descriptor is restored, otherwise what f printed would still sit in the
    // buffer and end up on the real output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Descriptor 1 was a duplicate sharing this file offset, so the offset stands at the end of
    // what was written and has to be rewound before reading.
    lseek(fd, 0, SEEK_SET);
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    close(fd);
    unlink(path);
    return QString::fromUtf8(out);
}
} // namespace

TEST(KmzGeneratePreview, TracesOnlyWithALabel)
{
    const QByteArray kmz = test::makeTypicalMissionKmz(3);
    const QString silent = captureStdout([&] { KmzWaypointParser::generatePreviewPng(kmz, std::nullopt, QString()); });
    EXPECT_TRUE(silent.isEmpty());

    const QString traced = captureStdout([&] { KmzWaypointParser::generatePreviewPng(kmz, std::nullopt, QStringLiteral("m1")); });
    // Trimming drops the final newline, which would otherwise add an empty item to the count.
    const QStringList lines = traced.trimmed().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 5) << traced.toStdString();
    // MatchesRegex has to match the whole line, so a change of wording or order in the trace
    // breaks these tests. The times vary and are matched as any digits.
    EXPECT_THAT(lines[0].toStdString(), ::testing::MatchesRegex(R"(\[PREVIEW\]\[m1\] [0-9]+ms start bytes=[0-9]+ width=1200 height=900 bezierMax=24)"));
    EXPECT_THAT(lines[1].toStdString(), ::testing::MatchesRegex(R"(.*ms read wpml done in [0-9]+ms)"));
    EXPECT_THAT(lines[2].toStdString(), ::testing::MatchesRegex(R"(.*ms parse waypoints done in [0-9]+ms \(count=3\))"));
    EXPECT_THAT(lines[3].toStdString(), ::testing::MatchesRegex(R"(.*ms render done in [0-9]+ms \(out=[0-9]+B\))"));

    const QByteArray noCoordinates = test::makeKmz({{"waylines.wpml", "<kml><Placemark/></kml>"}});
    const QString none = captureStdout([&] { KmzWaypointParser::generatePreviewPng(noCoordinates, std::nullopt, QStringLiteral("m2")); });
    EXPECT_TRUE(none.trimmed().endsWith(QStringLiteral("ms no waypoints found"))) << none.toStdString();

    // A damaged archive is reported as an error line in the trace, and no exception leaves the
    // call.
    const QString broken = captureStdout([&] { KmzWaypointParser::generatePreviewPng(QByteArray("junk"), std::nullopt, QStringLiteral("m3")); });
    EXPECT_TRUE(broken.contains(QStringLiteral("ms error: "))) << broken.toStdString();
}

TEST(KmzGeneratePreview, RunsInTheBackgroundWithTheSameResult)
{
    const QByteArray kmz = test::makeTypicalMissionKmz(15, 1);
    const std::optional<QByteArray> direct = KmzWaypointParser::generatePreviewPng(kmz, std::nullopt);
    const std::optional<QByteArray> background = zelvo::syncWait(KmzWaypointParser::generatePreviewPngInBackground(kmz, std::nullopt));
    // Both results are dereferenced next, so the test stops if either is missing.
    ASSERT_TRUE(direct && background);
    // The PNG bytes themselves must agree, which requires drawing and encoding to give the same
    // output on each run.
    EXPECT_EQ(*direct, *background);
    EXPECT_FALSE(zelvo::syncWait(KmzWaypointParser::generatePreviewPngInBackground(QByteArray(), std::nullopt)));
}
