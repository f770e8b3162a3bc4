/*
 * Loads one JSON text table per language from the program's resources and answers key lookups
 * against the language currently set. The tables are built together on the first lookup and shared
 * afterwards, while the current language is a single code guarded by a mutex. A lookup copies that
 * code into a short-lived AppLocalizations, reduces its locale to a bare language code and picks
 * the table by it. Changing the language replaces the code first and then signals, so views that
 * read their texts again get the new language.
 */
#include "core/l10n/app_localizations.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUrl>
#include <QtGlobal>

namespace zelvo {

namespace {

// The code doubles as the resource file name and the table key. It must be lower case, because
// findLanguage() compares exactly and languageCode() always returns lower case.
struct LanguageInfo {
    const char *code;
    const char *name;
    const char *flag;
};

// Order of the language picker.
const LanguageInfo kLanguages[] = {
    {"en", "English", "🇬🇧"},   {"it", "Italiano", "🇮🇹"},  {"es", "Español", "🇪🇸"},
    {"fr", "Français", "🇫🇷"},  {"de", "Deutsch", "🇩🇪"},   {"pl", "Polski", "🇵🇱"},
    {"nl", "Nederlands", "🇳🇱"}, {"ro", "Română", "🇷🇴"},    {"tr", "Türkçe", "🇹🇷"},
    {"pt", "Português", "🇵🇹"}, {"ru", "Русский", "🇷🇺"},   {"ja", "日本語", "🇯🇵"},
    {"zh", "中文(简体)", "🇨🇳"}, {"ko", "한국어", "🇰🇷"},
};

// Used for missing tables and missing keys; it is separate from the "en" that currentCode starts
// with and effectiveLocale() ends on.
const QString kFallbackCode = QStringLiteral("it");

const LanguageInfo *findLanguage(const QString &code)
{
    for (const LanguageInfo &info : kLanguages) {
        if (code == QLatin1String(info.code))
            return &info;
    }
    return nullptr;
}

// The maker's web server: ZELVOBRIDGE_SERVER_URL from the environment, else the build's setting.
QString makerServerUrl()
{
    const QString fromEnvironment = qEnvironmentVariable("ZELVOBRIDGE_SERVER_URL").trimmed();
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(ZELVO_SERVER_URL).trimmed();
}

// Gives host and port only: a server named planner on port 8080 gives "planner:8080", without
// scheme or path. QUrl reports -1 when no port is written, hence the test. A setting of just
// "planner" parses as a path, has no host and gives an empty label.
QString plannerLabel()
{
    const QString server = makerServerUrl();
    if (server.isEmpty())
        return {};
    const QUrl url(server);
    QString host = url.host();
    if (host.isEmpty())
        return {};
    if (url.port() > 0)
        host += QLatin1Char(':') + QString::number(url.port());
    return host;
}

using Table = QHash<QString, QHash<QString, QString>>;

// A language whose file is missing or is not a JSON object is left out with a warning, so tr()
// uses the fallback table for it. Values that are not strings are stored as empty strings.
Table loadTable()
{
    Table table;
    const QString serverHost = plannerLabel();
    for (const LanguageInfo &info : kLanguages) {
        const QString code = QLatin1String(info.code);
        QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "[LOCALE] Missing text table for" << code;
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (!doc.isObject()) {
            qWarning().noquote() << "[LOCALE] Broken text table for" << code << ":" << error.errorString();
            continue;
        }
        QHash<QString, QString> values;
        const QJsonObject object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it)
            values.insert(it.key(), it.value().toString());
        // The planner's address follows the server setting rather than the table; with no server
        // configured there is no address to show.
        auto planner = values.find(QStringLiteral("plannerUrlLabel"));
        if (planner != values.end())
            *planner = serverHost.isEmpty() ? QString() : QString(*planner).replace(QStringLiteral("{serverHost}"), serverHost);
        table.insert(code, values);
    }
    return table;
}

const Table &table()
{
    // Built once, on first use, and read-only afterwards, so references and pointers into it stay
    // valid. A later change to the server variable in the environment has no effect on it.
    static const Table instance = loadTable();
    return instance;
}

QMutex currentMutex;
QString currentCode = QStringLiteral("en");

} // namespace

