/*
 * Builds the main window's content and keeps it in step with a HomePageState: a toolbar, an update
 * banner, the device and local mission panels, a log console and a status bar. User actions go to
 * the state, often as a task started through runDetached, and the state's changed signal queues
 * one refresh that copies the state back into the widgets. Fixed texts are registered with
 * _bindText so that a language change can apply them again. The state may be null, so callbacks
 * check it first, and the refresh helpers rely on refreshNow having checked it.
 */
#include "ui/home_view.h"

#include "app/detached_task.h"
#include "app/home_page_state.h"
#include "core/l10n/app_localizations.h"
#include "ui/home_view_rules.h"
#include "ui/icons.h"
#include "ui/mission_list.h"
#include "ui/theme_colors.h"
#include "ui/ui_texts.h"
#include "ui/widget_home_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStringListModel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace zelvo {

namespace {

using namespace homerules;

QColor color(QRgb value)
{
    return QColor::fromRgba(value);
}

// The glyph is drawn once in the given tint, so a button whose icon depends on the state needs a
// new icon set from a refresh method. The object name is the handle under which style sheets and
// findChild can reach the button.
QToolButton *iconButton(QWidget *parent, IconKind kind, QRgb tint, const QString &objectName)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIcon(drawnIcon(kind, color(tint), 22));
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(40, 40);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The key that does the same, shown after a tooltip as desktop programs do: "Refresh (F5)".
QString withShortcut(const QString &text, const QKeySequence &keys)
{
    return text + QStringLiteral(" (") + keys.toString(QKeySequence::NativeText) + QLatin1Char(')');
}

// The shortcuts and the key texts in tooltips and menu read the same constants, so a changed key
// shows up in both places. Ctrl+R works beside F5 but is not shown.
const QKeySequence kRefreshKey(Qt::Key_F5);
const QKeySequence kRefreshAltKey(Qt::CTRL | Qt::Key_R);
const QKeySequence kSettingsKey(Qt::CTRL | Qt::Key_Comma);
const QKeySequence kGuideKey(Qt::Key_F1);
const QKeySequence kDeleteKey(Qt::Key_Delete);
const QKeySequence kQuitKey(Qt::CTRL | Qt::Key_Q);

QFrame *divider(QWidget *parent, bool vertical)
{
    auto *line = new QFrame(parent);
    if (vertical)
        line->setFixedWidth(1);
    else
        line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(color(theme::kOutlineVariant).name()));
    return line;
}

QLabel *panelTitle(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(16);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// A label that cuts its text with an ellipsis instead of growing the window.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The uncut text is kept as the "fullText" property (and shown as the tooltip when cut).
    void setFullText(const QString &text)
    {
        _full = text;
        setProperty("fullText", text);
        // Cutting needs the label's font loaded and its real width. A label that is not shown
        // (the status bar outside nerd mode, or any label before the window's first frame) holds
        // the whole text and is cut when it appears.
        if (isVisible()) {
            _apply();
        } else {
            QLabel::setText(_full);
            setToolTip(QString());
        }
    }
    QString fullText() const { return _full; }
    // Without the small minimum width the layout could not make the label narrower than its text,
    // and a long path would widen the window.
    QSize minimumSizeHint() const override { return QSize(10, QLabel::minimumSizeHint().height()); }

protected:
    void showEvent(QShowEvent *event) override
    {
        QLabel::showEvent(event);
        _apply();
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        _apply();
    }

private:
    void _apply()
    {
        // The text has less room than the contents rectangle: with no margin and an indent of 6,
        // as in the device box, 200 pixels leave 188. In a very narrow label the result is held at
        // 0.
        const int width = contentsRect().width() - 2 * margin() - 2 * indent();
        const QString shown = fontMetrics().elidedText(_full, Qt::ElideRight, std::max(0, width));
        // _full stays uncut, so a label that becomes wider can show more of the text again. The
        // tooltip is set only when something was cut.
        QLabel::setText(shown);
        setToolTip(shown == _full ? QString() : _full);
    }
    QString _full;
};

// Icon-only buttons are named for screen readers by their tooltip, which follows the language
// and the state (the log toggle's and the indicators' tooltips change).
class AccessibleNameFromToolTip : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event arrives after the new tooltip is stored, so toolTip() already returns it.
        if (event->type() == QEvent::ToolTipChange) {
            if (auto *widget = qobject_cast<QWidget *>(watched))
                widget->setAccessibleName(widget->toolTip());
        }
        return false;
    }
};

// The banner's text opens the update details when pressed.
class ClickableLabel : public QLabel {
public:
    using QLabel::QLabel;
    // A plain callback instead of a signal, so the class needs no meta object of its own. Left
    // unset, a press does what it does on a QLabel.
    std::function<void()> onClick;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && onClick)
            onClick();
        QLabel::mousePressEvent(event);
    }
};

} // namespace

// The order matters: the builders create the widgets, then come the naming of the finished buttons
// and the shortcuts, one of which is scoped to _localList. refreshNow comes last because it writes
// to widgets of all parts. With a null state the view is built but stays without data.
HomeView::HomeView(HomePageState *state, HomeUi *ui, QWidget *parent) : QWidget(parent), _state(state), _ui(ui)
{
    setObjectName(QStringLiteral("homeView"));
    // Drawn once and kept, because refreshes swap these icons often and should not paint them anew
    // each time.
    _flyOpenIcon = drawnIcon(IconKind::errorOutline, QColor(0xFF, 0xB3, 0x00), 22);
    _flyUnknownIcon = drawnIcon(IconKind::helpOutline, QColor(0xFF, 0xB3, 0x00), 22);
    _hideLogsIcon = drawnIcon(IconKind::visibilityOff, color(theme::kOnSurface), 22);
    _showLogsIcon = drawnIcon(IconKind::visibility, color(theme::kOnSurface), 22);
    _attentionIcon = drawnIcon(IconKind::errorOutline, QColor(0xE5, 0x39, 0x35), 16);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_buildToolbar());
    layout->addWidget(_buildUpdateBanner());
    layout->addWidget(divider(this, false));

    auto *panels = new QHBoxLayout;
    panels->setContentsMargins(0, 0, 0, 0);
    panels->setSpacing(0);
    panels->addWidget(_buildDeviceMissionsPanel(), 1);
    panels->addWidget(divider(this, true));
    panels->addWidget(_buildLocalMissionsPanel(), 1);
    layout->addLayout(panels, 1);

    _logDivider = divider(this, false);
    layout->addWidget(_logDivider);
    layout->addWidget(_buildLogConsole());
    _statusDivider = divider(this, false);
    layout->addWidget(_statusDivider);
    layout->addWidget(_buildStatusBar());

    // Another kind of HomeUi, or one without a bar, leaves _messageBar null, and _placeMessageBar
    // then does nothing.
    if (auto *widgetUi = dynamic_cast<WidgetHomeUi *>(ui); widgetUi && widgetUi->messageBarWidget()) {
        // The bar floats over the bottom of the lists instead of taking a row of the layout:
        // a message coming and going must not make the lists jump.
        _messageBar = widgetUi->messageBarWidget();
        // Changing the parent hides the bar until it is next shown, and the filter installed below
        // places it at that moment.
        _messageBar->setParent(this);
        _messageBar->installEventFilter(this);
    }

    auto *namer = new AccessibleNameFromToolTip(this);
    // Runs after all builders because only existing buttons are found. Their fixed tooltips are
    // already set by then, so each name is copied once by hand; the filter handles later changes.
    // The log console's buttons carry text and are left out.
    for (QToolButton *button : findChildren<QToolButton *>()) {
        if (button->toolButtonStyle() != Qt::ToolButtonIconOnly)
            continue;
        button->installEventFilter(namer);
        button->setAccessibleName(button->toolTip());
    }

    _installShortcuts();

    // Every press and scroll in the window counts as activity for the USB watcher. Watching the
    // window's native events sees each one once, whichever control it reaches.
    qApp->installEventFilter(this);

    if (state)
        connect(state, &HomePageState::changed, this, &HomeView::_scheduleRefresh);
    connect(LocaleNotifier::instance(), &LocaleNotifier::changed, this, &HomeView::_retranslate);
    refreshNow();
}

