#include "ui/font_warmup.h"

#include <QtGlobal>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
#include <dlfcn.h>
#endif

namespace zelvo {

FontConfigWarmup::FontConfigWarmup()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // Qt's GUI library brings fontconfig into the process. It is looked up, not linked, so the
    // program needs nothing more where Qt renders text some other way. FcInit is safe to call
    // from any thread, and Qt's own call later finds the configuration loaded.
    using Init = int (*)();
    if (auto init = reinterpret_cast<Init>(dlsym(RTLD_DEFAULT, "FcInit")))
        _worker = std::thread([init] { init(); });
#endif
}

FontConfigWarmup::~FontConfigWarmup()
{
    wait();
}

void FontConfigWarmup::wait()
{
    if (_worker.joinable())
        _worker.join();
}

} // namespace zelvo
