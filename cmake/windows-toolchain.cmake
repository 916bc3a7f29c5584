# Cross-builds the Windows (x86-64) programs and tests from Debian with mingw-w64, posix threads model, and runs
# what the build runs (tests) under Wine. The libraries come from the private prefix that
# scripts/windows/deps.sh fills: FENU_WINDOWS_PREFIX, else the environment's, else build/windows-deps/prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT FENU_WINDOWS_PREFIX)
  if(DEFINED ENV{FENU_WINDOWS_PREFIX})
    set(FENU_WINDOWS_PREFIX $ENV{FENU_WINDOWS_PREFIX})
  else()
    get_filename_component(FENU_WINDOWS_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FENU_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${FENU_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${FENU_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the prefix's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${FENU_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Static programs need no mingw runtime DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
