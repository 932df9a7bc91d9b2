/*
 * The probe's watch of the lock: its holders, its waiters and its lifetime,
 * booked from the wrapped calls, and each misuse ended with its own status
 * (preload_status.h). A release is booked before the real one, so that the
 * next holder's booking never overlaps it.
 */
#include "probe.h"

/* Guarded by state_mutex. */
static struct {
    bool initialised;
    bool destroyed;
    int readers;
    bool write_held;
    int waiting;
} lock_seen;

void watch_join(pthread_t thread, const char *what)
{
    if (is_writer(thread)) {
        report(preload_status_writer_joined, "%s", what);
    }
}

void watch_init(void)
{
    lock_state();
    bool live = lock_seen.initialised && !lock_seen.destroyed;
    lock_seen.initialised = true;
    lock_seen.destroyed = false;
    unlock_state();
    if (live) {
        report(preload_status_init_twice, "a live lock is initialised again");
    }
    log_event("init");
}

void watch_rdlock_asked(enum probe_thread thread)
{
    if (thread == writer_thread) {
        report(preload_status_writer_reads, "the writer asks for the lock for reading");
    }
}

void watch_wrlock_asked(enum probe_thread thread)
{
    if (thread == main_thread) {
        report(preload_status_main_writes, "main asks for the lock for writing");
    }
}

/* Counts a request as waiting until it is granted, so that a destroy while
 * it is under way is seen. */
void watch_request_begins(void)
{
    lock_state();
    bool destroyed = lock_seen.destroyed;
    ++lock_seen.waiting;
    unlock_state();
    if (destroyed) {
        report(preload_status_use_after_destroy, "the lock is requested after it was destroyed");
    }
}

void watch_read_granted(void)
{
    lock_state();
    --lock_seen.waiting;
    ++lock_seen.readers;
    unlock_state();
}

void watch_write_granted(void)
{
    lock_state();
    --lock_seen.waiting;
    lock_seen.write_held = true;
    unlock_state();
}

void watch_release(void)
{
    lock_state();
    bool destroyed = lock_seen.destroyed;
    bool free = lock_seen.readers == 0 && !lock_seen.write_held;
    if (!destroyed && !free) {
        if (lock_seen.write_held) {
            lock_seen.write_held = false;
        } else {
            --lock_seen.readers;
        }
    }
    unlock_state();
    if (destroyed) {
        report(preload_status_use_after_destroy, "the lock is unlocked after it was destroyed");
    }
    if (free) {
        report(preload_status_unlock_free, "a lock that nobody holds is unlocked");
    }
}

void watch_destroy(void)
{
    lock_state();
    bool destroyed = lock_seen.destroyed;
    bool held = lock_seen.readers > 0 || lock_seen.write_held;
    bool awaited = lock_seen.waiting > 0;
    lock_seen.destroyed = true;
    unlock_state();
    if (destroyed) {
        report(preload_status_use_after_destroy, "the lock is destroyed a second time");
    }
    /* A waiter implies a holder; the waiter is the one the destroy harms. */
    if (awaited) {
        report(preload_status_destroy_awaited, "the lock is destroyed while a thread waits for it");
    }
    if (held) {
        report(preload_status_destroy_held, "the lock is destroyed while it is held");
    }
}

void watch_destroyed(void)
{
    log_event("destroy");
}

/* A sleep of main's while it holds nothing is a wait for the writer. */
void watch_sleeps(enum probe_thread thread)
{
    if (thread != main_thread) {
        return;
    }
    lock_state();
    bool holding = lock_seen.readers > 0 || lock_seen.write_held;
    unlock_state();
    if (!holding) {
        report(preload_status_main_idle_sleep, "main sleeps while it holds no lock");
    }
}