HomeView::~HomeView()
{
    // qApp is null when the application object went first, and there is then no filter to remove.
    if (qApp)
        qApp->removeEventFilter(this);
}

// Serves two installations: on the message bar, to place it when it is shown or its layout
// changes, and on the application, to notice presses and scrolls. It hands each event on to the
// base class, so nothing is swallowed.
bool HomeView::eventFilter(QObject *watched, QEvent *event)
{
    const auto type = event->type();
    if (watched == _messageBar && (type == QEvent::Show || type == QEvent::LayoutRequest))
        _placeMessageBar();
    if ((type == QEvent::MouseButtonPress || type == QEvent::Wheel) && _state) {
        // Dialogs and popups have a QWindow of their own and do not match. The same press
        // delivered again to a widget fails the cast, which is why one press counts once.
        if (auto *w = qobject_cast<QWindow *>(watched); w && window()->windowHandle() == w)
            _state->_markUserActivity();
    }
    return QWidget::eventFilter(watched, event);
}

void HomeView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _placeMessageBar();
}

// In a view 1000 wide and 700 high the bar is 720 wide at x = 140 and ends at y = 684. In a view
// 600 wide it gets 568 at x = 16. A visible status bar, 28 high, starts at y = 672 and moves the
// bar's end up to 664.
void HomeView::_placeMessageBar()
{
    if (!_messageBar)
        return;
    // Centred at the bottom, at most 720 wide, above the status bar when there is one.
    const int margin = 16;
    const int width = std::min(720, this->width() - 2 * margin);
    // A wrapped message needs more height in a narrow bar, so the height is asked for the width
    // just chosen.
    const int height = _messageBar->hasHeightForWidth() ? _messageBar->heightForWidth(width) : _messageBar->sizeHint().height();
    int bottom = this->height() - margin;
    if (_statusBar && _statusBar->isVisible())
        bottom = _statusBar->mapTo(this, QPoint(0, 0)).y() - margin / 2;
    _messageBar->setGeometry((this->width() - width) / 2, bottom - height, width, height);
    // The bar shares its parent with the panels and would be covered by siblings stacked above it.
    _messageBar->raise();
}

// Merges a burst of changes: five changed signals in one turn of the event loop queue one refresh,
// which reads the state as it is by then. The call is bound to this object, so it is dropped if
// the view is destroyed first.
void HomeView::_scheduleRefresh()
{
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        _refreshQueued = false;
        refreshNow();
    }, Qt::QueuedConnection);
}

void HomeView::refreshNow()
{
    // Cleared at the start, so a change signalled while refreshing queues another pass. After a
    // direct call a refresh already queued still runs, which only repeats the same writes.
    _refreshQueued = false;
    // The one null check for the helpers below, which dereference _state without asking; call them
    // through here.
    if (!_state)
        return;
    _refreshToolbar();
    _refreshBanner();
    _refreshPanels();
    _refreshLogs();
    _refreshStatus();
}

// For texts that depend on the language alone; those that depend on the state belong in the
// refresh methods. The function runs at once and again on each language change, so widgets it
// captures must live as long as the view.
void HomeView::_bindText(std::function<void()> apply)
{
    apply();
    _staticTexts.append(std::move(apply));
}

void HomeView::_retranslate()
{
    for (const auto &apply : std::as_const(_staticTexts))
        apply();
    refreshNow();
    // Headers and rows read their texts when painted.
    _missionList->update();
    _localList->update();
}

// ---- Keyboard -------------------------------------------------------------------------------

void HomeView::_installShortcuts()
{
    // scope is the widget the key is tied to and, for WidgetWithChildrenShortcut, the area that
    // must hold the focus. The object name uses the portable key text, such as "shortcut:F5",
    // which does not vary with the platform.
    auto add = [this](const QKeySequence &keys, QWidget *scope, Qt::ShortcutContext context, auto action) {
        auto *shortcut = new QShortcut(keys, scope);
        shortcut->setObjectName(QStringLiteral("shortcut:") + keys.toString(QKeySequence::PortableText));
        shortcut->setContext(context);
        connect(shortcut, &QShortcut::activated, this, action);
        return shortcut;
    };
    add(kRefreshKey, this, Qt::WindowShortcut, [this] { _refreshFocusedPanel(); });
    add(kRefreshAltKey, this, Qt::WindowShortcut, [this] { _refreshFocusedPanel(); });
    add(kSettingsKey, this, Qt::WindowShortcut, [this] {
        if (_state)
            runDetached(_state->_showSettingsDialog(), QStringLiteral("[UI] Settings dialog failed"));
    });
    add(kGuideKey, this, Qt::WindowShortcut, [this] {
        if (_state)
            runDetached(_state->_showConnectionHelpDialog(), QStringLiteral("[UI] Connection guide failed"));
    });
    // Quitting goes through the window's close, so an open details dialog and the adb server
    // are handled exactly as when the window's close button is pressed.
    add(kQuitKey, this, Qt::WindowShortcut, [this] { window()->close(); });
    // Delete acts on the local list only while it has the focus: the key must never reach a
    // mission the user is not looking at.
    add(kDeleteKey, _localList, Qt::WidgetWithChildrenShortcut, [this] {
        // With no local mission chosen there is nothing to delete, and the optional must not be
        // read.
        if (!_state || !_state->_selectedLocalMission)
            return;
        runDetached(_state->_deleteLocalMission(*_state->_selectedLocalMission), QStringLiteral("[UI] Local delete failed"));
    });
}

