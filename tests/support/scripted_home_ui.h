#pragma once
// A HomeUi for tests: records every dialog, message bar and clipboard text, and answers dialogs
// as the test says (a queue of answers by dialog kind, or a callback).

#include "app/home_ui.h"

#include <QHash>
#include <QObject>
#include <QList>
#include <QQueue>

#include <functional>

namespace zelvo::test {

struct MessageRecord {
    QString text;
    MessageKind kind;
};

class ScriptedHomeUi : public HomeUi {
public:
    QCoro::Task<DialogAnswer> showDialog(DialogRequest request) override;
    void showMessageBar(const QString &text, MessageKind kind) override { messages.append({text, kind}); }
    // Recorded like a bar; its action is kept so that a test can press it.
    void showMessageBarWithAction(const QString &text, MessageKind kind, const QString &actionLabel,
                                  std::function<void()> action) override
    {
        messages.append({text, kind});
        messageActionLabels.append(actionLabel);
        lastMessageAction = std::move(action);
    }
    void openLocalFolder(const QString &path) override { openedFolders.append(path); }
    QStringList openedFolders;
    QStringList messageActionLabels;
    std::function<void()> lastMessageAction;
    void showFailure(const QString &text, const QString &details) override
    {
        messages.append({text, MessageKind::failure});
        failureDetails.append(details);
    }
    QStringList failureDetails;   // the technical text of each showFailure, in order
    // For each dismissFailure: how many messages had been shown by then.
    void dismissFailure() override { failureDismissals.append(messages.size()); }
    QList<qsizetype> failureDismissals;
    QCoro::Task<std::optional<QString>> pickFolder(QString title, QString initialFolder) override;
    void setClipboardText(const QString &text) override { clipboard = text; }
    bool canPopRoute() const override { return routeDepth > 0; }
    void popRoute() override
    {
        if (routeDepth > 0)
            --routeDepth;
        ++popCount;
        if (!openDetailsDialogs.isEmpty())
            openDetailsDialogs.takeLast()->setObjectName(QStringLiteral("closed"));
    }

    // Records the request; with holdDetailsDialogs the dialog stays open until popRoute.
    QCoro::Task<void> showMissionDetailsDialog(MissionDetailsDialogRequest request) override;
    QList<MissionDetailsDialogRequest> detailsDialogs;
    bool holdDetailsDialogs = false;
    std::function<void(const MissionDetailsDialogRequest &)> onDetailsDialog;   // called while it is open
    QList<QObject *> openDetailsDialogs;

    QCoro::Task<QString> showContextMenu(QList<MenuItem> items, QPoint globalPos) override
    {
        menus.append({items, globalPos});
        co_return menuAnswers.isEmpty() ? QString() : menuAnswers.dequeue();
    }

    // Answers to give, by dialog kind, in order. With none queued, `fallback` decides; without it
    // the dialog is dismissed.
    void answer(const QString &kind, DialogAnswer answer) { queued[kind].enqueue(std::move(answer)); }
    void answer(const QString &kind, const QString &actionId) { answer(kind, DialogAnswer{actionId, false}); }
    std::function<DialogAnswer(const DialogRequest &)> fallback;
    // Makes `fallback` take each dialog's emphasized action (dismissing one without any).
    void acceptEverything();

    struct MenuRecord {
        QList<MenuItem> items;
        QPoint globalPos;
    };
    QList<MenuRecord> menus;
    QQueue<QString> menuAnswers;   // values to choose in the next menus; none left closes the menu

    QList<DialogRequest> dialogs;
    QList<MessageRecord> messages;
    QHash<QString, QQueue<DialogAnswer>> queued;
    std::optional<QString> folderToPick;
    QString folderPickerTitle;   // what the last folder picker was opened with
    QString folderPickerStart;
    QString clipboard;
    int routeDepth = 0;
    int popCount = 0;

    QStringList dialogKinds() const;
    bool hasMessage(const QString &text) const;
};

} // namespace zelvo::test
