/*
 * liblinked_watch: the watch of the program's read-write lock
 * (watch_core.c, its records and rules) linked into the program, for a
 * build whose lock calls no preloaded library can reach: a Windows program,
 * which Wine runs; a thread library linked into the program (gnulib's
 * replacement lock, the test bench's catalogue of broken locks); threads in
 * user space (GNU Pth); a system with no dynamic loader to preload with.
 * linked_watch.h, forced into the program by the build, sends the
 * program's calls to the wrappers below; they are built with the same
 * compatibility header as the program, if its port has one, so that each
 * calls the function the program would have called. rwlock_report
 * --watch-library builtin arms it.
 *
 * It needs of the system only the thread library under test
 * (pthread_self, pthread_equal), a clock (CLOCK_MONOTONIC, or C11's
 * timespec_get where there is none), a file (C's stdio, each record
 * written and flushed at once) and usleep for the exit's hold, so that a
 * port to a system this project's tools cannot run on builds it as it is.
 *
 * Its settings are the preloaded watch's (watch_protocol.h), but for the
 * descriptor: RWLOCK_WATCH_LOG names the file, a FIFO that rwlock_report
 * reads as the program writes it, or a file to bring back from another
 * machine; RWLOCK_WATCH_FD, a descriptor no Windows program can use, is a
 * preloaded watch's and leaves this one unarmed.
 *
 * main is the first thread that calls into the watch: the program's first
 * call is its lock's init, made before any other thread exists. The writer
 * is the first thread that main creates, known on its own thread from its
 * start.
 */
/* Where the build has not defined it already (gnulib's config.h does). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define RWLOCK_LINKED_WATCH_WRAPPERS
#include "linked_watch.h"
#include "watch_core.h"
#include "watch_protocol.h"

#define PRELOAD_NAME "watch"
#include "preload_portable.h"

/* All of it is used under the core's lock only. */
static FILE *records;
static pthread_t main_thread;
static bool main_known;
static pthread_t writer_thread; /* as the writer's own thread sees itself */
static bool writer_known;
static pthread_t created_writer; /* as main's pthread_create gave it */
static bool writer_created;

/* --- what the core asks of this shim ------------------------------------------ */

enum watched_thread watch_shim_thread(void)
{
    const pthread_t self = pthread_self();
    if (writer_known && pthread_equal(self, writer_thread)) {
        return watched_writer;
    }
    if (!main_known) {
        main_thread = self;
        main_known = true;
    }
    return pthread_equal(self, main_thread) ? watched_main : watched_other;
}

void watch_shim_writer_starts(void)
{
    writer_thread = pthread_self();
    writer_known = true;
}

void watch_shim_writer_created(const void *thread)
{
    created_writer = *(const pthread_t *)thread;
    writer_created = true;
}

/* Only the program's own calls come through this shim. */
bool watch_shim_is_program_routine(void *(*routine)(void *))
{
    (void)routine;
    return true;
}

bool watch_shim_is_writer(const void *thread)
{
    return writer_created && pthread_equal(*(const pthread_t *)thread, created_writer);
}

long long watch_shim_now_ns(void)
{
    struct timespec time;
#ifdef CLOCK_MONOTONIC
    clock_gettime(CLOCK_MONOTONIC, &time);
#else
    timespec_get(&time, TIME_UTC);
#endif
    return (long long)time.tv_sec * 1000000000LL + time.tv_nsec;
}

bool watch_shim_open_records(void)
{
    const char *log_path = getenv(RWLOCK_WATCH_LOG_SETTING);
    if (log_path == NULL) {
        return false;
    }
    records = fopen(log_path, "ab");
    if (records == NULL) {
        preload_fail("cannot open %s %.100s: %s", RWLOCK_WATCH_LOG_SETTING, log_path,
                     strerror(errno));
    }
    return true;
}

/* Shorter than stdio's buffer, each record leaves in one write at its flush. */
bool watch_shim_write(const char *text, size_t length)
{
    return fwrite(text, 1, length, records) == length && fflush(records) == 0;
}

void watch_shim_forget_settings(const char *const *names, size_t count)
{
    (void)names; /* the program starts no process that could take them */
    (void)count;
}

void watch_shim_nap(void)
{
    usleep(1000);
}

/* --- the calls the program makes --------------------------------------------- */

int linked_watch_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                void *(*routine)(void *), void *argument)
{
    const struct watch_ticket ticket = watch_enter_create(&routine);
    const int result = pthread_create(thread, attributes, routine, argument);
    watch_return_create(ticket, result, thread);
    return result;
}

int linked_watch_pthread_join(pthread_t thread, void **result)
{
    watch_join(&thread, false);
    return pthread_join(thread, result);
}

int linked_watch_pthread_detach(pthread_t thread)
{
    watch_join(&thread, true);
    return pthread_detach(thread);
}

int linked_watch_pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attributes)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_init, attributes != NULL);
    const int result = pthread_rwlock_init(lock, attributes);
    watch_return_lock_call(ticket, watched_init, result);
    return result;
}

int linked_watch_pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_rdlock, false);
    const int result = pthread_rwlock_rdlock(lock);
    watch_return_lock_call(ticket, watched_rdlock, result);
    return result;
}

int linked_watch_pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_wrlock, false);
    const int result = pthread_rwlock_wrlock(lock);
    watch_return_lock_call(ticket, watched_wrlock, result);
    return result;
}

int linked_watch_pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_unlock, false);
    const int result = pthread_rwlock_unlock(lock);
    watch_return_lock_call(ticket, watched_unlock, result);
    return result;
}

int linked_watch_pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_destroy, false);
    const int result = pthread_rwlock_destroy(lock);
    watch_return_lock_call(ticket, watched_destroy, result);
    return result;
}

int linked_watch_usleep(useconds_t microseconds)
{
    watch_sleep();
    return usleep(microseconds);
}