// The focus decides what F5 means: the local panel rescans the folder, the device panel reloads
// missions, anything else looks for devices. Each branch asks the rule that also enables the
// matching button, so the key cannot do what the greyed button forbids.
void HomeView::_refreshFocusedPanel()
{
    if (!_state)
        return;
    const QWidget *focus = QApplication::focusWidget();
    const HomePageState &s = *_state;
    if (focus && _localPanel->isAncestorOf(focus)) {
        if (refreshLocalEnabled(s))
            runDetached(_state->_scanLocalMissions(), QStringLiteral("[UI] Local folder scan failed"));
        // Leaves even when the refresh is not enabled, so a key meant for this panel does not fall
        // through to a device search.
        return;
    }
    if (focus && _devicePanel->isAncestorOf(focus)) {
        if (refreshMissionsEnabled(s))
            runDetached(_state->_loadMissionsForSelectedDevice(true), QStringLiteral("[UI] Mission load failed"));
        return;
    }
    // The toolbar, or nothing in particular: look for devices again.
    if (refreshDevicesEnabled(s))
        runDetached(_state->_onRefreshPressed(), QStringLiteral("[UI] Device refresh failed"));
}

// ---- Toolbar ----------------------------------------------------------------------------

QWidget *HomeView::_buildToolbar()
{
    // Builds each toolbar control whatever the mode; _refreshToolbar then shows, hides and enables
    // them. Tooltips that depend on the state are not bound here but written there.
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setFixedHeight(72);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(6);

    _logo = new QToolButton(bar);
    _logo->setObjectName(QStringLiteral("logo"));
    _logo->setAutoRaise(true);
    _logo->setIcon(QIcon(logoPixmap(40)));
    _logo->setIconSize(QSize(40, 40));
    _logo->setFixedSize(48, 48);
    _bindText([this] { _logo->setToolTip(trKey(QStringLiteral("about"))); });
    _logo->setCursor(Qt::PointingHandCursor);
    connect(_logo, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_showNativeAboutPanel(), QStringLiteral("[UI] About dialog failed"));
    });
    row->addWidget(_logo);
    row->addSpacing(4);

    _refreshDevices = iconButton(bar, IconKind::refresh, theme::kOnSurface, QStringLiteral("refreshDevices"));
    _bindText([this] { _refreshDevices->setToolTip(withShortcut(trKey(QStringLiteral("refreshDevices")), kRefreshKey)); });
    connect(_refreshDevices, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_onRefreshPressed(), QStringLiteral("[UI] Device refresh failed"));
    });
    row->addWidget(_refreshDevices);

    // Two pages in one place of fixed size: a choice list and a read-only box. Switching between
    // them does not move the buttons beside them.
    _picker = new QStackedWidget(bar);
    _picker->setFixedSize(300, 40);
    _pickerCombo = new QComboBox(_picker);
    _pickerCombo->setObjectName(QStringLiteral("devicePicker"));
    _bindText([this] { _pickerCombo->setPlaceholderText(trKey(QStringLiteral("selectDevice"))); });
    _pickerCombo->setFixedHeight(40);
    // activated comes from a user's pick and not from setCurrentIndex, so a refresh that moves the
    // index does not choose a device.
    connect(_pickerCombo, &QComboBox::activated, this, &HomeView::_onPickerActivated);
    auto *single = new ElidedLabel(_picker);
    single->setObjectName(QStringLiteral("singleDeviceBox"));
    single->setFixedHeight(40);
    single->setIndent(6);
    single->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; border-radius: 8px; padding: 0 6px; }")
                              .arg(color(theme::kOutline).name()));
    _pickerSingle = single;
    _picker->addWidget(_pickerCombo);
    _picker->addWidget(_pickerSingle);
    row->addWidget(_picker);

    _mtpIndicator = iconButton(bar, IconKind::errorFilled, 0xFFE53935, QStringLiteral("mtpUnreadable"));
    _bindText([this] { _mtpIndicator->setToolTip(trKey(QStringLiteral("mtpNotReadableShort"))); });
    connect(_mtpIndicator, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_showSelectedMtpReadabilityInfo(), QStringLiteral("[UI] USB readability info failed"));
    });
    row->addWidget(_mtpIndicator);

    _connectedIndicator = iconButton(bar, IconKind::checkCircle, 0xFF43A047, QStringLiteral("connected"));
    _connectedIndicator->setCursor(Qt::ArrowCursor);
    // A status light, not a control: Tab passes it by.
    _connectedIndicator->setFocusPolicy(Qt::NoFocus);
    row->addWidget(_connectedIndicator);

    _djiFlyIndicator = iconButton(bar, IconKind::errorOutline, 0xFFFFB300, QStringLiteral("djiFly"));
    connect(_djiFlyIndicator, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_showDjiFlyStateDialog(), QStringLiteral("[UI] DJI Fly dialog failed"));
    });
    row->addWidget(_djiFlyIndicator);

    row->addStretch(1);
    _buildFindControls(bar, row);

    _helpButton = iconButton(bar, IconKind::helpOutline, theme::kOnSurface, QStringLiteral("connectionHelp"));
    _bindText([this] { _helpButton->setToolTip(withShortcut(trKey(QStringLiteral("connectionHelp")), kGuideKey)); });
    connect(_helpButton, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_showConnectionHelpDialog(), QStringLiteral("[UI] Connection guide failed"));
    });
    row->addWidget(_helpButton);

    _logToggle = iconButton(bar, IconKind::visibility, theme::kOnSurface, QStringLiteral("logToggle"));
    connect(_logToggle, &QToolButton::clicked, this, [this] {
        if (!_state)
            return;
        // Flips the flag and announces it; the console itself appears or goes in the refresh that
        // follows.
        _state->_showLogs = !_state->_showLogs;
        Q_EMIT _state->changed();
    });
    row->addWidget(_logToggle);

    // Settings and the guide are reachable in both modes, not only through the About dialog.
    _menuButton = iconButton(bar, IconKind::menu, theme::kOnSurface, QStringLiteral("mainMenu"));
    _menuButton->setPopupMode(QToolButton::InstantPopup);
    _menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto *menu = new QMenu(_menuButton);
    menu->setObjectName(QStringLiteral("mainMenuPopup"));
    // Created without text; the bound function below fills in all three items, now and after a
    // language change.
    QAction *settings = menu->addAction(QString());
    settings->setObjectName(QStringLiteral("menuSettings"));
    connect(settings, &QAction::triggered, this, [this] {
        if (_state)
            runDetached(_state->_showSettingsDialog(), QStringLiteral("[UI] Settings dialog failed"));
    });
    QAction *help = menu->addAction(QString());
    help->setObjectName(QStringLiteral("menuConnectionHelp"));
    connect(help, &QAction::triggered, this, [this] {
        if (_state)
            runDetached(_state->_showConnectionHelpDialog(), QStringLiteral("[UI] Connection guide failed"));
    });
    menu->addSeparator();
    QAction *about = menu->addAction(QString());
    about->setObjectName(QStringLiteral("menuAbout"));
    connect(about, &QAction::triggered, this, [this] {
        if (_state)
            runDetached(_state->_showNativeAboutPanel(), QStringLiteral("[UI] About dialog failed"));
    });
    _bindText([this, settings, help, about] {
        _menuButton->setToolTip(trKey(QStringLiteral("mainMenu")));
        // The text after the tab is drawn as the item's key.
        settings->setText(trKey(QStringLiteral("settings")) + QLatin1Char('\t')
                          + kSettingsKey.toString(QKeySequence::NativeText));
        help->setText(trKey(QStringLiteral("connectionHelp")) + QLatin1Char('\t')
                      + kGuideKey.toString(QKeySequence::NativeText));
        about->setText(trKey(QStringLiteral("about")));
    });
    // setMenu does not take ownership; the menu lives through its parent, the button.
    _menuButton->setMenu(menu);
    row->addWidget(_menuButton);

    // F5 and Ctrl+R (see _installShortcuts) look for devices in both modes, also while the button
    // is hidden in smart mode, unless a mission panel has the focus: then they refresh that panel.
    return bar;
}

