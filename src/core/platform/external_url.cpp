/*
 * Checks addresses and pages, then hands the accepted ones to the desktop. Both open functions
 * finish their check before they consult the override, so a test opener sees only what the desktop
 * would have received.
 */
#include "core/platform/external_url.h"

#include <QDesktopServices>
#include <QFileInfo>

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
    // An address without a host, such as a mailto address, is refused whatever its scheme.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QStringLiteral("https") || scheme == QStringLiteral("http");
}

bool openExternalUrl(const QString &address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!isOpenableExternalUrl(url))
        return false;
    if (const auto &opener = openerOverride())
        return opener(url);
    return QDesktopServices::openUrl(url);
}

bool openGeneratedPage(const QString &path)
{
    const QFileInfo file(path);
    if (!file.isFile() || file.suffix().compare(QStringLiteral("html"), Qt::CaseInsensitive) != 0)
        return false;
    // A file URL carries no working directory, so a relative path is made absolute first.
    const QUrl url = QUrl::fromLocalFile(file.absoluteFilePath());
    if (const auto &opener = openerOverride())
        return opener(url);
    return QDesktopServices::openUrl(url);
}

void setExternalUrlOpenerForTesting(std::function<bool(const QUrl &)> opener)
{
    openerOverride() = std::move(opener);
}

} // namespace zelvo
