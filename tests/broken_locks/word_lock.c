/*
 * libbroken_lock_VARIANT of the word lock: a replacement POSIX read-write
 * lock whose whole state is one word inside the pthread_rwlock_t object,
 * as a real library keeps it, for the catalogue of locks (see
 * replacement_lock.c): the writer's bit and the readers' count, changed by
 * compare-and-swap, every wait a loop that yields the CPU. It lets readers
 * in whenever no writer holds the lock, so a writer that asks while main
 * loops is served only once main stops asking.
 *
 * The variants:
 *
 *   sound_word   none: init sets the word to a free lock.
 *   unset_init   init sets nothing, as a shim that skipped the library's
 *                constructor: the program's lock is a zero-filled global,
 *                which reads as a free lock, so nothing shows until the
 *                object holds other bytes before the init; then the writer's
 *                bit reads as set and main's first request waits for ever.
 *
 * It serves whichever lock it is given: the word is the object's.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>

#define PRELOAD_NAME BROKEN_LOCK_NAME
#include "preload.h"

enum variant { sound_word, unset_init };

/* Chosen per build, by the compile definition BROKEN_LOCK_VARIANT. */
static const enum variant planted = BROKEN_LOCK_VARIANT;

_Static_assert(sizeof(pthread_rwlock_t) >= sizeof(atomic_uint) &&
                   _Alignof(pthread_rwlock_t) >= _Alignof(atomic_uint),
               "the word fits at the start of the lock object");

static const unsigned writer_bit = 0x80000000U;
static _Thread_local int reads_held;
static _Thread_local bool holds_write;

static atomic_uint *word_of(pthread_rwlock_t *lock)
{
    return (atomic_uint *)(void *)lock;
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    (void)attributes;
    if (planted == sound_word) {
        atomic_init(word_of(lock), 0U);
    }
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    return atomic_load(word_of(lock)) == 0 ? 0 : EBUSY;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    atomic_uint *word = word_of(lock);
    for (;;) {
        unsigned seen = atomic_load(word);
        if ((seen & writer_bit) == 0 && atomic_compare_exchange_weak(word, &seen, seen + 1)) {
            ++reads_held;
            return 0;
        }
        sched_yield();
    }
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    atomic_uint *word = word_of(lock);
    for (;;) {
        unsigned free = 0;
        if (atomic_compare_exchange_weak(word, &free, writer_bit)) {
            holds_write = true;
            return 0;
        }
        sched_yield();
    }
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    atomic_uint *word = word_of(lock);
    if (holds_write) {
        holds_write = false;
        atomic_store(word, 0U);
        return 0;
    }
    if (reads_held == 0) {
        return EPERM;
    }
    --reads_held;
    atomic_fetch_sub(word, 1U);
    return 0;
}
