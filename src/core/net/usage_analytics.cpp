/*
 * Turns usage events and caught errors into JSON and posts them to the maker's web server,
 * ignoring the answer and any failure. analyticsErrorInfo flattens an exception into the error
 * fields of a UsageEvent; logEvent then asks _endpoint for the address, has eventJson build the
 * body and waits while timers bound the exchange. The single UsageAnalytics instance holds just
 * the time limits, which logEvent copies for each event.
 */
#include "core/net/usage_analytics.h"

#include "core/errors/app_error.h"
#include "core/net/maker_server.h"
#include "core/net/update_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zelvo {

namespace {

// typeid on a reference to a polymorphic class names the dynamic type, so a derived error keeps
// its own name even when caught as std::exception.
QString typeNameOf(const std::exception &e)
{
    const char *raw = typeid(e).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free; when it fails, the mangled name is
    // used.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled.get() : raw);
    if (name.startsWith(QStringLiteral("zelvo::")))
        name = name.mid(7);
    return name;
}

std::optional<qint64> osErrorCode(const std::optional<QString> &osError)
{
    if (!osError)
        return std::nullopt;
    // "failed (errno = 13)" gives 13, and so does a bare "13"; "error 13" gives none, because
    // without errno the whole trimmed text must be a number.
    static const QRegularExpression errnoPattern(QStringLiteral("errno\\s*=?\\s*(-?\\d+)"));
    const auto match = errnoPattern.match(*osError);
    bool ok = false;
    const qint64 code = match.hasMatch() ? match.captured(1).toLongLong(&ok) : osError->trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(code) : std::nullopt;
}

// Trimmed, capped at maxChars UTF-16 units without splitting a surrogate pair; none when empty.
std::optional<QString> cleaned(const std::optional<QString> &value, int maxChars)
{
    if (!value)
        return std::nullopt;
    QString text = value->trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (text.size() > maxChars) {
        text.truncate(maxChars);
        // A high surrogate in last place has lost its partner: cut at 24, such a text ends up with
        // 23 units.
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
    return text;
}

bool isBlank(const std::optional<QString> &value)
{
    return !value || value->trimmed().isEmpty();
}

// Writes an object with keys in insertion order (QJsonObject would sort them).
class OrderedJsonWriter {
public:
    void add(const QString &key, const QJsonValue &value)
    {
        // Empty output means the brace is still to be opened; later members get a comma. A key
        // added twice is written twice.
        _out += _out.isEmpty() ? '{' : ',';
        _out += encode(QJsonValue(key));
        _out += ':';
        _out += encode(value);
    }
    QByteArray finish() const { return _out.isEmpty() ? QByteArray("{}") : _out + '}'; }

private:
    static QByteArray encode(const QJsonValue &value)
    {
        // QJsonDocument takes only arrays and objects, so the value is wrapped and the brackets
        // are cut off again: ["ok"] is 6 bytes, and mid(1, 4) leaves "ok" with its quotes.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return wrapped.mid(1, wrapped.size() - 2);
    }
    QByteArray _out;
};

} // namespace

AnalyticsErrorInfo analyticsErrorInfo(std::exception_ptr error, const std::optional<QString> &stackTrace)
{
    AnalyticsErrorInfo info;
    // Without an error the stack trace is dropped too.
    if (!error)
        return info;
    if (stackTrace)
        info.stack = *stackTrace;
    // Rethrowing is how the type behind an exception_ptr is found. The specific handlers must come
    // before std::exception, their base, or it would catch their errors first.
    try {
        std::rethrow_exception(error);
    } catch (const ProcessError &e) {
        info.type = typeNameOf(e);
        info.message = e.text();
        info.code = e.exitCode();
        info.context = e.executable();
    } catch (const FileSystemError &e) {
        info.type = typeNameOf(e);
        info.message = e.text();
        info.code = osErrorCode(e.osError());
        info.context = e.path();
    } catch (const std::exception &e) {
        info.type = typeNameOf(e);
        info.message = errorText(e);
    } catch (...) {
        info.type = QStringLiteral("unknown");
        info.message = QStringLiteral("unknown error");
    }
    return info;
}

QString operatingSystemVersionText()
{
    return QSysInfo::prettyProductName();
}

QString systemLanguageTag()
{
    const QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C)
        return QStringLiteral("und");
    QString tag = QLocale::languageToCode(locale.language());
    // The script only when it is not the language's usual one (sr-Latn, not en-Latn).
    const QString script = QLocale::scriptToCode(locale.script());
    // AnyScript has an empty code, which would add a bare hyphen. Serbian in Latin script in
    // Serbia grows from sr to sr-Latn and then to sr-Latn-RS.
    if (locale.script() != QLocale::AnyScript && locale.bcp47Name().contains(QLatin1Char('-') + script))
        tag += QLatin1Char('-') + script;
    if (locale.territory() != QLocale::AnyTerritory)
        tag += QLatin1Char('-') + QLocale::territoryToCode(locale.territory());
    return tag;
}

UsageAnalytics &UsageAnalytics::instance()
{
    static UsageAnalytics analytics;
    return analytics;
}

