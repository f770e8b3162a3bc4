#pragma once
// Copies the helper programs this build carries (afcclient, mtp_bridge, ...) out of the build or
// install folder into a writable folder of the user, and, on macOS, points their library
// references at that folder and signs them again with the developer tools.
//
// On Linux the helpers are built with RPATH=$ORIGIN and the distribution's libraries, so staging
// only copies and sets permissions; the macOS steps are still here, run through a configurable
// tool prefix so they can be exercised with stand-in tools.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <optional>

namespace zelvo {

class NativeToolStaging {
public:
    // Platform folder name of the helper assets: "macos" or "linux".
    static QString platformAssetFolder();
    // Folders searched, in order, for a helper program or library of this build: next to the
    // executable ("asset/native_tools/<platform>", the build tree), then the installed
    // package's "lib/zelvobridge" (or the app bundle's resources on macOS).
    static QStringList helperSourceDirectories();
    static void setHelperSourceDirectoriesForTesting(std::optional<QStringList> directories);
    // Path of the helper file `name` in the first folder that has it.
    static std::optional<QString> findBundledHelper(const QString &name);

    // "native_tools" in the application-support folder (created), or "zelvobridge_native_tools"
    // in the temporary folder; nullopt when neither can be created. The MTP bridge stages here.
    static std::optional<QString> bridgeWorkDirectory();
    // HOME + the support path + "/native_tools_ios", or "zelvobridge_native_tools_ios" in the
    // temporary folder when HOME is not set. Not created.
    static QString iosToolsDirectory();

    // Stages the helper `name` into `stagingDir` (byte comparison, chmod 755) and answers the
    // staged path; nullopt when this build carries no such helper. Throws on I/O failures.
    static QCoro::Task<std::optional<QString>> stageHelper(QString name, QString stagingDir);

    // Leaves an identical file in place (only its permissions are set again); otherwise replaces
    // it through a temporary file and a rename, so a copy that is running keeps its own bytes.
    static QCoro::Task<void> _writeBundledBinary(QByteArray bytes, QString destination);

    // ---- macOS library path rewriting (tag is "[MTP] " or "[IOS-AFC] ") ----
    // "/usr/bin/" by default; tests point it at stand-ins for otool, install_name_tool, codesign.
    static void setDeveloperToolPrefix(QString prefix);
    static QString developerToolPrefix();
    // Install names referenced by the file, from otool -L output (the first line names the file).
    static QStringList parseOtoolLibraries(const QString &output);
    static QCoro::Task<void> _rewriteMachODylibReferences(QStringList libraryNames, QString file, QString tag,
                                                          bool iosSet);
    static QCoro::Task<void> _ensureLoaderRpath(QString file, QString tag, bool iosSet);
    static QCoro::Task<void> adHocSign(QString file);
    // The bridge, then its two libraries; run-path; signatures.
    static QCoro::Task<void> _patchBridgeDyldPaths(QString stagingDir, QString bridgePath);
    // One iOS program or library, then all iOS libraries signed again.
    static QCoro::Task<void> _patchIosBinaryDyldPaths(QString file, QString stagingDir);

    static const QStringList &bridgeLibraryNames();
    static const QStringList &iosLibraryNames();
};

} // namespace zelvo
