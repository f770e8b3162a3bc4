/*
 * Reaches an iPhone app's documents by running the afcclient program once per request and reading
 * its text answers. Every request first makes sure the tools have been looked up, then sends its
 * commands through one runner, which cleans the output before the parsers see it. A missing path
 * is tested for before other errors, so reads answer "nothing" while real failures throw
 * ProcessError. Tool paths, time limit and log flags sit in one process-wide state that all
 * instances share. The mission scan packs many folders into one run and takes the answers apart by
 * markers.
 */
#include "core/transports/ios_afc_transport.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/process/process_runner.h"
#include "core/transports/native_tool_staging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace zelvo {

namespace {

// What the tool lookup found, plus counters and flags. An empty path means "not found": toolOr
// then puts the bare program name in its place.
struct IosToolState {
    // Set at the start of the lookup, not at its end, so a failed lookup is not repeated either.
    bool setupAttempted = false;
    // Filled as soon as the staging folder exists; _runAfcCommands then adds it to the environment
    // of its runs.
    QString toolsDir;
    QString afcclientPath;
    QString ideviceIdPath;
    QString ideviceNamePath;
    // Counts afcclient runs only, not those of idevice_id, idevicename or the --help checks.
    int runCount = 0;
    int defaultTimeLimitMs = 15000;
    // The two flags keep a repeated device refresh from writing the same line again and again.
    // This one is cleared by the next successful listing; toolsMissingLogged stays set until
    // resetForTesting.
    bool listFailureLogged = false;
    bool toolsMissingLogged = false;
};

// Created on first use and alive until the program ends, so coroutines may hold the reference
// across a suspension.
IosToolState &state()
{
    static IosToolState s;
    return s;
}

// Argument lists are named before they are awaited on: GCC 12 cannot keep a braced list alive
// across a suspension point.
constexpr int kGraceMs = 250;
// Shorter than the default limit: a --help run that takes longer than 5 seconds is cut off.
constexpr int kRunnableCheckMs = 5000;
// Has no slash at either end; the code that builds paths from it adds its own.
const QString kMissionRoot = QStringLiteral("Documents/wayline_mission");

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

void logErrorEntry(const QString &source, const QString &error)
{
    StartupDiagnostics::instance().logError(source, error);
}

// Anchored at both ends, so a folder name that merely contains a UUID does not pass.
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
    // Covers three cases: no "{" at all, no "}" at all (close is -1), and a "}" that only comes
    // before the first "{".
    if (open < 0 || close < open)
        return std::nullopt;
    return text.mid(open, close - open + 1);
}

// Reads a JSON number as 64 bits. Nanosecond times are near 1.7e18, far above 2^53, so going
// through double would lose digits; toInteger keeps a whole number exact. The double serves only
// as the fallback for fractions: 12.5 gives 12. A number written as a string gives nullopt.
std::optional<qint64> integralNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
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
    if (outcome.timedOut) {
        outcome.exitCode = 124;
        // Replaces whatever the tool had written to standard error; its standard output is kept.
        // The seconds are a whole division: 15000 gives "15s", anything below 1000 gives "0s".
        outcome.standardError = QStringLiteral("Command timeout after ") + QString::number(limitMs / 1000) + QLatin1Char('s');
    }
    co_return outcome;
}

QString toolOr(const QString &path, const QString &name)
{
    return path.isEmpty() ? name : path;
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
    for (const QString &folder : folders) {
        // isFile follows symbolic links, so a link to the real program counts as installed.
        if (QFileInfo(folder + name).isFile())
            co_return folder + name;
    }
    if (co_await IosAfcTransport::_commandAvailable(name))
        co_return name;
    co_return std::nullopt;
}

// Thrown and caught only within the tool setup, to tell "nothing bundled" from a setup that broke.
struct MissingAsset : std::exception {};

} // namespace

// ---------------------------------------------------------------------------------------------
// Pieces