std::optional<QUrl> UsageAnalytics::_endpoint()
{
    const auto setting = makerServerSetting();
    if (!setting.url)
        return std::nullopt;
    return makerServerEndpoint(*setting.url, QStringLiteral("/zelvoBridgeStats/track.php"));
}

QByteArray UsageAnalytics::eventJson(const UsageEvent &event, const QDateTime &nowUtc)
{
    OrderedJsonWriter json;
    json.add(QStringLiteral("event"), event.event);
    json.add(QStringLiteral("app_version"), event.appVersion);
    json.add(QStringLiteral("platform"), serverPlatformKey());
    json.add(QStringLiteral("os_version"), event.osVersion);
    json.add(QStringLiteral("lang"), event.lang);
    json.add(QStringLiteral("screen"), event.screen);
    json.add(QStringLiteral("is_debug"), false);
    json.add(QStringLiteral("run_context"), QStringLiteral("release"));
    json.add(QStringLiteral("ts_utc"), nowUtc.toUTC().toString(Qt::ISODateWithMs));

    // A blank value leaves its key out; other values go in untrimmed, unlike those that pass
    // through addCapped.
    auto addText = [&json](const char *key, const std::optional<QString> &value) {
        if (!isBlank(value))
            json.add(QString::fromLatin1(key), *value);
    };
    addText("ui_mode", event.uiMode);
    addText("build", event.build);
    addText("result", event.result);
    addText("detected_author", event.detectedAuthor);
    // Zero is sent; a negative duration is left out.
    if (event.durationMs && *event.durationMs >= 0)
        json.add(QStringLiteral("duration_ms"), *event.durationMs);

    // The limits count UTF-16 units, not bytes: 2000 units can take 6000 bytes in UTF-8, before
    // JSON escapes.
    auto addCapped = [&json](const char *key, const std::optional<QString> &value, int maxChars) {
        if (auto text = cleaned(value, maxChars))
            json.add(QString::fromLatin1(key), *text);
    };
    addCapped("error_type", event.error.type, 180);
    addCapped("error_message", event.error.message, 2000);
    addCapped("error_stack", event.error.stack, 6000);
    if (event.error.code)
        json.add(QStringLiteral("error_code"), *event.error.code);
    addCapped("error_context", event.error.context, 200);
    if (event.device) {
        addCapped("device_connection_type", connectionTypeName(event.device->connectionType), 24);
        addCapped("device_id", event.device->id, 260);
        addCapped("device_name", event.device->name, 260);
    }
    // Keys inside extra come out sorted, since QJsonObject does not keep insertion order, and none
    // of the caps above apply to their values.
    if (!event.extra.isEmpty())
        json.add(QStringLiteral("extra"), QJsonObject::fromVariantMap(event.extra));
    return json.finish();
}

// event comes by value because the coroutine's frame must own it; a reference could dangle after a
// suspension.
QCoro::Task<void> UsageAnalytics::logEvent(UsageEvent event)
{
    const auto endpoint = _endpoint();
    if (!endpoint)
        co_return;
    // A client of its own per event, released with deleteLater (the reply may still be inside
    // its finished() emission when this coroutine resumes); deleting it drops any connection.
    QPointer<QNetworkAccessManager> client = new QNetworkAccessManager();
    try {
        QNetworkRequest request(*endpoint);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
        request.setRawHeader("accept", "application/json");
        // The answer is not looked at, so a redirect is not worth a second post.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // HTTP/1.1 reports "request sent", which starts the second phase.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        const QByteArray body = eventJson(event, QDateTime::currentDateTimeUtc());

        QNetworkReply *raw = client->post(request, body);
        // The answer is thrown away: never let it pile up in memory.
        raw->setReadBufferSize(16 * 1024);
        const Limits limits = _limits;
        // Each phase has its own limit: connecting, then sending and waiting for the answer's
        // head, then reading and discarding the rest. A limit that runs out aborts the reply.
        auto phase = std::make_unique<QTimer>();
        phase->setSingleShot(true);
        QTimer *timer = phase.get();
        const int phaseMs = limits.phaseMs;
        QObject::connect(timer, &QTimer::timeout, raw, &QNetworkReply::abort);
        // start replaces the running countdown: with the default limits, a request sent at 300 ms
        // may wait until 1500 ms, and a head arriving at 1000 ms moves that to 2200 ms. timer is
        // the context object, so destroying it removes these connections.
        QObject::connect(raw, &QNetworkReply::requestSent, timer, [timer, phaseMs] { timer->start(phaseMs); });
        QObject::connect(raw, &QNetworkReply::metaDataChanged, timer, [timer, phaseMs] { timer->start(phaseMs); });
        // Without this drain a full read buffer would stall the transfer. It does not restart the
        // timer, so a trickling body still runs out of time.
        QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw] { raw->readAll(); });
        timer->start(limits.connectMs);
        QTimer total;
        total.setSingleShot(true);
        QObject::connect(&total, &QTimer::timeout, raw, &QNetworkReply::abort);
        // By default 900 + 3 * 1200 = 4500 ms, which holds even if metaDataChanged keeps
        // restarting the phase timer.
        total.start(limits.totalMs());
        co_await qCoro(raw).waitForFinished();
        timer->stop();
        total.stop();
    } catch (...) {
        // Usage events never disturb the program.
    }
    if (client)
        client->deleteLater();
}

} // namespace zelvo
