/*
 * Shows messages, dialogs, the folder picker and the context menu as widgets over one window. A
 * single message bar serves timed notices, notices with an action and lasting failures:
 * showMessageBar resets it to a plain timed notice, and the other two call it first and then add
 * their own buttons and timing. The dialog, folder and menu calls are coroutines that open their
 * widget without blocking, suspend until it signals that it is closing, and then read the result
 * and delete it. They hold the widget in a QPointer, because it is a child of the window and may
 * be gone when they resume.
 */
#include "ui/widget_home_ui.h"

#include "ui/general_dialogs.h"
#include "ui/settings_dialog.h"
#include "app/home_texts.h"
#include "ui/dialog_blocks.h"
#include "ui/mission_details_dialog.h"
#include "ui/theme_colors.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QDesktopServices>
#include <QPushButton>
#include <QUrl>
#include <QTimer>
#include <QVBoxLayout>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>

namespace zelvo {

// Builds the bar once, hidden, with its three buttons and its timer as children, so all of them
// end with the window. Later calls only change texts, colours and visibility.
WidgetHomeUi::WidgetHomeUi(QWidget *window) : _window(window)
{
    auto *bar = new QWidget(window);
    bar->setObjectName(QStringLiteral("messageBar"));
    // Drawn by its style sheet (rounded), floating over the window's content.
    bar->setAttribute(Qt::WA_StyledBackground, true);
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 10, 16, 10);
    auto *label = new QLabel(bar);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    // Failures that must be read stay until dismissed and keep their technical text one click away.
    auto *details = new QPushButton(bar);
    details->setObjectName(QStringLiteral("messageBarDetails"));
    details->setFlat(true);
    auto *dismiss = new QPushButton(bar);
    dismiss->setObjectName(QStringLiteral("messageBarDismiss"));
    dismiss->setFlat(true);
    auto *action = new QPushButton(bar);
    action->setObjectName(QStringLiteral("messageBarAction"));
    action->setFlat(true);
    action->hide();
    layout->addWidget(action);
    layout->addWidget(details);
    layout->addWidget(dismiss);
    details->hide();
    dismiss->hide();
    QObject::connect(dismiss, &QPushButton::clicked, bar, &QWidget::hide);
    QObject::connect(details, &QPushButton::clicked, bar, [this] { _showFailureDetails(); });
    QObject::connect(action, &QPushButton::clicked, bar, [this, bar] {
        // The callback is copied and the bar hidden before it runs. The callback may show a new
        // message, which clears _barAction while it is still executing, and hiding afterwards
        // would remove that new message.
        const auto run = _barAction;
        bar->hide();
        if (run)
            run();
    });
    _barActionButton = action;
    _barDetailsButton = details;
    _barDismissButton = dismiss;
    bar->hide();
    auto *timer = new QTimer(bar);
    // Single shot, and starting it again replaces the running countdown, so a new message gets its
    // full time whatever was left of the previous one.
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, bar, &QWidget::hide);
    _bar = bar;
    _barLabel = label;
    _barTimer = timer;
}

QWidget *WidgetHomeUi::messageBarWidget() const
{
    return _bar;
}

// Puts the bar back to a plain notice whatever it showed before, then starts its timer. Since it
// also hides the buttons and drops the old callback, the variants with buttons have to call it
// before they set up their own.
void WidgetHomeUi::showMessageBar(const QString &text, MessageKind kind)
{
    if (!_bar)
        return;
    const QRgb background = kind == MessageKind::failure ? theme::kErrorContainer : theme::kInverseSurface;
    const QRgb foreground = kind == MessageKind::failure ? theme::kOnErrorContainer : theme::kInverseOnSurface;
    _bar->setStyleSheet(QStringLiteral("#messageBar { background: %1; border-radius: 6px; } QLabel { color: %2; }")
                            .arg(QColor::fromRgba(background).name(), QColor::fromRgba(foreground).name()));
    _barLabel->setText(text);
    // A button left from an earlier message would act on something the new text does not mention,
    // so all three are hidden and the stored callback is released.
    _barActionButton->hide();
    _barAction = nullptr;
    _barDetailsButton->hide();
    _barDismissButton->hide();
    _bar->show();
    _bar->raise();
    // 2 s (3 s for a failure) suits a short message; a long one (a backup summary with its
    // folder) gets reading time, about 50 ms a character, up to 10 s.
    const int base = kind == MessageKind::failure ? 3000 : 2000;
    // For a notice, 30 characters give 1500 ms, raised to 2000; 100 give 5000; 300 give 15000, cut
    // to 10000. The inner max keeps the upper bound from falling below the lower one, which
    // std::clamp requires.
    _barTimer->start(std::clamp(static_cast<int>(text.size()) * 50, base, std::max(base, 10000)));
}

