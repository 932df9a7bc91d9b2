/*
 * librwlock_probe: preloaded into rwlock_exercise by the test bench, it forces
 * the writer's schedule, watches how the program uses its read-write lock, and
 * measures how long the program's own sleeps kept each thread.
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
 *                           end       right after main's last release; main goes
 *                                     on once the writer holds the lock, or with
 *                                     RWLOCK_PROBE_PARK_UNLOCK once it is parked
 *                           exit      right after main has written "[main] Exit";
 *                                     main goes on once the writer has claimed
 *                                     the lock and tries to write its request
 *                           destroy   right after main destroyed the lock; main
 *                                     goes on once the writer thread has ended
 *                           never     the writer's delay never ends
 *                           (unset)   the delay is the program's own
 *                           N is an iteration of main's, 0 to 99.
 *   RWLOCK_PROBE_PARK_UNLOCK, with RWLOCK_PROBE_WRITER_AT=end, stops the
 *   writer inside its pthread_rwlock_unlock while main writes "[main] Exit"
 *   and decides whether to destroy the lock:
 *                           before      before the real unlock, for good
 *                           after       after the real unlock returned, for good
 *                           until-exit  before the real unlock, until main has
 *                                       written "[main] Exit"; main then waits
 *                                       until the writer has returned from its
 *                                       unlock and begins its last line
 *   RWLOCK_PROBE_KEEP_WRITE_HOLD=1    the writer's 100 ms hold never ends
 *   RWLOCK_PROBE_FAIL_CREATE=1        pthread_create fails with EAGAIN
 *   RWLOCK_PROBE_LOG=FILE             where the event log goes; the probe is
 *                                     armed only when this is set
 *
 * The hand-overs of until-exit after the writer's real unlock go through
 * atomics of this library alone, which is not built with ThreadSanitizer: the
 * runtime sees no order of ours between the writer's unlock and main's
 * decision, only the program's own.
 *
 * Watch. Each misuse is reported on stderr (stdout carries the narration),
 * logged, and ends the process at once with its own exit status:
 *   80 the probe's settings are wrong, a schedule point was not reached, or
 *      the probe cannot work (a real function it wraps is missing)
 *   81 the lock is destroyed while held
 *   82 the lock is destroyed while a thread waits for it
 *   83 the lock is used or destroyed after it was destroyed
 *   84 a free lock is unlocked
 *   85 main joins or detaches the writer
 *   86 a live lock is initialised again
 *   87 main sleeps while it holds nothing, which is a wait for the writer
 *   88 main asks for the lock for writing
 *   89 the writer asks for the lock for reading
 *
 * Measure. The log gets, as "NAME: N us", how long the program kept each
 * thread, timed from the wrapped calls themselves:
 *   main's loop            its first read request to its "[main] Exit" line
 *   main's shortest hold   the shortest of its read grants to its release
 *   writer's delay         its first line to its write request; logged only
 *                          when the delay is the program's own
 *   writer's hold          its write grant to its release
 *
 * The settings are read, and removed from the environment, when the process
 * first initialises a lock or starts a thread: a process that the program
 * starts later (a sanitizer's symbolizer, say) inherits the preload but finds
 * the probe unarmed and passes every call through, while the processes that
 * start the program (a shell, valgrind's launcher) pass the settings on.
 *
 * Its one rule: a wrapper never calls a function this library wraps, except
 * through the pointer to the real one resolved at load. So it sleeps with
 * nanosleep, not usleep, and writes with write(2), not puts.
 *
 * Written in C: its definitions must match the C library's declarations of
 * the functions it wraps exactly, whichever C library that is.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME "rwlock_probe"
#include "preload.h"

enum writer_point {
    point_none,
    point_start,
    point_hold,
    point_gap,
    point_end,
    point_exit,
    point_destroy,
    point_never,
};

enum unlock_park {
    park_none,
    park_before,
    park_after,
    park_until_exit,
};

/* The program's iterations of main, numbered 0 to this. */
static const int last_iteration = 99;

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
static enum unlock_park park = park_none;
static bool keep_write_hold;
static bool fail_create;
static int log_fd = -1;

