/*
 * Reads and changes a phone's storage over MTP in one of two ways: through the helper process
 * mtp_bridge, or through a folder where the system has mounted the phone. The prefix of a device's
 * id decides which, and an operation on a bridge device first awaits _canUseNativeBridge, because
 * that call fills in the path _runBridge needs. A bridge command then passes from _runBridge
 * (retries) to _runBridgeSerialized (one run at a time) and _runBridgeOnce (process, time limit,
 * decoding). Work on a mount goes through onMount to a lane named after the device id. Both ways
 * share one process-wide MtpState holding the bridge path, the queue and the test settings.
 */
#include "core/transports/mtp_transport.h"

#include "core/errors/app_error.h"
#include "core/errors/process_start_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "core/transports/adb_transport.h"
#include "core/transports/device_limits.h"
#include "core/transports/mtp_mount_files.h"
#include "core/transports/mtp_mount_worker.h"
#include "core/transports/native_tool_staging.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <deque>

#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {

namespace {

// A device id is one of these prefixes followed by what selects the phone: the serial (or the
// bridge's own id when there is no serial), the mount's path, or that path in base64url. The
// prefix is later cut off by its length, so "mtp-native:ZB1" becomes "ZB1".
const QString kNativePrefix = QStringLiteral("mtp-native:");
const QString kFsPrefix = QStringLiteral("mtp-fs:");
const QString kWpdPrefix = QStringLiteral("mtp-wpd:");
// 86,400,000 ms, which still fits an int. It stands for "no limit" in the probe, the compiler run
// and the search for clang, and unlike the other limits it is not scaled.
constexpr int kUnboundedMs = 24 * 60 * 60 * 1000;

// Bridge runs wait here for their turn: first come, first served, and a run that fails still hands
// the turn on, so one broken run never stalls the ones behind it.
struct BridgeLane {
    // Stays true while the turn passes from one run to the next; releaseLane clears it only when
    // nobody is waiting.
    bool busy = false;
    // Suspended runs, the next one at the front. Each handle is taken out before it is resumed,
    // since a coroutine may be resumed only once per suspension.
    std::deque<std::coroutine_handle<>> waiting;
};

// Held once for the whole process, so all MtpTransport objects use the same bridge, queue and
// settings. The start values of 100, 1500 and 220 are repeated in resetForTesting and have to be
// changed in both places.
struct MtpState {
    // Empty until a bridge has been found. Once set it is not checked again, and _runBridge throws
    // StateError while it is empty.
    std::optional<QString> nativeBridgePath;
    // Makes the search for a bridge a single attempt: after a failed one, later operations go
    // straight to the mounts instead of staging or compiling again.
    bool nativeBridgeAttempted = false;
    std::optional<QString> clangPath;
    BridgeLane lane;
    // Counts runs that were started and have ended, failed ones and each retry included. A run
    // dropped while it waited for its turn is not counted.
    int completedRuns = 0;

