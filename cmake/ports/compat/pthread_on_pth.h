/*
 * Forced into rwlock_exercise.cpp by the GNU Pth build: the program's POSIX
 * thread calls, carried out by Pth, whose threads are scheduled
 * cooperatively inside one process thread. Debian's Pth has no pthread
 * emulation of its own, so each call the program makes maps onto Pth's API
 * here, with the arguments the program passes (default attributes only).
 *
 * A Pth thread runs until it waits: a sleep must be pth_usleep, or the other
 * thread would never run while main sleeps. The sleeps also get the coarse
 * timer here, since the C library's usleep, which a preloaded library
 * would wrap, is never called.
 */
#ifndef RWLOCK_PTHREAD_ON_PTH_H
#define RWLOCK_PTHREAD_ON_PTH_H

/* The system's headers first, so that the program's own includes of them
   add nothing after the names below are mapped. */
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <pth.h>

#include "coarse_tick.h"

/* Pth must be set up before its first call; main becomes its first thread. */
__attribute__((constructor)) static void rwlock_pth_start(void)
{
    pth_init();
}

#define pthread_rwlock_t pth_rwlock_t
#define pthread_t pth_t

static inline int rwlock_pth_rwlock_init(pth_rwlock_t *lock, const void *attributes)
{
    (void)attributes;
    return pth_rwlock_init(lock) ? 0 : errno;
}
#define pthread_rwlock_init rwlock_pth_rwlock_init

static inline int rwlock_pth_rdlock(pth_rwlock_t *lock)
{
    return pth_rwlock_acquire(lock, PTH_RWLOCK_RD, FALSE, NULL) ? 0 : errno;
}
#define pthread_rwlock_rdlock rwlock_pth_rdlock

static inline int rwlock_pth_wrlock(pth_rwlock_t *lock)
{
    return pth_rwlock_acquire(lock, PTH_RWLOCK_RW, FALSE, NULL) ? 0 : errno;
}
#define pthread_rwlock_wrlock rwlock_pth_wrlock

static inline int rwlock_pth_unlock(pth_rwlock_t *lock)
{
    return pth_rwlock_release(lock) ? 0 : errno;
}
#define pthread_rwlock_unlock rwlock_pth_unlock

/* A Pth lock holds no resource, and Pth has no call to destroy one. */
static inline int rwlock_pth_destroy(pth_rwlock_t *lock)
{
    (void)lock;
    return 0;
}
#define pthread_rwlock_destroy rwlock_pth_destroy

static inline int rwlock_pth_create(pth_t *thread, const void *attributes, void *(*start)(void *),
                                    void *argument)
{
    (void)attributes;
    *thread = pth_spawn(PTH_ATTR_DEFAULT, start, argument);
    return *thread == NULL ? errno : 0;
}
#define pthread_create rwlock_pth_create

static inline int rwlock_pth_usleep(useconds_t usec)
{
    return pth_usleep((unsigned int)rwlock_coarse_tick_rounded(usec));
}
#undef usleep
#define usleep rwlock_pth_usleep

#endif