QString IosAfcTransport::_quote(const QString &path)
{
    // Backslashes must be doubled before quotes are escaped; the other way round, the backslash
    // added for a quote would be doubled too. Example: a"b\c becomes "a\"b\\c", with the outer
    // quotes included.
    QString escaped = path;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Turns raw afcclient output into plain answer lines: colour codes go first, then trailing blanks,
// then the prompt, then empty lines. The parsers depend on this, because the marker pattern and
// the listing pattern are both anchored at the start of a line.
QString IosAfcTransport::_normalizeAfcOutput(const QString &text)
{
    static const QRegularExpression ansi(QStringLiteral("\x1B\\[[0-9;]*[A-Za-z]"));
    static const QRegularExpression trailing(QStringLiteral("\\s+$"));
    QString cleaned = text;
    cleaned.remove(ansi);
    QStringList kept;
    for (QString line : cleaned.split(QLatin1Char('\n'))) {
        line.remove(trailing);
        // The prompt shares a line with the answer that follows it. Example: "afc:/ > Unknown
        // command" is cut after the last ">" and its leading blanks are skipped, leaving "Unknown
        // command". A line with nothing but the prompt ends up empty and is dropped below.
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

// Reads one line of "ls -l". Example: "drwxr-xr-x 2 mobile mobile 64 05 Jan 2024 10:11:12 My
// Folder" gives the name "My Folder" and isDirectory true. Lines that are not entries give
// nullopt, so callers can feed it the whole answer.
std::optional<IosAfcTransport::AfcEntry> IosAfcTransport::_parseLsLine(const QString &line)
{
    static const QRegularExpression longListing(QStringLiteral(
        "^\\S+\\s+\\d+\\s+\\S+\\s+\\S+\\s+\\d+\\s+\\d{2}\\s+\\w{3}\\s+\\d{4}\\s+\\d{2}:\\d{2}:\\d{2}\\s+(.*)$"));
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // The first character of the mode column decides: "d" is a folder, "-" a plain file. Other
    // kinds, such as links ("l"), are left out, and so is ordinary message text starting with
    // another letter.
    const QChar kind = trimmed.at(0);
    if (kind != QLatin1Char('d') && kind != QLatin1Char('-'))
        return std::nullopt;
    QString name;
    const auto match = longListing.match(trimmed);
    if (match.hasMatch())
        name = match.captured(1).trimmed();
    else
        name = trimmed.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).last();
    // The folder itself and its parent are not contents; keeping them would list a folder inside
    // itself.
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return std::nullopt;
    return AfcEntry{name, kind == QLatin1Char('d')};
}

// Recognises a missing path by text, in any letter case. Callers ask this before
// _throwIfAfcFailed, since a "not found" answer may contain "error:" as well and would then throw
// instead of giving an empty answer.
bool IosAfcTransport::_containsNotFound(const QString &text)
{
    const QString lower = text.toLower();
    return lower.contains(QStringLiteral("not found")) || lower.contains(QStringLiteral("(8)"));
}

// Undoes the prefix that getConnectedDevices puts in front: "ios-afc:abc" gives "abc". An id
// without the prefix is returned as it is.
QString IosAfcTransport::_extractUdid(const QString &deviceId)
{
    const QString prefix = QStringLiteral("ios-afc:");
    return deviceId.startsWith(prefix) ? deviceId.mid(prefix.size()) : deviceId;
}

// Splits the answer of a batched run. "#MB:..." is not a command afcclient knows, so its complaint
// quotes the marker back and shows where the next answer begins. Example: after "Unknown command
// '#MB:FILE:abc'." all lines go under the key "FILE:abc" until the next marker. Text ahead of the
// first marker belongs to no section and is dropped.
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
            // Creates the section even when no line follows, so a marker that was answered has an
            // entry in the map.
            sections[*current];
            continue;
        }
        if (current)
            sections[*current] << line;
    }
    return sections;
}

// Gives the modification time in whole seconds, or nullopt when the answer has no readable JSON or
// no numeric st_mtime. It never throws for bad JSON, unlike _stat, so one odd answer in a batch
// does not lose the others.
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
    // st_mtime is in nanoseconds: 1700000000500000000 gives 1700000000, the fraction being cut
    // off.
    return *ns / 1000000000LL;
}

bool IosAfcTransport::_isTruthyEnv()
{
    const QString value = qEnvironmentVariable("FORCE_BUNDLED_IOS_TOOLS").trimmed().toLower();
    return value == QStringLiteral("1") || value == QStringLiteral("true") || value == QStringLiteral("yes")
           || value == QStringLiteral("on");
}

