/*
 * Lists iPhones and reads, writes and scans mission files on them by running idevice_id,
 * idevicename and afcclient. File operations build a script of quoted commands, which
 * _runAfcScript feeds to one afcclient process; "#MB:" marker lines let the answer be cut into
 * sections again. Tool paths and pairing times live in function-local statics that instances
 * share, and _ensureBundledToolsReady has to run before a path is used. commitFiles puts new files
 * beside the old ones and replaces them with one last command; the mission scan repairs what an
 * interrupted replace left before it reports a mission.
 */
#include "core/transports/ios_afc_transport.h"

#include "core/errors/app_error.h"
#include "core/errors/process_start_error.h"
#include "core/transports/device_limits.h"
#include "core/log/startup_diagnostics.h"
#include "core/missions/mission_write_error.h"
#include "core/process/process_runner.h"
#include "core/transports/native_tool_staging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QHash>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace zelvo {

namespace {

// The paths are filled in by _ensureBundledToolsReady. An empty path means set-up settled on no
// copy of that tool, and toolOr then gives the bare program name instead.
struct IosToolState {
    bool setupAttempted = false;
    QString toolsDir;
    QString afcclientPath;
    QString ideviceIdPath;
    QString ideviceNamePath;
    int runCount = 0;
    int defaultTimeLimitMs = 15000;
    // Cleared by the next listing that works, so a later failure is logged again.
    // toolsMissingLogged stays set until resetForTesting.
    bool listFailureLogged = false;
    bool toolsMissingLogged = false;
};

// Built on first use and shared by the whole program. resetForTesting assigns a fresh value in
// place, so a reference taken earlier still points at the live state.
IosToolState &state()
{
    static IosToolState s;
    return s;
}

// Argument lists are named before they are awaited on: GCC 12 cannot keep a braced list alive
// across a suspension point.
constexpr int kGraceMs = 250;
// Shorter than the 15000 ms default, because the check asks a tool for its help text and does not
// talk to a phone.
constexpr int kRunnableCheckMs = 5000;
// Kept without a leading slash: the scan hands out mission and preview paths in this form, while
// commands get the slash from _afcPath.
const QString kMissionRoot = QStringLiteral("Documents/wayline_mission");
// The line afcclient answers after the last command of a script: without it the run did not
// get to the end, whatever the rest of the answer says.
const QString kEndMarker = QStringLiteral("#MB:END");
// Answers larger than this are not a listing of a phone's app folder.
constexpr qsizetype kMaxAnswerBytes = kMaxHelperAnswerBytes;
// At most this many devices are listed, and this many names are read at once.
constexpr int kMaxDevices = 64;
constexpr int kNameReadsAtOnce = 8;

// Control characters as visible escapes, for messages and the log.
QString visibleText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Covers the control characters below 0x20, DEL, the range 0x80 to 0x9F and the two
        // Unicode line separators. A line feed (10) becomes \x{a}, so a hostile-looking name
        // cannot split one log entry into two.
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\x{") + QString::number(u, 16) + QLatin1Char('}');
        else
            out += c;
    }
    return out;
}

QString visibleBytes(const QByteArray &bytes)
{
    QString out;
    for (const char ch : bytes) {
        // Plain char may be signed: without the cast the byte 0xC3 would be negative and print as
        // a long wrong number instead of \xc3.
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F)
            out += QLatin1Char(static_cast<char>(b));
        else
            out += QStringLiteral("\\x") + QString::number(b, 16).rightJustified(2, QLatin1Char('0'));
    }
    return out;
}

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

void logErrorEntry(const QString &source, const QString &error)
{
    StartupDiagnostics::instance().logError(source, error);
}

// Compiled once. The match is what separates mission folders from others under the root, such as
// map_preview, and lookupDjiFlyMission applies it before a path is built from the caller's text.
const QRegularExpression &uuidPattern()
{
    static const QRegularExpression re(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return re;
}

// The text between the first "{" and the last "}", or nothing.
std::optional<QString> jsonBody(const QString &text)
{
    const qsizetype open = text.indexOf(QLatin1Char('{'));
    const qsizetype close = text.lastIndexOf(QLatin1Char('}'));
    // Without braces both positions are -1. For "}{" the first "{" is at 1 and the last "}" at 0,
    // so there is no body either.
    if (open < 0 || close < open)
        return std::nullopt;
    return text.mid(open, close - open + 1);
}

std::optional<qint64> integralNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    // toInteger keeps a whole number exact. A time in nanoseconds, about 1.7e18, is beyond the
    // 2^53 up to which a double holds every integer, so going through double alone would round it.
    // The double, cut to an integer, is the fallback for a number with a fraction.
    return value.toInteger(static_cast<qint64>(value.toDouble()));
}

// idevice_id, idevicename and the runnable checks: a timeout is an answer with exit code 124.
QCoro::Task<ProcessOutcome> runIosTool(QString program, QStringList arguments, int limitMs)
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.timeLimitMs = limitMs;
    request.graceMs = kGraceMs;
    ProcessOutcome outcome = co_await runProcess(request);
    // Callers can then judge by exitCode alone. The tool's own standard error is replaced; a limit
    // of 5000 gives "Command timeout after 5s".
    if (outcome.timedOut) {
        outcome.exitCode = 124;
        outcome.standardError = QStringLiteral("Command timeout after ") + QString::number(limitMs / 1000) + QLatin1Char('s');
    }
    co_return outcome;
}

// The bare name leaves it to the process start to find the tool on the search path.
QString toolOr(const QString &path, const QString &name)
{
    return path.isEmpty() ? name : path;
}

// A script that only looks (listings, info, copies to this computer, section markers): such a
// run may be ended part-way without touching the phone. Anything else writes.
bool onlyReads(const QStringList &commands)
{
    for (const QString &command : commands) {
        // The first word decides: "get -rf ..." gives "get". A marker such as "#MB:GET" is
        // skipped, since afcclient does not know it as a command.
        const QString word = command.trimmed().section(QLatin1Char(' '), 0, 0);
        if (word.startsWith(QLatin1Char('#')))
            continue;
        // One writing command (put, mkdir, rm, repair, commit) makes the whole script a write. A
        // word not listed here counts as a write too, so a newly added command is not cut off
        // half-way by default.
        if (word != QLatin1String("ls") && word != QLatin1String("info") && word != QLatin1String("get"))
            return false;
    }
    return true;
}

// An installed copy of a tool: the usual install folders first, then the bare name when the
// search path has it.
QCoro::Task<std::optional<QString>> installedTool(QString name)
{
#ifdef Q_OS_MACOS
    const QStringList folders{QStringLiteral("/opt/homebrew/bin/"), QStringLiteral("/usr/local/bin/")};
#else
    const QStringList folders{QStringLiteral("/usr/local/bin/"), QStringLiteral("/usr/bin/")};
#endif
    // The folders are tried in order by looking at the disk; a process is started for the search
    // path when neither holds the tool.
    for (const QString &folder : folders) {
        if (QFileInfo(folder + name).isFile())
            co_return folder + name;
    }
    if (co_await IosAfcTransport::_commandAvailable(name))
        co_return name;
    co_return std::nullopt;
}

// Thrown and caught inside _ensureBundledToolsReady. It tells a build without bundled tools, which
// is logged as a plain line, from a set-up that failed, which is logged as an error.
struct MissingAsset : std::exception {};

} // namespace

// ---------------------------------------------------------------------------------------------
// Pieces

void IosAfcTransport::_checkCommandText(const QString &text)
{
    // afcclient reads one command per line: a line break in a path would end the command there
    // and run the rest of the path as a command of its own. Other control characters have no
    // place in a file name either.
    for (const QChar c : text) {
        // The same set of characters that visibleText escapes, so the message below can quote the
        // refused path on one line.
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            throw ArgumentError(QStringLiteral("The path \"") + visibleText(text)
                                + QStringLiteral("\" holds a line break or another control character; it cannot be sent to the iPhone."));
    }
}

// "Documents/wayline_mission" becomes "/Documents/wayline_mission". An absolute path comes back as
// it is, so applying this twice changes nothing, and commitFiles can compare paths by their
// result.
QString IosAfcTransport::_afcPath(const QString &path)
{
    // libimobiledevice's own tools send absolute paths; a phone may resolve relative ones
    // differently.
    if (path.startsWith(QLatin1Char('/')))
        return path;
    return QLatin1Char('/') + path;
}

QString IosAfcTransport::_stagedName(const QString &target)
{
    // "/a/b.kmz" becomes "/a/.b.kmz.zelvo-new": same folder, hidden name. Without a slash
    // lastIndexOf gives -1, so the folder part is empty and the whole text is the name.
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    return target.left(slash + 1) + QLatin1Char('.') + target.mid(slash + 1) + QStringLiteral(".zelvo-new");
}

