#pragma once
// Opening a web address in the user's browser (the system's handler for http and https).

#include <QString>
#include <QUrl>

#include <functional>

namespace zelvo {

// Hands the address to the desktop. Only http and https addresses are opened: the addresses
// come partly from the maker's server, and other schemes (file:, custom handlers) could start
// local programs. Answers whether the desktop accepted it.
bool openExternalUrl(const QString &address);

// Opens a page this program has just written (a mission map) in the user's browser: an existing
// local .html file only, never an address that came from elsewhere.
bool openGeneratedPage(const QString &path);

// Tests see the addresses instead of a browser opening; an empty function restores the desktop.
void setExternalUrlOpenerForTesting(std::function<bool(const QUrl &)> opener);

// Whether openExternalUrl would hand the address on.
bool isOpenableExternalUrl(const QUrl &url);

} // namespace zelvo
