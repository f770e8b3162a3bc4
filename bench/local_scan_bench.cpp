// Scanning a large local missions folder: 2,000 KMZ files of about 20 KB spread over three
// levels of sub-folders, with 500 other files mixed in. Target: under 1 s with a warm page cache.
//
//   ./local_scan_bench                              warm cache, threaded and single-threaded
//   ./local_scan_bench --benchmark_filter=Cold      drops the page cache before every scan (root only)
//   /usr/bin/time -v ./local_scan_bench --benchmark_filter=Threaded   peak memory
//
// The tree is written once under the build folder (not /tmp, which may live in memory) and
// reused by later runs.

#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/log/startup_diagnostics.h"
#include "core/missions/local_mission_scanner.h"

// Bench targets do not link the test helper library; its KMZ writer is small enough to compile in.
#include "support/local_kmz_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <fstream>

#include <time.h>

namespace {

constexpr int kmzCount = 2000;
constexpr int otherCount = 500;

QString treeRoot()
{
    return QStringLiteral(ZELVO_BINARY_DIR) + QStringLiteral("/bench_local_scan_tree");
}

// 10 top folders x 4 sub-folders x 4 sub-sub-folders, plus the root itself: 171 folders.
QStringList treeFolders()
{
    QStringList folders{QString()};
    for (int a = 0; a < 10; ++a) {
        const QString top = QStringLiteral("%1/").arg(2016 + a);
        folders << top;
        for (int b = 0; b < 4; ++b) {
            const QString mid = top + QStringLiteral("region%1/").arg(b);
            folders << mid;
            for (int c = 0; c < 4; ++c)
                folders << mid + QStringLiteral("site%1/").arg(c);
        }
    }
    return folders;
}

const QString &ensureTree()
{
    static const QString root = [] {
        const QString dir = treeRoot();
        const QString marker = dir + QStringLiteral("/.complete");
        if (QFile::exists(marker))
            return dir;
        QDir(dir).removeRecursively();
        const QStringList folders = treeFolders();
        zelvo::test::LocalKmzSpec spec;
        spec.waypoints = 40;
        spec.paddingBytes = 17000;
        const QDateTime base = QDateTime::currentDateTime().addDays(-400);
        for (int i = 0; i < kmzCount; ++i) {
            const QString folder = dir + QLatin1Char('/') + folders[i % folders.size()];
            zelvo::test::writeLocalFile(folder + QStringLiteral("mission_%1.kmz").arg(i),
                                        zelvo::test::makeLocalKmzBytes(spec), base.addSecs(i * 37));
        }
        const QStringList others{QStringLiteral("photo_%1.jpg"), QStringLiteral("notes_%1.txt"),
                                 QStringLiteral("backup_%1.kmz.bak"), QStringLiteral("track_%1.gpx")};
        QByteArray filler(8000, 'x');
        for (int i = 0; i < otherCount; ++i) {
            const QString folder = dir + QLatin1Char('/') + folders[(i * 7) % folders.size()];
            zelvo::test::writeLocalFile(folder + others[i % others.size()].arg(i), filler);
        }
        zelvo::test::writeLocalFile(marker, "ok");
        return dir;
    }();
    return root;
}

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "local_scan_bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

qint64 threadCpuNanos()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool dropPageCache()
{
    ::sync();
    std::ofstream control("/proc/sys/vm/drop_caches");
    if (!control)
        return false;
    control << "3\n";
    control.flush();
    return bool(control);
}

void BM_LocalScanThreaded(benchmark::State &state)
{
    app();
    const QString root = ensureTree();
    qsizetype found = 0;
    for (auto _ : state) {
        const zelvo::LocalScanResult result = zelvo::syncWait(zelvo::LocalMissionScanner::scan(root, true));
        found = result.missions.size();
        benchmark::DoNotOptimize(result.missions.data());
    }
    state.counters["missions"] = double(found);
}
BENCHMARK(BM_LocalScanThreaded)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LocalScanSingleThread(benchmark::State &state)
{
    const QString root = ensureTree();
    qsizetype found = 0;
    for (auto _ : state) {
        const zelvo::LocalScanResult result = zelvo::LocalMissionScanner::scanBlocking(root, true);
        found = result.missions.size();
        benchmark::DoNotOptimize(result.missions.data());
    }
    state.counters["missions"] = double(found);
}
BENCHMARK(BM_LocalScanSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LocalScanThreadedColdCache(benchmark::State &state)
{
    app();
    const QString root = ensureTree();
    qsizetype found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!dropPageCache()) {
            state.SkipWithError("cannot write /proc/sys/vm/drop_caches");
            break;
        }
        state.ResumeTiming();
        const zelvo::LocalScanResult result = zelvo::syncWait(zelvo::LocalMissionScanner::scan(root, true));
        found = result.missions.size();
    }
    state.counters["missions"] = double(found);
}
BENCHMARK(BM_LocalScanThreadedColdCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The home controller's scan as the window runs it: how long the UI thread goes without
// serving its event loop. Every path counts as changed (the previous scan was of another
// folder) and the preview cache is full, which is the most work the UI thread ever does.
void BM_ControllerScanLongestUiStall(benchmark::State &state)
{
    app();
    const QString root = ensureTree();
    static QTemporaryDir logs;
    zelvo::StartupDiagnostics::instance().resetForTesting(QStringList{logs.path()});
    zelvo::HomePageState home(zelvo::TransportTable{}, nullptr, nullptr, nullptr);
    home._localFolderPath = root;
    zelvo::syncWait(home._scanLocalMissions());
    const auto scanned = home._localMissionFingerprints;

    double worstMs = 0;
    double worstCpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        home._localMissionFingerprints.clear();
        home._localPreviewCache.clear();
        for (auto it = scanned.cbegin(); it != scanned.cend(); ++it) {
            const QString moved = it.key() + QStringLiteral(".moved");
            home._localMissionFingerprints.insert(moved, it.value());
            home._localPreviewCache.insert(QStringLiteral("bundle_bg_v4|") + moved + QLatin1Char('|') + it.value(),
                                           QByteArray(64, 'p'));
        }
        // Wall time between two ticks includes time the scheduler gave to other threads; the UI
        // thread's own CPU time between ticks is what the scan's code costs it.
        QElapsedTimer sinceTick;
        qint64 longest = 0;
        qint64 cpuAtTick = threadCpuNanos();
        qint64 longestCpu = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.nsecsElapsed());
            sinceTick.restart();
            const qint64 cpu = threadCpuNanos();
            longestCpu = std::max(longestCpu, cpu - cpuAtTick);
            cpuAtTick = cpu;
        });
        state.ResumeTiming();
        sinceTick.start();
        cpuAtTick = threadCpuNanos();
        ticker.start();
        zelvo::syncWait(home._scanLocalMissions());
        longest = std::max(longest, sinceTick.nsecsElapsed());
        longestCpu = std::max(longestCpu, threadCpuNanos() - cpuAtTick);
        ticker.stop();
        worstMs = std::max(worstMs, double(longest) / 1e6);
        worstCpuMs = std::max(worstCpuMs, double(longestCpu) / 1e6);
    }
    state.counters["missions"] = double(home._localMissions.size());
    state.counters["longest_ui_stall_ms"] = worstMs;
    state.counters["longest_ui_cpu_ms"] = worstCpuMs;
}
BENCHMARK(BM_ControllerScanLongestUiStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