// Shows a timed message with one button. The time is the longer of the message's own and 8 s: a
// short notice goes from 2 s to 8 s, while a 200-character one keeps its 10 s. A click hides the
// bar and runs the action; if the time runs out first, the action is not run.
void WidgetHomeUi::showMessageBarWithAction(const QString &text, MessageKind kind, const QString &actionLabel,
                                            std::function<void()> action)
{
    if (!_bar)
        return;
    // Has to come first, as it hides the action button and clears _barAction.
    showMessageBar(text, kind);
    // The cast relies on the constructor having stored a QPushButton here.
    auto *button = static_cast<QPushButton *>(_barActionButton.data());
    button->setText(actionLabel);
    // The action reads as a link in the bar's own colours, not as a dark button on a light bar.
    const QRgb foreground = kind == MessageKind::failure ? theme::kOnErrorContainer : theme::kInversePrimary;
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; font-weight: 700; "
                                         "padding: 4px 10px; } QPushButton:hover { text-decoration: underline; }")
                              .arg(QColor::fromRgba(foreground).name()));
    _barAction = std::move(action);
    button->show();
    // Time to reach the button.
    _barTimer->start(std::max(_barTimer->interval(), 8000));
}

// fromLocalFile gives a file URL whatever the text looks like, so a path is not interpreted as a
// web address.
void WidgetHomeUi::openLocalFolder(const QString &path)
{
    // A folder this program made: a local path, never an address from outside.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// Shows a failure that stays until it is dismissed or another message replaces it. The details
// button appears only when there is technical text to show.
void WidgetHomeUi::showFailure(const QString &text, const QString &details)
{
    if (!_bar)
        return;
    showMessageBar(text, MessageKind::failure);
    // showMessageBar has just started the timer, which would hide the bar after a few seconds.
    _barTimer->stop();
    // Kept until the next failure, because the details dialog is built only when its button is
    // clicked.
    _barDetails = details;
    auto *detailsButton = static_cast<QPushButton *>(_barDetailsButton.data());
    auto *dismissButton = static_cast<QPushButton *>(_barDismissButton.data());
    detailsButton->setText(trKey(QStringLiteral("details")));
    dismissButton->setText(trKey(QStringLiteral("dismiss")));
    const QString style = QStringLiteral("QPushButton { color: %1; font-weight: 600; padding: 4px 10px; }")
                              .arg(QColor::fromRgba(theme::kOnErrorContainer).name());
    detailsButton->setStyleSheet(style);
    dismissButton->setStyleSheet(style);
    detailsButton->setVisible(!details.isEmpty());
    dismissButton->show();
}

// The dismiss button marks a lasting failure, since only showFailure shows it. isVisibleTo(_bar)
// asks whether the button is hidden within the bar, so the test also works while the window itself
// is not on screen.
void WidgetHomeUi::dismissFailure()
{
    // Only a failure that waits for the user; short messages end by themselves.
    if (_bar && _barDismissButton && _barDismissButton->isVisibleTo(_bar))
        _bar->hide();
}

// Opens the technical text of the latest failure in a dialog that deletes itself on closing.
// open() returns at once, so nothing here waits for the user.
void WidgetHomeUi::_showFailureDetails()
{
    auto *dialog = new QDialog(_window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("failureDetails"));
    dialog->setWindowTitle(trKey(QStringLiteral("failureDetailsTitle")));
    dialog->setMinimumSize(640, 320);
    auto *layout = new QVBoxLayout(dialog);
    auto *text = new QPlainTextEdit(_barDetails, dialog);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setCursorWidth(0);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    layout->addWidget(text);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *copy = new QPushButton(trKey(QStringLiteral("copyLogs")), dialog);
    auto *close = new QPushButton(trKey(QStringLiteral("close")), dialog);
    // Captures its own copy of the text, so the button copies what this dialog displays even if a
    // later failure replaces _barDetails.
    QObject::connect(copy, &QPushButton::clicked, dialog, [details = _barDetails] {
        QApplication::clipboard()->setText(details);
    });
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(copy);
    row->addWidget(close);
    layout->addLayout(row);
    dialog->open();
}

// Builds a dialog from the request, waits for it to finish and returns the chosen action's id with
// the checkbox state. The id stays empty when the dialog closes without one of its closing
// buttons. The request is taken by value so that it lives in the coroutine's frame while the
// dialog is open.
QCoro::Task<DialogAnswer> WidgetHomeUi::showDialog(DialogRequest request)
{
    QPointer<QDialog> dialog = new ZelvoDialog(_window, request.barrierDismissible);
    // The checkbox is read after the dialog has closed, so closing must not delete it;
    // deleteLater() below does that instead.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setObjectName(request.kind);
    dialog->setWindowTitle(request.title);
    dialog->setModal(true);
    // A missing or non-numeric width converts to 0 and leaves the minimum width alone.
    if (const int width = request.extra.value(QStringLiteral("width")).toInt(); width > 0)
        dialog->setMinimumWidth(width);
    auto *layout = new QVBoxLayout(dialog);
    auto *title = new QLabel(request.title, dialog);
    ZelvoDialog::frame(dialog, layout, title);
    layout->addWidget(title);
    QLabel *body = nullptr;
    // A live dialog gets a body label even if its status is still empty, because the label is
    // handed to bindLiveDialog below. For other dialogs without body text the pointer stays null.
    if (!request.body.isEmpty() || request.live) {
        body = new QLabel(request.live ? request.live->status : request.body, dialog);
        body->setObjectName(QStringLiteral("body"));
        body->setWordWrap(true);
        body->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(body);
    }
    const QString linkUrl = request.extra.value(QStringLiteral("linkUrl")).toString();
    if (!linkUrl.isEmpty()) {
        // Without a label of its own, the link shows its address. Clicking it calls the request's
        // callback and leaves the dialog open.
        auto *link = new QPushButton(request.extra.value(QStringLiteral("linkLabel"), linkUrl).toString(), dialog);
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setStyleSheet(QStringLiteral("text-decoration: underline; text-align: left"));
        auto onLink = request.onLinkActivated;
        QObject::connect(link, &QPushButton::clicked, dialog, [onLink, linkUrl] {
            if (onLink)
                onLink(linkUrl);
        });
        layout->addWidget(link, 0, Qt::AlignLeft);
    }
    addGeneralDialogContent(dialog, layout, request);
    if (!request.cards.isEmpty()) {
        auto *cards = new QHBoxLayout;
        const bool arrowLeft = request.extra.value(QStringLiteral("arrow")).toString() == QStringLiteral("left");
        for (const DialogCard &card : request.cards) {
            // The count is still 0 at the first card, so arrows stand only between cards: two
            // cards get one arrow, three get two.
            if (arrowLeft && cards->count() > 0) {
                // Points from the right card (the source) to the left one (the destination).
                auto *arrow = new QLabel(QStringLiteral("\u2190"), dialog);
                QFont arrowFont = arrow->font();
                arrowFont.setPointSizeF(arrowFont.pointSizeF() * 3);
                arrow->setFont(arrowFont);
                arrow->setAlignment(Qt::AlignCenter);
                cards->addWidget(arrow);
            }
            auto *column = new QVBoxLayout;
            auto *caption = new QLabel(card.title, dialog);
            caption->setStyleSheet(QStringLiteral("font-weight: bold"));
            column->addWidget(caption);
            column->addWidget(buildPreviewCardBox(card, dialog));
            if (!card.subtitle.isEmpty()) {
                auto *sub = new QLabel(card.subtitle, dialog);
                sub->setObjectName(QStringLiteral("cardSubtitle"));
                sub->setWordWrap(true);
                column->addWidget(sub);
            }
            cards->addLayout(column);
        }
        layout->addLayout(cards);
    }
    // The stretch factor gives the blocks the spare height when the dialog grows.
    if (!request.blocks.isEmpty())
        layout->addWidget(buildDialogBlocks(request.blocks, dialog), 1);
    QCheckBox *checkbox = nullptr;
    if (!request.checkboxLabel.isEmpty()) {
        checkbox = new QCheckBox(request.checkboxLabel, dialog);
        layout->addWidget(checkbox);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Shared between the button handlers, which write the id, and the coroutine, which reads it
    // after the dialog has finished.
    auto chosen = std::make_shared<QString>();
    QList<QPushButton *> actionButtons;
    // An explicit default outranks emphasis. If Cancel is marked default and Delete only
    // emphasised, Delete gets the filled look but Enter answers Cancel.
    const bool hasExplicitDefault = std::any_of(request.actions.cbegin(), request.actions.cend(),
                                                [](const DialogAction &a) { return a.isDefault; });
    // When this holds, the other buttons lose autoDefault, which Qt turns on for push buttons in a
    // dialog and which lets a focused button take Enter. When it does not hold, they keep it and
    // Enter follows the focus.
    const bool hasEmphasized = hasExplicitDefault || std::any_of(request.actions.cbegin(), request.actions.cend(),
                                                                 [](const DialogAction &a) { return a.emphasized; });
    for (const DialogAction &action : request.actions) {
        auto *button = new QPushButton(action.label, dialog);
        button->setObjectName(action.id);
        button->setProperty("emphasized", action.emphasized);
        // An action with a countdown starts disabled and is enabled by its timer. One that the
        // request disables gets no timer and stays disabled.
        button->setEnabled(action.enabled && action.countdownSeconds <= 0);
        if (action.isDefault || (action.emphasized && !hasExplicitDefault))
            button->setDefault(true);
        if (action.emphasized) {
            // A filled button: the one action the dialog recommends.
            // The focus ring is dark on this light fill (about 7:1).
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid %1; border-radius: 16px;"
                                                 " padding: 5px 16px; font-weight: 600; }"
                                                 " QPushButton:focus { border-color: %2; }"
                                                 " QPushButton:disabled { background: %3; color: %4; border-color: %3; }")
                                      .arg(QColor::fromRgba(theme::kPrimary).name(), QColor::fromRgba(theme::kOnPrimary).name(),
                                           QColor::fromRgba(theme::kSurfaceContainerHighest).name(),
                                           QColor::fromRgba(theme::kOutline).name()));
        }
        if (action.textButton)
            button->setFlat(true);
        // Focus must not move the Enter key away from the emphasised action.
        if (!button->isDefault() && hasEmphasized)
            button->setAutoDefault(false);
        // With 3 seconds the button starts at 3, shows 2 and 1 on the next two ticks, and on the
        // third gets its plain label back and becomes clickable. The timer is a child of the
        // button, so closing the dialog early ends the countdown too.
        if (action.countdownSeconds > 0 && action.enabled) {
            auto remaining = std::make_shared<int>(action.countdownSeconds);
            const QString label = action.label;
            const QString countdownLabel = action.countdownLabel;
            auto countingText = [label, countdownLabel](int seconds) {
                if (countdownLabel.isEmpty())
                    return QStringLiteral("%1 (%2)").arg(label).arg(seconds);
                // replace() changes the string in place, so it works on a copy and the template
                // keeps its placeholder for the next tick.
                return QString(countdownLabel).replace(QStringLiteral("{seconds}"), QString::number(seconds));
            };
            button->setText(countingText(*remaining));
            auto *timer = new QTimer(button);
            QObject::connect(timer, &QTimer::timeout, button, [button, timer, remaining, label, countingText] {
                if (--*remaining <= 0) {
                    timer->stop();
                    button->setText(label);
                    button->setEnabled(true);
                } else {
                    button->setText(countingText(*remaining));
                }
            });
            timer->start(1000);
        }
        const QString id = action.id;
        // These actions report to the callback and leave the dialog open, so their ids never
        // become the answer.
        if (request.keepOpenActions.contains(id)) {
            auto onAction = request.onAction;
            QObject::connect(button, &QPushButton::clicked, dialog, [onAction, id] {
                if (onAction)
                    onAction(id);
            });
        } else {
            // The id is stored before accept(), because accept() emits finished, the signal the
            // coroutine waits for before it reads the id.
            QObject::connect(button, &QPushButton::clicked, dialog, [dialog, chosen, id] {
                *chosen = id;
                dialog->accept();
            });
        }
        buttons->addWidget(button);
        actionButtons.append(button);
    }
    layout->addLayout(buttons);
    // Enter answers the confirming action; without one, the right-most (Close, OK).
    const bool hasDefault = std::any_of(actionButtons.cbegin(), actionButtons.cend(),
                                        [](const QPushButton *b) { return b->isDefault(); });
    if (!hasDefault && !actionButtons.isEmpty())
        actionButtons.last()->setDefault(true);
    // Called after all buttons exist, since it receives the finished layout, the body label and
    // the button list.
    bindLiveDialog(dialog, layout, body, actionButtons, request);
    // Changing window flags hides a widget that is already shown, so this has to happen before
    // open().
    if (!request.barrierDismissible)
        dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);

    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    DialogAnswer answer;
    // If the dialog was destroyed in the meantime, the answer keeps its default values and the
    // checkbox pointer, which would then dangle, is not touched.
    if (dialog) {
        answer.actionId = *chosen;
        answer.checkboxChecked = checkbox && checkbox->isChecked();
        dialog->deleteLater();
    }
    co_return answer;
}

