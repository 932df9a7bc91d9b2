/*
 * librwlock_probe: preloaded into rwlock_exercise by the test bench, it forces
 * the writer's schedule and watches how the program uses its read-write lock.
 *
 * Schedules. The writer's 200 ms delay is held until a chosen point of main's
 * run, so the interleaving a test wants happens every time instead of when the
 * timing happens to allow it. Where the point is a read hold, main's hold also
 * lasts until the writer has asked for the lock and is blocked in the request.
 *
 *   RWLOCK_PROBE_WRITER_AT  start     right after the writer is created, and
 *                                     main goes on once the writer holds the lock
 *                           hold:N    during main's read hold of iteration N
 *                           gap:N     before main's read request of iteration N,
 *                                     which then waits behind the write hold
 *                           exit      right after main has written "[main] Exit";
 *                                     main goes on once the writer has claimed
 *                                     the lock and tries to write its request
 *                           destroy   right after main destroyed the lock; main
 *                                     goes on once the writer thread has ended
 *                           never     the writer's delay never ends
 *                           (unset)   the delay is the program's own
 *   RWLOCK_PROBE_KEEP_WRITE_HOLD=1    the writer's 100 ms hold never ends
 *   RWLOCK_PROBE_FAIL_CREATE=1        pthread_create fails with EAGAIN
 *   RWLOCK_PROBE_LOG=FILE             where the event log goes; the probe is
 *                                     armed only when this is set
 *
 * Watch. Each misuse is reported on stderr (stdout carries the narration),
 * logged, and ends the process at once with its own exit status:
 *   80 the probe's settings are wrong, or a schedule point was not reached
 *   81 the lock is destroyed while held
 *   82 the lock is destroyed while a thread waits for it
 *   83 the lock is used or destroyed after it was destroyed
 *   84 a free lock is unlocked
 *   85 main joins or detaches the writer
 *   86 a live lock is initialised again
 *   87 main sleeps while it holds nothing, which is a wait for the writer
 *
 * The settings are read, and removed from the environment, when the process
 * first initialises a lock or starts a thread: a process that the program
 * starts later (a sanitizer's symbolizer, say) inherits the preload but finds
 * the probe unarmed and passes every call through, while the processes that
 * start the program (a shell, valgrind's launcher) pass the settings on.
 *
 * Written in C: its definitions must match the C library's declarations of
 * the functions it wraps exactly, whichever C library that is.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PROBE_EXPORT __attribute__((visibility("default")))

enum probe_status {
    status_bad_setup = 80,
    status_destroy_held = 81,
    status_destroy_awaited = 82,
    status_use_after_destroy = 83,
    status_unlock_free = 84,
    status_writer_joined = 85,
    status_init_twice = 86,
    status_main_idle_sleep = 87,
};

enum writer_point {
    point_none,
    point_start,
    point_hold,
    point_gap,
    point_exit,
    point_destroy,
    point_never,
};

/* Ten times and more what any schedule point takes, even under valgrind. */
static const long schedule_bound_ms = 30000;
/* How long main's hold waits to see the writer blocked in its request. */
static const long blocked_bound_ms = 2000;
static const long poll_interval_us = 200;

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
    int (*puts)(const char *);
} real;

/* Settings, fixed once taken. */
static bool armed;
static enum writer_point writer_at = point_none;
static int writer_at_iteration = -1;
static bool keep_write_hold;
static bool fail_create;
static int log_fd = -1;

/* What the probe has seen; guarded by state_mutex. */
static pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct {
    bool initialised;
    bool destroyed;
    int readers;
    bool write_held;
    int waiting;
    bool writer_created;
    pthread_t writer;
    pid_t writer_tid;
    bool writer_released;
    bool writer_asked;
    bool writer_granted;
    bool writer_writing_request;
    bool writer_ended;
    int main_read_requests;
    int main_sleeps;
} seen;

static _Thread_local bool on_writer_thread;
static _Thread_local int writer_sleeps;

static void *(*writer_routine)(void *);

static pid_t current_tid(void)
{
    return (pid_t)syscall(SYS_gettid);
}

static bool on_main_thread(void)
{
    return current_tid() == getpid();
}