// Judges a run by its text, not its exit code: one session can carry several commands, and each
// reports its trouble in the output. The operation name stands in for the argument list in the
// error.
void IosAfcTransport::_throwIfAfcFailed(const QString &operation, const QString &text)
{
    if (!text.toLower().contains(QStringLiteral("error:")))
        return;
    throw ProcessError(toolOr(state().afcclientPath, QStringLiteral("afcclient")), {operation}, text.trimmed(), 1);
}

// ---------------------------------------------------------------------------------------------
// State

QString IosAfcTransport::afcclientPath() { return state().afcclientPath; }
QString IosAfcTransport::ideviceIdPath() { return state().ideviceIdPath; }
QString IosAfcTransport::ideviceNamePath() { return state().ideviceNamePath; }
QString IosAfcTransport::iosToolsDir() { return state().toolsDir; }
int IosAfcTransport::afcRunCount() { return state().runCount; }
void IosAfcTransport::setDefaultTimeLimitMs(int limitMs) { state().defaultTimeLimitMs = limitMs; }

void IosAfcTransport::resetForTesting()
{
    // Assigns over the existing object, so references obtained from state() earlier remain valid
    // and see the fresh values. The next request then looks the tools up again.
    state() = IosToolState{};
}

// ---------------------------------------------------------------------------------------------
// Tools

QCoro::Task<bool> IosAfcTransport::_commandAvailable(QString command)
{
    // Anything with a separator is a path and is checked directly; only a bare name is worth
    // asking "which" about.
    if (command.contains(QLatin1Char('/')) || command.contains(QLatin1Char('\\')))
        co_return QFileInfo(command).isFile();
    try {
        const QStringList arguments{command};
        const ProcessOutcome outcome = co_await runIosTool(QStringLiteral("which"), arguments, state().defaultTimeLimitMs);
        // A "which" that timed out has exit code 124 and therefore counts as not available.
        co_return outcome.exitCode == 0;
    } catch (const std::exception &) {
        co_return false;
    }
}

// A file that exists may still fail to start, for example for want of a library, so the tool is
// really run. A non-zero exit is accepted when the text looks like a help page, because some
// programs print their usage and still report failure.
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

