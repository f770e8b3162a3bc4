#pragma once
// A headless window whose only real transport is the iPhone's (the simulated one, through our
// afcclient): ADB and MTP are fakes with no device.

#include "app/home_page_state.h"
#include "core/transports/ios_afc_transport.h"
#include "support/empty_transport.h"

#include <memory>

namespace zelvo::test {

inline std::unique_ptr<HomePageState> iosWindow(HomeUi &ui)
{
    auto home = std::make_unique<HomePageState>(TransportTable{{ConnectionType::adb, std::make_shared<EmptyTransport>()},
                                                               {ConnectionType::mtp, std::make_shared<EmptyTransport>()},
                                                               {ConnectionType::iosAfc, std::make_shared<IosAfcTransport>()}},
                                                nullptr, &ui, nullptr);
    home->initHeadless();
    return home;
}

} // namespace zelvo::test