    // Goes before the environment variable and the search, and is taken as it is, without a look
    // at whether the file exists.
    std::optional<QString> bridgePathOverride;
    std::optional<QStringList> mountContainersOverride;
    // Applied by scaled() to bridge limits and mount limits alike: 50 turns a 12000 ms limit into
    // 6000 ms.
    int timeLimitScalePercent = 100;
    // The wait before a put is repeated is this value as it stands. For other subcommands the next
    // field is multiplied by the number of the attempt that failed, giving 220 ms and then 440 ms.
    int putRetryWaitMs = 1500;
    int stepRetryWaitMs = 220;
    MtpTransport::AdbDeviceLister adbLister;
    // Times come from the monotonic clock, so a change of the computer's date cannot make an
    // answer look newer or older. Only bridge runs that ended with exit code 0 are entered.
    QHash<QString, qint64> lastAnsweredMs; // device selector -> steady clock ms
    QList<PendingDevice> heldDevices;      // from the last device listing
    bool mountRefusesReplacingRename = false;
    std::function<void(int)> mountStepHook;
};

MtpState &state()
{
    // Built at the first call, which the language guarantees to happen once even when threads race
    // for it.
    static MtpState s;
    return s;
}

// Awaiting this takes the lane at once when it is free and otherwise suspends the caller at the
// end of the queue. Every completed wait must be matched by exactly one releaseLane, or the runs
// behind it wait forever. There is no lock here, so waiting and releasing belong on one thread.
struct LaneTurn {
    BridgeLane &lane;
    bool await_ready() const noexcept
    {
        // The lane is marked busy in the same step that finds it free, so no other run can get in
        // between. The method can be const because the lane is held by reference.
        if (!lane.busy) {
            lane.busy = true;
            return true;
        }
        return false;
    }
    // A resumed waiter owns the turn already: busy was not cleared when the turn was passed on,
    // which is why await_resume has nothing to do.
    void await_suspend(std::coroutine_handle<> handle) { lane.waiting.push_back(handle); }
    void await_resume() const noexcept {}
};

// The turn passes straight to the next waiter (the lane stays busy); it resumes from the event
// loop, not inside the finishing run's stack.
void releaseLane(BridgeLane &lane)
{
    if (lane.waiting.empty()) {
        lane.busy = false;
        return;
    }
    // With A running and B and C waiting, A's release takes B out and leaves busy set. A run D
    // that arrives before B has been resumed therefore queues behind C instead of overtaking B.
    const std::coroutine_handle<> next = lane.waiting.front();
    lane.waiting.pop_front();
    QTimer::singleShot(0, QCoreApplication::instance(), [next] { next.resume(); });
}

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

void logErrorEntry(const QString &source, const QString &error)
{
    StartupDiagnostics::instance().logError(source, error);
}

// An empty argument list gives an empty name. It matches no subcommand, so the general values
// apply to it: three attempts and 40000 ms.
QString subcommandOf(const QStringList &arguments)
{
    return arguments.isEmpty() ? QString() : arguments.first();
}

// Multiplies in 64 bits and divides last, so a large percentage does not overflow and a small one
// does not round to nothing: 12000 at 5 percent is 60000 / 100 = 600. Fractions of a millisecond
// are cut off.
int scaled(int ms)
{
    return static_cast<int>(static_cast<qint64>(ms) * state().timeLimitScalePercent / 100);
}

// Breaks at CRLF, LF or a lone CR; CRLF stands first in the pattern so that it counts as one
// break. The text " a\r\n\r\nb " gives "a" and "b". Trimming also removes blanks at the ends of a
// name.
QStringList nonEmptyTrimmedLines(const QString &text)
{
    QStringList lines;
    for (const QString &line : text.split(QRegularExpression(QStringLiteral("\r?\n|\r")))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return lines;
}

// A JSON null becomes an invalid QVariant, but its key stays in the map, so contains() still
// reports it while textValue() gives an empty string for it.
QVariantMap objectAsTextMap(const QJsonObject &object)
{
    QVariantMap map;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue v = it.value();
        map.insert(it.key(), v.isNull() || v.isUndefined() ? QVariant() : v.toVariant());
    }
    return map;
}

// A missing key, a null and an empty text all come back as an empty string. Numbers are turned
// into text, so an id of 5 reads as "5".
QString textValue(const QVariantMap &map, const QString &key)
{
    const QVariant v = map.value(key);
    if (!v.isValid() || v.isNull())
        return {};
    return v.toString();
}

// Tells a device object from other JSON in the tools' output. An empty id passes here and is
// sorted out in _devicesFromEntries when there is no serial either.
bool hasNonNullId(const QJsonObject &object)
{
    return object.contains(QStringLiteral("id")) && !object.value(QStringLiteral("id")).isNull();
}

// Ignores trailing and doubled slashes: "/a/b//" gives "b". A path made of slashes alone has no
// segment and is returned unchanged.
QString lastNonEmptySegment(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

// gvfs names a phone's folder "mtp:host=<vendor>_<model>_<serial>"; people know it as
// "<vendor> <model>", which is also what matches the same phone's ADB name.
QString mountLabel(const QString &path)
{
    const QString name = lastNonEmptySegment(path);
    // Volumes that gvfs did not mount carry a plain name, which is shown as it is.
    if (!name.startsWith(QStringLiteral("mtp:host=")))
        return name;
    // "mtp:host=" has 9 characters. "mtp:host=Google_Pixel_8_ZB1" gives the parts Google, Pixel, 8
    // and ZB1, and without the last one the label "Google Pixel 8".
    QStringList parts = name.mid(9).split(QLatin1Char('_'), Qt::SkipEmptyParts);
    // A single part is kept, since dropping it would leave no label at all.
    if (parts.size() >= 2)
        parts.removeLast();
    const QString label = parts.join(QLatin1Char(' ')).trimmed();
    return label.isEmpty() ? name : label;
}

// The root "/" is kept, because removing its slash would leave an empty path. Only one slash goes,
// so "a//" becomes "a/".
QString withoutOneTrailingSlash(QString path)
{
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString detectedButUnreadableMessage()
{
    return QStringLiteral("MTP_DETECTED_BUT_UNREADABLE: MTP device detected but cannot be accessed. "
                          "Another app or system process may be locking USB access.");
}

// Used both to recognise a gvfs folder below a mount container and to pick the mounts whose names
// can be compared with serials.
QString gvfsMountPrefix()
{
    return QStringLiteral("mtp:host=");
}

// Copies the test settings into the options on the calling side, so work that is already queued
// keeps the values it was given. The gate is left empty; callers that wait with a limit set their
// own. Throws ArgumentError for a device that has no mount path.
mtpmount::Options mountOptions(const Device &device)
{
    mtpmount::Options options;
    options.mountRoot = MtpTransport::_extractFsRoot(device);
    options.refuseReplacingRename = state().mountRefusesReplacingRename;
    options.stepHook = state().mountStepHook;
    return options;
}

// Limits for work on a mounted phone, as for the same work over the bridge. A copy gets a second
// more for every MiB, so a large KMZ over a slow phone is not cut short.
constexpr int kMountStepLimitMs = 12000;
// Used for work that visits many entries: listing folders, scanning for missions and repairing a
// group.
constexpr int kMountListLimitMs = 40000;
// The base to which mountCopyLimitMs adds a second for each whole MiB.
constexpr int kMountCopyLimitMs = 15000;

// A started MiB adds nothing: 1,500,000 bytes is one whole MiB and gives 15000 + 1000 = 16000 ms,
// while 5 MiB gives 20000 ms. Sizes above four times the largest device file are counted as that
// much, which puts a ceiling on the wait.
int mountCopyLimitMs(qint64 bytes)
{
    return kMountCopyLimitMs + static_cast<int>(std::min<qint64>(bytes, MtpTransport::kMaxDeviceFileBytes * 4) / (1024 * 1024)) * 1000;
}

// Work on a mounted phone runs on that mount's own lane, never on the UI thread: a mount that
// stops answering (a hung gvfs) holds up that phone's work only, and the caller gets a
// TimeoutError (MountTimeout) after the limit.
template<typename T>
QCoro::Task<T> onMount(Device device, int limitMs, QString what, std::function<T()> work,
                       std::shared_ptr<mtpmount::MountGate> gate = {})
{
    // runOnMount needs a gate in any case: the lane asks it before starting the work, and a
    // timeout abandons it. A gate made here lets queued work be dropped but cannot stop work that
    // has begun; for that the caller passes one its work checks too.
    if (!gate)
        gate = std::make_shared<mtpmount::MountGate>();
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto running = mtpmount::runOnMount<T>(device.id, scaled(limitMs), std::move(what), std::move(gate), std::move(work));
    // The lane is named after device.id, so two operations on the same phone run one after the
    // other while other phones are not held up.
    co_return co_await std::move(running);
}

// A path inside a mounted phone that is reached without following a link.
bool plainInMount(const Device &device, const QString &resolved)
{
    // crossesLink is also true for a path that is not below the mount root, so such a path is
    // refused in the same way as a link.
    if (!mtpmount::crossesLink(MtpTransport::_extractFsRoot(device), resolved))
        return true;
    logLine(QStringLiteral("[MTP] a link inside the phone storage is not followed: ") + resolved);
    return false;
}

// Whether path is a file (kind "file") or a folder ("dir"): the bridge's answer for a native
// device, the mount itself otherwise.
QCoro::Task<bool> pathExistsAs(Device device, QString path, QString kind)
{
    // A native device without a usable bridge falls through to the mount branch, where
    // _extractFsRoot has no path for it and throws ArgumentError. The other operations that branch
    // like this end the same way.
    if (device.id.startsWith(kNativePrefix)) {
        const bool native = co_await MtpTransport::_canUseNativeBridge();
        if (native) {
            const QStringList arguments{QStringLiteral("exists"), MtpTransport::_nativeSerial(device), path, kind};
            const ProcessOutcome outcome = co_await MtpTransport::_runBridge(arguments);
            // The exit code is not looked at: without a line that is a number the result is empty,
            // which does not equal 1, so a failed run answers false.
            co_return MtpTransport::_extractLastIntLine(outcome.standardOutput) == 1;
        }
    }
    // Everything the work needs is captured by value, here and in the other mount operations:
    // after a timeout this coroutine is gone while the work may still be running on the lane.
    auto mountWork = onMount<bool>(device, kMountStepLimitMs, QStringLiteral("looking for ") + path, [device, path, kind] {
        const QString resolved = MtpTransport::_resolveFilesystemPath(device, path);
        if (!plainInMount(device, resolved))
            return false;
        // QFileInfo follows links when it is asked for a type, so the link test has to come first.
        const QFileInfo info(resolved);
        return kind == QStringLiteral("dir") ? info.isDir() : info.isFile();
    });
    co_return co_await std::move(mountWork);
}

// The switch has no default label, so compilers that check enum switches can warn when a state is
// added and not handled. unknown, and any value outside the enum, ends at the last return.
MtpReplaceState fromMountState(mtpmount::GroupState s)
{
    switch (s) {
    case mtpmount::GroupState::untouched: return MtpReplaceState::untouched;
    case mtpmount::GroupState::old: return MtpReplaceState::old;
    case mtpmount::GroupState::fresh: return MtpReplaceState::fresh;
    case mtpmount::GroupState::unknown: break;
    }
    return MtpReplaceState::unknown;
}

// What a failed run says to the user: the bridge's own reason. libmtp's and libusb's lines on
// the same stream ("inep: usb_get_endpoint_status(): No such device", "ERROR: Could not close
// session!") are for the log, which has the whole text already.
QString bridgeReason(const QString &standardError)
{
    // Keeps the lines that begin with "mtp_bridge: " and joins them in their order.
    QStringList own;
    for (const QString &line : nonEmptyTrimmedLines(standardError)) {
        if (line.startsWith(QStringLiteral("mtp_bridge: ")))
            own << line;
    }
    // When the bridge wrote no line of its own, for example because it crashed, the whole stream
    // is the reason. The result is empty when the stream was, and callers such as _runBridgeStrict
    // then put in a general message.
    return own.isEmpty() ? standardError.trimmed() : own.join(QLatin1Char('\n'));
}

// Searches from the end, so the last state line decides when there are several. The line has to
// match completely, and the bridge's word "new" is called fresh here. No state line means unknown,
// which makes replaceFiles ask for a repair.
MtpReplaceState stateFromAnswer(const QString &output)
{
    const QStringList lines = nonEmptyTrimmedLines(output);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (*it == QStringLiteral("state new"))
            return MtpReplaceState::fresh;
        if (*it == QStringLiteral("state old"))
            return MtpReplaceState::old;
        if (*it == QStringLiteral("state untouched"))
            return MtpReplaceState::untouched;
        if (*it == QStringLiteral("state unknown"))
            return MtpReplaceState::unknown;
    }
    return MtpReplaceState::unknown;
}

// Zero and negative seconds mean that no time is known, which also covers fields missing from the
// bridge's answer, since those read as 0.
std::optional<QDateTime> timeFromSeconds(qint64 seconds)
{
    if (seconds <= 0)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toLocalTime();
}

#ifdef Q_OS_MACOS
// Read by _findNativeBridge before it looks for the source and a compiler.
constexpr bool kBuildsBridgeAtRunTime = true;
#else
// On Linux the bridge is built with the program; there is nothing to compile at run time.
constexpr bool kBuildsBridgeAtRunTime = false;
#endif


} // namespace

// ===================================================================== test seams

void MtpTransport::setBridgePathOverride(std::optional<QString> path) { state().bridgePathOverride = std::move(path); }
// An empty list is not the same as no override: the list makes discovery look nowhere, while no
// value goes back to the environment variable and the system's folders.
void MtpTransport::setMountContainerFoldersOverride(std::optional<QStringList> folders)
{
    state().mountContainersOverride = std::move(folders);
}
// Applies to limits computed after the call; a run that has started keeps its own. The 300 ms
// grace of a bridge run is not scaled.
void MtpTransport::setTimeLimitScalePercent(int percent) { state().timeLimitScalePercent = percent; }
void MtpTransport::setRetryWaitsMs(int putWaitMs, int stepWaitMs)
{
    state().putRetryWaitMs = putWaitMs;
    state().stepRetryWaitMs = stepWaitMs;
}
// An empty function brings back the real listing through AdbTransport.
void MtpTransport::setAdbDeviceLister(AdbDeviceLister lister) { state().adbLister = std::move(lister); }
void MtpTransport::setMountRefusesReplacingRename(bool refuses) { state().mountRefusesReplacingRename = refuses; }
// Passed on when mountOptions is next called, so a hook set later does not reach a replace that is
// already queued.
void MtpTransport::setMountReplaceStepHook(std::function<void(int)> hook) { state().mountStepHook = std::move(hook); }
int MtpTransport::completedBridgeRuns() { return state().completedRuns; }
// False for mounted phones, since only bridge runs record when a phone answered. The limit is
// inclusive: with an answer at 10000 and ms = 500 it holds at 10500 and no longer at 10501.
bool MtpTransport::answeredWithinMs(const Device &device, int ms)
{
    if (!device.id.startsWith(kNativePrefix))
        return false;
    const auto it = state().lastAnsweredMs.constFind(_nativeSerial(device));
    if (it == state().lastAnsweredMs.cend())
        return false;
    // Has to be the clock _runBridgeOnce stores, as times of different clocks cannot be
    // subtracted.
    const qint64 now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    return now - *it <= ms;
}
// Reports what is known so far and starts no search, so it is empty until _canUseNativeBridge has
// found a bridge.
std::optional<QString> MtpTransport::nativeBridgePath() { return state().nativeBridgePath; }

// The lane is left as it is: a run in progress still has to release it, and the coroutines waiting
// in it would never be resumed if it were emptied.
void MtpTransport::resetForTesting()
{
    MtpState &s = state();
    s.heldDevices.clear();
    s.nativeBridgePath.reset();
    s.nativeBridgeAttempted = false;
    s.clangPath.reset();
    s.completedRuns = 0;
    s.bridgePathOverride.reset();
    s.mountContainersOverride.reset();
    s.timeLimitScalePercent = 100;
    s.putRetryWaitMs = 1500;
    s.stepRetryWaitMs = 220;
    s.adbLister = nullptr;
    s.mountRefusesReplacingRename = false;
    s.mountStepHook = nullptr;
    s.lastAnsweredMs.clear();
}

// ===================================================================== pure helpers

QString MtpTransport::_nativeSerial(const Device &device)
{
    // Cuts by length without testing the prefix, so callers check startsWith(kNativePrefix) first.
    // On another kind of id the result would be a meaningless tail.
    return device.id.mid(kNativePrefix.size());
}

// Finds the array among log lines in two ways: first a single line in brackets, searched from the
// end, then an array spread over several lines at the end of the text. The text as a whole would
// not parse, since libmtp writes to the same streams. Gives no value when neither way finds an
// array.
std::optional<QJsonArray> MtpTransport::_extractJsonArray(const QString &fullText)
{
    // Bounded and linear: at most a fixed number of candidates are decoded, each once.
    const QString text = fullText.size() > kMaxBridgeAnswerBytes ? fullText.left(kMaxBridgeAnswerBytes) : fullText;
    // Trailing text after the closing bracket counts as an error here, and a valid object is
    // refused because it is not an array.
    const auto decode = [](QStringView candidate) -> std::optional<QJsonArray> {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(candidate.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && doc.isArray())
            return doc.array();
        return std::nullopt;
    };
    const QStringList lines = nonEmptyTrimmedLines(text);
    int tries = 0;
    // Only lines in brackets count towards the 16 tries, so any number of log lines can stand
    // between them.
    for (auto it = lines.crbegin(); it != lines.crend() && tries < 16; ++it) {
        if (!it->startsWith(QLatin1Char('[')) || !it->endsWith(QLatin1Char(']')))
            continue;
        ++tries;
        if (auto array = decode(*it))
            return array;
    }
    // An array spread over lines and ending the text: walk back from its last "]" to the "["
    // that closes the bracket count (brackets inside strings are rare in these answers; a
    // wrong guess only costs one more candidate).
    const QStringView trimmed = QStringView(text).trimmed();
    // The second way needs the array to be the last thing in the text; with log lines behind it
    // there is no result.
    if (!trimmed.endsWith(QLatin1Char(']')))
        return std::nullopt;
    QList<qsizetype> starts;
    qsizetype depth = 0;
    // For [ {"a":[1]} ] the walk from the end counts 1, 2, then 1 at the inner "[" and 0 at the
    // outer one, which is the start. The text ends in "]", so the depth is at least 1 before the
    // first "[" is met and cannot go below 0.
    for (qsizetype i = trimmed.size() - 1; i >= 0; --i) {
        const QChar ch = trimmed.at(i);
        if (ch == QLatin1Char(']')) {
            ++depth;
        } else if (ch == QLatin1Char('[') && --depth == 0) {
            starts << i;
            break;
        }
    }
    // Adds further opening brackets from right to left until there are four candidates in all. At
    // position 0 the search ends by hand: continuing from -1 would mean the last character again
    // and the loop would not end.
    for (qsizetype at = trimmed.lastIndexOf(QLatin1Char('[')); at >= 0 && starts.size() < 4;
         at = at == 0 ? -1 : trimmed.lastIndexOf(QLatin1Char('['), at - 1)) {
        if (!starts.contains(at))
            starts << at;
    }
    // The bracket found by counting is tried first, then the guesses.
    for (qsizetype at : starts) {
        if (auto array = decode(trimmed.mid(at)))
            return array;
    }
    return std::nullopt;
}

// Decodes each line on its own, so bytes that are not valid UTF-8 cost one line and not the
// answer. The parameter what only names the subcommand in the log.
QStringList MtpTransport::_decodeAnswerLines(const QByteArray &bytes, const QString &what)
{
    QStringList lines;
    const QByteArray capped = bytes.size() > kMaxBridgeAnswerBytes ? bytes.left(kMaxBridgeAnswerBytes) : bytes;
    if (capped.size() < bytes.size())
        logLine(QStringLiteral("[MTP] ") + what + QStringLiteral(" answer cut at ") + QString::number(kMaxBridgeAnswerBytes)
                + QStringLiteral(" bytes"));
    qsizetype start = 0;
    int skipped = 0;
    // A last line without a line break ends at the end of the data, and a final line break makes
    // no extra empty line: in "a\nb" the lines are taken at 0 and 2, and start then stands at 4,
    // past the size of 3.
    while (start < capped.size()) {
        qsizetype end = capped.indexOf('\n', start);
        if (end < 0)
            end = capped.size();
        QByteArray line = capped.mid(start, end - start);
        // Removes the CR of a CRLF ending; one inside the line stays.
        if (line.endsWith('\r'))
            line.chop(1);
        start = end + 1;
        if (const auto decoded = decodeUtf8Strict(line))
            lines << *decoded;
        else
            ++skipped;
    }
    if (skipped > 0)
        logLine(QStringLiteral("[MTP] ") + what + QStringLiteral(": left out ") + QString::number(skipped)
                + QStringLiteral(" answer line(s) that are not UTF-8"));
    return lines;
}

// Tries three forms in turn: a JSON array, a line that is one object, and objects standing
// anywhere inside a line. The later ones serve output where log text has got mixed into the
// answer.
QList<QVariantMap> MtpTransport::_extractDeviceEntries(const QString &text)
{
    QList<QVariantMap> entries;
    if (const auto array = _extractJsonArray(text)) {
        for (const QJsonValue &value : *array) {
            if (value.isObject())
                entries << objectAsTextMap(value.toObject());
        }
        // An array settles the matter even when it is empty: [] means no phone, and the looser
        // forms are not tried.
        return entries;
    }
    for (const QString &line : nonEmptyTrimmedLines(text)) {
        if (!line.startsWith(QLatin1Char('{')) || !line.endsWith(QLatin1Char('}')))
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        // The first object line with an id ends the search, so this form yields one device.
        if (error.error == QJsonParseError::NoError && doc.isObject() && hasNonNullId(doc.object()))
            return {objectAsTextMap(doc.object())};
    }
    // Matches objects without nested braces whose id is a non-empty quoted text, wherever they
    // stand. Each match still has to parse as JSON, as braces in log text can look alike.
    static const QRegularExpression objectPattern(QStringLiteral("\\{[^{}]*\"id\"\\s*:\\s*\"[^\"]+\"[^{}]*\\}"));
    for (auto it = objectPattern.globalMatch(text); it.hasNext();) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(it.next().captured(0).toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject() && hasNonNullId(doc.object()))
            entries << objectAsTextMap(doc.object());
    }
    return entries;
}

