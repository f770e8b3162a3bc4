#include "app/home_page_state.h"

namespace zelvo {

QCoro::Task<void> HomePageState::_resolveAppVersionWithRetry() { co_return; }
QCoro::Task<void> HomePageState::_trackAppOpenOnce() { co_return; }
QCoro::Task<void> HomePageState::_checkForUpdates() { co_return; }
void HomePageState::_startUpdateChecks() {}

} // namespace zelvo
