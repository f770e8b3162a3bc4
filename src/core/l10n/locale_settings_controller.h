#pragma once
// The user's language choice, remembered in locale_override.txt.
// (Shell: follows the system until the language setting lands.)

#include <QLocale>
#include <QObject>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace zelvo {

class LocaleSettingsController : public QObject {
    Q_OBJECT
public:
    static QCoro::Task<std::unique_ptr<LocaleSettingsController>> load()
    {
        co_return std::make_unique<LocaleSettingsController>();
    }

    // Language code chosen by the user, or nullopt to follow the system.
    std::optional<QString> localeOverride() const { return _localeOverride; }

Q_SIGNALS:
    void changed();

private:
    std::optional<QString> _localeOverride;
};

} // namespace zelvo
