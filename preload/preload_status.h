/*
 * The exit statuses with which this project's preloaded libraries end a
 * process: one for a library that cannot work as it was set up, shared by
 * every library and by the ports' compatibility header, and one for each
 * misuse of the lock that the watch (watch.c) ends a run for. Plain C, so that the libraries,
 * the tests and the report tool all name them from here.
 */
#ifndef RWLOCK_PRELOAD_STATUS_H
#define RWLOCK_PRELOAD_STATUS_H

enum preload_status {
    /* A setting the library cannot use, a real function it cannot find, or a
     * schedule point of the probe's not reached. */
    preload_status_bad_setup = 80,
    /* The watch of the lock. */
    preload_status_destroy_held = 81,
    preload_status_destroy_awaited = 82,
    preload_status_use_after_destroy = 83,
    preload_status_unlock_free = 84,
    preload_status_writer_joined = 85,
    preload_status_init_twice = 86,
    preload_status_main_idle_sleep = 87,
    preload_status_main_writes = 88,
    preload_status_writer_reads = 89,
    preload_status_init_with_attributes = 90,
    preload_status_lock_after_failed_start = 91,
};

#endif
