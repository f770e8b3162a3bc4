// KMZ reading and preview rendering speed. Run: build/bench/bench/kmz_bench
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/kmz/mission_facts.h"
#include "core/models/mission.h"
#include "support/kmz_fixture.h"
#include "support/kmz_reference_reader.h"
#include "support/kmz_render_oracle.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QImage>

#include <pugixml.hpp>

#include <cmath>

#include <sys/resource.h>

using namespace zelvo;

namespace {

// Only the position is filled in; the other fields keep whatever a new MissionWaypointPoint holds.
MissionWaypointPoint wp(double lat, double lon)
{
    MissionWaypointPoint w;
    w.latitude = lat;
    w.longitude = lon;
    return w;
}

MissionPoiPoint poi(double lat, double lon)
{
    MissionPoiPoint p;
    p.latitude = lat;
    p.longitude = lon;
    return p;
}

// Builds a wavy track from the index alone, with no randomness, so every run renders the same
// path. Point 0 is at 45.8113, 9.257. Longitude gains 0.00045 per step while the sine term can
// take back less than 0.0002, so the track always moves east and no two waypoints coincide.
QList<MissionWaypointPoint> track(int n)
{
    QList<MissionWaypointPoint> out;
    for (int i = 0; i < n; ++i)
        out.append(wp(45.811 + 0.0003 * std::cos(i * 0.7) + i * 0.00005, 9.257 + i * 0.00045 + 0.0002 * std::sin(i * 0.9)));
    return out;
}

struct Scene {
    const char *name;
    QList<MissionWaypointPoint> waypoints;
    QList<MissionPoiPoint> pois;
};

std::vector<Scene> scenes()
{
    // The first four scenes are degenerate shapes: no extent at all, no width, no height with a
    // turn back (8.01 to 8.004), and a segment of zero length. In the last scene three points of
    // interest lie well outside the box of the ten waypoints and the fourth, 45.8115, 9.2575, lies
    // inside it.
    return {
        {"one_waypoint", {wp(45.1, 8.2)}, {}},
        {"north_south_line", {wp(45.0, 8.0), wp(45.002, 8.0), wp(45.005, 8.0)}, {}},
        {"east_west_line", {wp(45.0, 8.0), wp(45.0, 8.01), wp(45.0, 8.004)}, {}},
        {"identical_consecutive", {wp(45.0, 8.0), wp(45.0, 8.0), wp(45.003, 8.002)}, {}},
        {"waypoints_10", track(10), {}},
        {"waypoints_100", track(100), {}},
        {"waypoints_500", track(500), {}},
        {"pois_outside_frame", track(10), {poi(45.9, 9.3), poi(45.7, 9.2), poi(-10, 100), poi(45.8115, 9.2575)}},
    };
}

// Returns a running total for the calling thread, so callers take the difference of two readings.
// Faults raised on other threads are not in it.
long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

const QImage &background()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const QImage image = KmzWaypointParser::_createBackground();
    return image;
}

// The counterpart of BM_Render for the same scene. The oracle is handed its background, so
// building one is not repeated in each iteration.
void BM_RenderOracle(benchmark::State &state, const Scene &scene)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(test::renderPreviewOracle(scene.waypoints, scene.pois, background()));
}

void BM_Render(benchmark::State &state, const Scene &scene)
{
    KmzWaypointParser::renderPreviewImage(scene.waypoints, std::nullopt, scene.pois);   // warm the background cache
    for (auto _ : state)
        benchmark::DoNotOptimize(KmzWaypointParser::renderPreviewImage(scene.waypoints, std::nullopt, scene.pois));
}