// The first suffix is the one _stagedName writes. The leading dot is required as well, so an
// ordinary file that merely ends in one of these suffixes is not taken for a leftover.
bool IosAfcTransport::_isCommitLeftover(const QString &name)
{
    return name.startsWith(QLatin1Char('.'))
           && (name.endsWith(QStringLiteral(".zelvo-new")) || name.endsWith(QStringLiteral(".zelvo-old"))
               || name.endsWith(QStringLiteral(".zelvo-new.afcclient-part")));
}

// Makes a path one argument of an afcclient command. Paths put into a script go through here,
// which also means that a path with a line break throws before a process is started.
QString IosAfcTransport::_quote(const QString &path)
{
    _checkCommandText(path);
    QString escaped = path;
    // Backslashes have to be doubled before the quotes are escaped; the other way round, the
    // backslash put in front of a quote would itself be doubled and the quote would end the
    // argument.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Brings interactive output to bare answer lines: colour codes, trailing white space (with it the
// "\r" of a "\r\n"), prompts and blank lines go. The parsers below rely on a line starting with
// its answer.
QString IosAfcTransport::_normalizeAfcOutput(const QString &text)
{
    static const QRegularExpression ansi(QStringLiteral("\x1B\\[[0-9;]*[A-Za-z]"));
    static const QRegularExpression trailing(QStringLiteral("\\s+$"));
    QString cleaned = text;
    cleaned.remove(ansi);
    QStringList kept;
    for (QString line : cleaned.split(QLatin1Char('\n'))) {
        line.remove(trailing);
        // The prompt and the answer can share a line: "afc:/ > Error: x" leaves "Error: x". Both
        // the "afc:" and the ">" must be there, so a listing line with just one of them is kept
        // whole.
        if (line.contains(QStringLiteral("afc:")) && line.contains(QLatin1Char('>'))) {
            line = line.mid(line.lastIndexOf(QLatin1Char('>')) + 1);
            qsizetype start = 0;
            while (start < line.size() && line.at(start).isSpace())
                ++start;
            line = line.mid(start);
        }
        if (line.trimmed().isEmpty())
            continue;
        kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

// Turns one line of "ls -l" into a name, a folder flag and a size. Lines that are not entries,
// among them messages and error lines, give nullopt, so a caller can pass every line through.
std::optional<IosAfcTransport::AfcEntry> IosAfcTransport::_parseLsLine(const QString &line)
{
    // "-rw-r--r-- 1 mobile mobile 2048 05 Mar 2024 10:11:12 a b.kmz" gives the size 2048 and the
    // name "a b.kmz": everything after the time belongs to the name, spaces included.
    static const QRegularExpression longListing(QStringLiteral(
        "^\\S+\\s+\\d+\\s+\\S+\\s+\\S+\\s+(\\d+)\\s+\\d{2}\\s+\\w{3}\\s+\\d{4}\\s+\\d{2}:\\d{2}:\\d{2}\\s+(.*)$"));
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // The first character is the entry's kind. Folders and plain files pass; links and other kinds
    // are left out of listings.
    const QChar kind = trimmed.at(0);
    if (kind != QLatin1Char('d') && kind != QLatin1Char('-'))
        return std::nullopt;
    QString name;
    // -1 stands for a size that is not known: the line had no long form, or the number did not
    // fit. The scan's size limit lets such an entry through.
    qint64 size = -1;
    const auto match = longListing.match(trimmed);
    if (match.hasMatch()) {
        name = match.captured(2).trimmed();
        bool ok = false;
        size = match.captured(1).toLongLong(&ok);
        if (!ok)
            size = -1;
    } else {
        name = trimmed.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).last();
    }
    // "." and ".." would otherwise appear as subfolders in listDirectories.
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return std::nullopt;
    return AfcEntry{name, kind == QLatin1Char('d'), size};
}

bool IosAfcTransport::_containsNotFound(const QString &text)
{
    // Either the wording or the code is enough, in upper or lower case: "Object not found (8)"
    // matches both ways.
    const QString lower = text.toLower();
    return lower.contains(QStringLiteral("not found")) || lower.contains(QStringLiteral("(8)"));
}

// Takes off the prefix that getConnectedDevices puts in front of the UDID. An id without it is
// used as it stands.
QString IosAfcTransport::_extractUdid(const QString &deviceId)
{
    const QString prefix = QStringLiteral("ios-afc:");
    return deviceId.startsWith(prefix) ? deviceId.mid(prefix.size()) : deviceId;
}

// Relies on afcclient complaining about a command it does not know: the script line "#MB:INFO:3"
// comes back as "Unknown command '#MB:INFO:3'." and opens the section "INFO:3". Lines up to the
// next marker belong to it; lines before the first marker are dropped.
QMap<QString, QStringList> IosAfcTransport::_splitOutputByMarkers(const QString &normalized)
{
    static const QRegularExpression marker(QStringLiteral("^Unknown command '#MB:([^']+)'\\."));
    QMap<QString, QStringList> sections;
    std::optional<QString> current;
    for (const QString &raw : normalized.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const auto match = marker.match(line);
        if (match.hasMatch()) {
            current = match.captured(1);
            // Creates the section even when nothing follows. A reached marker without output can
            // so be told from one that was not reached, which commitFiles needs for "COMMIT".
            sections[*current];
            continue;
        }
        if (current)
            sections[*current] << line;
    }
    return sections;
}

// Unlike _statOfAnswer, this answers nullopt for malformed JSON instead of throwing, so the scan
// still lists a mission whose time cannot be read.
std::optional<qint64> IosAfcTransport::_extractUnixSecondsFromInfoLines(const QStringList &lines)
{
    if (lines.isEmpty())
        return std::nullopt;
    const auto body = jsonBody(lines.join(QLatin1Char('\n')));
    if (!body)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const auto ns = integralNumber(doc.object().value(QStringLiteral("st_mtime")));
    if (!ns)
        return std::nullopt;
    // st_mtime counts nanoseconds: 1700000000123456789 becomes 1700000000 seconds, the fraction
    // dropped.
    return *ns / 1000000000LL;
}

// An unset variable reads as empty text and so counts as off, as does a word outside this list.
bool IosAfcTransport::_isTruthyEnv()
{
    const QString value = qEnvironmentVariable("FORCE_BUNDLED_IOS_TOOLS").trimmed().toLower();
    return value == QStringLiteral("1") || value == QStringLiteral("true") || value == QStringLiteral("yes")
           || value == QStringLiteral("on");
}

void IosAfcTransport::_throwIfAfcFailed(const QString &operation, const QString &text)
{
    // Looks for "error:" anywhere in the text. Callers for whom a certain error is fine, such as
    // deleteFile with a missing file, must test for that one first.
    if (!text.toLower().contains(QStringLiteral("error:")))
        return;
    throw ProcessError(toolOr(state().afcclientPath, QStringLiteral("afcclient")), {operation}, visibleText(text.trimmed()), 1);
}

// ---------------------------------------------------------------------------------------------
// State

QString IosAfcTransport::afcclientPath() { return state().afcclientPath; }
QString IosAfcTransport::ideviceIdPath() { return state().ideviceIdPath; }
QString IosAfcTransport::ideviceNamePath() { return state().ideviceNamePath; }
QString IosAfcTransport::iosToolsDir() { return state().toolsDir; }
int IosAfcTransport::afcRunCount() { return state().runCount; }
// Batch reads and commitFiles allow twice this value, so the default of 15000 gives them 30000 ms.
void IosAfcTransport::setDefaultTimeLimitMs(int limitMs) { state().defaultTimeLimitMs = limitMs; }

void IosAfcTransport::resetForTesting()
{
    // With setupAttempted false again, the next operation goes through the tool set-up anew and
    // reads the environment variables afresh.
    state() = IosToolState{};
    resetTrustForTesting();
}

// ---------------------------------------------------------------------------------------------
// Tools

QCoro::Task<bool> IosAfcTransport::_commandAvailable(QString command)
{
    // A name with a separator is a path: it is looked up on disk, which tests that the file
    // exists, not that it runs. A bare name goes to "which".
    if (command.contains(QLatin1Char('/')) || command.contains(QLatin1Char('\\')))
        co_return QFileInfo(command).isFile();
    try {
        const QStringList arguments{command};
        const ProcessOutcome outcome = co_await runIosTool(QStringLiteral("which"), arguments, state().defaultTimeLimitMs);
        co_return outcome.exitCode == 0;
    } catch (const std::exception &) {
        // When "which" itself cannot be started, the command counts as not available.
        co_return false;
    }
}

// Asks for the help text. Some tools print it and still exit with an error code, so the words
// "usage" or "options" on either stream count as running too; a tool that cannot be started or
// times out does not.
QCoro::Task<bool> IosAfcTransport::_isMacToolRunnable(QString path)
{
    try {
        const QStringList arguments{QStringLiteral("--help")};
        const ProcessOutcome outcome = co_await runIosTool(path, arguments, kRunnableCheckMs);
        if (outcome.exitCode == 0)
            co_return true;
        const QString text = (outcome.standardOutput + QLatin1Char('\n') + outcome.standardError).toLower();
        co_return text.contains(QStringLiteral("usage")) || text.contains(QStringLiteral("options"));
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<void> IosAfcTransport::_ensureBundledToolsReady()
{
    IosToolState &s = state();
    // Set-up is tried once per run of the program. The flag is raised before the first suspension
    // point and stays up after a failure, so later calls do not repeat the staging and its log
    // lines.
    if (s.setupAttempted)
        co_return;
    s.setupAttempted = true;

    // These paths are taken without a check and end the set-up. toolsDir stays empty, so runs get
    // no changed PATH or library path.
    const QString simulated = qEnvironmentVariable("ZELVOBRIDGE_IOS_TOOLS_DIR").trimmed();
    if (!simulated.isEmpty()) {
        s.afcclientPath = simulated + QStringLiteral("/afcclient");
        s.ideviceIdPath = simulated + QStringLiteral("/idevice_id");
        s.ideviceNamePath = simulated + QStringLiteral("/idevicename");
        logLine(QStringLiteral("[IOS-AFC] tools from ZELVOBRIDGE_IOS_TOOLS_DIR: ") + simulated);
        co_return;
    }

    // The variable skips the fallback at the end. Outside macOS the bundled set-up still takes
    // idevice_id and idevicename from the system.
    const bool forced = _isTruthyEnv();
    if (forced)
        logLine(QStringLiteral("[IOS-AFC] FORCE_BUNDLED_IOS_TOOLS=1 -> bundled only mode."));

    try {
#ifdef Q_OS_MACOS
        const QStringList programs{QStringLiteral("afcclient"), QStringLiteral("idevice_id"), QStringLiteral("idevicename")};
        const QStringList libraries = NativeToolStaging::iosLibraryNames();
#else
        // This build carries only its own afcclient; idevice_id and idevicename come with the
        // distribution's libimobiledevice-utils.
        const QStringList programs{QStringLiteral("afcclient")};
        const QStringList libraries;
#endif
        // Looks for the whole set before a folder is made or a file copied, so a build that lacks
        // one piece goes on to the fallback without leaving a partial set behind.
        for (const QString &name : programs + libraries) {
            if (!NativeToolStaging::findBundledHelper(name))
                throw MissingAsset();
        }
        const QString dir = NativeToolStaging::iosToolsDirectory();
        if (!QDir().mkpath(dir))
            throw FileSystemError(QStringLiteral("Cannot create directory"), dir);
        s.toolsDir = dir;
        for (const QString &name : programs + libraries)
            co_await NativeToolStaging::stageHelper(name, dir);
#ifdef Q_OS_MACOS
        for (const QString &name : programs + libraries)
            co_await NativeToolStaging::_patchIosBinaryDyldPaths(dir + QLatin1Char('/') + name, dir);
        const QString stagedIdeviceId = dir + QStringLiteral("/idevice_id");
        const QString stagedIdeviceName = dir + QStringLiteral("/idevicename");
#else
        // A tool that was not found becomes an empty string. For idevice_id that fails the test
        // below; for idevicename it is accepted.
        const QString stagedIdeviceId = (co_await installedTool(QStringLiteral("idevice_id"))).value_or(QString());
        const QString stagedIdeviceName = (co_await installedTool(QStringLiteral("idevicename"))).value_or(QString());
#endif
        const QString stagedAfcclient = dir + QStringLiteral("/afcclient");
        // idevicename is not checked, because devices can be used without it: they are then shown
        // by their UDID.
        if (!stagedIdeviceId.isEmpty() && co_await _isMacToolRunnable(stagedAfcclient)
            && co_await _isMacToolRunnable(stagedIdeviceId)) {
            s.afcclientPath = stagedAfcclient;
            s.ideviceIdPath = stagedIdeviceId;
            s.ideviceNamePath = stagedIdeviceName;
            logLine(QStringLiteral("[IOS-AFC] bundled tools ready at ") + dir);
            co_return;
        }
        logLine(QStringLiteral("[IOS-AFC] bundled tools not runnable after setup."));
    } catch (const MissingAsset &) {
        logLine(QStringLiteral("[IOS-AFC] bundled assets unavailable, trying system tools fallback."));
    } catch (const std::exception &e) {
        // The failure is logged and not passed on; control goes on to the installed tools below.
        logErrorEntry(QStringLiteral("[IOS-AFC] bundled tool setup failed"), errorText(e));
    }

    if (forced)
        co_return;
    const auto afcclient = co_await installedTool(QStringLiteral("afcclient"));
    const auto ideviceId = co_await installedTool(QStringLiteral("idevice_id"));
    const auto ideviceName = co_await installedTool(QStringLiteral("idevicename"));
    // afcclient and idevice_id are both needed, one to reach files and one to find phones. A
    // missing idevicename costs just the names.
    if (!afcclient || !ideviceId) {
        logLine(QStringLiteral("[IOS-AFC] system fallback unavailable: missing afcclient/idevice_id."));
        co_return;
    }
    if (!(co_await _isMacToolRunnable(*afcclient)) || !(co_await _isMacToolRunnable(*ideviceId))) {
        logLine(QStringLiteral("[IOS-AFC] system fallback found but not runnable."));
        co_return;
    }
    // Stored after both tools have answered, so a pair in which one does not run is not used.
    s.afcclientPath = *afcclient;
    s.ideviceIdPath = *ideviceId;
    if (ideviceName)
        s.ideviceNamePath = *ideviceName;
    logLine(QStringLiteral("[IOS-AFC] fallback to system tools: afc=") + *afcclient + QStringLiteral(" idevice_id=")
            + *ideviceId + (ideviceName ? QStringLiteral(" idevicename=") + *ideviceName : QString()));
}

// ---------------------------------------------------------------------------------------------
// afcclient runs

namespace {

// Kept per UDID, from the first answer that asks for Trust until a run of that phone completes.
// Having no entry therefore means that the phone may be asked to pair at once.
struct TrustState {
    qint64 lastPairingAttemptMs = 0; // when a run last let the phone be asked to pair
    bool told = false;               // the user has been told to tap Trust
};

QHash<QString, TrustState> &trustStates()
{
    static QHash<QString, TrustState> states;
    return states;
}

// Handed out by reference so that setPairingRetryMsForTesting can change the interval.
int &pairingRetryMs()
{
    static int ms = 10000;
    return ms;
}

// The phrase afcclient prints for a phone that does not trust this computer. The scan looks for it
// in error messages too, so messages built from an answer must keep the phrase.
bool isTrustAnswer(const QString &text)
{
    return text.contains(QStringLiteral("tap Trust"));
}

// The "Error: " lines of an answer (afcclient's failure lines).
QStringList errorLines(const QStringList &lines)
{
    // Stricter than _throwIfAfcFailed: the line has to start with "error:", so a file name that
    // contains the word does not count.
    QStringList errors;
    for (const QString &line : lines) {
        if (line.trimmed().toLower().startsWith(QStringLiteral("error:")))
            errors << line.trimmed();
    }
    return errors;
}

QString afcTool()
{
    return toolOr(IosAfcTransport::afcclientPath(), QStringLiteral("afcclient"));
}

} // namespace

void IosAfcTransport::setPairingRetryMsForTesting(int ms)
{
    pairingRetryMs() = ms;
}

void IosAfcTransport::resetTrustForTesting()
{
    trustStates().clear();
    pairingRetryMs() = 10000;
}

// Runs the script in one process and returns its text without the end marker. A timeout and an
// oversized answer throw; the exit code and a missing end marker are left for the caller to judge.
// _runAfcCommands insists on both, while commitFiles still reads the sections of a run that broke
// off.
QCoro::Task<IosAfcTransport::AfcRun> IosAfcTransport::_runAfcScript(Device device, QStringList commands,
                                                                    std::optional<int> timeLimitMs)
{
    // Checked before anything starts: the script is fed line by line.
    for (const QString &command : commands)
        _checkCommandText(command);
    // Copied before the first suspension point; after it this method works with the copies and not
    // with the object's fields.
    const QString container = _containerId;
    const QString afcName = _afcclientName;
    co_await _ensureBundledToolsReady();
    IosToolState &s = state();
    const int limitMs = timeLimitMs.value_or(s.defaultTimeLimitMs);
    const QString tool = toolOr(s.afcclientPath, afcName);
    const QString udid = _extractUdid(device.id);
    QStringList arguments{QStringLiteral("--udid"), udid, QStringLiteral("--documents"), container};

    // A phone that does not trust this computer is asked to pair at most every few seconds: each
    // request is a new Trust prompt on the phone and two RSA key generations here.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    auto trust = trustStates().find(udid);
    // With the 10000 ms interval and a last attempt at 100000, a run at 104000 gets "--no-pair"
    // and one at 110000 may ask again.
    const bool askToPair = trust == trustStates().end() || now - trust->lastPairingAttemptMs >= pairingRetryMs();
    if (!askToPair)
        arguments << QStringLiteral("--no-pair");

    ProcessRequest request;
    request.program = tool;
    request.arguments = arguments;
    request.timeLimitMs = limitMs;
    request.graceMs = kGraceMs;
    // Raw bytes are needed because the answer is decoded line by line below.
    request.rawStandardOutput = true;
    // The commands are followed by the end marker and "exit", one per line. The marker is an
    // unknown command, so the complaint about it shows that afcclient got past the commands before
    // it.
    request.standardInput = (commands.join(QLatin1Char('\n')) + QLatin1Char('\n') + kEndMarker + QStringLiteral("\nexit\n")).toUtf8();
    // Reads of this phone end when the window chooses another device; a write always runs out.
    if (onlyReads(commands))
        request.readGroup = deviceReadGroup(device);
    if (!s.toolsDir.isEmpty()) {
        const QString path = qEnvironmentVariable("PATH");
        request.extraEnvironment.insert(QStringLiteral("DYLD_LIBRARY_PATH"), s.toolsDir);
        // The staged folder comes first, so its programs win over installed ones. When PATH is
        // empty no colon is added, since an empty entry in PATH means the current directory.
        request.extraEnvironment.insert(QStringLiteral("PATH"), path.isEmpty() ? s.toolsDir : s.toolsDir + QLatin1Char(':') + path);
    }
    logLine(QStringLiteral("[IOS-AFC] run: ") + tool + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))
            + QStringLiteral(" cmds=") + commands.join(QStringLiteral(" ; ")));
    // Counted before the start, so a run that fails or times out is included.
    ++s.runCount;
    const ProcessOutcome outcome = co_await runProcess(request);

    AfcRun run;
    run.exitCode = outcome.exitCode;
    run.timedOut = outcome.timedOut;
    if (outcome.standardOutputBytes.size() > kMaxAnswerBytes) {
        logLine(QStringLiteral("[IOS-AFC] exit=") + QString::number(outcome.exitCode) + QStringLiteral(" answer of ")
                + QString::number(outcome.standardOutputBytes.size()) + QStringLiteral(" bytes refused"));
        throw ProcessError(tool, arguments,
                           QStringLiteral("afcclient answered with more than ") + QString::number(kMaxAnswerBytes / (1024 * 1024))
                               + QStringLiteral(" MiB; the answer was not read"),
                           1);
    }
    // Decoded line by line: one name that is not UTF-8 costs only its own line.
    QStringList lines;
    const QByteArray &out = outcome.standardOutputBytes;
    qsizetype begin = 0;
    // "a\nb\n" has size 4 and gives "a", "b" and an empty last piece at position 4; then begin is
    // 5 and the loop ends. _normalizeAfcOutput drops the empty piece later.
    while (begin <= out.size()) {
        qsizetype end = out.indexOf('\n', begin);
        if (end < 0)
            end = out.size();
        const QByteArray raw = out.mid(begin, end - begin);
        if (auto text = decodeUtf8Strict(raw))
            lines << *text;
        else
            logLine(QStringLiteral("[IOS-AFC] skipped an answer line that is not UTF-8: ") + visibleBytes(raw));
        begin = end + 1;
    }
    // Standard error goes after the whole of standard output, so _splitOutputByMarkers files its
    // lines under the last marker reached, whichever command they came from.
    lines << outcome.standardError.split(QLatin1Char('\n'));
    const QString normalized = _normalizeAfcOutput(lines.join(QLatin1Char('\n')));
    QStringList kept;
    const QString endLine = QStringLiteral("Unknown command '") + kEndMarker + QStringLiteral("'.");
    for (const QString &line : normalized.split(QLatin1Char('\n'))) {
        // The end marker's answer is taken out here, so it does not turn up as a line or a section
        // in what callers parse.
        if (line.trimmed() == endLine)
            run.reachedEnd = true;
        else
            kept << line;
    }
    run.text = kept.join(QLatin1Char('\n'));
    logLine(QStringLiteral("[IOS-AFC] exit=") + QString::number(outcome.exitCode) + QStringLiteral(" out=")
            + visibleText(run.text.trimmed()) + (run.reachedEnd ? QString() : QStringLiteral(" (did not reach the end)")));

    if (isTrustAnswer(run.text)) {
        TrustState &t = trustStates()[udid];
        // A run with "--no-pair" leaves the time alone. If it moved the time, refreshes that come
        // faster than the interval would push the next pairing request away for good.
        if (askToPair)
            t.lastPairingAttemptMs = now;
        // Logged once per phone while it stays untrusted, although the scan and each listing can
        // bring the same answer again.
        if (!t.told) {
            t.told = true;
            logLine(QStringLiteral("[IOS-AFC] ") + (device.name.isEmpty() ? udid : device.name)
                    + QStringLiteral(" does not trust this computer: Unlock the iPhone and tap Trust. Asking again every ")
                    + QString::number(pairingRetryMs() / 1000) + QStringLiteral(" s, not at every request."));
        }
    } else if (run.complete() && trust != trustStates().end()) {
        trustStates().erase(trust);
    }
    // Thrown after the trust notes are updated, so a run that hung while the phone showed its
    // prompt is still counted as a pairing attempt.
    if (run.timedOut)
        throw ProcessError(tool, arguments.mid(0, 4),
                           QStringLiteral("afcclient timeout after ") + QString::number(limitMs / 1000) + QLatin1Char('s'), 124);
    co_return run;
}

QString IosAfcTransport::AfcRun::failure() const
{
    // The tool's own error lines say most, so they come first. Without them a negative exit code
    // is reported as a signal and another code is named as it is.
    const QStringList errors = errorLines(text.split(QLatin1Char('\n')));
    if (!errors.isEmpty())
        return errors.join(QLatin1Char('\n'));
    if (exitCode < 0)
        return QStringLiteral("afcclient was stopped before the end of its commands (killed by a signal)");
    return QStringLiteral("afcclient stopped before the end of its commands (exit code ") + QString::number(exitCode)
           + QLatin1Char(')');
}

// Throws unless the run got to its end, but a single command that failed does not fail the run:
// its "Error:" line is part of the returned text, and callers have to look for it.
QCoro::Task<QString> IosAfcTransport::_runAfcCommands(Device device, QStringList commands, std::optional<int> timeLimitMs)
{
    const AfcRun run = co_await _runAfcScript(std::move(device), std::move(commands), timeLimitMs);
    // Success is an exit code of 0 and the answer to the last line of the script: a signal, a
    // lost connection or a crash part-way leaves answers that look complete.
    if (!run.complete())
        throw ProcessError(afcTool(), {QStringLiteral("run")}, run.failure(), run.exitCode < 0 ? 1 : run.exitCode);
    co_return run.text;
}

// Answers with the whole listing or throws. The one error accepted is a single "not found" without
// entries; with entries beside it, something inside the folder could not be read, and the caller
// must not take the rest for everything.
QList<IosAfcTransport::AfcEntry> IosAfcTransport::_entriesOfListing(const QStringList &lines, const QString &path)
{
    QList<AfcEntry> entries;
    QStringList errors;
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.toLower().startsWith(QStringLiteral("error:")))
            errors << trimmed;
        else if (auto entry = _parseLsLine(trimmed))
            entries << *entry;
    }
    if (errors.isEmpty())
        return entries;
    // The folder itself is missing: nothing in it.
    if (entries.isEmpty() && errors.size() == 1 && _containsNotFound(errors.first()))
        return {};
    // Some entries could not be read: a shorter list would look complete.
    throw ProcessError(afcTool(), {QStringLiteral("ls")},
                       QStringLiteral("Could not read every entry of ") + path + QStringLiteral(": ") + errors.first(), 1);
}