// Finds the tools once per process, trying three sources in order: the folder named by the
// environment, the bundled copies, then installed ones. The first source that works sets the
// paths. When none does, the paths stay empty and nothing is thrown; getConnectedDevices then
// checks whether the bare names can be found.
QCoro::Task<void> IosAfcTransport::_ensureBundledToolsReady()
{
    IosToolState &s = state();
    if (s.setupAttempted)
        co_return;
    s.setupAttempted = true;

    const QString simulated = qEnvironmentVariable("ZELVOBRIDGE_IOS_TOOLS_DIR").trimmed();
    if (!simulated.isEmpty()) {
        // The three paths are taken as given, without a check that the files exist or run.
        s.afcclientPath = simulated + QStringLiteral("/afcclient");
        s.ideviceIdPath = simulated + QStringLiteral("/idevice_id");
        s.ideviceNamePath = simulated + QStringLiteral("/idevicename");
        logLine(QStringLiteral("[IOS-AFC] tools from ZELVOBRIDGE_IOS_TOOLS_DIR: ") + simulated);
        co_return;
    }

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
        // All pieces are looked for before the first one is copied, so an incomplete bundle leads
        // to the fallback without leaving a half-filled folder.
        for (const QString &name : programs + libraries) {
            if (!NativeToolStaging::findBundledHelper(name))
                throw MissingAsset();
        }
        const QString dir = NativeToolStaging::iosToolsDirectory();
        // mkpath also succeeds when the folder is already there, so a later start can use the same
        // one.
        if (!QDir().mkpath(dir))
            throw FileSystemError(QStringLiteral("Cannot create directory"), dir);
        s.toolsDir = dir;
        for (const QString &name : programs + libraries)
            co_await NativeToolStaging::stageHelper(name, dir);
#ifdef Q_OS_MACOS
        // Runs only after every piece has been staged, since the programs and libraries in the
        // folder refer to one another.
        for (const QString &name : programs + libraries)
            co_await NativeToolStaging::_patchIosBinaryDyldPaths(dir + QLatin1Char('/') + name, dir);
        const QString stagedIdeviceId = dir + QStringLiteral("/idevice_id");
        const QString stagedIdeviceName = dir + QStringLiteral("/idevicename");
#else
        // A tool that is not installed becomes an empty string. For idevice_id that fails the test
        // below; for idevicename it is accepted, as only the friendly name depends on it.
        const QString stagedIdeviceId = (co_await installedTool(QStringLiteral("idevice_id"))).value_or(QString());
        const QString stagedIdeviceName = (co_await installedTool(QStringLiteral("idevicename"))).value_or(QString());
#endif
        const QString stagedAfcclient = dir + QStringLiteral("/afcclient");
        // The empty test comes first so that no empty program name is ever run.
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
        logErrorEntry(QStringLiteral("[IOS-AFC] bundled tool setup failed"), errorText(e));
    }

    if (forced)
        co_return;
    const auto afcclient = co_await installedTool(QStringLiteral("afcclient"));
    const auto ideviceId = co_await installedTool(QStringLiteral("idevice_id"));
    const auto ideviceName = co_await installedTool(QStringLiteral("idevicename"));
    // idevicename is not required here; without it devices are listed with their UDID as name.
    if (!afcclient || !ideviceId) {
        logLine(QStringLiteral("[IOS-AFC] system fallback unavailable: missing afcclient/idevice_id."));
        co_return;
    }
    if (!(co_await _isMacToolRunnable(*afcclient)) || !(co_await _isMacToolRunnable(*ideviceId))) {
        logLine(QStringLiteral("[IOS-AFC] system fallback found but not runnable."));
        co_return;
    }
    // The paths are set only after both checks have passed, so a rejected candidate leaves no
    // trace in the state.
    s.afcclientPath = *afcclient;
    s.ideviceIdPath = *ideviceId;
    if (ideviceName)
        s.ideviceNamePath = *ideviceName;
    logLine(QStringLiteral("[IOS-AFC] fallback to system tools: afc=") + *afcclient + QStringLiteral(" idevice_id=")
            + *ideviceId + (ideviceName ? QStringLiteral(" idevicename=") + *ideviceName : QString()));
}

// ---------------------------------------------------------------------------------------------
// afcclient runs

QCoro::Task<QString> IosAfcTransport::_runAfcCommands(Device device, QStringList commands, std::optional<int> timeLimitMs)
{
    // The members are copied before the first suspension; the rest of the body works with these
    // copies and the shared state.
    const QString container = _containerId;
    const QString afcName = _afcclientName;
    co_await _ensureBundledToolsReady();
    IosToolState &s = state();
    const int limitMs = timeLimitMs.value_or(s.defaultTimeLimitMs);
    const QString tool = toolOr(s.afcclientPath, afcName);
    const QStringList arguments{QStringLiteral("--udid"), _extractUdid(device.id), QStringLiteral("--documents"), container};

    ProcessRequest request;
    request.program = tool;
    request.arguments = arguments;
    request.timeLimitMs = limitMs;
    request.graceMs = kGraceMs;
    // One command per line, with a closing "exit" so that the session ends by itself instead of
    // waiting until the time limit.
    request.standardInput = (commands.join(QLatin1Char('\n')) + QStringLiteral("\nexit\n")).toUtf8();
    if (!s.toolsDir.isEmpty()) {
        const QString path = qEnvironmentVariable("PATH");
        request.extraEnvironment.insert(QStringLiteral("DYLD_LIBRARY_PATH"), s.toolsDir);
        // The tools folder goes in front of the inherited search path, so its programs are found
        // first: "/tools" and "/usr/bin" give "/tools:/usr/bin".
        request.extraEnvironment.insert(QStringLiteral("PATH"), path.isEmpty() ? s.toolsDir : s.toolsDir + QLatin1Char(':') + path);
    }
    logLine(QStringLiteral("[IOS-AFC] run: ") + tool + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))
            + QStringLiteral(" cmds=") + commands.join(QStringLiteral(" ; ")));
    // Counted before the start, so runs that time out or fail are included.
    ++s.runCount;
    const ProcessOutcome outcome = co_await runProcess(request);
    const QString normalized = _normalizeAfcOutput(outcome.standardOutput + QLatin1Char('\n') + outcome.standardError);
    logLine(QStringLiteral("[IOS-AFC] exit=") + QString::number(outcome.exitCode) + QStringLiteral(" out=") + normalized.trimmed());
    // Checked after the log line, so what the tool said before it was stopped is still on record.
    // Unlike runIosTool, a timeout throws here: a cut answer could pass for an empty folder.
    if (outcome.timedOut)
        throw ProcessError(tool, arguments, QStringLiteral("afcclient timeout after ") + QString::number(limitMs / 1000) + QLatin1Char('s'),
                           124);
    co_return normalized;
}

