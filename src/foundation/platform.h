#pragma once
// The operating system's records behind the foundation's threads, locks, streams and input cancel. The build
// compiles the matching modules (thread.cpp or thread_win32.cpp, and so on); this is the one place the headers
// choose.

#ifdef _WIN32
#include "foundation/platform_win32.h"
#else
#include "foundation/platform_posix.h"
#endif