QCoro::Task<QList<IosAfcTransport::AfcEntry>> IosAfcTransport::_listEntries(Device device, QString path)
{
    const QStringList commands{QStringLiteral("ls -l ") + _quote(_afcPath(path))};
    const QString text = co_await _runAfcCommands(device, commands);
    co_return _entriesOfListing(text.split(QLatin1Char('\n')), path);
}

// nullopt means missing, or no JSON object in the answer; another error or malformed JSON throws.
// So fileExists can answer false for a missing file without hiding a phone that failed.
std::optional<IosAfcTransport::AfcStat> IosAfcTransport::_statOfAnswer(const QString &text, const QString &path)
{
    if (_containsNotFound(text))
        return std::nullopt;
    // Has to come after the test for a missing path: "Error: Object not found (8)" matches both,
    // and here it would throw.
    _throwIfAfcFailed(QStringLiteral("info"), text);
    const auto body = jsonBody(text);
    if (!body)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw ProcessError(afcTool(), {QStringLiteral("info")},
                           QStringLiteral("Malformed info answer for ") + path + QStringLiteral(": ") + error.errorString(), 1);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    AfcStat stat;
    // Without st_ifmt the text is empty and the entry counts as a file. The time and the size stay
    // nullopt when absent, so their users test for them.
    stat.isDirectory = object.value(QStringLiteral("st_ifmt")).toVariant().toString() == QStringLiteral("S_IFDIR");
    stat.modifiedNs = integralNumber(object.value(QStringLiteral("st_mtime")));
    stat.size = integralNumber(object.value(QStringLiteral("st_size")));
    return stat;
}

