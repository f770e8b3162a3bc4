#include "ui/font_warmup.h"

#include <QFontDatabase>
#include <QStringList>
#include <QtGlobal>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
#include <dlfcn.h>
#endif

namespace zelvo {

FontWarmup::FontWarmup()
{
    int (*fcInit)() = nullptr;
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // Qt's GUI library brings fontconfig into the process. It is looked up, not linked, so the
    // program needs nothing more where Qt renders text some other way. FcInit is safe to call
    // from any thread, and Qt's own call later finds the configuration loaded.
    fcInit = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "FcInit"));
#endif
    _worker = std::thread([this, fcInit] { _run(fcInit); });
}

FontWarmup::~FontWarmup()
{
    {
        // A program that ends before its window (a second start handing its file over) never
        // lets the worker touch Qt.
        std::lock_guard lock(_mutex);
        if (_step == Step::waiting)
            _step = Step::cancelled;
    }
    _changed.notify_all();
    wait();
}

void FontWarmup::applicationReady()
{
    {
        std::lock_guard lock(_mutex);
        if (_step == Step::waiting)
            _step = Step::go;
    }
    _changed.notify_all();
}

void FontWarmup::wait()
{
    if (_worker.joinable())
        _worker.join();
}

void FontWarmup::_run(int (*fcInit)())
{
    if (fcInit)
        fcInit();
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _step != Step::waiting; });
    if (_step == Step::cancelled)
        return;
    lock.unlock();
    // Fills Qt's font database (it guards itself with a lock; text may be laid out in any thread).
    QFontDatabase::families();
}

} // namespace zelvo
