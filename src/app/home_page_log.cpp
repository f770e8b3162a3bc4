#include "app/home_page_state.h"

#include "core/log/startup_diagnostics.h"

#include <QDebug>
#include <QTime>

namespace zelvo {

namespace {
QString consoleStamp()
{
    return QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ");
}
} // namespace

void HomePageState::_log(const QString &message)
{
    const QString stamp = consoleStamp();
    if (_mounted) {
        _uiLogLines.append(stamp + message);
        _repaint();
    }
    qDebug().noquote() << QStringLiteral("[UI] ") + message;
    StartupDiagnostics::instance().post(QStringLiteral("[UI] ") + message);
}

void HomePageState::_mirrorDiagnosticsToUiLog(const QString &line)
{
    if (!line.startsWith(QStringLiteral("[MTP/WPD]")))
        return;
    const QString stamp = consoleStamp();
    if (_mounted) {
        _uiLogLines.append(stamp + line);
        _repaint();
    }
    qDebug().noquote() << QStringLiteral("[UI] ") + line;
}

} // namespace zelvo
