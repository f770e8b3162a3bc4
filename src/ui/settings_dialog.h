#pragma once
// The settings dialog: interface mode, USB auto-refresh, local subfolders and language. It keeps
// its own copy of the values and applies every change at once; there is no apply or cancel.

#include "app/home_ui.h"
#include "ui/general_dialogs.h"

#include <QAbstractButton>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace zelvo {

// An on/off switch in the Material manner (track and thumb), keyboard-operable like a check box.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class SettingsDialog : public ZelvoDialog {
    Q_OBJECT
public:
    SettingsDialog(SettingsDialogModel model, QWidget *parent);

    const SettingsDialogModel &values() const { return _model; }
    QComboBox *modeCombo() const { return _mode; }
    QToolButton *smartModeInfoButton() const { return _info; }
    SwitchButton *autoUsbRefreshSwitch() const { return _autoUsb; }
    SwitchButton *subfoldersSwitch() const { return _subfolders; }
    SwitchButton *nameBandSwitch() const { return _nameBand; }
    SwitchButton *usageEventsSwitch() const { return _usageEvents; }
    QComboBox *languageCombo() const { return _language; }
    QPushButton *closeButton() const { return _close; }

private:
    void _retranslate();
    void _onModeChosen(int index);
    void _onLanguageChosen(int index);

    SettingsDialogModel _model;
    QLabel *_modeLabel = nullptr;
    QToolButton *_info = nullptr;
    QComboBox *_mode = nullptr;
    QLabel *_autoUsbTitle = nullptr;
    QLabel *_autoUsbBody = nullptr;
    SwitchButton *_autoUsb = nullptr;
    QLabel *_subfoldersTitle = nullptr;
    QLabel *_subfoldersBody = nullptr;
    SwitchButton *_subfolders = nullptr;
    QLabel *_nameBandTitle = nullptr;
    QLabel *_nameBandBody = nullptr;
    SwitchButton *_nameBand = nullptr;
    QLabel *_usageEventsTitle = nullptr;
    QLabel *_usageEventsBody = nullptr;
    SwitchButton *_usageEvents = nullptr;
    QLabel *_languageLabel = nullptr;
    QComboBox *_language = nullptr;
    QPushButton *_close = nullptr;
    QLabel *_title = nullptr;
};

// Shows the dialog over parent and completes when it closes.
QCoro::Task<void> runSettingsDialog(QWidget *parent, SettingsDialogModel model);

} // namespace zelvo