// A missing folder and an empty one both give an empty list; other errors throw.
QCoro::Task<QList<IosAfcTransport::AfcEntry>> IosAfcTransport::_listEntries(Device device, QString path)
{
    const QStringList commands{QStringLiteral("ls -l ") + _quote(path)};
    const QString text = co_await _runAfcCommands(device, commands);
    QList<AfcEntry> entries;
    if (_containsNotFound(text))
        co_return entries;
    _throwIfAfcFailed(QStringLiteral("ls"), text);
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (auto entry = _parseLsLine(line))
            entries << *entry;
    }
    co_return entries;
}

// Gives nullopt for a missing path or an answer without a JSON object, but throws when there is a
// JSON body that cannot be parsed, so a garbled answer is not mistaken for a missing file.
QCoro::Task<std::optional<IosAfcTransport::AfcStat>> IosAfcTransport::_stat(Device device, QString path)
{
    const QStringList commands{QStringLiteral("info ") + _quote(path)};
    const QString text = co_await _runAfcCommands(device, commands);
    if (_containsNotFound(text))
        co_return std::nullopt;
    _throwIfAfcFailed(QStringLiteral("info"), text);
    const auto body = jsonBody(text);
    if (!body)
        co_return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw ProcessError(toolOr(state().afcclientPath, QStringLiteral("afcclient")), {QStringLiteral("info")},
                           QStringLiteral("Malformed info answer for ") + path + QStringLiteral(": ") + error.errorString(), 1);
    if (!doc.isObject())
        co_return std::nullopt;
    const QJsonObject object = doc.object();
    AfcStat stat;
    // Only S_IFDIR makes a folder; any other value, or none, counts as a file in fileExists.
    stat.isDirectory = object.value(QStringLiteral("st_ifmt")).toVariant().toString() == QStringLiteral("S_IFDIR");
    stat.modifiedNs = integralNumber(object.value(QStringLiteral("st_mtime")));
    co_return stat;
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
    // Both programs are needed: idevice_id to list the phones and afcclient to reach their files.
    // A phone that could be listed but not opened would be of no use.
    if (!(co_await _commandAvailable(ideviceId)) || !(co_await _commandAvailable(toolOr(state().afcclientPath, afcName)))) {
        if (!state().toolsMissingLogged)
            logLine(QStringLiteral("[IOS-AFC] idevice_id or afcclient is not available: iPhones are not listed."));
        state().toolsMissingLogged = true;
        co_return QList<Device>{};
    }
    const QStringList arguments{QStringLiteral("-l")};
    const ProcessOutcome outcome = co_await runIosTool(ideviceId, arguments, state().defaultTimeLimitMs);
    if (outcome.exitCode != 0) {
        // Without usbmuxd (started by udev when an iPhone is plugged in) idevice_id fails at once:
        // say so once, not on every refresh.
        if (!state().listFailureLogged)
            logLine(QStringLiteral("[IOS-AFC] no iPhone can be listed (idevice_id exit=") + QString::number(outcome.exitCode)
                    + QStringLiteral(": ") + (outcome.standardError + QLatin1Char(' ') + outcome.standardOutput).trimmed()
                    + QStringLiteral("); usbmuxd is probably not running, it starts when an iPhone is plugged in."));
        state().listFailureLogged = true;
        co_return QList<Device>{};
    }
    // A success clears the flag, so a new failure after a working spell is logged once more.
    state().listFailureLogged = false;
    QList<Device> devices;
    // Each non-empty line of "idevice_id -l" is one UDID. Names are fetched one after the other,
    // which keeps the order of the tool; a phone whose name cannot be read is still listed, under
    // its UDID.
    for (const QString &line : outcome.standardOutput.split(QLatin1Char('\n'))) {
        const QString udid = line.trimmed();
        if (udid.isEmpty())
            continue;
        const auto name = co_await _readDeviceName(udid);
        devices << Device{QStringLiteral("ios-afc:") + udid, name.value_or(udid), ConnectionType::iosAfc};
    }
    co_return devices;
}