// Needs two signs together: a line saying that a phone was detected, and a message that it could
// not be opened. "Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel 8" alone is an ordinary
// detection and gives false. The patterns are in lower case because the text is lowered first.
bool MtpTransport::_looksLikeDetectedButUnreadable(const QString &text)
{
    const QString lower = text.toLower();
    static const QRegularExpression detected1(QStringLiteral("device\\s+\\d+\\s+\\(vid="));
    static const QRegularExpression detected2(QStringLiteral("device\\s+\\d+.*\\sis a\\s"));
    if (!detected1.match(lower).hasMatch() && !detected2.match(lower).hasMatch())
        return false;
    // The message may stand on another line than the detection, since the whole text is searched
    // for it.
    return lower.contains(QStringLiteral("libusb_claim_interface() = -3"))
           || lower.contains(QStringLiteral("unable to initialize device")) || lower.contains(QStringLiteral("libmtp panic"));
}

// Expects text that is already in lower case, as the phrases are. It names the failures that a
// repeated run would not mend, because the phone is gone or held by something else.
bool MtpTransport::_isNativeBridgeDeviceLostText(const QString &lowerText)
{
    static const QStringList phrases{
        QStringLiteral("no raw devices found"),  QStringLiteral("unable to initialize device"),
        QStringLiteral("unable to open raw device"), QStringLiteral("device not found"),
        QStringLiteral("no mtp devices"),        QStringLiteral("libusb_claim_interface() = -3"),
    };
    for (const QString &phrase : phrases) {
        if (lowerText.contains(phrase))
            return true;
    }
    return false;
}

// Decides whether _runBridge tries again. A run that succeeded is never repeated, however much
// libmtp complained on the way.
bool MtpTransport::_isTransientBridgeFailure(const ProcessOutcome &outcome)
{
    if (outcome.exitCode == 0)
        return false;
    // The lost-device phrases are tested first: such output usually mentions libmtp as well, which
    // is in the list below, and would otherwise be retried for nothing.
    const QString lower = (outcome.standardOutput + QLatin1Char('\n') + outcome.standardError).toLower();
    if (_isNativeBridgeDeviceLostText(lower))
        return false;
    // "libmtp" is the broadest entry: a failed run whose output mentions it at all is repeated,
    // unless the phone was reported lost. A failure with only the bridge's own message, matching
    // none of these, is final.
    static const QStringList phrases{
        QStringLiteral("ptp_error_io"),        QStringLiteral("operation timed out"),
        QStringLiteral("trying again"),        QStringLiteral("reset device"),
        QStringLiteral("could not init usb"),  QStringLiteral("could not close session"),
        QStringLiteral("libmtp"),              QStringLiteral("is unknown in libmtp"),
        QStringLiteral("please report this vid/pid"),
    };
    for (const QString &phrase : phrases) {
        if (lower.contains(phrase))
            return true;
    }
    return false;
}

// Used on the answer of list-dirs, where libmtp's lines stand among the folder names. The
// comparison is case-sensitive.
bool MtpTransport::_looksLikeBridgeNoiseLine(const QString &line)
{
    return line.startsWith(QStringLiteral("Device ")) || line.startsWith(QStringLiteral("libusb_"))
           || line.contains(QStringLiteral("(MTP)"));
}

// Searches from the end for a line that is nothing but a number, with an optional sign: "1" after
// some log lines gives 1, while "12 files" is passed over.
std::optional<qint64> MtpTransport::_extractLastIntLine(const QString &text)
{
    static const QRegularExpression integer(QStringLiteral("^[+-]?\\d+$"));
    const QStringList lines = nonEmptyTrimmedLines(text);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!integer.match(*it).hasMatch())
            continue;
        bool ok = false;
        const qint64 value = it->toLongLong(&ok);
        // A number too large for 64 bits is passed over as well, and the search goes on to earlier
        // lines.
        if (ok)
            return value;
    }
    return std::nullopt;
}

// The first run is included, so a put is repeated at most once and everything else at most twice.
int MtpTransport::_nativeBridgeMaxAttemptsForArgs(const QStringList &arguments)
{
    return subcommandOf(arguments) == QStringLiteral("put") ? 2 : 3;
}

// Gives the limit before scaling, for a single attempt and not for all retries together.
// Subcommands not named here, such as devices, scan, fetch and repair, get 40000 ms.
int MtpTransport::_nativeBridgeTimeoutForArgs(const QStringList &arguments)
{
    const QString sub = subcommandOf(arguments);
    if (sub == QStringLiteral("put") || sub == QStringLiteral("get"))
        return 15000;
    if (sub == QStringLiteral("rm") || sub == QStringLiteral("mkdirp") || sub == QStringLiteral("exists")
        || sub == QStringLiteral("mtime"))
        return 12000;
    return 40000;
}

// For commands whose only result is success: a non-zero exit code becomes a ProcessError. A
// timeout thrown by _runBridge passes through unchanged.
QCoro::Task<void> MtpTransport::_runBridgeStrict(QStringList arguments)
{
    // Has to be read before the arguments are moved into the call. The error then carries the
    // subcommand alone, without the paths.
    const QString subcommand = arguments.value(0);
    const ProcessOutcome outcome = co_await _runBridge(std::move(arguments));
    if (outcome.exitCode == 0)
        co_return;
    const QString error = bridgeReason(outcome.standardError);
    throw ProcessError(state().nativeBridgePath.value_or(QStringLiteral("mtp_bridge")), QStringList{subcommand},
                       error.isEmpty() ? QStringLiteral("MTP bridge command failed") : error, outcome.exitCode);
}

// Turns the bridge's entries into devices. An entry with serial ZB1, no friendly name and model
// "Pixel 8" becomes "mtp-native:ZB1", shown as "MTP Pixel 8".
QList<Device> MtpTransport::_devicesFromEntries(const QList<QVariantMap> &entries,
                                               const std::optional<QString> &adbFriendlyName)
{
    QList<Device> devices;
    for (const QVariantMap &entry : entries) {
        const QString serial = textValue(entry, QStringLiteral("serial")).trimmed();
        // The serial is preferred because it stays with the phone; the bridge's id is used when
        // there is none. Whatever is chosen here is what later runs pass to the bridge as the
        // second argument.
        const QString id = kNativePrefix + (serial.isEmpty() ? textValue(entry, QStringLiteral("id")) : serial);
        QString label = textValue(entry, QStringLiteral("friendly")).trimmed();
        // The text "null" is treated as a missing name, just like an empty one.
        if (label.isEmpty() || label == QStringLiteral("null")) {
            label = entry.contains(QStringLiteral("model")) ? textValue(entry, QStringLiteral("model"))
                                                           : QStringLiteral("Unknown");
            // The ADB name replaces the model only when the bridge lists a single phone. With more
            // it would be unclear which of them the name belongs to.
            if (entries.size() == 1 && adbFriendlyName && !adbFriendlyName->isEmpty())
                label = *adbFriendlyName;
        }
        // An entry with neither serial nor id leaves the bare prefix, and there would be nothing
        // to address the phone by.
        if (id == kNativePrefix || id.trimmed().isEmpty())
            continue;
        // Tested after the entries without an id are dropped, so those do not use up the limit.
        if (devices.size() == kMaxDevicesPerTransport) {
            // A bridge answer that lists more phones than a computer can hold is not believed.
            logLine(QStringLiteral("[MTP] the bridge listed more than ") + QString::number(kMaxDevicesPerTransport)
                    + QStringLiteral(" devices; the rest are left out"));
            break;
        }
        devices << Device{id, QStringLiteral("MTP ") + label, ConnectionType::mtp};
    }
    return devices;
}

// ===================================================================== mounted volumes

QStringList MtpTransport::_mountContainerFolders()
{
    // Asked in this order: the test override, the environment variable, the system's usual places.
    // The first that is set replaces the others.
    if (state().mountContainersOverride)
        return *state().mountContainersOverride;
    // The demo and tests point the program at folders of their own (paths separated by ':').
    const QString fromEnvironment = qEnvironmentVariable("ZELVOBRIDGE_MTP_MOUNT_ROOTS");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment.split(QLatin1Char(':'), Qt::SkipEmptyParts);
#ifdef Q_OS_MACOS
    return {QStringLiteral("/Volumes")};
#else
    // gvfs puts its folder under the numeric user id, while the other two places use the user's
    // name. None has to exist; _discoverMountedDevices passes over missing ones.
    QStringList folders{QStringLiteral("/run/user/") + QString::number(::getuid()) + QStringLiteral("/gvfs")};
    QString user = qEnvironmentVariable("USER");
    // With neither variable set only the gvfs folder is searched.
    if (user.isEmpty())
        user = qEnvironmentVariable("LOGNAME");
    if (!user.isEmpty())
        folders << QStringLiteral("/media/") + user << QStringLiteral("/run/media/") + user;
    return folders;
#endif
}

// One of the folders below is enough. A plain file of that name does not count.
bool MtpTransport::_looksLikeAndroidPhoneStorage(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return false;
    for (const char *name : {"Android", "DCIM", "Download", "Pictures", "Movies", "Music"}) {
        if (QFileInfo(dir.filePath(QString::fromLatin1(name))).isDir())
            return true;
    }
    return false;
}

// Looks at the direct subfolders of each container and touches the disk throughout, so it is meant
// for a worker thread; discoverMountsOffThread calls it there.
QList<Device> MtpTransport::_discoverMountedDevices()
{
    QList<Device> devices;
    QStringList seen;
    for (const QString &container : _mountContainerFolders()) {
        const QDir dir(container);
        if (!dir.exists())
            continue;
        const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &info : entries) {
            // One spelling of the path is used for the duplicate test and for the device id, so a
            // phone keeps the same id from one listing to the next.
            const QString path = withoutOneTrailingSlash(info.absoluteFilePath());
            if (seen.contains(path))
                continue;
            // gvfs shows every MTP device as a folder whose storages are its subfolders.
            bool phone = _looksLikeAndroidPhoneStorage(path);
            // In a gvfs mount DCIM or Android stand one level down, inside a storage folder. The
            // device still gets the outer folder as its root, which is why _resolveFilesystemPath
            // may have to look for the storage later.
            if (!phone && info.fileName().startsWith(gvfsMountPrefix())) {
                const QFileInfoList storages = QDir(path).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
                for (const QFileInfo &storage : storages) {
                    if (_looksLikeAndroidPhoneStorage(storage.absoluteFilePath())) {
                        phone = true;
                        break;
                    }
                }
            }
            if (!phone)
                continue;
            seen << path;
            devices << Device{kFsPrefix + path, QStringLiteral("MTP ") + mountLabel(path), ConnectionType::mtp};
        }
    }
    return devices;
}