bool HomeView::pickerIsReadOnlyBox() const
{
    return _picker->currentWidget() == _pickerSingle;
}

void HomeView::_refreshToolbar()
{
    const HomePageState &s = *_state;
    _refreshDevices->setVisible(showRefreshDevices(s));
    _refreshDevices->setEnabled(refreshDevicesEnabled(s));
    _refreshPicker();

    // The unreadable warning outranks the connected tick, so the two indicators do not show
    // together.
    const bool unreadable = showSelectedMtpUnreadableIndicator(s);
    _mtpIndicator->setVisible(unreadable);
    _connectedIndicator->setVisible(!unreadable && showSelectedConnectedIndicator(s));
    _connectedIndicator->setToolTip(trKey(selectedConnectedTooltipKey(s)));
    const bool fly = showDjiFlyStateIndicator(s);
    _djiFlyIndicator->setVisible(fly);
    // Icon and tooltip are written only while the indicator shows; a state other than open gets
    // the help icon and the cannot-verify text.
    if (fly) {
        const bool open = s._djiFlyCheckState == DjiFlyCheckState::open;
        _djiFlyIndicator->setIcon(open ? _flyOpenIcon : _flyUnknownIcon);
        _djiFlyIndicator->setToolTip(trKey(open ? QStringLiteral("djiFlyDetectedOpen")
                                                : QStringLiteral("djiFlyStateCannotVerify")));
    }

    const bool nerd = showNerdControls(s);
    _helpButton->setVisible(nerd);
    _logToggle->setVisible(nerd);
    // The icon stands for what a press will do: the hide icon while the logs are switched on, the
    // show icon while they are off.
    _logToggle->setIcon(s._showLogs ? _hideLogsIcon : _showLogsIcon);
    _logToggle->setToolTip(trKey(s._showLogs ? QStringLiteral("hideLogs") : QStringLiteral("showLogs")));
}

void HomeView::_refreshPicker()
{
    const HomePageState &s = *_state;
    // The picker lists the devices in the order this function gives, and _onPickerActivated reads
    // the same function, so a row number stands for the same device in both.
    const QList<Device> devices = devicesForCurrentMode(s);
    const std::optional<Device> shown = dropdownSelectedDevice(s, devices);
    // A single device is a read-only box only while it is the chosen one: after the chosen phone
    // went away the remaining device must still be choosable.
    if (devices.size() == 1 && (shown || !(s._disconnectedDevice && !s._selectedDevice))) {
        // With one device and no choice made, its label is shown here unless a chosen one was
        // lost: _disconnectedDevice set and _selectedDevice empty leads to the list instead.
        const Device &d = shown ? *shown : devices.first();
        static_cast<ElidedLabel *>(_pickerSingle)->setFullText(pickerLabel(s, d));
        _picker->setCurrentWidget(_pickerSingle);
        return;
    }
    _picker->setCurrentWidget(_pickerCombo);
    QStringList keys;
    QStringList labels;
    QList<bool> attention;
    for (const Device &d : devices) {
        keys.append(HomePageState::_deviceKey(d));
        labels.append(pickerLabel(s, d));
        attention.append(s._deviceStateFor(d) != DeviceState::ready);
    }
    // Clearing and filling moves the current index in between, and listeners should not see those
    // steps. The blocker lasts until the method returns.
    const QSignalBlocker blocker(_pickerCombo);
    // Rebuilds when the devices or their order changed. If just a label differs, the item is
    // edited in place, so the list is not emptied and refilled on each refresh.
    if (keys != _pickerKeys || labels.size() != _pickerCombo->count()) {
        _pickerCombo->clear();
        _pickerCombo->addItems(labels);
        _pickerKeys = keys;
    } else {
        for (int i = 0; i < labels.size(); ++i) {
            if (_pickerCombo->itemText(i) != labels[i])
                _pickerCombo->setItemText(i, labels[i]);
        }
    }
    for (int i = 0; i < attention.size(); ++i)
        _pickerCombo->setItemIcon(i, attention[i] ? _attentionIcon : QIcon());
    // -1 means no current item, and the combo box then shows its placeholder.
    _pickerCombo->setCurrentIndex(shown ? static_cast<int>(keys.indexOf(HomePageState::_deviceKey(*shown))) : -1);
    _pickerCombo->setEnabled(pickerEnabled(s));
}

void HomeView::_onPickerActivated(int index)
{
    if (!_state)
        return;
    const QList<Device> devices = devicesForCurrentMode(*_state);
    // The device list may have become shorter since the combo box was filled, so the row is
    // checked against the present list.
    if (index < 0 || index >= devices.size())
        return;
    chooseDevice(*_state, devices.at(index));
}

// ---- Update banner ----------------------------------------------------------------------

QWidget *HomeView::_buildUpdateBanner()
{
    _banner = new QWidget(this);
    _banner->setObjectName(QStringLiteral("updateBanner"));
    _banner->setAttribute(Qt::WA_StyledBackground, true);
    auto *row = new QHBoxLayout(_banner);
    row->setContentsMargins(16, 8, 8, 8);
    auto *text = new ClickableLabel(_banner);
    text->setWordWrap(true);
    text->setCursor(Qt::PointingHandCursor);
    text->onClick = [this] {
        if (_state)
            runDetached(_state->_showUpdateDetails(), QStringLiteral("[UI] Update details failed"));
    };
    _bannerText = text;
    QFont font = _bannerText->font();
    font.setWeight(QFont::DemiBold);
    _bannerText->setFont(font);
    row->addWidget(_bannerText, 1);
    _bannerClose = new QToolButton(_banner);
    _bannerClose->setAutoRaise(true);
    _bannerClose->setFixedSize(28, 28);
    _bannerClose->setIconSize(QSize(16, 16));
    _bindText([this] { _bannerClose->setToolTip(trKey(QStringLiteral("closeUpdateBanner"))); });
    connect(_bannerClose, &QToolButton::clicked, this, [this] {
        if (_state)
            _state->_dismissUpdateBanner();
    });
    row->addWidget(_bannerClose);
    _banner->hide();
    return _banner;
}

