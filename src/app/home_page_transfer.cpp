#include "app/home_page_state.h"

namespace zelvo {

QCoro::Task<void> HomePageState::_initNonZelvoTransferCounter() { co_return; }
QCoro::Task<void> HomePageState::_initMandatoryUpdateTransferCounter() { co_return; }

} // namespace zelvo
