# Cross-builds for Windows x86-64 with Debian's mingw-w64 (the posix thread model, which has std::thread).
# The libraries that Debian has no mingw build of come from scripts/windows-deps: pass the folders it
# prints as QUINTAREL_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(QUINTAREL_WINDOWS_DEPS "" CACHE STRING "Folders of the libraries built by scripts/windows-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUINTAREL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUINTAREL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable each: the C and C++ runtimes and winpthreads linked in. GCC 12's static
# libstdc++ defines std::type_info::operator== in two of its objects, which GoogleTest's use of both
# brings together.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# Tests run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