// Three looks: an optional update is blue with a close button, a mandatory one is orange, and a
// mandatory one already accepted is red with black text. The optional text names just the new
// version, the mandatory one the current version too.
void HomeView::_refreshBanner()
{
    const HomePageState &s = *_state;
    if (!s._availableUpdate) {
        _banner->hide();
        return;
    }
    const UpdateInfo &update = *s._availableUpdate;
    QColor background, foreground;
    if (!update.mandatory) {
        background = QColor(0x4F, 0xA8, 0xE8);
        foreground = Qt::white;
        _bannerText->setText(trKey(QStringLiteral("updateBannerOptional"), {{QStringLiteral("version"), update.latestVersion}}));
    } else {
        // Accepting holds for one version: when the latest version changes, the strings differ and
        // the banner returns to its unaccepted look.
        const bool acknowledged = s._acceptedMandatoryUpdateVersion == update.latestVersion;
        background = acknowledged ? QColor(0xD3, 0x2F, 0x2F) : QColor(0xF5, 0x7C, 0x00);
        foreground = acknowledged ? Qt::black : Qt::white;
        _bannerText->setText(trKey(QStringLiteral("mandatoryUpdateBanner"),
                                   {{QStringLiteral("currentVersion"), bannerCurrentVersion(s)},
                                    {QStringLiteral("version"), update.latestVersion}}));
    }
    const QString style = QStringLiteral("#updateBanner { background: %1; } QLabel { color: %2; }")
                              .arg(background.name(), foreground.name());
    // Style sheets are costly to apply and the view refreshes often: only on a change of colours.
    if (_banner->styleSheet() != style) {
        // A new banner has an empty style sheet, so the first update takes this branch and also
        // gets its close icon, which is drawn in the text colour.
        _banner->setStyleSheet(style);
        _bannerClose->setIcon(drawnIcon(IconKind::close, foreground, 16));
    }
    _bannerClose->setVisible(!update.mandatory);
    _banner->show();
}

// ---- Panels -----------------------------------------------------------------------------

namespace {
// The rounded card a mission list sits on. The list is made inside it (not moved in later):
// moving a built list under a widget with a style sheet restyles every widget in it again.
QFrame *card(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("missionCard"));
    // The selector by object name keeps the background and rounding to the frame; a rule without a
    // selector would also apply to the widgets inside it.
    frame->setStyleSheet(QStringLiteral("#missionCard { background: %1; border-radius: 12px; }")
                             .arg(color(theme::kSurfaceContainerLow).name()));
    auto *layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 6, 0, 6);
    return frame;
}
} // namespace

// The header's buttons start tasks on the state, and the list is connected through callbacks
// instead of signals, since some must return a value: a preview, a date text or a name. Each
// callback looks at _state at the time of the call and copes with a null one.
QWidget *HomeView::_buildDeviceMissionsPanel()
{
    auto *panel = new QWidget(this);
    _devicePanel = panel;
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(14, 10, 10, 12);
    column->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->setSpacing(4);
    auto *deviceTitle = panelTitle(QString(), panel);
    _bindText([deviceTitle] { deviceTitle->setText(trKey(QStringLiteral("deviceMissions"))); });
    header->addWidget(deviceTitle);
    header->addSpacing(6);
    _refreshMissions = iconButton(panel, IconKind::refresh, theme::kOnSurface, QStringLiteral("refreshMissions"));
    _bindText([this] { _refreshMissions->setToolTip(withShortcut(trKey(QStringLiteral("refreshMission")), kRefreshKey)); });
    connect(_refreshMissions, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_loadMissionsForSelectedDevice(true), QStringLiteral("[UI] Mission load failed"));
    });
    header->addWidget(_refreshMissions);
    _sendToLocal = iconButton(panel, IconKind::arrowRight, theme::kPrimary, QStringLiteral("sendToLocal"));
    _bindText([this] { _sendToLocal->setToolTip(trKey(QStringLiteral("sendToLocalAdd"))); });
    connect(_sendToLocal, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_sendSelectedDeviceMissionToLocalMissionsAdd(), QStringLiteral("[UI] Download failed"));
    });
    header->addWidget(_sendToLocal);
    _backupDevice = iconButton(panel, IconKind::copy, theme::kOnSurface, QStringLiteral("backupDevice"));
    _bindText([this] { _backupDevice->setToolTip(trKey(QStringLiteral("backupDevice"))); });
    connect(_backupDevice, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_backupSelectedDevice(), QStringLiteral("[UI] Backup failed"));
    });
    header->addWidget(_backupDevice);
    _backupProgress = new QProgressBar(panel);
    _backupProgress->setObjectName(QStringLiteral("backupProgress"));
    _backupProgress->setMaximumWidth(180);
    _backupProgress->setMaximumHeight(16);
    _backupProgress->setTextVisible(true);
    _backupProgress->setVisible(false);
    header->addWidget(_backupProgress);
    header->addSpacing(6);
    _busyRing = new ProgressRing(16, 2, panel);
    header->addWidget(_busyRing);
    header->addStretch(1);
    column->addLayout(header);

    QFrame *missionCard = card(panel);
    _missionList = new MissionList(missionCard);
    missionCard->layout()->addWidget(_missionList);
    _missionList->loadPreview = [this](const Mission &m, QSize pixelSize) {
        return _state ? _state->_devicePreviewTile(m, pixelSize) : TileFuture();
    };
    _missionList->releasePreview = [this](const Mission &m) {
        if (_state)
            _state->_releaseDevicePreviewTile(m);
    };
    _missionList->formatDate = [this](const QDateTime &t) { return _state ? _state->_formatDate(t) : QString(); };
    _missionList->nameOf = [this](const Mission &m) { return _state ? _state->_deviceMissionName(m) : std::nullopt; };
    // A local mission dropped on a device mission is the send of that mission over that one:
    // the same gates and confirmation as the send button.
    _missionList->onLocalMissionDropped = [this](const QString &localPath, const Mission &target) {
        if (!_state)
            return;
        // The drag hands over just a path, so the mission is looked up among the present ones. If
        // it is gone from the list, the drop does nothing.
        for (const LocalMission &local : std::as_const(_state->_localMissions)) {
            if (local.path != localPath)
                continue;
            // Both selections are set and announced before the send starts, so that the lists can
            // mark the pair concerned.
            _state->_selectedMission = target;
            _state->_selectedLocalMission = local;
            Q_EMIT _state->changed();
            runDetached(_state->_sendLocalMissionToSelectedDevice(local), QStringLiteral("[UI] Send by drag and drop failed"));
            return;
        }
    };
    _missionList->onSelect = [this](const Mission &m) {
        if (!_state)
            return;
        // The click is not marked in the list from here: the selection goes to the state and comes
        // back through setState in _refreshPanels.
        _state->_selectedMission = m;
        Q_EMIT _state->changed();
    };
    _missionList->onContextMenu = [this](const Mission &m, QPoint position) {
        if (_state)
            _state->_showMissionContextMenu(m, position);
    };
    _missionList->onDetails = [this](const Mission &m) {
        if (_state)
            runDetached(_state->_showDeviceMissionDetails(m), QStringLiteral("[UI] Mission details failed"));
    };
    _missionList->onAdviceAction = [this] {
        if (_state)
            runDetached(_state->_showConnectionHelpDialog(), QStringLiteral("[UI] Connection guide failed"));
    };
    column->addWidget(missionCard, 1);
    return panel;
}

