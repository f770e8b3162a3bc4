// The USB registry rules: which registry blocks are phones or DJI controllers, their keys and
// names; exclusive owners; pgrep lines; and the Linux sysfs and /proc readers, which must give
// the same candidates as the macOS registry of the same devices.

#include "core/platform/usb_diagnosis_platform.h"
#include "core/platform/usb_registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace zelvo;

namespace {

// ZELVO_FIXTURES_DIR has to expand to a string literal, because it is joined to the folder name at
// compile time. A file that cannot be opened fails the check and yields an empty text.
QString readFixture(const QString &name)
{
    QFile file(QStringLiteral(ZELVO_FIXTURES_DIR "/usb/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return QString::fromUtf8(file.readAll());
}

// An empty serial stands for a device that reports none; its key is then built from the USB
// location instead.
struct Expected {
    const char *key;
    const char *serial;
    const char *name;
};

// What both fixtures hold, in registry order: the hub, the SanDisk drive, the duplicate
// serial, the Samsung monitor, the iPhone and the keyboard are gone.
const QList<Expected> kCandidates = {
    {"usb-14100000", "", "Pixel 7"},                      // no serial: location key
    {"R58M12345", "R58M12345", "SAMSUNG_Android"},        // its second block dropped
    {"RZ8N90ABCDE", "RZ8N90ABCDE", "SM-G991B"},           // vendor id and model, no Android words
    {"5YSZRC2ABC", "5YSZRC2ABC", "DJI RC 2"},
    {"1ZNBJ7R00C", "1ZNBJ7R00C", "DJI RC (undefined)"},   // DJI product without "rc"
};

// Order counts as well as content, since entries are compared by index. The fatal size check
// leaves this helper before the loop could index past the shorter list.
void expectCandidates(const QList<IoregAndroidMtpDevice> &found)
{
    ASSERT_EQ(found.size(), kCandidates.size());
    for (int i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].key.toStdString(), kCandidates[i].key) << i;
        EXPECT_EQ(found[i].serial.toStdString(), kCandidates[i].serial) << i;
        EXPECT_EQ(found[i].name.toStdString(), kCandidates[i].name) << i;
    }
}

// Creates the parent folders first, so callers can name deep paths directly. The file is flushed
// and closed when it goes out of scope, which makes the content visible to the reader under test.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// One device folder of the fake tree. The folder name holds the bus and the port path, as in
// "20-5", while busnum and devnum go into files of their own.
struct SysfsEntry {
    const char *sysName;
    const char *manufacturer;   // nullptr: no file
    const char *product;
    const char *serial;         // nullptr: no file
    const char *idVendor;
    int busnum;
    int devnum;
};

// The devices of ioreg_phones.txt as Linux shows them, plus a root hub and an interface folder.
const QList<SysfsEntry> kSysfs = {
    {"usb20", "Linux 6.1.0-18-amd64 xhci-hcd", "xHCI Host Controller", "0000:00:14.0", "1d6b", 20, 1},
    {"1-1", "Samsung", "USB3.1 Hub", nullptr, "04e8", 1, 2},
    {"1-2", "Apple Inc.", "Magic Keyboard", nullptr, "05ac", 1, 3},
    {"1-3", "SanDisk", "Extreme SSD", "31393230414435303130", "04e8", 1, 4},
    {"20-1", "Google", "Pixel 7", nullptr, "18d1", 20, 5},
    {"20-3", "SAMSUNG", "SAMSUNG_Android", "R58M12345", "04e8", 20, 6},
    {"20-4", "SAMSUNG", "SAMSUNG_Android", "R58M12345", "04e8", 20, 7},
    {"20-5", nullptr, "SM-G991B", "RZ8N90ABCDE", "04e8", 20, 8},
    {"20-6", "Samsung", "Samsung S27 Monitor", nullptr, "04e8", 20, 9},
    {"20-7", "DJI", "DJI RC 2", "5YSZRC2ABC", "2ca3", 20, 10},
    {"20-8", "DJI", "Mavic Link", "1ZNBJ7R00C", "2ca3", 20, 11},
    {"20-9", "Apple Inc.", "iPhone", "00008110001A2B3C", "05ac", 20, 12},
};

// Each attribute becomes a small file ending in a newline, as sysfs presents them, so the scanner
// has to trim what it reads.
void writeSysfs(const QString &root)
{
    for (const SysfsEntry &e : kSysfs) {
        const QString dir = root + QLatin1Char('/') + QLatin1String(e.sysName) + QLatin1Char('/');
        if (e.manufacturer)
            writeFile(dir + QStringLiteral("manufacturer"), QByteArray(e.manufacturer) + '\n');
        writeFile(dir + QStringLiteral("product"), QByteArray(e.product) + '\n');
        if (e.serial)
            writeFile(dir + QStringLiteral("serial"), QByteArray(e.serial) + '\n');
        writeFile(dir + QStringLiteral("idVendor"), QByteArray(e.idVendor) + '\n');
        // The product id is the same for every device and so cannot explain why one is accepted
        // and another is not.
        writeFile(dir + QStringLiteral("idProduct"), "4ee1\n");
        writeFile(dir + QStringLiteral("busnum"), QByteArray::number(e.busnum) + '\n');
        writeFile(dir + QStringLiteral("devnum"), QByteArray::number(e.devnum) + '\n');
    }
    // Interfaces carry their own idVendor-less attributes and must not count as devices.
    writeFile(root + QStringLiteral("/20-1:1.0/bInterfaceClass"), "06\n");
}

} // namespace

