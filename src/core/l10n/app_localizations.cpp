#include "core/l10n/app_localizations.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUrl>
#include <QtGlobal>

#include <memory>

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

using Texts = QHash<QString, QString>;

// One language's table, or none when it is missing or broken.
std::shared_ptr<const Texts> loadLanguage(const QString &code)
{
    QFile file(QStringLiteral(":/l10n/%1.json").arg(code));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "[LOCALE] Missing text table for" << code;
        return nullptr;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject()) {
        qWarning().noquote() << "[LOCALE] Broken text table for" << code << ":" << error.errorString();
        return nullptr;
    }
    auto values = std::make_shared<Texts>();
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        values->insert(it.key(), it.value().toString());
    // The planner's address follows the server setting rather than the table; with no server
    // configured there is no address to show.
    auto planner = values->find(QStringLiteral("plannerUrlLabel"));
    if (planner != values->end()) {
        const QString serverHost = plannerLabel();
        *planner = serverHost.isEmpty() ? QString() : QString(*planner).replace(QStringLiteral("{serverHost}"), serverHost);
    }
    return values;
}

// A language's texts, read the first time that language is asked for: a run reads its own
// language and the fallback, not all fourteen tables. Tables are kept for the whole run, so the
// pointer stays valid.
const Texts *texts(const QString &code)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const Texts>> loaded;
    QMutexLocker lock(&mutex);
    const auto found = loaded.constFind(code);
    if (found != loaded.constEnd())
        return found->get();
    std::shared_ptr<const Texts> table = findLanguage(code) ? loadLanguage(code) : nullptr;
    loaded.insert(code, table);
    return table.get();
}

QMutex currentMutex;
QString currentCode = QStringLiteral("en");

} // namespace

AppLocalizations::AppLocalizations(QLocale locale) : locale(std::move(locale)) {}

QString AppLocalizations::tr(const QString &key, const TrParams &params) const
{
    const Texts *language = texts(languageCode(locale));
    const Texts *fallback = texts(kFallbackCode);
    const Texts *values = language ? language : fallback;
    QString text;
    if (values && values->contains(key))
        text = values->value(key);
    else if (fallback && fallback->contains(key))
        text = fallback->value(key);
    else
        text = key;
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