// A mirror of the device panel: the header is pushed to the right and its send button stands on
// the inner side, towards the device list.
QWidget *HomeView::_buildLocalMissionsPanel()
{
    auto *panel = new QWidget(this);
    _localPanel = panel;
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(10, 10, 14, 12);
    column->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->setSpacing(4);
    header->addStretch(1);
    _sendToDevice = iconButton(panel, IconKind::arrowLeft, theme::kPrimary, QStringLiteral("sendToDevice"));
    _bindText([this] { _sendToDevice->setToolTip(trKey(QStringLiteral("sendToDeviceOverwrite"))); });
    connect(_sendToDevice, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_sendSelectedLocalMissionToDevice(), QStringLiteral("[UI] Send to device failed"));
    });
    header->addWidget(_sendToDevice);
    _refreshLocal = iconButton(panel, IconKind::refresh, theme::kOnSurface, QStringLiteral("refreshLocal"));
    _bindText([this] { _refreshLocal->setToolTip(withShortcut(trKey(QStringLiteral("refreshLocalMissions")), kRefreshKey)); });
    connect(_refreshLocal, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_scanLocalMissions(), QStringLiteral("[UI] Local folder scan failed"));
    });
    header->addWidget(_refreshLocal);
    _browse = iconButton(panel, IconKind::folderOpen, theme::kOnSurface, QStringLiteral("browseLocal"));
    _bindText([this] { _browse->setToolTip(trKey(QStringLiteral("changeMissionsFolder"))); });
    connect(_browse, &QToolButton::clicked, this, [this] {
        if (_state)
            runDetached(_state->_browseLocalFolder(), QStringLiteral("[UI] Folder picker failed"));
    });
    header->addWidget(_browse);
    header->addSpacing(6);
    _localTitle = panelTitle(QString(), panel);
    _bindText([this] { _localTitle->setText(trKey(QStringLiteral("localMissions"))); });
    header->addWidget(_localTitle);
    column->addLayout(header);

    QFrame *localCard = card(panel);
    _localList = new LocalMissionList(localCard);
    localCard->layout()->addWidget(_localList);
    _localList->onDeviceMissionDropped = [this](const QString &kmzPath) {
        if (!_state)
            return;
        // As with drops on the other list, the path is the identity; kmzPath is also what names
        // the selected mission in _refreshPanels. A path that matches no present mission ends the
        // loop without effect.
        for (const Mission &m : std::as_const(_state->_missions)) {
            if (m.kmzPath == kmzPath) {
                runDetached(_state->_downloadMissionKmz(m), QStringLiteral("[UI] Download by drag and drop failed"));
                return;
            }
        }
    };
    _localList->onFilesDropped = [this](const QStringList &files) {
        if (_state)
            runDetached(_state->_importLocalKmzFiles(files), QStringLiteral("[UI] Copying dropped missions failed"));
    };
    _localList->loadPreview = [this](const LocalMission &m, QSize pixelSize) {
        return _state ? _state->_localPreviewTile(m, pixelSize) : TileFuture();
    };
    _localList->releasePreview = [this](const LocalMission &m) {
        if (_state)
            _state->_releaseLocalPreviewTile(m);
    };
    _localList->formatDate = [this](const QDateTime &t) { return _state ? _state->_formatDate(t) : QString(); };
    _localList->onSelect = [this](const LocalMission &m) {
        if (!_state)
            return;
        _state->_selectedLocalMission = m;
        Q_EMIT _state->changed();
    };
    _localList->onContextMenu = [this](const LocalMission &m, QPoint position) {
        if (_state)
            _state->_showLocalMissionContextMenu(m, position);
    };
    _localList->onChooseFolder = [this] {
        if (_state)
            runDetached(_state->_browseLocalFolder(), QStringLiteral("[UI] Folder picker failed"));
    };
    _localList->onDetails = [this](const LocalMission &m) {
        if (_state)
            runDetached(_state->_showLocalMissionDetails(m), QStringLiteral("[UI] Mission details failed"));
    };
    column->addWidget(localCard, 1);
    return panel;
}

