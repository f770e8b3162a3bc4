// The text table is whole: every language has exactly the English keys, keeps the English
// placeholders, line breaks and bullets, and has no empty text; each language addresses the
// user one way throughout.

#include "core/l10n/app_localizations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

// Readable QString values in failure messages.
inline void PrintTo(const QString &value, std::ostream *out)
{
    *out << '"' << value.toStdString() << '"';
}

using namespace zelvo;

namespace {

// A table that cannot be opened comes back as an empty object with no failure recorded, so callers
// check for emptiness themselves. Bad JSON does record a failure, without stopping the test, and
// gives an empty object too. The code picks the Qt resource: "de" reads :/l10n/de.json.
QJsonObject readTable(const QString &code)
{
    QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << code.toStdString() << ": " << error.errorString().toStdString();
    return doc.object();
}

// Collects the names with their braces into a set, so a translation may reorder or repeat them:
// "{a} of {b}" and "{b}: {a}" compare equal. Only letters between the braces match, so a name with
// a digit or underscore would go unnoticed.
QSet<QString> placeholders(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("\\{[A-Za-z]+\\}"));
    QSet<QString> names;
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        names.insert(it.next().captured());
    return names;
}

class L10nTable : public ::testing::TestWithParam<QString> {};

TEST_P(L10nTable, MatchesTheEnglishTable)
{
    const QString code = GetParam();
    const QJsonObject english = readTable(QStringLiteral("en"));
    const QJsonObject table = readTable(code);
    // A fatal check, because a missing English table would turn each comparison below into noise.
    // It is a lower bound, so adding keys needs no change here.
    ASSERT_GE(english.size(), 194); // later features add keys
    ASSERT_FALSE(table.isEmpty()) << "no table for " << code.toStdString();

    const QStringList englishKeys = english.keys();
    const QStringList keys = table.keys();
    // The two loops check opposite directions, missing keys and stray keys, and together they
    // prove the key sets equal while naming each offender.
    for (const QString &key : englishKeys)
        EXPECT_TRUE(table.contains(key)) << code.toStdString() << " lacks " << key.toStdString();
    for (const QString &key : keys)
        EXPECT_TRUE(english.contains(key)) << code.toStdString() << " has the stray key " << key.toStdString();

    for (const QString &key : keys) {
        const QString where = code + QLatin1Char('.') + key;
        // toString() gives an empty string for a number or an object, so the type is settled first
        // and a wrong one ends the test for this language.
        ASSERT_TRUE(table.value(key).isString()) << where.toStdString();
        const QString text = table.value(key).toString();
        const QString source = english.value(key).toString();
        EXPECT_FALSE(text.trimmed().isEmpty()) << where.toStdString();
        EXPECT_EQ(placeholders(text), placeholders(source)) << where.toStdString() << ": " << text.toStdString();
        // Line breaks and bullets are compared by number, not by place, so a translation may move
        // them within the text.
        EXPECT_EQ(text.count(QLatin1Char('\n')), source.count(QLatin1Char('\n'))) << where.toStdString();
        EXPECT_EQ(text.count(QChar(0x2022)), source.count(QChar(0x2022))) << where.toStdString();
        // Names that must survive translation unchanged. The check runs one way: a text may
        // mention a name that the English one lacks.
        for (const char *name : {"DJI Fly", "ZelvoBridge", "ZelvoRoute", "Google Drive"}) {
            if (source.contains(QLatin1String(name)))
                EXPECT_TRUE(text.contains(QLatin1String(name))) << where.toStdString() << " lost " << name;
        }
    }
}

// One form of address per language: German and French say "Sie" and "vous" as their desktop
// programs do, Spanish and Romanian keep their informal form throughout. Each row lists the words
// (pronouns, verb forms, imperatives) of the other form, which must not appear in any text.
TEST(L10nAddress, EachLanguageAddressesTheUserOneWay)
{
    struct Row {
        const char *code;
        const char *otherFormWords;
    };
    // Each word list is pasted as it stands into a regular expression, so the bars separate
    // alternatives and a new word must hold no other special character.
    const Row rows[] = {
        {"de", "du|dich|dir|dein|deine|deinem|deinen|deiner|deines|euch|euer|eure|möchtest|kannst|hast|bist|willst|musst|"
               "wähle|schließe|trenne|stecke|drücke|tippe|entsperre|installiere|verbinde|verwende|probiere|prüfe|"
               "aktiviere|schalte|lass|melde|füge|wechsle|öffne|bestätige|klicke|nimm|gib"},
        {"fr", "tu|toi|ton|ta|tes|tien|tienne|appuie"},
        {"es", "usted|ustedes|desbloquee|toque|compruebe|pulse|elija|seleccione|reconecte|inténtelo|conecte|espere"},
        {"ro", "apăsați|închideți|alegeți|deblocați|conectați|reconectați|activați|deschideți|atingeți|selectați|"
               "încercați|verificați|țineți|schimbați|lăsați|restaurați|reîmprospătați|dumneavoastră|vă"},
    };
    for (const Row &row : rows) {
        // The word boundaries keep "du" from matching inside "durch". Without the Unicode option,
        // \b would not count letters such as "ă" as part of a word, and "vă" before a space would
        // be missed. Ignoring case catches words that open a sentence.
        const QRegularExpression otherForm(QStringLiteral("\\b(%1)\\b").arg(QString::fromUtf8(row.otherFormWords)),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::UseUnicodePropertiesOption);
        const QJsonObject table = readTable(QString::fromLatin1(row.code));
        ASSERT_FALSE(table.isEmpty()) << row.code;
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            const QString text = it.value().toString();
            // Stops at the first hit, so a text with several wrong words reports one of them per
            // run.
            const QRegularExpressionMatch match = otherForm.match(text);
            EXPECT_FALSE(match.hasMatch()) << row.code << '.' << it.key().toStdString() << " says \""
                                           << match.captured().toStdString() << "\": " << text.toStdString();
        }
    }
}

// The language codes come from the program's own list, so a language added there is tested without
// a change here. The code also becomes the test's name, for which GoogleTest accepts letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllLanguages, L10nTable, ::testing::ValuesIn(AppLocalizations::supportedLanguageCodes()),
                         [](const auto &info) { return info.param.toStdString(); });

} // namespace