static void log_event(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void log_event(const char *format, ...)
{
    if (log_fd < 0) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    if ((size_t)length > sizeof line - 2) {
        length = (int)sizeof line - 2;
    }
    line[length] = '\n';
    ssize_t unused = write(log_fd, line, (size_t)length + 1);
    (void)unused;
}

static _Noreturn void report(enum probe_status status, const char *what)
{
    char message[256];
    int length = snprintf(message, sizeof message, "rwlock_probe: %s\n", what);
    if (length > 0) {
        ssize_t unused = write(STDERR_FILENO, message, (size_t)length);
        (void)unused;
    }
    log_event("violation %d %s", (int)status, what);
    _exit((int)status);
}

static void lock_state(void)
{
    pthread_mutex_lock(&state_mutex);
}
static void unlock_state(void)
{
    pthread_mutex_unlock(&state_mutex);
}

static bool read_flag(const bool *flag)
{
    lock_state();
    bool value = *flag;
    unlock_state();
    return value;
}

static long elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000L + (now.tv_nsec - since->tv_nsec) / 1000000L;
}

static void pause_briefly(void)
{
    const struct timespec interval = {0, poll_interval_us * 1000L};
    nanosleep(&interval, NULL);
}

/* Waits until *flag is set; a point not reached in time fails the run. */
static void wait_for(const bool *flag, const char *what)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!read_flag(flag)) {
        if (elapsed_ms(&start) > schedule_bound_ms) {
            char message[128];
            snprintf(message, sizeof message, "schedule point not reached: %s", what);
            report(status_bad_setup, message);
        }
        pause_briefly();
    }
}

static _Noreturn void wait_forever(void)
{
    for (;;) {
        pause();
    }
}

/* Whether the writer thread is asleep in the kernel: after it has asked for
 * the lock, that is where its request blocks. */
static bool writer_is_blocked(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *stat = fopen(path, "re");
    if (stat == NULL) {
        return false;
    }
    char buffer[512];
    size_t length = fread(buffer, 1, sizeof buffer - 1, stat);
    fclose(stat);
    buffer[length] = '\0';
    /* The state follows the parenthesised command name. */
    const char *end_of_name = strrchr(buffer, ')');
    return end_of_name != NULL && end_of_name[1] == ' ' && end_of_name[2] == 'S';
}

static void wait_until_writer_blocked(void)
{
    lock_state();
    pid_t tid = seen.writer_tid;
    unlock_state();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!writer_is_blocked(tid) && elapsed_ms(&start) < blocked_bound_ms) {
        pause_briefly();
    }
}

static void release_writer(const char *point)
{
    lock_state();
    seen.writer_released = true;
    unlock_state();
    log_event("writer released %s", point);
}

static void set_flag(bool *flag, const char *event)
{
    lock_state();
    *flag = true;
    unlock_state();
    log_event("%s", event);
}

static bool parse_iteration(const char *text, int *iteration)
{
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX) {
        return false;
    }
    *iteration = (int)value;
    return true;
}

static void read_settings(void)
{
    const char *log_path = getenv("RWLOCK_PROBE_LOG");
    if (log_path == NULL) {
        return;
    }
    armed = true;
    log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        report(status_bad_setup, "cannot open RWLOCK_PROBE_LOG");
    }

    const char *at = getenv("RWLOCK_PROBE_WRITER_AT");
    if (at != NULL) {
        if (strcmp(at, "start") == 0) {
            writer_at = point_start;
        } else if (strncmp(at, "hold:", 5) == 0 && parse_iteration(at + 5, &writer_at_iteration)) {
            writer_at = point_hold;
        } else if (strncmp(at, "gap:", 4) == 0 && parse_iteration(at + 4, &writer_at_iteration)) {
            writer_at = point_gap;
        } else if (strcmp(at, "exit") == 0) {
            writer_at = point_exit;
        } else if (strcmp(at, "destroy") == 0) {
            writer_at = point_destroy;
        } else if (strcmp(at, "never") == 0) {
            writer_at = point_never;
        } else {
            report(status_bad_setup, "RWLOCK_PROBE_WRITER_AT is none of start, hold:N, gap:N, "
                                     "exit, destroy, never");
        }
    }
    const char *keep = getenv("RWLOCK_PROBE_KEEP_WRITE_HOLD");
    keep_write_hold = keep != NULL && strcmp(keep, "1") == 0;
    const char *fail = getenv("RWLOCK_PROBE_FAIL_CREATE");
    fail_create = fail != NULL && strcmp(fail, "1") == 0;

    unsetenv("RWLOCK_PROBE_LOG");
    unsetenv("RWLOCK_PROBE_WRITER_AT");
    unsetenv("RWLOCK_PROBE_KEEP_WRITE_HOLD");
    unsetenv("RWLOCK_PROBE_FAIL_CREATE");
    log_event("armed");
}