// Works out both panels afresh from the state. The filter and the sort order are single values
// there, so both lists get the same.
void HomeView::_refreshPanels()
{
    const HomePageState &s = *_state;
    // Reading a mission for its details takes a moment on a slow device.
    if (s._isLoadingMissionDetails)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
    _refreshMissions->setEnabled(refreshMissionsEnabled(s));
    _sendToLocal->setEnabled(sendToLocalEnabled(s));
    // A backup needs a source, a target folder and a quiet device: it is refused while another
    // runs or missions are loading. _canBackUpSelectedDevice is asked last, so it runs with a
    // device chosen.
    _backupDevice->setEnabled(s._selectedDevice && s._localFolderPath && !s._isBackingUp && !s._isLoadingMissions
                              && s._canBackUpSelectedDevice());
    _backupProgress->setVisible(s._isBackingUp);
    if (s._isBackingUp) {
        // Until the device has said how many missions it holds the bar only shows that work is
        // going on ("0/0" would read as "nothing to back up").
        const bool counted = s._backupTotal > 0;
        // A range of 0 to 0 makes QProgressBar show a busy mark without an amount. With 3 of 12
        // missions done the range is 0 to 12 and the value 3, so the bar is a quarter full.
        _backupProgress->setRange(0, counted ? s._backupTotal : 0);
        _backupProgress->setValue(counted ? s._backupDone : 0);
        _backupProgress->setTextVisible(counted);
        _backupProgress->setFormat(trKey(QStringLiteral("backupProgress"),
                                         {{QStringLiteral("done"), QString::number(s._backupDone)},
                                          {QStringLiteral("total"), QString::number(s._backupTotal)}}));
    }
    _busyRing->setVisible(devicePanelBusy(s));
    // The first match wins: the state's own advice, then a failed scan of the chosen device, then
    // a missing connection. The failure is tied to a device key, so choosing another device does
    // not show it. No match leaves the message unset.
    std::optional<QString> emptyMessage;
    const std::optional<QString> advice = s._deviceAdviceText();
    // A running scan counts as not yet knowing, so the connection steps do not appear while
    // devices are still being looked for.
    const bool nothingPlugged = !s._selectedDevice && !s._selectedPendingDevice && s._devices.isEmpty()
                                && s._pendingDevices.isEmpty() && !advice && !s._isScanningDevices;
    if (advice)
        emptyMessage = advice;
    else if (s._selectedDevice && s._missionScanFailedKey == s._deviceKey(*s._selectedDevice))
        emptyMessage = trKey(s._missionScanNeedsTrust ? QStringLiteral("iosTrustNeeded") : QStringLiteral("missionScanFailed"),
                             {{QStringLiteral("device"), s._selectedDevice->name}});
    else if (!showSelectedConnectedIndicator(s)
             // An iPhone never shows the connected tick, yet one without missions is connected all the same.
             && !(s._selectedDevice && s._selectedDevice->connectionType == ConnectionType::iosAfc))
        emptyMessage = trKey(QStringLiteral("connectDeviceToViewMissions"));
    _missionList->setFilter(s._missionFilterText);
    _missionList->setSortOrder(s._missionSortOrder);
    _localList->setFilter(s._missionFilterText);
    _localList->setSortOrder(s._missionSortOrder);
    // Writing the same text back while the user types would move the cursor to the end and drop
    // the undo history.
    if (_search->text() != s._missionFilterText)
        _search->setText(s._missionFilterText);
    _sortPicker->setCurrentIndex(_sortPicker->findData(missionSortOrderName(s._missionSortOrder)));
    // The selected mission is passed by its path. The call comes before showAdvice, which adds the
    // guidance when nothing is plugged in and the list is empty.
    _missionList->setState(s._missions, s._isLoadingMissions, emptyMessage,
                           s._selectedMission ? std::optional<QString>(s._selectedMission->kmzPath) : std::nullopt);
    // With nothing plugged in, the empty list teaches the three ways to connect.
    if (nothingPlugged && s._missions.isEmpty() && !s._isLoadingMissions)
        _missionList->showAdvice(connectionStepsText(), trKey(QStringLiteral("connectGuideLink")));

    _sendToDevice->setEnabled(sendToDeviceEnabled(s));
    _refreshLocal->setEnabled(refreshLocalEnabled(s));
    const bool hasFolder = s._localFolderPath && !s._localFolderPath->isEmpty();
    _localTitle->setToolTip(hasFolder ? *s._localFolderPath : trKey(QStringLiteral("noLocalFolder")));
    _localList->setState(s._localMissions,
                         s._selectedLocalMission ? std::optional<QString>(s._selectedLocalMission->path) : std::nullopt);
    // Waits for the startup to complete, because a folder that is simply not set yet would bring
    // up the notice too early.
    if (!hasFolder && s._startupComplete && s._localMissions.isEmpty())
        _localList->showNoFolder(trKey(QStringLiteral("noLocalFolder")), trKey(QStringLiteral("chooseFolder")));
}

// ---- Find and sort ----------------------------------------------------------------------

void HomeView::_buildFindControls(QWidget *bar, QHBoxLayout *row)
{
    _search = new QLineEdit(bar);
    _search->setObjectName(QStringLiteral("missionSearch"));
    _search->setClearButtonEnabled(true);
    _search->setFixedHeight(40);
    _search->setMinimumWidth(160);
    _search->setMaximumWidth(320);
    row->addWidget(_search, 1);
    auto *sortLabel = new QLabel(bar);
    row->addWidget(sortLabel);
    _sortPicker = new QComboBox(bar);
    _sortPicker->setObjectName(QStringLiteral("missionSort"));
    _sortPicker->setFixedHeight(40);
    // The items carry the order's name as data and start without text. The bound function below
    // fills the texts by position, 0 date, 1 name, 2 waypoints, so a new order must be added in
    // both places at the same position.
    for (MissionSortOrder order : {MissionSortOrder::date, MissionSortOrder::name, MissionSortOrder::waypoints})
        _sortPicker->addItem(QString(), missionSortOrderName(order));
    sortLabel->setBuddy(_sortPicker);
    row->addWidget(_sortPicker);
    _bindText([this, sortLabel] {
        _search->setPlaceholderText(trKey(QStringLiteral("searchMissions")));
        _search->setAccessibleName(trKey(QStringLiteral("searchMissions")));
        sortLabel->setText(trKey(QStringLiteral("sortMissionsBy")));
        _sortPicker->setItemText(0, trKey(QStringLiteral("sortByDate")));
        _sortPicker->setItemText(1, trKey(QStringLiteral("sortByName")));
        _sortPicker->setItemText(2, trKey(QStringLiteral("sortByWaypoints")));
    });
    // Filtering as the user types: the lists rebuild from the rows they hold, no device work.
    connect(_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        // Also runs when a refresh writes the field. The circle ends there: the text then equals
        // the state's, and _refreshPanels does not write it again.
        if (_state)
            _state->_setMissionFilterText(text);
    });
    connect(_sortPicker, &QComboBox::activated, this, [this](int index) {
        if (!_state)
            return;
        if (const auto order = parseMissionSortOrder(_sortPicker->itemData(index).toString()))
            _state->_setMissionSortOrder(*order);
    });
    auto *find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        _search->setFocus(Qt::ShortcutFocusReason);
        _search->selectAll();
    });
    // Escape in the field empties it, so every mission is back at once.
    auto *clear = new QShortcut(QKeySequence(Qt::Key_Escape), _search);
    // Limited to the field itself, so Escape keeps its usual meaning elsewhere. Clearing emits
    // textChanged, which carries the empty filter to the state.
    clear->setContext(Qt::WidgetShortcut);
    connect(clear, &QShortcut::activated, _search, &QLineEdit::clear);
    row->addSpacing(8);
}

// ---- Log console ------------------------------------------------------------------------