TEST(UsbRegistryTest, MacosRegistryGivesPhonesAndControllersOnly)
{
    expectCandidates(usb::parseAndroidMtpCandidates(readFixture(QStringLiteral("ioreg_phones.txt"))));
}

TEST(UsbRegistryTest, LinuxSysfsTreeGivesTheSameCandidatesAsTheMacosRegistry)
{
    QTemporaryDir dir;
    writeSysfs(dir.path());
    const QList<usb::SysfsUsbDevice> devices = usb::scanSysfsUsbDevices(dir.path());
    // The tree holds 13 folders, but the interface folder is not a device, so 12 remain. The root
    // hub still counts here; it is the candidate rules that drop it later.
    ASSERT_EQ(devices.size(), kSysfs.size());
    // The Linux devices are rendered as registry text and go through the same parser as the macOS
    // fixture, so one set of rules decides for both systems.
    const QString text = usb::renderRegistryText(devices);
    expectCandidates(usb::parseAndroidMtpCandidates(text));
    // The device node of each candidate comes along for the owner search.
    const auto candidates = usb::findAndroidMtpCandidates(text);
    // The first candidate is the Pixel in "20-1", with bus 20 and device 5. Bus 20 is 14 in
    // hexadecimal and the port is 1, which also explains its key, usb-14100000.
    EXPECT_EQ(candidates.first().block.deviceNode, "/dev/bus/usb/020/005");
}