// Gives the mount folder that belongs to an id. Callers rely on the ArgumentError to stop a native
// device that reaches the mount code.
QString MtpTransport::_extractFsRoot(const Device &device)
{
    if (device.id.startsWith(kFsPrefix))
        return device.id.mid(kFsPrefix.size());
    if (device.id.startsWith(kWpdPrefix)) {
        // The path is kept in the URL-safe form of base64, which needs the matching option to
        // decode.
        const QByteArray decoded = QByteArray::fromBase64(device.id.mid(kWpdPrefix.size()).toLatin1(),
                                                          QByteArray::Base64UrlEncoding);
        return QString::fromUtf8(decoded);
    }
    throw ArgumentError(QStringLiteral("Not a filesystem MTP device: ") + device.id);
}

// Makes a phone path relative to its storage: "/sdcard/DCIM" and "/storage/emulated/0/DCIM" both
// give "DCIM". The bare "/" stands last, or "/sdcard/DCIM" would lose only its slash. One prefix
// is removed, and a path without any is returned unchanged.
QString MtpTransport::_stripRemotePrefix(const QString &path)
{
    static const QStringList prefixes{
        QStringLiteral("/sdcard/"), QStringLiteral("sdcard/"), QStringLiteral("/storage/emulated/0/"),
        QStringLiteral("storage/emulated/0/"), QStringLiteral("/mnt/sdcard/"), QStringLiteral("mnt/sdcard/"),
        QStringLiteral("/"),
    };
    for (const QString &prefix : prefixes) {
        if (path.startsWith(prefix))
            return path.mid(prefix.size());
    }
    return path;
}

QString MtpTransport::_normalizePath(const QString &path)
{
    return withoutOneTrailingSlash(path);
}

// Maps a phone path to a path inside the mount. It asks the disk which storage to use, so it is
// called from work on the lane. The result is not tested for links; the callers do that with
// plainInMount or crossesLink.
QString MtpTransport::_resolveFilesystemPath(const Device &device, const QString &path)
{
    const QString root = _extractFsRoot(device);
    QString rest = path;
    // Done before the prefix is removed, since the prefixes are written with forward slashes.
    rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
    rest = _stripRemotePrefix(rest);
    const QString candidate = root + QLatin1Char('/') + rest;
    // Only paths beginning with "Android/" are searched for in the storages, and only when the
    // root has no Android entry itself. With the root "/m/phone" and a storage "Internal",
    // "/sdcard/Android/data" becomes "/m/phone/Internal/Android/data". Other paths have to name
    // their storage.
    if (rest.startsWith(QStringLiteral("Android/")) && !QFileInfo(root + QStringLiteral("/Android")).exists()) {
        const QFileInfoList children = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo &child : children) {
            // The first storage by name that has an Android folder is taken. If none has one, the
            // path directly below the root is returned, whether it exists or not.
            if (QFileInfo(child.absoluteFilePath() + QStringLiteral("/Android")).isDir()) {
                QString nested = child.absoluteFilePath() + QLatin1Char('/') + rest;
                if (nested.endsWith(QLatin1Char('/')))
                    nested.chop(1);
                return nested;
            }
        }
    }
    return _normalizePath(candidate);
}

// Collects serials from lines that report a failure to open, each once and in the order they
// appear. Lines about phones that opened normally are passed over even when they carry a serial.
QStringList MtpTransport::_unreadableSerialsInText(const QString &text)
{
    // The bridge names the phone it could not open as "... serial=<serial> ...".
    static const QRegularExpression serialPattern(QStringLiteral("serial=([A-Za-z0-9._-]+)"));
    QStringList serials;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // The copy in lower case is only for the phrase test; the serial is taken from the
        // original line, because its case matters in the device id.
        const QString lower = line.toLower();
        if (!lower.contains(QStringLiteral("unable to")) && !lower.contains(QStringLiteral("libusb_claim_interface")))
            continue;
        const auto match = serialPattern.match(line);
        if (match.hasMatch() && !serials.contains(match.captured(1)))
            serials << match.captured(1);
    }
    return serials;
}

// Builds one held device per serial the bridge could not open. The line quoted below gives the id
// "mtp-native:ZB1" and the name "MTP Google Pixel 8".
QList<PendingDevice> MtpTransport::_heldDevicesInText(const QString &text)
{
    // "Device 0 (VID=18d1 and PID=4ee1) is a Google Pixel 8, serial=ZB1: unable to initialize device..."
    static const QRegularExpression namePattern(QStringLiteral("\\)\\s+is an?\\s+([^,:]+?)\\s*,\\s*serial="));
    QList<PendingDevice> held;
    for (const QString &serial : _unreadableSerialsInText(text)) {
        QString name;
        // The first line with the serial decides, whether or not a name can be read from it.
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            if (!line.contains(QStringLiteral("serial=") + serial))
                continue;
            if (const auto match = namePattern.match(line); match.hasMatch())
                name = match.captured(1).trimmed();
            break;
        }
        // The id has the same form as in _devicesFromEntries, so the phone keeps it once it can be
        // opened. Without a name the serial is shown instead.
        held << PendingDevice{Device{kNativePrefix + serial, QStringLiteral("MTP ") + (name.isEmpty() ? serial : name), ConnectionType::mtp},
                              DeviceState::held};
    }
    return held;
}

// Belongs to the latest getConnectedDevices of any instance. It is filled when that call throws
// because a phone was detected but could not be opened.
QList<PendingDevice> MtpTransport::pendingDevices() const
{
    return state().heldDevices;
}

// Tells whether the phones the bridge could not open are reachable through gvfs anyway, in which
// case getConnectedDevices raises no error. Other kinds of mount do not count, since their names
// carry no serial to compare.
bool MtpTransport::_unreadableDevicesCoveredByMounts(const QString &text, const QList<Device> &mounts)
{
    QStringList gvfsNames;
    for (const Device &mount : mounts) {
        const QString name = lastNonEmptySegment(mount.id.mid(kFsPrefix.size()));
        if (name.startsWith(gvfsMountPrefix()))
            gvfsNames << name;
    }
    if (gvfsNames.isEmpty())
        return false;
    const QStringList serials = _unreadableSerialsInText(text);
    // A bridge that names no serial: gvfs holding a mounted phone is the likely reason.
    if (serials.isEmpty())
        return true;
    // Each serial needs a mount of its own. With ZB1 and ZB2 unreadable and only
    // "mtp:host=Google_Pixel_8_ZB1" mounted, the answer is false because of ZB2.
    for (const QString &serial : serials) {
        bool covered = false;
        for (const QString &name : gvfsNames) {
            // The underscore makes the whole last part of the name match, so a mount ending in
            // "_XZB1" does not cover ZB1.
            if (name.endsWith(QLatin1Char('_') + serial, Qt::CaseInsensitive)) {
                covered = true;
                break;
            }
        }
        if (!covered)
            return false;
    }
    return true;
}

// ===================================================================== bridge discovery

QString MtpTransport::_resolveBridgeWorkDir()
{
    // Staging and the compiler's output use this same folder, so _findNativeBridge can find the
    // result of either one in it.
    return NativeToolStaging::bridgeWorkDirectory().value_or(QDir::tempPath() + QStringLiteral("/zelvobridge_native_tools"));
}

// Gives no value when a piece is missing or a step fails. Standard exceptions end here with a log
// entry, so the caller can go on to the next way of getting a bridge.
QCoro::Task<std::optional<QString>> MtpTransport::_prepareBundledBridge()
{
    try {
        const QString dir = _resolveBridgeWorkDir();
#ifdef Q_OS_MACOS
        // The two libraries first: the bridge is patched to find them beside itself.
        for (const QString &library : NativeToolStaging::bridgeLibraryNames()) {
            if (!co_await NativeToolStaging::stageHelper(library, dir))
                co_return std::nullopt;
        }
#endif
        const std::optional<QString> bridge = co_await NativeToolStaging::stageHelper(QStringLiteral("mtp_bridge"), dir);
        if (!bridge)
            co_return std::nullopt;
#ifdef Q_OS_MACOS
        // Comes after staging, as the patch works on the copy in the work folder and not on the
        // bundled file.
        co_await NativeToolStaging::_patchBridgeDyldPaths(dir, *bridge);
#endif
        logLine(QStringLiteral("[MTP] bundled bridge ready at ") + *bridge);
        co_return bridge;
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[MTP] bundled bridge setup failed"), errorText(e));
    }
    co_return std::nullopt;
}

// Starts the bridge without arguments and ignores its exit code: the question is only whether it
// can be started at all. An exception from runProcess is what counts as no.
QCoro::Task<bool> MtpTransport::_isBridgeRunnable(QString bridgePath)
{
    try {
        ProcessRequest request;
        request.program = bridgePath;
        request.timeLimitMs = kUnboundedMs;
        const ProcessOutcome outcome = co_await runProcess(request);
        logLine(QStringLiteral("[MTP] bridge probe exit=") + QString::number(outcome.exitCode));
        co_return true;
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[MTP] bridge probe failed"), errorText(e));
    }
    co_return false;
}