QCoro::Task<std::optional<IosAfcTransport::AfcStat>> IosAfcTransport::_stat(Device device, QString path)
{
    const QStringList commands{QStringLiteral("info ") + _quote(_afcPath(path))};
    const QString text = co_await _runAfcCommands(device, commands);
    co_return _statOfAnswer(text, path);
}

// ---------------------------------------------------------------------------------------------
// The contract

QCoro::Task<QList<Device>> IosAfcTransport::getConnectedDevices()
{
    const QString ideviceIdName = _ideviceIdName;
    const QString afcName = _afcclientName;
    co_await _ensureBundledToolsReady();
    IosToolState &s = state();
    const QString ideviceId = toolOr(s.ideviceIdPath, ideviceIdName);
    // Without the tools the answer is an empty list and not an error, so a computer that has no
    // iPhone tools can still be asked for devices on each refresh.
    if (!(co_await _commandAvailable(ideviceId)) || !(co_await _commandAvailable(toolOr(state().afcclientPath, afcName)))) {
        if (!state().toolsMissingLogged)
            logLine(QStringLiteral("[IOS-AFC] idevice_id or afcclient is not available: iPhones are not listed."));
        state().toolsMissingLogged = true;
        co_return QList<Device>{};
    }
    const QStringList arguments{QStringLiteral("-l")};
    ProcessRequest request;
    request.program = ideviceId;
    request.arguments = arguments;
    request.timeLimitMs = state().defaultTimeLimitMs;
    request.graceMs = kGraceMs;
    request.rawStandardOutput = true;
    request.readGroup = deviceListingReadGroup();
    ProcessOutcome outcome = co_await runProcess(request);
    // This run does not go through runIosTool, so a timeout is given its exit code here; the test
    // below then treats it like another failed listing.
    if (outcome.timedOut)
        outcome.exitCode = 124;
    if (outcome.exitCode != 0) {
        // Without usbmuxd (started by udev when an iPhone is plugged in) idevice_id fails at once:
        // say so once, not on every refresh.
        if (!state().listFailureLogged)
            logLine(QStringLiteral("[IOS-AFC] no iPhone can be listed (idevice_id exit=") + QString::number(outcome.exitCode)
                    + QStringLiteral(": ") + visibleText(outcome.standardError.trimmed())
                    + QStringLiteral("); usbmuxd is probably not running, it starts when an iPhone is plugged in."));
        state().listFailureLogged = true;
        co_return QList<Device>{};
    }
    // Allows the next failure to be logged, for example after usbmuxd was running and has stopped.
    state().listFailureLogged = false;
    if (outcome.standardOutputBytes.size() > kMaxAnswerBytes) {
        logLine(QStringLiteral("[IOS-AFC] idevice_id answered with ") + QString::number(outcome.standardOutputBytes.size())
                + QStringLiteral(" bytes; not a device list, ignored."));
        co_return QList<Device>{};
    }
    // One UDID per line, each decoded on its own; a UDID is short, plain text.
    static const QRegularExpression udidShape(QStringLiteral("^[0-9A-Za-z-]{1,64}$"));
    QStringList udids;
    int skipped = 0;
    for (const QByteArray &raw : outcome.standardOutputBytes.split('\n')) {
        const auto text = decodeUtf8Strict(raw.trimmed());
        if (!text || text->isEmpty()) {
            // A line that is not UTF-8 counts as skipped. A blank one does not: the output ends
            // with a line break, so a last empty piece is normal.
            skipped += text ? 0 : 1;
            continue;
        }
        if (!udidShape.match(*text).hasMatch()) {
            ++skipped;
            continue;
        }
        // Tested before the limit, so a repeated UDID is neither listed twice nor counted as one
        // phone too many.
        if (udids.contains(*text))
            continue;
        if (udids.size() >= kMaxDevices) {
            ++skipped;
            continue;
        }
        udids << *text;
    }
    if (skipped > 0)
        logLine(QStringLiteral("[IOS-AFC] idevice_id: ") + QString::number(skipped)
                + QStringLiteral(" line(s) skipped (not a UDID, or more than ") + QString::number(kMaxDevices)
                + QStringLiteral(" devices)."));

    // Names are read a few at a time: one slow phone does not hold up the others.
    auto names = std::make_shared<QList<std::optional<QString>>>(udids.size());
    auto next = std::make_shared<qsizetype>(0);
    // The workers share one counter, and each takes its index before it suspends, so no two read
    // the same name. With 10 phones, eight workers take 0 to 7 and the first one free takes 8. The
    // captures live in this lambda object, which therefore has to outlast the tasks made from it.
    auto worker = [this, udids, names, next]() -> QCoro::Task<void> {
        while (*next < udids.size()) {
            const qsizetype i = (*next)++;
            (*names)[i] = co_await _readDeviceName(udids.at(i));
        }
    };
    std::vector<QCoro::Task<void>> workers;
    for (int i = 0; i < std::min<qsizetype>(kNameReadsAtOnce, udids.size()); ++i)
        workers.push_back(worker());
    // The tasks began when they were made; waiting for them in turn just collects the ends and
    // does not make the reads sequential.
    for (auto &w : workers)
        co_await std::move(w);
    QList<Device> devices;
    // Each name was stored at its UDID's index, so the order is idevice_id's, whichever read ended
    // first. A phone without a readable name is shown by its UDID.
    for (qsizetype i = 0; i < udids.size(); ++i)
        devices << Device{QStringLiteral("ios-afc:") + udids.at(i), names->at(i).value_or(udids.at(i)), ConnectionType::iosAfc};
    co_return devices;
}

