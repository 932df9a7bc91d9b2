/*
 * libwatch: the watch of the program's read-write lock (watch_core.c, its
 * records and rules), preloaded ahead of the thread library under test into
 * a Linux program, by rwlock_report --watch and by the test bench alike. It
 * stands in for pthread_create, pthread_join, pthread_detach, the
 * pthread_rwlock_* calls and usleep, tells the core of each, and calls the
 * real function, found once with dlsym(RTLD_NEXT). A program whose lock
 * calls do not go through the dynamic loader carries the watch linked in
 * instead (linked_watch.c).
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
 * The writer is the first thread that main creates; main is the thread whose
 * id is the process id.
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
#include "unseen_lock.h"
#include "watch_core.h"
#include "watch_protocol.h"

static struct {
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    int (*pthread_join)(pthread_t, void **);
    int (*pthread_detach)(pthread_t);
    int (*rwlock_init)(pthread_rwlock_t *, const pthread_rwlockattr_t *);
    int (*rwlock_rdlock)(pthread_rwlock_t *);
    int (*rwlock_wrlock)(pthread_rwlock_t *);
    int (*rwlock_unlock)(pthread_rwlock_t *);
    int (*rwlock_destroy)(pthread_rwlock_t *);
    int (*usleep)(useconds_t);
    int (*libc_start_main)(int (*)(int, char **, char **), int, char **, void (*)(void),
                           void (*)(void), void (*)(void), void *);
} real;

/* Where the records go; set once, under the core's lock, at the first call. */
static int record_fd = -1;
/* The writer's id, for its join; under the core's lock. */
static pthread_t writer;
static _Thread_local bool on_writer_thread;

__attribute__((constructor)) static void resolve_real_functions(void)
{
    PRELOAD_RESOLVE(real.pthread_create, "pthread_create");
    PRELOAD_RESOLVE(real.pthread_join, "pthread_join");
    PRELOAD_RESOLVE(real.pthread_detach, "pthread_detach");
    PRELOAD_RESOLVE(real.rwlock_init, "pthread_rwlock_init");
    PRELOAD_RESOLVE(real.rwlock_rdlock, "pthread_rwlock_rdlock");
    PRELOAD_RESOLVE(real.rwlock_wrlock, "pthread_rwlock_wrlock");
    PRELOAD_RESOLVE(real.rwlock_unlock, "pthread_rwlock_unlock");
    PRELOAD_RESOLVE(real.rwlock_destroy, "pthread_rwlock_destroy");
    PRELOAD_RESOLVE(real.usleep, "usleep");
    UNSEEN_BY_RACE_CHECKERS(record_fd);
    UNSEEN_BY_RACE_CHECKERS(writer);
}

/* --- what the core asks of this shim ------------------------------------------ */

enum watched_thread watch_shim_thread(void)
{
    if (on_writer_thread) {
        return watched_writer;
    }
    return (pid_t)syscall(SYS_gettid) == getpid() ? watched_main : watched_other;
}

void watch_shim_writer_starts(void)
{
    on_writer_thread = true;
}

void watch_shim_writer_created(const void *thread)
{
    writer = *(const pthread_t *)thread;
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
    const struct watch_ticket ticket = watch_enter_create(&routine);
    const int result = real.pthread_create(thread, attributes, routine, argument);
    watch_return_create(ticket, result, thread);
    return result;
}

PRELOAD_EXPORT int pthread_join(pthread_t thread, void **result)
{
    watch_join(&thread, false);
    return real.pthread_join(thread, result);
}

PRELOAD_EXPORT int pthread_detach(pthread_t thread)
{
    watch_join(&thread, true);
    return real.pthread_detach(thread);
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_init, attributes != NULL);
    const int result = real.rwlock_init(lock, attributes);
    watch_return_lock_call(ticket, watched_init, result);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_rdlock, false);
    const int result = real.rwlock_rdlock(lock);
    watch_return_lock_call(ticket, watched_rdlock, result);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_wrlock, false);
    const int result = real.rwlock_wrlock(lock);
    watch_return_lock_call(ticket, watched_wrlock, result);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_unlock, false);
    const int result = real.rwlock_unlock(lock);
    watch_return_lock_call(ticket, watched_unlock, result);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    const struct watch_ticket ticket = watch_enter_lock_call(watched_destroy, false);
    const int result = real.rwlock_destroy(lock);
    watch_return_lock_call(ticket, watched_destroy, result);
    return result;
}

PRELOAD_EXPORT int usleep(useconds_t microseconds)
{
    watch_sleep();
    return real.usleep(microseconds);
}

/* main's start, recorded just before main runs, once every library's
 * constructor and the program's own have returned: a run that never gets
 * here was stopped by its loader or a preloaded library, not by the
 * program. The record goes where the settings say, which are only read
 * here, not taken: a shell that starts the program passes them on, and its
 * own start is recorded before the program's. */
static int (*program_main)(int, char **, char **);

static void record_start(void)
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

static int recorded_main(int argc, char **argv, char **envp)
{
    record_start();
    return program_main(argc, argv, envp);
}

/* glibc's and musl's own start of a program, which calls its constructors
 * and then main; musl's takes one argument fewer, and ignores the last. The
 * real one is found here, not in this library's constructor: musl runs every
 * constructor from inside it. The C library's reserved name is the one the
 * wrapper must bear. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
PRELOAD_EXPORT int __libc_start_main(int (*main_function)(int, char **, char **), int argc,
                                     char **argv, void (*init)(void), void (*fini)(void),
                                     void (*loader_fini)(void), void *stack_end);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
PRELOAD_EXPORT int __libc_start_main(int (*main_function)(int, char **, char **), int argc,
                                     char **argv, void (*init)(void), void (*fini)(void),
                                     void (*loader_fini)(void), void *stack_end)
{
    program_main = main_function;
    PRELOAD_RESOLVE(real.libc_start_main, "__libc_start_main");
    return real.libc_start_main(recorded_main, argc, argv, init, fini, loader_fini, stack_end);
}