// Looks in the source tree, seen from the working folder and from three levels above the program.
// The first candidate is relative, so the result can be a relative path.
std::optional<QString> MtpTransport::_resolveBridgeSourcePath()
{
    // applicationDirPath needs an application object; without one the last candidate simply starts
    // from an empty folder.
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    const QStringList candidates{
        QStringLiteral("tool/mtp_bridge.c"),
        QDir::currentPath() + QStringLiteral("/tool/mtp_bridge.c"),
        appDir + QStringLiteral("/../../../tool/mtp_bridge.c"),
    };
    for (const QString &candidate : candidates) {
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return std::nullopt;
}

// Usual places first, then the PATH through which. Only a success is remembered, so a later call
// searches again after a failure.
QCoro::Task<std::optional<QString>> MtpTransport::_resolveClangPath()
{
    if (state().clangPath)
        co_return state().clangPath;
    for (const QString &candidate : {QStringLiteral("/usr/bin/clang"), QStringLiteral("/opt/homebrew/bin/clang"),
                                     QStringLiteral("/usr/local/bin/clang")}) {
        if (QFileInfo::exists(candidate)) {
            state().clangPath = candidate;
            co_return candidate;
        }
    }
    logLine(QStringLiteral("[MTP] run: which clang"));
    ProcessRequest request;
    request.program = QStringLiteral("which");
    request.arguments = {QStringLiteral("clang")};
    request.timeLimitMs = kUnboundedMs;
    const ProcessOutcome outcome = co_await runProcess(request);
    const QString found = outcome.standardOutput.trimmed();
    // Both conditions are needed: the exit code says that something was found, and the text is the
    // path to run.
    if (outcome.exitCode == 0 && !found.isEmpty()) {
        state().clangPath = found;
        co_return found;
    }
    co_return std::nullopt;
}

QCoro::Task<bool> MtpTransport::_buildBridgeFromSource(QString sourcePath, QString outputPath)
{
    const auto clang = co_await _resolveClangPath();
    if (!clang)
        co_return false;
    ProcessRequest request;
    request.program = *clang;
    // The rpath entry is written into the bridge so that it finds libmtp and libusb when it runs;
    // the -L option only helps while linking.
    request.arguments = {QStringLiteral("-O2"), QStringLiteral("-Wall"), sourcePath, QStringLiteral("-o"), outputPath,
                         QStringLiteral("-I/opt/homebrew/include"), QStringLiteral("-L/opt/homebrew/lib"),
                         QStringLiteral("-Wl,-rpath,/opt/homebrew/lib"), QStringLiteral("-lmtp"), QStringLiteral("-lusb-1.0")};
    request.timeLimitMs = kUnboundedMs;
    const ProcessOutcome outcome = co_await runProcess(request);
    logLine(QStringLiteral("[MTP] bridge compile exit=") + QString::number(outcome.exitCode)
            + QStringLiteral(" stderr=") + outcome.standardError.trimmed());
    // A compiler that reports success but leaves no file still counts as a failure.
    co_return outcome.exitCode == 0 && QFileInfo::exists(outputPath);
}

// Tries the bundled bridge, then one already in the work folder, then a build from source where
// that is allowed, and stores the first that serves. Anything thrown on the way is swallowed and
// counts as no bridge, so the program can still use mounted phones.
QCoro::Task<bool> MtpTransport::_findNativeBridge()
{
    try {
        if (const auto staged = co_await _prepareBundledBridge()) {
            // The probe runs only for a file that exists, and the bundled bridge is stored only
            // when it could be started.
            if (QFileInfo::exists(*staged) && co_await _isBridgeRunnable(*staged)) {
                state().nativeBridgePath = *staged;
                co_return true;
            }
        }
        const QString workDir = _resolveBridgeWorkDir();
        const QString inWorkDir = workDir + QStringLiteral("/mtp_bridge");
        if (QFileInfo::exists(inWorkDir)) {
            state().nativeBridgePath = inWorkDir;
            co_return true;
        }
        if (!kBuildsBridgeAtRunTime)
            co_return false;
        const auto source = _resolveBridgeSourcePath();
        if (!source)
            co_return false;
        if (co_await _buildBridgeFromSource(*source, inWorkDir)) {
            state().nativeBridgePath = inWorkDir;
            co_return true;
        }
    } catch (...) {
    }
    co_return false;
}

// Answers from the stored path when there is one and otherwise searches once. After a true answer
// nativeBridgePath is set, which is what _runBridge requires.
QCoro::Task<bool> MtpTransport::_canUseNativeBridge()
{
    MtpState &s = state();
    if (s.nativeBridgePath)
        co_return true;
    if (s.nativeBridgeAttempted)
        co_return false;
    // Set before the search and not after it, so a search that fails or throws is not started
    // again by the next operation.
    s.nativeBridgeAttempted = true;
    std::optional<QString> override = s.bridgePathOverride;
    if (!override) {
        // A variable holding only blanks counts as not set.
        const QString env = qEnvironmentVariable("ZELVOBRIDGE_MTP_BRIDGE").trimmed();
        if (!env.isEmpty())
            override = env;
    }
    // A path given from outside is not probed. If it is wrong, that shows as an error of the first
    // run.
    if (override) {
        s.nativeBridgePath = *override;
        co_return true;
    }
    co_return co_await _findNativeBridge();
}

// ===================================================================== bridge runs

namespace {

// Pure reads of one phone may be ended early: the window ends them when another device is
// chosen (its previews and waypoint counts are no longer wanted). Runs that change the phone
// (put, repair, mkdirp, rm), and the listings that repair leftovers on the way, always run out.
QString readGroupOf(const QStringList &arguments)
{
    // Subcommands missing here get an empty group, which also keeps _runBridgeSerialized from
    // dropping them while they wait.
    static const QStringList reads{QStringLiteral("storages"), QStringLiteral("list-dirs"), QStringLiteral("exists"),
                                   QStringLiteral("mtime"),    QStringLiteral("get"),       QStringLiteral("fetch")};
    // The serial is the second argument, so without one there is no phone whose group the run
    // could join.
    if (arguments.size() < 2 || !reads.contains(arguments.first()))
        return {};
    return deviceReadGroup(Device{kNativePrefix + arguments.at(1), QString(), ConnectionType::mtp});
}

} // namespace

// Runs the bridge one time; the caller must hold the lane. A non-zero exit code is returned in the
// outcome, while passing a time limit is thrown as TimeoutError, so callers meet the two in
// different places.
QCoro::Task<ProcessOutcome> MtpTransport::_runBridgeOnce(QString bridgePath, QStringList arguments)
{
    logLine(QStringLiteral("[MTP] run: ") + bridgePath + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
    ProcessRequest request;
    request.program = bridgePath;
    request.arguments = arguments;
    // The macOS loader searches this folder for libraries, and the staged ones lie beside the
    // bridge.
    request.extraEnvironment.insert(QStringLiteral("DYLD_LIBRARY_PATH"), QFileInfo(bridgePath).absolutePath());
    request.readGroup = readGroupOf(arguments);
    const int limitMs = scaled(_nativeBridgeTimeoutForArgs(arguments));
    request.timeLimitMs = limitMs;
    // A bridge past its limit is stopped: left running it would keep the phone's USB interface
    // claimed and every later run would fail.
    request.graceMs = 300;
    // The answer is read as bytes and decoded line by line: one name that is not UTF-8 must not
    // cost the whole listing.
    request.rawStandardOutput = true;
    // A device listing concerns no single phone, so it is not tied to a device id.
    if (arguments.size() >= 2 && subcommandOf(arguments) != QStringLiteral("devices"))
        request.deviceId = kNativePrefix + arguments.at(1);
    ProcessOutcome outcome = co_await runProcess(request);
    // From here on the answer is text with LF endings, and the raw bytes are dropped so that a
    // large answer is not kept twice.
    outcome.standardOutput = _decodeAnswerLines(outcome.standardOutputBytes, subcommandOf(arguments)).join(QLatin1Char('\n'));
    outcome.standardOutputBytes.clear();
    // Two limits can stop a run: the deadline of the whole device operation and the run's own.
    // timedOut is set in both cases, so the deadline is tested first to report the right number of
    // milliseconds.
    if (outcome.timedOut && outcome.deadlinePassed)
        throw TimeoutError(deviceOperationDeadlineMs(), deviceOperationTimedOutMessage(deviceOperationDeadlineMs())
                                                            + QStringLiteral(" (mtp_bridge ") + subcommandOf(arguments)
                                                            + QLatin1Char(')'));
    if (outcome.timedOut)
        throw TimeoutError(limitMs, QStringLiteral("mtp_bridge ") + arguments.join(QLatin1Char(' ')));
    logLine(QStringLiteral("[MTP] exit=") + QString::number(outcome.exitCode) + QStringLiteral(" stderr=")
            + outcome.standardError.trimmed());
    // Reached only when no limit was passed. The key is the second argument, the same selector
    // that answeredWithinMs takes from the device id.
    if (outcome.exitCode == 0 && arguments.size() >= 2 && subcommandOf(arguments) != QStringLiteral("devices"))
        state().lastAnsweredMs.insert(arguments.at(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now().time_since_epoch())
                                                           .count());
    co_return outcome;
}

// Lets one bridge run at a time, since two processes cannot hold the same USB interface. The turn
// covers a single run, and it is handed on whether the run succeeds or fails.
QCoro::Task<ProcessOutcome> MtpTransport::_runBridgeSerialized(QString bridgePath, QStringList arguments)
{
    BridgeLane &lane = state().lane;
    const QString group = readGroupOf(arguments);
    // Read before waiting and compared afterwards. If the count goes from 3 to 4 meanwhile, the
    // device's reads were ended and this one is no longer wanted.
    const int stopsBefore = childProcessGroupStops(group);
    co_await LaneTurn{lane};
    // Its device's reads were ended while it waited its turn: it does not start at all.
    if (!group.isEmpty() && childProcessGroupStops(group) != stopsBefore) {
        // The turn is already held at this point, so it has to be passed on before throwing.
        releaseLane(lane);
        logLine(QStringLiteral("[MTP] not run (reads of the device were ended): ") + arguments.join(QLatin1Char(' ')));
        throw ProcessStoppedError(bridgePath, arguments);
    }
    // The error is kept and rethrown at the end, so that success and failure pass through the same
    // single releaseLane.
    std::exception_ptr failure;
    ProcessOutcome outcome;
    try {
        outcome = co_await _runBridgeOnce(bridgePath, arguments);
    } catch (const std::exception &e) {
        logErrorEntry(QStringLiteral("[MTP] run failed"), errorText(e));
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    ++state().completedRuns;
    // Released before the error is rethrown, because nothing after the throw would run.
    releaseLane(lane);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

// Returns the last outcome even when it is a failure, so callers have to look at the exit code.
// Exceptions such as a timeout are not retried and pass straight through.
QCoro::Task<ProcessOutcome> MtpTransport::_runBridge(QStringList arguments)
{
    if (!state().nativeBridgePath)
        throw StateError(QStringLiteral("MTP native bridge is not available"));
    const QString bridgePath = *state().nativeBridgePath;
    const int attempts = _nativeBridgeMaxAttemptsForArgs(arguments);
    const QString sub = subcommandOf(arguments);
    ProcessOutcome outcome;
    // The turn is taken anew for each attempt and not held during the wait, so runs for other work
    // can go in between.
    for (int i = 1; i <= attempts; ++i) {
        outcome = co_await _runBridgeSerialized(bridgePath, arguments);
        if (!_isTransientBridgeFailure(outcome) || i == attempts)
            break;
        logLine(QStringLiteral("[MTP] transient ") + (sub.isEmpty() ? QStringLiteral("op") : sub)
                + QStringLiteral(" failure; retrying attempt ") + QString::number(i + 1) + QLatin1Char('/')
                + QString::number(attempts));
        // A put waits 1500 ms before its second try. Other subcommands wait 1 * 220 ms and then 2
        // * 220 = 440 ms before their second and third.
        const int waitMs = sub == QStringLiteral("put") ? state().putRetryWaitMs : i * state().stepRetryWaitMs;
        co_await QCoro::sleepFor(std::chrono::milliseconds(waitMs));
    }
    co_return outcome;
}

// Only a decoration for the device list, so any failure just means no name. With several ADB
// devices there is no name either, because none can be matched to the phone.
QCoro::Task<std::optional<QString>> MtpTransport::_resolveSingleAdbFriendlyName()
{
    try {
        QList<Device> devices;
        if (state().adbLister)
            devices = co_await state().adbLister();
        else
            devices = co_await AdbTransport().getConnectedDevices();
        if (devices.size() == 1)
            co_return devices.first().name.trimmed();
    } catch (...) {
    }
    co_return std::nullopt;
}

// ===================================================================== contract operations

namespace {

// Looking into the mount folders can hang as well (gvfs's own folder): off the UI thread too.
QCoro::Task<QList<Device>> discoverMountsOffThread()
{
    try {
        // The device is made up: onMount uses its id only as the name of the lane, which gives
        // discovery a lane of its own. A mount container that hangs therefore does not hold up
        // work on phones already listed.
        auto mountWork = onMount<QList<Device>>(Device{QStringLiteral("mount discovery"), {}, ConnectionType::mtp},
                                                  kMountStepLimitMs, QStringLiteral("looking for mounted phones"),
                                                  [] { return MtpTransport::_discoverMountedDevices(); });
        co_return co_await std::move(mountWork);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[MTP] mounted phones left out: ") + errorText(e));
    }
    // A timeout or an error gives an empty list, so the phones of the bridge are still shown.
    co_return QList<Device>{};
}

} // namespace

// Lists the bridge's phones first and the mounted ones after them. It throws when a phone was
// detected but could not be opened and no mount covers it, and when the bridge fails with no
// mounted phone to show instead.
QCoro::Task<QList<Device>> MtpTransport::getConnectedDevices()
{
    // Cleared before anything can fail, so phones held at an earlier listing do not linger.
    state().heldDevices.clear();
    if (!co_await _canUseNativeBridge()) {
        co_return co_await discoverMountsOffThread();
    }
#ifdef Q_OS_MACOS
    // With a working bridge, phones are reached through it alone on this system, so the mount list
    // stays empty.
    const QList<Device> mounts;
#else
    // gvfs mounts every phone on plug-in and keeps its USB interface: such a phone is read through
    // its mount, and the bridge's failure to open it is no fault.
    const QList<Device> mounts = co_await discoverMountsOffThread();
#endif
    const QStringList arguments{QStringLiteral("devices")};
    std::optional<ProcessOutcome> ran;
    try {
        ran = co_await _runBridge(arguments);
    } catch (const std::exception &e) {
        // A bridge that cannot list (stuck USB, cannot start) must not hide the mounted phones.
        if (mounts.isEmpty())
            throw;
        logLine(QStringLiteral("[MTP] bridge device listing failed; listing mounted phones only: ") + errorText(e));
    }
    // No outcome here means the failure above was logged and there are mounted phones to return.
    if (!ran)
        co_return mounts;
    const ProcessOutcome outcome = *ran;
    // Both streams are searched, since detection lines and errors may be on either. The line break
    // between them keeps the last line of one from running into the first of the other.
    const QString text = outcome.standardOutput + QLatin1Char('\n') + outcome.standardError;
    if (_looksLikeDetectedButUnreadable(text) && !_unreadableDevicesCoveredByMounts(text, mounts)) {
        // The phones it names are shown as held, with what to do about it.
        state().heldDevices = _heldDevicesInText(text);
        throw StateError(detectedButUnreadableMessage());
    }
    QList<Device> devices;
    // The answer of a failed run is not believed, even if something in it looks like a device.
    const QList<QVariantMap> entries = outcome.exitCode == 0 ? _extractDeviceEntries(text) : QList<QVariantMap>{};
    if (!entries.isEmpty()) {
        // ADB is asked only when the bridge found a phone, which spares a second listing when
        // there is none to name.
        const std::optional<QString> adbName = co_await _resolveSingleAdbFriendlyName();
        devices = _devicesFromEntries(entries, adbName);
    }
    devices << mounts;
    co_return devices;
}

// An empty list stands for each kind of failure: not a bridge device, no bridge, a failed run or
// an unreadable answer. Only exceptions from the run itself, such as a timeout, reach the caller.
QCoro::Task<QList<MtpStorageInfo>> MtpTransport::listNativeStorages(Device device)
{
    QList<MtpStorageInfo> storages;
    if (!device.id.startsWith(kNativePrefix) || !co_await _canUseNativeBridge())
        co_return storages;
    const QStringList arguments{QStringLiteral("storages"), _nativeSerial(device)};
    const ProcessOutcome outcome = co_await _runBridge(arguments);
    if (outcome.exitCode != 0)
        co_return storages;
    const auto array = _extractJsonArray(outcome.standardOutput + QLatin1Char('\n') + outcome.standardError);
    if (!array)
        co_return storages;
    for (const QJsonValue &value : *array) {
        if (!value.isObject())
            continue;
        const QVariantMap map = objectAsTextMap(value.toObject());
        storages << MtpStorageInfo{textValue(map, QStringLiteral("id")), textValue(map, QStringLiteral("description")),
                                   textValue(map, QStringLiteral("volume"))};
    }
    co_return storages;
}

// Gives names, not paths. A failed bridge run and a path that crosses a link both give an empty
// list, while a mount that does not answer in time throws.
QCoro::Task<QStringList> MtpTransport::listDirectories(Device device, QString path)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        const QStringList arguments{QStringLiteral("list-dirs"), _nativeSerial(device), path};
        const ProcessOutcome outcome = co_await _runBridge(arguments);
        QStringList names;
        if (outcome.exitCode != 0)
            co_return names;
        for (const QString &line : nonEmptyTrimmedLines(outcome.standardOutput)) {
            if (!_looksLikeBridgeNoiseLine(line))
                names << line;
        }
        co_return names;
    }
    auto mountWork = onMount<QStringList>(device, kMountListLimitMs, QStringLiteral("listing ") + path, [device, path] {
        const QString resolved = _resolveFilesystemPath(device, path);
        QStringList names;
        if (!plainInMount(device, resolved))
            return names;
        // Folder filters alone would also return links to folders, so links are left out
        // explicitly. Hidden folders are included.
        const QFileInfoList entries = QDir(resolved).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden);
        for (const QFileInfo &info : entries) {
            if (!info.fileName().isEmpty())
                names << info.fileName();
        }
        return names;
    });
    co_return co_await std::move(mountWork);
}

// A folder of that name answers false, just as directoryExists answers false for a file.
QCoro::Task<bool> MtpTransport::fileExists(Device device, QString path)
{
    co_return co_await pathExistsAs(std::move(device), std::move(path), QStringLiteral("file"));
}

QCoro::Task<bool> MtpTransport::directoryExists(Device device, QString path)
{
    co_return co_await pathExistsAs(std::move(device), std::move(path), QStringLiteral("dir"));
}

// No value means the file is missing, is reached through a link or could not be asked about by the
// bridge. A mount that does not answer throws instead, so it is not taken for a missing file.
QCoro::Task<std::optional<QDateTime>> MtpTransport::getLastModified(Device device, QString path)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        const QStringList arguments{QStringLiteral("mtime"), _nativeSerial(device), path};
        const ProcessOutcome outcome = co_await _runBridge(arguments);
        if (outcome.exitCode != 0)
            co_return std::nullopt;
        const auto seconds = _extractLastIntLine(outcome.standardOutput);
        if (!seconds)
            co_return std::nullopt;
        co_return QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC).toLocalTime();
    }
    auto mountWork = onMount<std::optional<QDateTime>>(
        device, kMountStepLimitMs, QStringLiteral("reading the time of ") + path, [device, path]() -> std::optional<QDateTime> {
            const QString resolved = _resolveFilesystemPath(device, path);
            const QFileInfo info(resolved);
            // The link test stands first so that exists(), which follows links, is not asked about
            // a path that leaves the storage.
            if (!plainInMount(device, resolved) || !info.exists())
                return std::nullopt;
            return info.lastModified();
        });
    co_return co_await std::move(mountWork);
}

