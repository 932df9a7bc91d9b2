/*
 * librwlock_probe: preloaded into rwlock_exercise by the test bench, after the
 * watch of the lock (watch.c), it forces the writer's schedule and measures how
 * long the program's own sleeps kept each thread. How the program uses its
 * lock is the watch's to judge, in the bench's runs as in a user's.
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
 *                           release:N inside main's release of iteration N: main
 *                                     lets the writer go and makes its real
 *                                     unlock only once the writer is inside
 *                                     its request (blocked in it, running in
 *                                     it, or back from it), so that the two
 *                                     calls are under way together; a writer
 *                                     not seen there fails the run
 *                           after:N   between main's release of iteration N and
 *                                     its next request: main, its real unlock
 *                                     returned, lets the writer go and goes on
 *                                     as soon as the writer has made its request
 *                           late:N    the writer writes its request line during
 *                                     main's read hold of iteration N, but makes
 *                                     the request only once main's next read
 *                                     request has been granted: the lines then
 *                                     show a reader overtaking a writer whose
 *                                     request the lock had not yet seen
 *                                     (N from 0 to 98)
 *                           in-rdlock:N  inside main's read request of
 *                                     iteration N: a timer's signal stops
 *                                     main a moment after it entered the
 *                                     real call, and holds it there until
 *                                     the writer is inside its request; a
 *                                     request back before the signal came
 *                                     has the writer ask during the hold
 *                           in-wrlock:N  the mirror: main's read request of
 *                                     iteration N is made while the writer
 *                                     is stopped inside its write request
 *                                     (or, back before the signal, holds
 *                                     the lock), and the writer stays
 *                                     stopped until main is inside its own
 *                           together:N  main's read request of iteration N
 *                                     and the writer's request made at one
 *                                     instant, within nanoseconds, after a
 *                                     spin barrier (with RWLOCK_PROBE_SPREAD)
 *                           migrate:N  during main's read hold of iteration
 *                                     N the two threads swap CPUs, then the
 *                                     writer asks as at hold:N; during the
 *                                     writer's hold they swap back (with
 *                                     RWLOCK_PROBE_SPREAD)
 *                           filled:N  the lock object filled with
 *                                     RWLOCK_PROBE_FILL_BYTE before main's
 *                                     init, then as hold:N
 *                           clock     the writer's delay is its own, and
 *                                     each of main's holds lasts a whole
 *                                     RWLOCK_PROBE_CLOCK_TICK_US tick, so
 *                                     that the writer asks at its real
 *                                     200 ms, main's loop still running
 *                           end       right after main's last release; main goes
 *                                     on once the writer holds the lock, or with
 *                                     RWLOCK_PROBE_PARK_UNLOCK once it is parked
 *                           exit      right after main has written its exit line;
 *                                     main goes on once the writer has claimed
 *                                     the lock and tries to write its request
 *                           destroy   right after main destroyed the lock; main
 *                                     goes on once the writer thread has ended
 *                           never     the writer's delay never ends
 *                           (unset)   the delay is the program's own
 *                           N is an iteration of main's, 0 to 99.
 *   RWLOCK_PROBE_PARK_UNLOCK, with RWLOCK_PROBE_WRITER_AT=end, stops the
 *   writer inside its pthread_rwlock_unlock while main writes its exit line
 *   and decides whether to destroy the lock:
 *                           before      before the real unlock, for good
 *                           after       after the real unlock returned, for good
 *                           until-exit  before the real unlock, until main has
 *                                       written its exit line; main then waits
 *                                       until the writer has returned from its
 *                                       unlock and begins its last line
 *   RWLOCK_PROBE_KEEP_WRITE_HOLD=1    the writer's 100 ms hold never ends
 *   RWLOCK_PROBE_FAIL_CREATE=1        pthread_create fails with EAGAIN
 *   RWLOCK_PROBE_SPREAD=1             each thread on a CPU of its own, so that
 *                                     the two truly run at once: main on the
 *                                     first CPU the process may use, the
 *                                     writer on the second
 *   RWLOCK_PROBE_LOG=FILE             where the event log goes; the probe is
 *                                     armed only when this is set, or
 *   RWLOCK_PROBE_LOG_FD=N             a descriptor held open for the log
 *
 * The probe must not order the program's threads where the program does not:
 * ThreadSanitizer, helgrind and DRD run the program probed, and would
 * otherwise prove the probe's order instead of the program's (the writer's
 * unlock before main's destroy, say, in until-exit). Its hand-overs are
 * atomics of this library alone, which is not built with ThreadSanitizer;
 * its state is guarded by an unseen_lock (unseen_lock.h), which no checker
 * takes for a hand-over; it reads /proc with the system calls themselves
 * (probe_schedule.c says why); its log's write(2) is to ThreadSanitizer a
 * release that only a read of a file would acquire, and neither the probe
 * nor the program reads one; and the pthread_once of its settings first runs
 * in main before the writer exists, which pthread_create orders anyway.
 *
 * Measure. The log gets, as "NAME: N us", how long the program kept each
 * thread, timed from the wrapped calls themselves:
 *   main's loop            its first read request to its exit line
 *   main's shortest hold   the shortest of its read grants to its release
 *   writer's delay         its first line to its write request; logged only
 *                          when the delay is the program's own
 *   writer's hold          its write grant to its release
 *
 * The settings' names, the points' words and the events others read are in
 * probe_protocol.h.
 *
 * The settings are read, and removed from the environment, when the program
 * first initialises a lock or starts a thread: a process that the program
 * starts later (a sanitizer's symbolizer, say) inherits the preload but finds
 * the probe unarmed and passes every call through, while the processes that
 * start the program (a shell, valgrind's launcher) pass the settings on.
 *
 * The schedules and the timing are each a source of their own
 * (probe_schedule.c, probe_timing.c), and what they share is probe_core.c's
 * (probe.h joins them): this file holds the settings and the wrappers, each
 * of which calls every part's hook for its function in turn.
 *
 * The calls of the other libraries in the process (a constructor's, a lock
 * that sleeps or starts a thread inside the program's call, a library's own
 * thread) go straight to the real function, neither counted nor held
 * (program_calls.h says how they are told apart): the schedule is the
 * program's, and only the thread main creates with its own start routine
 * is the writer.
 *
 * Its one rule: a wrapper never calls a function this library wraps, except
 * through the pointer to the real one, found at load, or at its first use
 * where that comes first (preload.h): a library preloaded after the probe
 * may call before the probe's constructor has run. So it sleeps with
 * nanosleep, not usleep, and writes with write(2), not puts.
 *
 * Written in C: its definitions must match the C library's declarations of
 * the functions it wraps exactly, whichever C library that is.
 */
