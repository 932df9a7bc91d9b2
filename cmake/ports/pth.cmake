# GNU Pth (Debian: libpth-dev): cooperative threads in user space, which the
# program reaches through the build's header cmake/ports/compat/pthread_on_pth.h.
#
# The probe watches the C library's pthread_* calls, which this program
# never makes, and the coarse-timer library wraps usleep, which its sleeps
# (pth_usleep) never reach: the header gives the tick instead, and the watch
# of the lock is linked into the program (preload/linked_watch.c), built with
# the same header. Pth takes a new thread's stack from the heap, whatever
# RLIMIT_STACK says.
set(port_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/pth.cmake)
set(port_packages libpth-dev)
set(port_watch_linked ON)
