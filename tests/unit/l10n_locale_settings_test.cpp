// The saved language choice: reading locale_override.txt, changing the choice, saving it, and where
// the file lives.

#include "core/async/sync_wait.h"
#include "core/l10n/app_localizations.h"
#include "core/l10n/locale_settings_controller.h"
#include "core/platform/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

// Readable QString values in failure messages.
inline void PrintTo(const QString &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

using namespace zelvo;

namespace {

// Keeps one QCoreApplication alive for the whole run, created before the first test and shared by
// all of them.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication holds on to argc by reference and to argv, so both must outlive it.
        // Locals without static would be gone as soon as SetUp() returns.
        static int argc = 1;
        static char name[] = "l10n_locale_settings_test";
        static char *argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Gone before exit, while Qt's own globals still exist.
    void TearDown() override { app.reset(); }
    std::unique_ptr<QCoreApplication> app;
};
// Registers the environment during static initialisation, before the tests start. GoogleTest takes
// ownership and deletes it, so this pointer must not be deleted here.
const auto *const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Global because a Qt message handler is a plain function and cannot carry state of its own.
QStringList capturedWarnings;
// Records messages of every type, not just warnings, and prints none of them. A debug line logged
// by the code under test would therefore also change the counts the tests expect.
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedWarnings << message;
}

// Gives each test its own temporary folder and an empty message list. The message handler and the
// support folder override are global to the process, so they are put back after each test.
class LocaleSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure here skips the test body, but TearDown() still runs. previous is then null,
        // and installing a null handler restores Qt's default one.
        ASSERT_TRUE(dir.isValid());
        capturedWarnings.clear();
        previous = qInstallMessageHandler(captureMessages);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous);
        setApplicationSupportDirectoryOverride(std::nullopt);
    }

    QString path(const QString &name = QStringLiteral("locale_override.txt")) const { return dir.filePath(name); }
    // The file is closed when f goes out of scope, so the content is on disk on return. Opening
    // with WriteOnly empties an existing file first, which lets a test overwrite a longer choice
    // with a shorter one. The parent folder must already exist.
    static void write(const QString &file, const QByteArray &content)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // The marker text keeps a missing file apart from an empty one, for which readAll() also
    // returns no bytes.
    static QByteArray read(const QString &file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir;
    QtMessageHandler previous = nullptr;
};