#include "probe.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include "program_calls.h"

/* The real functions, found by the constructor, or at the first use that
 * comes before it (preload.h). */
static struct {
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    int (*pthread_rwlock_init)(pthread_rwlock_t *, const pthread_rwlockattr_t *);
    int (*pthread_rwlock_rdlock)(pthread_rwlock_t *);
    int (*pthread_rwlock_wrlock)(pthread_rwlock_t *);
    int (*pthread_rwlock_unlock)(pthread_rwlock_t *);
    int (*pthread_rwlock_destroy)(pthread_rwlock_t *);
    int (*usleep)(useconds_t);
    int (*puts)(const char *);
} real;
#define REAL(function) PRELOAD_REAL(real.function, #function)

/* Settings, fixed once taken. */
static bool armed;

static _Thread_local bool on_writer_thread;

static void *(*writer_routine)(void *);

static pid_t current_tid(void)
{
    return (pid_t)syscall(SYS_gettid);
}

static bool on_main_thread(void)
{
    return current_tid() == getpid();
}

static enum probe_thread current_thread(void)
{
    if (on_writer_thread) {
        return writer_thread;
    }
    return on_main_thread() ? main_thread : other_thread;
}

static const char *const setting_names[] = {
    RWLOCK_PROBE_LOG_SETTING,
    RWLOCK_PROBE_LOG_FD_SETTING,
    RWLOCK_PROBE_WRITER_AT_SETTING,
    RWLOCK_PROBE_PARK_UNLOCK_SETTING,
    RWLOCK_PROBE_KEEP_WRITE_HOLD_SETTING,
    RWLOCK_PROBE_FAIL_CREATE_SETTING,
    RWLOCK_PROBE_SPREAD_SETTING,
};
enum { setting_count = sizeof setting_names / sizeof setting_names[0] };

/* Every RWLOCK_PROBE_ variable must be one of ours, and none is taken
 * without the log that arms the probe: either would leave a run unforced
 * that its test takes for forced. */
