/*
 * libbroken_lock_sound_semaphore: a replacement POSIX read-write lock made
 * of two POSIX semaphores, the textbook solution that lets readers in first,
 * for the catalogue of locks (see replacement_lock.c). The first reader in
 * takes the room, the last one out gives it back; a writer takes the room
 * alone. It is sound. Who gets the room when main gives it back while the
 * writer waits is a race: the post wakes the writer, and main, asking again
 * at once, may take the room before the woken writer runs. So a run of it
 * shows any of the policies, and a writer that waits until main's loop is
 * over is served as soon as main gives the room back for the last time.
 *
 * Like the other locks of the catalogue it serves one lock, whose state is
 * its own.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>

#define PRELOAD_NAME BROKEN_LOCK_NAME
#include "one_served_lock.h"
#include "preload.h"

static sem_t room;       /* 1 while no reader and no writer is in */
static sem_t count_lock; /* guards readers */
static int readers;
static _Thread_local bool holds_write;
static _Thread_local int reads_held;

static void take(sem_t *semaphore)
{
    while (sem_wait(semaphore) != 0) {
        if (errno != EINTR) {
            preload_fail("sem_wait failed: %s", strerror(errno));
        }
    }
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    (void)attributes;
    serve(lock);
    if (sem_init(&room, 0, 1) != 0 || sem_init(&count_lock, 0, 1) != 0) {
        preload_fail("cannot make the lock's semaphores: %s", strerror(errno));
    }
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    check(lock);
    int value = 0;
    sem_getvalue(&room, &value);
    if (value != 1) {
        return EBUSY;
    }
    serve_none();
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    check(lock);
    take(&count_lock);
    if (++readers == 1) {
        take(&room);
    }
    sem_post(&count_lock);
    ++reads_held;
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    check(lock);
    take(&room);
    holds_write = true;
    return 0;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    check(lock);
    if (holds_write) {
        holds_write = false;
        sem_post(&room);
        return 0;
    }
    if (reads_held == 0) {
        return EPERM;
    }
    --reads_held;
    take(&count_lock);
    if (--readers == 0) {
        sem_post(&room);
    }
    sem_post(&count_lock);
    return 0;
}
