/*
 * Asks the maker's web server whether a newer version exists and turns the JSON answer into an
 * UpdateInfo. fetchUpdateInfo sends the address built by updateCheckUrl, gathers the body under a
 * size cap and a deadline, and passes it to parseUpdateAnswer only after a 2xx status. From there
 * the fields go through readUpdateFlag or readUpdateText, which share textForm, so a flag sent as
 * 1, "1" or true reads the same. A failure on the way ends as an empty optional.
 */
#include "core/net/update_client.h"

#include "core/net/maker_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QCoro/QCoroNetworkReply>

#include <memory>

namespace zelvo {

QString serverPlatformKey()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

namespace {

QString numberText(const QJsonValue &value)
{
    // Whole numbers stay integers here, because a double loses digits above 2^53: 9007199254740993
    // would come out ending in 992.
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong)
        return QString::number(variant.toLongLong());
    // The shortest digits that read back to the same double: 0.1 stays 0.1, not
    // 0.10000000000000001.
    return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
}

QString textForm(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return numberText(value);
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return {};
}

} // namespace

bool readUpdateFlag(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool();
    // Nothing is trimmed: "YES" and the number 1 count as true, but " yes" with a leading space
    // does not.
    const QString text = textForm(value).toLower();
    return text == QStringLiteral("1") || text == QStringLiteral("true") || text == QStringLiteral("yes");
}

QString readUpdateText(const QJsonValue &value)
{
    return textForm(value);
}

UpdateInfo updateInfoFromJson(const QJsonObject &object)
{
    // A missing key yields Undefined, which reads as false or as empty text, so no field is
    // required.
    UpdateInfo info;
    info.updateAvailable = readUpdateFlag(object.value(QStringLiteral("update_available")));
    info.mandatory = readUpdateFlag(object.value(QStringLiteral("mandatory")));
    info.latestVersion = readUpdateText(object.value(QStringLiteral("latest_version")));
    info.downloadUrl = readUpdateText(object.value(QStringLiteral("download_url")));
    info.title = readUpdateText(object.value(QStringLiteral("title")));
    info.message = readUpdateText(object.value(QStringLiteral("message")));
    return info;
}

std::optional<UpdateInfo> parseUpdateAnswer(const QByteArray &body)
{
    QStringDecoder decoder(QStringConverter::Utf8);
    // decode returns a lazy result; the conversion to QString does the work, so hasError means
    // something only afterwards.
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return updateInfoFromJson(document.object());
}

QUrl updateCheckUrl(const QUrl &server, const QString &appVersion)
{
    QUrl url = makerServerEndpoint(server, QStringLiteral("/ZelvoBridge/update_check.php"));
    // Every value is percent-encoded in full: a bare "+" in "1.4.2+37" would reach the server
    // as a space.
    const QString platform = serverPlatformKey();
    const QList<QPair<QString, QString>> items = {
        {QStringLiteral("app"), QStringLiteral("ZelvoBridge")},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("platform_key"), platform},
        {QStringLiteral("version"), appVersion},
    };
    QByteArray query;
    for (const auto &[key, value] : items) {
        if (!query.isEmpty())
            query += '&';
        // Version 1.4.2+37 ends the query as version=1.4.2%2B37.
        query += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QCoro::Task<std::optional<UpdateInfo>> fetchUpdateInfo(QUrl server, QString appVersion, UpdateFetchLimits limits)
{
    // Owned here and released with deleteLater: the reply may still be inside its own
    // finished() emission when this coroutine resumes.
    QPointer<QNetworkAccessManager> manager = new QNetworkAccessManager();
    std::optional<UpdateInfo> result;
    try {
        QNetworkRequest request(updateCheckUrl(server, appVersion));
        request.setRawHeader("accept", "application/json");
        request.setTransferTimeout(limits.deadlineMs);
        // With this policy a redirect waits until redirectAllowed is emitted, which the slot below
        // does only for an accepted address.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(limits.maxRedirects);
        QNetworkReply *raw = manager->get(request);
        QPointer<QNetworkReply> reply = raw;
        const qint64 cap = limits.maxBodyBytes;
        // The one byte beyond the cap is what reveals an oversized body: at the default cap of
        // 16384, holding 16385 bytes proves it.
        raw->setReadBufferSize(cap + 1);

        // Shared with the slots, because the reply outlives this coroutine's frame until the
        // deferred delete.
        auto body = std::make_shared<QByteArray>();
        auto overCap = std::make_shared<bool>(false);
        QObject::connect(raw, &QNetworkReply::redirected, raw, [raw, body](const QUrl &target) {
            body->clear();
            if (parseMakerServerAddress(target.toString()))
                Q_EMIT raw->redirectAllowed();
            else
                raw->abort();
        });
        QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, cap, overCap] {
            const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
            // Refuses an announced oversize before reading it; an answer without a length is
            // caught by readyRead instead.
            if (length.isValid() && length.toLongLong() > cap) {
                *overCap = true;
                raw->abort();
            }
        });
        QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, cap, body, overCap] {
            // With 16000 bytes held and the default cap, at most 385 more are read, so the buffer
            // never passes cap + 1.
            body->append(raw->read(cap + 1 - body->size()));
            if (body->size() > cap) {
                *overCap = true;
                raw->abort();
            }
        });
        // Qt's transfer timeout only measures silence; a trickle of bytes would never trip it.
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, raw, &QNetworkReply::abort);
        deadline.start(limits.deadlineMs);

        co_await qCoro(raw).waitForFinished();
        deadline.stop();
        // The QPointer is asked first, since the reply may have been destroyed during the wait; an
        // abort shows as an error.
        if (reply && reply->error() == QNetworkReply::NoError && !*overCap) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Picks up bytes still buffered in the reply when it finished, so the cap is tested
            // once more below.
            body->append(reply->read(cap + 1 - body->size()));
            if (status >= 200 && status <= 299 && body->size() <= cap)
                result = parseUpdateAnswer(*body);
        }
    } catch (...) {
        result.reset();
    }
    if (manager)
        manager->deleteLater();
    co_return result;
}

} // namespace zelvo