QCoro::Task<std::optional<QString>> IosAfcTransport::_readDeviceName(QString udid)
{
    const QString tool = toolOr(state().ideviceNamePath, _ideviceNameName);
    const QStringList arguments{QStringLiteral("-u"), udid};
    if (!(co_await _commandAvailable(tool)))
        co_return std::nullopt;
    const ProcessOutcome outcome = co_await runIosTool(tool, arguments, state().defaultTimeLimitMs);
    const QString name = outcome.standardOutput.trimmed();
    if (outcome.exitCode != 0 || name.isEmpty())
        co_return std::nullopt;
    co_return name;
}

QCoro::Task<QStringList> IosAfcTransport::listDirectories(Device device, QString path)
{
    QStringList names;
    for (const AfcEntry &entry : co_await _listEntries(device, path)) {
        if (entry.isDirectory)
            names << entry.name;
    }
    co_return names;
}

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
    // Nanoseconds to milliseconds: 1700000000500000000 becomes 1700000000500. The value counts
    // from the epoch in UTC and is turned into local time, as the interface promises.
    co_return QDateTime::fromMSecsSinceEpoch(*stat->modifiedNs / 1000000LL, Qt::UTC).toLocalTime();
}

// Has no direct read to rely on: the file is pulled into a temporary folder and loaded from there.
// A missing file and an empty one both give nullopt, while other pull errors are passed on.
QCoro::Task<std::optional<QByteArray>> IosAfcTransport::readFileBytes(Device device, QString path)
{
    // Owns the folder and removes it with its contents when the coroutine ends, on a return as
    // well as on an exception.
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zelvobridge_ios_XXXXXX"));
    if (!dir->isValid())
        throw FileSystemError(QStringLiteral("Cannot create temporary directory"), dir->path(), dir->errorString());
    const QString localPath = dir->path() + QStringLiteral("/read.bin");
    try {
        co_await pullFile(device, localPath, path);
    } catch (const ProcessError &e) {
        // A missing file is an empty answer, like every other read of a missing path.
        if (_containsNotFound(e.message()))
            co_return std::nullopt;
        throw;
    }
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        co_return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        co_return std::nullopt;
    co_return bytes;
}

QCoro::Task<void> IosAfcTransport::pullFile(Device device, QString localPath, QString remotePath)
{
    // "get" wants the device path first, the reverse of this method's parameters; "put" below has
    // the local path first.
    const QStringList commands{QStringLiteral("get -rf ") + _quote(remotePath) + QLatin1Char(' ') + _quote(localPath)};
    const QString text = co_await _runAfcCommands(device, commands);
    _throwIfAfcFailed(QStringLiteral("get"), text);
}

QCoro::Task<void> IosAfcTransport::pushFile(Device device, QString localPath, QString remotePath)
{
    const QStringList commands{QStringLiteral("put -rf ") + _quote(localPath) + QLatin1Char(' ') + _quote(remotePath)};
    const QString text = co_await _runAfcCommands(device, commands);
    _throwIfAfcFailed(QStringLiteral("put"), text);
}

