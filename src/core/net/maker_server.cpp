/*
 * Resolves the server address from a testing override, the environment or the build value, in that
 * order, and validates it before handing it out. The setting is worked out anew on each call and
 * holds either a URL or a log line with the reason. A mutex guards the override, and an atomic
 * flag tracks the once-only notice.
 */
#include "core/net/maker_server.h"

#include <QHostAddress>

#include <atomic>
#include <mutex>

namespace zelvo {

namespace {

std::mutex overrideMutex;
std::optional<QString> addressOverride;
std::atomic<bool> offNoticeTaken{false};

QString configuredAddressText()
{
    {
        std::lock_guard lock(overrideMutex);
        // An override with empty text also wins here, so the environment is not consulted and the
        // address counts as unset.
        if (addressOverride)
            return addressOverride->trimmed();
    }
    const QString fromEnvironment = qEnvironmentVariable("ZELVOBRIDGE_SERVER_URL").trimmed();
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(ZELVO_SERVER_URL).trimmed();
}

} // namespace

std::optional<QUrl> parseMakerServerAddress(const QString &text, QString *whyRejected)
{
    auto reject = [whyRejected](const QString &why) -> std::optional<QUrl> {
        if (whyRejected)
            *whyRejected = why;
        return std::nullopt;
    };
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return reject(QStringLiteral("no server address is set (ZELVOBRIDGE_SERVER_URL)"));
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return reject(QStringLiteral("the server address is not a valid web address"));
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https"))
        return url;
    // The host must be the numeric address; the name "localhost" does not parse as one and is
    // rejected.
    if (scheme == QStringLiteral("http") && QHostAddress(url.host()) == QHostAddress(QHostAddress::LocalHost))
        return url;
    return reject(QStringLiteral("the server address must start with https://"));
}

MakerServerSetting makerServerSetting()
{
    QString why;
    auto url = parseMakerServerAddress(configuredAddressText(), &why);
    if (url)
        return {url, {}};
    return {std::nullopt, QStringLiteral("Update check and usage events are off: ") + why + QLatin1Char('.')};
}

QUrl makerServerEndpoint(const QUrl &server, const QString &path)
{
    QUrl endpoint = server;
    QString prefix = endpoint.path();
    // Avoids a double slash: prefix "/api/" with path "/check" gives "/api/check".
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    endpoint.setPath(prefix + path);
    endpoint.setQuery(QString());
    endpoint.setFragment(QString());
    return endpoint;
}

bool takeMakerServerOffNotice()
{
    // The exchange reads and sets the flag in one step, so of several concurrent callers just one
    // gets true.
    return !offNoticeTaken.exchange(true);
}

void setMakerServerAddressForTesting(std::optional<QString> text)
{
    {
        std::lock_guard lock(overrideMutex);
        addressOverride = std::move(text);
    }
    offNoticeTaken = false;
}

} // namespace zelvo