QWidget *HomeView::_buildLogConsole()
{
    _logConsole = new QWidget(this);
    _logConsole->setObjectName(QStringLiteral("logConsole"));
    _logConsole->setAttribute(Qt::WA_StyledBackground, true);
    _logConsole->setStyleSheet(QStringLiteral("#logConsole { background: black; }"
                                              "QToolButton { color: #e0e0e0; border: none; padding: 2px 6px; }"
                                              "QToolButton:disabled { color: #6a6a6a; }"
                                              "QToolButton:hover { background: #222; border-radius: 4px; }"));
    _logConsole->setFixedHeight(150);
    auto *column = new QVBoxLayout(_logConsole);
    column->setContentsMargins(10, 4, 10, 4);
    column->setSpacing(2);
    auto *header = new QHBoxLayout;
    auto *title = new QLabel(_logConsole);
    _bindText([title] { title->setText(trKey(QStringLiteral("logs"))); });
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 0.85);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setStyleSheet(QStringLiteral("color: #d0d0d0;"));
    header->addWidget(title);
    header->addSpacing(8);
    // Makes a header button with text and binds that text to the language. The key is captured by
    // copy because the bound function outlives this call.
    auto textButton = [this](IconKind kind, const QString &key, const QString &name) {
        auto *button = new QToolButton(_logConsole);
        button->setObjectName(name);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIcon(drawnIcon(kind, QColor(0xE0, 0xE0, 0xE0), 14));
        button->setIconSize(QSize(14, 14));
        _bindText([button, key] { button->setText(trKey(key)); });
        return button;
    };
    _copyLogs = textButton(IconKind::copy, QStringLiteral("copyLogs"), QStringLiteral("copyLogs"));
    connect(_copyLogs, &QToolButton::clicked, this, [this] {
        if (!_state || !_ui)
            return;
        // Copies the state's lines, not the view's model, which _refreshLogs leaves untouched
        // while the console is hidden.
        _ui->setClipboardText(_state->_uiLogLines.join(QLatin1Char('\n')));
        if (isVisible())
            _ui->showMessageBar(trKey(QStringLiteral("logsCopied")), MessageKind::success);
    });
    header->addWidget(_copyLogs);
    _clearLogs = textButton(IconKind::clear, QStringLiteral("clear"), QStringLiteral("clearLogs"));
    connect(_clearLogs, &QToolButton::clicked, this, [this] {
        if (!_state)
            return;
        // The model is not touched here; the refresh after changed finds no lines left and empties
        // it.
        _state->_uiLogLines.clear();
        Q_EMIT _state->changed();
    });
    header->addWidget(_clearLogs);
    header->addStretch(1);
    column->addLayout(header);

    _logModel = new QStringListModel(this);
    _logView = new QListView(_logConsole);
    _logView->setModel(_logModel);
    // The view measures one row and uses its height for the rest, which keeps a long log quick;
    // rows must therefore all be equally high.
    _logView->setUniformItemSizes(true);
    _logView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _logView->setSelectionMode(QAbstractItemView::NoSelection);
    _logView->setFrameShape(QFrame::NoFrame);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(12 * 0.75); // 12 logical pixels
    // Set after the point size and replaces it, as QFont holds one of the two; the text size thus
    // does not follow the screen's point scaling.
    mono.setPixelSize(12);
    _logView->setFont(mono);
    _logView->setStyleSheet(QStringLiteral("QListView { background: black; color: white; }"));
    column->addWidget(_logView, 1);
    return _logConsole;
}

// Brings the model up to the state's lines with little work: nothing when equal, new rows when the
// log grew, a full reset otherwise. While the console is hidden the model is left behind and
// catches up at the next visible refresh.
void HomeView::_refreshLogs()
{
    const HomePageState &s = *_state;
    const bool visible = showLogConsole(s);
    _logDivider->setVisible(visible);
    _logConsole->setVisible(visible);
    const bool hasLines = !s._uiLogLines.isEmpty();
    _copyLogs->setEnabled(hasLines);
    _clearLogs->setEnabled(hasLines);
    if (!visible)
        return;
    const QStringList &lines = s._uiLogLines;
    QStringList current = _logModel->stringList();
    if (current == lines)
        return;
    QScrollBar *bar = _logView->verticalScrollBar();
    // Read before rows are added, since they raise the maximum. With a maximum of 99, a value of
    // 97 or more counts as the end.
    const bool atBottom = bar->value() >= bar->maximum() - 2;
    const int have = static_cast<int>(current.size());
    // The log mostly grows at its end: add the new lines instead of rebuilding the list.
    const bool appended = have > 0 && lines.size() > have && current.first() == lines.first()
        && current.last() == lines.at(have - 1);
    // A model of a, b and lines a, b, c match at both ends of the old part, so just c is added. If
    // the log dropped its oldest line, as in b, c, d, the first lines differ and the list is
    // reset.
    if (appended) {
        const int add = static_cast<int>(lines.size()) - have;
        // insertRows makes empty rows, which the loop then fills; setData alone cannot write past
        // the end.
        _logModel->insertRows(have, add);
        for (int i = 0; i < add; ++i)
            _logModel->setData(_logModel->index(have + i), lines.at(have + i));
    } else {
        _logModel->setStringList(lines);
    }
    // Follows the new lines only if the view stood at the end before, so that reading further up
    // is not interrupted by a jump to the bottom.
    if (atBottom)
        _logView->scrollToBottom();
}

// ---- Status bar -------------------------------------------------------------------------

QWidget *HomeView::_buildStatusBar()
{
    _statusBar = new QWidget(this);
    _statusBar->setObjectName(QStringLiteral("statusBar"));
    _statusBar->setFixedHeight(28);
    auto *row = new QHBoxLayout(_statusBar);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(18);
    _statusDevices = new QLabel(_statusBar);
    _statusMissions = new QLabel(_statusBar);
    _statusLocal = new QLabel(_statusBar);
    _statusPath = new ElidedLabel(_statusBar);
    // The four labels share one look, a tenth smaller than their normal font: 10 points become 9.
    for (QLabel *label : {_statusDevices, _statusMissions, _statusLocal, _statusPath}) {
        QFont f = label->font();
        f.setPointSizeF(f.pointSizeF() * 0.9);
        label->setFont(f);
        label->setStyleSheet(QStringLiteral("color: %1;").arg(color(theme::kOnSurfaceVariant).name()));
    }
    row->addWidget(_statusDevices);
    row->addWidget(_statusMissions);
    row->addWidget(_statusLocal);
    // The path takes the space left over and is cut to fit; the three counts get no stretch.
    row->addWidget(_statusPath, 1);
    return _statusBar;
}

// Fills the texts even while the bar is hidden, so they are right when it appears. Without a
// folder the path reads "-".
void HomeView::_refreshStatus()
{
    const HomePageState &s = *_state;
    const bool visible = showNerdControls(s);
    _statusDivider->setVisible(visible);
    _statusBar->setVisible(visible);
    _statusDevices->setText(trKey(QStringLiteral("devicesCount"), {{QStringLiteral("count"), s._devices.size()}}));
    _statusMissions->setText(trKey(QStringLiteral("missionsCount"), {{QStringLiteral("count"), s._missions.size()}}));
    _statusLocal->setText(trKey(QStringLiteral("localCount"), {{QStringLiteral("count"), s._localMissions.size()}}));
    static_cast<ElidedLabel *>(_statusPath)
        ->setFullText(trKey(QStringLiteral("localPath"),
                            {{QStringLiteral("path"), s._localFolderPath ? *s._localFolderPath : QStringLiteral("-")}}));
}

} // namespace zelvo
