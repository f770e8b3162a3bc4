#pragma once
// Settings the web engine reads once, before the application object exists.

namespace zelvo {

// Chromium refuses to start its sandbox for the root user (containers, CI), and there is no GPU
// to use there either: only then are the sandbox and GPU switched off. A normal desktop run keeps
// both. Also shares OpenGL contexts, which the web view needs when it is created later.
void prepareWebEngineEnvironment();

} // namespace zelvo
