/*
 * libwatch: the watch of the program's read-write lock, preloaded ahead of
 * the thread library under test, by rwlock_report --watch and by the test
 * bench alike. It does two things with every lock call, pthread_create,
 * pthread_join, pthread_detach and usleep that it sees:
 *
 * It records each lock call, and pthread_create, with its thread, what it
 * returned and when, so that a refused request, a failed destroy or two
 * grants at once are seen as what they are, whatever the program prints (it
 * checks no result). The words of the records, and the settings, are in
 * watch_protocol.h; tools/narration/watch_log.cpp reads them and judges the
 * thread library by them.
 *
 * It holds the program to its own use of the lock: a misuse (a destroy
 * while the lock is held or awaited, a use after the destroy, an unlock of a
 * lock the caller does not hold, the writer joined or detached, the lock
 * initialised twice or with attributes, a lock call after the writer could
 * not be created, main sleeping while it holds nothing, main writing or the
 * writer reading) is recorded, said on stderr, and ends the process at once,
 * before the call, with its own status (preload_status.h). The lock's state
 * is booked from the calls and their results; a release is booked before the
 * real one, so that the next holder's booking never overlaps it. Once a lock
 * call has failed, the thread library has broken the run and the program's
 * later calls are not judged.
 *
 * It records main's start too, through the C library's own start of the
 * program (__libc_start_main), so that a run whose loader or preloaded
 * library never let main begin is told from a program that went quiet.
 *
 * It also holds main's end back: when the process exits while the writer
 * still waits for the lock, a sound library grants it as soon as nobody
 * asks any more, and a broken one never does. The exit waits up to
 * RWLOCK_WATCH_HOLD_MS for that grant and records which it was. main holds
 * standard output from its last line on, so the writer's later lines stay
 * out of the narration.
 *
 * It must not order the program's threads where the program does not: the
 * checkers of the program (ThreadSanitizer, helgrind, DRD) run it watched,
 * and an order of the watch's would let a program that forgot one pass, a
 * destroy not ordered after the writer's unlock, say. So it books and
 * records under an unseen_lock (unseen_lock.h: an atomic flag, which no
 * checker takes for a hand-over, and its state hidden from helgrind's and
 * DRD's race reports), writes its records with the system call, not with the
 * C library's write(2), which ThreadSanitizer takes for a release, and calls
 * nothing else that a checker takes for a hand-over between threads: no
 * mutex, condition variable, semaphore or read. tests/checkers proves it
 * with programs whose missing order every checker reports through the watch.
 *
 * The writer is the first thread that main creates; main is the thread whose
 * id is the process id.
 *
 * The settings are read, and removed from the environment, at the first
 * call the library sees, and its descriptor is closed across exec: a
 * process that the program starts (a sanitizer's symbolizer, say) finds the
 * library unarmed. A shell or valgrind's launcher that starts the program
 * passes them on. Unarmed, every call goes straight through.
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME "watch"
#include "preload.h"
#include "unseen_lock.h"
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

enum watched_thread { other_thread, main_thread, writer_thread };

/* Settings and what has been seen, guarded by watch_lock; the lock also
 * keeps the records in the order their events happened. It is taken in both
 * threads around each record, so it must not be one that a checker of the
 * program takes for an order between them (unseen_lock.h says why and how). */
static unseen_lock watch_lock = UNSEEN_LOCK_INITIALIZER;
static bool settings_taken;
static int record_fd = -1;
static long hold_ms = RWLOCK_WATCH_DEFAULT_HOLD_MS;
static struct {
    bool writer_created;
    bool create_failed;
    pthread_t writer;
    bool writer_waiting;
    bool writer_granted;
    bool call_failed; /* the library's fault: misuse is judged no more */
    bool initialised;
    bool destroyed;
    int main_reads;
    bool writer_writes;
    int waiting;
} seen;

static _Thread_local bool on_writer_thread;
static void *(*writer_routine)(void *);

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
    UNSEEN_BY_RACE_CHECKERS(watch_lock);
    UNSEEN_BY_RACE_CHECKERS(settings_taken);
    UNSEEN_BY_RACE_CHECKERS(record_fd);
    UNSEEN_BY_RACE_CHECKERS(hold_ms);
    UNSEEN_BY_RACE_CHECKERS(seen);
}

static long long now_ns(void)
{
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (long long)time.tv_sec * 1000000000LL + time.tv_nsec;
}

static enum watched_thread current_thread(void)
{
    if (on_writer_thread) {
        return writer_thread;
    }
    return (pid_t)syscall(SYS_gettid) == getpid() ? main_thread : other_thread;
}

