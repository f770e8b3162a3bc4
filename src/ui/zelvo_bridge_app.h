#pragma once
// The root application object: owns the language and the theme, builds the transport table and
// the home screen inside the main window.

#include "core/transports/device_transport.h"
#include "host/main_window.h"

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTranslator>

#include <memory>

class QApplication;

namespace zelvo {

class AppChannel;
class HomePageState;
class HomeView;
class LocaleSettingsController;
class MainWindow;
class WidgetHomeUi;

class ZelvoBridgeApp : public QObject {
    Q_OBJECT
public:
    ZelvoBridgeApp(QApplication &app, LocaleSettingsController *localeController);
    ~ZelvoBridgeApp() override;

    // The same three transports every time, in the order adb, mtp, iosAfc.
    static TransportTable buildTransportTable();

    void run();
    MainWindow *window() const { return _window; }
    HomePageState *homeState() const { return _home.get(); }

    QLocale _systemLocale;
    QLocale _effectiveLocale() const;

Q_SIGNALS:
    // The display language changed; the current AppLocalizations already serves it.
    void localeChanged();

private:
    void _onLocaleChanged();
    void _installStartupProbe();
    // Installs the texts of the effective language (ours and the toolkit's own) when they differ
    // from what is shown.
    void _applyLocale();

    QApplication &_app;
    LocaleSettingsController *localeController;
    std::unique_ptr<AppChannel> _channel;
    QPointer<MainWindow> _window;
    std::unique_ptr<WidgetHomeUi> _ui;
    std::unique_ptr<HomePageState> _home;
    QTranslator _toolkitTranslator;
    QString _appliedLanguage;
};

} // namespace zelvo
