/*
 * Copies helper programs into a writable folder, makes them executable and can then edit and sign
 * the copies with command-line tools. Staging looks the source up, reads it whole and passes the
 * bytes on for comparison and writing; a failure there throws. The patch methods run afterwards on
 * the staged copies, in a fixed order: library references, run-path, signature. Their tools'
 * failures are logged or dropped instead of thrown, so a caller learns nothing from their return.
 * The search folders and the tool prefix are process-wide settings, so changing one affects each
 * later call.
 */
#include "core/transports/native_tool_staging.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/platform/app_paths.h"
#include "core/process/process_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace zelvo {

namespace {

struct StagingState {
    std::optional<QStringList> helperDirsOverride;
    QString toolPrefix = QStringLiteral("/usr/bin/");
};

StagingState &state()
{
    static StagingState s;
    return s;
}

// One minute, counted for each tool run separately and not for a whole staging or patching pass.
constexpr int kToolLimitMs = 60000;

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

// The parameters are taken by value because this is a coroutine: the copies live in its frame and
// stay valid while it is suspended, even if the caller's temporaries are gone.
QCoro::Task<ProcessOutcome> runTool(QString program, QStringList arguments)
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.timeLimitMs = kToolLimitMs;
    co_return co_await runProcess(request);
}

QCoro::Task<void> chmod755(QString path)
{
    const QStringList arguments{QStringLiteral("755"), path};
    const ProcessOutcome outcome = co_await runTool(QStringLiteral("chmod"), arguments);
    if (outcome.exitCode != 0)
        throw ProcessError(QStringLiteral("chmod"), arguments, outcome.standardError.trimmed(),
                           outcome.exitCode);
}

std::optional<QString> makeDirectory(const QString &dir)
{
    // mkpath also succeeds when the folder already exists, so repeated calls are fine. An absent
    // result lets the caller try its next location.
    if (QDir().mkpath(dir) && QFileInfo(dir).isDir())
        return dir;
    return std::nullopt;
}

} // namespace

QString NativeToolStaging::platformAssetFolder()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QStringList NativeToolStaging::helperSourceDirectories()
{
    // An override replaces the whole list, even when it is an empty list; only an absent override
    // brings the normal folders back.
    if (state().helperDirsOverride)
        return *state().helperDirsOverride;
    // Qt knows the executable's folder only once an application object exists. Without one the
    // list is empty, and a lookup ends as if no helper were carried.
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    if (appDir.isEmpty())
        return {};
    const QString assetPath = QStringLiteral("asset/native_tools/") + platformAssetFolder();
    QStringList dirs{appDir + QLatin1Char('/') + assetPath};
#ifdef Q_OS_MACOS
    dirs << appDir + QStringLiteral("/../Frameworks/App.framework/Resources/assets/") + assetPath;
#else
    // The installed package keeps its private helpers in /usr/lib/zelvobridge.
    dirs << appDir + QStringLiteral("/../lib/zelvobridge") << appDir + QStringLiteral("/../share/zelvobridge/") + assetPath;
#endif
    return dirs;
}

void NativeToolStaging::setHelperSourceDirectoriesForTesting(std::optional<QStringList> directories)
{
    state().helperDirsOverride = std::move(directories);
}

