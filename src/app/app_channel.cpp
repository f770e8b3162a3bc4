/*
 * Forwards calls in either direction to the registered handler, or answers notImplemented.
 */
#include "app/app_channel.h"

namespace zelvo {

ChannelResult AppChannel::invokeOnHost(const QString &method, const QVariant &argument)
{
    if (!_hostHandler)
        return ChannelResult::notImplemented();
    return _hostHandler(method, argument);
}

QCoro::Task<ChannelResult> AppChannel::invokeOnLibrary(QString method, QVariant argument)
{
    if (!_libraryHandler)
        co_return ChannelResult::notImplemented();
    // The copy lives in the coroutine frame, so clearing the handler during the await cannot
    // destroy the running callable.
    auto handler = _libraryHandler;
    co_return co_await handler(method, argument);
}

} // namespace zelvo
