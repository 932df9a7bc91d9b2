# winpthreads on 64-bit Windows (mingw-w64, Debian: g++-mingw-w64-x86-64-posix),
# run by Wine (wine64); see wine.cmake.
set(port_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-x86_64.cmake)
set(wine_loader /usr/lib/wine/wine64)
set(wine_server /usr/lib/wine/wineserver64)
set(wine_arch win64)
include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
set(port_packages g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64)
