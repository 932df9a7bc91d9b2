/*
 * libwatch: the watch of the program's read-write lock (watch_core.c, its
 * records and rules), preloaded ahead of the thread library under test into
 * a Linux program, by rwlock_report --watch and by the test bench alike. It
 * stands in for pthread_create, pthread_join, pthread_detach, the
 * pthread_rwlock_* calls and usleep, tells the core of each of the
 * program's own, and calls the real function, found once with
 * dlsym(RTLD_NEXT) at load, or at its first use where that comes first: a
 * library preloaded after the watch may call before the watch's constructor
 * has run. A program whose lock calls do not go through the dynamic loader
 * carries the watch linked in instead (linked_watch.c).
 *
 * The calls of the other libraries in the process (a constructor's, a lock
 * that sleeps or starts a thread inside the program's call, a library's own
 * thread) go straight to the real function: the core never sees them, so
 * they are neither judged nor counted, and no thread of a library's is
 * held (program_calls.h says how they are told apart).
 *
 * What it gives the core keeps the watch unseen by the program's checkers
 * (ThreadSanitizer, helgrind, DRD): the records are written with the write
 * system call itself, not with the C library's write(2), which
 * ThreadSanitizer takes, from any thread, for a release that a later read(2)
 * of any file acquires; the exit hold sleeps with clock_nanosleep; and
 * nothing else it calls is a hand-over between threads to a checker: no
 * mutex, condition variable, semaphore or read.
 *
 * The settings (watch_protocol.h) are read, and removed from the
 * environment, at the first call the library sees, and its descriptor is
 * closed across exec: a process that the program starts (a sanitizer's
 * symbolizer, say) finds the library unarmed. A shell or valgrind's launcher
 * that starts the program passes them on.
 *
 * It records main's start too, through the C library's own start of the
 * program (__libc_start_main), so that a run whose loader or preloaded
 * library never let main begin is told from a program that went quiet.
 *
 * The writer is the first thread that main creates with a start routine of
 * the program's own; main is the thread whose id is the process id.
 *
 * Its one rule: a wrapper never calls a function this library wraps, except
 * through the pointer to the real one; it sleeps with clock_nanosleep and
 * writes with the write system call.
 *
 * Written in C, so that it loads into a program of any C library.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME "watch"
#include "preload.h"
#include "program_calls.h"
#include "unseen_lock.h"
#include "watch_core.h"
#include "watch_protocol.h"

/* The real functions, found by the constructor, or at the first use that
 * comes before it (preload.h). */
static struct {
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    int (*pthread_join)(pthread_t, void **);
    int (*pthread_detach)(pthread_t);
    int (*pthread_rwlock_init)(pthread_rwlock_t *, const pthread_rwlockattr_t *);
    int (*pthread_rwlock_rdlock)(pthread_rwlock_t *);
    int (*pthread_rwlock_wrlock)(pthread_rwlock_t *);
    int (*pthread_rwlock_unlock)(pthread_rwlock_t *);
    int (*pthread_rwlock_destroy)(pthread_rwlock_t *);
    int (*usleep)(useconds_t);
} real;
#define REAL(function) PRELOAD_REAL(real.function, #function)

/* Where the records go; set once, under the core's lock, at the first call. */
static int record_fd = -1;
/* The writer's id, for its join; under the core's lock. */
static pthread_t writer;
static _Thread_local bool on_writer_thread;

/* Each real function is found here too, before the program's threads
 * exist, so that no call of theirs waits for the loader's lookup. */
__attribute__((constructor)) static void resolve_real_functions(void)
{
    PRELOAD_RESOLVE(real.pthread_create, "pthread_create");
    PRELOAD_RESOLVE(real.pthread_join, "pthread_join");
    PRELOAD_RESOLVE(real.pthread_detach, "pthread_detach");
    PRELOAD_RESOLVE(real.pthread_rwlock_init, "pthread_rwlock_init");
    PRELOAD_RESOLVE(real.pthread_rwlock_rdlock, "pthread_rwlock_rdlock");
    PRELOAD_RESOLVE(real.pthread_rwlock_wrlock, "pthread_rwlock_wrlock");
    PRELOAD_RESOLVE(real.pthread_rwlock_unlock, "pthread_rwlock_unlock");
    PRELOAD_RESOLVE(real.pthread_rwlock_destroy, "pthread_rwlock_destroy");
    PRELOAD_RESOLVE(real.usleep, "usleep");
    UNSEEN_BY_RACE_CHECKERS(record_fd);
    UNSEEN_BY_RACE_CHECKERS(writer);
}

static bool on_main_thread(void)
{
    return (pid_t)syscall(SYS_gettid) == getpid();
}

/* Whether the call about to be made is the program's (program_calls.h):
 * any other goes straight to the real function, unseen by the core. */
static bool program_calls(void)
{
    return program_call_begins(on_main_thread(), on_writer_thread);
}

/* --- what the core asks of this shim ------------------------------------------ */

enum watched_thread watch_shim_thread(void)
{
    if (on_writer_thread) {
        return watched_writer;
    }
    return on_main_thread() ? watched_main : watched_other;
}

void watch_shim_writer_starts(void)
{
    on_writer_thread = true;
}

void watch_shim_writer_created(const void *thread)
{
    writer = *(const pthread_t *)thread;
}

bool watch_shim_is_program_routine(void *(*routine)(void *))
{
    return is_program_routine(routine);
}

bool watch_shim_is_writer(const void *thread)
{
    return pthread_equal(*(const pthread_t *)thread, writer) != 0;
}

