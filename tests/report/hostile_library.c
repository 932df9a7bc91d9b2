/*
 * libhostile_VARIANT: a preloaded library that does the program one harm,
 * built once per variant, for rwlock_report's tests of whom it blames. It
 * stands where a porter's replacement lock or any other preloaded library
 * would, after the watch in the list, so the watch sees each call before it
 * does. Every lock call it does not harm goes on to the real one.
 *
 * The variants, the harm each does and when:
 *
 *   unlock_stuck            main's unlock of iteration 10 does not return
 *                           (it sleeps 100 s before the real unlock, so main
 *                           still holds the lock).
 *   constructor_deadlock    the library's constructor takes a mutex it
 *                           already holds: the program never reaches main.
 *   constructor_exits       the constructor calls exit(0).
 *   constructor_closes_output  the constructor closes standard input and
 *                           output, the program's hold on its terminal.
 *   writer_request_stops    the writer's request raises SIGSTOP, which stops
 *                           the whole process, before the real request.
 *   writer_request_traced   the writer's request first asks the process that
 *                           started the program to trace it
 *                           (PTRACE_TRACEME), then raises SIGSTOP: the
 *                           writer stops for its tracer, and main runs on
 *                           to its end, which then waits for the traced
 *                           writer to be reaped.
 *   read_request_traced     main's read request of iteration 10 does the
 *                           same: the program's own first thread stops for
 *                           its tracer.
 *   writer_unlock_aborts    the writer's unlock calls abort().
 *   read_request_exits      main's read request of iteration 60 calls
 *                           _exit(3).
 *   lock_closes_output      main's read request of iteration 10 closes
 *                           standard output, then is granted.
 *   init_fails              pthread_rwlock_init returns ENOMEM.
 *   writes_past_lock        pthread_rwlock_init writes 8 bytes past the lock
 *                           object, over the program's next variable.
 *   tool_stopped_in_write_hold  the writer's grant stops the process that
 *                           started the program (rwlock_report --run), and
 *                           its release lets it go on: the tool reads the
 *                           lines of the writer's hold only after it, all
 *                           at once.
 *
 * main is the thread whose id is the process id; the iteration of main's
 * request or release is the count of its earlier ones.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME HOSTILE_NAME
#include "preload.h"

enum variant {
    unlock_stuck,
    constructor_deadlock,
    constructor_exits,
    constructor_closes_output,
    writer_request_stops,
    writer_request_traced,
    read_request_traced,
    writer_unlock_aborts,
    read_request_exits,
    lock_closes_output,
    init_fails,
    writes_past_lock,
    tool_stopped_in_write_hold,
};

/* Chosen per build, by the compile definition HOSTILE_VARIANT. */
static const enum variant planted = HOSTILE_VARIANT;

/* The iterations of main's whose calls the variants harm. */
enum { stuck_unlock = 10, exiting_read = 60, closing_read = 10, traced_read = 10 };

/* Ten times and more any stall limit a test gives: the call is stuck. */
static const struct timespec stuck_for = {100, 0};

static struct {
    int (*init)(pthread_rwlock_t *, const pthread_rwlockattr_t *);
    int (*rdlock)(pthread_rwlock_t *);
    int (*wrlock)(pthread_rwlock_t *);
    int (*unlock)(pthread_rwlock_t *);
} real;

/* main's calls so far, counted by main alone. */
static int main_reads;
static int main_unlocks;

static bool on_main_thread(void)
{
    return (pid_t)syscall(SYS_gettid) == getpid();
}

/* Stops the calling thread for the parent, made its tracer. */
static void stop_for_a_tracer(void)
{
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    raise(SIGSTOP);
}

__attribute__((constructor)) static void start(void)
{
    PRELOAD_RESOLVE(real.init, "pthread_rwlock_init");
    PRELOAD_RESOLVE(real.rdlock, "pthread_rwlock_rdlock");
    PRELOAD_RESOLVE(real.wrlock, "pthread_rwlock_wrlock");
    PRELOAD_RESOLVE(real.unlock, "pthread_rwlock_unlock");
    if (planted == constructor_deadlock) {
        static pthread_mutex_t held = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&held);
        pthread_mutex_lock(&held);
    } else if (planted == constructor_exits) {
        exit(0);
    } else if (planted == constructor_closes_output) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
    }
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    if (planted == init_fails) {
        return ENOMEM;
    }
    const int result = real.init(lock, attributes);
    if (planted == writes_past_lock) {
        memset(lock + 1, 0xff, 8);
    }
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    if (on_main_thread()) {
        const int iteration = main_reads++;
        if (planted == read_request_exits && iteration == exiting_read) {
            _exit(3);
        }
        if (planted == lock_closes_output && iteration == closing_read) {
            close(STDOUT_FILENO);
        }
        if (planted == read_request_traced && iteration == traced_read) {
            stop_for_a_tracer();
        }
    }
    return real.rdlock(lock);
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (planted == writer_request_stops) {
        raise(SIGSTOP);
    }
    if (planted == writer_request_traced) {
        stop_for_a_tracer();
    }
    const int result = real.wrlock(lock);
    if (planted == tool_stopped_in_write_hold) {
        kill(getppid(), SIGSTOP);
    }
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    if (on_main_thread()) {
        if (planted == unlock_stuck && main_unlocks++ == stuck_unlock) {
            nanosleep(&stuck_for, NULL);
        }
    } else if (planted == writer_unlock_aborts) {
        abort();
    } else if (planted == tool_stopped_in_write_hold) {
        kill(getppid(), SIGCONT);
    }
    return real.unlock(lock);
}