static const char *thread_word(enum watched_thread thread)
{
    switch (thread) {
    case main_thread:
        return "main";
    case writer_thread:
        return "writer";
    case other_thread:
        break;
    }
    return "other";
}

/* One record; the caller holds watch_lock. It is written with the system
 * call itself: ThreadSanitizer takes a write(2) through the C library, from
 * any thread, for a release that a later read(2) of any file acquires. */
static void record(enum watched_thread thread, const char *what)
{
    char line[RWLOCK_WATCH_LONGEST_RECORD];
    int length = snprintf(line, sizeof line, "%lld %s %s\n", now_ns(), thread_word(thread), what);
    if (length > 0 && length < (int)sizeof line) {
        long unused = syscall(SYS_write, record_fd, line, (size_t)length);
        (void)unused;
    }
}

static void record_call(enum watched_thread thread, const char *phase, const char *call, int result)
{
    char what[64];
    if (result < 0) {
        snprintf(what, sizeof what, "%s %s", phase, call);
    } else {
        snprintf(what, sizeof what, "%s %s %d", phase, call, result);
    }
    record(thread, what);
}

/* A misuse of the lock by the program: recorded, said, and the end of the
 * process. The caller holds watch_lock, which stays taken, so that nothing
 * is recorded after it. */
_Noreturn static void misuse(enum watched_thread thread, enum preload_status status,
                             const char *format, ...) __attribute__((format(printf, 3, 4)));
