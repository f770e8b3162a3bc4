// The home controller over the real MTP transport and the real mtp_bridge serving a folder
// (--root) as phone "Pixel 8" (serial ZBHOME1), with a gvfs-style mount folder beside it; ADB sees
// nothing. Shared by the tests that drive the window's workflows over a simulated MTP phone.
#pragma once

#include "app/detached_task.h"
#include "app/home_page_state.h"
#include "core/async/sync_wait.h"
#include "core/platform/app_paths.h"
#include "core/transports/mtp_transport.h"
#include "support/empty_transport.h"
#include "support/scripted_home_ui.h"
#include "support/xfer_fakes.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace zelvo::test {

inline const QString kWaypoint = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");

// Fresh MTP transport class state for a test: ADB lists nothing, retries wait waitMs/stepMs, phone
// mounts are looked for in mountFolders only; the application-support folder and TMPDIR lie in dir.
inline void setUpMtpSandbox(const QString &dir, int waitMs, int stepMs, const QStringList &mountFolders)
{
    MtpTransport::resetForTesting();
    MtpTransport::setAdbDeviceLister([]() -> QCoro::Task<QList<Device>> { co_return QList<Device>{}; });
    MtpTransport::setRetryWaitsMs(waitMs, stepMs);
    MtpTransport::setMountContainerFoldersOverride(mountFolders);
    setApplicationSupportDirectoryOverride(dir + QStringLiteral("/support"));
    QDir().mkpath(dir + QStringLiteral("/tmp"));
    qputenv("TMPDIR", (dir + QStringLiteral("/tmp")).toLocal8Bit());
}

inline void tearDownMtpSandbox()
{
    MtpTransport::resetForTesting();
    setApplicationSupportDirectoryOverride(std::nullopt);
    qunsetenv("TMPDIR");
}

// Points the MTP transport at the real mtp_bridge serving the folder phone (--root) as "Pixel 8"
// with this serial, through a wrapper script written into dir; the bridge reads its faults from
// the file faults.
inline void useBridgePhone(const QString &dir, const QString &phone, const QString &faults, const QString &serial)
{
    const QString wrapper = dir + QStringLiteral("/bridge.sh");
    xferWriteFile(wrapper, QStringLiteral("#!/bin/sh\nexec '%1' --root '%2' --faults '%3' --serial %4 --model 'Pixel 8' \"$@\"\n")
                               .arg(QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/mtp_bridge"), phone, faults, serial)
                               .toUtf8());
    QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    MtpTransport::setBridgePathOverride(wrapper);
}

// The home controller over the real MTP transport (ADB sees nothing), with its caches set up as
// start-up does.
inline std::unique_ptr<HomePageState> makeMtpHome(HomeUi *ui)
{
    auto home = std::make_unique<HomePageState>(TransportTable{{ConnectionType::adb, std::make_shared<EmptyTransport>()},
                                                               {ConnectionType::mtp, std::make_shared<MtpTransport>()}},
                                                nullptr, ui, nullptr);
    home->initHeadless();
    home->_appVersion = QStringLiteral("1.0.0+1");
    zelvo::syncWait(home->_initPreviewDiskCacheDir());
    return home;
}

// Waits (10 s at most) until the work the controller started on its own has ended.
inline QCoro::Task<void> settleDetachedTasks()
{
    for (int waited = 0; runningDetachedTaskCount() > 0 && waited < 10000; waited += 10)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
}

// Lets the work the controller started on its own (the device refresh after a failed send) end in
// this test, not in the next one with that test's phone and faults, then destroys the controller.
inline void endHome(std::unique_ptr<HomePageState> &home)
{
    zelvo::syncWait(settleDetachedTasks());
    home.reset();
}

class MtpHomeRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        tmp = dir.path() + QStringLiteral("/tmp");
        phone = dir.path() + QStringLiteral("/phone");
        faults = dir.path() + QStringLiteral("/faults.txt");
        gvfs = dir.path() + QStringLiteral("/gvfs");
        QDir().mkpath(gvfs);
        setUpMtpSandbox(dir.path(), 50, 10, QStringList{gvfs});
        uuid = makeMissions(phone + QStringLiteral("/Internal shared storage"), 3).first();
        useBridgePhone(dir.path(), phone, faults, QStringLiteral("ZBHOME1"));
        home = makeMtpHome(&ui);
    }

    void TearDown() override
    {
        endHome(home);
        tearDownMtpSandbox();
    }

    // Lets the event loop run until the condition holds (at most limitMs); answers whether it does.
    static bool waitUntil(std::function<bool()> condition, int limitMs = 20000)
    {
        auto waiting = [](std::function<bool()> done, int limit) -> QCoro::Task<bool> {
            for (int waited = 0; !done() && waited < limit; waited += 10)
                co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            co_return done();
        };
        return zelvo::syncWait(waiting(std::move(condition), limitMs));
    }

    // Fills a storage folder with flight-app missions; answers their UUIDs, newest first.
    QStringList makeMissions(const QString &storage, int count)
    {
        QProcess process;
        process.start(QStringLiteral(ZELVO_SIM_DIR "/make_demo_device.py"),
                      {storage, QStringLiteral("--missions"), QString::number(count), QStringLiteral("--upper-case-root"),
                       QStringLiteral("0")});
        process.waitForFinished(60000);
        QStringList uuids;
        for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
            if (!line.trimmed().isEmpty())
                uuids << QJsonDocument::fromJson(line).object().value(QStringLiteral("uuid")).toString();
        }
        return uuids;
    }

    void acceptEverything() { ui.acceptEverything(); }

    bool loggedContaining(const QString &text) const
    {
        for (const QString &entry : home->_uiLogLines) {
            if (entry.contains(text))
                return true;
        }
        return false;
    }

    std::optional<Mission> missionByUuid(const QString &id) const
    {
        for (const Mission &m : home->_missions) {
            if (m.uuid == id)
                return m;
        }
        return std::nullopt;
    }

    QTemporaryDir dir;
    QString tmp;
    QString phone;
    QString faults;
    QString gvfs;
    QString uuid;
    ScriptedHomeUi ui;
    std::unique_ptr<HomePageState> home;
};

} // namespace zelvo::test
