# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler (POSIX threads flavour, which
# std::thread and std::mutex need). FRAGTIDE_WINDOWS_DEPS names the folder scripts/windows-deps
# filled with the static libraries Debian does not ship for Windows; programs found for the build
# (protoc) are the machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(FRAGTIDE_WINDOWS_DEPS "$ENV{FRAGTIDE_WINDOWS_DEPS}" CACHE PATH "Static libraries for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FRAGTIDE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${FRAGTIDE_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their C and C++ runtimes, so a build folder runs with no other files.
# Beast's larger units exceed COFF's default section count.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# Test programs run under Wine, in a Wine prefix of the build folder's own.
find_program(FRAGTIDE_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${CMAKE_COMMAND};-E;env;WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;${FRAGTIDE_WINE}")
