// Placeholder bodies for operations whose concern has not landed yet. Each block says which
// file takes it over; the owner deletes the block when it implements the operation.
#include "app/home_page_state.h"

namespace zelvo {


// -> home_page_transfer.cpp
QCoro::Task<void> HomePageState::_sendSelectedLocalMissionToDevice() { co_return; }
QCoro::Task<void> HomePageState::_downloadMissionKmz(Mission) { co_return; }
QString HomePageState::_formatDate(const QDateTime &time) const { return time.toString(Qt::ISODate); }
QString HomePageState::_formatDateTimeExact(const QDateTime &time) const { return time.toString(Qt::ISODate); }
void HomePageState::_openExternalUrl(const QString &) {}

} // namespace zelvo
