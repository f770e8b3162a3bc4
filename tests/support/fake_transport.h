#pragma once
// In-memory device transports for tests: a file tree with modification times, a record of every
// call, and injected failures. FakeTransport serves any connection type; FakeMtpTransport and
// FakeIosAfcTransport add the hooks that only those transports have.

#include "core/transports/device_transport.h"
#include "core/transports/ios_afc_transport.h"
#include "core/transports/mtp_transport.h"

#include <QHash>
#include <QMap>

#include <functional>
#include <memory>
#include <optional>

namespace zelvo::test {

class FakeDeviceFiles {
public:
    struct Node {
        bool isDirectory = false;
        QByteArray bytes;
        std::optional<QDateTime> modifiedAt; // nullopt: the device cannot tell
    };

    // Adds the file and any missing parent folders (folders get no time unless given one).
    void addFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modifiedAt = std::nullopt);
    void addDirectory(const QString &path, std::optional<QDateTime> modifiedAt = std::nullopt);
    void setModifiedAt(const QString &path, std::optional<QDateTime> modifiedAt);
    void remove(const QString &path);
    bool hasFile(const QString &path) const;
    bool hasDirectory(const QString &path) const;
    QByteArray fileBytes(const QString &path) const;
    std::optional<QDateTime> modifiedAt(const QString &path) const;

    // Calls of `operation` ("listDirectories", "pushFile", ...) on `path` (empty: any path) throw a
    // ProcessError with this message: the next `times` calls, or every call when times < 0.
    void failOn(const QString &operation, const QString &path, const QString &message, int times = -1);

    // Every call as "operation path" (push/pull: "pushFile remotePath").
    QStringList calls;
    QList<Device> devices;
    // ADB and iOS answer nothing for an empty file, MTP an empty byte list.
    bool emptyFileReadsAsNothing = true;
    // Children in this order instead of name order (by parent path), to mimic a tool's order.
    QHash<QString, QStringList> childOrder;

    // The operations, as the transports run them.
    QStringList listDirectories(const QString &path);
    bool fileExists(const QString &path);
    bool directoryExists(const QString &path);
    std::optional<QDateTime> getLastModified(const QString &path);
    std::optional<QByteArray> readFileBytes(const QString &path);
    void pullFile(const QString &localPath, const QString &remotePath);
    void pushFile(const QString &localPath, const QString &remotePath);
    void createDirectory(const QString &path);
    void deleteFile(const QString &path);
    void setFileModifiedNow(const QString &path);
    void record(const QString &operation, const QString &path);

    static QString normalize(const QString &path);
    static QString parentOf(const QString &path);

private:
    QMap<QString, Node> _nodes;
    struct Failure {
        QString operation;
        QString path;
        QString message;
        int remaining;
    };
    QList<Failure> _failures;
};

template <class Base>
class FakeTransportT : public Base {
public:
    explicit FakeTransportT(std::shared_ptr<FakeDeviceFiles> files = std::make_shared<FakeDeviceFiles>())
        : files(std::move(files)) {}

    QCoro::Task<QList<Device>> getConnectedDevices() override
    {
        files->record(QStringLiteral("getConnectedDevices"), QString());
        const QList<Device> devices = files->devices; // copied: co_return would move a member
        co_return devices;
    }
    QCoro::Task<QStringList> listDirectories(Device, QString path) override { co_return files->listDirectories(path); }
    QCoro::Task<bool> fileExists(Device, QString path) override { co_return files->fileExists(path); }
    QCoro::Task<bool> directoryExists(Device, QString path) override { co_return files->directoryExists(path); }
    QCoro::Task<std::optional<QDateTime>> getLastModified(Device, QString path) override
    {
        co_return files->getLastModified(path);
    }
    QCoro::Task<std::optional<QByteArray>> readFileBytes(Device, QString path) override
    {
        co_return files->readFileBytes(path);
    }
    QCoro::Task<void> pullFile(Device, QString localPath, QString remotePath) override
    {
        files->pullFile(localPath, remotePath);
        co_return;
    }
    QCoro::Task<void> pushFile(Device, QString localPath, QString remotePath) override
    {
        files->pushFile(localPath, remotePath);
        co_return;
    }
    QCoro::Task<void> createDirectory(Device, QString path) override
    {
        files->createDirectory(path);
        co_return;
    }
    QCoro::Task<void> deleteFile(Device, QString path) override
    {
        files->deleteFile(path);
        co_return;
    }
    QCoro::Task<void> setFileModifiedNow(Device, QString path) override
    {
        files->setFileModifiedNow(path);
        co_return;
    }

    std::shared_ptr<FakeDeviceFiles> files;
};

using FakeTransport = FakeTransportT<DeviceTransport>;

class FakeMtpTransport : public FakeTransportT<MtpTransport> {
public:
    using FakeTransportT<MtpTransport>::FakeTransportT;
    QCoro::Task<QList<MtpStorageInfo>> listNativeStorages(Device) override
    {
        files->record(QStringLiteral("listNativeStorages"), QString());
        const QList<MtpStorageInfo> copy = storages;
        co_return copy;
    }
    // The in-memory device is walked folder by folder, as a device without a bridge scan is.
    QCoro::Task<bool> canScanWaypointRoots(Device) override { co_return false; }
    QList<MtpStorageInfo> storages;
};

class FakeIosAfcTransport : public FakeTransportT<IosAfcTransport> {
public:
    using FakeTransportT<IosAfcTransport>::FakeTransportT;
    // nullopt: behave like a build without the one-pass scan (throws).
    std::optional<QList<QVariantMap>> scanEntries;
    QCoro::Task<QList<QVariantMap>> scanDjiFlyMissions(Device device) override
    {
        files->record(QStringLiteral("scanDjiFlyMissions"), QString());
        if (!scanEntries)
            co_return co_await IosAfcTransport::scanDjiFlyMissions(device);
        const QList<QVariantMap> entries = *scanEntries;
        co_return entries;
    }
};

} // namespace zelvo::test
