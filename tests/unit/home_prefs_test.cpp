// The preference files of the home controller: where they live, how they are read at start-up,
// and how changes are written back.
#include "support/device_home_harness.h"

#include "core/platform/app_paths.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The marker separates a file that cannot be opened from one that is empty, which would give an
// empty array.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // _had is needed besides the value because qgetenv gives the same empty result for unset and
    // empty variables.
    explicit EnvGuard(const char *name) : _name(name), _had(qEnvironmentVariableIsSet(name)), _value(qgetenv(name)) {}
    ~EnvGuard()
    {
        if (_had)
            qputenv(_name, _value);
        else
            qunsetenv(_name);
    }

private:
    const char *_name;
    bool _had;
    QByteArray _value;
};

TEST(HomePrefsTest, SettingsAreReadWithTheirRulesAtStartup)
{
    // Each row writes a single file, so the other two settings must show their default, true.
    // Values are compared trimmed and without regard to case: "  Nerd\n" turns smart mode off, and
    // " False\n" turns the USB refresh off. Unknown text, an empty file and invalid UTF-8 leave
    // the default.
    struct Case {
        const char *file;
        QByteArray content;
        bool smart, autoUsb, subfolders;
    } cases[] = {
        {"ui_mode.txt", "  Nerd\n", false, true, true},
        {"ui_mode.txt", "NERD", false, true, true},
        {"ui_mode.txt", "expert", true, true, true},
        {"ui_mode.txt", "", true, true, true},
        {"auto_usb_refresh.txt", "0", true, false, true},
        {"auto_usb_refresh.txt", " False\n", true, false, true},
        {"auto_usb_refresh.txt", "maybe", true, true, true},
        {"local_mission_subfolders.txt", "off", true, true, false},
        {"local_mission_subfolders.txt", "TRUE", true, true, true},
        {"local_mission_subfolders.txt", "\xff\xfe", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " = \"" << c.content.toStdString() << '"');
        // A new harness per row keeps one row's file from affecting the next. The file has to be
        // written before start, which is when the settings are read.
        DeviceHomeHarness h;
        h.writePref(c.file, c.content);
        HomePageState &state = h.start();
        EXPECT_EQ(state._smartMode, c.smart);
        EXPECT_EQ(state._autoUsbRefreshEnabled, c.autoUsb);
        EXPECT_EQ(state._includeLocalMissionSubfolders, c.subfolders);
        // Reading never rewrites the file.
        EXPECT_EQ(readAll(h.prefPath(c.file)), c.content);
    }
}

TEST(HomePrefsTest, AutoUsbRefreshOffAtStartupLeavesTheWatcherWithoutTimer)
{
    DeviceHomeHarness h;
    h.writePref("auto_usb_refresh.txt", "0");
    HomePageState &state = h.start();
    EXPECT_FALSE(state._autoUsbRefreshEnabled);
    // Zero means that start-up left no active timer with this interval on the harness clock.
    EXPECT_EQ(h.clock.activeTimersWithInterval(4000), 0);

    // The file is rewritten in the canonical form only when the user changes the setting.
    EXPECT_EQ(readAll(h.prefPath("auto_usb_refresh.txt")), "0");
    state._setAutoUsbRefreshEnabled(true);
    EXPECT_EQ(readAll(h.prefPath("auto_usb_refresh.txt")), "on");
}

TEST(HomePrefsTest, UnreadableSettingFilesKeepTheDefaults)
{
    DeviceHomeHarness h;
    // A folder where the file should be: it exists but cannot be read as a file.
    for (const char *name : {"ui_mode.txt", "auto_usb_refresh.txt", "local_mission_subfolders.txt"})
        ASSERT_TRUE(QDir(h.supportPath()).mkdir(name));
    HomePageState &state = h.start();
    EXPECT_TRUE(state._smartMode);
    EXPECT_TRUE(state._autoUsbRefreshEnabled);
    EXPECT_TRUE(state._includeLocalMissionSubfolders);
    // An index of -1 means no such log line: the failed reads are silent.
    EXPECT_EQ(h.indexOfPrefix("[PREFS]"), -1);

    // A write that fails is ignored; the value in memory holds.
    state._setSmartMode(false);
    EXPECT_FALSE(state._smartMode);
}

TEST(HomePrefsTest, CounterRule)
{
    struct Case {
        std::optional<QByteArray> content; // nullopt: no file
        int value;
        bool fileKept;
    } cases[] = {
        {"-3", 0, true},
        {"abc", 0, true},
        {" 12\n", 12, true},
        {"", 0, true},
        {std::nullopt, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content->toStdString() : "<no file>");
        DeviceHomeHarness h;
        if (c.content)
            h.writePref("non_zelvo_transfer_count.txt", *c.content);
        HomePageState &state = h.start();
        // Starts from a value that no row expects, so a counter left untouched would show up, even
        // when there is no file.
        int counter = 99;
        std::optional<QString> file;
        state._initCounterFromPreferenceFile("non_zelvo_transfer_count.txt", counter, file);
        EXPECT_EQ(counter, c.value);
        // Fatal because the path is dereferenced next. The row without a file also yields a path,
        // which lets the first save create the file.
        ASSERT_EQ(file.has_value(), c.fileKept);
        EXPECT_EQ(*file, h.prefPath("non_zelvo_transfer_count.txt"));

        // Saves the value passed in without changing the counter itself. The "-3" row was read as
        // 0, so its file becomes "1", and " 12\n" becomes "13".
        state._persistCounter(file, counter + 1);
        EXPECT_EQ(readAll(*file), QByteArray::number(c.value + 1));
    }
}