/* What the probe has seen of the lock and of main; guarded by state_mutex. */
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
    int main_read_requests;
    int main_releases;
    int main_sleeps;
} seen;

/* The schedule's hand-overs between main and the writer: each is set once,
 * after its event is logged, and waited for by the other thread. */
static struct {
    atomic_bool writer_released;
    atomic_bool writer_asked;
    atomic_bool writer_granted;
    atomic_bool writer_writing_request;
    atomic_bool writer_parked;
    atomic_bool main_exit_written;
    atomic_bool writer_last_line;
    atomic_bool writer_ended;
} signals;

static _Thread_local bool on_writer_thread;
static _Thread_local int writer_sleeps;

/* Timing of main's run; only main's thread touches these. */
static struct timespec main_first_request;
static struct timespec main_hold_began;
static long main_shortest_hold_us = -1;

/* Timing of the writer's run; only the writer's thread touches these. */
static _Thread_local struct timespec writer_started;
static _Thread_local struct timespec writer_hold_began;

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
    char line[preload_line_size];
    va_list args;
    va_start(args, format);
    size_t length = preload_format_line(line, sizeof line, format, args);
    va_end(args);
    ssize_t unused = write(log_fd, line, length);
    (void)unused;
}

static _Noreturn void report(enum preload_status status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
static _Noreturn void report(enum preload_status status, const char *format, ...)
{
    struct preload_diagnostic diagnostic;
    va_list args;
    va_start(args, format);
    preload_complain(&diagnostic, format, args);
    va_end(args);
    log_event("violation %d %.*s", (int)status, (int)(diagnostic.length - preload_name_length - 1),
              diagnostic.text + preload_name_length);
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

static void now(struct timespec *time)
{
    clock_gettime(CLOCK_MONOTONIC, time);
}

static long elapsed_us(const struct timespec *since)
{
    struct timespec later;
    now(&later);
    return (later.tv_sec - since->tv_sec) * 1000000L + (later.tv_nsec - since->tv_nsec) / 1000L;
}

static void pause_briefly(void)
{
    const struct timespec interval = {0, poll_interval_us * 1000L};
    nanosleep(&interval, NULL);
}

/* The other thread may go on from here: logged first, so that the log holds
 * the event even when that thread then ends the process. */
static void signal_event(atomic_bool *signal, const char *event)
{
    log_event("%s", event);
    atomic_store(signal, true);
}

/* Waits until the other thread signals; a point not reached in time fails
 * the run. */
static void wait_for(atomic_bool *signal, const char *what)
{
    struct timespec start;
    now(&start);
    while (!atomic_load(signal)) {
        if (elapsed_us(&start) > schedule_bound_ms * 1000L) {
            report(preload_status_bad_setup, "schedule point not reached: %s", what);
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
    int stat = open(path, O_RDONLY | O_CLOEXEC);
    if (stat < 0) {
        return false;
    }
    char buffer[512];
    ssize_t length = read(stat, buffer, sizeof buffer - 1);
    close(stat);
    if (length <= 0) {
        return false;
    }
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
    now(&start);
    while (!writer_is_blocked(tid) && elapsed_us(&start) < blocked_bound_ms * 1000L) {
        pause_briefly();
    }
}

static void release_writer(const char *point)
{
    log_event("writer released %s", point);
    atomic_store(&signals.writer_released, true);
}

static bool writer_was_created(void)
{
    lock_state();
    bool created = seen.writer_created;
    unlock_state();
    return created;
}

/* An iteration of main's, 0 to last_iteration, and nothing after it. */
static bool parse_iteration(const char *text, int *iteration)
{
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > last_iteration) {
        return false;
    }
    *iteration = (int)value;
    return true;
}

/* An on-off setting: unset is off, "1" on, anything else a mistake. */
static bool read_switch(const char *name)
{
    const char *value = getenv(name);
    if (value == NULL) {
        return false;
    }
    if (strcmp(value, "1") != 0) {
        report(preload_status_bad_setup, "%s is \"%.40s\", not 1", name, value);
    }
    return true;
}

static const char *const setting_names[] = {
    "RWLOCK_PROBE_LOG",         "RWLOCK_PROBE_WRITER_AT",
    "RWLOCK_PROBE_PARK_UNLOCK", "RWLOCK_PROBE_KEEP_WRITE_HOLD",
    "RWLOCK_PROBE_FAIL_CREATE",
};
enum { setting_count = sizeof setting_names / sizeof setting_names[0] };

/* A misspelt setting would leave a run unforced that its test takes for
 * forced, so every RWLOCK_PROBE_ variable must be one of ours. */
static void refuse_unknown_settings(void)
{
    static const char prefix[] = "RWLOCK_PROBE_";
    for (char **entry = environ; *entry != NULL; ++entry) {
        if (strncmp(*entry, prefix, sizeof prefix - 1) != 0) {
            continue;
        }
        size_t name_length = strcspn(*entry, "=");
        bool known = false;
        for (size_t i = 0; i < setting_count && !known; ++i) {
            known = strlen(setting_names[i]) == name_length &&
                    strncmp(*entry, setting_names[i], name_length) == 0;
        }
        if (!known) {
            report(preload_status_bad_setup, "unknown setting %.*s", (int)name_length, *entry);
        }
        if (getenv("RWLOCK_PROBE_LOG") == NULL) {
            report(preload_status_bad_setup,
                   "%.*s is set without RWLOCK_PROBE_LOG, which arms the probe", (int)name_length,
                   *entry);
        }
    }
}

static void read_writer_at(void)
{
    const char *at = getenv("RWLOCK_PROBE_WRITER_AT");
    if (at == NULL) {
        return;
    }
    static const struct {
        const char *name;
        enum writer_point point;
    } points[] = {
        {"start", point_start},     {"end", point_end},     {"exit", point_exit},
        {"destroy", point_destroy}, {"never", point_never},
    };
    for (size_t i = 0; i < sizeof points / sizeof points[0]; ++i) {
        if (strcmp(at, points[i].name) == 0) {
            writer_at = points[i].point;
            return;
        }
    }
    if (strncmp(at, "hold:", 5) == 0 && parse_iteration(at + 5, &writer_at_iteration)) {
        writer_at = point_hold;
    } else if (strncmp(at, "gap:", 4) == 0 && parse_iteration(at + 4, &writer_at_iteration)) {
        writer_at = point_gap;
    } else {
        report(preload_status_bad_setup,
               "RWLOCK_PROBE_WRITER_AT is \"%.40s\", none of start, hold:N, gap:N, end, exit, "
               "destroy, never, with N from 0 to %d",
               at, last_iteration);
    }
}

static void read_park(void)
{
    const char *where = getenv("RWLOCK_PROBE_PARK_UNLOCK");
    if (where == NULL) {
        return;
    }
    if (strcmp(where, "before") == 0) {
        park = park_before;
    } else if (strcmp(where, "after") == 0) {
        park = park_after;
    } else if (strcmp(where, "until-exit") == 0) {
        park = park_until_exit;
    } else {
        report(preload_status_bad_setup,
               "RWLOCK_PROBE_PARK_UNLOCK is \"%.40s\", none of before, after, until-exit", where);
    }
    /* Parked anywhere else, the writer would keep main from its exit line. */
    if (writer_at != point_end) {
        report(preload_status_bad_setup,
               "RWLOCK_PROBE_PARK_UNLOCK needs RWLOCK_PROBE_WRITER_AT=end");
    }
}

static void read_settings(void)
{
    refuse_unknown_settings();
    const char *log_path = getenv("RWLOCK_PROBE_LOG");
    if (log_path == NULL) {
        return;
    }
    armed = true;
    log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        report(preload_status_bad_setup, "cannot open RWLOCK_PROBE_LOG %.100s: %s", log_path,
               strerror(errno));
    }
    read_writer_at();
    read_park();
    keep_write_hold = read_switch("RWLOCK_PROBE_KEEP_WRITE_HOLD");
    fail_create = read_switch("RWLOCK_PROBE_FAIL_CREATE");
    for (size_t i = 0; i < setting_count; ++i) {
        unsetenv(setting_names[i]);
    }
    log_event("armed");
}

/* Resolved once at load, before the program's threads exist. */
__attribute__((constructor)) static void probe_init(void)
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
    PRELOAD_RESOLVE(real.puts, "puts");
}

static void take_settings(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, read_settings);
}

