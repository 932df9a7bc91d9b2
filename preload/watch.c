/*
 * libwatch: preloaded into a program ahead of the thread library under
 * test, it tells whoever preloaded it what every read-write lock call
 * returned, in which thread and when, so that a refused request, a failed
 * destroy or two grants at once are seen as what they are, whatever the
 * program prints (it checks no result). The words it writes, and its
 * settings, are in watch_protocol.h; rwlock_report --watch reads them.
 *
 * It also holds main's end back: when the process exits while the writer
 * still waits for the lock, a sound library grants it as soon as nobody
 * asks any more, and a broken one never does. The exit waits up to
 * RWLOCK_WATCH_HOLD_MS for that grant and records which it was. main holds
 * standard output from its last line on, so the writer's later lines stay
 * out of the narration.
 *
 * The settings are read, and removed from the environment, at the first
 * call the library sees, and its descriptor is closed across exec: a
 * process that the program starts finds the library unarmed. A shell that
 * starts the program passes them on. Unarmed, every call goes straight
 * through.
 *
 * Its one rule: a wrapper never calls a function this library wraps, except
 * through the pointer to the real one; it sleeps with clock_nanosleep and
 * writes with write(2).
 *
 * Written in C, so that it loads into a program of any C library.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME "watch"
#include "preload.h"
#include "watch_protocol.h"

static struct {
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    int (*rwlock_init)(pthread_rwlock_t *, const pthread_rwlockattr_t *);
    int (*rwlock_rdlock)(pthread_rwlock_t *);
    int (*rwlock_wrlock)(pthread_rwlock_t *);
    int (*rwlock_unlock)(pthread_rwlock_t *);
    int (*rwlock_destroy)(pthread_rwlock_t *);
} real;

/* Settings and what has been seen, guarded by watch_mutex; the mutex also
 * keeps the records in the order their events happened. */
static pthread_mutex_t watch_mutex = PTHREAD_MUTEX_INITIALIZER;
static bool settings_taken;
static int report_fd = -1;
static long hold_ms = RWLOCK_WATCH_DEFAULT_HOLD_MS;
static pid_t writer_tid;
static bool writer_waiting;
static bool writer_granted;

__attribute__((constructor)) static void watch_init(void)
{
    PRELOAD_RESOLVE(real.pthread_create, "pthread_create");
    PRELOAD_RESOLVE(real.rwlock_init, "pthread_rwlock_init");
    PRELOAD_RESOLVE(real.rwlock_rdlock, "pthread_rwlock_rdlock");
    PRELOAD_RESOLVE(real.rwlock_wrlock, "pthread_rwlock_wrlock");
    PRELOAD_RESOLVE(real.rwlock_unlock, "pthread_rwlock_unlock");
    PRELOAD_RESOLVE(real.rwlock_destroy, "pthread_rwlock_destroy");
}

static long long now_ns(void)
{
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (long long)time.tv_sec * 1000000000LL + time.tv_nsec;
}

/* One record; the caller holds watch_mutex. */
static void record(const char *thread, const char *what)
{
    char line[RWLOCK_WATCH_LONGEST_RECORD];
    int length = snprintf(line, sizeof line, "%lld %s %s\n", now_ns(), thread, what);
    if (length > 0 && length < (int)sizeof line) {
        ssize_t unused = write(report_fd, line, (size_t)length);
        (void)unused;
    }
}

static void hold_exit_for_writer(void);

static long read_number(const char *setting, const char *text, long most)
{
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > most) {
        preload_fail("%s=%s is not a number this library can use", setting, text);
    }
    return value;
}

/* The caller holds watch_mutex. */
static void take_settings(void)
{
    settings_taken = true;
    const char *fd_text = getenv(RWLOCK_WATCH_FD_SETTING);
    const char *hold_text = getenv(RWLOCK_WATCH_HOLD_SETTING);
    if (fd_text != NULL) {
        report_fd = (int)read_number(RWLOCK_WATCH_FD_SETTING, fd_text, INT_MAX);
        if (fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) {
            preload_fail("cannot use the descriptor in %s=%s", RWLOCK_WATCH_FD_SETTING, fd_text);
        }
    }
    if (hold_text != NULL) {
        hold_ms = read_number(RWLOCK_WATCH_HOLD_SETTING, hold_text, 3600L * 1000L);
    }
    unsetenv(RWLOCK_WATCH_FD_SETTING);
    unsetenv(RWLOCK_WATCH_HOLD_SETTING);
    if (report_fd < 0) {
        return;
    }
    static const char greeting[] = RWLOCK_WATCH_GREETING "\n";
    if (write(report_fd, greeting, sizeof greeting - 1) != (ssize_t)sizeof greeting - 1) {
        preload_fail("cannot write to the descriptor in %s=%s", RWLOCK_WATCH_FD_SETTING, fd_text);
    }
    if (atexit(hold_exit_for_writer) != 0) {
        preload_fail("cannot hold the process's end back");
    }
}

