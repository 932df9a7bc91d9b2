/*
 * The probe's schedules: the writer's 200 ms delay held until a chosen point
 * of main's run, main held there until the writer has got as far as the
 * point needs, one thread stopped inside its lock request while the other
 * makes its own, both released into their requests at one instant, the
 * threads moved between CPUs, and the writer parked inside its unlock. The
 * settings and what each point forces are listed at the top of
 * rwlock_probe.c.
 *
 * Each hand-over between the two threads is an atomic flag, set once, after
 * its event is logged, and polled by the thread that waits for it: the log
 * then always holds the event that let the other thread go on, even when
 * that thread ends the process next.
 *
 * A thread is stopped inside its request by a signal that a timer sends it
 * a moment after it has set out for the real call: the lock's code is the
 * lock's, and only a signal can stop a thread at whatever instruction it is
 * at. A thread that has neither run nor slept since the timer was set, one
 * preempted on its way, is still in this library, and the timer is set
 * again. The handler waits there, the lock's state as the request left it,
 * until the other thread is inside its own request; it touches nothing but
 * this file's atomics and makes only system calls.
 */
#include "probe.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>

enum writer_point {
    point_none,
    point_start,
    point_hold,
    point_gap,
    point_release,
    point_after,
    point_late,
    point_in_rdlock,
    point_in_wrlock,
    point_together,
    point_migrate,
    point_filled,
    point_clock,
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
/* A request that has run this long since it entered the lock is under way
 * inside it: getting from the probe into a lock's own wait takes a few
 * system calls, a few microseconds. */
static const long inside_cpu_us = 50;
/* How long after a thread has set out for its real request the timer of
 * in-rdlock:N and in-wrlock:N stops it there: past the few instructions of
 * a lock's first look, and well inside any pause that the lock makes before
 * it counts the request in, which is what the point is for. */
static const long stop_inside_after_us = 20;
/* How far ahead of the later thread's arrival together:N sets the instant at
 * which both threads make their calls: ample for the earlier thread, on a
 * CPU of its own, to read it. */
static const long long together_lead_ns = 5000;

/* Settings, fixed once taken. */
static enum writer_point writer_at = point_none;
static int writer_at_iteration = -1;
static enum unlock_park park = park_none;
static bool keep_write_hold;
static bool fail_create;
/* With RWLOCK_PROBE_SPREAD, main's CPU and the writer's; -1 otherwise. */
static int main_cpu = -1;
static int writer_cpu = -1;
/* main's thread, whose CPU time the writer's side reads. */
static pthread_t main_thread_self;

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
    atomic_bool writer_go;       /* in-rdlock:N: the writer may make its request */
    atomic_bool main_go;         /* in-wrlock:N: main may make its request */
    atomic_bool stopping_inside; /* the thread to stop is in, or on its way to, its call */
    atomic_bool stopped_inside;  /* and the timer's signal found it there */
    atomic_int arrived;          /* together:N: threads at the barrier */
    atomic_llong together_at_ns; /* the instant both make their calls */
} signals;

/* A thread's way into its lock request, as the probe follows it: main's at
 * the point's iteration, the writer's one request. */
struct request_mark {
    atomic_bool entered;
    atomic_bool calling; /* past the probe's own work, at the real call */
    atomic_bool returned;
    atomic_long entry_cpu_us; /* the thread's CPU time as it entered */
};
static struct request_mark main_request;
static struct request_mark writer_request;

/* The timer that stops a thread inside its request. */
static timer_t stop_timer;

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

/* Waits as wait_for does, without sleeping: the other thread's call follows
 * within microseconds on a CPU of its own, where this one keeps its CPU so
 * as to go on at once however busy that is, and gets this CPU at once,
 * given up at each look, where the two share it. */
static void wait_briskly_for(atomic_bool *signal, const char *what)
{
    struct schedule_wait wait = wait_begins();
    while (!atomic_load(signal)) {
        check_progress(&wait, what);
        if (writer_cpu < 0) {
            sched_yield();
        }
    }
}

