#include "app/home_page_state.h"

namespace zelvo {

QCoro::Task<void> HomePageState::_initPreviewDiskCacheDir() { co_return; }

} // namespace zelvo