// nullopt covers a missing tool, a timeout, an error exit and a name that is empty or not UTF-8.
// None of these throws, so one phone's name cannot spoil the device list.
QCoro::Task<std::optional<QString>> IosAfcTransport::_readDeviceName(QString udid)
{
    const QString tool = toolOr(state().ideviceNamePath, _ideviceNameName);
    const QStringList arguments{QStringLiteral("-u"), udid};
    if (!(co_await _commandAvailable(tool)))
        co_return std::nullopt;
    ProcessRequest request;
    request.program = tool;
    request.arguments = arguments;
    request.timeLimitMs = state().defaultTimeLimitMs;
    request.graceMs = kGraceMs;
    request.rawStandardOutput = true;
    request.readGroup = deviceListingReadGroup();
    const ProcessOutcome outcome = co_await runProcess(request);
    // A phone that is locked or not yet trusted may refuse its name; it stays in the list all the
    // same.
    if (outcome.timedOut || outcome.exitCode != 0)
        co_return std::nullopt;
    // The first line only, decoded on its own and without control characters.
    const QByteArray raw = outcome.standardOutputBytes.left(4096).split('\n').value(0).trimmed();
    const auto name = decodeUtf8Strict(raw);
    if (!name || name->isEmpty()) {
        if (!name)
            logLine(QStringLiteral("[IOS-AFC] the name of ") + udid + QStringLiteral(" is not UTF-8; the UDID is shown instead."));
        co_return std::nullopt;
    }
    QString clean;
    for (const QChar c : *name) {
        const char16_t u = c.unicode();
        if (!(u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)))
            clean += c;
    }
    // A name made of nothing but control characters or spaces is empty by now and counts as no
    // name.
    clean = clean.trimmed();
    if (clean.isEmpty())
        co_return std::nullopt;
    co_return clean;
}

QCoro::Task<QStringList> IosAfcTransport::listDirectories(Device device, QString path)
{
    QStringList names;
    // A missing folder gives no entries. A listing that broke off throws in _listEntries, so a
    // short result is not passed off as complete.
    for (const AfcEntry &entry : co_await _listEntries(device, path)) {
        if (entry.isDirectory)
            names << entry.name;
    }
    co_return names;
}

// False means missing or a folder. A failed run throws instead, so a caller cannot mistake a lost
// connection for a free name.
QCoro::Task<bool> IosAfcTransport::fileExists(Device device, QString path)
{
    const auto stat = co_await _stat(device, path);
    co_return stat && !stat->isDirectory;
}

QCoro::Task<bool> IosAfcTransport::directoryExists(Device device, QString path)
{
    const auto stat = co_await _stat(device, path);
    co_return stat && stat->isDirectory;
}

