#include "core/transports/ios_afc_transport.h"

#include "core/errors/app_error.h"

namespace zelvo {

QCoro::Task<void> IosAfcTransport::pullFile(Device, QString, QString remotePath)
{
    throw StateError(QStringLiteral("iOS transfers are not available in this build: ") + remotePath);
    co_return;
}

QCoro::Task<void> IosAfcTransport::pushFile(Device, QString, QString remotePath)
{
    throw StateError(QStringLiteral("iOS transfers are not available in this build: ") + remotePath);
    co_return;
}

QCoro::Task<void> IosAfcTransport::createDirectory(Device, QString path)
{
    throw StateError(QStringLiteral("iOS transfers are not available in this build: ") + path);
    co_return;
}

QCoro::Task<QList<QVariantMap>> IosAfcTransport::scanDjiFlyMissions(Device)
{
    throw StateError(QStringLiteral("scanDjiFlyMissions is not available in this build"));
    co_return QList<QVariantMap>{};
}

} // namespace zelvo
