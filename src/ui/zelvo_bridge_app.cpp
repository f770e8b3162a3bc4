#include "ui/zelvo_bridge_app.h"
#include "app/detached_task.h"

#include "app/app_channel.h"
#include "app/default_transports.h"
#include "app/home_page_state.h"
#include "core/l10n/app_localizations.h"
#include "core/l10n/locale_settings_controller.h"
#include "core/map/mission_map_page.h"
#include "core/transports/adb_transport.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/mtp_transport.h"
#include "host/main_window.h"
#include "host/native_log.h"
#include "ui/home_view.h"
#include "ui/plain_text_guard.h"
#include "ui/theme.h"
#include "ui/ui_texts.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <QCoro/QCoroTask>
#include <QDebug>
#include <QLibraryInfo>

namespace zelvo {

TransportTable ZelvoBridgeApp::buildTransportTable()
{
    return buildDefaultTransportTable();
}

ZelvoBridgeApp::ZelvoBridgeApp(QApplication &app, LocaleSettingsController *controller)
    : _app(app), localeController(controller), _channel(std::make_unique<AppChannel>())
{
    _systemLocale = QLocale::system();
    if (localeController)
        connect(localeController, &LocaleSettingsController::changed, this, &ZelvoBridgeApp::_onLocaleChanged);
    // The system language may have been changed while the program was in the background, so it is
    // read again on each activation. Before run() has made the window there is nothing to update.
    connect(&app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            _systemLocale = QLocale::system();
            if (_window)
                _applyLocale();
        }
    });
}

ZelvoBridgeApp::~ZelvoBridgeApp()
{
    // Runs while the dialogs and the channel still exist. Members are destroyed in reverse order
    // of declaration, so _home also goes before _ui and _channel, whose raw pointers it was given.
    if (_home)
        _home->dispose();
}

QLocale ZelvoBridgeApp::_effectiveLocale() const
{
    return effectiveLocale(localeController ? localeController->localeOverride() : std::nullopt, _systemLocale);
}

void ZelvoBridgeApp::_onLocaleChanged()
{
    _systemLocale = QLocale::system();
    _applyLocale();
}

void ZelvoBridgeApp::_applyLocale()
{
    const QLocale locale = _effectiveLocale();
    const QString language = AppLocalizations::languageCode(locale);
    if (language == _appliedLanguage)
        return;
    _appliedLanguage = language;
    QLocale::setDefault(locale);

    // The toolkit's own buttons and dialogs: Qt ships no Romanian texts, so those stay English.
    QCoreApplication::removeTranslator(&_toolkitTranslator);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (_toolkitTranslator.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder))
        QCoreApplication::installTranslator(&_toolkitTranslator);
    else if (language != QLatin1String("en"))
        qDebug().noquote() << "[LOCALE] No toolkit translation for" << language << "in" << folder;

    applyFontForLanguage(_app, language);
    AppLocalizations::setCurrent(locale);
    Q_EMIT localeChanged();
}

namespace {
// Start-up benchmark support: prints a marker once the window has painted, then quits.
class FirstPaintProbe : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !_seen) {
            _seen = true;
            // The filter sees the event before the window does. The zero timer puts the marker
            // after this paint, and the flush hands it over before the program quits.
            QTimer::singleShot(0, qApp, [] {
                std::fputs("zelvobridge-window-shown\n", stdout);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool _seen = false;
};
} // namespace

namespace {
// Runs a step once, right after the window's first paint (or after a second at the latest, for
// a window that is not painted, such as one started minimised).
class AfterFirstPaint : public QObject {
public:
    AfterFirstPaint(QObject *window, std::function<void()> step) : QObject(window), _step(std::move(step))
    {
        QTimer::singleShot(1000, this, [this] { _run(); });
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { _run(); });
        return QObject::eventFilter(watched, event);
    }

private:
    void _run()
    {
        if (!_step)
            return;
        const std::function<void()> step = std::move(_step);
        _step = nullptr;
        step();
        deleteLater();
    }
    std::function<void()> _step;
};
} // namespace

void ZelvoBridgeApp::_installStartupProbe()
{
    _window->installEventFilter(new FirstPaintProbe(_window));
}

void ZelvoBridgeApp::run()
{
    applyDarkTheme(_app);
    installPlainTextGuard(_app);
    _applyLocale();
    _window = new MainWindow(_channel.get());
    _window->setAttribute(Qt::WA_DeleteOnClose, false);
    _ui = std::make_unique<WidgetHomeUi>(_window);
    _home = std::make_unique<HomePageState>(buildTransportTable(), localeController, _ui.get(), _channel.get());
    _window->setCentralWidget(new HomeView(_home.get(), _ui.get(), _window));
    QPointer<HomePageState> home(_home.get());
    _window->exitRequestHandler = [home](std::function<void(bool)> answer) {
        if (!home) {
            answer(true);
            return;
        }
        // A failing check must not keep the program from quitting: the exit goes ahead.
        runDetached([](QPointer<HomePageState> h, std::function<void(bool)> reply) -> QCoro::Task<void> {
            bool mayExit = true;
            try {
                mayExit = co_await h->onExitRequested();
            } catch (...) {
                reply(true);
                throw;
            }
            reply(mayExit);
        }(home, std::move(answer)), QStringLiteral("[LIFECYCLE] Exit request failed"));
    };
    _window->resize(1180, 760);
    _window->show();
    nativeLog(QStringLiteral("applicationDidFinishLaunching"));
    // A tile address that cannot work is said, not silently swapped for the default.
    const MissionMapPage::TileSource tiles = MissionMapPage::tileSource();
    if (!tiles.problem.isEmpty()) {
        const QString detail = QStringLiteral("ZELVOBRIDGE_TILE_URL \"") + tiles.configuredValue + QStringLiteral("\" is not usable: ")
                               + tiles.problem + QStringLiteral("; maps use ") + tiles.urlTemplate;
        _home->_log(QStringLiteral("[MAP] ") + detail);
        _ui->showFailure(trKey(QStringLiteral("tileUrlUnusable")), detail);
    }
    // The controller starts once the window is on screen: the part of its start-up that runs
    // before its first wait (preference files, staging the helper programs, starting the first
    // scans) would otherwise hold back the first frame.
    _window->installEventFilter(new AfterFirstPaint(_window, [home] {
        if (home)
            home->initState();
    }));
    // (Installed after, so it sees the paint first and reports it before the controller starts.)
    if (qEnvironmentVariableIsSet("ZELVOBRIDGE_STARTUP_PROBE"))
        _installStartupProbe();
}

} // namespace zelvo
