/*
 * Finds phones and DJI controllers in USB registry text, and the processes that may hold them. A
 * text is cut into device blocks, each block is read with regular expressions, and the result
 * passes exclusion, one-per-key and acceptance tests before it gets a display name. On Linux the
 * sysfs scan feeds the renderer, whose text then goes through the same parser, so a change to a
 * header or property pattern must be matched in the renderer. The remaining functions turn
 * registry owner lines, pgrep output and /proc descriptor links into pids with names. Nothing is
 * kept between calls except constant word lists and compiled patterns.
 */
#include "core/platform/usb_registry.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

#include <unistd.h>

namespace zelvo::usb {

namespace {

// Matches the start of a tree node after optional spaces and bars, as in "    | +-o
// Name@02130000". Property lines and braces do not match, which is how the splitter tells a new
// node from the contents of the current one.
const QRegularExpression &nodeHeaderPattern()
{
    static const QRegularExpression re(QStringLiteral("^\\s*[\\|\\s]*(?:\\+\\-o|[\\+\\-]o)\\s+"));
    return re;
}

// Returns the first capture of the first match, trimmed. The pattern must contain a group. A
// missing property and one holding only spaces both come back empty, so callers cannot tell them
// apart. Multiline mode lets ^ match at the start of each line in the block.
QString firstGroup(const QString &text, const QString &pattern)
{
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    const auto match = re.match(text);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

// Plain substring tests, in this order: "lan" also excludes any name with those three letters.
const QStringList &excludedKeywords()
{
    static const QStringList words = {
        QStringLiteral("iphone"),      QStringLiteral("ipad"),        QStringLiteral("ipod"),
        QStringLiteral("extreme"),     QStringLiteral("sandisk"),     QStringLiteral("mass storage"),
        QStringLiteral("flash drive"), QStringLiteral("external"),    QStringLiteral("ssd"),
        QStringLiteral("usb 2.0 hub"), QStringLiteral("usb 3.0 hub"), QStringLiteral(" card reader"),
        QStringLiteral("mateview"),    QStringLiteral("monitor"),     QStringLiteral("display"),
        QStringLiteral("keyboard"),    QStringLiteral("mouse"),       QStringLiteral("trackpad"),
        QStringLiteral("camera"),      QStringLiteral("webcam"),      QStringLiteral("audio"),
        QStringLiteral("headset"),     QStringLiteral("speaker"),     QStringLiteral("microphone"),
        QStringLiteral("ethernet"),    QStringLiteral("lan"),         QStringLiteral("dock"),
        QStringLiteral("hub"),
    };
    return words;
}

// One of these words in the vendor, product or node name is enough for acceptance, whatever the
// vendor id. The exclusion list is tested earlier and wins: "Samsung Portable SSD" is dropped for
// "ssd" although "samsung" is listed here.
const QStringList &androidWords()
{
    static const QStringList words = {
        QStringLiteral("android"), QStringLiteral("samsung"), QStringLiteral("xiaomi"), QStringLiteral("oneplus"),
        QStringLiteral("pixel"),   QStringLiteral("huawei"),  QStringLiteral("honor"),  QStringLiteral("oppo"),
        QStringLiteral("vivo"),    QStringLiteral("realme"),  QStringLiteral("adb interface"),
        QStringLiteral("mtp"),     QStringLiteral("ptp"),
    };
    return words;
}

// The ids are decimal because the registry text carries idVendor in decimal; sysfs writes the same
// number in hexadecimal, so its "04e8" is 1256 here. A match does not accept a device by itself,
// the product must also look like a phone model.
bool isAndroidVendorId(int id)
{
    static const QList<int> ids = {1256, 6353, 2717, 7603, 4817, 1949, 22803, 3415};
    return ids.contains(id);
}

// Expects lower-case text, since the patterns have no case-insensitive option. Word boundaries
// keep short forms such as "mi 11" or "v2250" from matching inside longer words. These forms are
// still too general to stand alone, so the caller combines them with a known vendor id.
bool looksLikePhoneModel(const QString &productLower)
{
    static const QList<QRegularExpression> patterns = [] {
        QList<QRegularExpression> list;
        for (const char *p : {"\\bsm-[a-z0-9]{4,}\\b", "\\bpixel\\b", "\\boneplus\\b", "\\bmi\\s?\\d", "\\bredmi\\b",
                              "\\brmx\\d{3,}\\b", "\\bcph\\d{3,}\\b", "\\bv\\d{3,}\\b", "\\bmoto\\b", "\\bmotorola\\b",
                              "\\bhuawei\\b", "\\bhonor\\b", "\\boppo\\b", "\\bvivo\\b"})
            list.append(QRegularExpression(QString::fromLatin1(p)));
        return list;
    }();
    return std::any_of(patterns.cbegin(), patterns.cend(),
                       [&](const QRegularExpression &re) { return re.match(productLower).hasMatch(); });
}

bool containsAny(const QString &text, const QStringList &words)
{
    return std::any_of(words.cbegin(), words.cend(), [&](const QString &w) { return text.contains(w); });
}

// Picks the most specific identity available. The serial stays the same when the phone moves to
// another port; the location keeps two phones of one model apart when they report no serial. With
// only a product, "Galaxy S23 (MTP)" becomes "usb-galaxy-s23-mtp-", and equal products then share
// one key.
QString keyFor(const RegistryBlock &b)
{
    if (!b.serial.isEmpty())
        return b.serial;
    if (!b.location.isEmpty())
        return QStringLiteral("usb-") + b.location;
    if (!b.product.isEmpty()) {
        static const QRegularExpression nonAlnum(QStringLiteral("[^a-z0-9]+"));
        return QStringLiteral("usb-") + b.product.toLower().replace(nonAlnum, QStringLiteral("-"));
    }
    return QStringLiteral("usb-unknown");
}

// A missing or unreadable file gives an empty string, which callers treat as an absent attribute.
// Trimming removes the line break that ends sysfs and comm values, without which they would not
// compare or print as plain names.
QString readAttribute(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

// Registry strings are quoted; a quote or line break inside would end the property early.
QString quotedValue(QString text)
{
    // The parser reads a value up to the next double quote. A product named 5" Tab is therefore
    // written as 5' Tab; unchanged, it would be read back as just 5.
    text.replace(QLatin1Char('"'), QLatin1Char('\''));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

// The order of the tests decides the result. A name containing the letters "rc" is kept first, so
// "DJI RC 2" survives even with vendor "dji", while "Katmai" gets the generic label. A blank name
// is returned as it came, before the vendor is looked at.
QString humanizeUsbDeviceNameWithVendor(const QString &name, const QString &vendor)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return name;
    const QString lower = trimmed.toLower();
    if (lower.contains(QStringLiteral("rc")))
        return trimmed;
    if (vendor.trimmed().toLower() == QStringLiteral("dji"))
        return QStringLiteral("DJI RC (undefined)");
    if (lower.contains(QStringLiteral("dji")) || lower.contains(QStringLiteral("katmai")))
        return QStringLiteral("DJI RC (undefined)");
    return name;
}

// Walks the lines with one open block at most. Lines before the first device header, or below a
// node of another class, belong to no block and are dropped.
QStringList splitRegistryDeviceBlocks(const QString &registryText)
{
    QStringList blocks;
    std::optional<QString> current;
    const QStringList lines = registryText.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (nodeHeaderPattern().match(line).hasMatch()) {
            if (current)
                blocks.append(*current);
            // Any node header closes the open block, not just that of another device. Otherwise
            // the properties of an interface listed below a phone would be read as the phone's
            // own.
            current.reset();
            if (line.contains(QStringLiteral("<class IOUSBHostDevice")))
                current = line + QLatin1Char('\n');
            continue;
        }
        if (current)
            current->append(line + QLatin1Char('\n'));
    }
    // The last device has no following header to close it, so it is added here.
    if (current)
        blocks.append(*current);
    return blocks;
}

// Where a property has several accepted names, the one that appears first in the block wins,
// whatever its place in the pattern.
RegistryBlock parseRegistryBlock(const QString &block)
{
    RegistryBlock b;
    b.vendor = firstGroup(block, QStringLiteral("\"(?:USB Vendor Name|kUSBVendorString)\"\\s*=\\s*\"([^\"]+)\""));
    b.serial = firstGroup(
        block, QStringLiteral("\"(?:USB Serial Number|Serial Number|kUSBSerialNumberString)\"\\s*=\\s*\"([^\"]+)\""));
    b.product = firstGroup(block, QStringLiteral("\"(?:USB Product Name|kUSBProductString)\"\\s*=\\s*\"([^\"]+)\""));
    bool ok = false;
    // An absent idVendor gives an empty string, the conversion fails, and vendorId stays unset
    // instead of becoming 0.
    const int vendorId = firstGroup(block, QStringLiteral("\"idVendor\"\\s*=\\s*(\\d+)")).toInt(&ok);
    if (ok)
        b.vendorId = vendorId;
    b.nodeName = firstGroup(block, QStringLiteral("^\\s*([^\\n@<{]+)@"));
    // An optional "0x" stays outside the capture, and lower-casing gives the same key whichever
    // letter case the text uses.
    b.location = firstGroup(block, QStringLiteral("\"locationID\"\\s*=\\s*(?:0x)?([0-9a-fA-F]+)")).toLower();
    b.deviceNode = firstGroup(block, QStringLiteral("\"USB Device Node\"\\s*=\\s*\"([^\"]+)\""));
    return b;
}

// Accepts a block in three ways: by an Android word, by a known vendor id together with a
// phone-like product, or by the controller's vendor id together with a matching name. Text without
// device blocks gives an empty list.
QList<RegistryCandidate> findAndroidMtpCandidates(const QString &registryText)
{
    QList<RegistryCandidate> result;
    QSet<QString> seenKeys;
    for (const QString &block : splitRegistryDeviceBlocks(registryText)) {
        if (block.trimmed().isEmpty())
            continue;
        const RegistryBlock b = parseRegistryBlock(block);
        const QString haystack = (b.vendor + QLatin1Char(' ') + b.product + QLatin1Char(' ') + b.nodeName).toLower().trimmed();
        const QString productLower = b.product.toLower();
        if (b.vendor.toLower().contains(QStringLiteral("apple")) || containsAny(haystack, excludedKeywords()))
            continue;
        // The key is claimed after the exclusion test but before the acceptance tests. An excluded
        // device therefore cannot hide another one with its key, while the first block that gets
        // this far settles the matter for later blocks with the same key.
        const QString key = keyFor(b);
        if (seenKeys.contains(key))
            continue;
        seenKeys.insert(key);

        const bool androidWordsFound = containsAny(haystack, androidWords());
        // This path catches phones that name only their model: idVendor 1256 with product
        // "SM-S911B" contains no Android word, yet passes both halves of this test.
        const bool knownVendorModel = b.vendorId && isAndroidVendorId(*b.vendorId) && looksLikePhoneModel(productLower);
        const bool djiController =
            b.vendorId && *b.vendorId == 11427 &&
            (haystack.contains(QStringLiteral("dji")) || haystack.contains(QStringLiteral("katmai")) ||
             productLower.contains(QStringLiteral("dji rc")) || productLower.contains(QStringLiteral("rc 2")) ||
             productLower.contains(QStringLiteral("rc2")) || productLower.contains(QStringLiteral("remote controller")));
        if (!androidWordsFound && !knownVendorModel && !djiController)
            continue;

        QString name = b.product;
        // Each fallback is used only while the name is still empty, so the order of this list is
        // the order of preference.
        for (const QString *fallback : {&b.nodeName, &b.vendor, &b.serial}) {
            if (name.isEmpty())
                name = *fallback;
        }
        if (name.isEmpty())
            name = QStringLiteral("USB device");
        name = humanizeUsbDeviceNameWithVendor(name, b.vendor);
        result.append({IoregAndroidMtpDevice{key, b.serial, name}, b});
    }
    return result;
}

QList<IoregAndroidMtpDevice> parseAndroidMtpCandidates(const QString &registryText)
{
    QList<IoregAndroidMtpDevice> devices;
    for (const auto &candidate : findAndroidMtpCandidates(registryText))
        devices.append(candidate.device);
    return devices;
}

std::optional<UsbBlockingProcess> exclusiveOwnerBlocker(int pid, const QString &ownerName)
{
    const QString name = ownerName.trimmed();
    // "adb" is compared as a whole and the other names as substrings, so a program called "adbfs"
    // is still reported while "AppleUSBHostFamily" is not.
    const QString lower = name.toLower();
    // Our own adb, and the drivers that always own the device, hold nothing the user could free.
    if (lower == QStringLiteral("adb") || lower.contains(QStringLiteral("android debug bridge")) ||
        lower.contains(QStringLiteral("appleusb")) || lower.contains(QStringLiteral("iousb")))
        return std::nullopt;
    return UsbBlockingProcess{name.isEmpty() ? QStringLiteral("USB exclusive owner") : QStringLiteral("USB owner: ") + name,
                              pid};
}

QList<UsbBlockingProcess> parseUsbExclusiveOwners(const QString &registryText)
{
    // The name ends at a quote or an opening bracket: "pid 512, ptpcamerad" gives 512 and
    // "ptpcamerad". The search covers the whole text, so owners of devices that are not phone
    // candidates are returned too.
    static const QRegularExpression re(QStringLiteral("UsbExclusiveOwner\"\\s*=\\s*\"pid\\s+(\\d+),\\s*([^\"(]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    QList<UsbBlockingProcess> owners;
    QSet<int> seen;
    auto it = re.globalMatch(registryText);
    while (it.hasNext()) {
        const auto match = it.next();
        bool ok = false;
        const int pid = match.captured(1).toInt(&ok);
        if (!ok || seen.contains(pid))
            continue;
        // The pid is marked before the owner is judged, so the first line for a pid decides even
        // when that owner is filtered out.
        seen.insert(pid);
        if (auto blocker = exclusiveOwnerBlocker(pid, match.captured(2)))
            owners.append(*blocker);
    }
    return owners;
}

QList<PgrepMatch> parsePgrepOutput(const QString &output)
{
    QList<PgrepMatch> matches;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        // Trimming first matters for padded pids: with a leading space the first space would be at
        // index 0 and the line would be skipped. "812 /usr/bin/gvfsd-mtp --spawner" splits into
        // 812 and the rest; a line with a pid alone is ignored.
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const int space = line.indexOf(QLatin1Char(' '));
        if (space <= 0)
            continue;
        bool ok = false;
        const int pid = line.left(space).toInt(&ok);
        if (!ok)
            continue;
        matches.append({pid, line.mid(space + 1).trimmed()});
    }
    return matches;
}

// ---- Linux --------------------------------------------------------------------------------

QString SysfsUsbDevice::locationHex() const
{
    // macOS packs the bus into the top byte and one port per nibble; ports above 15 (large root
    // hubs) take two digits each so that two devices never share a location.
    const bool wide = std::any_of(portPath.cbegin(), portPath.cend(), [](int p) { return p > 15; });
    // Bus 2 with ports 1 and 3 gives "02" and "13", padded on the right to "02130000". Ports 1 and
    // 17 use two digits each and give "02011100". Results longer than eight digits are not cut.
    QString ports;
    for (int port : portPath)
        ports += QString::number(port, 16).rightJustified(wide ? 2 : 1, QLatin1Char('0'));
    QString hex = QString::number(busnum & 0xff, 16).rightJustified(2, QLatin1Char('0')) + ports;
    if (hex.size() < 8)
        hex = hex.leftJustified(8, QLatin1Char('0'));
    return hex;
}

// findDeviceNodeHolders compares this text with link targets character by character, so the
// three-digit padding has to match the names under /dev/bus/usb.
QString SysfsUsbDevice::deviceNode() const
{
    return QStringLiteral("/dev/bus/usb/%1/%2")
        .arg(busnum, 3, 10, QLatin1Char('0'))
        .arg(devnum, 3, 10, QLatin1Char('0'));
}

QList<SysfsUsbDevice> scanSysfsUsbDevices(const QString &devicesRoot)
{
    QList<SysfsUsbDevice> devices;
    const QDir root(devicesRoot);
    const QStringList entries = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString &entry : entries) {
        if (entry.contains(QLatin1Char(':')))
            continue;   // an interface of a device, not a device
        const QString base = root.filePath(entry) + QLatin1Char('/');
        bool okVendor = false;
        // The idVendor file marks an entry as a device, and its value is hexadecimal without a
        // prefix. Entries where it is missing or unreadable are skipped.
        const int idVendor = readAttribute(base + QStringLiteral("idVendor")).toInt(&okVendor, 16);
        if (!okVendor)
            continue;
        SysfsUsbDevice d;
        d.sysName = entry;
        d.idVendor = idVendor;
        bool ok = false;
        const int idProduct = readAttribute(base + QStringLiteral("idProduct")).toInt(&ok, 16);
        // -1 records an unknown product id, and the renderer then leaves that property out.
        d.idProduct = ok ? idProduct : -1;
        d.manufacturer = readAttribute(base + QStringLiteral("manufacturer"));
        d.product = readAttribute(base + QStringLiteral("product"));
        d.serial = readAttribute(base + QStringLiteral("serial"));
        d.busnum = readAttribute(base + QStringLiteral("busnum")).toInt();
        d.devnum = readAttribute(base + QStringLiteral("devnum")).toInt();
        // "2-1.3": bus 2, port 1, then port 3 of the hub behind it; "usb2" is the root hub.
        const int dash = entry.indexOf(QLatin1Char('-'));
        if (dash > 0) {
            // The folder name supplies the bus only when the busnum file gave nothing usable.
            if (d.busnum == 0)
                d.busnum = entry.left(dash).toInt();
            for (const QString &port : entry.mid(dash + 1).split(QLatin1Char('.')))
                d.portPath.append(port.toInt());
        } else if (d.busnum == 0 && entry.startsWith(QStringLiteral("usb"))) {
            d.busnum = entry.mid(3).toInt();
        }
        devices.append(d);
    }
    // Ports are compared as numbers, so "1-2" comes before "1-10", which the name order of the
    // folder listing gets wrong. A shorter path sorts before its extensions, so a hub precedes the
    // devices behind it.
    std::sort(devices.begin(), devices.end(), [](const SysfsUsbDevice &a, const SysfsUsbDevice &b) {
        if (a.busnum != b.busnum)
            return a.busnum < b.busnum;
        return a.portPath < b.portPath;
    });
    return devices;
}

QString renderRegistryText(const QList<SysfsUsbDevice> &devices)
{
    QString text;
    text += QStringLiteral("+-o Root  <class IORegistryEntry, id 0x100000100, retain 10>\n");
    quint64 entryId = 0x100000200;
    for (const SysfsUsbDevice &d : devices) {
        QString nodeName = d.product.isEmpty() ? QStringLiteral("USB device") : d.product;
        static const QRegularExpression unsafe(QStringLiteral("[@<{\\n\\r]"));
        // These characters end the node name or its line in the parser's pattern, so a product
        // containing one would be cut short in the header.
        nodeName.replace(unsafe, QStringLiteral(" "));
        // Depth follows the number of ports: "2-1.3" has two, which gives six spaces, the last two
        // of which the header replaces with a bar and a space.
        const QString indent = QString(2 + 2 * d.portPath.size(), QLatin1Char(' '));
        // All four values go into one arg call, which fills the places in a single pass. With
        // chained calls, a product name containing "%3" would be taken for a place to fill.
        text += QStringLiteral("%1+-o %2@%3  <class IOUSBHostDevice, id 0x%4, registered, matched, active, busy 0 (0 ms), retain 20>\n")
                    .arg(indent.left(indent.size() - 2) + QStringLiteral("| "), nodeName, d.locationHex(),
                         QString::number(entryId++, 16));
        const QString prop = indent + QStringLiteral("    ");
        text += indent + QStringLiteral("  {\n");
        if (d.idProduct >= 0)
            text += prop + QStringLiteral("\"idProduct\" = %1\n").arg(d.idProduct);
        if (!d.manufacturer.isEmpty())
            text += prop + QStringLiteral("\"USB Vendor Name\" = %1\n").arg(quotedValue(d.manufacturer));
        if (!d.product.isEmpty())
            text += prop + QStringLiteral("\"USB Product Name\" = %1\n").arg(quotedValue(d.product));
        if (!d.serial.isEmpty())
            text += prop + QStringLiteral("\"USB Serial Number\" = %1\n").arg(quotedValue(d.serial));
        text += prop + QStringLiteral("\"idVendor\" = %1\n").arg(d.idVendor);
        text += prop + QStringLiteral("\"USB Address\" = %1\n").arg(d.devnum);
        text += prop + QStringLiteral("\"locationID\" = 0x%1\n").arg(d.locationHex());
        text += prop + QStringLiteral("\"USB Device Node\" = %1\n").arg(quotedValue(d.deviceNode()));
        text += indent + QStringLiteral("  }\n");
        text += indent + QStringLiteral("  \n");
    }
    return text;
}

// With no nodes to look for, it returns before touching procRoot. A process that ends during the
// scan does no harm: its folder lists nothing or its links fail to read, and it is passed over.
QList<DeviceNodeHolder> findDeviceNodeHolders(const QString &procRoot, const QSet<QString> &nodes)
{
    QList<DeviceNodeHolder> holders;
    if (nodes.isEmpty())
        return holders;
    const QDir root(procRoot);
    QList<int> pids;
    for (const QString &entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (ok && pid > 0)
            pids.append(pid);
    }
    // Sorting as numbers puts pid 90 before pid 1000, unlike the text order of the folder listing.
    std::sort(pids.begin(), pids.end());
    for (int pid : pids) {
        const QString fdDir = root.filePath(QString::number(pid)) + QStringLiteral("/fd");
        const QDir fds(fdDir);
        for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QByteArray linkPath = QFile::encodeName(fds.filePath(fd));
            char target[512];
            // readlink adds no terminating zero, so the returned length bounds the string below. A
            // target longer than 511 bytes is cut.
            const ssize_t length = ::readlink(linkPath.constData(), target, sizeof(target) - 1);
            if (length <= 0)
                continue;
            const QString node = QFile::decodeName(QByteArray(target, int(length)));
            if (!nodes.contains(node))
                continue;
            holders.append({pid, readAttribute(root.filePath(QString::number(pid)) + QStringLiteral("/comm")), node});
            // One open node is enough to name the process; stopping here keeps a pid with several
            // descriptors from being listed again.
            break;
        }
    }
    return holders;
}

} // namespace zelvo::usb
