// The dialogs of the main window that belong to no mission: About, the change log, the settings
// with the smart-mode explanation, the connection guide, and the iPhone support dialogs that a
// Windows build opens when its iOS tools or Apple drivers are missing.

#include "app/detached_task.h"
#include "app/home_page_state.h"
#include "app/home_texts.h"
#include "core/l10n/app_localizations.h"
#include "core/l10n/locale_settings_controller.h"
#include "core/net/maker_server.h"

#include <QFile>
#include <QRegularExpression>

namespace zelvo {

namespace {

// The id stays "close" in any language and only the label is translated, so code may compare ids
// but not labels. Dialogs whose sole button is Close pass true to emphasize it; About, which has
// two more buttons, keeps the default.
DialogAction closeAction(bool emphasized = false)
{
    return DialogAction{QStringLiteral("close"), trKey(QStringLiteral("close")), emphasized};
}

// On Linux a few texts of the guide name what this desktop has (usbmuxd, file managers, gvfs)
// instead of iTunes and Apple Preview. The steps that say "press Refresh" say instead that the
// list follows by itself while the toolbar has no Refresh button.
QString guideText(const QString &key, bool refreshButtonShown)
{
    // These keys must match what helpSection builds, prefix plus "Bullet" plus number. With the
    // button hidden, "helpMtpBullet3" is looked up as "helpMtpBullet3AutoRefresh", so each key
    // listed here needs a second text under that longer name.
    static const QStringList refreshSteps = {QStringLiteral("helpAdbBullet3"), QStringLiteral("helpMtpBullet3"),
                                             QStringLiteral("helpTipsBullet4")};
    if (!refreshButtonShown && refreshSteps.contains(key))
        return trKey(key + QStringLiteral("AutoRefresh"));
#ifdef Q_OS_LINUX
    // No key is in both lists, so the order of the two checks does not matter now. A key added to
    // both would get the AutoRefresh text whenever the button is hidden and never reach its Linux
    // one.
    static const QStringList linuxVariants = {QStringLiteral("helpIosTitle"), QStringLiteral("helpIosBullet2"),
                                              QStringLiteral("helpTipsBullet1")};
    if (linuxVariants.contains(key))
        return trKey(key + QStringLiteral("Linux"));
#endif
    return trKey(key);
}

// Builds the text keys from the prefix: "helpAdb" with a body and 3 bullets asks for helpAdbTitle,
// helpAdbBody and helpAdbBullet1 to helpAdbBullet3. Bullets count from 1, and the number passed
// has to agree with the texts that exist, since nothing here checks it.
QVariantMap helpSection(const QString &prefix, bool withBody, int bullets, bool refreshButtonShown)
{
    QVariantMap section;
    section.insert(QStringLiteral("heading"), guideText(prefix + QStringLiteral("Title"), refreshButtonShown));
    if (withBody)
        section.insert(QStringLiteral("body"), guideText(prefix + QStringLiteral("Body"), refreshButtonShown));
    QStringList items;
    for (int i = 1; i <= bullets; ++i)
        items << guideText(prefix + QStringLiteral("Bullet") + QString::number(i), refreshButtonShown);
    section.insert(QStringLiteral("bullets"), items);
    return section;
}

} // namespace

// ---- About --------------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_showNativeAboutPanel()
{
    co_await _showWindowsAboutDialog();
}

QCoro::Task<void> HomePageState::_showWindowsAboutDialog()
{
    if (!_mounted || !_ui || _aboutDialogOpen)
        co_return;
    // The page can be destroyed while the dialog is awaited. This pointer then turns null, which
    // is why the code after the await and the link callback test it before touching a member.
    QPointer<HomePageState> self(this);
    DialogRequest request;
    request.kind = QStringLiteral("about");
    request.title = QStringLiteral("ZelvoBridge");
    request.body = trKey(QStringLiteral("version"), {{QStringLiteral("value"), _appVersion.value_or(QStringLiteral("unknown"))}});
    request.extra.insert(QStringLiteral("width"), 420);
    request.extra.insert(QStringLiteral("linkUrl"), QString::fromLatin1(makerWebsiteUrl));
    request.extra.insert(QStringLiteral("linkLabel"), QString::fromLatin1(makerWebsiteUrl));
    // What leaves the computer, and where it goes.
    const auto server = makerServerSetting().url;
    // The server is tested first because its host is read only in the "on" branch. Without a
    // server address the text says "off", whatever the user's setting is.
    const QString usage = server && _usageEventsEnabled()
        ? trKey(QStringLiteral("usageEventsAboutOn"), {{QStringLiteral("server"), server->host()}}) + QLatin1Char(' ')
              + trKey(QStringLiteral("usageEventsBody"))
        : trKey(QStringLiteral("usageEventsAboutOff"));
    request.body += QStringLiteral("\n\n") + usage;
    request.extra.insert(QStringLiteral("footnote"), trKey(QStringLiteral("copyright")));
    request.onLinkActivated = [self](const QString &url) {
        if (self)
            self->_openExternalUrl(url);
    };
    request.actions = {DialogAction{QStringLiteral("changeLog"), trKey(QStringLiteral("changeLog"))},
                       DialogAction{QStringLiteral("settings"), trKey(QStringLiteral("settings"))}, closeAction()};
    // Set with no await since the check at the top, so a second request cannot slip in between and
    // open another About dialog.
    _aboutDialogOpen = true;
    DialogAnswer answer;
    try {
        answer = co_await _ui->showDialog(request);
    } catch (...) {
        // The flag is cleared before the exception goes on; left set, it would keep About from
        // opening again for as long as this page lives.
        if (self)
            _aboutDialogOpen = false;
        throw;
    }
    if (!self)
        co_return;
    // Cleared before the follow-up dialog is awaited, not after it. Otherwise About would stay
    // blocked for as long as the change log or the settings are open.
    _aboutDialogOpen = false;
    // The About dialog has closed by now, so the next one opens over the main window.
    if (answer.actionId == QStringLiteral("changeLog"))
        co_await _showChangeLogDialog();
    else if (answer.actionId == QStringLiteral("settings"))
        co_await _showSettingsDialog();
}

// ---- Change log ---------------------------------------------------------------------------

QString HomePageState::_loadChangeLogText() const
{
    QFile file(changeLogAssetPath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Changelog not available.");
    const QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure, so the error is checked separately to
    // avoid showing a cut-off log. An empty file is no error and gives an empty text.
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("Changelog not available.");
    return QString::fromUtf8(bytes);
}

QCoro::Task<void> HomePageState::_showChangeLogDialog()
{
    const QString text = _loadChangeLogText();
    if (!_mounted || !_ui)
        co_return;
    DialogRequest request;
    request.kind = QStringLiteral("changeLog");
    request.title = trKey(QStringLiteral("changeLog"));
    request.extra.insert(QStringLiteral("width"), 640);
    request.extra.insert(QStringLiteral("plainText"), text);
    // The log itself is not translated: say so in the user's language.
    if (AppLocalizations::languageCode(AppLocalizations::current().locale) != QStringLiteral("en"))
        request.extra.insert(QStringLiteral("footnote"), trKey(QStringLiteral("changeLogEnglishOnly")));
    request.actions = {closeAction(true)};
    // No member is used after this await, so no QPointer guard is needed. Code added below it
    // would need one.
    co_await _ui->showDialog(request);
}

// ---- Settings -----------------------------------------------------------------------------

QCoro::Task<void> HomePageState::_showSettingsDialog()
{
    if (!_mounted || !_ui || _settingsDialogOpen)
        co_return;
    QPointer<HomePageState> self(this);
    // The locale controller is an object of its own, so it gets its own guard: the language
    // callback depends on the controller being alive, not on the page.
    QPointer<LocaleSettingsController> locale(_localeController);
    // The model carries the present values plus one callback per setting. Changes come back
    // through the callbacks while the dialog is open; nothing is read from the model after it
    // closes.
    SettingsDialogModel model;
    model.smartMode = _smartMode;
    model.autoUsbRefresh = _autoUsbRefreshEnabled;
    model.includeSubfolders = _includeLocalMissionSubfolders;
    model.writeNameOnPreview = _writeMissionNameOnDevicePreview;
    // An empty value means that no language override is set, and a missing controller is shown the
    // same way.
    model.localeCode = _localeController ? _localeController->localeOverride() : std::nullopt;
    const auto server = makerServerSetting().url;
    model.usageEventsAvailable = server.has_value();
    model.usageEventsServer = server ? server->host() : QString();
    model.usageEvents = _usageEventsEnabled();
    model.setUsageEvents = [self](bool on) {
        if (self)
            self->_setUsageEventsEnabled(on);
    };
    model.setSmartMode = [self](bool smart) {
        if (self)
            self->_setSmartMode(smart);
    };
    model.setAutoUsbRefresh = [self](bool on) {
        if (self)
            self->_setAutoUsbRefreshEnabled(on);
    };
    model.setIncludeSubfolders = [self](bool on) {
        if (self)
            self->_setIncludeLocalMissionSubfolders(on);
    };
    model.setWriteNameOnPreview = [self](bool on) {
        if (self)
            self->_setWriteMissionNameOnDevicePreview(on);
    };
    model.setLocaleCode = [locale](std::optional<QString> code) -> QCoro::Task<void> {
        if (locale)
            locale->setLocaleCode(code);
        co_return;
    };
    // This callback is a plain function and cannot await, so the explanation runs as a detached
    // task while the settings dialog is still being awaited. The text passed along labels a
    // failure of that task.
    model.showSmartModeInfo = [self] {
        if (self)
            runDetached(self->_showSmartModeInfoDialog(), QStringLiteral("[UI] Smart mode info dialog failed"));
    };
    _settingsDialogOpen = true;
    try {
        co_await _ui->showSettingsDialog(std::move(model));
    } catch (...) {
        if (self)
            _settingsDialogOpen = false;
        throw;
    }
    // The dialog may have outlived the page, so the flag is reset only if the page still exists.
    if (self)
        _settingsDialogOpen = false;
}

QCoro::Task<void> HomePageState::_showSmartModeInfoDialog()
{
    if (!_mounted || !_ui)
        co_return;
    DialogRequest request;
    request.kind = QStringLiteral("smartModeInfo");
    request.title = trKey(QStringLiteral("smartModeInfoTitle"));
    request.body = trKey(QStringLiteral("smartModeInfoBody"));
    request.actions = {closeAction(true)};
    co_await _ui->showDialog(request);
}

// ---- Connection guide ---------------------------------------------------------------------

QCoro::Task<void> HomePageState::_showConnectionHelpDialog()
{
    if (!_mounted || !_ui)
        co_return;
    DialogRequest request;
    request.kind = QStringLiteral("connectionGuide");
    request.title = trKey(QStringLiteral("connectionGuideTitle"));
    request.extra.insert(QStringLiteral("width"), 620);
    // Read once, so that all sections agree on whether they mention the button.
    const bool refresh = _refreshDevicesButtonShown();
    request.extra.insert(QStringLiteral("sections"),
                         QVariantList{helpSection(QStringLiteral("helpAdb"), true, 3, refresh),
                                      helpSection(QStringLiteral("helpMtp"), true, 3, refresh),
                                      helpSection(QStringLiteral("helpIos"), true, 3, refresh),
                                      helpSection(QStringLiteral("helpTips"), false, 4, refresh)});
    request.actions = {closeAction(true)};
    co_await _ui->showDialog(request);
}

// ---- iPhone support (Windows builds) ------------------------------------------------------

bool HomePageState::_isIosAfcWindowsToolsMissingError(const QString &errorText)
{
    // Looks for the code anywhere in the text, so an error may wrap it in other words. The match
    // is case-sensitive.
    return errorText.contains(QStringLiteral("IOS_AFC_WINDOWS_TOOLS_MISSING"));
}

bool HomePageState::_isIosAfcAppleSupportMissingError(const QString &errorText)
{
    return errorText.contains(QStringLiteral("IOS_AFC_APPLE_MOBILE_DEVICE_SUPPORT_MISSING"));
}

QCoro::Task<void> HomePageState::_showIosToolsMissingDialog()
{
    // The same flag guards the missing-driver dialog, so only one of the two iPhone dialogs is
    // open at a time. A request that comes meanwhile is dropped, not queued.
    if (_iosHelpDialogOpen || !_mounted || !_ui)
        co_return;
    QPointer<HomePageState> self(this);
    DialogRequest request;
    request.kind = QStringLiteral("iosToolsMissing");
    request.title = trKey(QStringLiteral("iphoneAfcToolsMissing"));
    // Only a Windows build can lack these files, and it names them in English as the files are.
    request.body = QStringLiteral(
        "Apple USB support is installed, but this Windows build of ZelvoBridge does not include the "
        "iPhone file-access tools.\n\n"
        "Required files in the program's Windows tool folder (native_tools\\windows):\n"
        "• afcclient.exe\n• idevice_id.exe\n• idevicename.exe\n"
        "• the related libimobiledevice libraries (libimobiledevice, libplist, libusbmuxd and their "
        "dependencies)\n\n"
        "After adding them, reconnect the iPhone and press Refresh.");
    request.extra.insert(QStringLiteral("width"), 580);
    request.actions = {closeAction(true)};
    _iosHelpDialogOpen = true;
    try {
        co_await _ui->showDialog(request);
    } catch (...) {
        if (self)
            _iosHelpDialogOpen = false;
        throw;
    }
    if (self)
        _iosHelpDialogOpen = false;
}

// Turns an installer phase into a status text. driverPhase is both input and output: it carries
// the last known stage from one call to the next, so the caller must pass the same variable
// throughout an installation.
QString HomePageState::_iosInstallStatusForProgress(const QString &phase, const QString &message, bool &driverPhase)
{
    if (phase == QStringLiteral("download")) {
        driverPhase = false;
        // Takes the first number directly followed by a percent sign: "Downloading 42.5%" gives
        // "42.5". A message without one, or with a space before the sign, gets the text without a
        // percentage.
        static const QRegularExpression percent(QStringLiteral("(\\d+(?:\\.\\d+)?)%"));
        const QRegularExpressionMatch match = percent.match(message);
        if (match.hasMatch())
            return trKey(QStringLiteral("downloadingAppleComponentsPercent"), {{QStringLiteral("percent"), match.captured(1)}});
        return trKey(QStringLiteral("downloadingAppleComponents"));
    }
    if (phase == QStringLiteral("install")) {
        driverPhase = true;
        return trKey(QStringLiteral("installingDrivers"));
    }
    // Any other phase keeps the stage reached so far. After "install" it still reads as installing
    // drivers; before that, or after a "download", it reads as preparing.
    return driverPhase ? trKey(QStringLiteral("installingDrivers")) : trKey(QStringLiteral("preparingInstallation"));
}

QCoro::Task<void> HomePageState::_showIosDriverMissingDialog()
{
    if (_iosHelpDialogOpen || !_mounted || !_ui)
        co_return;
    QPointer<HomePageState> self(this);
    // Shared by the dialog request, the action callback and the installation task, so it stays
    // valid for whichever of them ends last.
    auto live = std::make_shared<LiveDialogState>();
    live->status = trKey(QStringLiteral("iosSupportMissingBody"));
    DialogRequest request;
    request.kind = QStringLiteral("iosDriverMissing");
    request.title = trKey(QStringLiteral("iphoneSupportRequired"));
    request.extra.insert(QStringLiteral("width"), 600);
    request.extra.insert(QStringLiteral("progressLabel"), trKey(QStringLiteral("installing")));
    request.live = live;
    // Install must not end the dialog, because its progress is shown there. The press arrives
    // through onAction instead, while showDialog keeps waiting.
    request.keepOpenActions = {QStringLiteral("install")};
    request.busyLabel = trKey(QStringLiteral("installing"));
    request.actions = {DialogAction{QStringLiteral("cancel"), trKey(QStringLiteral("cancel"))},
                       DialogAction{QStringLiteral("install"), trKey(QStringLiteral("install")), true}};
    request.onAction = [self, live](const QString &actionId) {
        // A press while the state is busy starts nothing, so two installations do not run side by
        // side from one dialog.
        if (self && actionId == QStringLiteral("install") && !live->busy)
            runDetached(self->_runIosDriverInstallation(live), QStringLiteral("[UI] Apple support setup failed"));
    };
    _iosHelpDialogOpen = true;
    try {
        co_await _ui->showDialog(request);
    } catch (...) {
        live->isOpen = false;
        if (self)
            _iosHelpDialogOpen = false;
        throw;
    }
    // Set even if the page is gone, since the state is shared and not a member. The installation
    // task reads it to stop updating a closed dialog and to skip the result.
    live->isOpen = false;
    if (self)
        _iosHelpDialogOpen = false;
}

QCoro::Task<void> HomePageState::_runIosDriverInstallation(std::shared_ptr<LiveDialogState> live)
{
    QPointer<HomePageState> self(this);
    live->update(trKey(QStringLiteral("preparingInstallation")), true, false);
    // On the heap because the progress callback may be copied: all copies then share one stage,
    // and it lives as long as any of them.
    auto driverPhase = std::make_shared<bool>(false);
    auto progress = [self, live, driverPhase](const QString &phase, const QString &message) {
        // Closing the dialog only silences the progress; the installation itself runs on.
        if (!self || !self->_mounted || !live->isOpen)
            return;
        const QString status = _iosInstallStatusForProgress(phase, message, *driverPhase);
        live->update(status, true, *driverPhase);
    };
    AppleSupportSetupOutcome result;
    if (appleSupportInstaller) {
        result = co_await appleSupportInstaller(progress);
    } else {
        result.state = QStringLiteral("alreadyInstalled");
        result.message = QStringLiteral("No-op: Apple support bootstrap is Windows-only.");
    }
    // The installer may take long enough for the page to be destroyed, so this check has to come
    // before the log call and every other use of a member.
    if (!self)
        co_return;
    _log(QStringLiteral("Apple support setup result: ") + result.message);
    if (_mounted) {
        // Runs even if the user has closed the dialog, so the device list is brought up to date
        // after the setup either way. The page is checked again afterwards because this is another
        // await.
        co_await _refreshDevices();
        if (!self)
            co_return;
    }
    // Tested only now because the user may have closed the dialog during either await; then no
    // result is shown. The progress dialog is closed first so that the result does not open on top
    // of it.
    if (live->isOpen) {
        live->close();
        co_await _showIosDriverSetupResultDialog(result);
    }
}

QCoro::Task<void> HomePageState::_showIosDriverSetupResultDialog(AppleSupportSetupOutcome result)
{
    Q_UNUSED(result); // the text is the same whatever the installer reported; the log has its message
    if (!_mounted || !_ui)
        co_return;
    DialogRequest request;
    request.kind = QStringLiteral("iosDriverSetupResult");
    request.title = trKey(QStringLiteral("iosInstallCompletedTitle"));
    request.body = trKey(QStringLiteral("iosInstallSuccessBody"));
    request.extra.insert(QStringLiteral("width"), 600);
    request.actions = {DialogAction{QStringLiteral("ok"), trKey(QStringLiteral("ok")), true}};
    co_await _ui->showDialog(request);
}

} // namespace zelvo