/* Whether a thread of the program's is asleep in the kernel: after it has
 * asked for the lock, that is where its request blocks. Read with the
 * system calls themselves: ThreadSanitizer takes a read(2) through the C
 * library for an acquire of every write(2) to any file before it, the
 * writer's log lines among them, and main would then be ordered after all
 * that the writer did before those. */
static bool is_blocked(pid_t tid)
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

/* The CPU time a thread has used, in microseconds; -1 if it cannot be read. */
static long cpu_us_of(pthread_t thread)
{
    clockid_t clock;
    struct timespec used;
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &used) != 0) {
        return -1;
    }
    return used.tv_sec * 1000000L + used.tv_nsec / 1000L;
}

static long writer_cpu_us(void)
{
    return cpu_us_of(writer_thread_id());
}

/* The calling thread enters its real request, or is back from it. */
static void mark_entry(struct request_mark *mark)
{
    atomic_store(&mark->entry_cpu_us, cpu_us_of(pthread_self()));
    atomic_store(&mark->entered, true);
}

static void mark_call(struct request_mark *mark)
{
    atomic_store(&mark->calling, true);
}

static void mark_return(struct request_mark *mark)
{
    atomic_store(&mark->returned, true);
}

/* Whether a thread that has entered its request is under way inside it:
 * blocked in it, running in it for inside_cpu_us, or back from it. Blocked
 * counts only at the real call: the probe's own log write on the way there
 * can sleep a moment on the pipe, and the other thread's request would then
 * overtake it. */
static bool is_inside(struct request_mark *mark, pid_t tid, pthread_t thread)
{
    if (!atomic_load(&mark->entered)) {
        return false;
    }
    const long cpu_us = cpu_us_of(thread);
    return atomic_load(&mark->returned) ||
           (cpu_us >= 0 && cpu_us - atomic_load(&mark->entry_cpu_us) >= inside_cpu_us) ||
           (atomic_load(&mark->calling) && is_blocked(tid));
}

/* Waits until the thread is inside its request: false if it is not by the
 * schedule's bound. Where the two threads share a CPU, the waiting one
 * gives the CPU up at each look; where each has its own it keeps it, so
 * that it goes on the moment the other is inside, however busy its CPU. */
static bool wait_until_inside(struct request_mark *mark, pid_t tid, pthread_t thread)
{
    struct timespec start;
    now(&start);
    while (!is_inside(mark, tid, thread)) {
        if (elapsed_us(&start) > schedule_bound_ms * 1000L) {
            return false;
        }
        if (writer_cpu < 0) {
            sched_yield();
        }
    }
    return true;
}

static bool writer_is_inside(void)
{
    return wait_until_inside(&writer_request, writer_tid(), writer_thread_id());
}

