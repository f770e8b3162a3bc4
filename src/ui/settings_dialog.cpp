/*
 * Builds the modal settings dialog from a model of current values and callbacks, and lets a
 * coroutine wait until it is closed. The constructor creates the controls and sets their starting
 * values, then a separate pass fills in the translated texts and runs again whenever the locale
 * changes. A user's choice is written to the dialog's own model copy and handed to the matching
 * callback at once, so closing has nothing left to save. Callbacks may be empty and are checked
 * before each call. The switches are hand-painted buttons, placed in rows where a click beside the
 * switch also toggles it.
 */
#include "ui/settings_dialog.h"

#include "app/detached_task.h"
#include "core/l10n/app_localizations.h"
#include "ui/icons.h"
#include "ui/theme_colors.h"
#include "ui/ui_texts.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QCoro/QCoroSignal>

namespace zelvo {

// ---- Switch -------------------------------------------------------------------------------

SwitchButton::SwitchButton(QWidget *parent) : QAbstractButton(parent)
{
    // Being checkable, the base class flips the state on click or Space and emits toggled; this
    // class only has to paint the result.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize SwitchButton::sizeHint() const
{
    return QSize(52, 32);
}

// Everything is derived from the current rect and the button's state, so nothing is cached between
// paints.
void SwitchButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the 2 pixel outline, which is centred on the track's edge, and for
    // the focus ring outside it. At the hinted 52 by 32 the track is 48 by 28 and its radius 14.
    const QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
    const qreal radius = track.height() / 2;
    const bool on = isChecked();
    QColor trackColor = QColor::fromRgba(on ? theme::kPrimary : theme::kSurfaceContainerHighest);
    QColor thumbColor = QColor::fromRgba(on ? theme::kOnPrimary : theme::kOutline);
    if (!isEnabled()) {
        trackColor.setAlphaF(0.38f);
        thumbColor.setAlphaF(0.38f);
    }
    p.setPen(on ? Qt::NoPen : QPen(QColor::fromRgba(theme::kOutline), 2));
    p.setBrush(trackColor);
    p.drawRoundedRect(track, radius, radius);
    // The thumb grows when on: a track 28 high gives a diameter of 20 when on and 14 when off. Its
    // centre sits one radius in from the track's end, at x 36 when on and x 16 when off for the
    // hinted size.
    const qreal thumb = on ? track.height() - 8 : track.height() - 14;
    const qreal cx = on ? track.right() - radius : track.left() + radius;
    p.setPen(Qt::NoPen);
    p.setBrush(thumbColor);
    p.drawEllipse(QPointF(cx, track.center().y()), thumb / 2, thumb / 2);
    // The ring is drawn last, around the track, so keyboard users can see which switch Space will
    // toggle.
    if (hasFocus()) {
        p.setPen(QPen(QColor::fromRgba(theme::kPrimary), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius + 2, radius + 2);
    }
}

// ---- Dialog -------------------------------------------------------------------------------

namespace {

QLabel *subtitle(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    label->setFont(f);
    // name() yields the colour as #rrggbb without alpha, a form the style sheet accepts.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(theme::kOnSurfaceVariant).name()));
    return label;
}

QLabel *rowTitle(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    QFont f = label->font();
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    return label;
}

// A switch row: title and explanation on the left, the switch on the right. The labels name the
// switch for screen readers and a click on them toggles it, as on a phone's settings page.
class SwitchRow : public QWidget {
public:
    // The three pointers are output parameters: the row creates the widgets and stores them in the
    // caller's variables, so the dialog can set texts and connect signals later. As children of
    // the row they are destroyed with it.
    SwitchRow(QLabel *&title, QLabel *&body, SwitchButton *&toggle, QWidget *parent) : QWidget(parent)
    {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 6, 0, 6);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        title = rowTitle(this);
        body = subtitle(this);
        texts->addWidget(title);
        texts->addWidget(body);
        row->addLayout(texts, 1);
        toggle = new SwitchButton(this);
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        title->setBuddy(toggle);
        _toggle = toggle;
    }

protected:
    // Plain labels ignore mouse events, so a release over the texts travels up to this row.
    // click() goes through the button's normal path, emitting toggled just as a direct click does,
    // and it does nothing while the switch is disabled.
    void mouseReleaseEvent(QMouseEvent *) override { _toggle->click(); }

private:
    SwitchButton *_toggle;
};

// Opens tall enough to show every setting at once; scrolls only when the screen is too short.
class FittingScrollArea : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    // Raises the base class's hint, which Qt caps at a modest size, to the content's height, but
    // to no more than three quarters of the screen's available height. With 1000 pixels available,
    // content 600 high asks for 600 and content 900 high asks for 750. The base hint remains the
    // lower bound.
    QSize sizeHint() const override
    {
        QSize hint = QScrollArea::sizeHint();
        if (!widget())
            return hint;
        const QWidget *content = widget();
        // Wrapped labels get taller as they get narrower, so the height is asked for the width the
        // content has now; the plain size hint is used only when height does not depend on width.
        int height = (content->hasHeightForWidth() ? content->heightForWidth(content->width()) : content->sizeHint().height())
                     + 2 * frameWidth();
        if (const QScreen *s = screen())
            height = std::min(height, s->availableGeometry().height() * 3 / 4);
        hint.setHeight(std::max(hint.height(), height));
        return hint;
    }
};

} // namespace