QCoro::Task<std::optional<QDateTime>> IosAfcTransport::getLastModified(Device device, QString path)
{
    const auto stat = co_await _stat(device, path);
    if (!stat || !stat->modifiedNs)
        co_return std::nullopt;
    // Nanoseconds to milliseconds: 1700000000123456789 becomes 1700000000123. The value counts
    // from the epoch in UTC and is turned into local time, as the interface promises.
    co_return QDateTime::fromMSecsSinceEpoch(*stat->modifiedNs / 1000000LL, Qt::UTC).toLocalTime();
}

// One run: the size the phone reports, then the copy, which must come out at that size.
QCoro::Task<IosAfcTransport::CheckedGet> IosAfcTransport::_checkedGet(Device device, QString remotePath, QString localPath)
{
    // The size and the copy come from the same run, each under its own marker. The limit given to
    // "get" is 67108864 bytes (64 MiB), so a huge file does not fill the disk here. The local path
    // is quoted as it is, without _afcPath.
    const QStringList commands{QStringLiteral("#MB:INFO"), QStringLiteral("info ") + _quote(_afcPath(remotePath)),
                               QStringLiteral("#MB:GET"),
                               QStringLiteral("get -rf --max-bytes=") + QString::number(kMaxDeviceFileBytes) + QLatin1Char(' ')
                                   + _quote(_afcPath(remotePath)) + QLatin1Char(' ') + _quote(localPath)};
    const QString text = co_await _runAfcCommands(device, commands);
    const auto sections = _splitOutputByMarkers(text);
    const QString info = sections.value(QStringLiteral("INFO")).join(QLatin1Char('\n'));
    const QString get = sections.value(QStringLiteral("GET")).join(QLatin1Char('\n'));
    CheckedGet result;
    // Missing means that both commands say so. When just one does, the file came or went between
    // them, and the checks below throw.
    if (_containsNotFound(info) && _containsNotFound(get)) {
        result.missing = true;
        co_return result;
    }
    // A failed copy is reported in afcclient's own words before sizes are compared, which would
    // call it incomplete and hide the reason.
    _throwIfAfcFailed(QStringLiteral("get"), get);
    const auto stat = _statOfAnswer(info, remotePath);
    if (!stat || stat->isDirectory || !stat->size)
        throw ProcessError(afcTool(), {QStringLiteral("get")},
                           QStringLiteral("The iPhone did not report the size of ") + remotePath
                               + QStringLiteral("; the copy cannot be checked"),
                           1);
    const qint64 copied = QFileInfo(localPath).size();
    // The isFile test matters for an empty file: size() is 0 for a copy that was not made as well,
    // and would match.
    if (!QFileInfo(localPath).isFile() || copied != *stat->size)
        throw ProcessError(afcTool(), {QStringLiteral("get")},
                           QStringLiteral("The copy of ") + remotePath + QStringLiteral(" is incomplete (")
                               + QString::number(copied) + QStringLiteral(" of ") + QString::number(*stat->size)
                               + QStringLiteral(" bytes)"),
                           1);
    result.size = copied;
    co_return result;
}

QCoro::Task<std::optional<QByteArray>> IosAfcTransport::readFileBytes(Device device, QString path)
{
    // The folder and the copy in it are removed when this method ends, by return or by exception.
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zelvobridge_ios_XXXXXX"));
    if (!dir->isValid())
        throw FileSystemError(QStringLiteral("Cannot create temporary directory"), dir->path(), dir->errorString());
    const QString localPath = dir->path() + QStringLiteral("/read.bin");
    const CheckedGet got = co_await _checkedGet(device, path, localPath);
    // An empty file is answered like a missing one: no mission or preview can be read from it.
    if (got.missing || got.size == 0)
        co_return std::nullopt;
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    const QByteArray bytes = file.readAll();
    // A second check after _checkedGet, against a copy that was cut short or changed on this
    // computer in between.
    if (bytes.size() != got.size)
        throw FileSystemError(QStringLiteral("The copy read from the iPhone changed while it was read"), localPath);
    co_return bytes;
}

// Reads the files in one afcclient run. A file that fails gives nullopt in its place; a run that
// does not complete throws for the whole batch.
QCoro::Task<QList<std::optional<QByteArray>>> IosAfcTransport::readFilesBytes(Device device, QStringList paths)
{
    QList<std::optional<QByteArray>> files;
    if (paths.isEmpty())
        co_return files;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zelvobridge_ios_XXXXXX"));
    if (!dir.isValid())
        throw FileSystemError(QStringLiteral("Cannot create temporary directory"), dir.path(), dir.errorString());
    QStringList commands;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        // Markers and local copies are named by position, not by path, so the same path asked for
        // twice gets two sections and two copies, and the results keep the order of the request.
        const QString n = QString::number(i);
        commands << QStringLiteral("#MB:INFO:") + n << QStringLiteral("info ") + _quote(_afcPath(paths.at(i)))
                 << QStringLiteral("#MB:GET:") + n
                 << QStringLiteral("get -rf --max-bytes=") + QString::number(kMaxDeviceFileBytes) + QLatin1Char(' ')
                        + _quote(_afcPath(paths.at(i))) + QLatin1Char(' ') + _quote(dir.path() + QStringLiteral("/") + n);
    }
    const QString text = co_await _runAfcCommands(device, commands, state().defaultTimeLimitMs * 2);
    const auto sections = _splitOutputByMarkers(text);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString n = QString::number(i);
        std::optional<QByteArray> bytes;
        // Caught per file: one malformed or failed answer must not cost the files after it.
        try {
            const auto stat = _statOfAnswer(sections.value(QStringLiteral("INFO:") + n).join(QLatin1Char('\n')), paths.at(i));
            const QStringList get = sections.value(QStringLiteral("GET:") + n);
            QFile file(dir.path() + QStringLiteral("/") + n);
            // The reported size must be known, the copy free of error lines and as long as the
            // phone said. Tested in this order, a copy that failed is not opened at all.
            if (stat && stat->size && errorLines(get).isEmpty() && file.open(QIODevice::ReadOnly) && file.size() == *stat->size) {
                const QByteArray read = file.readAll();
                if (read.size() == *stat->size && !read.isEmpty())
                    bytes = read;
            }
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[IOS-AFC] ") + paths.at(i) + QStringLiteral(" not read: ") + visibleText(errorText(e)));
        }
        files << bytes;
        // The copy is dropped once its bytes are in memory, so disk and memory do not hold the
        // full batch twice until the end.
        QFile::remove(dir.path() + QStringLiteral("/") + n);
    }
    co_return files;
}

QCoro::Task<void> IosAfcTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    // Both paths are checked first, so a refused one leaves no reserved file behind.
    _checkCommandText(localPath);
    _checkCommandText(remotePath);
    // The copy lands beside the target and replaces it only once it is checked: an interrupted
    // pull never leaves a broken file where a good one was.
    const QFileInfo target(localPath);
    QString partial;
    {
        // In the target's own folder and therefore on the same file system: rename cannot move a
        // file across file systems. The random ending keeps two pulls of the same file apart.
        QTemporaryFile reserve(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".part-XXXXXX"));
        // The reserved file has to outlive this block, in which the object is destroyed. From here
        // on RemoveOnExit is responsible for deleting it.
        reserve.setAutoRemove(false);
        if (!reserve.open())
            throw FileSystemError(QStringLiteral("Cannot create a file beside the download"), localPath, reserve.errorString());
        partial = reserve.fileName();
    }
    struct RemoveOnExit {
        QString path;
        ~RemoveOnExit()
        {
            if (!path.isEmpty())
                QFile::remove(path);
        }
    } cleanup{partial};
    const CheckedGet got = co_await _checkedGet(device, remotePath, partial);
    // This method has no result to show that the file is missing, so it throws, worded like
    // afcclient's own answer.
    if (got.missing)
        throw ProcessError(afcTool(), {QStringLiteral("get")},
                           QStringLiteral("Error: Failed to get '") + remotePath + QStringLiteral("': Object not found (8)"), 1);
    // rename replaces an existing target in one step, whereas QFile::rename refuses when the
    // target exists.
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(localPath).constData()) != 0)
        throw FileSystemError(QStringLiteral("Cannot put the downloaded file in place"), localPath,
                              QString::fromLocal8Bit(std::strerror(errno)));
    // The file now has its final name; the empty path tells the destructor to leave things alone.
    cleanup.path.clear();
}

QCoro::Task<void> IosAfcTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    // Writes straight to the final name. Mission files that must change together go through
    // commitFiles, which uploads under other names first.
    const QStringList commands{QStringLiteral("put -rf ") + _quote(localPath) + QLatin1Char(' ') + _quote(_afcPath(remotePath))};
    const QString text = co_await _runAfcCommands(device, commands);
    _throwIfAfcFailed(QStringLiteral("put"), text);
}