// Returns the chosen folder, or nullopt when the user cancels, nothing is selected or the dialog
// no longer exists.
QCoro::Task<std::optional<QString>> WidgetHomeUi::pickFolder(QString title, QString initialFolder)
{
    QPointer<QFileDialog> dialog = new QFileDialog(_window, title, initialFolder);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // The confirm button says what it does; the toolkit's own dialog honours the label.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setLabelText(QFileDialog::Accept, trKey(QStringLiteral("useThisFolder")));
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    std::optional<QString> picked;
    if (dialog) {
        if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
            picked = dialog->selectedFiles().constFirst();
        dialog->deleteLater();
    }
    co_return picked;
}

QCoro::Task<void> WidgetHomeUi::showSettingsDialog(SettingsDialogModel model)
{
    co_await runSettingsDialog(_window, std::move(model));
}

void WidgetHomeUi::setClipboardText(const QString &text)
{
    QApplication::clipboard()->setText(text);
}

// Looks at the whole application, so any modal dialog counts, not just those opened here. An open
// context menu is a popup, not a modal widget, and does not count.
bool WidgetHomeUi::canPopRoute() const
{
    return QApplication::activeModalWidget() != nullptr;
}

// Closes only the topmost modal widget; with stacked dialogs, each call takes away one. A
// showDialog call ended this way returns an empty action id, as no button stored one.
void WidgetHomeUi::popRoute()
{
    if (auto *modal = QApplication::activeModalWidget())
        modal->close();
}

