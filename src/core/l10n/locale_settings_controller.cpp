/*
 * Reads the saved language choice at start and writes it back whenever the user picks another one.
 * Loading turns the file's text into either a supported code or no override, and hands the
 * controller that result together with the path for later saves. A new choice is checked, kept in
 * memory and announced before the disk is touched, so file trouble costs only persistence. The
 * current language of AppLocalizations is not changed here.
 */
#include "core/l10n/locale_settings_controller.h"

#include "core/l10n/app_localizations.h"
#include "core/platform/preference_files.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zelvo {

namespace {

void _logWarn(const QString &message)
{
    qWarning().noquote() << QStringLiteral("[LOCALE] ") + message;
}

// Same folder as the other preference files, with the language setting's own warnings.
std::optional<QString> resolveLocalePreferenceFile()
{
    static const QString platformFailure = QStringLiteral("[PREFS] getApplicationSupportDirectory failed: ");
    // The resolver reports through this callback. Its platform failure line is reworded with the
    // reason kept, and its other lines are dropped.
    const auto base = resolveAppSupportBaseDir([](const QString &line) {
        if (line.startsWith(platformFailure))
            _logWarn(QStringLiteral("Primary preference path resolution failed: ") + line.mid(platformFailure.size()));
    });
    if (!base) {
        _logWarn(QStringLiteral("No writable locale preference path available."));
        return std::nullopt;
    }
    return *base + QLatin1Char('/') + QString::fromLatin1(LocaleSettingsController::fileName);
}

} // namespace

LocaleSettingsController::LocaleSettingsController(std::optional<QString> preferenceFile,
                                                   std::optional<QString> localeOverride, QObject *parent)
    : QObject(parent), _preferenceFile(std::move(preferenceFile)), _localeOverride(std::move(localeOverride))
{
}

QCoro::Task<std::unique_ptr<LocaleSettingsController>> LocaleSettingsController::load()
{
    co_return loadFrom(resolveLocalePreferenceFile());
}

// The path is passed on even when reading fails or the content is refused, so a later choice can
// still be saved there. A file that does not exist yet gives no warning.
std::unique_ptr<LocaleSettingsController> LocaleSettingsController::loadFrom(std::optional<QString> preferenceFile)
{
    std::optional<QString> localeOverride;
    if (preferenceFile && QFileInfo::exists(*preferenceFile)) {
        QFile file(*preferenceFile);
        if (!file.open(QIODevice::ReadOnly)) {
            _logWarn(QStringLiteral("Failed to load locale preference: ") + file.errorString());
        } else {
            // Hand-edited content is tolerated: " PT" with a line break after it is read as "pt".
            const QString text = QString::fromUtf8(file.readAll()).trimmed().toLower();
            // readAll() has no failure result of its own, so the file's error state is checked
            // before the text is believed.
            if (file.error() != QFileDevice::NoError) {
                _logWarn(QStringLiteral("Failed to load locale preference: ") + file.errorString());
            } else if (text.isEmpty() || text == QLatin1String("system")) {
                // Follow the system.
            } else if (AppLocalizations::isSupportedCode(text)) {
                localeOverride = text;
            } else {
                _logWarn(QStringLiteral("Ignoring unsupported saved locale override \"") + text + QStringLiteral("\"."));
            }
        }
    }
    return std::make_unique<LocaleSettingsController>(std::move(preferenceFile), std::move(localeOverride));
}

void LocaleSettingsController::setLocaleCode(const std::optional<QString> &code)
{
    // Only case and outer white space are forgiven: "PT " becomes "pt", but "pt_BR" becomes
    // "pt_br" and is refused, leaving the previous choice and the file as they were.
    const std::optional<QString> normalized = code ? std::optional<QString>(code->trimmed().toLower()) : std::nullopt;
    if (normalized && !normalized->isEmpty() && !AppLocalizations::isSupportedCode(*normalized)) {
        _logWarn(QStringLiteral("Ignored unsupported locale selection \"") + *normalized + QStringLiteral("\"."));
        return;
    }
    const bool followSystem = !normalized || normalized->isEmpty();
    _localeOverride = followSystem ? std::nullopt : normalized;
    // Emitted even when the choice is the same as before.
    Q_EMIT changed();

    if (!_preferenceFile) {
        _logWarn(QStringLiteral("Preference file unavailable. Locale override not persisted."));
        return;
    }
    const QString path = *_preferenceFile;
    const QByteArray content = (followSystem ? QStringLiteral("system") : *normalized).toUtf8();
    const auto fail = [&path](const QString &error) {
        _logWarn(QStringLiteral("Failed to persist locale override to ") + path + QStringLiteral(": ") + error);
    };
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        fail(QStringLiteral("cannot create folder ") + QFileInfo(path).absolutePath());
        return;
    }
    // Written through a temporary file and renamed, so a crash never leaves half a code behind.
    QSaveFile out(path);
    // The target file is replaced only by commit(), so a failed open or a short write leaves the
    // previous choice on disk.
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        fail(out.errorString());
        return;
    }
    // Reads the file back and compares it; a mismatch is only reported, with no second attempt.
    QFile check(path);
    if (!check.open(QIODevice::ReadOnly)) {
        fail(check.errorString());
        return;
    }
    if (check.readAll() != content)
        fail(QStringLiteral("the file does not hold what was written"));
}

} // namespace zelvo
