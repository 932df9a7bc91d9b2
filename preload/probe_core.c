/*
 * What the probe's parts share (probe.h lists it): the event log, the end of
 * a run whose setting cannot be carried out, the clock, and what is booked of
 * the writer and of main's calls. It calls none of the parts, which all call
 * it: rwlock_probe.c's wrappers book the calls, probe_schedule.c and
 * probe_timing.c read them.
 *
 * What is booked is guarded by an unseen_lock (unseen_lock.h), which both
 * threads take and which no checker of the program takes for a hand-over
 * between them.
 */
#include "probe.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <string.h>

#include "unseen_lock.h"

static const long poll_interval_us = 200;

/* Set once, while main is the only thread. */
static int log_fd = -1;

static unseen_lock state_lock = UNSEEN_LOCK_INITIALIZER;
static struct {
    bool writer_created;
    pid_t writer_tid;
    pthread_t writer_thread;
    int main_calls[main_call_kinds];
} seen;

/* An atomic of this library's alone: it orders nothing for the program. */
static atomic_ulong program_calls;

__attribute__((constructor)) static void hide_the_state(void)
{
    UNSEEN_BY_RACE_CHECKERS(state_lock);
    UNSEEN_BY_RACE_CHECKERS(seen);
}

void keep_log_in(int fd)
{
    log_fd = fd;
}

void log_event(const char *format, ...)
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

_Noreturn void fail_setup(const char *format, ...)
{
    struct preload_diagnostic diagnostic;
    va_list args;
    va_start(args, format);
    preload_complain(&diagnostic, format, args);
    va_end(args);
    log_event(RWLOCK_PROBE_EVENT_REFUSED "%.*s", (int)(diagnostic.length - preload_name_length - 1),
              diagnostic.text + preload_name_length);
    _exit(preload_status_bad_setup);
}

void now(struct timespec *time)
{
    clock_gettime(CLOCK_MONOTONIC, time);
}

long elapsed_us(const struct timespec *since)
{
    struct timespec later;
    now(&later);
    return (later.tv_sec - since->tv_sec) * 1000000L + (later.tv_nsec - since->tv_nsec) / 1000L;
}

void pause_briefly(void)
{
    const struct timespec interval = {0, poll_interval_us * 1000L};
    nanosleep(&interval, NULL);
}

_Noreturn void wait_forever(void)
{
    for (;;) {
        pause();
    }
}

bool is_text(const char *text, const char *expected)
{
    return strcmp(text, expected) == 0;
}

void note_writer_created(void)
{
    unseen_lock_take(&state_lock);
    seen.writer_created = true;
    unseen_lock_give(&state_lock);
}

void note_writer_thread(pid_t tid, pthread_t thread)
{
    unseen_lock_take(&state_lock);
    seen.writer_tid = tid;
    seen.writer_thread = thread;
    unseen_lock_give(&state_lock);
}

int count_main_call(enum probe_thread thread, enum main_call_kind kind)
{
    if (thread != main_thread) {
        return -1;
    }
    unseen_lock_take(&state_lock);
    int call = seen.main_calls[kind]++;
    unseen_lock_give(&state_lock);
    return call;
}

bool writer_was_created(void)
{
    unseen_lock_take(&state_lock);
    bool created = seen.writer_created;
    unseen_lock_give(&state_lock);
    return created;
}

pthread_t writer_thread_id(void)
{
    unseen_lock_take(&state_lock);
    pthread_t thread = seen.writer_thread;
    unseen_lock_give(&state_lock);
    return thread;
}

pid_t writer_tid(void)
{
    unseen_lock_take(&state_lock);
    pid_t tid = seen.writer_tid;
    unseen_lock_give(&state_lock);
    return tid;
}

int main_read_requests(void)
{
    unseen_lock_take(&state_lock);
    int requests = seen.main_calls[main_read_request];
    unseen_lock_give(&state_lock);
    return requests;
}

void note_program_call(void)
{
    atomic_fetch_add_explicit(&program_calls, 1, memory_order_relaxed);
}

unsigned long program_calls_made(void)
{
    return atomic_load_explicit(&program_calls, memory_order_relaxed);
}