static void *writer_trampoline(void *argument)
{
    on_writer_thread = true;
    now(&writer_started); /* until its first line is written */
    lock_state();
    seen.writer_tid = current_tid();
    unlock_state();
    void *result = writer_routine(argument);
    signal_event(&signals.writer_ended, "writer ended");
    return result;
}

PRELOAD_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                  void *(*start_routine)(void *), void *argument)
{
    take_settings();
    if (!armed || !on_main_thread() || writer_was_created()) {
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
        wait_for(&signals.writer_granted, "writer holds the lock");
    }
    return result;
}

static void check_not_writer(pthread_t thread, const char *what)
{
    lock_state();
    bool is_writer = seen.writer_created && pthread_equal(thread, seen.writer);
    unlock_state();
    if (is_writer) {
        report(preload_status_writer_joined, "%s", what);
    }
}

PRELOAD_EXPORT int pthread_join(pthread_t thread, void **result)
{
    if (armed) {
        check_not_writer(thread, "main joins the writer thread");
    }
    return real.pthread_join(thread, result);
}

PRELOAD_EXPORT int pthread_detach(pthread_t thread)
{
    if (armed) {
        check_not_writer(thread, "main detaches the writer thread");
    }
    return real.pthread_detach(thread);
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr)
{
    take_settings();
    if (armed) {
        lock_state();
        bool live = seen.initialised && !seen.destroyed;
        seen.initialised = true;
        seen.destroyed = false;
        unlock_state();
        if (live) {
            report(preload_status_init_twice, "a live lock is initialised again");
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
        report(preload_status_use_after_destroy, "the lock is requested after it was destroyed");
    }
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    if (!armed) {
        return real.rwlock_rdlock(lock);
    }
    if (on_writer_thread) {
        report(preload_status_writer_reads, "the writer asks for the lock for reading");
    }
    const bool on_main = on_main_thread();
    if (on_main) {
        lock_state();
        int iteration = seen.main_read_requests++;
        unlock_state();
        if (iteration == 0) {
            now(&main_first_request);
        }
        if (writer_at == point_gap && iteration == writer_at_iteration) {
            release_writer("gap");
            wait_for(&signals.writer_granted, "writer holds the lock");
        }
    }
    begin_request();
    int result = real.rwlock_rdlock(lock);
    lock_state();
    --seen.waiting;
    ++seen.readers;
    unlock_state();
    if (on_main) {
        now(&main_hold_began);
    }
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (!armed) {
        return real.rwlock_wrlock(lock);
    }
    if (on_main_thread()) {
        report(preload_status_main_writes, "main asks for the lock for writing");
    }
    if (on_writer_thread && writer_at == point_none) {
        log_event("writer's delay: %ld us", elapsed_us(&writer_started));
    }
    begin_request();
    if (on_writer_thread) {
        signal_event(&signals.writer_asked, "writer asked");
    }
    int result = real.rwlock_wrlock(lock);
    lock_state();
    --seen.waiting;
    seen.write_held = true;
    unlock_state();
    if (on_writer_thread) {
        now(&writer_hold_began);
        signal_event(&signals.writer_granted, "writer granted");
    }
    return result;
}

/* Books a release before the real one, so that the next holder's booking
 * never overlaps this one. */
static void book_release(void)
{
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
        report(preload_status_use_after_destroy, "the lock is unlocked after it was destroyed");
    }
    if (free) {
        report(preload_status_unlock_free, "a lock that nobody holds is unlocked");
    }
}