TEST_F(LocaleSettings, ReadsTheSavedChoice)
{
    struct Case {
        const char *content; // nullptr: no file
        std::optional<QString> expected;
        QStringList warnings;
    };
    // The text is trimmed and lower-cased before it is judged, so " DE " becomes de and the
    // warning about de_DE quotes de_de. "System" in any case, an empty file and a missing file all
    // mean no override and are not worth a warning. Only bare language codes are accepted.
    const Case cases[] = {
        {" DE ", QString("de"), {}},
        {"ja\n", QString("ja"), {}},
        {"System", std::nullopt, {}},
        {"", std::nullopt, {}},
        {nullptr, std::nullopt, {}},
        {"xx", std::nullopt, {"[LOCALE] Ignoring unsupported saved locale override \"xx\"."}},
        {"de_DE", std::nullopt, {"[LOCALE] Ignoring unsupported saved locale override \"de_de\"."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "<no file>");
        // Removes what the previous case wrote, as the case without content must find no file at
        // all.
        QFile::remove(path());
        if (c.content)
            write(path(), c.content);
        capturedWarnings.clear();
        const auto controller = LocaleSettingsController::loadFrom(path());
        EXPECT_EQ(controller->localeOverride(), c.expected);
        EXPECT_EQ(controller->preferenceFile(), path());
        EXPECT_EQ(capturedWarnings, c.warnings);
    }
}

TEST_F(LocaleSettings, UnreadableFileFollowsTheSystem)
{
    // A folder where the file should be cannot be read as text.
    ASSERT_TRUE(QDir().mkpath(path()));
    const auto controller = LocaleSettingsController::loadFrom(path());
    EXPECT_EQ(controller->localeOverride(), std::nullopt);
    // One warning and no more: the failure is reported, and loading still hands back a usable
    // controller.
    ASSERT_EQ(capturedWarnings.size(), 1);
    EXPECT_TRUE(capturedWarnings.first().startsWith("[LOCALE] Failed to load locale preference: "))
        << capturedWarnings.first().toStdString();
}

// Follows the choice from the file to the text shown. A saved German choice wins over the French
// system, while an unsupported one is dropped with a warning and leaves the system language in
// charge.
TEST_F(LocaleSettings, SavedChoiceDecidesTheLanguageShown)
{
    const QLocale french("fr_FR");
    write(path(), " DE ");
    auto controller = LocaleSettingsController::loadFrom(path());
    const AppLocalizations german(effectiveLocale(controller->localeOverride(), french));
    EXPECT_EQ(german.tr("devicesCount", {{"count", "3"}}), "Geräte: 3");

    write(path(), "xx");
    capturedWarnings.clear();
    controller = LocaleSettingsController::loadFrom(path());
    EXPECT_EQ(AppLocalizations::languageCode(effectiveLocale(controller->localeOverride(), french)), "fr");
    EXPECT_EQ(capturedWarnings.size(), 1);
}

TEST_F(LocaleSettings, ChoosingSavesTheCodeOrSystem)
{
    // None of the parent folders exist yet, so the first save has to create them.
    const QString file = dir.filePath("missing/parents/locale_override.txt");
    LocaleSettingsController controller(file);
    QSignalSpy spy(&controller, &LocaleSettingsController::changed);

    controller.setLocaleCode(QString(" FR "));
    EXPECT_EQ(controller.localeOverride(), QString("fr"));
    EXPECT_EQ(read(file), "fr");

    // Going back to the system language writes the word system instead of deleting the file.
    controller.setLocaleCode(std::nullopt);
    EXPECT_EQ(controller.localeOverride(), std::nullopt);
    EXPECT_EQ(read(file), "system");

    // Choosing Korean first makes the empty string that follows a real change, which shows that it
    // means the same as std::nullopt.
    controller.setLocaleCode(QString("ko"));
    controller.setLocaleCode(QString(""));
    EXPECT_EQ(controller.localeOverride(), std::nullopt);
    EXPECT_EQ(read(file), "system");
    // One signal for each of the four calls so far: fr, none, ko and none again.
    EXPECT_EQ(spy.count(), 4);
    EXPECT_TRUE(capturedWarnings.isEmpty()) << capturedWarnings.join('\n').toStdString();

    // What was saved is what the next start reads.
    controller.setLocaleCode(QString("pt"));
    EXPECT_EQ(LocaleSettingsController::loadFrom(file)->localeOverride(), QString("pt"));
}

TEST_F(LocaleSettings, UnsupportedChoiceChangesNothing)
{
    write(path(), "it");
    // File and memory both start with it, so a change to either one would show.
    LocaleSettingsController controller(path(), QString("it"));
    QSignalSpy spy(&controller, &LocaleSettingsController::changed);
    // The code is trimmed and lower-cased before it is checked, which is why the warning quotes
    // sv.
    controller.setLocaleCode(QString(" SV "));
    EXPECT_EQ(controller.localeOverride(), QString("it"));
    EXPECT_EQ(read(path()), "it");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(capturedWarnings, QStringList{"[LOCALE] Ignored unsupported locale selection \"sv\"."});
}

// Saving is secondary to the choice itself. Without a file, or with one that cannot be written,
// the new language still applies for this run and a warning is the only trace of the failure.
TEST_F(LocaleSettings, ChoiceStaysInMemoryWhenItCannotBeSaved)
{
    LocaleSettingsController withoutFile;
    withoutFile.setLocaleCode(QString("es"));
    EXPECT_EQ(withoutFile.localeOverride(), QString("es"));
    EXPECT_EQ(capturedWarnings, QStringList{"[LOCALE] Preference file unavailable. Locale override not persisted."});

    // A plain file where the folder should be: the folder cannot be made.
    write(path("blocker"), "x");
    const QString file = path("blocker") + "/locale_override.txt";
    LocaleSettingsController blocked(file);
    QSignalSpy spy(&blocked, &LocaleSettingsController::changed);
    capturedWarnings.clear();
    blocked.setLocaleCode(QString("nl"));
    EXPECT_EQ(blocked.localeOverride(), QString("nl"));
    // changed is still emitted when saving fails, so views switch language all the same.
    EXPECT_EQ(spy.count(), 1);
    ASSERT_EQ(capturedWarnings.size(), 1);
    EXPECT_TRUE(capturedWarnings.first().startsWith("[LOCALE] Failed to persist locale override to " + file + ": "))
        << capturedWarnings.first().toStdString();
}

TEST_F(LocaleSettings, LoadFindsTheFileInTheApplicationSupportFolder)
{
    // The override has to be in place before load() runs, because load() takes no path and looks
    // the folder up itself.
    setApplicationSupportDirectoryOverride(dir.filePath("support"));
    QDir().mkpath(dir.filePath("support"));
    write(dir.filePath("support/locale_override.txt"), "RU");
    const auto controller = zelvo::syncWait(LocaleSettingsController::load());
    EXPECT_EQ(controller->preferenceFile(), dir.filePath("support/locale_override.txt"));
    EXPECT_EQ(controller->localeOverride(), QString("ru"));
    EXPECT_TRUE(capturedWarnings.isEmpty());
}

TEST_F(LocaleSettings, LoadFallsBackToHomeWhenThePlatformHasNoFolder)
{
    // The environment belongs to the whole process, so the old value is kept to be put back at the
    // end of the test.
    const QByteArray savedHome = qgetenv("HOME");
    setApplicationSupportDirectoryOverride(QString()); // the platform names no folder

    // The spaces around the path must be trimmed, as the expected path below has none.
    qputenv("HOME", ("  " + dir.path() + "  ").toUtf8());
    auto controller = zelvo::syncWait(LocaleSettingsController::load());
    // The fallback is still reported, since the warning concerns the platform folder that could
    // not be resolved, even though a usable path was found.
    EXPECT_EQ(controller->preferenceFile(), dir.path() + homeRelativeSupportPath() + "/locale_override.txt");
    ASSERT_EQ(capturedWarnings.size(), 1);
    EXPECT_TRUE(capturedWarnings.first().startsWith("[LOCALE] Primary preference path resolution failed: "));

    capturedWarnings.clear();
    // A HOME of spaces only counts as no home, so both places are exhausted. The controller then
    // has no file, and two warnings appear: one for the platform folder and a last one because no
    // path is left.
    qputenv("HOME", "   ");
    controller = zelvo::syncWait(LocaleSettingsController::load());
    EXPECT_EQ(controller->preferenceFile(), std::nullopt);
    EXPECT_EQ(controller->localeOverride(), std::nullopt);
    ASSERT_EQ(capturedWarnings.size(), 2);
    EXPECT_EQ(capturedWarnings.last(), "[LOCALE] No writable locale preference path available.");

    qputenv("HOME", savedHome);
}

} // namespace
