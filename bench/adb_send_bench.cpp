// Sending a mission over ADB, from the user's confirmation to done: the window's own send over the
// adb simulator at 0 and 20 ms per device request. Goal: at most 6 device requests and 0.4 s at
// 20 ms per request. Prints the time, the adb runs and the device requests of each send.
//
//   cmake -DZELVO_BUILD_BENCH=ON ... && ninja adb_send_bench && ./bench/adb_send_bench

#include "app/default_transports.h"
#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/platform/app_paths.h"
#include "core/transports/adb_transport.h"
#include "support/kmz_fixture.h"
#include "support/scripted_home_ui.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

using namespace zelvo;

namespace {

// Times one complete send of a local mission onto a mission already on a simulated phone, driven
// through HomePageState without a window. The rig builds the phone, the simulator's configuration
// and the local file, and must exist before the transports are used because it sets their
// environment. Each pass makes a fresh controller, puts the device and both missions straight into
// its fields and runs the send. The clock and the log position are taken when the dialog is
// answered, so the preparation does not count.
struct SendRig {
    QTemporaryDir dir;
    QString logPath;
    QString local;
    Device device{QStringLiteral("BENCH01"), QStringLiteral("Bench phone"), ConnectionType::adb};
    QString uuid;

    explicit SendRig(int latencyMs)
    {
        const QString root = dir.path() + QStringLiteral("/phone");
        QProcess make;
        make.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                   {root, QStringLiteral("--missions"), QStringLiteral("50"), QStringLiteral("--seed"), QStringLiteral("5")});
        make.waitForFinished(60000);
        const QList<QByteArray> lines = make.readAllStandardOutput().split('\n');
        // The first line the script prints is a JSON object whose uuid names the mission to be
        // replaced. Without output, uuid stays empty.
        uuid = QJsonDocument::fromJson(lines.value(0)).object().value(QStringLiteral("uuid")).toString();
        logPath = dir.path() + QStringLiteral("/commands.jsonl");
        const QJsonObject config{
            {QStringLiteral("latency_ms"), latencyMs},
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
        // Both latency cases run in one process, each with its own folder, so static transport
        // state from the previous rig is dropped once the environment points to the new one.
        AdbTransport::resetForTesting();
        local = dir.path() + QStringLiteral("/Plan.kmz");
        QFile kmz(local);
        kmz.open(QIODevice::WriteOnly);
        kmz.write(zelvo::test::makeTypicalMissionKmz(30, 2, QStringLiteral("zelvoBridge")));
    }

    // Entries keep the order of the log, so the size of one result can serve as the start position
    // in a later one. The empty piece after the last line end is skipped, and a missing log gives
    // an empty list.
    QList<QJsonObject> commands() const
    {
        QList<QJsonObject> out;
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        }
        return out;
    }
};

void sendOnce(SendRig &rig, benchmark::State &state, double &runs, double &deviceRequests)
{
    test::ScriptedHomeUi ui;
    QElapsedTimer clock;
    qsizetype before = 0;
    // Reading the log comes before the clock starts, so it is not timed. If a second dialog came,
    // it would overwrite both values and the measurement would run from the last answer.
    ui.fallback = [&](const DialogRequest &) {
        before = rig.commands().size();
        clock.start();
        return DialogAnswer{QStringLiteral("yes"), false};
    };
    // The controller gets a plain pointer to ui, which is declared earlier and therefore destroyed
    // later.
    HomePageState home(buildDefaultTransportTable(), nullptr, &ui, nullptr);
    home.initHeadless();
    syncWait(home._resolveAppVersionWithRetry());
    syncWait(home._initPreviewDiskCacheDir());
    home._selectedDevice = rig.device;
    // This lookup also runs adb commands, but before the confirmation, so they fall outside the
    // counted part of the log.
    const auto mission = syncWait(home._missionServiceForDevice(rig.device)->loadMissionByUuid(rig.device, rig.uuid, QString()));
    if (!mission) {
        state.SkipWithError("mission not found");
        return;
    }
    home._missions = {*mission};
    home._selectedMission = mission;
    LocalMission local;
    local.fileName = QStringLiteral("Plan.kmz");
    local.path = rig.local;
    home._selectedLocalMission = local;
    bool ok = false;
    // The end of the send does not by itself tell success; only this signal sets ok.
    QObject::connect(&home, &HomePageState::sendSucceeded, &home, [&ok](const QString &) { ok = true; });
    syncWait(home._sendLocalMissionToSelectedDevice(local));
    // The library expects seconds: 400,000,000 ns becomes 0.4.
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    if (!ok)
        state.SkipWithError("send failed");
    // With 12 entries at the confirmation and 18 now, the last 6 belong to this send.
    const QList<QJsonObject> after = rig.commands().mid(before);
    runs = after.size();
    deviceRequests = 0;
    for (const QJsonObject &command : after) {
        const QJsonArray argv = command.value(QStringLiteral("argv")).toArray();
        // Only calls that name a device and carry something after the serial count here. An entry
        // with -s, the serial and a command counts; one with a lone "devices" raises only runs.
        if (argv.size() > 2 && argv.at(0).toString() == QStringLiteral("-s"))
            ++deviceRequests;
    }
}

void BM_AdbSend(benchmark::State &state)
{
    SendRig rig(int(state.range(0)));
    double runs = 0;
    double deviceRequests = 0;
    for (auto _ : state)
        sendOnce(rig, state, runs, deviceRequests);
    // Each send overwrites both figures, so the counters show the last pass, not an average.
    state.counters["adb_runs"] = runs;
    state.counters["device_requests"] = deviceRequests;
    state.counters["goal_requests"] = 6;
    state.SetLabel(state.range(0) == 20 ? "goal <= 0.4 s, <= 6 requests" : "no latency");
}
// Manual time is needed because sendOnce also builds the controller and loads the mission inside
// the loop.
BENCHMARK(BM_AdbSend)->Arg(0)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    // Has to come before QApplication, whose constructor chooses the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