// No value covers a missing file, one that is too large and a failed copy; the reason is logged
// for some of these but not returned. An empty file gives an empty array.
QCoro::Task<std::optional<QByteArray>> MtpTransport::readFileBytes(Device device, QString path)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        // The bridge writes to a file and not to its output, so the content goes through a private
        // folder whose name gets random characters in place of the X's.
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/zelvobridge_mtp_XXXXXX"));
        if (!folder.isValid())
            throw FileSystemError(QStringLiteral("Cannot create temporary folder"), QDir::tempPath());
        const QString target = folder.path() + QStringLiteral("/read.bin");
        // QTemporaryDir removes the folder on every way out, the failure path included.
        const QStringList arguments{QStringLiteral("get"), _nativeSerial(device), path, target};
        const ProcessOutcome outcome = co_await _runBridge(arguments);
        if (outcome.exitCode != 0)
            co_return std::nullopt;
        QFile file(target);
        if (!file.open(QIODevice::ReadOnly))
            co_return std::nullopt;
        // Tested before the file is read, so an oversized one does not get into memory. The get
        // subcommand is given no size limit, so this is the place where it is enforced.
        if (file.size() > kMaxDeviceFileBytes) {
            logLine(QStringLiteral("[MTP] not read (larger than a mission can be): ") + path);
            co_return std::nullopt;
        }
        QByteArray bytes = file.readAll();
        // readAll can give a null array for an empty file. It is replaced by an empty one that is
        // not null, so a caller testing isNull() does not take the file for missing.
        if (bytes.isNull())
            bytes = QByteArray("");
        co_return bytes;
    }
    // A phone that does not answer is no missing file: the timeout goes to the caller.
    auto gate = std::make_shared<mtpmount::MountGate>();
    // The limit is that of the largest allowed file, as the real size is not known until the mount
    // is asked. The gate goes both to onMount and into the copy, so a timeout also stops a copy
    // that is under way.
    auto mountWork = onMount<std::optional<QByteArray>>(
        device, mountCopyLimitMs(kMaxDeviceFileBytes), QStringLiteral("reading ") + path,
        [device, path, gate]() -> std::optional<QByteArray> {
            const QString resolved = _resolveFilesystemPath(device, path);
            QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/zelvobridge_mtp_XXXXXX"));
            if (!QFileInfo(resolved).exists() || !folder.isValid())
                return std::nullopt;
            try {
                const QString copy = folder.path() + QStringLiteral("/read.bin");
                // The file is copied first and read from the copy, because copyOutOfMount applies
                // the link rule and the size limit. Its errors become a missing value just below;
                // the timeout is thrown outside this work and is not caught there.
                mtpmount::copyOutOfMount(_extractFsRoot(device), resolved, copy, kMaxDeviceFileBytes, gate.get());
                QFile file(copy);
                if (!file.open(QIODevice::ReadOnly))
                    return std::nullopt;
                QByteArray bytes = file.readAll();
                if (bytes.isNull())
                    bytes = QByteArray("");
                return bytes;
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[MTP] not read: ") + errorText(e));
            }
            return std::nullopt;
        },
        gate);
    co_return co_await std::move(mountWork);
}

// Unlike readFileBytes, each failure is thrown. On a bridge device the bridge itself writes
// localPath.
QCoro::Task<void> MtpTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        QStringList arguments{QStringLiteral("get"), _nativeSerial(device), remotePath, localPath};
        co_await _runBridgeStrict(std::move(arguments));
        co_return;
    }
    auto gate = std::make_shared<mtpmount::MountGate>();
    auto mountWork = onMount<bool>(
        device, mountCopyLimitMs(kMaxDeviceFileBytes), QStringLiteral("copying ") + remotePath,
        [device, localPath, remotePath, gate] {
            const QString resolved = _resolveFilesystemPath(device, remotePath);
            // A link, a folder and a missing file all give the same error.
            if (!plainInMount(device, resolved) || !QFileInfo(resolved).isFile())
                throw FileSystemError(QStringLiteral("Remote file not found"), remotePath);
            mtpmount::copyOutOfMount(_extractFsRoot(device), resolved, localPath, kMaxDeviceFileBytes, gate.get());
            return true;
        },
        gate);
    co_await std::move(mountWork);
}

// Sends the file as a group of one, so it gets the staging and repair of replaceFiles and fails
// with the same MtpReplaceError.
QCoro::Task<void> MtpTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    // The local file is tested here for mounts only; for a native device the bridge finds out for
    // itself.
    if (!(device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) && !QFileInfo(localPath).isFile())
        throw FileSystemError(QStringLiteral("Local file not found"), localPath);
    QList<QPair<QString, QString>> files;
    files.append(qMakePair(localPath, remotePath));
    co_await replaceFiles(device, files);
}

// Creates missing parents as well, and a folder that is already there is a success on a mount.
QCoro::Task<void> MtpTransport::createDirectory(Device device, QString path)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        QStringList arguments{QStringLiteral("mkdirp"), _nativeSerial(device), path};
        co_await _runBridgeStrict(std::move(arguments));
        co_return;
    }
    auto mountWork = onMount<bool>(device, kMountStepLimitMs, QStringLiteral("creating ") + path, [device, path] {
        const QString resolved = _resolveFilesystemPath(device, path);
        // Tested before mkpath, which would otherwise create folders on the far side of a link.
        if (!plainInMount(device, resolved))
            throw FileSystemError(QStringLiteral("Not a plain folder on the phone (a link)"), resolved);
        if (!QDir().mkpath(resolved))
            throw FileSystemError(QStringLiteral("Cannot create directory"), resolved);
        return true;
    });
    co_await std::move(mountWork);
}