_Noreturn static void misuse(enum watched_thread thread, enum preload_status status,
                             const char *format, ...)
{
    struct preload_diagnostic diagnostic;
    va_list args;
    va_start(args, format);
    preload_complain(&diagnostic, format, args);
    va_end(args);
    /* Room for the time stamp and the thread's word in front of it. */
    char what[RWLOCK_WATCH_LONGEST_RECORD - 32];
    snprintf(what, sizeof what, "misuse %d %.*s", (int)status,
             (int)(diagnostic.length - preload_name_length - 1),
             diagnostic.text + preload_name_length);
    record(thread, what);
    _exit((int)status);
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

static const char *const setting_names[] = {
    RWLOCK_WATCH_FD_SETTING,
    RWLOCK_WATCH_LOG_SETTING,
    RWLOCK_WATCH_HOLD_SETTING,
};
enum { setting_count = sizeof setting_names / sizeof setting_names[0] };

/* The caller holds watch_lock. */
static void take_settings(void)
{
    settings_taken = true;
    size_t name_length = 0;
    const char *unknown =
        preload_setting_outside("RWLOCK_WATCH_", setting_names, setting_count, &name_length);
    if (unknown != NULL) {
        preload_fail("unknown setting %.*s", (int)name_length, unknown);
    }
    const char *fd_text = getenv(RWLOCK_WATCH_FD_SETTING);
    const char *log_path = getenv(RWLOCK_WATCH_LOG_SETTING);
    const char *hold_text = getenv(RWLOCK_WATCH_HOLD_SETTING);
    if (fd_text != NULL && log_path != NULL) {
        preload_fail("%s and %s are both set; the records go to one of them",
                     RWLOCK_WATCH_FD_SETTING, RWLOCK_WATCH_LOG_SETTING);
    }
    if (fd_text != NULL) {
        record_fd = (int)read_number(RWLOCK_WATCH_FD_SETTING, fd_text, INT_MAX);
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
    if (hold_text != NULL) {
        hold_ms = read_number(RWLOCK_WATCH_HOLD_SETTING, hold_text, 3600L * 1000L);
    }
    for (size_t i = 0; i < setting_count; ++i) {
        unsetenv(setting_names[i]);
    }
    if (record_fd < 0) {
        return;
    }
    static const char greeting[] = RWLOCK_WATCH_GREETING "\n";
    if (syscall(SYS_write, record_fd, greeting, sizeof greeting - 1) != (long)sizeof greeting - 1) {
        preload_fail("cannot write the watch's records");
    }
    if (atexit(hold_exit_for_writer) != 0) {
        preload_fail("cannot hold the process's end back");
    }
}

/* Whether the library is armed; takes watch_lock when it is, and the
 * caller then releases it. */
static bool watching(void)
{
    unseen_lock_take(&watch_lock);
    if (!settings_taken) {
        take_settings();
    }
    if (record_fd < 0) {
        unseen_lock_give(&watch_lock);
        return false;
    }
    return true;
}

/* The checks every lock request and release shares; the caller holds
 * watch_lock. */
static void judge_lock_call(enum watched_thread thread, const char *function, const char *what)
{
    if (seen.call_failed) {
        return;
    }
    if (seen.destroyed) {
        misuse(thread, preload_status_use_after_destroy, "the lock is %s after it was destroyed",
               what);
    }
    if (seen.create_failed) {
        misuse(thread, preload_status_lock_after_failed_start,
               "the program went on to %s after pthread_create() had failed", function);
    }
}

/* A lock call's return: recorded, and a failure marks the run as broken by
 * the library. The caller holds watch_lock. */
static void returned(enum watched_thread thread, const char *call, int result)
{
    record_call(thread, "return", call, result);
    if (result != 0) {
        seen.call_failed = true;
    }
}

static void *writer_trampoline(void *argument)
{
    on_writer_thread = true;
    return writer_routine(argument);
}

PRELOAD_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                  void *(*routine)(void *), void *argument)
{
    if (!watching()) {
        return real.pthread_create(thread, attributes, routine, argument);
    }
    const enum watched_thread caller = current_thread();
    const bool starts_writer = caller == main_thread && !seen.writer_created;
    record_call(caller, "enter", RWLOCK_WATCH_CALL_CREATE, -1);
    unseen_lock_give(&watch_lock);
    if (starts_writer) {
        writer_routine = routine;
    }
    int result = real.pthread_create(thread, attributes,
                                     starts_writer ? writer_trampoline : routine, argument);
    unseen_lock_take(&watch_lock);
    record_call(caller, "return", RWLOCK_WATCH_CALL_CREATE, result);
    if (starts_writer && result == 0) {
        seen.writer_created = true;
        seen.writer = *thread;
    } else if (starts_writer) {
        seen.create_failed = true; /* the program's own failure path, not a fault */
    }
    unseen_lock_give(&watch_lock);
    return result;
}

static void judge_join(pthread_t thread, const char *what)
{
    if (watching()) {
        if (seen.writer_created && pthread_equal(thread, seen.writer)) {
            misuse(current_thread(), preload_status_writer_joined, "main %s the writer thread",
                   what);
        }
        unseen_lock_give(&watch_lock);
    }
}

PRELOAD_EXPORT int pthread_join(pthread_t thread, void **result)
{
    judge_join(thread, "joins");
    return real.pthread_join(thread, result);
}

PRELOAD_EXPORT int pthread_detach(pthread_t thread)
{
    judge_join(thread, "detaches");
    return real.pthread_detach(thread);
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock,
                                       const pthread_rwlockattr_t *attributes)
{
    if (!watching()) {
        return real.rwlock_init(lock, attributes);
    }
    const enum watched_thread caller = current_thread();
    record_call(caller, "enter", RWLOCK_WATCH_CALL_INIT, -1);
    if (!seen.call_failed && seen.initialised && !seen.destroyed) {
        misuse(caller, preload_status_init_twice, "a live lock is initialised again");
    }
    if (!seen.call_failed && attributes != NULL) {
        misuse(caller, preload_status_init_with_attributes,
               "the program initialised its lock with attributes, not the defaults");
    }
    seen.initialised = true;
    seen.destroyed = false;
    unseen_lock_give(&watch_lock);
    int result = real.rwlock_init(lock, attributes);
    unseen_lock_take(&watch_lock);
    returned(caller, RWLOCK_WATCH_CALL_INIT, result);
    unseen_lock_give(&watch_lock);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    if (!watching()) {
        return real.rwlock_rdlock(lock);
    }
    const enum watched_thread caller = current_thread();
    record_call(caller, "enter", RWLOCK_WATCH_CALL_RDLOCK, -1);
    if (!seen.call_failed && caller == writer_thread) {
        misuse(caller, preload_status_writer_reads, "the writer asks for the lock for reading");
    }
    judge_lock_call(caller, "pthread_rwlock_rdlock()", "requested");
    ++seen.waiting; /* until granted, so that a destroy meanwhile is seen */
    unseen_lock_give(&watch_lock);
    int result = real.rwlock_rdlock(lock);
    unseen_lock_take(&watch_lock);
    --seen.waiting;
    seen.main_reads += result == 0 ? 1 : 0;
    returned(caller, RWLOCK_WATCH_CALL_RDLOCK, result);
    unseen_lock_give(&watch_lock);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (!watching()) {
        return real.rwlock_wrlock(lock);
    }
    const enum watched_thread caller = current_thread();
    record_call(caller, "enter", RWLOCK_WATCH_CALL_WRLOCK, -1);
    if (!seen.call_failed && caller == main_thread) {
        misuse(caller, preload_status_main_writes, "main asks for the lock for writing");
    }
    judge_lock_call(caller, "pthread_rwlock_wrlock()", "requested");
    ++seen.waiting;
    seen.writer_waiting = true;
    unseen_lock_give(&watch_lock);
    int result = real.rwlock_wrlock(lock);
    unseen_lock_take(&watch_lock);
    --seen.waiting;
    seen.writer_waiting = false;
    seen.writer_granted = result == 0;
    seen.writer_writes = result == 0;
    returned(caller, RWLOCK_WATCH_CALL_WRLOCK, result);
    unseen_lock_give(&watch_lock);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    if (!watching()) {
        return real.rwlock_unlock(lock);
    }
    const enum watched_thread caller = current_thread();
    record_call(caller, "enter", RWLOCK_WATCH_CALL_UNLOCK, -1);
    judge_lock_call(caller, "pthread_rwlock_unlock()", "unlocked");
    bool *writes = caller == writer_thread ? &seen.writer_writes : NULL;
    const bool holds = writes != NULL ? *writes : seen.main_reads > 0;
    if (!seen.call_failed && !holds) {
        if (seen.main_reads == 0 && !seen.writer_writes) {
            misuse(caller, preload_status_unlock_free, "a lock that nobody holds is unlocked");
        }
        misuse(caller, preload_status_unlock_free, "%s unlocks a lock it does not hold",
               caller == writer_thread ? "the writer" : "main");
    }
    if (writes != NULL) {
        *writes = false;
    } else if (seen.main_reads > 0) {
        --seen.main_reads;
    }
    unseen_lock_give(&watch_lock);
    int result = real.rwlock_unlock(lock);
    unseen_lock_take(&watch_lock);
    returned(caller, RWLOCK_WATCH_CALL_UNLOCK, result);
    unseen_lock_give(&watch_lock);
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    if (!watching()) {
        return real.rwlock_destroy(lock);
    }
    const enum watched_thread caller = current_thread();
    record_call(caller, "enter", RWLOCK_WATCH_CALL_DESTROY, -1);
    if (!seen.call_failed && seen.destroyed) {
        misuse(caller, preload_status_use_after_destroy, "the lock is destroyed a second time");
    }
    judge_lock_call(caller, "pthread_rwlock_destroy()", "destroyed");
    /* A waiter implies a holder; the waiter is the one the destroy harms. */
    if (!seen.call_failed && seen.waiting > 0) {
        misuse(caller, preload_status_destroy_awaited,
               "the lock is destroyed while a thread waits for it");
    }
    if (!seen.call_failed && (seen.main_reads > 0 || seen.writer_writes)) {
        misuse(caller, preload_status_destroy_held, "the lock is destroyed while it is held");
    }
    seen.destroyed = true;
    unseen_lock_give(&watch_lock);
    int result = real.rwlock_destroy(lock);
    unseen_lock_take(&watch_lock);
    returned(caller, RWLOCK_WATCH_CALL_DESTROY, result);
    unseen_lock_give(&watch_lock);
    return result;
}

/* A sleep of main's while it holds nothing is a wait for the writer. */
PRELOAD_EXPORT int usleep(useconds_t microseconds)
{
    if (watching()) {
        if (!seen.call_failed && current_thread() == main_thread && seen.main_reads == 0 &&
            !seen.writer_writes) {
            misuse(main_thread, preload_status_main_idle_sleep,
                   "main sleeps while it holds no lock");
        }
        unseen_lock_give(&watch_lock);
    }
    return real.usleep(microseconds);
}

/* At exit: a writer that still waits gets hold_ms to be granted, while
 * nobody else asks for the lock. */
static void hold_exit_for_writer(void)
{
    static const struct timespec interval = {0, 1000000L};
    unseen_lock_take(&watch_lock);
    bool waiting = seen.writer_waiting;
    unseen_lock_give(&watch_lock);
    if (!waiting) {
        return;
    }
    const long long deadline = now_ns() + hold_ms * 1000000LL;
    bool granted = false;
    while (!granted && now_ns() < deadline) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, NULL);
        unseen_lock_take(&watch_lock);
        granted = seen.writer_granted;
        unseen_lock_give(&watch_lock);
    }
    unseen_lock_take(&watch_lock);
    granted = seen.writer_granted;
    record(main_thread, granted ? "exit-hold granted" : "exit-hold refused");
    unseen_lock_give(&watch_lock);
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
    const int length = snprintf(line, sizeof line, "%lld main %s\n", now_ns(), RWLOCK_WATCH_START);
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
