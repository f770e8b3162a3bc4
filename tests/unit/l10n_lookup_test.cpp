// Text lookup: language and fallback tables, placeholder filling, language names, the shared instance.

#include "core/l10n/app_localizations.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

// Readable QString values in failure messages.
inline void PrintTo(const QString &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

using namespace zelvo;

namespace {

// The table reads the server setting once, on first use: set it before any lookup.
const bool serverConfigured = qputenv("ZELVOBRIDGE_SERVER_URL", "https://maker.example:8443/");

QString text(const char *locale, const char *key, const TrParams &params = {})
{
    return AppLocalizations(QLocale(QString::fromLatin1(locale))).tr(QString::fromLatin1(key), params);
}

TEST(L10nLookup, FillsPlaceholdersAndAnswersUnknownKeysWithTheKey)
{
    EXPECT_EQ(text("en", "devicesCount", {{"count", "3"}}), "Devices: 3");
    EXPECT_EQ(text("de", "devicesCount", {{"count", "3"}}), "Geräte: 3");
    EXPECT_EQ(text("en", "noSuchKeyAnywhere"), "noSuchKeyAnywhere");
    EXPECT_EQ(text("ja", "noSuchKeyAnywhere", {{"count", "3"}}), "noSuchKeyAnywhere");
    // A placeholder with no value stays visible rather than vanishing.
    EXPECT_EQ(text("en", "devicesCount"), "Devices: {count}");
    EXPECT_EQ(text("en", "devicesCount", {{"other", "x"}}), "Devices: {count}");
}

TEST(L10nLookup, ParametersApplyInTheGivenOrder)
{
    // A value that carries a later placeholder is filled again by the later entry...
    EXPECT_EQ(text("en", "mandatoryUpdateBanner", {{"currentVersion", "{version}"}, {"version", "2.0"}}),
              "This app version (2.0) is deprecated and no longer supported. Update available (2.0).");
    // ...but one that carries an earlier placeholder is left as it is.
    EXPECT_EQ(text("en", "mandatoryUpdateBanner", {{"version", "2.0"}, {"currentVersion", "{version}"}}),
              "This app version ({version}) is deprecated and no longer supported. Update available (2.0).");
}

TEST(L10nLookup, UnsupportedLanguagesUseTheItalianTable)
{
    EXPECT_EQ(text("sv", "cancel"), text("it", "cancel"));
    EXPECT_EQ(text("it", "cancel"), "Annulla");
    // The table is keyed by language only: a country part does not matter.
    EXPECT_EQ(text("pt_BR", "language"), text("pt", "language"));
    EXPECT_EQ(text("zh_TW", "language"), text("zh", "language"));
    EXPECT_NE(text("pt", "language"), text("it", "language"));
}

TEST(L10nLookup, PlannerAddressFollowsTheServerSetting)
{
    ASSERT_TRUE(serverConfigured);
    EXPECT_EQ(text("en", "plannerUrlLabel"), "maker.example:8443/planner");
    EXPECT_EQ(text("ko", "plannerUrlLabel"), "maker.example:8443/planner");
}

TEST(L10nLookup, LanguageNamesFlagsAndOrder)
{
    const QStringList expected = {"en", "it", "es", "fr", "de", "pl", "nl", "ro", "tr", "pt", "ru", "ja", "zh", "ko"};
    EXPECT_EQ(AppLocalizations::supportedLanguageCodes(), expected);
    const auto locales = AppLocalizations::supportedLocales();
    ASSERT_EQ(locales.size(), 14);
    EXPECT_EQ(AppLocalizations::languageCode(locales.at(12)), "zh");

    EXPECT_EQ(AppLocalizations::languageName("ro"), "Română");
    EXPECT_EQ(AppLocalizations::languageName("zh"), "中文(简体)");
    EXPECT_EQ(AppLocalizations::languageFlag("ja"), "🇯🇵");
    EXPECT_EQ(AppLocalizations::languageName("sv"), "sv");
    EXPECT_EQ(AppLocalizations::languageFlag("sv"), "🌐");

    EXPECT_TRUE(AppLocalizations::isSupported(QLocale("ko_KR")));
    EXPECT_FALSE(AppLocalizations::isSupported(QLocale("sv_SE")));
    EXPECT_FALSE(AppLocalizations::isSupported(QLocale::c()));
}

TEST(L10nLookup, EffectiveLocaleIsTheChoiceElseTheSystemLanguageElseEnglish)
{
    const auto code = [](const std::optional<QString> &choice, const char *system) {
        return AppLocalizations::languageCode(effectiveLocale(choice, QLocale(QString::fromLatin1(system))));
    };
    EXPECT_EQ(code(QString("de"), "fr_FR"), "de");
    EXPECT_EQ(code(std::nullopt, "fr_FR"), "fr");
    EXPECT_EQ(code(std::nullopt, "pt_BR"), "pt");
    EXPECT_EQ(code(std::nullopt, "sv_SE"), "en");
    EXPECT_EQ(code(std::nullopt, "C"), "en");
    // Swedish system, nothing chosen: English texts, not the Italian fallback.
    EXPECT_EQ(AppLocalizations(effectiveLocale(std::nullopt, QLocale("sv_SE"))).tr("devicesCount", {{"count", "3"}}),
              "Devices: 3");
}

TEST(L10nLookup, SwitchingTheCurrentLanguageNotifiesViewsOnce)
{
    AppLocalizations::setCurrent(QLocale("en"));
    QSignalSpy spy(LocaleNotifier::instance(), &LocaleNotifier::changed);
    AppLocalizations::setCurrent(QLocale("ru"));
    AppLocalizations::setCurrent(QLocale("ru_RU"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(zelvo::tr("language"), text("ru", "language"));
    EXPECT_EQ(zelvo::tr("devicesCount", {{"count", "7"}}), text("ru", "devicesCount", {{"count", "7"}}));
    AppLocalizations::setCurrent(QLocale("en"));
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(zelvo::tr("language"), "Language");
}

} // namespace
