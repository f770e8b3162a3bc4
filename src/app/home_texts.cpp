/*
 * Turns a text key into English by looking it up in a fixed table and filling in its {name}
 * placeholders.
 */
#include "app/home_texts.h"

#include <QHash>

namespace zelvo {

namespace {
// Built on the first call and kept until the program ends, so the returned reference stays valid.
const QHash<QString, QString> &englishTexts()
{
    static const QHash<QString, QString> texts = {
        {QStringLiteral("autoRefreshRestarted"), QStringLiteral("Auto refresh restarted")},
        {QStringLiteral("autoUsbRefreshPausedAfterNoChanges"),
         QStringLiteral("Auto USB refresh paused after {seconds} seconds with no device changes.")},
        {QStringLiteral("close"), QStringLiteral("Close")},
        {QStringLiteral("deviceNotFoundBody"),
         QStringLiteral("If the device does not appear, close apps that may use USB resources and try Refresh "
                        "again.\n\nApps to close (if open):\n• Google Drive\n• Dropbox\n• OneDrive\n• Apple "
                        "Preview\n• Android File Transfer\n• OpenMTP\n• Litchi Hub Bridge")},
        {QStringLiteral("deviceNotFoundTitle"), QStringLiteral("Device not found?")},
        {QStringLiteral("unknownDevice"), QStringLiteral("Unknown device")},
    };
    return texts;
}
} // namespace

QString trKey(const QString &key, const TextParams &params)
{
    // A key missing from the table is returned as the text itself.
    QString text = englishTexts().value(key, key);
    // With seconds = 80, "{seconds}" in the pause message becomes "80". Parameters without a
    // matching placeholder change nothing.
    for (const auto &param : params)
        text.replace(QLatin1Char('{') + param.first + QLatin1Char('}'), param.second);
    return text;
}

} // namespace zelvo
