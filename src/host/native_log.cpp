/*
 * Appends time-stamped UTF-8 lines to a log file under the support folder, opening and closing it
 * for each message; without a known base folder the path is empty and the message is dropped.
 */
#include "host/native_log.h"

#include "core/platform/app_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtGlobal>

namespace zelvo {

QString nativeLogPath()
{
    QString base;
    if (auto support = applicationSupportDirectory())
        base = *support;
    else if (auto home = homeDirectoryFromEnvironment())
        base = *home + homeRelativeSupportPath();
    else
        return {};
    return base + QStringLiteral("/logs/native_startup.log");
}

void nativeLog(const QString &message)
{
    const QString path = nativeLogPath();
    if (path.isEmpty())
        return;
    // Drops the last path part: "/x/logs/native_startup.log" gives "/x/logs", created because
    // opening a file does not create its folder.
    const QString folder = path.section(QLatin1Char('/'), 0, -2);
    if (!QDir().mkpath(folder)) {
        qWarning("ZelvoBridge native log error: cannot create %s", qPrintable(folder));
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    file.write((QLatin1Char('[') + stamp + QStringLiteral("] ") + message + QLatin1Char('\n')).toUtf8());
}

} // namespace zelvo
