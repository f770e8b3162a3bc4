#include "support/usb_sim.h"

#include "core/errors/app_error.h"
#include "support/sim_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <unistd.h>

namespace zelvo::test {

namespace {

// Creates the parent folders first, so a fixture file can be written at any depth without
// preparing its tree.
void writeText(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
}

} // namespace

UsbSim::UsbSim()
{
    _statePath = _dir.path() + QStringLiteral("/usb-sim.json");
    _logPath = _dir.path() + QStringLiteral("/calls.jsonl");
    // qgetenv gives a null array for an unset variable and an empty, non-null one for a variable
    // set to nothing. The destructor relies on that difference to choose between unsetting and
    // restoring.
    _previousEnv = qgetenv("ZELVO_USB_SIM_STATE");
    qputenv("ZELVO_USB_SIM_STATE", _statePath.toUtf8());
    QJsonObject state;
    state.insert(QStringLiteral("log"), _logPath);
    state.insert(QStringLiteral("processes"), QJsonArray());
    state.insert(QStringLiteral("mounts"), QJsonArray());
    // Written at once, so a tool that runs before any setter is called already finds a log path
    // and two empty lists.
    _write(state);
    QDir().mkpath(sysfsRoot());
    QDir().mkpath(procRoot());
}

UsbSim::~UsbSim()
{
    if (_previousEnv.isNull())
        qunsetenv("ZELVO_USB_SIM_STATE");
    else
        qputenv("ZELVO_USB_SIM_STATE", _previousEnv);
}

std::shared_ptr<UsbDiagnosisPlatform> UsbSim::platform(UsbHostSystem system)
{
    UsbDiagnosisConfig config;
    config.system = system;
    const QString sim = QStringLiteral(ZELVO_SIM_DIR "/");
    config.ioregProgram = sim + QStringLiteral("ioreg");
    config.pgrepProgram = sim + QStringLiteral("pgrep");
    config.pkillProgram = sim + QStringLiteral("pkill");
    config.killallProgram = sim + QStringLiteral("killall");
    config.gioProgram = sim + QStringLiteral("gio");
    config.sysfsDevicesRoot = sysfsRoot();
    config.procRoot = procRoot();
    // The wait is recorded and the coroutine ends without suspending, so retry loops run at full
    // speed while a test can still check the requested delays. The callback captures this object
    // by pointer.
    config.sleep = [this](int ms) -> QCoro::Task<void> {
        sleeps.append(ms);
        co_return;
    };
    return std::make_shared<UsbDiagnosisPlatform>(config);
}

// A file that is missing or does not parse gives an empty object, which the setters then fill with
// just their own key.
QJsonObject UsbSim::_read() const
{
    QFile file(_statePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void UsbSim::_write(const QJsonObject &state) const
{
    writeText(_statePath, QJsonDocument(state).toJson());
}

void UsbSim::setIoregFixture(const QString &fixtureName)
{
    QJsonObject state = _read();
    state.insert(QStringLiteral("ioreg"), QStringLiteral(ZELVO_SIM_DIR "/../fixtures/usb/") + fixtureName);
    _write(state);
}

void UsbSim::addProcess(int pid, const QString &name, const QString &cmd, bool survivesTerm)
{
    // Starting from the file and not from a remembered copy keeps whatever the other keys hold at
    // this moment.
    QJsonObject state = _read();
    QJsonArray processes = state.value(QStringLiteral("processes")).toArray();
    processes.append(QJsonObject{{QStringLiteral("pid"), pid},
                                 {QStringLiteral("name"), name},
                                 {QStringLiteral("cmd"), cmd},
                                 {QStringLiteral("survives_term"), survivesTerm}});
    state.insert(QStringLiteral("processes"), processes);
    _write(state);
}

void UsbSim::addMount(const QString &name, const QString &uri, const QStringList &removeOnUnmount,
                      const QList<int> &dropPidsOnUnmount)
{
    QJsonObject state = _read();
    QJsonArray mounts = state.value(QStringLiteral("mounts")).toArray();
    QJsonArray pids;
    for (int pid : dropPidsOnUnmount)
        pids.append(pid);
    // The "on_unmount" object travels with the mount: paths to remove and process ids to drop.
    // With pids {2211}, the entry carries "drop_pids": [2211].
    mounts.append(QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("uri"), uri},
        {QStringLiteral("on_unmount"),
         QJsonObject{{QStringLiteral("remove"), QJsonArray::fromStringList(removeOnUnmount)},
                     {QStringLiteral("drop_pids"), pids}}}});
    state.insert(QStringLiteral("mounts"), mounts);
    _write(state);
}

QList<int> UsbSim::processPids() const
{
    QList<int> pids;
    // Taken from the state file on each call, so a process entry removed there since addProcess is
    // no longer listed.
    for (const auto &p : _read().value(QStringLiteral("processes")).toArray())
        pids.append(p.toObject().value(QStringLiteral("pid")).toInt());
    return pids;
}

QList<SimCall> UsbSim::calls() const
{
    QList<SimCall> result;
    // The calls keep the order of the log. A log that does not exist yet gives an empty list.
    for (const QJsonObject &call : SimHarness::readJsonLines(_logPath))
        result.append(SimCall{call.value(QStringLiteral("tool")).toString(), SimHarness::argvOf(call)});
    return result;
}

QStringList UsbSim::callLines(const QString &tool) const
{
    QStringList lines;
    for (const SimCall &c : calls()) {
        // An empty tool name lets every call through; otherwise the name must match exactly.
        if (tool.isEmpty() || c.tool == tool)
            lines.append(c.line());
    }
    return lines;
}

void UsbSim::addSysfsDevice(const QString &sysName, const QString &manufacturer, const QString &product,
                            const QString &serial, const QString &idVendor, int busnum, int devnum)
{
    const QString dir = sysfsRoot() + QLatin1Char('/') + sysName + QLatin1Char('/');
    // An empty manufacturer or serial leaves its file out altogether, as for a device that does
    // not report one. The product file is written even when the text is empty.
    if (!manufacturer.isEmpty())
        writeText(dir + QStringLiteral("manufacturer"), manufacturer.toUtf8() + '\n');
    writeText(dir + QStringLiteral("product"), product.toUtf8() + '\n');
    if (!serial.isEmpty())
        writeText(dir + QStringLiteral("serial"), serial.toUtf8() + '\n');
    writeText(dir + QStringLiteral("idVendor"), idVendor.toUtf8() + '\n');
    // The same product id for every device; only the vendor id is up to the caller.
    writeText(dir + QStringLiteral("idProduct"), "4ee1\n");
    writeText(dir + QStringLiteral("busnum"), QByteArray::number(busnum) + '\n');
    writeText(dir + QStringLiteral("devnum"), QByteArray::number(devnum) + '\n');
}

QString UsbSim::addProcHolder(int pid, const QString &comm, const QString &node)
{
    const QString base = procRoot() + QLatin1Char('/') + QString::number(pid);
    writeText(base + QStringLiteral("/comm"), comm.toUtf8() + '\n');
    // The first number on the Uid line is the real user id, set to that of the test process, so
    // the holder counts as the current user's own process.
    writeText(base + QStringLiteral("/status"),
              "Name:\t" + comm.toUtf8() + "\nUid:\t" + QByteArray::number(::getuid()) + "\t0\t0\t0\n");
    // symlink() does not need its target to exist, so the node can be a device path that is absent
    // on this machine. The folder must exist first, or the link cannot be made.
    QDir().mkpath(base + QStringLiteral("/fd"));
    ::symlink(QFile::encodeName(node).constData(), QFile::encodeName(base + QStringLiteral("/fd/5")).constData());
    return base;
}

QCoro::Task<QList<Device>> HeldMtpTransport::getConnectedDevices()
{
    // Counted before the check, so scans that end in the error count too. An unset blocked
    // callback means the device is readable.
    ++scanCount;
    if (blocked && blocked())
        throw StateError(QStringLiteral("MTP_DETECTED_BUT_UNREADABLE: MTP device detected but cannot be accessed. "
                                        "Another app or system process may be locking USB access."));
    QList<Device> answer = devices;
    co_return answer;
}

} // namespace zelvo::test