static void *resolve(const char *name)
{
    void *function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        char message[128];
        snprintf(message, sizeof message, "cannot find the real %s", name);
        report(status_bad_setup, message);
    }
    return function;
}

/* dlsym hands back functions as object pointers; copying the bits is the
 * conversion POSIX guarantees for them. */
#define RESOLVE(field, name)                                                                       \
    do {                                                                                           \
        void *function = resolve(name);                                                            \
        memcpy(&real.field, &function, sizeof function);                                           \
    } while (0)

__attribute__((constructor)) static void probe_init(void)
{
    RESOLVE(pthread_create, "pthread_create");
    RESOLVE(pthread_join, "pthread_join");
    RESOLVE(pthread_detach, "pthread_detach");
    RESOLVE(rwlock_init, "pthread_rwlock_init");
    RESOLVE(rwlock_rdlock, "pthread_rwlock_rdlock");
    RESOLVE(rwlock_wrlock, "pthread_rwlock_wrlock");
    RESOLVE(rwlock_unlock, "pthread_rwlock_unlock");
    RESOLVE(rwlock_destroy, "pthread_rwlock_destroy");
    RESOLVE(usleep, "usleep");
    RESOLVE(puts, "puts");
}

static void take_settings(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, read_settings);
}

static void *writer_trampoline(void *argument)
{
    on_writer_thread = true;
    lock_state();
    seen.writer_tid = current_tid();
    unlock_state();
    void *result = writer_routine(argument);
    set_flag(&seen.writer_ended, "writer ended");
    return result;
}

PROBE_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                void *(*start_routine)(void *), void *argument)
{
    take_settings();
    if (!armed || !on_main_thread() || read_flag(&seen.writer_created)) {
        return real.pthread_create(thread, attr, start_routine, argument);
    }
    if (fail_create) {
        log_event("create failed on purpose");
        return EAGAIN;
    }
    writer_routine = start_routine;
    int result = real.pthread_create(thread, attr, writer_trampoline, argument);
    if (result != 0) {
        return result;
    }
    lock_state();
    seen.writer_created = true;
    seen.writer = *thread;
    unlock_state();
    log_event("writer created");
    if (writer_at == point_start) {
        release_writer("start");
        wait_for(&seen.writer_granted, "writer holds the lock");
    }
    return result;
}

static void check_not_writer(pthread_t thread, const char *what)
{
    lock_state();
    bool is_writer = seen.writer_created && pthread_equal(thread, seen.writer);
    unlock_state();
    if (is_writer) {
        report(status_writer_joined, what);
    }
}

PROBE_EXPORT int pthread_join(pthread_t thread, void **result)
{
    if (armed) {
        check_not_writer(thread, "main joins the writer thread");
    }
    return real.pthread_join(thread, result);
}

PROBE_EXPORT int pthread_detach(pthread_t thread)
{
    if (armed) {
        check_not_writer(thread, "main detaches the writer thread");
    }
    return real.pthread_detach(thread);
}

PROBE_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr)
{
    take_settings();
    if (armed) {
        lock_state();
        bool live = seen.initialised && !seen.destroyed;
        seen.initialised = true;
        seen.destroyed = false;
        unlock_state();
        if (live) {
            report(status_init_twice, "a live lock is initialised again");
        }
        log_event("init");
    }
    return real.rwlock_init(lock, attr);
}

/* Counts a request as waiting until it is granted, so that a destroy while
 * it is under way is seen. */
static void begin_request(void)
{
    lock_state();
    bool destroyed = seen.destroyed;
    ++seen.waiting;
    unlock_state();
    if (destroyed) {
        report(status_use_after_destroy, "the lock is requested after it was destroyed");
    }
}

