#pragma once
// The web engine is loaded on first use (a map being opened), not at start-up: it brings
// Chromium and an OpenGL context, which most runs of the program never need.

#include "ui/map_web_surface.h"

#include <QString>

namespace zelvo {

// Loads the map engine plugin the first time it is asked for, after preparing what the engine
// reads once (its command-line flags and a shared OpenGL context). Throws StateError, with the
// loader's reason, when the plugin is missing or unusable; a later call tries again.
MapWebSurfaceFactory &mapEngine();

// Whether the engine has been loaded into this process.
bool mapEngineLoaded();

// Also looks for the plugin in this folder (tried first). For tests and benchmarks that run from
// the build tree, where the plugin is not installed beside them.
void addMapEngineSearchDirectory(const QString &directory);

// Chromium refuses to start its sandbox for the root user (containers, CI), and there is no GPU
// to use there either: only then are the sandbox and GPU switched off. A normal desktop run keeps
// both. Part of mapEngine(); exposed for its test.
void prepareWebEngineEnvironment();

} // namespace zelvo
