// Staging of the helper programs: byte comparison and permissions, the search for the build's
// helpers, the iOS tool set-up with its fallback and force switch, and the macOS library path
// rewriting run against stand-in otool/install_name_tool/codesign.

#include "core/async/sync_wait.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/native_tool_staging.h"
#include "support/adb_sim.h"
#include "support/qt_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace zelvo;
using zelvo::test::LogCapture;
using ::testing::HasSubstr;

namespace {

// This runs during static initialisation, before main() starts the tests, which is when GoogleTest
// wants a global environment registered. GoogleTest takes ownership of the object, so nothing here
// deletes it.
const auto *const qtApp = ::testing::AddGlobalTestEnvironment(new zelvo::test::QtAppEnvironment(true));

// Creates missing parent folders first, so a test can name a path such as /install/mtp_bridge
// below a bare temporary folder. Permissions are applied after the close and only when given; with
// the empty default the file keeps what the system assigns to a new file.
void writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    file.close();
    if (permissions)
        QFile::setPermissions(path, permissions);
}

// A file that cannot be opened reads as an empty array, so a missing file shows up as a content
// mismatch in the calling test.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Tells a replaced file from one overwritten in place: writing into an existing file keeps its
// inode, while renaming another file over the path brings in a different one. The zeroed struct
// makes a failed stat() return 0.
ino_t inodeOf(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_ino;
}

// Tests mask with this value before comparing, because QFile::permissions() also reports the
// separate "User" bits for the current user, which are not part of the set.
const QFile::Permissions k755 = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
const QFile::Permissions kScript = k755;

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    // Keeps the pointer and not a copy of the name, so the name must outlive the object. The
    // string literals used here do.
    ScopedEnv(const char *name, const QByteArray &value) : _name(name)
    {
        // An unset variable and one set to an empty value both read as empty through qgetenv(), so
        // the difference is recorded here and lets the destructor restore the right state.
        if (qEnvironmentVariableIsSet(name))
            _previous = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (_previous)
            qputenv(_name, *_previous);
        else
            qunsetenv(_name);
    }

private:
    const char *_name;
    // Without a value the variable was not set before, and the destructor removes it instead of
    // leaving it empty.
    std::optional<QByteArray> _previous;
};

TEST(NativeToolStaging, IdenticalFilesAreKeptAndOnlyTheirPermissionsSetAgain)
{
    QTemporaryDir dir;
    const QString staged = dir.path() + QStringLiteral("/afcclient");
    // Starts with owner read and write only, so the full 755 set expected below can only come from
    // the staging call.
    writeFile(staged, "same bytes", QFile::ReadOwner | QFile::WriteOwner);
    const ino_t before = inodeOf(staged);
    syncWait(NativeToolStaging::_writeBundledBinary("same bytes", staged));
    // An unchanged inode shows that equal content is not written again, even though the
    // permissions were corrected.
    EXPECT_EQ(inodeOf(staged), before);
    EXPECT_EQ(QFile::permissions(staged) & k755, k755);

    // Both contents are ten bytes long, so a comparison of sizes alone would take the new bytes
    // for the old ones and fail here.
    syncWait(NativeToolStaging::_writeBundledBinary("new bytes!", staged));
    EXPECT_EQ(readFile(staged), QByteArray("new bytes!"));
    EXPECT_NE(inodeOf(staged), before); // replaced, not overwritten in place: a running copy keeps its bytes
    EXPECT_EQ(QFile::permissions(staged) & k755, k755);
    // The name with .partial added must be gone once the call has finished, or the tool folder
    // would collect leftovers.
    EXPECT_FALSE(QFileInfo::exists(staged + QStringLiteral(".partial")));
}

TEST(NativeToolStaging, HelpersAreFoundInTheFirstFolderThatHasThemAndStagedUnderTheirName)
{
    QTemporaryDir dir;
    writeFile(dir.path() + QStringLiteral("/install/mtp_bridge"), "install copy");
    writeFile(dir.path() + QStringLiteral("/build/mtp_bridge"), "build copy");
    // The first folder does not exist and must simply be passed over. /build comes before
    // /install, so "build copy" is expected although both folders hold the helper.
    NativeToolStaging::setHelperSourceDirectoriesForTesting(
        QStringList{dir.path() + QStringLiteral("/nothing"), dir.path() + QStringLiteral("/build"), dir.path() + QStringLiteral("/install")});
    const auto staged = syncWait(NativeToolStaging::stageHelper(QStringLiteral("mtp_bridge"), dir.path() + QStringLiteral("/staged")));
    const auto missing = syncWait(NativeToolStaging::stageHelper(QStringLiteral("no_such_helper"), dir.path() + QStringLiteral("/staged")));
    // The folder list is shared by the whole process, so it is reset before the assertions: a
    // failing ASSERT_TRUE leaves the test at once and would otherwise hand these folders to later
    // tests.
    NativeToolStaging::setHelperSourceDirectoriesForTesting(std::nullopt);
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, dir.path() + QStringLiteral("/staged/mtp_bridge"));
    EXPECT_EQ(readFile(*staged), QByteArray("build copy"));
    // A helper that none of the folders holds gives an empty result and no path.
    EXPECT_FALSE(missing);
}

