#pragma once
// The main window's content: toolbar, update banner, the two mission panels, and in nerd mode the
// log console and status bar. It keeps no state: everything is read from the home controller
// after each change (several changes in one turn of the event loop give one refresh).

#include <QIcon>
#include <QList>

#include <functional>

#include <QPointer>
#include <QWidget>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QStackedWidget;
class QStringListModel;
class QToolButton;

namespace zelvo {

class HomePageState;
class HomeUi;
class LocalMissionList;
class MissionList;
class ProgressRing;

class HomeView : public QWidget {
    Q_OBJECT
public:
    // The view keeps both pointers but notices the destruction of state only; ui must stay alive
    // for as long as the view uses it.
    HomeView(HomePageState *state, HomeUi *ui, QWidget *parent = nullptr);
    ~HomeView() override;

    // Applies the controller's state now (normally done once per event-loop turn after changes).
    void refreshNow();

    // The controls, by role (tests and the window's own wiring).
    QToolButton *logoButton() const { return _logo; }
    QToolButton *refreshDevicesButton() const { return _refreshDevices; }
    QComboBox *devicePicker() const { return _pickerCombo; }
    QLabel *singleDeviceBox() const { return _pickerSingle; }
    bool pickerIsReadOnlyBox() const;
    QToolButton *mtpUnreadableIndicator() const { return _mtpIndicator; }
    QToolButton *connectedIndicator() const { return _connectedIndicator; }
    QToolButton *djiFlyIndicator() const { return _djiFlyIndicator; }
    QToolButton *connectionHelpButton() const { return _helpButton; }
    QToolButton *logToggleButton() const { return _logToggle; }
    // Settings, Connection help and About, in both interface modes.
    QToolButton *menuButton() const { return _menuButton; }
    QWidget *updateBanner() const { return _banner; }
    QLabel *updateBannerText() const { return _bannerText; }
    QToolButton *updateBannerClose() const { return _bannerClose; }
    QToolButton *refreshMissionsButton() const { return _refreshMissions; }
    QToolButton *sendToLocalButton() const { return _sendToLocal; }
    QToolButton *backupDeviceButton() const { return _backupDevice; }
    QToolButton *sendToDeviceButton() const { return _sendToDevice; }
    QToolButton *refreshLocalButton() const { return _refreshLocal; }
    QToolButton *browseButton() const { return _browse; }
    QLabel *localTitle() const { return _localTitle; }
    ProgressRing *busyRing() const { return _busyRing; }
    MissionList *missionList() const { return _missionList; }
    LocalMissionList *localMissionList() const { return _localList; }
    QWidget *logConsole() const { return _logConsole; }
    QToolButton *copyLogsButton() const { return _copyLogs; }
    QToolButton *clearLogsButton() const { return _clearLogs; }
    QWidget *statusBar() const { return _statusBar; }
    QLabel *statusDevices() const { return _statusDevices; }
    QLabel *statusPath() const { return _statusPath; }
    // Finding and ordering the missions of both lists (Ctrl+F puts the cursor in the search field).
    QLineEdit *searchField() const { return _search; }
    QComboBox *sortPicker() const { return _sortPicker; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *_buildToolbar();
    QWidget *_buildUpdateBanner();
    // The search field and the sort picker, in the toolbar's row.
    void _buildFindControls(QWidget *bar, QHBoxLayout *row);
    QWidget *_buildDeviceMissionsPanel();
    QWidget *_buildLocalMissionsPanel();
    QWidget *_buildLogConsole();
    QWidget *_buildStatusBar();
    void _scheduleRefresh();
    void _refreshToolbar();
    void _refreshPicker();
    void _refreshBanner();
    void _refreshPanels();
    void _refreshLogs();
    void _refreshStatus();
    // Sets a text now and again whenever the display language changes.
    void _bindText(std::function<void()> apply);
    void _retranslate();
    void _onPickerActivated(int index);
    void _installShortcuts();
    void _placeMessageBar();
    void _refreshFocusedPanel();

    QPointer<HomePageState> _state;
    HomeUi *_ui = nullptr;
    bool _refreshQueued = false;
    QStringList _pickerKeys;
    QList<std::function<void()>> _staticTexts;
    QIcon _flyOpenIcon, _flyUnknownIcon, _hideLogsIcon, _showLogsIcon, _attentionIcon;

    QWidget *_messageBar = nullptr;
    QWidget *_devicePanel = nullptr;
    QWidget *_localPanel = nullptr;
    QToolButton *_logo = nullptr;
    QToolButton *_refreshDevices = nullptr;
    QStackedWidget *_picker = nullptr;
    QComboBox *_pickerCombo = nullptr;
    QLabel *_pickerSingle = nullptr;
    QToolButton *_mtpIndicator = nullptr;
    QToolButton *_connectedIndicator = nullptr;
    QToolButton *_djiFlyIndicator = nullptr;
    QToolButton *_helpButton = nullptr;
    QToolButton *_logToggle = nullptr;
    QToolButton *_menuButton = nullptr;
    QWidget *_banner = nullptr;
    QLabel *_bannerText = nullptr;
    QToolButton *_bannerClose = nullptr;
    QToolButton *_refreshMissions = nullptr;
    QToolButton *_sendToLocal = nullptr;
    QToolButton *_backupDevice = nullptr;
    QProgressBar *_backupProgress = nullptr;
    ProgressRing *_busyRing = nullptr;
    MissionList *_missionList = nullptr;
    QToolButton *_sendToDevice = nullptr;
    QToolButton *_refreshLocal = nullptr;
    QToolButton *_browse = nullptr;
    QLabel *_localTitle = nullptr;
    LocalMissionList *_localList = nullptr;
    QWidget *_logDivider = nullptr;
    QWidget *_logConsole = nullptr;
    QToolButton *_copyLogs = nullptr;
    QToolButton *_clearLogs = nullptr;
    QListView *_logView = nullptr;
    QStringListModel *_logModel = nullptr;
    QWidget *_statusDivider = nullptr;
    QWidget *_statusBar = nullptr;
    QLabel *_statusDevices = nullptr;
    QLabel *_statusMissions = nullptr;
    QLabel *_statusLocal = nullptr;
    QLabel *_statusPath = nullptr;
    QLineEdit *_search = nullptr;
    QComboBox *_sortPicker = nullptr;
};

} // namespace zelvo