static void refuse_unknown_settings(void)
{
    size_t name_length = 0;
    const char *unknown = preload_setting_outside(RWLOCK_PROBE_SETTING_PREFIX, setting_names,
                                                  setting_count, &name_length);
    if (unknown != NULL) {
        fail_setup("unknown setting %.*s", (int)name_length, unknown);
    }
    const char *given = preload_setting_outside(RWLOCK_PROBE_SETTING_PREFIX, NULL, 0, &name_length);
    const bool log_given =
        getenv(RWLOCK_PROBE_LOG_SETTING) != NULL || getenv(RWLOCK_PROBE_LOG_FD_SETTING) != NULL;
    if (given != NULL && !log_given) {
        fail_setup("%.*s is set without " RWLOCK_PROBE_LOG_SETTING ", which arms the probe",
                   (int)name_length, given);
    }
}

/* The log's descriptor, from RWLOCK_PROBE_LOG_FD or RWLOCK_PROBE_LOG; -1
 * when neither is set. */
static int open_log(void)
{
    const char *log_path = getenv(RWLOCK_PROBE_LOG_SETTING);
    const char *fd_text = getenv(RWLOCK_PROBE_LOG_FD_SETTING);
    if (log_path != NULL && fd_text != NULL) {
        fail_setup(RWLOCK_PROBE_LOG_SETTING " and " RWLOCK_PROBE_LOG_FD_SETTING
                                            " are both set; the log goes to one of them");
    }
    if (fd_text != NULL) {
        char *end = NULL;
        errno = 0;
        const long fd = strtol(fd_text, &end, 10);
        if (errno != 0 || end == fd_text || *end != '\0' || fd < 0 || fd > INT_MAX ||
            fcntl((int)fd, F_SETFD, FD_CLOEXEC) != 0) {
            fail_setup("cannot use the descriptor in " RWLOCK_PROBE_LOG_FD_SETTING "=%.40s",
                       fd_text);
        }
        return (int)fd;
    }
    if (log_path == NULL) {
        return -1;
    }
    const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail_setup("cannot open " RWLOCK_PROBE_LOG_SETTING " %.100s: %s", log_path,
                   strerror(errno));
    }
    return fd;
}

static void read_settings(void)
{
    refuse_unknown_settings();
    const int log = open_log();
    if (log < 0) {
        return;
    }
    keep_log_in(log);
    armed = true;
    schedule_take_settings();
    for (size_t i = 0; i < setting_count; ++i) {
        unsetenv(setting_names[i]);
    }
    log_event(RWLOCK_PROBE_EVENT_ARMED);
}

/* Each real function is found here too, before the program's threads
 * exist: a lookup on the writer's first request would give main time to
 * run past the point that the schedule holds the writer to. */
__attribute__((constructor)) static void resolve_real_functions(void)
{
    PRELOAD_RESOLVE(real.pthread_create, "pthread_create");
    PRELOAD_RESOLVE(real.pthread_rwlock_init, "pthread_rwlock_init");
    PRELOAD_RESOLVE(real.pthread_rwlock_rdlock, "pthread_rwlock_rdlock");
    PRELOAD_RESOLVE(real.pthread_rwlock_wrlock, "pthread_rwlock_wrlock");
    PRELOAD_RESOLVE(real.pthread_rwlock_unlock, "pthread_rwlock_unlock");
    PRELOAD_RESOLVE(real.pthread_rwlock_destroy, "pthread_rwlock_destroy");
    PRELOAD_RESOLVE(real.usleep, "usleep");
    PRELOAD_RESOLVE(real.puts, "puts");
}

static void take_settings(void)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, read_settings);
}

/* Whether the call about to be made is the program's (program_calls.h):
 * any other goes straight to the real function, neither counted nor held. */
static bool program_calls(void)
{
    if (!program_call_begins(on_main_thread(), on_writer_thread)) {
        return false;
    }
    note_program_call();
    return true;
}

/* main's start: nothing to do for the probe, which only needs to know it. */
static void program_calls_main_starts(void) {}

static void *writer_trampoline(void *argument)
{
    on_writer_thread = true;
    schedule_writer_starts();
    timing_writer_starts();
    note_writer_thread(current_tid(), pthread_self());
    void *result = writer_routine(argument);
    schedule_writer_ended();
    return result;
}