// On a mount a missing file counts as deleted, and a folder is left alone without an error.
QCoro::Task<void> MtpTransport::deleteFile(Device device, QString path)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        QStringList arguments{QStringLiteral("rm"), _nativeSerial(device), path};
        co_await _runBridgeStrict(std::move(arguments));
        co_return;
    }
    auto mountWork = onMount<bool>(device, kMountStepLimitMs, QStringLiteral("deleting ") + path, [device, path] {
        const QString resolved = _resolveFilesystemPath(device, path);
        // The folder above the file is tested and not the file itself: if the last part is a link
        // it may be removed, but no link may be followed to get there.
        if (!plainInMount(device, QFileInfo(resolved).absolutePath()))
            throw FileSystemError(QStringLiteral("Not a plain folder on the phone (a link)"), resolved);
        // A link is removed as a link, never followed to what it names.
        if ((QFileInfo(resolved).isFile() || QFileInfo(resolved).isSymLink()) && !QFile::remove(resolved))
            throw FileSystemError(QStringLiteral("Cannot delete file"), resolved);
        return true;
    });
    co_await std::move(mountWork);
}

QCoro::Task<void> MtpTransport::setFileModifiedNow(Device device, QString path)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge())
        co_return; // MTP has no way to set a time
    // A file gets its time on the mount's lane; a folder is left to "touch" (a child with its own
    // limit).
    QString folder;
    // Only a timeout is caught. Other errors, such as an id without a mount path, still reach the
    // caller.
    try {
        auto mountWork = onMount<QString>(device, kMountStepLimitMs, QStringLiteral("stamping ") + path, [device, path] {
        const QString resolved = _resolveFilesystemPath(device, path);
        const QFileInfo info(resolved);
        if (!plainInMount(device, resolved))
            return QString();
        // The work returns an empty text when nothing is left to do and the path only for a
        // folder, which is how the part after the await knows whether to start touch.
        if (info.isFile()) {
            QFile file(resolved);
            // Qt sets a file's time through an open file. ReadWrite keeps the content, whereas
            // WriteOnly alone would empty the file.
            if (file.open(QIODevice::ReadWrite))
                file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
            return QString();
        }
        return info.isDir() ? resolved : QString();
        });
        folder = co_await std::move(mountWork);
    } catch (const mtpmount::MountTimeout &e) {
        // Only the time shown for the mission: not worth failing what was done before it.
        logLine(QStringLiteral("[MTP] time not set: ") + errorText(e));
    }
    if (!folder.isEmpty()) {
        const QString resolved = folder;
        try {
            ProcessRequest request;
            request.program = QStringLiteral("touch");
            request.arguments = {resolved};
            // The outcome is ignored on purpose, as are exceptions: a folder that keeps its old
            // time does no harm to the files.
            co_await runProcess(request);
        } catch (...) {
        }
    }
}

// ===================================================================== mission files as groups

QCoro::Task<void> MtpTransport::replaceFiles(Device device, QList<QPair<QString, QString>> files)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        QStringList arguments{QStringLiteral("put"), _nativeSerial(device)};
        QStringList remotes;
        // All pairs go into one put, so the bridge can treat them as a group. The remote paths are
        // kept apart because repair takes only those.
        for (const auto &[local, remote] : files) {
            arguments << local << remote;
            remotes << remote;
        }
        // Stays unknown when the put times out, which leads to the repair below. The exit code
        // then stays -1, as there was none.
        MtpReplaceState replaceState = MtpReplaceState::unknown;
        QString reason;
        int exitCode = -1;
        try {
            const ProcessOutcome outcome = co_await _runBridge(arguments);
            if (outcome.exitCode == 0)
                co_return;
            replaceState = stateFromAnswer(outcome.standardOutput);
            reason = bridgeReason(outcome.standardError);
            exitCode = outcome.exitCode;
        } catch (const TimeoutError &e) {
            // Stopped at its limit half-way: what the phone holds is found out below.
            reason = errorText(e);
        }
        // Skipped when the bridge itself named the state, since it then knows what it left behind.
        if (replaceState == MtpReplaceState::unknown) {
            // Ask the phone (once) to finish or undo what the stopped run left.
            try {
                replaceState = co_await repairFiles(device, remotes);
                // After a failed put, a repair that finds no leftovers means the swap had not
                // begun, so the old files are the ones in place.
                if (replaceState == MtpReplaceState::untouched)
                    replaceState = MtpReplaceState::old;
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[MTP] repair after the failed put failed: ") + errorText(e));
                replaceState = MtpReplaceState::unknown;
            }
        }
        // A put that was stopped at its limit may have staged everything already; if the repair
        // completes the swap, the caller's request has been met.
        if (replaceState == MtpReplaceState::fresh)
            co_return; // the repair finished the job
        throw MtpReplaceError(state().nativeBridgePath.value_or(QStringLiteral("mtp_bridge")), QStringList{QStringLiteral("put")},
                              reason.isEmpty() ? QStringLiteral("MTP bridge command failed") : reason, exitCode, replaceState);
    }
    // The total size sets the time limit, so a large group gets more time than a small one.
    qint64 bytes = 0;
    for (const auto &[local, remote] : files)
        bytes += QFileInfo(local).size();
    // The gate in these options is the one passed to onMount. After a timeout replaceGroup
    // therefore sees that it was abandoned and stops before touching the mission's files. The
    // state is shared through a pointer because the work may outlive this coroutine, and it starts
    // as old, which holds if the work fails before replaceGroup begins.
    mtpmount::Options options = mountOptions(device);
    options.gate = std::make_shared<mtpmount::MountGate>();
    // The worker writes the state as it goes; it is read here only once the work has ended.
    auto groupState = std::make_shared<mtpmount::GroupState>(mtpmount::GroupState::old);
    try {
        auto mountWork = onMount<bool>(
            device, mountCopyLimitMs(bytes), QStringLiteral("replacing the mission's files"),
            [device, files, options, groupState] {
                QList<mtpmount::Item> items;
                // Paths are resolved inside the work, since that reads the mount and could hang on
                // the UI thread.
                for (const auto &[local, remote] : files)
                    items << mtpmount::Item{local, _resolveFilesystemPath(device, remote)};
                mtpmount::replaceGroup(items, options, *groupState);
                return true;
            },
            options.gate);
        co_await std::move(mountWork);
    } catch (const mtpmount::MountTimeout &e) {
        // Given up before the mission's own files were touched: they are as they were, and the
        // stuck work stops at its next step. Once a swap has begun it runs to its end on its
        // own (whole old or whole new), which only the next contact can tell.
        throw MtpReplaceError(QStringLiteral("mtp-fs"), QStringList{QStringLiteral("replace")}, e.text(), 1,
                              e.missionMayHaveChanged() ? MtpReplaceState::unknown : MtpReplaceState::old);
    } catch (const FileSystemError &e) {
        // The work has ended by throwing here, so the state it wrote is final. After a timeout it
        // may still be changing, and the branch above takes its answer from the exception instead.
        throw MtpReplaceError(QStringLiteral("mtp-fs"), QStringList{QStringLiteral("replace")}, e.text(), 1,
                              fromMountState(*groupState));
    }
}

// Finishes or undoes an interrupted replace of these files as one group. A bridge failure or a
// timeout is thrown; unknown is returned when the bridge succeeded but named no state.
QCoro::Task<MtpReplaceState> MtpTransport::repairFiles(Device device, QStringList remotePaths)
{
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        QStringList arguments{QStringLiteral("repair"), _nativeSerial(device)};
        arguments << remotePaths;
        const ProcessOutcome outcome = co_await _runBridge(arguments);
        if (outcome.exitCode != 0)
            throw ProcessError(state().nativeBridgePath.value_or(QStringLiteral("mtp_bridge")), QStringList{QStringLiteral("repair")},
                               bridgeReason(outcome.standardError), outcome.exitCode);
        co_return stateFromAnswer(outcome.standardOutput);
    }
    // As in replaceFiles, the gate reaches both the waiting side and the work, so an abandoned
    // repair stops before its first change but runs to its end once it has begun.
    mtpmount::Options options = mountOptions(device);
    options.gate = std::make_shared<mtpmount::MountGate>();
    auto mountWork = onMount<mtpmount::GroupState>(
        device, kMountListLimitMs, QStringLiteral("repairing the mission's files"),
        [device, remotePaths, options] {
            QStringList targets;
            for (const QString &remote : remotePaths)
                targets << _resolveFilesystemPath(device, remote);
            return mtpmount::repairGroup(targets, options);
        },
        options.gate);
    const auto repaired = co_await std::move(mountWork);
    co_return fromMountState(repaired);
}

// Gives one entry per path in the same order, with no value for a file that could not be read. On
// a bridge device a failed run throws for the whole list.
QCoro::Task<QList<std::optional<QByteArray>>> MtpTransport::readFiles(Device device, QStringList paths)
{
    QList<std::optional<QByteArray>> result;
    // Mounted files are read one after the other, each with a time limit of its own.
    if (!(device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge())) {
        for (const QString &path : paths)
            result << co_await readFileBytes(device, path);
        co_return result;
    }
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/zelvobridge_mtp_XXXXXX"));
    if (!folder.isValid())
        throw FileSystemError(QStringLiteral("Cannot create temporary folder"), QDir::tempPath());
    // One run fetches all files, so the queue is waited for once. The arguments are the size limit
    // and then pairs such as the first path with file0 and the second with file1.
    QStringList arguments{QStringLiteral("fetch"), _nativeSerial(device), QString::number(kMaxDeviceFileBytes)};
    for (qsizetype i = 0; i < paths.size(); ++i)
        arguments << paths[i] << folder.path() + QStringLiteral("/file") + QString::number(i);
    const ProcessOutcome outcome = co_await _runBridge(arguments);
    if (outcome.exitCode != 0)
        throw ProcessError(state().nativeBridgePath.value_or(QStringLiteral("mtp_bridge")), QStringList{QStringLiteral("fetch")},
                           bridgeReason(outcome.standardError).isEmpty() ? QStringLiteral("MTP bridge command failed")
                                                                         : bridgeReason(outcome.standardError),
                           outcome.exitCode);
    const QStringList lines = nonEmptyTrimmedLines(outcome.standardOutput);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        // Answer lines belong to the paths by position. If there are fewer lines than paths,
        // value() gives an empty text and the file counts as not read.
        const QString line = lines.value(i);
        if (!line.startsWith(QStringLiteral("ok "))) {
            if (line.startsWith(QStringLiteral("too-large")))
                logLine(QStringLiteral("[MTP] not read (larger than a mission can be): ") + paths[i]);
            result << std::nullopt;
            continue;
        }
        QFile file(folder.path() + QStringLiteral("/file") + QString::number(i));
        // The size is tested again on this side before the content is loaded into memory.
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxDeviceFileBytes) {
            result << std::nullopt;
            continue;
        }
        QByteArray bytes = file.readAll();
        if (bytes.isNull())
            bytes = QByteArray("");
        result << bytes;
    }
    co_return result;
}

