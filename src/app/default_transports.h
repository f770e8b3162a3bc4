#pragma once
// The transport table of a real run: adb, mtp, iosAfc, in that order (the device scan relies on
// it). Shared by the window and the command line.

#include "core/transports/device_transport.h"

namespace zelvo {

// The same three instances every time: their run-time state is process-wide anyway.
TransportTable buildDefaultTransportTable();

} // namespace zelvo