/* What a wrapper returns once the program's call is over. */
static int call_over(int result)
{
    program_call_ends();
    return result;
}

PRELOAD_EXPORT int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                  void *(*start_routine)(void *), void *argument)
{
    if (!program_calls()) {
        return REAL(pthread_create)(thread, attr, start_routine, argument);
    }
    take_settings();
    if (!armed || !on_main_thread() || writer_was_created() || !is_program_routine(start_routine)) {
        return call_over(REAL(pthread_create)(thread, attr, start_routine, argument));
    }
    if (schedule_refuses_create()) {
        return call_over(EAGAIN);
    }
    writer_routine = start_routine;
    int result = REAL(pthread_create)(thread, attr, writer_trampoline, argument);
    if (result != 0) {
        return call_over(result);
    }
    note_writer_created();
    log_event("writer created");
    schedule_writer_created();
    return call_over(result);
}

PRELOAD_EXPORT int pthread_rwlock_init(pthread_rwlock_t *lock, const pthread_rwlockattr_t *attr)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_init)(lock, attr);
    }
    take_settings();
    if (armed) {
        schedule_lock_initialising(lock);
    }
    int result = REAL(pthread_rwlock_init)(lock, attr);
    if (armed) {
        log_event("init");
    }
    return call_over(result);
}

PRELOAD_EXPORT int pthread_rwlock_rdlock(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_rdlock)(lock);
    }
    if (!armed) {
        return call_over(REAL(pthread_rwlock_rdlock)(lock));
    }
    const enum probe_thread thread = current_thread();
    const int request = count_main_call(thread, main_read_request);
    timing_rdlock_asked(thread, request);
    schedule_rdlock_asked(thread, request);
    int result = REAL(pthread_rwlock_rdlock)(lock);
    timing_read_granted(thread);
    schedule_read_granted(thread, request);
    return call_over(result);
}

PRELOAD_EXPORT int pthread_rwlock_wrlock(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_wrlock)(lock);
    }
    if (!armed) {
        return call_over(REAL(pthread_rwlock_wrlock)(lock));
    }
    const enum probe_thread thread = current_thread();
    timing_wrlock_asked(thread);
    schedule_wrlock_asked(thread);
    int result = REAL(pthread_rwlock_wrlock)(lock);
    timing_write_granted(thread);
    schedule_wrlock_granted(thread);
    return call_over(result);
}

PRELOAD_EXPORT int pthread_rwlock_unlock(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_unlock)(lock);
    }
    if (!armed) {
        return call_over(REAL(pthread_rwlock_unlock)(lock));
    }
    const enum probe_thread thread = current_thread();
    const int release = count_main_call(thread, main_release);
    timing_unlock_asked(thread);
    schedule_unlock_asked(thread, release);
    int result = REAL(pthread_rwlock_unlock)(lock);
    schedule_unlocked(thread, release);
    return call_over(result);
}

PRELOAD_EXPORT int pthread_rwlock_destroy(pthread_rwlock_t *lock)
{
    if (!program_calls()) {
        return REAL(pthread_rwlock_destroy)(lock);
    }
    if (!armed) {
        return call_over(REAL(pthread_rwlock_destroy)(lock));
    }
    int result = REAL(pthread_rwlock_destroy)(lock);
    log_event("destroy");
    schedule_destroyed();
    return call_over(result);
}

PRELOAD_EXPORT int usleep(useconds_t microseconds)
{
    if (!program_calls()) {
        return REAL(usleep)(microseconds);
    }
    if (!armed) {
        return call_over(REAL(usleep)(microseconds));
    }
    const enum probe_thread thread = current_thread();
    const int sleep = count_main_call(thread, main_sleep);
    if (schedule_sleeps(thread, sleep)) {
        return call_over(0);
    }
    const int result = REAL(usleep)(schedule_sleep_us(thread, microseconds));
    schedule_slept(thread);
    return call_over(result);
}

PRELOAD_EXPORT int puts(const char *text)
{
    if (!program_calls()) {
        return REAL(puts)(text);
    }
    if (!armed) {
        return call_over(REAL(puts)(text));
    }
    const enum probe_thread thread = current_thread();
    timing_line_begins(thread, text);
    schedule_line_begins(thread, text);
    int result = REAL(puts)(text);
    timing_line_written(thread, text);
    schedule_line_written(thread, text);
    return call_over(result);
}