namespace {

bool isUuidName(const QString &name)
{
    // Groups of 8, 4, 4, 4 and 12 hex digits in either case. The end is written as \z because $
    // would also accept a line break after the last digit.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\z"));
    return pattern.match(name).hasMatch();
}

// Describes the entry itself and not what a link points to, which is why the mount code uses it
// where QFileInfo would follow. No value means missing or unreadable, without telling which.
std::optional<struct stat> lstatPath(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

// Plain entries of a folder inside a mount: links are left out (and said so).
QStringList plainEntries(const QString &folder, bool folders)
{
    QStringList names;
    // Hidden entries are needed because the leftovers of a replace begin with a dot. System adds
    // broken links, so they are seen and logged too.
    const QStringList all = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                   QDir::Name);
    for (const QString &name : all) {
        const auto info = lstatPath(folder + QLatin1Char('/') + name);
        // An entry can vanish between the listing and this call, for example when the phone is
        // used meanwhile.
        if (!info)
            continue;
        if (S_ISLNK(info->st_mode)) {
            logLine(QStringLiteral("[MTP] a link inside the phone storage is not followed: ") + folder + QLatin1Char('/') + name);
            continue;
        }
        // Entries that are neither a folder nor a regular file, such as sockets, appear in neither
        // kind of list.
        if (folders ? S_ISDIR(info->st_mode) : S_ISREG(info->st_mode))
            names << name;
    }
    return names;
}

// Describes one mission: root/UUID/UUID.kmz and the previews in root/map_preview/UUID. Leftovers
// of an interrupted replace are repaired first and the facts are read afterwards, so the result
// shows the files as the repair left them.
MtpScannedMission scanMountedMission(const QString &rootFolder, const QString &uuid, const QString &rootPath,
                                     const Device &device, const mtpmount::Options &options)
{
    MtpScannedMission mission;
    mission.uuid = uuid;
    const QString folder = rootFolder + QLatin1Char('/') + uuid;
    const QString previewFolder = rootFolder + QStringLiteral("/map_preview/") + uuid;
    // The KMZ is in the group even when only a preview has leftovers, as repairGroup has to decide
    // for the files of the mission together.
    QStringList group{folder + QLatin1Char('/') + uuid + QStringLiteral(".kmz")};
    bool leftovers = false;
    for (const QString &name : plainEntries(folder, false))
        leftovers = leftovers || !mtpmount::leftoverOwner(name).isEmpty();
    // Tested without following links, so a preview folder that is a link is not entered at all.
    const bool previewFolderPlain = lstatPath(previewFolder) && S_ISDIR(lstatPath(previewFolder)->st_mode);
    if (previewFolderPlain) {
        for (const QString &name : plainEntries(previewFolder, false)) {
            const QString owner = mtpmount::leftoverOwner(name);
            if (owner.isEmpty())
                continue;
            leftovers = true;
            // Adds the file that a leftover belongs to, not the leftover: ".U.jpg.zbold" gives
            // U.jpg in the preview folder. A file with both an old copy and a new part is added
            // once.
            const QString path = previewFolder + QLatin1Char('/') + owner;
            if (!group.contains(path))
                group << path;
        }
    }
    if (leftovers) {
        // A failed repair is only logged, so one damaged mission does not hide the others; it is
        // listed as it is found.
        try {
            const auto repaired = mtpmount::repairGroup(group, options);
            logLine(QStringLiteral("[MTP] repaired an interrupted replace of mission ") + uuid + QStringLiteral(": ")
                    + (repaired == mtpmount::GroupState::fresh ? QStringLiteral("new files") : QStringLiteral("old files")));
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[MTP] repairing mission ") + uuid + QStringLiteral(" failed: ") + errorText(e));
        }
    }
    Q_UNUSED(rootPath);
    Q_UNUSED(device);
    // Read after the repair, because renaming inside a folder changes the folder's time.
    if (const auto info = lstatPath(folder))
        mission.folderModified = timeFromSeconds(info->st_mtime);
    const QString kmz = folder + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    if (const auto info = lstatPath(kmz)) {
        // A KMZ that is no regular file leaves size and time unset, as if there were none.
        if (S_ISREG(info->st_mode)) {
            mission.kmzSize = info->st_size;
            mission.kmzModified = timeFromSeconds(info->st_mtime);
        } else {
            logLine(QStringLiteral("[MTP] a link inside the phone storage is not followed: ") + kmz);
        }
    }
    if (previewFolderPlain) {
        // The folder is read again, since the repair may have renamed or removed entries. Only
        // names beginning with the UUID and a dot are taken as previews.
        for (const QString &name : plainEntries(previewFolder, false)) {
            if (name.startsWith(uuid + QLatin1Char('.')) && mtpmount::leftoverOwner(name).isEmpty())
                mission.previewNames << name;
        }
    }
    return mission;
}

} // namespace

// A mounted phone can be walked directly, while a native one needs the bridge. Ids with the third
// prefix answer false.
QCoro::Task<bool> MtpTransport::canScanWaypointRoots(Device device)
{
    if (device.id.startsWith(kNativePrefix))
        co_return co_await _canUseNativeBridge();
    co_return device.id.startsWith(kFsPrefix);
}

QCoro::Task<MtpScan> MtpTransport::scanWaypointRoots(Device device, QStringList roots, QString onlyUuid, bool fetchKmz)
{
    MtpScan scan;
    if (device.id.startsWith(kNativePrefix) && co_await _canUseNativeBridge()) {
        QStringList arguments;
        // Removed with its content on every way out.
        std::optional<QTemporaryDir> fetchFolder;
        QString fetched;
        // An empty UUID means a full scan, and fetchKmz then has no effect.
        if (onlyUuid.isEmpty()) {
            arguments << QStringLiteral("scan") << _nativeSerial(device);
        } else if (fetchKmz) {
            fetchFolder.emplace(QDir::tempPath() + QStringLiteral("/zelvobridge_mtp_XXXXXX"));
            if (!fetchFolder->isValid())
                throw FileSystemError(QStringLiteral("Cannot create temporary folder"), QDir::tempPath());
            fetched = fetchFolder->path() + QStringLiteral("/mission.kmz");
            arguments << QStringLiteral("mission-fetch") << _nativeSerial(device) << onlyUuid << QString::number(kMaxDeviceFileBytes)
                      << fetched;
        } else {
            arguments << QStringLiteral("mission") << _nativeSerial(device) << onlyUuid;
        }
        // The roots come last because their number varies.
        arguments << roots;
        const ProcessOutcome outcome = co_await _runBridge(arguments);
        if (outcome.exitCode != 0) {
            const QString reason = bridgeReason(outcome.standardError);
            throw ProcessError(state().nativeBridgePath.value_or(QStringLiteral("mtp_bridge")), QStringList{arguments.first()},
                               reason.isEmpty() ? QStringLiteral("MTP bridge command failed") : reason, outcome.exitCode);
        }
        // One JSON object; entries are taken one by one and a bad one is left out.
        QJsonObject top;
        // Lines that are not a JSON object are passed over, so log text does no harm. If there are
        // several objects the last one counts.
        for (const QString &line : nonEmptyTrimmedLines(outcome.standardOutput)) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
            if (error.error == QJsonParseError::NoError && doc.isObject())
                top = doc.object();
        }
        // The bridge answers every scan with its roots, found or not: an answer without them is
        // not an empty phone, and listing none would hide every mission.
        if (!top.value(QStringLiteral("roots")).isArray())
            throw ProcessError(state().nativeBridgePath.value_or(QStringLiteral("mtp_bridge")), QStringList{arguments.first()},
                               QStringLiteral("The MTP bridge gave an answer that could not be read"), 1);
        // Roots name their storage by id; this turns the id into a label. The volume name stands
        // in when the description is blank, and an unknown id gives an empty label.
        QHash<QString, QString> descriptionById;
        for (const QJsonValue &value : top.value(QStringLiteral("storages")).toArray()) {
            const QJsonObject s = value.toObject();
            MtpStorageInfo info{s.value(QStringLiteral("id")).toString(), s.value(QStringLiteral("description")).toString(),
                                s.value(QStringLiteral("volume")).toString()};
            if (info.id.isEmpty())
                continue;
            descriptionById.insert(info.id, info.description.trimmed().isEmpty() ? info.volume : info.description);
            scan.storages << info;
        }
        for (const QJsonValue &value : top.value(QStringLiteral("roots")).toArray()) {
            const QJsonObject r = value.toObject();
            MtpScannedRoot root;
            root.root = r.value(QStringLiteral("root")).toString();
            root.exists = r.value(QStringLiteral("exists")).toBool();
            root.storageLabel = descriptionById.value(r.value(QStringLiteral("storage")).toString());
            if (root.root.isEmpty())
                continue;
            for (const QJsonValue &m : r.value(QStringLiteral("missions")).toArray()) {
                const QJsonObject o = m.toObject();
                MtpScannedMission mission;
                mission.uuid = o.value(QStringLiteral("uuid")).toString();
                // The UUID serves as a folder and file name elsewhere, so an entry in any other
                // form, a path for instance, is left out.
                if (!isUuidName(mission.uuid))
                    continue;
                mission.folderModified = timeFromSeconds(o.value(QStringLiteral("mtime")).toInteger());
                mission.kmzModified = timeFromSeconds(o.value(QStringLiteral("kmzMtime")).toInteger());
                // -1 means that the bridge gave no size, which keeps it apart from an empty KMZ of
                // size 0.
                mission.kmzSize = o.value(QStringLiteral("kmzSize")).toInteger(-1);
                for (const QJsonValue &p : o.value(QStringLiteral("previews")).toArray())
                    if (!p.toString().isEmpty())
                        mission.previewNames << p.toString();
                // "fetched" is the number of bytes the bridge says it wrote. Qt keeps JSON numbers
                // under the type double, hence the test.
                if (!fetched.isEmpty() && o.value(QStringLiteral("fetched")).isDouble()) {
                    QFile file(fetched);
                    // The file must have exactly the announced size: with 1200 announced and 1100
                    // on disk the bytes stay unset, and a half-written KMZ is not passed on.
                    if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxDeviceFileBytes
                        && file.size() == o.value(QStringLiteral("fetched")).toInteger(-1)) {
                        QByteArray bytes = file.readAll();
                        mission.kmzBytes = bytes.isNull() ? QByteArray("") : bytes;
                    }
                }
                const QString repaired = o.value(QStringLiteral("repaired")).toString();
                if (!repaired.isEmpty())
                    logLine(QStringLiteral("[MTP] repaired an interrupted replace of mission ") + mission.uuid
                            + QStringLiteral(": ") + repaired);
                root.missions << mission;
            }
            scan.roots << root;
        }
        co_return scan;
    }

    // A mounted phone: the same walk over folders, never through a link, on the mount's lane.
    mtpmount::Options options = mountOptions(device);
    // The scan may repair missions on the way, so its gate is also in the options that repairGroup
    // gets.
    options.gate = std::make_shared<mtpmount::MountGate>();
    auto mountWork = onMount<MtpScan>(
        device, kMountListLimitMs, QStringLiteral("listing the missions"),
        [device, roots, onlyUuid, options] {
        MtpScan scan;
        const QString mountRoot = _extractFsRoot(device);
        // Shared by all roots, so a folder reached through two of them is caught as well.
        QSet<QString> seen;
        for (const QString &spec : roots) {
            QList<QPair<QString, QString>> targets; // device path, storage label
            if (spec.startsWith(QStringLiteral("*/"))) {
                const QString rest = spec.mid(2);
                if (_looksLikeAndroidPhoneStorage(mountRoot))
                    targets.append({rest, QString()});
                for (const QString &storage : plainEntries(mountRoot, true))
                    if (_looksLikeAndroidPhoneStorage(mountRoot + QLatin1Char('/') + storage))
                        targets.append({storage + QLatin1Char('/') + rest, storage});
            } else {
                targets.append({spec, QString()});
            }
            for (const auto &[path, label] : targets) {
                MtpScannedRoot root;
                root.root = path;
                root.storageLabel = label;
                const QString folder = _resolveFilesystemPath(device, path);
                const auto info = lstatPath(folder);
                // All three have to hold: the entry exists, it is a real folder, and no part of
                // the way to it is a link.
                root.exists = info && S_ISDIR(info->st_mode) && !mtpmount::crossesLink(mountRoot, folder);
                // One folder under two spellings ("Waypoint", "waypoint") is listed once.
                const QString canonical = root.exists ? QFileInfo(folder).canonicalFilePath() : QString();
                // The second spelling stays in the result but is marked as not existing, so its
                // missions do not appear twice.
                if (root.exists && seen.contains(canonical))
                    root.exists = false;
                if (root.exists) {
                    seen.insert(canonical);
                    for (const QString &uuid : plainEntries(folder, true)) {
                        // Other folders beside the missions, such as map_preview, drop out here.
                        // onlyUuid is compared exactly, upper and lower case included.
                        if (!isUuidName(uuid) || (!onlyUuid.isEmpty() && uuid != onlyUuid))
                            continue;
                        root.missions << scanMountedMission(folder, uuid, path, device, options);
                    }
                }
                // Added whether it was found or not, so the caller can see which places were
                // searched.
                scan.roots << root;
            }
        }
        return scan;
        },
        options.gate);
    co_return co_await std::move(mountWork);
}

} // namespace zelvo