static void wait_until_writer_blocked(void)
{
    const pid_t tid = writer_tid();
    const long cpu_at_start_us = writer_cpu_us();
    struct timespec start;
    now(&start);
    while (!is_blocked(tid) && elapsed_us(&start) < blocked_bound_ms * 1000L) {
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

/* --- a thread stopped inside its request (in-rdlock:N, in-wrlock:N) -------- */

/* The signal of the timer, which nothing else in the program uses. */
static int stop_signal(void)
{
    return SIGRTMIN + 2;
}

/* What the thread to be stopped had done by the time the timer was set:
 * only that thread reads and writes it. */
static struct {
    long cpu_us;
    long voluntary_switches;
} before_the_call;

static long voluntary_switches(void)
{
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

/* Whether the thread has gone into its real call since the timer was set:
 * it has run there for a while, or slept there. One preempted on its way
 * to the call, in this library still, has done neither. */
static bool has_gone_in(void)
{
    return cpu_us_of(pthread_self()) - before_the_call.cpu_us >= stop_inside_after_us / 2 ||
           voluntary_switches() > before_the_call.voluntary_switches;
}

static void set_stop_timer(void)
{
    const struct itimerspec soon = {{0, 0}, {0, stop_inside_after_us * 1000L}};
    timer_settime(stop_timer, 0, &soon, NULL);
}

/* The other thread may make its request now; then the stopped one waits,
 * inside its own, until that request is under way. */
static void on_stop_signal(int signo)
{
    (void)signo;
    const int saved_errno = errno;
    if (atomic_load(&signals.stopping_inside) && !has_gone_in()) {
        set_stop_timer(); /* not in the call yet: a moment later */
    } else if (atomic_load(&signals.stopping_inside)) {
        const bool main_stopped = writer_at == point_in_rdlock;
        atomic_store(&signals.stopped_inside, true);
        if (main_stopped && !atomic_exchange(&signals.writer_go, true)) {
            (void)writer_is_inside();
        } else if (!main_stopped && !atomic_exchange(&signals.main_go, true)) {
            (void)wait_until_inside(&main_request, getpid(), main_thread_self);
        }
    }
    errno = saved_errno;
}

/* The timer that stops the calling thread, one of the program's two. */
static void make_stop_timer(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = stop_signal();
#ifdef sigev_notify_thread_id
    event.sigev_notify_thread_id = (pid_t)syscall(SYS_gettid);
#else
    event._sigev_un._tid = (pid_t)syscall(SYS_gettid);
#endif
    if (sigaction(stop_signal(), &action, NULL) != 0 ||
        timer_create(CLOCK_MONOTONIC, &event, &stop_timer) != 0) {
        fail_setup("cannot make the timer that stops a thread inside its request: %s",
                   strerror(errno));
    }
}

/* The calling thread makes its real request next: the timer stops it in
 * there, unless it is back out first. */
static void stop_inside_soon(void)
{
    before_the_call.cpu_us = cpu_us_of(pthread_self());
    before_the_call.voluntary_switches = voluntary_switches();
    atomic_store(&signals.stopping_inside, true);
    set_stop_timer();
}

/* Back from the real request: whether the timer stopped the thread in it. */
static bool was_stopped_inside(void)
{
    atomic_store(&signals.stopping_inside, false);
    const struct itimerspec off = {{0, 0}, {0, 0}};
    timer_settime(stop_timer, 0, &off, NULL);
    return atomic_load(&signals.stopped_inside);
}

/* --- both threads into their requests at once (together:N) ----------------- */

static long long now_ns(void)
{
    struct timespec time;
    now(&time);
    return time.tv_sec * 1000000000LL + time.tv_nsec;
}

/* A spin barrier: the later thread sets an instant a moment ahead, and both
 * spin until it, so that each makes its call within a few nanoseconds of
 * the other, which a wake-up through the kernel could never do. */
static void meet_the_other_thread(void)
{
    const long long bound_ns = now_ns() + schedule_bound_ms * 1000000LL;
    if (atomic_fetch_add(&signals.arrived, 1) == 1) {
        atomic_store(&signals.together_at_ns, now_ns() + together_lead_ns);
    }
    long long at = 0;
    while ((at = atomic_load(&signals.together_at_ns)) == 0) {
        if (now_ns() > bound_ns) {
            fail_setup("schedule point not reached: both threads at their requests");
        }
    }
    while (now_ns() < at) {
    }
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
        {RWLOCK_PROBE_AT_HOLD, point_hold},           {RWLOCK_PROBE_AT_GAP, point_gap},
        {RWLOCK_PROBE_AT_RELEASE, point_release},     {RWLOCK_PROBE_AT_AFTER, point_after},
        {RWLOCK_PROBE_AT_LATE, point_late},           {RWLOCK_PROBE_AT_IN_RDLOCK, point_in_rdlock},
        {RWLOCK_PROBE_AT_IN_WRLOCK, point_in_wrlock}, {RWLOCK_PROBE_AT_TOGETHER, point_together},
        {RWLOCK_PROBE_AT_MIGRATE, point_migrate},     {RWLOCK_PROBE_AT_FILLED, point_filled},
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
        {RWLOCK_PROBE_AT_NEVER, point_never}, {RWLOCK_PROBE_AT_CLOCK, point_clock},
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
                   " is \"%.40s\", none of start, hold:N, gap:N, release:N, after:N, late:N, "
                   "in-rdlock:N, in-wrlock:N, together:N, migrate:N, filled:N, clock, end, exit, "
                   "destroy, never, with N from 0 to %d (to %d for late)",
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

/* Keeps a thread (0: the calling one) to one CPU. */
static void keep_to_cpu(pid_t tid, int cpu, const char *thread)
{
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET((size_t)cpu, &only);
    if (sched_setaffinity(tid, sizeof only, &only) != 0) {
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
    keep_to_cpu(0, main_cpu, "main");
    log_event("main on CPU %d, the writer on CPU %d", main_cpu, writer_cpu);
}

void schedule_take_settings(void)
{
    main_thread_self = pthread_self();
    read_writer_at();
    read_park();
    keep_write_hold = read_switch(RWLOCK_PROBE_KEEP_WRITE_HOLD_SETTING);
    fail_create = read_switch(RWLOCK_PROBE_FAIL_CREATE_SETTING);
    read_spread();
    /* Two threads at once on one CPU take turns; one moved to the other
     * CPU needs another. */
    if ((writer_at == point_together || writer_at == point_migrate) && writer_cpu < 0) {
        fail_setup("%s needs each thread on a CPU of its own (" RWLOCK_PROBE_SPREAD_SETTING "=1)",
                   writer_at == point_together ? RWLOCK_PROBE_AT_TOGETHER "N"
                                               : RWLOCK_PROBE_AT_MIGRATE "N");
    }
    if (writer_at == point_in_rdlock) {
        make_stop_timer();
    }
}

bool schedule_delay_is_programs(void)
{
    return writer_at == point_none || writer_at == point_clock;
}

void schedule_lock_initialising(pthread_rwlock_t *lock)
{
    if (writer_at == point_filled) {
        memset(lock, RWLOCK_PROBE_FILL_BYTE, sizeof *lock);
        log_event("the lock filled with 0x%02x bytes before its init", RWLOCK_PROBE_FILL_BYTE);
    }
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
        keep_to_cpu(0, writer_cpu, "the writer");
    }
    if (writer_at == point_in_wrlock) {
        make_stop_timer();
    }
}

void schedule_writer_ended(void)
{
    signal_event(&signals.writer_ended, "writer ended");
}

void schedule_rdlock_asked(enum probe_thread thread, int request)
{
    if (thread != main_thread || request != writer_at_iteration) {
        return;
    }
    switch (writer_at) {
    case point_gap:
        release_writer("gap");
        wait_for(&signals.writer_granted, "writer holds the lock");
        return;
    case point_in_rdlock:
        release_writer("in-rdlock");
        stop_inside_soon();
        return;
    case point_in_wrlock:
        release_writer("in-wrlock");
        wait_for(&signals.main_go, "the writer inside its request");
        log_event(RWLOCK_PROBE_EVENT_MAIN_GOES_ON "%s",
                  atomic_load(&signals.stopped_inside)
                      ? ": the writer stopped inside its request"
                      : ": the writer's request returned before it could be stopped inside");
        mark_entry(&main_request);
        mark_call(&main_request);
        return;
    case point_together:
        release_writer("together");
        meet_the_other_thread();
        return;
    default:
        return;
    }
}

void schedule_wrlock_asked(enum probe_thread thread)
{
    if (thread != writer_thread) {
        return;
    }
    /* Marked first: after its event, main may go on at once, and the
     * writer's request must be as close behind as it was. */
    mark_entry(&writer_request);
    signal_event(&signals.writer_asked, RWLOCK_PROBE_EVENT_WRITER_ASKED);
    mark_call(&writer_request);
    if (writer_at == point_together) {
        meet_the_other_thread();
    } else if (writer_at == point_in_wrlock) {
        stop_inside_soon();
    }
}

void schedule_wrlock_granted(enum probe_thread thread)
{
    if (thread != writer_thread) {
        return;
    }
    mark_return(&writer_request);
    /* Back before the timer stopped it: main asks while the writer holds. */
    if (writer_at == point_in_wrlock && !was_stopped_inside()) {
        atomic_store(&signals.main_go, true);
    }
    signal_event(&signals.writer_granted, RWLOCK_PROBE_EVENT_WRITER_GRANTED);
}

void schedule_unlock_asked(enum probe_thread thread, int release)
{
    if (thread == main_thread && writer_at == point_release && release == writer_at_iteration) {
        release_writer("release");
        wait_briskly_for(&signals.writer_asked, "writer asked for the lock");
        /* main's release follows the writer's request into the lock, rather
         * than racing it to the lock's door. */
        if (!writer_is_inside()) {
            fail_setup("schedule point not reached: the writer inside its request");
        }
        log_event("writer inside its request");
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

/* The writer asks while main holds: main's hold lasts until it is blocked. */
static void writer_asks_in_the_hold(const char *point)
{
    release_writer(point);
    wait_for(&signals.writer_asked, "writer asked for the lock");
    wait_until_writer_blocked();
}

/* migrate:N: main onto the writer's CPU and the writer onto main's during
 * main's hold, and back during the writer's hold. */
static void swap_cpus(bool in_mains_hold)
{
    const int main_to = in_mains_hold ? writer_cpu : main_cpu;
    const int writer_to = in_mains_hold ? main_cpu : writer_cpu;
    keep_to_cpu(in_mains_hold ? 0 : getpid(), main_to, "main");
    keep_to_cpu(in_mains_hold ? writer_tid() : 0, writer_to, "the writer");
    if (in_mains_hold) {
        log_event("main moved to CPU %d during its hold, the writer to CPU %d", main_to, writer_to);
    } else {
        log_event("the writer moved to CPU %d during its hold, main to CPU %d", writer_to, main_to);
    }
}

bool schedule_sleeps(enum probe_thread thread, int sleep)
{
    if (thread == writer_thread) {
        /* The writer sleeps twice: its delay, then its hold. */
        const int writer_sleep = writer_sleeps++;
        if (writer_sleep == 0 && !schedule_delay_is_programs()) {
            if (writer_at == point_never) {
                log_event("writer held forever");
                wait_forever();
            }
            wait_for(&signals.writer_released, "writer released");
            if (writer_at == point_in_rdlock) {
                wait_for(&signals.writer_go, "main inside its read request");
                log_event("writer goes on: %s",
                          atomic_load(&signals.stopped_inside)
                              ? "main stopped inside its read request"
                              : "main's read request returned before it could be stopped inside");
            }
            return true;
        }
        if (writer_sleep == 1 && writer_at == point_migrate) {
            swap_cpus(false);
        }
        if (writer_sleep == 1 && keep_write_hold) {
            log_event("writer keeps the lock");
            wait_forever();
        }
        return false;
    }
    if (thread != main_thread || sleep != writer_at_iteration) {
        return false;
    }
    switch (writer_at) {
    case point_hold:
        writer_asks_in_the_hold("hold");
        break;
    case point_filled:
        writer_asks_in_the_hold("filled");
        break;
    case point_migrate:
        swap_cpus(true);
        writer_asks_in_the_hold("migrate");
        break;
    case point_late:
        release_writer("late");
        wait_for(&signals.writer_request_written, "writer wrote its request line");
        break;
    default:
        break;
    }
    return false;
}

useconds_t schedule_sleep_us(enum probe_thread thread, useconds_t microseconds)
{
    if (thread != main_thread || writer_at != point_clock) {
        return microseconds;
    }
    const useconds_t tick = RWLOCK_PROBE_CLOCK_TICK_US;
    return (microseconds + tick - 1) / tick * tick;
}

void schedule_slept(enum probe_thread thread)
{
    /* The writer's own delay is over: its first sleep, counted already. */
    if (thread == writer_thread && writer_sleeps == 1 && writer_at == point_clock) {
        release_writer("clock");
    }
}

void schedule_read_granted(enum probe_thread thread, int request)
{
    if (thread == main_thread && writer_at == point_late && request == writer_at_iteration + 1) {
        signal_event(&signals.main_read_again, "main granted its next read");
    }
    if (thread == main_thread && writer_at == point_in_wrlock && request == writer_at_iteration) {
        mark_return(&main_request);
    }
    if (thread != main_thread || writer_at != point_in_rdlock || request != writer_at_iteration) {
        return;
    }
    /* Back before the timer stopped it: the writer asks while main holds. */
    if (!was_stopped_inside() && !atomic_exchange(&signals.writer_go, true)) {
        wait_for(&signals.writer_asked, "writer asked for the lock");
        wait_until_writer_blocked();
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