TEST(UsbRegistryTest, BlockRulesAtTheirEdges)
{
    // One registry block and the candidate names it should give; an empty list means that the
    // block is rejected.
    struct Case {
        const char *what;
        QString block;
        QStringList names;   // names of the candidates
    };
    // Builds a single block around the given property lines. The location is fixed, and the node
    // name matters just to the case that has no properties to take a name from.
    auto block = [](const QString &properties, const QString &node = QStringLiteral("Device")) {
        return QStringLiteral("+-o %1@14100000  <class IOUSBHostDevice, id 0x1>\n  {\n%2  }\n").arg(node, properties);
    };
    // Vendor ids are decimal here and hexadecimal in the sysfs files: 6353 is 18d1 and 11427 is
    // 2ca3. In the last case the name keeps the "+-o " marker of the tree line.
    const QList<Case> cases = {
        {"an Android vendor id alone is not enough",
         block(QStringLiteral("    \"idVendor\" = 6353\n    \"USB Product Name\" = \"Gadget\"\n")), {}},
        {"a phone model needs a phone vendor id",
         block(QStringLiteral("    \"idVendor\" = 4660\n    \"USB Product Name\" = \"SM-A546B\"\n")), {}},
        {"a listed vendor id and a Redmi model, without Android words",
         block(QStringLiteral("    \"idVendor\" = 2717\n    \"USB Product Name\" = \"Redmi Note 12\"\n")),
         {QStringLiteral("Redmi Note 12")}},
        {"lan inside a word excludes",
         block(QStringLiteral("    \"USB Product Name\" = \"Planet Android\"\n")), {}},
        {"DJI vendor id with remote controller words",
         block(QStringLiteral("    \"idVendor\" = 11427\n    \"USB Product Name\" = \"Remote Controller\"\n")),
         {QStringLiteral("Remote Controller")}},
        {"DJI words without the DJI vendor id",
         block(QStringLiteral("    \"idVendor\" = 1234\n    \"USB Product Name\" = \"DJI RC\"\n")), {}},
        {"no properties at all: the node name",
         block(QString(), QStringLiteral("MTP Device")), {QStringLiteral("+-o MTP Device")}},
    };
    // Comparing whole name lists covers both directions: a missing candidate and an unwanted one
    // each make the lists differ.
    for (const Case &c : cases) {
        QStringList names;
        for (const auto &d : usb::parseAndroidMtpCandidates(c.block))
            names.append(d.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(UsbRegistryTest, ExclusiveOwnersSkipOurAdbAndTheSystemDrivers)
{
    // Two lines are added to the fixture. The first has a pid but no process name and gets the
    // general label; the second names Android Debug Bridge and yields no owner.
    const QList<UsbBlockingProcess> owners = usb::parseUsbExclusiveOwners(
        readFixture(QStringLiteral("ioreg_phones.txt")) +
        QStringLiteral("\"UsbExclusiveOwner\" = \"pid 55, \"\n\"usbexclusiveowner\" = \"PID 66, Android Debug Bridge\"\n"));
    ASSERT_EQ(owners.size(), 2);
    EXPECT_EQ(owners[0].label, "USB owner: Preview");
    EXPECT_EQ(owners[0].pid, 812);
    EXPECT_EQ(owners[1].label, "USB exclusive owner");
    EXPECT_EQ(owners[1].pid, 55);
}

TEST(UsbRegistryTest, PgrepLinesAreTrimmedAndSplitAtTheFirstSpace)
{
    // Two of these lines are dropped: "abc def" has no number in front, and "456" has no command
    // after it. The last command keeps "-psn 1", because later spaces belong to it.
    const auto matches = usb::parsePgrepOutput(
        QStringLiteral("   123 /usr/libexec/ptpcamerad   \n\n  \nabc def\n456\n789 /Applications/Preview.app/Contents/MacOS/Preview -psn 1\n"));
    ASSERT_EQ(matches.size(), 2);
    EXPECT_EQ(matches[0].pid, 123);
    EXPECT_EQ(matches[0].command, "/usr/libexec/ptpcamerad");
    EXPECT_EQ(matches[1].pid, 789);
    EXPECT_EQ(matches[1].command, "/Applications/Preview.app/Contents/MacOS/Preview -psn 1");
}

TEST(UsbRegistryTest, LocationIdsFollowBusAndPortPath)
{
    usb::SysfsUsbDevice d;
    d.busnum = 2;
    // The bus takes two hexadecimal digits and each port one, filled up with zeros to eight: 02,
    // 1, 3 and 0000.
    d.portPath = {1, 3};
    EXPECT_EQ(d.locationHex(), "02130000");
    // Port 16 is 10 in hexadecimal and needs two digits, so port 3 is widened as well: 02, 10, 03
    // and 00.
    d.portPath = {16, 3};   // a wide root hub: two digits per port keeps locations apart
    EXPECT_EQ(d.locationHex(), "02100300");
    // The device node uses decimal numbers padded to three digits, so bus 2 and device 7 give
    // 002/007.
    d.devnum = 7;
    EXPECT_EQ(d.deviceNode(), "/dev/bus/usb/002/007");
}

TEST(UsbRegistryTest, DeviceNodeHoldersAreFoundThroughProcFdLinks)
{
    QTemporaryDir proc;
    // Builds one process folder with its name file and numbered descriptor links. The targets need
    // not exist, because symlink() accepts a dangling link and the search has to go by the link
    // text.
    auto process = [&](int pid, const char *comm, const QStringList &targets) {
        const QString base = proc.path() + QLatin1Char('/') + QString::number(pid);
        writeFile(base + QStringLiteral("/comm"), QByteArray(comm) + '\n');
        QDir().mkpath(base + QStringLiteral("/fd"));
        int fd = 0;
        for (const QString &target : targets)
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                                QFile::encodeName(base + QStringLiteral("/fd/") + QString::number(fd++)).constData()),
                      0);
    };
    // The wanted node is the second descriptor, so the search has to look past the first. The next
    // two processes hold another device on the same bus and a terminal, and neither may be
    // reported.
    process(4242, "gvfsd-mtp", {QStringLiteral("socket:[123]"), QStringLiteral("/dev/bus/usb/001/007")});
    process(500, "webcam-app", {QStringLiteral("/dev/bus/usb/001/003")});
    process(77, "bash", {QStringLiteral("/dev/pts/0")});
    // The "self" entry is not a process number and has no descriptor folder here; the reader has
    // to pass over it.
    writeFile(proc.path() + QStringLiteral("/self/comm"), "x\n");

    const auto holders = usb::findDeviceNodeHolders(proc.path(), {QStringLiteral("/dev/bus/usb/001/007")});
    ASSERT_EQ(holders.size(), 1);
    EXPECT_EQ(holders[0].pid, 4242);
    EXPECT_EQ(holders[0].name, "gvfsd-mtp");
}

TEST(UsbRegistryTest, GioMountListGivesTheMountsOfOneScheme)
{
    // Drive and Volume lines carry no address, and the "MTP" in a Type line is not one either.
    // Asking the same text for two schemes shows that each answer leaves the other mounts out.
    const QString output = QStringLiteral(
        "Drive(0): SAMSUNG MZVLB512\n  Type: GProxyDrive (GProxyVolumeMonitorUDisks2)\n"
        "Volume(0): Pixel 7\n  Type: GProxyVolume (GProxyVolumeMonitorMTP)\n"
        "Mount(0): Pixel 7 -> mtp://Google_Pixel_7_28131FDH2000XY/\n  Type: GProxyMount (GProxyVolumeMonitorMTP)\n"
        "Mount(1): Canon EOS -> gphoto2://Canon_Inc._Canon_Digital_Camera/\n"
        "Mount(2): data -> file:///media/user/data\n");
    EXPECT_EQ(UsbDiagnosisPlatform::parseGioMountUris(output, QStringLiteral("mtp")),
              QStringList{QStringLiteral("mtp://Google_Pixel_7_28131FDH2000XY/")});
    EXPECT_EQ(UsbDiagnosisPlatform::parseGioMountUris(output, QStringLiteral("gphoto2")),
              QStringList{QStringLiteral("gphoto2://Canon_Inc._Canon_Digital_Camera/")});
}
