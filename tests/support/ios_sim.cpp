/*
 * Sets up SimHarness for the simulated iPhone: the constructor completes the configuration, points
 * two variables at the simulator folder and the configuration file, and writes it out. Later
 * changes go through the harness's own setters.
 */
#include "support/ios_sim.h"

#include "core/transports/ios_afc_transport.h"

#include <QFile>

namespace zelvo::test {

QString IosSim::simulatorDir()
{
    return QStringLiteral(ZELVO_SIM_DIR);
}

QString IosSim::afcclientBinary()
{
    return QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/afcclient");
}

IosSim::IosSim()
    : SimHarness(QStringLiteral("ios-sim.json"), QStringLiteral("udid"), QStringLiteral("iphones"), {QStringLiteral("--ios")})
{
    IosAfcTransport::resetForTesting();
    _config.insert(QStringLiteral("afcclient"), afcclientBinary());
    setVariable("ZELVOBRIDGE_IOS_TOOLS_DIR", simulatorDir().toUtf8());
    setVariable("ZELVO_IOS_SIM_CONFIG", configPath().toUtf8());
    write();
}

IosSim::~IosSim()
{
    // The transport's state belongs to the class and would outlive this object. This body runs
    // before the SimHarness destructor, so the reset comes while the harness still exists.
    IosAfcTransport::resetForTesting();
}

QString IosSim::addDevice(const QString &udid, const QString &name, const QJsonObject &fields)
{
    return addDeviceEntry(udid, QJsonObject{{QStringLiteral("name"), name}}, fields, QStringLiteral("Documents"));
}

void IosSim::setDeviceField(const QString &udid, const QString &key, const QJsonValue &value)
{
    // Faults by run number count from the next run on.
    if (key == QStringLiteral("run_faults"))
        QFile::remove(configPath() + QStringLiteral(".runs.") + udid);
    // Qualified because the plain name would call this method again and recurse without end.
    SimHarness::setDeviceField(udid, key, value);
}

void IosSim::setLogFile(const QString &path)
{
    setGlobal(QStringLiteral("log"), path);
}

void IosSim::setUsbmuxdRunning(bool running)
{
    setGlobal(QStringLiteral("usbmuxd"), running);
}

} // namespace zelvo::test