TEST(NativeToolStaging, ForceSwitchAcceptsTheUsualTrueWords)
{
    // Surrounding spaces and letter case do not matter, so "  YeS " is true. Words outside the
    // accepted ones are false, "enabled" included, and so is a variable that is set but empty.
    const QList<QPair<QByteArray, bool>> cases{{"1", true}, {"true", true}, {"  YeS ", true}, {"On", true},
                                               {"0", false}, {"no", false}, {"", false}, {"enabled", false}};
    for (const auto &[value, expected] : cases) {
        // Lives for one pass of the loop, so each value is undone before the next one is set.
        ScopedEnv env("FORCE_BUNDLED_IOS_TOOLS", value);
        EXPECT_EQ(IosAfcTransport::_isTruthyEnv(), expected) << value.constData();
    }
}

TEST(NativeToolStaging, AToolCountsAsRunnableWhenItAnswersHelpOrPrintsItsUsage)
{
    QTemporaryDir dir;
    const QString usage = dir.path() + QStringLiteral("/usage");
    const QString broken = dir.path() + QStringLiteral("/broken");
    // Exits with 1 and writes only to stderr, yet must count as runnable: the usage text proves
    // that the program was loaded and ran.
    writeFile(usage, "#!/bin/sh\necho 'Usage: tool [OPTIONS]' >&2\nexit 1\n", kScript);
    // Also fails with text on stderr, but with a loader message in place of a usage text, so
    // output alone is not enough to pass.
    writeFile(broken, "#!/bin/sh\necho 'dyld: Library not loaded' >&2\nexit 134\n", kScript);
    EXPECT_TRUE(syncWait(IosAfcTransport::_isMacToolRunnable(usage)));
    EXPECT_FALSE(syncWait(IosAfcTransport::_isMacToolRunnable(broken)));
    // A path with no file behind it must give a plain false, just like a tool that starts and
    // fails.
    EXPECT_FALSE(syncWait(IosAfcTransport::_isMacToolRunnable(dir.path() + QStringLiteral("/missing"))));
}

// Gives each test an empty helper folder and a home folder of its own, so the tool set-up neither
// finds the build's real helpers by itself nor writes into the home folder of whoever runs the
// tests.
class IosToolSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The set-up happens once per process and remembers its outcome. Without this reset the
        // second test would see the paths found by the first.
        IosAfcTransport::resetForTesting();
        // A value inherited from the shell would otherwise reach the code under test and could
        // make the results depend on the machine.
        qunsetenv("ZELVOBRIDGE_IOS_TOOLS_DIR");
        NativeToolStaging::setHelperSourceDirectoriesForTesting(QStringList{helpers.path()});
    }
    void TearDown() override
    {
        NativeToolStaging::setHelperSourceDirectoriesForTesting(std::nullopt);
        IosAfcTransport::resetForTesting();
    }

    QTemporaryDir helpers;
    QTemporaryDir home;
    // Must stay below `home`, whose path it reads while being constructed. Members are destroyed
    // in reverse order, so HOME is restored before the temporary folder it points to is deleted.
    ScopedEnv homeEnv{"HOME", home.path().toUtf8()};
};

TEST_F(IosToolSetup, OurAfcclientIsStagedIntoTheUsersToolFolderOnce)
{
    // Copies the helper from the build tree. ZELVO_BINARY_DIR has to expand to a string literal,
    // because it is joined to the rest of the path at compile time.
    QFile::copy(QStringLiteral(ZELVO_BINARY_DIR "/asset/native_tools/linux/afcclient"), helpers.path() + QStringLiteral("/afcclient"));
    LogCapture log;
    syncWait(IosAfcTransport::_ensureBundledToolsReady());
    const QString folder = home.path() + QStringLiteral("/.local/share/com.zelvo.zelvobridge/native_tools_ios");
    EXPECT_EQ(IosAfcTransport::iosToolsDir(), folder);
    // The checks below need an installed idevice_id in one of these two folders. The tool folder's
    // path was checked before this point, so that part is tested on machines without the package
    // too.
    if (!QFileInfo(QStringLiteral("/usr/bin/idevice_id")).isFile() && !QFileInfo(QStringLiteral("/usr/local/bin/idevice_id")).isFile())
        GTEST_SKIP() << "libimobiledevice-utils is not installed";
    EXPECT_EQ(IosAfcTransport::afcclientPath(), folder + QStringLiteral("/afcclient"));
    // Only the file name is compared, since the tool may sit in either of the two folders accepted
    // above.
    EXPECT_EQ(QFileInfo(IosAfcTransport::ideviceIdPath()).fileName(), QStringLiteral("idevice_id"));
    EXPECT_TRUE(log.contains(QStringLiteral("[IOS-AFC] bundled tools ready at ") + folder));

    // Once per run, whatever happens to the files afterwards.
    QFile::remove(folder + QStringLiteral("/afcclient"));
    syncWait(IosAfcTransport::_ensureBundledToolsReady());
    // The path is still reported although the file was deleted, so it comes from the remembered
    // outcome and not from a new look at the disk.
    EXPECT_EQ(IosAfcTransport::afcclientPath(), folder + QStringLiteral("/afcclient"));
}

