#include "app/home_page_state.h"

namespace zelvo {

QCoro::Task<void> HomePageState::_initUiModePreferenceFile() { co_return; }
QCoro::Task<void> HomePageState::_initAutoUsbRefreshPreferenceFile() { co_return; }
QCoro::Task<void> HomePageState::_initLocalMissionSubfoldersPreferenceFile() { co_return; }
QCoro::Task<void> HomePageState::_loadPersistedUiModePreference() { co_return; }
QCoro::Task<void> HomePageState::_loadPersistedAutoUsbRefreshPreference() { co_return; }
QCoro::Task<void> HomePageState::_loadPersistedLocalMissionSubfoldersPreference() { co_return; }

} // namespace zelvo