/* Whether the library is armed; takes watch_mutex when it is, and the
 * caller then releases it. */
static bool watching(void)
{
    pthread_mutex_lock(&watch_mutex);
    if (!settings_taken) {
        take_settings();
    }
    if (report_fd < 0) {
        pthread_mutex_unlock(&watch_mutex);
        return false;
    }
    return true;
}

/* The calling thread's name in the records; the caller holds watch_mutex. */
static const char *thread_name(void)
{
    pid_t tid = (pid_t)syscall(SYS_gettid);
    if (tid == getpid()) {
        return "main";
    }
    if (writer_tid == 0) {
        writer_tid = tid;
    }
    return tid == writer_tid ? "writer" : "other";
}

static void record_call(const char *phase, const char *call, int result)
{
    char what[64];
    if (result < 0) {
        snprintf(what, sizeof what, "%s %s", phase, call);
    } else {
        snprintf(what, sizeof what, "%s %s %d", phase, call, result);
    }
    record(thread_name(), what);
}

static void before(const char *call)
{
    if (watching()) {
        record_call("enter", call, -1);
        pthread_mutex_unlock(&watch_mutex);
    }
}

static void after(const char *call, int result)
{
    if (watching()) {
        record_call("return", call, result);
        pthread_mutex_unlock(&watch_mutex);
    }
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    if (watching()) {
        record_call("enter", RWLOCK_WATCH_CALL_INIT, -1);
        if (attributes != NULL) {
            record(thread_name(), "attributes given");
        }
        pthread_mutex_unlock(&watch_mutex);
    }
    int result = real.rwlock_init(lock, attributes);
    after(RWLOCK_WATCH_CALL_INIT, result);
    return result;
}

PRELOAD_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                  void *(*routine)(void *), void *argument)
{
    before(RWLOCK_WATCH_CALL_CREATE);
    int result = real.pthread_create(thread, attributes, routine, argument);
    after(RWLOCK_WATCH_CALL_CREATE, result);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    before(RWLOCK_WATCH_CALL_RDLOCK);
    int result = real.rwlock_rdlock(lock);
    after(RWLOCK_WATCH_CALL_RDLOCK, result);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (watching()) {
        record_call("enter", RWLOCK_WATCH_CALL_WRLOCK, -1);
        writer_waiting = true;
        pthread_mutex_unlock(&watch_mutex);
    }
    int result = real.rwlock_wrlock(lock);
    if (watching()) {
        record_call("return", RWLOCK_WATCH_CALL_WRLOCK, result);
        writer_waiting = false;
        writer_granted = result == 0;
        pthread_mutex_unlock(&watch_mutex);
    }
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    before(RWLOCK_WATCH_CALL_UNLOCK);
    int result = real.rwlock_unlock(lock);
    after(RWLOCK_WATCH_CALL_UNLOCK, result);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    before(RWLOCK_WATCH_CALL_DESTROY);
    int result = real.rwlock_destroy(lock);
    after(RWLOCK_WATCH_CALL_DESTROY, result);
    return result;
}

/* At exit: a writer that still waits gets hold_ms to be granted, while
 * nobody else asks for the lock. */
static void hold_exit_for_writer(void)
{
    static const struct timespec interval = {0, 1000000L};
    pthread_mutex_lock(&watch_mutex);
    bool waiting = writer_waiting;
    pthread_mutex_unlock(&watch_mutex);
    if (!waiting) {
        return;
    }
    const long long deadline = now_ns() + hold_ms * 1000000LL;
    bool granted = false;
    while (!granted && now_ns() < deadline) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, NULL);
        pthread_mutex_lock(&watch_mutex);
        granted = writer_granted;
        pthread_mutex_unlock(&watch_mutex);
    }
    pthread_mutex_lock(&watch_mutex);
    granted = writer_granted;
    record("main", granted ? "exit-hold granted" : "exit-hold refused");
    pthread_mutex_unlock(&watch_mutex);
}
