#pragma once
// The user's language choice, remembered in locale_override.txt in the application-support folder.
// The file holds one of the table's language codes or "system" (follow the operating system).

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace zelvo {

class LocaleSettingsController : public QObject {
    Q_OBJECT
public:
    // Problems are warnings on the debug console ("[LOCALE] " + message), never in the diagnostics log.
    // preferenceFile: where the choice is saved, nullopt when there is no place for it.
    explicit LocaleSettingsController(std::optional<QString> preferenceFile = std::nullopt,
                                      std::optional<QString> localeOverride = std::nullopt, QObject *parent = nullptr);

    // Resolves the file and reads the saved choice; problems are warnings, never errors.
    static QCoro::Task<std::unique_ptr<LocaleSettingsController>> load();

    // Reads a choice from a given file (nullopt: no file); what load() does after resolving it.
    static std::unique_ptr<LocaleSettingsController> loadFrom(std::optional<QString> preferenceFile);

    // Language code chosen by the user, or nullopt to follow the system.
    std::optional<QString> localeOverride() const { return _localeOverride; }
    std::optional<QString> preferenceFile() const { return _preferenceFile; }

    // A language code, or nullopt/empty for the system default. Unknown codes are refused with a
    // warning; the choice is kept in memory even when saving it fails.
    void setLocaleCode(const std::optional<QString> &code);

    static constexpr const char *fileName = "locale_override.txt";

Q_SIGNALS:
    void changed();

private:
    std::optional<QString> _preferenceFile;
    std::optional<QString> _localeOverride;
};

} // namespace zelvo