TEST_F(IosToolSetup, WithoutOurHelperTheForceSwitchTurnsTheInstalledToolsOff)
{
    // Has to be set before the set-up runs. The helper folder is left empty, so staging has
    // nothing to work with and the switch alone decides whether installed tools may be used.
    ScopedEnv force("FORCE_BUNDLED_IOS_TOOLS", " Yes ");
    LogCapture log;
    syncWait(IosAfcTransport::_ensureBundledToolsReady());
    EXPECT_TRUE(log.contains(QStringLiteral("[IOS-AFC] FORCE_BUNDLED_IOS_TOOLS=1 -> bundled only mode.")));
    EXPECT_TRUE(log.contains(QStringLiteral("[IOS-AFC] bundled assets unavailable, trying system tools fallback.")));
    // Does not clash with the message expected above, which reads "system tools fallback" and so
    // does not contain this text.
    EXPECT_FALSE(log.contains(QStringLiteral("system fallback")));
    EXPECT_TRUE(IosAfcTransport::afcclientPath().isEmpty());
}

// ---- macOS steps against stand-in developer tools ----

class MacStaging : public ::testing::Test {
protected:
    // Writes three shell scripts that append their command line to one shared file, then points
    // the staging code at their folder. The file name a test passes in selects the outcome, so
    // /s/afcclient and the like need not exist.
    void SetUp() override
    {
        const QString calls = dir.path() + QStringLiteral("/calls.txt");
        // otool prints a fixture listing; install_name_tool records its arguments and fails the
        // way the real one does for a duplicate run-path entry or a named bad library.
        writeFile(dir.path() + QStringLiteral("/otool"),
                  "#!/bin/sh\necho \"otool $*\" >> '" + calls.toUtf8() + "'\n"
                  "case \"$2\" in *broken*) echo 'fatal: not a Mach-O file' >&2; exit 1;; esac\n"
                  "cat <<'EOF'\n$2:\n"
                  "\t/opt/homebrew/opt/libplist/lib/libplist-2.0.4.dylib (compatibility version 5.0.0, current version 5.0.0)\n"
                  "\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1319.0.0)\n"
                  "\t@rpath/libusbmuxd-2.0.7.dylib (compatibility version 8.0.0, current version 8.0.0)\n"
                  "\t/opt/homebrew/lib/libzstd.1.dylib (compatibility version 1.0.0, current version 1.5.5)\n"
                  "\t/opt/homebrew/opt/openssl@3/lib/libssl.3.dylib (compatibility version 3.0.0, current version 3.0.0)\n"
                  "EOF\n",
                  kScript);
        // The patterns are tried in order against the whole argument line: "dup" and "fat" matter
        // only together with -add_rpath, "libssl" fails with any command, and everything else
        // succeeds.
        writeFile(dir.path() + QStringLiteral("/install_name_tool"),
                  "#!/bin/sh\necho \"install_name_tool $*\" >> '" + calls.toUtf8() + "'\n"
                  "case \"$*\" in\n"
                  "  *-add_rpath*dup*) echo 'error: would duplicate path, file already has LC_RPATH for: @loader_path' >&2; exit 1;;\n"
                  "  *-add_rpath*fat*) echo 'error: for architecture arm64 option \"-add_rpath\" would duplicate' >&2; exit 1;;\n"
                  "  *libssl*) echo 'error: changing install names failed: no space in header' >&2; exit 1;;\n"
                  "esac\nexit 0\n",
                  kScript);
        // Fails on every call, so a test that expects several signing calls also shows that one
        // failure does not stop the rest.
        writeFile(dir.path() + QStringLiteral("/codesign"), "#!/bin/sh\necho \"codesign $*\" >> '" + calls.toUtf8() + "'\nexit 1\n", kScript);
        // The prefix carries its own trailing slash, as does the default that TearDown puts back.
        NativeToolStaging::setDeveloperToolPrefix(dir.path() + QLatin1Char('/'));
    }
    void TearDown() override { NativeToolStaging::setDeveloperToolPrefix(QStringLiteral("/usr/bin/")); }