QCoro::Task<void> IosAfcTransport::createDirectory(Device device, QString path)
{
    _checkCommandText(path); // before the first level is made
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // From the top down, one run per level: "a/b" makes "/a" and then "/a/b". An empty path makes
    // nothing.
    for (qsizetype k = 1; k <= segments.size(); ++k) {
        const QString level = QLatin1Char('/') + segments.mid(0, k).join(QLatin1Char('/'));
        const QStringList commands{QStringLiteral("mkdir ") + _quote(level)};
        const QString text = co_await _runAfcCommands(device, commands);
        const QString lower = text.toLower();
        // A level that is already there is the normal case. It has to be tested before "error:",
        // since the answer for it can contain both.
        if (lower.contains(QStringLiteral("exists")) || lower.contains(QStringLiteral("(17)")))
            continue;
        if (lower.contains(QStringLiteral("error:")))
            throw ProcessError(afcTool(), {QStringLiteral("mkdir")}, text.trimmed(), 1);
    }
}

QCoro::Task<void> IosAfcTransport::deleteFile(Device device, QString path)
{
    const QStringList commands{QStringLiteral("rm ") + _quote(_afcPath(path))};
    const QString text = co_await _runAfcCommands(device, commands);
    // A file that is already gone is what the caller wanted, so it counts as deleted.
    if (_containsNotFound(text))
        co_return;
    _throwIfAfcFailed(QStringLiteral("rm"), text);
}

QCoro::Task<void> IosAfcTransport::setFileModifiedNow(Device, QString)
{
    // Completes without contacting the phone, so a caller must not expect a new time from
    // getLastModified afterwards.
    co_return;
}

// ---------------------------------------------------------------------------------------------
// Replacing a mission's files together

QCoro::Task<void> IosAfcTransport::commitFiles(Device device, QList<CommitFile> files, QStringList repairTargets)
{
    // One run carries the replace: repair, then for each file an upload under its staged name,
    // then a single commit. Uploads do not write to live names, so the markers and messages in the
    // answer tell whether the previous mission can have been touched.
    if (files.isEmpty())
        co_return;
    for (const CommitFile &file : files) {
        _checkCommandText(file.localPath);
        _checkCommandText(file.target);
    }
    QStringList targets;
    for (const CommitFile &file : files)
        targets << _afcPath(file.target);
    // The repair covers the new targets and the caller's extra ones. They are compared after
    // _afcPath, so "a/b" and "/a/b" count as one.
    QStringList repairs = targets;
    for (const QString &extra : repairTargets) {
        if (!repairs.contains(_afcPath(extra)))
            repairs << _afcPath(extra);
    }
    QStringList commands;
    // What an earlier interrupted replace left is finished or undone first.
    QStringList quotedRepairs;
    for (const QString &target : repairs)
        quotedRepairs << _quote(target);
    // Must come before the uploads: they write to the same ".zelvo-new" names that an unfinished
    // replace may have left, and would overwrite what the repair works on.
    commands << QStringLiteral("#MB:REPAIR") << QStringLiteral("repair ") + quotedRepairs.join(QLatin1Char(' '));
    QStringList commitArgs;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QFileInfo local(files.at(i).localPath);
        // Thrown while the script is still being built, so the phone has not been touched.
        if (!local.isFile())
            throw FileSystemError(QStringLiteral("Cannot read file for upload"), files.at(i).localPath);
        // The folders of the later files (the preview's) may not exist yet.
        if (i > 0) {
            // For "/R/map_preview/U/U.jpg" the script makes "/R/map_preview" and then
            // "/R/map_preview/U". The answers to these are not examined, as the folders often
            // exist; a folder that is really missing shows up as a failed upload. The first file's
            // folder has to exist already.
            const QString folder = targets.at(i).left(targets.at(i).lastIndexOf(QLatin1Char('/')));
            commands << QStringLiteral("#MB:MKDIR:") + QString::number(i)
                     << QStringLiteral("mkdir ") + _quote(folder.left(folder.lastIndexOf(QLatin1Char('/'))))
                     << QStringLiteral("mkdir ") + _quote(folder);
        }
        commands << QStringLiteral("#MB:PUT:") + QString::number(i)
                 << QStringLiteral("put -rf ") + _quote(files.at(i).localPath) + QLatin1Char(' ') + _quote(_stagedName(targets.at(i)))
                 << QStringLiteral("#MB:STAGED:") + QString::number(i) << QStringLiteral("info ") + _quote(_stagedName(targets.at(i)));
        // The commit gets pairs of size and live path, such as 2048 "/R/U/U.kmz", in the order of
        // the files. The size is the local file's.
        commitArgs << QString::number(local.size()) << _quote(targets.at(i));
    }
    commands << QStringLiteral("#MB:COMMIT") << QStringLiteral("commit ") + commitArgs.join(QLatin1Char(' '));
    // Called directly and not through _runAfcCommands, which would throw away the text of a run
    // that broke off. That text decides which of the errors below is true.
    const AfcRun run = co_await _runAfcScript(device, commands, state().defaultTimeLimitMs * 2);
    const auto sections = _splitOutputByMarkers(run.text);

    QStringList putErrors;
    // Upload errors are preferred as the reason further down, because a commit that refuses is
    // often just their consequence.
    for (qsizetype i = 0; i < files.size(); ++i)
        putErrors << errorLines(sections.value(QStringLiteral("PUT:") + QString::number(i)));
    const QString repair = sections.value(QStringLiteral("REPAIR")).join(QLatin1Char('\n'));
    if (repair.contains(QStringLiteral("Repaired: rolled back")) || repair.contains(QStringLiteral("Repaired: completed")))
        logLine(QStringLiteral("[IOS-AFC] ") + repair.trimmed());
    const QStringList args{QStringLiteral("commit")};
    // The marker goes out after the uploads, so its absence means that the commit command was not
    // reached.
    if (!sections.contains(QStringLiteral("COMMIT"))) {
        // Cut off before anything live was touched: the staged files are only beside the old ones.
        QString why = putErrors.isEmpty() ? run.failure() : putErrors.join(QLatin1Char('\n'));
        // The exit code reported is at least 1: 0 and negative codes become 1, while 3 stays 3.
        // The flag is true where the message says the previous mission is whole, and false for the
        // last error, where that is not known.
        throw MissionCommitError(args, QStringLiteral("The new mission files did not reach the iPhone; the previous mission is whole. ") + why,
                                 run.exitCode < 0 ? 1 : std::max(run.exitCode, 1), true, afcTool());
    }
    const QStringList commitLines = sections.value(QStringLiteral("COMMIT"));
    const QString answer = commitLines.join(QLatin1Char('\n'));
    // Tested before the run's own state: once the phone has confirmed the commit, a connection
    // lost afterwards does not undo it, and reporting a failure would be wrong.
    if (answer.contains(QStringLiteral("Committed "))) {
        if (!run.complete())
            logLine(QStringLiteral("[IOS-AFC] the mission files are in place; the run ended early afterwards: ") + run.failure());
        co_return;
    }
    // afcclient prints this line when it starts on the live files, so without it they are as they
    // were.
    if (!answer.contains(QStringLiteral("Replacing the live files."))) {
        // Stopped before the first live file was touched.
        const QString why = putErrors.isEmpty() ? (errorLines(commitLines).isEmpty() ? run.failure() : answer.trimmed())
                                                : putErrors.join(QLatin1Char('\n'));
        throw MissionCommitError(args, QStringLiteral("The new mission files were not put in place; the previous mission is whole. ") + why,
                                 run.exitCode < 0 ? 1 : std::max(run.exitCode, 1), true, afcTool());
    }
    // Both reasons are kept here, the upload errors first and then the commit's own answer.
    const QString detail = putErrors.isEmpty() ? answer.trimmed() : putErrors.join(QLatin1Char('\n')) + QLatin1Char('\n') + answer.trimmed();
    if (answer.contains(QStringLiteral("rolled back, the previous files are in place")))
        throw MissionCommitError(args, QStringLiteral("The iPhone did not take the new mission files; the previous mission is whole. ") + detail,
                                 1, true, afcTool());
    // Live files were being replaced and neither success nor a rollback was confirmed. The
    // leftovers stay on the phone, where the scan's repair pass or the next commitFiles finds
    // them.
    throw MissionCommitError(args,
                             QStringLiteral("The iPhone stopped answering while the new mission files were being put in place; "
                                            "the mission is repaired at the next connection. ")
                                 + (detail.isEmpty() ? run.failure() : detail),
                             run.exitCode < 0 ? 1 : std::max(run.exitCode, 1), false, afcTool());
}

// ---------------------------------------------------------------------------------------------
// The mission scan

QCoro::Task<QList<QVariantMap>> IosAfcTransport::scanDjiFlyMissions(Device device)
{
    co_return co_await _scanWithRetry(device, std::nullopt);
}

QCoro::Task<std::optional<QVariantMap>> IosAfcTransport::lookupDjiFlyMission(Device device, QString uuid)
{
    // Text that is not a UUID is answered without a run, as no mission folder can have that name.
    if (!uuidPattern().match(uuid).hasMatch())
        co_return std::nullopt;
    const QList<QVariantMap> found = co_await _scanWithRetry(device, uuid);
    if (!found.isEmpty())
        co_return found.first();
    co_return std::nullopt;
}