static void end_main_hold(void)
{
    long hold_us = elapsed_us(&main_hold_began);
    if (main_shortest_hold_us < 0 || hold_us < main_shortest_hold_us) {
        main_shortest_hold_us = hold_us;
    }
}

/* After main's last release, with RWLOCK_PROBE_WRITER_AT=end. */
static void after_main_released(void)
{
    lock_state();
    int release = ++seen.main_releases;
    unlock_state();
    if (writer_at != point_end || release != last_iteration + 1) {
        return;
    }
    release_writer("end");
    if (park == park_none) {
        wait_for(&signals.writer_granted, "writer holds the lock");
    } else {
        wait_for(&signals.writer_parked, "writer parked in its unlock");
    }
}

static int writer_unlocks(pthread_rwlock_t *lock)
{
    log_event("writer's hold: %ld us", elapsed_us(&writer_hold_began));
    if (park == park_before) {
        signal_event(&signals.writer_parked, "writer parked before its unlock");
        wait_forever();
    }
    if (park == park_until_exit) {
        signal_event(&signals.writer_parked, "writer parked until main's exit line");
        wait_for(&signals.main_exit_written, "main writes its exit line");
    }
    book_release();
    int result = real.rwlock_unlock(lock);
    log_event("writer released the lock");
    if (park == park_after) {
        signal_event(&signals.writer_parked, "writer parked after its unlock");
        wait_forever();
    }
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    if (!armed) {
        return real.rwlock_unlock(lock);
    }
    if (on_writer_thread) {
        return writer_unlocks(lock);
    }
    const bool on_main = on_main_thread();
    if (on_main) {
        end_main_hold();
    }
    book_release();
    int result = real.rwlock_unlock(lock);
    if (on_main) {
        after_main_released();
    }
    return result;
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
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
        report(preload_status_use_after_destroy, "the lock is destroyed a second time");
    }
    /* A waiter implies a holder; the waiter is the one the destroy harms. */
    if (awaited) {
        report(preload_status_destroy_awaited, "the lock is destroyed while a thread waits for it");
    }
    if (held) {
        report(preload_status_destroy_held, "the lock is destroyed while it is held");
    }
    int result = real.rwlock_destroy(lock);
    log_event("destroy");
    if (writer_at == point_destroy && writer_was_created()) {
        release_writer("destroy");
        wait_for(&signals.writer_ended, "writer thread ended");
    }
    return result;
}

