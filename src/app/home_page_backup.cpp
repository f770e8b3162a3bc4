// Backing up every mission of the selected device into a dated folder beside the missions folder.

#include "app/home_page_state.h"

#include "core/errors/app_error.h"
#include "app/home_texts.h"
#include "core/log/startup_diagnostics.h"
#include "core/missions/device_backup.h"

#include <QDate>

namespace zelvo {

bool HomePageState::_canBackUpSelectedDevice() const
{
    return _selectedDevice && !_selectedDevice->id.startsWith(QStringLiteral("mtp-ioreg:"));
}

QCoro::Task<void> HomePageState::_backupSelectedDevice()
{
    if (!_selectedDevice || !_localFolderPath || _localFolderPath->isEmpty() || _isBackingUp)
        co_return;
    // A phone the USB list shows but no transport reaches has nothing to back up: asking the
    // transport would only fail ("Not a filesystem MTP device").
    if (!_canBackUpSelectedDevice())
        co_return;
    const Device device = *_selectedDevice;
    const auto service = _missionServiceForDevice(device);
    if (!service)
        co_return;
    const auto alive = aliveToken();
    const QString folder = DeviceBackup::defaultFolder(*_localFolderPath, device, QDate::currentDate());
    _pauseDeviceBackgroundFetches();
    _isBackingUp = true;
    _backupDone = 0;
    _backupTotal = 0;
    _repaint();
    _log(QStringLiteral("Backing up every mission of ") + device.id + QStringLiteral(" into ") + folder);
    std::optional<DeviceBackupSummary> summary;
    std::optional<QString> failure;
    try {
        // The callback and the task are named before the await: GCC 12 destroyed a lambda
        // temporary of the awaited expression twice, which freed the alive token's control block
        // under the controller's feet.
        DeviceBackup::Progress onProgress = [this, alive](int done, int total) {
            if (alive.expired())
                return;
            _backupDone = done;
            _backupTotal = total;
            _repaint();
        };
        QCoro::Task<DeviceBackupSummary> running = DeviceBackup::run(service, device, folder, std::move(onProgress));
        summary = co_await std::move(running);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (alive.expired())
        co_return;
    _isBackingUp = false;
    _repaint();
    _resumeMissionWaypointBackgroundForSelectedDevice();
    if (failure) {
        _reportActionFailure(QStringLiteral("Backup error: "), QStringLiteral("backupFailed"), *failure);
        co_return;
    }
    _log(QStringLiteral("Backup done in ") + summary->folder + QStringLiteral(": ") + QString::number(summary->copied)
         + QStringLiteral(" copied, ") + QString::number(summary->unchanged) + QStringLiteral(" unchanged, ")
         + QString::number(summary->failed) + QStringLiteral(" failed"));
    for (const QString &line : summary->failures)
        _log(QStringLiteral("Backup failure: ") + line);
    if (!_mounted || !_ui)
        co_return;
    const QString text = trKey(QStringLiteral("backupDone"), {{QStringLiteral("folder"), summary->folder},
                                                             {QStringLiteral("copied"), QString::number(summary->copied)},
                                                             {QStringLiteral("unchanged"), QString::number(summary->unchanged)},
                                                             {QStringLiteral("failed"), QString::number(summary->failed)}});
    if (summary->failed > 0) {
        // Which missions were not copied, and why, is what the pilot needs to act on: it stays
        // on screen with the list one click away.
        _ui->showFailure(text, summary->failures.join(QLatin1Char('\n')) + QStringLiteral("\n\n")
                                   + trKey(QStringLiteral("failureDetailsLog"),
                                           {{QStringLiteral("path"), StartupDiagnostics::instance().logFilePath()}}));
    } else {
        const QString opened = summary->folder;
        _ui->showMessageBarWithAction(text, MessageKind::success, trKey(QStringLiteral("backupOpenFolder")),
                                      [this, alive, opened] {
                                          if (!alive.expired() && _ui)
                                              _ui->openLocalFolder(opened);
                                      });
    }
}

} // namespace zelvo
