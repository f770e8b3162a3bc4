/*
 * Puts a test in charge of what the preview code would otherwise get from a renderer, a device or
 * the clock. The constructor replaces the controller's previewEnvironment callbacks with lambdas
 * that record each call in the rig's public members and answer from them. Renders stay suspended
 * on a gate until finish() is called, while device reads and counts come from optional callbacks.
 * The lambdas capture the rig, so it has to outlive the work it started.
 */
#include "core/async/sync_wait.h"
#include "support/preview_rig.h"

#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

namespace zelvo::test {

// Later calls do nothing, so the first result stands. The result goes in before the promise is
// finished, because QPromise ignores results added afterwards.
void PreviewRigRender::finish(std::optional<QByteArray> png)
{
    if (finished)
        return;
    finished = true;
    gate->addResult(std::move(png));
    gate->finish();
}

PreviewRig::PreviewRig(const QString &supportDir, const QString &appVersion)
{
    // Set before the controller is built, so that it never sees the real support folder.
    setApplicationSupportDirectoryOverride(supportDir);
    StartupDiagnostics::instance().resetForTesting(QStringList{_logDir.path()});
    _home = std::make_unique<HomePageState>(emptyTransportTable(), nullptr, &ui, nullptr);
    _home->_appVersion = appVersion;

    _listenerId = StartupDiagnostics::newListenerId();
    StartupDiagnostics::instance().addListener(_listenerId, [this](const QString &line) { logLines.append(line); });

    auto &env = _home->previewEnvironment;
    env.render = [this](QByteArray kmz, std::optional<QByteArray>, QString label) -> QCoro::Task<std::optional<QByteArray>> {
        auto render = std::make_shared<PreviewRigRender>();
        render->kmz = kmz;
        render->label = label;
        render->gate = std::make_shared<QPromise<std::optional<QByteArray>>>();
        render->gate->start();
        // Listed only once its gate has started, so a test that finds the render here can finish
        // it right away.
        renders.append(render);
        auto future = render->gate->future();
        co_return co_await future;
    };
    env.readDevicePreview = [this](Device device, Mission mission) -> QCoro::Task<std::optional<QByteArray>> {
        ++deviceReads;
        co_return deviceRead ? deviceRead(device, mission) : std::nullopt;
    };
    env.countWaypoints = [this](Device, Mission mission) -> QCoro::Task<std::optional<int>> {
        // Noted before the wait, so a test can see which counts have begun while none has
        // answered.
        countedKmzPaths.append(mission.kmzPath);
        // Let the whole batch start before any count comes back.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return countWaypoints ? countWaypoints(mission) : std::optional<int>(7);
    };
    env.now = [this] { return now; };
    // Leaves `now` alone: after a recorded wait of 500 the clock reads the same, and a test that
    // needs time to pass must move it.
    env.sleep = [this](int milliseconds) -> QCoro::Task<void> {
        waits.append(milliseconds);
        // Yields to the event loop without taking the real time.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    };
}

PreviewRig::~PreviewRig()
{
    // The listener captures this rig, so it goes first. The controller is destroyed while the
    // folder override still holds.
    StartupDiagnostics::instance().removeListener(_listenerId);
    _home.reset();
    setApplicationSupportDirectoryOverride(std::nullopt);
}

void PreviewRig::initDiskCaches()
{
    zelvo::syncWait(_home->_initPreviewDiskCacheDir());
}

void PreviewRig::addMissionServices()
{
    for (const auto &entry : _home->transports())
        _home->_missionServices[entry.first] = std::make_shared<MissionService>(entry.second, nullptr);
}

bool PreviewRig::hasLog(const QString &fragment) const
{
    return countLogs(fragment) > 0;
}

// Counts matching lines, not occurrences: a line holding the fragment twice adds one.
int PreviewRig::countLogs(const QString &fragment) const
{
    int n = 0;
    for (const QString &line : logLines)
        n += line.contains(fragment) ? 1 : 0;
    return n;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. It runs on each pass and should be cheap.
bool previewRigWaitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QByteArray previewRigPng(QRgb colour, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace zelvo::test
