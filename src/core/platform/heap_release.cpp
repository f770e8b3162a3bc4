#include "core/platform/heap_release.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvo {

namespace {
// A tile's source picture (1200 x 900, 4 bytes a pixel) is far above this; a tile is below it
// only at small sizes, which the program's own heap handles well.
constexpr int kOwnMappingBytes = 256 * 1024;
// Long enough for a scroll to come to rest, short enough to follow it closely.
constexpr int kQuietMs = 1500;
} // namespace

void tuneHeapForPictures()
{
#if defined(__GLIBC__)
    // A fixed threshold also stops glibc from raising it after the first large free, which is
    // what would keep every later picture in the heap.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
#endif
}

bool releaseFreeHeapNow()
{
#if defined(__GLIBC__)
    malloc_trim(0);
    return true;
#else
    return false;
#endif
}

void scheduleHeapRelease()
{
#if defined(__GLIBC__)
    static QPointer<QTimer> timer;
    if (!timer) {
        auto *app = QCoreApplication::instance();
        if (!app)
            return;
        timer = new QTimer(app);
        timer->setSingleShot(true);
        timer->setInterval(kQuietMs);
        QObject::connect(timer, &QTimer::timeout, [] { releaseFreeHeapNow(); });
    }
    timer->start();
#endif
}

} // namespace zelvo