QCoro::Task<void> WidgetHomeUi::showMissionDetailsDialog(MissionDetailsDialogRequest request)
{
    QPointer<MissionDetailsDialog> dialog = new MissionDetailsDialog(request, _window);
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    // Deleting it ends the map's page (and its renderer process) now, not at the next close.
    if (dialog)
        dialog->deleteLater();
}

// Returns the value of the chosen item, or an empty string when the menu is dismissed. An item
// whose own value is empty therefore cannot be told apart from a dismissal.
QCoro::Task<QString> WidgetHomeUi::showContextMenu(QList<MenuItem> items, QPoint globalPos)
{
    QPointer<QMenu> menu = new QMenu(_window);
    menu->setAttribute(Qt::WA_DeleteOnClose, false);
    auto chosen = std::make_shared<QString>();
    for (const MenuItem &item : items) {
        QAction *action = menu->addAction(item.label);
        action->setEnabled(item.enabled);
        const QString value = item.value;
        QObject::connect(action, &QAction::triggered, menu, [chosen, value] { *chosen = value; });
    }
    menu->popup(globalPos);
    // Waits for the menu to hide rather than for triggered(), which is not emitted when the user
    // clicks elsewhere or presses Escape and would leave the caller waiting.
    co_await qCoro(menu.data(), &QMenu::aboutToHide);
    // triggered() follows aboutToHide() within the same event cycle: let it arrive first.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (menu)
        menu->deleteLater();
    co_return *chosen;
}

} // namespace zelvo
