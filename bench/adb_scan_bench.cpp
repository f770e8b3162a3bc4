// Listing the missions of an ADB device: 50 missions on the adb simulator with 20 ms per command.
// walk: one transport call per test, missions one by one (1) or four at a time (4);
// batched: the catalogue's ADB path, folder tests and KMZ reads grouped into few adb runs.
//
//   cmake -DZELVO_BUILD_BENCH=ON ... && ninja adb_scan_bench && ./bench/adb_scan_bench

#include "core/async/sync_wait.h"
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

// Times how long MissionService takes to list a simulated phone's missions, once through
// AdbTransport itself and once through a wrapper that conceals its type. One static device object
// writes the simulator's configuration and sets the environment variables that lead to it, so it
// has to exist before the first transport call. The number of adb runs comes from the simulator's
// own command log, read before and after each listing.
constexpr int kMissions = 50;
constexpr int kLatencyMs = 20;

// Owns the phone tree, configuration, command log and support folder. All of them lie in the
// temporary directory, which is removed with this object.
struct SimDevice {
    QTemporaryDir dir;
    QString logPath;
    Device device{QStringLiteral("BENCH01"), QStringLiteral("Bench phone"), ConnectionType::adb};

    SimDevice()
    {
        const QString root = dir.path() + QStringLiteral("/phone");
        // execute waits for the script to end, so the phone folder is written before the
        // configuration names it. The fixed seed keeps the missions alike from run to run.
        QProcess::execute(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                          {root, QStringLiteral("--missions"), QString::number(kMissions), QStringLiteral("--seed"),
                           QStringLiteral("5")});
        logPath = dir.path() + QStringLiteral("/commands.jsonl");
        // The serial is taken from device.id, so the simulator offers the same phone that the
        // scans ask for.
        const QJsonObject config{
            {QStringLiteral("latency_ms"), kLatencyMs},
            {QStringLiteral("log"), logPath},
            {QStringLiteral("devices"), QJsonArray{QJsonObject{{QStringLiteral("serial"), device.id},
                                                                {QStringLiteral("model"), QStringLiteral("Pixel 7")},
                                                                {QStringLiteral("root"), root}}}}};
        QFile file(dir.path() + QStringLiteral("/sim.json"));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(config).toJson());
        // Closing flushes the JSON to disk before the variable below points the simulator to it.
        file.close();
        qputenv("ZELVO_ADB_SIM_CONFIG", file.fileName().toUtf8());
        qputenv("ZELVOBRIDGE_ADB", QByteArray(ZELVO_SIM_DIR "/adb"));
        setApplicationSupportDirectoryOverride(dir.path() + QStringLiteral("/support"));
    }

    // Counts line ends, one for each logged command. Before the first command there is no log,
    // which reads as 0.
    qint64 commandsRun() const
    {
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.readAll().count('\n');
    }
};

// Hides the AdbTransport type, so the catalogue walks the folders one transport call at a time.
class NeutralTransport : public DeviceTransport {
public:
    explicit NeutralTransport(std::shared_ptr<AdbTransport> inner) : _inner(std::move(inner)) {}
    QCoro::Task<QList<Device>> getConnectedDevices() override { return _inner->getConnectedDevices(); }
    QCoro::Task<QStringList> listDirectories(Device d, QString p) override { return _inner->listDirectories(d, p); }
    QCoro::Task<bool> fileExists(Device d, QString p) override { return _inner->fileExists(d, p); }
    QCoro::Task<bool> directoryExists(Device d, QString p) override { return _inner->directoryExists(d, p); }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device d, QString p) override { return _inner->getLastModified(d, p); }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device d, QString p) override { return _inner->readFileBytes(d, p); }
    QCoro::Task<void> pullFile(Device d, QString l, QString r) override { return _inner->pullFile(d, l, r); }
    QCoro::Task<void> pushFile(Device d, QString l, QString r) override { return _inner->pushFile(d, l, r); }
    QCoro::Task<void> createDirectory(Device d, QString p) override { return _inner->createDirectory(d, p); }
    QCoro::Task<void> deleteFile(Device d, QString p) override { return _inner->deleteFile(d, p); }
    QCoro::Task<void> setFileModifiedNow(Device d, QString p) override { return _inner->setFileModifiedNow(d, p); }

private:
    std::shared_ptr<AdbTransport> _inner;
};

// Built on the first call, which comes from a benchmark and so after main has created the
// application object. All benchmarks share it and its growing log, hence the counts taken as
// differences.
SimDevice &sim()
{
    static SimDevice device;
    return device;
}

void scan(benchmark::State &state, bool batched)
{
    const int concurrency = int(state.range(0));
    // This setting is static and outlives the function, so the last line puts the default back for
    // whatever runs next.
    MissionService::setConcurrentMissionReads(concurrency);
    auto transport = std::make_shared<AdbTransport>();
    // Both branches use the same AdbTransport; only the type that the service sees differs.
    DeviceTransportPtr reach = batched ? DeviceTransportPtr(transport) : std::make_shared<NeutralTransport>(transport);
    MissionService service(reach, [](const QString &) {});
    // Resolution and the managed copy happen once per program run, not per scan.
    zelvo::syncWait(transport->fileExists(sim().device, QStringLiteral("/sdcard/warm-up")));
    qint64 commands = 0;
    qint64 listed = 0;
    for (auto _ : state) {
        // Without this, a later pass would start from the static state left by an earlier one and
        // the passes would not be comparable.
        MissionService::resetPreferredRootsForTesting();
        const qint64 before = sim().commandsRun();
        const QList<Mission> missions = zelvo::syncWait(service.loadMissionsForDevice(sim().device));
        commands += sim().commandsRun() - before;
        listed += missions.size();
        // SkipWithError marks the result as failed but does not leave a range-for loop, so the
        // remaining passes and the counters below still run.
        if (missions.size() != kMissions)
            state.SkipWithError("the scan did not list every mission");
    }
    state.counters["missions"] = double(listed) / double(state.iterations());
    // With 250 missions listed over five passes and 20 commands logged, this gives 0.08. If
    // nothing was listed the divisor is 1, which avoids a division by zero.
    state.counters["adb_runs_per_mission"] = double(commands) / double(listed ? listed : 1);
    MissionService::setConcurrentMissionReads(MissionService::kConcurrentMissionReads);
}

} // namespace

// Real time is reported because the cost is mostly waiting for adb processes, which CPU time would
// not show.
BENCHMARK_CAPTURE(scan, walk, false)->Arg(1)->Arg(4)->ArgName("concurrent_reads")->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(scan, batched, true)->Arg(1)->Arg(4)->ArgName("concurrent_reads")->Iterations(5)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    AdbTransport::resetForTesting();
    return 0;
}
