#pragma once
// Everything the home controller needs from a screen: modal dialogs with their answers,
// message bars, the folder picker, the clipboard and the root navigator. The widgets implement
// it (ui/widget_home_ui), tests use a scripted fake (tests/support/scripted_home_ui).

#include "core/models/geo_points.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace zelvo {

struct DialogAction {
    QString id;                   // answered when the action is chosen
    QString label;
    bool emphasized = false;      // the confirming, right-most action
    bool enabled = true;
    int countdownSeconds = 0;     // > 0: disabled until the countdown ends; label shows the seconds
    QString countdownLabel;       // label while counting down, "{seconds}" replaced; empty: label + " (n)"
    bool textButton = false;      // drawn flat, as a text-only button
    bool isDefault = false;       // Enter chooses it (a safe answer where confirming destroys)
};

// A picture shown in a dialog (for example the two large preview cards of a send confirmation).
struct DialogCard {
    QString title;
    QString subtitle;
    QByteArray imageBytes;        // PNG or JPEG; empty shows a placeholder
    // Set: the picture is still being made; the card shows a ring until it arrives (imageBytes
    // is then ignored). The dialog does not wait for it.
    std::optional<QFuture<std::optional<QByteArray>>> pendingImage;
};

// A dialog whose status text and busy state change while it is open (the iPhone driver
// installation). The controller updates it; the screen follows, and close() ends the dialog.
class LiveDialogState : public QObject {
    Q_OBJECT
public:
    QString status;
    bool busy = false;        // the confirming action runs: it and cancel are disabled
    bool progress = false;    // a progress ring with extra "progressLabel" under the status
    bool isOpen = true;
    void update(const QString &newStatus, bool newBusy, bool newProgress)
    {
        status = newStatus;
        busy = newBusy;
        progress = newProgress;
        Q_EMIT changed();
    }
    void close()
    {
        if (isOpen)
            Q_EMIT closeRequested();
    }

Q_SIGNALS:
    void changed();
    void closeRequested();
};

// The parts of a richer dialog, drawn top to bottom in a scrolling column: coloured boxes with an
// icon, headings, plain texts and rows of chips.
enum class DialogColorRole { error, primary, tertiary, warning };
enum class DialogIcon { none, usbOff, usb, warning, priority, dot };

struct DialogChip {
    QString text;
    bool highlighted = false;     // the likely cause: orange, dark red bold text, a priority icon
};

struct DialogBlock {
    enum class Kind { box, heading, text, chips };
    Kind kind = Kind::text;
    QString text;
    DialogColorRole role = DialogColorRole::primary;  // boxes
    DialogIcon icon = DialogIcon::none;               // boxes
    bool bold = false;
    QString detail;                                   // boxes: plain lines under the bold text
    QList<DialogChip> chips;                          // chip rows
};

struct DialogRequest {
    QString kind;                 // stable identifier, e.g. "sendConfirmation"; tests match on it
    QString title;
    QString body;
    QList<DialogAction> actions;  // left to right
    QList<DialogCard> cards;
    QList<DialogBlock> blocks;    // under the body, in a scrolling column
    QString checkboxLabel;        // optional check box under the body
    bool barrierDismissible = true;
    QVariantMap extra;            // anything a particular dialog needs beyond the above
    // A link-styled button inside the body (extra "linkLabel"/"linkUrl"); pressing it calls this
    // and keeps the dialog open.
    std::function<void(const QString &url)> onLinkActivated;
    // Set: the body is live->status, and actions listed in keepOpenActions call onAction instead of
    // closing the dialog; while live->busy they are disabled and read busyLabel.
    std::shared_ptr<LiveDialogState> live;
    QStringList keepOpenActions;
    QString busyLabel;
    std::function<void(const QString &actionId)> onAction;
};