AppLocalizations::AppLocalizations(QLocale locale) : locale(std::move(locale)) {}

QString AppLocalizations::tr(const QString &key, const TrParams &params) const
{
    const Table &all = table();
    const auto language = all.constFind(languageCode(locale));
    const auto fallback = all.constFind(kFallbackCode);
    const QHash<QString, QString> *values = language != all.constEnd() ? &*language
                                          : fallback != all.constEnd() ? &*fallback
                                                                       : nullptr;
    QString text;
    // Presence decides, not content: an entry that exists but is empty, such as plannerUrlLabel
    // with no server, is shown empty instead of falling back.
    if (values && values->contains(key))
        text = values->value(key);
    else if (fallback != all.constEnd() && fallback->contains(key))
        text = fallback->value(key);
    else
        text = key;
    // With a = "{b}" and then b = "x", the text "{a}" becomes "{b}" and then "x". Placeholders
    // without a parameter stay in the text.
    for (const auto &[name, value] : params)
        text.replace(QLatin1Char('{') + name + QLatin1Char('}'), value);
    return text;
}

const QStringList &AppLocalizations::supportedLanguageCodes()
{
    static const QStringList codes = [] {
        QStringList list;
        for (const LanguageInfo &info : kLanguages)
            list << QLatin1String(info.code);
        return list;
    }();
    return codes;
}

QList<QLocale> AppLocalizations::supportedLocales()
{
    QList<QLocale> locales;
    for (const QString &code : supportedLanguageCodes())
        locales << QLocale(code);
    return locales;
}

QString AppLocalizations::languageCode(const QLocale &locale)
{
    // QLocale::name() is "pt_BR", "zh_CN", "C"...: the table is keyed by the language part only.
    const QString name = locale.name();
    return name.section(QLatin1Char('_'), 0, 0).toLower();
}

bool AppLocalizations::isSupported(const QLocale &locale)
{
    return isSupportedCode(languageCode(locale));
}

bool AppLocalizations::isSupportedCode(const QString &code)
{
    return findLanguage(code) != nullptr;
}

QString AppLocalizations::languageName(const QString &code)
{
    const LanguageInfo *info = findLanguage(code);
    return info ? QString::fromUtf8(info->name) : code;
}

QString AppLocalizations::languageFlag(const QString &code)
{
    const LanguageInfo *info = findLanguage(code);
    return info ? QString::fromUtf8(info->flag) : QStringLiteral("🌐");
}

AppLocalizations AppLocalizations::current()
{
    QMutexLocker lock(&currentMutex);
    return AppLocalizations(QLocale(currentCode));
}

void AppLocalizations::setCurrent(const QLocale &locale)
{
    const QString code = languageCode(locale);
    {
        // The lock ends before the signal is emitted: a directly connected slot that calls tr()
        // takes the same non-recursive mutex through current() and would deadlock otherwise.
        QMutexLocker lock(&currentMutex);
        if (code == currentCode)
            return;
        currentCode = code;
    }
    Q_EMIT LocaleNotifier::instance()->changed();
}

QString tr(const QString &key, const TrParams &params)
{
    return AppLocalizations::current().tr(key, params);
}

LocaleNotifier *LocaleNotifier::instance()
{
    static LocaleNotifier notifier;
    return &notifier;
}

// Both results carry the language alone: a system locale of de_AT gives QLocale("de"). An override
// that the table does not have is skipped, not treated as an error.
QLocale effectiveLocale(const std::optional<QString> &localeOverride, const QLocale &systemLocale)
{
    if (localeOverride && AppLocalizations::isSupportedCode(*localeOverride))
        return QLocale(*localeOverride);
    const QString systemCode = AppLocalizations::languageCode(systemLocale);
    if (AppLocalizations::isSupportedCode(systemCode))
        return QLocale(systemCode);
    return QLocale(QStringLiteral("en"));
}

} // namespace zelvo
