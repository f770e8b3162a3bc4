#include "core/transports/mtp_transport.h"

#include "core/errors/app_error.h"

namespace zelvo {

// Writing needs the MTP bridge, which this build does not carry yet: say so instead of
// pretending that the copy happened.
QCoro::Task<void> MtpTransport::pullFile(Device, QString, QString remotePath)
{
    throw StateError(QStringLiteral("MTP transfers are not available in this build: ") + remotePath);
    co_return;
}

QCoro::Task<void> MtpTransport::pushFile(Device, QString, QString remotePath)
{
    throw StateError(QStringLiteral("MTP transfers are not available in this build: ") + remotePath);
    co_return;
}

QCoro::Task<void> MtpTransport::createDirectory(Device, QString path)
{
    throw StateError(QStringLiteral("MTP transfers are not available in this build: ") + path);
    co_return;
}

} // namespace zelvo
