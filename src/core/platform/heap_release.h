#pragma once
// Keeping the window program's resident memory near what it actually holds. Preview pictures are
// decoded and dropped by the hundred while a long list scrolls; with the C library's default
// settings the freed blocks stay with the process (scattered between live ones, or in the worker
// threads' own heaps) and the resident size only ever grows.

namespace zelvo {

// Once, at start-up before any thread: blocks of a picture's size are mapped on their own, so
// that freeing one gives it back to the system at once. Does nothing where the C library has no
// such setting.
void tuneHeapForPictures();

// Gives the free memory of every heap back to the system, once the program has been quiet for a
// moment (calls in a burst are folded into one). Called on the UI thread. Does nothing where the
// C library cannot do it.
void scheduleHeapRelease();

// The same at once (tests, benchmarks); returns whether anything could be done.
bool releaseFreeHeapNow();

} // namespace zelvo