TEST(HomePrefsTest, UnreadableCounterFileIsForgottenSoItIsNeverOverwritten)
{
    DeviceHomeHarness h;
    ASSERT_TRUE(QDir(h.supportPath()).mkdir("mandatory_update_transfer_count.txt"));
    HomePageState &state = h.start();
    int counter = 5;
    std::optional<QString> file;
    // The counter drops from 5 to 0 and the path comes back empty, so a later _persistCounter call
    // has no file to write to.
    state._initCounterFromPreferenceFile("mandatory_update_transfer_count.txt", counter, file);
    EXPECT_EQ(counter, 0);
    EXPECT_FALSE(file);
}

TEST(HomePrefsTest, ChangesAreWrittenWholeAndRecreateADeletedFolder)
{
    DeviceHomeHarness h;
    h.writePref("ui_mode.txt", "smart   \n\n");
    HomePageState &state = h.start();
    // The new text is shorter than the old, "nerd" against "smart" with trailing blanks, so an
    // exact match shows that nothing of the old content is left behind.
    state._setSmartMode(false);
    EXPECT_EQ(readAll(h.prefPath("ui_mode.txt")), "nerd");

    // With the whole folder gone, the next save has to create it again before it can write.
    ASSERT_TRUE(QDir(h.supportPath()).removeRecursively());
    state._setAutoUsbRefreshEnabled(false);
    EXPECT_EQ(readAll(h.prefPath("auto_usb_refresh.txt")), "off");
    // Setting the field directly and saving it separately tests the write alone, without the
    // rescan that the setter starts.
    state._includeLocalMissionSubfolders = false;
    state._persistLocalMissionSubfoldersPreference();
    EXPECT_EQ(readAll(h.prefPath("local_mission_subfolders.txt")), "off");
}

TEST(HomePrefsTest, LocalFolderPathIsWrittenTrimmedAndNeverBlank)
{
    DeviceHomeHarness h;
    HomePageState &state = h.start();
    state._localFolderPreferenceFile = h.prefPath("local_missions_folder_path.txt");

    // A blank path must not even create the file, hence the missing marker.
    state._persistLocalFolderPath("   ");
    EXPECT_EQ(readAll(h.prefPath("local_missions_folder_path.txt")), "<missing>");
    state._persistLocalFolderPath("  /home/pilot/Missions \n");
    EXPECT_EQ(readAll(h.prefPath("local_missions_folder_path.txt")), "/home/pilot/Missions");

    // Without a resolved file nothing is written anywhere.
    state._localFolderPreferenceFile.reset();
    state._persistLocalFolderPath("/elsewhere");
    EXPECT_EQ(readAll(h.prefPath("local_missions_folder_path.txt")), "/home/pilot/Missions");
}

TEST(HomePrefsTest, WithoutApplicationSupportFolderHomeIsTheFallback)
{
    EnvGuard home("HOME");
    QTemporaryDir fakeHome;
    // The spaces around the path check that HOME is trimmed before use.
    qputenv("HOME", (" " + fakeHome.path() + " ").toUtf8());
    DeviceHomeHarness h;
    // Has to come before start, because the preference files are located during start-up.
    setApplicationSupportDirectoryOverride(QString()); // the platform cannot name the folder
    // The two parts are joined without a separator, so the helper's result has to bring its own
    // leading slash.
    const QString base = fakeHome.path() + homeRelativeSupportPath();
    QDir().mkpath(base);
    QFile file(base + "/ui_mode.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("nerd");
    file.close();

    HomePageState &state = h.start();
    EXPECT_FALSE(state._smartMode);
    EXPECT_EQ(state._uiModePreferenceFile, base + "/ui_mode.txt");
    // The failed lookup is logged even though the fallback works. The second check confirms that
    // HOME was accepted as a base folder.
    EXPECT_GE(h.indexOfPrefix("[PREFS] getApplicationSupportDirectory failed: "), 0);
    EXPECT_EQ(h.indexOfPrefix("[PREFS] no base directory"), -1);
}

TEST(HomePrefsTest, WithoutHomeNothingIsReadOrWritten)
{
    EnvGuard home("HOME");
    qunsetenv("HOME");
    DeviceHomeHarness h;
    setApplicationSupportDirectoryOverride(QString());

    HomePageState &state = h.start();
    // Each setting reports the missing base folder exactly once, and its path stays empty, which
    // is what makes later saves do nothing.
    for (const char *name : {"ui_mode.txt", "auto_usb_refresh.txt", "local_mission_subfolders.txt"})
        EXPECT_EQ(h.count(QStringLiteral("[PREFS] no base directory for ") + name), 1) << name;
    EXPECT_FALSE(state._uiModePreferenceFile);
    EXPECT_FALSE(state._autoUsbRefreshPreferenceFile);
    EXPECT_FALSE(state._localMissionSubfoldersPreferenceFile);
    EXPECT_TRUE(state._smartMode);
    EXPECT_TRUE(state._autoUsbRefreshEnabled);

    int counter = 7;
    std::optional<QString> counterFile;
    state._initCounterFromPreferenceFile("non_zelvo_transfer_count.txt", counter, counterFile);
    EXPECT_EQ(counter, 0);
    EXPECT_FALSE(counterFile);

    // Changes stay in memory.
    state._setSmartMode(false);
    EXPECT_FALSE(state._smartMode);
    // The harness folder exists but must stay empty, which shows that the change above was not
    // written there.
    EXPECT_TRUE(QDir(h.supportPath()).isEmpty());
}

} // namespace