QCoro::Task<QList<QVariantMap>> IosAfcTransport::_scanWithRetry(Device device, std::optional<QString> onlyUuid)
{
    // A phone that drops for a moment gets one more chance; a listing that cannot be read whole
    // is never answered with the part that was.
    try {
        // Awaited inside the try block, so that what the scan throws arrives at the handlers
        // below.
        co_return co_await _scanDjiFlyMissionsOnce(device, onlyUuid);
    } catch (const ArgumentError &) {
        // A path that was refused will be refused again; a second try would change nothing.
        throw;
    } catch (const ProcessStoppedError &) {
        throw; // nobody waits for this listing any more
    } catch (const AppError &e) {
        // Another try cannot help until the user has tapped Trust. The error goes on unchanged,
        // with the phrase that callers can recognise.
        if (isTrustAnswer(e.message()))
            throw;
        logLine(QStringLiteral("[IOS-AFC] mission scan incomplete, trying once more: ") + visibleText(errorText(e)));
    }
    try {
        // The second try starts from nothing; no part of the first one is reused. If it fails as
        // well, the caller gets one error that says the listing is incomplete.
        co_return co_await _scanDjiFlyMissionsOnce(device, onlyUuid);
    } catch (const ProcessStoppedError &) {
        throw;
    } catch (const AppError &e) {
        if (isTrustAnswer(e.message()))
            throw;
        throw ProcessError(afcTool(), {QStringLiteral("scan")},
                           QStringLiteral("Could not read all missions on the iPhone: ") + e.message(), 1);
    }
}

// Works in batches: one run lists the root, one lists the mission folders and one asks for file
// times, however many missions there are. A repair adds two more, so five at most.
QCoro::Task<QList<QVariantMap>> IosAfcTransport::_scanDjiFlyMissionsOnce(Device device, std::optional<QString> onlyUuid)
{
    const QString root = _afcPath(kMissionRoot);
    QStringList uuids;
    if (onlyUuid) {
        // One mission: its folder is read directly (a missing folder is an empty section).
        uuids << *onlyUuid;
    } else {
        for (const AfcEntry &entry : co_await _listEntries(device, kMissionRoot)) {
            // This leaves out map_preview, which lies under the same root.
            if (entry.isDirectory && uuidPattern().match(entry.name).hasMatch())
                uuids << entry.name;
        }
    }
    QList<QVariantMap> missions;
    if (uuids.isEmpty())
        co_return missions;
    const int limitMs = state().defaultTimeLimitMs; // _missionScanTimeout

    // The mission file's name is kept as the phone spells it, since it is matched without regard
    // to case but must be asked for exactly.
    struct Found {
        QString uuid;
        QString kmz;
    };
    QList<Found> found;
    QStringList fileCommands;
    for (const QString &uuid : uuids) {
        fileCommands << QStringLiteral("#MB:FILE:") + uuid << QStringLiteral("ls -l ") + _quote(root + QLatin1Char('/') + uuid);
    }
    // The second pass happens when the first found something to repair, and lists the folders
    // again to see the result.
    for (int pass = 0; pass < 2; ++pass) {
        const auto fileSections = _splitOutputByMarkers(co_await _runAfcCommands(device, fileCommands, limitMs));
        // Starting over keeps missions that the first pass had already accepted from being listed
        // twice.
        found.clear();
        QStringList repairCommands;
        for (const QString &uuid : uuids) {
            const QString wanted = (uuid + QStringLiteral(".kmz")).toLower();
            const QString folder = kMissionRoot + QLatin1Char('/') + uuid;
            // A missing folder gives an empty list and the mission drops out. Another error throws
            // and makes _scanWithRetry try again.
            const QList<AfcEntry> entries = _entriesOfListing(fileSections.value(QStringLiteral("FILE:") + uuid), folder);
            std::optional<AfcEntry> kmz;
            std::optional<QString> leftoverName;
            for (const AfcEntry &entry : entries) {
                if (!entry.isDirectory && entry.name.toLower() == wanted && !kmz)
                    kmz = entry;
                if (_isCommitLeftover(entry.name)) {
                    // ".U.kmz.zelvo-new" loses its dot, starts with the wanted name and yields
                    // "U.kmz" in the phone's own spelling. Dots are counted because a leftover of
                    // a leftover may carry more than one.
                    qsizetype dots = 0;
                    while (dots < entry.name.size() && entry.name.at(dots) == QLatin1Char('.'))
                        ++dots;
                    const QString base = entry.name.mid(dots);
                    if (base.toLower().startsWith(wanted))
                        leftoverName = base.left(wanted.size());
                }
            }
            // In the second pass leftovers are ignored, so a repair that did not succeed neither
            // loops nor hides a mission whose file is there.
            if (leftoverName && pass == 0) {
                // An interrupted replace: finish or undo it before the mission is shown.
                const QString kmzTarget = root + QLatin1Char('/') + uuid + QLatin1Char('/') + (kmz ? kmz->name : *leftoverName);
                // The preview's leftovers lie in another folder that is not listed here, so the
                // repair is given the three endings a preview may have.
                const QString previewBase = root + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid;
                repairCommands << QStringLiteral("#MB:REPAIR:") + uuid
                               << QStringLiteral("repair ") + _quote(kmzTarget) + QLatin1Char(' ') + _quote(previewBase + QStringLiteral(".jpg"))
                                      + QLatin1Char(' ') + _quote(previewBase + QStringLiteral(".jpeg")) + QLatin1Char(' ')
                                      + _quote(previewBase + QStringLiteral(".png"));
                continue;
            }
            if (!kmz)
                continue;
            // 67108864 bytes still pass, one more does not. An unknown size (-1) passes too.
            if (kmz->size > kMaxDeviceFileBytes) {
                logLine(QStringLiteral("[IOS-AFC] ") + folder + QLatin1Char('/') + kmz->name + QStringLiteral(" holds ")
                        + QString::number(kmz->size) + QStringLiteral(" bytes, more than a mission can; left out."));
                continue;
            }
            found.append({uuid, kmz->name});
        }
        if (repairCommands.isEmpty())
            break;
        const auto repaired = _splitOutputByMarkers(co_await _runAfcCommands(device, repairCommands, limitMs));
        // The repair's answers are logged and not judged; what counts is what the second listing
        // finds.
        for (auto it = repaired.cbegin(); it != repaired.cend(); ++it)
            logLine(QStringLiteral("[IOS-AFC] ") + it.key() + QStringLiteral(": ") + it.value().join(QLatin1Char(' ')));
    }
    if (found.isEmpty())
        co_return missions;

    QStringList infoCommands;
    for (const Found &f : found) {
        infoCommands << QStringLiteral("#MB:INFO:") + f.uuid
                     << QStringLiteral("info ") + _quote(root + QLatin1Char('/') + f.uuid + QLatin1Char('/') + f.kmz);
    }
    const auto infoSections = _splitOutputByMarkers(co_await _runAfcCommands(device, infoCommands, limitMs));
    for (const Found &f : found) {
        // A section that is absent gives no lines and so no errors; the mission is then listed
        // without a time.
        const QStringList infoLines = infoSections.value(QStringLiteral("INFO:") + f.uuid);
        const QStringList errors = errorLines(infoLines);
        if (!errors.isEmpty()) {
            // Gone since its folder was read: not a mission any more.
            if (_containsNotFound(errors.first()))
                continue;
            // Leaving the mission out would make the list look complete, so the scan fails and is
            // tried again.
            throw ProcessError(afcTool(), {QStringLiteral("info")},
                               QStringLiteral("Could not read ") + f.kmz + QStringLiteral(": ") + errors.first(), 1);
        }
        QVariantMap entry;
        entry.insert(QStringLiteral("uuid"), f.uuid);
        entry.insert(QStringLiteral("missionPath"), kMissionRoot + QLatin1Char('/') + f.uuid + QLatin1Char('/') + f.kmz);
        entry.insert(QStringLiteral("previewPath"),
                     kMissionRoot + QStringLiteral("/map_preview/") + f.uuid + QLatin1Char('/') + f.uuid + QStringLiteral(".jpg"));
        // Neither this nor previewPath was checked on the phone: the path is put together from the
        // UUID, and the file may turn out to be missing when it is read.
        entry.insert(QStringLiteral("previewAvailable"), true);
        const auto seconds = _extractUnixSecondsFromInfoLines(infoLines);
        // The key is there in either case; an unknown time is an invalid QVariant, not 0, which
        // would read as 1970.
        entry.insert(QStringLiteral("unixSeconds"), seconds ? QVariant(*seconds) : QVariant());
        missions << entry;
    }
    co_return missions;
}

} // namespace zelvo
