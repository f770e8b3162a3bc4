// The yardstick of the start-up benchmark: the smallest Qt Widgets program with a window (one
// label, the main window's size), reporting its first paint the way the program does.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <cstdio>

namespace {

class FirstPaintProbe : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !_seen) {
            _seen = true;
            QTimer::singleShot(0, qApp, [] {
                std::fputs("zelvobridge-window-shown\n", stdout);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool _seen = false;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("ZelvoBridge"));
    window.setAlignment(Qt::AlignCenter);
    window.resize(1180, 760);
    window.installEventFilter(new FirstPaintProbe(&window));
    window.show();
    return app.exec();
}
