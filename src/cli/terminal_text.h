#pragma once
// The terminal filter lives in the core so the window program's own stderr uses it too.

#include "core/log/terminal_text.h"

namespace zelvo::cli {
using zelvo::terminalField;
using zelvo::TerminalSafeDevice;
} // namespace zelvo::cli
