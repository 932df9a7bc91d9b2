# gnulib's replacement read-write lock, the one a program using gnulib gets
# where the system's is missing or unfit (Debian: gnulib, autoconf,
# automake), on top of glibc's mutexes and condition variables.
#
# gnulib-tool makes a test folder with the pthread-rwlock module in this
# build, and its configure is told that the system's lock is unfit, so that
# the replacement is built; the program then compiles against its headers
# and links its libgnu.a (cmake/toolchains/gnulib.cmake).
#
# The program is still a glibc program: the coarse-timer library reaches its
# usleep, and a huge stack limit or the probe make its pthread_create fail.
# Its lock calls are gnulib's, linked into the program, which no preloaded
# library reaches: the watch is linked into it too.
find_program(RWLOCK_GNULIB_TOOL gnulib-tool REQUIRED DOC "gnulib's gnulib-tool (Debian: gnulib)")
set(gnulib_dir ${port_dir}-gnulib)
ExternalProject_Add(rwlock_gnulib
  PREFIX ${gnulib_dir}
  SOURCE_DIR ${gnulib_dir}/source
  BINARY_DIR ${gnulib_dir}/source
  # The sources come from gnulib's own copy of its modules. gnulib-tool
  # makes the folder itself, and refuses one that exists.
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf <SOURCE_DIR>
    COMMAND ${RWLOCK_GNULIB_TOOL} --create-testdir --dir=<SOURCE_DIR> --without-tests pthread-rwlock
  CONFIGURE_COMMAND <SOURCE_DIR>/configure --quiet gl_cv_func_pthread_rwlock_init=no
  BUILD_COMMAND make --silent
  BUILD_BYPRODUCTS <SOURCE_DIR>/gllib/libgnu.a
  INSTALL_COMMAND ""
  LOG_DOWNLOAD ON
  LOG_CONFIGURE ON
  LOG_BUILD ON)
set(port_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/gnulib.cmake)
set(port_cmake_args -DRWLOCK_GNULIB_DIR=${gnulib_dir}/source)
list(APPEND port_depends rwlock_gnulib)
set(port_coarse_timer $<TARGET_FILE:coarse_timer>)
set(port_probe $<TARGET_FILE:rwlock_probe>)
set(port_watch $<TARGET_FILE:watch>)
set(port_watch_linked ON)
set(port_thread_stack_from_rlimit ON)
set(port_packages gnulib libc6)