void BM_RenderAndEncode100(benchmark::State &state)
{
    const QList<MissionWaypointPoint> waypoints = track(100);
    KmzWaypointParser::_renderPreview(waypoints, std::nullopt, {});
    qint64 bytes = 0;
    for (auto _ : state) {
        const QByteArray png = KmzWaypointParser::_renderPreview(waypoints, std::nullopt, {});
        // Overwritten rather than summed, so the counter shows the size of one PNG, not a total.
        bytes = png.size();
        benchmark::DoNotOptimize(png.constData());
    }
    state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_RenderAndEncode100)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Goal: median at most 12 ms and at most 100 page faults per call (the figures are printed as
// counters beside their goals).
void BM_GeneratePreviewFromKmz100(benchmark::State &state)
{
    const QByteArray kmz = test::makeTypicalMissionKmz(100, 3);
    // An untimed call before the first fault reading keeps one-time set-up out of both the time
    // and the fault count.
    KmzWaypointParser::generatePreviewPng(kmz, std::nullopt);
    const long faultsBefore = minorFaults();
    for (auto _ : state)
        benchmark::DoNotOptimize(KmzWaypointParser::generatePreviewPng(kmz, std::nullopt));
    // The average over the timed loop: 1,200 faults in 60 iterations would print 20.
    state.counters["faults_per_call"] = double(minorFaults() - faultsBefore) / double(state.iterations());
    // The goals are plain counters, so missing one fails nothing; the reader compares the figures.
    state.counters["goal_faults_max"] = 100;
    state.counters["goal_ms_max"] = 12;
}
BENCHMARK(BM_GeneratePreviewFromKmz100)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_EncodePng(benchmark::State &state)
{
    // Rendered once outside the loop, so only the encoding is timed.
    const QImage image = KmzWaypointParser::renderPreviewImage(track(100), std::nullopt, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(KmzWaypointParser::encodePng(image));
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

void BM_CreateBackground(benchmark::State &state)
{
    // Calls the builder directly, not through background(), which would build the image only once.
    for (auto _ : state)
        benchmark::DoNotOptimize(KmzWaypointParser::_createBackground());
}
BENCHMARK(BM_CreateBackground)->Unit(benchmark::kMillisecond);

// Goal: at least 20,000 files per second on one core for a typical 30-waypoint mission.
template <typename Inspect>
void inspectTypical(benchmark::State &state, Inspect inspect)
{
    const QByteArray kmz = test::makeTypicalMissionKmz(30, 3);
    // Run once untimed, so that storage the callable keeps between calls is already grown when
    // faults are first read.
    inspect(kmz);
    const long faultsBefore = minorFaults();
    for (auto _ : state)
        benchmark::DoNotOptimize(inspect(kmz));
    // Makes the library print items_per_second, the figure to hold against the goal; 20,000 files
    // per second leaves 50 microseconds per file.
    state.SetItemsProcessed(state.iterations());
    state.counters["faults_per_call"] = double(minorFaults() - faultsBefore) / double(state.iterations());
    state.counters["kmz_bytes"] = double(kmz.size());
    state.counters["goal_files_per_s_min"] = 20000;
}

void BM_Inspect30(benchmark::State &state)
{
    inspectTypical(state, [](const QByteArray &kmz) { return KmzWaypointParser::inspect(kmz); });
}
BENCHMARK(BM_Inspect30)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reader inspect replaced (libzip, a lenient parse, a copying walk), in the same run.
void BM_Inspect30_PreviousReader(benchmark::State &state)
{
    inspectTypical(state, [](const QByteArray &kmz) { return test::referenceInspect(kmz); });
}
BENCHMARK(BM_Inspect30_PreviousReader)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// What inspect cannot go below with the library parser: reading the entry and building the
// document with the same flags, with none of the checks or the count.
void BM_Inspect30_ReadAndParseOnly(benchmark::State &state)
{
    // Both live outside the lambda, so the buffer's storage is reused from one file to the next.
    std::vector<char> buffer;
    pugi::xml_document doc;
    inspectTypical(state, [&](const QByteArray &kmz) {
        size_t size = 0;
        kmz::readWaylines(kmz, buffer, size);
        // The in-place parse modifies the buffer and leaves the document pointing into it, so the
        // buffer must stay untouched while the document is in use.
        const bool parsed = doc.load_buffer_inplace(buffer.data(), size,
                                                    pugi::parse_cdata | pugi::parse_embed_pcdata | pugi::parse_fragment
                                                        | pugi::parse_declaration,
                                                    pugi::encoding_utf8);
        // Drops the nodes before the next call refills the buffer they point into. The result was
        // already reduced to a bool, so it outlives the reset.
        doc.reset();
        return parsed;
    });
}
BENCHMARK(BM_Inspect30_ReadAndParseOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// What a device listing does with each KMZ it reads: the waypoint count, alone and with the
// SHA-256 that recognises a mission sent from here; and the digest by itself.
void BM_Count30(benchmark::State &state)
{
    inspectTypical(state, [](const QByteArray &kmz) { return KmzWaypointParser::countWaypoints(kmz); });
}
BENCHMARK(BM_Count30)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CountAndDigest30(benchmark::State &state)
{
    const Mission mission;
    inspectTypical(state, [&](const QByteArray &kmz) { return mission.withKmzBytes(kmz).kmzSha256.size(); });
}
BENCHMARK(BM_CountAndDigest30)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Digest30(benchmark::State &state)
{
    // Hashes the whole archive as stored, so the cost follows kmz_bytes rather than the number of
    // waypoints.
    inspectTypical(state, [](const QByteArray &kmz) { return QCryptographicHash::hash(kmz, QCryptographicHash::Sha256).size(); });
}
BENCHMARK(BM_Digest30)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// What distance and flight time in every list row would add per file: the details parse and the
// facts, beside the inspect a local scan already does.
void BM_DetailsAndFacts30(benchmark::State &state)
{
    inspectTypical(state, [](const QByteArray &kmz) {
        const auto details = KmzMissionDetailsParser::parse(kmz);
        // Returning the path length makes the facts part of the measured result. A file whose
        // details do not parse gives 0.0 and skips the facts.
        return details ? missionFactsOf(*details).pathLengthMeters : 0.0;
    });
}
BENCHMARK(BM_DetailsAndFacts30)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The initializer runs before main, so the scene benchmarks are registered by the time the library
// looks for what to run. The bool exists only to give the lambda a place to run.
const bool registered = [] {
    static const std::vector<Scene> all = scenes();
    for (const Scene &scene : all) {
        // Both benchmarks carry the scene's name, so a filter such as waypoints_500 runs the
        // oracle and the renderer side by side.
        benchmark::RegisterBenchmark((std::string("BM_RenderOracle/") + scene.name).c_str(), BM_RenderOracle, scene)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_Render/") + scene.name).c_str(), BM_Render, scene)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

// The generated main creates no Qt application object, so code measured here must work without
// one.
BENCHMARK_MAIN();