SettingsDialog::SettingsDialog(SettingsDialogModel model, QWidget *parent)
    : ZelvoDialog(parent), _model(std::move(model))
{
    setObjectName(QStringLiteral("settings"));
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    _title = new QLabel(this);
    setWindowTitle(trKey(QStringLiteral("settings")));
    ZelvoDialog::frame(this, layout, _title);
    layout->addWidget(_title);

    auto *scroll = new FittingScrollArea(this);
    // Its controls take the focus; the area itself only scrolls when the screen is short.
    scroll->setFocusPolicy(Qt::NoFocus);
    ZelvoDialog::fitOnOpen(scroll);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    // At least this wide; it takes the dialog's width so the controls line up with the buttons.
    content->setMinimumWidth(420);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto *modeRow = new QHBoxLayout;
    _modeLabel = rowTitle(content);
    modeRow->addWidget(_modeLabel);
    _info = new QToolButton(content);
    _info->setObjectName(QStringLiteral("smartModeInfo"));
    _info->setAutoRaise(true);
    _info->setIcon(drawnIcon(IconKind::helpOutline, QColor::fromRgba(theme::kOnSurfaceVariant), 18));
    _info->setIconSize(QSize(18, 18));
    _info->setCursor(Qt::PointingHandCursor);
    // The model is read at click time through this, not copied into the lambda.
    connect(_info, &QToolButton::clicked, this, [this] {
        if (_model.showSmartModeInfo)
            _model.showSmartModeInfo();
    });
    modeRow->addWidget(_info);
    modeRow->addStretch(1);
    column->addLayout(modeRow);
    _mode = new QComboBox(content);
    _mode->setObjectName(QStringLiteral("mode"));
    // The texts stay empty until _retranslate fills them by index, so the order smart, nerd must
    // match there and in setCurrentIndex below. The item data identifies the mode whatever the
    // language.
    _mode->addItem(QString(), QStringLiteral("smart"));
    _mode->addItem(QString(), QStringLiteral("nerd"));
    _mode->setCurrentIndex(_model.smartMode ? 0 : 1);
    _modeLabel->setBuddy(_mode);
    // activated is emitted for user choices only, so setting the index from code never runs the
    // callback. It also fires when the current entry is picked again.
    connect(_mode, &QComboBox::activated, this, &SettingsDialog::_onModeChosen);
    column->addWidget(_mode);
    column->addSpacing(8);

    column->addWidget(new SwitchRow(_autoUsbTitle, _autoUsbBody, _autoUsb, content));
    _autoUsb->setObjectName(QStringLiteral("autoUsbRefresh"));
    // Set before toggled is connected, because that signal also fires for changes made from code;
    // otherwise opening the dialog would report the stored value back as a new choice. The
    // switches below follow the same order.
    _autoUsb->setChecked(_model.autoUsbRefresh);
    connect(_autoUsb, &SwitchButton::toggled, this, [this](bool on) {
        _model.autoUsbRefresh = on;
        if (_model.setAutoUsbRefresh)
            _model.setAutoUsbRefresh(on);
    });
    column->addWidget(new SwitchRow(_subfoldersTitle, _subfoldersBody, _subfolders, content));
    _subfolders->setObjectName(QStringLiteral("includeLocalMissionSubfolders"));
    _subfolders->setChecked(_model.includeSubfolders);
    connect(_subfolders, &SwitchButton::toggled, this, [this](bool on) {
        _model.includeSubfolders = on;
        if (_model.setIncludeSubfolders)
            _model.setIncludeSubfolders(on);
    });
    column->addWidget(new SwitchRow(_nameBandTitle, _nameBandBody, _nameBand, content));
    _nameBand->setObjectName(QStringLiteral("writeMissionNameOnPreview"));
    _nameBand->setChecked(_model.writeNameOnPreview);
    connect(_nameBand, &SwitchButton::toggled, this, [this](bool on) {
        _model.writeNameOnPreview = on;
        if (_model.setWriteNameOnPreview)
            _model.setWriteNameOnPreview(on);
    });
    column->addWidget(new SwitchRow(_usageEventsTitle, _usageEventsBody, _usageEvents, content));
    _usageEvents->setObjectName(QStringLiteral("usageEvents"));
    // Without availability the switch shows off and is disabled, but the model's own usageEvents
    // value is left as it was, since nothing is connected yet.
    _usageEvents->setChecked(_model.usageEventsAvailable && _model.usageEvents);
    _usageEvents->setEnabled(_model.usageEventsAvailable);
    connect(_usageEvents, &SwitchButton::toggled, this, [this](bool on) {
        _model.usageEvents = on;
        if (_model.setUsageEvents)
            _model.setUsageEvents(on);
    });
    column->addSpacing(8);

    _languageLabel = rowTitle(content);
    column->addWidget(_languageLabel);
    _language = new QComboBox(content);
    _language->setObjectName(QStringLiteral("language"));
    // The first entry stands for following the system: _retranslate names it and _onLanguageChosen
    // turns its data into nullopt. It must stay at index 0.
    _language->addItem(QString(), QString());
    for (const QString &code : AppLocalizations::supportedLanguageCodes())
        _language->addItem(AppLocalizations::languageFlag(code) + QLatin1Char(' ') + AppLocalizations::languageName(code), code);
    // findData returns -1 for a code that is not in the list, and the clamp then shows the system
    // entry. The model keeps the unknown code until the user chooses something.
    const int current = _model.localeCode ? _language->findData(*_model.localeCode) : 0;
    _language->setCurrentIndex(std::max(0, current));
    _languageLabel->setBuddy(_language);
    connect(_language, &QComboBox::activated, this, &SettingsDialog::_onLanguageChosen);
    column->addWidget(_language);
    column->addStretch(1);
    scroll->setWidget(content);
    // The horizontal bar is off, so content wider than the viewport could not be reached; the
    // extra 24 pixels leave space for a vertical scroll bar beside the content's minimum width.
    scroll->setMinimumWidth(420 + 24);
    layout->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _close = new QPushButton(this);
    _close->setObjectName(QStringLiteral("close"));
    _close->setDefault(true);
    connect(_close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(_close);
    layout->addLayout(buttons);

    // By default Tab follows creation order, which would visit the info button before the mode
    // box. Each call places the second widget after the first, so the chain has to be built from
    // front to back.
    setTabOrder(_mode, _info);
    setTabOrder(_info, _autoUsb);
    setTabOrder(_autoUsb, _subfolders);
    setTabOrder(_subfolders, _nameBand);
    setTabOrder(_nameBand, _usageEvents);
    setTabOrder(_usageEvents, _language);
    setTabOrder(_language, _close);
    _mode->setFocus();

    // Must come after all controls exist, as it writes to each of them without null checks.
    _retranslate();
    connect(LocaleNotifier::instance(), &LocaleNotifier::changed, this, &SettingsDialog::_retranslate);
}

// Replaces texts only and leaves selections and switch states alone, so a language change while
// the dialog is open loses nothing and triggers no setting callback.
void SettingsDialog::_retranslate()
{
    const QString title = trKey(QStringLiteral("settings"));
    setWindowTitle(title);
    _title->setText(title);
    _modeLabel->setText(trKey(QStringLiteral("mode")));
    _info->setToolTip(trKey(QStringLiteral("smartModeInfoTooltip")));
    _info->setAccessibleName(trKey(QStringLiteral("smartModeInfoTooltip")));
    _mode->setItemText(0, trKey(QStringLiteral("smart")));
    _mode->setItemText(1, trKey(QStringLiteral("nerd")));
    _mode->setAccessibleName(trKey(QStringLiteral("mode")));
    _autoUsbTitle->setText(trKey(QStringLiteral("autoUsbRefresh")));
    _autoUsbBody->setText(trKey(QStringLiteral("autoUsbRefreshBody")));
    _autoUsb->setAccessibleName(trKey(QStringLiteral("autoUsbRefresh")));
    _autoUsb->setAccessibleDescription(trKey(QStringLiteral("autoUsbRefreshBody")));
    _subfoldersTitle->setText(trKey(QStringLiteral("includeLocalMissionSubfolders")));
    _subfoldersBody->setText(trKey(QStringLiteral("includeLocalMissionSubfoldersBody")));
    _subfolders->setAccessibleName(trKey(QStringLiteral("includeLocalMissionSubfolders")));
    _subfolders->setAccessibleDescription(trKey(QStringLiteral("includeLocalMissionSubfoldersBody")));
    _nameBandTitle->setText(trKey(QStringLiteral("writeMissionNameOnPreview")));
    _nameBandBody->setText(trKey(QStringLiteral("writeMissionNameOnPreviewBody")));
    _nameBand->setAccessibleName(trKey(QStringLiteral("writeMissionNameOnPreview")));
    _nameBand->setAccessibleDescription(trKey(QStringLiteral("writeMissionNameOnPreviewBody")));
    _usageEventsTitle->setText(trKey(QStringLiteral("usageEvents")));
    _usageEventsBody->setText(_model.usageEventsAvailable
                                  ? trKey(QStringLiteral("usageEventsBody")) + QLatin1Char(' ')
                                        + trKey(QStringLiteral("usageEventsServer"), {{QStringLiteral("server"), _model.usageEventsServer}})
                                  : trKey(QStringLiteral("usageEventsNoServer")));
    _usageEvents->setAccessibleName(trKey(QStringLiteral("usageEvents")));
    // Reads back the label set just above, so the screen reader hears whichever variant is shown;
    // keep this after that setText.
    _usageEvents->setAccessibleDescription(_usageEventsBody->text());
    _languageLabel->setText(trKey(QStringLiteral("language")));
    _language->setAccessibleName(trKey(QStringLiteral("language")));
    _language->setItemText(0, QStringLiteral("🌐 ") + trKey(QStringLiteral("systemDefault")));
    _close->setText(trKey(QStringLiteral("close")));
}

void SettingsDialog::_onModeChosen(int index)
{
    // Decided by item data rather than the visible text, which changes with the language. Any data
    // other than smart counts as nerd.
    const bool smart = _mode->itemData(index).toString() == QStringLiteral("smart");
    _model.smartMode = smart;
    if (_model.setSmartMode)
        _model.setSmartMode(smart);
}

void SettingsDialog::_onLanguageChosen(int index)
{
    const QString code = _language->itemData(index).toString();
    _model.localeCode = code.isEmpty() ? std::nullopt : std::optional<QString>(code);
    // The callback returns a task, started detached so this slot returns without waiting and the
    // dialog stays usable while the language changes.
    if (_model.setLocaleCode)
        runDetached(_model.setLocaleCode(_model.localeCode), QStringLiteral("[UI] Language change failed"));
}

QCoro::Task<void> runSettingsDialog(QWidget *parent, SettingsDialogModel model)
{
    // The dialog can be destroyed with its parent while the coroutine is suspended; the QPointer
    // then becomes null and the check after the wait skips the dead object.
    QPointer<SettingsDialog> dialog = new SettingsDialog(std::move(model), parent);
    // open() shows the dialog and returns at once, unlike exec(), which would run a nested event
    // loop. The wait is done by the co_await on finished, which is emitted however the dialog is
    // accepted or rejected.
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    // The coroutine may resume from within the dialog's own finished signal, so deletion is left
    // to the event loop instead of destroying the sender during its emission.
    if (dialog)
        dialog->deleteLater();
}

} // namespace zelvo
