/*
 * Forced into rwlock_exercise.cpp by the GNU Pth build, and into the watch
 * linked into it (preload/linked_watch.c): the program's POSIX thread calls,
 * and the watch's, carried out by Pth, whose threads are scheduled
 * cooperatively inside one process thread. Debian's Pth has no pthread
 * emulation of its own, so each call the program or the watch makes maps
 * onto Pth's API here, with the arguments they pass (default attributes
 * only).
 *
 * A Pth thread runs until it waits: a sleep must be pth_usleep, or the other
 * thread would never run while main sleeps. The sleeps also get the coarse
 * timer here, since the C library's usleep, which a preloaded library
 * would wrap, is never called.
 *
 * All Pth threads are one thread to the C library, so its stream lock keeps
 * none of them out: the program's flockfile, which must keep the writer's
 * lines out of the narration from main's last line on (a writer that the
 * watch's hold of main's end lets run would write them), takes a Pth mutex
 * of this header's for good, which the program's puts takes too: the writer
 * writes every line of its with puts.
 */
#ifndef RWLOCK_PTHREAD_ON_PTH_H
#define RWLOCK_PTHREAD_ON_PTH_H

/* The system's headers first, so that the program's own includes of them
   add nothing after the names below are mapped. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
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

static inline int rwlock_pth_join(pth_t thread, void **result)
{
    return pth_join(thread, result) ? 0 : errno;
}
#define pthread_join rwlock_pth_join

static inline int rwlock_pth_detach(pth_t thread)
{
    pth_attr_t attributes = pth_attr_of(thread);
    const int result = pth_attr_set(attributes, PTH_ATTR_JOINABLE, FALSE) ? 0 : errno;
    pth_attr_destroy(attributes);
    return result;
}
#define pthread_detach rwlock_pth_detach

#define pthread_self pth_self
static inline int rwlock_pth_equal(pth_t a, pth_t b)
{
    return a == b;
}
#define pthread_equal rwlock_pth_equal

static pth_mutex_t rwlock_narration_lock = PTH_MUTEX_INIT;

static inline void rwlock_pth_flockfile(FILE *stream)
{
    (void)stream;
    pth_mutex_acquire(&rwlock_narration_lock, FALSE, NULL);
}
#define flockfile rwlock_pth_flockfile

/* A Pth mutex is taken again by its owner: main, keeping it, goes on
   writing, and the writer waits. */
static inline int rwlock_pth_puts(const char *text)
{
    pth_mutex_acquire(&rwlock_narration_lock, FALSE, NULL);
    const int result = puts(text);
    pth_mutex_release(&rwlock_narration_lock);
    return result;
}
#define puts rwlock_pth_puts

static inline int rwlock_pth_usleep(useconds_t usec)
{
    return pth_usleep((unsigned int)rwlock_coarse_tick_rounded(usec));
}
#undef usleep
#define usleep rwlock_pth_usleep

#endif
