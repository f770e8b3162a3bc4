#include "app/home_page_state.h"

namespace zelvo {

// The menus themselves arrive with the mission actions; until then a secondary click does nothing.
void HomePageState::_showMissionContextMenu(const Mission &, const QPoint &) {}
void HomePageState::_showLocalMissionContextMenu(const LocalMission &, const QPoint &) {}

} // namespace zelvo
