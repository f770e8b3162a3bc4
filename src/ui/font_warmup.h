#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelvo {

// Prepares the fonts on a worker thread while the main thread sets the program up: first
// fontconfig's configuration (its XML files and font caches), while the application object
// connects to the display, then Qt's font database, once the application object exists. The
// window's first text needs both, and they are the largest steps before the first frame. Where
// Qt draws text without fontconfig the first step does nothing.
class FontWarmup {
public:
    FontWarmup();
    ~FontWarmup();
    FontWarmup(const FontWarmup &) = delete;
    FontWarmup &operator=(const FontWarmup &) = delete;

    // The application object exists: the font database may be filled.
    void applicationReady();
    // Returns once the fonts are ready. Call it before the first font is chosen: the main
    // thread would otherwise wait for the database's lock in the middle of building the window.
    void wait();

private:
    enum class Step { waiting, go, cancelled };
    void _run(int (*fcInit)());

    std::mutex _mutex;
    std::condition_variable _changed;
    Step _step = Step::waiting;
    std::thread _worker;
};

} // namespace zelvo
