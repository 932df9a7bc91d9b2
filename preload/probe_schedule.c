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
#include <sched.h>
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
    point_release,
    point_after,
    point_late,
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

/* How long a thread waits for a schedule point while the program makes no
 * call at all: ten times and more the longest quiet stretch of a run, even
 * under valgrind. A slow lock only makes the wait longer, while its calls go
 * on. */
static const long schedule_bound_ms = 30000;
/* How long main's hold waits to see the writer blocked in its request. */
static const long blocked_bound_ms = 2000;
/* A writer whose lock spins instead of sleeping is never blocked: once it
 * has run this long since it asked, it is running inside its request. */
static const long spinning_cpu_us = 5000;
/* How long after the writer's request main's release at release:N follows:
 * about the time a request takes to get from the probe into a lock's own
 * wait, a few system calls. */
static const long release_lag_us = 2;

/* Settings, fixed once taken. */
static enum writer_point writer_at = point_none;
static int writer_at_iteration = -1;
static enum unlock_park park = park_none;
static bool keep_write_hold;
static bool fail_create;
/* With RWLOCK_PROBE_SPREAD, the writer's CPU; -1 otherwise. */
static int writer_cpu = -1;

static struct {
    atomic_bool writer_released;
    atomic_bool writer_asked;
    atomic_bool writer_granted;
    atomic_bool writer_writing_request;
    atomic_bool writer_request_written;
    atomic_bool main_read_again;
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

/* Whether a wait for what has gone on past the bound with no call of the
 * program's since: the point is not reached, and the run fails. */
struct schedule_wait {
    struct timespec since;
    unsigned long calls;
};

static struct schedule_wait wait_begins(void)
{
    struct schedule_wait wait;
    now(&wait.since);
    wait.calls = program_calls_made();
    return wait;
}

static void check_progress(struct schedule_wait *wait, const char *what)
{
    const unsigned long calls = program_calls_made();
    if (calls != wait->calls) {
        wait->calls = calls;
        now(&wait->since);
    } else if (elapsed_us(&wait->since) > schedule_bound_ms * 1000L) {
        fail_setup("schedule point not reached: %s", what);
    }
}

/* Waits until the other thread signals. */
static void wait_for(atomic_bool *signal, const char *what)
{
    struct schedule_wait wait = wait_begins();
    while (!atomic_load(signal)) {
        check_progress(&wait, what);
        pause_briefly();
    }
}

/* Waits as wait_for does, giving up the CPU at each look instead of
 * sleeping: the other thread's call follows within microseconds on a CPU of
 * its own, and gets this one at once where the two share it. */
static void wait_briskly_for(atomic_bool *signal, const char *what)
{
    struct schedule_wait wait = wait_begins();
    while (!atomic_load(signal)) {
        check_progress(&wait, what);
        sched_yield();
    }
}

/* Busy for us microseconds, without giving up the CPU. */
static void spin_us(long us)
{
    struct timespec start;
    now(&start);
    while (elapsed_us(&start) < us) {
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

/* The CPU time the writer thread has used, in microseconds; -1 if it
 * cannot be read. */
static long writer_cpu_us(void)
{
    clockid_t clock;
    struct timespec used;
    if (pthread_getcpuclockid(writer_thread_id(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return used.tv_sec * 1000000L + used.tv_nsec / 1000L;
}

static void wait_until_writer_blocked(void)
{
    const pid_t tid = writer_tid();
    const long cpu_at_start_us = writer_cpu_us();
    struct timespec start;
    now(&start);
    while (!writer_is_blocked(tid) && elapsed_us(&start) < blocked_bound_ms * 1000L) {
        const long cpu_us = writer_cpu_us();
        if (cpu_at_start_us >= 0 && cpu_us - cpu_at_start_us >= spinning_cpu_us) {
            return;
        }
        pause_briefly();
    }
}

static void release_writer(const char *point)
{
    log_event(RWLOCK_PROBE_EVENT_RELEASED "%s", point);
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

/* The point of a setting that names one of main's iterations, such as
 * "hold:50", or point_none if the setting is not of that kind. */
static enum writer_point point_at_iteration(const char *at, int *iteration)
{
    static const struct {
        const char *word;
        enum writer_point point;
    } points[] = {
        {RWLOCK_PROBE_AT_HOLD, point_hold},       {RWLOCK_PROBE_AT_GAP, point_gap},
        {RWLOCK_PROBE_AT_RELEASE, point_release}, {RWLOCK_PROBE_AT_AFTER, point_after},
        {RWLOCK_PROBE_AT_LATE, point_late},
    };
    for (size_t i = 0; i < sizeof points / sizeof points[0]; ++i) {
        const size_t length = strlen(points[i].word);
        if (strncmp(at, points[i].word, length) == 0 && parse_iteration(at + length, iteration)) {
            return points[i].point;
        }
    }
    return point_none;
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
    const char *at = getenv(RWLOCK_PROBE_WRITER_AT_SETTING);
    if (at == NULL) {
        return;
    }
    static const struct {
        const char *name;
        enum writer_point point;
    } points[] = {
        {RWLOCK_PROBE_AT_START, point_start}, {RWLOCK_PROBE_AT_END, point_end},
        {RWLOCK_PROBE_AT_EXIT, point_exit},   {RWLOCK_PROBE_AT_DESTROY, point_destroy},
        {RWLOCK_PROBE_AT_NEVER, point_never},
    };
    for (size_t i = 0; i < sizeof points / sizeof points[0]; ++i) {
        if (strcmp(at, points[i].name) == 0) {
            writer_at = points[i].point;
            return;
        }
    }
    writer_at = point_at_iteration(at, &writer_at_iteration);
    /* A late request waits for main's next grant, which its last hold has not. */
    if (writer_at == point_none ||
        (writer_at == point_late && writer_at_iteration == last_iteration)) {
        fail_setup(RWLOCK_PROBE_WRITER_AT_SETTING
                   " is \"%.40s\", none of start, hold:N, gap:N, release:N, after:N, late:N, end, "
                   "exit, destroy, never, with N from 0 to %d (to %d for late)",
                   at, last_iteration, last_iteration - 1);
    }
}

static void read_park(void)
{
    const char *where = getenv(RWLOCK_PROBE_PARK_UNLOCK_SETTING);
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
        fail_setup(RWLOCK_PROBE_PARK_UNLOCK_SETTING
                   " is \"%.40s\", none of before, after, until-exit",
                   where);
    }
    /* Parked anywhere else, the writer would keep main from its exit line. */
    if (writer_at != point_end) {
        fail_setup(RWLOCK_PROBE_PARK_UNLOCK_SETTING " needs " RWLOCK_PROBE_WRITER_AT_SETTING
                                                    "=" RWLOCK_PROBE_AT_END);
    }
}

/* Keeps the calling thread to one CPU. */
static void keep_to_cpu(int cpu, const char *thread)
{
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET((size_t)cpu, &only);
    if (sched_setaffinity(0, sizeof only, &only) != 0) {
        fail_setup("cannot keep %s to CPU %d: %s", thread, cpu, strerror(errno));
    }
}

/* Main takes the first CPU the process may use, the writer the second. */
static void read_spread(void)
{
    if (!read_switch(RWLOCK_PROBE_SPREAD_SETTING)) {
        return;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        fail_setup("cannot read the CPUs of the process: %s", strerror(errno));
    }
    int main_cpu = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && writer_cpu < 0; ++cpu) {
        if (!CPU_ISSET((size_t)cpu, &allowed)) {
            continue;
        }
        if (main_cpu < 0) {
            main_cpu = cpu;
        } else {
            writer_cpu = cpu;
        }
    }
    if (writer_cpu < 0) {
        fail_setup(RWLOCK_PROBE_SPREAD_SETTING " needs two CPUs, and the process may use %s",
                   main_cpu < 0 ? "none it can name" : "one");
    }
    keep_to_cpu(main_cpu, "main");
    log_event("main on CPU %d, the writer on CPU %d", main_cpu, writer_cpu);
}

void schedule_take_settings(void)
{
    read_writer_at();
    read_park();
    keep_write_hold = read_switch(RWLOCK_PROBE_KEEP_WRITE_HOLD_SETTING);
    fail_create = read_switch(RWLOCK_PROBE_FAIL_CREATE_SETTING);
    read_spread();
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

void schedule_writer_starts(void)
{
    if (writer_cpu >= 0) {
        keep_to_cpu(writer_cpu, "the writer");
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
        signal_event(&signals.writer_asked, RWLOCK_PROBE_EVENT_WRITER_ASKED);
    }
}

void schedule_wrlock_granted(enum probe_thread thread)
{
    if (thread == writer_thread) {
        signal_event(&signals.writer_granted, RWLOCK_PROBE_EVENT_WRITER_GRANTED);
    }
}

void schedule_unlock_asked(enum probe_thread thread, int release)
{
    if (thread == main_thread && writer_at == point_release && release == writer_at_iteration) {
        release_writer("release");
        wait_briskly_for(&signals.writer_asked, "writer asked for the lock");
        /* The writer's request is on its way into the lock: main's release
         * follows it in, rather than racing it to the lock's door. */
        spin_us(release_lag_us);
    }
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
    if (thread == main_thread && writer_at == point_after && release == writer_at_iteration) {
        release_writer("after");
        wait_briskly_for(&signals.writer_asked, "writer asked for the lock");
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
    if (thread == main_thread && writer_at == point_late && sleep == writer_at_iteration) {
        release_writer("late");
        wait_for(&signals.writer_request_written, "writer wrote its request line");
    }
    return false;
}

void schedule_read_granted(enum probe_thread thread, int request)
{
    if (thread == main_thread && writer_at == point_late && request == writer_at_iteration + 1) {
        signal_event(&signals.main_read_again, "main granted its next read");
    }
}

void schedule_line_begins(enum probe_thread thread, const char *text)
{
    if (thread != writer_thread) {
        return;
    }
    if (is_text(text, RWLOCK_TEXT_WRITER_WRLOCK_CALL)) {
        signal_event(&signals.writer_writing_request, "writer writes its request");
    } else if (is_text(text, RWLOCK_TEXT_WRITER_UNLOCK_DONE) && park == park_until_exit) {
        signal_event(&signals.writer_last_line, "writer begins its last line");
    }
}

void schedule_line_written(enum probe_thread thread, const char *text)
{
    if (thread == writer_thread && writer_at == point_late &&
        is_text(text, RWLOCK_TEXT_WRITER_WRLOCK_CALL)) {
        signal_event(&signals.writer_request_written, "writer wrote its request line");
        wait_for(&signals.main_read_again, "main granted its next read");
    }
    if (thread != main_thread || !is_text(text, RWLOCK_TEXT_MAIN_EXIT)) {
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
