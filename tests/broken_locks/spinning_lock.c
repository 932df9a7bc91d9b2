/*
 * libbroken_lock_sound_spinning: a replacement POSIX read-write lock that
 * never sleeps in the kernel, for the catalogue of locks (see
 * replacement_lock.c): every wait is a loop over C11 atomics that yields the
 * CPU at each turn, so that it works on one CPU too. It is sound, and
 * prefers writers: a waiting writer keeps new readers out, so a writer that
 * asks during main's read hold is served at main's release. It shows that
 * the verdicts hold for a lock whose waiter is always running, never asleep.
 *
 * The readers' count and the writer's flag are each checked after the other
 * is set (sequentially consistent atomics), so that a reader and a writer
 * that come at once never both get in. Like the other locks of the
 * catalogue it serves one lock, whose state is its own.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>

#define PRELOAD_NAME BROKEN_LOCK_NAME
#include "preload.h"

static _Atomic(const pthread_rwlock_t *) served;
static atomic_int readers;
static atomic_int writers_waiting;
static atomic_bool writer_holds;
static _Thread_local bool holds_write;

static void check(const pthread_rwlock_t *lock)
{
    if (atomic_load(&served) != lock) {
        preload_fail("a read-write lock this library does not serve (one lock, from init on)");
    }
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    (void)attributes;
    const pthread_rwlock_t *none = NULL;
    if (!atomic_compare_exchange_strong(&served, &none, lock)) {
        preload_fail("a second pthread_rwlock_init; this library serves one lock, once");
    }
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    check(lock);
    if (atomic_load(&readers) > 0 || atomic_load(&writer_holds) ||
        atomic_load(&writers_waiting) > 0) {
        return EBUSY;
    }
    atomic_store(&served, NULL);
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    check(lock);
    for (;;) {
        while (atomic_load(&writer_holds) || atomic_load(&writers_waiting) > 0) {
            sched_yield();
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
