#include "ui/ui_texts.h"

#include <QHash>

namespace zelvo {

namespace {
const QHash<QString, QString> &englishTexts()
{
    static const QHash<QString, QString> texts = {
        {QStringLiteral("about"), QStringLiteral("About ZelvoBridge")},
        {QStringLiteral("refreshDevices"), QStringLiteral("Refresh devices")},
        {QStringLiteral("selectDevice"), QStringLiteral("Select device")},
        {QStringLiteral("mtpNotReadableShort"), QStringLiteral("USB not readable")},
        {QStringLiteral("mtpConnected"), QStringLiteral("USB connected")},
        {QStringLiteral("adbConnected"), QStringLiteral("ADB connected")},
        {QStringLiteral("connected"), QStringLiteral("Connected")},
        {QStringLiteral("djiFlyDetectedOpen"), QStringLiteral("DJI Fly detected open")},
        {QStringLiteral("djiFlyStateCannotVerify"), QStringLiteral("DJI Fly state cannot be verified")},
        {QStringLiteral("connectionHelp"), QStringLiteral("Connection help")},
        {QStringLiteral("hideLogs"), QStringLiteral("Hide logs")},
        {QStringLiteral("showLogs"), QStringLiteral("Show logs")},
        {QStringLiteral("deviceMissions"), QStringLiteral("Device missions")},
        {QStringLiteral("refreshMission"), QStringLiteral("Refresh missions")},
        {QStringLiteral("sendToLocalAdd"), QStringLiteral("Send to local missions (add)")},
        {QStringLiteral("connectDeviceToViewMissions"), QStringLiteral("Connect a device to view missions.")},
        {QStringLiteral("localMissions"), QStringLiteral("Local missions")},
        {QStringLiteral("sendToDeviceOverwrite"), QStringLiteral("Send to device (overwrite)")},
        {QStringLiteral("refreshLocalMissions"), QStringLiteral("Refresh local missions")},
        {QStringLiteral("browseLocalFolder"), QStringLiteral("Browse local folder")},
        {QStringLiteral("noLocalFolder"), QStringLiteral("No local folder selected")},
        {QStringLiteral("devicesCount"), QStringLiteral("Devices: {count}")},
        {QStringLiteral("missionsCount"), QStringLiteral("Missions: {count}")},
        {QStringLiteral("localCount"), QStringLiteral("Local: {count}")},
        {QStringLiteral("localPath"), QStringLiteral("Local path: {path}")},
        {QStringLiteral("logs"), QStringLiteral("Logs")},
        {QStringLiteral("copyLogs"), QStringLiteral("Copy logs")},
        {QStringLiteral("clear"), QStringLiteral("Clear")},
        {QStringLiteral("logsCopied"), QStringLiteral("Logs copied to clipboard")},
        {QStringLiteral("updateBannerOptional"), QStringLiteral("Update available ({version}). Tap for details/download.")},
        {QStringLiteral("closeUpdateBanner"), QStringLiteral("Close update banner")},
        {QStringLiteral("mandatoryUpdateBanner"),
         QStringLiteral("This app version ({currentVersion}) is deprecated and no longer supported. Update available ({version}).")},
        {QStringLiteral("loadingMissions"), QStringLiteral("Loading missions from device...")},
        {QStringLiteral("noMissions"), QStringLiteral("No missions found for the selected device.")},
        {QStringLiteral("preview"), QStringLiteral("Preview")},
        {QStringLiteral("mission"), QStringLiteral("Mission")},
        {QStringLiteral("modified"), QStringLiteral("Modified")},
        {QStringLiteral("wp"), QStringLiteral("WP")},
        {QStringLiteral("file"), QStringLiteral("File")},
        {QStringLiteral("noKmz"), QStringLiteral("No KMZ files found in the selected folder.")},
        {QStringLiteral("unknownDevice"), QStringLiteral("Unknown device")},
        // Shown by controls whose workflow has not been built into this version yet.
        {QStringLiteral("notAvailableYet"), QStringLiteral("This action is not available yet.")},
    };
    return texts;
}
} // namespace

QString trKey(const QString &key, const QVariantMap &params)
{
    QString text = englishTexts().value(key, key);
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        text.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value().toString());
    return text;
}

} // namespace zelvo
