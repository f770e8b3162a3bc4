#include "support/device_home_harness.h"

#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

namespace zelvo::test {

namespace {
// Thrown by the start-up hook to end the start-up where the harness's concerns end.
struct StopStartupHere : std::exception {
    const char *what() const noexcept override { return "start-up stopped by the test harness"; }
};
} // namespace

void ensureCoreApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "zelvo_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

DeviceHomeHarness::DeviceHomeHarness()
{
    ensureCoreApplication();
    setApplicationSupportDirectoryOverride(supportDir.path());
    StartupDiagnostics::instance().resetForTesting(QStringList{logDir.path()});
}

DeviceHomeHarness::~DeviceHomeHarness()
{
    _state.reset();
    StartupDiagnostics::instance().resetForTesting(QStringList{logDir.path()});
    setApplicationSupportDirectoryOverride(std::nullopt);
}

void DeviceHomeHarness::_prepareAndStart(bool fullStartup)
{
    _state->setClock(&clock);
    // No USB registry and no programs to look for: tests never see the machine's own USB
    // devices and processes (the USB diagnosis tests set a platform of their own).
    UsbDiagnosisConfig noUsb;
    noUsb.sysfsDevicesRoot = supportDir.path() + QStringLiteral("/no-usb-devices");
    noUsb.blockingAppPatterns = QList<BlockingAppPattern>{};
    _state->setUsbPlatform(std::make_shared<UsbDiagnosisPlatform>(noUsb));
    // The machine's own USB plugs must not reach the tests' device lists.
    _state->usbDeviceNodeRoot.clear();
    if (prepare)
        prepare(*_state);
    if (fullStartup) {
        _state->startupStepHook = startupHook;
    } else {
        _state->startupStepHook = [](const QString &step) {
            if (step == QStringLiteral("version"))
                throw StopStartupHere();
        };
    }
    _state->initState();
    if (fullStartup) {
        // Steps of other concerns may really wait (files, network): let the start-up finish.
        if (!QTest::qWaitFor([this] { return _state->_startupComplete; }, 30000))
            throw std::runtime_error("start-up did not finish");
    }
    _state->startupStepHook = nullptr;
}

void DeviceHomeHarness::writePref(const QString &name, const QByteArray &content) const
{
    QFile file(prefPath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write preference fixture");
    file.write(content);
}

QStringList DeviceHomeHarness::messages() const
{
    QStringList result;
    if (!_state)
        return result;
    for (const QString &line : _state->_uiLogLines) {
        // "[HH:mm:ss] " comes first on every console line.
        result.append(line.mid(11));
    }
    return result;
}

int DeviceHomeHarness::count(const QString &message) const
{
    return int(messages().count(message));
}

int DeviceHomeHarness::indexOfPrefix(const QString &prefix, int from) const
{
    const QStringList all = messages();
    for (int i = from; i < all.size(); ++i) {
        if (all.at(i).startsWith(prefix))
            return i;
    }
    return -1;
}

} // namespace zelvo::test
