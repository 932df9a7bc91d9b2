# musl, Debian's second C library (musl-tools, musl-dev), with its own
# read-write lock and thread library. The program and the preloaded
# libraries are built against it, dynamically linked through musl's loader,
# so the probe, the watch and the coarse timer reach the musl program as they reach the
# glibc one, and the whole bench runs against it.
set(port_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/musl-gcc.cmake)
set(port_targets rwlock_exercise coarse_timer rwlock_probe watch)
set(port_probe ${port_dir}/preload/librwlock_probe.so)
set(port_coarse_timer ${port_dir}/preload/libcoarse_timer.so)
set(port_watch ${port_dir}/preload/libwatch.so)
set(port_byproducts ${port_probe} ${port_coarse_timer} ${port_watch})
# musl gives each thread a stack of its own default size, whatever RLIMIT_STACK says.
set(port_thread_stack_from_rlimit OFF)
set(port_packages musl-dev)