PROBE_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    if (!armed) {
        return real.rwlock_rdlock(lock);
    }
    if (on_main_thread()) {
        lock_state();
        int iteration = seen.main_read_requests++;
        unlock_state();
        if (writer_at == point_gap && iteration == writer_at_iteration) {
            release_writer("gap");
            wait_for(&seen.writer_granted, "writer holds the lock");
        }
    }
    begin_request();
    int result = real.rwlock_rdlock(lock);
    lock_state();
    --seen.waiting;
    ++seen.readers;
    unlock_state();
    return result;
}

PROBE_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (!armed) {
        return real.rwlock_wrlock(lock);
    }
    begin_request();
    if (on_writer_thread) {
        set_flag(&seen.writer_asked, "writer asked");
    }
    int result = real.rwlock_wrlock(lock);
    lock_state();
    --seen.waiting;
    seen.write_held = true;
    unlock_state();
    if (on_writer_thread) {
        set_flag(&seen.writer_granted, "writer granted");
    }
    return result;
}

PROBE_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    if (!armed) {
        return real.rwlock_unlock(lock);
    }
    /* Booked before the real release, so that the next holder's booking
     * never overlaps this one. */
    lock_state();
    bool destroyed = seen.destroyed;
    bool free = seen.readers == 0 && !seen.write_held;
    if (!destroyed && !free) {
        if (seen.write_held) {
            seen.write_held = false;
        } else {
            --seen.readers;
        }
    }
    unlock_state();
    if (destroyed) {
        report(status_use_after_destroy, "the lock is unlocked after it was destroyed");
    }
    if (free) {
        report(status_unlock_free, "a lock that nobody holds is unlocked");
    }
    if (on_writer_thread) {
        log_event("writer released the lock");
    }
    return real.rwlock_unlock(lock);
}

PROBE_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    if (!armed) {
        return real.rwlock_destroy(lock);
    }
    lock_state();
    bool destroyed = seen.destroyed;
    bool held = seen.readers > 0 || seen.write_held;
    bool awaited = seen.waiting > 0;
    seen.destroyed = true;
    unlock_state();
    if (destroyed) {
        report(status_use_after_destroy, "the lock is destroyed a second time");
    }
    /* A waiter implies a holder; the waiter is the one the destroy harms. */
    if (awaited) {
        report(status_destroy_awaited, "the lock is destroyed while a thread waits for it");
    }
    if (held) {
        report(status_destroy_held, "the lock is destroyed while it is held");
    }
    int result = real.rwlock_destroy(lock);
    log_event("destroy");
    if (writer_at == point_destroy && read_flag(&seen.writer_created)) {
        release_writer("destroy");
        wait_for(&seen.writer_ended, "writer thread ended");
    }
    return result;
}

PROBE_EXPORT int usleep(useconds_t microseconds)
{
    if (!armed) {
        return real.usleep(microseconds);
    }
    if (on_writer_thread) {
        /* The writer sleeps twice: its delay, then its hold. */
        int sleep = writer_sleeps++;
        if (sleep == 0 && writer_at != point_none) {
            if (writer_at == point_never) {
                log_event("writer held forever");
                wait_forever();
            }
            wait_for(&seen.writer_released, "writer released");
            return 0;
        }
        if (sleep == 1 && keep_write_hold) {
            log_event("writer keeps the lock");
            wait_forever();
        }
        return real.usleep(microseconds);
    }
    if (on_main_thread()) {
        lock_state();
        int hold = seen.main_sleeps++;
        bool holding = seen.readers > 0 || seen.write_held;
        unlock_state();
        if (!holding) {
            report(status_main_idle_sleep, "main sleeps while it holds no lock");
        }
        if (writer_at == point_hold && hold == writer_at_iteration) {
            release_writer("hold");
            wait_for(&seen.writer_asked, "writer asked for the lock");
            wait_until_writer_blocked();
        }
    }
    return real.usleep(microseconds);
}

PROBE_EXPORT int puts(const char *text)
{
    if (!armed) {
        return real.puts(text);
    }
    if (on_writer_thread && strcmp(text, "[Thread] call pthread_rwlock_wrlock()") == 0) {
        set_flag(&seen.writer_writing_request, "writer writes its request");
    }
    int result = real.puts(text);
    if (writer_at == point_exit && on_main_thread() && strcmp(text, "[main] Exit") == 0 &&
        read_flag(&seen.writer_created)) {
        release_writer("exit");
        wait_for(&seen.writer_writing_request, "writer writes its request");
    }
    return result;
}