    // All three scripts append to the same file, so the entries stand in the order the tools were
    // started. Before the first call the file does not exist and the list is empty.
    QStringList calls() const
    {
        return QString::fromUtf8(readFile(dir.path() + QStringLiteral("/calls.txt"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
};

TEST_F(MacStaging, OnlyReferencesToLibrariesOfTheSetAreRewrittenToTheLoaderPath)
{
    LogCapture log;
    // The otool script lists five references. The libplist and libssl ones are rewritten, while
    // the /usr/lib, @rpath and libzstd ones must stay untouched.
    syncWait(NativeToolStaging::_rewriteMachODylibReferences(NativeToolStaging::iosLibraryNames(), QStringLiteral("/s/afcclient"),
                                                             QStringLiteral("[IOS-AFC] "), true));
    const QStringList changes = calls().filter(QStringLiteral("-change"));
    EXPECT_EQ(changes,
              (QStringList{QStringLiteral("install_name_tool -change /opt/homebrew/opt/libplist/lib/libplist-2.0.4.dylib "
                                          "@loader_path/libplist-2.0.4.dylib /s/afcclient"),
                           QStringLiteral("install_name_tool -change /opt/homebrew/opt/openssl@3/lib/libssl.3.dylib "
                                          "@loader_path/libssl.3.dylib /s/afcclient")}));
    // The libssl call is made to fail. The log line has to name the file, the old and new
    // reference and the tool's own message, without the line break that echo puts after it.
    EXPECT_TRUE(log.contains(QStringLiteral("[IOS-AFC] install_name_tool failed: /s/afcclient /opt/homebrew/opt/openssl@3/lib/libssl.3.dylib "
                                            "-> @loader_path/libssl.3.dylib (error: changing install names failed: no space in header)")));

    // "broken" in the path makes the otool script exit with 1, which must end in a log line
    // carrying its error text.
    syncWait(NativeToolStaging::_rewriteMachODylibReferences(NativeToolStaging::bridgeLibraryNames(), QStringLiteral("/s/broken"),
                                                             QStringLiteral("[MTP] "), false));
    EXPECT_TRUE(log.contains(QStringLiteral("[MTP] otool -L failed for /s/broken: fatal: not a Mach-O file")));
}

TEST_F(MacStaging, RunPathDuplicatesAreQuietAndArchitectureNotesOnlyForTheIosSet)
{
    LogCapture log;
    // The plain duplicate message stays quiet even with the last argument false.
    syncWait(NativeToolStaging::_ensureLoaderRpath(QStringLiteral("/s/dup"), QStringLiteral("[MTP] "), false));
    syncWait(NativeToolStaging::_ensureLoaderRpath(QStringLiteral("/s/fat"), QStringLiteral("[IOS-AFC] "), true));
    // Checked before the third call, because the capture keeps collecting and that call is
    // expected to add such a line.
    EXPECT_TRUE(log.lines().filter(QStringLiteral("add_rpath failed")).isEmpty());
    // Same file and same tool error as the call before; with false as the last argument the
    // architecture message is now logged.
    syncWait(NativeToolStaging::_ensureLoaderRpath(QStringLiteral("/s/fat"), QStringLiteral("[MTP] "), false));
    EXPECT_EQ(log.lines().filter(QStringLiteral("[MTP] install_name_tool add_rpath failed: /s/fat (error: for architecture")).size(), 1);
}

TEST_F(MacStaging, TheBridgeSetIsPatchedThenSignedInOrder)
{
    // Changing install names or run paths invalidates a Mach-O file's existing signature, so each
    // file is signed again. The identity "-" asks codesign for an ad-hoc signature, which needs no
    // certificate.
    syncWait(NativeToolStaging::_patchBridgeDyldPaths(QStringLiteral("/s"), QStringLiteral("/s/mtp_bridge")));
    const QStringList all = calls();
    // The filter does not catch install_name_tool, whose name lacks the letters "otool" in a row.
    // The program comes first, then its two libraries.
    EXPECT_EQ(all.filter(QStringLiteral("otool")),
              (QStringList{QStringLiteral("otool -L /s/mtp_bridge"), QStringLiteral("otool -L /s/libmtp.9.dylib"),
                           QStringLiteral("otool -L /s/libusb-1.0.0.dylib")}));
    EXPECT_EQ(all.filter(QStringLiteral("codesign")),
              (QStringList{QStringLiteral("codesign --force --sign - /s/mtp_bridge"), QStringLiteral("codesign --force --sign - /s/libmtp.9.dylib"),
                           QStringLiteral("codesign --force --sign - /s/libusb-1.0.0.dylib")}));
    EXPECT_TRUE(all.contains(QStringLiteral("install_name_tool -add_rpath @loader_path /s/mtp_bridge")));
}

} // namespace