PRELOAD_EXPORT int usleep(useconds_t microseconds)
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
            wait_for(&signals.writer_released, "writer released");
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
            report(preload_status_main_idle_sleep, "main sleeps while it holds no lock");
        }
        if (writer_at == point_hold && hold == writer_at_iteration) {
            release_writer("hold");
            wait_for(&signals.writer_asked, "writer asked for the lock");
            wait_until_writer_blocked();
        }
    }
    return real.usleep(microseconds);
}

static bool is_text(const char *text, const char *expected)
{
    return strcmp(text, expected) == 0;
}

static void main_writes_exit(void)
{
    lock_state();
    bool requested = seen.main_read_requests > 0;
    unlock_state();
    if (requested) {
        log_event("main's loop: %ld us", elapsed_us(&main_first_request));
    }
    if (main_shortest_hold_us >= 0) {
        log_event("main's shortest hold: %ld us", main_shortest_hold_us);
    }
}

static void main_wrote_exit(void)
{
    if (writer_at == point_exit && writer_was_created()) {
        release_writer("exit");
        wait_for(&signals.writer_writing_request, "writer writes its request");
    }
    if (park == park_until_exit) {
        signal_event(&signals.main_exit_written, "main wrote its exit line");
        wait_for(&signals.writer_last_line, "writer begins its last line");
    }
}

PRELOAD_EXPORT int puts(const char *text)
{
    if (!armed) {
        return real.puts(text);
    }
    const bool main_exit = on_main_thread() && is_text(text, "[main] Exit");
    if (main_exit) {
        main_writes_exit();
    }
    if (on_writer_thread) {
        if (is_text(text, "[Thread] call pthread_rwlock_wrlock()")) {
            signal_event(&signals.writer_writing_request, "writer writes its request");
        } else if (is_text(text, "[Thread] pthread_rwlock_unlock() - done, exit thread") &&
                   park == park_until_exit) {
            signal_event(&signals.writer_last_line, "writer begins its last line");
        }
    }
    int result = real.puts(text);
    if (on_writer_thread && is_text(text, "[Thread] start, wait...")) {
        now(&writer_started);
    }
    if (main_exit) {
        main_wrote_exit();
    }
    return result;
}
