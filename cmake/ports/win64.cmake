# winpthreads on 64-bit Windows (mingw-w64, Debian: g++-mingw-w64-x86-64-posix),
# run by Wine (wine64); see wine.cmake.
set(port_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-x86_64.cmake)
set(wine_loader /usr/lib/wine/wine64)
set(wine_server /usr/lib/wine/wineserver64)
set(wine_arch win64)
include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
set(port_packages g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64)

# The bench's catalogue of broken locks, each linked into a Windows program
# of its own with the watch (tests/linked_locks), run by Wine through a
# script each.
include(${PROJECT_SOURCE_DIR}/tests/linked_locks/variants.cmake)
set(port_linked_catalogue ${port_dir}/linked_locks)
foreach(variant IN LISTS linked_lock_variants)
  set(linked_exe ${port_dir}/tests/linked_locks/linked_lock_${variant}.exe)
  list(APPEND port_targets linked_lock_${variant})
  list(APPEND port_byproducts ${linked_exe})
  rwlock_wine_script(${port_linked_catalogue}/linked_lock_${variant} ${linked_exe}
    "rwlock_exercise on the catalogue's ${variant} lock, linked into it")
endforeach()