long long watch_shim_now_ns(void)
{
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (long long)time.tv_sec * 1000000000LL + time.tv_nsec;
}

bool watch_shim_open_records(void)
{
    const char *fd_text = getenv(RWLOCK_WATCH_FD_SETTING);
    const char *log_path = getenv(RWLOCK_WATCH_LOG_SETTING);
    if (fd_text != NULL && log_path != NULL) {
        preload_fail("%s and %s are both set; the records go to one of them",
                     RWLOCK_WATCH_FD_SETTING, RWLOCK_WATCH_LOG_SETTING);
    }
    if (fd_text != NULL) {
        record_fd = (int)watch_setting_number(RWLOCK_WATCH_FD_SETTING, fd_text, INT_MAX);
        if (fcntl(record_fd, F_SETFD, FD_CLOEXEC) != 0) {
            preload_fail("cannot use the descriptor in %s=%s", RWLOCK_WATCH_FD_SETTING, fd_text);
        }
    }
    if (log_path != NULL) {
        record_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (record_fd < 0) {
            preload_fail("cannot open %s %.100s: %s", RWLOCK_WATCH_LOG_SETTING, log_path,
                         strerror(errno));
        }
    }
    return record_fd >= 0;
}

/* With the system call itself: ThreadSanitizer takes a write(2) through the
 * C library, from any thread, for a release that a later read(2) of any
 * file acquires. */
bool watch_shim_write(const char *text, size_t length)
{
    return syscall(SYS_write, record_fd, text, length) == (long)length;
}

void watch_shim_forget_settings(const char *const *names, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        unsetenv(names[i]);
    }
}

void watch_shim_nap(void)
{
    static const struct timespec interval = {0, 1000000L};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, NULL);
}

/* --- the calls the program makes --------------------------------------------- */

PRELOAD_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                  void *(*routine)(void *), void *argument)
{
    if (!program_calls()) {
        return REAL(pthread_create)(thread, attributes, routine, argument);
    }
    const struct watch_ticket ticket = watch_enter_create(&routine);
    const int result = REAL(pthread_create)(thread, attributes, routine, argument);
    watch_return_create(ticket, result, thread);
    program_call_ends();
    return result;
}

PRELOAD_EXPORT int pthread_join(pthread_t thread, void **result)
{
    if (!program_calls()) {
        return REAL(pthread_join)(thread, result);
    }
    watch_join(&thread, false);
    const int joined = REAL(pthread_join)(thread, result);
    program_call_ends();
    return joined;
}

PRELOAD_EXPORT int pthread_detach(pthread_t thread)
{
    if (!program_calls()) {
        return REAL(pthread_detach)(thread);
    }
    watch_join(&thread, true);
    const int detached = REAL(pthread_detach)(thread);
    program_call_ends();
    return detached;
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_init)(lock, attributes);
    }
    const struct watch_ticket ticket = watch_enter_lock_call(watched_init, attributes != NULL);
    const int result = REAL(pthread_rwlock_init)(lock, attributes);
    watch_return_lock_call(ticket, watched_init, result);
    program_call_ends();
    return result;
}

/* A request, release or destroy of the lock, watched. */
static int watched_lock_call(enum watched_call call, int (*function)(pthread_rwlock_t *),
                             pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(call, false);
    const int result = function(lock);
    watch_return_lock_call(ticket, call, result);
    program_call_ends();
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_rdlock)(lock);
    }
    return watched_lock_call(watched_rdlock, REAL(pthread_rwlock_rdlock), lock);
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_wrlock)(lock);
    }
    return watched_lock_call(watched_wrlock, REAL(pthread_rwlock_wrlock), lock);
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_unlock)(lock);
    }
    return watched_lock_call(watched_unlock, REAL(pthread_rwlock_unlock), lock);
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_destroy)(lock);
    }
    return watched_lock_call(watched_destroy, REAL(pthread_rwlock_destroy), lock);
}

PRELOAD_EXPORT int usleep(useconds_t microseconds)
{
    if (!program_calls()) {
        return REAL(usleep)(microseconds);
    }
    watch_sleep();
    const int result = REAL(usleep)(microseconds);
    program_call_ends();
    return result;
}

/* main's start, recorded just before main runs, once every library's
 * constructor and the program's own have returned: a run that never gets
 * here was stopped by its loader or a preloaded library, not by the
 * program. The record goes where the settings say, which are only read
 * here, not taken: a shell that starts the program passes them on, and its
 * own start is recorded before the program's. */
static void program_calls_main_starts(void)
{
    const char *fd_text = getenv(RWLOCK_WATCH_FD_SETTING);
    const char *log_path = getenv(RWLOCK_WATCH_LOG_SETTING);
    int fd = -1;
    if (fd_text != NULL && log_path != NULL) {
        return; /* refused at the first call */
    }
    if (fd_text != NULL) {
        char *end = NULL;
        const long number = strtol(fd_text, &end, 10);
        fd = end != fd_text && *end == '\0' && number >= 0 && number <= INT_MAX ? (int)number : -1;
    } else if (log_path != NULL) {
        fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        return; /* unarmed, or a setting that the first call refuses */
    }
    char line[RWLOCK_WATCH_LONGEST_RECORD];
    const int length = snprintf(line, sizeof line, "%lld " RWLOCK_WATCH_THREAD_MAIN " %s\n",
                                watch_shim_now_ns(), RWLOCK_WATCH_START);
    long unused = syscall(SYS_write, fd, line, (size_t)length);
    (void)unused;
    if (fd_text == NULL) {
        close(fd);
    }
}
