/*
 * Supplies the program's version and build number, from a replaceable reader if one is set and
 * otherwise from Qt's application version or the build's constants.
 */
#include "core/platform/app_version_info.h"

#include <QCoreApplication>

#include <mutex>

namespace zelvo {

namespace {

std::mutex readerMutex;
std::function<AppVersionInfo()> &readerOverride()
{
    static std::function<AppVersionInfo()> reader;
    return reader;
}

AppVersionInfo buildVersionInfo()
{
    const QString fromApp = QCoreApplication::applicationVersion().trimmed();
    if (fromApp.isEmpty())
        return {QStringLiteral(ZELVO_VERSION), QStringLiteral(ZELVO_BUILD_NUMBER)};
    const qsizetype plus = fromApp.indexOf(QLatin1Char('+'));
    if (plus < 0)
        return {fromApp, QStringLiteral(ZELVO_BUILD_NUMBER)};
    // Splits at the first plus: 1.4.2+37 gives 1.4.2 and 37, while 1.4.2+ gives an empty build
    // number.
    return {fromApp.left(plus), fromApp.mid(plus + 1)};
}

} // namespace

AppVersionInfo readAppVersionInfo()
{
    std::function<AppVersionInfo()> reader;
    {
        std::lock_guard lock(readerMutex);
        // Copied under the lock and called outside it, so a reader that sets another reader does
        // not deadlock.
        reader = readerOverride();
    }
    return reader ? reader() : buildVersionInfo();
}

void setAppVersionInfoReaderForTesting(std::function<AppVersionInfo()> reader)
{
    std::lock_guard lock(readerMutex);
    readerOverride() = std::move(reader);
}

} // namespace zelvo
