/*
 * libbroken_lock_VARIANT of the flag lock: a replacement POSIX read-write
 * lock on Dekker's flags, for the catalogue of locks (see
 * replacement_lock.c). A reader raises a flag of its own and then looks at
 * the writer's; the writer raises its flag and then waits for every
 * reader's to fall; a reader that sees the writer's flag lowers its own and
 * waits. Each thread's store must be seen by the other before its own load
 * is made, which only a full fence between the two keeps on x86-64: the
 * processor lets a load pass a store still in its store buffer.
 *
 * The variants:
 *
 *   sound_dekker    none: every flag stored and loaded sequentially
 *                   consistent, a full fence after each store.
 *   missing_fence   the flags stored with release and loaded with acquire,
 *                   no full fence: a reader and a writer that ask within a
 *                   few nanoseconds of each other on two CPUs may each miss
 *                   the other's flag and both get in. Nothing else is wrong
 *                   with it, and only requests made together ever show it.
 *
 * Like the other locks of the catalogue it serves one lock, whose state is
 * its own.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>

#define PRELOAD_NAME BROKEN_LOCK_NAME
#include "one_served_lock.h"
#include "preload.h"

enum variant { sound_dekker, missing_fence };

/* Chosen per build, by the compile definition BROKEN_LOCK_VARIANT. */
/* The orders, as constants: a compiler takes an order it cannot see at
 * compile time for sequentially consistent. */
#define STORE_ORDER                                                                                \
    (BROKEN_LOCK_VARIANT == missing_fence ? memory_order_release : memory_order_seq_cst)
#define LOAD_ORDER                                                                                 \
    (BROKEN_LOCK_VARIANT == missing_fence ? memory_order_acquire : memory_order_seq_cst)

/* Each reading thread's flag, on a cache line of its own, so that a store
 * waits in the store buffer for the line as it would between real CPUs. */
enum { reader_slots = 64, cache_line = 64 };
static struct {
    _Alignas(cache_line) atomic_int raised;
} reader_flags[reader_slots];
static _Alignas(cache_line) atomic_int writer_flag;
static atomic_int slots_taken;
static _Thread_local int own_slot = -1;
/* One writer at a time; the writer holds it while it holds the lock. */
static pthread_mutex_t writers = PTHREAD_MUTEX_INITIALIZER;
static _Thread_local bool holds_write;
static _Thread_local int reads_held;

static atomic_int *own_flag(void)
{
    if (own_slot < 0) {
        own_slot = atomic_fetch_add(&slots_taken, 1);
        if (own_slot >= reader_slots) {
            preload_fail("more reading threads than the %d this library serves", reader_slots);
        }
    }
    return &reader_flags[own_slot].raised;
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
    if (atomic_load(&writer_flag) != 0) {
        return EBUSY;
    }
    for (int i = 0; i < reader_slots; ++i) {
        if (atomic_load(&reader_flags[i].raised) != 0) {
            return EBUSY;
        }
    }
    serve_none();
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    check(lock);
    atomic_int *flag = own_flag();
    for (;;) {
        atomic_store_explicit(flag, 1, STORE_ORDER);
        if (atomic_load_explicit(&writer_flag, LOAD_ORDER) == 0) {
            ++reads_held;
            return 0;
        }
        atomic_store_explicit(flag, 0, STORE_ORDER); /* the writer goes first */
        while (atomic_load_explicit(&writer_flag, LOAD_ORDER) != 0) {
            sched_yield();
        }
    }
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    check(lock);
    pthread_mutex_lock(&writers);
    atomic_store_explicit(&writer_flag, 1, STORE_ORDER);
    for (int i = 0; i < reader_slots; ++i) {
        while (atomic_load_explicit(&reader_flags[i].raised, LOAD_ORDER) != 0) {
            sched_yield();
        }
    }
    holds_write = true;
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    check(lock);
    if (holds_write) {
        holds_write = false;
        atomic_store_explicit(&writer_flag, 0, STORE_ORDER);
        pthread_mutex_unlock(&writers);
        return 0;
    }
    if (reads_held == 0) {
        return EPERM;
    }
    --reads_held;
    atomic_store_explicit(own_flag(), 0, STORE_ORDER);
    return 0;
}
