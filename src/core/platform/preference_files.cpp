/*
 * Finds, reads and writes small text files that hold one setting each, and parses their text.
 * resolvePreferenceFile builds a path on the folder from resolveAppSupportBaseDir; that path can
 * go to readPreferenceText or writePreferenceText, and the text read to one of the two parsers. A
 * missing folder or file comes back as nullopt rather than as an exception.
 */
#include "core/platform/preference_files.h"

#include "core/platform/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zelvo {

std::optional<QString> resolveAppSupportBaseDir(const PrefsLog &log)
{
    // An empty answer would put every file at the file-system root: treat it as no answer.
    if (auto support = applicationSupportDirectory(); support && !support->trimmed().isEmpty())
        return support;
    // Logged even when the HOME fallback below then succeeds. The test is needed because calling
    // an empty std::function throws.
    if (log)
        log(QStringLiteral("[PREFS] getApplicationSupportDirectory failed: no application support directory"));
    if (auto home = homeDirectoryFromEnvironment())
        return *home + homeRelativeSupportPath();
    return std::nullopt;
}

std::optional<QString> resolvePreferenceFile(const QString &fileName, const PrefsLog &log)
{
    auto base = resolveAppSupportBaseDir(log);
    if (!base) {
        if (log)
            log(QStringLiteral("[PREFS] no base directory for ") + fileName);
        return std::nullopt;
    }
    return *base + QLatin1Char('/') + fileName;
}

std::optional<QString> readPreferenceText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

bool writePreferenceText(const QString &path, const QString &text)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    // commit also returns false when the write above failed, so that result needs no check of its
    // own.
    return file.commit();
}

std::optional<bool> parseOnOffPreference(const QString &text)
{
    const QString value = text.trimmed().toLower();
    if (value == QStringLiteral("on") || value == QStringLiteral("true") || value == QStringLiteral("1"))
        return true;
    if (value == QStringLiteral("off") || value == QStringLiteral("false") || value == QStringLiteral("0"))
        return false;
    return std::nullopt;
}

int parseCounterPreference(const QString &text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    // Out-of-range text such as "3000000000" clears ok too and gives 0.
    if (!ok || value < 0)
        return 0;
    return value;
}

} // namespace zelvo