// The settings dialog: the values it opens with (it keeps its own copy from then on) and what
// each control changes in the program.
struct SettingsDialogModel {
    bool smartMode = true;
    bool autoUsbRefresh = true;
    bool includeSubfolders = true;
    bool writeNameOnPreview = false;
    std::optional<QString> localeCode;   // none: follow the system
    bool usageEvents = false;
    bool usageEventsAvailable = false;   // a server is set; without one the switch is off and disabled
    QString usageEventsServer;           // the server's host, named in the explanation
    std::function<void(bool on)> setUsageEvents;
    std::function<void(bool smart)> setSmartMode;
    std::function<void(bool on)> setAutoUsbRefresh;
    std::function<void(bool on)> setIncludeSubfolders;
    std::function<void(bool on)> setWriteNameOnPreview;
    std::function<QCoro::Task<void>(std::optional<QString> code)> setLocaleCode;
    std::function<void()> showSmartModeInfo;
};

// One entry of a pop-up menu.
struct MenuItem {
    QString value;                // answered when chosen
    QString label;
    bool enabled = true;
};

struct DialogAnswer {
    QString actionId;             // empty when the dialog was dismissed without an action
    bool checkboxChecked = false;
};

enum class MessageKind { success, failure, info };

// What the mission details dialog shows.
struct MissionDetailsDialogRequest {
    std::optional<QByteArray> previewBytes;   // none or empty: the placeholder
    QString title;                            // file name (local); recorded name or UUID (device)
    QString dateText;                         // already formatted
    QString path;                             // local path or device KMZ path
    MissionDetailsData details;               // at least one waypoint
};

class HomeUi {
public:
    virtual ~HomeUi() = default;

    // Shows a modal dialog and completes with the chosen action (empty id when dismissed).
    virtual QCoro::Task<DialogAnswer> showDialog(DialogRequest request) = 0;
    // Message bar at the bottom of the window: 2 s for success, 3 s for failure.
    virtual void showMessageBar(const QString &text, MessageKind kind) = 0;
    // A failure the user has to read: stays on screen until dismissed; `details` (command, exit
    // code, the tool's text, where the log is) is shown on request.
    virtual void showFailure(const QString &text, const QString &details)
    {
        Q_UNUSED(details);
        showMessageBar(text, MessageKind::failure);
    }
    // A message bar with one action beside the text ("Open folder"); without one the plain bar.
    virtual void showMessageBarWithAction(const QString &text, MessageKind kind, const QString &actionLabel,
                                          std::function<void()> action)
    {
        Q_UNUSED(actionLabel);
        Q_UNUSED(action);
        showMessageBar(text, kind);
    }
    // Shows a folder of the computer in the desktop's file manager.
    virtual void openLocalFolder(const QString &path) { Q_UNUSED(path); }
    // Takes down a failure still on screen: a new attempt has started, and the old message
    // would read as that attempt's outcome.
    virtual void dismissFailure() {}
    // Folder picker; nullopt when cancelled.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QString title, QString initialFolder) = 0;
    virtual void setClipboardText(const QString &text) = 0;
    // Root navigator: whether a route (dialog) sits above the home screen, and closing the top one.
    virtual bool canPopRoute() const = 0;
    virtual void popRoute() = 0;
    // Shows the mission details dialog (a route: popRoute closes it) and completes when it closes.
    virtual QCoro::Task<void> showMissionDetailsDialog(MissionDetailsDialogRequest request)
    {
        Q_UNUSED(request);
        co_return;
    }
    // Pop-up menu with its corner at a global position; completes with the chosen item's value,
    // or "" when closed without a choice.
    virtual QCoro::Task<QString> showContextMenu(QList<MenuItem> items, QPoint globalPos)
    {
        Q_UNUSED(items);
        Q_UNUSED(globalPos);
        co_return QString();
    }
    // The settings dialog; completes when it closes.
    virtual QCoro::Task<void> showSettingsDialog(SettingsDialogModel model)
    {
        Q_UNUSED(model);
        co_return;
    }
};

} // namespace zelvo