std::optional<QString> NativeToolStaging::findBundledHelper(const QString &name)
{
    for (const QString &dir : helperSourceDirectories()) {
        // cleanPath folds the ".." parts by text alone: for a program in /usr/bin,
        // "/usr/bin/../lib/zelvobridge/mtp_bridge" becomes "/usr/lib/zelvobridge/mtp_bridge".
        const QString candidate = QDir::cleanPath(dir + QLatin1Char('/') + name);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> NativeToolStaging::bridgeWorkDirectory()
{
    // The temporary folder is used both when no support folder is known and when "native_tools"
    // cannot be created in it.
    if (const auto support = applicationSupportDirectory()) {
        if (auto dir = makeDirectory(*support + QStringLiteral("/native_tools")))
            return dir;
    }
    return makeDirectory(QDir::tempPath() + QStringLiteral("/zelvobridge_native_tools"));
}

QString NativeToolStaging::iosToolsDirectory()
{
    if (const auto home = homeDirectoryFromEnvironment())
        return *home + homeRelativeSupportPath() + QStringLiteral("/native_tools_ios");
    return QDir::tempPath() + QStringLiteral("/zelvobridge_native_tools_ios");
}

QCoro::Task<std::optional<QString>> NativeToolStaging::stageHelper(QString name, QString stagingDir)
{
    // The lookup comes first, so a build without this helper leaves no empty staging folder
    // behind.
    const auto source = findBundledHelper(name);
    if (!source)
        co_return std::nullopt;
    QFile in(*source);
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read helper program"), *source, in.errorString());
    const QByteArray bytes = in.readAll();
    in.close();
    if (!QDir().mkpath(stagingDir))
        throw FileSystemError(QStringLiteral("Cannot create directory"), stagingDir);
    const QString destination = stagingDir + QLatin1Char('/') + name;
    co_await _writeBundledBinary(bytes, destination);
    co_return destination;
}

// Compares before writing, so an unchanged helper is not replaced. Once a patch step has altered
// the staged file it no longer equals the source; the next staging then puts the unpatched bytes
// back, and patching has to run again.
QCoro::Task<void> NativeToolStaging::_writeBundledBinary(QByteArray bytes, QString destination)
{
    bool same = false;
    {
        QFile existing(destination);
        // The size check avoids reading a file that cannot match. A missing file has size 0, which
        // would equal an empty helper, but opening it fails and it still counts as different.
        if (existing.size() == bytes.size() && existing.open(QIODevice::ReadOnly))
            same = existing.readAll() == bytes;
    }
    if (!same) {
        // The partial file sits in the same folder, so the rename stays within one file system and
        // the final name never shows half-written bytes. A leftover from an earlier run is
        // truncated.
        const QString partial = destination + QStringLiteral(".partial");
        QFile out(partial);
        // A short write or a failed flush, as on a full disk, stops here before the existing copy
        // is touched.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush())
            throw FileSystemError(QStringLiteral("Cannot write staged file"), partial, out.errorString());
        out.close();
        // QFile::rename refuses to overwrite, so the old copy has to go first. On Unix, a process
        // running it keeps the removed file's contents.
        QFile::remove(destination);
        if (!QFile::rename(partial, destination)) {
            QFile::remove(partial);
            throw FileSystemError(QStringLiteral("Cannot place staged file"), destination);
        }
    }
    // Needed on both paths: a newly written file has no execute permission, and an identical one
    // may have lost it.
    co_await chmod755(destination);
}

void NativeToolStaging::setDeveloperToolPrefix(QString prefix)
{
    state().toolPrefix = std::move(prefix);
}

QString NativeToolStaging::developerToolPrefix()
{
    return state().toolPrefix;
}

QStringList NativeToolStaging::parseOtoolLibraries(const QString &output)
{
    // Matches an indented name followed by an opening bracket: "  /opt/lib/libusb-1.0.0.dylib
    // (compatibility ..." gives "/opt/lib/libusb-1.0.0.dylib". Lines of another shape are skipped,
    // and repeated names are kept.
    static const QRegularExpression line(QStringLiteral("^\\s+(\\S+)\\s+\\("));
    QStringList names;
    const QStringList lines = output.split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const auto match = line.match(lines[i]);
        if (!match.hasMatch())
            continue;
        const QString name = match.captured(1).trimmed();
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

QCoro::Task<void> NativeToolStaging::_rewriteMachODylibReferences(QStringList libraryNames, QString file, QString tag,
                                                                  bool iosSet)
{
    const QString prefix = developerToolPrefix();
    const QStringList arguments{QStringLiteral("-L"), file};
    const ProcessOutcome listing = co_await runTool(prefix + QStringLiteral("otool"), arguments);
    // A failed listing ends only this file's rewriting; the calling patch method still goes on to
    // the run-path and the signature.
    if (listing.exitCode != 0) {
        logLine(tag + QStringLiteral("otool -L failed for ") + file + QStringLiteral(": ")
                + listing.standardError.trimmed());
        co_return;
    }
    // References with these beginnings stay as they are: the first two belong to the system, the
    // others are already relative to the program or its run-path.
    static const QStringList kept{QStringLiteral("/System/"), QStringLiteral("/usr/lib/"), QStringLiteral("@loader_path/"),
                                  QStringLiteral("@rpath/"), QStringLiteral("@executable_path/")};
    for (const QString &installName : parseOtoolLibraries(listing.standardOutput)) {
        if (std::any_of(kept.cbegin(), kept.cend(), [&](const QString &p) { return installName.startsWith(p); }))
            continue;
        // Only the last path part is compared, so the folder of the build machine does not matter:
        // "/opt/lib/libusb-1.0.0.dylib" becomes "@loader_path/libusb-1.0.0.dylib". That resolves
        // to the folder of the file holding the reference, so the library must be staged beside
        // it.
        const QString base = installName.section(QLatin1Char('/'), -1);
        if (!libraryNames.contains(base))
            continue;
        const QString replacement = QStringLiteral("@loader_path/") + base;
        const QStringList changeArgs{QStringLiteral("-change"), installName, replacement, file};
        const ProcessOutcome change = co_await runTool(prefix + QStringLiteral("install_name_tool"), changeArgs);
        if (change.exitCode == 0)
            continue;
        // These answers count as done. Anything else is logged, and the loop goes on with the next
        // reference.
        const QString error = change.standardError.trimmed();
        if (error.contains(QStringLiteral("is unchanged")) || (iosSet && error.contains(QStringLiteral("for architecture"))))
            continue;
        logLine(tag + QStringLiteral("install_name_tool failed: ") + file + QLatin1Char(' ') + installName
                + QStringLiteral(" -> ") + replacement + QStringLiteral(" (") + error + QLatin1Char(')'));
    }
}

// Lets "@rpath/" references, which the rewriting leaves alone, resolve in the file's own folder. A
// second run on the same file reports a duplicate path, which is accepted as success.
QCoro::Task<void> NativeToolStaging::_ensureLoaderRpath(QString file, QString tag, bool iosSet)
{
    const QStringList rpathArgs{QStringLiteral("-add_rpath"), QStringLiteral("@loader_path"), file};
    const ProcessOutcome outcome = co_await runTool(developerToolPrefix() + QStringLiteral("install_name_tool"), rpathArgs);
    if (outcome.exitCode == 0)
        co_return;
    const QString error = outcome.standardError.trimmed();
    if (error.contains(QStringLiteral("would duplicate path")) || (iosSet && error.contains(QStringLiteral("for architecture"))))
        co_return;
    logLine(tag + QStringLiteral("install_name_tool add_rpath failed: ") + file + QStringLiteral(" (") + error
            + QLatin1Char(')'));
}

QCoro::Task<void> NativeToolStaging::adHocSign(QString file)
{
    // The outcome is not examined: the runnable check afterwards decides whether the file is used.
    try {
        // "-" asks for an ad-hoc signature without an identity; "--force" replaces a signature
        // that the edits have made invalid.
        const QStringList signArgs{QStringLiteral("--force"), QStringLiteral("--sign"), QStringLiteral("-"), file};
        co_await runTool(developerToolPrefix() + QStringLiteral("codesign"), signArgs);
    } catch (const std::exception &) {
    }
}

// These must equal the file names at the end of the install names exactly, because the rewriting
// compares them whole. A library with a new version number needs its entry changed here.
const QStringList &NativeToolStaging::bridgeLibraryNames()
{
    static const QStringList names{QStringLiteral("libmtp.9.dylib"), QStringLiteral("libusb-1.0.0.dylib")};
    return names;
}

const QStringList &NativeToolStaging::iosLibraryNames()
{
    static const QStringList names{QStringLiteral("libimobiledevice-1.0.6.dylib"), QStringLiteral("libusbmuxd-2.0.7.dylib"),
                                   QStringLiteral("libimobiledevice-glue-1.0.0.dylib"), QStringLiteral("libplist-2.0.4.dylib"),
                                   QStringLiteral("libssl.3.dylib"), QStringLiteral("libcrypto.3.dylib")};
    return names;
}

QCoro::Task<void> NativeToolStaging::_patchBridgeDyldPaths(QString stagingDir, QString bridgePath)
{
    const QString tag = QStringLiteral("[MTP] ");
    const QStringList libs = bridgeLibraryNames();
    QStringList files{bridgePath};
    for (const QString &lib : libs)
        files << stagingDir + QLatin1Char('/') + lib;
    for (const QString &file : files)
        co_await _rewriteMachODylibReferences(libs, file, tag, false);
    // Only the program gets the run-path, since the macOS loader also uses the main program's
    // run-paths for the libraries it loads.
    co_await _ensureLoaderRpath(bridgePath, tag, false);
    // Signing comes last because a signature covers the file's bytes, and any later edit would
    // invalidate it.
    for (const QString &file : files)
        co_await adHocSign(file);
}

// Edits one file per call, unlike the bridge variant, so each library needs a call of its own to
// have its references rewritten. The libraries are signed again every time; a file that is itself
// in the list is signed twice, which "--force" permits.
QCoro::Task<void> NativeToolStaging::_patchIosBinaryDyldPaths(QString file, QString stagingDir)
{
    const QString tag = QStringLiteral("[IOS-AFC] ");
    const QStringList libs = iosLibraryNames();
    co_await _rewriteMachODylibReferences(libs, file, tag, true);
    co_await _ensureLoaderRpath(file, tag, true);
    co_await adHocSign(file);
    for (const QString &lib : libs)
        co_await adHocSign(stagingDir + QLatin1Char('/') + lib);
}

} // namespace zelvo
