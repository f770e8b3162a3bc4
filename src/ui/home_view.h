#pragma once
// The main window's content, rebuilt from the home controller's state on every change.

#include <QPointer>
#include <QWidget>

class QLabel;

namespace zelvo {

class HomePageState;
class WidgetHomeUi;

class HomeView : public QWidget {
    Q_OBJECT
public:
    HomeView(HomePageState *state, WidgetHomeUi *ui, QWidget *parent = nullptr);

private:
    void _rebuild();

    QPointer<HomePageState> _state;
    QLabel *_devicesLabel = nullptr;
    QLabel *_localLabel = nullptr;
};

} // namespace zelvo
