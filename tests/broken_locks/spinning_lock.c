/*
 * libbroken_lock_VARIANT of the spinning lock: a replacement POSIX
 * read-write lock that never sleeps in the kernel, for the catalogue of
 * locks (see replacement_lock.c): every wait is a loop over C11 atomics that
 * yields the CPU at each turn, so that it works on one CPU too. It prefers
 * writers: a waiting writer keeps new readers out, so a writer that asks
 * during main's read hold is served at main's release. It shows that the
 * verdicts hold for a lock whose waiter is always running, never asleep.
 *
 * The readers' count and the writer's flag are each checked after the other
 * is set (sequentially consistent atomics), so that a reader and a writer
 * that come at once never both get in. Like the other locks of the
 * catalogue it serves one lock, whose state is its own.
 *
 * The variants:
 *
 *   sound_spinning       none.
 *   read_window          a read request that finds the lock free pauses,
 *                        busy for window_us of its own time, before it
 *                        counts itself in, and does not look again: a
 *                        writer that asks in that pause is granted too.
 *                        Only a writer that asks while main is inside its
 *                        read request sees it.
 *   read_window_asleep   the same pause asleep (nanosleep, which the watch
 *                        does not see), so that main is blocked in it.
 *   write_window         the mirror: a write request that finds the lock
 *                        free pauses, busy, for window_us before it marks
 *                        itself in; a read request in that pause is granted
 *                        too. Only main's request while the writer is
 *                        inside its own sees it.
 *   short_read_window    read_window with a pause of short_window_us, over
 *                        before a thread stopped inside its request gives
 *                        the other the CPU: only requests made together,
 *                        within a microsecond, see it, and only when the
 *                        writer's first look comes after main's.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <time.h>

#define PRELOAD_NAME BROKEN_LOCK_NAME
#include "one_served_lock.h"
#include "preload.h"

enum variant { sound_spinning, read_window, read_window_asleep, write_window, short_read_window };

/* Chosen per build, by the compile definition BROKEN_LOCK_VARIANT. */
static const enum variant planted = BROKEN_LOCK_VARIANT;

/* The pause of the windows: long beside a request's few instructions, short
 * beside main's 1 ms hold. */
static const long window_us = 200;
/* short_read_window's: long beside the nanoseconds between two requests made
 * together, shorter than a thread stopped inside its request takes to give
 * the other the CPU. */
static const long short_window_us = 5;

static atomic_int readers;
static atomic_int writers_waiting;
static atomic_bool writer_holds;
static _Thread_local bool holds_write;

/* A window's pause: asleep, or busy for that much of the thread's own time,
 * as a lock's work is, however long a busy CPU keeps it from running. */
static void pause_in_window(long us, bool asleep)
{
    if (asleep) {
        struct timespec left = {0, us * 1000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return;
    }
    struct timespec start;
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000L < us);
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    (void)attributes;
    serve(lock);
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    check(lock);
    if (atomic_load(&readers) > 0 || atomic_load(&writer_holds) ||
        atomic_load(&writers_waiting) > 0) {
        return EBUSY;
    }
    serve_none();
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    check(lock);
    for (;;) {
        while (atomic_load(&writer_holds) || atomic_load(&writers_waiting) > 0) {
            sched_yield();
        }
        if (planted == read_window || planted == read_window_asleep ||
            planted == short_read_window) {
            pause_in_window(planted == short_read_window ? short_window_us : window_us,
                            planted == read_window_asleep);
            atomic_fetch_add(&readers, 1); /* the fault: no second look */
            return 0;
        }
        atomic_fetch_add(&readers, 1);
        if (!atomic_load(&writer_holds) && atomic_load(&writers_waiting) == 0) {
            return 0;
        }
        atomic_fetch_sub(&readers, 1); /* a writer came at once: it goes first */
    }
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    check(lock);
    if (planted == write_window && atomic_load(&readers) == 0 && !atomic_load(&writer_holds)) {
        pause_in_window(window_us, false);
        atomic_store(&writer_holds, true); /* the fault: no second look */
        holds_write = true;
        return 0;
    }
    atomic_fetch_add(&writers_waiting, 1);
    for (;;) {
        bool free = false;
        if (atomic_load(&readers) == 0 &&
            atomic_compare_exchange_strong(&writer_holds, &free, true)) {
            if (atomic_load(&readers) == 0) {
                break;
            }
            atomic_store(&writer_holds, false); /* a reader got in at once: wait it out */
        }
        sched_yield();
    }
    atomic_fetch_sub(&writers_waiting, 1);
    holds_write = true;
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    check(lock);
    if (holds_write) {
        holds_write = false;
        atomic_store(&writer_holds, false);
    } else if (atomic_fetch_sub(&readers, 1) <= 0) {
        atomic_fetch_add(&readers, 1);
        return EPERM;
    }
    return 0;
}