// Creates one level at a time, each in its own run. Example: "Documents/a/b" sends mkdir for
// "Documents", "Documents/a" and "Documents/a/b". Empty segments are skipped, so doubled or
// leading slashes vanish, and an empty path runs nothing.
QCoro::Task<void> IosAfcTransport::createDirectory(Device device, QString path)
{
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype k = 1; k <= segments.size(); ++k) {
        const QString level = segments.mid(0, k).join(QLatin1Char('/'));
        const QStringList commands{QStringLiteral("mkdir ") + _quote(level)};
        const QString text = co_await _runAfcCommands(device, commands);
        const QString lower = text.toLower();
        // A level that is already there is the usual case and must be tested before "error:",
        // because the same answer may contain both.
        if (lower.contains(QStringLiteral("exists")) || lower.contains(QStringLiteral("(17)")))
            continue;
        if (lower.contains(QStringLiteral("error:")))
            throw ProcessError(toolOr(state().afcclientPath, QStringLiteral("afcclient")), {QStringLiteral("mkdir")},
                               text.trimmed(), 1);
    }
}

QCoro::Task<void> IosAfcTransport::deleteFile(Device device, QString path)
{
    const QStringList commands{QStringLiteral("rm ") + _quote(path)};
    const QString text = co_await _runAfcCommands(device, commands);
    // A file that is already gone counts as deleted, so the call can be repeated.
    if (_containsNotFound(text))
        co_return;
    _throwIfAfcFailed(QStringLiteral("rm"), text);
}

// Completes at once without contacting the device, so the file keeps the time it has.
QCoro::Task<void> IosAfcTransport::setFileModifiedNow(Device, QString)
{
    co_return;
}

// ---------------------------------------------------------------------------------------------
// The mission scan

QCoro::Task<QList<QVariantMap>> IosAfcTransport::scanDjiFlyMissions(Device device)
{
    QStringList uuids;
    for (const AfcEntry &entry : co_await _listEntries(device, kMissionRoot)) {
        if (entry.isDirectory && uuidPattern().match(entry.name).hasMatch())
            uuids << entry.name;
    }
    QList<QVariantMap> missions;
    if (uuids.isEmpty())
        co_return missions;
    const int limitMs = state().defaultTimeLimitMs; // _missionScanTimeout

    QStringList fileCommands;
    for (const QString &uuid : uuids) {
        // Each marker must come directly before its command, since the answer is filed under the
        // last marker seen.
        fileCommands << QStringLiteral("#MB:FILE:") + uuid
                     << QStringLiteral("ls -l ") + _quote(kMissionRoot + QLatin1Char('/') + uuid);
    }
    const auto fileSections = _splitOutputByMarkers(co_await _runAfcCommands(device, fileCommands, limitMs));
    QList<QPair<QString, QString>> found; // uuid, KMZ name as found on the device
    for (const QString &uuid : uuids) {
        const QString wanted = (uuid + QStringLiteral(".kmz")).toLower();
        for (const QString &line : fileSections.value(QStringLiteral("FILE:") + uuid)) {
            const auto entry = _parseLsLine(line);
            // Compared without regard to letter case, but the name is kept as the device spells
            // it, because the paths below must match the real file.
            if (entry && !entry->isDirectory && entry->name.toLower() == wanted) {
                found.append({uuid, entry->name});
                break;
            }
        }
    }
    if (found.isEmpty())
        co_return missions;

    QStringList infoCommands;
    for (const auto &[uuid, kmz] : found) {
        infoCommands << QStringLiteral("#MB:INFO:") + uuid
                     << QStringLiteral("info ") + _quote(kMissionRoot + QLatin1Char('/') + uuid + QLatin1Char('/') + kmz);
    }
    const auto infoSections = _splitOutputByMarkers(co_await _runAfcCommands(device, infoCommands, limitMs));
    for (const auto &[uuid, kmz] : found) {
        QVariantMap entry;
        entry.insert(QStringLiteral("uuid"), uuid);
        entry.insert(QStringLiteral("missionPath"), kMissionRoot + QLatin1Char('/') + uuid + QLatin1Char('/') + kmz);
        entry.insert(QStringLiteral("previewPath"),
                     kMissionRoot + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid + QStringLiteral(".jpg"));
        entry.insert(QStringLiteral("previewAvailable"), true);
        const auto seconds = _extractUnixSecondsFromInfoLines(infoSections.value(QStringLiteral("INFO:") + uuid));
        // A time that could not be read is stored as an invalid QVariant; the key is present
        // either way.
        entry.insert(QStringLiteral("unixSeconds"), seconds ? QVariant(*seconds) : QVariant());
        missions << entry;
    }
    co_return missions;
}

} // namespace zelvo
