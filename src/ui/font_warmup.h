#pragma once

#include <thread>

namespace zelvo {

// Reads the system's font configuration (fontconfig's XML files and font caches) on a worker
// thread while the application object connects to the display. The window's first text needs it,
// and it is the largest single step before the first frame. Where Qt draws text without
// fontconfig it does nothing.
class FontConfigWarmup {
public:
    FontConfigWarmup();
    ~FontConfigWarmup();
    FontConfigWarmup(const FontConfigWarmup &) = delete;
    FontConfigWarmup &operator=(const FontConfigWarmup &) = delete;

    // Returns once the configuration is read. Call it before the first font is looked up: a
    // lookup that overlapped the worker would read the whole configuration a second time.
    void wait();

private:
    std::thread _worker;
};

} // namespace zelvo
