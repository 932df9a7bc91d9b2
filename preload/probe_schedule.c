/*
 * The probe's schedules: the writer's 200 ms delay held until a chosen point
 * of main's run, main held there until the writer has got as far as the
 * point needs, and the writer parked inside its unlock. The settings and
 * what each point forces are listed at the top of rwlock_probe.c.
 *
 * Each hand-over between the two threads is an atomic flag, set once, after
 * its event is logged, and polled by the thread that waits for it: the log
 * then always holds the event that let the other thread go on, even when
 * that thread ends the process next.
 */
#include "probe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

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

/* Ten times and more what any schedule point takes, even under valgrind. */
static const long schedule_bound_ms = 30000;
/* How long main's hold waits to see the writer blocked in its request. */
static const long blocked_bound_ms = 2000;

/* Settings, fixed once taken. */
static enum writer_point writer_at = point_none;
static int writer_at_iteration = -1;
static enum unlock_park park = park_none;
static bool keep_write_hold;
static bool fail_create;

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

static _Thread_local int writer_sleeps;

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
            fail_setup("schedule point not reached: %s", what);
        }
        pause_briefly();
    }
}

/* Whether the writer thread is asleep in the kernel: after it has asked for
 * the lock, that is where its request blocks. Read with the system calls
 * themselves: ThreadSanitizer takes a read(2) through the C library for an
 * acquire of every write(2) to any file before it, the writer's log lines
 * among them, and main would then be ordered after all that the writer did
 * before those. */
static bool writer_is_blocked(pid_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    const int stat = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (stat < 0) {
        return false;
    }
    char buffer[512];
    const long length = syscall(SYS_read, stat, buffer, sizeof buffer - 1);
    syscall(SYS_close, stat);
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
    const pid_t tid = writer_tid();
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
        fail_setup("%s is \"%.40s\", not 1", name, value);
    }
    return true;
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
        fail_setup("RWLOCK_PROBE_WRITER_AT is \"%.40s\", none of start, hold:N, gap:N, end, exit, "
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
        fail_setup("RWLOCK_PROBE_PARK_UNLOCK is \"%.40s\", none of before, after, until-exit",
                   where);
    }
    /* Parked anywhere else, the writer would keep main from its exit line. */
    if (writer_at != point_end) {
        fail_setup("RWLOCK_PROBE_PARK_UNLOCK needs RWLOCK_PROBE_WRITER_AT=end");
    }
}

void schedule_take_settings(void)
{
    read_writer_at();
    read_park();
    keep_write_hold = read_switch("RWLOCK_PROBE_KEEP_WRITE_HOLD");
    fail_create = read_switch("RWLOCK_PROBE_FAIL_CREATE");
}

bool schedule_delay_is_programs(void)
{
    return writer_at == point_none;
}

bool schedule_refuses_create(void)
{
    if (fail_create) {
        log_event("create failed on purpose");
    }
    return fail_create;
}

void schedule_writer_created(void)
{
    if (writer_at == point_start) {
        release_writer("start");
        wait_for(&signals.writer_granted, "writer holds the lock");
    }
}

void schedule_writer_ended(void)
{
    signal_event(&signals.writer_ended, "writer ended");
}

void schedule_rdlock_asked(enum probe_thread thread, int request)
{
    if (thread == main_thread && writer_at == point_gap && request == writer_at_iteration) {
        release_writer("gap");
        wait_for(&signals.writer_granted, "writer holds the lock");
    }
}

void schedule_wrlock_asked(enum probe_thread thread)
{
    if (thread == writer_thread) {
        signal_event(&signals.writer_asked, "writer asked");
    }
}

void schedule_wrlock_granted(enum probe_thread thread)
{
    if (thread == writer_thread) {
        signal_event(&signals.writer_granted, "writer granted");
    }
}

void schedule_unlock_asked(enum probe_thread thread)
{
    if (thread != writer_thread) {
        return;
    }
    if (park == park_before) {
        signal_event(&signals.writer_parked, "writer parked before its unlock");
        wait_forever();
    }
    if (park == park_until_exit) {
        signal_event(&signals.writer_parked, "writer parked until main's exit line");
        wait_for(&signals.main_exit_written, "main writes its exit line");
    }
}

void schedule_unlocked(enum probe_thread thread, int release)
{
    if (thread == writer_thread) {
        log_event("writer released the lock");
        if (park == park_after) {
            signal_event(&signals.writer_parked, "writer parked after its unlock");
            wait_forever();
        }
        return;
    }
    /* After main's release of its last iteration, with RWLOCK_PROBE_WRITER_AT=end. */
    if (thread != main_thread || writer_at != point_end || release != last_iteration) {
        return;
    }
    release_writer("end");
    if (park == park_none) {
        wait_for(&signals.writer_granted, "writer holds the lock");
    } else {
        wait_for(&signals.writer_parked, "writer parked in its unlock");
    }
}

void schedule_destroyed(void)
{
    if (writer_at == point_destroy && writer_was_created()) {
        release_writer("destroy");
        wait_for(&signals.writer_ended, "writer thread ended");
    }
}

bool schedule_sleeps(enum probe_thread thread, int sleep)
{
    if (thread == writer_thread) {
        /* The writer sleeps twice: its delay, then its hold. */
        const int writer_sleep = writer_sleeps++;
        if (writer_sleep == 0 && writer_at != point_none) {
            if (writer_at == point_never) {
                log_event("writer held forever");
                wait_forever();
            }
            wait_for(&signals.writer_released, "writer released");
            return true;
        }
        if (writer_sleep == 1 && keep_write_hold) {
            log_event("writer keeps the lock");
            wait_forever();
        }
        return false;
    }
    if (thread == main_thread && writer_at == point_hold && sleep == writer_at_iteration) {
        release_writer("hold");
        wait_for(&signals.writer_asked, "writer asked for the lock");
        wait_until_writer_blocked();
    }
    return false;
}

void schedule_line_begins(enum probe_thread thread, const char *text)
{
    if (thread != writer_thread) {
        return;
    }
    if (is_text(text, "[Thread] call pthread_rwlock_wrlock()")) {
        signal_event(&signals.writer_writing_request, "writer writes its request");
    } else if (is_text(text, "[Thread] pthread_rwlock_unlock() - done, exit thread") &&
               park == park_until_exit) {
        signal_event(&signals.writer_last_line, "writer begins its last line");
    }
}

void schedule_line_written(enum probe_thread thread, const char *text)
{
    if (thread != main_thread || !is_text(text, "[main] Exit")) {
        return;
    }
    if (writer_at == point_exit && writer_was_created()) {
        release_writer("exit");
        wait_for(&signals.writer_writing_request, "writer writes its request");
    }
    if (park == park_until_exit) {
        signal_event(&signals.main_exit_written, "main wrote its exit line");
        wait_for(&signals.writer_last_line, "writer begins its last line");
    }
}
