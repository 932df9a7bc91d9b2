/* The one read-write lock a library of the catalogue serves, from its init
 * to its destroy: the program has one, and a call on any other is a mistake
 * refused at once rather than a state the lock's design would have to share. */
#pragma once

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>

#include "preload.h"

static _Atomic(const pthread_rwlock_t *) served;

static void check(const pthread_rwlock_t *lock)
{
    if (atomic_load(&served) != lock) {
        preload_fail("a read-write lock this library does not serve (one lock, from init on)");
    }
}

/* At init: LOCK becomes the one served. */
static void serve(const pthread_rwlock_t *lock)
{
    const pthread_rwlock_t *none = NULL;
    if (!atomic_compare_exchange_strong(&served, &none, lock)) {
        preload_fail("a second pthread_rwlock_init; this library serves one lock, once");
    }
}

/* At destroy: none is served any more. */
static void serve_none(void)
{
    atomic_store(&served, NULL);
}
