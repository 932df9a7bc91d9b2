/*
 * The probe's parts, one source each, all in one library: rwlock_probe.c
 * holds the settings, who is calling and the wrappers, which call each
 * part's hook in turn; probe_schedule.c forces the writer's schedule,
 * probe_timing.c times the program's stretches, and probe_core.c keeps what
 * they all share, calling none of them. Only the wrappers are exported;
 * everything named here is the library's own.
 */
#ifndef RWLOCK_PROBE_H
#define RWLOCK_PROBE_H

#define _GNU_SOURCE
#include <pthread.h>
#include <stdbool.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define PRELOAD_NAME "rwlock_probe"
#include "preload.h"
#include "probe_protocol.h"
#include "program_contract.h"

/* The program's iterations of main, numbered 0 to this. */
enum { last_iteration = RWLOCK_PROGRAM_ITERATIONS - 1 };

/* Which of the program's threads calls: the writer is the first thread main
 * creates, main the thread whose id is the process id. */
enum probe_thread { other_thread, main_thread, writer_thread };

/* probe_core.c: what the parts share. */

/* The event log, one line an event, once keep_log_in has its descriptor;
 * and the end of a run, with preload_status_bad_setup, for a setting the
 * probe cannot carry out or a schedule point not reached. */
void keep_log_in(int fd);
void log_event(const char *format, ...) __attribute__((format(printf, 1, 2)));
_Noreturn void fail_setup(const char *format, ...) __attribute__((format(printf, 1, 2)));

void now(struct timespec *time);
long elapsed_us(const struct timespec *since);
void pause_briefly(void);
_Noreturn void wait_forever(void);

/* Whether a line the program writes is this one. */
bool is_text(const char *text, const char *expected);

/* What the wrappers book: the writer thread once main has created it, and
 * main's calls of each kind, counted from 0 (-1 for another thread's). */
enum main_call_kind { main_read_request, main_release, main_sleep, main_call_kinds };
void note_writer_created(void);
void note_writer_thread(pid_t tid, pthread_t thread);
int count_main_call(enum probe_thread thread, enum main_call_kind kind);
bool writer_was_created(void);
pid_t writer_tid(void);
pthread_t writer_thread_id(void);
/* Each call of the program's that the probe wraps, counted as it begins:
 * a wait for a schedule point gives up only when none comes for long. */
void note_program_call(void);
unsigned long program_calls_made(void);
/* How many read requests main has made so far. */
int main_read_requests(void);

/* probe_schedule.c: the settings RWLOCK_PROBE_WRITER_AT, _PARK_UNLOCK,
 * _KEEP_WRITE_HOLD, _FAIL_CREATE and _SPREAD, and the hooks that carry them
 * out. A release is main's, counted from 0, or -1 for another thread's. */
void schedule_take_settings(void);
bool schedule_delay_is_programs(void);
void schedule_lock_initialising(pthread_rwlock_t *lock); /* before the real init */
bool schedule_refuses_create(void);
void schedule_writer_created(void);
void schedule_writer_starts(void); /* on the writer's thread, first */
void schedule_writer_ended(void);
void schedule_rdlock_asked(enum probe_thread thread, int request);
void schedule_read_granted(enum probe_thread thread, int request);
void schedule_wrlock_asked(enum probe_thread thread);
void schedule_wrlock_granted(enum probe_thread thread);
void schedule_unlock_asked(enum probe_thread thread, int release);
void schedule_unlocked(enum probe_thread thread, int release);
void schedule_destroyed(void);
bool schedule_sleeps(enum probe_thread thread, int sleep); /* true: no real sleep */
useconds_t schedule_sleep_us(enum probe_thread thread, useconds_t microseconds);
void schedule_slept(enum probe_thread thread); /* after the real sleep */
void schedule_line_begins(enum probe_thread thread, const char *text);
void schedule_line_written(enum probe_thread thread, const char *text);

/* probe_timing.c: the stretches of the run, logged as "NAME: N us". */
void timing_writer_starts(void);
void timing_rdlock_asked(enum probe_thread thread, int request);
void timing_read_granted(enum probe_thread thread);
void timing_wrlock_asked(enum probe_thread thread);
void timing_write_granted(enum probe_thread thread);
void timing_unlock_asked(enum probe_thread thread);
void timing_line_begins(enum probe_thread thread, const char *text);
void timing_line_written(enum probe_thread thread, const char *text);

#endif
