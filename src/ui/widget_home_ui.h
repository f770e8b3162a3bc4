#pragma once
// HomeUi drawn with widgets: modal dialogs over the main window and a message bar at its bottom.

#include "app/home_ui.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QTimer;

namespace zelvo {

class WidgetHomeUi : public HomeUi {
public:
    explicit WidgetHomeUi(QWidget *window);

    QCoro::Task<DialogAnswer> showDialog(DialogRequest request) override;
    void showMessageBar(const QString &text, MessageKind kind) override;
    void showMessageBarWithAction(const QString &text, MessageKind kind, const QString &actionLabel,
                                  std::function<void()> action) override;
    // Stays until the user dismisses it; "Details" shows the technical text.
    void showFailure(const QString &text, const QString &details) override;
    void dismissFailure() override;
    void openLocalFolder(const QString &path) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString title, QString initialFolder) override;
    void setClipboardText(const QString &text) override;
    bool canPopRoute() const override;
    void popRoute() override;
    QCoro::Task<QString> showContextMenu(QList<MenuItem> items, QPoint globalPos) override;
    QCoro::Task<void> showSettingsDialog(SettingsDialogModel model) override;
    QCoro::Task<void> showMissionDetailsDialog(MissionDetailsDialogRequest request) override;

    // The message bar lives in this widget (placed at the bottom of the window's content).
    QWidget *messageBarWidget() const;

private:
    QPointer<QWidget> _window;
    QPointer<QWidget> _bar;
    QPointer<QLabel> _barLabel;
    QPointer<QTimer> _barTimer;
    QPointer<QWidget> _barDetailsButton;
    QPointer<QWidget> _barDismissButton;
    QPointer<QWidget> _barActionButton;
    std::function<void()> _barAction;
    QString _barDetails;
    void _showFailureDetails();
};

} // namespace zelvo
