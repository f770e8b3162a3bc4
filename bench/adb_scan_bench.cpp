// Listing the missions of an ADB device: 50 missions on the adb simulator with 20 ms per command,
// one mission at a time against the concurrent reads of the catalogue.
//
//   cmake -DZELVO_BUILD_BENCH=ON ... && ninja adb_scan_bench && ./bench/adb_scan_bench

#include "core/missions/mission_service.h"
#include "core/platform/app_paths.h"
#include "core/transports/adb_transport.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

using namespace zelvo;

namespace {

constexpr int kMissions = 50;
constexpr int kLatencyMs = 20;

struct SimDevice {
    QTemporaryDir dir;
    QString logPath;
    Device device{QStringLiteral("BENCH01"), QStringLiteral("Bench phone"), ConnectionType::adb};

    SimDevice()
    {
        const QString root = dir.path() + QStringLiteral("/phone");
        QProcess::execute(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                          {root, QStringLiteral("--missions"), QString::number(kMissions), QStringLiteral("--seed"),
                           QStringLiteral("5")});
        logPath = dir.path() + QStringLiteral("/commands.jsonl");
        const QJsonObject config{
            {QStringLiteral("latency_ms"), kLatencyMs},
            {QStringLiteral("log"), logPath},
            {QStringLiteral("devices"), QJsonArray{QJsonObject{{QStringLiteral("serial"), device.id},
                                                                {QStringLiteral("model"), QStringLiteral("Pixel 7")},
                                                                {QStringLiteral("root"), root}}}}};
        QFile file(dir.path() + QStringLiteral("/sim.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(config).toJson());
        file.close();
        qputenv("ZELVO_ADB_SIM_CONFIG", file.fileName().toUtf8());
        qputenv("ZELVOBRIDGE_ADB", QByteArray(ZELVO_SIM_DIR "/adb"));
        setApplicationSupportDirectoryOverride(dir.path() + QStringLiteral("/support"));
    }

    qint64 commandsRun() const
    {
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.readAll().count('\n');
    }
};

SimDevice &sim()
{
    static SimDevice device;
    return device;
}

void scan(benchmark::State &state)
{
    const int concurrency = int(state.range(0));
    MissionService::setConcurrentMissionReads(concurrency);
    auto transport = std::make_shared<AdbTransport>();
    MissionService service(transport, [](const QString &) {});
    // Resolution and the managed copy happen once per program run, not per scan.
    QCoro::waitFor(transport->fileExists(sim().device, QStringLiteral("/sdcard/warm-up")));
    qint64 commands = 0;
    qint64 listed = 0;
    for (auto _ : state) {
        MissionService::resetPreferredRootsForTesting();
        const qint64 before = sim().commandsRun();
        const QList<Mission> missions = QCoro::waitFor(service.loadMissionsForDevice(sim().device));
        commands += sim().commandsRun() - before;
        listed += missions.size();
        if (missions.size() != kMissions)
            state.SkipWithError("the scan did not list every mission");
    }
    state.counters["missions"] = double(listed) / double(state.iterations());
    state.counters["adb_runs_per_mission"] = double(commands) / double(listed ? listed : 1);
    MissionService::setConcurrentMissionReads(MissionService::kConcurrentMissionReads);
}

} // namespace

BENCHMARK(scan)->Arg(1)->Arg(4)->ArgName("concurrent_reads")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    AdbTransport::resetForTesting();
    return 0;
}
