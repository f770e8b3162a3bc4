// Placeholder bodies for operations whose concern has not landed yet. Each block says which
// file takes it over; the owner deletes the block when it implements the operation.
#include "app/home_page_state.h"

namespace zelvo {


} // namespace zelvo
