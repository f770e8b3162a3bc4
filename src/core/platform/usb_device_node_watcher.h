#pragma once
// Notices USB devices being plugged in or out without polling: on Linux the kernel creates and
// removes a device node under /dev/bus/usb/<bus>/ for each one, and inotify (through
// QFileSystemWatcher) reports that at no cost while nothing happens. Elsewhere it stays silent.

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>

namespace zelvo {

class UsbDeviceNodeWatcher : public QObject {
    Q_OBJECT
public:
    // root: the folder of bus folders ("/dev/bus/usb"; tests pass a fixture folder).
    explicit UsbDeviceNodeWatcher(QString root, QObject *parent = nullptr);

    static QString defaultRoot();
    // Whether the platform reports USB changes this way (Linux).
    static bool isSupported();

    // Starts watching; false when the root folder is missing or cannot be watched.
    bool start();
    bool isWatching() const;
    const QString &root() const { return _root; }

Q_SIGNALS:
    // A device node or a bus folder appeared or went away.
    void changed();

private:
    void _watchBusFolders();

    QString _root;
    QFileSystemWatcher _watcher;
};

} // namespace zelvo
