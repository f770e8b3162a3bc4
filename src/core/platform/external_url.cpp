/*
 * Passes web addresses to the desktop, or to a replacement opener, after checking their form and
 * scheme.
 */
#include "core/platform/external_url.h"

#include <QDesktopServices>

namespace zelvo {

namespace {
std::function<bool(const QUrl &)> &openerOverride()
{
    static std::function<bool(const QUrl &)> opener;
    return opener;
}
} // namespace

bool isOpenableExternalUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QStringLiteral("https") || scheme == QStringLiteral("http");
}

bool openExternalUrl(const QString &address)
{
    // StrictMode makes an address with a stray space inside invalid, where the tolerant mode would
    // correct it.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!isOpenableExternalUrl(url))
        return false;
    // The check comes first, so a replacement opener sees only accepted addresses.
    if (const auto &opener = openerOverride())
        return opener(url);
    return QDesktopServices::openUrl(url);
}

void setExternalUrlOpenerForTesting(std::function<bool(const QUrl &)> opener)
{
    openerOverride() = std::move(opener);
}

} // namespace zelvo
