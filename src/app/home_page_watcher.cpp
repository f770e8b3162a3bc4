#include "app/home_page_state.h"

namespace zelvo {

void HomePageState::_startAutoDeviceRefreshWatcher() {}
QCoro::Task<void> HomePageState::_runAutoDeviceRefreshTick() { co_return; }
void HomePageState::_startRelativeTimeRefresh() {}
QString HomePageState::_autoWatcherSignatureFromDeviceList(const QList<Device> &) const { return {}; }

} // namespace zelvo
