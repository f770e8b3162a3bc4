// The main window with a large local folder: how long the UI thread is ever blocked while previews
// render from a cold cache, how much memory that takes, and how soon the visible tiles are filled
// on a warm start (every preview already in the disk cache).
//
// Each run reports counters: max_ui_block_ms (longest gap of a 4 ms probe timer beyond its interval),
// peak_rss_mb (the process's high-water mark), rss_after_scroll_mb (resident once every tile is made;
// goal_rss_mb is the goal for it), rendered (previews made), visible_fill_ms (warm start:
// from the window showing until every visible tile shows its picture).
//
// The missions are real KMZ files (10 to 69 waypoints, a few points of interest), rendered by the
// program's own renderer on worker threads.

#include "core/async/sync_wait.h"
#include "app/home_page_state.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "support/empty_transport.h"
#include "support/kmz_fixture.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "ui/home_view.h"
#include "ui/mission_list.h"
#include "ui/mission_rows.h"
#include "ui/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <malloc.h>
#include <ctime>

using namespace zelvo;

namespace {

constexpr int kMissionCount = 500;

class NoUi : public HomeUi {
public:
    QCoro::Task<DialogAnswer> showDialog(DialogRequest) override { co_return DialogAnswer{}; }
    void showMessageBar(const QString &, MessageKind) override {}
    QCoro::Task<std::optional<QString>> pickFolder(QString, QString) override { co_return std::nullopt; }
    void setClipboardText(const QString &) override {}
    bool canPopRoute() const override { return false; }
    void popRoute() override {}
};

QThreadPool &renderPool()
{
    static QThreadPool pool;
    pool.setMaxThreadCount(2);
    return pool;
}

QCoro::Task<std::optional<QByteArray>> renderOnWorker(QByteArray kmz, std::optional<QByteArray> background, QString)
{
    QFuture<std::optional<QByteArray>> pending = QtConcurrent::run(
        &renderPool(), [](const QByteArray &bytes, const std::optional<QByteArray> &bg) { return KmzWaypointParser::generatePreviewPng(bytes, bg); },
        kmz, background);
    co_return co_await pending;
}

double statusMb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray name(field);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// The high-water mark, and what the process holds now.
double peakRssMb() { return statusMb("VmHWM:"); }
double rssMb() { return statusMb("VmRSS:"); }

struct Folder {
    QTemporaryDir support;
    QTemporaryDir missions;
    QList<LocalMission> list;
    QHash<QString, QString> fingerprints;
    Folder()
    {
        for (int i = 0; i < kMissionCount; ++i) {
            const QString name = QStringLiteral("mission_%1.kmz").arg(i, 4, 10, QLatin1Char('0'));
            const QString path = missions.path() + QLatin1Char('/') + name;
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(test::makeTypicalMissionKmz(10 + i % 60, i % 4));
            file.close();
            LocalMission m;
            m.fileName = name;
            m.path = path;
            m.modifiedAt = QDateTime::currentDateTimeUtc().addSecs(-i * 60);
            m.waypointCount = i % 40;
            list.append(m);
            fingerprints.insert(path, QStringLiteral("%1:%2").arg(1700000000 + i).arg(file.size()));
        }
    }
};

struct Window {
    NoUi ui;
    std::unique_ptr<HomePageState> home;
    std::unique_ptr<HomeView> view;
    explicit Window(Folder &folder)
    {
        setApplicationSupportDirectoryOverride(folder.support.path());
        const TransportTable transports = {{ConnectionType::adb, std::make_shared<zelvo::test::EmptyTransport>()}};
        home = std::make_unique<HomePageState>(transports, nullptr, &ui, nullptr);
        home->_appVersion = QStringLiteral("1.0.0+1");
        home->previewEnvironment.render = renderOnWorker;
        zelvo::syncWait(home->_initPreviewDiskCacheDir());
        home->_localFolderPath = folder.missions.path();
        home->_localMissionFingerprints = folder.fingerprints;
        home->_localMissions = folder.list;
        view = std::make_unique<HomeView>(home.get(), &ui);
        view->resize(1280, 860);
    }
};

// Largest extra delay of a fast periodic timer while `work` runs the event loop.
// The machine may be shared, so a long wall-clock gap can be the UI thread waiting for a core
// rather than working; the probe also keeps the UI thread's own CPU time over its longest gap.
qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct LoopProbe {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 lastCpu = 0;
    qint64 worst = 0;
    qint64 worstCpu = 0;
    qint64 worstCpuAny = 0;
    LoopProbe()
    {
        timer.setInterval(4);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            if (last > 0) {
                const qint64 gap = now - last - 4'000'000;
                if (gap > worst) {
                    worst = gap;
                    worstCpu = cpu - lastCpu;
                }
                worstCpuAny = std::max(worstCpuAny, cpu - lastCpu);
            }
            last = now;
            lastCpu = cpu;
        });
        clock.start();
        timer.start();
    }
    double worstMs() const { return worst / 1e6; }
    double worstGapCpuMs() const { return worstCpu / 1e6; }
    double worstCpuBetweenTicksMs() const { return worstCpuAny / 1e6; }
};

bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Missions whose preview was made and went to the disk cache (the list keeps tiles only for
// rows near the screen, so made tiles are not counted).
int renderedCount(HomePageState &home)
{
    int n = 0;
    for (const auto &slot : home._localPreviewInFlight)
        n += slot.released ? 1 : 0;
    return n;
}

bool visibleTilesFilled(HomeView &view)
{
    auto *list = view.localMissionList()->view();
    auto *model = view.localMissionList()->model();
    const QRect area = list->viewport()->rect();
    const int first = list->indexAt(area.topLeft()).row();
    int last = list->indexAt(area.bottomLeft()).row();
    if (last < 0)
        last = model->rowCount() - 1;
    if (first < 0)
        return false;
    for (int row = first; row <= last; ++row) {
        if (model->tileState(row) != MissionRowsModel::TileState::image)
            return false;
    }
    return true;
}

std::unique_ptr<Folder> sharedFolder;

void BM_ColdScrollThroughLocalMissions(benchmark::State &state)
{
    for (auto _ : state) {
        sharedFolder = std::make_unique<Folder>();
        Window window(*sharedFolder);
        window.view->show();
        runUntil([] { return false; }, 300);
        state.counters["rss_before_scroll_mb"] = rssMb();
        LoopProbe probe;
        // Scroll through the whole list a page at a time, as a user flicking down would, until the
        // last screen shows its pictures. Rows the scroll passes before their turn are skipped.
        auto *bar = window.view->localMissionList()->view()->verticalScrollBar();
        QTimer scroller;
        QObject::connect(&scroller, &QTimer::timeout, [&] { bar->setValue(bar->value() + bar->pageStep()); });
        scroller.start(40);
        const bool finished = runUntil([&] {
            return bar->maximum() > 0 && bar->value() == bar->maximum() && visibleTilesFilled(*window.view);
        }, 600'000);
        scroller.stop();
        state.counters["max_ui_block_ms"] = probe.worstMs();
        state.counters["ui_cpu_in_that_gap_ms"] = probe.worstGapCpuMs();
        state.counters["max_ui_cpu_between_ticks_ms"] = probe.worstCpuBetweenTicksMs();
        state.counters["peak_rss_mb"] = peakRssMb();
        // Scrolled through: every tile made, every render finished and let go.
        runUntil([] { return false; }, 500);
        state.counters["rss_after_scroll_mb"] = rssMb();
        // ZELVO_BENCH_TRIM=1: how much of that is memory the allocator keeps after it was freed.
        if (qEnvironmentVariableIsSet("ZELVO_BENCH_TRIM")) {
            malloc_trim(0);
            state.counters["rss_trimmed_mb"] = rssMb();
        }
        state.counters["goal_rss_mb"] = 200;
        state.counters["rendered"] = renderedCount(*window.home);
        state.counters["finished"] = finished ? 1 : 0;
        if (qEnvironmentVariableIsSet("ZELVO_BENCH_SHOT")) {
            bar->setValue(0);
            runUntil([&] { return visibleTilesFilled(*window.view); }, 5000);
            window.view->grab().save(qEnvironmentVariable("ZELVO_BENCH_SHOT"));
        }
    }
}
BENCHMARK(BM_ColdScrollThroughLocalMissions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmStartVisibleTiles(benchmark::State &state)
{
    if (!sharedFolder) {
        state.SkipWithError("needs the cold run first");
        return;
    }
    for (auto _ : state) {
        Window window(*sharedFolder);
        QElapsedTimer clock;
        window.view->show();
        clock.start();
        LoopProbe probe;
        const bool filled = runUntil([&] { return visibleTilesFilled(*window.view); }, 30'000);
        state.counters["visible_fill_ms"] = static_cast<double>(clock.elapsed());
        state.counters["max_ui_block_ms"] = probe.worstMs();
        state.counters["max_ui_cpu_between_ticks_ms"] = probe.worstCpuBetweenTicksMs();
        state.counters["filled"] = filled ? 1 : 0;
        state.counters["peak_rss_mb"] = peakRssMb();
    }
}
BENCHMARK(BM_WarmStartVisibleTiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    applyDarkTheme(app);
    StartupDiagnostics::instance().resetForTesting(QStringList{QDir::tempPath() + QStringLiteral("/zelvo_bench_logs")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sharedFolder.reset();
    return 0;
}
