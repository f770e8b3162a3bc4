#pragma once
// Every text the user reads on screen, looked up by key in one table of 14 languages
// (resources/l10n/<code>.json), with named values filled into "{name}" placeholders.

#include <QList>
#include <QLocale>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace zelvo {

// Placeholder values, applied in this order (a value may itself contain a later placeholder).
// Usage: zelvo::tr("devicesCount", {{"count", QString::number(n)}}).
using TrParams = QList<QPair<QString, QString>>;

class AppLocalizations {
public:
    explicit AppLocalizations(QLocale locale = QLocale(QStringLiteral("en")));

    QLocale locale;

    // The text for key in this locale's language; the Italian text when the language has no table
    // or lacks the key; the key itself when neither has it.
    QString tr(const QString &key, const TrParams &params = {}) const;

    // The language codes of the table, in the order of the language picker.
    static const QStringList &supportedLanguageCodes();
    static QList<QLocale> supportedLocales();
    static bool isSupported(const QLocale &locale);
    static bool isSupportedCode(const QString &code);
    static QString languageName(const QString &code);
    static QString languageFlag(const QString &code);

    // Language code used by the table for a locale ("pt" for pt_BR, "zh" for zh_CN, ...).
    static QString languageCode(const QLocale &locale);

    // The instance the screens use. The root application object replaces it when the language
    // changes; LocaleNotifier::instance() then emits changed() so open views re-read their texts.
    static AppLocalizations current();
    static void setCurrent(const QLocale &locale);
};

// Shorthand for AppLocalizations::current().tr(...). Inside QObject subclasses write zelvo::tr,
// since the unqualified name finds QObject::tr first.
QString tr(const QString &key, const TrParams &params = {});

// Tells open views that the display language changed.
class LocaleNotifier : public QObject {
    Q_OBJECT
public:
    static LocaleNotifier *instance();

Q_SIGNALS:
    void changed();
};

// The locale the program shows: the saved choice when there is one, else the system's language
// when the table has it, else English.
QLocale effectiveLocale(const std::optional<QString> &localeOverride, const QLocale &systemLocale);

} // namespace zelvo
