// Plug to list: how long after a phone's USB device node appears the window's device list holds
// the phone, with the USB node watcher. The phone is the adb simulator's (30 ms per command, as in
// the demo); an MTP phone served by the built mtp_bridge and an empty iPhone simulator are
// listed on every refresh too, so each refresh costs what a user's does. The device-node folder
// is a fixture laid out like /dev/bus/usb.
//
//   cmake -DZELVO_BUILD_BENCH=ON ... && ninja usb_plug_bench && ./bench/usb_plug_bench [ROUNDS]

#include "app/home_page_state.h"
#include "core/platform/app_paths.h"
#include "core/transports/adb_transport.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/mtp_transport.h"
#include "support/scripted_home_ui.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zelvo;

namespace {

void writeJson(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(object).toJson());
}

void writeExecutable(const QString &path, const QByteArray &text)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool listsPhone(const HomePageState &state)
{
    return std::any_of(state._devices.cbegin(), state._devices.cend(),
                       [](const Device &d) { return d.id == QStringLiteral("PLUG01"); });
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    const QString sim = QStringLiteral(ZELVO_SIM_DIR);

    // ADB: the phone to plug, and a configuration without it.
    const QString phone = dir.path() + QStringLiteral("/phone");
    QProcess::execute(sim + QStringLiteral("/make_demo_device.py"),
                      {phone, QStringLiteral("--missions"), QStringLiteral("3"), QStringLiteral("--seed"), QStringLiteral("5")});
    const QString adbConfig = dir.path() + QStringLiteral("/adb.json");
    const QJsonObject unplugged{{QStringLiteral("latency_ms"), 30}, {QStringLiteral("devices"), QJsonArray{}}};
    const QJsonObject plugged{
        {QStringLiteral("latency_ms"), 30},
        {QStringLiteral("devices"), QJsonArray{QJsonObject{{QStringLiteral("serial"), QStringLiteral("PLUG01")},
                                                           {QStringLiteral("model"), QStringLiteral("Pixel 7")},
                                                           {QStringLiteral("root"), phone}}}}};
    writeJson(adbConfig, unplugged);
    qputenv("ZELVO_ADB_SIM_CONFIG", adbConfig.toUtf8());
    qputenv("ZELVOBRIDGE_ADB", (sim + QStringLiteral("/adb")).toUtf8());

    // iPhone tools that list nothing; an MTP phone through the real bridge on a folder.
    const QString afcclient = QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/afcclient");
    writeJson(dir.path() + QStringLiteral("/ios.json"),
              QJsonObject{{QStringLiteral("afcclient"), afcclient}, {QStringLiteral("devices"), QJsonArray{}}});
    qputenv("ZELVO_IOS_SIM_CONFIG", (dir.path() + QStringLiteral("/ios.json")).toUtf8());
    qputenv("ZELVOBRIDGE_IOS_TOOLS_DIR", sim.toUtf8());
    const QString mtpRoot = dir.path() + QStringLiteral("/mtp");
    QDir().mkpath(mtpRoot + QStringLiteral("/Internal shared storage"));
    const QString bridge = QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/mtp_bridge");
    writeExecutable(dir.path() + QStringLiteral("/mtp_bridge"),
                    "#!/bin/sh\nexec \"" + bridge.toUtf8() + "\" --root \"" + mtpRoot.toUtf8()
                        + "\" --serial BENCHMTP --model \"Pixel 8\" \"$@\"\n");
    qputenv("ZELVOBRIDGE_MTP_BRIDGE", (dir.path() + QStringLiteral("/mtp_bridge")).toUtf8());
    QDir().mkpath(dir.path() + QStringLiteral("/mounts"));
    qputenv("ZELVOBRIDGE_MTP_MOUNT_ROOTS", (dir.path() + QStringLiteral("/mounts")).toUtf8());
    QDir().mkpath(dir.path() + QStringLiteral("/sys"));
    qputenv("ZELVOBRIDGE_USB_SYSFS_ROOT", (dir.path() + QStringLiteral("/sys")).toUtf8());
    setApplicationSupportDirectoryOverride(dir.path() + QStringLiteral("/support"));

    const QString nodes = dir.path() + QStringLiteral("/dev-bus-usb");
    QDir().mkpath(nodes + QStringLiteral("/001"));

    test::ScriptedHomeUi ui;
    HomePageState state(TransportTable{{ConnectionType::adb, std::make_shared<AdbTransport>()},
                                       {ConnectionType::mtp, std::make_shared<MtpTransport>()},
                                       {ConnectionType::iosAfc, std::make_shared<IosAfcTransport>()}},
                        nullptr, &ui, nullptr);
    state.usbDeviceNodeRoot = nodes;
    state.initHeadless();
    state._startupComplete = true;
    state._startUsbDeviceNodeWatch();
    if (!state._usbDeviceNodeWatcher) {
        std::fprintf(stderr, "the device-node folder cannot be watched\n");
        return 1;
    }
    QTest::qWaitFor([&] { return !state._isRefreshingDevices; }, 10000);

    std::vector<qint64> plugMs;
    for (int round = 0; round < rounds; ++round) {
        // Settle unplugged (the list is empty of the phone, nothing running).
        QTest::qWaitFor([&] { return !state._isRefreshingDevices && !state._autoRefreshTickRunning && !listsPhone(state); },
                        20000);
        QTest::qWait(300);
        writeJson(adbConfig, plugged);
        QElapsedTimer timer;
        timer.start();
        const QString node = nodes + QStringLiteral("/001/") + QString::number(10 + round).rightJustified(3, QLatin1Char('0'));
        QFile(node).open(QIODevice::WriteOnly);
        if (!QTest::qWaitFor([&] { return listsPhone(state); }, 20000)) {
            std::fprintf(stderr, "round %d: the phone never appeared\n", round);
            return 1;
        }
        plugMs.push_back(timer.elapsed());
        // Unplug for the next round.
        QTest::qWaitFor([&] { return !state._isRefreshingDevices && !state._autoRefreshTickRunning; }, 20000);
        writeJson(adbConfig, unplugged);
        QFile::remove(node);
        QTest::qWaitFor([&] { return !listsPhone(state); }, 20000);
    }
    std::vector<qint64> sorted = plugMs;
    std::sort(sorted.begin(), sorted.end());
    std::printf("plug to list, %d rounds (ms):", rounds);
    for (qint64 ms : plugMs)
        std::printf(" %lld", static_cast<long long>(ms));
    std::printf("\nmedian %lld ms, worst %lld ms (goal: within 1500 ms)\n",
                static_cast<long long>(sorted[sorted.size() / 2]), static_cast<long long>(sorted.back()));
    return 0;
}
