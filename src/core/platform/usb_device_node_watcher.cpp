/*
 * Turns directory change reports for a root folder and the folders directly in it into one changed
 * signal. start adds the root and then its subfolders to _watcher; later, a change in the root
 * runs _watchBusFolders again to pick up new ones. The signal carries no detail, so receivers have
 * to find out for themselves what changed.
 */
#include "core/platform/usb_device_node_watcher.h"

#include <QDir>
#include <QFileInfo>

namespace zelvo {

UsbDeviceNodeWatcher::UsbDeviceNodeWatcher(QString root, QObject *parent) : QObject(parent), _root(std::move(root))
{
    connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString &path) {
        // A new bus folder (a controller or hub driver loaded) holds nodes of its own.
        if (path == _root)
            _watchBusFolders();
        Q_EMIT changed();
    });
}

QString UsbDeviceNodeWatcher::defaultRoot()
{
    return QStringLiteral("/dev/bus/usb");
}

bool UsbDeviceNodeWatcher::isSupported()
{
#ifdef Q_OS_LINUX
    return true;
#else
    return false;
#endif
}

bool UsbDeviceNodeWatcher::start()
{
    if (_root.isEmpty() || !QFileInfo(_root).isDir())
        return false;
    // The contains test lets start be called again, since addPath returns false for a path already
    // watched.
    if (!_watcher.directories().contains(_root) && !_watcher.addPath(_root))
        return false;
    _watchBusFolders();
    return true;
}

bool UsbDeviceNodeWatcher::isWatching() const
{
    return !_watcher.directories().isEmpty();
}

void UsbDeviceNodeWatcher::_watchBusFolders()
{
    const QStringList watched = _watcher.directories();
    QStringList add;
    const QFileInfoList buses = QDir(_root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &bus : buses) {
        const QString path = bus.absoluteFilePath();
        if (!watched.contains(path))
            add << path;
    }
    if (!add.isEmpty())
        _watcher.addPaths(add);
}

} // namespace zelvo
