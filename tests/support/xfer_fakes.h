#pragma once
// Fakes for the transfer tests: a device transport that keeps its files in memory (with
// injectable failures and interrupted writes) and small KMZ builders.

#include "core/transports/device_transport.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace zelvo::test {

class XferFakeTransport : public DeviceTransport {
public:
    QList<Device> devices;
    QMap<QString, QByteArray> files;      // device path -> content
    QMap<QString, QDateTime> modified;    // device path -> modification time
    QSet<QString> folders;                // created or touched folders

    // Called before every operation with its name ("pushFile", "fileExists", ...) and device
    // path; throw from it to make the operation fail.
    std::function<void(const QString &op, const QString &path)> failHook;
    // Operations whose transfer stops half-way: half the bytes land, then this error is thrown.
    QSet<QString> interruptedOps;         // "pushFile" / "pullFile"
    QString interruptionMessage = QStringLiteral("adb: error: connection reset");

    // Every call as "op path", and for pushes the local file that was read.
    QStringList calls;
    QStringList pushedLocalPaths;

    void putFile(const QString &path, const QByteArray &bytes, QDateTime time = QDateTime::currentDateTime());

    QCoro::Task<QList<Device>> getConnectedDevices() override;
    QCoro::Task<QStringList> listDirectories(Device device, QString path) override;
    QCoro::Task<bool> fileExists(Device device, QString path) override;
    QCoro::Task<bool> directoryExists(Device device, QString path) override;
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device device, QString path) override;
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device device, QString path) override;
    QCoro::Task<void> pullFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<void> pushFile(Device device, QString localPath, QString remotePath) override;
    QCoro::Task<void> createDirectory(Device device, QString path) override;
    QCoro::Task<void> deleteFile(Device device, QString path) override;
    QCoro::Task<void> setFileModifiedNow(Device device, QString path) override;

private:
    void enter(const QString &op, const QString &path);
};

// A KMZ (ZIP) with "wpmz/template.kml" (holding <wpml:author> when given) and
// "wpmz/waylines.wpml" with `waypoints` placemarks.
QByteArray xferMakeKmz(const std::optional<QString> &author, int waypoints = 3);

// Entries of a ZIP archive by name (empty on a broken archive).
QMap<QString, QByteArray> xferReadZip(const QByteArray &bytes);

QByteArray xferReadFile(const QString &path);
void xferWriteFile(const QString &path, const QByteArray &bytes);

} // namespace zelvo::test
