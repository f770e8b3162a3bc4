#pragma once
// The program's main window: fixed title, minimum content size, and a close guard that asks the
// library to close an open mission details dialog instead of closing the window.

#include "app/app_channel.h"

#include <QMainWindow>
#include <QPointer>
#include <QSize>

#include <functional>

namespace zelvo {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize fixedMinWindowSizeDefault{780, 483};

    explicit MainWindow(AppChannel *channel, QWidget *parent = nullptr);

    bool isMissionDetailsDialogOpen() const { return _isMissionDetailsDialogOpen; }
    QSize fixedMinWindowSize() const { return _fixedMinWindowSize; }

    // Handles the channel's library-to-host calls (method table of the host side).
    ChannelResult handleChannelCall(const QString &method, const QVariant &argument);

    // Asked when the window closes and no details dialog is open; answers through the callback
    // whether the program may exit.
    std::function<void(std::function<void(bool)> answer)> exitRequestHandler;

    void showAboutPanel();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QPointer<AppChannel> _appChannel;
    bool _isMissionDetailsDialogOpen = false;
    QSize _fixedMinWindowSize = fixedMinWindowSizeDefault;
    bool _exitConfirmed = false;
};

} // namespace zelvo
