# winpthreads on 32-bit Windows (mingw-w64, Debian: g++-mingw-w64-i686-posix),
# a POSIX threads port on a 32-bit x86 system that is not Unix, run by Wine
# (wine32:i386, in a 32-bit prefix); see wine.cmake.
set(port_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-i686.cmake)
set(wine_loader /usr/lib/wine/wine)
set(wine_server /usr/lib/wine/wineserver32)
set(wine_arch win32)
include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
set(port_packages g++-mingw-w64-i686-posix mingw-w64-i686-dev wine32:i386)
