# Cross-builds the Windows x86-64 hashsift.exe on Linux with mingw-w64:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The -posix compilers are the ones whose C++ library has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HASHSIFT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HASHSIFT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HASHSIFT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${HASHSIFT_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HASHSIFT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows programs under Wine. Wine's own chatter is silenced,
# and its debugger is kept out so that a crash is a failure, not exit 0.
# WINEPREFIX is left to the caller (scripts/test.sh makes a throw-away one).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(HASHSIFT_WINE NAMES wine64 wine HINTS /usr/lib/wine)
  if(HASHSIFT_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d ${HASHSIFT_WINE})
  endif()
endif()
